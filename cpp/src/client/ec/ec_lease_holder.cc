/*
 * Takes, renews and gives back the lease of one file segment, which is a set of locks, one per
 * stripe, that share one owner id. Lock, renewal and unlock requests are asynchronous: their
 * completions take mutex_, write the stripe's entry in lock_states_ and wake the thread that waits
 * on a condition variable. An acquisition or release takes its AcquisitionTurn first, then mutex_,
 * then timer_mutex_, and gives mutex_ up while it waits. A won lease goes out as counted
 * EcLeaseReference objects, and the unlock refuses to run while that count is above zero. A timer
 * that reschedules itself renews the locks until an unlock retires it.
 */
#include "client/ec/ec_lease_holder.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <ostream>
#include <sstream>
#include <utility>

#include "JNI/JNI.pb.h"
#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/format.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/cache/object_cache_io.h"
#include "client/cache/stripe_errors.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "client/ec/ec_metrics.h"
#include "client/ec/ec_state_holder.h"
#include "client/ec/stripe_state.h"
#include "client/io/lock_owner_id.h"
#include "client/log/logging.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "client/oft/open_file_info.h"
#include "pbrpc/RPC.pb.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/health/global_clock.h"
#include "client/segment/base_file.h"
#include "client/segment/file_stripe.h"
#include "client/sync/scoped_mutex_release.h"
#include "client/threads/operation_context.h"
#include "client/threads/request_deadline.h"
#include "client/threads/registered_timer.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/timer_wheel_executor.h"

namespace norvane {

// The shared bookkeeping of a batch of lock or unlock requests. The waiting thread and the
// completions touch it only with the holder's mutex_ held, which is also the mutex that cv waits
// with.
struct EcLeaseHolder::Round {
  // Counts answers still to come. In AcquireLease the unlocks of a failed round are added to the
  // lock answers still out, so zero means that nothing of the round can arrive any more.
  int outstanding = 0;
  ConditionVariable cv;
  // Global ms at which the round's first lock was granted; 0 = none yet.
  int64_t first_lock_time = 0;
};

namespace {

constexpr char kTimerName[] = "EcLeaseHolder::ExecutePeriodicRenewal";
// Used for renewals, unlocks and the look for earlier leases. The request that first takes a lock
// uses the priority of the stripe's cache configuration instead, where there is one.
constexpr int32_t kLeasePriority = 4;
// How long a negotiation's first round waits for stripes that do not answer before it looks for
// leases an earlier process of this client left on them: a free stripe answers within a round
// trip, one that another client holds does not, and a checkLock per such stripe is all the look
// costs.
constexpr int64_t kEarlierProcessCheckMs = 100;

// Lease timeouts arrive from the data services as timestamps, so they are compared with the global
// clock. The steady clock used elsewhere here measures only time spans within this process.
int64_t GlobalNowMs() {
  return GlobalClock::GetInstance()->GetGlobalTimeMillis();
}

// A random local owner: holders of processes that share a pid (containers) must differ.
uint64_t RandomOwnerNumber() {
  uint64_t number = 0;
  const int rc = RAND_bytes(reinterpret_cast<unsigned char*>(&number), sizeof(number));
  // A failure must stop here: number would still be 0, and every holder that failed this way would
  // carry the same owner number.
  CHECK(rc == 1) << "RAND_bytes for the EC lease owner id failed";
  return number;
}

// Sets just the fields that SameLock compares, so that a lock in an answer can be matched to the
// one asked for. Whether the lock is exclusive is left to the caller to set on its copy.
osd::Lock LeaseLock(const std::string& owner_id) {
  osd::Lock lock;
  lock.set_owner_id(owner_id);
  lock.set_length(-1);
  lock.set_offset(0);
  lock.set_lock_namespace(osd::Lock::EC_LEASE);
  return lock;
}

// The exclusive flag is left out of the comparison, so an answer that differs only in that flag
// still counts as the asked lock.
bool SameLock(const osd::Lock& a, const osd::Lock& b) {
  return a.lock_namespace() == b.lock_namespace() && a.owner_id() == b.owner_id() &&
         a.offset() == b.offset() && a.length() == b.length();
}

// The first lock of the answer that is the asked one.
const osd::Lock* FindLock(const osd::SetLockResponse& answer, const osd::Lock& asked) {
  // A null result means that the service answered but did not list the lock, which the callers
  // treat as not granted.
  for (const osd::Lock& lock : answer.locks()) {
    if (SameLock(lock, asked)) return &lock;
  }
  return nullptr;
}

// The lease state that a failed lock request or renewal gives its stripe.
StripeLeaseState LeaseStateAfterError(StripeErrorMeaning meaning) {
  switch (meaning) {
    case StripeErrorMeaning::kCancelled:
      return StripeLeaseState::CANCELLED;
    case StripeErrorMeaning::kFileDeleted:
      return StripeLeaseState::FILE_DELETED;
    case StripeErrorMeaning::kLost:
      return StripeLeaseState::STRIPE_LOST;
    case StripeErrorMeaning::kLostLock:
      return StripeLeaseState::LOST_LOCK;
    // Every other failure becomes UNAVAILABLE, the one failure state that the periodic renewal
    // keeps asking about.
    default:
      return StripeLeaseState::UNAVAILABLE;
  }
}

// The RPC objects of one asynchronous request, freed when its completion ends.
struct Call {
  osd::StorageServiceRequest request;
  osd::StorageServiceResponse response;
  RpcControl control;
};

using StorageMethod = void (osd::StorageService::*)(RpcControl*, const osd::StorageServiceRequest*,
                                                    osd::StorageServiceResponse*);

// Sends `call` through `method` of `client`. Its completion, named `name`, runs `finish(*call)`
// and then frees the call.
template <typename Finish>
void SendCall(osd::StorageService* client, StorageMethod method, Call* call, const char* name,
              Finish finish) {
  // The callback has to be set before the request goes out, because the completion may run on
  // another thread before this function returns. From the send on the call belongs to the
  // completion, and the sender must not touch it again.
  call->control.SetCallback(
      [call, finish = std::move(finish)] {
        // Takes ownership before anything else, so that the call is freed even if finish throws,
        // and not before finish has read the request and the response.
        const std::unique_ptr<Call> owned(call);
        finish(*call);
      },
      name);
  (client->*method)(&call->control, &call->request, &call->response);
}

osd::StorageService* ClientOf(const std::vector<std::unique_ptr<FileStripe>>& stripes, int stripe) {
  CHECK(stripe >= 0 && static_cast<size_t>(stripe) < stripes.size())
      << "stripe " << stripe << " of " << stripes.size();
  return stripes[static_cast<size_t>(stripe)]->GetBaseFile()->GetClient();
}

}  // namespace

// The characters are indexed by the numeric value of the state, so their order must follow the
// enum: value 3 prints U. A new state needs a new character here and a higher limit in the check.
std::ostream& operator<<(std::ostream& out, StripeLeaseState state) {
  static constexpr char kLetters[] = "_LWUCcXSD";
  const int32_t value = static_cast<int32_t>(state);
  CHECK(value >= 0 && value <= 8) << "Unexpected state " << value;
  return out << kLetters[value];
}

// ----- EcLeaseReference

EcLeaseReference::EcLeaseReference(EcLeaseHolder* holder) : lease_holder_(holder) {
  CHECK(lease_holder_ != nullptr);
  // The callers in the holder create a reference with mutex_ held. The unlock tests the count
  // under the same mutex, so a lease cannot be given back between the test that it is valid and
  // this increment.
  lease_holder_->lease_references_.fetch_add(1);
}

// A copy needs no mutex_: the source's own count already keeps the lease from being unlocked. The
// copy of an empty reference is empty too and counts nothing.
EcLeaseReference::EcLeaseReference(const EcLeaseReference& other)
    : lease_holder_(other.lease_holder_),
      release_when_unreferenced_(other.release_when_unreferenced_) {
  if (lease_holder_ != nullptr) lease_holder_->lease_references_.fetch_add(1);
}

EcLeaseReference& EcLeaseReference::operator=(const EcLeaseReference& other) {
  if (this == &other) return *this;
  // Only an empty reference may be assigned to. Overwriting one that points to a holder would lose
  // its count, and that holder could then never be unlocked.
  CHECK(this->lease_holder_ == nullptr);
  CHECK(other.lease_holder_ != nullptr);
  lease_holder_ = other.lease_holder_;
  release_when_unreferenced_ = other.release_when_unreferenced_;
  lease_holder_->lease_references_.fetch_add(1);
  return *this;
}

EcLeaseReference::~EcLeaseReference() {
  // With release_when_unreferenced_ set, the last reference to go releases the lease on this
  // thread, which takes the turn and mutex_ and waits for the unlock answers. Such a reference
  // must therefore not be destroyed by a thread that holds mutex_.
  if (lease_holder_ != nullptr) lease_holder_->ReleaseReference(release_when_unreferenced_);
}

// ----- Holder

EcLeaseHolder::EcLeaseHolder(EcStateHolder* state_holder,
                             const std::vector<std::unique_ptr<FileStripe>>* stripes,
                             int32_t num_data_stripes, std::string file_name, int32_t segment_index,
                             const std::string& lock_owner_prefix,
                             std::shared_ptr<OpenFileInfo> open_file_info)
    : state_holder_(state_holder),
      stripes_(stripes),
      num_data_stripes_(num_data_stripes),
      file_name_(std::move(file_name)),
      lock_owner_id_(MakeGlobalOwnerId(lock_owner_prefix, RandomOwnerNumber())),
      segment_index_(segment_index),
      open_file_info_(std::move(open_file_info)),
      lock_states_(stripes->size(), StripeLeaseState::NONE),
      renewal_in_flight_(stripes->size(), false),
      last_renew_time_ns_(stripes->size(), 0),
      lease_timeouts_ms_(stripes->size(), 0) {
  // PublishLeaseState reads lock_states_, which mutex_ guards; the open file thus shows a state
  // for each stripe from the start.
  MutexLock lock(&mutex_);
  PublishLeaseState();
}

EcLeaseHolder::~EcLeaseHolder() {
  // Cancel waits for a running timer callback; it finds the timer retired and returns at once.
  std::vector<std::shared_ptr<RegisteredTimer>> timers;
  {
    // The timers are moved out under timer_mutex_ and cancelled after it is free. Cancel waits for
    // a running callback, and that callback takes timer_mutex_ itself, so cancelling in here could
    // wait for ever.
    MutexLock lock(&timer_mutex_);
    if (renewal_timer_ != nullptr) timers.push_back(std::move(renewal_timer_));
    for (auto& timer : retired_timers_) timers.push_back(std::move(timer));
    retired_timers_.clear();
  }
  for (const auto& timer : timers) timer->Cancel();
  {
    // The completions of renewals call back into this holder, so its memory has to last until the
    // final one has ended.
    MutexLock lock(&mutex_);
    WaitForRenewalsUnmutexed(&lock);
  }
  unlock_in_flight_.WaitForNoReferences();
  // An unlock counts itself out under mutex_; wait until it has let go of it.
  MutexLock lock(&mutex_);
}

// How long a round may keep the locks it has won while others are missing. Example with a round
// trip of 10 ms and 3 stripes, 0 and 2 locked: weight is 1 + 4 = 5 of 7, so 2 * 10 * 5 / 7 + 10 *
// 2 gives 34 ms. With the same round trip time, two clients that hold different sets of stripes
// get different values before rounding, so one gives way ahead of the other.
int64_t EcLeaseHolder::EstimateWaitTime(const std::vector<StripeLeaseState>& states) {
  const double rtt = ecEstimatedEcStateRoundTripTimeMs.Get();
  double weight = 0;
  int locked = 0;
  for (size_t i = 0; i < states.size(); ++i) {
    if (states[i] != StripeLeaseState::LOCKED) continue;
    weight += std::ldexp(1.0, static_cast<int>(i));
    ++locked;
  }
  const double all = std::ldexp(1.0, static_cast<int>(states.size())) - 1;
  // Without stripes the sum is 0, and the division below would have no meaning.
  if (all <= 0) return 0;
  return static_cast<int64_t>(2 * rtt * weight / all + rtt * locked);
}

std::string EcLeaseHolder::ShortDebugString() const {
  MutexLock lock(&mutex_);
  return ShortDebugStringUnmutexed();
}

std::string EcLeaseHolder::ShortDebugStringUnmutexed() const {
  std::ostringstream text;
  for (size_t i = 0; i < lock_states_.size(); ++i) text << i << ":" << lock_states_[i] << " ";
  return text.str();
}

// Called with mutex_ held after changes of lock_states_, so that the open file's information
// follows them. Without an open file there is nothing to inform.
void EcLeaseHolder::PublishLeaseState() {
  if (open_file_info_ != nullptr) {
    open_file_info_->SetEcLease(segment_index_, ShortDebugStringUnmutexed());
  }
}

bool EcLeaseHolder::IsLeaseValid() const {
  MutexLock lock(&mutex_);
  return IsLeaseValidUnmutexed();
}

// While no stripe has lost its lock, lease_held_ alone decides, so stripes that are merely
// UNAVAILABLE do not end the lease. Once one is LOST_LOCK the locks are counted. With 3 data
// stripes of 5, one lost lock and four held is valid, three lost and two held is not.
bool EcLeaseHolder::IsLeaseValidUnmutexed() const {
  const bool lost_lock = std::find(lock_states_.begin(), lock_states_.end(),
                                   StripeLeaseState::LOST_LOCK) != lock_states_.end();
  return lost_lock ? HasEnoughLockedStripesUnmutexed() : lease_held_;
}

bool EcLeaseHolder::HasEnoughLockedStripesUnmutexed() const {
  int32_t locked = 0;
  for (const StripeLeaseState state : lock_states_) {
    // One stripe in such a state spoils the whole set, however many are locked: it was not asked,
    // was refused or is being given back. WAITING does not, so with 3 data stripes a round with
    // three locks and two answers still out has already won.
    if (state == StripeLeaseState::NONE || state == StripeLeaseState::CANCELLED ||
        state == StripeLeaseState::CANCELLING) {
      return false;
    }
    if (state == StripeLeaseState::LOCKED) ++locked;
  }
  return locked >= num_data_stripes_;
}

void EcLeaseHolder::SetLockState(int stripe, StripeLeaseState state) {
  lock_states_.at(static_cast<size_t>(stripe)) = state;
}

std::vector<StripeLeaseState> EcLeaseHolder::GetLockStates() const {
  MutexLock lock(&mutex_);
  return lock_states_;
}

bool EcLeaseHolder::HasRenewalTimer() const {
  MutexLock lock(&timer_mutex_);
  return renewal_timer_ != nullptr;
}

// ----- The three requests

void EcLeaseHolder::GetFileSizeAndEcStateAndLeaseForStripe(int stripe, bool wait_for_lock,
                                                           bool exclusive,
                                                           pbrpc::OSDWriteResponse* size_out,
                                                           StripeState* state_out,
                                                           LockCallback callback) {
  osd::StorageService* client = ClientOf(*stripes_, stripe);
  auto* call = new Call();
  // One request asks for the file size and carries the lock, so a single answer brings the size,
  // the EC state and the lease of the stripe.
  call->request.mutable_get_file_size_request();
  osd::SetLockRequest* set = call->request.mutable_set_lock_request();
  set->set_wait_for_lock(wait_for_lock);
  osd::Lock* lock = set->add_lock();
  *lock = LeaseLock(lock_owner_id_);
  lock->set_exclusive(exclusive);
  // Trying again is the business of the acquisition, which counts its rounds and knows its
  // deadline, so the RPC layer follows redirects only.
  call->control.SetRetryMode(kRpcRetryOnlyRedirect);
  const ObjectCacheIO* cache =
      (*stripes_)[static_cast<size_t>(stripe)]->GetBaseFile()->GetObjectCacheIO();
  if (cache != nullptr && cache->config() != nullptr) {
    call->control.SetPriority(cache->config()->rpc_priority());
  }
  // The callback is the completion's last use of the holder.
  SendCall(client, &osd::StorageService::getFileSize, call,
           "EcLeaseHolder::FinishGetFileSizeAndEcStateAndLeaseForStripe",
           [this, stripe, size_out, state_out, callback = std::move(callback)](Call& done) {
             FinishGetFileSizeAndEcStateAndLeaseForStripe(&done.control, &done.request,
                                                          &done.response, stripe, size_out,
                                                          state_out, callback);
           });
}

// Runs without mutex_. It fills the size and the stripe record first and reports through callback
// last, and the callbacks count the answer under mutex_. A waiter may therefore read or free those
// outputs only after it has seen the answer counted.
void EcLeaseHolder::FinishGetFileSizeAndEcStateAndLeaseForStripe(
    RpcControl* control, osd::StorageServiceRequest* request, osd::StorageServiceResponse* response,
    int stripe, pbrpc::OSDWriteResponse* size_out, StripeState* state_out,
    const LockCallback& callback) {
  CHECK(callback);
  (void)stripe;
  StripeLeaseState result = StripeLeaseState::UNAVAILABLE;
  int64_t timeout_ms = 0;
  if (control->GetResponse(response)) {
    if (size_out != nullptr) *size_out = response->file_size_update();
    if (response->has_get_file_size_response() &&
        response->get_file_size_response().has_ec_state()) {
      state_out->state = StripeState::HEALTHY;
      state_out->ec_state = response->get_file_size_response().ec_state();
    } else {
      const pbrpc::OSDWriteResponse& size = response->file_size_update();
      // Without an EC state the file size decides whether the stripe was ever written. Size 0 with
      // truncate epoch 0 gives UNUSED and not dirty. Size 0 with truncate epoch 2 gives HEALTHY
      // and dirty, because a truncation has already touched the file.
      const bool written = size.size_in_bytes() != 0 || size.truncate_epoch() != 0;
      state_out->state = written ? StripeState::HEALTHY : StripeState::UNUSED;
      state_out->ec_state.set_commit_id(0);
      state_out->ec_state.set_dirty(written);
    }
    if (response->has_set_lock_response()) {
      const osd::Lock& asked = request->set_lock_request().lock(0);
      if (FindLock(response->set_lock_response(), asked) != nullptr) {
        result = StripeLeaseState::LOCKED;
        timeout_ms = response->set_lock_response().lock_timeout_timestamp_ms();
      } else {
        // The service answered and did not grant the lock, which means a conflict with another
        // holder and not a broken stripe. The acquisitions count this state as refused.
        result = StripeLeaseState::CANCELLED;
      }
    } else {
      LOG(ERROR) << " Client cannot create ec lease for file " << file_name_
                 << " due to a protocol error. Most likely, "
                 << "the data services require an update to at "
                 << "least the client's version.";
      result = StripeLeaseState::UNAVAILABLE;
    }
  } else {
    const StripeErrorMeaning meaning =
        ClassifyStripeError(StripeOperation::kLeaseLock, control->error());
    if (meaning == StripeErrorMeaning::kFileDeleted) {
      LOG(INFO) << "File " << file_name_ << " has been deleted. "
                << "Aborting lease acquisition.";
    }
    // A cancelled lock says nothing of the stripe.
    if (meaning != StripeErrorMeaning::kCancelled) {
      state_out->state = StripeState::AfterError(meaning);
    }
    result = LeaseStateAfterError(meaning);
  }
  callback(result, timeout_ms);
}

// Chooses one of three requests. A stripe that never reported a timeout is locked afresh and may
// wait for the lock. A normal renewal extends the lock it has. A reacquisition asks for a new lock
// after the old one was lost.
void EcLeaseHolder::RenewLease(int stripe, bool reacquire, LockCallback callback) {
  osd::StorageService* client = ClientOf(*stripes_, stripe);
  auto* call = new Call();
  osd::SetLockRequest* set = call->request.mutable_set_lock_request();
  *set->add_lock() = LeaseLock(lock_owner_id_);
  if (lease_timeouts_ms_[static_cast<size_t>(stripe)] == 0) {
    set->set_is_lock_renew(false);
    set->set_wait_for_lock(true);
  } else if (!reacquire) {
    set->set_is_lock_renew(true);
  } else {
    set->set_is_lock_renew(false);
    // The reacquisition must not queue: if another client has taken the lock meanwhile, the answer
    // has to come back at once and not when that client is done.
    set->set_wait_for_lock(false);
  }
  call->control.SetPriority(kLeasePriority);
  call->control.SetRetryMode(kRpcRetryOnlyRedirect);
  SendCall(client, &osd::StorageService::setLock, call, "EcLeaseHolder::FinishRenewLease",
           [this, stripe, callback = std::move(callback)](Call& done) {
             FinishRenewLease(stripe, &done.control, &done.request, &done.response, callback);
           });
}

void EcLeaseHolder::FinishRenewLease(int stripe, RpcControl* control,
                                     osd::StorageServiceRequest* request,
                                     osd::StorageServiceResponse* response,
                                     const LockCallback& callback) {
  CHECK(callback);
  // An answer that does not list the lock stays UNAVAILABLE here, while an acquisition turns it
  // into CANCELLED. The difference matters, as the periodic renewal asks UNAVAILABLE stripes again
  // and skips CANCELLED ones.
  StripeLeaseState result = StripeLeaseState::UNAVAILABLE;
  int64_t timeout_ms = 0;
  if (control->GetResponse(response)) {
    if (response->has_set_lock_response() &&
        FindLock(response->set_lock_response(), request->set_lock_request().lock(0)) != nullptr) {
      result = StripeLeaseState::LOCKED;
      timeout_ms = response->set_lock_response().lock_timeout_timestamp_ms();
    }
  } else {
    const pbrpc::RPCHeader_ErrorResponse error = control->error();
    LOG(WARNING) << "Could not renew EC lease for " << file_name_ << " (stripe: " << stripe
                 << "): " << rpc::MessageToStringWithoutSecrets(error, true);
    const StripeErrorMeaning meaning = ClassifyStripeError(StripeOperation::kLeaseRenewal, error);
    if (meaning == StripeErrorMeaning::kFileDeleted) {
      LOG(INFO) << "File " << file_name_ << " has been deleted. "
                << "Aborting lease renewal.";
    }
    result = LeaseStateAfterError(meaning);
  }
  callback(result, timeout_ms);
}

void EcLeaseHolder::ReleaseLeaseForStripe(int stripe, UnlockCallback callback) {
  osd::StorageService* client = ClientOf(*stripes_, stripe);
  auto* call = new Call();
  *call->request.mutable_unlock_request()->mutable_lock() = LeaseLock(lock_owner_id_);
  call->control.SetPriority(kLeasePriority);
  call->control.SetRetryMode(kRpcRetryInteractive);
  SendCall(client, &osd::StorageService::unlock, call, "EcLeaseHolder::FinishReleaseLease",
           [this, stripe, callback = std::move(callback)](Call& done) {
             FinishReleaseLease(stripe, &done.control, &done.request, &done.response, callback);
           });
}

void EcLeaseHolder::FinishReleaseLease(int stripe, RpcControl* control,
                                       osd::StorageServiceRequest* request,
                                       osd::StorageServiceResponse* response,
                                       const UnlockCallback& callback) {
  CHECK(callback);
  (void)stripe;
  // An unlock has no other outcome than answered or not answered. The unlock path that waits for
  // it ignores even this and goes on either way.
  const StripeLeaseState result =
      control->GetResponse(response) ? StripeLeaseState::CANCELLED : StripeLeaseState::UNAVAILABLE;
  callback(result);
}

// ----- Renewal

void EcLeaseHolder::UpdateLeaseTimeout(int stripe, int64_t timeout_ms) {
  MutexLock lock(&timer_mutex_);
  if (timeout_ms > 0) {
    lease_timeouts_ms_[static_cast<size_t>(stripe)] = timeout_ms;
    const int64_t left_ms = timeout_ms - GlobalNowMs();
    // Less than one interval left means that the lease ends before the next tick. With an interval
    // of 10000 ms, a lease with 8000 ms left is reported.
    if (left_ms < ecLeaseRenewalIntervalMs.Get()) {
      LOG(WARNING) << "Lease for stripe " << stripe << " of " << file_name_ << " times out in "
                   << left_ms << " ms";
    }
  }
  if (renewal_timer_ == nullptr) {
    // The callback knows its timer by generation: once an unlock or the destructor has dropped
    // it, the callback does nothing. The holder keeps every timer until it has cancelled it.
    const uint64_t generation = ++timer_generation_;
    renewal_timer_ = std::make_shared<RegisteredTimer>(
        kTimerName, [this, generation] { OnRenewalTimer(generation); }, /*non_blocking=*/true);
    // Schedules a single tick. Each tick sets up the next one at the end of
    // ExecutePeriodicRenewalUnmutexed, so the spacing follows the current value of the setting.
    GetDefaultTimer()->Schedule(renewal_timer_, ecLeaseRenewalIntervalMs.Get());
  }
}

// Takes mutex_ before timer_mutex_, the order used everywhere both are held. An unlock retires the
// timer with mutex_ held, so a callback that passes the generation test sends its renewals before
// an unlock can begin.
void EcLeaseHolder::OnRenewalTimer(uint64_t generation) {
  MutexLock lock(&mutex_);
  {
    MutexLock timer_lock(&timer_mutex_);
    if (renewal_timer_ == nullptr || generation != timer_generation_) return;
  }
  ExecutePeriodicRenewalUnmutexed();
}

void EcLeaseHolder::ExecutePeriodicRenewal() {
  MutexLock lock(&mutex_);
  ExecutePeriodicRenewalUnmutexed();
}

void EcLeaseHolder::ExecutePeriodicRenewalUnmutexed() {
  // A renewal sent now could take back a lock that the unlock is just giving up. No new tick is
  // needed either, as the unlock has dropped the timer and the next granted lock creates another.
  if (unlock_in_flight_.HasReferences()) return;
  // While renewals of an earlier tick are unanswered, this tick sends none and only sets up the
  // next one. Slow stripes thus do not pile up requests.
  if (!renewals_in_flight_.HasReferences()) {
    const int64_t now_ms = GlobalNowMs();
    const int64_t interval_ms = ecLeaseRenewalIntervalMs.Get();
    for (size_t i = 0; i < lock_states_.size(); ++i) {
      // UNAVAILABLE stripes are asked as well, since they may have come back. A stripe whose lock,
      // data or file is gone is passed over.
      if (lock_states_[i] != StripeLeaseState::LOCKED &&
          lock_states_[i] != StripeLeaseState::UNAVAILABLE) {
        continue;
      }
      const int stripe = static_cast<int>(i);
      const int64_t timeout_ms = lease_timeouts_ms_[i];
      // The stripe has never had a lock granted with a timeout, for example because it did not
      // answer during the acquisition. RenewLease turns this into a plain lock request.
      if (timeout_ms <= 0) {
        RenewLeaseForStripe(stripe, false);
        continue;
      }
      // Counts leases that have less than one interval to run: with an interval of 10000 ms, a
      // timeout 8000 ms ahead is late, one 12000 ms ahead is not.
      if (timeout_ms < now_ms + interval_ms) clientErasureCodingLateRenewal.Increment();
      if (!renewal_in_flight_[i]) {
        RenewLeaseForStripe(stripe, false);
      } else if (timeout_ms <= now_ms) {
        clientErasureCodingTimedOutLeaseRenewals.Increment();
      }
    }
  }
  MutexLock timer_lock(&timer_mutex_);
  // The pointer is null when the renewal was called directly before any lock had started a timer.
  if (renewal_timer_ != nullptr) renewal_timer_->Reschedule(ecLeaseRenewalIntervalMs.Get());
}

// Needs mutex_. The count is raised before the request is sent, because an unlock and the
// destructor wait for it to reach zero before they go on.
void EcLeaseHolder::RenewLeaseForStripe(int stripe, bool reacquire) {
  renewal_in_flight_.at(static_cast<size_t>(stripe)) = true;
  renewals_in_flight_.Increase();
  // A renewal and an unlock of the same locks must never overlap, as the order in which they reach
  // the service would decide whether the lock remains.
  CHECK(!unlock_in_flight_.HasReferences()) << ShortDebugStringUnmutexed();
  RenewLease(stripe, reacquire, [this, stripe, reacquire](StripeLeaseState result, int64_t t) {
    OnStripeRenewed(stripe, reacquire, result, t);
  });
}

// Brings the result of a renewal into the holder's state, tells the state holder about stripes
// that can no longer be used and decides whether a lost lock is worth one more request.
void EcLeaseHolder::OnStripeRenewed(int stripe, bool reacquire, StripeLeaseState result,
                                    int64_t timeout_ms) {
  MutexLock lock(&mutex_);
  const size_t i = static_cast<size_t>(stripe);
  // The new state has to be stored before the switch, because the LOST_LOCK case counts the locked
  // stripes and must not count this one.
  lock_states_[i] = result;
  bool keep_bit = false;
  switch (result) {
    case StripeLeaseState::STRIPE_LOST:
      // The state holder gets its records in OnLeaseAcquired; before that there is nothing in it
      // to mark.
      if (state_holder_updated_) state_holder_->MarkLost(stripe);
      break;
    case StripeLeaseState::FILE_DELETED:
      if (state_holder_updated_) state_holder_->MarkOutdated(stripe);
      break;
    case StripeLeaseState::LOCKED:
      last_renew_time_ns_[i] = GetClock()->SteadyCoarseNowNs();
      break;
    case StripeLeaseState::LOST_LOCK: {
      const std::string age =
          last_renew_time_ns_[i] == 0
              ? std::string("never")
              : FormatDuration(GetClock()->SteadyCoarseNowNs() - last_renew_time_ns_[i]) + " ago";
      // Takes the lock again only while the other stripes carry the lease. With 3 data stripes and
      // 4 locks, the first loss leaves 3 and is reacquired, a second one leaves 2 and is final.
      // The reacquire flag allows a single attempt, so a lock that is lost again does not loop.
      if (HasEnoughLockedStripesUnmutexed() && !reacquire) {
        LOG(INFO) << "Reacquire lease for stripe " << stripe << " as segment lease is still valid. "
                  << "Last successful renew: " << age;
        // This raises the count of renewals before the current one is counted out below, so a
        // waiting unlock does not see zero between the two. The new request also owns the
        // in-flight bit now.
        RenewLeaseForStripe(stripe, true);
        keep_bit = true;
      } else {
        LOG(WARNING) << "Lease for stripe " << stripe << " of file " << file_name_
                     << " is considered lost. If too many stripes "
                     << "are lost, the file will become inaccessible"
                     << " and must be reopened. Last successful "
                     << "renew: " << age;
        if (state_holder_updated_) state_holder_->MarkOutdated(stripe);
      }
      break;
    }
    default:
      break;
  }
  // A stripe whose file is gone is renewed no more; its bit is cleared as for every other
  // result so that a later acquisition renews it again.
  if (!keep_bit) renewal_in_flight_[i] = false;
  UpdateLeaseTimeout(stripe, timeout_ms);
  // Publishing after the notification is still within the holder's lifetime: mutex_ is held to the
  // end of this method, and the woken thread needs it to continue.
  if (renewals_in_flight_.Decrease()) renewals_done_.NotifyAll();
  PublishLeaseState();
}

void EcLeaseHolder::RequestRenewal(int stripe) {
  MutexLock lock(&mutex_);
  // A request that meets an unlock is dropped without notice, since the stripe's lock is on its
  // way out.
  if (!unlock_in_flight_.HasReferences()) RenewLeaseForStripe(stripe, false);
}

// ----- Unlock and release

void EcLeaseHolder::WaitForRenewalsUnmutexed(MutexLock* lock) {
  while (renewals_in_flight_.HasReferences()) renewals_done_.Wait(lock);
}

// Gives back every held or requested lock and waits for the answers. The counter may come in above
// zero: a failed round passes its own, with lock answers still out, so the wait covers both kinds.
// Callers wait for renewals first and cancel the retired timers afterwards, without mutex_. False
// means that no unlock was sent.
bool EcLeaseHolder::UnlockNoWaitForTimer(MutexLock* lock, int* outstanding, ConditionVariable* cv) {
  // The lease is in use, so nothing is changed. New references are made under mutex_, which this
  // thread holds, but the wait for renewals lets mutex_ go, so the test belongs here and not in
  // front of that wait.
  if (lease_references_.load() > 0) return false;
  unlock_in_flight_.Increase();
  {
    // The timer's callback may be waiting for mutex_, which this thread holds, so the timer
    // cannot be cancelled here: it is retired (its callback does nothing from now on) and
    // cancelled once mutex_ is free.
    MutexLock timer_lock(&timer_mutex_);
    if (renewal_timer_ != nullptr) retired_timers_.push_back(std::move(renewal_timer_));
    renewal_timer_.reset();
  }
  bool sent = false;
  for (size_t i = 0; i < lock_states_.size(); ++i) {
    if (lock_states_[i] != StripeLeaseState::LOCKED &&
        lock_states_[i] != StripeLeaseState::WAITING) {
      continue;
    }
    if (lock_states_[i] == StripeLeaseState::WAITING) {
      // The lock request is still at the service and will be answered too. The mark tells
      // OnRoundLockAnswer that its result no longer counts.
      lock_states_[i] = StripeLeaseState::CANCELLING;
    }
    ++*outstanding;
    sent = true;
    // The result is ignored, so a stripe whose unlock failed also ends as NONE and can be asked
    // again. The callback may point at a counter on the caller's stack, because this method does
    // not return before the count is zero.
    ReleaseLeaseForStripe(static_cast<int>(i), [this, i, outstanding, cv](StripeLeaseState) {
      MutexLock callback_lock(&mutex_);
      --*outstanding;
      // A cancelled stripe gets two answers in either order. If the unlock answers first, the
      // state stays CANCELLING until the lock answer makes it CANCELLED. If the lock answers
      // first, the state is CANCELLED by now and becomes NONE here.
      if (lock_states_[i] != StripeLeaseState::CANCELLING) {
        lock_states_[i] = StripeLeaseState::NONE;
        last_renew_time_ns_[i] = 0;
      }
      // Notifies with mutex_ held: the waiter cannot return and destroy the condition variable
      // until this callback has let go of it.
      if (*outstanding == 0) cv->NotifyOne();
    });
  }
  while (*outstanding > 0) cv->Wait(lock);
  for (size_t i = 0; i < lock_states_.size(); ++i) {
    const StripeLeaseState state = lock_states_[i];
    CHECK(state == StripeLeaseState::NONE || state == StripeLeaseState::UNAVAILABLE ||
          state == StripeLeaseState::CANCELLED || state == StripeLeaseState::LOST_LOCK ||
          state == StripeLeaseState::STRIPE_LOST || state == StripeLeaseState::FILE_DELETED)
        << "Unexpected state for stripe " << i << ": " << ShortDebugStringUnmutexed() << " "
        << lock_owner_id_ << " " << file_name_;
    // Everything except LOST_LOCK goes back to NONE, the only state that a lock round asks. Lost
    // locks stay marked, so AcquireLease can count them and refuse a file that has too many.
    if (state != StripeLeaseState::LOST_LOCK) lock_states_[i] = StripeLeaseState::NONE;
  }
  PublishLeaseState();
  unlock_in_flight_.Decrease();
  lease_held_ = false;
  return sent;
}

// Renewals have to be finished first, as one that reached the service after the unlock could hold
// the lock once more.
bool EcLeaseHolder::UnlockAll(MutexLock* lock, int* outstanding, ConditionVariable* cv) {
  WaitForRenewalsUnmutexed(lock);
  return UnlockNoWaitForTimer(lock, outstanding, cv);
}

bool EcLeaseHolder::UnlockAll(MutexLock* lock) {
  int outstanding = 0;
  ConditionVariable cv;
  return UnlockAll(lock, &outstanding, &cv);
}

// Must run without mutex_, because Cancel waits for a running callback and that callback may be
// waiting for mutex_. The swap keeps timer_mutex_ free during the wait for the same reason.
void EcLeaseHolder::CancelRetiredTimers() {
  std::vector<std::shared_ptr<RegisteredTimer>> timers;
  {
    MutexLock lock(&timer_mutex_);
    timers.swap(retired_timers_);
  }
  for (const auto& timer : timers) timer->Cancel();
}

// The scope that holds the turn is the member; the annotations say what it holds.
EcLeaseHolder::AcquisitionTurn::AcquisitionTurn(EcLeaseHolder* holder, int64_t deadline_ms)
    NO_THREAD_SAFETY_ANALYSIS
    : turn_(&holder->acquisition_turn_, deadline_ms, [holder] {
        return "the acquisition or release of the lease of " + holder->file_name_;
      }) {}

EcLeaseHolder::AcquisitionTurn::~AcquisitionTurn() NO_THREAD_SAFETY_ANALYSIS {}

void EcLeaseHolder::ReleaseLease() {
  try {
    // The turn comes before mutex_, as in the acquisitions. Waiting for the turn with mutex_ held
    // would block the callbacks that the current owner of the turn is waiting for.
    const AcquisitionTurn turn(this, CurrentRequestDeadlineMs());
    MutexLock lock(&mutex_);
    // The gauge goes down only if an unlock was sent, so a release that finds the lease in use or
    // already gone does not count twice.
    if (UnlockAll(&lock)) clientErasureCodingCurrentActiveSegmentLeases.DecrementBy(1);
  } catch (const RequestDeadlineExceededException& e) {
    // The turn's holder acquires the lease or releases it; an unused lease goes with the release
    // of unused leases later.
    LOG(INFO) << "Left the release of the lease of " << file_name_ << " for later: " << e.what();
    return;
  }
  // Reached after the block above has freed mutex_ and the turn, which the cancellation needs.
  CancelRetiredTimers();
}

void EcLeaseHolder::ReleaseReference(bool release_if_last) {
  CHECK(lease_references_.load() > 0);
  // The time is stored before the count drops, so a thread that sees no references in
  // GetUnusedTimeMs also sees this release and not an older one.
  last_release_time_ms_.exchange(GetClock()->GetSteadyCoarseTimeMs());
  // fetch_sub returns the value before the decrement, so 1 means that this was the last reference.
  // Another thread may take a new one before ReleaseLease has mutex_; the unlock then sees the
  // count and leaves the lease alone.
  if (lease_references_.fetch_sub(1) == 1 && release_if_last) ReleaseLease();
}

void EcLeaseHolder::VerifyReference() const {
  CHECK(lease_references_.load() > 0);
}

// Tests the lease and counts the reference under one hold of mutex_, so no unlock fits in between.
// It never negotiates: without a valid lease it throws.
EcLeaseReference EcLeaseHolder::GetReference() {
  MutexLock lock(&mutex_);
  if (!IsLeaseValidUnmutexed()) throw NorvaneException("No lease " + ShortDebugStringUnmutexed());
  return EcLeaseReference(this);
}

int64_t EcLeaseHolder::GetUnusedTimeMs() const {
  if (lease_references_.load() > 0) return 0;
  return GetClock()->GetSteadyCoarseTimeMs() - last_release_time_ms_.load();
}

int64_t EcLeaseHolder::GetLeaseAcquisitionTime() const {
  MutexLock lock(&mutex_);
  return lease_acquisition_time_;
}

std::vector<int> EcLeaseHolder::StripesInStateUnmutexed(StripeLeaseState state) const {
  std::vector<int> stripes;
  for (size_t i = 0; i < lock_states_.size(); ++i) {
    if (lock_states_[i] == state) stripes.push_back(static_cast<int>(i));
  }
  return stripes;
}

// Works in two batches: it asks each stripe who holds the lease lock, then unlocks, in the name of
// that owner, those left by a gone process of this client. It waits for every answer, so it must
// be called without mutex_. True means that at least one lock was released and another attempt may
// succeed.
bool EcLeaseHolder::ReleaseLeasesOfEarlierProcesses(const std::vector<int>& stripes) {
  const std::string client_part(GetOwnerIdClientPart(lock_owner_id_));
  // Without the part that names the client, its own earlier leases cannot be told from those of
  // others, so none is touched.
  if (client_part.empty()) return false;
  // One batch of requests, one per stripe, sent at once and waited for.
  struct Batch {
    Mutex mutex;
    ConditionVariable done;
    size_t outstanding GUARDED_BY(mutex) = 0;
    // Per entry of the batch: the lock that the answer names, none without an answer.
    std::vector<std::optional<osd::Lock>> locks GUARDED_BY(mutex);
  };
  const auto send_all = [&](StorageMethod method, const char* name,
                            const std::vector<std::pair<int, osd::Lock>>& asked) {
    // Shared with the completions, because the last of them still unlocks the batch's mutex after
    // it has woken the waiting thread.
    auto batch = std::make_shared<Batch>();
    {
      MutexLock lock(&batch->mutex);
      batch->outstanding = asked.size();
      batch->locks.resize(asked.size());
    }
    const bool check = method == &osd::StorageService::checkLock;
    for (size_t j = 0; j < asked.size(); ++j) {
      auto* call = new Call();
      if (check) {
        *call->request.mutable_check_lock_request()->mutable_lock() = asked[j].second;
      } else {
        *call->request.mutable_unlock_request()->mutable_lock() = asked[j].second;
      }
      call->control.SetPriority(kLeasePriority);
      call->control.SetRetryMode(kRpcRetryOnlyRedirect);
      // A check answers the lock it names; an unlock that was answered released the lock asked.
      SendCall(ClientOf(*stripes_, asked[j].first), method, call, name,
               [batch, j, check](Call& done) {
                 std::optional<osd::Lock> answer;
                 if (done.control.GetResponse(&done.response)) {
                   answer = check ? done.response.check_lock_response().lock()
                                  : done.request.unlock_request().lock();
                 }
                 MutexLock lock(&batch->mutex);
                 batch->locks[j] = std::move(answer);
                 if (--batch->outstanding == 0) batch->done.NotifyAll();
               });
    }
    MutexLock lock(&batch->mutex);
    while (batch->outstanding > 0) batch->done.Wait(&lock);
    // All completions have stored their entry by now and none writes again, so the vector can be
    // moved out under the lock.
    return std::move(batch->locks);
  };

  // Who holds each stripe's lease lock against this holder's.
  std::vector<std::pair<int, osd::Lock>> checks;
  for (const int stripe : stripes) {
    osd::Lock asked = LeaseLock(lock_owner_id_);
    // An exclusive question conflicts with shared locks as well, so holders of either kind are
    // reported.
    asked.set_exclusive(true);
    checks.emplace_back(stripe, std::move(asked));
  }
  const std::vector<std::optional<osd::Lock>> holders =
      send_all(&osd::StorageService::checkLock, "EcLeaseHolder::CheckLeaseHolder", checks);
  std::vector<std::pair<int, osd::Lock>> unlocks;
  for (size_t j = 0; j < holders.size(); ++j) {
    // All conditions are needed: the stripe answered, the lock is a lease, and its owner is
    // accepted as a process of this client that no longer runs. Leases of other clients stay as
    // they are.
    if (holders[j].has_value() && holders[j]->lock_namespace() == osd::Lock::EC_LEASE &&
        IsOwnerIdOfGoneProcess(holders[j]->owner_id(), client_part)) {
      // The reported lock is sent back unchanged, owner id included, since an unlock under this
      // holder's own id would name a different lock.
      unlocks.emplace_back(checks[j].first, *holders[j]);
    }
  }
  if (unlocks.empty()) return false;
  const std::vector<std::optional<osd::Lock>> unlocked =
      send_all(&osd::StorageService::unlock, "EcLeaseHolder::ReleaseEarlierLease", unlocks);
  bool released = false;
  for (size_t j = 0; j < unlocked.size(); ++j) {
    // An unlock without an answer freed nothing as far as is known. If that holds for all of them,
    // the caller is told false and does not try again in vain.
    if (!unlocked[j].has_value()) continue;
    LOG(WARNING) << "Released the EC lease of " << unlocked[j]->owner_id() << " on stripe "
                 << unlocks[j].first << " of " << file_name_
                 << ": an earlier process of this client left it";
    released = true;
  }
  return released;
}

// ----- Acquisition

void EcLeaseHolder::OnLeaseAcquired(std::vector<StripeState>* records) {
  clientErasureCodingCurrentActiveSegmentLeases.IncrementBy(1);
  lease_held_ = true;
  lease_acquisition_time_ = GetClock()->GetSteadyCoarseTimeMs();
  for (size_t i = 0; i < lock_states_.size(); ++i) {
    // What a stripe reported counts only under its lock, since without it another client may
    // change the stripe. Its record therefore becomes UNKNOWN, except that a lost stripe stays
    // lost.
    if (lock_states_[i] != StripeLeaseState::LOCKED && (*records)[i].state != StripeState::LOST) {
      (*records)[i].state = StripeState::UNKNOWN;
    }
  }
  state_holder_->Update(std::make_unique<std::vector<StripeState>>(*records));
  state_holder_updated_ = true;
}

// Asks all stripes at once without queueing for a lock, waits for every answer and then wins or
// gives everything back. The caller provides one entry in sizes per stripe.
EcLeaseReference EcLeaseHolder::TryAcquireFastLease(bool exclusive,
                                                    std::vector<pbrpc::OSDWriteResponse>* sizes) {
  // Declared first and so destroyed last, after mutex_ and the turn are free. It runs on every way
  // out, exceptions included.
  struct RetiredTimersCanceller {
    EcLeaseHolder* holder;
    ~RetiredTimersCanceller() { holder->CancelRetiredTimers(); }
  } canceller{this};
  const AcquisitionTurn turn(this, CurrentRequestDeadlineMs());
  MutexLock lock(&mutex_);
  if (IsLeaseValidUnmutexed()) {
    // Unlike AcquireLease, which hands out a reference to a lease already held, the fast path
    // reports it as an error.
    throw PosixErrorException("Lease already held for " + file_name_, EAGAIN);
  }
  // A refusal may come from the leases an earlier process of this client left: those go once,
  // and the fast lease is tried a second time.
  for (bool released_earlier = false;; released_earlier = true) {
    LatencyHistogramMetric::ScopeTimer timer(&clientErasureCodingLeaseNegotiationTime);
    const size_t n = lock_states_.size();
    // The answers write into this vector without mutex_, so no path may leave this pass of the
    // loop before all of them have come in.
    std::vector<StripeState> records(n);
    auto round = std::make_shared<Round>();
    for (size_t i = 0; i < n; ++i) {
      lock_states_[i] = StripeLeaseState::WAITING;
      ++round->outstanding;
      const int stripe = static_cast<int>(i);
      GetFileSizeAndEcStateAndLeaseForStripe(
          stripe, /*wait_for_lock=*/false, exclusive, &(*sizes)[i], &records[i],
          [this, stripe, round](StripeLeaseState result, int64_t t) {
            MutexLock callback_lock(&mutex_);
            lock_states_[static_cast<size_t>(stripe)] = result;
            if (result == StripeLeaseState::LOCKED) UpdateLeaseTimeout(stripe, t);
            PublishLeaseState();
            if (--round->outstanding == 0) round->cv.NotifyOne();
          });
    }
    while (round->outstanding > 0) round->cv.Wait(&lock);

    if (HasEnoughLockedStripesUnmutexed()) {
      clientErasureCodingFastLeasesAcquired.Increment();
      OnLeaseAcquired(&records);
      fast_lease_acquired_ = true;
      exclusive_ = exclusive;
      return EcLeaseReference(this);
    }
    timer.Cancel();
    clientErasureCodingFastLeasesFailed.Increment();
    const auto count = [&](StripeLeaseState state) REQUIRES(mutex_) {
      return std::count(lock_states_.begin(), lock_states_.end(), state);
    };
    // Counted before the unlock, which sets the lock states back to NONE and would hide why the
    // attempt failed.
    const auto deleted = count(StripeLeaseState::FILE_DELETED);
    const std::vector<int> refused = StripesInStateUnmutexed(StripeLeaseState::CANCELLED);
    const auto lost = std::count_if(records.begin(), records.end(), [](const StripeState& record) {
      return record.state == StripeState::LOST;
    });
    WaitForRenewalsUnmutexed(&lock);
    auto unlock = std::make_shared<Round>();
    UnlockNoWaitForTimer(&lock, &unlock->outstanding, &unlock->cv);
    // The errors go from final to temporary: a deleted file, too many lost stripes, a conflict
    // with another holder, and last stripes that just did not answer.
    if (deleted > 0) throw PosixErrorException("File " + file_name_ + " has been deleted", ENOENT);
    // With 5 stripes and 3 data stripes, 2 may be lost; a third leaves too few to work with, and
    // trying again would not change that.
    if (lost > static_cast<int64_t>(n) - num_data_stripes_) {
      throw EcErrorException(
          "Cannot acquire lease for file " + file_name_ + " as there are too many stripes lost.",
          EPERM, jni::JniEcError::TOO_MANY_STRIPES_LOST);
    }
    if (!refused.empty() && !released_earlier) {
      bool released = false;
      {
        // mutex_ is free during the requests and is taken again at the end of the scope, also when
        // an exception leaves it. The turn stays held and keeps other acquisitions out.
        const ScopedMutexRelease unlocked(&mutex_);
        released = ReleaseLeasesOfEarlierProcesses(refused);
      }
      if (released) continue;
    }
    if (!refused.empty()) {
      throw EcErrorException(
          "Cannot acquire lease for file " + file_name_ + " as it is currently in use.", EAGAIN,
          jni::JniEcError::LEASE_LOCKED);
    }
    throw EcErrorException("Cannot acquire lease for file " + file_name_ + ". Retry later", EAGAIN,
                           jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
  }
}

// One negotiation of AcquireLease: what its rounds share.
struct EcLeaseHolder::Negotiation {
  Negotiation(bool exclusive_lock, std::vector<pbrpc::OSDWriteResponse>* size_answers,
              int64_t deadline, size_t stripes, int32_t data_stripes)
      : exclusive(exclusive_lock),
        sizes(size_answers),
        deadline_ms(deadline),
        records(stripes),
        tolerable(static_cast<int64_t>(stripes) - data_stripes) {}

  const bool exclusive;
  std::vector<pbrpc::OSDWriteResponse>* const sizes;
  const int64_t deadline_ms;
  // Filled by the lock answers, without the mutex: read only once every answer of a round is in.
  std::vector<StripeState> records;
  // Stripes that may be lost, or lose their locks, with the lease still possible.
  const int64_t tolerable;
  const RpcRetryMode retry_mode = GetCurrentRpcRetryMode();
  LatencyHistogramMetric::ScopeTimer timer{&clientErasureCodingLeaseNegotiationTime};
  float delay = ecInitialRetryDelay.Get();
  bool waited = false;
  int32_t attempts = 0;
  // The leases an earlier process of this client left (the gateway before it crashed) are
  // released once per acquisition: when a round has waited kEarlierProcessCheckMs (at most
  // ecMaxCancelTimeoutMs) for stripes that do not answer, or ends with stripes still waiting.
  bool released_earlier = false;
  // Two flags, because the timed look in the middle of a round falls due once even if it finds no
  // waiting stripes. In that case released_earlier stays false and the look at the end of a round
  // can still be made.
  bool earlier_checked = false;
  const int64_t earlier_check_ms = std::min(kEarlierProcessCheckMs, ecMaxCancelTimeoutMs.Get());
};

// What a round that did not win the lease left: its counts, the lease text and the stripes
// still waiting when it gave up.
struct EcLeaseHolder::RoundOutcome {
  int64_t locked = 0;
  int64_t conflicts = 0;
  int64_t unavailable = 0;
  int64_t lost = 0;
  std::string lease_text;
  std::vector<int> waiting;
};

// Runs rounds until the lease is won or an error ends the negotiation. Each round sends lock
// requests that wait at the service, holds what it gets for a limited time, and gives everything
// back before the next round, so that competing clients do not block each other for ever. The bool
// in the result tells whether the lease is new.
AcquireLeaseResult EcLeaseHolder::AcquireLease(bool exclusive,
                                               std::vector<pbrpc::OSDWriteResponse>* sizes,
                                               int64_t deadline_ms) {
  struct RetiredTimersCanceller {
    EcLeaseHolder* holder;
    ~RetiredTimersCanceller() { holder->CancelRetiredTimers(); }
  } canceller{this};
  const AcquisitionTurn turn(this, deadline_ms);
  MutexLock lock(&mutex_);
  if (IsLeaseValidUnmutexed()) return {EcLeaseReference(this), false};

  clientErasureCodingCurrentWaitingSegmentLease.IncrementBy(1);
  struct WaitingGauge {
    ~WaitingGauge() { clientErasureCodingCurrentWaitingSegmentLease.DecrementBy(1); }
  } waiting_gauge;
  Negotiation negotiation(exclusive, sizes, deadline_ms, lock_states_.size(), num_data_stripes_);
  // Lock rounds skip these stripes, so with too many of them no round could win. With 5 stripes
  // and 3 data stripes, three lost locks leave two to ask.
  if (std::count(lock_states_.begin(), lock_states_.end(), StripeLeaseState::LOST_LOCK) >
      negotiation.tolerable) {
    throw NorvaneException("Cannot acquire lease for " + file_name_ +
                           " as there are too many stripes with lost locks. Failing file with "
                           "IO error. Please reopen the file.");
  }
  while (true) {
    clientErasureCodingSegmentLeaseRetries.Increment();
    const std::shared_ptr<Round> round = SendLockRoundUnmutexed(&negotiation);
    WaitForLockRoundUnmutexed(&lock, &negotiation, round.get());
    // Read once, so that both tests below agree. An interrupted thread gives the locks back even
    // if the round has won.
    const bool interrupted = OperationContext::IsCurrentInterrupted();
    if (HasEnoughLockedStripesUnmutexed() && !interrupted) {
      return FinishLeaseUnmutexed(&lock, &negotiation, round.get());
    }
    const RoundOutcome outcome = GiveBackRoundUnmutexed(&lock, &negotiation, round.get());
    if (interrupted || OperationContext::IsCurrentInterrupted()) {
      negotiation.timer.Cancel();
      throw PosixErrorException("Acquire Lease operation interrupted ", EINTR);
    }
    if (ReleaseEarlierLeasesOnceUnmutexed(&negotiation, outcome.waiting)) {
      ++negotiation.attempts;
      // Locks have just been freed, so the next round starts at once, without the tests for the
      // end of the negotiation and without a pause.
      continue;
    }
    ThrowIfNegotiationEndsUnmutexed(&negotiation, outcome);
    // attempts is still 0 after the first round. With a limit of 5, six rounds follow each other
    // directly and the first pause comes after the seventh.
    if (negotiation.attempts > ecThrottleAfterNumAttempts.Get()) {
      PauseBeforeNextRoundUnmutexed(&negotiation, outcome);
    }
    // Between rounds, as in the pause: no round starts once the request's time is spent.
    if (DeadlinePassed(deadline_ms)) {
      negotiation.timer.Cancel();
      ThrowRequestDeadlineExceeded("the lease of " + file_name_);
    }
    ++negotiation.attempts;
  }
}

std::shared_ptr<EcLeaseHolder::Round> EcLeaseHolder::SendLockRoundUnmutexed(
    Negotiation* negotiation) {
  // Shared with the round's callbacks, so that it lives until the last of them has answered.
  auto round = std::make_shared<Round>();
  for (size_t i = 0; i < lock_states_.size(); ++i) {
    // After a complete unlock every stripe is NONE except those with lost locks, which are thereby
    // left out. A stripe that kept another state is not asked a second time.
    if (lock_states_[i] != StripeLeaseState::NONE) continue;
    lock_states_[i] = StripeLeaseState::WAITING;
    ++round->outstanding;
    const int stripe = static_cast<int>(i);
    GetFileSizeAndEcStateAndLeaseForStripe(
        stripe, /*wait_for_lock=*/true, negotiation->exclusive, &(*negotiation->sizes)[i],
        &negotiation->records[i], [this, stripe, round](StripeLeaseState result, int64_t t) {
          OnRoundLockAnswer(stripe, round.get(), result, t);
        });
  }
  return round;
}

void EcLeaseHolder::OnRoundLockAnswer(int stripe, Round* round, StripeLeaseState r, int64_t t) {
  CHECK(r == StripeLeaseState::LOCKED || r == StripeLeaseState::UNAVAILABLE ||
        r == StripeLeaseState::CANCELLED || r == StripeLeaseState::LOST_LOCK ||
        r == StripeLeaseState::STRIPE_LOST || r == StripeLeaseState::FILE_DELETED)
      << "lock_state_result == StripeLeaseState::LOCKED || lock_state_result == "
         "StripeLeaseState::UNAVAILABLE || lock_state_result == "
         "StripeLeaseState::CANCELLED || lock_state_result == "
         "StripeLeaseState::LOST_LOCK || lock_state_result == "
         "StripeLeaseState::STRIPE_LOST || lock_state_result == "
         "StripeLeaseState::FILE_DELETED";
  MutexLock callback_lock(&mutex_);
  const size_t i = static_cast<size_t>(stripe);
  bool wake = false;
  // The round has given up on this stripe and its unlock is under way, so whatever the answer
  // says, the stripe does not count as locked.
  if (lock_states_[i] == StripeLeaseState::CANCELLING) {
    lock_states_[i] = StripeLeaseState::CANCELLED;
  } else {
    lock_states_[i] = r;
    if (r == StripeLeaseState::LOCKED) {
      last_renew_time_ns_[i] = GetClock()->SteadyCoarseNowNs();
      UpdateLeaseTimeout(stripe, t);
      if (round->first_lock_time == 0) {
        // The time allowed for the round starts with its first lock, since only from then on does
        // it keep others waiting. The waiter is woken early to work out its shorter budget.
        round->first_lock_time = GlobalNowMs();
        wake = true;
      }
    }
  }
  PublishLeaseState();
  if (--round->outstanding == 0 || wake) round->cv.NotifyOne();
}

// Returns when all answers are in, enough stripes are locked, the thread is interrupted or the
// budget is used up. The caller finds out which by looking at the states.
void EcLeaseHolder::WaitForLockRoundUnmutexed(MutexLock* lock, Negotiation* negotiation,
                                              Round* round) {
  int64_t budget_ms = ecMaxCancelTimeoutMs.Get();
  int64_t logged_step = 0;
  while (round->outstanding > 0 && budget_ms > 0) {
    if (OperationContext::IsCurrentInterrupted()) break;
    if (HasEnoughLockedStripesUnmutexed()) break;
    // Warns once per full interval: with 30000 ms, an elapsed time of 65000 ms is step 2. The
    // timer covers the whole negotiation while logged_step starts anew with each round, so a later
    // round can warn right away.
    const int64_t step = negotiation->timer.ElapsedMillis() / ecLeaseWaitWarningIntervalMs.Get();
    if (step > logged_step) {
      LOG(WARNING) << "Thread is blocked waiting for EC lease of " << file_name_
                   << " which is currently held by another "
                   << "concurrently writing client. "
                   << "Use replication for files that are written to concurrently by "
                      "applications on several clients";
      logged_step = step;
    }
    const bool check_due = !negotiation->released_earlier && !negotiation->earlier_checked;
    // Until the look for earlier leases is due, the wait ends in time for it: with the look due at
    // 100 ms and 30 ms gone, it lasts at most 70 ms. The lower bound of 1 covers a look that is
    // overdue, and budget_ms is at least 1 inside the loop, so the bounds are in order.
    const int64_t wait_ms =
        check_due ? std::clamp<int64_t>(
                        negotiation->earlier_check_ms - negotiation->timer.ElapsedMillis(), 1,
                        budget_ms)
                  : budget_ms;
    round->cv.WaitForMilliseconds(lock, wait_ms);
    if (check_due && negotiation->timer.ElapsedMillis() >= negotiation->earlier_check_ms) {
      negotiation->earlier_checked = true;
      if (round->outstanding > 0 && !HasEnoughLockedStripesUnmutexed()) {
        // The result is not needed: the lock requests are still waiting at the service, and a
        // released lock lets them be answered in this same round.
        ReleaseEarlierLeasesOnceUnmutexed(negotiation,
                                          StripesInStateUnmutexed(StripeLeaseState::WAITING));
      }
    }
    // Without any lock the budget starts afresh, since this client blocks nobody. Afterwards it is
    // what remains of the estimate: with an estimate of 34 ms and the first lock 20 ms ago, 14 ms
    // are left. A further lock raises the estimate and thus extends the wait.
    budget_ms = round->first_lock_time == 0
                    ? ecMaxCancelTimeoutMs.Get()
                    : EstimateWaitTime(lock_states_) + round->first_lock_time - GlobalNowMs();
  }
}

// A round may win with answers still out, but OnLeaseAcquired reads all records, so the rest of
// the answers is awaited first.
AcquireLeaseResult EcLeaseHolder::FinishLeaseUnmutexed(MutexLock* lock, Negotiation* negotiation,
                                                       Round* round) {
  while (round->outstanding > 0) round->cv.Wait(lock);
  if (negotiation->waited) {
    LOG(WARNING) << "Successfully acquired lease for file " << file_name_
                 << " after waiting for available devices " << ShortDebugStringUnmutexed();
  }
  // Records how many rounds went before the winning one, so a lease won at the first try counts as
  // 0.
  clientErasureCodingLeaseNegotiationRounds.Add(negotiation->attempts, 1);
  OnLeaseAcquired(&negotiation->records);
  // GetOrAcquireLease negotiates again after this lease, not only after a fast one.
  fast_lease_acquired_ = false;
  exclusive_ = negotiation->exclusive;
  return {EcLeaseReference(this), true};
}

// Notes how the round stood, gives its locks back and returns once no answer of it is outstanding.
// The order matters, as the unlock wipes the states that are counted here.
EcLeaseHolder::RoundOutcome EcLeaseHolder::GiveBackRoundUnmutexed(MutexLock* lock,
                                                                  Negotiation* negotiation,
                                                                  Round* round) {
  RoundOutcome outcome;
  const auto count = [&](StripeLeaseState state) REQUIRES(mutex_) {
    return std::count(lock_states_.begin(), lock_states_.end(), state);
  };
  outcome.locked = count(StripeLeaseState::LOCKED);
  outcome.conflicts = count(StripeLeaseState::CANCELLED);
  outcome.unavailable = count(StripeLeaseState::UNAVAILABLE);
  outcome.lease_text = ShortDebugStringUnmutexed();
  outcome.waiting = StripesInStateUnmutexed(StripeLeaseState::WAITING);
  clientErasureCodingAcquireTimeoutUnlockAll.Increment();
  WaitForRenewalsUnmutexed(lock);
  // The unlocks are counted on top of the lock answers still out. With two stripes locked and
  // three waiting, the counter goes from 3 to 8, and the wait inside ends when all eight have
  // arrived.
  if (!UnlockNoWaitForTimer(lock, &round->outstanding, &round->cv)) {
    // Nothing was unlocked (a reference is held, or nothing was locked): the round's answers
    // must still come in here, so that none of them lands in a later round and the records
    // they fill stay alive.
    while (round->outstanding > 0) round->cv.Wait(lock);
  }
  // Only now: the answers of the round write the records without the mutex, and every one of
  // them has come in by here.
  outcome.lost = std::count_if(negotiation->records.begin(), negotiation->records.end(),
                               [](const StripeState& r) { return r.state == StripeState::LOST; });
  return outcome;
}

bool EcLeaseHolder::ReleaseEarlierLeasesOnceUnmutexed(Negotiation* negotiation,
                                                      const std::vector<int>& stripes) {
  // An empty list does not use up the one look that a negotiation has.
  if (negotiation->released_earlier || stripes.empty()) return false;
  // Set before the outcome is known: a look that frees nothing is not repeated either.
  negotiation->released_earlier = true;
  const ScopedMutexRelease unlocked(&mutex_);
  return ReleaseLeasesOfEarlierProcesses(stripes);
}

// Decides after a failed round whether another may follow. Where the unlock took place, the
// round's locks are already given back when this throws.
void EcLeaseHolder::ThrowIfNegotiationEndsUnmutexed(Negotiation* negotiation,
                                                    const RoundOutcome& outcome) {
  const RpcRetryMode mode = negotiation->retry_mode;
  if (mode == kRpcRetryOnlyRedirect || mode == kRpcRetryNever ||
      (mode == kRpcRetryInteractive &&
       negotiation->timer.ElapsedMillis() > int64_t{ecInteractiveTimeToWaitS.Get()} * 1000)) {
    LOG(ERROR) << "Could not acquire lease for " << file_name_ << ": " << outcome.lease_text;
    negotiation->timer.Cancel();
    throw PosixErrorException("Could not acquire lease", EAGAIN);
  }
  if (outcome.lost > negotiation->tolerable) {
    throw NorvaneException("Cannot acquire lease for file " + file_name_ +
                           " because too many stripes are lost");
  }
}

// Sleeps between rounds without holding mutex_ and makes the next pause longer.
void EcLeaseHolder::PauseBeforeNextRoundUnmutexed(Negotiation* negotiation,
                                                  const RoundOutcome& outcome) {
  // The fraction is cut off: a delay of 22.5 sleeps 22 seconds, and one below 1 does not sleep at
  // all.
  const int64_t seconds = static_cast<int64_t>(negotiation->delay);
  LOG(WARNING) << "Cannot acquire lease for file " << file_name_ << " (" << outcome.locked
               << " OK, " << outcome.conflicts << " lock conflicts, " << outcome.unavailable
               << " unavailable, " << outcome.lost << " lost). "
               << (outcome.conflicts > 0 ? "Use replication for files that are written to "
                                           "concurrently by applications on several clients"
                                         : "")
               << ". "
               << "Next retry in " << seconds << " seconds.";
  clientErasureCodingWaitingForDevices.IncrementBy(1);
  clientErasureCodingWaitedForDevices.Increment();
  struct DevicesGauge {
    ~DevicesGauge() { clientErasureCodingWaitingForDevices.DecrementBy(1); }
  } devices_gauge;
  // The holder's state is readable while this waits: every stripe is unlocked and every answer
  // of the round has come in, and the acquisition's turn keeps other acquisitions and releases
  // out.
  const ScopedMutexRelease released(&mutex_);
  // A request waits only until its deadline; nothing is locked here to give back.
  for (int64_t second = 0; second < seconds; ++second) {
    // Sleeping in steps of up to one second lets an interruption or the end of the request's time
    // be noticed during a long pause.
    const int64_t step_ms = PauseWithinDeadlineMs(negotiation->deadline_ms, 1000);
    if (step_ms <= 0) {
      negotiation->timer.Cancel();
      ThrowRequestDeadlineExceeded("the lease of " + file_name_);
    }
    SleepForMilliseconds(step_ms);
    if (OperationContext::IsCurrentInterrupted()) {
      throw PosixErrorException("Operation interrupted " + file_name_, EINTR);
    }
  }
  // Grows by half each time up to a minute: from 10 the delays are 15, 22.5, 33.75, 50.6 and then
  // 60.
  negotiation->delay = std::min(negotiation->delay * 1.5f, 60.0f);
  negotiation->waited = true;
}

// Gives a reference in the mode of the last lease won. After a fast lease it only hands out that
// lease and throws if it is no longer valid; otherwise it may negotiate a new one.
EcLeaseReference EcLeaseHolder::GetOrAcquireLease() {
  bool fast = false;
  bool exclusive = false;
  size_t stripe_count = 0;
  {
    // The values are copied and mutex_ is freed before the calls below, which take it themselves.
    MutexLock lock(&mutex_);
    fast = fast_lease_acquired_;
    exclusive = exclusive_;
    stripe_count = lock_states_.size();
  }
  if (fast) return GetReference();
  // The negotiation needs a place for each stripe's size answer, but the sizes are not passed on
  // to the caller.
  std::vector<pbrpc::OSDWriteResponse> sizes(stripe_count);
  return AcquireLease(exclusive, &sizes).reference;
}

}  // namespace norvane
