#include "testing/main/test_watchdog.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace norvane::testing {
namespace {

constexpr int kDefaultTestTimeoutS = 240;
constexpr int kMaxTestTimeoutS = 86400;
constexpr char kTimeoutVariable[] = "NORVANE_TEST_TIMEOUT_S";
constexpr std::chrono::seconds kGdbLimit(40);

// Waits at most `limit` for the child `child` to end; true when it ended (a status other than a
// clean exit is reported).
bool WaitForChild(pid_t child, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) {
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "[ WATCHDOG ] gdb ended with status %d: the stacks may be missing\n",
                     status);
      }
      return true;
    }
    // A test that ignores SIGCHLD leaves nothing to wait for: look whether gdb still runs.
    if (ended < 0 && (errno != ECHILD || kill(child, 0) != 0)) return true;
    usleep(100 * 1000);
  }
  return false;
}

// Runs gdb on this process to print every thread's stack to stderr; waits at most `limit` for it.
void PrintAllStacks(std::chrono::seconds limit) {
  // Under Yama's ptrace scope 1 only a declared tracer may attach to a process that is not its
  // child.
  if (prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0) != 0 && errno != EINVAL) {
    std::fprintf(stderr, "[ WATCHDOG ] could not allow gdb to attach: %s\n", std::strerror(errno));
  }
  const std::string pid = std::to_string(getpid());
  std::string gdb = "gdb";
  std::string quiet = "-nx";
  std::string batch = "-batch";
  std::string attach = "-p";
  std::string execute = "-ex";
  std::string command = "thread apply all bt";
  std::string pid_argument = pid;
  char* const argv[] = {gdb.data(),     quiet.data(),   batch.data(),  attach.data(),
                        pid_argument.data(), execute.data(), command.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // gdb's own output joins the test's error output.
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  std::fflush(stdout);
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, "gdb", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "[ WATCHDOG ] gdb could not be started (%s): no stacks\n",
                 std::strerror(spawned));
    return;
  }
  if (WaitForChild(child, limit)) return;
  // Asked to quit, gdb detaches first. Killed while attaching, it would leave the stop signals of
  // its attach pending, and the whole program stopped for good.
  std::fprintf(stderr, "[ WATCHDOG ] gdb did not end within %lld s: asked to quit\n",
               static_cast<long long>(limit.count()));
  kill(child, SIGTERM);
  if (WaitForChild(child, std::chrono::seconds(15))) return;
  std::fprintf(stderr, "[ WATCHDOG ] gdb did not quit: killed\n");
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  kill(getpid(), SIGCONT);
}

}  // namespace

void AbortWithAllStacks(const std::string& reason, std::chrono::seconds gdb_limit) {
  std::fflush(stdout);
  std::fprintf(stderr, "\n[ WATCHDOG ] %s; the stacks of every thread follow, then the program "
                       "aborts\n", reason.c_str());
  PrintAllStacks(gdb_limit);
  std::fprintf(stderr, "[ WATCHDOG ] aborting: %s\n", reason.c_str());
  std::abort();
}

int TestTimeoutFromEnvironment() {
  const char* text = std::getenv(kTimeoutVariable);
  if (text == nullptr || *text == '\0') return kDefaultTestTimeoutS;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0 || value > kMaxTestTimeoutS) {
    std::fprintf(stderr, "[ WATCHDOG ] %s=\"%s\" is not a number of seconds from 0 to %d: %d s\n",
                 kTimeoutVariable, text, kMaxTestTimeoutS, kDefaultTestTimeoutS);
    return kDefaultTestTimeoutS;
  }
  return static_cast<int>(value);
}

TestWatchdog::TestWatchdog(std::chrono::seconds limit)
    : limit_(limit), thread_([this] { Run(); }) {}

TestWatchdog::~TestWatchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void TestWatchdog::OnTestStart(const ::testing::TestInfo& test) {
  std::lock_guard<std::mutex> lock(mutex_);
  test_name_ = std::string(test.test_suite_name()) + "." + test.name();
  deadline_ = std::chrono::steady_clock::now() + limit_;
  armed_ = true;
  changed_.notify_all();
}

void TestWatchdog::OnTestEnd(const ::testing::TestInfo& /*test*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = false;
  changed_.notify_all();
}

void TestWatchdog::Run() {
  pthread_setname_np(pthread_self(), "test-watchdog");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (!armed_) {
      changed_.wait(lock);
      continue;
    }
    const auto deadline = deadline_;
    changed_.wait_until(lock, deadline);
    if (stopping_ || !armed_ || deadline_ != deadline ||
        std::chrono::steady_clock::now() < deadline) {
      continue;
    }
    const std::string reason = test_name_ + " did not end within " +
                               std::to_string(limit_.count()) +
                               " s (set-up and tear-down included)";
    lock.unlock();
    AbortWithAllStacks(reason, kGdbLimit);
  }
}

}  // namespace norvane::testing
