#include "testing/main/test_watchdog.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace norvane::testing {
namespace {

constexpr int kDefaultTestTimeoutS = 240;
constexpr int kMaxTestTimeoutS = 86400;
constexpr char kTimeoutVariable[] = "NORVANE_TEST_TIMEOUT_S";
// gdb's time to attach and print after a test's bound, and to detach and quit when asked.
constexpr int kAlarmGdbLimitS = 40;
constexpr int kGdbQuitS = 15;

// What printing the stacks needs, made before it can be needed, outside any signal handler: the
// texts to write, gdb's path and its arguments. Rewritten only while no alarm is armed.
struct Prepared {
  char start_text[1024];
  char end_text[1024];
  char gdb_path[PATH_MAX];  // empty: no gdb on PATH
  char pid_text[24];
  char* argv[8];
};
Prepared prepared;

char gdb_name[] = "gdb";
char no_init_file[] = "-nx";
char batch[] = "-batch";
char attach[] = "-p";
char execute[] = "-ex";
char all_stacks[] = "thread apply all bt";

// The first executable "gdb" on PATH into prepared.gdb_path (empty when there is none).
void FindGdb() {
  prepared.gdb_path[0] = '\0';
  const char* path = std::getenv("PATH");
  if (path == nullptr) return;
  const std::string directories = path;
  size_t begin = 0;
  while (begin <= directories.size()) {
    size_t end = directories.find(':', begin);
    if (end == std::string::npos) end = directories.size();
    const std::string directory = end > begin ? directories.substr(begin, end - begin) : ".";
    const std::string candidate = directory + "/gdb";
    if (candidate.size() < sizeof(prepared.gdb_path) && access(candidate.c_str(), X_OK) == 0) {
      std::memcpy(prepared.gdb_path, candidate.c_str(), candidate.size() + 1);
      return;
    }
    begin = end + 1;
  }
}

// Prepares the texts for `reason` and gdb's arguments for this process.
void Prepare(const std::string& reason) {
  std::snprintf(prepared.start_text, sizeof(prepared.start_text),
                "\n[ WATCHDOG ] %s; the stacks of every thread follow, then the program aborts\n",
                reason.c_str());
  std::snprintf(prepared.end_text, sizeof(prepared.end_text), "[ WATCHDOG ] aborting: %s\n",
                reason.c_str());
  std::snprintf(prepared.pid_text, sizeof(prepared.pid_text), "%d", static_cast<int>(getpid()));
  char* const argv[] = {gdb_name, no_init_file,       batch,   attach,
                        prepared.pid_text, execute, all_stacks, nullptr};
  std::memcpy(prepared.argv, argv, sizeof(argv));
}

// From here on only system calls, made directly (no sanitizer interceptor, no lock): these run
// in the alarm's signal handler, on whatever thread it interrupted.

void Write(const char* text) {
  size_t left = 0;
  while (text[left] != '\0') ++left;
  while (left > 0) {
    const long written = syscall(SYS_write, STDERR_FILENO, text, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    left -= static_cast<size_t>(written);
  }
}

void WriteNumber(long value) {
  char digits[24];
  char* end = digits + sizeof(digits) - 1;
  *end = '\0';
  const bool negative = value < 0;
  unsigned long rest = negative ? 0UL - static_cast<unsigned long>(value) : value;
  do {
    *--end = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (negative) *--end = '-';
  Write(end);
}

void SleepTenthOfASecond() {
  timespec tenth{0, 100 * 1000 * 1000};
  syscall(SYS_nanosleep, &tenth, nullptr);
}

// Waits at most `limit_s` for the child `child` to end; true when it ended (a status other than a
// clean exit is reported).
bool WaitForChild(long child, int limit_s) {
  for (int tenth = 0; tenth < limit_s * 10; ++tenth) {
    int status = 0;
    const long ended = syscall(SYS_wait4, child, &status, WNOHANG, nullptr);
    if (ended == child) {
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        Write("[ WATCHDOG ] gdb ended with status ");
        WriteNumber(status);
        Write(": the stacks may be missing\n");
      }
      return true;
    }
    // A test that ignores SIGCHLD leaves nothing to wait for: look whether gdb still runs.
    if (ended < 0 && (errno != ECHILD || syscall(SYS_kill, child, 0) != 0)) return true;
    SleepTenthOfASecond();
  }
  return false;
}

// Runs gdb on this process to print every thread's stack to stderr; waits at most `limit_s` for
// it.
void PrintAllStacks(int limit_s) {
  // Under Yama's ptrace scope 1 only a declared tracer may attach to a process that is not its
  // child.
  if (syscall(SYS_prctl, PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0) != 0 && errno != EINVAL) {
    Write("[ WATCHDOG ] could not allow gdb to attach\n");
  }
  if (prepared.gdb_path[0] == '\0') {
    Write("[ WATCHDOG ] gdb could not be started (there is none on PATH): no stacks\n");
    return;
  }
#ifdef SYS_fork
  const long child = syscall(SYS_fork);
#else
  const long child = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
#endif
  if (child == 0) {
    // gdb's own output joins the test's error output.
    syscall(SYS_dup3, STDERR_FILENO, STDOUT_FILENO, 0);
    syscall(SYS_execve, prepared.gdb_path, prepared.argv, environ);
    syscall(SYS_exit_group, 127);
  }
  if (child < 0) {
    Write("[ WATCHDOG ] gdb could not be started (no new process): no stacks\n");
    return;
  }
  if (WaitForChild(child, limit_s)) return;
  // Asked to quit, gdb detaches first. Killed while attaching, it would leave the stop signals of
  // its attach pending, and the whole program stopped for good.
  Write("[ WATCHDOG ] gdb did not end within ");
  WriteNumber(limit_s);
  Write(" s: asked to quit\n");
  syscall(SYS_kill, child, SIGTERM);
  if (WaitForChild(child, kGdbQuitS)) return;
  Write("[ WATCHDOG ] gdb did not quit: killed\n");
  syscall(SYS_kill, child, SIGKILL);
  int status = 0;
  syscall(SYS_wait4, child, &status, 0, nullptr);
  syscall(SYS_kill, syscall(SYS_getpid), SIGCONT);
}

[[noreturn]] void PrintPreparedAndAbort(int gdb_limit_s) {
  Write(prepared.start_text);
  PrintAllStacks(gdb_limit_s);
  Write(prepared.end_text);
  std::abort();
}

void OnAlarm(int /*signal*/) { PrintPreparedAndAbort(kAlarmGdbLimitS); }

}  // namespace

void AbortWithAllStacks(const std::string& reason, std::chrono::seconds gdb_limit) {
  // The test's own bound wins: no alarm may rewrite or print the texts meanwhile.
  alarm(0);
  std::fflush(stdout);
  FindGdb();
  Prepare(reason);
  PrintPreparedAndAbort(static_cast<int>(gdb_limit.count()));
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

TestWatchdog::TestWatchdog(std::chrono::seconds limit) : limit_(limit) {
  FindGdb();
  struct sigaction action {};
  action.sa_handler = OnAlarm;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, &previous_);
}

TestWatchdog::~TestWatchdog() {
  alarm(0);
  sigaction(SIGALRM, &previous_, nullptr);
}

void TestWatchdog::OnTestStart(const ::testing::TestInfo& test) {
  Prepare(std::string(test.test_suite_name()) + "." + test.name() + " did not end within " +
          std::to_string(limit_.count()) + " s (set-up and tear-down included)");
  alarm(static_cast<unsigned>(limit_.count()));
}

void TestWatchdog::OnTestEnd(const ::testing::TestInfo& /*test*/) { alarm(0); }

}  // namespace norvane::testing
