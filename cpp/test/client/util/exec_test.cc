#include "client/util/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/client/log/log_capture.h"
#include "test/client/log/logged_messages.h"

namespace norvane {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// True once every child of this process has been reaped: none runs and none is a zombie. The
// tests that end a child by its time-out ask this instead of asking the child for its pid, which
// a child that the deadline met before it ran its first command never gives.
bool NoChildLeft() {
  return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Ignores `signal` in this process while it exists. A child started meanwhile inherits the
// disposition through its fork and exec, so it ignores the signal from its first instruction on,
// however late the machine lets it run.
class IgnoredSignal {
 public:
  explicit IgnoredSignal(int signal) : signal_(signal) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    EXPECT_EQ(sigaction(signal_, &ignore, &previous_), 0);
  }
  ~IgnoredSignal() { sigaction(signal_, &previous_, nullptr); }
  IgnoredSignal(const IgnoredSignal&) = delete;
  IgnoredSignal& operator=(const IgnoredSignal&) = delete;

 private:
  const int signal_;
  struct sigaction previous_ = {};
};

TEST(ExecAndGetOutputTest, ResultsOfCommandsThatEnd) {
  struct Case {
    std::vector<std::string> command;
    int code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"sh", "-c", "echo hi"}, 0, "hi\n", ""},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n", "err\n"},
      {{"printf", "%s|%s", "a b", "c"}, 0, "a b|c", ""},
      {{"true"}, 0, "", ""},
      // A child that a signal ends must not look like a success.
      {{"sh", "-c", "echo before; kill -KILL $$"}, 128 + SIGKILL, "before\n", ""},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.back());
    const auto [code, out, err] = ExecAndGetOutput(c.command, 0);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

TEST(ExecAndGetOutputTest, UnknownProgramReportsTheExecError) {
  for (int64_t timeout_s : {0, 10}) {
    const auto [code, out, err] = ExecAndGetOutput({"no-such-prog", "arg"}, timeout_s);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "Failed executing command no-such-prog arg: 2: No such file or directory\n");
  }
}

TEST(ExecAndGetOutputTest, ProgramThatIsNotExecutable) {
  const auto [code, out, err] = ExecAndGetOutput({"/dev/null"}, 0);
  EXPECT_EQ(code, EACCES);
  EXPECT_THAT(err, StartsWith("Failed executing command /dev/null: 13: "));
}

TEST(ExecAndGetOutputTest, TimeOutEndsAndReapsTheChild) {
  ASSERT_TRUE(NoChildLeft());
  const Clock::time_point start = Clock::now();
  const auto [code, out, err] = ExecAndGetOutput({"sh", "-c", "echo partial; exec sleep 10"}, 1);
  const double elapsed = SecondsSince(start);
  EXPECT_EQ(code, kCommandTimedOut);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  // One second of time-out and the pause after SIGTERM.
  EXPECT_GE(elapsed, 1.4);
  EXPECT_LT(elapsed, 4.0);
  EXPECT_TRUE(NoChildLeft());
}

// The child ignores SIGTERM from its start (a shell's trap would come too late when the deadline
// meets the child before it ran): SIGKILL ends it, and it is reaped.
TEST(ExecAndGetOutputTest, ChildIgnoringSigtermIsKilled) {
  ASSERT_TRUE(NoChildLeft());
  std::tuple<int, std::string, std::string> result;
  {
    IgnoredSignal ignored(SIGTERM);
    result = ExecAndGetOutput({"sleep", "30"}, 1);
  }
  EXPECT_EQ(std::get<0>(result), kCommandTimedOut);
  EXPECT_TRUE(NoChildLeft());
}

// The deadline bounds the whole run: a child that never stops writing and a child that closes
// its outputs and runs on both end at the deadline.
TEST(ExecAndGetOutputTest, DeadlineBoundsTheWholeRun) {
  const std::vector<std::vector<std::string>> commands = {
      {"yes"},
      {"sh", "-c", "exec >&- 2>&-; exec sleep 10"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.back());
    const Clock::time_point start = Clock::now();
    const auto [code, out, err] = ExecAndGetOutput(command, 1);
    EXPECT_EQ(code, kCommandTimedOut);
    EXPECT_EQ(out, "");
    EXPECT_LT(SecondsSince(start), 4.0);
  }
}

TEST(ExecAndGetOutputTest, LargeOutputsOnBothPipesDoNotDeadlock) {
  const auto [code, out, err] = ExecAndGetOutput(
      {"sh", "-c", "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero | tr '\\0' x"}, 60);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err, std::string(1048576, '\0'));
  EXPECT_EQ(out, std::string(1048576, 'x'));
}

TEST(ExecAndGetOutputTest, BothPipesAreDrainedUntilBothEnd) {
  // Standard output ends while standard error is still silent; its later text is kept.
  const auto [code, out, err] =
      ExecAndGetOutput({"sh", "-c", "echo first; exec >&-; sleep 0.2; echo late >&2"}, 30);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "first\n");
  EXPECT_EQ(err, "late\n");
}

TEST(ExecAndGetOutputTest, CapturedOutputIsCapped) {
  testing::LoggedMessages logged;
  const auto [code, out, err] = exec_internal::ExecAndGetOutputCapped(
      {"sh", "-c", "head -c 100000 /dev/zero; echo short >&2"}, 30, 1000);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, std::string(1000, '\0'));
  EXPECT_EQ(err, "short\n");
  EXPECT_THAT(logged.Get(), ElementsAre("Dropping stdout of sh -c head -c 100000 /dev/zero; echo "
                                        "short >&2 beyond 1000 bytes"));
}

TEST(ExecAndGetOutputTest, StandardInputIsDevNull) {
  // The test's own standard input becomes a pipe, so that an inherited one would show.
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  const int saved_stdin = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(input[0], STDIN_FILENO), STDIN_FILENO);
  const auto [code, out, err] = ExecAndGetOutput({"readlink", "/proc/self/fd/0"}, 10);
  const auto [cat_code, cat_out, cat_err] = ExecAndGetOutput({"cat"}, 10);
  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);
  close(input[0]);
  close(input[1]);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "/dev/null\n");
  EXPECT_EQ(cat_code, 0);
  EXPECT_EQ(cat_out, "");
}

TEST(ExecAndGetOutputTest, ChildInheritsNoOtherDescriptor) {
  // Descriptors without close-on-exec, as a careless caller or library leaves them.
  const int low = open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 3);
  const int high = dup2(low, 900);
  ASSERT_EQ(high, 900);
  for (int fd : {low, high}) {
    const auto [code, out, err] =
        ExecAndGetOutput({"ls", "/proc/self/fd/" + std::to_string(fd)}, 10);
    EXPECT_NE(code, 0) << "descriptor " << fd << " reached the child: " << out;
  }
  // Only the three standard descriptors and the one ls opens to list the directory.
  const auto [code, out, err] = ExecAndGetOutput({"ls", "/proc/self/fd"}, 10);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "0\n1\n2\n3\n");
  close(low);
  close(high);
}

TEST(ExecAndGetOutputTest, SignalsBlockedByTheCallerAreUnblockedInTheChild) {
  std::thread caller([] {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    const auto [code, out, err] = ExecAndGetOutput({"sh", "-c", "kill -TERM $$; echo alive"}, 10);
    EXPECT_EQ(code, 128 + SIGTERM);
    EXPECT_EQ(out, "");
  });
  caller.join();
}

TEST(ExecAndGetOutputTest, ConcurrentRunsKeepTheirOutputsApart) {
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(8);
  for (size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([i, &outputs] {
      outputs[i] = std::get<1>(ExecAndGetOutput({"sh", "-c", "echo " + std::to_string(i)}, 30));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
}

TEST(ExecAndGetOutputDeathTest, EmptyCommandIsFatal) {
  EXPECT_DEATH(ExecAndGetOutput({}, 0), "Assertion has failed command.size\\(\\) > 0");
}

}  // namespace
}  // namespace norvane
