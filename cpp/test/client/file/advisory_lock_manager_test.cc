#include "client/file/advisory_lock_manager.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/process.h"
#include "client/file/file_constants.h"
#include "client/io/lock_owner_id.h"
#include "client/threads/operation_context.h"
#include "client/threads/registered_timer.h"
#include "client/threads/request_deadline.h"
#include "data/STORAGESERVICE.pb.h"
#include "pbrpc/RPC.pb.h"
#include "test/client/log/log_capture.h"
#include "test/client/log/logged_messages.h"
#include "test/client/segment/segment_fixture.h"
#include "testing/child_process.h"
#include "testing/rpc_client_test_util.h"

namespace norvane {
namespace testing {
namespace {

constexpr uint32_t kSetLock = osd::StorageService::kSetLockProcId;
constexpr char kRenewTimer[] = "AdvisoryLockManager::ExecutePeriodicRenewal";
constexpr char kUuid[] = "uuid";
constexpr int64_t kStartMs = 1000000000;

SegmentSetup OneStripe() {
  SegmentSetup setup;
  setup.data_stripes = 1;
  return setup;
}

// Waits for what another thread (an RPC completion) brings about.
template <typename Condition>
bool WaitUntil(const Condition& condition) {
  for (int i = 0; i < 10000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// A lock manager of the file "vol:42" whose lock list lives at the storage double of stripe 0,
// reached through the stripe's own client, on a fake clock.
class AdvisoryLockManagerTest : public SegmentTest {
 protected:
  AdvisoryLockManagerTest() : SegmentTest(OneStripe()) {
    UseFakeClock();
    clock()->SetTimeMs(kStartMs);
    segment_ = MakeSegment();
    manager_ = NewManager();
  }
  ~AdvisoryLockManagerTest() override {
    OperationContext::Clear();
    manager_.reset();
    UseRealClock();
  }

  FakeClock* clock() { return static_cast<FakeClock*>(GetClock()); }
  std::unique_ptr<AdvisoryLockManager> NewManager() {
    auto manager = std::make_unique<AdvisoryLockManager>(kUuid, kSegmentFileId);
    manager->SetClient(segment_->GetLockingOsdClientForStripe(0), false);
    return manager;
  }
  size_t SetLockCalls() { return Requests(0, kSetLock).size(); }
  // A setLock answer whose list holds the exclusive lock of [offset, offset + length) of `owner`.
  osd::StorageServiceResponse GrantOf(uint64_t owner, int64_t offset = 0, int64_t length = 10) {
    osd::StorageServiceResponse answer;
    osd::Lock* lock = answer.mutable_set_lock_response()->add_locks();
    lock->set_owner_id(manager_->GetGlobalOwnerId(owner));
    lock->set_offset(offset);
    lock->set_length(length);
    lock->set_exclusive(true);
    return answer;
  }
  std::shared_ptr<RegisteredTimer> LastRenewTimer() {
    auto scheduled = timers_.Get(kRenewTimer);
    return scheduled.empty() ? nullptr : scheduled.back().timer;
  }
  int64_t LastRenewDelay() {
    auto scheduled = timers_.Get(kRenewTimer);
    return scheduled.empty() ? -1 : scheduled.back().delay_ms;
  }
  // Runs the planned renewal and waits until its answer was handled: a new plan, or (for a lost
  // lock list, which plans nothing) the lost mark.
  void RunRenewal() {
    std::shared_ptr<RegisteredTimer> timer = LastRenewTimer();
    ASSERT_NE(timer, nullptr);
    const size_t calls = SetLockCalls();
    const size_t plans = timers_.Get(kRenewTimer).size();
    RunTimerNow(timer.get());
    ASSERT_TRUE(WaitUntil([&] { return SetLockCalls() > calls; }));
    ASSERT_TRUE(WaitUntil([&] {
      return timers_.Get(kRenewTimer).size() > plans || manager_->AreLocksLost();
    }));
  }

  // Whether the file's next I/O fails for lost locks (with their text), under the I/O-error
  // policy.
  bool IoFailsForLostLocks() {
    try {
      HandleLostLocks(manager_.get(), kLostLockIoError, kSegmentFileId);
      return false;
    } catch (const NorvaneException& e) {
      EXPECT_EQ(std::string(e.what()), "Lost lock for file vol:42");
      return true;
    }
  }

  StripedSegment* segment_ = nullptr;
  std::unique_ptr<AdvisoryLockManager> manager_;
};

TEST_F(AdvisoryLockManagerTest, LocalTableFindsConflictsAndAnswersRepeatsWithoutRequests) {
  ForgetRequests();
  ASSERT_NE(manager_->SetLock(1, 0, 100, false, false), nullptr);
  ASSERT_NE(manager_->SetLock(2, 0, 100, false, false), nullptr);  // two readers coexist
  EXPECT_EQ(SetLockCalls(), 2u);
  EXPECT_EQ(manager_->GetNumberOfLocks(), 2);

  std::unique_ptr<osd::Lock> again = manager_->SetLock(1, 0, 100, false, false);
  EXPECT_EQ(again->owner_id(), manager_->GetGlobalOwnerId(1));
  EXPECT_EQ(SetLockCalls(), 2u);

  const uint64_t conflicts = clientLocksLocalLockConflicts.Get();
  try {
    manager_->SetLock(3, 50, 10, true, false);
    ADD_FAILURE() << "no conflict";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EAGAIN);
    EXPECT_STREQ(e.what(), "local lock conflict");
  }
  EXPECT_EQ(SetLockCalls(), 2u);
  EXPECT_EQ(clientLocksLocalLockConflicts.Get(), conflicts + 1);
  EXPECT_FALSE(manager_->HasLocksOfOwner("3"));

  // Length 0 means to the end of the file, for the lock and for its unlock.
  ASSERT_NE(manager_->SetLock(4, 200, 0, true, false), nullptr);
  EXPECT_EQ(manager_->GetLocksOfOwner("4").at(0).length(), -1);
  manager_->UnlockRange(4, 200, 0, true);
  EXPECT_FALSE(manager_->HasLocksOfOwner("4"));
  // An owner without locks sends nothing.
  const size_t unlocks = Requests(0, osd::StorageService::kUnlockProcId).size();
  manager_->UnlockRange(9, 0, 10, false);
  EXPECT_EQ(Requests(0, osd::StorageService::kUnlockProcId).size(), unlocks);
}

TEST_F(AdvisoryLockManagerTest, OwnerIdsParseAndPrint) {
  EXPECT_EQ(manager_->GetGlobalOwnerId(123), std::string(kUuid) + "/" +
                                                 std::to_string(getpid()) + ":123");
  EXPECT_EQ(AdvisoryLockManager::GetLocalOwnerId("f", "uuid/77:123"), 123u);
  EXPECT_EQ(AdvisoryLockManager::GetLocalOwnerId("f", "uuid:123"), 123u);
  EXPECT_THROW(AdvisoryLockManager::GetLocalOwnerId("f", "uuid/77:abc"), NorvaneException);
  EXPECT_THROW(AdvisoryLockManager::GetLocalOwnerId("f", "uuid/77"), NorvaneException);
  EXPECT_EQ(FormatLockOwner("uuid/77:123"), "lock: {client: uuid, owner: 123, pid: 77}");
  EXPECT_EQ(FormatLockOwner("uuid:123"), "lock: {client: uuid, owner: 123, pid: NA}");
  EXPECT_EQ(FormatLockOwner("uuid"), "uuid");
}

TEST_F(AdvisoryLockManagerTest, PartiallyLockedEdgeBlocks) {
  ASSERT_NE(manager_->SetLock(5, 2000, 100, false, false), nullptr);
  EXPECT_TRUE(manager_->CheckIfBlockIsPartiallyLocked(100, 4901, 4096));
  EXPECT_FALSE(manager_->CheckIfBlockIsPartiallyLocked(4096, 4096, 4096));

  std::unique_ptr<AdvisoryLockManager> other = NewManager();
  ASSERT_NE(other->SetLock(6, 4100, 0, false, false), nullptr);
  EXPECT_FALSE(other->CheckIfBlockIsPartiallyLocked(100, 4901, 4096));
  EXPECT_FALSE(other->CheckIfBlockIsPartiallyLocked(4096, 4096, 4096));
  other->ReleaseAllLocksWithoutRetry();
}

TEST_F(AdvisoryLockManagerTest, RenewalIsPlannedTwentySecondsBeforeTheEarliestTimeout) {
  ASSERT_NE(manager_->SetLock(1, 0, 10, true, false), nullptr);
  const int64_t timeout = manager_->GetLockTimeoutOfOwner("1");
  EXPECT_EQ(timeout, kStartMs + 30000);
  EXPECT_EQ(LastRenewDelay(), timeout - 20000 - kStartMs);
  const size_t plans = timers_.Get(kRenewTimer).size();
  // A later timeout leaves the plan as it is.
  clock()->SetTimeMs(kStartMs + 1000);
  ASSERT_NE(manager_->SetLock(2, 100, 10, true, false), nullptr);
  EXPECT_EQ(timers_.Get(kRenewTimer).size(), plans);

  // The renewal refreshes both owners in one request.
  clock()->SetTimeMs(kStartMs + 10000);
  ForgetRequests();
  RunRenewal();
  const auto renewals = Requests(0, kSetLock);
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_TRUE(renewals[0].set_lock_request().is_lock_renew());
  EXPECT_EQ(renewals[0].set_lock_request().lock_size(), 2);
  EXPECT_EQ(manager_->GetLockTimeoutOfOwner("1"), kStartMs + 40000);
  EXPECT_EQ(manager_->GetLockTimeoutOfOwner("2"), kStartMs + 40000);
  EXPECT_EQ(LastRenewDelay(), 10000);
  HandleLostLocks(manager_.get(), kLostLockIoError, kSegmentFileId);
}

// A lease that leaves less than the 20 s lead is renewed after a third of what is left, and
// never sooner than a second from now: a service that grants short leases (or answers with a
// timeout that passed) gets a few renewals per lease, not a loop of them.
TEST_F(AdvisoryLockManagerTest, RenewalsArePlannedAtAFractionOfTheLeaseLeftAndNeverInALoop) {
  struct Case {
    const char* name;
    int64_t lease_ms;
    int64_t delay_ms;
  };
  const std::vector<Case> cases = {
      {"a minute", 60000, 40000}, {"30 s", 30000, 10000}, {"6 s", 6000, 2000},
      {"1.5 s", 1500, 1000},      {"passed", -5000, 1000},
  };
  auto grant = [this](int64_t timeout_ms) {
    osd::StorageServiceResponse answer = GrantOf(1);
    answer.mutable_set_lock_response()->set_lock_timeout_timestamp_ms(timeout_ms);
    DoubleOf(0).Script({kSetLock, "", StorageFault::kAnswer, Response::Success(answer), 1});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandleLostLocks(manager_.get(), kLostLockIoError, kSegmentFileId);
    manager_ = NewManager();
    clock()->SetTimeMs(kStartMs);
    grant(kStartMs + c.lease_ms);
    ASSERT_NE(manager_->SetLock(1, 0, 10, true, false), nullptr);
    EXPECT_EQ(LastRenewDelay(), c.delay_ms);
  }
  // The renewals of a service that keeps granting 6 s follow one another 2 s apart.
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    clock()->SetTimeMs(kStartMs + 1000 * i);
    grant(kStartMs + 1000 * i + 6000);
    RunRenewal();
    EXPECT_EQ(LastRenewDelay(), 2000);
  }
  HandleLostLocks(manager_.get(), kLostLockIoError, kSegmentFileId);
}

TEST_F(AdvisoryLockManagerTest, ATimeoutFarAheadPlansTheRenewalWithinADay) {
  // A storage service whose clock runs two days ahead grants locks that far ahead.
  DoubleOf(0).SetTimeOffsetMs(int64_t{48} * 3600 * 1000);
  ASSERT_NE(manager_->SetLock(1, 0, 10, true, false), nullptr);
  EXPECT_GT(LastRenewDelay(), 0);
  EXPECT_LT(LastRenewDelay(), int64_t{24} * 3600 * 1000);
}

TEST_F(AdvisoryLockManagerTest, LostLockListFailsEveryLaterIo) {
  ASSERT_NE(manager_->SetLock(1, 0, 10, true, false), nullptr);
  // The renewal comes too late: the storage service dropped the locks and answers LOST_LOCK.
  clock()->SetTimeMs(kStartMs + 31000);
  RunRenewal();
  ASSERT_TRUE(WaitUntil([&] { return manager_->AreLocksLost(); }));
  const uint64_t lost = clientLocksLostLocks.Get();
  for (int io = 0; io < 2; ++io) {
    try {
      HandleLostLocks(manager_.get(), kLostLockIoError, kSegmentFileId);
      ADD_FAILURE() << "no failure";
    } catch (const NorvaneException& e) {
      EXPECT_EQ(std::string(e.what()), "Lost lock for file vol:42");
    }
  }
  EXPECT_EQ(clientLocksLostLocks.Get(), lost + 2);
  EXPECT_THROW(HandleLostLocks(manager_.get(), 7, kSegmentFileId), NorvaneException);

  // Blocked I/O stays blocked until its operation is interrupted.
  int checks = 0;
  TestOperationContext context;
  context.SetInterruptCallback([&] { return ++checks >= 3; });
  OperationContext::Set(&context);
  try {
    HandleLostLocks(manager_.get(), kLostLockBlockIo, kSegmentFileId);
    ADD_FAILURE() << "not interrupted";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EINTR);
    EXPECT_EQ(std::string(e.what()), "Operation interrupted vol:42");
  }
  EXPECT_EQ(checks, 3);
  OperationContext::Clear();
}

// A lock list that is lost holds nothing at the storage service for this client: its unlocks are
// sent (a service that still holds a lock lets it go at once) and succeed whatever the service
// answers, and the locks leave the table.
TEST_F(AdvisoryLockManagerTest, UnlocksOfALostLockListSucceedWhateverTheServiceAnswers) {
  ASSERT_NE(manager_->SetLock(1, 0, 10, true, false), nullptr);
  ASSERT_NE(manager_->SetLock(2, 20, 10, true, false), nullptr);
  clock()->SetTimeMs(kStartMs + 31000);
  RunRenewal();
  ASSERT_TRUE(WaitUntil([&] { return manager_->AreLocksLost(); }));
  DoubleOf(0).Script({osd::StorageService::kUnlockProcId, "", StorageFault::kAnswer,
                      ErrnoResponse(pbrpc::POSIX_ERROR_EIO, "disk gone"), 2});
  ForgetRequests();
  EXPECT_NO_THROW(manager_->UnlockRange(1, 0, 10, true));
  EXPECT_NO_THROW(manager_->ReleaseLocksOfOwner(2));
  EXPECT_EQ(Requests(0, osd::StorageService::kUnlockProcId).size(), 2u);
  EXPECT_EQ(manager_->GetNumberOfLocks(), 0);
}

TEST_F(AdvisoryLockManagerTest, KillPolicySignalsOnlyAKnownApplicationProcess) {
  ASSERT_NE(manager_->SetLock(1, 0, 10, true, false), nullptr);
  clock()->SetTimeMs(kStartMs + 31000);
  RunRenewal();
  ASSERT_TRUE(WaitUntil([&] { return manager_->AreLocksLost(); }));

  // No operation context: nothing to kill, the I/O still fails.
  EXPECT_THROW(HandleLostLocks(manager_.get(), kLostLockKillApplication, kSegmentFileId),
               NorvaneException);

  // Pids that name a group, every process, init, an unknown caller or this process.
  for (int32_t pid : {0, -1, -7, 1, OperationContext::kNoPid, static_cast<int32_t>(getpid())}) {
    TestOperationContext context;
    context.SetCaller(0, 0, pid, nullptr, -1);
    OperationContext::Set(&context);
    EXPECT_THROW(HandleLostLocks(manager_.get(), kLostLockKillApplication, kSegmentFileId),
                 NorvaneException)
        << pid;
    OperationContext::Clear();
  }

  ChildProcess child("lock_holder", {});
  TestOperationContext context;
  context.SetCaller(0, 0, child.pid(), nullptr, -1);
  OperationContext::Set(&context);
  EXPECT_THROW(HandleLostLocks(manager_.get(), kLostLockKillApplication, kSegmentFileId),
               NorvaneException);
  OperationContext::Clear();
  int status = 0;
  ASSERT_EQ(waitpid(child.pid(), &status, 0), child.pid());
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST_F(AdvisoryLockManagerTest, BadAnswersOfTheStorageServiceDoNotEndTheClient) {
  // A lock list whose owner id has no local owner: skipped, and without our owner's lock the
  // answer is no grant.
  DoubleOf(0).Script({kSetLock, "", StorageFault::kUnparsableLockOwner, {}, 1});
  EXPECT_THROW(manager_->SetLock(1, 0, 10, true, false), PosixErrorException);
  EXPECT_FALSE(manager_->HasLocksOfOwner("1"));

  // A grant without timeout holds for 30 s from now.
  osd::StorageServiceResponse granted = GrantOf(2);
  DoubleOf(0).Script({kSetLock, "", StorageFault::kAnswer, Response::Success(granted), 1});
  ASSERT_NE(manager_->SetLock(2, 0, 10, true, false), nullptr);
  EXPECT_EQ(manager_->GetLockTimeoutOfOwner("2"), kStartMs + 30000);

  // A renewal whose timeout is not above the renewal lead is treated the same way.
  granted.mutable_set_lock_response()->set_lock_timeout_timestamp_ms(5000);
  DoubleOf(0).Script({kSetLock, "", StorageFault::kAnswer, Response::Success(granted), 1});
  clock()->SetTimeMs(kStartMs + 10000);
  RunRenewal();
  ASSERT_TRUE(WaitUntil([&] { return manager_->GetLockTimeoutOfOwner("2") == kStartMs + 40000; }));
  EXPECT_EQ(LastRenewDelay(), 10000);
}

// A setLock answer is a grant only when its list holds the lock asked for under our owner;
// any other answer is refused with EIO and logged, and leaves nothing in the table (a lock the
// table does not hold is never renewed, and another owner gets its range after the lease).
TEST_F(AdvisoryLockManagerTest, AnAnswerThatDoesNotGrantOurOwnersLockIsRefused) {
  const std::string ours = manager_->GetGlobalOwnerId(1);
  struct Case {
    const char* name;
    std::function<void(osd::Lock*)> change;  // null: a list without any lock
  };
  const std::vector<Case> cases = {
      {"another owner of this client",
       [this](osd::Lock* l) { l->set_owner_id(manager_->GetGlobalOwnerId(7)); }},
      {"another client", [&](osd::Lock* l) { l->set_owner_id("other" + ours); }},
      {"a part of the range", [](osd::Lock* l) { l->set_length(5); }},
      {"a shared lock for an exclusive one", [](osd::Lock* l) { l->set_exclusive(false); }},
      {"another namespace", [](osd::Lock* l) { l->set_lock_namespace(osd::Lock::IMPLICIT); }},
      {"no lock", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    osd::StorageServiceResponse answer = GrantOf(1);
    answer.mutable_set_lock_response()->set_lock_timeout_timestamp_ms(kStartMs + 30000);
    if (c.change != nullptr) {
      c.change(answer.mutable_set_lock_response()->mutable_locks(0));
    } else {
      answer.mutable_set_lock_response()->clear_locks();
    }
    DoubleOf(0).Script({kSetLock, "", StorageFault::kAnswer, Response::Success(answer), 1});
    LoggedMessages logged;
    try {
      manager_->SetLock(1, 0, 10, true, false);
      ADD_FAILURE() << "reported as granted";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EIO);
    }
    EXPECT_FALSE(manager_->HasLocksOfOwner("1"));
    EXPECT_EQ(manager_->GetNumberOfLocks(), 0);
    bool reported = false;
    for (const std::string& line : logged.Get()) {
      reported = reported || line.find("does not grant") != std::string::npos;
    }
    EXPECT_TRUE(reported);
  }
  // Two locks of ours that meet cover the range between them; a sound grant is kept.
  osd::StorageServiceResponse answer = GrantOf(1, 0, 4);
  answer.mutable_set_lock_response()->set_lock_timeout_timestamp_ms(kStartMs + 30000);
  *answer.mutable_set_lock_response()->add_locks() = GrantOf(1, 4, 6).set_lock_response().locks(0);
  DoubleOf(0).Script({kSetLock, "", StorageFault::kAnswer, Response::Success(answer), 1});
  ASSERT_NE(manager_->SetLock(1, 0, 10, true, false), nullptr);
  EXPECT_EQ(manager_->GetNumberOfLocks(), 2);
  HandleLostLocks(manager_.get(), kLostLockIoError, kSegmentFileId);
}

// A gateway that crashed leaves its locks at the storage service until their lifetime ends; its
// next process (the same client UUID, another process id, of a process that is gone) takes them
// over when a request meets them, as an NFS client that reclaims its lock after the restart
// needs. A lock of any other holder still refuses the request.
TEST_F(AdvisoryLockManagerTest, ALockLeftByAnEarlierProcessOfThisClientGivesWayAndNoOtherDoes) {
  // Above the largest process id the kernel hands out (2^22): no process has it.
  const std::string gone_pid = "4194305";
  const std::string running_pid = std::to_string(getppid());
  struct Case {
    const char* name;
    std::string owner_id;
    bool released;
  };
  const std::vector<Case> cases = {
      {"an earlier process of this client", std::string(kUuid) + "/" + gone_pid + ":7", true},
      {"another process of this client that runs", std::string(kUuid) + "/" + running_pid + ":7",
       false},
      {"another client", std::string("other/") + gone_pid + ":7", false},
      {"another owner of this process", manager_->GetGlobalOwnerId(7), false},
      {"an id without a process id", std::string(kUuid) + ":7", false},
      {"a process id that is no number", std::string(kUuid) + "/x" + gone_pid + ":7", false},
      {"a process id beyond any", std::string(kUuid) + "/99999999999:7", false},
  };
  for (const Case& c : cases) {
    // A waiting request (F_SETLKW) takes the lock over too; one that does not give way would
    // hold a waiting request for the held lock's lifetime.
    for (const bool wait : c.released ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
      SCOPED_TRACE(std::string(c.name) + (wait ? ", waiting" : ""));
      osd::Lock held;
      held.set_owner_id(c.owner_id);
      held.set_offset(0);
      held.set_length(100);
      held.set_exclusive(true);
      held.set_lock_namespace(osd::Lock::POSIX);
      DoubleOf(0).HoldLock(StripeFileId(0), held, 60000);
      ForgetRequests();
      LoggedMessages logged;
      bool granted = false;
      try {
        granted = manager_->SetLock(1, 10, 10, true, wait) != nullptr;
      } catch (const PosixErrorException& e) {
        EXPECT_EQ(e.GetErrno(), EAGAIN) << e.what();
      }
      EXPECT_EQ(granted, c.released);
      EXPECT_EQ(manager_->HasLocksOfOwner("1"), c.released);
      EXPECT_EQ(Requests(0, osd::StorageService::kUnlockProcId).size(), c.released ? 1u : 0u);
      bool reported = false;
      for (const std::string& line : logged.Get()) {
        reported =
            reported || line.find("an earlier process of this client left it") != std::string::npos;
      }
      EXPECT_EQ(reported, c.released);
      // The lock asked for is the owner's; the held one, when it stayed, lapses for the next
      // case.
      if (granted) manager_->UnlockRange(1, 10, 10, true);
      DoubleOf(0).HoldLock(StripeFileId(0), held, -1);
    }
  }
}

// The storage service lists the locks of every client and process of the file: the table keeps
// and the renewal sends only this process's. Another process of the same client UUID (a second
// gateway of the machine) may hold locks of the same owner number, and of the implicit owner;
// they stay its own.
TEST_F(AdvisoryLockManagerTest, TheLocksOfAnotherProcessOfThisClientStayItsOwn) {
  const std::string other_process = std::string(kUuid) + "/" + std::to_string(getppid()) + ":";
  for (const char* owner : {"1", kImplicitLockLocalOwner}) {
    osd::Lock held;
    held.set_owner_id(other_process + owner);
    held.set_offset(1000);
    held.set_length(100);
    held.set_exclusive(true);
    held.set_lock_namespace(owner == std::string("1") ? osd::Lock::POSIX : osd::Lock::IMPLICIT);
    DoubleOf(0).HoldLock(StripeFileId(0), held, 60000);
  }
  ASSERT_NE(manager_->SetLock(1, 0, 10, true, false), nullptr);
  ASSERT_NE(manager_->SetImplicitLock(0, 10, true, false), nullptr);
  for (const char* owner : {"1", kImplicitLockLocalOwner}) {
    SCOPED_TRACE(owner);
    const std::vector<osd::Lock> locks = manager_->GetLocksOfOwner(owner);
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].owner_id(), manager_->GetGlobalOwnerId(std::string_view(owner)));
  }
  ForgetRequests();
  RunRenewal();
  const auto renewals = Requests(0, kSetLock);
  ASSERT_EQ(renewals.size(), 1u);
  for (const osd::Lock& sent : renewals[0].set_lock_request().lock()) {
    EXPECT_NE(sent.owner_id().rfind(other_process, 0), 0u) << sent.owner_id();
  }
  EXPECT_EQ(manager_->GetNumberOfLocks(), 2);
  manager_->ReleaseAllLocksWithoutRetry();
  const auto unlocks = Requests(0, osd::StorageService::kUnlockProcId);
  EXPECT_EQ(unlocks.size(), 2u);
}

// A range whose end passes the largest offset is never sent as it came (the storage service
// cannot address its end): set, tested and unlocked, it runs to the end of the file, which covers
// every byte a file can have; a range that ends at the largest offset is sent unchanged.
TEST_F(AdvisoryLockManagerTest, ARangePastTheLargestOffsetRunsToTheEndOfTheFile) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t offset;
    int64_t length;
    int64_t sent;
  };
  const Case cases[] = {
      {kMax - 1, 2, -1}, {kMax - 1, kMax, -1}, {1, kMax, -1}, {kMax - 10, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length);
    ForgetRequests();
    std::unique_ptr<osd::Lock> granted = manager_->SetLock(1, c.offset, c.length, true, false);
    ASSERT_NE(granted, nullptr);
    EXPECT_EQ(granted->length(), c.sent);
    const auto set = Requests(0, kSetLock);
    ASSERT_FALSE(set.empty());
    EXPECT_EQ(set.back().set_lock_request().lock(0).length(), c.sent);
    // Another owner's test of the range meets the lock.
    std::unique_ptr<osd::Lock> found =
        manager_->CheckLock(2, c.offset, c.length, true, false, false, false, osd::Lock::POSIX);
    EXPECT_EQ(found->owner_id(), manager_->GetGlobalOwnerId(uint64_t{1}));
    manager_->UnlockRange(1, c.offset, c.length, true);
    const auto unlocks = Requests(0, osd::StorageService::kUnlockProcId);
    ASSERT_EQ(unlocks.size(), 1u);
    EXPECT_EQ(unlocks[0].unlock_request().lock().length(), c.sent);
    EXPECT_EQ(manager_->GetNumberOfLocks(), 0);
    // A test of another owner reaches the service with the same range.
    manager_->CheckLock(2, c.offset, c.length, true, false, false, false, osd::Lock::POSIX);
    const auto checks = Requests(0, osd::StorageService::kCheckLockProcId);
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks.back().check_lock_request().lock().length(), c.sent);
  }
}

// The largest offset is the last byte a range can name, and a range to the end of the file
// includes it: a lock of that byte conflicts with every range that reaches it, among this
// client's owners (found in the table, nothing sent) and at the storage service for another
// client alike; a whole-file unlock of its owner takes it away with the owner's other locks, from
// the table and from the service.
TEST_F(AdvisoryLockManagerTest, TheLastByteIsLockedAndAWholeFileUnlockFreesIt) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int64_t offset;
    int64_t length;
    bool conflicts;
  };
  const Case cases[] = {
      {"the last byte", kMax, 1, true},
      {"the whole file", 0, 0, true},
      {"a range to the end", kMax - 10, 0, true},
      {"a range past the end", 10, kMax, true},
      {"the bytes before it", 0, kMax, false},
  };
  ASSERT_NE(manager_->SetLock(1, kMax, 1, true, false), nullptr);
  auto other_client = std::make_unique<AdvisoryLockManager>("other", kSegmentFileId);
  other_client->SetClient(segment_->GetLockingOsdClientForStripe(0), false);
  const auto refused = [](const std::function<void()>& lock) {
    try {
      lock();
      return false;
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EAGAIN) << e.what();
      return true;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t calls = SetLockCalls();
    EXPECT_EQ(refused([&] { manager_->SetLock(2, c.offset, c.length, true, false); }),
              c.conflicts);
    if (c.conflicts) {
      EXPECT_EQ(SetLockCalls(), calls) << "a conflict among this client's owners is found locally";
    } else {
      manager_->UnlockRange(2, c.offset, c.length, true);
    }
    std::unique_ptr<osd::Lock> found =
        manager_->CheckLock(2, c.offset, c.length, true, false, false, false, osd::Lock::POSIX);
    EXPECT_EQ(found->owner_id() == manager_->GetGlobalOwnerId(uint64_t{1}), c.conflicts);
    EXPECT_EQ(refused([&] { other_client->SetLock(3, c.offset, c.length, true, false); }),
              c.conflicts);
    other_client->UnlockRange(3, c.offset, c.length, true);
  }
  ASSERT_NE(manager_->SetLock(1, 10, 10, true, false), nullptr);
  ASSERT_NE(manager_->SetLock(1, 100, 0, false, false), nullptr);
  manager_->UnlockRange(1, 0, 0, true);
  EXPECT_FALSE(manager_->HasLocksOfOwner("1"));
  EXPECT_NE(other_client->SetLock(3, kMax, 1, true, false), nullptr);
  other_client->ReleaseAllLocksWithoutRetry();
}

// An unlock of part of a lock leaves the rest held at the storage device, whether the device
// splits the lock (as POSIX does) or takes away every lock of the owner that shares a byte with
// the range, whole: another client is refused the rest and granted the unlocked bytes, and the
// table (which the renewal sends) holds the rest.
TEST_F(AdvisoryLockManagerTest, AnUnlockOfPartOfALockLeavesTheRestHeldWhateverTheDeviceDoes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Piece {
    int64_t offset;
    int64_t length;
    bool operator==(const Piece&) const = default;
  };
  struct Case {
    const char* name;
    Piece held;
    Piece unlocked;
    std::vector<Piece> rest;
  };
  const Case cases[] = {
      {"a range inside", {0, 4096}, {1000, 10}, {{0, 1000}, {1010, 3086}}},
      {"the second half", {0, 4096}, {2048, 2048}, {{0, 2048}}},
      {"the first bytes", {0, 4096}, {0, 100}, {{100, 3996}}},
      {"the whole file but its first bytes", {0, 0}, {4096, 0}, {{0, 4096}}},
      {"the largest offset", {kMax - 1, 2}, {kMax, 1}, {{kMax - 1, 1}}},
  };
  auto other_client = std::make_unique<AdvisoryLockManager>("other", kSegmentFileId);
  other_client->SetClient(segment_->GetLockingOsdClientForStripe(0), false);
  const auto refused = [&](const Piece& piece) {
    try {
      other_client->SetLock(3, piece.offset, piece.length, false, false);
      other_client->UnlockRange(3, piece.offset, piece.length, false);
      return false;
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EAGAIN) << e.what();
      return true;
    }
  };
  for (const bool splits : {false, true}) {
    DoubleOf(0).SetUnlockSplitsLocks(splits);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (splits ? ", a device that splits locks" : ""));
      ASSERT_NE(manager_->SetLock(1, c.held.offset, c.held.length, true, false), nullptr);
      manager_->UnlockRange(1, c.unlocked.offset, c.unlocked.length, true);
      for (const Piece& piece : c.rest) {
        EXPECT_TRUE(refused(piece)) << "bytes " << piece.offset << "+" << piece.length;
        std::unique_ptr<osd::Lock> found = other_client->CheckLock(
            3, piece.offset, piece.length, false, false, false, false, osd::Lock::POSIX);
        EXPECT_EQ(found->owner_id(), manager_->GetGlobalOwnerId(uint64_t{1}));
      }
      EXPECT_FALSE(refused(c.unlocked)) << "the unlocked bytes";
      std::vector<Piece> table;
      for (const osd::Lock& lock : manager_->GetLocksOfOwner("1")) {
        table.push_back({lock.offset(), lock.length()});
      }
      std::sort(table.begin(), table.end(),
                [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
      EXPECT_EQ(table, c.rest);
      manager_->UnlockRange(1, 0, 0, true);
      EXPECT_FALSE(refused(c.held)) << "after the whole file was unlocked";
    }
  }

  // A device that took the rest into the lock it held took it away with the range: the answer
  // of the unlock leaves the rest out, and it is locked again.
  DoubleOf(0).SetUnlockSplitsLocks(false);
  ASSERT_NE(manager_->SetLock(1, 0, 4096, true, false), nullptr);
  osd::StorageServiceResponse nothing_left;
  nothing_left.mutable_unlock_response();
  DoubleOf(0).Script({osd::StorageService::kUnlockProcId, "", StorageFault::kAnswer,
                      Response::Success(nothing_left), 1});
  ForgetRequests();
  manager_->UnlockRange(1, 1000, 10, true);
  const std::vector<osd::StorageServiceRequest> sets = Requests(0, kSetLock);
  ASSERT_EQ(sets.size(), 2u) << "the rest locked before the unlock and again after it";
  EXPECT_EQ(sets[0].set_lock_request().lock_size(), 2);
  EXPECT_EQ(sets[1].set_lock_request().lock_size(), 2);
  manager_->ReleaseAllLocksWithoutRetry();
  other_client->ReleaseAllLocksWithoutRetry();
}

TEST_F(AdvisoryLockManagerTest, ClientScopeLocksCoverTheWholeFileAndNeverReachTheService) {
  manager_->SetClient(segment_->GetLockingOsdClientForStripe(0), /*client_lock_scope=*/true);
  ForgetRequests();
  std::unique_ptr<osd::Lock> lock = manager_->SetLock(1, 10, 10, false, false);
  EXPECT_EQ(lock->offset(), 0);
  EXPECT_EQ(lock->length(), -1);
  ASSERT_NE(manager_->SetLock(2, 5000, 1, false, false), nullptr);  // readers share
  EXPECT_THROW(manager_->SetLock(3, 9000, 1, true, false), PosixErrorException);
  // An unlock of any range frees all of the owner's locks.
  manager_->UnlockRange(1, 500, 1, false);
  manager_->UnlockRange(2, 0, 0, false);
  ASSERT_NE(manager_->SetLock(3, 9000, 1, true, false), nullptr);
  manager_->ReleaseAllLocks(0);
  EXPECT_EQ(manager_->GetNumberOfLocks(), 0);
  EXPECT_TRUE(Requests(0, kSetLock).empty());
  EXPECT_TRUE(Requests(0, osd::StorageService::kUnlockProcId).empty());
  EXPECT_EQ(LastRenewTimer(), nullptr);
}

TEST_F(AdvisoryLockManagerTest, ReleaseEmptiesTheTableEvenWhenEveryUnlockFails) {
  ASSERT_NE(manager_->SetLock(1, 0, 10, true, false), nullptr);
  ASSERT_NE(manager_->SetLock(2, 20, 10, true, false), nullptr);
  DoubleOf(0).Script({osd::StorageService::kUnlockProcId, "", StorageFault::kAnswer,
                      ErrnoResponse(pbrpc::POSIX_ERROR_EIO, "disk gone"), 0});
  ForgetRequests();
  manager_->CloseAndReleaseAllLocks();
  EXPECT_EQ(Requests(0, osd::StorageService::kUnlockProcId).size(), 2u);
  EXPECT_EQ(manager_->GetNumberOfLocks(), 0);

  // With an empty table the timer run sends nothing and plans nothing.
  const size_t plans = timers_.Get(kRenewTimer).size();
  manager_->ExecutePeriodicRenewal();
  EXPECT_TRUE(Requests(0, kSetLock).empty());
  EXPECT_EQ(timers_.Get(kRenewTimer).size(), plans);
}

// An unlock that the storage service answers with "no such file" (the file was removed) has
// nothing to unlock there: it succeeds and the lock leaves the table; any other failure is the
// caller's to hear, the channel's own failure to resolve its target (ENTITY_NOT_FOUND, with which
// the call reached no device) among them.
TEST_F(AdvisoryLockManagerTest, AnUnlockOfAFileTheServiceDoesNotKnowSucceeds) {
  struct {
    const char* name;
    Response answer;
    bool throws;
  } cases[] = {
      {"no such file", ErrnoResponse(pbrpc::POSIX_ERROR_ENOENT, "file unknown"), false},
      {"I/O error", ErrnoResponse(pbrpc::POSIX_ERROR_EIO, "file unknown"), true},
      {"target not resolved",
       Response::Error(pbrpc::ENTITY_NOT_FOUND,
                       "Could not resolve target: storage_device:1. All channel targets are "
                       "permanently unresolvable."),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(manager_->SetLock(1, 0, 10, true, false), nullptr);
    DoubleOf(0).Script({osd::StorageService::kUnlockProcId, "", StorageFault::kAnswer, c.answer,
                        1});
    if (c.throws) {
      EXPECT_THROW(manager_->UnlockRange(1, 0, 10, true), NorvaneException);
    } else {
      EXPECT_NO_THROW(manager_->UnlockRange(1, 0, 10, true));
    }
    EXPECT_EQ(manager_->GetNumberOfLocks(), 0);
  }
}

TEST_F(AdvisoryLockManagerTest, TransferSendsTheWholeListToTheNewClientAndQueriesReadIt) {
  ASSERT_NE(manager_->SetLock(1, 0, 10, true, false), nullptr);
  ASSERT_NE(manager_->SetLock(2, 20, 10, false, false), nullptr);
  ForgetRequests();
  manager_->TransferLocks(segment_->GetLockingOsdClientForStripe(0));
  const auto transfers = Requests(0, kSetLock);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].set_lock_request().lock_size(), 2);
  EXPECT_TRUE(transfers[0].set_lock_request().has_is_lock_renew());
  EXPECT_FALSE(transfers[0].set_lock_request().is_lock_renew());
  EXPECT_FALSE(transfers[0].set_lock_request().wait_for_lock());
  EXPECT_EQ(manager_->GetLockListFromService().size(), 2u);
  EXPECT_EQ(manager_->GetNumberOfLocks(), 2);
}

// A service that answers renewals with errors at once gets no loop of them: each failure waits
// twice as long as the one before (from a second, up to 32 s), and while a lease lasts at most half
// of what is left of it, so that the tries go on within the lease. A success starts over.
TEST_F(AdvisoryLockManagerTest, FailedRenewalsBackOffWithinTheLeaseAndLogOncePerDistinctError) {
  CapturingHook& log = CapturingHook::Installed();
  ASSERT_NE(manager_->SetLock(1, 0, 10, true, false), nullptr);
  ASSERT_EQ(manager_->GetLockTimeoutOfOwner("1"), kStartMs + 30000);
  const uint64_t conflicts = clientLocksRenewFailedDueConflict.Get();
  const uint64_t rpc_errors = clientLocksRenewFailedDueRpcError.Get();
  const size_t mark = log.Mark();
  enum Answer { kConflict, kRpcError, kGrant };
  struct Step {
    int64_t at_ms;  // since kStartMs
    Answer answer;
    int64_t next_delay_ms;
  };
  const std::vector<Step> steps = {
      // 20 s of the lease are left: the delay doubles from a second.
      {10000, kConflict, 1000},
      {10000, kConflict, 2000},
      {10000, kRpcError, 4000},
      // A success plans the next renewal 20 s before the new timeout (kStartMs + 40000) and
      // starts the back-off over.
      {10000, kGrant, 10000},
      {10000, kRpcError, 1000},
      {10000, kRpcError, 2000},
      // 3 s of the lease are left: half of them.
      {37000, kRpcError, 1500},
      // The lease has passed: the back-off alone, up to its longest delay.
      {41000, kRpcError, 8000},
      {41000, kRpcError, 16000},
      {41000, kRpcError, 32000},
      {41000, kRpcError, 32000},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(i);
    clock()->SetTimeMs(kStartMs + step.at_ms);
    if (step.answer != kGrant) {
      DoubleOf(0).Script({kSetLock, "", StorageFault::kAnswer,
                          ErrnoResponse(step.answer == kConflict ? pbrpc::POSIX_ERROR_EAGAIN
                                                                 : pbrpc::POSIX_ERROR_EIO,
                                        "refused"),
                          1});
    }
    RunRenewal();
    EXPECT_EQ(LastRenewDelay(), step.next_delay_ms);
    if (step.answer == kGrant) {
      EXPECT_EQ(manager_->GetLockTimeoutOfOwner("1"), kStartMs + 40000);
    }
  }
  EXPECT_EQ(clientLocksRenewFailedDueConflict.Get(), conflicts + 2);
  EXPECT_EQ(clientLocksRenewFailedDueRpcError.Get(), rpc_errors + 8);
  int conflict_lines = 0;
  int rpc_lines = 0;
  int normal_lines = 0;
  for (const std::string& line : log.LinesSince(mark)) {
    if (line.find("Lock conflict detected for locklist") != std::string::npos) ++conflict_lines;
    if (line.find("RPC failed for renew locklist") != std::string::npos) ++rpc_lines;
    if (line.find("is back to normal after error") != std::string::npos) ++normal_lines;
  }
  // Once per distinct error in a row: the conflict, the other error, and that error again after
  // the success.
  EXPECT_EQ(conflict_lines, 1);
  EXPECT_EQ(rpc_lines, 2);
  EXPECT_EQ(normal_lines, 1);
  EXPECT_FALSE(manager_->AreLocksLost());
}

// A lock list is lost only when the storage service no longer holds it; a renewal the service
// refuses for another reason is tried again within the lease. One case per fault that meets the
// renewal (the gateway's soak meets all of them): an expired capability, which the renewal's
// refusal has renewed; an unreachable device; a device that restarted (its locks went with it);
// and the cluster's time moved past the lease (the service's lease is over by its clock).
TEST_F(AdvisoryLockManagerTest, OnlyALockListTheServiceDroppedIsLost) {
  enum Fault { kCapabilityExpired, kUnreachable, kRestarted, kClockPastTheLease };
  struct Case {
    const char* name;
    Fault fault;
    bool lost;
  };
  const std::vector<Case> cases = {
      {"capability expired", kCapabilityExpired, false},
      {"device unreachable", kUnreachable, false},
      {"device restarted", kRestarted, true},
      {"cluster time past the lease", kClockPastTheLease, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock()->SetTimeMs(kStartMs);
    DoubleOf(0).SetTimeOffsetMs(0);
    manager_ = NewManager();
    ASSERT_NE(manager_->SetLock(1, 0, 10, true, false), nullptr);
    HandleLostLocks(manager_.get(), kLostLockIoError, kSegmentFileId);  // learns the timeout
    size_t renewals_asked = 0;
    {
      std::lock_guard<std::mutex> lock(renewals_mutex_);
      renewals_asked = renewals_.size();
    }
    clock()->SetTimeMs(kStartMs + 10000);  // the planned renewal is due
    switch (c.fault) {
      case kCapabilityExpired:
        DoubleOf(0).Script({kSetLock, "", StorageFault::kAnswer,
                            Response::Error(pbrpc::CAPABILITY_INVALID, "capability expired"), 1});
        break;
      case kUnreachable:
        DoubleOf(0).Script({kSetLock, "", StorageFault::kAnswer,
                            Response::Error(pbrpc::NETWORK_ERROR, "connection reset"), 1});
        break;
      case kRestarted:
        DoubleOf(0).Stop();
        break;
      case kClockPastTheLease:
        DoubleOf(0).SetTimeOffsetMs(660000);
        break;
    }
    RunRenewal();
    if (c.fault == kCapabilityExpired) {
      // The refusal asked for a fresh capability; the metadata service answers it.
      {
        std::lock_guard<std::mutex> lock(renewals_mutex_);
        ASSERT_EQ(renewals_.size(), renewals_asked + 1);
      }
      holder_.UpdateCredentials(Descriptor(1));
      EndRenewals();
    }
    if (!c.lost) {
      ASSERT_FALSE(manager_->AreLocksLost());
      // Tried again a second later, well within the lease (20 s of it are left).
      EXPECT_EQ(LastRenewDelay(), 1000);
      clock()->SetTimeMs(kStartMs + 11000);
      RunRenewal();
      EXPECT_EQ(manager_->GetLockTimeoutOfOwner("1"), kStartMs + 41000);
    }
    EXPECT_EQ(manager_->AreLocksLost(), c.lost);
    EXPECT_EQ(IoFailsForLostLocks(), c.lost);
    manager_->ReleaseAllLocks(kRpcRetryNever);
  }
}

// A renewal that the storage service answers "success" without the locks it was sent no longer
// holds them for us: after the lease another owner gets the range. The lock list is lost (as when
// the service answers LOST_LOCK): an Error line, no further renewal, and the file's I/O fails.
// An answer that holds them, beside another client's lock elsewhere, renews them.
TEST_F(AdvisoryLockManagerTest, ARenewalAnswerWithoutOurLockLosesTheLockList) {
  struct Case {
    const char* name;
    std::function<void(osd::SetLockResponse*)> change;  // of the answer that holds our lock
    bool lost;
  };
  const std::vector<Case> cases = {
      {"no lock at all", [](osd::SetLockResponse* a) { a->clear_locks(); }, true},
      {"only another client's lock of the range",
       [](osd::SetLockResponse* a) { a->mutable_locks(0)->set_owner_id("other/1:1"); }, true},
      {"the lock of another owner of this client",
       [this](osd::SetLockResponse* a) {
         a->mutable_locks(0)->set_owner_id(manager_->GetGlobalOwnerId(uint64_t{7}));
       },
       true},
      {"a part of the range", [](osd::SetLockResponse* a) { a->mutable_locks(0)->set_length(5); },
       true},
      {"a shared lock in place of the exclusive one",
       [](osd::SetLockResponse* a) { a->mutable_locks(0)->set_exclusive(false); }, true},
      {"our lock and another client's elsewhere",
       [](osd::SetLockResponse* a) {
         osd::Lock* other = a->add_locks();
         *other = a->locks(0);
         other->set_owner_id("other/1:1");
         other->set_offset(100);
       },
       false},
  };
  CapturingHook& log = CapturingHook::Installed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock()->SetTimeMs(kStartMs);
    manager_ = NewManager();
    ASSERT_NE(manager_->SetLock(1, 0, 10, true, false), nullptr);
    osd::StorageServiceResponse answer = GrantOf(1);
    answer.mutable_set_lock_response()->set_lock_timeout_timestamp_ms(kStartMs + 40000);
    c.change(answer.mutable_set_lock_response());
    DoubleOf(0).Script({kSetLock, "", StorageFault::kAnswer, Response::Success(answer), 1});
    const size_t mark = log.Mark();
    clock()->SetTimeMs(kStartMs + 10000);
    RunRenewal();
    EXPECT_EQ(manager_->AreLocksLost(), c.lost);
    EXPECT_EQ(rpc::testing::Contains(log.LinesSince(mark),
                                     "renewed the lock list of file vol:42 without"),
              c.lost);
    const size_t plans = timers_.Get(kRenewTimer).size();
    EXPECT_EQ(IoFailsForLostLocks(), c.lost);
    if (c.lost) {
      EXPECT_EQ(timers_.Get(kRenewTimer).size(), plans);  // no renewal after a lost list
    } else {
      EXPECT_EQ(manager_->GetLockTimeoutOfOwner("1"), kStartMs + 40000);
    }
    manager_->ReleaseAllLocks(kRpcRetryNever);
  }
}

// A lease that has ended by the cluster's time when it is granted or renewed (a storage device
// whose clock lags the cluster's by more than the lease) keeps the file's I/O waiting for a
// renewal; when it is still over after three renewals in a row, the lock list is lost and the
// waiting I/O fails instead of waiting for ever.
TEST_F(AdvisoryLockManagerTest, ALeaseThatStaysOverAfterItsRenewalsIsLost) {
  DoubleOf(0).SetTimeOffsetMs(-int64_t{3600} * 1000);
  ASSERT_NE(manager_->SetLock(1, 0, 10, true, false), nullptr);
  ASSERT_LT(manager_->GetLockTimeoutOfOwner("1"), kStartMs);
  const auto blocked = clientLocksBlockWaitingForReplayEvents.Get();
  std::future<std::string> io = std::async(std::launch::async, [this] {
    try {
      HandleLostLocks(manager_.get(), kLostLockIoError, kSegmentFileId);
      return std::string("went on");
    } catch (const NorvaneException& e) {
      return std::string(e.what());
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return clientLocksBlockWaitingForReplayEvents.Get() > blocked; }));
  CapturingHook& log = CapturingHook::Installed();
  const size_t mark = log.Mark();
  for (int renewal = 1; renewal <= 3; ++renewal) {
    SCOPED_TRACE(renewal);
    RunRenewal();
    EXPECT_EQ(manager_->AreLocksLost(), renewal == 3);
  }
  if (io.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // The service's clock catches up, so that the waiting I/O ends.
    DoubleOf(0).SetTimeOffsetMs(0);
    RunRenewal();
    ADD_FAILURE() << "the I/O still waits after three renewals of a lease that was over";
  }
  EXPECT_EQ(io.get(), "Lost lock for file vol:42");
  EXPECT_TRUE(rpc::testing::Contains(log.LinesSince(mark),
                                     "3 times in a row: the locks of the file are lost"));
}

TEST_F(AdvisoryLockManagerTest, IoMeetingAnExpiredLockWaitsForTheRenewalInsteadOfFailing) {
  ASSERT_NE(manager_->SetLock(1, 0, 10, true, false), nullptr);
  HandleLostLocks(manager_.get(), kLostLockIoError, kSegmentFileId);  // learns the timeout
  // The client's timeout has passed; the storage service, whose clock is behind, still holds it.
  DoubleOf(0).SetTimeOffsetMs(-5000);
  clock()->SetTimeMs(kStartMs + 31000);
  const auto blocked = clientLocksBlockWaitingForReplayEvents.Get();
  std::atomic<bool> done{false};
  std::thread io([&] {
    HandleLostLocks(manager_.get(), kLostLockIoError, kSegmentFileId);
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return clientLocksBlockWaitingForReplayEvents.Get() > blocked; }));
  EXPECT_FALSE(done.load());
  RunRenewal();
  io.join();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(manager_->AreLocksLost());
  EXPECT_EQ(manager_->GetLockTimeoutOfOwner("1"), kStartMs + 56000);
}

// An NFS request waits for a renewal only until its deadline: with the lease over by the client's
// clock and no renewal answered, the I/O gives up with the deadline's exception (answered "try
// again later") instead of holding its worker; sent again once the renewal has answered, it goes
// on. A lost lock list under the blocking policy gives the worker back the same way.
TEST_F(AdvisoryLockManagerTest, IoWaitingForARenewalOrBlockedByALostLockEndsAtItsDeadline) {
  ASSERT_NE(manager_->SetLock(1, 0, 10, true, false), nullptr);
  HandleLostLocks(manager_.get(), kLostLockIoError, kSegmentFileId);  // learns the timeout
  DoubleOf(0).SetTimeOffsetMs(-5000);  // the storage service still holds the lock
  clock()->SetTimeMs(kStartMs + 31000);
  // A request with its deadline (of the fake clock); no renewal runs meanwhile (the test's
  // timers run only when it says so).
  auto wait_with_deadline = [&](int32_t policy, int64_t deadline_ms) {
    return std::async(std::launch::async, [this, policy, deadline_ms] {
      const ScopedRequestDeadline deadline(deadline_ms);
      try {
        HandleLostLocks(manager_.get(), policy, kSegmentFileId);
        return std::string("went on");
      } catch (const RequestDeadlineExceededException& e) {
        return std::string("deadline");
      } catch (const NorvaneException& e) {
        return std::string(e.what());
      }
    });
  };
  const auto blocked = clientLocksBlockWaitingForReplayEvents.Get();
  std::future<std::string> io = wait_with_deadline(kLostLockIoError, kStartMs + 31300);
  ASSERT_TRUE(WaitUntil([&] { return clientLocksBlockWaitingForReplayEvents.Get() > blocked; }));
  clock()->SetTimeMs(kStartMs + 31400);  // past the deadline
  ASSERT_EQ(io.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(io.get(), "deadline");
  EXPECT_FALSE(manager_->AreLocksLost());
  // The renewal answers; the request sent again goes on.
  RunRenewal();
  EXPECT_EQ(wait_with_deadline(kLostLockIoError, kStartMs + 31300).get(), "went on");

  // The storage service lost the list: under the blocking policy the request still ends at its
  // deadline, and is blocked again when sent again.
  DoubleOf(0).SetTimeOffsetMs(660000);
  clock()->SetTimeMs(kStartMs + 60000);
  RunRenewal();
  ASSERT_TRUE(manager_->AreLocksLost());
  for (int sent = 0; sent < 2; ++sent) {
    std::future<std::string> blocked_io =
        wait_with_deadline(kLostLockBlockIo, kStartMs + 60300 + sent * 1000);
    clock()->SetTimeMs(kStartMs + 60400 + sent * 1000);
    ASSERT_EQ(blocked_io.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(blocked_io.get(), "deadline");
  }
}

// While the renewal's request is out (served inside its send here), the table is free: the write
// path's partial-block check and changes of the table complete meanwhile. The answer that comes
// after them brings back neither a lock dropped meanwhile nor an owner that went meanwhile.
TEST_F(AdvisoryLockManagerTest, TheTableIsFreeWhileARenewalIsOutAndItsLateAnswerUndoesNothing) {
  ASSERT_NE(manager_->SetLock(1, 0, 10, true, false), nullptr);
  std::unique_ptr<osd::Lock> dropped = manager_->SetLock(1, 20, 10, true, false);
  ASSERT_NE(dropped, nullptr);
  ASSERT_NE(manager_->SetLock(2, 100, 10, true, false), nullptr);
  clock()->SetTimeMs(kStartMs + 10000);
  std::promise<void> meanwhile_done;
  bool done_while_out = false;
  std::thread meanwhile;
  NodeOf(0).ScriptRewrite(
      osd::StorageService::kInterfaceId, kSetLock,
      [&](const RecordedRequest& request, Response*) {
        osd::StorageServiceRequest sent;
        ASSERT_TRUE(sent.ParseFromString(request.message));
        ASSERT_TRUE(sent.set_lock_request().is_lock_renew());
        ASSERT_EQ(sent.set_lock_request().lock_size(), 3);
        meanwhile = std::thread([&] {
          EXPECT_TRUE(manager_->CheckIfBlockIsPartiallyLocked(0, 100, 4096));
          manager_->DelLockLocal(*dropped);
          manager_->ForgetOwner(manager_->GetGlobalOwnerId(uint64_t{2}));
          meanwhile_done.set_value();
        });
        done_while_out = meanwhile_done.get_future().wait_for(std::chrono::seconds(10)) ==
                         std::future_status::ready;
      });
  RunRenewal();
  meanwhile.join();
  EXPECT_TRUE(done_while_out);
  EXPECT_EQ(manager_->GetLockTimeoutOfOwner("1"), kStartMs + 40000);
  const std::vector<osd::Lock> locks = manager_->GetLocksOfOwner("1");
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].offset(), 0);
  EXPECT_FALSE(manager_->HasLocksOfOwner("2"));
  EXPECT_EQ(manager_->GetNumberOfLocks(), 1);
}

TEST_F(AdvisoryLockManagerTest, ARenewalDuringAnUnlockIsDeferredUntilTheUnlockEnds) {
  ASSERT_NE(manager_->SetLock(1, 0, 10, true, false), nullptr);
  ASSERT_NE(manager_->SetLock(2, 20, 10, true, false), nullptr);
  std::shared_ptr<RegisteredTimer> timer = LastRenewTimer();
  ASSERT_NE(timer, nullptr);
  Response late;
  late.delay_ms = 300;
  DoubleOf(0).Script({osd::StorageService::kUnlockProcId, "", StorageFault::kDelivery, late, 1});
  ForgetRequests();
  std::thread unlock([&] { manager_->UnlockRange(1, 0, 10, true); });
  ASSERT_TRUE(WaitUntil(
      [&] { return !Requests(0, osd::StorageService::kUnlockProcId).empty(); }));
  const size_t plans = timers_.Get(kRenewTimer).size();
  RunTimerNow(timer.get());
  EXPECT_TRUE(Requests(0, kSetLock).empty());
  unlock.join();
  // The unlock's end plans the deferred renewal at once.
  ASSERT_GT(timers_.Get(kRenewTimer).size(), plans);
  EXPECT_EQ(LastRenewDelay(), 0);
  EXPECT_FALSE(manager_->HasLocksOfOwner("1"));
  EXPECT_TRUE(manager_->HasLocksOfOwner("2"));
}


// A waiting lock that the service keeps refusing waits out each conflict, but an NFS request
// waits no longer than its deadline: its pauses end there, and once the deadline has passed the
// wait ends with EAGAIN (the request answers "later") and the lock is not taken. The deadline's
// own error is EAGAIN as well; it ends the wait rather than counting as one more conflict.
TEST_F(AdvisoryLockManagerTest, AWaitingLockEndsAtTheRequestsDeadline) {
  ForgetRequests();
  DoubleOf(0).Script({kSetLock, "", StorageFault::kAnswer,
                      ErrnoResponse(pbrpc::POSIX_ERROR_EAGAIN, "held by another owner"), 0});
  // The deadline passes on the fake clock once the service has refused twice.
  std::thread clock_mover([&] {
    WaitUntil([&] { return SetLockCalls() >= 2; });
    clock()->SetTimeMs(kStartMs + 50);
  });
  {
    const ScopedRequestDeadline deadline(kStartMs + 50);
    try {
      manager_->SetLock(1, 0, 10, true, true);
      ADD_FAILURE() << "the lock was granted";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EAGAIN) << e.what();
    }
  }
  clock_mover.join();
  EXPECT_GE(SetLockCalls(), 2u);
  EXPECT_FALSE(manager_->HasLocksOfOwner("1"));
  EXPECT_EQ(manager_->GetNumberOfLocks(), 0);
}
}  // namespace
}  // namespace testing
}  // namespace norvane
