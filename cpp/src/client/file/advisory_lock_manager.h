// AdvisoryLockManager: the byte-range locks that the lock owners of this client hold on one open
// file. Every lock is granted by the storage service that holds the file's lock list (the
// storage-service client of stripe 0 of segment 0, `client_`) and mirrored in a local table, which
// finds conflicts among this client's owners without a request, answers repeated identical
// requests, backs the partial-block check of writes and is the list the periodic renewal sends.
// In client lock scope locks live in the local table only and always cover the whole file.
//
// The storage service grants locks until a timeout (global milliseconds). One timer per manager
// renews the locks of all owners in one request 20 s before the earliest timeout; after a failed
// renewal it tries again later with every failure, within the lease that is left. The lock list
// is lost when the service says so (LOST_LOCK), when a renewal's answer leaves out a lock that was
// sent, and when the lease stays over by the cluster's time after three renewals in a row. I/O
// asks WaitForLockRenewal first: it waits while a lock is past its timeout and reports a lost lock
// list, which HandleLostLocks turns into the file's lost-lock behaviour.
//
// Thread safety: internal locking; every operation may be called from any thread. `mutex_` guards
// the table and is never held across a lock RPC;
// `timer_mutex_` guards the renewal timer and is never taken together with `mutex_`. The I/O path
// (WaitForLockRenewal while no lock expired, AreLocksLost) reads atomics only. Completions of the
// renewal RPC must run on the RPC layer's threads, not inside the send.

#ifndef NORVANE_FILE_ADVISORY_LOCK_MANAGER_H_
#define NORVANE_FILE_ADVISORY_LOCK_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"

namespace osd {
class Lock;
class SetLockRequest;
class SetLockResponse;
class StorageService;
class StorageServiceRequest;
class StorageServiceResponse;
class UnlockResponse;
}  // namespace osd

namespace norvane {

class OpenFileInfo;
class RegisteredTimer;
class RpcControl;

namespace pbrpc {
class RPCHeader_ErrorResponse;
}  // namespace pbrpc

// IoPolicy.LostLockBehavior values.
inline constexpr int32_t kLostLockIoError = 1;
inline constexpr int32_t kLostLockBlockIo = 2;
inline constexpr int32_t kLostLockKillApplication = 3;

// "lock: {client: <client>, owner: <local owner>, pid: <pid or NA>}"; an id without ":" unchanged.
std::string FormatLockOwner(const std::string& owner_id);

class AdvisoryLockManager {
 public:
  // A renewal is due this long before the earliest timeout, while that leaves a third of the
  // lease; every timeout handed to the renewal scheduler is above it.
  static constexpr int64_t kRenewIfLockIsInvalidInTimeMs = 20000;

  struct OwnerLocks;

  AdvisoryLockManager(std::string client_uuid, std::string global_file_id);
  // Waits for a renewal in flight and cancels the renewal timer.
  virtual ~AdvisoryLockManager();
  AdvisoryLockManager(const AdvisoryLockManager&) = delete;
  AdvisoryLockManager& operator=(const AdvisoryLockManager&) = delete;

  // ---- Wiring, by the open-file record.
  // Installs the locking client (not owned) and the scope; clears the closed mark and returns
  // whether it was set.
  bool SetClient(osd::StorageService* client, bool client_lock_scope);
  void SetOpenFileInfo(std::shared_ptr<OpenFileInfo> open_file_info);
  const std::string& client_uuid() const { return client_uuid_; }

  // ---- Owner ids.
  std::string GetGlobalOwnerId(uint64_t owner) const;
  std::string GetGlobalOwnerId(std::string_view local_owner) const;
  // The local owner of `id` as a number. Throws NorvaneException when it is missing or not a
  // number; `file` names the file in the text.
  static uint64_t GetLocalOwnerId(const std::string& file, const std::string& id);

  // ---- Lock operations. A length of 0, and a range that ends past the largest offset, lock to
  // the end of the file (length -1 in the record), which includes the largest offset: every
  // comparison of ranges here takes a range as its bytes from the offset to its last byte, so that
  // a lock of that byte conflicts and a whole-file unlock frees it. Results are new records owned
  // by the caller.
  // Failures:
  // PosixErrorException EAGAIN "local lock conflict" (a conflict among this client's owners
  // without wait), EINTR "request cancelled" (interrupted), or the storage service's error.
  std::unique_ptr<osd::Lock> SetLock(uint64_t owner, int64_t offset, int64_t length,
                                     bool exclusive, bool wait);
  // Held by the owner kImplicitLockLocalOwner.
  virtual std::unique_ptr<osd::Lock> SetImplicitLock(int64_t offset, int64_t length,
                                                     bool exclusive, bool wait);
  // An exclusive implicit lock of the whole file.
  void AcquireImplicitFileLock(bool wait);
  std::unique_ptr<osd::Lock> SetShareModeLock(uint64_t owner, bool share_with_others,
                                              bool shared_access, bool allow_deletion,
                                              bool request_write);
  // A conflicting lock found locally, the tested record when its owner holds it already, or the
  // storage service's answer (an empty record when it has none).
  // REQUIRES: a client is set (fatal "client_").
  std::unique_ptr<osd::Lock> CheckLock(uint64_t owner, int64_t offset, int64_t length,
                                       bool exclusive, bool shared_access, bool prevent_deletion,
                                       bool request_deletion, int32_t lock_namespace);
  std::unique_ptr<osd::Lock> CheckShareModeForDeletion(uint64_t owner);
  void UnlockRange(uint64_t owner, int64_t offset, int64_t length, bool exclusive);
  // Sends nothing when the owner holds no lock. The parts of the owner's locks outside the range
  // stay held at the storage service, whatever it does with a lock an unlock covers in part:
  // they are locked as locks of their own first (a failure there throws, the locks as they were),
  // and again after the unlock when its answer leaves them out. A failed unlock drops the local
  // record, then throws.
  virtual void Unlock(const osd::Lock& lock);
  // Undoes the grant of `granted` (as SetLock returned it) to `owner`, whose locks were `before`
  // (GetLocksOfOwner of its decimal text) when it was asked for: the owner's locks at the storage
  // service and in the table are as they were, without letting go of a byte the owner held
  // before (on a device that keeps a lock of each mode over a range, only for the moment of an
  // unlock). Throws the storage service's failure.
  void GiveBackLock(uint64_t owner, const std::vector<osd::Lock>& before, const osd::Lock& granted);
  // Unlocks every lock of the owner; the last failure is thrown after all were tried.
  void ReleaseLocksOfOwner(uint64_t owner);

  // ---- The local table.
  // REQUIRES: every record's owner id begins with the client UUID (fatal otherwise).
  void CheckLockLocal(const osd::Lock& lock, osd::Lock* conflicting_lock, bool* lock_is_cached,
                      bool* conflict_found);
  void DelLockLocal(const osd::Lock& lock);
  void UpdateLocalLockList(const std::string& local_owner, const osd::SetLockResponse& response);
  void UpdateLocalLockList(const std::string& local_owner, const osd::UnlockResponse& response);
  void ForgetOwner(const std::string& global_owner_id);
  bool HasLocksOfOwner(const std::string& local_owner);
  int GetNumberOfLocks();
  std::vector<osd::Lock> GetLocksOfOwner(const std::string& local_owner);
  std::vector<osd::Lock> GetAllLocks();
  // The timeout (global ms) of the owner's locks; 0 when none or added locally only.
  int64_t GetLockTimeoutOfOwner(const std::string& local_owner);
  // Drops the implicit locks and logs every remaining lock at Error.
  void ReportRemainingLocks();
  // Whether a lock starts inside the first or ends inside the last block of the range, at a
  // position that is not a block border. REQUIRES: block_size > 0; size > 0 when the range is not
  // block-aligned.
  bool CheckIfBlockIsPartiallyLocked(int64_t offset, int64_t size, int64_t block_size);

  // ---- Renewal and lost locks.
  // Plans the renewal of a lease that ends at `timeout_ms` (global ms): 20 s before its end while
  // that leaves a third of the lease, else at a third of the lease that is left, and never sooner
  // than a second from now; unless an earlier renewal is planned.
  void MaybeRescheduleRenewTimer(int64_t lock_timeout_timestamp_global_time_ms);
  // Plans the renewal `delay_ms` from now (0: at once), unless an earlier one is planned.
  void MaybeRescheduleRenewTimerIn(int64_t delay_ms);
  void MaybeRestartDeferredRenewal();
  // The timer's callback: sends the locks of all owners in one renewal request.
  void ExecutePeriodicRenewal();
  // Whether some owner's timeout lies before the global time now.
  bool HasExpiredLock();
  // Before I/O: waits while a lock is past its timeout; true when the lock list is lost.
  virtual bool WaitForLockRenewal();
  bool AreLocksLost() const { return locks_lost_.load(); }
  // Sets the closed mark; returns whether it was set.
  bool MarkClosed() { return closed_.exchange(true); }
  // Moves the lock list to `new_client` (waited for, without `mutex_` held; unlocks wait for it
  // like for a renewal). Logs and rethrows a failure; lock calls go to `new_client` either way.
  void TransferLocks(osd::StorageService* new_client);
  // The file's lock list as the storage service holds it.
  std::vector<osd::Lock> GetLockListFromService();
  // Unlocks every record (failures ignored) and empties the table.
  void ReleaseAllLocks(int32_t retry_mode);
  void CloseAndReleaseAllLocks();
  void ReleaseAllLocksWithoutRetry();

  // For the status of a renewal plan: the renewal timer's due time (steady ms), 0 when none.
  int64_t GetRenewTimerDueTimeMs();

 private:
  using Table = std::unordered_map<std::string, OwnerLocks>;

  void RequireOwnLock(const osd::Lock& lock) const;
  // Whether `lock` is one of this process of the client, of `local_owner` (any owner when empty),
  // and not a lease; an id that does not parse is not, with a log line.
  bool IsOwnLockOf(const osd::Lock& lock, std::string_view local_owner) const;
  void CheckLockInternalUnmutexed(const osd::Lock& lock, osd::Lock* conflicting_lock,
                                  bool* lock_is_cached, bool* conflict_found) REQUIRES(mutex_);
  void AddLockLocalUnmutexed(const osd::Lock& lock) REQUIRES(mutex_);
  template <typename LockList>
  void ReplaceLocalLocksOfOwnerUnmutexed(const std::string& local_owner, const LockList& locks)
      REQUIRES(mutex_);
  // Removes the owner's entry when its list is empty; true when it did.
  bool EraseIfEmptyUnmutexed(const std::string& local_owner) REQUIRES(mutex_);
  bool HasExpiredLockUnmutexed() REQUIRES(mutex_);

  void PutLockLocal(const osd::Lock& lock, bool wait, osd::Lock* conflicting_lock,
                    bool* lock_is_cached, bool* conflict_found);
  std::unique_ptr<osd::Lock> SetLockLocalOnly(const std::string& owner_id, bool exclusive,
                                              bool wait, int32_t lock_namespace);
  std::unique_ptr<osd::Lock> SetLockAtService(const std::string& owner_id, int64_t offset,
                                              int64_t length, bool exclusive, bool shared_access,
                                              bool prevent_deletion, bool request_write, bool wait,
                                              int32_t lock_namespace);
  // Unlocks at the storage service each lock of an earlier process of this client that conflicts
  // with `asked`, as the storage service names them; true when it unlocked one.
  bool ReleaseLocksOfEarlierProcesses(const osd::Lock& asked) EXCLUDES(mutex_, timer_mutex_);
  // Waits until no renewal is in flight and counts the caller among the unlocks in flight, so
  // that no renewal starts (it is deferred) until LeaveUnlock.
  void EnterUnlockUnmutexed(MutexLock* guard) REQUIRES(mutex_);
  // Ends what EnterUnlockUnmutexed began and starts a renewal deferred meanwhile.
  void LeaveUnlock() EXCLUDES(mutex_, timer_mutex_);
  // Sets `locks` (of one owner, which holds them or may take them) in one setLock without wait,
  // and takes its answer as the owner's list. Throws the storage service's failure, and EIO when
  // the answer does not hold them.
  void SetHeldLocks(const std::vector<osd::Lock>& locks) EXCLUDES(mutex_, timer_mutex_);
  // One waited-for lock RPC through `client` with priority 4; `retry_mode` 0: the thread's.
  enum class LockCall { kSetLock, kCheckLock, kUnlock };
  void CallAndWait(osd::StorageService* client, LockCall call,
                   const osd::StorageServiceRequest& request, osd::StorageServiceResponse* response,
                   int32_t retry_mode) EXCLUDES(mutex_, timer_mutex_);
  // A usable timeout: `timeout_ms` when present and above kRenewIfLockIsInvalidInTimeMs, else the
  // global time now + 30000.
  static int64_t UsableTimeout(bool present, int64_t timeout_ms);

  // Plans the renewal `delay_ms` from now, unless an earlier one is planned. Returns the timer it
  // replaced (or none), for the caller to cancel once timer_mutex_ is let go: a cancel waits for
  // a running renewal.
  [[nodiscard]] std::shared_ptr<RegisteredTimer> ScheduleRenewTimerUnmutexed(int64_t delay_ms)
      REQUIRES(timer_mutex_);
  void PerformPeriodicResponseHandler(RpcControl* control, osd::StorageServiceRequest* request,
                                      osd::StorageServiceResponse* response, int64_t start_ns);
  // Applies a renewal's answer (`renewed`: its locks of this client by local owner, `timeout`)
  // against the list that was `sent`: owners gone meanwhile are not brought back, and a list
  // changed meanwhile keeps its locks and takes only the timeout.
  // Whether a renewal's answer (lease until `timeout`, global ms) keeps the locks that were
  // `sent`: false, logged, when it leaves out one of them that the table still holds, or when its
  // lease has ended by the cluster's time for the third renewal in a row.
  bool RenewalKeepsLocksUnmutexed(const osd::SetLockRequest& sent,
                                  const osd::SetLockResponse& answer, int64_t timeout)
      REQUIRES(mutex_);
  void ApplyRenewalUnmutexed(const osd::SetLockRequest& sent,
                             std::unordered_map<std::string, std::vector<osd::Lock>>* renewed,
                             int64_t timeout) REQUIRES(mutex_);
  void HandleRenewalFailure(const pbrpc::RPCHeader_ErrorResponse& error,
                            const osd::StorageServiceRequest& request);

  const std::string client_uuid_;
  const std::string global_file_id_;
  // Replaced by TransferLocks while lock calls read it.
  std::atomic<osd::StorageService*> client_{nullptr};
  std::shared_ptr<OpenFileInfo> open_file_info_;
  Mutex timer_mutex_;
  std::shared_ptr<RegisteredTimer> renew_timer_ GUARDED_BY(timer_mutex_);
  Mutex mutex_;
  ConditionVariable local_lock_released_;
  ConditionVariable renewal_done_;
  std::unique_ptr<Table> active_locks_ GUARDED_BY(mutex_);
  std::atomic<bool> closed_{false};
  bool client_lock_scope_ = false;
  std::atomic<bool> locks_lost_{false};
  std::atomic<int64_t> earliest_lock_timeout_ms_{0};
  ReferenceCount renewals_in_flight_;
  ReferenceCount unlocks_in_flight_;
  std::atomic<bool> renew_deferred_{false};
  std::unique_ptr<pbrpc::RPCHeader_ErrorResponse> last_renew_error_ GUARDED_BY(mutex_);
  int64_t last_successful_renew_ns_ GUARDED_BY(mutex_) = 0;
  // Renewals that failed since the last one that succeeded.
  int32_t consecutive_renew_failures_ GUARDED_BY(mutex_) = 0;
  // Renewals in a row whose lease had already ended when their answer came.
  int32_t expired_renewals_ GUARDED_BY(mutex_) = 0;
};

// Before each read, write, truncate, sync and flush of a file: returns when I/O may proceed and
// otherwise applies `lost_lock_behavior` (IoPolicy.LostLockBehavior) for the file
// `global_file_id`: LostLockException "Lost lock for file <id>" (IO error; and after SIGTERM to
// the calling application for the kill behaviour), or blocking until the operation is
// interrupted (PosixErrorException EINTR). A null manager returns at once.
void HandleLostLocks(AdvisoryLockManager* manager, int32_t lost_lock_behavior,
                     const std::string& global_file_id);

}  // namespace norvane

#endif  // NORVANE_FILE_ADVISORY_LOCK_MANAGER_H_
