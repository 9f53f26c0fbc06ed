/*
 * Ranks file-size records and storage size answers, and converts between them and the metadata
 * messages. Both rankings go by truncate epoch, then size, and use allocation only as a
 * tie-breaker. The conversions from and to storage answers keep an absent size or epoch absent,
 * while those from metadata set both fields unconditionally. Nothing here keeps state.
 */
#include "client/io/file_size_record.h"

#include <cstdint>

#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace norvane {

using pbrpc::AllocatedSizeRecord;
using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;

namespace {

bool SameAllocation(const AllocatedSizeRecord& a, const AllocatedSizeRecord& b) {
  return a.device_class() == b.device_class() &&
         a.allocated_size_in_bytes() == b.allocated_size_in_bytes() &&
         a.physical_size_in_bytes() == b.physical_size_in_bytes();
}

}  // namespace

// The epoch comes first because a truncation makes a file smaller: epoch 2 with size 0 beats epoch
// 1 with size 4096. The result is not antisymmetric: for two records that differ only in non-empty
// allocation lists, both argument orders give 1, so this cannot serve as a sort order.
int CompareFileSizeRecords(const FileSizeRecord* a, const FileSizeRecord* b) {
  if (a == nullptr || b == nullptr) {
    if (a == b) return 0;
    return a != nullptr ? 1 : -1;
  }
  if (a->truncate_epoch() != b->truncate_epoch()) {
    return a->truncate_epoch() > b->truncate_epoch() ? 1 : -1;
  }
  if (a->logical_size_in_bytes() != b->logical_size_in_bytes()) {
    return a->logical_size_in_bytes() > b->logical_size_in_bytes() ? 1 : -1;
  }
  // Same size in the same epoch: only allocation news can make `a` worth taking.
  return AllocatedSizeRecordsDiffer(*a, *b) ? 1 : 0;
}

bool AllocatedSizeRecordsDiffer(const FileSizeRecord& a, const FileSizeRecord& b) {
  // A record without allocated sizes brings no news.
  const int count = a.allocated_size_record_size();
  if (count == 0) return false;
  if (count != b.allocated_size_record_size()) return true;
  // Elements are compared by position, so the same allocations listed in another order count as
  // different.
  for (int i = 0; i < count; ++i) {
    if (!SameAllocation(a.allocated_size_record(i), b.allocated_size_record(i))) return true;
  }
  return false;
}

int CompareOsdWriteResponses(const pbrpc::OSDWriteResponse* a, const pbrpc::OSDWriteResponse* b) {
  if (a == nullptr || b == nullptr) {
    if (a == b) return 0;
    return a != nullptr ? 1 : -1;
  }
  if (a->truncate_epoch() != b->truncate_epoch()) {
    return a->truncate_epoch() > b->truncate_epoch() ? 1 : -1;
  }
  if (a->size_in_bytes() != b->size_in_bytes()) {
    return a->size_in_bytes() > b->size_in_bytes() ? 1 : -1;
  }
  // An absent value reads as 0, so an explicit 0 in `a` against none in `b` is no news and yields
  // 0.
  return a->has_allocated_size_in_bytes() &&
                 a->allocated_size_in_bytes() != b->allocated_size_in_bytes()
             ? 1
             : 0;
}

FileSizeRecord FileSizeRecordFromOsdWriteResponse(const pbrpc::OSDWriteResponse& response) {
  FileSizeRecord record;
  if (response.has_size_in_bytes()) record.set_logical_size_in_bytes(response.size_in_bytes());
  if (response.has_truncate_epoch()) record.set_truncate_epoch(response.truncate_epoch());
  if (response.has_allocated_size_in_bytes()) {
    AllocatedSizeRecord* allocated = record.add_allocated_size_record();
    allocated->set_device_class(response.device_class());
    allocated->set_allocated_size_in_bytes(response.allocated_size_in_bytes());
  }
  return record;
}

// Physical sizes and the split by device class are lost: elements of 100 and 50 allocated bytes
// become a single 150.
pbrpc::OSDWriteResponse FileSizeRecordToOsdWriteResponse(const FileSizeRecord& record) {
  pbrpc::OSDWriteResponse response;
  if (record.has_logical_size_in_bytes()) {
    response.set_size_in_bytes(record.logical_size_in_bytes());
  }
  if (record.has_truncate_epoch()) response.set_truncate_epoch(record.truncate_epoch());
  // The elements come from storage services; a sum beyond the range of the field saturates.
  int64_t allocated = 0;
  for (const AllocatedSizeRecord& element : record.allocated_size_record()) {
    // On overflow the builtin has already stored the wrapped sum, so it must be replaced. The sum
    // can pass the upper bound only by adding a positive element and the lower one only by a
    // negative element, so the element's sign picks the bound.
    if (__builtin_add_overflow(allocated, element.allocated_size_in_bytes(), &allocated)) {
      allocated = element.allocated_size_in_bytes() > 0 ? INT64_MAX : INT64_MIN;
    }
  }
  // A zero sum stays absent, which CompareOsdWriteResponses treats as no allocation news.
  if (allocated > 0) response.set_allocated_size_in_bytes(allocated);
  return response;
}

FileSizeRecord FileSizeRecordFromStat(const pbrpc::Stat& stat) {
  FileSizeRecord record;
  record.set_logical_size_in_bytes(stat.posix_attrs().size());
  record.set_truncate_epoch(stat.system_attrs().truncate_epoch());
  return record;
}

FileSizeRecord FileSizeRecordFromOpenState(const pbrpc::openResponse& open_response) {
  FileSizeRecord record = FileSizeRecordFromStat(open_response.stat());
  record.mutable_allocated_size_record()->CopyFrom(open_response.allocated_size_record());
  return record;
}

}  // namespace norvane
