/*
 * Starts the watchdog's target program as a child process and judges the watchdog from outside, by
 * the child's wait status and the text it printed, since a watchdog that fires kills the program
 * it watches. RunTarget builds the child's environment, collects its output through a pipe and
 * reaps it; the first test feeds it a table of filters and checks each result. The second test
 * starts no child: it changes this process's own environment and calls the function that reads the
 * bound. Both tests depend on the variable NORVANE_TEST_TIMEOUT_S, which RunTarget replaces for
 * the child and the second test puts back at its end.
 */
#include "testing/main/test_watchdog.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/main/beside_program.h"

// POSIX leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace norvane::testing {
namespace {

struct ChildEnd {
  std::string output;  // stdout and stderr together
  // The raw status from waitpid, to be read with WIFEXITED, WIFSIGNALED and their kin. It stays 0,
  // which also reads as a clean exit, when the child could not be started; that case is reported
  // by ADD_FAILURE.
  int status = 0;
};

// Runs the watchdog target with `filter`, the watchdog's bound set to `timeout` and, unless empty,
// PATH set to `path`; gives up (killing it) after two minutes.
ChildEnd RunTarget(const std::string& filter, const std::string& timeout,
                   const std::string& path) {
  // Inherited entries for the variables set below are left out, so that each has one entry in the
  // child: with two of the same name, which one getenv finds would depend on their order.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("NORVANE_TEST_TIMEOUT_S=", 0) == 0) continue;
    if (!path.empty() && text.rfind("PATH=", 0) == 0) continue;
    environment.push_back(text);
  }
  environment.push_back("NORVANE_TEST_TIMEOUT_S=" + timeout);
  if (!path.empty()) environment.push_back("PATH=" + path);
  // The pointers are taken only once the vector is complete, because a later push_back could move
  // the strings and leave them dangling.
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string program = BesideProgram(NORVANE_WATCHDOG_TARGET);
  std::string filter_flag = "--gtest_filter=" + filter;
  char* const argv[] = {program.data(), filter_flag.data(), nullptr};

  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t child = -1;
  // posix_spawn returns the error number itself and does not report through errno.
  const int spawned =
      posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must go before the loop: while it is open, read would never
  // report the end of the output.
  close(pipe_fds[1]);
  ChildEnd end;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << spawned;
    close(pipe_fds[0]);
    return end;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "the target did not end within two minutes";
      kill(child, SIGKILL);
      break;
    }
    pollfd readable{pipe_fds[0], POLLIN, 0};
    // A timeout (0) or an interrupted poll (-1) goes back to the top, where the time left is
    // worked out afresh.
    if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(pipe_fds[0], buffer, sizeof(buffer));
    // 0 means that every holder of the write end has closed it, which includes processes the child
    // started with its output inherited.
    if (n <= 0) break;
    end.output.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  // Reaps the child on both ways out of the loop; after the SIGKILL above the status tells of that
  // signal.
  waitpid(child, &end.status, 0);
  return end;
}

bool Aborted(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }

// A hang in a test's body or in its fixture's tear-down ends the program within the bound, with
// the test's name and, where gdb runs, the stack of the hanging thread; a test that ends in time
// is left alone.
TEST(TestWatchdogTest, AHangingTestNamesItselfAndAborts) {
  char empty_directory_template[] = "/tmp/watchdog_path_XXXXXX";
  // mkdtemp writes the final name into the array, so the template cannot be a string literal. As
  // the whole PATH, this empty directory offers no gdb to find.
  const char* empty_directory = mkdtemp(empty_directory_template);
  ASSERT_NE(empty_directory, nullptr);
  struct Case {
    const char* filter;
    const char* path;  // empty: the inherited PATH
    bool aborts;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"WatchdogTarget.EndsAtOnce", "", false, {"[  PASSED  ] 1 test"}},
      {"WatchdogTarget.RunsNoThreadOfItsOwn", "", false, {"[  PASSED  ] 1 test"}},
      {"WatchdogTarget.HangsInItsBody",
       "",
       true,
       {"WatchdogTarget.HangsInItsBody did not end within 1 s (set-up and tear-down included)",
        "WaitForeverForTheWatchdog", "[ WATCHDOG ] aborting"}},
      {"HangingTearDown.HangsAfterItsBody",
       "",
       true,
       {"HangingTearDown.HangsAfterItsBody did not end within 1 s", "~HangingTearDown",
        "WaitForeverForTheWatchdog", "[ WATCHDOG ] aborting"}},
      {"WatchdogTarget.HangsInItsBody",
       empty_directory,
       true,
       {"WatchdogTarget.HangsInItsBody did not end within 1 s", "gdb could not be started",
        "[ WATCHDOG ] aborting"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + (*c.path != '\0' ? " without gdb" : ""));
    const ChildEnd end = RunTarget(c.filter, "1", c.path);
    EXPECT_EQ(Aborted(end.status), c.aborts) << end.status << "\n" << end.output;
    if (!c.aborts) {
      EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.output;
      // The search is case-sensitive, so the suite name WatchdogTarget in the output does not
      // match.
      EXPECT_EQ(end.output.find("WATCHDOG"), std::string::npos) << end.output;
    }
    for (const std::string& text : c.expected) {
      EXPECT_NE(end.output.find(text), std::string::npos) << text << "\n" << end.output;
    }
  }
  rmdir(empty_directory);
}

// The bound comes from the environment; 0 turns it off, text that is no number of seconds in range
// keeps the default.
TEST(TestWatchdogTest, TheBoundComesFromTheEnvironment) {
  const char* saved = std::getenv("NORVANE_TEST_TIMEOUT_S");
  // A copy, because setenv and unsetenv below may invalidate the pointer from getenv; afterwards
  // `saved` is only compared with null.
  const std::string restore = saved != nullptr ? saved : "";
  // 86400 is the largest bound accepted and 86401 already falls back to 240. "12x" shows that the
  // whole text must be a number, and the twenty nines exceed even 64 bits.
  const struct {
    const char* value;  // null: unset
    int bound;
  } cases[] = {{nullptr, 240}, {"", 240},   {"0", 0},      {"30", 30},     {"86400", 86400},
               {"-1", 240},    {"12x", 240}, {"86401", 240}, {"99999999999999999999", 240}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("NORVANE_TEST_TIMEOUT_S");
    } else {
      setenv("NORVANE_TEST_TIMEOUT_S", c.value, 1);
    }
    EXPECT_EQ(TestTimeoutFromEnvironment(), c.bound) << (c.value != nullptr ? c.value : "unset");
  }
  if (saved != nullptr) {
    setenv("NORVANE_TEST_TIMEOUT_S", restore.c_str(), 1);
  } else {
    unsetenv("NORVANE_TEST_TIMEOUT_S");
  }
}

}  // namespace
}  // namespace norvane::testing
