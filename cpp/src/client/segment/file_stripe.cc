/*
 * Binds one stripe of a segment to its base file and object cache and converts sizes between the
 * two coordinate systems. The constructor registers the stripe as the cache's size sink, so a size
 * record comes up from the cache, is converted by GetSegmentSize if the stripe holds data, and
 * goes on to the parent. GetStripeSize is the way down: the segment's size gives the size this
 * stripe should have.
 */
#include "client/segment/file_stripe.h"

#include <utility>

#include "client/cache/object_cache_io.h"
#include "client/log/logging.h"
#include "client/segment/base_file.h"
#include "metadata/MRCHIGHLEVEL.pb.h"

namespace norvane {

FileStripe::FileStripe(int32_t stripe_no, int64_t data_stripe_count, int64_t stripe_unit,
                       std::unique_ptr<BaseFile> base_file, FileSizeSinkWithSource* parent,
                       SizeRecordCallback size_record_cb, ObjectCallback object_cb,
                       PagecacheStoreCallback pagecache_store_cb)
    : stripe_no_(stripe_no),
      data_stripe_count_(data_stripe_count),
      stripe_unit_(stripe_unit),
      base_file_(std::move(base_file)),
      parent_(parent),
      object_cb_(std::move(object_cb)),
      is_coding_stripe_(stripe_no >= data_stripe_count) {
  CHECK(data_stripe_count_ > 0) << "data_stripe_count_ > 0";
  CHECK(stripe_unit_ > 0) << "stripe_unit_ > 0";
  // A stripe without a base file has no cache, so the GetObjectCacheIO accessors must not be
  // called on it.
  if (base_file_ == nullptr) return;
  auto store = [cb = std::move(pagecache_store_cb)](int64_t object_no, const char* data,
                                                    const Range& range) {
    // Checked only when data arrives, so an empty callback is accepted at construction.
    CHECK(cb) << "pagecache_store_cb";
    cb(object_no, data, range);
  };
  BaseFile::ObjectCallback bound_object_cb;
  // Stays empty when there is no listener, so ReportObject never runs with an empty object_cb_.
  if (object_cb_) bound_object_cb = [this](int64_t value) { ReportObject(value); };
  // A throwing constructor does not run the destructor; the unique pointer deletes the base file
  // on the way out all the same.
  base_file_->CreateObjectCacheIO(this, std::move(size_record_cb), std::move(bound_object_cb),
                                  std::move(store));
}

FileStripe::~FileStripe() = default;

void FileStripe::ReportObject(int64_t value) { object_cb_(stripe_no_, value); }

void FileStripe::MarkModified() { parent_->MarkModified(); }

void FileStripe::HandleNewFileSizeRecord(const FileSizeRecord& record) {
  if (is_coding_stripe_) {
    parent_->HandleNewCodingStripeFileSizeRecord(stripe_no_, record);
    return;
  }
  // Only the logical size is converted; the record's other fields go up unchanged.
  FileSizeRecord copy = record;
  copy.set_logical_size_in_bytes(GetSegmentSize(record.logical_size_in_bytes()));
  parent_->HandleNewFileSizeRecord(stripe_no_, copy);
}

ObjectCacheIO* FileStripe::GetObjectCacheIO() const { return base_file_->GetObjectCacheIO(); }

std::shared_ptr<ObjectCacheIO> FileStripe::GetObjectCacheIOShared() const {
  return base_file_->GetObjectCacheIOShared();
}

std::weak_ptr<ObjectCacheIO> FileStripe::GetObjectCacheIOWeak() const {
  return base_file_->GetObjectCacheIOWeak();
}

int64_t FileStripe::GetSegmentSize(int64_t stripe_size) const {
  CHECK(!is_coding_stripe_) << "!is_coding_stripe_";
  if (stripe_size < 1) return 0;
  int64_t chunk_in_stripe = stripe_size / stripe_unit_;
  int64_t rest = stripe_size % stripe_unit_;
  // A full last unit belongs to the chunk before. With 3 data stripes and units of 4, stripe 1 at
  // 8 bytes gives chunk 1 and rest 4, so (1 * 3 + 1) * 4 + 4 = 20; without this step it would be
  // 28.
  if (rest == 0) {
    CHECK(chunk_in_stripe > 0) << "chunk_in_stripe > 0";
    --chunk_in_stripe;
    rest = stripe_unit_;
  }
  return (chunk_in_stripe * data_stripe_count_ + stripe_no_) * stripe_unit_ + rest;
}

// With 3 data stripes and units of 4, 18 bytes end 2 bytes into unit 4, on stripe 1 in row 1.
// Stripes 0, 1 and 2 then hold 8, 6 and 4 bytes.
int64_t FileStripe::GetStripeSize(int64_t segment_size) const {
  if (segment_size <= 0) return 0;
  const int64_t unit = segment_size / stripe_unit_;
  const int64_t base = (unit / data_stripe_count_) * stripe_unit_;
  // A partly filled row still needs a whole coding unit: 18 bytes give 8 here, 12 bytes give 4.
  if (is_coding_stripe_) {
    return segment_size % (stripe_unit_ * data_stripe_count_) != 0 ? base + stripe_unit_ : base;
  }
  const int64_t last = unit % data_stripe_count_;
  if (stripe_no_ == last) return base + segment_size % stripe_unit_;
  return stripe_no_ < last ? base + stripe_unit_ : base;
}

}  // namespace norvane
