// CredentialsHolder keeps, for one open file, what every storage request of the file needs: the
// access capability (signed by the metadata service: file id, expiration in global time, allowed
// devices, access mode) and the layout (segments with one replica set per stripe, and a version).
//
// It merges every update that reaches the file (open responses, segment creations, renewals,
// storage descriptors): a newer layout version wins, a capability must expire later unless a newer
// layout forces it in or it grants more than the held one, and a cut to READ_ONLY is never taken.
// An update whose capability names another file than the held one is refused whole (an ERROR
// line; neither capability nor layout changes): the answers come from the cluster, and a file
// that took another file's capability would renew that one and end the other's renewals. It starts at most one renewal at a
// time when a storage service rejects a capability or replica set, notices files deleted while
// open, and refuses storage requests once the volume or the file is gone. Capabilities and
// layouts are printed only through the secret-masking printer: signatures never reach a log line
// or an exception text.
//
// Contract with the owner of the trigger callback: every call starts one asynchronous renewal of
// the given capability and hands over the renewal's token; the renewal ends with exactly one
// ApplyRenewal(..., token) on success or one FinishRenewal(token) on failure (and
// SetPermanentError for a permanent failure other than INVALID_SIGNATURE). UpdateCredentials and
// the destructor wait for that end. A token names one renewal of one holder: an end that names a
// renewal this holder does not have in flight (one of another holder, such as the record of the
// same file closed and opened again meanwhile, or one that ended already) ends nothing and
// changes nothing, so that the count of renewals in flight stays exact whatever reaches it.
//
// A call that a service refused for its capability or replica set waits for the renewal it
// started or joined, not for its retry delay: the holder keeps the call's RetryNow and runs it once
// that renewal has ended (and whenever a renewal brings a capability), so the call is sent again
// at once with what the renewal brought.
//
// Expiry: the service that checks a capability (a storage device, the metadata service) is the
// only judge of whether it has expired; its refusal starts a renewal. Locally the holder only
// decides whether a capability is due for renewal, on the monotonic clock: it keeps, for the
// current capability, the monotonic moment of its expiry, measured when it arrived as the lifetime
// the global time left it then. A later jump of the cluster's clock or of this machine's wall
// clock (and with it the global time) moves none of those moments.
//
// Thread-safety: one reader-writer mutex; readers share it, updates hold it exclusively. The
// trigger callback is called with no lock held (its renewal call may wait, and every storage
// request of the file takes the reader lock); it may end its renewal on the calling thread. The
// layout callback is called with the exclusive lock held and may not call back into the holder
// synchronously. Methods ending in Unmutexed expect the caller to hold the lock.

#ifndef NORVANE_IO_CREDENTIALS_HOLDER_H_
#define NORVANE_IO_CREDENTIALS_HOLDER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/io/renewal_token.h"
#include "client/rpc/channel/rpc_channel.h"
#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace norvane {
class OpenFileInfo;
}  // namespace norvane

namespace norvane::pbrpc {
class GetOrCreateSegmentResponse;
class RPCHeader_ErrorResponse;
class openResponse;
}  // namespace norvane::pbrpc

namespace norvane {

// The rank of a capability's access mode; a higher rank grants more (READ_ONLY 1, READ_ONLY_FROZEN
// 2, READ_ONLY_REOPEN_ON_WRITE 3, READ_WRITE_NO_EXTEND 4, READ_WRITE 5). Throws NorvaneException
// when the mode is missing.
int AccessModeToValue(const pbrpc::FileAccessCapability& xcap);
// 0 when both ranks are equal, 1 when `a` ranks higher, -1 otherwise. Throws as AccessModeToValue.
int CompareAccessModes(const pbrpc::FileAccessCapability& a, const pbrpc::FileAccessCapability& b);
// "v:<layout version> " then per segment "[", per stripe "[v:<replica-set version>;<device ids
// joined by ,>]", "]": v:7 [[v:7;11,12,13][v:6;14,15,16]].
std::string DescribeLayout(const pbrpc::FileLayout& layout);

class CredentialsHolder {
 public:
  using TriggerCallback =
      std::function<void(const pbrpc::FileAccessCapability&, RenewalToken renewal)>;
  using LayoutChangedCallback = std::function<void(const pbrpc::FileLayout&)>;

  explicit CredentialsHolder(TriggerCallback trigger_new_cb);
  // Waits until every renewal in flight has ended.
  virtual ~CredentialsHolder();
  CredentialsHolder(const CredentialsHolder&) = delete;
  CredentialsHolder& operator=(const CredentialsHolder&) = delete;

  // ---- Readers (shared lock).
  virtual void GetFileAccessCapability(pbrpc::FileAccessCapability* capability) const;
  virtual int32_t GetAccessMode() const;
  // The replica set of stripe `stripe_no` of the segment starting at `start_offset`. False (with
  // `replica_set` untouched) when the layout has no such segment or stripe.
  virtual bool GetReplicaSet(int64_t start_offset, int stripe_no,
                             pbrpc::ReplicaSet* replica_set) const;
  void GetCapabilityAndLayout(pbrpc::FileAccessCapability* capability,
                              pbrpc::FileLayout* layout) const;
  int64_t GetLayoutVersion() const;
  bool HasPermanentError() const;
  std::string GetGlobalFileId() const;
  // Milliseconds of the monotonic clock until the current capability expires, as measured when
  // it arrived (negative once that moment has passed).
  int64_t CapabilityLifetimeLeftMs() const;
  std::shared_ptr<OpenFileInfo> GetOpenFileInfo() const { return open_file_info_.load(); }
  // The capability and replica set for one storage request, from one consistent state. False with
  // `error` filled when the request must fail: ENTITY_NOT_FOUND once the volume was deleted,
  // ERRNO ENOENT once the file is gone, ERRNO EIO when the layout lacks the segment or stripe.
  bool GetCapabilityForRequest(int64_t start_offset, int stripe_no,
                               pbrpc::FileAccessCapability* capability,
                               pbrpc::ReplicaSet* replica_set,
                               pbrpc::RPCHeader_ErrorResponse* error) const;

  void GetFileAccessCapabilityUnmutexed(pbrpc::FileAccessCapability* capability) const
      REQUIRES_SHARED(mutex_);
  // As GetReplicaSet; `missing` (may be null) receives why it failed.
  // REQUIRES: replica_set != nullptr (fatal otherwise).
  bool GetReplicaSetUnmutexed(int64_t start_offset, int stripe_no, pbrpc::ReplicaSet* replica_set,
                              std::string* missing = nullptr) const REQUIRES_SHARED(mutex_);

  // ---- Writers (exclusive lock).
  // Takes the descriptor's capability and layout as they are; when the capability expires within
  // 60 s (or has expired) starts a renewal and blocks until every renewal in flight has ended, or
  // until the calling thread's request deadline (then throws RequestDeadlineExceededException;
  // the renewal goes on).
  void UpdateCredentials(const pbrpc::FileStorageDescriptor& descriptor);
  // True when the open raised the access mode (the holder took the capability that grants more).
  // Throws NorvaneException (holder unchanged) on a response without descriptor, capability,
  // layout or layout version, and on one whose capability names another file.
  bool ApplyOpenResponse(const pbrpc::openResponse& open_response);
  // As ApplyOpenResponse after clearing the capability (the file was opened anew).
  bool ResetFromOpenResponse(const pbrpc::openResponse& open_response);
  void ApplyGetOrCreateSegmentResponse(const pbrpc::GetOrCreateSegmentResponse& response);
  // The result of a successful renewal. With kNoRenewal (a periodic renewal) it is taken as it
  // comes; with the token of a renewal of this holder in flight it is taken and ends that
  // renewal; with any other token (the renewal of another holder, or one that ended) it changes
  // nothing (an INFO line).
  void ApplyRenewal(const pbrpc::FileAccessCapability& capability, const pbrpc::FileLayout& layout,
                    RenewalToken renewal);
  // Ends the triggered renewal `renewal`, which failed. True when the failure is this holder's:
  // `renewal` is kNoRenewal, or a renewal of this holder in flight, which it ends; false (nothing
  // ends) for any other token.
  bool FinishRenewal(RenewalToken renewal);
  // Ends every renewal still counted and returns how many there were. For an owner that is going
  // away where no renewal's end can reach the holder any more: the destructor would otherwise
  // wait for them for ever; an end that comes later names a renewal no longer in flight and ends
  // nothing. REQUIRES: nothing else starts a renewal of this holder.
  int32_t AbandonRenewals() EXCLUDES(renewals_mutex_);
  void SetPermanentError(int error);
  void MarkVolumeDeleted();
  void SetLayoutChangedCallback(LayoutChangedCallback callback);
  void SetOpenFileInfo(std::shared_ptr<OpenFileInfo> open_file_info) {
    open_file_info_.store(std::move(open_file_info));
  }
  // A storage service answered `error_type` (CAPABILITY_INVALID or REPLICA_SET_OUTDATED) to a
  // request that used the replica set of version `replica_set_version`: starts one renewal unless
  // one is in flight or the holder already has a newer replica set. `retry_now` (may be empty)
  // retries the request: once the renewal it started or joined has ended, at once when the holder
  // has a newer replica set already.
  virtual void TriggerRenewal(int error_type, int64_t start_offset, int stripe_no,
                              int64_t replica_set_version,
                              const RpcChannel::RetryNow& retry_now = nullptr);
  // A service refused the capability of a request that names no replica set (a size update):
  // starts one renewal unless one is in flight, and runs `retry_now` once it has ended.
  void RenewRefusedCapability(const RpcChannel::RetryNow& retry_now);

 private:
  // Whether `capability` may change this file's credentials: it names the held file (a holder
  // that holds none yet takes any), or it is an empty message. Logs the refusal of `update` (ERROR)
  // otherwise.
  bool NamesThisFileUnmutexed(const pbrpc::FileAccessCapability& capability,
                              const char* update) const REQUIRES_SHARED(mutex_);
  // NamesThisFileUnmutexed for the capability of an open response; throws NorvaneException for
  // one that names another file.
  void RequireOpenResponseOfThisFileUnmutexed(const pbrpc::FileAccessCapability& capability) const
      REQUIRES_SHARED(mutex_);
  // Whether the capability was taken. Callers have judged with NamesThisFileUnmutexed that it
  // names this file.
  bool UpdateCapability(const pbrpc::FileAccessCapability& capability, bool force)
      REQUIRES(mutex_);
  bool UpdateLayout(const pbrpc::FileLayout& layout, bool renewal) REQUIRES(mutex_);
  bool UpdateFromOpenResponse(const pbrpc::openResponse& open_response) REQUIRES(mutex_);
  void CheckCapabilityMatchesLayout(const pbrpc::FileAccessCapability& received_capability,
                                    const pbrpc::FileLayout& received_layout) REQUIRES(mutex_);
  void NotifyOpenFileInfoUnmutexed() REQUIRES(mutex_);
  // `capability_` changed: its monotonic expiry is measured anew. Returns the lifetime (ms) the
  // global time leaves it now.
  int64_t MeasureExpiryUnmutexed() REQUIRES(mutex_);
  // Counts a new renewal in flight and returns its token; `in_flight` (may be null) receives how
  // many are in flight with it.
  RenewalToken StartRenewal(int32_t* in_flight) EXCLUDES(renewals_mutex_);
  // Ends the renewal `renewal` when it is in flight here; whether it was.
  bool EndRenewal(RenewalToken renewal) EXCLUDES(renewals_mutex_);
  // Keeps `retry_now` for the end of the renewal in flight.
  void AddRenewalWaiter(const RpcChannel::RetryNow& retry_now);
  // Runs, and forgets, the requests waiting for a renewal.
  void RetryRenewalWaiters() EXCLUDES(mutex_);

  mutable ReaderWriterMutex mutex_;
  pbrpc::FileLayout layout_ GUARDED_BY(mutex_);
  pbrpc::FileAccessCapability capability_ GUARDED_BY(mutex_);
  bool volume_deleted_ GUARDED_BY(mutex_) = false;
  int64_t renewal_layout_version_ GUARDED_BY(mutex_) = -1;
  int32_t permanent_error_ GUARDED_BY(mutex_) = 0;
  // The monotonic moment (coarse ms) the current capability expires.
  int64_t capability_expiry_ms_ GUARDED_BY(mutex_) = 0;
  LayoutChangedCallback layout_changed_cb_ GUARDED_BY(mutex_);
  const TriggerCallback trigger_new_cb_;
  // Taken alone, or inside `mutex_`.
  Mutex renewals_mutex_ ACQUIRED_AFTER(mutex_);
  // The tokens of the renewals in flight; `renewals_in_flight_` counts them, for the waits.
  std::vector<RenewalToken> renewals_ GUARDED_BY(renewals_mutex_);
  ReferenceCount renewals_in_flight_;
  Mutex waiters_mutex_;
  std::vector<RpcChannel::RetryNow> renewal_waiters_ GUARDED_BY(waiters_mutex_);
  std::atomic<std::shared_ptr<OpenFileInfo>> open_file_info_;
};

}  // namespace norvane

#endif  // NORVANE_IO_CREDENTIALS_HOLDER_H_
