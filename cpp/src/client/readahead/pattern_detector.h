// PatternDetector: the window-based access-pattern detector of one open file. It cuts the file's
// byte offsets (shifted by an alignment shift) into objects and offers every piece of an access
// to a small fixed set of SequentialWindows; a window that follows a sequential reader asks,
// through the detector, for the next objects, which the detector hands to its owner's prefetch
// callback as a byte range. It also keeps a ring of the last 20 writes and syncs, from which the
// owner learns whether writes are followed by syncs.
//
// Thread-safety: internally synchronized; safe from many threads. The prefetch callback, the
// open-file entry and the window-update callback run on the recording thread with the detector
// mutex held: a prefetch completion reported from inside the prefetch callback must use
// PrefetchFinishedUnmutexed, every other completion PrefetchFinished. PrefetchedObjectEvicted
// never waits for the detector mutex (object caches report evictions with their own mutex held).

#ifndef NORVANE_READAHEAD_PATTERN_DETECTOR_H_
#define NORVANE_READAHEAD_PATTERN_DETECTOR_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/base/format.h"
#include "client/base/range.h"
#include "client/readahead/sequential_window.h"
#include "client/sync/mutex.h"

namespace norvane {

class OpenFileInfo;

// 0 undecided, 1 unsynced (writes are not followed by syncs), 2 interleaved.
using WriteSyncInterleavePattern = int32_t;

class PatternDetector {
 public:
  // Starts the prefetch of the absolute file byte range and returns the bytes it covers (0 when
  // nothing was started).
  using PrefetchRangeCallback = std::function<int64_t(const Range& range)>;
  using PreopenDoneCallback = std::function<void()>;
  using WindowUpdateCallback =
      std::function<void(int window, AccessPattern pattern, int prefetch_horizon)>;

  PatternDetector(int threshold, int consider_early_ms, int consider_late_ms,
                  PrefetchRangeCallback prefetch_range_cb, WindowUpdateCallback window_update_cb);
  // With the configured early and late times and no window-update callback.
  PatternDetector(int threshold, PrefetchRangeCallback prefetch_range_cb);
  ~PatternDetector();
  PatternDetector(const PatternDetector&) = delete;
  PatternDetector& operator=(const PatternDetector&) = delete;

  // REQUIRES: SetObjectSize was called with a positive size.
  AccessPattern RecordRead(int64_t offset, int64_t length) EXCLUDES(mutex_);
  AccessPattern RecordReadWithCallback(int64_t offset, int64_t length,
                                       const PrefetchRangeCallback& callback) EXCLUDES(mutex_);
  // `direct`: the write bypasses the object cache; it enters the write/sync ring only.
  AccessPattern RecordWrite(int64_t offset, int64_t length, bool direct) EXCLUDES(mutex_);
  void RecordSync() EXCLUDES(mutex_);
  // Lock-free.
  WriteSyncInterleavePattern GetWriteSyncInterleavePattern() const;

  // `offset`: file offset of the prefetched object.
  void PrefetchFinished(int64_t offset) EXCLUDES(mutex_);
  // REQUIRES: the caller runs inside this detector's prefetch callback (mutex held).
  void PrefetchFinishedUnmutexed(int64_t offset);
  void PrefetchedObjectEvicted(int64_t offset) EXCLUDES(evicted_mutex_);

  void SetObjectSize(int64_t bytes) EXCLUDES(mutex_);
  // REQUIRES: 0 <= shift < object size (fatal otherwise).
  void SetAlignmentShift(int64_t shift) EXCLUDES(mutex_);
  // Window i is named name + "[i]".
  void SetName(const std::string& name) EXCLUDES(mutex_);
  void SetFileSize(int64_t bytes) { file_size_.store(bytes); }
  // Not synchronized: the owner calls it while opening, before any access.
  void SetOpenFileInfo(std::shared_ptr<OpenFileInfo> info) { open_file_info_ = std::move(info); }
  void DisablePrefetching() EXCLUDES(mutex_);
  // Prefetches the first objects of the file (at most `max_objects`, at most the file's objects);
  // `done` runs once, when the prefetches started here have completed (counting those seen
  // before), or at once when none started.
  void PrefetchOnPreopen(int64_t max_objects, PreopenDoneCallback done) EXCLUDES(mutex_);
  // Makes a window follow the file from object 0. Returns the window's index.
  int ForceSequentialFromStart() EXCLUDES(mutex_);
  int ForceSequentialFromStart(const PrefetchRangeCallback& callback) EXCLUDES(mutex_);
  int64_t GetObjectSize() EXCLUDES(mutex_);

  // For tests and status.
  std::vector<AccessPattern> GetWindowPatterns() EXCLUDES(mutex_);
  std::vector<int> GetWindowHorizons() EXCLUDES(mutex_);
  std::vector<std::string> GetWindowNames() EXCLUDES(mutex_);
  std::vector<std::pair<int64_t, int64_t>> GetWindowBounds() EXCLUDES(mutex_);

 private:
  // Returns the number of whole objects the prefetch of `object` covers.
  int ConsiderPrefetch(int64_t object, const PrefetchRangeCallback& callback) REQUIRES(mutex_);
  void OnWindowUpdate(int index, AccessPattern pattern, int horizon);
  // `request_objects`: the objects the read covers, 0 for a write (SequentialWindow).
  AccessPattern RecordOperationUnmutexed(int64_t object, int64_t bytes,
                                         const PrefetchRangeCallback& callback,
                                         int64_t request_objects) REQUIRES(mutex_);
  AccessPattern RecordPiecesUnmutexed(int64_t offset, int64_t length,
                                      const PrefetchRangeCallback& callback, bool read)
      REQUIRES(mutex_);
  int ForceSequentialFromStartUnmutexed(const PrefetchRangeCallback& callback) REQUIRES(mutex_);
  void UpdateReadWriteState(bool read);
  bool PrefetchAllowed() const;
  // Tells the analysis what PrefetchFinishedUnmutexed's caller promises: it runs inside the
  // prefetch callback, on the recording thread, which holds mutex_.
  void HeldByPrefetchCallback() const ASSERT_CAPABILITY(mutex_) {}

  // The detector mutex, held; evictions reported meanwhile are applied to the windows first.
  class SCOPED_CAPABILITY DetectorLock {
   public:
    explicit DetectorLock(PatternDetector* detector) ACQUIRE(detector->mutex_);
    ~DetectorLock() RELEASE() {}

   private:
    MutexLock lock_;
  };

  void ApplyEvictionsUnmutexed() REQUIRES(mutex_) EXCLUDES(evicted_mutex_);

  const int threshold_;
  std::string name_ GUARDED_BY(mutex_);
  const PrefetchRangeCallback prefetch_range_cb_;
  std::shared_ptr<OpenFileInfo> open_file_info_;
  Mutex mutex_;
  std::vector<SequentialWindow> sequential_windows_ GUARDED_BY(mutex_);
  // Offsets of evicted prefetched objects not yet told to the windows. A leaf: nothing is taken
  // while it is held.
  Mutex evicted_mutex_ ACQUIRED_AFTER(mutex_);
  std::vector<int64_t> evicted_offsets_ GUARDED_BY(evicted_mutex_);
  std::atomic<bool> evictions_pending_{false};
  std::atomic<int64_t> file_size_{0};
  // 0 none yet, 1 switched, 2 reading, 3 writing.
  std::atomic<int32_t> read_write_state_{0};
  int32_t ring_position_ GUARDED_BY(mutex_) = 0;
  // 0 empty, 1 write, 2 sync.
  std::array<int32_t, 20> write_sync_ring_ GUARDED_BY(mutex_){};
  std::atomic<int64_t> writes_recorded_{0};
  std::atomic<int32_t> writes_in_ring_{0};
  std::atomic<int32_t> syncs_in_ring_{0};
  int64_t preopen_target_ GUARDED_BY(mutex_) = -1;
  int64_t finished_prefetches_ GUARDED_BY(mutex_) = 0;
  uint64_t total_bytes_ GUARDED_BY(mutex_) = 0;
  PreopenDoneCallback preopen_done_cb_ GUARDED_BY(mutex_);
  const WindowUpdateCallback window_update_cb_;
  int64_t object_size_ GUARDED_BY(mutex_) = 0;
  int64_t alignment_shift_ GUARDED_BY(mutex_) = 0;
};

}  // namespace norvane

#endif  // NORVANE_READAHEAD_PATTERN_DETECTOR_H_
