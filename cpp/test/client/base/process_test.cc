/*
 * Compares the process helpers with what the system itself reports through system calls, the user
 * database and /proc, and checks the version texts. Several tests change state that belongs to the
 * whole process or thread, so they restore it with a guard or fixture, or make the change in a
 * short-lived thread or child process. The command line tests start a real child, wait until it
 * answers through a pipe, and then look it up by process id.
 */
#include "client/base/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/version.h"

// Declared outside the namespaces, since inside norvane it would name a different variable. It
// hands this process's environment to the spawned child.
extern char** environ;

namespace norvane {
namespace {

using ::testing::StartsWith;

// Reads to the end of the stream instead of asking for a size, which suits /proc files, whose
// reported size is 0. A file that cannot be opened gives empty text, and a trailing newline is
// kept.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ErrnoToStringTest, NumberAndSystemText) {
  EXPECT_EQ(ErrnoToString(2), "2: No such file or directory");
  EXPECT_EQ(ErrnoToString(EACCES), "13: Permission denied");
  EXPECT_EQ(ErrnoToString(0), "0: Success");
  EXPECT_EQ(ErrnoToString(99999), "99999: Unknown error 99999");
  EXPECT_EQ(ErrnoToString(-1), "-1: Unknown error -1");
}

// Sets or unsets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    // The value is copied because a later setenv or unsetenv may invalidate the pointer from
    // getenv.
    if (const char* old = getenv(name)) old_ = old;
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  void Set(const char* value) { setenv(name_, value, 1); }
  void Unset() { unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive this object; a string literal does.
  const char* name_;
  // No value means the variable was not set before, which differs from being set to empty text:
  // the destructor unsets it in the first case and writes the empty text back in the second.
  std::optional<std::string> old_;
};

TEST(UserTest, NameHomeAndRoot) {
  // The user name belongs to the effective user id, while the home directory fallback further down
  // uses the real one. The two differ in a set-user-ID program.
  const struct passwd* effective = getpwuid(geteuid());
  EXPECT_EQ(GetUserName(), effective != nullptr ? effective->pw_name : "");
  EXPECT_EQ(IsRoot(), geteuid() == 0);

  ScopedEnv home("HOME");
  home.Set("/some/where");
  EXPECT_EQ(GetHomeDirectory(), "/some/where");
  // Set but empty is taken as it is, not replaced by the user database's directory.
  home.Set("");
  EXPECT_EQ(GetHomeDirectory(), "");
  home.Unset();
  const struct passwd* real = getpwuid(getuid());
  EXPECT_EQ(GetHomeDirectory(), real != nullptr ? real->pw_dir : "");
}

TEST(HostTest, UnameStringJoinsFiveFields) {
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(GetUnameString(), std::string(names.sysname) + " " + names.nodename + " " +
                                  names.release + " " + names.version + " " + names.machine);
}

TEST(IdsTest, PidAndThreadIds) {
  EXPECT_EQ(GetPid(), getpid());
  EXPECT_EQ(GetCachedPid(), getpid());
  // gtest runs tests on the main thread, whose kernel thread id is the process id.
  EXPECT_EQ(GetThreadId(), getpid());
  pid_t other_tid = 0;
  pid_t other_cached = 0;
  std::thread([&] {
    other_tid = GetThreadId();
    other_cached = GetCachedPid();
  }).join();
  // The new thread has its own kernel thread id but shares the process id, so only the first value
  // differs from getpid.
  EXPECT_NE(other_tid, getpid());
  EXPECT_GT(other_tid, 0);
  EXPECT_EQ(other_cached, getpid());
}

TEST(IdsTest, CachedPidIsAskedOncePerThread) {
  // This call fills the thread's cache before the fork. Otherwise the child could be the first to
  // ask and would store its own id.
  const pid_t parent = GetCachedPid();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status, because a failed expectation there would not reach
  // the parent's results. _exit also keeps it from running the test program's exit handlers.
  if (child == 0) {
    // The forked thread inherits the cache: it still reports the parent's id.
    _exit(GetCachedPid() == parent && getpid() != parent && GetPid() == getpid() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Sets the umask for one test and restores the old one afterwards.
class UmaskTest : public ::testing::Test {
 protected:
  // umask returns the previous mask while setting the new one, so one call both saves the old
  // value and gives the test a known start.
  void SetUp() override { old_ = umask(022); }
  void TearDown() override { umask(old_); }

 private:
  mode_t old_ = 022;
};

TEST_F(UmaskTest, ReadsWithoutChanging) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}, mode_t{077}, mode_t{0777}}) {
    umask(mask);
    EXPECT_EQ(GetUmask(), mask);
    // Still in force afterwards.
    EXPECT_EQ(umask(mask), mask);
  }
}

// The umask is shared by all threads. If GetUmask set a temporary mask and put the old one back, a
// file created by another thread in between would get the wrong mode. One thread creates files
// here while the other keeps reading the mask.
TEST_F(UmaskTest, FilesCreatedMeanwhileKeepTheUmask) {
  umask(027);
  char dir_template[] = "/tmp/norvane_umask_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/file";

  std::atomic<bool> reading_done{false};
  std::atomic<int> files_created{0};
  std::atomic<int> wrong_modes{0};
  std::thread creator([&] {
    // Both loops run until at least 200 files exist, and the creator also goes on until the reader
    // is done, so the two overlap however the threads are scheduled.
    while (!reading_done.load() || files_created.load() < 200) {
      const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      struct stat st {};
      // 0666 without the bits of 027 is 0640. With a mask of 0 in force for a moment the file
      // would come out as 0666.
      if (fstat(fd, &st) != 0 || (st.st_mode & 0777) != 0640) wrong_modes.fetch_add(1);
      close(fd);
      // O_EXCL refuses an existing file, so the name must be freed for the next round. It also
      // leaves the directory empty for rmdir.
      unlink(path.c_str());
      files_created.fetch_add(1);
    }
  });
  for (int i = 0; i < 2000 || files_created.load() < 200; ++i) {
    EXPECT_EQ(GetUmask(), mode_t{027});
  }
  // Must come before the join, as the creator does not stop until it sees this flag.
  reading_done.store(true);
  creator.join();
  rmdir(dir_template);
  EXPECT_EQ(wrong_modes.load(), 0);
}

TEST(SignalTest, SendsToOneThread) {
  // Signal 0 delivers nothing; the kernel just checks that the target exists and may be signalled.
  EXPECT_EQ(SendSignalToThread(GetThreadId(), 0), 0);
  errno = 0;
  // The largest pid_t lies above the highest id Linux hands out, so no thread can have it.
  EXPECT_EQ(SendSignalToThread(std::numeric_limits<pid_t>::max(), 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // A blocked signal sent to a thread stays pending for exactly that thread.
  bool pending = false;
  std::thread([&] {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // Blocking has to come before sending: the default action of SIGUSR1 would end the whole test
    // process. The mask belongs to this thread alone and goes away with it.
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    // Returning here leaves pending false, so the test fails instead of hanging in sigwait for a
    // signal that was not sent.
    if (SendSignalToThread(GetThreadId(), SIGUSR1) != 0) return;
    sigset_t now_pending;
    sigpending(&now_pending);
    pending = sigismember(&now_pending, SIGUSR1) == 1;
    int signal = 0;
    // Takes the pending signal off the thread once it has been seen.
    sigwait(&usr1, &signal);
  }).join();
  EXPECT_TRUE(pending);
}

TEST(TerminalTest, FilesAreNotTerminalsButPtysAre) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(IsTerminal(file));
  fclose(file);

  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  // The other side can be opened only after grantpt and unlockpt, and the master stays open while
  // it is in use.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  FILE* terminal = fopen(ptsname(master), "r+");
  ASSERT_NE(terminal, nullptr);
  EXPECT_TRUE(IsTerminal(terminal));
  fclose(terminal);
  close(master);
}

TEST(SocketTest, IncomingCpu) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // A pipe end is a valid descriptor but no socket, so this covers a different failure from the -1
  // descriptor below.
  EXPECT_EQ(GetSocketIncomingCpu(pipe_fds[0]), -1);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_EQ(GetSocketIncomingCpu(-1), -1);

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back. The
  // socket then sends a datagram to itself, which gives it a received packet without a second
  // socket.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 1);
  char byte;
  ASSERT_EQ(recv(fd, &byte, 1, 0), 1);
  // The kernel records the CPU on receipt where it tracks it; -1 means it does not.
  const int cpu = GetSocketIncomingCpu(fd);
  EXPECT_GE(cpu, -1);
  EXPECT_LT(cpu, sysconf(_SC_NPROCESSORS_CONF));
  close(fd);
}

TEST(AffinityTest, ResetWidensARestrictedThread) {
  // Affinity belongs to a thread, and 0 means the calling one, so the restriction stays off the
  // main thread. A failed ASSERT in here leaves just the lambda.
  std::thread([] {
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
    // CPU 0 may be missing from the allowed set, for example under a restricted CPU set, so the
    // first allowed one is searched. A running thread has at least one, which ends the loop.
    int first = 0;
    while (!CPU_ISSET(first, &original)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);

    ResetCpuAffinity();

    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof(after), &after), 0);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // Checks that the CPUs allowed before are allowed again. The reset may allow more than these,
    // so the sets are not compared for equality.
    for (int cpu = 0; cpu < online && cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &original)) {
        EXPECT_TRUE(CPU_ISSET(cpu, &after)) << cpu;
      }
    }
  }).join();
}

// A child process running /bin/cat with the given argument vector, fed through a pipe. Once it
// has echoed a byte it runs the program, so its command line is in place. Ended when destroyed.
class EchoingChild {
 public:
  explicit EchoingChild(std::vector<std::string> args) : args_(std::move(args)) {
    int to_child[2];
    int from_child[2];
    // Close-on-exec leaves the child with just the two copies made by dup2. If it also inherited
    // the write end of its own input, it would not see end of input, and Reap would wait forever.
    if (pipe2(to_child, O_CLOEXEC) != 0) return;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    std::vector<char*> argv;
    // These pointers lead into the strings of args_, which must stay unchanged until posix_spawn
    // has returned. The list ends with a null pointer.
    for (std::string& arg : args_) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The program is /bin/cat whatever the first argument says, which lets a test give the child
    // any command line.
    spawned_ = posix_spawn(&pid_, "/bin/cat", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the child's output end closed, the read below reports end of file
    // if the child dies early, instead of blocking.
    close(to_child[0]);
    close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
    char byte = 'x';
    running_ = spawned_ && write(input_, &byte, 1) == 1 && read(output_, &byte, 1) == 1;
  }
  ~EchoingChild() { Reap(); }

  bool running() const { return running_; }
  pid_t pid() const { return pid_; }

  // Ends the child (end of input) and waits for it.
  void Reap() {
    // Closing the input comes first because it is what makes cat exit; waiting before that would
    // hang. The resets afterwards make a second call, such as the one from the destructor, do
    // nothing.
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
    input_ = output_ = -1;
    if (spawned_) waitpid(pid_, nullptr, 0);
    spawned_ = running_ = false;
  }

 private:
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  // True while there is a child to wait for. running_ also needs the echoed byte, so a child that
  // started but did not answer is still reaped.
  bool spawned_ = false;
  bool running_ = false;
};

TEST(ProcessCommandLineTest, FirstArgumentCutAtBlankAndLength) {
  // 201 characters, cut to 128: the slash and 127 times x, so the name after the slash has 127.
  const std::string long_path = "/" + std::string(200, 'x');
  struct Case {
    std::string argv0;
    std::string command_line;
    std::string name;
  };
  const Case cases[] = {
      {"/bin/cat", "/bin/cat", "cat"},
      {"cat", "cat", "cat"},
      {"/opt/my tool", "/opt/my", "my"},
      {long_path, long_path.substr(0, 128), std::string(127, 'x')},
      {"/usr/lib/", "/usr/lib/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0);
    // The dash makes cat read its standard input. It must not show up in the result, which holds
    // the first argument only.
    EchoingChild child({c.argv0, "-"});
    ASSERT_TRUE(child.running());
    EXPECT_EQ(GetProcessCommandLine(child.pid()), c.command_line);
    EXPECT_EQ(GetProcessName(child.pid()), c.name);
  }
}

TEST(ProcessCommandLineTest, VanishedProcessGivesEmptyText) {
  EchoingChild child({"/bin/cat", "-"});
  ASSERT_TRUE(child.running());
  const pid_t pid = child.pid();
  // Reap also waits for the child. Until then an ended process stays as a zombie that still has
  // its entry in /proc.
  child.Reap();
  EXPECT_EQ(GetProcessCommandLine(pid), "");
  EXPECT_EQ(GetProcessName(pid), "");
  EXPECT_EQ(GetProcessCommandLine(-1), "");
}

TEST(ProcessCommandLineTest, OwnProcess) {
  const std::string command = GetProcessCommandLine(getpid());
  ASSERT_FALSE(command.empty());
  const std::string name = GetProcessName(getpid());
  // The name is the part after the last slash, so it must be the tail of the command line.
  EXPECT_EQ(command.substr(command.size() - name.size()), name);
  EXPECT_EQ(name.find('/'), std::string::npos);
}

TEST(OomScoreAdjTest, OutOfRangeIsRefusedWithoutWriting) {
  const std::string before = ReadFile("/proc/self/oom_score_adj");
  // The nearest values outside the range and the two extremes of the type.
  for (int32_t value :
       {1001, -1001, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}) {
    const OomScoreAdjResult result = SetOomScoreAdj(value);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error,
              "Illegal parameter for oom_score_adj which has to be between -1000 and 1000: " +
                  std::to_string(value));
  }
  EXPECT_EQ(SetOomScoreAdj(1001).error,
            "Illegal parameter for oom_score_adj which has to be between -1000 and 1000: 1001");
  EXPECT_EQ(ReadFile("/proc/self/oom_score_adj"), before);
}

// Sets the score in a child process, so that the test process keeps its own, and checks it
// there: either it took effect, or the kernel refused it (lowering needs privileges) and the
// result says so.
void SetInChildAndCheck(int32_t value) {
  // Does not return: exit status 0 means an accepted outcome, 1 a reported success that the file
  // or the result contradicts, and 2 an unexpected failure.
  const OomScoreAdjResult result = SetOomScoreAdj(value);
  const std::string now = ReadFile("/proc/self/oom_score_adj");
  if (result.ok) {
    // The kernel ends the number with a newline, so 500 reads back as "500\n".
    if (result.error || now != std::to_string(value) + "\n") {
      fprintf(stderr, "set %d but file holds %s", value, now.c_str());
      _exit(1);
    }
    _exit(0);
  }
  const std::string refused =
      "Failed to set oom_score_adj " + std::to_string(value) + ": " + ErrnoToString(EACCES);
  if (value < 0 && result.error == refused) _exit(0);
  fprintf(stderr, "unexpected failure: %s", result.error.value_or("(none)").c_str());
  _exit(2);
}

TEST(OomScoreAdjTest, InRangeValuesAreWritten) {
  for (int32_t value : {1000, 500, 0, -700, -1000}) {
    SCOPED_TRACE(value);
    // EXPECT_EXIT runs the statement in a child process and checks its exit status. The empty
    // pattern matches whatever was written to stderr.
    EXPECT_EXIT(SetInChildAndCheck(value), ::testing::ExitedWithCode(0), "");
  }
}

TEST(VersionTest, Texts) {
  EXPECT_EQ(GetShortVersion(), "3.25");
  EXPECT_EQ(GetReleaseVersion(), "3.25");
  // Equal texts but two separate objects, whereas repeated calls of GetFullVersion return a
  // reference to the same one.
  EXPECT_NE(&GetReleaseVersion(), &GetShortVersion());
  const std::string& full = GetFullVersion();
  // Six characters up to the opening parenthesis, ten hex digits and the closing one make 17.
  ASSERT_EQ(full.size(), std::string("3.25 (").size() + 10 + 1);
  EXPECT_THAT(full, StartsWith("3.25 ("));
  EXPECT_EQ(full.back(), ')');
  EXPECT_EQ(full.substr(6, 10).find_first_not_of("0123456789abcdef"), std::string::npos) << full;
  EXPECT_EQ(&GetFullVersion(), &full);
}

TEST(VersionTest, ReleaseBuildUnlessTrunkVersion) {
  EXPECT_TRUE(IsReleaseBuild());
  EXPECT_TRUE(IsReleaseVersion(GetFullVersion()));
  // The trunk mark is the prefix including its last blank and is case-sensitive, so the same words
  // without the blank count as a release.
  EXPECT_FALSE(IsReleaseVersion("trunk version 3.25 (0123456789)"));
  EXPECT_FALSE(IsReleaseVersion("trunk version "));
  EXPECT_TRUE(IsReleaseVersion("trunk version"));
  EXPECT_TRUE(IsReleaseVersion("Trunk version 1"));
  EXPECT_TRUE(IsReleaseVersion(""));
}

}  // namespace
}  // namespace norvane
