#include "client/file/advisory_lock_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/format.h"
#include "client/base/process.h"
#include "client/base/scope_guard.h"
#include "client/file/file_constants.h"
#include "client/io/lock_owner_id.h"
#include "client/log/logging.h"
#include "client/oft/open_file_info.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/threads/operation_context.h"
#include "client/threads/registered_timer.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/time/time_sync.h"
#include "client/util/system_probes.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

struct AdvisoryLockManager::OwnerLocks {
  std::vector<osd::Lock> locks;
  int64_t lock_timeout_ms = 0;
};

namespace {

constexpr int32_t kLockRpcPriority = 4;
constexpr int64_t kLocalConflictWaitMs = 250;
constexpr int64_t kLockRetryPauseMs = 1000;
constexpr int64_t kUnlockWaitForRenewalMs = 120000;
constexpr int64_t kRenewalWaitStepMs = 5000;
constexpr int64_t kDefaultLockLifetimeMs = 30000;
// How long a blocked I/O of a file with lost locks sleeps between checks for an interrupt.
constexpr int64_t kBlockedIoCheckIntervalMs = 100;
// Renewals in a row whose lease has already ended before the lock list counts as lost.
constexpr int32_t kExpiredRenewalsBeforeLost = 3;

int64_t GlobalNowMs() { return TimeSync::GetInstance()->GetGlobalTimeMillis(); }

// Whether a failed lock call was answered "no such file": an errno answer, which only a service
// gives (the storage service for a stripe file it does not know, the metadata service for a file
// that was removed). ENTITY_NOT_FOUND is not one: the channel itself fails a call with it when it
// cannot resolve its target, and such a call reached no device.
bool NamesNoFile(const NorvaneException& e) {
  const auto* posix = dynamic_cast<const PosixErrorException*>(&e);
  return posix != nullptr && posix->GetErrno() == ENOENT;
}

// The length a lock record carries for [offset, offset + length): 0 and a range that ends past
// the largest offset become -1, to the end of the file (no byte of a file lies past the largest
// offset, and the storage service cannot address such an end).
int64_t RecordLength(int64_t offset, int64_t length) {
  if (length == 0) return -1;
  if (length > 0 && offset >= 0 && length > std::numeric_limits<int64_t>::max() - offset) {
    return -1;
  }
  return length;
}

// The last byte of a lock's range. A range to the end of the file (length -1) ends at the
// largest offset, which it includes: a lock of that byte alone is a lock of the last byte a range
// can name, and conflicts with every range that reaches it. A range whose end would pass the
// largest offset ends there too. REQUIRES: the range is not empty (length 0).
int64_t LastByte(const osd::Lock& lock) {
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
  if (lock.length() < 0 ||
      (lock.offset() >= 0 && lock.length() - 1 > kLargest - lock.offset())) {
    return kLargest;
  }
  return lock.offset() + (lock.length() - 1);
}

// Whether `lock` covers no byte: a length of 0 (a record made by the manager never has it; a
// service's list may).
bool IsEmptyRange(const osd::Lock& lock) { return lock.length() == 0; }

// Whether `locks` hold `wanted`: locks of its owner and namespace, exclusive where it is, whose
// ranges together cover its range.
template <typename LockList>
bool HoldsLock(const LockList& locks, const osd::Lock& wanted) {
  if (IsEmptyRange(wanted)) return true;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (const osd::Lock& lock : locks) {
    if (lock.owner_id() != wanted.owner_id() ||
        lock.lock_namespace() != wanted.lock_namespace() ||
        (wanted.exclusive() && !lock.exclusive()) || lock.offset() < 0 || IsEmptyRange(lock)) {
      continue;
    }
    ranges.emplace_back(lock.offset(), LastByte(lock));
  }
  std::sort(ranges.begin(), ranges.end());
  // The first byte of `wanted` that no range seen so far covers.
  int64_t uncovered = wanted.offset();
  const int64_t last = LastByte(wanted);
  for (const auto& [begin, end_byte] : ranges) {
    if (begin > uncovered) break;
    if (end_byte >= last) return true;
    uncovered = std::max(uncovered, end_byte + 1);  // end_byte < last: no overflow
  }
  return false;
}

// The bytes of a range, from the first to the last, both included.
struct Span {
  int64_t first;
  int64_t last;
  bool operator==(const Span&) const = default;
};

// REQUIRES: the range is not empty.
Span SpanOf(const osd::Lock& lock) {
  return {lock.offset(), LastByte(lock)};
}

// The runs of `within` that no span of `covering` covers, in order.
std::vector<Span> Gaps(Span within, std::vector<Span> covering) {
  std::sort(covering.begin(), covering.end(),
            [](const Span& a, const Span& b) { return a.first < b.first; });
  std::vector<Span> gaps;
  // The first byte of `within` that neither a gap nor a covering span holds yet.
  int64_t next = within.first;
  for (const Span& span : covering) {
    if (span.last < next) continue;
    if (span.first > within.last) break;
    if (span.first > next) gaps.push_back({next, span.first - 1});
    if (span.last >= within.last) return gaps;
    next = span.last + 1;  // span.last < within.last: no overflow
  }
  gaps.push_back({next, within.last});
  return gaps;
}

// A lock like `like` (owner, namespace, mode) of the bytes of `span`. A span that ends at the
// largest offset runs to the end of the file, as RecordLength makes every such range.
osd::Lock LockOfSpan(const osd::Lock& like, Span span) {
  osd::Lock lock = like;
  lock.set_offset(span.first);
  lock.set_length(span.last == std::numeric_limits<int64_t>::max() ? -1
                                                                   : span.last - span.first + 1);
  return lock;
}

bool IsSameLock(const osd::Lock& a, const osd::Lock& b) {
  return a.lock_namespace() == b.lock_namespace() && a.owner_id() == b.owner_id() &&
         a.offset() == b.offset() && a.length() == b.length() && a.exclusive() == b.exclusive();
}

bool LocksOverlap(const osd::Lock& a, const osd::Lock& b) {
  if (IsEmptyRange(a) || IsEmptyRange(b)) return false;
  return a.offset() <= LastByte(b) && b.offset() <= LastByte(a);
}

bool SameLocks(const std::vector<osd::Lock>& a, const std::vector<osd::Lock>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), IsSameLock);
}

std::string OneLine(const google::protobuf::Message& message) {
  return rpc::MessageToStringWithoutSecrets(message, true);
}

std::string LocalOwnerOf(const osd::Lock& lock) {
  return std::string(GetOwnerIdLocalOwner(lock.owner_id()));
}

// What the owner must still hold after the unlock of `unlocked`, of the locks `held` it holds:
// the parts before and after the range of every lock of the range's namespace that shares a byte
// with it, as locks of their own, leaving out what the locks the unlock does not touch hold
// already.
std::vector<osd::Lock> RestAfterUnlock(const std::vector<osd::Lock>& held,
                                       const osd::Lock& unlocked) {
  std::vector<osd::Lock> untouched;
  for (const osd::Lock& lock : held) {
    if (lock.lock_namespace() != unlocked.lock_namespace() || !LocksOverlap(lock, unlocked)) {
      untouched.push_back(lock);
    }
  }
  std::vector<osd::Lock> rest;
  for (const osd::Lock& lock : held) {
    if (lock.lock_namespace() != unlocked.lock_namespace() || !LocksOverlap(lock, unlocked)) {
      continue;
    }
    for (const Span& gap : Gaps(SpanOf(lock), {SpanOf(unlocked)})) {
      osd::Lock piece = LockOfSpan(lock, gap);
      if (HoldsLock(untouched, piece) || HoldsLock(rest, piece)) continue;
      rest.push_back(std::move(piece));
    }
  }
  return rest;
}

// Whether `now` holds, of the bytes of `range`, any that `before` did not hold, or held only
// shared where `now` holds them exclusive. Only locks of `range`'s owner and namespace count.
bool HoldsMoreOfRange(const std::vector<osd::Lock>& now, const std::vector<osd::Lock>& before,
                      const osd::Lock& range) {
  std::vector<Span> held;
  std::vector<Span> held_exclusive;
  for (const osd::Lock& lock : before) {
    if (lock.lock_namespace() != range.lock_namespace() || !LocksOverlap(lock, range)) continue;
    held.push_back(SpanOf(lock));
    if (lock.exclusive()) held_exclusive.push_back(SpanOf(lock));
  }
  const Span within = SpanOf(range);
  for (const osd::Lock& lock : now) {
    if (lock.owner_id() != range.owner_id() || lock.lock_namespace() != range.lock_namespace() ||
        !LocksOverlap(lock, range)) {
      continue;
    }
    const Span span = SpanOf(lock);
    const Span part = {std::max(span.first, within.first), std::min(span.last, within.last)};
    if (!Gaps(part, lock.exclusive() ? held_exclusive : held).empty()) return true;
  }
  return false;
}

}  // namespace

std::string FormatLockOwner(const std::string& owner_id) {
  const size_t colon = owner_id.find(':');
  if (colon == std::string::npos) return owner_id;
  const std::string owner = owner_id.substr(colon + 1);
  std::string client = owner_id.substr(0, colon);
  std::string pid = "NA";
  const size_t slash = client.find('/');
  if (slash != std::string::npos) {
    pid = client.substr(slash + 1);
    client = client.substr(0, slash);
  }
  return "lock: {client: " + client + ", owner: " + owner + ", pid: " + pid + "}";
}

AdvisoryLockManager::AdvisoryLockManager(std::string client_uuid, std::string global_file_id)
    : client_uuid_(std::move(client_uuid)),
      global_file_id_(std::move(global_file_id)),
      active_locks_(std::make_unique<Table>()) {}

AdvisoryLockManager::~AdvisoryLockManager() {
  renewals_in_flight_.WaitForNoReferences();
  {
    // A finishing renewal still holds the mutex after it let go of the count.
    MutexLock guard(&mutex_);
  }
  std::shared_ptr<RegisteredTimer> stopped;
  {
    MutexLock lock(&timer_mutex_);
    stopped = renew_timer_;
  }
  if (stopped != nullptr) stopped->Cancel();
}

bool AdvisoryLockManager::SetClient(osd::StorageService* client, bool client_lock_scope) {
  client_ = client;
  const bool was_closed = closed_.exchange(false);
  client_lock_scope_ = client_lock_scope;
  return was_closed;
}

void AdvisoryLockManager::SetOpenFileInfo(std::shared_ptr<OpenFileInfo> open_file_info) {
  open_file_info_ = std::move(open_file_info);
}

std::string AdvisoryLockManager::GetGlobalOwnerId(uint64_t owner) const {
  return MakeGlobalOwnerId(client_uuid_, owner);
}

std::string AdvisoryLockManager::GetGlobalOwnerId(std::string_view local_owner) const {
  return MakeGlobalOwnerId(client_uuid_, local_owner);
}

uint64_t AdvisoryLockManager::GetLocalOwnerId(const std::string& file, const std::string& id) {
  try {
    return ParseOwnerIdLocalOwner(id, file);
  } catch (const NorvaneException&) {
    LOG(ERROR) << "Cannot parse lock owner: " << id << " for file " << file;
    throw NorvaneException("Invalid lock owner " + id);
  }
}

// ---- The local table.

void AdvisoryLockManager::RequireOwnLock(const osd::Lock& lock) const {
  CHECK(IsOwnerIdOfClient(lock.owner_id(), client_uuid_))
      << "lock.owner_id().find(client_uuid_) == 0: " << global_file_id_ << " " << lock.owner_id();
}

bool AdvisoryLockManager::IsOwnLockOf(const osd::Lock& lock, std::string_view local_owner) const {
  if (lock.lock_namespace() == osd::Lock::EC_LEASE) return false;
  const std::string_view client = GetOwnerIdClientPart(lock.owner_id());
  const std::string_view owner = GetOwnerIdLocalOwner(lock.owner_id());
  if (client.empty() || owner.empty()) {
    // Lists of the storage service carry every client's locks: a bad id of another client must
    // not end this one.
    LOG(WARNING) << "Skipping lock with unparsable owner id " << lock.owner_id() << " of file "
                 << global_file_id_;
    return false;
  }
  // Ours are the locks of this process: another process of the same client UUID (a second
  // gateway of the machine, which derives the same UUID, or an earlier process) holds its own,
  // with owner numbers that may equal ours, and "IMPLICIT" always does.
  return client == client_uuid_ &&
         lock.owner_id().starts_with(GetGlobalOwnerId(std::string_view())) &&
         (local_owner.empty() || owner == local_owner);
}

void AdvisoryLockManager::CheckLockInternalUnmutexed(const osd::Lock& lock,
                                                     osd::Lock* conflicting_lock,
                                                     bool* lock_is_cached, bool* conflict_found) {
  CHECK(conflicting_lock != nullptr) << "conflicting_lock";
  CHECK(lock_is_cached != nullptr) << "lock_is_cached";
  CHECK(conflict_found != nullptr) << "conflict_found";
  RequireOwnLock(lock);
  *lock_is_cached = false;
  *conflict_found = false;
  for (const auto& [owner, entry] : *active_locks_) {
    for (const osd::Lock& existing : entry.locks) {
      if (existing.lock_namespace() != lock.lock_namespace()) continue;
      if (existing.owner_id() == lock.owner_id()) {
        if (existing.offset() == lock.offset() && existing.length() == lock.length() &&
            existing.exclusive() == lock.exclusive()) {
          *lock_is_cached = true;
        }
        continue;
      }
      if (!existing.exclusive() && !lock.exclusive()) continue;
      if (LocksOverlap(existing, lock)) {
        *conflict_found = true;
        *conflicting_lock = existing;
        break;
      }
    }
  }
}

void AdvisoryLockManager::CheckLockLocal(const osd::Lock& lock, osd::Lock* conflicting_lock,
                                         bool* lock_is_cached, bool* conflict_found) {
  MutexLock guard(&mutex_);
  CheckLockInternalUnmutexed(lock, conflicting_lock, lock_is_cached, conflict_found);
}

void AdvisoryLockManager::AddLockLocalUnmutexed(const osd::Lock& lock) {
  (*active_locks_)[LocalOwnerOf(lock)].locks.push_back(lock);
}

void AdvisoryLockManager::DelLockLocal(const osd::Lock& lock) {
  RequireOwnLock(lock);
  {
    MutexLock guard(&mutex_);
    auto it = active_locks_->find(LocalOwnerOf(lock));
    if (it != active_locks_->end()) {
      std::vector<osd::Lock>& locks = it->second.locks;
      auto found = std::find_if(locks.begin(), locks.end(),
                                [&](const osd::Lock& e) { return IsSameLock(e, lock); });
      if (found != locks.end()) locks.erase(found);
      if (locks.empty()) active_locks_->erase(it);
    }
  }
  local_lock_released_.NotifyAll();
  renewal_done_.NotifyAll();
}

template <typename LockList>
void AdvisoryLockManager::ReplaceLocalLocksOfOwnerUnmutexed(const std::string& local_owner,
                                                            const LockList& locks) {
  OwnerLocks& entry = (*active_locks_)[local_owner];
  entry.locks.clear();
  for (const osd::Lock& lock : locks) {
    if (IsOwnLockOf(lock, local_owner)) entry.locks.push_back(lock);
  }
}

bool AdvisoryLockManager::EraseIfEmptyUnmutexed(const std::string& local_owner) {
  auto it = active_locks_->find(local_owner);
  if (it == active_locks_->end() || !it->second.locks.empty()) return false;
  active_locks_->erase(it);
  return true;
}

int64_t AdvisoryLockManager::UsableTimeout(bool present, int64_t timeout_ms) {
  // A timeout that is missing or not above the renewal lead would make the renewal plan
  // impossible; such an answer holds the locks as long as a grant without timeout.
  if (present && timeout_ms > kRenewIfLockIsInvalidInTimeMs) return timeout_ms;
  return GlobalNowMs() + kDefaultLockLifetimeMs;
}

void AdvisoryLockManager::UpdateLocalLockList(const std::string& local_owner,
                                              const osd::SetLockResponse& response) {
  if (open_file_info_ != nullptr) {
    open_file_info_->SetLocks(response.locks(), response.lock_timeout_timestamp_ms());
  }
  const int64_t timeout =
      UsableTimeout(response.has_lock_timeout_timestamp_ms(), response.lock_timeout_timestamp_ms());
  {
    MutexLock guard(&mutex_);
    ReplaceLocalLocksOfOwnerUnmutexed(local_owner, response.locks());
    if (EraseIfEmptyUnmutexed(local_owner)) return;
    OwnerLocks& entry = (*active_locks_)[local_owner];
    if (entry.lock_timeout_ms == 0 || entry.lock_timeout_ms > timeout) {
      entry.lock_timeout_ms = timeout;
      if (timeout < earliest_lock_timeout_ms_.load()) earliest_lock_timeout_ms_.exchange(timeout);
    }
  }
  MaybeRescheduleRenewTimer(timeout);
}

void AdvisoryLockManager::UpdateLocalLockList(const std::string& local_owner,
                                              const osd::UnlockResponse& response) {
  {
    MutexLock guard(&mutex_);
    ReplaceLocalLocksOfOwnerUnmutexed(local_owner, response.locks());
    EraseIfEmptyUnmutexed(local_owner);
    local_lock_released_.NotifyAll();
    renewal_done_.NotifyAll();
    if (open_file_info_ != nullptr) open_file_info_->SetLocks(response.locks(), 0);
  }
}

void AdvisoryLockManager::ForgetOwner(const std::string& global_owner_id) {
  MutexLock guard(&mutex_);
  active_locks_->erase(std::string(GetOwnerIdLocalOwner(global_owner_id)));
}

bool AdvisoryLockManager::HasLocksOfOwner(const std::string& local_owner) {
  MutexLock guard(&mutex_);
  return active_locks_->count(local_owner) > 0;
}

int AdvisoryLockManager::GetNumberOfLocks() {
  MutexLock guard(&mutex_);
  size_t count = 0;
  for (const auto& [owner, entry] : *active_locks_) count += entry.locks.size();
  return static_cast<int>(count);
}

std::vector<osd::Lock> AdvisoryLockManager::GetLocksOfOwner(const std::string& local_owner) {
  MutexLock guard(&mutex_);
  auto it = active_locks_->find(local_owner);
  return it == active_locks_->end() ? std::vector<osd::Lock>() : it->second.locks;
}

std::vector<osd::Lock> AdvisoryLockManager::GetAllLocks() {
  MutexLock guard(&mutex_);
  std::vector<osd::Lock> all;
  for (const auto& [owner, entry] : *active_locks_) {
    all.insert(all.end(), entry.locks.begin(), entry.locks.end());
  }
  return all;
}

int64_t AdvisoryLockManager::GetLockTimeoutOfOwner(const std::string& local_owner) {
  MutexLock guard(&mutex_);
  auto it = active_locks_->find(local_owner);
  return it == active_locks_->end() ? 0 : it->second.lock_timeout_ms;
}

void AdvisoryLockManager::ReportRemainingLocks() {
  MutexLock guard(&mutex_);
  active_locks_->erase(kImplicitLockLocalOwner);
  for (const auto& [owner, entry] : *active_locks_) {
    LOG(ERROR) << "Found " << entry.locks.size() << " remaining lock" << " of owner " << owner
               << " with timeout " << entry.lock_timeout_ms;
    for (const osd::Lock& lock : entry.locks) LOG(ERROR) << owner << " " << OneLine(lock);
  }
}

bool AdvisoryLockManager::CheckIfBlockIsPartiallyLocked(int64_t offset, int64_t size,
                                                        int64_t block_size) {
  CHECK(block_size > 0) << "block_size > 0";
  if (offset % block_size == 0 && size % block_size == 0) return false;
  MutexLock guard(&mutex_);
  CHECK(size > 0) << "!range.empty() && range.size() > 0 Range{" << offset << "," << size << "}";
  const int64_t first = offset / block_size;
  const int64_t last = (offset + size - 1) / block_size;
  for (const auto& [owner, entry] : *active_locks_) {
    for (const osd::Lock& lock : entry.locks) {
      const int64_t start = lock.offset();
      const bool starts_in_first = start / block_size == first && start % block_size != 0;
      bool ends_in_last = false;
      if (lock.length() != -1 && !IsEmptyRange(lock)) {
        const int64_t end_byte = LastByte(lock);
        ends_in_last = end_byte % block_size != block_size - 1 && end_byte / block_size == last;
      }
      if (starts_in_first || ends_in_last) return true;
    }
  }
  return false;
}

// ---- Lock operations.

bool AdvisoryLockManager::ReleaseLocksOfEarlierProcesses(const osd::Lock& asked) {
  // The storage service names one conflicting lock per check; a range may meet several.
  constexpr int kMostReleased = 16;
  bool released = false;
  for (int i = 0; i < kMostReleased; ++i) {
    osd::StorageServiceRequest check;
    *check.mutable_check_lock_request()->mutable_lock() = asked;
    osd::StorageServiceResponse checked;
    CallAndWait(client_, LockCall::kCheckLock, check, &checked, kRpcRetryUndefined);
    const osd::Lock& held = checked.check_lock_response().lock();
    if (!IsOwnerIdOfGoneProcess(held.owner_id(), client_uuid_) ||
        held.lock_namespace() != asked.lock_namespace()) {
      break;
    }
    osd::StorageServiceRequest unlock;
    *unlock.mutable_unlock_request()->mutable_lock() = held;
    osd::StorageServiceResponse unlocked;
    CallAndWait(client_, LockCall::kUnlock, unlock, &unlocked, kRpcRetryUndefined);
    LOG(WARNING) << "Released " << OneLine(held) << " on file " << global_file_id_
                 << ": an earlier process of this client left it";
    released = true;
  }
  return released;
}

void AdvisoryLockManager::CallAndWait(osd::StorageService* client, LockCall call,
                                      const osd::StorageServiceRequest& request,
                                      osd::StorageServiceResponse* response, int32_t retry_mode) {
  RpcControl control;
  control.SetPriority(kLockRpcPriority);
  if (retry_mode != kRpcRetryUndefined) control.SetRetryMode(retry_mode);
  switch (call) {
    case LockCall::kSetLock:
      client->setLock(&control, &request, response);
      break;
    case LockCall::kCheckLock:
      client->checkLock(&control, &request, response);
      break;
    case LockCall::kUnlock:
      client->unlock(&control, &request, response);
      break;
  }
  control.Wait();
}

void AdvisoryLockManager::PutLockLocal(const osd::Lock& lock, bool wait,
                                       osd::Lock* conflicting_lock, bool* lock_is_cached,
                                       bool* conflict_found) {
  CHECK(conflicting_lock != nullptr) << "conflicting_lock";
  CHECK(lock_is_cached != nullptr) << "lock_is_cached";
  RequireOwnLock(lock);
  MutexLock guard(&mutex_);
  clientLocksWaitingForLocalLock.IncrementBy(1);
  ScopeGuard lower([] { clientLocksWaitingForLocalLock.DecrementBy(1); });
  const int64_t start_s = GetClock()->SteadyCoarseNowNs() / 1000000000;
  int64_t waits = 0;
  while (true) {
    CheckLockInternalUnmutexed(lock, conflicting_lock, lock_is_cached, conflict_found);
    if (!*conflict_found) {
      if (!*lock_is_cached) AddLockLocalUnmutexed(lock);
      return;
    }
    if (!wait) return;
    local_lock_released_.WaitForMilliseconds(&guard, kLocalConflictWaitMs);
    if (OperationContext::IsCurrentInterrupted()) {
      local_lock_released_.NotifyOne();
      throw PosixErrorException("request cancelled", EINTR);
    }
    if (++waits % 10 == 0) {
      LOG(INFO) << "Cannot set lock on file " << global_file_id_ << " due to a local "
                << "lock conflict. Trying for "
                << FormatDurationSeconds(GetClock()->SteadyCoarseNowNs() / 1000000000 - start_s);
    }
  }
}

std::unique_ptr<osd::Lock> AdvisoryLockManager::SetLockLocalOnly(const std::string& owner_id,
                                                                 bool exclusive, bool wait,
                                                                 int32_t lock_namespace) {
  auto lock = std::make_unique<osd::Lock>();
  lock->set_owner_id(owner_id);
  lock->set_offset(0);
  lock->set_length(-1);
  lock->set_lock_namespace(static_cast<osd::Lock::LockNamespace>(lock_namespace));
  lock->set_exclusive(exclusive);
  osd::Lock conflicting;
  bool cached = false;
  bool conflict = false;
  PutLockLocal(*lock, wait, &conflicting, &cached, &conflict);
  if (conflict) throw PosixErrorException("local lock conflict", EAGAIN);
  return lock;
}

std::unique_ptr<osd::Lock> AdvisoryLockManager::SetLockAtService(
    const std::string& owner_id, int64_t offset, int64_t length, bool exclusive,
    bool shared_access, bool prevent_deletion, bool request_write, bool wait,
    int32_t lock_namespace) {
  auto lock = std::make_unique<osd::Lock>();
  lock->set_owner_id(owner_id);
  lock->set_offset(offset);
  lock->set_length(RecordLength(offset, length));
  lock->set_lock_namespace(static_cast<osd::Lock::LockNamespace>(lock_namespace));
  lock->set_exclusive(exclusive);
  lock->set_shared_access(shared_access);
  lock->set_prevent_deletion(prevent_deletion);
  lock->set_request_write(request_write);
  osd::Lock conflicting;
  bool cached = false;
  bool conflict = false;
  CheckLockLocal(*lock, &conflicting, &cached, &conflict);
  if (conflict && !wait) {
    clientLocksLocalLockConflicts.IncrementBy(1);
    throw PosixErrorException("local lock conflict", EAGAIN);
  }
  if (cached) return lock;
  CHECK(client_ != nullptr) << "client_";

  osd::StorageServiceRequest request;
  request.mutable_set_lock_request()->add_lock()->CopyFrom(*lock);
  // The first try does not wait, even for a waiting request: a refusal is first looked at for
  // locks an earlier process of this client left (below), which the storage service would
  // otherwise hold a waiting request behind until their lifetime ends.
  request.mutable_set_lock_request()->set_wait_for_lock(false);
  const int64_t start_s = GetClock()->SteadyCoarseNowNs() / 1000000000;
  clientLocksWaitingForLock.IncrementBy(1);
  ScopeGuard lower([] { clientLocksWaitingForLock.DecrementBy(1); });
  int64_t retries = 0;
  bool released_earlier = false;
  while (true) {
    osd::StorageServiceResponse response;
    try {
      CallAndWait(client_, LockCall::kSetLock, request, &response, kRpcRetryUndefined);
    } catch (const RequestDeadlineExceededException&) {
      // The request answers "later" and its lock is not taken.
      DelLockLocal(*lock);
      throw;
    } catch (const PosixErrorException& e) {
      if (e.GetErrno() == EINTR) {
        osd::StorageServiceRequest unlock;
        unlock.mutable_unlock_request()->mutable_lock()->CopyFrom(*lock);
        osd::StorageServiceResponse unlock_response;
        CallAndWait(client_, LockCall::kUnlock, unlock, &unlock_response, kRpcRetryOnlyRedirect);
        DelLockLocal(*lock);
        clientLocksLockInterrupts.IncrementBy(1);
        throw PosixErrorException("request cancelled", EINTR);
      }
      if (OperationContext::IsCurrentInterrupted()) {
        DelLockLocal(*lock);
        clientLocksLockInterrupts.IncrementBy(1);
        throw PosixErrorException("request cancelled", EINTR);
      }
      // A refusal may come from a lock that an earlier process of this client left behind: no
      // one renews it, yet it would stand until its lifetime ends, and an NFS client reclaiming
      // its lock after the gateway crashed would be refused its own lock. Such locks go, once
      // per request; a waiting request then waits at the storage service, as asked.
      if (e.GetErrno() == EAGAIN && !released_earlier && !RequestDeadlinePassed()) {
        released_earlier = true;
        bool released = false;
        try {
          released = ReleaseLocksOfEarlierProcesses(*lock);
        } catch (const std::exception& release_error) {
          LOG(WARNING) << "Could not release the locks of an earlier process of this client on "
                       << "file " << global_file_id_ << ": " << release_error.what();
        }
        request.mutable_set_lock_request()->set_wait_for_lock(wait);
        if (released || (wait && !RequestDeadlinePassed())) continue;
      }
      // A conflict is waited out; the request's deadline (a time-out, caught above) is not: the
      // request answers "later" and its lock is not taken.
      if (e.GetErrno() == EAGAIN && wait && !RequestDeadlinePassed()) {
        clientLocksNrOfLockRetries.IncrementBy(1);
        if (++retries % 10 == 0) {
          LOG(INFO) << "Cannot set lock on file " << global_file_id_ << " due to a lock "
                    << "conflict. Trying for "
                    << FormatDurationSeconds(GetClock()->SteadyCoarseNowNs() / 1000000000 -
                                             start_s);
        }
        // An NFS request's pause ends at its deadline: the next try then fails with the
        // deadline's error, which ends the wait.
        SleepWithinRequestDeadline(kLockRetryPauseMs);
        continue;
      }
      DelLockLocal(*lock);
      clientLocksLockConflicts.IncrementBy(1);
      throw;
    }
    // An answer is a grant only when it holds the lock asked for under our owner. Taking any
    // other answer as one would leave the lock out of the table, never renewed, and after the
    // lease a second owner would get the range. The table keeps what it held.
    if (!HoldsLock(response.set_lock_response().locks(), *lock)) {
      LOG(ERROR) << "The storage service's answer to setLock of " << OneLine(*lock) << " on file "
                 << global_file_id_ << " does not grant it: "
                 << OneLine(response.set_lock_response());
      throw PosixErrorException("the storage service's lock answer does not grant the lock", EIO);
    }
    UpdateLocalLockList(LocalOwnerOf(*lock), response.set_lock_response());
    return lock;
  }
}

std::unique_ptr<osd::Lock> AdvisoryLockManager::SetLock(uint64_t owner, int64_t offset,
                                                        int64_t length, bool exclusive,
                                                        bool wait) {
  LatencyHistogramMetric::ScopeTimer timer(&clientLocksSetlockLatency);
  if (client_lock_scope_) {
    return SetLockLocalOnly(GetGlobalOwnerId(owner), exclusive, wait, osd::Lock::POSIX);
  }
  return SetLockAtService(GetGlobalOwnerId(owner), offset, length, exclusive, false, false, false,
                          wait, osd::Lock::POSIX);
}

std::unique_ptr<osd::Lock> AdvisoryLockManager::SetImplicitLock(int64_t offset, int64_t length,
                                                                bool exclusive, bool wait) {
  LatencyHistogramMetric::ScopeTimer timer(&clientLocksSetlockLatency);
  const std::string id = GetGlobalOwnerId(std::string_view(kImplicitLockLocalOwner));
  if (client_lock_scope_) return SetLockLocalOnly(id, exclusive, wait, osd::Lock::IMPLICIT);
  return SetLockAtService(id, offset, length, exclusive, false, false, false, wait,
                          osd::Lock::IMPLICIT);
}

void AdvisoryLockManager::AcquireImplicitFileLock(bool wait) {
  LatencyHistogramMetric::ScopeTimer timer(&clientLocksSetlockLatency);
  SetImplicitLock(0, 0, true, wait);
}

std::unique_ptr<osd::Lock> AdvisoryLockManager::SetShareModeLock(uint64_t owner,
                                                                 bool share_with_others,
                                                                 bool shared_access,
                                                                 bool allow_deletion,
                                                                 bool request_write) {
  LatencyHistogramMetric::ScopeTimer timer(&clientLocksSetlockLatency);
  const bool exclusive = !share_with_others;
  const bool prevent_deletion = !allow_deletion;
  if (client_lock_scope_) {
    auto lock = std::make_unique<osd::Lock>();
    lock->set_owner_id(GetGlobalOwnerId(owner));
    lock->set_offset(0);
    lock->set_length(-1);
    lock->set_lock_namespace(osd::Lock::SHARE_MODE);
    lock->set_exclusive(exclusive);
    lock->set_shared_access(shared_access);
    lock->set_prevent_deletion(prevent_deletion);
    lock->set_request_write(request_write);
    return lock;
  }
  return SetLockAtService(GetGlobalOwnerId(owner), 0, -1, exclusive, shared_access,
                          prevent_deletion, request_write, false, osd::Lock::SHARE_MODE);
}

std::unique_ptr<osd::Lock> AdvisoryLockManager::CheckLock(uint64_t owner, int64_t offset,
                                                          int64_t length, bool exclusive,
                                                          bool shared_access,
                                                          bool prevent_deletion,
                                                          bool request_deletion,
                                                          int32_t lock_namespace) {
  CHECK(client_ != nullptr) << "client_";
  auto lock = std::make_unique<osd::Lock>();
  lock->set_owner_id(GetGlobalOwnerId(owner));
  lock->set_offset(offset);
  lock->set_length(RecordLength(offset, length));
  lock->set_exclusive(exclusive);
  lock->set_lock_namespace(static_cast<osd::Lock::LockNamespace>(lock_namespace));
  lock->set_shared_access(shared_access);
  lock->set_prevent_deletion(prevent_deletion);
  lock->set_request_deletion(request_deletion);
  auto conflicting = std::make_unique<osd::Lock>();
  bool cached = false;
  bool conflict = false;
  CheckLockLocal(*lock, conflicting.get(), &cached, &conflict);
  if (conflict) return conflicting;
  if (cached) return lock;
  osd::StorageServiceRequest request;
  request.mutable_check_lock_request()->mutable_lock()->CopyFrom(*lock);
  osd::StorageServiceResponse response;
  CallAndWait(client_, LockCall::kCheckLock, request, &response, kRpcRetryUndefined);
  auto result = std::make_unique<osd::Lock>();
  if (response.check_lock_response().has_lock()) *result = response.check_lock_response().lock();
  return result;
}

std::unique_ptr<osd::Lock> AdvisoryLockManager::CheckShareModeForDeletion(uint64_t owner) {
  if (client_lock_scope_) {
    auto lock = std::make_unique<osd::Lock>();
    lock->set_owner_id(GetGlobalOwnerId(owner));
    lock->set_prevent_deletion(false);
    return lock;
  }
  return CheckLock(owner, 0, -1, false, true, false, true, osd::Lock::SHARE_MODE);
}

void AdvisoryLockManager::UnlockRange(uint64_t owner, int64_t offset, int64_t length,
                                      bool exclusive) {
  if (client_lock_scope_) {
    {
      MutexLock guard(&mutex_);
      active_locks_->erase(std::to_string(owner));
    }
    local_lock_released_.NotifyOne();
    return;
  }
  osd::Lock lock;
  lock.set_owner_id(GetGlobalOwnerId(owner));
  lock.set_offset(offset);
  lock.set_length(RecordLength(offset, length));
  lock.set_exclusive(exclusive);
  Unlock(lock);
}

void AdvisoryLockManager::Unlock(const osd::Lock& lock) {
  LatencyHistogramMetric::ScopeTimer timer(&clientLocksUnlockLatency);
  const std::string key = LocalOwnerOf(lock);
  std::vector<osd::Lock> rest;
  {
    MutexLock guard(&mutex_);
    if (active_locks_->count(key) == 0) return;
    EnterUnlockUnmutexed(&guard);
    auto held = active_locks_->find(key);
    if (held != active_locks_->end()) rest = RestAfterUnlock(held->second.locks, lock);
  }
  ScopeGuard leave([this] { LeaveUnlock(); });
  // An unlock of part of a lock leaves the rest locked, as POSIX splits the lock; a storage
  // device may instead take away the whole of every lock of the owner that shares a byte with
  // the range. The rest is locked first, as locks of its own that lie outside the range, which
  // no device takes away with it: no other owner can take those bytes meanwhile. A failure
  // leaves the owner's locks as they were and reaches the caller. A lost lock list holds nothing
  // to keep.
  if (locks_lost_.load()) rest.clear();
  if (!rest.empty()) {
    try {
      SetHeldLocks(rest);
    } catch (const NorvaneException& e) {
      if (!NamesNoFile(e)) throw;
      rest.clear();  // the unlock below finds no file either
    }
  }
  osd::StorageServiceRequest request;
  request.mutable_unlock_request()->mutable_lock()->CopyFrom(lock);
  osd::StorageServiceResponse response;
  try {
    CallAndWait(client_, LockCall::kUnlock, request, &response, kRpcRetryUndefined);
  } catch (const NorvaneException& e) {
    DelLockLocal(lock);
    // A stripe file the storage service does not know (the file was removed) holds no lock
    // there, nor does a lock list that is lost: the range is unlocked, as POSIX gives for a range
    // its owner does not hold.
    if (!NamesNoFile(e) && !locks_lost_.load()) throw;
    LOG(INFO) << "Unlock of " << OneLine(lock) << " on file " << global_file_id_ << " failed, "
              << (locks_lost_.load() ? "but the file's lock list is lost" : "finding no file")
              << " at the storage service: " << e.what();
    rest.clear();
  }
  UpdateLocalLockList(key, response.unlock_response());
  // A device that took the rest into the lock it held took it away with the range: it is locked
  // again.
  std::vector<osd::Lock> taken;
  for (const osd::Lock& piece : rest) {
    if (!HoldsLock(response.unlock_response().locks(), piece)) taken.push_back(piece);
  }
  if (!taken.empty()) {
    LOG(WARNING) << "The unlock of " << OneLine(lock) << " on file " << global_file_id_
                 << " took away more than its range: locking the rest again";
    SetHeldLocks(taken);
  }
}

void AdvisoryLockManager::EnterUnlockUnmutexed(MutexLock* guard) {
  while (renewals_in_flight_.HasReferences()) {
    renewal_done_.WaitForMilliseconds(guard, kUnlockWaitForRenewalMs);
  }
  unlocks_in_flight_.Increase();
}

void AdvisoryLockManager::LeaveUnlock() {
  MaybeRestartDeferredRenewal();
  unlocks_in_flight_.Decrease();
}

void AdvisoryLockManager::SetHeldLocks(const std::vector<osd::Lock>& locks) {
  CHECK(!locks.empty()) << "!locks.empty()";
  CHECK(client_ != nullptr) << "client_";
  osd::StorageServiceRequest request;
  for (const osd::Lock& lock : locks) *request.mutable_set_lock_request()->add_lock() = lock;
  request.mutable_set_lock_request()->set_wait_for_lock(false);
  osd::StorageServiceResponse response;
  CallAndWait(client_, LockCall::kSetLock, request, &response, kRpcRetryUndefined);
  UpdateLocalLockList(LocalOwnerOf(locks.front()), response.set_lock_response());
  for (const osd::Lock& lock : locks) {
    if (HoldsLock(response.set_lock_response().locks(), lock)) continue;
    LOG(ERROR) << "The storage service's answer to setLock of " << OneLine(lock) << " on file "
               << global_file_id_
               << " does not grant it: " << OneLine(response.set_lock_response());
    throw PosixErrorException("the storage service's lock answer does not grant the lock", EIO);
  }
}

void AdvisoryLockManager::GiveBackLock(uint64_t owner, const std::vector<osd::Lock>& before,
                                       const osd::Lock& granted) {
  const std::string key = std::to_string(owner);
  if (client_lock_scope_) {
    {
      MutexLock guard(&mutex_);
      if (before.empty()) {
        active_locks_->erase(key);
      } else {
        (*active_locks_)[key].locks = before;
      }
    }
    local_lock_released_.NotifyAll();
    return;
  }
  if (SameLocks(GetLocksOfOwner(key), before)) return;  // the grant changed nothing
  // No renewal runs meanwhile: one sent before would set the grant's lock again.
  {
    MutexLock guard(&mutex_);
    EnterUnlockUnmutexed(&guard);
  }
  ScopeGuard leave([this] { LeaveUnlock(); });
  // The owner's earlier locks that the grant may have changed, and the bytes of the grant's range
  // that they held, and held exclusive.
  std::vector<osd::Lock> earlier;
  std::vector<Span> held;
  std::vector<Span> held_exclusive;
  for (const osd::Lock& lock : before) {
    if (lock.lock_namespace() != granted.lock_namespace() || !LocksOverlap(lock, granted)) {
      continue;
    }
    earlier.push_back(lock);
    held.push_back(SpanOf(lock));
    if (lock.exclusive()) held_exclusive.push_back(SpanOf(lock));
  }
  const Span range = SpanOf(granted);
  const std::vector<Span> not_held = Gaps(range, held);
  // A write lock over bytes the owner held for reading becomes a read lock of its range again
  // first: a device replaces the owner's lock of the same range, and POSIX turns the bytes back
  // to read. The bytes stay the owner's throughout.
  if (granted.exclusive() && Gaps(range, held_exclusive) != not_held) {
    osd::Lock shared = granted;
    shared.set_exclusive(false);
    SetHeldLocks({shared});
  }
  // The bytes the owner did not hold are given back; the unlock keeps the rest.
  for (const Span& gap : not_held) Unlock(LockOfSpan(granted, gap));
  // An earlier lock that the grant turned into its own mode (POSIX) is set again.
  std::vector<osd::Lock> changed;
  const std::vector<osd::Lock> now = GetLocksOfOwner(key);
  for (const osd::Lock& lock : earlier) {
    if (!HoldsLock(now, lock)) changed.push_back(lock);
  }
  if (!changed.empty()) SetHeldLocks(changed);
  // A device that keeps a lock of each mode over a range still holds the grant's: the range is
  // unlocked and the earlier locks set again.
  if (HoldsMoreOfRange(GetLocksOfOwner(key), earlier, granted)) {
    Unlock(granted);
    if (!earlier.empty()) SetHeldLocks(earlier);
  }
}

void AdvisoryLockManager::ReleaseLocksOfOwner(uint64_t owner) {
  const std::string key = std::to_string(owner);
  std::exception_ptr failure;
  if (client_lock_scope_) {
    MutexLock guard(&mutex_);
    active_locks_->erase(key);
  } else {
    for (const osd::Lock& lock : GetLocksOfOwner(key)) {
      try {
        Unlock(lock);
      } catch (const NorvaneException&) {
        failure = std::current_exception();
      }
    }
  }
  local_lock_released_.NotifyAll();
  renewal_done_.NotifyAll();
  if (failure) std::rethrow_exception(failure);
}

// ---- Renewal.

namespace {

// Below the 24 hours a timer may wait at most.
constexpr int64_t kLongestRenewDelayMs = 24 * 3600 * 1000 - 1;
// The shortest wait before a renewal planned for a lease: a service that grants leases shorter
// than that gets a renewal a second, not a loop of them.
constexpr int64_t kShortestRenewDelayMs = 1000;

// When (ms from `now_ms`) the renewal of a lease that ends at `timeout_ms` is due: 20 s before
// its end while that leaves a third of the lease at least, else after a third of the lease that
// is left, and never sooner than kShortestRenewDelayMs.
int64_t RenewDelayForLeaseMs(int64_t timeout_ms, int64_t now_ms) {
  const int64_t left = timeout_ms - now_ms;
  const int64_t delay =
      std::max(left - AdvisoryLockManager::kRenewIfLockIsInvalidInTimeMs, left / 3);
  return std::max(delay, kShortestRenewDelayMs);
}

// The longest wait between two renewals after failed ones.
constexpr int64_t kLongestRenewRetryDelayMs = 32000;

// When (ms from `now_ms`) a renewal is tried again after `failures` (>= 1) failed ones in a row,
// while the earliest lease ends at `earliest_timeout_ms` (global ms; 0: none known): after
// kShortestRenewDelayMs, doubling with every failure up to kLongestRenewRetryDelayMs, and at most
// half the lease that is left, so that the tries go on within the lease; never sooner than
// kShortestRenewDelayMs, so that a service that refuses every renewal gets no loop of them.
int64_t RenewRetryDelayMs(int32_t failures, int64_t earliest_timeout_ms, int64_t now_ms) {
  const int32_t doublings = std::clamp(failures - 1, 0, 5);
  int64_t delay = std::min(kShortestRenewDelayMs << doublings, kLongestRenewRetryDelayMs);
  if (earliest_timeout_ms > now_ms) delay = std::min(delay, (earliest_timeout_ms - now_ms) / 2);
  return std::max(delay, kShortestRenewDelayMs);
}

}  // namespace

void AdvisoryLockManager::MaybeRescheduleRenewTimer(int64_t lock_timeout_timestamp_global_time_ms) {
  std::shared_ptr<RegisteredTimer> replaced;
  {
    MutexLock guard(&timer_mutex_);
    replaced = ScheduleRenewTimerUnmutexed(
        RenewDelayForLeaseMs(lock_timeout_timestamp_global_time_ms, GlobalNowMs()));
  }
  if (replaced != nullptr) replaced->Cancel();
}

void AdvisoryLockManager::MaybeRescheduleRenewTimerIn(int64_t delay_ms) {
  std::shared_ptr<RegisteredTimer> replaced;
  {
    MutexLock guard(&timer_mutex_);
    replaced = ScheduleRenewTimerUnmutexed(delay_ms);
  }
  if (replaced != nullptr) replaced->Cancel();
}

std::shared_ptr<RegisteredTimer> AdvisoryLockManager::ScheduleRenewTimerUnmutexed(
    int64_t delay_ms) {
  const int64_t now = GlobalNowMs();
  const int64_t target = now + std::max<int64_t>(delay_ms, 0);
  if (renew_timer_ != nullptr && renew_timer_->GetDueTimeMs() > 0 &&
      renew_timer_->GetDueTimeMs() < TimeSync::GetInstance()->GlobalToMonotonicMillis(target)) {
    return nullptr;  // an earlier renewal is planned already
  }
  std::shared_ptr<RegisteredTimer> replaced = std::move(renew_timer_);
  renew_timer_ = std::make_shared<RegisteredTimer>(
      "AdvisoryLockManager::ExecutePeriodicRenewal", [this] { ExecutePeriodicRenewal(); },
      /*non_blocking=*/true);
  // The timeout comes from the storage service: however far ahead it lies, the renewal is
  // planned within the timer's reach (a day) and simply comes early.
  GetDefaultTimer()->Schedule(renew_timer_, std::min(target - now, kLongestRenewDelayMs));
  return replaced;
}

int64_t AdvisoryLockManager::GetRenewTimerDueTimeMs() {
  MutexLock guard(&timer_mutex_);
  return renew_timer_ == nullptr ? 0 : renew_timer_->GetDueTimeMs();
}

void AdvisoryLockManager::MaybeRestartDeferredRenewal() {
  if (renew_deferred_.exchange(false) && !renewals_in_flight_.HasReferences()) {
    MaybeRescheduleRenewTimerIn(0);
  }
}

void AdvisoryLockManager::ExecutePeriodicRenewal() {
  auto request = std::make_unique<osd::StorageServiceRequest>();
  {
    MutexLock guard(&mutex_);
    renew_deferred_.store(true);
    if (unlocks_in_flight_.HasReferences()) return;
    renew_deferred_.store(false);
    if (active_locks_->empty()) return;
    // Counted before the mutex goes: unlocks wait for the renewal from here on.
    renewals_in_flight_.Increase();
    const int64_t now = GlobalNowMs();
    osd::SetLockRequest* set_lock = request->mutable_set_lock_request();
    for (const auto& [owner, entry] : *active_locks_) {
      const int64_t left_ms = entry.lock_timeout_ms - now;
      clientLocksTimeToTimeout.Add(left_ms > 0 ? left_ms * 1000000 : 0, 1);
      for (const osd::Lock& lock : entry.locks) set_lock->add_lock()->CopyFrom(lock);
    }
    set_lock->set_is_lock_renew(true);
  }
  // The request holds the table as it was sent; the answer is applied against it.
  auto* sent = request.release();
  auto* response = new osd::StorageServiceResponse();
  auto* control = new RpcControl();
  control->SetPriority(kLockRpcPriority);
  control->SetRetryMode(kRpcRetryOnlyRedirect);
  const int64_t start_ns = GetClock()->SteadyNowNs();
  control->SetCallback(
      [this, control, sent, response, start_ns] {
        PerformPeriodicResponseHandler(control, sent, response, start_ns);
      },
      "AdvisoryLockManager::PerformPeriodicResponseHandler");
  clientLocksPeriodicRenewsInFlight.IncrementBy(1);
  client_.load()->setLock(control, sent, response);
}

void AdvisoryLockManager::PerformPeriodicResponseHandler(RpcControl* control,
                                                         osd::StorageServiceRequest* request,
                                                         osd::StorageServiceResponse* response,
                                                         int64_t start_ns) {
  clientLocksRenewLatency.Add(GetClock()->SteadyNowNs() - start_ns, 1);
  clientLocksPeriodicRenewsInFlight.DecrementBy(1);
  if (control->GetResponse(response)) {
    const osd::SetLockResponse& answer = response->set_lock_response();
    std::unordered_map<std::string, std::vector<osd::Lock>> renewed;
    for (const osd::Lock& lock : answer.locks()) {
      if (IsOwnLockOf(lock, "")) renewed[LocalOwnerOf(lock)].push_back(lock);
    }
    const int64_t timeout =
        UsableTimeout(answer.has_lock_timeout_timestamp_ms(), answer.lock_timeout_timestamp_ms());
    if (open_file_info_ != nullptr) open_file_info_->SetLockTimeout(timeout);
    bool lost = false;
    {
      MutexLock guard(&mutex_);
      if (last_renew_error_ != nullptr) {
        LOG(WARNING) << "Renew locklist " << OneLine(request->set_lock_request()) << " for file "
                     << global_file_id_ << " is back to normal after error "
                     << OneLine(*last_renew_error_);
        last_renew_error_.reset();
      }
      last_successful_renew_ns_ = GetClock()->SteadyCoarseNowNs();
      consecutive_renew_failures_ = 0;
      lost = !RenewalKeepsLocksUnmutexed(request->set_lock_request(), answer, timeout);
      if (lost) {
        locks_lost_.store(true);
      } else {
        ApplyRenewalUnmutexed(request->set_lock_request(), &renewed, timeout);
      }
    }
    if (!lost && !closed_.load()) MaybeRescheduleRenewTimer(timeout);
  } else {
    HandleRenewalFailure(control->error(), *request);
  }
  delete request;
  delete response;
  delete control;
  // The last touch of the manager: its destructor waits for the count and then for `mutex_`.
  MutexLock guard(&mutex_);
  renewals_in_flight_.Decrease();
  renewal_done_.NotifyAll();
}

bool AdvisoryLockManager::RenewalKeepsLocksUnmutexed(const osd::SetLockRequest& sent,
                                                     const osd::SetLockResponse& answer,
                                                     int64_t timeout) {
  // Every lock that was sent and that the table still holds must be in the answer: a service
  // that renews the list without it no longer holds it for us, and after the lease it grants the
  // range to another owner while this client would go on answering from its table.
  for (const osd::Lock& lock : sent.lock()) {
    auto it = active_locks_->find(LocalOwnerOf(lock));
    if (it == active_locks_->end() ||
        std::none_of(it->second.locks.begin(), it->second.locks.end(),
                     [&](const osd::Lock& held) { return IsSameLock(held, lock); })) {
      continue;  // unlocked or replaced while the renewal was out
    }
    if (!HoldsLock(answer.locks(), lock)) {
      LOG(ERROR) << "The storage service renewed the lock list of file " << global_file_id_
                 << " without " << OneLine(lock) << ": the locks of the file are lost. Answer: "
                 << OneLine(answer);
      return false;
    }
  }
  // A lease that has ended by the cluster's time keeps the file's I/O waiting for a renewal; one
  // that stays over after the renewals tried for it (a device whose clock lags the cluster's by
  // more than the lease) holds nothing for us.
  const int64_t now = GlobalNowMs();
  if (timeout > now) {
    expired_renewals_ = 0;
    return true;
  }
  if (++expired_renewals_ < kExpiredRenewalsBeforeLost) return true;
  LOG(ERROR) << "The storage service renewed the lock list of file " << global_file_id_
             << " until " << timeout << ", not after the cluster's time " << now << ", "
             << expired_renewals_ << " times in a row: the locks of the file are lost";
  return false;
}

void AdvisoryLockManager::ApplyRenewalUnmutexed(
    const osd::SetLockRequest& sent,
    std::unordered_map<std::string, std::vector<osd::Lock>>* renewed, int64_t timeout) {
  std::unordered_map<std::string, std::vector<osd::Lock>> sent_by_owner;
  for (const osd::Lock& lock : sent.lock()) sent_by_owner[LocalOwnerOf(lock)].push_back(lock);
  for (auto& [owner, locks] : *renewed) {
    auto it = active_locks_->find(owner);
    // An owner whose locks went while the renewal was out stays gone.
    if (it == active_locks_->end()) continue;
    OwnerLocks& entry = it->second;
    // A list changed meanwhile came from a later answer of the service: it stays. Its locks
    // that were sent are renewed, and those set meanwhile were granted for as long.
    if (SameLocks(entry.locks, sent_by_owner[owner])) entry.locks = std::move(locks);
    entry.lock_timeout_ms = timeout;
    if (timeout < earliest_lock_timeout_ms_.load()) earliest_lock_timeout_ms_.exchange(timeout);
  }
}

void AdvisoryLockManager::HandleRenewalFailure(const pbrpc::RPCHeader_ErrorResponse& error,
                                               const osd::StorageServiceRequest& request) {
  const std::string request_text = OneLine(request.set_lock_request());
  bool is_new;
  int32_t failures;
  int64_t earliest_timeout_ms = 0;
  {
    MutexLock guard(&mutex_);
    is_new = last_renew_error_ == nullptr ||
             last_renew_error_->error_type() != error.error_type() ||
             last_renew_error_->posix_errno() != error.posix_errno();
    last_renew_error_ = std::make_unique<pbrpc::RPCHeader_ErrorResponse>(error);
    failures = ++consecutive_renew_failures_;
    for (const auto& [owner, entry] : *active_locks_) {
      if (entry.lock_timeout_ms != 0 &&
          (earliest_timeout_ms == 0 || entry.lock_timeout_ms < earliest_timeout_ms)) {
        earliest_timeout_ms = entry.lock_timeout_ms;
      }
    }
    if (error.error_type() == pbrpc::LOST_LOCK) {
      if (is_new) {
        const std::string last =
            last_successful_renew_ns_ == 0
                ? std::string("never")
                : FormatDuration(GetClock()->SteadyCoarseNowNs() - last_successful_renew_ns_) +
                      " ago";
        LOG(ERROR) << "Lock list " << " for file " << global_file_id_
                   << "could not be renewed due to error " << OneLine(error)
                   << ". Last successful renew: " << last << ". Request: " << request_text;
      }
      locks_lost_.store(true);
      return;
    }
  }
  if (error.error_type() == pbrpc::ERRNO && error.posix_errno() == pbrpc::POSIX_ERROR_EAGAIN) {
    if (is_new) {
      LOG(WARNING) << "Lock conflict detected for locklist " << request_text << " for file "
                   << global_file_id_ << ". " << OneLine(error) << ". Retrying silently";
    }
    clientLocksRenewFailedDueConflict.IncrementBy(1);
  } else {
    if (is_new) {
      LOG(WARNING) << "RPC failed for renew locklist " << request_text << " for file "
                   << global_file_id_ << ". " << OneLine(error) << ". Retrying silently";
    }
    clientLocksRenewFailedDueRpcError.IncrementBy(1);
  }
  // A service that answers every renewal with an error at once must not get a loop of them: the
  // next try waits longer after each failure, within the lease that is left.
  if (!closed_.load()) {
    MaybeRescheduleRenewTimerIn(RenewRetryDelayMs(failures, earliest_timeout_ms, GlobalNowMs()));
  }
}

bool AdvisoryLockManager::HasExpiredLockUnmutexed() {
  const int64_t now = GlobalNowMs();
  int64_t earliest = std::numeric_limits<int64_t>::max();
  for (const auto& [owner, entry] : *active_locks_) {
    if (entry.lock_timeout_ms == 0) continue;
    if (entry.lock_timeout_ms < now) {
      earliest_lock_timeout_ms_.exchange(entry.lock_timeout_ms);
      return true;
    }
    earliest = std::min(earliest, entry.lock_timeout_ms);
  }
  earliest_lock_timeout_ms_.exchange(earliest);
  return false;
}

bool AdvisoryLockManager::HasExpiredLock() {
  MutexLock guard(&mutex_);
  return HasExpiredLockUnmutexed();
}

bool AdvisoryLockManager::WaitForLockRenewal() {
  if (GlobalNowMs() >= earliest_lock_timeout_ms_.load()) {
    bool signalled = true;
    while (true) {
      MutexLock guard(&mutex_);
      if (!HasExpiredLockUnmutexed() || locks_lost_.load()) break;
      // An NFS request waits for the renewal until its deadline at most: a storage service that
      // does not answer for longer would otherwise hold its worker. The renewals go on, and the
      // request sent again finds the lease renewed or lost.
      int64_t wait_ms = kRenewalWaitStepMs;
      const int64_t deadline_ms = CurrentRequestDeadlineMs();
      if (deadline_ms != kNoDeadline) {
        const int64_t left_ms = deadline_ms - GetClock()->GetSteadyCoarseTimeMs();
        if (left_ms <= 0) {
          ThrowRequestDeadlineExceeded("the renewal of the locks of " + global_file_id_);
        }
        wait_ms = std::min(wait_ms, left_ms);
      }
      clientLocksBlockWaitingForReplayEvents.IncrementBy(1);
      clientLocksBlockWaitingForReplay.IncrementBy(1);
      signalled = renewal_done_.WaitForMilliseconds(&guard, wait_ms);
      clientLocksBlockWaitingForReplay.DecrementBy(1);
      if (!HasExpiredLockUnmutexed() || locks_lost_.load()) break;
      guard.unlock();
      if (signalled || renewals_in_flight_.HasReferences()) continue;
      MutexLock timer_guard(&timer_mutex_);
      if (renew_timer_ == nullptr || renew_timer_->GetDueTimeMs() == 0) {
        clientLocksRenewWaitDuringCanceledTimer.IncrementBy(1);
        LOG(WARNING) << "Waiting for lock renewal without a timer in flight. "
                     << "Starting timer. File " << global_file_id_;
      } else {
        const int64_t in_ms =
            renew_timer_->GetDueTimeMs() - GetClock()->SteadyCoarseNowNs() / 1000000;
        clientLocksRenewWaitTimerScheduledIn.Add(in_ms * 1000000, 1);
        LOG(WARNING) << "Waiting for lock renewal while a timer is scheduled in "
                     << FormatDurationMilliseconds(in_ms) << ". Rescheduling timer.";
      }
      const std::shared_ptr<RegisteredTimer> replaced = ScheduleRenewTimerUnmutexed(0);
      timer_guard.unlock();
      if (replaced != nullptr) replaced->Cancel();
      signalled = false;
    }
    if (!signalled) {
      clientLocksRenewWaitWithoutNotification.IncrementBy(1);
      LOG(WARNING) << "Lock renewal missed notification. Continuing. File " << global_file_id_;
    }
  }
  if (locks_lost_.load()) clientLocksLostLocks.IncrementBy(1);
  return locks_lost_.load();
}

void AdvisoryLockManager::TransferLocks(osd::StorageService* new_client) {
  osd::StorageServiceRequest request;
  {
    MutexLock guard(&mutex_);
    client_ = new_client;
    if (client_lock_scope_ || active_locks_->empty()) return;
    osd::SetLockRequest* set_lock = request.mutable_set_lock_request();
    for (const auto& [owner, entry] : *active_locks_) {
      for (const osd::Lock& lock : entry.locks) set_lock->add_lock()->CopyFrom(lock);
    }
    set_lock->set_is_lock_renew(false);
    set_lock->set_wait_for_lock(false);
    // Counted like a renewal: an unlock waits for it, so none reaches the new client before
    // the list that would set its lock there again.
    renewals_in_flight_.Increase();
  }
  ScopeGuard done([this] {
    MutexLock guard(&mutex_);
    renewals_in_flight_.Decrease();
    renewal_done_.NotifyAll();
  });
  osd::StorageServiceResponse response;
  try {
    CallAndWait(new_client, LockCall::kSetLock, request, &response, kRpcRetryUndefined);
  } catch (const NorvaneException& e) {
    LOG(ERROR) << "Cannot transfer locks due to error: " << e.what();
    throw;
  }
}

std::vector<osd::Lock> AdvisoryLockManager::GetLockListFromService() {
  osd::StorageServiceRequest request;
  request.mutable_set_lock_request();
  osd::StorageServiceResponse response;
  CallAndWait(client_, LockCall::kSetLock, request, &response, kRpcRetryUndefined);
  const auto& locks = response.set_lock_response().locks();
  return std::vector<osd::Lock>(locks.begin(), locks.end());
}

void AdvisoryLockManager::ReleaseAllLocks(int32_t retry_mode) {
  std::shared_ptr<RegisteredTimer> stopped;
  {
    MutexLock timer_guard(&timer_mutex_);
    stopped = std::move(renew_timer_);
  }
  // Without timer_mutex_: the cancel waits for a running renewal.
  if (stopped != nullptr) stopped->Cancel();
  renewals_in_flight_.WaitForNoReferences();
  unlocks_in_flight_.Increase();
  ScopeGuard leave([this] { LeaveUnlock(); });
  if (!client_lock_scope_) {
    for (const osd::Lock& lock : GetAllLocks()) {
      osd::StorageServiceRequest request;
      request.mutable_unlock_request()->mutable_lock()->CopyFrom(lock);
      osd::StorageServiceResponse response;
      try {
        CallAndWait(client_, LockCall::kUnlock, request, &response, retry_mode);
      } catch (const NorvaneException&) {
        // Released or not, the lock leaves the table: the storage service drops it at its timeout.
      }
    }
  }
  {
    MutexLock guard(&mutex_);
    active_locks_->clear();
  }
  local_lock_released_.NotifyAll();
  renewal_done_.NotifyAll();
}

void AdvisoryLockManager::CloseAndReleaseAllLocks() {
  MarkClosed();
  ReleaseAllLocks(kRpcRetryInteractive);
}

void AdvisoryLockManager::ReleaseAllLocksWithoutRetry() { ReleaseAllLocks(kRpcRetryOnlyRedirect); }

// ---- The I/O path.

namespace {

// Whether `pid` names one process that may be signalled: not a group (0, negative), not init,
// not the "unknown" pid, not this process and not this process's group leader.
bool IsSignallablePid(int32_t pid) {
  return pid > 1 && pid != OperationContext::kNoPid && pid != GetCachedPid() && pid != getpgrp();
}

}  // namespace

void HandleLostLocks(AdvisoryLockManager* manager, int32_t lost_lock_behavior,
                     const std::string& global_file_id) {
  if (manager == nullptr) return;
  while (manager->WaitForLockRenewal()) {
    switch (lost_lock_behavior) {
      case kLostLockIoError:
        throw LostLockException("Lost lock for file " + global_file_id);
      case kLostLockBlockIo:
        if (OperationContext::IsCurrentInterrupted()) {
          throw PosixErrorException("Operation interrupted " + global_file_id, EINTR);
        }
        // The locks stay lost: the I/O stays blocked, but an NFS request gives its worker back
        // at its deadline ("try again later"), and is blocked again when sent again.
        ThrowIfRequestDeadlinePassed("the lost locks of the file");
        // Checks for an interrupt in short steps instead of spinning; the last step ends at the
        // deadline, where the check above lets the request go.
        SleepWithinRequestDeadline(kBlockedIoCheckIntervalMs);
        continue;
      case kLostLockKillApplication: {
        OperationContext* context = OperationContext::Get();
        if (context == nullptr) {
          LOG(WARNING) << "Cannot kill application because it is unknown";
        } else {
          const int32_t pid = context->GetLocalPid();
          if (IsSignallablePid(pid)) {
            const std::string command_line = GetProcessCommandLine(pid);
            if (KillProcess(pid) == 0) {
              LOG(WARNING) << "Killed application " << command_line << " (" << pid
                           << ") due to a lost lock " << "according to the IO policy";
            }
          } else {
            LOG(WARNING) << "Not killing application with pid " << pid << " due to a lost lock "
                         << "on file " << global_file_id << ": not a process that may be "
                         << "signalled";
          }
        }
        throw LostLockException("Lost lock for file " + global_file_id);
      }
      default:
        throw NorvaneException("Unknown lost lock behavior: " +
                               std::to_string(lost_lock_behavior));
    }
  }
}

}  // namespace norvane
