#include "client/file/storage_descriptor_check.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include "client/base/exceptions.h"
#include "client/cache/object_cache_allocator.h"
#include "client/file/plain_file.h"
#include "client/log/logging.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/volume/volume_helpers.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace norvane {

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

std::string Short(const google::protobuf::Message& message) {
  return rpc::MessageToStringWithoutSecrets(message, true);
}

void CheckSegment(const std::string& global_file_id,
                  const pbrpc::FileStorageDescriptor& descriptor, const pbrpc::FileLayout& layout,
                  int index) {
  const pbrpc::Segment& entry = layout.segment(index);
  if (entry.has_on_disk_format() != entry.has_distribution()) {
    RefuseFromMetadataService(global_file_id,
                              "segment with only one of on-disk format and distribution: " +
                                  Short(entry));
  }
  if (!entry.has_on_disk_format() &&
      (!descriptor.has_on_disk_format() || !descriptor.has_distribution())) {
    RefuseFromMetadataService(global_file_id,
                              "segment without format, and no file-wide format: " + Short(entry));
  }
  const pbrpc::OnDiskFormat& format =
      entry.has_on_disk_format() ? entry.on_disk_format() : descriptor.on_disk_format();
  const pbrpc::DistributionSchema& schema =
      entry.has_distribution() ? entry.distribution() : descriptor.distribution();
  if (entry.start_offset() < 0 || entry.length() < 0) {
    RefuseFromMetadataService(global_file_id, "segment outside the file: " + Short(entry));
  }
  if (entry.length() > 0 && entry.start_offset() > kMaxInt64 - entry.length()) {
    RefuseFromMetadataService(global_file_id, "segment outside the file: " + Short(entry));
  }
  if (entry.stripe_size() == 0) {
    RefuseFromMetadataService(global_file_id, "layout segment without stripes: " + Short(entry));
  }
  if (format.object_size_bytes() <= 0 || format.block_size_bytes() <= 0) {
    RefuseFromMetadataService(global_file_id,
                              "layout segment with object or block size 0: " + Short(entry));
  }
  if (format.block_size_bytes() < kMinBlockSizeBytes) {
    RefuseFromMetadataService(global_file_id, "block size below " +
                                                  std::to_string(kMinBlockSizeBytes) + ": " +
                                                  Short(format));
  }
  if (format.object_size_bytes() % format.block_size_bytes() != 0 ||
      format.object_size_bytes() > kMaxObjectSizeBytes) {
    RefuseFromMetadataService(global_file_id,
                              "object size not a multiple of the block size or above " +
                                  std::to_string(kMaxObjectSizeBytes) + ": " + Short(format));
  }
  if (entry.length() > 0 && entry.length() % format.object_size_bytes() != 0) {
    RefuseFromMetadataService(
        global_file_id,
        "segment_length % object_size_bytes == 0 has failed for segment " + Short(entry));
  }
  if (schema.data_stripe_count() < 1 || schema.code_stripe_count() < 0 ||
      int64_t{schema.data_stripe_count()} + schema.code_stripe_count() > entry.stripe_size()) {
    RefuseFromMetadataService(global_file_id, "stripe counts of the distribution " +
                                                  Short(schema) + " do not match the segment " +
                                                  Short(entry));
  }
  if (schema.coding_method() == pbrpc::DistributionSchema::REED_SOLOMON) {
    // A coded segment sizes its coding rows, and a table of one bit per row, from its length:
    // without a length it has no rows at all.
    if (entry.length() <= 0) {
      RefuseFromMetadataService(global_file_id,
                                "erasure-coded segment without a length: " + Short(entry));
    }
    if (entry.length() / format.object_size_bytes() / schema.data_stripe_count() >
        kMaxCodingRowsPerSegment) {
      RefuseFromMetadataService(global_file_id, "erasure-coded segment of more than " +
                                                    std::to_string(kMaxCodingRowsPerSegment) +
                                                    " coding rows: " + Short(entry));
    }
    // A coding row holds one object of every stripe in the cache at once, and waits until the
    // budget has room for it: a row larger than the whole budget would wait for ever.
    const int64_t row_bytes =
        (int64_t{schema.data_stripe_count()} + schema.code_stripe_count()) *
        format.object_size_bytes();
    const int64_t budget = ObjectCacheAllocator::GetInstance()->GetTotalCacheSize();
    if (row_bytes > budget) {
      RefuseFromMetadataService(global_file_id, "erasure-coded rows of " +
                                                    std::to_string(row_bytes) +
                                                    " bytes, above the cache budget of " +
                                                    std::to_string(budget) + ": " + Short(entry));
    }
  }
  for (const pbrpc::ReplicaSet& stripe : entry.stripe()) {
    if (stripe.device_id_size() == 0) {
      RefuseFromMetadataService(global_file_id, "stripe without devices: " + Short(entry));
    }
  }
  if (EffectiveReplicationFactor(descriptor, layout, index) < 1) {
    RefuseFromMetadataService(global_file_id, "replication factor below 1: " + Short(entry));
  }
}

// The bytes a layout entry serves: an entry without a positive length covers the file from
// byte 0. REQUIRES: CheckSegment accepted the entry.
std::pair<int64_t, int64_t> ServedBytes(const pbrpc::FileStorageDescriptor& descriptor,
                                        const pbrpc::Segment& entry) {
  if (entry.length() > 0) return {entry.start_offset(), entry.start_offset() + entry.length()};
  const pbrpc::OnDiskFormat& format =
      entry.has_on_disk_format() ? entry.on_disk_format() : descriptor.on_disk_format();
  return {0, PlainFile::UnboundedSegmentLength(format.object_size_bytes())};
}

}  // namespace

void RefuseFromMetadataService(const std::string& global_file_id, const std::string& what) {
  LOG(ERROR) << "Refused metadata of file " << global_file_id << ": " << what;
  throw PosixErrorException("Invalid metadata of file " + global_file_id + ": " + what, EIO);
}

int32_t EffectiveReplicationFactor(const pbrpc::FileStorageDescriptor& descriptor,
                                   const pbrpc::FileLayout& layout, int index) {
  const pbrpc::Segment& segment = layout.segment(index);
  if (segment.replication_factor() > 0) return segment.replication_factor();
  if (descriptor.replication_factor() > 0) return descriptor.replication_factor();
  if (descriptor.distribution().coding_method() == pbrpc::DistributionSchema::REED_SOLOMON) {
    return 1;
  }
  std::vector<int32_t> counts;
  for (const pbrpc::Segment& entry : layout.segment()) {
    for (const pbrpc::ReplicaSet& stripe : entry.stripe()) {
      counts.push_back(stripe.device_id_size());
    }
  }
  if (counts.empty()) return 0;
  std::sort(counts.begin(), counts.end());
  return GetMedian(counts);
}

void CheckFileLayout(const std::string& global_file_id,
                     const pbrpc::FileStorageDescriptor& descriptor,
                     const pbrpc::FileLayout& layout) {
  if (layout.segment_size() == 0) {
    RefuseFromMetadataService(global_file_id, "layout without segments: " + Short(layout));
  }
  for (int i = 0; i < layout.segment_size(); ++i) {
    CheckSegment(global_file_id, descriptor, layout, i);
  }
  // Lookups bisect the segments by their starts, so they must follow each other.
  int64_t previous_end = 0;
  for (int i = 0; i < layout.segment_size(); ++i) {
    const auto [start, end] = ServedBytes(descriptor, layout.segment(i));
    if (i > 0 && start < previous_end) {
      RefuseFromMetadataService(global_file_id,
                                "segments out of order or overlapping: " + Short(layout));
    }
    previous_end = end;
  }
}

void CheckOpenResponse(const std::string& context_file_id, const pbrpc::openResponse& response) {
  if (!response.has_file_storage_descriptor() ||
      !response.file_storage_descriptor().has_access_capability()) {
    RefuseFromMetadataService(context_file_id,
                              "open response without storage descriptor or capability");
  }
  const pbrpc::FileStorageDescriptor& descriptor = response.file_storage_descriptor();
  const std::string& global_file_id = descriptor.access_capability().global_file_id();
  try {
    ExtractGlobalFileId(global_file_id);
  } catch (const PosixErrorException&) {
    RefuseFromMetadataService(context_file_id, "capability names no file: " + global_file_id);
  }
  if (descriptor.has_on_disk_format() != descriptor.has_distribution()) {
    RefuseFromMetadataService(global_file_id,
                              "file storage descriptor with only one of on_disk_format and "
                              "distribution: " + Short(descriptor));
  }
  CheckFileLayout(global_file_id, descriptor, descriptor.file_layout());
}

}  // namespace norvane
