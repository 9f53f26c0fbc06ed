// The prefetch ignore list against real processes: application names by the first word of the
// command line, compared after lowercasing; decisions cached per pid for 60 seconds; callers
// whose pid names no local process; and the client's list from "ignore_for_file_prefetch".

#include "client/volume/prefetch/prefetch_ignore_list.h"

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/process.h"
#include "client/options/global_constant_lookup.h"
#include "client/threads/operation_context.h"
#include "client/volume/client_implementation.h"
#include "test/client/threads/threads_test_support.h"
#include "test/client/volume/volume_test_parts.h"

extern char** environ;

namespace norvane::testing {
namespace {

using ::testing::ElementsAre;

// A sleeping child process started with `argv0` as the first word of its command line.
class ChildProcess {
 public:
  explicit ChildProcess(std::string argv0) : argv0_(std::move(argv0)) {
    std::string seconds = "30";
    char* argv[] = {argv0_.data(), seconds.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  }
  ~ChildProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int32_t pid() const { return pid_; }

 private:
  std::string argv0_;
  pid_t pid_ = 0;
};

// Waits until the child's command line is its own (it is the parent's until exec).
void WaitForExec(const ChildProcess& child, const std::string& argv0) {
  while (GetProcessCommandLine(child.pid()) != argv0) sched_yield();
}

class PrefetchIgnoreListTest : public FakeClockTest {};

TEST_F(PrefetchIgnoreListTest, TheConstantIsLowercasedAndSplitAtEveryComma) {
  EXPECT_THAT(PrefetchIgnoreList::SplitNames("Foo, Bar,,baz,"), ElementsAre("foo", " bar", "baz"));
  EXPECT_TRUE(PrefetchIgnoreList::SplitNames("").empty());
  EXPECT_TRUE(PrefetchIgnoreList::SplitNames(",,").empty());
}

TEST_F(PrefetchIgnoreListTest, OnlyTheWholeFirstWordOfTheCommandLineMatchesInAnyCase) {
  PrefetchIgnoreList list(PrefetchIgnoreList::SplitNames("Foo,sleepy"));
  ChildProcess upper("FOO");
  ChildProcess absolute("/usr/bin/foo");
  ChildProcess argument("sleep");  // "30" is an argument, "sleep" not on the list
  WaitForExec(upper, "FOO");
  WaitForExec(absolute, "/usr/bin/foo");
  WaitForExec(argument, "sleep");
  EXPECT_FALSE(list.IsPrefetchAllowed(upper.pid()));
  EXPECT_TRUE(list.IsPrefetchAllowed(absolute.pid()));
  EXPECT_TRUE(list.IsPrefetchAllowed(argument.pid()));
  std::string name;
  bool allowed = true;
  ASSERT_TRUE(list.LookupCachedDecision(upper.pid(), &name, &allowed));
  EXPECT_EQ(name, "foo");
  EXPECT_FALSE(allowed);
  // A process that does not exist has the empty name: allowed.
  EXPECT_TRUE(list.IsPrefetchAllowed(0x7ffffff0));
}

TEST_F(PrefetchIgnoreListTest, ADecisionIsFreshFor59SecondsAndStaleAt60) {
  PrefetchIgnoreList list({"foo"});
  EXPECT_FALSE(list.DecideAndCache(4242, "foo"));
  SetFakeTimeMs(kStartMs + 59000);
  bool allowed = true;
  EXPECT_TRUE(list.LookupCachedDecision(4242, nullptr, &allowed));
  EXPECT_FALSE(allowed);
  // A reused pid within the lifetime gets the previous answer without a look at the process.
  EXPECT_FALSE(list.IsPrefetchAllowed(4242));
  SetFakeTimeMs(kStartMs + 60000);
  EXPECT_FALSE(list.LookupCachedDecision(4242, nullptr, nullptr));
}

TEST_F(PrefetchIgnoreListTest, ACallerWithoutALocalPidIsNeverIgnored) {
  PrefetchIgnoreList list({"foo"});
  ChildProcess child("foo");
  WaitForExec(child, "foo");
  TestOperationContext context;
  context.SetCaller(0, 0, child.pid(), "nfs", 022);
  EXPECT_FALSE(list.IsPrefetchAllowedForCaller(context));
  TestOperationContext nfs_request;
  nfs_request.SetCaller(0, 0, child.pid(), "nfs", 022);
  nfs_request.MarkPidNotLocal();
  PrefetchIgnoreList fresh({"foo"});
  EXPECT_TRUE(fresh.IsPrefetchAllowedForCaller(nfs_request));
  EXPECT_FALSE(fresh.LookupCachedDecision(child.pid(), nullptr, nullptr));
}

class ClientIgnoreListTest : public VolumeHandleFixture {
 protected:
  void TearDown() override {
    ASSERT_TRUE(SetGlobalConstantFromString("ignore_for_file_prefetch", ""));
    VolumeHandleFixture::TearDown();
  }
};

TEST_F(ClientIgnoreListTest, TheClientBuildsAListOnlyFromANonEmptyConstant) {
  {
    ClientImplementation client(cluster_client_->factory(), &options_, 22);
    EXPECT_EQ(client.prefetch_ignore_list(), nullptr);
  }
  ASSERT_TRUE(SetGlobalConstantFromString("ignore_for_file_prefetch", "Foo,bar"));
  ClientImplementation client(cluster_client_->factory(), &options_, 22);
  ASSERT_NE(client.prefetch_ignore_list(), nullptr);
  EXPECT_FALSE(client.prefetch_ignore_list()->DecideAndCache(1, "foo"));
  EXPECT_TRUE(client.prefetch_ignore_list()->DecideAndCache(2, "baz"));
}

}  // namespace
}  // namespace norvane::testing
