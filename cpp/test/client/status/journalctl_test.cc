/*
 * Tests reading the journal with Journalctl::GetLog and rendering its records with RenderEntries,
 * mostly by comparing whole answers. GetLog turns its filters into journal matches, picks a start
 * position and returns the entries as JSON or as log lines; RenderEntries takes JSON records, one
 * per line, and makes text or HTML. A FakeJournal has to be alive during a GetLog call, since it
 * replaces the function that opens the journal for its scope; one test leaves it out to read the
 * journal of the host. The fake's list of calls grows over its lifetime, and LoggedMessages
 * captures the errors logged meanwhile.
 */
#include "client/status/journalctl.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/base/process.h"
#include "test/client/status/fake_journal.h"
#include "test/client/log/logged_messages.h"

namespace norvane {
namespace {

using ::testing::ElementsAre;
using testing::FakeJournal;
using testing::FakeJournalEntry;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LoggedMessages;
using ::testing::Not;

// The monotonic time is half the realtime and the cursor ends in the realtime, so a mix-up of the
// address fields shows: 8000 gives 4000 and "s=abc;i=8000".
FakeJournalEntry Entry(std::vector<std::string> fields, uint64_t realtime_usec = 1000) {
  FakeJournalEntry entry;
  entry.fields = std::move(fields);
  entry.realtime_usec = realtime_usec;
  entry.monotonic_usec = realtime_usec / 2;
  entry.cursor = "s=abc;i=" + std::to_string(realtime_usec);
  return entry;
}

// Entries of messages "m1" .. "m<count>" at PRIORITY 6, at realtime 1000, 2000, ...
std::vector<FakeJournalEntry> NumberedEntries(int count) {
  std::vector<FakeJournalEntry> entries;
  for (int i = 1; i <= count; ++i) {
    entries.push_back(
        Entry({"MESSAGE=m" + std::to_string(i), "PRIORITY=6"}, static_cast<uint64_t>(i) * 1000));
  }
  return entries;
}

// The MESSAGE of every record of a JSON answer.
std::vector<std::string> Messages(const std::string& json_text) {
  std::vector<std::string> messages;
  // parse throws on invalid JSON and at throws on a record without MESSAGE, so a malformed answer
  // fails the calling test.
  for (const auto& record : nlohmann::json::parse(json_text)) {
    messages.push_back(record.at("MESSAGE").get<std::string>());
  }
  return messages;
}

// Short JSON without HTML or filters. The defaults switch off the priority filter and the start
// time, and a max_entries of 0 means no limit.
std::string GetJson(int64_t max_entries, int max_priority = -1, int64_t since_usec = 0) {
  return Journalctl::GetLog(max_entries, false, Journalctl::kJson, false, 0, "", max_priority,
                            false, since_usec);
}

TEST(JournalctlTest, ShortJsonKeepsTheApplicationsFieldsAndTrustedOnes) {
  FakeJournal journal({Entry({"MESSAGE=hello", "PRIORITY=4", "_PID=12", "_BOOT_ID=b",
                              "_SOURCE_REALTIME_TIMESTAMP=5", "_COMM=ganesha", "__SECRET=x",
                              "_=single", "NORVANE_CATEGORY=util"})});
  // Of the names with a leading underscore, _COMM and __SECRET are dropped while _BOOT_ID, _PID,
  // the source timestamp and a bare "_" stay. Keys are sorted by name, not kept in the order of
  // the entry.
  EXPECT_EQ(GetJson(0),
            "[\n"
            "{\n"
            "  \"MESSAGE\": \"hello\",\n"
            "  \"NORVANE_CATEGORY\": \"util\",\n"
            "  \"PRIORITY\": \"4\",\n"
            "  \"_\": \"single\",\n"
            "  \"_BOOT_ID\": \"b\",\n"
            "  \"_PID\": \"12\",\n"
            "  \"_SOURCE_REALTIME_TIMESTAMP\": \"5\"\n"
            "}\n"
            "]");
}

TEST(JournalctlTest, FullJsonInHtmlHasEveryFieldAndTheAddressFieldsEscaped) {
  FakeJournalEntry first = Entry({"MESSAGE=<script>alert(1)</script>", "_COMM=x"}, 7000);
  first.boot_id = "00112233445566778899aabbccddeeff";
  first.cursor = "s=1;i=2";
  FakeJournal journal({first, Entry({"MESSAGE=second"}, 8000)});
  const std::string html =
      Journalctl::GetLog(0, false, Journalctl::kJsonFull, true, 0, "", -1, false, 0);
  // The finished JSON text is escaped as a whole, which is why its own quotes turn into &quot;
  // too. The four address fields come from separate calls on the journal handle, not from the
  // stored fields.
  EXPECT_EQ(html,
            "<pre>[\n"
            "{\n"
            "  &quot;MESSAGE&quot;: &quot;&lt;script&gt;alert(1)&lt;/script&gt;&quot;,\n"
            "  &quot;_COMM&quot;: &quot;x&quot;,\n"
            "  &quot;__BOOT_ID&quot;: &quot;00112233445566778899aabbccddeeff&quot;,\n"
            "  &quot;__CURSOR&quot;: &quot;s=1;i=2&quot;,\n"
            "  &quot;__MONOTONIC_TIMESTAMP&quot;: &quot;3500&quot;,\n"
            "  &quot;__REALTIME_TIMESTAMP&quot;: &quot;7000&quot;\n"
            "},\n"
            "{\n"
            "  &quot;MESSAGE&quot;: &quot;second&quot;,\n"
            "  &quot;__BOOT_ID&quot;: &quot;0123456789abcdef0123456789abcdef&quot;,\n"
            "  &quot;__CURSOR&quot;: &quot;s=abc;i=8000&quot;,\n"
            "  &quot;__MONOTONIC_TIMESTAMP&quot;: &quot;4000&quot;,\n"
            "  &quot;__REALTIME_TIMESTAMP&quot;: &quot;8000&quot;\n"
            "}\n"
            "]</pre>");
  // Without HTML the JSON is raw.
  const std::string raw =
      Journalctl::GetLog(0, false, Journalctl::kJsonFull, false, 0, "", -1, false, 0);
  EXPECT_THAT(raw, HasSubstr("\"MESSAGE\": \"<script>alert(1)</script>\""));
}

// With no entries the JSON forms still give a valid empty array, with an empty line between the
// brackets. The log line form gives an empty string, which is also what a failure returns.
TEST(JournalctlTest, EmptyJournal) {
  FakeJournal journal;
  EXPECT_EQ(GetJson(10), "[\n\n]");
  EXPECT_EQ(Journalctl::GetLog(10, false, Journalctl::kJsonFull, true, 0, "", 6, false, 0),
            "<pre>[\n\n]</pre>");
  EXPECT_EQ(Journalctl::GetLog(10, false, Journalctl::kNoJson, true, 0, "", 6, false, 0), "");
}

TEST(JournalctlTest, MatchesOfTheFilters) {
  struct Case {
    bool own_software_only;
    int pid;
    std::string service_uuid;
    int max_priority;
    bool kernel_only;
    std::vector<std::string> matches;
  };
  // A pid of zero or below, an empty UUID and a priority of -1 add no match, but priority 0 is a
  // real filter. A maximum of 3 needs four matches, PRIORITY=0 to PRIORITY=3, because the journal
  // compares for equality and treats matches on one field as alternatives.
  const std::vector<Case> cases = {
      {false, 0, "", -1, false, {}},
      {false, -5, "", -1, false, {}},
      {false, 0, "", 0, false, {"PRIORITY=0"}},
      {true,
       42,
       "uuid-1",
       3,
       true,
       {"NORVANE_SERVICE_UUID=uuid-1", "_PID=42", "SOFTWARE=norvane", "_TRANSPORT=kernel",
        "PRIORITY=0", "PRIORITY=1", "PRIORITY=2", "PRIORITY=3"}},
  };
  for (const Case& c : cases) {
    // A new journal for each case, so that its recorded calls start empty. Matches are recorded
    // even though there are no entries to read.
    FakeJournal journal;
    Journalctl::GetLog(5, c.own_software_only, Journalctl::kJson, false, c.pid, c.service_uuid,
                       c.max_priority, c.kernel_only, 0);
    // Comparing the vectors checks the order of the matches too.
    EXPECT_EQ(journal.matches(), c.matches);
  }
}

TEST(JournalctlTest, FiltersSelectTheEntries) {
  FakeJournal journal({
      Entry({"MESSAGE=own-error", "PRIORITY=3", "_PID=7", "SOFTWARE=norvane"}),
      Entry({"MESSAGE=own-info", "PRIORITY=6", "_PID=7", "SOFTWARE=norvane"}),
      Entry({"MESSAGE=other-error", "PRIORITY=3", "_PID=8", "SOFTWARE=norvane"}),
      Entry({"MESSAGE=foreign-error", "PRIORITY=2", "_PID=9"}),
      Entry({"MESSAGE=kernel", "PRIORITY=4", "_TRANSPORT=kernel"}),
  });
  // Reads from the start without a limit, so the filters alone decide which entries come back.
  auto messages = [](bool own, int pid, int max_priority, bool kernel) {
    return Messages(
        Journalctl::GetLog(0, own, Journalctl::kJson, false, pid, "", max_priority, kernel, 0));
  };
  EXPECT_THAT(messages(false, 7, -1, false), ElementsAre("own-error", "own-info"));
  EXPECT_THAT(messages(false, 0, 3, false),
              ElementsAre("own-error", "other-error", "foreign-error"));
  // The foreign error has a more severe priority but no SOFTWARE field, so it drops out: matches
  // on different fields must all hold.
  EXPECT_THAT(messages(true, 0, 3, false), ElementsAre("own-error", "other-error"));
  EXPECT_THAT(messages(false, 0, 4, true), ElementsAre("kernel"));
  // The kernel entry has priority 4, just beyond the maximum of 3.
  EXPECT_THAT(messages(false, 0, 3, true), IsEmpty());
}

TEST(JournalctlTest, PositionAndCount) {
  FakeJournal journal(NumberedEntries(30));
  // From the start without a limit.
  EXPECT_EQ(Messages(GetJson(0)).size(), 30u);
  // Neither a count nor a start time was given, so the reader does not seek at all and begins
  // before the first entry.
  EXPECT_THAT(journal.calls(), IsEmpty());
  // A count reads the last that many entries, the oldest of them included.
  EXPECT_THAT(Messages(GetJson(10)),
              ElementsAre("m21", "m22", "m23", "m24", "m25", "m26", "m27", "m28", "m29", "m30"));
  // From the tail at position 30, skipping back 10 lands on index 20, which is m21. That entry has
  // to be read before Next is called, or the answer would begin with m22.
  EXPECT_THAT(journal.calls(), ElementsAre("seek_tail", "previous_skip 10"));
  EXPECT_THAT(Messages(GetJson(1)), ElementsAre("m30"));
  // A start time takes precedence over the count; the count still limits.
  EXPECT_THAT(Messages(GetJson(3, -1, 25000)), ElementsAre("m25", "m26", "m27"));
  EXPECT_EQ(journal.calls().back(), "seek_realtime 25000");
  // A start time between two entries, 29000 and 30000, begins with the later one.
  EXPECT_THAT(Messages(GetJson(0, -1, 29500)), ElementsAre("m30"));
}

// A skip of 100 moves by 3 entries here and rests on m1. A short skip still leaves the reader on
// an entry, and calling Next first would lose it; with a single entry nothing would be left.
TEST(JournalctlTest, CountAboveTheNumberOfEntriesReadsThemAll) {
  {
    FakeJournal journal(NumberedEntries(3));
    EXPECT_THAT(Messages(GetJson(100)), ElementsAre("m1", "m2", "m3"));
  }
  FakeJournal journal(NumberedEntries(1));
  EXPECT_THAT(Messages(GetJson(100)), ElementsAre("m1"));
}

TEST(JournalctlTest, FailuresGiveTheEmptyText) {
  struct Case {
    int open_error;
    int match_error;
    int seek_error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {-ENOENT, 0, 0, "Failed to open journal " + ErrnoToString(ENOENT)},
      {0, -EINVAL, 0, "Failed to add matches for journal " + ErrnoToString(EINVAL)},
      {0, 0, -EIO, "Failed to seek journal " + ErrnoToString(EIO)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The errors stay set for the life of the fake, so each of the three output types below runs
    // into the same failure.
    FakeJournal journal(NumberedEntries(3));
    journal.open_error = c.open_error;
    journal.match_error = c.match_error;
    journal.seek_error = c.seek_error;
    for (auto type : {Journalctl::kNoJson, Journalctl::kJson, Journalctl::kJsonFull}) {
      LoggedMessages logged;
      // The count of 10 forces a seek and priority 6 forces matches; otherwise those two failures
      // would not be reached. The empty answer has no <pre> around it although HTML is requested.
      EXPECT_EQ(Journalctl::GetLog(10, false, type, true, 0, "", 6, false, 0), "");
      // Exactly one message: the reader gives up at the first match that fails instead of trying
      // the other priorities.
      EXPECT_THAT(logged.Get(), ElementsAre(c.message));
    }
  }
}

TEST(JournalctlTest, BadFieldsAndEntriesAreSkipped) {
  // Without its address fields, the full form drops the whole entry. A field without "=" costs
  // just that field.
  FakeJournalEntry without_address = Entry({"MESSAGE=lost"});
  without_address.address_fields_error = -EADDRNOTAVAIL;
  // The BINARY literal is split because a hex escape takes in all hex digits that follow, and "b"
  // is one.
  FakeJournal journal({Entry({"MESSAGE=kept", "NOEQUALS",
                              "BINARY=a\xff"
                              "b"}),
                       without_address, Entry({"MESSAGE=after"})});
  LoggedMessages logged;
  const std::string text =
      Journalctl::GetLog(0, false, Journalctl::kJsonFull, false, 0, "", -1, false, 0);
  EXPECT_THAT(Messages(text), ElementsAre("kept", "after"));
  // Invalid UTF-8 is replaced, not a failure.
  EXPECT_THAT(text, HasSubstr("\"BINARY\": \"a\xef\xbf\xbd"
                              "b\""));
  EXPECT_THAT(logged.Get(), ElementsAre("Failed to split a log field NOEQUALS",
                                        "Failed to get systemd internal log fields " +
                                            ErrnoToString(EADDRNOTAVAIL)));
  // The short form does not ask for address fields, so no entry is lost.
  EXPECT_THAT(Messages(GetJson(0)), ElementsAre("kept", "lost", "after"));
}

TEST(JournalctlTest, LogLinesFromTheJournal) {
  FakeJournal journal({Entry({"MESSAGE=first", "PRIORITY=4", "TID=77", "SYSLOG_IDENTIFIER=id",
                              "_SOURCE_REALTIME_TIMESTAMP=1700000000123456"}),
                       Entry({"MESSAGE=second", "PRIORITY=6", "_PID=5"}, 1700000001000000)});
  // The first entry's source timestamp wins over its realtime of 1000 and splits into 1700000000 s
  // and 123456 us. The second has no source timestamp, TID or identifier, so it falls back to its
  // realtime, its _PID and an empty name.
  EXPECT_EQ(Journalctl::GetLog(0, false, Journalctl::kNoJson, false, 0, "", -1, false, 0),
            FormatLogPrefix(1700000000, 123456, 77, std::nullopt, "id", 4) + "first\n" +
                FormatLogPrefix(1700000001, 0, 5, std::nullopt, "", 6) + "second\n");
}

// The systemd journal itself, as far as the host has one: the answer is a JSON array (empty
// without journal files) within the count.
TEST(JournalctlTest, LocalJournalAnswersValidJson) {
  // No FakeJournal is installed here. The pid filter limits the answer to entries of this test
  // process.
  const std::string text =
      Journalctl::GetLog(5, true, Journalctl::kJsonFull, false, GetCachedPid(), "", 6, false, 0);
  // A journal without matching entries still answers with brackets, so an empty text means a
  // failure.
  if (text.empty()) GTEST_SKIP() << "the local journal cannot be opened";
  const auto records = nlohmann::json::parse(text);
  EXPECT_TRUE(records.is_array());
  EXPECT_LE(records.size(), 5u);
}

// dump without an indent keeps the record on one line, as RenderEntries reads one record per line.
std::string Record(const nlohmann::json& record) {
  return record.dump();
}

TEST(RenderEntriesTest, PlainLines) {
  const std::string lines =
      Record({{"MESSAGE", "plain"},
              {"PRIORITY", "3"},
              {"TID", "12"},
              {"_PID", "99"},
              {"SYSLOG_IDENTIFIER", "ganesha"},
              {"NORVANE_SHORT_VERSION", "3.25"},
              {"_SOURCE_REALTIME_TIMESTAMP", "2000003"},
              {"__REALTIME_TIMESTAMP", "9000000"}}) +
      ",\n" +
      Record({{"MESSAGE", "pid only"},
              {"PRIORITY", "6"},
              {"_PID", "99"},
              {"__REALTIME_TIMESTAMP", "9000000"}}) +
      "\n" + Record({{"MESSAGE", "no thread"}, {"PRIORITY", "7"}, {"__REALTIME_TIMESTAMP", "1"}});
  // Records may or may not end with a comma. The first shows the precedence: 2000003 us gives 2 s
  // and 3 us although the realtime says 9 s, and TID 12 beats _PID 99. With neither of them the
  // thread id is 0.
  EXPECT_EQ(Journalctl::RenderEntries(lines, false),
            FormatLogPrefix(2, 3, 12, "3.25", "ganesha", 3) + "plain\n" +
                FormatLogPrefix(9, 0, 99, std::nullopt, "", 6) + "pid only\n" +
                FormatLogPrefix(0, 1, 0, std::nullopt, "", 7) + "no thread\n");
}

TEST(RenderEntriesTest, HtmlWithFieldListAndLevelClass) {
  struct Case {
    std::string priority;
    std::string level_class;
  };
  const std::vector<Case> cases = {{"0", "emerg"}, {"1", "other"}, {"3", "error"}, {"4", "warning"},
                                   {"5", "other"}, {"6", "info"},  {"7", "other"}};
  for (const Case& c : cases) {
    const std::string line = Record({{"MESSAGE", "text"},
                                     {"PRIORITY", c.priority},
                                     {"__CURSOR", "s=1"},
                                     {"__REALTIME_TIMESTAMP", "5000000"}});
    // The field list shows the names in sorted order and leaves out MESSAGE, which has its own
    // element, and __CURSOR.
    EXPECT_EQ(Journalctl::RenderEntries(line, true),
              "<div class=\"logmessage\"><div class=\"metadata\"><pre>" +
                  FormatLogPrefix(5, 0, 0, std::nullopt, "", std::stoi(c.priority)) +
                  "</pre><div class=\"fullmessage\"><pre>PRIORITY: " + c.priority +
                  "\n__REALTIME_TIMESTAMP: 5000000\n</pre></div></div><pre class=\"" +
                  c.level_class + "\">text</pre></div>\n");
  }
}

TEST(RenderEntriesTest, JournalTextsAreEscapedInHtmlOnly) {
  // Markup is placed in the message, the identifier, a field name and a field value, since each of
  // them reaches the page by its own way.
  const std::string line = Record({{"MESSAGE", "<script>alert('x')</script>"},
                                   {"PRIORITY", "6"},
                                   {"SYSLOG_IDENTIFIER", "<b>"},
                                   {"EVIL<i>", "&"},
                                   {"__REALTIME_TIMESTAMP", "5000000"}});
  const std::string html = Journalctl::RenderEntries(line, true);
  EXPECT_THAT(html, Not(HasSubstr("<script>")));
  EXPECT_THAT(html, Not(HasSubstr("<b>")));
  EXPECT_THAT(html, Not(HasSubstr("<i>")));
  EXPECT_THAT(html, HasSubstr("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</pre></div>"));
  EXPECT_THAT(html, HasSubstr("EVIL&lt;i&gt;: &amp;\n"));
  const std::string text = Journalctl::RenderEntries(line, false);
  EXPECT_THAT(text, HasSubstr("<script>alert('x')</script>\n"));
  // The identifier is part of the line prefix, and the text form leaves it as it is.
  EXPECT_THAT(text, HasSubstr("<b>"));
}

TEST(RenderEntriesTest, MessageThatIsNotAString) {
  const std::string line =
      Record({{"MESSAGE", 42}, {"PRIORITY", "6"}, {"__REALTIME_TIMESTAMP", "5000000"}});
  // The message is replaced by a note with the JSON type and the complete record, and the line
  // keeps its normal prefix.
  EXPECT_EQ(Journalctl::RenderEntries(line, false),
            FormatLogPrefix(5, 0, 0, std::nullopt, "", 6) +
                "JOURNALD MESSAGE IS NOT A STRING: number, from " + line + "\n");
  // nlohmann reads {1, 2} as an array; a braced list becomes an object only if its elements are
  // pairs with a string key.
  const std::string array_line =
      Record({{"MESSAGE", {1, 2}}, {"PRIORITY", "6"}, {"__REALTIME_TIMESTAMP", "5000000"}});
  EXPECT_THAT(Journalctl::RenderEntries(array_line, false),
              HasSubstr("JOURNALD MESSAGE IS NOT A STRING: array, from "));
}

TEST(RenderEntriesTest, LinesThatCannotBeRendered) {
  const std::string good =
      Record({{"MESSAGE", "good"}, {"PRIORITY", "6"}, {"__REALTIME_TIMESTAMP", "5000000"}});
  const std::string no_time = Record({{"MESSAGE", "no time"}, {"PRIORITY", "6"}});
  const std::string malformed = "{\"MESSAGE\": ";
  const std::string no_priority = Record({{"MESSAGE", "x"}, {"__REALTIME_TIMESTAMP", "5"}});
  const std::string bad_time = Record({{"PRIORITY", "6"}, {"__REALTIME_TIMESTAMP", "soon"}});
  // The time has to be a JSON string, as the journal stores texts; a number counts as a failure.
  const std::string numeric_time = Record({{"PRIORITY", "6"}, {"__REALTIME_TIMESTAMP", 5}});
  LoggedMessages logged;
  const std::string text =
      Journalctl::RenderEntries(no_time + "\n" + malformed + "\n" + no_priority + "\n" + bad_time +
                                    "\n" + numeric_time + "\n" + good + "\n",
                                false);
  EXPECT_EQ(text, FormatLogPrefix(5, 0, 0, std::nullopt, "", 6) + "good\n");
  const std::vector<std::string> messages = logged.Get();
  // Five of the six lines are skipped but four are logged: the record without a time is passed
  // over silently. A bad line does not stop the ones after it.
  ASSERT_EQ(messages.size(), 4u);
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_THAT(messages[i], ::testing::StartsWith("Failed to parse journalctl log entry: "));
  }
  // The malformed line is the first one logged, and the message ends with the line itself.
  EXPECT_THAT(messages[0], ::testing::EndsWith("\n" + malformed));
}

TEST(RenderEntriesTest, FailureAfterWritingStartedKeepsWhatWasWritten) {
  // A field value that is not a string fails while the field list is written.
  const std::string line = Record(
      {{"MESSAGE", "m"}, {"PRIORITY", "6"}, {"A_NUMBER", 1}, {"__REALTIME_TIMESTAMP", "5000000"}});
  LoggedMessages logged;
  // Just the HTML form writes the field list, so it is needed to get here. A_NUMBER sorts first
  // among the fields, so the output ends right where the list begins.
  EXPECT_EQ(Journalctl::RenderEntries(line, true),
            "<div class=\"logmessage\"><div class=\"metadata\"><pre>" +
                FormatLogPrefix(5, 0, 0, std::nullopt, "", 6) +
                "</pre><div class=\"fullmessage\"><pre>");
  EXPECT_EQ(logged.Get().size(), 1u);
}

}  // namespace
}  // namespace norvane
