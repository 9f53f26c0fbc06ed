// OpenFileInfo: the open-file table's record of one open file, the leaf of its statistics tree
// (client/oft/hierarchical_counter.h). Besides the counters it keeps what the status pages show
// about the file: access mode and capability times, the effective I/O settings, the layout,
// erasure-coding state and leases per segment, the access pattern and prefetch horizon per
// read-ahead window, the advisory locks and the encryption context. The file layer's code that owns
// each piece of state pushes it here whenever it changes; the setters only store, rendering happens
// when a page is requested.
//
// The table (client/oft/open_file_table_status_page.h) creates a record at the first registration
// of its key and reuses it for later registrations; Close() lowers the open counts only, and the
// record stays, with its statistics, until the table's analysis drops it.
//
// Thread-safety: every operation may be called from any thread. StartIo and FinishIo, called
// around every read and write, take no lock and allocate nothing. Every other field of this class
// is read and written under `mutex_`, held only for the stores and copies themselves; no setter
// calls into the table while holding it.

#ifndef NORVANE_OFT_OPEN_FILE_INFO_H_
#define NORVANE_OFT_OPEN_FILE_INFO_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/base/format.h"
#include "client/oft/hierarchical_counter.h"
#include "client/sync/mutex.h"

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace osd {
class Lock;
}  // namespace osd

namespace norvane {

namespace pbrpc {
class FileEncryptionContext;
class FileLayout;
class IoPolicy;
}  // namespace pbrpc

class OpenFileTableStatusPage;
class PatternDetectorStatus;

// The times of one "/oft" page request, taken once and the same for every row.
struct OpenFileRowContext {
  // Wall-clock and monotonic coarse milliseconds.
  int64_t wall_ms = 0;
  int64_t steady_ms = 0;
  // A closed file last accessed before this (monotonic ms) gets no row.
  int64_t cutoff_ms = 0;
};

class OpenFileInfo : public HierarchicalCounter {
 public:
  // The record of the file registered under `key` (the file's global file id) with `page`, named
  // `name` (the file's base name, or empty to be named by the analysis), under the directory node
  // `parent` (may be empty), created at `now`. `page` is not owned and must outlive the record's
  // Close().
  OpenFileInfo(OpenFileTableStatusPage* page, std::string name, std::string key,
               std::shared_ptr<HierarchicalCounter> parent, steady_ms_t now);
  ~OpenFileInfo() override;

  // Before every read and write of `bytes`: counts one operation and its bytes on this record
  // only, sets the last access to now (as of the kernel's last clock tick: a few ms at most
  // behind, see Clock::SteadyTickNowNs) and raises the in-flight count (and its maximum).
  void StartIo(uint64_t bytes);
  // After every read and write: lowers the in-flight count.
  void FinishIo() { finished_io_.fetch_add(1); }
  // Operations started by StartIo and not finished yet.
  int32_t GetInFlight() const;
  // The highest in-flight count seen by StartIo. Best effort: racing StartIo calls may lose a
  // maximum.
  int32_t GetMaxInFlight() const { return max_in_flight_.load(std::memory_order_relaxed); }

  // A new or renewed access capability: its expiration (wall-clock ms), its mode
  // (FileAccessCapability::Mode: READ_ONLY shows "R/O", every other mode "R/W") and the file's
  // current layout. Clears the last update error.
  void SetAccessModeAndLayout(int64_t expiration_ms, int32_t access_mode,
                              const pbrpc::FileLayout& layout);
  void SetLastUpdateError(const std::string& text);
  void SetEcState(int32_t segment, const std::string& text);
  void SetEcLease(int32_t segment, const std::string& text);
  // The effective I/O settings as one text (with "<br>" line breaks for the page) and the
  // application's open flags (SYSTEM_V_FCNTL bits).
  void SetIoPolicy(const pbrpc::IoPolicy& policy, int32_t open_flags);
  // The pattern and prefetch horizon of read-ahead window `window`; the windows up to it come
  // into being as Undecided with horizon 0. A changed pattern counts as a pattern change. A
  // negative window is ignored.
  void SetAccessPattern(int32_t window, AccessPattern pattern, int32_t prefetch_horizon);
  void SetEncryptionContext(const pbrpc::FileEncryptionContext& context);
  // Replaces the locks with copies of `locks`; a `timeout_ms` above 0 (wall-clock ms) replaces
  // the lock timeout, 0 or less keeps it.
  void SetLocks(const google::protobuf::RepeatedPtrField<osd::Lock>& locks, int64_t timeout_ms);
  // Replaces the lock timeout when `timeout_ms` is above 0.
  void SetLockTimeout(int64_t timeout_ms);
  // The file's stream-based access-pattern detector; the record holds it weakly.
  void SetPatternDetector(std::weak_ptr<PatternDetectorStatus> detector);
  // Whether a detector was ever set (not whether it still exists).
  bool HasPatternDetector() const;
  int32_t GetPatternChanges() const { return pattern_changes_.load(); }

  // Copies of the guarded fields, each taken under `mutex_`.
  std::string GetAccessMode() const;
  std::string GetIoPolicyText() const;
  int32_t GetOpenFlags() const;
  // Steady ms of the last SetAccessModeAndLayout; 0 before.
  int64_t GetCapabilityUpdateMs() const;
  int64_t GetCapabilityExpirationMs() const;
  std::string GetLastUpdateError() const;
  // An empty layout before the first capability.
  pbrpc::FileLayout GetLayout() const;
  // An empty context when the file is not encrypted.
  pbrpc::FileEncryptionContext GetEncryptionContext() const;
  std::vector<AccessPattern> GetAccessPatterns() const;
  std::vector<int32_t> GetPrefetchHorizons() const;
  std::vector<osd::Lock> GetLocks() const;
  int64_t GetLockTimeoutMs() const;
  std::weak_ptr<PatternDetectorStatus> GetPatternDetector() const;
  // The erasure-coding state or lease text of exactly `segment`; empty when there is none.
  std::string GetEcState(int32_t segment) const;
  std::string GetEcLease(int32_t segment) const;
  // Whether any segment has an erasure-coding state text.
  bool HasEcState() const;

  // Once, when the volume releases the open state it registered: records how long the file was
  // kept open (since the record's creation) and whether it did no I/O, then deregisters the key
  // from the table, which lowers the open counts of the record and its ancestors.
  virtual void Close();

  // Appends this file's row of the "/oft" Files table to `*out`: identity, layout,
  // erasure-coding texts, locks and encryption; open mode; effective I/O settings; I/O counts;
  // access capability; workload pattern. Every text from outside is HTML-escaped. Returns false,
  // appending nothing, for a file that is no longer open.
  bool AppendStatusRow(const OpenFileRowContext& context, std::string* out) const;
  // The file's object of the "/oft/json" export, pretty-printed with an indent of 4. Texts that
  // are not valid UTF-8 are exported with replacement characters.
  std::string ToJson() const;

  const std::string& key() const { return key_; }

 private:
  // Parts of the status row.
  std::string FormatAccessPatternsUnmutexed() const REQUIRES(mutex_);
  std::string FormatLocksUnmutexed() const REQUIRES(mutex_);
  std::string FormatEncryptionUnmutexed() const REQUIRES(mutex_);
  // The detector's analysis table, "PatternDetector already destroyed" when it is gone, or an
  // error text when its state cannot be read.
  std::string RenderPatternDetectorTableUnmutexed() const REQUIRES(mutex_);

  OpenFileTableStatusPage* const page_;
  const std::string key_;

  // Operations finished. The in-flight count is the operation count minus this: only StartIo
  // adds to a file record's operation count (the analysis adds to its ancestors), so it is the
  // number of operations started, and StartIo needs no locked instruction of its own for it.
  std::atomic<int64_t> finished_io_{0};
  // Updated without a compare-and-swap loop.
  std::atomic<int32_t> max_in_flight_{0};

  mutable Mutex mutex_;
  std::string access_mode_ GUARDED_BY(mutex_);
  std::string io_policy_text_ GUARDED_BY(mutex_);
  int32_t open_flags_ GUARDED_BY(mutex_) = 0;
  int64_t capability_update_ms_ GUARDED_BY(mutex_) = 0;
  int64_t capability_expiration_ms_ GUARDED_BY(mutex_) = 0;
  std::string last_update_error_ GUARDED_BY(mutex_);
  // Made at the first SetAccessModeAndLayout; empty until then.
  std::unique_ptr<pbrpc::FileLayout> layout_ GUARDED_BY(mutex_);
  std::map<int32_t, std::string> ec_states_ GUARDED_BY(mutex_);
  std::map<int32_t, std::string> ec_leases_ GUARDED_BY(mutex_);
  std::vector<AccessPattern> access_patterns_ GUARDED_BY(mutex_);
  std::atomic<int32_t> pattern_changes_{0};
  // As long as `access_patterns_`.
  std::vector<int32_t> prefetch_horizons_ GUARDED_BY(mutex_);
  std::vector<osd::Lock> locks_ GUARDED_BY(mutex_);
  int64_t lock_timeout_ms_ GUARDED_BY(mutex_) = 0;
  // Made at the first SetEncryptionContext; empty until then.
  std::unique_ptr<pbrpc::FileEncryptionContext> encryption_ GUARDED_BY(mutex_);
  std::weak_ptr<PatternDetectorStatus> pattern_detector_ GUARDED_BY(mutex_);
  bool has_pattern_detector_ GUARDED_BY(mutex_) = false;
};

// Inline: it runs around every read and write.
inline void OpenFileInfo::StartIo(uint64_t bytes) {
  const int64_t started = counters_.AddAt(kIops, 1);
  counters_.AddAt(kThroughput, static_cast<int64_t>(bytes));
  // The tick clock is precise enough for a last access (the analysis runs every 15 s, computes
  // rates over at least 100 ms and expires records idle for 3 s) and far cheaper than the
  // precise clock that the coarse reader falls back to on kernels ticking slower than 1 ms.
  // A plain store, and only when the time moved: readers only need some recent time, an
  // exchange would cost a locked instruction on every read and write, and threads reading one
  // file then do not take the cache line from each other within a tick.
  const int64_t now_ms = GetClock()->GetSteadyTickTimeMs();
  if (now_ms != last_access_ms_.load(std::memory_order_relaxed)) {
    last_access_ms_.store(now_ms, std::memory_order_relaxed);
  }
  // Finishes counted after this start make the value smaller, never larger than the in-flight
  // count was at the start: racing calls may lose a maximum but never record one too high.
  const int64_t in_flight = started - finished_io_.load();
  if (in_flight > max_in_flight_.load(std::memory_order_relaxed)) {
    max_in_flight_.store(static_cast<int32_t>(in_flight), std::memory_order_relaxed);
  }
}

}  // namespace norvane

#endif  // NORVANE_OFT_OPEN_FILE_INFO_H_
