#include "client/io/credentials_holder.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <utility>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/io/storage_io_settings.h"
#include "client/log/logging.h"
#include "client/oft/open_file_info.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/rpc/health/global_clock.h"
#include "client/threads/request_deadline.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

namespace {

constexpr int64_t kRenewBeforeExpiryMs = 59999;

// Tokens of every holder of the process come from one sequence: an end meant for one holder
// never names a renewal of another.
std::atomic<RenewalToken> next_renewal_token{kNoRenewal + 1};

std::string ShortText(const google::protobuf::Message& message) {
  return rpc::MessageToStringWithoutSecrets(message, true);
}

std::string FullText(const google::protobuf::Message& message) {
  return rpc::MessageToStringWithoutSecrets(message, false);
}

}  // namespace

int AccessModeToValue(const pbrpc::FileAccessCapability& xcap) {
  CHECK_OR_THROW(xcap.has_access_mode()) << "File access capability is missing access mode.";
  switch (xcap.access_mode()) {
    case pbrpc::FileAccessCapability::READ_ONLY:
      return 1;
    case pbrpc::FileAccessCapability::READ_ONLY_FROZEN:
      return 2;
    case pbrpc::FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE:
      return 3;
    case pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND:
      return 4;
    case pbrpc::FileAccessCapability::READ_WRITE:
      return 5;
  }
  CHECK(false) << "Unknown file access mode: "
               << pbrpc::FileAccessCapability::Mode_Name(xcap.access_mode());
  return 0;
}

int CompareAccessModes(const pbrpc::FileAccessCapability& a, const pbrpc::FileAccessCapability& b) {
  const int rank_a = AccessModeToValue(a);
  const int rank_b = AccessModeToValue(b);
  if (rank_a == rank_b) return 0;
  return rank_a > rank_b ? 1 : -1;
}

namespace {

// Whether `a` grants more than `b`; a capability without access mode grants nothing.
bool RanksHigher(const pbrpc::FileAccessCapability& a, const pbrpc::FileAccessCapability& b) {
  if (!a.has_access_mode()) return false;
  return !b.has_access_mode() || CompareAccessModes(a, b) > 0;
}

}  // namespace

std::string DescribeLayout(const pbrpc::FileLayout& layout) {
  std::ostringstream text;
  text << "v:" << layout.version() << " ";
  for (const pbrpc::Segment& segment : layout.segment()) {
    text << "[";
    for (const pbrpc::ReplicaSet& replica_set : segment.stripe()) {
      text << "[v:" << replica_set.version() << ";";
      for (int i = 0; i < replica_set.device_id_size(); ++i) {
        if (i > 0) text << ",";
        text << replica_set.device_id(i);
      }
      text << "]";
    }
    text << "]";
  }
  return text.str();
}

CredentialsHolder::CredentialsHolder(TriggerCallback trigger_new_cb)
    : trigger_new_cb_(std::move(trigger_new_cb)) {}

int32_t CredentialsHolder::AbandonRenewals() {
  std::vector<RenewalToken> abandoned;
  {
    MutexLock lock(&renewals_mutex_);
    abandoned.swap(renewals_);
  }
  for (size_t i = 0; i < abandoned.size(); ++i) renewals_in_flight_.Decrease();
  RetryRenewalWaiters();
  return static_cast<int32_t>(abandoned.size());
}

RenewalToken CredentialsHolder::StartRenewal(int32_t* in_flight) {
  const RenewalToken renewal = next_renewal_token.fetch_add(1, std::memory_order_relaxed);
  MutexLock lock(&renewals_mutex_);
  renewals_.push_back(renewal);
  renewals_in_flight_.Increase();
  if (in_flight != nullptr) *in_flight = static_cast<int32_t>(renewals_.size());
  return renewal;
}

bool CredentialsHolder::EndRenewal(RenewalToken renewal) {
  {
    MutexLock lock(&renewals_mutex_);
    const auto found = std::find(renewals_.begin(), renewals_.end(), renewal);
    if (renewal == kNoRenewal || found == renewals_.end()) return false;
    renewals_.erase(found);
  }
  // Outside the lock: a waiter that sees no renewal in flight may let the holder go.
  renewals_in_flight_.Decrease();
  return true;
}

CredentialsHolder::~CredentialsHolder() {
  renewals_in_flight_.WaitForNoReferences();
  open_file_info_.store(nullptr);
}

void CredentialsHolder::GetFileAccessCapability(pbrpc::FileAccessCapability* capability) const {
  ReaderMutexLock lock(&mutex_);
  GetFileAccessCapabilityUnmutexed(capability);
}

void CredentialsHolder::GetFileAccessCapabilityUnmutexed(
    pbrpc::FileAccessCapability* capability) const {
  *capability = capability_;
}

int32_t CredentialsHolder::GetAccessMode() const {
  ReaderMutexLock lock(&mutex_);
  return capability_.access_mode();
}

bool CredentialsHolder::GetReplicaSet(int64_t start_offset, int stripe_no,
                                      pbrpc::ReplicaSet* replica_set) const {
  ReaderMutexLock lock(&mutex_);
  return GetReplicaSetUnmutexed(start_offset, stripe_no, replica_set);
}

bool CredentialsHolder::GetReplicaSetUnmutexed(int64_t start_offset, int stripe_no,
                                               pbrpc::ReplicaSet* replica_set,
                                               std::string* missing) const {
  CHECK(replica_set != nullptr);
  for (const pbrpc::Segment& segment : layout_.segment()) {
    if (segment.start_offset() != start_offset) continue;
    if (stripe_no >= 0 && segment.stripe_size() > stripe_no) {
      *replica_set = segment.stripe(stripe_no);
      return true;
    }
    break;
  }
  // The layout came from the metadata service: a request it cannot serve fails, the process
  // stays up.
  if (missing != nullptr) {
    *missing = "Cannot handle request for stripe no " + std::to_string(stripe_no) +
               " in segment with offset " + std::to_string(start_offset) +
               " which is not present in the current file layout: " + ShortText(layout_);
  }
  return false;
}

void CredentialsHolder::GetCapabilityAndLayout(pbrpc::FileAccessCapability* capability,
                                               pbrpc::FileLayout* layout) const {
  ReaderMutexLock lock(&mutex_);
  *capability = capability_;
  *layout = layout_;
}

int64_t CredentialsHolder::GetLayoutVersion() const {
  ReaderMutexLock lock(&mutex_);
  return layout_.version();
}

bool CredentialsHolder::HasPermanentError() const {
  ReaderMutexLock lock(&mutex_);
  return permanent_error_ != 0;
}

std::string CredentialsHolder::GetGlobalFileId() const {
  ReaderMutexLock lock(&mutex_);
  return capability_.global_file_id();
}

int64_t CredentialsHolder::CapabilityLifetimeLeftMs() const {
  ReaderMutexLock lock(&mutex_);
  return capability_expiry_ms_ - GetClock()->GetSteadyCoarseTimeMs();
}

int64_t CredentialsHolder::MeasureExpiryUnmutexed() {
  // A year either way: beyond it, an expiry means "never" or "long ago", and the sum stays far
  // from overflowing.
  constexpr int64_t kLongestLifetimeMs = int64_t{365} * 24 * 3600 * 1000;
  const int64_t lifetime_ms =
      std::clamp<int64_t>(capability_.global_expiration_timestamp_ms() -
                              GlobalClock::GetInstance()->GetGlobalTimeMillis(),
                          -kLongestLifetimeMs, kLongestLifetimeMs);
  capability_expiry_ms_ = GetClock()->GetSteadyCoarseTimeMs() + lifetime_ms;
  return lifetime_ms;
}

void CredentialsHolder::AddRenewalWaiter(const RpcChannel::RetryNow& retry_now) {
  if (!retry_now) return;
  MutexLock lock(&waiters_mutex_);
  renewal_waiters_.push_back(retry_now);
}

void CredentialsHolder::RetryRenewalWaiters() {
  std::vector<RpcChannel::RetryNow> waiters;
  {
    MutexLock lock(&waiters_mutex_);
    waiters.swap(renewal_waiters_);
  }
  for (const RpcChannel::RetryNow& retry_now : waiters) retry_now();
}

bool CredentialsHolder::FinishRenewal(RenewalToken renewal) {
  if (renewal == kNoRenewal) return true;
  if (!EndRenewal(renewal)) {
    LOG(INFO) << "Ignoring the failure of a renewal that the open file " << GetGlobalFileId()
              << " does not have in flight";
    return false;
  }
  RetryRenewalWaiters();
  return true;
}

bool CredentialsHolder::GetCapabilityForRequest(int64_t start_offset, int stripe_no,
                                                pbrpc::FileAccessCapability* capability,
                                                pbrpc::ReplicaSet* replica_set,
                                                pbrpc::RPCHeader_ErrorResponse* error) const {
  ReaderMutexLock lock(&mutex_);
  if (volume_deleted_) {
    error->set_error_type(pbrpc::ENTITY_NOT_FOUND);
    error->set_error_message("Failing IO to " + capability_.global_file_id() +
                             " as volume has been deleted.");
    return false;
  }
  if (permanent_error_ == pbrpc::INVALID_GLOBAL_FILE_ID ||
      permanent_error_ == pbrpc::DELETED_FILE) {
    error->set_error_type(pbrpc::ERRNO);
    error->set_posix_errno(pbrpc::POSIX_ERROR_ENOENT);
    error->set_error_message("File unknown " + capability_.global_file_id());
    return false;
  }
  std::string missing;
  if (!GetReplicaSetUnmutexed(start_offset, stripe_no, replica_set, &missing)) {
    error->set_error_type(pbrpc::ERRNO);
    error->set_posix_errno(pbrpc::POSIX_ERROR_EIO);
    error->set_error_message(missing);
    return false;
  }
  *capability = capability_;
  return true;
}

void CredentialsHolder::NotifyOpenFileInfoUnmutexed() {
  const std::shared_ptr<OpenFileInfo> info = open_file_info_.load();
  if (info != nullptr) {
    info->SetAccessModeAndLayout(capability_.global_expiration_timestamp_ms(),
                                 capability_.access_mode(), layout_);
  }
}

bool CredentialsHolder::NamesThisFileUnmutexed(const pbrpc::FileAccessCapability& capability,
                                               const char* update) const {
  // An empty message is no capability at all: the incomplete-update path judges it.
  const bool names_a_file =
      capability.has_global_file_id() || capability.allowed_device_id_size() > 0;
  const std::string& file_id = capability_.global_file_id();
  if (!names_a_file || file_id.empty() || capability.global_file_id() == file_id) return true;
  LOG(ERROR) << "Refusing " << update << " for file " << file_id
             << " that carries the file access capability of "
             << (capability.global_file_id().empty() ? std::string("no file")
                                                     : capability.global_file_id())
             << ": " << ShortText(capability);
  return false;
}

void CredentialsHolder::RequireOpenResponseOfThisFileUnmutexed(
    const pbrpc::FileAccessCapability& capability) const {
  if (NamesThisFileUnmutexed(capability, "an open response")) return;
  throw NorvaneException("The open response for " + capability_.global_file_id() +
                         " carries the file access capability of another file");
}

bool CredentialsHolder::UpdateCapability(const pbrpc::FileAccessCapability& capability,
                                         bool force) {
  if (capability.allowed_device_id_size() == 0) {
    LOG(WARNING) << "Ignoring incomplete file access capability update: " << ShortText(capability)
                 << ", current capability: " << ShortText(capability_);
    clientFileDroppedInvalidCapabilty.Increment();
    return false;
  }
  // A capability that grants more than the held one replaces it whenever it expires: an open that
  // needs write access must get it, also when the metadata service answered both opens within one
  // millisecond.
  if (!force && !RanksHigher(capability, capability_) &&
      capability_.global_expiration_timestamp_ms() >= capability.global_expiration_timestamp_ms()) {
    return false;
  }
  if (capability.access_mode() == pbrpc::FileAccessCapability::READ_ONLY &&
      capability_.access_mode() != pbrpc::FileAccessCapability::READ_ONLY) {
    LOG(INFO) << "Skipping capability update for " << capability_.global_file_id()
              << " as it would cut permissions";
    return false;
  }
  capability_ = capability;
  MeasureExpiryUnmutexed();
  NotifyOpenFileInfoUnmutexed();
  return true;
}

bool CredentialsHolder::UpdateLayout(const pbrpc::FileLayout& layout, bool renewal) {
  const int64_t current = layout_.version();
  const std::string& file_id = capability_.global_file_id();
  if (renewal && !layout.has_version() && current == renewal_layout_version_) {
    LOG(WARNING) << "File " << file_id << " was deleted "
                 << " and replicas have been moved. Unable to proceed";
    permanent_error_ = pbrpc::DELETED_FILE;
  }
  if (current >= layout.version()) {
    if (renewal) {
      LOG(INFO) << "Renewed file layout version (" << layout.version() << ") for file " << file_id
                << " is not newer than locally known version (" << current << ")";
    }
    return false;
  }
  if (GetLogging().IsEnabled(kLogInfo) && layout.segment_size() == layout_.segment_size()) {
    LOG(INFO) << "Learned new replica set for file " << file_id << " " << DescribeLayout(layout);
  }
  layout_ = layout;
  renewal_layout_version_ = -1;
  return true;
}

bool CredentialsHolder::UpdateFromOpenResponse(const pbrpc::openResponse& open_response) {
  CHECK_OR_THROW(open_response.has_file_storage_descriptor())
      << "Open response is missing file storage descriptor";
  const pbrpc::FileStorageDescriptor& file_storage_descriptor =
      open_response.file_storage_descriptor();
  CHECK_OR_THROW(file_storage_descriptor.has_access_capability())
      << "File storage descriptor is missing access capability";
  CHECK_OR_THROW(file_storage_descriptor.has_file_layout())
      << "File storage descriptor is missing file layout";
  CHECK_OR_THROW(file_storage_descriptor.file_layout().has_version())
      << "File storage descriptor is missing file layout version";

  const pbrpc::FileAccessCapability& capability = file_storage_descriptor.access_capability();
  RequireOpenResponseOfThisFileUnmutexed(capability);
  int comparison = 0;
  try {
    comparison = CompareAccessModes(capability, capability_);
  } catch (const NorvaneException& e) {
    throw NorvaneException(std::string(e.what()) +
                           " local file access capability: " + ShortText(capability_));
  }
  // "Raised" only when the holder took the capability that grants more.
  bool raised = false;
  if (comparison == 0) {
    if (capability.has_signature() && capability.signature() != capability_.signature()) {
      UpdateCapability(capability, false);
    }
  } else if (comparison > 0) {
    raised = UpdateCapability(capability, false);
  }
  if (file_storage_descriptor.file_layout().version() > layout_.version()) {
    layout_ = file_storage_descriptor.file_layout();
  }
  return raised;
}

void CredentialsHolder::UpdateCredentials(const pbrpc::FileStorageDescriptor& descriptor) {
  // Judged on the lifetime the capability arrived with: the monotonic clock may tick between
  // here and a later look at the expiry, which would renew one with exactly a minute left.
  int64_t lifetime_ms;
  {
    WriterMutexLock lock(&mutex_);
    capability_ = descriptor.access_capability();
    layout_ = descriptor.file_layout();
    lifetime_ms = MeasureExpiryUnmutexed();
    NotifyOpenFileInfoUnmutexed();
  }
  if (!trigger_new_cb_) return;
  if (lifetime_ms > kRenewBeforeExpiryMs) return;
  trigger_new_cb_(descriptor.access_capability(), StartRenewal(nullptr));
  // The renewal goes on when the request's deadline comes first; the request sent again finds
  // the renewed capability.
  if (!renewals_in_flight_.WaitForNoReferencesUntil(CurrentRequestDeadlineMs())) {
    ThrowRequestDeadlineExceeded("the renewal of the capability of " +
                                 descriptor.access_capability().global_file_id());
  }
}

bool CredentialsHolder::ApplyOpenResponse(const pbrpc::openResponse& open_response) {
  WriterMutexLock lock(&mutex_);
  return UpdateFromOpenResponse(open_response);
}

bool CredentialsHolder::ResetFromOpenResponse(const pbrpc::openResponse& open_response) {
  WriterMutexLock lock(&mutex_);
  // The file opened anew is this file: judged before the capability is cleared.
  RequireOpenResponseOfThisFileUnmutexed(
      open_response.file_storage_descriptor().access_capability());
  capability_.Clear();
  MeasureExpiryUnmutexed();
  UpdateCapability(open_response.file_storage_descriptor().access_capability(), false);
  return UpdateFromOpenResponse(open_response);
}

void CredentialsHolder::ApplyGetOrCreateSegmentResponse(
    const pbrpc::GetOrCreateSegmentResponse& response) {
  WriterMutexLock lock(&mutex_);
  // The layout of an answer that names another file is not this file's either.
  if (!NamesThisFileUnmutexed(response.access_capability(), "a segment lookup answer")) return;
  const bool changed = response.has_file_layout() && UpdateLayout(response.file_layout(), false);
  UpdateCapability(response.access_capability(), changed);
}

void CredentialsHolder::ApplyRenewal(const pbrpc::FileAccessCapability& capability,
                                     const pbrpc::FileLayout& layout, RenewalToken renewal) {
  {
    WriterMutexLock lock(&mutex_);
    // Ended under the lock: the requests that waited for it read what it brings.
    const bool counted = renewal != kNoRenewal;
    if (counted && !EndRenewal(renewal)) {
      // The answer to a renewal another holder started (this file was closed and opened again
      // while it was in flight), or to one that has ended: this holder has its own capability.
      LOG(INFO) << "Ignoring renewed credentials for " << capability_.global_file_id()
                << " from a renewal that this open file does not have in flight";
      return;
    }
    // A renewal that names another file changes nothing here, neither layout nor capability;
    // the renewal it answers has ended all the same.
    bool changed = false;
    if (NamesThisFileUnmutexed(capability, "a renewal")) {
      changed = UpdateLayout(layout, counted);
      UpdateCapability(capability, changed);
      CheckCapabilityMatchesLayout(capability, layout);
    }
    if (changed && layout_changed_cb_) layout_changed_cb_(layout_);
  }
  // The requests that waited for a renewal go again with what this one brought.
  RetryRenewalWaiters();
}

void CredentialsHolder::SetPermanentError(int error) {
  WriterMutexLock lock(&mutex_);
  permanent_error_ = error;
}

void CredentialsHolder::MarkVolumeDeleted() {
  WriterMutexLock lock(&mutex_);
  volume_deleted_ = true;
}

void CredentialsHolder::SetLayoutChangedCallback(LayoutChangedCallback callback) {
  LayoutChangedCallback old;
  {
    WriterMutexLock lock(&mutex_);
    old.swap(layout_changed_cb_);
    layout_changed_cb_ = std::move(callback);
  }
}

void CredentialsHolder::TriggerRenewal(int error_type, int64_t start_offset, int stripe_no,
                                       int64_t replica_set_version,
                                       const RpcChannel::RetryNow& retry_now) {
  // Kept before the count is raised: a renewal that ends meanwhile runs it.
  AddRenewalWaiter(retry_now);
  int32_t in_flight = 0;
  const RenewalToken renewal = StartRenewal(&in_flight);
  if (in_flight > 1) {
    LOG(INFO) << "Not triggering renewal as renew is already in flight. "
              << "start_offset " << start_offset << " stripe " << stripe_no;
    EndRenewal(renewal);
    return;
  }
  // The renewal goes out with no lock held (its call may wait for a connection): every storage
  // request of the file takes the reader lock meanwhile. The raised count keeps other renewals
  // from starting until this one ends.
  pbrpc::FileAccessCapability renew;
  bool trigger = false;
  {
    WriterMutexLock lock(&mutex_);
    pbrpc::ReplicaSet replica_set;
    std::string missing;
    if (!GetReplicaSetUnmutexed(start_offset, stripe_no, &replica_set, &missing)) {
      // The request names a place the layout does not hold; its own check fails it with EIO.
      EndRenewal(renewal);
      LOG(INFO) << missing << " no update triggered";
    } else if (replica_set_version == replica_set.version()) {
      LOG(INFO) << "File access capability with replica set (version " << replica_set_version
                << ") for file " << capability_.global_file_id() << " is outdated. Trigger renew";
      if (error_type == pbrpc::REPLICA_SET_OUTDATED) renewal_layout_version_ = layout_.version();
      renew = capability_;
      trigger = true;
    } else {
      EndRenewal(renewal);
      LOG(INFO) << "Outdated replica set version " << replica_set_version
                << " does not match local one " << layout_.version() << " no update triggered";
    }
  }
  if (trigger) {
    CHECK(trigger_new_cb_);
    trigger_new_cb_(renew, renewal);
    return;
  }
  // No renewal: the request goes again with what the holder has.
  RetryRenewalWaiters();
}

void CredentialsHolder::RenewRefusedCapability(const RpcChannel::RetryNow& retry_now) {
  AddRenewalWaiter(retry_now);
  int32_t in_flight = 0;
  const RenewalToken renewal = StartRenewal(&in_flight);
  if (in_flight > 1) {
    EndRenewal(renewal);
    return;
  }
  pbrpc::FileAccessCapability renew;
  GetFileAccessCapability(&renew);
  LOG(INFO) << "File access capability for file " << renew.global_file_id()
            << " was refused. Trigger renew";
  CHECK(trigger_new_cb_);
  // Sent with no lock held, as TriggerRenewal's.
  trigger_new_cb_(renew, renewal);
}

void CredentialsHolder::CheckCapabilityMatchesLayout(
    const pbrpc::FileAccessCapability& received_capability,
    const pbrpc::FileLayout& received_layout) {
  const std::set<int64_t> allowed(capability_.allowed_device_id().begin(),
                                  capability_.allowed_device_id().end());
  for (const pbrpc::Segment& segment : layout_.segment()) {
    for (const pbrpc::ReplicaSet& replica_set : segment.stripe()) {
      for (int64_t device : replica_set.device_id()) {
        if (allowed.count(device) != 0) continue;
        LOG(ERROR) << "File access capability and layout do not match for "
                   << capability_.global_file_id() << ". "
                   << "Stored layout: " << FullText(layout_) << ", "
                   << "received layout: " << FullText(received_layout) << ", "
                   << "stored capability: " << FullText(capability_) << ", "
                   << "received capability: " << FullText(received_capability);
        return;
      }
    }
  }
}

}  // namespace norvane
