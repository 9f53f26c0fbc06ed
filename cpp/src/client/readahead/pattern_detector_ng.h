// PatternDetectorNg: the stream-based access-pattern detector of one open file. Every file
// handle (the artificial user, identified by the handle's address) gets its own read streams and
// its own write streams, each a SequentialStream that classifies its accesses and computes its
// prefetches; besides, one short history of the file's writes and syncs tells whether writes are
// regularly followed by syncs. All tunables come from the process-wide configuration.
//
// Thread-safety: internally synchronized; safe from many threads. read_streams_mutex_ serialises
// reads, write_streams_mutex_ the writes' stream work, write_sync_mutex_ the write/sync history;
// no operation holds two of them at once.

#ifndef NORVANE_READAHEAD_PATTERN_DETECTOR_NG_H_
#define NORVANE_READAHEAD_PATTERN_DETECTOR_NG_H_

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/base/format.h"
#include "client/base/range.h"
#include "client/cache/prefetch_operation.h"
#include "client/oft/pattern_detector_status.h"
#include "client/readahead/moving_average.h"
#include "client/readahead/pattern_detector_ng_config.h"
#include "client/readahead/sequential_stream.h"
#include "client/sync/mutex.h"

namespace norvane {

class PatternDetectorNg : public PatternDetectorStatus {
 public:
  struct ReadOperationResult {
    // Empty when there is nothing to prefetch.
    PrefetchOperation::Range prefetch;
    AccessPattern access_pattern = AccessPattern::Undecided;
  };

  // `config` must outlive the detector (the process-wide configuration does).
  explicit PatternDetectorNg(const PatternDetectorNgConfig& config);
  PatternDetectorNg(const PatternDetectorNg&) = delete;
  PatternDetectorNg& operator=(const PatternDetectorNg&) = delete;

  // A size below 0 is no size (a broken report): the last size set stays.
  void SetFileSize(int64_t size);
  // Adopted by the next read's stream; replaces (and releases) an operation not yet adopted.
  void SetPreopenPrefetch(std::shared_ptr<PrefetchOperation> operation)
      EXCLUDES(read_streams_mutex_);
  // `latency` becomes ready with the read's latency in nanoseconds.
  // REQUIRES: SetFileSize was called (fatal otherwise).
  ReadOperationResult RecordReadOperation(uint64_t artificial_user_id, const Range& range,
                                          std::future<int64_t> latency)
      EXCLUDES(read_streams_mutex_);
  // `direct`: the write bypasses the object cache; it counts in the history only.
  AccessPattern RecordWriteOperation(uint64_t artificial_user_id, const Range& range, bool direct)
      EXCLUDES(write_sync_mutex_, write_streams_mutex_);
  void RecordSyncOperation() EXCLUDES(write_sync_mutex_);
  // 0 undecided, 1 unsynced, 2 interleaved.
  int32_t GetWriteSyncInterleavePattern() EXCLUDES(write_sync_mutex_);
  // Drops the streams of the closing handle (nothing while all handles share id 0).
  void ForgetFileHandle(const void* file_handle)
      EXCLUDES(read_streams_mutex_, write_streams_mutex_);
  // An object, or null when there is nothing to show.
  nlohmann::json ToJson() override
      EXCLUDES(write_sync_mutex_, read_streams_mutex_, write_streams_mutex_);

  // The artificial user id of a file handle.
  static uint64_t ArtificialUserId(const void* file_handle) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(file_handle));
  }

  // Set once by the owner before use; only used in the eviction assertion.
  std::string name_;

 private:
  using StreamMap = std::unordered_map<uint64_t, std::vector<SequentialStream>>;

  // REQUIRES: the caller holds the map's mutex.
  SequentialStream* GetOrCreateStream(StreamMap* map, uint64_t id, const Range& range);
  const char* WriteSyncText(int64_t average, int64_t count) const;

  const PatternDetectorNgConfig& config_;
  Mutex read_streams_mutex_;
  StreamMap read_streams_ GUARDED_BY(read_streams_mutex_);
  Mutex write_streams_mutex_;
  StreamMap write_streams_ GUARDED_BY(write_streams_mutex_);
  std::atomic<int64_t> file_size_{-1};
  Mutex write_sync_mutex_;
  MovingAverage<int32_t> write_sync_history_ GUARDED_BY(write_sync_mutex_);
  std::shared_ptr<PrefetchOperation> preopen_prefetch_ GUARDED_BY(read_streams_mutex_);
};

// Higher scores are evicted sooner.
int32_t AccessPatternToEvictScore(AccessPattern pattern);

}  // namespace norvane

#endif  // NORVANE_READAHEAD_PATTERN_DETECTOR_NG_H_
