/*
 * Turns the reads, writes and syncs of one open file into access patterns and decides from them
 * which objects to prefetch. Byte ranges are cut into numbered objects, and each piece is offered
 * to a fixed set of sequential windows; a window that wants data ahead calls back through
 * ConsiderPrefetch, which turns the object number into a byte range for the prefetch callback.
 * Finished prefetches and evictions flow back to the windows by the same numbering. The windows
 * are used under the detector mutex, while the read/write state, the file size and the write and
 * sync counters are atomics. The object size must be set before any range can be numbered, and
 * before the alignment shift.
 */
#include "client/readahead/pattern_detector.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "client/log/logging.h"
#include "client/oft/open_file_info.h"
#include "client/readahead/pattern_detector_tracepoints.h"
#include "client/readahead/readahead_constants.h"

namespace norvane {

namespace {

constexpr int32_t kStateNone = 0;
// The step between reading and writing: the first operation of the other kind leads here, a second
// one completes the change. Prefetching stays allowed in this state, so one stray write among
// reads does not stop it.
constexpr int32_t kStateSwitched = 1;
constexpr int32_t kStateReading = 2;
constexpr int32_t kStateWriting = 3;

constexpr int32_t kRingEmpty = 0;
constexpr int32_t kRingWrite = 1;
constexpr int32_t kRingSync = 2;

// A configured window count below 1 would leave the detector without a window to record into.
int WindowCount() { return std::max(numberOfSequentialWindows.Get(), 1); }

}  // namespace

// The number of windows is fixed here; a later change of the option has no effect on this
// detector. The window callbacks capture `this` and the window's index, so the detector must stay
// at its address for as long as the windows live.
PatternDetector::PatternDetector(int threshold, int consider_early_ms, int consider_late_ms,
                                 PrefetchRangeCallback prefetch_range_cb,
                                 WindowUpdateCallback window_update_cb)
    : threshold_(threshold),
      prefetch_range_cb_(std::move(prefetch_range_cb)),
      window_update_cb_(std::move(window_update_cb)) {
  const int windows = WindowCount();
  sequential_windows_.reserve(windows);
  for (int i = 0; i < windows; ++i) {
    sequential_windows_.emplace_back(consider_early_ms, consider_late_ms);
    sequential_windows_.back().Initialize(
        [this, i](AccessPattern pattern, int horizon) { OnWindowUpdate(i, pattern, horizon); },
        threshold_);
  }
}

PatternDetector::PatternDetector(int threshold, PrefetchRangeCallback prefetch_range_cb)
    : PatternDetector(threshold, sequentialWindowConsiderFetchedEarlyMs.Get(),
                      sequentialWindowConsiderFetchedLateMs.Get(), std::move(prefetch_range_cb),
                      nullptr) {}

PatternDetector::~PatternDetector() = default;

// Lock-free transition. From reading, a write gives switched and a second write gives writing; a
// read then gives switched again and the next one reading. From the initial state the first
// operation decides directly.
void PatternDetector::UpdateReadWriteState(bool read) {
  int32_t state = read_write_state_.load();
  while (true) {
    int32_t next;
    if (read) {
      next = state == kStateWriting ? kStateSwitched : kStateReading;
    } else {
      next = state == kStateReading ? kStateSwitched : kStateWriting;
    }
    if (next == state) return;
    // A failed exchange reloads `state` with the current value, so the next round derives `next`
    // from what another thread has just stored.
    if (read_write_state_.compare_exchange_weak(state, next)) return;
  }
}

// False before the first operation as well as while writing, so a file that is only written never
// prefetches.
bool PatternDetector::PrefetchAllowed() const {
  const int32_t state = read_write_state_.load();
  return state == kStateSwitched || state == kStateReading;
}

AccessPattern PatternDetector::RecordRead(int64_t offset, int64_t length) {
  return RecordReadWithCallback(offset, length, prefetch_range_cb_);
}

// Splits a range at object borders and records each piece. With object size 100 and shift 10,
// offset 150 and length 100 become 160 to 260: objects 1 and 2 with pieces of 40 and 60 bytes. The
// result is the pattern of the last piece, not a summary of all.
AccessPattern PatternDetector::RecordPiecesUnmutexed(int64_t offset, int64_t length,
                                                     const PrefetchRangeCallback& callback,
                                                     bool read) {
  // Nothing can be numbered before the owner has told the object size.
  if (object_size_ <= 0) return AccessPattern::Undecided;
  // Offsets come from callers: a range that cannot be shifted within int64 is not numbered.
  if (offset < 0 || length < 0 ||
      offset > std::numeric_limits<int64_t>::max() - alignment_shift_ - length) {
    return AccessPattern::Undecided;
  }
  const int64_t start = offset + alignment_shift_;
  const int64_t end = start + length;
  const int64_t first = start / object_size_;
  const int64_t last = (end - 1) / object_size_;
  // The number of objects the whole request touches, passed along with each piece (2 in the
  // example above); writes pass 0.
  const int64_t request_objects = read ? last - first + 1 : 0;
  AccessPattern pattern = AccessPattern::Undecided;
  for (int64_t o = first; o <= last; ++o) {
    const int64_t object_begin = o * object_size_;
    const int64_t piece_begin = std::max(object_begin, start);
    // The object's end may lie beyond the largest offset; the range's end does not.
    const int64_t piece_end = object_begin + std::min(object_size_, end - object_begin);
    pattern = RecordOperationUnmutexed(o, piece_end - piece_begin, callback, request_objects);
  }
  return pattern;
}

AccessPattern PatternDetector::RecordReadWithCallback(int64_t offset, int64_t length,
                                                      const PrefetchRangeCallback& callback) {
  // The state must change before the windows see the access: recording may call ConsiderPrefetch
  // at once, and that asks PrefetchAllowed.
  UpdateReadWriteState(true);
  DetectorLock lock(this);
  return RecordPiecesUnmutexed(offset, length, callback, true);
}

// A direct write leaves the windows alone and reports Random, but it still moves the read/write
// state and takes a slot in the ring. Buffered writes go through the same windows as reads.
AccessPattern PatternDetector::RecordWrite(int64_t offset, int64_t length, bool direct) {
  UpdateReadWriteState(false);
  AccessPattern pattern = AccessPattern::Random;
  int32_t old;
  {
    DetectorLock lock(this);
    if (!direct) pattern = RecordPiecesUnmutexed(offset, length, prefetch_range_cb_, false);
    old = write_sync_ring_[ring_position_];
    write_sync_ring_[ring_position_] = kRingWrite;
    ring_position_ = (ring_position_ + 1) % static_cast<int32_t>(write_sync_ring_.size());
  }
  if (old == kRingSync) syncs_in_ring_.fetch_sub(1);
  writes_in_ring_.fetch_add(1);
  writes_recorded_.fetch_add(1);
  return pattern;
}

void PatternDetector::RecordSync() {
  int32_t old;
  {
    DetectorLock lock(this);
    old = write_sync_ring_[ring_position_];
    write_sync_ring_[ring_position_] = kRingSync;
    ring_position_ = (ring_position_ + 1) % static_cast<int32_t>(write_sync_ring_.size());
  }
  if (old == kRingWrite) writes_in_ring_.fetch_sub(1);
  syncs_in_ring_.fetch_add(1);
}

// 0 until more than three writes were recorded. Then the integer quotient of the two counters
// decides: 7 writes and 2 syncs give 3 and so 2, while 8 and 2 give 4 and so 1. With no sync the
// write counter itself is compared with 4.
WriteSyncInterleavePattern PatternDetector::GetWriteSyncInterleavePattern() const {
  if (writes_recorded_.load() <= 3) return 0;
  int32_t r = writes_in_ring_.load();
  const int32_t syncs = syncs_in_ring_.load();
  if (syncs != 0) r /= syncs;
  return r < 4 ? 2 : 1;
}

// Offers the piece to the windows in index order, and the first one that accepts it ends the
// search. If none does, one window is restarted at this object: the first inactive one, else the
// active one of lowest quality. REQUIRES: the detector mutex is held, which means that `callback`
// runs under it too.
AccessPattern PatternDetector::RecordOperationUnmutexed(int64_t object, int64_t bytes,
                                                        const PrefetchRangeCallback& callback,
                                                        int64_t request_objects) {
  const SequentialWindow::ConsiderPrefetchCallback consider_prefetch_cb =
      [this, callback](int64_t o) REQUIRES(mutex_) { return ConsiderPrefetch(o, callback); };
  AccessPattern pattern = AccessPattern::Undecided;
  auto window_to_replace = sequential_windows_.end();
  bool recorded = false;
  for (auto it = sequential_windows_.begin(); it != sequential_windows_.end(); ++it) {
    if (!it->IsActive()) {
      // The search ends at the first inactive window, so windows behind it are not asked.
      window_to_replace = it;
      break;
    }
    if (it->RecordAccess(object, bytes, &pattern, consider_prefetch_cb, request_objects)) {
      recorded = true;
      break;
    }
  }
  if (!recorded) {
    if (window_to_replace == sequential_windows_.end()) {
      double lowest = 0;
      for (auto it = sequential_windows_.begin(); it != sequential_windows_.end(); ++it) {
        const double quality = it->GetQuality(total_bytes_);
        // The first window is taken whatever its quality, so the initial 0 of `lowest` is never
        // compared; on a tie the lower index stays.
        if (window_to_replace == sequential_windows_.end() || quality < lowest) {
          window_to_replace = it;
          lowest = quality;
        }
      }
    }
    CHECK(window_to_replace != sequential_windows_.end());
    window_to_replace->Restart(object, total_bytes_ - static_cast<uint64_t>(bytes));
    recorded = window_to_replace->RecordAccess(object, bytes, &pattern, consider_prefetch_cb,
                                               request_objects);
    // A window just restarted at this object has to accept it; a refusal is a broken invariant and
    // ends the process.
    CHECK(recorded == true);
  }
  total_bytes_ += static_cast<uint64_t>(bytes);
  clientFilePrefetcherDetectedPatterns.Increment(static_cast<int>(pattern));
  lttng_ust_tracepoint(pattern_detector, detected_pattern, name_.c_str(), object, bytes,
                       AccessPatternName(pattern));
  return pattern;
}

// Returns how many whole objects the callback reports, 0 when prefetching is not allowed, no
// object size is set or the object starts beyond the file's end. A file size below 1 sets no
// bound. The callback must be set, but this is checked only once these early returns are passed.
int PatternDetector::ConsiderPrefetch(int64_t object, const PrefetchRangeCallback& callback) {
  if (!PrefetchAllowed() || object_size_ <= 0) return 0;
  const int64_t offset = object * object_size_;
  const int64_t file_size = file_size_.load();
  if (file_size >= 1 && offset > file_size) return 0;
  CHECK(callback) << "prefetch_range_cb";
  // Undoes the shift of RecordPiecesUnmutexed: with object size 4096 and shift 1024, object 2 is
  // the range starting at 7168. A result of 12288 bytes counts as 3 objects, one below 4096 as 0.
  const int64_t bytes = callback(Range(offset - alignment_shift_, object_size_));
  return static_cast<int>(bytes / object_size_);
}

void PatternDetector::PrefetchFinished(int64_t offset) {
  DetectorLock lock(this);
  PrefetchFinishedUnmutexed(offset);
}

// For callers that already hold the detector mutex; PrefetchFinished takes it first. Adding the
// shift to the offset gives back the object number that ConsiderPrefetch started from.
void PatternDetector::PrefetchFinishedUnmutexed(int64_t offset) {
  HeldByPrefetchCallback();
  if (object_size_ <= 0) return;
  const int64_t object = (offset + alignment_shift_) / object_size_;
  ++finished_prefetches_;
  if (finished_prefetches_ == preopen_target_ && preopen_done_cb_) {
    // Moved out and cleared before the call, so that no later finish can run it again. It runs
    // with the detector mutex held.
    PreopenDoneCallback done = std::move(preopen_done_cb_);
    preopen_done_cb_ = nullptr;
    done();
  }
  for (SequentialWindow& window : sequential_windows_) {
    // A finished prefetch is credited to the first window that claims it, whereas an eviction is
    // told to every window.
    if (window.OnPrefetchFinished(object)) break;
  }
}

void PatternDetector::PrefetchedObjectEvicted(int64_t offset) {
  // Reported by object caches with their own mutex held, while the detector's mutex is held
  // across the prefetch callback, which reaches those caches: the notice is queued under a mutex
  // of its own, and the windows learn of it when the detector mutex is next taken.
  MutexLock lock(&evicted_mutex_);
  evicted_offsets_.push_back(offset);
  evictions_pending_.store(true);
}

// Taking the mutex through this class is what delivers the queued evictions: they are applied
// before the caller's own work, so that work sees windows that already know of them.
PatternDetector::DetectorLock::DetectorLock(PatternDetector* detector)
    : lock_(&detector->mutex_) {
  detector->ApplyEvictionsUnmutexed();
}

void PatternDetector::ApplyEvictionsUnmutexed() {
  // Without pending notices this costs one atomic load and leaves the second mutex alone.
  if (!evictions_pending_.load()) return;
  std::vector<int64_t> offsets;
  {
    MutexLock lock(&evicted_mutex_);
    // The list is taken and the flag cleared under the mutex that PrefetchedObjectEvicted holds
    // for both of its steps. A notice is therefore either in this batch or sets the flag again for
    // the next one. The windows are updated after that mutex is released.
    offsets.swap(evicted_offsets_);
    evictions_pending_.store(false);
  }
  // Without an object size the offsets cannot be numbered, and the batch just taken is dropped.
  if (object_size_ <= 0) return;
  for (const int64_t offset : offsets) {
    const int64_t object = (offset + alignment_shift_) / object_size_;
    for (SequentialWindow& window : sequential_windows_) window.OnPrefetchedObjectEvicted(object);
  }
}

void PatternDetector::SetObjectSize(int64_t bytes) {
  // The lock applies pending evictions first, so they are still numbered with the old object size.
  DetectorLock lock(this);
  object_size_ = bytes;
  for (SequentialWindow& window : sequential_windows_) window.SetObjectSize(bytes);
}

void PatternDetector::SetAlignmentShift(int64_t shift) {
  DetectorLock lock(this);
  // With the object size still 0 no shift passes, not even 0, so SetObjectSize must come first.
  CHECK(shift >= 0 && shift < object_size_) << "shift: " << shift << " object_size:" << object_size_;
  alignment_shift_ = shift;
}

void PatternDetector::SetName(const std::string& name) {
  DetectorLock lock(this);
  name_ = name;
  for (size_t i = 0; i < sequential_windows_.size(); ++i) {
    sequential_windows_[i].SetName(name + "[" + std::to_string(i) + "]");
  }
}

void PatternDetector::DisablePrefetching() {
  DetectorLock lock(this);
  for (SequentialWindow& window : sequential_windows_) window.DisablePrefetching();
}

int PatternDetector::ForceSequentialFromStart() {
  DetectorLock lock(this);
  return ForceSequentialFromStartUnmutexed(prefetch_range_cb_);
}

int PatternDetector::ForceSequentialFromStart(const PrefetchRangeCallback& callback) {
  DetectorLock lock(this);
  return ForceSequentialFromStartUnmutexed(callback);
}

// Makes one window look as if the file had been read from its start, by recording object 0 in full
// `threshold_` times. It takes the first inactive window, else the last one, whose history is
// lost. Returns that window's index. The made-up reads are not added to `total_bytes_`.
int PatternDetector::ForceSequentialFromStartUnmutexed(const PrefetchRangeCallback& callback) {
  // Overrides any earlier writes; otherwise PrefetchAllowed could refuse the prefetches that the
  // forced window asks for.
  read_write_state_.store(kStateReading);
  size_t i = sequential_windows_.size() - 1;
  for (size_t j = 0; j < sequential_windows_.size(); ++j) {
    if (!sequential_windows_[j].IsActive()) {
      i = j;
      break;
    }
  }
  SequentialWindow& window = sequential_windows_[i];
  window.Restart(0, total_bytes_);
  const SequentialWindow::ConsiderPrefetchCallback consider_prefetch_cb =
      [this, callback](int64_t o) REQUIRES(mutex_) { return ConsiderPrefetch(o, callback); };
  AccessPattern pattern;
  for (int n = 0; n < threshold_; ++n) {
    window.RecordAccess(0, object_size_, &pattern, consider_prefetch_cb);
  }
  return static_cast<int>(i);
}

// Prefetches up to `max_objects` objects from the start of the file. `done` runs either at the end
// of this call, after the mutex is released, or later from PrefetchFinishedUnmutexed with the
// mutex held.
void PatternDetector::PrefetchOnPreopen(int64_t max_objects, PreopenDoneCallback done) {
  {
    DetectorLock lock(this);
    const int i = ForceSequentialFromStartUnmutexed(prefetch_range_cb_);
    const int64_t file_size = file_size_.load();
    if (file_size > 0 && object_size_ > 0) {
      // A file of 10 bytes with object size 4 gives 10 / 4 + 1 = 3 objects, the last one partly
      // filled.
      max_objects = std::min(max_objects, file_size / object_size_ + 1);
    }
    preopen_target_ = 0;
    const SequentialWindow::ConsiderPrefetchCallback consider_prefetch_cb =
        [this](int64_t o) REQUIRES(mutex_) { return ConsiderPrefetch(o, prefetch_range_cb_); };
    // Only objects whose prefetch started report their end.
    int64_t started = 0;
    for (int64_t o = 0; o < max_objects;) {
      const int n = sequential_windows_[i].ConsiderPrefetch(o, consider_prefetch_cb);
      if (n > 0) started += n;
      // Skips the objects the window has just started, and moves on by one when it started none,
      // so the loop always ends.
      o += n < 1 ? 1 : n;
    }
    if (started > 0) {
      // The target is an absolute value of the running count: with 5 prefetches finished before
      // and 3 started here, `done` is due when the count reaches 8.
      preopen_target_ = started + finished_prefetches_;
      preopen_done_cb_ = std::move(done);
      return;
    }
  }
  // Nothing to fetch (an empty file, or its objects are held already): the pre-open is done.
  if (done) done();
}

int64_t PatternDetector::GetObjectSize() {
  DetectorLock lock(this);
  return object_size_;
}

// Both receivers are optional; the public constructor without time limits passes no window
// callback.
void PatternDetector::OnWindowUpdate(int index, AccessPattern pattern, int horizon) {
  if (open_file_info_ != nullptr) open_file_info_->SetAccessPattern(index, pattern, horizon);
  if (window_update_cb_) window_update_cb_(index, pattern, horizon);
}

// This and the getters below return copies in window order, so an index means the same window in
// each, as in OnWindowUpdate. Each call locks on its own, so two results may come from different
// moments.
std::vector<AccessPattern> PatternDetector::GetWindowPatterns() {
  DetectorLock lock(this);
  std::vector<AccessPattern> result;
  for (const SequentialWindow& window : sequential_windows_) result.push_back(window.pattern());
  return result;
}

std::vector<int> PatternDetector::GetWindowHorizons() {
  DetectorLock lock(this);
  std::vector<int> result;
  for (const SequentialWindow& window : sequential_windows_) {
    result.push_back(window.prefetch_horizon());
  }
  return result;
}

std::vector<std::string> PatternDetector::GetWindowNames() {
  DetectorLock lock(this);
  std::vector<std::string> result;
  for (const SequentialWindow& window : sequential_windows_) result.push_back(window.name());
  return result;
}

std::vector<std::pair<int64_t, int64_t>> PatternDetector::GetWindowBounds() {
  DetectorLock lock(this);
  std::vector<std::pair<int64_t, int64_t>> result;
  for (const SequentialWindow& window : sequential_windows_) {
    result.emplace_back(window.start(), window.end());
  }
  return result;
}

}  // namespace norvane
