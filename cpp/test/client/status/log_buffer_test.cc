/*
 * Checks the log page from three sides: the lines kept in memory, the sub-path that picks a view,
 * and the journal that answers it. A journal fake is created on the stack before the page is
 * generated; it is not handed to the LogBuffer, so its being alive is what puts it in place. Its
 * recorded matches and calls then show what the view asked for. A journal that opens supplies the
 * content, and one that fails to open leaves the kept lines as the answer.
 */
#include "client/status/log_buffer.h"

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/base/process.h"
#include "test/client/status/fake_journal.h"

namespace norvane::util {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeJournal;
using testing::FakeJournalEntry;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Builds the anchor markup exactly as the page writes it, so rows of links can be compared as
// plain strings. Neither argument is escaped, so callers must pass text without markup characters.
std::string Link(const std::string& href, const std::string& title) {
  return "<a style=\"padding: 5px;\" href=\"" + href + "\">" + title + "</a>";
}

// The _PID field carries this process's id, so the entry fits the default view, which filters on
// that same field. The fixed time, five seconds in microseconds, keeps entries alike between runs.
FakeJournalEntry OwnEntry(const std::string& message, int priority) {
  FakeJournalEntry entry;
  entry.fields = {"MESSAGE=" + message, "PRIORITY=" + std::to_string(priority),
                  "_PID=" + std::to_string(GetCachedPid())};
  entry.realtime_usec = 5000000;
  return entry;
}

// A journal that cannot be opened, as on a host without journald.
class UnreadableJournal : public FakeJournal {
 public:
  // Set in the constructor, so it is in force before a LogBuffer can try to open the journal. The
  // value follows the sd-journal convention of returning a negative errno.
  UnreadableJournal() { open_error = -ENOENT; }
};

TEST(LogBufferTest, KeepsTheLastLinesUpToItsCapacity) {
  LogBuffer buffer(3);
  for (const char* line : {"a", "b", "c", "d"}) buffer.AddLine(line);
  // Four lines into three places push out the oldest, "a", and the rest keep their order.
  EXPECT_THAT(buffer.GetLines(), ElementsAre("b", "c", "d"));
  EXPECT_EQ(buffer.GetPlainLines(), "b\nc\nd\n");

  // The checks above read the buffer directly. The page asks the journal first, so that has to
  // fail before the kept lines can show.
  UnreadableJournal journal;
  EXPECT_EQ(buffer.GenerateStatusPage(""),
            "Showing the last 3 entries from the client log.<br>"
            "<pre style=\"font-size: 10pt\">b\nc\nd\n</pre>");
}

TEST(LogBufferTest, CapacityBelowOneKeepsNothing) {
  // A capacity of -1 means the same as 0, not "unlimited": the added line is gone at once.
  for (int64_t capacity : {0, -1}) {
    LogBuffer buffer(capacity);
    buffer.AddLine("a");
    EXPECT_THAT(buffer.GetLines(), ElementsAre());
  }
}

TEST(LogBufferTest, EmptyBufferWithoutJournal) {
  UnreadableJournal journal;
  LogBuffer buffer;
  EXPECT_EQ(buffer.capacity(), 1000);
  // The heading names the capacity, not the number of lines held: 1000 here, with nothing kept.
  EXPECT_EQ(buffer.GenerateStatusPage(""),
            "Showing the last 1000 entries from the client log.<br><br><b>No errors.</b>\n");
  // Raw text has no heading and no "No errors" notice, so an empty buffer gives an empty string.
  EXPECT_EQ(buffer.GenerateText("/raw"), "");
}

TEST(LogBufferTest, LinesAreEscapedInHtmlAndRawOtherwise) {
  UnreadableJournal journal;
  LogBuffer buffer(10);
  buffer.AddLine("[ E ] <script>alert(\"x\")</script> & more");
  EXPECT_EQ(buffer.GenerateStatusPage(""),
            "Showing the last 10 entries from the client log.<br><pre style=\"font-size: 10pt\">"
            "[ E ] &lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; more\n</pre>");
  EXPECT_EQ(buffer.GenerateJson("/json/10000/raw"), "[ E ] <script>alert(\"x\")</script> & more\n");
  EXPECT_EQ(buffer.GenerateText("/raw"), "[ E ] <script>alert(\"x\")</script> & more\n");
}

TEST(LogBufferTest, PageIdentity) {
  LogBuffer buffer(1);
  EXPECT_EQ(buffer.GetUri(), "/log");
  EXPECT_EQ(buffer.GetTitle(), "Logging Page");
  const std::string style = buffer.GetStyleSheet();
  // The page's own rules follow the base style sheet, so they can override base rules of equal
  // weight.
  EXPECT_THAT(style, StartsWith(StatusServerPage("/x", "x").GetStyleSheet()));
  EXPECT_THAT(style, HasSubstr("@keyframes blinker"));
  EXPECT_THAT(style, HasSubstr("div.logmessage div.metadata:hover .fullmessage"));
}

TEST(LogBufferTest, ContentTypeBySubPath) {
  LogBuffer buffer(1);
  // A path part need not equal the word to count: "rawish" still selects text and "json-full"
  // still selects JSON. JSON as the content type needs both json and raw, in either order; "/json"
  // alone stays an HTML page.
  const std::vector<std::pair<std::string, StatusPageContentType>> cases = {
      {"", StatusPageContentType::HTML},
      {"/json", StatusPageContentType::HTML},
      {"/100/warning", StatusPageContentType::HTML},
      {"/raw", StatusPageContentType::TEXT},
      {"/50/rawish", StatusPageContentType::TEXT},
      {"/json/10000/raw", StatusPageContentType::JSON},
      {"/raw/json-full", StatusPageContentType::JSON},
  };
  for (const auto& [sub_path, type] : cases) {
    EXPECT_EQ(buffer.GetContentType(sub_path), type) << sub_path;
  }
}

TEST(LogBufferTest, WarningViewAsksTheJournalAndOffersItsLinks) {
  FakeJournal journal({OwnEntry("older", 4), OwnEntry("warned", 4)});
  LogBuffer buffer(10);
  // Kept in the buffer so that the last check can show that a readable journal replaces the kept
  // lines instead of adding to them.
  buffer.AddLine("kept line");
  const std::string html = buffer.GenerateStatusPage("/50/warning");

  const std::string pid = std::to_string(GetCachedPid());
  // Warning is syslog priority 4, so 0 to 4 are matched one by one. The journal joins matches on
  // the same field with OR and different fields with AND, which makes this "own process and one of
  // these levels".
  EXPECT_THAT(journal.matches(), ElementsAre("_PID=" + pid, "PRIORITY=0", "PRIORITY=1",
                                             "PRIORITY=2", "PRIORITY=3", "PRIORITY=4"));
  EXPECT_THAT(journal.calls(), ::testing::Contains("previous_skip 50"));
  // Each link keeps the settings of the current view and changes one of them. "More entries"
  // doubles the count from 50 to 100, and the level being shown, warning, gets no link.
  const std::string links =
      Link("/log/50/norvane/warning/", "Norvane logs") + Link("/log/100/warning/", "More entries") +
      Link("/log/50/", "Infos and above") + Link("/log/50/error/", "Errors and above") +
      Link("/log/50/json/warning/", "JSON output");
  EXPECT_THAT(html,
              StartsWith("<div class=\"journalctl\">" + links + "<div class=\"logmessage\">"));
  EXPECT_THAT(html, HasSubstr("<pre class=\"warning\">warned</pre>"));
  EXPECT_THAT(html, ::testing::EndsWith("</div>"));
  EXPECT_THAT(html, Not(HasSubstr("kept line")));
}

TEST(LogBufferTest, LinksOfOtherViews) {
  struct Case {
    std::string sub_path;
    std::vector<std::string> links;
  };
  // The order of words in the request does not matter, but links are written as count, json,
  // norvane, level. So "/norvane/json/debug/7" turns into "/log/14/json/norvane/debug/" for more
  // entries. Info is the default level and therefore appears in links as no level at all.
  const std::vector<Case> cases = {
      {"",
       {Link("/log/100/norvane/", "Norvane logs"), Link("/log/200/", "More entries"),
        Link("/log/100/warning/", "Warnings and above"),
        Link("/log/100/error/", "Errors and above"), Link("/log/100/json/", "JSON output")}},
      {"/norvane/json/debug/7",
       {Link("/log/7/json/debug/", "Service logs"),
        Link("/log/14/json/norvane/debug/", "More entries"),
        Link("/log/7/json/norvane/", "Infos and above"),
        Link("/log/7/json/norvane/warning/", "Warnings and above"),
        Link("/log/7/json/norvane/error/", "Errors and above"),
        Link("/log/7/norvane/debug/", "Normal output")}},
      // json-full is offered as json, and the start time is not carried.
      {"/json-full/error/since=99",
       {Link("/log/100/json/norvane/error/", "Norvane logs"),
        Link("/log/200/json/error/", "More entries"), Link("/log/100/json/", "Infos and above"),
        Link("/log/100/json/warning/", "Warnings and above"),
        Link("/log/100/json/error/", "JSON output")}},
  };
  // One journal can serve all cases, since just the links are compared and not the recorded calls.
  FakeJournal journal({OwnEntry("m", 3)});
  LogBuffer buffer(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub_path);
    std::string expected;
    for (const std::string& link : c.links) expected += link;
    EXPECT_THAT(buffer.GenerateStatusPage(c.sub_path),
                StartsWith("<div class=\"journalctl\">" + expected + "<"));
  }
}

TEST(LogBufferTest, ProcessFilterOfTheViews) {
  const std::string own_pid = "_PID=" + std::to_string(GetCachedPid());
  struct Case {
    std::string sub_path;
    std::string service_uuid;
    std::vector<std::string> matches;
  };
  // The own pid is the default filter; a service uuid takes its place, and norvane overrides both
  // with the SOFTWARE match. Adding dmesg puts the kernel transport beside the pid or SOFTWARE
  // match, but replaces the uuid match: "/dmesg/debug" with "svc" asks for _TRANSPORT=kernel
  // alone.
  const std::vector<Case> cases = {
      {"/debug", "", {own_pid}},
      {"/norvane/debug", "", {"SOFTWARE=norvane"}},
      {"/dmesg/debug", "", {own_pid, "_TRANSPORT=kernel"}},
      {"/norvane/dmesg/debug", "", {"SOFTWARE=norvane", "_TRANSPORT=kernel"}},
      {"/debug", "svc", {"NORVANE_SERVICE_UUID=svc"}},
      {"/dmesg/debug", "svc", {"_TRANSPORT=kernel"}},
      {"/norvane/debug", "svc", {"SOFTWARE=norvane"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub_path + " " + c.service_uuid);
    FakeJournal journal;
    LogBuffer buffer(1);
    buffer.SetServiceUuid(c.service_uuid);
    // The page text is dropped; generating it is what sends the matches to the journal.
    buffer.GenerateStatusPage(c.sub_path);
    std::vector<std::string> expected = c.matches;
    // Debug is syslog priority 7, so all eight levels are expected, after the process filter and
    // in rising order.
    for (int priority = 0; priority <= 7; ++priority) {
      expected.push_back("PRIORITY=" + std::to_string(priority));
    }
    EXPECT_EQ(journal.matches(), expected);
  }
}

TEST(LogBufferTest, CountAndStartTimeFromTheSubPath) {
  struct Case {
    std::string sub_path;
    std::string position;
  };
  // Leading digits are enough for a count ("25abc" gives 25), the later of two counts wins, and
  // the result is held between 1 and 10000. A start time replaces the count as the position. A
  // malformed one, such as "since=5=6", is ignored and does not undo a good one before it.
  const std::vector<Case> cases = {
      {"", "previous_skip 100"},
      {"/raw", "previous_skip 100"},
      {"/25abc", "previous_skip 25"},
      {"/25/30", "previous_skip 30"},
      // The count comes from outside: it is clamped, never unlimited.
      {"/0", "previous_skip 1"},
      {"/-7", "previous_skip 1"},
      {"/99999999999999999999999", "previous_skip 10000"},
      {"/since=5=6", "previous_skip 100"},
      {"/since=", "previous_skip 100"},
      {"/since=abc", "previous_skip 100"},
      {"/since=120", "seek_realtime 120"},
      {"/since=120/since=5=6", "seek_realtime 120"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub_path);
    FakeJournal journal;
    LogBuffer buffer(1);
    buffer.GenerateText(c.sub_path);
    // The journal has no entries here, and the positioning call is the last one it records.
    EXPECT_EQ(journal.calls().back(), c.position);
  }
}

TEST(LogBufferTest, JsonAndRawViews) {
  FakeJournal journal({OwnEntry("<b>bold</b>", 6)});
  LogBuffer buffer(5);
  buffer.AddLine("kept");

  // The crash report's path: the journal as JSON, not escaped.
  EXPECT_EQ(buffer.GetContentType("/json/10000/raw"), StatusPageContentType::JSON);
  const std::string json = buffer.GenerateJson("/json/10000/raw");
  const auto records = nlohmann::json::parse(json);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["MESSAGE"], "<b>bold</b>");
  // 10000 is also the upper limit of the count, so the request passes unchanged.
  EXPECT_THAT(journal.calls(), ::testing::Contains("previous_skip 10000"));

  // Raw text: log lines without markup and without links.
  const std::string text = buffer.GenerateText("/raw");
  // Comparing just the end leaves open what the line carries before the message.
  EXPECT_THAT(text, ::testing::EndsWith("<b>bold</b>\n"));
  EXPECT_THAT(text, Not(HasSubstr("<a ")));
  EXPECT_THAT(text, Not(HasSubstr("<div")));

  // HTML with the journal in JSON form, escaped.
  const std::string html = buffer.GenerateStatusPage("/json");
  EXPECT_THAT(html, HasSubstr(Link("/log/100/json/norvane/", "Norvane logs")));
  // The JSON block follows the last link directly, without the logmessage div of the normal view.
  EXPECT_THAT(html, HasSubstr("</a><pre>[\n"));
  EXPECT_THAT(html, HasSubstr("&lt;b&gt;bold&lt;/b&gt;"));
  EXPECT_THAT(html, Not(HasSubstr("<b>")));
}

TEST(LogBufferTest, UnreadableJournalFallsBackToKeptLinesInEveryForm) {
  UnreadableJournal journal;
  LogBuffer buffer(5);
  buffer.AddLine("one");
  buffer.AddLine("two");
  // In this fallback the JSON form returns plain lines and not a JSON array, so a consumer has to
  // cope with both.
  EXPECT_EQ(buffer.GenerateJson("/json/10000/raw"), "one\ntwo\n");
  EXPECT_EQ(buffer.GenerateText("/raw"), "one\ntwo\n");
  // The count and level in the sub-path have no say in the fallback: the heading gives the
  // capacity, 5, and not 50.
  EXPECT_THAT(buffer.GenerateStatusPage("/50/warning"), StartsWith("Showing the last 5 entries"));
}

TEST(LogBufferTest, ConcurrentAddLineKeepsExactlyTheCapacity) {
  LogBuffer buffer(100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&buffer, t] {
      // Eight threads offer 8000 lines for 100 places, so old lines are dropped while other
      // threads are still adding.
      for (int i = 0; i < 1000; ++i) buffer.AddLine(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> lines = buffer.GetLines();
  // Which lines survive depends on scheduling, so the number is the one fixed result.
  EXPECT_EQ(lines.size(), 100u);
}

TEST(LogBufferTest, ProcessInstanceIsTheLogHook) {
  LogBuffer* buffer = GetLogBuffer();
  EXPECT_EQ(buffer, GetLogBuffer());
  EXPECT_EQ(buffer->capacity(), 1000);
  GetLogging().SetLogHook(buffer);
  LOG(WARNING) << "a line for the buffer";
  // Just the end is compared, because the hook gets the line with its log prefix. Reading the last
  // line relies on nothing else being logged in between.
  EXPECT_THAT(buffer->GetLines().back(), ::testing::EndsWith(" ] a line for the buffer"));
}

}  // namespace
}  // namespace norvane::util
