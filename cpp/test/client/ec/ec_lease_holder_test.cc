#include "client/ec/ec_lease_holder.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "JNI/JNI.pb.h"
#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/ec/ec_metrics.h"
#include "client/ec/ec_state_holder.h"
#include "client/ec/stripe_state.h"
#include "client/rpc/health/global_clock.h"
#include "client/sync/mutex.h"
#include "client/threads/operation_context.h"
#include "client/threads/registered_timer.h"
#include "client/threads/rpc_mode.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "test/client/log/logged_messages.h"
#include "test/client/segment/segment_fixture.h"
#include "testing/doubles/held_call.h"

namespace norvane {

class EcLeaseHolderTestPeer {
 public:
  static void SetStates(EcLeaseHolder* holder, std::vector<StripeLeaseState> states) {
    MutexLock lock(&holder->mutex_);
    holder->lock_states_ = std::move(states);
  }
  static void SetLeaseHeld(EcLeaseHolder* holder, bool held) {
    MutexLock lock(&holder->mutex_);
    holder->lease_held_ = held;
  }
  static bool HasEnoughLockedStripes(EcLeaseHolder* holder) {
    MutexLock lock(&holder->mutex_);
    return holder->HasEnoughLockedStripesUnmutexed();
  }
  static void WaitForRenewals(EcLeaseHolder* holder) {
    MutexLock lock(&holder->mutex_);
    holder->WaitForRenewalsUnmutexed(&lock);
  }
  static bool UnlockAll(EcLeaseHolder* holder) {
    bool sent = false;
    {
      MutexLock lock(&holder->mutex_);
      sent = holder->UnlockAll(&lock);
    }
    holder->CancelRetiredTimers();
    return sent;
  }
  static std::shared_ptr<RegisteredTimer> Timer(EcLeaseHolder* holder) {
    MutexLock lock(&holder->timer_mutex_);
    return holder->renewal_timer_;
  }
};

namespace testing {
namespace ec_lease_holder_test {
namespace {

constexpr char kFile[] = "/vol/ec";
constexpr char kTimerName[] = "EcLeaseHolder::ExecutePeriodicRenewal";
constexpr int64_t kObject = 64 * 1024;
constexpr int kStripes = 6;

using S = StripeLeaseState;

SegmentSetup LeaseSetup() {
  SegmentSetup setup;
  setup.data_stripes = 4;
  setup.coding_stripes = 2;
  setup.coding = pbrpc::DistributionSchema::REED_SOLOMON;
  setup.object_size = kObject;
  setup.length = 3 * 4 * kObject;
  return setup;
}

// A constant set for the test's duration.
template <typename T>
class ConstantSetting {
 public:
  ConstantSetting(GlobalConstant<T>* constant, T value) : constant_(constant) {
    constant_->Set(value);
  }
  ~ConstantSetting() { constant_->Set(constant_->GetDefault()); }

 private:
  GlobalConstant<T>* constant_;
};

// One lock request's answer.
struct Answer {
  S state;
  int64_t timeout_ms;
};

class EcLeaseTest : public SegmentTest {
 protected:
  EcLeaseTest() : SegmentTest(LeaseSetup()) {
    segment_ = MakeSegment();
    for (int i = 0; i < kStripes; ++i) {
      // Every stripe file exists, so that lock answers carry its EC state.
      DoubleOf(i).HoldLease(StripeFileId(i), "setup/1:1", 60000);
      DoubleOf(i).Stop();  // drops the lease again
    }
  }
  ~EcLeaseTest() override {
    for (auto& holder : holders_) {
      if (holder->IsLeaseValid()) holder->ReleaseLease();
    }
    holders_.clear();
  }

  struct Holder {
    std::unique_ptr<EcStateHolder> states;
    std::unique_ptr<EcLeaseHolder> leases;
    bool IsLeaseValid() const { return leases->IsLeaseValid(); }
    void ReleaseLease() { leases->ReleaseLease(); }
  };

  // A holder over the segment's stripes with a state holder of its own.
  EcLeaseHolder* NewHolder(const std::string& prefix = "client") {
    MutexLock lock(&holders_mutex_);
    auto holder = std::make_unique<Holder>();
    holder->states = std::make_unique<EcStateHolder>(kFile, 0, setup_.length, 4, 2, 4096, kObject,
                                                     1, 3, false, nullptr);
    holder->leases = std::make_unique<EcLeaseHolder>(holder->states.get(), &segment_->stripes(), 4,
                                                     kFile, 0, prefix, nullptr);
    holders_.push_back(std::move(holder));
    return holders_.back()->leases.get();
  }
  EcStateHolder* StatesOf(EcLeaseHolder* leases) {
    for (auto& holder : holders_) {
      if (holder->leases.get() == leases) return holder->states.get();
    }
    return nullptr;
  }
  void Destroy(EcLeaseHolder* leases) {
    std::unique_ptr<Holder> gone;
    {
      MutexLock lock(&holders_mutex_);
      for (auto& holder : holders_) {
        if (holder != nullptr && holder->leases.get() == leases) gone = std::move(holder);
      }
      std::erase(holders_, nullptr);
    }
  }

  // Sends one lock request and waits for its answer.
  Answer LockStripe(EcLeaseHolder* holder, int stripe, bool wait, pbrpc::OSDWriteResponse* size,
                    StripeState* record) {
    std::promise<Answer> answered;
    holder->GetFileSizeAndEcStateAndLeaseForStripe(stripe, wait, true, size, record,
                                                   [&answered](S state, int64_t t) {
                                                     answered.set_value({state, t});
                                                   });
    return answered.get_future().get();
  }

  // Answers the stripe's next getFileSize calls with `answer`.
  void ScriptGetFileSize(int stripe, Response answer, int times = 1) {
    StorageScript script;
    script.proc_id = osd::StorageService::kGetFileSizeProcId;
    script.storage_file_id = StripeFileId(stripe);
    script.answer = std::move(answer);
    script.times = times;
    DoubleOf(stripe).Script(script);
  }
  void ScriptSetLock(int stripe, Response answer, int times = 1) {
    StorageScript script;
    script.proc_id = osd::StorageService::kSetLockProcId;
    script.storage_file_id = StripeFileId(stripe);
    script.answer = std::move(answer);
    script.times = times;
    DoubleOf(stripe).Script(script);
  }

  // Whether a fresh holder gets the lease on all six stripes at once: nobody else holds any.
  bool AllStripesFree() {
    EcLeaseHolder* probe = NewHolder("probe");
    std::vector<pbrpc::OSDWriteResponse> sizes(kStripes);
    try {
      EcLeaseReference reference = probe->TryAcquireFastLease(true, &sizes);
    } catch (const NorvaneException&) {
      return false;
    }
    const bool all = probe->ShortDebugString() == "0:L 1:L 2:L 3:L 4:L 5:L ";
    probe->ReleaseLease();
    Destroy(probe);
    return all;
  }

  StripedSegment* segment_;
  Mutex holders_mutex_;
  std::vector<std::unique_ptr<Holder>> holders_;  // guarded by holders_mutex_
};

std::vector<pbrpc::OSDWriteResponse> Sizes() {
  return std::vector<pbrpc::OSDWriteResponse>(6);
}

// ----- Lease states, texts and tests

TEST_F(EcLeaseTest, WaitEstimateGrowsWithTheHeldStripes) {
  EcLeaseHolder* holder = NewHolder();
  const auto locked = [](std::vector<int> stripes) {
    std::vector<S> states(kStripes, S::NONE);
    for (int i : stripes) states[static_cast<size_t>(i)] = S::LOCKED;
    return states;
  };
  struct Case {
    std::vector<int> locked;
    int64_t ms;
  };
  const Case cases[] = {{{0, 1, 2}, 805}, {{3, 4, 5}, 1194}, {{0, 1, 2, 3, 4, 5}, 2000},
                        {{0}, 257},       {{5}, 503},        {{}, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(holder->EstimateWaitTime(locked(c.locked)), c.ms)
        << ::testing::PrintToString(c.locked);
  }
  ConstantSetting<int> rtt(&ecEstimatedEcStateRoundTripTimeMs, 100);
  EXPECT_EQ(holder->EstimateWaitTime(locked({0, 1, 2})), 322);
}

TEST_F(EcLeaseTest, LeaseTextAndTests) {
  EcLeaseHolder* holder = NewHolder();
  EXPECT_EQ(holder->ShortDebugString(), "0:_ 1:_ 2:_ 3:_ 4:_ 5:_ ");
  EcLeaseHolderTestPeer::SetStates(holder, {S::LOCKED, S::CANCELLING, S::FILE_DELETED});
  EXPECT_EQ(holder->ShortDebugString(), "0:L 1:c 2:D ");
  EcLeaseHolderTestPeer::SetStates(
      holder, {S::NONE, S::LOCKED, S::WAITING, S::UNAVAILABLE, S::CANCELLED, S::CANCELLING,
               S::LOST_LOCK, S::STRIPE_LOST, S::FILE_DELETED});
  EXPECT_EQ(holder->ShortDebugString(), "0:_ 1:L 2:W 3:U 4:C 5:c 6:X 7:S 8:D ");

  struct Case {
    std::vector<S> states;
    bool held;
    bool enough;
    bool valid;
  };
  const S L = S::LOCKED;
  const Case cases[] = {
      // Without LOST_LOCK the lease test is the held flag, however few stripes are locked.
      {{L, S::NONE, S::NONE, S::NONE, S::NONE, S::NONE}, true, false, true},
      {{L, L, L, L, L, L}, false, true, false},
      // With LOST_LOCK it is the locked-stripes test.
      {{L, L, L, L, S::LOST_LOCK, S::UNAVAILABLE}, false, true, true},
      {{L, L, L, L, S::LOST_LOCK, S::NONE}, true, false, false},
      {{L, L, L, S::LOST_LOCK, S::WAITING, S::STRIPE_LOST}, true, false, false},
      // WAITING, UNAVAILABLE, STRIPE_LOST and FILE_DELETED neither count nor end the walk.
      {{S::WAITING, S::UNAVAILABLE, L, L, L, L}, false, true, false},
      {{L, L, L, S::CANCELLED, L, S::FILE_DELETED}, false, false, false},
      {{L, L, L, L, S::CANCELLING, S::LOST_LOCK}, true, false, false},
  };
  for (const Case& c : cases) {
    EcLeaseHolderTestPeer::SetStates(holder, c.states);
    EcLeaseHolderTestPeer::SetLeaseHeld(holder, c.held);
    SCOPED_TRACE(holder->ShortDebugString());
    EXPECT_EQ(EcLeaseHolderTestPeer::HasEnoughLockedStripes(holder), c.enough);
    EXPECT_EQ(holder->IsLeaseValid(), c.valid);
  }
  EcLeaseHolderTestPeer::SetStates(holder, std::vector<S>(kStripes, S::NONE));
  EcLeaseHolderTestPeer::SetLeaseHeld(holder, false);
}

TEST_F(EcLeaseTest, OwnerIdsHaveTheirFormAndARandomNumberPerHolder) {
  const std::string a = NewHolder("P")->GetLockOwnerId();
  const std::string b = NewHolder("P")->GetLockOwnerId();
  const std::string empty = NewHolder("")->GetLockOwnerId();
  const std::regex form("P/" + std::to_string(getpid()) + ":[0-9]+");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(empty, std::regex("/" + std::to_string(getpid()) + ":[0-9]+")))
      << empty;
}

// ----- Lock requests

TEST_F(EcLeaseTest, GrantedLockFetchesSizeAndEcState) {
  EcLeaseHolder* holder = NewHolder();
  pbrpc::OSDWriteResponse size;
  StripeState record;
  const Answer answer = LockStripe(holder, 2, false, &size, &record);
  EXPECT_EQ(answer.state, S::LOCKED);
  EXPECT_GT(answer.timeout_ms, 0);
  EXPECT_EQ(record.state, StripeState::HEALTHY);
  EXPECT_TRUE(record.ec_state.has_commit_id());
  const std::vector<osd::StorageServiceRequest> sent =
      Requests(2, osd::StorageService::kGetFileSizeProcId);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].has_get_file_size_request());
  const osd::SetLockRequest& set = sent[0].set_lock_request();
  EXPECT_FALSE(set.wait_for_lock());
  EXPECT_FALSE(set.has_is_lock_renew());
  ASSERT_EQ(set.lock_size(), 1);
  EXPECT_EQ(set.lock(0).owner_id(), holder->GetLockOwnerId());
  EXPECT_EQ(set.lock(0).lock_namespace(), osd::Lock::EC_LEASE);
  EXPECT_EQ(set.lock(0).length(), -1);
  EXPECT_EQ(set.lock(0).offset(), 0);
  EXPECT_TRUE(set.lock(0).exclusive());
  // A second owner is refused at once without waiting.
  StripeState other;
  EXPECT_EQ(LockStripe(NewHolder("other"), 2, false, nullptr, &other).state, S::CANCELLED);
  holder->ReleaseLease();
}

TEST_F(EcLeaseTest, LockAnswersBecomeLeaseStatesAndStripeStates) {
  EcLeaseHolder* holder = NewHolder();
  LoggedMessages logged;
  {
    // A storage service without leases.
    StorageScript script;
    script.proc_id = osd::StorageService::kGetFileSizeProcId;
    script.fault = StorageFault::kNoLockResponse;
    DoubleOf(0).Script(script);
    StripeState record;
    EXPECT_EQ(LockStripe(holder, 0, true, nullptr, &record).state, S::UNAVAILABLE);
    EXPECT_EQ(record.state, StripeState::HEALTHY);
    bool found = false;
    for (const std::string& line : logged.GetWithLevels()) {
      found |= line == std::string("E  Client cannot create ec lease for file ") + kFile +
                           " due to a protocol error. Most likely, the data services require an "
                           "update to at least the client's version.";
    }
    EXPECT_TRUE(found);
  }
  struct Case {
    Response answer;
    S state;
    StripeState::Value record;  // the record starts OUTDATED
  };
  Response lost = Response::Error(pbrpc::MAJORITY_INACCESSIBLE, "gone");
  Response missing = Response::Error(pbrpc::ENTITY_NOT_FOUND, "gone");
  Response other = Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "broken");
  const Case cases[] = {
      {ErrnoResponse(pbrpc::POSIX_ERROR_EAGAIN, "busy"), S::CANCELLED, StripeState::OUTDATED},
      {ErrnoResponse(pbrpc::POSIX_ERROR_ENOENT, "deleted"), S::FILE_DELETED, StripeState::LOST},
      {lost, S::STRIPE_LOST, StripeState::LOST},
      {missing, S::STRIPE_LOST, StripeState::LOST},
      {other, S::UNAVAILABLE, StripeState::UNKNOWN},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(n);
    ScriptGetFileSize(1, c.answer);
    StripeState record;
    record.state = StripeState::OUTDATED;
    record.ec_state.set_commit_id(7);
    const Answer answer = LockStripe(holder, 1, true, nullptr, &record);
    EXPECT_EQ(answer.state, c.state);
    EXPECT_EQ(answer.timeout_ms, 0);
    EXPECT_EQ(record.state, c.record);
    EXPECT_EQ(record.ec_state.commit_id(), 7);
  }
}

TEST_F(EcLeaseTest, AnswerWithoutEcStateGivesTheRecordFromTheSize) {
  EcLeaseHolder* holder = NewHolder();
  struct Case {
    int64_t size;
    int64_t epoch;
    StripeState::Value state;
    bool dirty;
  };
  for (const Case& c :
       {Case{0, 0, StripeState::UNUSED, false}, Case{0, 7, StripeState::HEALTHY, true},
        Case{4096, 0, StripeState::HEALTHY, true}}) {
    osd::StorageServiceResponse reply;
    reply.mutable_file_size_update()->set_size_in_bytes(c.size);
    reply.mutable_file_size_update()->set_truncate_epoch(c.epoch);
    osd::Lock* lock = reply.mutable_set_lock_response()->add_locks();
    lock->set_owner_id(holder->GetLockOwnerId());
    lock->set_length(-1);
    lock->set_offset(0);
    lock->set_lock_namespace(osd::Lock::EC_LEASE);
    reply.mutable_set_lock_response()->set_lock_timeout_timestamp_ms(1234);
    ScriptGetFileSize(3, Response::Success(reply));
    StripeState record;
    record.ec_state.set_commit_id(9);
    pbrpc::OSDWriteResponse size;
    const Answer answer = LockStripe(holder, 3, true, &size, &record);
    EXPECT_EQ(answer.state, S::LOCKED);
    EXPECT_EQ(answer.timeout_ms, 1234);
    EXPECT_EQ(record.state, c.state);
    EXPECT_EQ(record.ec_state.commit_id(), 0);
    EXPECT_TRUE(record.ec_state.has_dirty());
    EXPECT_EQ(record.ec_state.dirty(), c.dirty);
    EXPECT_EQ(size.truncate_epoch(), c.epoch);
  }
  // A granted lock that differs from the asked one in any field is not ours.
  for (int field = 0; field < 4; ++field) {
    osd::StorageServiceResponse reply;
    osd::Lock* lock = reply.mutable_set_lock_response()->add_locks();
    lock->set_owner_id(field == 0 ? "x/1:1" : holder->GetLockOwnerId());
    lock->set_length(field == 1 ? 100 : -1);
    lock->set_offset(field == 2 ? 1 : 0);
    lock->set_lock_namespace(field == 3 ? osd::Lock::POSIX : osd::Lock::EC_LEASE);
    ScriptGetFileSize(3, Response::Success(reply));
    StripeState record;
    EXPECT_EQ(LockStripe(holder, 3, true, nullptr, &record).state, S::CANCELLED) << field;
  }
}

// ----- Fast lease

TEST_F(EcLeaseTest, FastLeaseTakesEveryStripeAndHandsTheStatesOver) {
  EcLeaseHolder* holder = NewHolder();
  const int64_t acquired = clientErasureCodingFastLeasesAcquired.Get();
  const int64_t active = clientErasureCodingCurrentActiveSegmentLeases.Get();
  auto sizes = Sizes();
  {
    EcLeaseReference reference = holder->TryAcquireFastLease(true, &sizes);
    EXPECT_EQ(reference.holder(), holder);
    EXPECT_EQ(holder->ShortDebugString(), "0:L 1:L 2:L 3:L 4:L 5:L ");
    EXPECT_TRUE(holder->IsLeaseValid());
    EXPECT_TRUE(StatesOf(holder)->IsInitialized());
    EXPECT_EQ(clientErasureCodingFastLeasesAcquired.Get(), acquired + 1);
    EXPECT_EQ(clientErasureCodingCurrentActiveSegmentLeases.Get(), active + 1);
    EXPECT_NE(timers_.Find(kTimerName), nullptr);
    EXPECT_GT(holder->GetLeaseAcquisitionTime(), 0);
    EXPECT_EQ(holder->GetUnusedTimeMs(), 0);
    for (int i = 0; i < kStripes; ++i) {
      ASSERT_EQ(Requests(i, osd::StorageService::kGetFileSizeProcId).size(), 1u);
      EXPECT_FALSE(Requests(i, osd::StorageService::kGetFileSizeProcId)[0]
                       .set_lock_request()
                       .wait_for_lock());
    }
    // A valid lease is not taken twice.
    try {
      holder->TryAcquireFastLease(true, &sizes);
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EAGAIN);
      EXPECT_EQ(std::string(e.what()), std::string("Lease already held for ") + kFile);
    }
    const AcquireLeaseResult again = holder->AcquireLease(true, &sizes);
    EXPECT_FALSE(again.acquired);
    EXPECT_EQ(Requests(0, osd::StorageService::kGetFileSizeProcId).size(), 1u);
    // With a reference held nothing is unlocked.
    ForgetRequests();
    EXPECT_FALSE(EcLeaseHolderTestPeer::UnlockAll(holder));
    EXPECT_TRUE(Requests(0, osd::StorageService::kUnlockProcId).empty());
    EXPECT_TRUE(holder->HasRenewalTimer());
    EXPECT_TRUE(holder->IsLeaseValid());
    // After a fast lease a write-back takes a reference without negotiating.
    EcLeaseReference write_back = holder->GetOrAcquireLease();
    EXPECT_EQ(write_back.holder(), holder);
  }
  EXPECT_TRUE(holder->IsLeaseValid());  // the references did not ask for a release
  holder->ReleaseLease();
  EXPECT_EQ(holder->ShortDebugString(), "0:_ 1:_ 2:_ 3:_ 4:_ 5:_ ");
  EXPECT_FALSE(holder->HasRenewalTimer());
  EXPECT_EQ(clientErasureCodingCurrentActiveSegmentLeases.Get(), active);
  EXPECT_EQ(Requests(5, osd::StorageService::kUnlockProcId).size(), 1u);
  EXPECT_TRUE(AllStripesFree());
  // The lease is gone: a write-back fails instead of negotiating.
  try {
    holder->GetOrAcquireLease();
    ADD_FAILURE() << "no exception";
  } catch (const NorvaneException& e) {
    EXPECT_EQ(std::string(e.what()), "No lease 0:_ 1:_ 2:_ 3:_ 4:_ 5:_ ");
  }
  // A negotiation makes the last lease a negotiated one: once it is gone, a write-back
  // negotiates again.
  auto again = Sizes();
  EXPECT_TRUE(holder->AcquireLease(true, &again).acquired);
  holder->ReleaseLease();
  EcLeaseReference write_back = holder->GetOrAcquireLease();
  EXPECT_TRUE(holder->IsLeaseValid());
}

TEST_F(EcLeaseTest, FastLeaseAgainstACompetitorGivesEverythingBack) {
  EcLeaseHolder* competitor = NewHolder("competitor");
  for (int i : {1, 4}) {
    StripeState record;
    ASSERT_EQ(LockStripe(competitor, i, false, nullptr, &record).state, S::LOCKED);
  }
  EcLeaseHolder* holder = NewHolder();
  const int64_t failed = clientErasureCodingFastLeasesFailed.Get();
  auto sizes = Sizes();
  try {
    holder->TryAcquireFastLease(true, &sizes);
    ADD_FAILURE() << "no exception";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EAGAIN);
    EXPECT_EQ(e.GetEcErrorCode(), jni::JniEcError::LEASE_LOCKED);
    EXPECT_EQ(e.GetEcErrorCode(), 26);
    EXPECT_EQ(std::string(e.what()), std::string("Cannot acquire lease for file ") + kFile +
                                         " as it is currently in use.");
  }
  EXPECT_EQ(clientErasureCodingFastLeasesFailed.Get(), failed + 1);
  EXPECT_EQ(holder->ShortDebugString(), "0:_ 1:_ 2:_ 3:_ 4:_ 5:_ ");
  EXPECT_FALSE(StatesOf(holder)->IsInitialized());
  // Our four granted locks were given back: once the competitor goes, all stripes are free.
  for (int i : {0, 2, 3, 5}) EXPECT_EQ(Requests(i, osd::StorageService::kUnlockProcId).size(), 1u);
  for (int i : {1, 4}) {
    std::promise<void> done;
    competitor->ReleaseLeaseForStripe(i, [&done](S) { done.set_value(); });
    done.get_future().get();
  }
  EXPECT_TRUE(AllStripesFree());
}

TEST_F(EcLeaseTest, FastLeaseFailuresSayWhy) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, Response>> answers;
    int32_t errno_value;
    int32_t ec_code;  // -1: not an EC error
    std::string message;
  };
  const std::string file = kFile;
  const Response lost = Response::Error(pbrpc::MAJORITY_INACCESSIBLE, "gone");
  const Response busy = ErrnoResponse(pbrpc::POSIX_ERROR_EAGAIN, "busy");
  const Response deleted = ErrnoResponse(pbrpc::POSIX_ERROR_ENOENT, "deleted");
  const Response broken = Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "broken");
  const std::vector<Case> cases = {
      {"three of six lost",
       {{0, lost}, {2, lost}, {5, lost}},
       EPERM,
       3,
       "Cannot acquire lease for file " + file + " as there are too many stripes lost."},
      {"deleted before cancelled",
       {{1, busy}, {3, deleted}},
       ENOENT,
       -1,
       "File " + file + " has been deleted"},
      {"unavailable",
       {{1, broken}, {2, broken}, {4, broken}},
       EAGAIN,
       2,
       "Cannot acquire lease for file " + file + ". Retry later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [stripe, answer] : c.answers) ScriptGetFileSize(stripe, answer);
    EcLeaseHolder* holder = NewHolder();
    auto sizes = Sizes();
    try {
      holder->TryAcquireFastLease(true, &sizes);
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), c.errno_value);
      EXPECT_EQ(std::string(e.what()), c.message);
      const auto* ec = dynamic_cast<const EcErrorException*>(&e);
      EXPECT_EQ(ec == nullptr ? -1 : ec->GetEcErrorCode(), c.ec_code);
    }
    EXPECT_TRUE(AllStripesFree());
  }
}

// ----- Negotiation

TEST_F(EcLeaseTest, UncontendedNegotiationSucceedsInItsFirstRound) {
  EcLeaseHolder* holder = NewHolder();
  const int64_t round_zero = clientErasureCodingLeaseNegotiationRounds.GetBucketCount(0);
  const int64_t retries = clientErasureCodingSegmentLeaseRetries.Get();
  auto sizes = Sizes();
  {
    const AcquireLeaseResult result = holder->AcquireLease(true, &sizes);
    EXPECT_TRUE(result.acquired);
    EXPECT_EQ(result.reference.holder(), holder);
  }
  EXPECT_EQ(holder->ShortDebugString(), "0:L 1:L 2:L 3:L 4:L 5:L ");
  EXPECT_EQ(clientErasureCodingLeaseNegotiationRounds.GetBucketCount(0), round_zero + 1);
  EXPECT_EQ(clientErasureCodingSegmentLeaseRetries.Get(), retries + 1);
  EXPECT_EQ(clientErasureCodingCurrentWaitingSegmentLease.Get(), 0);
  EXPECT_TRUE(StatesOf(holder)->IsInitialized());
  for (int i = 0; i < kStripes; ++i) {
    EXPECT_TRUE(
        Requests(i, osd::StorageService::kGetFileSizeProcId)[0].set_lock_request().wait_for_lock());
  }
  // Not a fast lease: a write-back negotiates again once the lease is gone.
  holder->ReleaseLease();
  EcLeaseReference reference = holder->GetOrAcquireLease();
  EXPECT_TRUE(holder->IsLeaseValid());
}

TEST_F(EcLeaseTest, RoundGivesUpAfterTheWaitEstimateAndRetryModeNeverEndsTheCall) {
  EcLeaseHolder* competitor = NewHolder("competitor");
  for (int i : {3, 4, 5})
    DoubleOf(i).HoldLease(StripeFileId(i), competitor->GetLockOwnerId(), 60000);
  EcLeaseHolder* holder = NewHolder();
  const int64_t unlock_all = clientErasureCodingAcquireTimeoutUnlockAll.Get();
  LoggedMessages logged;
  auto sizes = Sizes();
  ScopedRpcRetryMode never(kRpcRetryOnlyRedirect, true);
  const int64_t start_ms = (GetClock()->GetSteadyTimeNs() / 1000000);
  try {
    holder->AcquireLease(true, &sizes);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EAGAIN);
    EXPECT_EQ(std::string(e.what()), "Could not acquire lease");
  }
  const int64_t elapsed_ms = (GetClock()->GetSteadyTimeNs() / 1000000) - start_ms;
  // Stripes 0 to 2 are granted at once; the round waits 805 ms from then on.
  EXPECT_GE(elapsed_ms, 790);
  EXPECT_LT(elapsed_ms, 2500);
  EXPECT_EQ(clientErasureCodingAcquireTimeoutUnlockAll.Get(), unlock_all + 1);
  EXPECT_EQ(Requests(0, osd::StorageService::kGetFileSizeProcId).size(), 1u);
  for (int i = 0; i < kStripes; ++i) {
    EXPECT_EQ(Requests(i, osd::StorageService::kUnlockProcId).size(), 1u) << i;
  }
  for (int i : {3, 4, 5}) EXPECT_EQ(DoubleOf(i).waiting_lock_requests(), 0u);
  EXPECT_EQ(holder->ShortDebugString(), "0:_ 1:_ 2:_ 3:_ 4:_ 5:_ ");
  bool found = false;
  for (const std::string& line : logged.GetWithLevels()) {
    found |= line ==
             std::string("E Could not acquire lease for ") + kFile + ": 0:L 1:L 2:L 3:W 4:W 5:W ";
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(clientErasureCodingCurrentWaitingSegmentLease.Get(), 0);
}

TEST_F(EcLeaseTest, InterruptedNegotiationGivesBackWhatItGot) {
  EcLeaseHolder* competitor = NewHolder("competitor");
  for (int i : {3, 4, 5}) {
    DoubleOf(i).HoldLease(StripeFileId(i), competitor->GetLockOwnerId(), 60000);
  }
  EcLeaseHolder* holder = NewHolder();
  TestOperationContext context;
  std::atomic<bool> interrupted{false};
  context.SetInterruptCallback([&interrupted] { return interrupted.load(); });
  OperationContext::Set(&context);
  // Interrupted while it waits for stripes 3 to 5; without a limit of its retry mode only the
  // interruption ends the call.
  std::thread interrupter([&] {
    while (DoubleOf(5).waiting_lock_requests() == 0) std::this_thread::yield();
    interrupted.store(true);
  });
  auto sizes = Sizes();
  try {
    holder->AcquireLease(true, &sizes);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EINTR);
    EXPECT_EQ(std::string(e.what()), "Acquire Lease operation interrupted ");
  }
  interrupter.join();
  OperationContext::Clear();
  EXPECT_EQ(holder->ShortDebugString(), "0:_ 1:_ 2:_ 3:_ 4:_ 5:_ ");
  for (int i : {3, 4, 5}) EXPECT_EQ(DoubleOf(i).waiting_lock_requests(), 0u);
  EXPECT_EQ(clientErasureCodingCurrentWaitingSegmentLease.Get(), 0);
}

// A thread waiting for stripes that another client holds says so once per warning interval of
// its wait (ten seconds by default, 200 ms here); it is interrupted once it has.
TEST_F(EcLeaseTest, WaitForAnotherClientsLeaseWarnsAfterTheWarningInterval) {
  ConstantSetting<int64_t> interval(&ecLeaseWaitWarningIntervalMs, 200);
  EcLeaseHolder* competitor = NewHolder("competitor");
  for (int i : {3, 4, 5}) {
    DoubleOf(i).HoldLease(StripeFileId(i), competitor->GetLockOwnerId(), 60000);
  }
  EcLeaseHolder* holder = NewHolder();
  LoggedMessages logged;
  const std::string warning = std::string("W Thread is blocked waiting for EC lease of ") + kFile +
                              " which is currently held by another concurrently writing client. "
                              "Use replication for files that are written to concurrently by "
                              "applications on several clients";
  const auto warned = [&] {
    for (const std::string& line : logged.GetWithLevels()) {
      if (line == warning) return true;
    }
    return false;
  };
  TestOperationContext context;
  std::atomic<bool> interrupted{false};
  context.SetInterruptCallback([&interrupted] { return interrupted.load(); });
  OperationContext::Set(&context);
  std::thread interrupter([&] {
    while (!warned()) std::this_thread::yield();
    interrupted.store(true);
  });
  auto sizes = Sizes();
  const int64_t start_ms = GetClock()->GetSteadyTimeNs() / 1000000;
  EXPECT_THROW(holder->AcquireLease(true, &sizes), PosixErrorException);
  const int64_t elapsed_ms = GetClock()->GetSteadyTimeNs() / 1000000 - start_ms;
  interrupter.join();
  OperationContext::Clear();
  EXPECT_TRUE(warned());
  EXPECT_GE(elapsed_ms, 200);
  EXPECT_LT(elapsed_ms, 5000) << "the warning came only after the default interval";
}

// A gateway that crashed leaves its segments' leases at the devices, renewed by no one, until
// their lifetime ends. The next process of the same client (the same client part, another
// process id, of a process that is gone) takes them over when its fast lease is refused or its
// negotiation's round waits for them; a lease of any other holder still keeps the segment.
TEST_F(EcLeaseTest, LeasesLeftByAnEarlierProcessOfThisClientGiveWayAndNoOtherDoes) {
  ConstantSetting<int64_t> wait_step(&ecMaxCancelTimeoutMs, 50);
  // Above the largest process id the kernel hands out (2^22): no process has it.
  const std::string gone = "client/4194305:7";
  const auto released_from = [&](int stripe, const std::string& owner) {
    size_t unlocks = 0;
    for (const auto& request : Requests(stripe, osd::StorageService::kUnlockProcId)) {
      if (request.unlock_request().lock().owner_id() == owner) ++unlocks;
    }
    return unlocks;
  };
  const auto reported = [&](const LoggedMessages& logged, const std::string& owner) {
    int lines = 0;
    for (const std::string& line : logged.Get()) {
      if (line.starts_with("Released the EC lease of " + owner + " on stripe ") &&
          line.ends_with(std::string(" of ") + kFile +
                         ": an earlier process of this client left it")) {
        ++lines;
      }
    }
    return lines;
  };

  struct Case {
    const char* name;
    std::string owner;
    bool gives_way;
  };
  const std::vector<Case> fast_cases = {
      {"an earlier process of this client", gone, true},
      {"another process of this client that runs", "client/" + std::to_string(getppid()) + ":7",
       false},
      {"another client", "other/4194305:7", false},
      {"an id without a process id", "client:7", false},
  };
  for (const Case& c : fast_cases) {
    SCOPED_TRACE(std::string("fast lease against ") + c.name);
    for (int i = 0; i < kStripes; ++i) DoubleOf(i).HoldLease(StripeFileId(i), c.owner, 60000);
    ForgetRequests();
    EcLeaseHolder* holder = NewHolder();
    LoggedMessages logged;
    auto sizes = Sizes();
    bool granted = false;
    try {
      EcLeaseReference reference = holder->TryAcquireFastLease(true, &sizes);
      granted = true;
    } catch (const EcErrorException& e) {
      EXPECT_EQ(e.GetEcErrorCode(), jni::JniEcError::LEASE_LOCKED) << e.what();
    }
    EXPECT_EQ(granted, c.gives_way);
    for (int i = 0; i < kStripes; ++i) {
      EXPECT_EQ(released_from(i, c.owner), c.gives_way ? 1u : 0u) << "stripe " << i;
    }
    EXPECT_EQ(reported(logged, c.owner), c.gives_way ? kStripes : 0);
    if (holder->IsLeaseValid()) holder->ReleaseLease();
    Destroy(holder);
    // The next case's holder meets only its own owner's leases.
    for (int i = 0; i < kStripes; ++i) DoubleOf(i).Stop();
  }

  // The negotiation: a round that waits for the earlier process's leases on every stripe, and a
  // round that gets some stripes at once and ends with the others still waiting. The first looks
  // for them within a fraction of a second, not after a wait step (a minute here): the first
  // write after a crash of the gateway must not wait that long.
  ConstantSetting<int64_t> long_step(&ecMaxCancelTimeoutMs, 60000);
  for (const std::vector<int>& held : {std::vector<int>{0, 1, 2, 3, 4, 5}, {3, 4, 5}}) {
    SCOPED_TRACE("negotiation against an earlier process holding " + std::to_string(held.size()) +
                 " stripes");
    for (int i : held) DoubleOf(i).HoldLease(StripeFileId(i), gone, 60000);
    ForgetRequests();
    EcLeaseHolder* holder = NewHolder();
    LoggedMessages logged;
    auto sizes = Sizes();
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    EXPECT_TRUE(holder->AcquireLease(true, &sizes).acquired);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(holder->ShortDebugString(), "0:L 1:L 2:L 3:L 4:L 5:L ");
    for (int i : held) EXPECT_EQ(released_from(i, gone), 1u) << "stripe " << i;
    EXPECT_EQ(reported(logged, gone), static_cast<int>(held.size()));
    holder->ReleaseLease();
    Destroy(holder);
    for (int i = 0; i < kStripes; ++i) DoubleOf(i).Stop();
  }
}

TEST_F(EcLeaseTest, FailedRoundsBackOffFromTheTwelfthAndThenSucceed) {
  EcLeaseHolder* holder = NewHolder();
  // Twelve rounds: stripes 0 and 1 granted, 2 refused, 3 to 5 unavailable; then all granted.
  ScriptGetFileSize(2, ErrnoResponse(pbrpc::POSIX_ERROR_EAGAIN, "busy"), 12);
  for (int i : {3, 4, 5}) {
    ScriptGetFileSize(i, Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "broken"), 12);
  }
  const int64_t waited = clientErasureCodingWaitedForDevices.Get();
  const int64_t twelve = clientErasureCodingLeaseNegotiationRounds.GetBucketCount(
      clientErasureCodingLeaseNegotiationRounds.BucketOf(12));
  LoggedMessages logged;
  auto sizes = Sizes();
  const int64_t start_ms = (GetClock()->GetSteadyTimeNs() / 1000000);
  const AcquireLeaseResult result = holder->AcquireLease(true, &sizes);
  EXPECT_TRUE(result.acquired);
  EXPECT_GE((GetClock()->GetSteadyTimeNs() / 1000000) - start_ms, 1000);
  EXPECT_EQ(Requests(0, osd::StorageService::kGetFileSizeProcId).size(), 13u);
  EXPECT_EQ(clientErasureCodingWaitedForDevices.Get(), waited + 1);
  EXPECT_EQ(clientErasureCodingWaitingForDevices.Get(), 0);
  EXPECT_EQ(clientErasureCodingLeaseNegotiationRounds.GetBucketCount(
                clientErasureCodingLeaseNegotiationRounds.BucketOf(12)),
            twelve + 1);
  const std::string file = kFile;
  int backoffs = 0;
  bool succeeded = false;
  for (const std::string& line : logged.GetWithLevels()) {
    backoffs += line == "W Cannot acquire lease for file " + file +
                            " (2 OK, 1 lock conflicts, 3 unavailable, 0 lost). Use replication "
                            "for files that are written to concurrently by applications on "
                            "several clients. Next retry in 1 seconds.";
    succeeded |= line == "W Successfully acquired lease for file " + file +
                             " after waiting for available devices 0:L 1:L 2:L 3:L 4:L 5:L ";
  }
  EXPECT_EQ(backoffs, 1);
  EXPECT_TRUE(succeeded);
}

TEST_F(EcLeaseTest, BackOffWithoutConflictsHasNoHint) {
  ConstantSetting<int> throttle(&ecThrottleAfterNumAttempts, -1);
  EcLeaseHolder* holder = NewHolder();
  for (int i : {4, 5}) {
    ScriptGetFileSize(i, Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "broken"), 1);
  }
  ScriptGetFileSize(3, Response::Error(pbrpc::MAJORITY_INACCESSIBLE, "gone"), 1);
  LoggedMessages logged;
  auto sizes = Sizes();
  EXPECT_TRUE(holder->AcquireLease(true, &sizes).acquired);
  bool found = false;
  for (const std::string& line : logged.GetWithLevels()) {
    found |= line == std::string("W Cannot acquire lease for file ") + kFile +
                         " (3 OK, 0 lock conflicts, 2 unavailable, 1 lost). . Next retry in 1 "
                         "seconds.";
  }
  EXPECT_TRUE(found);
}

// A negotiation that backs off between its rounds lets the holder's mutex go while it waits:
// the lease text (as the open-file table asks for it) comes at once meanwhile.
TEST_F(EcLeaseTest, TheHolderAnswersWhileANegotiationBacksOff) {
  ConstantSetting<int> throttle(&ecThrottleAfterNumAttempts, -1);
  ConstantSetting<float> delay(&ecInitialRetryDelay, 3.0f);
  EcLeaseHolder* holder = NewHolder();
  for (int i : {3, 4, 5}) {
    ScriptGetFileSize(i, Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "broken"), 1);
  }
  const int64_t waiting = clientErasureCodingWaitingForDevices.Get();
  auto sizes = Sizes();
  std::future<AcquireLeaseResult> acquired =
      std::async(std::launch::async, [&] { return holder->AcquireLease(true, &sizes); });
  // The gauge goes up just before the back-off waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (clientErasureCodingWaitingForDevices.Get() == waiting &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(waiting + 1, clientErasureCodingWaitingForDevices.Get());
  std::future<std::string> text =
      std::async(std::launch::async, [&] { return holder->ShortDebugString(); });
  EXPECT_EQ(std::future_status::ready, text.wait_for(std::chrono::seconds(1)))
      << "the lease text waited for the back-off";
  EXPECT_EQ("0:_ 1:_ 2:_ 3:_ 4:_ 5:_ ", text.get());
  EXPECT_TRUE(acquired.get().acquired);
}

// An acquisition runs in its turn, and no lock of the holder stays held while its lock requests
// are out: with stripe 0's answer held, the lease text and a reference answer at once, and a
// second acquisition waits for the turn, then finds the lease the first one took and sends
// nothing of its own.
TEST_F(EcLeaseTest, TheHolderAnswersWhileAnAcquisitionsRequestsAreOut) {
  // The devices answer on threads of their own, as over the wire, not on the sending thread.
  channels_.AnswerOnThreads(2 * kStripes);
  EcLeaseHolder* holder = NewHolder();
  auto sizes = Sizes();
  auto second_sizes = Sizes();
  std::string text;
  bool reference_refused = false;
  std::future<AcquireLeaseResult> second;
  AcquireLeaseResult first;
  const HeldCall held = RunWhileCallHeld(
      &NodeOf(0), osd::StorageService::kInterfaceId, osd::StorageService::kGetFileSizeProcId, {},
      [&] { first = holder->AcquireLease(true, &sizes); },
      [&] {
        text = holder->ShortDebugString();
        try {
          EcLeaseReference reference = holder->GetReference();
        } catch (const NorvaneException&) {
          reference_refused = true;
        }
        second = std::async(std::launch::async,
                            [&] { return holder->AcquireLease(true, &second_sizes); });
      });
  ASSERT_TRUE(held.held);
  EXPECT_TRUE(held.meanwhile_ended) << "the holder's state waited for the acquisition";
  EXPECT_EQ("0:W ", text.substr(0, 4));
  EXPECT_TRUE(reference_refused);
  EXPECT_TRUE(first.acquired);
  const AcquireLeaseResult again = second.get();
  EXPECT_FALSE(again.acquired);
  EXPECT_EQ(holder, again.reference.holder());
  for (int i = 0; i < kStripes; ++i) {
    EXPECT_EQ(1u, Requests(i, osd::StorageService::kGetFileSizeProcId).size()) << i;
  }
}

TEST_F(EcLeaseTest, TooManyLostStripesEndTheNegotiation) {
  EcLeaseHolder* holder = NewHolder();
  for (int i : {0, 1, 2}) ScriptGetFileSize(i, Response::Error(pbrpc::ENTITY_NOT_FOUND, "gone"));
  auto sizes = Sizes();
  try {
    holder->AcquireLease(true, &sizes);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException&) {
    ADD_FAILURE() << "a POSIX error";
  } catch (const NorvaneException& e) {
    EXPECT_EQ(std::string(e.what()), std::string("Cannot acquire lease for file ") + kFile +
                                         " because too many stripes are lost");
  }
  EXPECT_TRUE(AllStripesFree());
  // Three stripes that lost their locks end it before any request.
  EcLeaseHolderTestPeer::SetStates(
      holder, {S::LOST_LOCK, S::LOST_LOCK, S::LOST_LOCK, S::NONE, S::NONE, S::NONE});
  ForgetRequests();
  try {
    holder->AcquireLease(true, &sizes);
    ADD_FAILURE() << "no exception";
  } catch (const NorvaneException& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string("Cannot acquire lease for ") + kFile +
                  " as there are too many stripes with lost locks. Failing file with IO error. "
                  "Please reopen the file.");
  }
  EXPECT_TRUE(Requests(3, osd::StorageService::kGetFileSizeProcId).empty());
  EcLeaseHolderTestPeer::SetStates(holder, std::vector<S>(kStripes, S::NONE));
}

TEST_F(EcLeaseTest, FailedRoundWithAReferenceHeldWaitsForItsLastAnswer) {
  EcLeaseHolder* holder = NewHolder();
  auto sizes = Sizes();
  EcLeaseReference reference = holder->TryAcquireFastLease(true, &sizes);
  // Stripes 4 and 5 lost their locks and stripes 0 and 1 are to be asked again while another
  // owner holds stripe 0 for a while: stripe 1 is granted at once, the round gives up after its
  // estimate, and its unlock does nothing while the reference lives.
  EcLeaseHolderTestPeer::SetStates(
      holder, {S::NONE, S::NONE, S::LOCKED, S::LOCKED, S::LOST_LOCK, S::LOST_LOCK});
  EXPECT_FALSE(holder->IsLeaseValid());
  DoubleOf(0).HoldLease(StripeFileId(0), "competitor/1:2", 2000);
  ForgetRequests();
  ScopedRpcRetryMode never(kRpcRetryOnlyRedirect, true);
  try {
    holder->AcquireLease(true, &sizes);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(std::string(e.what()), "Could not acquire lease");
  }
  // The call returned only after the round's request for stripe 0 was answered (granted once
  // the other owner's lease ran out), and nothing was unlocked.
  EXPECT_EQ(DoubleOf(0).waiting_lock_requests(), 0u);
  EXPECT_EQ(holder->ShortDebugString(), "0:L 1:L 2:L 3:L 4:X 5:X ");
  EXPECT_TRUE(Requests(1, osd::StorageService::kUnlockProcId).empty());
}

// ----- Renewal

// Global time as the fake clock gives it, so that the lease timeouts the storage double grants
// (its clock is the process clock) and the holder's view of them move only with the test.
class FakeGlobalClock : public GlobalClock {
 public:
  int64_t GetGlobalTimeMillis() override { return GetClock()->GetSystemTimeNs() / 1000000; }
};

// The renewals run on the fake clock and the test-fired timer.
class EcLeaseRenewalTest : public EcLeaseTest {
 protected:
  static constexpr int64_t kStartMs = 1000000;

  EcLeaseRenewalTest() {
    UseFakeClock();
    SetFakeTimeMs(kStartMs);
    previous_global_ = GlobalClock::SetInstance(&global_);
  }
  ~EcLeaseRenewalTest() override {
    for (auto& holder : holders_) {
      if (holder->IsLeaseValid()) holder->ReleaseLease();
    }
    holders_.clear();
    GlobalClock::SetInstance(previous_global_);
    UseRealClock();
  }

  // Renews every stripe as the timer would, and waits for the answers (and what they start).
  void RunRenewal(EcLeaseHolder* holder) {
    std::shared_ptr<RegisteredTimer> timer = EcLeaseHolderTestPeer::Timer(holder);
    ASSERT_NE(timer, nullptr);
    RunTimerNow(timer.get());
    EcLeaseHolderTestPeer::WaitForRenewals(holder);
  }

  FakeGlobalClock global_;
  GlobalClock* previous_global_ = nullptr;
};

TEST_F(EcLeaseRenewalTest, TimerRenewsGrantedLocksAndCountsLateOnes) {
  EcLeaseHolder* holder = NewHolder();
  auto sizes = Sizes();
  EcLeaseReference reference = holder->TryAcquireFastLease(true, &sizes);
  ASSERT_EQ(timers_.Get(kTimerName).size(), 1u);
  EXPECT_EQ(timers_.Get(kTimerName)[0].delay_ms, 15000);
  ForgetRequests();
  const int64_t late = clientErasureCodingLateRenewal.Get();
  RunRenewal(holder);
  for (int i = 0; i < kStripes; ++i) {
    const auto sent = Requests(i, osd::StorageService::kSetLockProcId);
    ASSERT_EQ(sent.size(), 1u) << i;
    EXPECT_TRUE(sent[0].set_lock_request().is_lock_renew());
    EXPECT_FALSE(sent[0].set_lock_request().has_wait_for_lock());
    EXPECT_FALSE(sent[0].set_lock_request().lock(0).has_exclusive());
  }
  EXPECT_EQ(clientErasureCodingLateRenewal.Get(), late);  // 30 s ahead: in time
  EXPECT_EQ(holder->ShortDebugString(), "0:L 1:L 2:L 3:L 4:L 5:L ");
  // Locks that hold for less than an interval are renewed late, with a warning.
  for (int i = 0; i < kStripes; ++i) DoubleOf(i).SetLockLifetimeMs(10000);
  LoggedMessages logged;
  RunRenewal(holder);
  SetFakeTimeMs(kStartMs + 4000);
  RunRenewal(holder);
  EXPECT_EQ(clientErasureCodingLateRenewal.Get(), late + kStripes);
  int warnings = 0;
  const std::regex warning("W Lease for stripe [0-5] of /vol/ec times out in 10000 ms");
  for (const std::string& line : logged.GetWithLevels())
    warnings += std::regex_match(line, warning);
  EXPECT_EQ(warnings, 2 * kStripes);
  // Renewals that come after the locks timed out find them lost.
  SetFakeTimeMs(kStartMs + 4000 + 10001);
  LoggedMessages expired;
  RunRenewal(holder);
  for (int i = 0; i < kStripes; ++i) {
    const std::string stripe = "stripe " + std::to_string(i) + " ";
    bool lost = false;
    for (const std::string& line : expired.GetWithLevels()) {
      lost |= line.find("Reacquire lease for " + stripe) != std::string::npos ||
              (line.find("Lease for " + stripe) != std::string::npos &&
               line.find("is considered lost") != std::string::npos);
    }
    EXPECT_TRUE(lost) << i;
  }
}

TEST_F(EcLeaseRenewalTest, LostLockIsReacquiredWhileTheSegmentLeaseHoldsThenGivenUp) {
  EcLeaseHolder* holder = NewHolder();
  auto sizes = Sizes();
  EcLeaseReference reference = holder->TryAcquireFastLease(true, &sizes);
  ScriptSetLock(3, Response::Error(pbrpc::LOST_LOCK, "lost"), 2);
  ForgetRequests();
  LoggedMessages logged;
  RunRenewal(holder);
  const auto sent = Requests(3, osd::StorageService::kSetLockProcId);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].set_lock_request().is_lock_renew());
  // The new lock after the loss: neither a renewal nor waiting.
  EXPECT_TRUE(sent[1].set_lock_request().has_is_lock_renew());
  EXPECT_FALSE(sent[1].set_lock_request().is_lock_renew());
  EXPECT_TRUE(sent[1].set_lock_request().has_wait_for_lock());
  EXPECT_FALSE(sent[1].set_lock_request().wait_for_lock());
  const std::string file = kFile;
  std::vector<std::string> lines;
  for (const std::string& line : logged.GetWithLevels()) {
    if (line.find("stripe 3") != std::string::npos) lines.push_back(line);
  }
  // The fast lease recorded no renewal time.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "I Reacquire lease for stripe 3 as segment lease is still valid. Last "
                      "successful renew: never"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "W Lease for stripe 3 of file " + file +
                          " is considered lost. If too many stripes are lost, the file will "
                          "become inaccessible and must be reopened. Last successful renew: "
                          "never"),
            lines.end());
  EXPECT_EQ(holder->ShortDebugString(), "0:L 1:L 2:L 3:X 4:L 5:L ");
  EXPECT_TRUE(StatesOf(holder)->IsStripeOutdated(3));
  EXPECT_TRUE(holder->IsLeaseValid());
  // The timer leaves a LOST_LOCK stripe alone, and a successful renewal ages the next loss.
  ForgetRequests();
  RunRenewal(holder);
  EXPECT_TRUE(Requests(3, osd::StorageService::kSetLockProcId).empty());
  ScriptSetLock(2, Response::Error(pbrpc::LOST_LOCK, "lost"), 2);
  LoggedMessages second;
  RunRenewal(holder);
  bool aged = false;
  for (const std::string& line : second.GetWithLevels()) {
    aged |= line.rfind("W Lease for stripe 2 of file", 0) == 0 &&
            line.find("Last successful renew: 0ns ago") != std::string::npos;
  }
  EXPECT_TRUE(aged);
  // Two stripes lost and only four locked: the lease still holds.
  EXPECT_EQ(holder->ShortDebugString(), "0:L 1:L 2:X 3:X 4:L 5:L ");
  EXPECT_TRUE(holder->IsLeaseValid());
  // The age is that of the last successful renewal on the clock.
  ScriptSetLock(1, Response::Error(pbrpc::LOST_LOCK, "lost"), 2);
  SetFakeTimeMs(kStartMs + 7000);
  LoggedMessages third;
  RunRenewal(holder);
  bool seven = false;
  for (const std::string& line : third.GetWithLevels()) {
    seven |= line.rfind("W Lease for stripe 1 of file", 0) == 0 &&
             line.find("Last successful renew: 7s ago") != std::string::npos;
  }
  EXPECT_TRUE(seven);
}

TEST_F(EcLeaseRenewalTest, RenewalResultsOfGoneStripesMarkTheStateHolder) {
  EcLeaseHolder* holder = NewHolder();
  auto sizes = Sizes();
  EcLeaseReference reference = holder->TryAcquireFastLease(true, &sizes);
  ScriptSetLock(1, Response::Error(pbrpc::MAJORITY_INACCESSIBLE, "gone"));
  ScriptSetLock(2, ErrnoResponse(pbrpc::POSIX_ERROR_ENOENT, "deleted"));
  ScriptSetLock(4, Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "broken"));
  RunRenewal(holder);
  EXPECT_EQ(holder->ShortDebugString(), "0:L 1:S 2:D 3:L 4:U 5:L ");
  EXPECT_TRUE(StatesOf(holder)->IsStripeLost(1));
  EXPECT_TRUE(StatesOf(holder)->IsStripeOutdated(2));
  // UNAVAILABLE is renewed again at the next run; the gone stripes are not.
  ForgetRequests();
  RunRenewal(holder);
  EXPECT_EQ(Requests(4, osd::StorageService::kSetLockProcId).size(), 1u);
  EXPECT_TRUE(Requests(1, osd::StorageService::kSetLockProcId).empty());
  EXPECT_EQ(holder->ShortDebugString(), "0:L 1:S 2:D 3:L 4:L 5:L ");
  // A renewal on request of the segment.
  ForgetRequests();
  holder->RequestRenewal(0);
  EcLeaseHolderTestPeer::WaitForRenewals(holder);
  EXPECT_EQ(Requests(0, osd::StorageService::kSetLockProcId).size(), 1u);
}

TEST_F(EcLeaseRenewalTest, LastReferenceReleasesTheLeaseWhenAsked) {
  EcLeaseHolder* holder = NewHolder();
  auto sizes = Sizes();
  const int64_t active = clientErasureCodingCurrentActiveSegmentLeases.Get();
  {
    EcLeaseReference last;
    {
      EcLeaseReference reference = holder->TryAcquireFastLease(true, &sizes);
      EcLeaseReference copy(reference);
      last = copy;
      last.SetReleaseWhenUnreferenced(true);
    }
    // Two references went without asking for a release.
    EXPECT_TRUE(holder->IsLeaseValid());
    holder->VerifyReference();
  }
  EXPECT_FALSE(holder->IsLeaseValid());
  EXPECT_EQ(clientErasureCodingCurrentActiveSegmentLeases.Get(), active);
  EXPECT_GE(holder->GetUnusedTimeMs(), 0);
  EXPECT_TRUE(AllStripesFree());
}

// ----- Lifetimes and competition

TEST_F(EcLeaseRenewalTest, NoTimerRunOnADestroyedHolder) {
  ConstantSetting<int> interval(&ecLeaseRenewalIntervalMs, 0);
  for (int round = 0; round < 20; ++round) {
    EcLeaseHolder* holder = NewHolder();
    auto sizes = Sizes();
    { EcLeaseReference reference = holder->TryAcquireFastLease(true, &sizes); }
    std::shared_ptr<RegisteredTimer> timer = EcLeaseHolderTestPeer::Timer(holder);
    ASSERT_NE(timer, nullptr);
    std::atomic<bool> stop{false};
    // Runs the timer whenever it is due, as the timer service would, until the holder is gone.
    std::thread service([&] {
      while (!stop.load()) timer->Execute(GetClock()->GetSteadyTimeNs());
    });
    // Without a release: the stripes stay locked under this holder's id, which nobody reuses.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    Destroy(holder);
    stop.store(true);
    service.join();
    EXPECT_TRUE(timer->IsUnscheduled());
    for (int i = 0; i < kStripes; ++i) DoubleOf(i).Stop();  // drops the leases
  }
}

TEST_F(EcLeaseTest, TwoHoldersNegotiatingNeverShareTheLease) {
  // The clients negotiate until they have taken the lease this many times between them, or for
  // at most 10 s where the machine is too slow for that.
  constexpr int kAcquisitions = 50;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::atomic<int> holding{0};
  std::atomic<int> both{0};
  std::atomic<int> acquisitions{0};
  std::atomic<bool> stop{false};
  const auto client = [&](int id) {
    int iteration = 0;
    while (!stop.load()) {
      EcLeaseHolder* holder = NewHolder("client" + std::to_string(id));
      auto sizes = Sizes();
      {
        AcquireLeaseResult result = holder->AcquireLease(true, &sizes);
        if (holding.fetch_add(1) != 0) both.fetch_add(1);
        acquisitions.fetch_add(1);
        std::shared_ptr<RegisteredTimer> timer = EcLeaseHolderTestPeer::Timer(holder);
        if (timer != nullptr && iteration % 2 == 0) {
          // A renewal round in flight while the lease is given back and the holder goes.
          RunTimerNow(timer.get());
        }
        holding.fetch_sub(1);
        result.reference.SetReleaseWhenUnreferenced(true);
      }
      Destroy(holder);
      ++iteration;
      if (acquisitions.load() >= kAcquisitions || std::chrono::steady_clock::now() > deadline) {
        stop.store(true);
      }
    }
  };
  auto first = std::async(std::launch::async, client, 1);
  auto second = std::async(std::launch::async, client, 2);
  // The watchdog: both clients end within their last negotiation after the run.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(70)), std::future_status::ready) << "deadlock";
  ASSERT_EQ(second.wait_for(std::chrono::seconds(70)), std::future_status::ready) << "deadlock";
  first.get();
  second.get();
  EXPECT_EQ(both.load(), 0);
  RecordProperty("acquisitions", acquisitions.load());
  EXPECT_GT(acquisitions.load(), 10);
  EXPECT_TRUE(AllStripesFree());
}

}  // namespace
}  // namespace ec_lease_holder_test
}  // namespace testing
}  // namespace norvane
