/*
 * Exercises the log sinks one by one: removal of repeats, the level filter, delivery to several
 * sinks, queueing until a sink is set, and output to files, terminals and the journal. Sinks that
 * wrap another one get a heap-allocated ForwardingLogger, so that the CapturingLogger behind it
 * stays with the test and can be read afterwards. File and terminal tests read back the bytes that
 * were written, and journal tests replace the process-wide send function for as long as their
 * JournalCapture lives.
 */
#include "client/log/logger.h"

#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/global_constant.h"
#include "client/base/process.h"
#include "client/base/version.h"
#include "test/client/log/log_capture.h"

namespace norvane {
namespace {

using testing::CapturingLogger;
using testing::ForwardingLogger;
using testing::JournalCapture;
using testing::ReadFile;
using testing::TempDir;

constexpr const char* kReportText = " `-> suppressed previous message ";

// The fixed values pin both the algorithm and its seed. MurmurHash64A takes the text in blocks of
// 8 bytes and then mixes in what is left: the 12 characters of "hello world!" leave 4, the 16
// digits leave none.
TEST(LogTextHashTest, IsMurmurHash64AWithTheLogSeed) {
  struct Case {
    std::string text;
    uint64_t hash;
  };
  // Values of an independent implementation; the texts cover every tail length class.
  const std::vector<Case> cases = {
      {"", 0x553e93901e462a6eULL},
      {"a", 0x454ddee488c1ed6bULL},
      {"hello world!", 0x5b83cb3a55a9669fULL},
      {"0123456789abcdef", 0x934b0d760642ed86ULL},
      {"cpp/src/client/threads/mutex.cc", 0x74ae49a84403cc70ULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogTextHash(c.text), c.hash) << c.text;
  }
}

// One step of a deduplication scenario: a message (text, level) or a flush (reason).
struct DedupStep {
  enum Kind { kLog, kFlush } kind;
  std::string text;
  LogLevel level = kLogInfo;
  int32_t reason = 0;
  // Counts how often the step runs, not how often it repeats: Log("A", 251) is one first message
  // and 250 repeats of it.
  int repeat = 1;
};

DedupStep Log(const std::string& text, int repeat = 1, LogLevel level = kLogInfo) {
  return {DedupStep::kLog, text, level, 0, repeat};
}
DedupStep FlushWith(int32_t reason) {
  return {DedupStep::kFlush, "", kLogInfo, reason, 1};
}
// The count decides between singular and plural, so 1 gives "1 time" and 100 gives "100 times".
std::string Report(int count) {
  return std::string(kReportText) + std::to_string(count) + (count == 1 ? " time" : " times");
}

struct DedupCase {
  // Becomes part of the test's name, so it must be unique within the suite and free of blanks and
  // punctuation.
  std::string name;
  std::vector<DedupStep> steps;
  std::vector<std::string> expected;
};

class DeduplicatingLoggerTest : public ::testing::TestWithParam<DedupCase> {};

TEST_P(DeduplicatingLoggerTest, PassesAndReportsAsExpected) {
  CapturingLogger capture;
  // Declared after the capture and therefore destroyed before it, so the capture is still there
  // for anything forwarded during destruction.
  DeduplicatingLogger dedup(new ForwardingLogger(&capture));
  for (const DedupStep& step : GetParam().steps) {
    for (int i = 0; i < step.repeat; ++i) {
      if (step.kind == DedupStep::kLog) {
        dedup.Log(step.level, "f.cc", "", 1, "P ", step.text, "");
      } else {
        dedup.Flush(step.reason);
      }
    }
  }
  // Compared while the deduplicating logger is still alive, so a run left open at the end of the
  // steps shows only what has been reported up to here.
  EXPECT_EQ(capture.messages(), GetParam().expected);
}

// Reports carry the total of the run, not the number since the last report: 250 repeats give 100,
// 200 and, when "B" ends the run, 250. A total that was just reported is not repeated, so exactly
// 100 repeats give one report. Flush reasons 1 and 2 report an open run and forget its message, so
// the next "A" passes again. Reason 0 leaves the run open: 5 repeats before it and 1 after it are
// reported as 6. With no repeats yet, reason 1 keeps the message, and the following "A" counts as
// a repeat.
INSTANTIATE_TEST_SUITE_P(
    Runs, DeduplicatingLoggerTest,
    ::testing::Values(
        DedupCase{"SingleRepeat", {Log("A", 2), Log("B")}, {"A", Report(1), "B"}},
        DedupCase{"TwoHundredFiftyRepeats",
                  {Log("A", 251), Log("B")},
                  {"A", Report(100), Report(200), Report(250), "B"}},
        DedupCase{
            "ExactlyHundredRepeatsReportOnce", {Log("A", 101), Log("B")}, {"A", Report(100), "B"}},
        DedupCase{"HundredAndOneRepeats",
                  {Log("A", 102), Log("B")},
                  {"A", Report(100), Report(101), "B"}},
        DedupCase{"OnlyDirectSuccessionCounts",
                  {Log("A"), Log("B"), Log("A"), Log("B")},
                  {"A", "B", "A", "B"}},
        DedupCase{"SameTextAtAnotherLevelIsARepeat",
                  {Log("A", 1, kLogInfo), Log("A", 1, kLogError), Log("C")},
                  {"A", Report(1), "C"}},
        DedupCase{"PeriodicFlushEndsTheRun",
                  {Log("A", 6), FlushWith(1), Log("A"), Log("B")},
                  {"A", Report(5), "A", "B"}},
        DedupCase{"FinalFlushEndsTheRun", {Log("A", 3), FlushWith(2)}, {"A", Report(2)}},
        DedupCase{"FlushAfterSevereLeavesTheRunOpen",
                  {Log("A", 6), FlushWith(0), Log("A"), Log("B")},
                  {"A", Report(6), "B"}},
        DedupCase{"FlushWithoutRunKeepsTheLastMessage",
                  {Log("A"), FlushWith(1), Log("A"), Log("B")},
                  {"A", Report(1), "B"}},
        DedupCase{"FlushAtAHundredReportsNothingMore",
                  {Log("A", 101), FlushWith(1), Log("A")},
                  {"A", Report(100), "A"}}),
    [](const ::testing::TestParamInfo<DedupCase>& info) { return info.param.name; });

TEST(DeduplicatingLoggerTest, ReportCarriesTheRepeatLevelAndAFreshPrefix) {
  CapturingLogger capture;
  DeduplicatingLogger dedup(new ForwardingLogger(&capture));
  dedup.Log(kLogInfo, "f.cc", "", 7, "P ", "A", "");
  dedup.Log(kLogWarning, "f.cc", "", 7, "P ", "A", "");  // first repeat fixes the level
  dedup.Log(kLogError, "f.cc", "", 7, "P ", "A", "");
  dedup.Log(kLogInfo, "f.cc", "", 7, "P ", "B", "");
  std::vector<testing::CapturedLog> logs = capture.logs();
  // The three calls with "A" become the first message and one report of 2 repeats; "B" is the
  // third entry.
  ASSERT_EQ(logs.size(), 3u);
  const testing::CapturedLog& report = logs[1];
  EXPECT_EQ(report.message, Report(2));
  EXPECT_EQ(report.level, kLogWarning);
  EXPECT_EQ(report.file, "");
  EXPECT_EQ(report.function, "");
  EXPECT_EQ(report.line, 0);
  EXPECT_EQ(report.dumped_objects, "");
  // Searching backwards from position 0 can only match at the very start, so this tests what the
  // prefix begins with; the rest of it varies from run to run.
  EXPECT_EQ(report.prefix.rfind("[ W | ", 0), 0u) << report.prefix;
  EXPECT_NE(report.prefix.find(" | " + GetShortVersion() + " ] "), std::string::npos);
}

TEST(DeduplicatingLoggerTest, FlushReachesTheInnerSinkForEveryReason) {
  CapturingLogger capture;
  DeduplicatingLogger dedup(new ForwardingLogger(&capture));
  dedup.Flush(0);
  dedup.Flush(1);
  dedup.Flush(2);
  EXPECT_EQ(capture.flushes(), (std::vector<int32_t>{0, 1, 2}));
}

// More severe levels have smaller numbers and kLogError is 3, so 0 to 3 pass and the limit itself
// is included. A changed level applies to the next message, and flushes are not filtered at all.
TEST(LoggerFilterTest, PassesLevelsUpToItsOwnAndAlwaysFlushes) {
  CapturingLogger capture;
  LoggerFilter filter(kLogError, new ForwardingLogger(&capture));
  // Counts in an int because an enum has no increment operator; the number doubles as the message
  // text.
  for (int level = kLogEmergency; level <= kLogTrace; ++level) {
    filter.Log(static_cast<LogLevel>(level), "f", "", 1, "", std::to_string(level), "");
  }
  filter.SetLevel(kLogInfo);
  filter.Log(kLogInfo, "f", "", 1, "", "after", "");
  filter.Flush(1);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"0", "1", "2", "3", "after"}));
  EXPECT_EQ(capture.flushes(), (std::vector<int32_t>{1}));
}

TEST(MultiLoggerTest, DeliversInVectorOrder) {
  std::vector<std::string> order;
  class Recorder : public Logger {
   public:
    Recorder(std::vector<std::string>* order, std::string name) : order_(order), name_(name) {}
    void Log(LogLevel, const char*, const char*, int32_t, const std::string&,
             const std::string& message, const std::string&) override {
      order_->push_back(name_ + ":" + message);
    }
    void Flush(int32_t reason) override { order_->push_back(name_ + ":flush"); }

   private:
    std::vector<std::string>* order_;
    std::string name_;
  };
  // Both sinks append to the same vector, which makes their relative order visible. Each call
  // reaches both of them before the next call starts, hence "b:m" comes before "a:flush".
  MultiLogger multi({new Recorder(&order, "a"), new Recorder(&order, "b")});
  multi.Log(kLogInfo, "f", "", 1, "", "m", "");
  multi.Flush(0);
  EXPECT_EQ(order, (std::vector<std::string>{"a:m", "b:m", "a:flush", "b:flush"}));
}

TEST(BufferedLoggerTest, QueuesUntilSetLoggerThenReplaysInOrderAndPassesThrough) {
  BufferedLogger buffered;
  buffered.Flush(1);  // nothing installed: nothing to do
  // Log takes plain pointers for file and function. Static arrays keep these valid for as long as
  // a queued entry may need them.
  static const char kFile[] = "queued.cc";
  static const char kFunction[] = "Fn";
  buffered.Log(kLogWarning, kFile, kFunction, 11, "P1 ", "first", "D1");
  buffered.Log(kLogInfo, kFile, "", 12, "P2 ", "second", "");
  CapturingLogger capture;
  // Replays the two queued messages before it returns, so "third" below cannot overtake them.
  buffered.SetLogger(new ForwardingLogger(&capture));
  buffered.Log(kLogError, kFile, "", 13, "P3 ", "third", "");
  buffered.Flush(2);

  std::vector<testing::CapturedLog> logs = capture.logs();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].message, "first");
  EXPECT_EQ(logs[0].prefix, "P1 ");
  EXPECT_EQ(logs[0].level, kLogWarning);
  EXPECT_EQ(logs[0].file, kFile);
  EXPECT_EQ(logs[0].function, kFunction);
  EXPECT_EQ(logs[0].line, 11);
  EXPECT_EQ(logs[0].dumped_objects, "D1");
  EXPECT_EQ(logs[1].message, "second");
  EXPECT_EQ(logs[2].message, "third");
  // The flush made before a sink was set is not queued and replayed; only the later one with
  // reason 2 arrives.
  EXPECT_EQ(capture.flushes(), (std::vector<int32_t>{2}));
}

// Installs the sink while four threads are logging, so messages can arrive before, during and
// after the replay. It guards the moment of changing from queueing to passing through, where a
// message could be lost or overtake older ones of its thread.
TEST(BufferedLoggerTest, NoMessageIsLostWhileTheQueueIsReplayed) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  BufferedLogger buffered;
  CapturingLogger capture;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      started.fetch_add(1);
      for (int i = 0; i < kPerThread; ++i) {
        buffered.Log(kLogInfo, "f", "", 1, "", std::to_string(t) + ":" + std::to_string(i), "");
      }
    });
  }
  // Waits until each thread runs, which makes it likely, though not certain, that SetLogger falls
  // between their calls.
  while (started.load() < kThreads) {
    std::this_thread::yield();
  }
  buffered.SetLogger(new ForwardingLogger(&capture));
  // Only after the joins have all calls returned, so the capture is complete when it is read.
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::vector<std::string> messages = capture.messages();
  ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kPerThread));
  // Every thread's messages arrive in the order it wrote them.
  std::vector<int> next(kThreads, 0);
  // Order is checked within a thread only, as the threads may interleave freely. For "2:0" next[2]
  // must be 0 and then becomes 1, so "2:2" arriving before "2:1" fails. Together with the total of
  // 8000 this rules out both gaps and duplicates.
  for (const std::string& message : messages) {
    size_t colon = message.find(':');
    int t = std::stoi(message.substr(0, colon));
    int i = std::stoi(message.substr(colon + 1));
    EXPECT_EQ(i, next[t]) << message;
    next[t] = i + 1;
  }
}

class FileLoggerTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Its initializer reads dir_, so it has to stay declared after it: members are initialized in
  // the order of their declaration.
  std::string path_ = dir_.path() + "/log";
};

TEST_F(FileLoggerTest, WritesPrefixAndMessageWithoutColoursOrDumpedObjects) {
  {
    FileLogger logger(std::fopen(path_.c_str(), "a"));
    // Even an error stays uncoloured here, because the stream is a regular file, and the dumped
    // objects must not show up in it.
    logger.Log(kLogError, "f", "", 1, "[ E ] ", "red on a terminal", "[\"frames\"]");
    logger.Log(kLogInfo, "f", "", 1, "[ I ] ", "plain", "");
    // The stream may still hold the lines in its buffer; without the flush the file could look
    // empty while the logger is open.
    logger.Flush(1);
    EXPECT_EQ(ReadFile(path_), "[ E ] red on a terminal\n[ I ] plain\n");
  }
  // The stream was owned and closed; the file is appended to by the next logger.
  FileLogger again(std::fopen(path_.c_str(), "a"));
  again.Log(kLogInfo, "f", "", 1, "", "more", "");
  again.Flush(0);
  EXPECT_EQ(ReadFile(path_), "[ E ] red on a terminal\n[ I ] plain\nmore\n");
}

// Both calls after Close must cope with a logger that has no stream any more; the message is
// dropped without an exception.
TEST_F(FileLoggerTest, CloseStopsWriting) {
  FileLogger logger(std::fopen(path_.c_str(), "a"));
  logger.Log(kLogInfo, "f", "", 1, "", "before", "");
  logger.Close();
  logger.Log(kLogInfo, "f", "", 1, "", "after", "");
  logger.Flush(1);
  EXPECT_EQ(ReadFile(path_), "before\n");
}

TEST_F(FileLoggerTest, FailedWriteThrowsOnceThenDropsMessages) {
  // This device accepts being opened but fails each write with ENOSPC, which gives a dependable
  // write error without filling a disk.
  FILE* full = std::fopen("/dev/full", "a");
  ASSERT_NE(full, nullptr);
  setvbuf(full, nullptr, _IONBF, 0);  // so that the failure shows at the write
  FileLogger logger(full);
  try {
    logger.Log(kLogError, "f", "", 1, "PREFIX ", "message", "");
    FAIL() << "no exception";
  } catch (const LoggerPermanentFailureException& e) {
    EXPECT_EQ(std::string(e.what()), "Logging to file failed with error: " + ErrnoToString(ENOSPC) +
                                         " when logging message: PREFIX message");
  }
  // The exception is raised for the first failure only. Later calls, flushes included, must return
  // quietly, so a caller that keeps logging is not interrupted again.
  EXPECT_NO_THROW(logger.Log(kLogError, "f", "", 1, "PREFIX ", "dropped", ""));
  EXPECT_NO_THROW(logger.Flush(2));
}

// Reads what a FileLogger wrote to the terminal side of a pseudo terminal.
class TerminalLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    termios attributes;
    ASSERT_EQ(tcgetattr(slave_, &attributes), 0);
    cfmakeraw(&attributes);  // no newline translation
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &attributes), 0);
    // The logger gets a duplicate descriptor because it closes its stream. slave_ stays open until
    // TearDown, which keeps the terminal usable for reading even after the logger is gone.
    stream_ = fdopen(dup(slave_), "w");
    ASSERT_NE(stream_, nullptr);
  }
  void TearDown() override {
    close(slave_);
    close(master_);
  }
  // Asks for no more than the missing bytes, since a read with nothing left to deliver would
  // block. One read may return less than was written, hence the loop; an error or end of input
  // gives a short text, which then fails the comparison.
  std::string ReadExactly(size_t size) {
    std::string text;
    char buffer[512];
    while (text.size() < size) {
      ssize_t n = read(master_, buffer, std::min(sizeof(buffer), size - text.size()));
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  int master_ = -1;
  int slave_ = -1;
  FILE* stream_ = nullptr;
};

// Errors and worse are bold and red, warnings only bold, and information has no colour of its own.
// The reset sequence follows the message in each case, and the prefix stays outside the colouring.
TEST_F(TerminalLoggerTest, ColoursByLevel) {
  FileLogger logger(stream_);
  logger.Log(kLogError, "f", "", 1, "P ", "err", "");
  logger.Log(kLogEmergency, "f", "", 1, "P ", "fatal", "");
  logger.Log(kLogWarning, "f", "", 1, "P ", "warn", "");
  logger.Log(kLogInfo, "f", "", 1, "P ", "info", "");
  logger.Flush(0);
  const std::string expected =
      "P \033[1m\033[31merr\033[0m\n"
      "P \033[1m\033[31mfatal\033[0m\n"
      "P \033[1mwarn\033[0m\n"
      "P info\033[0m\n";
  EXPECT_EQ(ReadExactly(expected.size()), expected);
}

TEST_F(TerminalLoggerTest, HappyLoggerCyclesThroughEightColours) {
  iAmFeelingHappy.Set(true);
  FileLogger logger(stream_);
  // Setting it back also keeps the change away from other tests in this process, such as the one
  // that expects the default of false.
  iAmFeelingHappy.Set(false);  // read at construction only
  std::string expected;
  // Nine messages show the wrap: the colour codes run from 30 to 37, and the ninth, with i = 8, is
  // 30 again. The level has no influence here, as all of them are errors.
  for (int i = 0; i < 9; ++i) {
    logger.Log(kLogError, "f", "", 1, "", "x", "");
    expected += "\033[" + std::to_string(30 + i % 8) + "mx\033[0m\n";
  }
  logger.Flush(0);
  EXPECT_EQ(ReadExactly(expected.size()), expected);
}

TEST(JournaldLoggerTest, SendsTheFieldsInOrder) {
  // Has to exist before the first Log call, because it replaces the function that sends the
  // records.
  JournalCapture capture;
  JournaldLogger logger("nfs", "uuid-1", "/mnt/x");
  logger.Log(kLogError, "cpp/src/client/util/logging.cc", "", 5, "[ prefix ] ", "hello", "");
  logger.Log(kLogEmergency, "cpp/src/client/threads/mutex.cc", "lock", 6, "", "dying", "[[\"f\"]]");
  const std::string tid = "TID=" + std::to_string(GetThreadId());
  // The prefix is not part of a record; level and thread travel as fields of their own, with the
  // level as its number. The dumped objects add a last field only when they are not empty, so the
  // first record has 11 fields and the second 12.
  const std::vector<std::vector<std::string>> expected = {
      {"NORVANE_CATEGORY=util", "MESSAGE=hello", "PRIORITY=3", "NORVANE_MOUNTPOINT=/mnt/x",
       "NORVANE_SERVICE_UUID=uuid-1", "NORVANE_SERVICE_TYPE=nfs", "SYSLOG_IDENTIFIER=norvane-nfs",
       "NORVANE_VERSION=" + GetFullVersion(), "NORVANE_SHORT_VERSION=" + GetShortVersion(),
       "SOFTWARE=norvane", tid},
      {"NORVANE_CATEGORY=threads", "MESSAGE=dying", "PRIORITY=0", "NORVANE_MOUNTPOINT=/mnt/x",
       "NORVANE_SERVICE_UUID=uuid-1", "NORVANE_SERVICE_TYPE=nfs", "SYSLOG_IDENTIFIER=norvane-nfs",
       "NORVANE_VERSION=" + GetFullVersion(), "NORVANE_SHORT_VERSION=" + GetShortVersion(),
       "SOFTWARE=norvane", tid, "DUMPED_OBJECTS_JSON=[[\"f\"]]"},
  };
  EXPECT_EQ(capture.records(), expected);
}

TEST(JournaldLoggerTest, DropsDebugAndTrace) {
  JournalCapture capture;
  JournaldLogger logger("client", "NA", "NA");
  logger.Log(kLogDebug, "a/b/c.cc", "", 1, "", "debug", "");
  logger.Log(kLogTrace, "a/b/c.cc", "", 1, "", "trace", "");
  logger.Log(kLogInfo, "a/b/c.cc", "", 1, "", "info", "");
  std::vector<std::vector<std::string>> records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  // Field 0 is the category, so the message is at index 1.
  EXPECT_EQ(records[0][1], "MESSAGE=info");
}

TEST(JournaldLoggerTest, CategoryIsTheSourceDirectoryName) {
  struct Case {
    const char* file;
    std::string field;
  };
  // The name has to stand between two slashes. "util/logging.cc" has only one and therefore gives
  // "unknown", while "/abs/path/rpc/channel.cc" gives "rpc", the directory nearest to the file.
  const std::vector<Case> cases = {
      {"cpp/src/client/util/logging.cc", "NORVANE_CATEGORY=util"},
      {"/abs/path/rpc/channel.cc", "NORVANE_CATEGORY=rpc"},
      {"util/logging.cc", "NORVANE_CATEGORY=unknown"},
      {"logging.cc", "NORVANE_CATEGORY=unknown"},
      {"", "NORVANE_CATEGORY=unknown"},
      {nullptr, "NORVANE_CATEGORY=unknown"},
  };
  for (const Case& c : cases) {
    // The null case needs a substitute in the failure text, because streaming a null character
    // pointer is undefined.
    EXPECT_EQ(JournaldLogger::CategoryField(c.file), c.field) << (c.file ? c.file : "null");
  }
}

TEST(LoggingConstantsTest, AreRegisteredWithTheirDefaults) {
  EXPECT_FALSE(loggingDisableDedup.Get());
  EXPECT_FALSE(iAmFeelingHappy.Get());
  EXPECT_EQ(journaldStackdumpLevel.Get(), 0);
  EXPECT_EQ(logBufferSize.Get(), 1000);
  std::vector<std::string> names;
  for (GlobalConstantInterface* constant : *GetGlobalConstants()) {
    names.push_back(constant->GetName());
  }
  // Names are compared exactly, and their spelling is mixed: two use underscores and two use
  // hyphens.
  for (const char* name : {"logging_disable_dedup", "i_am_feeling_happy",
                           "journald-stackdump-level", "log-buffer-size"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

}  // namespace
}  // namespace norvane
