// StripedSegment: the segment object of a segment without erasure coding. Its data lies on one
// stripe whose storage file the storage service replicates, or RAID-0 style on several stripes.
// It adds the read, write, prefetch, sync, flush and truncate paths, size initialisation at open
// and the segment's status; the erasure-coding maintenance operations are refused.
//
// Thread-safety: as BaseSegment.

#ifndef NORVANE_SEGMENT_STRIPED_SEGMENT_H_
#define NORVANE_SEGMENT_STRIPED_SEGMENT_H_

#include <cstdint>
#include <functional>
#include <string>

#include "client/segment/base_segment.h"

namespace norvane {

class AsyncIoResponseCollector;
class ObjectCacheIO;

class StripedSegment : public BaseSegment {
 public:
  // (segment object number): a prefetched object left a stripe cache.
  using ObjectEvictedCallback = std::function<void(int64_t)>;
  // (segment object number, data, range): read data for the caller's page cache.
  using PagecacheStoreCallback = std::function<void(int64_t, const char*, const Range&)>;

  // `start_offset` and `length` are the layout segment's fields as they are (length 0 when the
  // layout gives none). `object_evicted_cb` may be empty.
  StripedSegment(const BaseFileFactory& factory, const std::string& global_file_id,
                 int64_t start_offset, int64_t length, int64_t object_size, int32_t block_size,
                 int32_t replication_factor, const pbrpc::DistributionSchema& schema,
                 bool writeable, ObjectEvictedCallback object_evicted_cb,
                 PagecacheStoreCallback pagecache_store_cb);
  ~StripedSegment() override;

  int64_t Read(int64_t b, int64_t begin, int64_t size, ReadResultView* destination, bool direct,
               IoCallback completion, AccessPattern pattern) override;
  void Write(int64_t b, int64_t begin, int64_t size, const char* data, bool synchronous,
             bool direct, IoCallback completion, bool deallocate, AccessPattern pattern) override;
  int32_t Prefetch(int64_t b, IoCallback completion) override;
  void PrefetchRange(PrefetchOperation::Range range) override;
  void Sync() override;
  void Flush() override;
  // The stripe that holds the new last byte first, on the calling thread; then the others in
  // parallel. A failure of the first stripe leaves the others untouched.
  void Truncate(int64_t new_size, int64_t truncate_epoch) override;
  void InitializeFileSize(int64_t expected_size, int64_t expected_epoch, bool fix, bool* wrong,
                          bool* second) override;
  void UpdateFileSizeFromStorage() override;
  std::string GetHealth() override { return "N/A"; }
  nlohmann::json ToJson() override;
  Range GetBlockAlignedRange(int64_t offset, int64_t length) override;
  bool IsErasureCoded() override { return false; }
  void ValidateFileSize() override {}

 private:
  // The joiner of an operation's pieces, reading short reads against the segment's size; null
  // without a completion.
  AsyncIoResponseCollector* MakeCollector(IoCallback completion);
  // Splits bytes [begin, begin + size) of segment object `b` into its pieces on the stripe objects
  // and runs `piece(stripe, range, done)` on each in order (`done`: the bytes before the piece).
  // The collector, where there is one, then expects as many responses as pieces ran; when a piece
  // throws, as many as ran before it (the failed one never reports), and the throw goes on.
  template <typename Piece>
  void ForEachPiece(int64_t b, int64_t begin, int64_t size, AsyncIoResponseCollector* collector,
                    Piece&& piece);
  // Runs `operation` on every stripe's cache as tasks named `task_name`; throws the first failure
  // once all have ended.
  void RunOnAllStripes(const char* task_name, const std::function<void(ObjectCacheIO*)>& operation);
};

}  // namespace norvane

#endif  // NORVANE_SEGMENT_STRIPED_SEGMENT_H_
