/*
 * Exercises the logging facility from the layout of one prefix up to what a whole process leaves
 * in its log file, on stdout, on stderr and in the journal. Where a test looks at log lines in its
 * own process, it takes a mark on the installed CapturingHook, runs the statements, and compares
 * the lines added since that mark. Fatal paths run as death tests that match stderr, and set-up
 * paths run in a child process whose output the parent inspects afterwards. The logging object,
 * its level and the evaluation counter are shared by the whole process, so tests reset or restore
 * what they depend on.
 */
#include "client/log/logging.h"

#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/base/exceptions.h"
#include "client/base/global_constant.h"
#include "client/base/process.h"
#include "client/base/version.h"
#include "test/client/log/log_capture.h"
#include "client/log/logger.h"

namespace norvane {
namespace {

using ::testing::AllOf;
using testing::CapturingHook;
using testing::ChildResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ReadFile;
using testing::RunInChild;
using testing::TempDir;

// Seconds since the epoch of a UTC calendar time.
int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
  // struct tm counts years from 1900 and months from 0, so March 2024 becomes tm_year 124 and
  // tm_mon 2. timegm reads the fields as UTC, unlike mktime, so the result does not depend on the
  // TZ variable.
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<int64_t>(timegm(&t));
}

// The expected prefixes spell out wall-clock times, so the zone is pinned to UTC before each test.
// tzset makes the C library read the changed variable again; without it a zone loaded earlier
// could stay in use.
class LogPrefixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// The rows fix the column rules. Microseconds are cut, not rounded: 42999 gives .042, and 999999
// gives .999 without moving to the next second. The thread id is padded on the right to five
// characters, and "journal" on the left to twenty, but longer values are printed whole. An absent
// optional text removes its column together with the separator.
TEST_F(LogPrefixTest, Table) {
  struct Case {
    int64_t seconds;
    int64_t microseconds;
    uint64_t tid;
    // The optional texts are listed in the argument order of FormatLogPrefix, which is the reverse
    // of their order in the output: the row with "v" and "journal" prints "journal" first.
    std::optional<std::string_view> second;
    std::optional<std::string_view> first;
    int32_t level;
    std::string expected;
  };
  const int64_t march7 = UtcSeconds(2024, 3, 7, 9, 5, 2);
  const int64_t new_year_eve = UtcSeconds(2023, 12, 31, 23, 59, 59);
  const std::vector<Case> cases = {
      {march7, 42999, 12345, "3.25", std::nullopt, 4, "[ W |  3/ 7 09:05:02.042 | 12345 | 3.25 ] "},
      {new_year_eve, 999999, 42, "3.25", std::nullopt, 6,
       "[ I | 12/31 23:59:59.999 | 42    | 3.25 ] "},
      {march7, 0, 1234567, std::nullopt, std::nullopt, 0, "[ e |  3/ 7 09:05:02.000 | 1234567 ] "},
      {march7, 1000, 7, "v", "journal", 3,
       "[ E |  3/ 7 09:05:02.001 | 7     |              journal | v ] "},
      {march7, 1000, 7, std::nullopt, "a-text-longer-than-twenty", 5,
       "[ N |  3/ 7 09:05:02.001 | 7     | a-text-longer-than-twenty ] "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogPrefix(c.seconds, c.microseconds, c.tid, c.second, c.first, c.level),
              c.expected);
  }
}

TEST_F(LogPrefixTest, LevelLetters) {
  // The index into this string is the numeric level. Case matters: 'e' is level 0 and 'E' is level
  // 3, so folding the case would make the two indistinguishable.
  const std::string letters = "eACEWNIDT";
  for (int level = 0; level <= 8; ++level) {
    std::string prefix = FormatLogPrefix(0, 0, 1, std::nullopt, std::nullopt, level);
    EXPECT_EQ(prefix.substr(0, 4), std::string("[ ") + letters[level] + " ") << level;
  }
}

TEST_F(LogPrefixTest, UnknownLevelIsULetterAfterAnErrorStatement) {
  CapturingHook& hook = CapturingHook::Installed();
  // The two values lie just outside the valid range 0 to 8, one on each side. The complaint is
  // itself formatted at level 3, a known level, so it adds exactly one line and does not set off
  // another complaint.
  for (int level : {9, -1}) {
    size_t mark = hook.Mark();
    std::string prefix = FormatLogPrefix(0, 0, 1, std::nullopt, std::nullopt, level);
    EXPECT_EQ(prefix.substr(0, 4), "[ U ");
    EXPECT_THAT(
        hook.LinesSince(mark),
        ElementsAre(AllOf(HasSubstr("[ E | "), HasSubstr("Could not determine log level.\n"))));
  }
}

TEST(LogLevelTest, Names) {
  const std::vector<std::string> names = {"Emergency", "Alert", "Critical", "Error", "Warning",
                                          "Notice",    "Info",  "Debug",    "Trace"};
  for (int level = 0; level <= 8; ++level) {
    EXPECT_EQ(LogLevelToString(static_cast<LogLevel>(level)), names[level]);
  }
  EXPECT_EQ(LogLevelToString(static_cast<LogLevel>(9)), "Unknown");
  EXPECT_EQ(LogLevelToString(static_cast<LogLevel>(-1)), "Unknown");
}

// Matching ignores case but is otherwise exact: digits, a trailing space and the empty text are
// all unknown. "Warning" is unknown too, although LogLevelToString returns that very word, so
// names do not survive a round trip. The default is Notice because no known row yields it, which
// keeps a fallback distinguishable from a successful parse.
TEST(LogLevelTest, Parse) {
  struct Case {
    std::string text;
    LogLevel expected;
    bool known;
  };
  const std::vector<Case> cases = {
      {"warn", kLogWarning, true},    {"WARN", kLogWarning, true}, {"Error", kLogError, true},
      {"info", kLogInfo, true},       {"debug", kLogDebug, true},  {"TrAcE", kLogTrace, true},
      {"Warning", kLogNotice, false}, {"", kLogNotice, false},     {"3", kLogNotice, false},
      {"error ", kLogNotice, false},
  };
  CapturingHook& hook = CapturingHook::Installed();
  for (const Case& c : cases) {
    size_t mark = hook.Mark();
    EXPECT_EQ(ParseLogLevel(c.text, kLogNotice), c.expected) << c.text;
    if (c.known) {
      EXPECT_THAT(hook.LinesSince(mark), IsEmpty()) << c.text;
    } else {
      // An unknown text costs one log line that quotes it unchanged; for the empty text the line
      // reads "Unknown log level , falling back to default".
      EXPECT_THAT(hook.LinesSince(mark), ElementsAre(HasSubstr("] Unknown log level " + c.text +
                                                               ", falling back to default")))
          << c.text;
    }
  }
}

// The level belongs to the one logging object of the process. Putting it back to Info keeps a test
// that raised it to Trace from enabling debug statements in the tests that follow.
class LogLevelSettingTest : public ::testing::Test {
 protected:
  void TearDown() override { GetLogging().SetLevel(kLogInfo); }
};

// There are two thresholds. The statement level decides whether a statement runs at all and stays
// at Info here, while the sink level follows the request down to Error. Info statements therefore
// still run and can reach receivers that do not use the sink level.
TEST_F(LogLevelSettingTest, LevelsBelowDebugOnlyMoveTheSinkLevel) {
  Logging& logging = GetLogging();
  logging.SetLevel(kLogError);
  EXPECT_TRUE(logging.IsEnabled(kLogInfo));
  EXPECT_FALSE(logging.IsEnabled(kLogDebug));
  EXPECT_EQ(logging.GetSinkLevel(), kLogError);
  EXPECT_EQ(logging.GetStatementLevel(), kLogInfo);
}

TEST_F(LogLevelSettingTest, TraceEnablesEverythingAndComplainsEachTime) {
  CapturingHook& hook = CapturingHook::Installed();
  Logging& logging = GetLogging();
  // The second pass requests a level that is already set and still expects one complaint, so
  // SetLevel must not return early when nothing changes.
  for (int i = 0; i < 2; ++i) {
    size_t mark = hook.Mark();
    logging.SetLevel(kLogTrace);
    EXPECT_TRUE(logging.IsEnabled(kLogTrace));
    EXPECT_THAT(hook.LinesSince(mark),
                ElementsAre(HasSubstr(
                    "] Logging level 8 selected but most log messages beyond log level 6 will not "
                    "be printed because the binary does not support that.")));
  }
}

TEST_F(LogLevelSettingTest, SetLevelFromStringFallsBackToTheDefault) {
  // The second argument counts only when the text is unknown: "nonsense" yields Warning, whereas
  // "error" below yields Error despite the same default.
  GetLogging().SetLevelFromString("nonsense", kLogWarning);
  EXPECT_EQ(GetLogging().GetSinkLevel(), kLogWarning);
  GetLogging().SetLevelFromString("error", kLogWarning);
  EXPECT_EQ(GetLogging().GetSinkLevel(), kLogError);
}

// Counts how often a streamed operand was really computed. The tests that use it share it, so each
// sets it to zero before its first statement.
int evaluations = 0;
int Evaluate() {
  return ++evaluations;
}

// Relies on the level being Info at the start. A disabled statement must skip its operands
// altogether, so call sites can stream costly expressions without paying for them. The final Info
// statement raises the count to 1, which shows that the counter would have caught an evaluation.
TEST_F(LogLevelSettingTest, DisabledStatementEvaluatesNothing) {
  evaluations = 0;
  LOG(DEBUG) << Evaluate();
  LOG(TRACE) << Evaluate();
  LOG_AT(7) << Evaluate();
  EXPECT_EQ(evaluations, 0);
  LOG(INFO) << Evaluate();
  EXPECT_EQ(evaluations, 1);
}

TEST_F(LogLevelSettingTest, HookSeesLevelsUpToInfoOnly) {
  CapturingHook& hook = CapturingHook::Installed();
  GetLogging().SetLevel(kLogTrace);
  // The mark comes after SetLevel because selecting Trace logs a complaint of its own, which would
  // otherwise be counted as a third line.
  size_t mark = hook.Mark();
  LOG(INFO) << "info line";
  // Written directly: the statement macros leave these levels out of builds with NDEBUG.
  LogMessage(__FILE__, "", __LINE__, kLogDebug).stream() << "debug line";
  LogMessage(__FILE__, "", __LINE__, kLogTrace).stream() << "trace line";
  LOG(WARNING) << "warning " << 42;
  std::vector<std::string> lines = hook.LinesSince(mark);
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 can match at the very start only, so this is a prefix test.
  EXPECT_EQ(lines[0].rfind("[ I | ", 0), 0u);
  EXPECT_THAT(lines[0], HasSubstr(" | " + std::to_string(GetThreadId())));
  EXPECT_THAT(lines[0], HasSubstr(" | " + GetShortVersion() + " ] info line"));
  EXPECT_EQ(lines[1].rfind("[ W | ", 0), 0u);
  EXPECT_THAT(lines[1], HasSubstr(" ] warning 42"));
}

// One text serves two purposes: the exception carries "x > 5 has failed: x is 3", and the log line
// is the same text after "Throwing as ". The condition appears as written in the source, and the
// streamed part follows the colon.
TEST(ThrowingCheckTest, LogsAndThrows) {
  CapturingHook& hook = CapturingHook::Installed();
  size_t mark = hook.Mark();
  int x = 3;
  try {
    CHECK_OR_THROW(x > 5) << "x is " << x;
    // FAIL returns from the test instead of throwing a NorvaneException, so the handler below does
    // not swallow the failure.
    FAIL() << "no exception";
  } catch (const NorvaneException& e) {
    EXPECT_EQ(std::string(e.what()), "x > 5 has failed: x is 3");
  }
  EXPECT_THAT(hook.LinesSince(mark),
              ElementsAre(AllOf(HasSubstr("[ E | "),
                                HasSubstr(" ] Throwing as x > 5 has failed: x is 3"))));
}

// The streamed operand would change the very condition under test. If the first check built its
// explanation, the counter would become 1 and the CHECK after it would fail and end the process.
TEST(ThrowingCheckTest, PassingCheckBuildsNothing) {
  evaluations = 0;
  CHECK_OR_THROW(evaluations == 0) << Evaluate();
  CHECK(evaluations == 0) << Evaluate();
  EXPECT_EQ(evaluations, 0);
}

// The condition is false, so the explanation has to be built, and building it throws. That
// exception must reach the caller in place of the one the check was about to raise, without ending
// the process.
TEST(ThrowingCheckTest, ExceptionWhileBuildingTheExplanationWins) {
  auto explain = []() -> std::string { throw std::logic_error("from the explanation"); };
  EXPECT_THROW(CHECK_OR_THROW(1 == 2) << explain(), std::logic_error);
}

// Nothing here installs a handler, so protobuf's own messages must already be routed when the test
// runs. Five messages go in and four lines come out: levels 0, 1 and 2 map to I, W and E, and 7 is
// dropped. A null file name still gives a line with the "protobuf: " lead, but the message text is
// absent.
TEST(ProtobufRedirectTest, RoutesProtobufMessagesIntoTheFacility) {
  CapturingHook& hook = CapturingHook::Installed();
  size_t mark = hook.Mark();
  GOOGLE_LOG(WARNING) << "from protobuf";
  redirect_protobuf_logs(2, "descriptor.cc", 77, "broken");
  redirect_protobuf_logs(0, "x.cc", 1, "informative");
  redirect_protobuf_logs(7, "x.cc", 1, "unknown level is dropped");
  redirect_protobuf_logs(1, nullptr, 1, "lost");
  std::vector<std::string> lines = hook.LinesSince(mark);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0],
              AllOf(HasSubstr("[ W | "), HasSubstr(" ] protobuf: "), HasSubstr(": from protobuf")));
  EXPECT_THAT(lines[1],
              AllOf(HasSubstr("[ E | "), HasSubstr(" ] protobuf: descriptor.cc:77: broken")));
  EXPECT_THAT(lines[2], AllOf(HasSubstr("[ I | "), HasSubstr(" ] protobuf: x.cc:1: informative")));
  EXPECT_THAT(lines[3], AllOf(HasSubstr("[ W | "), HasSubstr(" ] protobuf: ")));
  EXPECT_THAT(lines[3], Not(HasSubstr("lost")));
}

// Sixteen hexadecimal digits hold a 64-bit value, and the seventeenth byte holds the terminator.
// %llx writes no leading zeros, so the expected patterns have none either.
std::string Hex(const std::string& text) {
  char buffer[17];
  std::snprintf(buffer, sizeof(buffer), "%llx", static_cast<unsigned long long>(LogTextHash(text)));
  return buffer;
}

// Writes every hook line to standard error with a marker, for death tests.
class StderrHook : public LogHook {
 public:
  // A death test can match only what its child writes to stderr, and lines kept in memory would
  // vanish with the child. The HOOK<...> frame tells these copies apart from lines that the logger
  // writes to stderr itself.
  void AddLine(const std::string& line) override {
    std::fprintf(stderr, "HOOK<%s>\n", line.c_str());
  }
};

TEST(LoggingDeathTest, FailedAssertionWritesMessageAndFatalTextThenAborts) {
  // The log names a file without its first "../", as the build's relative paths give it.
  const std::string file = __FILE__;
  // The file appears in the fatal text as a hash, so the string hashed here must equal the logged
  // one exactly. One leading "../" is removed and no more: "../../a.cc" becomes "../a.cc".
  const std::string logged_file = file.rfind("../", 0) == 0 ? file.substr(3) : file;
  // The function is hashed as well. GoogleTest turns a TEST body into a method called TestBody,
  // which is therefore the name the macro sees. The line number stays in plain digits and is
  // matched loosely, so edits above do not break the test.
  const std::string fatal = "Fatal error at " + Hex(logged_file) + ":" + Hex("TestBody") +
                            ":[0-9]+"
                            "\\. Aborting process\\.";
  EXPECT_EXIT(
      {
        int one = 1;
        CHECK(one == 2) << "one is " << one;
      },
      ::testing::KilledBySignal(SIGABRT),
      "\\[ e \\|[^\n]*\\] Assertion has failed one == 2: one is 1\n" + fatal);
}

// One fatal statement reaches the hook twice, first as the message and then as the fatal text,
// both at level 0. The hook is static so that its address stays valid until the process ends, and
// it is set in the child, which leaves the parent's hook in place.
TEST(LoggingDeathTest, HookSeesTheMessageAndTheFatalText) {
  EXPECT_EXIT(
      {
        static StderrHook hook;
        GetLogging().SetLogHook(&hook);
        LOG(EMERGENCY) << "the end";
      },
      ::testing::KilledBySignal(SIGABRT),
      "HOOK<\\[ e [^\n]*\\] the end>\nHOOK<\\[ e [^\n]*\\] Fatal error at ");
}

// Protobuf level 3 is fatal. The hashed function is redirect_protobuf_logs itself, because the
// fatal text names the place of the log statement; protobuf's own "message.cc:9" survives only
// inside the message.
TEST(LoggingDeathTest, ProtobufFatalEndsTheProcess) {
  EXPECT_EXIT(redirect_protobuf_logs(3, "message.cc", 9, "cannot go on"),
              ::testing::KilledBySignal(SIGABRT),
              "protobuf: message.cc:9: cannot go on\nFatal error at [0-9a-f]+:" +
                  Hex("redirect_protobuf_logs") + ":");
}

// The set-up can run once per process; each of these tests runs it in a child.
class LoggingInitTest : public ::testing::Test {
 protected:
  // Owned by the parent, so files written by a child can still be read after it has ended.
  // GoogleTest builds a new fixture for each test, and with it a new TempDir.
  TempDir dir_;
};

// A bad path must not stop the client: the child still exits with 0. The reason is reported twice,
// as plain text on stderr and as a log line with a prefix on stdout, and it comes ahead of later
// statements. The journal keeps working regardless.
TEST_F(LoggingInitTest, UnopenableLogFileFallsBackToStdout) {
  const std::string missing = dir_.path() + "/no/such/dir/client.log";
  ChildResult child = RunInChild([&] {
    GetLogging().Init(false, missing, "/mnt", "uuid", "nfs");
    LOG(INFO) << "after set-up";
  });
  ASSERT_TRUE(child.ExitedWith(0)) << child.err;
  const std::string text = "Failed to open logfile " + missing + ": " + ErrnoToString(ENOENT) +
                           ". Falling back to stdout.";
  EXPECT_THAT(child.err, HasSubstr(text + "\n"));
  EXPECT_THAT(child.out, HasSubstr("] " + text + "\n"));
  EXPECT_THAT(child.out, HasSubstr("] after set-up\n"));
  EXPECT_LT(child.out.find(text), child.out.find("after set-up"));
  EXPECT_THAT(child.journal, HasSubstr("MESSAGE=after set-up\n"));
}

// Statements made before any set-up are held back and written when the process exits. Stdout
// receives all three in their original order, while the journal leaves out the trace line and
// fills the mount point and uuid fields with NA.
TEST_F(LoggingInitTest, ExitWithoutInitWritesTheQueueToStdoutAndTheJournal) {
  ChildResult child = RunInChild([] {
    GetLogging().SetLevel(kLogTrace);
    LOG(WARNING) << "queued warning";
    LogMessage(__FILE__, "", __LINE__, kLogTrace).stream() << "queued trace";
    LOG(INFO) << "queued info";
  });
  ASSERT_TRUE(child.ExitedWith(0)) << child.err;
  size_t warning = child.out.find("] queued warning\n");
  size_t trace = child.out.find("] queued trace\n");
  size_t info = child.out.find("] queued info\n");
  // These checks must stop the test before the order is compared: npos is the largest size_t, so a
  // missing later line would satisfy EXPECT_LT.
  ASSERT_NE(warning, std::string::npos) << child.out;
  ASSERT_NE(trace, std::string::npos) << child.out;
  ASSERT_NE(info, std::string::npos) << child.out;
  EXPECT_LT(warning, trace);
  EXPECT_LT(trace, info);
  EXPECT_THAT(child.journal, HasSubstr("MESSAGE=queued warning\nPRIORITY=4\nNORVANE_MOUNTPOINT=NA\n"
                                       "NORVANE_SERVICE_UUID=NA\nNORVANE_SERVICE_TYPE=client\n"
                                       "SYSLOG_IDENTIFIER=norvane-client\n"));
  EXPECT_THAT(child.journal, HasSubstr("MESSAGE=queued info\n"));
  EXPECT_THAT(child.journal, Not(HasSubstr("queued trace")));
}

TEST_F(LoggingInitTest, LogFileGetsQueuedThenLaterStatementsAndKeepsItsContents) {
  const std::string log = dir_.path() + "/client.log";
  const std::string other = dir_.path() + "/other.log";
  {
    // Existing content shows that the log file is opened for appending; truncation would lose this
    // line.
    FILE* file = std::fopen(log.c_str(), "w");
    std::fputs("earlier run\n", file);
    std::fclose(file);
  }
  ChildResult child = RunInChild([&] {
    GetLogging().SetLevel(kLogDebug);
    LOG(INFO) << "before set-up";
    GetLogging().Init(false, log, "/mnt", "uuid", "nfs");
    LOG(INFO) << "after set-up";
    // The second set-up must change nothing but add a complaint. The debug line that follows still
    // has to land in the first file, and the other file must have no contents.
    GetLogging().Init(false, other, "/mnt", "uuid", "nfs");
    LogMessage(__FILE__, "", __LINE__, kLogDebug).stream() << "debug goes to the file";
  });
  ASSERT_TRUE(child.ExitedWith(0)) << child.err;
  const std::string contents = ReadFile(log);
  // The order in the file mirrors the sequence in the child: old contents, the queued statement,
  // the debug warning issued during set-up, later statements, then the complaint about the second
  // set-up.
  EXPECT_EQ(contents.rfind("earlier run\n", 0), 0u);
  size_t before = contents.find("] before set-up\n");
  size_t debug_warning =
      contents.find("] Debug logs won't be sent to journald or syslog. Use a log file\n");
  size_t after = contents.find("] after set-up\n");
  size_t again = contents.find("] Logger is already initialized and gets initialized again by \n");
  ASSERT_NE(before, std::string::npos) << contents;
  ASSERT_NE(debug_warning, std::string::npos) << contents;
  ASSERT_NE(after, std::string::npos) << contents;
  ASSERT_NE(again, std::string::npos) << contents;
  EXPECT_LT(before, debug_warning);
  EXPECT_LT(debug_warning, after);
  EXPECT_LT(after, again);
  EXPECT_THAT(contents, HasSubstr("] debug goes to the file\n"));
  EXPECT_TRUE(ReadFile(other).empty());
  EXPECT_THAT(child.out, IsEmpty());
  EXPECT_THAT(child.journal, Not(HasSubstr("debug goes to the file")));
  // A single substring spans all the fields, so their order is fixed too. The category "log" is
  // the directory that holds this source file, and the service type appears twice, on its own and
  // after "norvane-" in the identifier.
  EXPECT_THAT(child.journal,
              HasSubstr("NORVANE_CATEGORY=log\nMESSAGE=after set-up\nPRIORITY=6\n"
                        "NORVANE_MOUNTPOINT=/mnt\nNORVANE_SERVICE_UUID=uuid\n"
                        "NORVANE_SERVICE_TYPE=nfs\nSYSLOG_IDENTIFIER=norvane-nfs\n"));
}

// The level is lowered after set-up, so the open file sink has to follow the change. The journal
// goes by the less strict statement level and therefore keeps the info record.
TEST_F(LoggingInitTest, SinkLevelFiltersFilesButNotTheJournal) {
  const std::string log = dir_.path() + "/client.log";
  ChildResult child = RunInChild([&] {
    GetLogging().Init(false, log, "/mnt", "uuid", "nfs");
    GetLogging().SetLevel(kLogError);
    LOG(INFO) << "info only in the journal";
    LOG(ERROR) << "error everywhere";
  });
  ASSERT_TRUE(child.ExitedWith(0)) << child.err;
  const std::string contents = ReadFile(log);
  EXPECT_THAT(contents, Not(HasSubstr("info only in the journal")));
  EXPECT_THAT(contents, HasSubstr("] error everywhere\n"));
  EXPECT_THAT(child.journal, HasSubstr("MESSAGE=info only in the journal\n"));
  EXPECT_THAT(child.journal, HasSubstr("MESSAGE=error everywhere\n"));
}

TEST_F(LoggingInitTest, RepeatsAreCollapsedInTheFileUnlessDedupIsDisabled) {
  for (bool disable : {false, true}) {
    // Each run has its own file because the log is appended to; a shared file would mix the counts
    // of both runs.
    const std::string log = dir_.path() + (disable ? "/plain.log" : "/dedup.log");
    ChildResult child = RunInChild([&] {
      if (disable) {
        ASSERT_TRUE(loggingDisableDedup.SetFromString("true"));
      }
      GetLogging().Init(false, log, "NA", "NA", "client");
      // Without the option, the first "same" is written, the next two are held back, and
      // "different" brings out the summary with "2 times". With it, all three are written and no
      // summary appears.
      for (int i = 0; i < 3; ++i) {
        LOG(INFO) << "same";
      }
      LOG(INFO) << "different";
    });
    ASSERT_TRUE(child.ExitedWith(0)) << child.err;
    const std::string contents = ReadFile(log);
    size_t count = 0;
    // The leading "] " and the newline restrict the count to lines whose whole message is "same".
    for (size_t at = contents.find("] same\n"); at != std::string::npos;
         at = contents.find("] same\n", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, disable ? 3u : 1u) << contents;
    EXPECT_EQ(contents.find("suppressed previous message 2 times") != std::string::npos, !disable)
        << contents;
  }
}

TEST_F(LoggingInitTest, StdoutSinkCanBeClosed) {
  ChildResult child = RunInChild([] {
    GetLogging().InitStdout(kLogInfo);
    LOG(INFO) << "visible";
    GetLogging().CloseStdoutSink();
    LOG(INFO) << "invisible";
    // Writes past the logger to show that closing the sink detaches it from stdout but leaves the
    // stream usable for the rest of the process.
    std::fputs("stdout itself still open\n", stdout);
  });
  ASSERT_TRUE(child.ExitedWith(0)) << child.err;
  EXPECT_THAT(child.out, HasSubstr("] visible\n"));
  EXPECT_THAT(child.out, Not(HasSubstr("invisible")));
  EXPECT_THAT(child.out, HasSubstr("stdout itself still open\n"));
}

TEST_F(LoggingInitTest, PermanentFileFailureEndsTheProcess) {
  ChildResult child = RunInChild([] {
    // On Linux this device opens normally but fails each write with ENOSPC. Set-up therefore
    // succeeds, and the error shows up later in a write, where it is fatal instead of falling back
    // to stdout.
    GetLogging().Init(false, "/dev/full", "NA", "NA", "client");
    // Distinct messages, so that the deduplicator passes them all, until the stream's buffer
    // must be written.
    for (int i = 0; i < 100000; ++i) {
      LOG(INFO) << "line " << i;
    }
  });
  EXPECT_TRUE(child.KilledBy(SIGABRT)) << child.status;
  EXPECT_THAT(child.err,
              HasSubstr("] Logging failed permanently, shutting down: Logging to file failed with "
                        "error: " +
                        ErrnoToString(ENOSPC) + " when logging message: "));
  EXPECT_THAT(child.err, HasSubstr("Fatal error at "));
}

TEST_F(LoggingInitTest, JournalOnlyChainGetsOneLeadingParentDirectoryStripped) {
  // Static storage lets the lambda without captures use the arrays.
  static const char kOneUp[] = "../b/a.cc";
  static const char kTwoUp[] = "../../b/a.cc";
  ChildResult child = RunInChild([] {
    GetLogging().Init(false, "", "NA", "NA", "client");
    LogMessage(kOneUp, "", 1, kLogInfo).stream() << "one up";
    // If every leading "../" were removed, both paths would end as "b/a.cc" with category
    // "unknown"; this second record shows that just one is.
    LogMessage(kTwoUp, "", 1, kLogInfo).stream() << "two up";
  });
  ASSERT_TRUE(child.ExitedWith(0)) << child.err;
  // "b/a.cc" has no directory above its own; "../b/a.cc" keeps "b" as its category.
  EXPECT_THAT(child.journal, HasSubstr("NORVANE_CATEGORY=unknown\nMESSAGE=one up\n"));
  EXPECT_THAT(child.journal, HasSubstr("NORVANE_CATEGORY=b\nMESSAGE=two up\n"));
  EXPECT_THAT(child.out, IsEmpty());
}

TEST_F(LoggingInitTest, FatalRecordCarriesTheBacktraceAsJson) {
  ChildResult child = RunInChild([] {
    GetLogging().Init(false, "", "NA", "NA", "client");
    LOG(INFO) << "not fatal";
    CHECK(2 + 2 == 5) << "arithmetic";
  });
  ASSERT_TRUE(child.KilledBy(SIGABRT)) << child.status;
  EXPECT_THAT(child.err, HasSubstr("] Assertion has failed 2 + 2 == 5: arithmetic\n"));
  const std::string field = "DUMPED_OBJECTS_JSON=";
  size_t message = child.journal.find("MESSAGE=Assertion has failed 2 + 2 == 5: arithmetic\n");
  ASSERT_NE(message, std::string::npos) << child.journal;
  size_t dumped = child.journal.find(field, message);
  ASSERT_NE(dumped, std::string::npos) << child.journal;
  // The value runs from the end of the field name to the end of the line. With the field at 100,
  // its 20 characters and a newline at 150, the text starts at 120 and is 30 long. The JSON must
  // thus stay on one line, and parse throws if it is malformed.
  std::string json_text = child.journal.substr(
      dumped + field.size(), child.journal.find('\n', dumped) - dumped - field.size());
  nlohmann::json objects = nlohmann::json::parse(json_text);
  ASSERT_TRUE(objects.is_array());
  ASSERT_EQ(objects.size(), 1u);
  ASSERT_TRUE(objects[0].is_array());
  EXPECT_FALSE(objects[0].empty());
  // Only the level-0 record carries the field.
  size_t not_fatal = child.journal.find("MESSAGE=not fatal\n");
  ASSERT_NE(not_fatal, std::string::npos);
  // A blank line ends a record. The search is confined to this one, because the fatal record
  // further on does contain the field.
  size_t record_end = child.journal.find("\n\n", not_fatal);
  EXPECT_EQ(child.journal.substr(not_fatal, record_end - not_fatal).find(field), std::string::npos);
}

// The scope object is created and destroyed before the lines are read, so silence is required of
// both its constructor and its destructor.
TEST(FunctionTraceScopeTest, HasNoEffect) {
  CapturingHook& hook = CapturingHook::Installed();
  size_t mark = hook.Mark();
  { FunctionTraceScope scope("void f(int)"); }
  EXPECT_THAT(hook.LinesSince(mark), IsEmpty());
}

}  // namespace
}  // namespace norvane
