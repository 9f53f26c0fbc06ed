/*
 * Checks what an operation context holds about its caller, what a clone takes over, how
 * interruption is reported and how a thread's current context is set and cleared. The contexts are
 * locals of each test, and Set stores a plain pointer to one, so Clear has to run before the
 * context goes out of scope. Interruption has two sources, the flag set by Cancel and the
 * callback, and either one is enough.
 */
#include "client/threads/operation_context.h"

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "pbrpc/RPC.pb.h"

namespace norvane {
namespace {

TEST(OperationContextTest, Defaults) {
  TestOperationContext ctx;
  EXPECT_EQ(ctx.GetUid(), -1);
  EXPECT_EQ(ctx.GetGid(), -1);
  EXPECT_EQ(ctx.GetPid(), 2147483647);
  EXPECT_EQ(ctx.GetLocalPid(), 2147483647);
  EXPECT_EQ(ctx.GetUmask(), 0);
  EXPECT_EQ(ctx.GetProcessName(), nullptr);
  EXPECT_FALSE(ctx.HasUserAndGroupNames());
  EXPECT_FALSE(ctx.IsInterrupted());
}

TEST(OperationContextTest, CallerAndLocalPid) {
  static const char kProcess[] = "dd";
  TestOperationContext ctx;
  ctx.SetCaller(1000, 100, 4711, kProcess, 18);
  EXPECT_EQ(ctx.GetUid(), 1000);
  EXPECT_EQ(ctx.GetGid(), 100);
  EXPECT_EQ(ctx.GetPid(), 4711);
  EXPECT_EQ(ctx.GetLocalPid(), 4711);
  EXPECT_EQ(ctx.GetUmask(), 18);
  // Both sides are char pointers, so this compares addresses and not text; the name has to outlive
  // the context, hence the static array.
  EXPECT_EQ(ctx.GetProcessName(), kProcess);  // referenced, not copied
  ctx.MarkPidNotLocal();
  // A pid marked as not local reads as the same value as one never set, while GetPid still reports
  // 4711.
  EXPECT_EQ(ctx.GetLocalPid(), 2147483647);
  EXPECT_EQ(ctx.GetPid(), 4711);
}

// A clone runs deferred work for the caller: it keeps the identity and the access key id (its
// requests go under the caller's key), and drops the umask (its work creates no file), the
// borrowed process name and the cancel flag.
TEST(OperationContextTest, CloneKeepsWhatDeferredWorkNeeds) {
  static const char kProcess[] = "cp";
  TestOperationContext ctx;
  ctx.SetCaller(1000, 100, 4711, kProcess, 18);
  ctx.SetClientName("10.0.0.7");
  ctx.SetVolumeName("vol");
  ctx.SetUserAndGroupNames("alice", "staff");
  ctx.SetAccessKeyId("AKID0001");
  // Captured by reference, so flipping it after the clone was made shows that the clone asks the
  // same callback; the variable must outlive both contexts.
  bool interrupt = false;
  ctx.SetInterruptCallback([&] { return interrupt; });
  ctx.Cancel();

  std::unique_ptr<OperationContext> clone(ctx.Clone());
  // The clone has to keep the concrete type, not just the base interface.
  ASSERT_NE(dynamic_cast<TestOperationContext*>(clone.get()), nullptr);
  EXPECT_EQ(clone->GetUid(), 1000);
  EXPECT_EQ(clone->GetGid(), 100);
  EXPECT_EQ(clone->GetPid(), 4711);
  EXPECT_EQ(clone->GetUmask(), 0);
  EXPECT_EQ(clone->GetAccessKeyId(), "AKID0001");
  EXPECT_EQ(clone->GetProcessName(), nullptr);
  EXPECT_EQ(clone->GetClientName(), "10.0.0.7");
  EXPECT_EQ(clone->GetVolumeName(), "vol");
  EXPECT_EQ(clone->GetUserName(), "alice");
  EXPECT_EQ(clone->GetGroupName(), "staff");
  EXPECT_EQ(clone->GetResolvedUserName(), "alice");
  EXPECT_TRUE(clone->HasUserAndGroupNames());
  EXPECT_FALSE(clone->IsInterrupted());  // not cancelled, and the callback says no
  interrupt = true;
  EXPECT_TRUE(clone->IsInterrupted());  // the callback travels with the copy
}

TEST(OperationContextTest, CancelIsSticky) {
  TestOperationContext ctx;
  ctx.SetInterruptCallback([] { return false; });
  EXPECT_FALSE(ctx.IsInterrupted());
  // Cancel returns whether the context was cancelled already: false the first time, true the
  // second. A callback that answers false does not undo it.
  EXPECT_FALSE(ctx.Cancel());
  EXPECT_TRUE(ctx.Cancel());
  EXPECT_TRUE(ctx.IsInterrupted());
}

TEST(OperationContextTest, CurrentContextIsPerThread) {
  TestOperationContext a;
  TestOperationContext b;
  // Relies on no context being left on the test's thread by earlier code.
  EXPECT_EQ(OperationContext::Get(), nullptr);
  EXPECT_FALSE(OperationContext::IsCurrentInterrupted());
  OperationContext::Set(&a);
  EXPECT_EQ(OperationContext::Get(), &a);
  std::thread other([&] {
    EXPECT_EQ(OperationContext::Get(), nullptr);
    EXPECT_FALSE(OperationContext::IsCurrentInterrupted());
  });
  other.join();
  a.Cancel();
  EXPECT_TRUE(OperationContext::IsCurrentInterrupted());
  // Set demands an empty slot, so the first context is cleared before the second is set.
  OperationContext::Clear();
  OperationContext::Clear();  // clearing twice is fine
  OperationContext::Set(&b);
  EXPECT_EQ(OperationContext::Get(), &b);
  OperationContext::Clear();
}

TEST(OperationContextTest, TestContextCredentials) {
  TestOperationContext ctx;
  ctx.SetUserAndGroupNames("alice", "staff");
  const pbrpc::UserCredentials credentials = ctx.GenerateUserCredentials();
  EXPECT_EQ(credentials.username(), "alice");
  // An assertion that stops the test, because the next line indexes the first group.
  ASSERT_EQ(credentials.groups_size(), 1);
  EXPECT_EQ(credentials.groups(0), "staff");
  EXPECT_EQ(ctx.ResolveUserName(), "alice");
  // Starts with one entry to show that the call neither clears the vector nor appends to it.
  std::vector<unsigned int> groups = {7};
  ctx.GetSupplementaryGroups(&groups);
  EXPECT_EQ(groups, std::vector<unsigned int>({7}));
}

TEST(OperationContextDeathTest, SettingASecondContextIsFatal) {
  TestOperationContext a;
  TestOperationContext b;
  // Both calls to Set happen in the child, so the parent thread's slot stays empty.
  EXPECT_DEATH(
      {
        OperationContext::Set(&a);
        OperationContext::Set(&b);
      },
      "Assertion has failed operation_context_ == nullptr");
}

}  // namespace
}  // namespace norvane
