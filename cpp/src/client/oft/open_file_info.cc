/*
 * Holds the descriptive state of one open file, such as its access mode, layout, I/O policy,
 * access patterns and locks. Setters replace this state and getters return copies of it, both
 * under `mutex_`, so a reader never keeps a reference into data that is changing. The event totals
 * are inherited atomics and are read without that lock. Close ends the file's life here: it feeds
 * the closing metrics and then deregisters the file from the page.
 */
#include "client/oft/open_file_info.h"

#include <utility>

#include "client/base/clock.h"
#include "client/oft/oft_metrics.h"
#include "client/oft/open_file_table_status_page.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace norvane {

namespace {

// Whether the policy carries the deprecated switches that older services send: implicit locking
// on (it then means FILE_NON_BLOCKING) and "keep the page cache".
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool LegacyImplicitLocking(const pbrpc::IoPolicy& policy) {
  return policy.obsolete_implicit_locking();
}
bool LegacyKeepPageCache(const pbrpc::IoPolicy& policy) {
  return policy.obsolete_keep_page_cache();
}
#pragma GCC diagnostic pop

// The effective I/O settings as the page shows them.
std::string IoPolicyText(const pbrpc::IoPolicy& policy) {
  // The legacy switch wins over the newer field: when it is set, the mode in the policy is
  // ignored.
  const pbrpc::ImplicitLockingMode locking =
      LegacyImplicitLocking(policy) ? pbrpc::FILE_NON_BLOCKING : policy.implicit_locking_mode();
  std::string page_cache;
  if (policy.has_keep_page_cache_mode()) {
    page_cache = pbrpc::PageCacheMode_Name(policy.keep_page_cache_mode());
  } else {
    // The answer is inverted because the label asks about invalidation: a policy that keeps the
    // page cache shows "no". The legacy switch counts only when the newer mode field is absent.
    page_cache = LegacyKeepPageCache(policy) ? "no" : "yes";
  }
  return "O_DIRECT: " + pbrpc::ModeOverride_Name(policy.direct_io()) + ", " +
         "O_SYNC: " + pbrpc::ModeOverride_Name(policy.sync_writes()) + ", " +
         "<br>Implicit locking: " + pbrpc::ImplicitLockingMode_Name(locking) + ", " +
         "<br>Invalidate page cache on open: " + page_cache;
}

}  // namespace

// A file has id 0, so while it has no name its metric key text is "unknown". `page` is used again
// by Close and must still exist then.
OpenFileInfo::OpenFileInfo(OpenFileTableStatusPage* page, std::string name, std::string key,
                           std::shared_ptr<HierarchicalCounter> parent, steady_ms_t now)
    : HierarchicalCounter(File, std::move(name), 0, std::move(parent), now),
      page_(page),
      key_(std::move(key)) {}

OpenFileInfo::~OpenFileInfo() = default;

int32_t OpenFileInfo::GetInFlight() const {
  // Finished first: a start counted in between makes the value larger, never negative.
  const int64_t finished = finished_io_.load();
  // With 12 operations started and 9 finished, the result is 3.
  return static_cast<int32_t>(GetCount(kIops) - finished);
}

void OpenFileInfo::SetAccessModeAndLayout(int64_t expiration_ms, int32_t access_mode,
                                          const pbrpc::FileLayout& layout) {
  const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();
  // The copy is made before the lock is taken, so that other threads do not wait for the
  // allocation.
  auto copy = std::make_unique<pbrpc::FileLayout>(layout);
  MutexLock lock(&mutex_);
  capability_update_ms_ = now_ms;
  // Any mode other than READ_ONLY is shown as "R/W".
  access_mode_ = access_mode == pbrpc::FileAccessCapability::READ_ONLY ? "R/O" : "R/W";
  capability_expiration_ms_ = expiration_ms;
  layout_ = std::move(copy);
  // A new capability makes the error of an earlier update obsolete.
  last_update_error_.clear();
}

void OpenFileInfo::SetLastUpdateError(const std::string& text) {
  MutexLock lock(&mutex_);
  last_update_error_ = text;
}

void OpenFileInfo::SetEcState(int32_t segment, const std::string& text) {
  MutexLock lock(&mutex_);
  // Adds the segment or overwrites its previous text. An empty text is stored too, and HasEcState
  // then returns true.
  ec_states_[segment] = text;
}

void OpenFileInfo::SetEcLease(int32_t segment, const std::string& text) {
  MutexLock lock(&mutex_);
  ec_leases_[segment] = text;
}

void OpenFileInfo::SetIoPolicy(const pbrpc::IoPolicy& policy, int32_t open_flags) {
  std::string text = IoPolicyText(policy);
  MutexLock lock(&mutex_);
  io_policy_text_ = std::move(text);
  open_flags_ = open_flags;
}

void OpenFileInfo::SetAccessPattern(int32_t window, AccessPattern pattern,
                                    int32_t prefetch_horizon) {
  // A negative window would turn into a huge index in the cast below and make the resize fail.
  if (window < 0) {
    return;
  }
  const size_t index = static_cast<size_t>(window);
  MutexLock lock(&mutex_);
  // Both vectors grow together, so one index is valid in both. If only window 0 exists and window
  // 3 is reported, the size becomes 4 and windows 1 and 2 hold Undecided with a horizon of 0.
  if (index >= access_patterns_.size()) {
    access_patterns_.resize(index + 1, AccessPattern::Undecided);
    prefetch_horizons_.resize(index + 1, 0);
  }
  // Only real changes are counted: repeating a pattern, or reporting Undecided for a new window,
  // leaves the counter alone. The horizon is updated in either case.
  if (access_patterns_[index] != pattern) {
    access_patterns_[index] = pattern;
    pattern_changes_.fetch_add(1);
  }
  prefetch_horizons_[index] = prefetch_horizon;
}

void OpenFileInfo::SetEncryptionContext(const pbrpc::FileEncryptionContext& context) {
  auto copy = std::make_unique<pbrpc::FileEncryptionContext>(context);
  MutexLock lock(&mutex_);
  encryption_ = std::move(copy);
}

void OpenFileInfo::SetLocks(const google::protobuf::RepeatedPtrField<osd::Lock>& locks,
                            int64_t timeout_ms) {
  MutexLock lock(&mutex_);
  // The new list replaces the old one entirely, so an empty list removes all locks.
  locks_.clear();
  locks_.reserve(locks.size());
  for (const osd::Lock& entry : locks) {
    locks_.push_back(entry);
  }
  // A timeout of 0 or less means that none was given, and the previous value stays.
  if (timeout_ms > 0) {
    lock_timeout_ms_ = timeout_ms;
  }
}

void OpenFileInfo::SetLockTimeout(int64_t timeout_ms) {
  MutexLock lock(&mutex_);
  if (timeout_ms > 0) {
    lock_timeout_ms_ = timeout_ms;
  }
}

void OpenFileInfo::SetPatternDetector(std::weak_ptr<PatternDetectorStatus> detector) {
  // Declared before the lock, so that the old reference is released only after the unlock.
  std::weak_ptr<PatternDetectorStatus> previous;
  MutexLock lock(&mutex_);
  previous = std::move(pattern_detector_);
  pattern_detector_ = std::move(detector);
  // Never reset here: the flag tells that a detector was set at some time, even if the weak
  // reference has expired since.
  has_pattern_detector_ = true;
}

bool OpenFileInfo::HasPatternDetector() const {
  MutexLock lock(&mutex_);
  return has_pattern_detector_;
}

std::string OpenFileInfo::GetAccessMode() const {
  MutexLock lock(&mutex_);
  return access_mode_;
}

std::string OpenFileInfo::GetIoPolicyText() const {
  MutexLock lock(&mutex_);
  return io_policy_text_;
}

int32_t OpenFileInfo::GetOpenFlags() const {
  MutexLock lock(&mutex_);
  return open_flags_;
}

int64_t OpenFileInfo::GetCapabilityUpdateMs() const {
  MutexLock lock(&mutex_);
  return capability_update_ms_;
}

int64_t OpenFileInfo::GetCapabilityExpirationMs() const {
  MutexLock lock(&mutex_);
  return capability_expiration_ms_;
}

std::string OpenFileInfo::GetLastUpdateError() const {
  MutexLock lock(&mutex_);
  return last_update_error_;
}

pbrpc::FileLayout OpenFileInfo::GetLayout() const {
  MutexLock lock(&mutex_);
  // An unset layout comes back as a default message, so the caller cannot tell it from an empty
  // one.
  return layout_ != nullptr ? *layout_ : pbrpc::FileLayout();
}

pbrpc::FileEncryptionContext OpenFileInfo::GetEncryptionContext() const {
  MutexLock lock(&mutex_);
  return encryption_ != nullptr ? *encryption_ : pbrpc::FileEncryptionContext();
}

std::vector<AccessPattern> OpenFileInfo::GetAccessPatterns() const {
  MutexLock lock(&mutex_);
  return access_patterns_;
}

// This takes the lock separately from GetAccessPatterns. A window added between the two calls
// makes the vectors differ in length, so a caller that pairs them has to check both sizes.
std::vector<int32_t> OpenFileInfo::GetPrefetchHorizons() const {
  MutexLock lock(&mutex_);
  return prefetch_horizons_;
}

std::vector<osd::Lock> OpenFileInfo::GetLocks() const {
  MutexLock lock(&mutex_);
  return locks_;
}

int64_t OpenFileInfo::GetLockTimeoutMs() const {
  MutexLock lock(&mutex_);
  return lock_timeout_ms_;
}

// The detector may be gone by the time the caller uses the result, so lock() has to be tested for
// null.
std::weak_ptr<PatternDetectorStatus> OpenFileInfo::GetPatternDetector() const {
  MutexLock lock(&mutex_);
  return pattern_detector_;
}

std::string OpenFileInfo::GetEcState(int32_t segment) const {
  MutexLock lock(&mutex_);
  // Looks the segment up with find, because operator[] would insert an entry and is not available
  // in a const method. An unknown segment gives an empty text.
  auto it = ec_states_.find(segment);
  return it == ec_states_.end() ? std::string() : it->second;
}

std::string OpenFileInfo::GetEcLease(int32_t segment) const {
  MutexLock lock(&mutex_);
  auto it = ec_leases_.find(segment);
  return it == ec_leases_.end() ? std::string() : it->second;
}

bool OpenFileInfo::HasEcState() const {
  MutexLock lock(&mutex_);
  return !ec_states_.empty();
}

// Meant to be called once per open file: nothing here records that it has run, so a second call
// would feed the metrics again.
void OpenFileInfo::Close() {
  const int64_t open_ms = GetClock()->GetSteadyCoarseTimeMs() - created_ms().get();
  // Converts milliseconds to nanoseconds: 2500 ms are added as 2500000000.
  fileKeptOpenDuration.Add(open_ms * 1000000, 1);
  // kIops counts operations when they start, so a file with an unfinished operation does not count
  // as closed without I/O.
  if (GetCount(kIops) <= 0) {
    closedFileWithoutIo.Increment();
  }
  // Comes last, so that nothing of this object is used after the page has been told to drop the
  // file.
  page_->DeregisterOpenFile(key_);
}

}  // namespace norvane
