// EcLeaseHolder: the lease of one erasure-coded segment on its stripes. A coded segment writes its
// data and parity stripes only while at least k of its k+m stripes hold an EC_LEASE lock under
// the holder's lock owner id and no stripe state invalidates the lease. The holder takes those
// locks (a fast lease: one request per stripe that does not wait; or a negotiation in rounds that
// give everything back when they cannot win within their wait estimate), fetches every stripe's
// file size and EC state with the lock and hands the states to the segment's EcStateHolder,
// renews the locks on a timer, gives them back, and counts the references (EcLeaseReference) that
// writers hold while they use the lease. A lease that an earlier process of this client left at
// a stripe (the gateway before it crashed: no one renews or releases it) is unlocked when an
// acquisition meets it, once per acquisition. Every request goes through the stripe's own
// storage-service client.
//
// Thread-safety: internal locking. Lock order, outermost first: `mutex_`, `timer_mutex_`; the EC
// state holder's and the open-file record's mutexes are taken inside `mutex_`. The annotations say which
// operations need `mutex_` held and which must not be called with it. The request operations take no lock of
// their own; their callbacks run on the RPC completion threads, the renewal timer on the timer
// service's pool. An acquisition or a release runs in its turn (AcquisitionTurn), one at a time:
// the turn is a gate held alone (client/sync/gate.h), taken before `mutex_`, and `mutex_` is let
// go while the turn's requests are out (a negotiation's rounds, an unlock) and between rounds, so
// that the holder's state can be read and its references taken meanwhile; another acquisition or
// release waits for the turn, a request's only until its deadline. ReleaseLease, AcquireLease,
// TryAcquireFastLease and GetOrAcquireLease must not be called while the calling thread holds
// `mutex_` or runs a turn (so never from a callback or the timer).
//
// Lifecycle: the coded segment builds the holder with itself and releases the lease before it
// destroys it; all references must be gone by then. The destructor sends nothing; it waits for
// outstanding renewals, a running unlock and a running timer callback.

#ifndef NORVANE_EC_EC_LEASE_HOLDER_H_
#define NORVANE_EC_EC_LEASE_HOLDER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "client/sync/gate.h"
#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"
#include "client/threads/request_deadline.h"

namespace osd {
class StorageServiceRequest;
class StorageServiceResponse;
}  // namespace osd

namespace norvane {

namespace pbrpc {
class OSDWriteResponse;
}  // namespace pbrpc

class EcStateHolder;
class FileStripe;
class OpenFileInfo;
class RegisteredTimer;
class RpcControl;
struct StripeState;

// The lease state of one stripe. Prints as its letter.
enum class StripeLeaseState : int32_t {
  NONE = 0,          // "_": no lease, no request outstanding
  LOCKED = 1,        // "L": the storage service granted the lock
  WAITING = 2,       // "W": a lock request is outstanding
  UNAVAILABLE = 3,   // "U": no usable answer
  CANCELLED = 4,     // "C": not granted (another owner holds it, or cancelled)
  CANCELLING = 5,    // "c": an unlock of all stripes met the outstanding request
  LOST_LOCK = 6,     // "X": a renewal found the lock lost
  STRIPE_LOST = 7,   // "S": the stripe's file is gone or unreachable
  FILE_DELETED = 8,  // "D": the file was deleted
};

// The letter of `state`; a value outside 0 to 8 is fatal ("Unexpected state <value>").
std::ostream& operator<<(std::ostream& out, StripeLeaseState state);

class EcLeaseHolder;

// A counted reference on a holder's lease. While any exists, the holder never unlocks. Copyable;
// each copy counts. REQUIRES: the holder outlives every reference to it.
class EcLeaseReference {
 public:
  EcLeaseReference() = default;
  // REQUIRES: holder != nullptr (fatal "lease_holder_ != nullptr").
  explicit EcLeaseReference(EcLeaseHolder* holder);
  EcLeaseReference(const EcLeaseReference& other);
  // Assigning to itself does nothing. REQUIRES: this reference is empty (fatal
  // "this->lease_holder_ == nullptr") and `other` is not.
  EcLeaseReference& operator=(const EcLeaseReference& other);
  ~EcLeaseReference();

  // When set and this is the last reference to go, the lease is released at once.
  void SetReleaseWhenUnreferenced(bool release) { release_when_unreferenced_ = release; }
  EcLeaseHolder* holder() const { return lease_holder_; }

 private:
  EcLeaseHolder* lease_holder_ = nullptr;
  bool release_when_unreferenced_ = false;
};

struct AcquireLeaseResult {
  EcLeaseReference reference;
  // False when the lease was already valid and the call only made a reference.
  bool acquired = false;
};

class EcLeaseHolder {
 public:
  using LockCallback = std::function<void(StripeLeaseState, int64_t)>;
  using UnlockCallback = std::function<void(StripeLeaseState)>;

  // `stripes` is the segment's stripe list (data stripes first), `num_data_stripes` k. Neither
  // the state holder, the stripes nor the open-file record (may be empty) are owned; the first
  // two must outlive the holder. `lock_owner_prefix` may be empty. Publishes the lease text.
  EcLeaseHolder(EcStateHolder* state_holder,
                const std::vector<std::unique_ptr<FileStripe>>* stripes, int32_t num_data_stripes,
                std::string file_name, int32_t segment_index, const std::string& lock_owner_prefix,
                std::shared_ptr<OpenFileInfo> open_file_info);
  // Cancels the renewal timer and waits for a running timer callback, outstanding renewals and a
  // running unlock. Sends nothing. REQUIRES: no reference is left.
  virtual ~EcLeaseHolder();
  EcLeaseHolder(const EcLeaseHolder&) = delete;
  EcLeaseHolder& operator=(const EcLeaseHolder&) = delete;

  // In ms: trunc(2 * rtt * (sum over LOCKED i of 2^i) / (2^n - 1) + rtt * |LOCKED|), rtt being
  // "ec.estimated_ec_state_round_trip_time_ms".
  virtual int64_t EstimateWaitTime(const std::vector<StripeLeaseState>& states);

  // "<prefix>/<pid>:<random 64-bit number>", fixed for the holder's life.
  std::string GetLockOwnerId() const { return lock_owner_id_; }

  // "<i>:<letter> " per stripe.
  std::string ShortDebugString() const EXCLUDES(mutex_);
  std::string ShortDebugStringUnmutexed() const REQUIRES(mutex_);
  // Gives the lease text to the open-file record.
  void PublishLeaseState() REQUIRES(mutex_);
  // The lease test: `lease_held_` while no stripe is LOST_LOCK, else the locked-stripes test.
  bool IsLeaseValid() const EXCLUDES(mutex_);
  bool IsLeaseValidUnmutexed() const REQUIRES(mutex_);
  // Walking the states in order, no NONE, CANCELLED or CANCELLING before the end, and at least k
  // LOCKED.
  bool HasEnoughLockedStripesUnmutexed() const REQUIRES(mutex_);

  // ----- The three requests. Each returns at once; `callback` runs exactly once on the thread
  // that completes the RPC. REQUIRES: 0 <= stripe < n; `size_out` (may be null) and `state_out`
  // stay valid until the callback ran.
  void GetFileSizeAndEcStateAndLeaseForStripe(int stripe, bool wait_for_lock, bool exclusive,
                                              pbrpc::OSDWriteResponse* size_out,
                                              StripeState* state_out, LockCallback callback);
  void RenewLease(int stripe, bool reacquire, LockCallback callback);
  void ReleaseLeaseForStripe(int stripe, UnlockCallback callback);

  // ----- Renewal, release and references.
  // Records a granted time stamp (t > 0) and starts the renewal timer when there is none.
  void UpdateLeaseTimeout(int stripe, int64_t timeout_ms) REQUIRES(mutex_);
  // The timer's work: renews every LOCKED or UNAVAILABLE stripe unless a renewal is outstanding,
  // and reschedules. Does nothing while an unlock of all stripes runs.
  void ExecutePeriodicRenewal() EXCLUDES(mutex_);
  // REQUIRES: no unlock of all stripes runs (fatal).
  void RenewLeaseForStripe(int stripe, bool reacquire) REQUIRES(mutex_);
  // A stripe request failed with LOCK_EXPECTED: renew its lock unless an unlock runs.
  void RequestRenewal(int stripe) EXCLUDES(mutex_);
  // REQUIRES: `lock` holds mutex_, no renewal is outstanding. With a reference held returns
  // false and does nothing. Otherwise stops the timer, unlocks the LOCKED stripes, turns WAITING
  // ones into CANCELLING, waits (on `cv` with `lock`) until `*outstanding` is 0 (it may also count
  // the caller's own lock requests), resets every state but LOST_LOCK to NONE and clears
  // `lease_held_`. True when an unlock was sent.
  bool UnlockNoWaitForTimer(MutexLock* lock, int* outstanding, ConditionVariable* cv)
      REQUIRES(mutex_);
  // Waits until no renewal is outstanding, then UnlockNoWaitForTimer.
  bool UnlockAll(MutexLock* lock, int* outstanding, ConditionVariable* cv) REQUIRES(mutex_);
  bool UnlockAll(MutexLock* lock) REQUIRES(mutex_);
  // Unlocks all stripes; counts the active lease out when an unlock was sent. A thread with a
  // request's deadline waits for another acquisition's or release's turn only until it, and then
  // leaves the lease to that one and to the release of unused leases (logged).
  void ReleaseLease() EXCLUDES(mutex_, acquisition_turn_);
  // Called by the last part of a reference. REQUIRES: a reference is held (fatal).
  void ReleaseReference(bool release_if_last);
  // Fatal ("lease_references_ > 0") without a reference.
  void VerifyReference() const;
  // A reference when the lease is valid; otherwise throws NorvaneException "No lease <text>".
  EcLeaseReference GetReference() EXCLUDES(mutex_);
  // 0 while referenced; else ms since the last reference went (since 0 when none ever went).
  int64_t GetUnusedTimeMs() const;
  // Steady coarse ms of the last successful acquisition; 0 before.
  int64_t GetLeaseAcquisitionTime() const EXCLUDES(mutex_);

  // ----- Acquisition. Every caller passes exclusive = true.
  // One request per stripe that does not wait. Throws PosixErrorException EAGAIN "Lease already
  // held for <file>" when the lease is valid; on failure (all locks given back first): ENOENT
  // "File <file> has been deleted", or EcErrorException EPERM/TOO_MANY_STRIPES_LOST, EAGAIN/
  // LEASE_LOCKED or EAGAIN/TOO_MANY_STRIPES_UNAVAILABLE. `sizes` has n entries.
  // Its turn is waited for until the calling thread's request deadline, then it throws
  // RequestDeadlineExceededException.
  EcLeaseReference TryAcquireFastLease(bool exclusive, std::vector<pbrpc::OSDWriteResponse>* sizes)
      EXCLUDES(mutex_, acquisition_turn_);
  // The negotiation. Returns at once (acquired false) when the lease is valid. Throws
  // NorvaneException when too many stripes lost their locks or are lost, PosixErrorException
  // EINTR when interrupted and EAGAIN "Could not acquire lease" when the thread's retry mode
  // gives up. Its waits between rounds end at `deadline_ms` (a point of the coarse monotonic
  // clock, the deadline of the request that waits; kNoDeadline: none) with
  // RequestDeadlineExceededException, every lock given back; so does its wait for its turn.
  // `sizes` has n entries.
  AcquireLeaseResult AcquireLease(bool exclusive, std::vector<pbrpc::OSDWriteResponse>* sizes,
                                  int64_t deadline_ms = kNoDeadline)
      EXCLUDES(mutex_, acquisition_turn_);
  // After a fast lease: GetReference; otherwise AcquireLease with the last exclusive flag.
  EcLeaseReference GetOrAcquireLease() EXCLUDES(mutex_);
  // Counts the active lease, marks it held and hands the fetched
  // states (not LOCKED and not LOST become UNKNOWN) to the EC state holder.
  void OnLeaseAcquired(std::vector<StripeState>* records) REQUIRES(mutex_);

  // Test view of the states.
  std::vector<StripeLeaseState> GetLockStates() const EXCLUDES(mutex_);
  bool HasRenewalTimer() const;

 private:
  friend class EcLeaseReference;
  // Tests set lease states that no sequence of answers produces and reach the renewal timer.
  friend class EcLeaseHolderTestPeer;

  // What one round's (or one fast lease's) lock requests count down. Shared with the callbacks
  // so that it lives until the last of them has answered.
  struct Round;
  // AcquireLease's negotiation in steps, each with mutex_ held (the pause and the release of
  // earlier processes' leases let it go meanwhile) inside the acquisition's turn.
  struct Negotiation;
  struct RoundOutcome;
  // Sends a lock request to every stripe in NONE; the round counts their answers.
  std::shared_ptr<Round> SendLockRoundUnmutexed(Negotiation* negotiation) REQUIRES(mutex_);
  // A lock answer of a round: the stripe's new state, and the round woken at its first lock and
  // its last answer.
  void OnRoundLockAnswer(int stripe, Round* round, StripeLeaseState result, int64_t timeout_ms)
      EXCLUDES(mutex_);
  // Waits for the round until enough stripes are locked, every answer is in, its budget (the
  // wait estimate after the first lock) is spent or the operation is interrupted; meanwhile
  // releases the leases of earlier processes once when stripes do not answer.
  void WaitForLockRoundUnmutexed(MutexLock* lock, Negotiation* negotiation, Round* round)
      REQUIRES(mutex_);
  // The round won: its last answers, then the lease.
  AcquireLeaseResult FinishLeaseUnmutexed(MutexLock* lock, Negotiation* negotiation, Round* round)
      REQUIRES(mutex_);
  // The round lost: every stripe given back and every answer in; what it left.
  RoundOutcome GiveBackRoundUnmutexed(MutexLock* lock, Negotiation* negotiation, Round* round)
      REQUIRES(mutex_);
  // ReleaseLeasesOfEarlierProcesses for `stripes`, once per negotiation; true when one was
  // unlocked.
  bool ReleaseEarlierLeasesOnceUnmutexed(Negotiation* negotiation, const std::vector<int>& stripes)
      REQUIRES(mutex_);
  // Throws when the thread's retry mode gives up or too many stripes are lost.
  void ThrowIfNegotiationEndsUnmutexed(Negotiation* negotiation, const RoundOutcome& outcome)
      REQUIRES(mutex_);
  // The growing pause between rounds, without mutex_, until the request's deadline.
  void PauseBeforeNextRoundUnmutexed(Negotiation* negotiation, const RoundOutcome& outcome)
      REQUIRES(mutex_);
  // The turn of one acquisition or release, for its scope: taken once no other turn runs, by
  // `deadline_ms` (then RequestDeadlineExceededException), given back when it goes. Taken without
  // mutex_, which the turn's owner takes inside it.
  class SCOPED_CAPABILITY AcquisitionTurn {
   public:
    AcquisitionTurn(EcLeaseHolder* holder, int64_t deadline_ms)
        ACQUIRE(holder->acquisition_turn_) EXCLUDES(holder->mutex_);
    ~AcquisitionTurn() RELEASE();
    AcquisitionTurn(const AcquisitionTurn&) = delete;
    AcquisitionTurn& operator=(const AcquisitionTurn&) = delete;

   private:
    const GateScope turn_;
  };

  void FinishGetFileSizeAndEcStateAndLeaseForStripe(RpcControl* control,
                                                    osd::StorageServiceRequest* request,
                                                    osd::StorageServiceResponse* response,
                                                    int stripe, pbrpc::OSDWriteResponse* size_out,
                                                    StripeState* state_out,
                                                    const LockCallback& callback);
  void FinishRenewLease(int stripe, RpcControl* control, osd::StorageServiceRequest* request,
                        osd::StorageServiceResponse* response, const LockCallback& callback);
  void FinishReleaseLease(int stripe, RpcControl* control, osd::StorageServiceRequest* request,
                          osd::StorageServiceResponse* response, const UnlockCallback& callback);
  void OnStripeRenewed(int stripe, bool reacquire, StripeLeaseState result, int64_t timeout_ms)
      EXCLUDES(mutex_);
  // The timer's entry: runs the periodic renewal unless the timer of `generation` is no longer
  // the holder's renewal timer (an unlock retired it, or the holder is going).
  void OnRenewalTimer(uint64_t generation) EXCLUDES(mutex_);
  void ExecutePeriodicRenewalUnmutexed() REQUIRES(mutex_);
  // Cancels the timers an unlock retired.
  void CancelRetiredTimers() EXCLUDES(mutex_);
  // Waits on `renewals_done_` until no renewal is outstanding; `lock` holds mutex_.
  void WaitForRenewalsUnmutexed(MutexLock* lock) REQUIRES(mutex_);
  void SetLockState(int stripe, StripeLeaseState state) REQUIRES(mutex_);
  // The stripes in `state`, in order.
  std::vector<int> StripesInStateUnmutexed(StripeLeaseState state) const REQUIRES(mutex_);
  // Asks the storage service of each of `stripes` who holds the lease lock there against this
  // holder's, and unlocks each holder that an earlier process of this client left (the gateway
  // before it crashed): no one renews or releases such a lease, yet it would hold every writer
  // of the segment off until its lifetime ends. The requests of each step go out at once and
  // are waited for. True when one was unlocked.
  bool ReleaseLeasesOfEarlierProcesses(const std::vector<int>& stripes) EXCLUDES(mutex_);

  EcStateHolder* const state_holder_;
  const std::vector<std::unique_ptr<FileStripe>>* const stripes_;
  const int32_t num_data_stripes_;
  const std::string file_name_;
  const std::string lock_owner_id_;
  const int32_t segment_index_;
  const std::shared_ptr<OpenFileInfo> open_file_info_;

  std::atomic<int32_t> lease_references_{0};
  std::atomic<int64_t> last_release_time_ms_{0};

  // Held alone by the acquisition or release that has its turn.
  Gate acquisition_turn_;
  mutable Mutex mutex_;
  bool lease_held_ GUARDED_BY(mutex_) = false;
  bool state_holder_updated_ GUARDED_BY(mutex_) = false;
  bool fast_lease_acquired_ GUARDED_BY(mutex_) = false;
  bool exclusive_ GUARDED_BY(mutex_) = false;
  std::vector<StripeLeaseState> lock_states_ GUARDED_BY(mutex_);
  std::vector<bool> renewal_in_flight_ GUARDED_BY(mutex_);
  ReferenceCount unlock_in_flight_;
  int64_t lease_acquisition_time_ GUARDED_BY(mutex_) = 0;
  ReferenceCount renewals_in_flight_;
  ConditionVariable renewals_done_;
  std::vector<int64_t> last_renew_time_ns_ GUARDED_BY(mutex_);

  mutable Mutex timer_mutex_;
  // A retired timer was dropped by an unlock that held mutex_ and therefore could not wait for
  // the timer's running callback; it is cancelled once mutex_ is free, and its callback does
  // nothing meanwhile.
  std::shared_ptr<RegisteredTimer> renewal_timer_ GUARDED_BY(timer_mutex_);
  std::vector<std::shared_ptr<RegisteredTimer>> retired_timers_ GUARDED_BY(timer_mutex_);
  uint64_t timer_generation_ GUARDED_BY(timer_mutex_) = 0;
  // Written with mutex_ and timer_mutex_ held, read with either.
  std::vector<int64_t> lease_timeouts_ms_;
};

}  // namespace norvane

#endif  // NORVANE_EC_EC_LEASE_HOLDER_H_
