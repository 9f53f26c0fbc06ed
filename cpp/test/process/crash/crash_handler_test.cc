// The crash handler in a crashing child process: the dump it leaves, read by lldb and by our own
// reader, and the crash report behind it. Only the child crashes, never the test process.

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/client/log/log_capture.h"
#include "test/process/crash/minidump_reader.h"
#include "testing/main/beside_program.h"

namespace norvane::testing {
namespace {

const std::string kChild = BesideProgram(NORVANE_CRASH_TEST_CHILD);

// What lldb shows of each of `dumps` (cores of the child): its thread and backtrace, in the order
// of `dumps`, empty where it showed nothing. One lldb reads them all, so that the child's debug
// information is loaded once rather than once a dump. Debian's lldb prints a Python warning on
// standard error; the answers are on standard output.
std::vector<std::string> Lldb(const std::vector<std::string>& dumps) {
  std::string command = "lldb --batch";
  for (const std::string& dump : dumps) {
    command += " -o \"target create -c '" + dump + "' '" + kChild + "'\" -o 'thread info' -o bt";
  }
  command += " 2>/dev/null";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe != nullptr) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  // lldb echoes each command it runs: a dump's part begins with its "target create".
  std::vector<std::string> views;
  const std::string start = "(lldb) target create";
  for (size_t at = out.find(start); at != std::string::npos;) {
    const size_t next = out.find(start, at + start.size());
    views.push_back(out.substr(at, next == std::string::npos ? next : next - at));
    at = next;
  }
  views.resize(dumps.size());
  return views;
}

bool HaveLldb() { return system("lldb --version >/dev/null 2>&1") == 0; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

std::vector<std::string> Dumps(const std::string& directory) {
  std::vector<std::string> dumps;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    dumps.push_back(entry.path().string());
  }
  return dumps;
}

// The child's environment: none of the reported Java variables, and the sanitizer runtime (which
// the libraries bring: address and undefined-behaviour, or thread) without signal handlers of its
// own.
std::vector<std::string> ChildEnvironment() {
  return {"PATH=/usr/bin:/bin", "HOME=/tmp",
          "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
          "handle_abort=0:detect_leaks=0:allow_user_segv_handler=1",
          "UBSAN_OPTIONS=halt_on_error=1",
          "TSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
          "handle_abort=0:allow_user_segv_handler=1"};
}

struct Crash {
  ChildRun run;
  std::string dump_path;
  std::string bytes;
  MinidumpFacts facts;
  std::vector<ReportSection> sections;
  bool report_complete = false;
};

// Runs the child in `directory` until it crashes by `signal_name`; expects exactly one dump.
Crash RunCrash(const std::string& directory, const std::string& signal_name,
               const std::string& mode) {
  Crash crash;
  crash.run = RunChild({kChild, directory, signal_name, mode}, ChildEnvironment());
  const std::vector<std::string> dumps = Dumps(directory);
  EXPECT_EQ(dumps.size(), 1u);
  if (dumps.size() != 1) return crash;
  crash.dump_path = dumps[0];
  crash.bytes = ReadAll(crash.dump_path);
  crash.facts = ReadMinidump(crash.bytes);
  if (crash.facts.error.empty()) {
    crash.sections = ParseReport(crash.bytes.substr(crash.facts.end), &crash.report_complete);
  }
  return crash;
}

int TermSignal(const ChildRun& run) { return WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0; }

uint32_t ChildThreadId(const ChildRun& run) {
  std::smatch match;
  const std::string out = run.out;
  if (!std::regex_search(out, match, std::regex("tid ([0-9]+)"))) return 0;
  return static_cast<uint32_t>(std::stoul(match[1]));
}

struct SignalCase {
  const char* name;
  int number;
  const char* function;
};

// A worker of the client's thread pools that overflows its stack still leaves a dump: the handler
// runs on the worker's own alternate signal stack.
TEST(CrashHandlerTest, AStackOverflowOnAPoolWorkerLeavesADump) {
  TempDir directory;
  const Crash crash = RunCrash(directory.path(), "SIGSEGV", "overflow");
  EXPECT_EQ(TermSignal(crash.run), SIGSEGV);
  ASSERT_EQ(crash.facts.error, "");
  EXPECT_EQ(crash.facts.exception_code, static_cast<uint32_t>(SIGSEGV));
  EXPECT_EQ(crash.facts.exception_thread_id, ChildThreadId(crash.run));
  EXPECT_TRUE(crash.report_complete);
}

TEST(CrashHandlerTest, EachSignalLeavesOneDumpThatLldbAndOurReaderAgreeOn) {
  const bool lldb = HaveLldb();
  if (!lldb) ADD_FAILURE() << "lldb is not installed (scripts/install-deps)";
  const SignalCase cases[] = {{"SIGSEGV", SIGSEGV, "CrashBySegv"}, {"SIGBUS", SIGBUS, "CrashByBus"},
                              {"SIGFPE", SIGFPE, "CrashByFpe"},    {"SIGILL", SIGILL, "CrashByIll"},
                              {"SIGTRAP", SIGTRAP, "CrashByTrap"}, {"SIGABRT", SIGABRT, "CrashByAbort"}};
  // Each case's dump, kept until lldb has read them all, with what our reader found in it.
  struct Dumped {
    const SignalCase* signal;
    std::unique_ptr<TempDir> directory;
    std::string path;
    uint64_t pc;
    uint32_t tid;
  };
  std::vector<Dumped> dumped;
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto directory = std::make_unique<TempDir>();
    const Crash crash = RunCrash(directory->path(), c.name, "plain");
    EXPECT_EQ(TermSignal(crash.run), c.number);
    ASSERT_EQ(crash.facts.error, "");
    // The file is private to the user and named by 32 hexadecimal digits.
    EXPECT_TRUE(std::regex_match(std::filesystem::path(crash.dump_path).filename().string(),
                                 std::regex("[0-9a-f]{32}\\.dmp")));
    EXPECT_EQ(std::filesystem::status(crash.dump_path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Our reader: the crashing thread, its signal and its program counter.
    const uint32_t tid = ChildThreadId(crash.run);
    EXPECT_EQ(crash.facts.exception_thread_id, tid);
    EXPECT_EQ(crash.facts.thread_count, 1u);
    EXPECT_EQ(crash.facts.thread_id, tid);
    EXPECT_EQ(crash.facts.exception_code, static_cast<uint32_t>(c.number));
    EXPECT_EQ(crash.facts.exception_pc, crash.facts.thread_pc);
    EXPECT_GT(crash.facts.stack_size, 0u);
    EXPECT_LE(crash.facts.stack_start, crash.facts.thread_sp);
    for (uint32_t type : {3u, 4u, 5u, 6u, 7u, 0x47670004u, 0x47670006u, 0x47670009u}) {
      EXPECT_EQ(crash.facts.stream_types.count(type), 1u) << "stream " << type;
    }
    EXPECT_THAT(crash.facts.module_names, ::testing::Contains(kChild));
    // The report: exactly the two sections written without a status server.
    EXPECT_TRUE(crash.report_complete);
    ASSERT_EQ(SectionNames(crash.sections),
              (std::vector<std::string>{"basic_information.json", "internal_stackdump.txt"}));
    const nlohmann::json info = nlohmann::json::parse(crash.sections[0].content);
    EXPECT_EQ(info["env"], nlohmann::json::object());
    EXPECT_TRUE(info.contains("version") && info.contains("crash-date-ms") &&
                info.contains("os_name"));
    // One line a frame, numbered from 0.
    EXPECT_THAT(crash.sections[1].content, ::testing::StartsWith("  0 "));
    EXPECT_THAT(crash.sections[1].content, ::testing::HasSubstr("\n  2 "));
    dumped.push_back({&c, std::move(directory), crash.dump_path, crash.facts.thread_pc, tid});
  }

  if (!lldb) return;
  std::vector<std::string> paths;
  for (const Dumped& d : dumped) paths.push_back(d.path);
  const std::vector<std::string> views = Lldb(paths);
  for (size_t i = 0; i < dumped.size(); ++i) {
    const SignalCase& c = *dumped[i].signal;
    SCOPED_TRACE(c.name);
    const std::string& view = views[i];
    EXPECT_THAT(view, ::testing::HasSubstr(std::string("signal ") + c.name)) << view;
    std::smatch frame;
    ASSERT_TRUE(std::regex_search(view, frame, std::regex("frame #0: 0x([0-9a-f]+) ([^\n]*)")))
        << view;
    EXPECT_THAT(frame[2].str(), ::testing::HasSubstr(c.function)) << view;
    EXPECT_EQ(std::stoull(frame[1].str(), nullptr, 16), dumped[i].pc) << view;
    std::smatch thread;
    ASSERT_TRUE(std::regex_search(view, thread, std::regex("tid = ([0-9]+)"))) << view;
    EXPECT_EQ(std::stoul(thread[1].str()), dumped[i].tid) << view;
  }
}

TEST(CrashHandlerTest, CrashWhileOtherThreadsAllocateLeavesCompleteDumps) {
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TempDir directory;
    const Crash crash = RunCrash(directory.path(), "SIGSEGV", "threads");
    EXPECT_EQ(TermSignal(crash.run), SIGSEGV);
    ASSERT_EQ(crash.facts.error, "");
    EXPECT_EQ(crash.facts.exception_code, static_cast<uint32_t>(SIGSEGV));
    EXPECT_TRUE(crash.report_complete);
    EXPECT_EQ(SectionNames(crash.sections),
              (std::vector<std::string>{"basic_information.json", "internal_stackdump.txt"}));
  }
}

TEST(CrashHandlerTest, PageBlockedByTheCrashedThreadCutsTheReportButNotTheEnd) {
  TempDir directory;
  const Crash crash = RunCrash(directory.path(), "SIGSEGV", "status");
  EXPECT_EQ(TermSignal(crash.run), SIGSEGV);
  EXPECT_LT(crash.run.seconds, 15.0);
  ASSERT_EQ(crash.facts.error, "");
  // Every section up to the one before "/oft" is there, complete; nothing follows.
  EXPECT_TRUE(crash.report_complete);
  EXPECT_EQ(SectionNames(crash.sections),
            (std::vector<std::string>{"basic_information.json", "log.json", "metrics.html",
                                      "metrics.prometheus", "constants.html", "threadpools.html",
                                      "internal_stackdump.txt", "rpc_statuspage.html"}));
  EXPECT_THAT(crash.sections.back().content, ::testing::HasSubstr("rpc page"));
}

}  // namespace
}  // namespace norvane::testing
