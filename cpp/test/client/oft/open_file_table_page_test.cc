// The open-file table's status page "/oft": the level tables, the rows of the open files with
// their access-pattern analysis, the JSON export, and the escaping of every outside text.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/base/clock.h"
#include "client/oft/open_file_info.h"
#include "client/oft/open_file_table_status_page.h"
#include "client/oft/pattern_detector_status.h"
#include "client/status/status_server_page.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "test/client/oft/oft_test_support.h"

namespace norvane {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedCaller;
using json = nlohmann::json;

// The fake clock starts here in each test, and every other time in the suite is an offset from it,
// such as kNowMs + 3001. Ages and expiry texts can therefore be compared exactly.
constexpr int64_t kNowMs = 1700000000000;
const char kPageVolume[] = "vol";

// A detector that answers a fixed JSON state.
class FixedDetector : public PatternDetectorStatus {
 public:
  // The state is fixed at construction, so a test that needs another one builds a second detector
  // instead of changing the first.
  explicit FixedDetector(json state) : state_(std::move(state)) {}
  json ToJson() override { return state_; }

 private:
  // ToJson returns a copy of this, so a caller may edit what it gets without touching the
  // detector. DetectorAnalysisTable relies on that when it fills in its timestamps.
  const json state_;
};

// Fixture for the page tests. GoogleTest builds a new object for each test, so each starts with an
// empty table. The table is constructed before SetUp and destroyed after TearDown, which means
// that both happen while the fake clock is not in force.
class OpenFileTablePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFakeClock();
    SetFakeTimeMs(kNowMs);
  }
  void TearDown() override { UseRealClock(); }

  // Builds the key under which the table stores a file: file id 5 gives "vol:5". The same text
  // appears at the start of the page's file row and as "file_id" in the export.
  static std::string Key(int64_t file_id) {
    return std::string(kPageVolume) + ":" + std::to_string(file_id);
  }
  // Opens `path` (or the file without path) as the caller (uid 1000, pid 77, `process`).
  std::shared_ptr<OpenFileInfo> Open(int64_t file_id, const std::string& path,
                                     const char* process = "app") {
    // The caller identity lasts until this function returns, so it covers the registration alone.
    // Later StartIo, Close and page calls in the tests run without a caller.
    ScopedCaller caller(1000, 77, process, "alice");
    return table_.RegisterOpenFile(Key(file_id), 0, &path, false);
  }
  std::string Html() const { return table_.GenerateStatusPage(""); }
  // The Files table of the page.
  std::string FilesTable() const {
    // Files is the last section of the page, so cutting from its heading to the end leaves out the
    // level tables, whose rows could otherwise satisfy an expectation by accident. If the heading
    // were absent, find would give npos and substr would throw, failing the test.
    const std::string html = Html();
    return html.substr(html.find("<h2>Files</h2>"));
  }
  // Parsing throws on malformed text, so each use of this helper also checks that the export is a
  // valid document.
  json Json() const { return json::parse(table_.GenerateJson("/json")); }

  OpenFileTableStatusPage table_{"/mnt"};
};

TEST_F(OpenFileTablePageTest, EmptyTableAndContentTypes) {
  // The whole page is compared, which fixes the order of the sections. With no entries the four
  // level sections shrink to a heading and a paragraph tag, while the Files table still prints its
  // header row.
  EXPECT_EQ(Html(),
            "<h2>Volumes</h2>\n<p>\n<h2>Users</h2>\n<p>\n<h2>Processes</h2>\n<p>\n"
            "<h2>Directories</h2>\n<p>\n<h2>Files</h2>\n<b>Open files</b>: 0"
            "<table class=\"mainTable\"><tr><td style='font-weight: bold'>File ID</td>"
            "<td style='font-weight: bold'>Application Mode</td>"
            "<td style='font-weight: bold'>Effective IO settings</td>"
            "<td style='font-weight: bold'>IO</td>"
            "<td style='font-weight: bold'>Access Capability</td>"
            "<td style='font-weight: bold' title=\"fh=FileHandle s#=stream\">Workload Pattern</td>"
            "</tr>\n</table>");
  // Compared as raw text and not as parsed JSON, so the space after the colon counts as well.
  EXPECT_EQ(table_.GenerateJson("/json"), "{\"files\": []}");

  EXPECT_EQ(table_.GetContentType("/json"), StatusPageContentType::JSON);
  // The match is exact: a trailing slash, another letter case, a longer path or an empty one all
  // fall back to HTML.
  for (const char* sub_path : {"", "/", "/json/", "/JSON", "/other", "/json/x"}) {
    EXPECT_EQ(table_.GetContentType(sub_path), StatusPageContentType::HTML) << sub_path;
  }
  const std::string rule =
      "table.pattern_detector_table td {\n  padding-top: 0px;\n  padding-bottom: 0px;\n}";
  // Pins the literal above on its own, so a stray edit to its whitespace that changes the length
  // fails here and not just in the comparison that follows.
  EXPECT_EQ(rule.size(), 78u);
  // The page must keep the base class's rules and append its own after them. The URI and title
  // given to the plain page are arbitrary, as the style sheet is expected not to depend on them.
  EXPECT_EQ(table_.GetStyleSheet(), StatusServerPage("/x", "X").GetStyleSheet() + rule);
  EXPECT_EQ(table_.GetUri(), "/oft");
  EXPECT_EQ(table_.GetTitle(), "Open File Table");
}

TEST_F(OpenFileTablePageTest, LevelTablesShowKeysNamesBytesAndRates) {
  // Both files share volume, user, process and directory, so each level has a single row that must
  // hold the sum: 1023 + 513 = 1536 bytes, shown as 1.50 KiB. 1023 is also the largest count still
  // printed in bytes.
  std::shared_ptr<OpenFileInfo> first = Open(1, "dir/a");
  std::shared_ptr<OpenFileInfo> second = Open(2, "dir/b");
  first->StartIo(1023);
  first->FinishIo();
  second->StartIo(513);
  second->FinishIo();
  // The page is read after an analysis so that the rows above the files can be checked with the
  // bytes of both files summed into them.
  table_.Analyze();

  const std::string html = Html();
  // The number in a heading counts the rows of that level, not the files below it: two open files
  // still give Volume (1), and one directory row.
  EXPECT_THAT(html, HasSubstr("<td style='font-weight: bold'>Volume (1)</td>"
                              "<td style='font-weight: bold'>Total</td>"));
  EXPECT_THAT(html, HasSubstr("<td style='font-weight: bold'>Name/inode (1)</td>"));
  // The volume's name is its key; the user and process show their braced keys and names.
  EXPECT_THAT(html, HasSubstr("<tr class=\"mainTable\"><td>vol</td><td>1.50 KiB</td>"));
  EXPECT_THAT(html, HasSubstr("<td>{vol, 1000} (alice)</td>"));
  EXPECT_THAT(html, HasSubstr("<td>{vol, 1000, 77} (app)</td>"));
  EXPECT_THAT(html, HasSubstr("<td>dir/</td><td>1.50 KiB</td>"));
  // Rates: IOPS, open, create, delete, stat, readdir; then two open files.
  EXPECT_THAT(html, HasSubstr("<td>0</td><td>0</td><td>0</td><td>0</td><td>0</td><td>0</td>"
                              "<td>2</td></tr>\n"));

  // The files: bytes at two decimals, two rows counted.
  EXPECT_THAT(html, HasSubstr("<b>Open files</b>: 2<table"));
  // FinishIo lowers the current number of operations but leaves the maximum, hence 0 in flight
  // with a maximum of 1. The clock stands still throughout this test, and the rates are expected
  // to be zero.
  EXPECT_THAT(html, HasSubstr("<td>1023.00 bytes (0.00 bytes/s, 0 IOPS)<br>0 IO operations in "
                              "flight (max: 1)<br></td>"));
  EXPECT_THAT(html, HasSubstr("<td>513.00 bytes ("));
}

TEST_F(OpenFileTablePageTest, AClosedFileLeavesAtTheFirstAnalysisMoreThanThreeSecondsLater) {
  // The third argument is the process name, here an address-like text, which must come out
  // unchanged in the process row at the end.
  std::shared_ptr<OpenFileInfo> record = Open(8, "dir/big", "10.1.2.3");
  for (int i = 0; i < 2; ++i) {
    record->StartIo(1048576);
    record->FinishIo();
  }
  EXPECT_THAT(FilesTable(), HasSubstr("<b>Open files</b>: 1"));
  EXPECT_EQ(Json()["files"][0]["statistics"]["total"]["bytes"], 2097152);
  record->Close();
  // Closed: no row at once; the record and its counts stay until an analysis drops it.
  EXPECT_THAT(FilesTable(), HasSubstr("<b>Open files</b>: 0<table"));
  // The limit is strict. The file was closed at kNowMs, so an analysis exactly 3000 ms later must
  // keep the record, and one at 3001 ms must drop it.
  SetFakeTimeMs(kNowMs + 3000);
  table_.Analyze();
  // Passing null for the result asks just whether the key is present.
  EXPECT_TRUE(table_.files().Get(Key(8), nullptr));
  SetFakeTimeMs(kNowMs + 3001);
  table_.Analyze();
  // The local pointer still keeps the object alive, so this checks that the table has let go of
  // it, not that it was destroyed.
  EXPECT_FALSE(table_.files().Get(Key(8), nullptr));

  const std::string html = Html();
  // The levels above keep their totals after the file has left: 2 x 1048576 = 2097152 bytes, shown
  // as 2.00 MiB. The sums must therefore live in the level nodes and cannot be worked out from the
  // files still present.
  EXPECT_THAT(html, HasSubstr("<td>vol</td><td>2.00 MiB</td>"));
  EXPECT_THAT(html, HasSubstr("<td>{vol, 1000} (alice)</td><td>2.00 MiB</td>"));
  EXPECT_THAT(html, HasSubstr("<td>{vol, 1000, 77} (10.1.2.3)</td><td>2.00 MiB</td>"));
  EXPECT_THAT(html, HasSubstr("<td>dir/</td><td>2.00 MiB</td>"));
}

TEST_F(OpenFileTablePageTest, FileRowCells) {
  std::shared_ptr<OpenFileInfo> record = Open(5, "dir/data");
  pbrpc::FileLayout layout;
  // Two segments with one stripe each, so the layout cell must print one numbered line per
  // segment, even though the devices are the same.
  for (int s = 0; s < 2; ++s) {
    pbrpc::ReplicaSet* stripe = layout.add_segment()->add_stripe();
    stripe->add_device_id(7);
    stripe->add_device_id(9);
  }
  // An expiry one millisecond in the past is enough for the text EXPIRED. The update itself
  // happens at the fake present time, which gives "0ns ago".
  record->SetAccessModeAndLayout(kNowMs - 1, pbrpc::FileAccessCapability::READ_WRITE, layout);
  record->SetIoPolicy(pbrpc::IoPolicy(), 262144 | 16);

  std::string files = FilesTable();
  EXPECT_THAT(files, HasSubstr("<b>Open files</b>: 1"));
  // The path "dir/data" is split into the name and the directory with its trailing slash. A record
  // without locks or encryption states so in words and leaves neither line out.
  EXPECT_THAT(files, HasSubstr("<td>vol:5<br>Filename: data<br>Relative path: dir/<br>Layout: <br>"
                               "0: [7, 9]<br>1: [7, 9]<br><br>Locks: none<br>Encryption: Not "
                               "encrypted</td>"));
  EXPECT_THAT(files, HasSubstr("<td>R/W, O_DIRECT, O_SYNC</td>"));
  EXPECT_THAT(files, HasSubstr("<td>O_DIRECT: "));
  EXPECT_THAT(files, HasSubstr("<td>expires in EXPIRED, last update 0ns ago</td>"));
  // No pattern has been set yet, so the list is empty and the number of changes is zero.
  EXPECT_THAT(files, HasSubstr("<td>Access pattern: [  ]<br>Access pattern changes: 0</td>"));

  // 90.5 s ahead shows 90 s; a read-only capability without flags shows the mode alone. An
  // error of the last update, erasure-coding texts of segment 0 only, windows and encryption.
  record->SetAccessModeAndLayout(kNowMs + 90500, pbrpc::FileAccessCapability::READ_ONLY, layout);
  record->SetIoPolicy(pbrpc::IoPolicy(), 0);
  record->SetLastUpdateError("renewal failed: <timeout>");
  // State is given for segment 0 alone, yet segment 1 gets its block too, as the expectation below
  // shows: an empty state line and "No lease information", without the two headings.
  record->SetEcState(0, "state <0>");
  // Two calls on different indexes count as two pattern changes. The last argument is printed for
  // the sequential entry, as "sequential(4)", and not for the random one.
  record->SetAccessPattern(0, AccessPattern::Random, 0);
  record->SetAccessPattern(1, AccessPattern::Sequential, 4);
  pbrpc::FileEncryptionContext encryption;
  encryption.set_file_encryption_method(pbrpc::AES_XTS_256);
  encryption.set_key_owner(pbrpc::FileEncryptionContext::SYSTEM);
  record->SetEncryptionContext(encryption);
  // Moving the clock changes both ages at once: 90500 - 2500 = 88000 ms remain, shown as 1m 28s,
  // and the update lies 2500 ms back, cut to 2s and not rounded up.
  SetFakeTimeMs(kNowMs + 2500);
  files = FilesTable();
  EXPECT_THAT(files, HasSubstr("<td>R/O</td>"));
  EXPECT_THAT(files, HasSubstr("<td>expires in 1m 28s, last update 2s ago<br>Last update error: "
                               "renewal failed: &lt;timeout&gt;</td>"));
  EXPECT_THAT(files, HasSubstr("0: [7, 9]<br>EC State<br>&nbsp;&nbsp;&nbsp;state &lt;0&gt;<br>"
                               "EC Lease<br>&nbsp;&nbsp;&nbsp;No lease information<br>"
                               "1: [7, 9]<br>&nbsp;&nbsp;&nbsp;<br>"
                               "&nbsp;&nbsp;&nbsp;No lease information<br><br>Locks: "));
  EXPECT_THAT(files, HasSubstr("<br>Encryption: AES_XTS_256, SYSTEM keys</td>"));
  EXPECT_THAT(files, HasSubstr("Access pattern: [ Random, sequential(4) ]<br>Access pattern "
                               "changes: 2</td>"));

  // A closed record: no row, not counted, not exported.
  record->Close();
  EXPECT_THAT(FilesTable(), HasSubstr("<b>Open files</b>: 0<table"));
  // Looks for the key as well as the count, because a row could still be printed while the counter
  // says 0.
  EXPECT_THAT(FilesTable(), Not(HasSubstr("vol:5")));
  EXPECT_EQ(table_.GenerateJson("/json"), "{\"files\": []}");
}

TEST_F(OpenFileTablePageTest, OutsideTextsAreEscapedOnThePage) {
  // This text contains no slash, so splitting the path at its last slash leaves it whole as the
  // file name. The slash inside "</b>" comes earlier and stays in the directory part.
  const std::string hostile = "<img src=x onerror=alert(1)>";
  std::shared_ptr<OpenFileInfo> record =
      Open(9, "<b>dir</b>/" + hostile, "10.0.0.1 <&> \"client\"");
  google::protobuf::RepeatedPtrField<osd::Lock> locks;
  osd::Lock* lock = locks.Add();
  // The owner id carries an angle bracket pair and an ampersand, so the lock text needs the same
  // escaping as the names.
  lock->set_owner_id("client<1>/77:&owner");
  lock->set_offset(10);
  // A negative length must be printed as it is, not turned into a large unsigned number.
  lock->set_length(-1);
  lock->set_exclusive(true);
  lock->set_lock_namespace(osd::Lock::SHARE_MODE);
  record->SetLocks(locks, kNowMs + 60000);
  // After the analysis the level tables are read too: the directory and process texts appear
  // there, outside the file row.
  table_.Analyze();

  const std::string html = Html();
  // The three negative checks run over the whole page, so one unescaped place in any table fails
  // them. The positive checks that follow name the places where the escaped form must appear.
  EXPECT_THAT(html, Not(HasSubstr("<img")));
  EXPECT_THAT(html, Not(HasSubstr("<b>dir")));
  EXPECT_THAT(html, Not(HasSubstr("<&>")));
  EXPECT_THAT(html, HasSubstr("Filename: &lt;img src=x onerror=alert(1)&gt;<br>"));
  EXPECT_THAT(html, HasSubstr("Relative path: &lt;b&gt;dir&lt;/b&gt;/<br>"));
  EXPECT_THAT(html, HasSubstr("<td>&lt;b&gt;dir&lt;/b&gt;/</td>"));
  EXPECT_THAT(html, HasSubstr("(10.0.0.1 &lt;&amp;&gt; &quot;client&quot;)</td>"));
  EXPECT_THAT(html, HasSubstr("[ <br />&nbsp; namespace: SHARE_MODE<br />&nbsp; owner: "
                              "client&lt;1&gt;/77:&amp;owner<br />&nbsp; offset: 10<br />&nbsp; "
                              "length: -1<br />&nbsp; exclusive: true<br /> ] <br />"));
  // Locks with an expiry add a timeout to the cell. Its value is left open here.
  EXPECT_THAT(html, HasSubstr("<br>Locks: <br />Timeout: "));

  // The JSON export carries the raw texts.
  const json files = Json()["files"];
  // An assertion rather than an expectation, because the lines below index into the first element.
  ASSERT_EQ(files.size(), 1u);
  // HTML escaping belongs to the page alone. In the export, the JSON encoding handles special
  // characters, and parsing gives back the exact input.
  EXPECT_EQ(files[0]["name"], hostile);
  EXPECT_EQ(files[0]["path"], "<b>dir</b>/");
  EXPECT_EQ(files[0]["locks"][0]["owner"], "client<1>/77:&owner");
}

TEST_F(OpenFileTablePageTest, JsonExport) {
  std::shared_ptr<OpenFileInfo> first = Open(1, "d/first");
  first->SetAccessModeAndLayout(kNowMs, pbrpc::FileAccessCapability::READ_ONLY,
                                pbrpc::FileLayout());
  first->SetIoPolicy(pbrpc::IoPolicy(), 262144 | 16);
  // Index 0 is never set, so the export must fill the gap in front with an "undecided" entry and a
  // horizon of 0.
  first->SetAccessPattern(1, AccessPattern::Sequential, 6);
  // Left unfinished on purpose for the figures below: the operation is still in flight, and the
  // totals already hold its 4096 bytes, so both are counted at the start of an operation.
  first->StartIo(4096);
  google::protobuf::RepeatedPtrField<osd::Lock> locks;
  osd::Lock* lock = locks.Add();
  lock->set_owner_id("o");
  lock->set_offset(1);
  lock->set_length(2);
  // The expiry of 0 lies far before the fake present, yet the lock is still exported. The fields
  // not set above come out as exclusive false and namespace POSIX.
  first->SetLocks(locks, 0);
  // Registered without a caller: no directory.
  std::shared_ptr<OpenFileInfo> orphan = table_.RegisterOpenFile(Key(2), 0, nullptr, false);

  const std::string text = table_.GenerateJson("/json");
  // The frame around the entries is checked as text, since parsing would hide it: the opening with
  // its one space, the bare "},{" between two entries, and the end without a line break.
  EXPECT_EQ(text.substr(0, 11), "{\"files\": [");
  EXPECT_THAT(text, EndsWith("}]}"));
  EXPECT_THAT(text, HasSubstr("},{"));
  const json files = json::parse(text)["files"];
  ASSERT_EQ(files.size(), 2u);
  // The test accepts the two entries in either order and tells them apart by their key.
  const json& a = files[0]["file_id"] == Key(1) ? files[0] : files[1];
  const json& b = files[0]["file_id"] == Key(1) ? files[1] : files[0];
  // Comparing the complete object also catches a key that is added, which checks on single fields
  // would miss.
  EXPECT_EQ(a, json::parse(R"({
    "access": {"mode": "R/O", "pattern": [
        {"pattern": "undecided", "prefetch_horizon_objects": 0},
        {"pattern": "sequential", "prefetch_horizon_objects": 6}]},
    "effective_io_flags": ["O_DIRECT", "O_SYNC"],
    "file_id": "vol:1",
    "locks": [{"exclusive": false, "length": 2, "namespace": "POSIX", "offset": 1,
               "owner": "o"}],
    "name": "first",
    "path": "d/",
    "statistics": {"in_flight": {"max_operations": 1, "operations": 1},
                   "rate": {"bytes": 0, "operations": 0},
                   "total": {"bytes": 4096, "operations": 1}}})"));
  // A record without a directory exports an explicit null path. Its access object holds nothing
  // but an empty mode, so "pattern" is absent, while flags and locks are empty arrays and not
  // missing.
  EXPECT_TRUE(b["path"].is_null());
  EXPECT_EQ(b["access"], json::parse(R"({"mode": ""})"));
  EXPECT_EQ(b["effective_io_flags"], json::array());
  EXPECT_EQ(b["locks"], json::array());
  // Pretty-printed with an indent of 4, keys in byte order.
  EXPECT_THAT(text, HasSubstr("{\n    \"access\": {\n        \"mode\": \"R/O\",\n"));
}

TEST_F(OpenFileTablePageTest, NamesThatAreNotUtf8StillGiveAValidDocument) {
  // 0xC3 opens a two-byte sequence that never gets its second byte, and 0xFF cannot occur in UTF-8
  // at all. Each of them must turn into its own replacement character, the bytes EF BF BD, as
  // expected below.
  const std::string bad = std::string("caf\xc3") + "\xff.txt";
  // The returned pointer is dropped at once. The table holds its own reference and the file still
  // counts as open, so the export lists it.
  Open(3, "d\xfe/" + bad);
  const std::string text = table_.GenerateJson("/json");
  // Checked before parsing so that a failure prints the offending text instead of ending in an
  // exception.
  ASSERT_TRUE(json::accept(text)) << text;
  const json files = json::parse(text)["files"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["name"], "caf\xef\xbf\xbd\xef\xbf\xbd.txt");
  EXPECT_EQ(files[0]["path"], "d\xef\xbf\xbd/");
  // Non-ASCII characters that are valid stay unescaped.
  Open(4, "d/\xc3\xa9t\xc3\xa9");
  EXPECT_THAT(table_.GenerateJson("/json"), HasSubstr("\"\xc3\xa9t\xc3\xa9\""));
}

TEST_F(OpenFileTablePageTest, DetectorAnalysisTable) {
  std::shared_ptr<OpenFileInfo> record = Open(6, "d/f");
  // The two timestamps are zero in this literal because they depend on kNowMs. They are filled in
  // below on a copy of the state.
  auto detector = std::make_shared<FixedDetector>(json::parse(R"({
    "write_sync_percent": 40,
    "write_sync_interleaved": "<interleaved>",
    "streams": {
      "read": {
        "11": [
          {"last_access_timestamp_ms": 0, "access_pattern": "sequential",
           "start_offset": 0, "current_offset": 1536, "tracked_bytes": 1537,
           "analysis": {"access_percent": [{"percent": 75, "range_start": 1024,
                                            "range_bytes": 2048}],
                        "matched_rule": {"name": "<rule>"}},
           "average_io_latency_ns": 1500, "average_prefetch_latency_ns": 2000000,
           "prefetch_horizon": 1048576, "bytes_per_second": 2048,
           "estimated_consumer_demand_bytes_per_second": 1024},
          {"last_access_timestamp_ms": 0, "access_pattern": "random",
           "start_offset": 5, "current_offset": 5, "tracked_bytes": 1}]
      },
      "write": {"12": [], "13": null}
    }})"));
  // A stream last active 1.5 s ago.
  json state = detector->ToJson();
  state["streams"]["read"]["11"][0]["last_access_timestamp_ms"] = kNowMs - 1500;
  state["streams"]["read"]["11"][1]["last_access_timestamp_ms"] = kNowMs - 2000;
  // The first detector was never attached to the record, so replacing it here just frees it.
  detector = std::make_shared<FixedDetector>(state);
  // The record does not keep the detector alive, as the end of this test shows. The local pointer
  // has to last for as long as the analysis should be visible.
  record->SetPatternDetector(detector);

  const std::string files = FilesTable();
  // One unbroken text up to the end of the row, so an extra or missing table row fails. The first
  // stream has all optional fields and the second none, which leaves it three rows. The tracked
  // size of 1537 bytes also rounds to 1.50 KiB, and 1500 ns is split into 1us 500ns. Both an empty
  // list and a null count as no active stream.
  EXPECT_THAT(files,
              HasSubstr("<td>Writes followed by sync: 40%<br/>Categorized write/sync as: "
                        "&lt;interleaved&gt;<br/><b>IO Streams</b><br/>"
                        "<table class=\"mainTable pattern_detector_table\">"
                        "<tr><td>fh 11 (read):</td><td>s1:</td>"
                        "<td>Last Activity:</td><td>1.50s  ago</td></tr>"
                        "<tr><td colspan=\"2\"></td><td>Pattern:</td><td>sequential</td></tr>"
                        "<tr><td colspan=\"2\"></td><td>Tracked Range:</td><td>0.00 bytes - "
                        "1.50 KiB (1.50 KiB)</td></tr>"
                        "<tr><td colspan=\"2\"></td><td>Access Percent:</td><td>75% calculated "
                        "at 1.00 KiB size 2.00 KiB</td></tr>"
                        "<tr><td colspan=\"2\"></td><td>Pattern Rule:</td><td>&lt;rule&gt;</td>"
                        "</tr>"
                        "<tr><td colspan=\"2\"></td><td>IO Latency:</td><td>1us 500ns</td></tr>"
                        "<tr><td colspan=\"2\"></td><td>Prefetch Latency:</td><td>2ms</td></tr>"
                        "<tr><td colspan=\"2\"></td><td>Prefetch amount:</td><td>1.00 MiB</td>"
                        "</tr>"
                        "<tr><td colspan=\"2\"></td><td>Rate:</td><td>2.00 KiB/s</td></tr>"
                        "<tr><td colspan=\"2\"></td><td>Estimated consumer rate:</td><td>1.00 "
                        "KiB/s</td></tr>"
                        // The second stream: exactly the three rows.
                        "<tr><td></td><td>s2:</td><td>Last Activity:</td><td>2.00s  ago</td>"
                        "</tr><tr><td colspan=\"2\"></td><td>Pattern:</td><td>random</td></tr>"
                        "<tr><td colspan=\"2\"></td><td>Tracked Range:</td><td>5.00 bytes - "
                        "5.00 bytes (1.00 bytes)</td></tr>"
                        "<tr><td>fh 12 (write):</td><td colspan=\"3\">No active stream</td>"
                        "<tr><td>fh 13 (write):</td><td colspan=\"3\">No active stream</td>"
                        "</table></td></tr>\n"));
  // The export carries the detector's state as it is.
  EXPECT_EQ(Json()["files"][0]["access"]["pattern"], state);

  // A detector that is gone.
  detector.reset();
  EXPECT_THAT(FilesTable(), HasSubstr("<td>PatternDetector already destroyed</td>"));
  // Once the detector is gone, the page says so in words, whereas the export leaves the key out.
  EXPECT_FALSE(Json()["files"][0]["access"].contains("pattern"));
}

TEST_F(OpenFileTablePageTest, DetectorStatesOfOtherShapesGiveAnErrorTextInTheCell) {
  const json stream = json::parse(
      R"({"last_access_timestamp_ms": 1, "access_pattern": "random", "start_offset": 0,
          "current_offset": 0, "tracked_bytes": 1})");
  // Builds a state with one stream on read handle 1 that differs from the valid one in a single
  // field, so a failure can be traced to that field. A discarded value serves as the signal to
  // erase the key, since null would be a legitimate value to set.
  auto with_stream = [&stream](const char* key, json value) {
    json changed = stream;
    if (value.is_discarded()) {
      changed.erase(key);
    } else {
      changed[key] = std::move(value);
    }
    // Nested braces of string and value pairs become objects. The list of streams is spelled with
    // json::array so that its type does not depend on the brace rules.
    return json{{"streams", {{"read", {{"1", json::array({changed})}}}}}};
  };
  // The faults sit at different depths, from a field inside a stream up to the top level, and
  // cover missing keys, wrong types and an empty list. Each must end as text in the cell and not
  // as an exception leaving the page.
  const std::vector<std::pair<std::string, json>> cases = {
      {"missing access_pattern", with_stream("access_pattern", json::value_t::discarded)},
      {"missing tracked_bytes", with_stream("tracked_bytes", json::value_t::discarded)},
      {"text offset", with_stream("start_offset", "zero")},
      {"number pattern", with_stream("access_pattern", 3)},
      {"empty access_percent", with_stream("analysis", json{{"access_percent", json::array()}})},
      {"rule without name", with_stream("analysis", json{{"matched_rule", json::object()}})},
      {"text latency", with_stream("average_io_latency_ns", "fast")},
      {"streams an array", json{{"streams", json::array({1})}}},
      {"handles a number", json{{"streams", {{"read", 5}}}}},
      {"stream list an object", json{{"streams", {{"read", {{"1", {{"a", 1}}}}}}}}},
      {"stream a number", json{{"streams", {{"read", {{"1", json::array({7})}}}}}}},
      {"percent a text", json{{"write_sync_percent", "forty"}}},
      {"top level an array", json::array({1, 2})},
  };
  for (const auto& [name, state] : cases) {
    SCOPED_TRACE(name);
    // Each case gets its own table, so the page holds exactly one file row and the check on its
    // end concerns that row.
    OpenFileTableStatusPage table("/mnt");
    std::shared_ptr<OpenFileInfo> record;
    {
      ScopedCaller caller(1000, 77, "app", "alice");
      const std::string path = "d/f";
      record = table.RegisterOpenFile(Key(1), 0, &path, false);
    }
    auto detector = std::make_shared<FixedDetector>(state);
    record->SetPatternDetector(detector);
    const std::string html = table.GenerateStatusPage("");
    // The error text follows the cell tag directly, so rows produced before the fault was met must
    // be thrown away. With tracked_bytes missing, for instance, the activity row could already
    // have been written.
    EXPECT_THAT(html, HasSubstr("<td>Access pattern analysis unavailable: ")) << html;
    // The cell, row and table are still closed properly, so a bad state cannot break the markup
    // after it.
    EXPECT_THAT(html, EndsWith("</td></tr>\n</table>"));
  }

  // Null (nothing to show) and a state without streams give an empty stream table.
  for (const json& state : {json(), json::object(), json{{"streams", nullptr}}}) {
    OpenFileTableStatusPage table("/mnt");
    std::shared_ptr<OpenFileInfo> record;
    {
      ScopedCaller caller(1000, 77, "app", "alice");
      const std::string path = "d/f";
      record = table.RegisterOpenFile(Key(1), 0, &path, false);
    }
    auto detector = std::make_shared<FixedDetector>(state);
    record->SetPatternDetector(detector);
    // The lines on writes and sync are absent because their keys are, and the stream table is
    // opened and closed with nothing between.
    EXPECT_THAT(table.GenerateStatusPage(""),
                HasSubstr("<td><b>IO Streams</b><br/><table class=\"mainTable "
                          "pattern_detector_table\"></table></td></tr>\n"));
  }
}

}  // namespace
}  // namespace norvane
