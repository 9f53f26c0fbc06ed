// FileStripe: the segment-side record of one stripe of a segment. It owns the stripe's BaseFile
// (and through it the stripe's object cache), converts sizes between stripe and segment
// coordinates, and passes the stripe's size records and modification notices up to its segment.
//
// Stripe layout: with D data stripes and units of U bytes, segment unit u lies on data stripe
// u mod D as that stripe's unit u div D. Data stripes come first, numbered from 0; coding stripes
// follow and hold one unit for every row that holds any data.
//
// Thread-safety: immutable after construction; records arrive on storage-I/O threads and are
// passed on without a lock (the segment serialises what it keeps).

#ifndef NORVANE_SEGMENT_FILE_STRIPE_H_
#define NORVANE_SEGMENT_FILE_STRIPE_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "client/base/range.h"
#include "client/io/file_size_sink.h"

namespace norvane {

class BaseFile;
class ObjectCacheIO;

class FileStripe : public FileSizeSink {
 public:
  using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;
  using SizeRecordCallback = std::function<void(const FileSizeRecord&)>;
  // (stripe number, value): told of every object an eviction dropped.
  using ObjectCallback = std::function<void(int32_t, int64_t)>;
  using PagecacheStoreCallback =
      std::function<void(int64_t object_no, const char* data, const Range& range)>;

  // Stores the fields; with a base file, builds its object cache with this stripe as size sink.
  // Should that throw, the base file is deleted before the exception leaves.
  // REQUIRES: data_stripe_count > 0, stripe_unit > 0; `parent` outlives the stripe.
  FileStripe(int32_t stripe_no, int64_t data_stripe_count, int64_t stripe_unit,
             std::unique_ptr<BaseFile> base_file, FileSizeSinkWithSource* parent,
             SizeRecordCallback size_record_cb, ObjectCallback object_cb,
             PagecacheStoreCallback pagecache_store_cb);
  ~FileStripe() override;
  FileStripe(const FileStripe&) = delete;
  FileStripe& operator=(const FileStripe&) = delete;

  void MarkModified() override;
  // A record in stripe coordinates from the stripe's cache: a data stripe converts its size to
  // segment coordinates and reports it with its number as source; a coding stripe passes it
  // unchanged through the coding-stripe entry.
  void HandleNewFileSizeRecord(const FileSizeRecord& record) override;
  virtual BaseFile* GetBaseFile() const { return base_file_.get(); }

  ObjectCacheIO* GetObjectCacheIO() const;
  std::shared_ptr<ObjectCacheIO> GetObjectCacheIOShared() const;
  std::weak_ptr<ObjectCacheIO> GetObjectCacheIOWeak() const;

  // The segment size at which this data stripe's last byte is the segment's last byte.
  // REQUIRES: a data stripe (fatal "!is_coding_stripe_").
  int64_t GetSegmentSize(int64_t stripe_size) const;
  // This stripe's size for a segment of `segment_size` bytes.
  int64_t GetStripeSize(int64_t segment_size) const;

  int32_t stripe_no() const { return stripe_no_; }
  bool is_coding_stripe() const { return is_coding_stripe_; }

 private:
  void ReportObject(int64_t value);

  const int32_t stripe_no_;
  const int64_t data_stripe_count_;
  const int64_t stripe_unit_;
  std::unique_ptr<BaseFile> base_file_;
  FileSizeSinkWithSource* const parent_;
  const ObjectCallback object_cb_;
  const bool is_coding_stripe_;
};

}  // namespace norvane

#endif  // NORVANE_SEGMENT_FILE_STRIPE_H_
