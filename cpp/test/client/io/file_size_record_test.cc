/*
 * Checks how file size records and storage write responses are ranked and how they are converted
 * into each other, along with records made from a stat or an open response. Ranking goes by epoch,
 * then size, then allocations, and the last step tells only whether the first argument brings
 * something different, so it is not symmetric. Conversions are checked for field presence as well
 * as values, because unset and 0 are distinct here. The tests share helpers but no state.
 */
#include "client/io/file_size_record.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace norvane {
namespace {

using pbrpc::AllocatedSizeRecord;
using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;

// Filled by position, and the last two fields have the same type, so swapping them would still
// compile: {HDD, 100, 90} means 100 bytes allocated and 90 physical.
struct Allocation {
  pbrpc::DeviceClass device_class;
  int64_t allocated;
  int64_t physical;
};

// Sets epoch and size even when they are 0, so Record(0, 0) has both fields present, unlike a
// default FileSizeRecord. Without allocations the list stays empty.
FileSizeRecord Record(int64_t epoch, int64_t size, std::vector<Allocation> allocations = {}) {
  FileSizeRecord record;
  record.set_truncate_epoch(epoch);
  record.set_logical_size_in_bytes(size);
  for (const Allocation& a : allocations) {
    AllocatedSizeRecord* element = record.add_allocated_size_record();
    element->set_device_class(a.device_class);
    element->set_allocated_size_in_bytes(a.allocated);
    element->set_physical_size_in_bytes(a.physical);
  }
  return record;
}

// With equal epoch and size the result is 1 or 0, not -1. If `a` has allocations that differ from
// those of `b`, it is 1 even when `a` has fewer elements or smaller values: HDD 99 against HDD 100
// gives 1, as does one element against two. Swapping two differing non-empty lists can thus give 1
// both ways, so the function cannot serve as a sort order.
TEST(CompareFileSizeRecordsTest, EpochThenSizeThenAllocatedSizes) {
  // An empty optional stands for a null argument, which is not the same as a record with absent
  // fields: null ranks below a record of zeros, while absent fields tie with it.
  struct Case {
    const char* name;
    std::optional<FileSizeRecord> a;
    std::optional<FileSizeRecord> b;
    int expected;
  };
  // The reference for the last rows, which change one value at a time: SSD for HDD, 99 for 100, 91
  // for 90.
  const Allocation hdd{pbrpc::HDD, 100, 90};
  const Case cases[] = {
      {"both null", std::nullopt, std::nullopt, 0},
      {"only a", Record(0, 0), std::nullopt, 1},
      {"only b", std::nullopt, Record(0, 0), -1},
      {"higher epoch wins over any size", Record(5, 0), Record(4, 1000000000), 1},
      {"lower epoch loses to any size", Record(4, 1000000000), Record(5, 0), -1},
      {"same epoch, larger size", Record(3, 11), Record(3, 10), 1},
      {"same epoch, smaller size", Record(3, 10), Record(3, 11), -1},
      {"absent fields count as 0", FileSizeRecord(), Record(0, 0), 0},
      {"equal without allocations", Record(3, 10), Record(3, 10), 0},
      {"a without allocations brings nothing", Record(3, 10), Record(3, 10, {hdd}), 0},
      {"a with allocations, b without", Record(3, 10, {hdd}), Record(3, 10), 1},
      {"equal allocations", Record(3, 10, {hdd}), Record(3, 10, {hdd}), 0},
      {"more elements", Record(3, 10, {hdd, {pbrpc::SSD, 1, 1}}), Record(3, 10, {hdd}), 1},
      {"fewer elements", Record(3, 10, {hdd}), Record(3, 10, {hdd, {pbrpc::SSD, 1, 1}}), 1},
      {"other device class", Record(3, 10, {{pbrpc::SSD, 100, 90}}), Record(3, 10, {hdd}), 1},
      {"other allocated size", Record(3, 10, {{pbrpc::HDD, 99, 90}}), Record(3, 10, {hdd}), 1},
      {"other physical size", Record(3, 10, {{pbrpc::HDD, 100, 91}}), Record(3, 10, {hdd}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `&*c.a` points at the record inside the table, so the pointer stays valid for the whole
    // call.
    EXPECT_EQ(CompareFileSizeRecords(c.a ? &*c.a : nullptr, c.b ? &*c.b : nullptr), c.expected);
  }
}

// The check is one-sided: an empty first list gives false even if the second is filled, while a
// filled first list against an empty one gives true.
TEST(CompareFileSizeRecordsTest, AllocationPartAloneIgnoresEpochAndSize) {
  const Allocation hdd{pbrpc::HDD, 100, 90};
  // Sizes and epochs differ on purpose: only the allocation lists count.
  EXPECT_FALSE(AllocatedSizeRecordsDiffer(Record(1, 5), Record(9, 50, {hdd})));
  EXPECT_FALSE(AllocatedSizeRecordsDiffer(Record(1, 5, {hdd}), Record(9, 50, {hdd})));
  EXPECT_TRUE(AllocatedSizeRecordsDiffer(Record(1, 5, {hdd}), Record(9, 50)));
  // A difference in physical size alone, 91 against 90, is enough.
  EXPECT_TRUE(AllocatedSizeRecordsDiffer(Record(1, 5, {{pbrpc::HDD, 100, 91}}), Record(1, 5, {hdd})));
}

TEST(CompareOsdWriteResponsesTest, EpochThenSizeThenAllocatedBytes) {
  // Leaves the allocated size unset for nullopt, so that a response without it is not mistaken for
  // one that reports 0.
  auto answer = [](int64_t epoch, int64_t size, std::optional<int64_t> allocated) {
    pbrpc::OSDWriteResponse response;
    response.set_truncate_epoch(epoch);
    response.set_size_in_bytes(size);
    if (allocated) response.set_allocated_size_in_bytes(*allocated);
    return response;
  };
  const pbrpc::OSDWriteResponse small_new_epoch = answer(2, 10, std::nullopt);
  const pbrpc::OSDWriteResponse large_old_epoch = answer(1, 1000, std::nullopt);
  const pbrpc::OSDWriteResponse with_allocation = answer(1, 1000, 4096);
  EXPECT_EQ(CompareOsdWriteResponses(nullptr, nullptr), 0);
  EXPECT_EQ(CompareOsdWriteResponses(&small_new_epoch, nullptr), 1);
  EXPECT_EQ(CompareOsdWriteResponses(nullptr, &small_new_epoch), -1);
  // Epoch 2 with 10 bytes beats epoch 1 with 1000. Size counts only within one epoch, so a small
  // size from a newer epoch is not lost to a larger, older one.
  EXPECT_EQ(CompareOsdWriteResponses(&small_new_epoch, &large_old_epoch), 1);
  EXPECT_EQ(CompareOsdWriteResponses(&large_old_epoch, &small_new_epoch), -1);
  // 4096 against an unset value gives 1, and the swapped call below gives 0 rather than -1, the
  // same one-sided rule as for records.
  EXPECT_EQ(CompareOsdWriteResponses(&with_allocation, &large_old_epoch), 1);
  EXPECT_EQ(CompareOsdWriteResponses(&large_old_epoch, &with_allocation), 0);
  EXPECT_EQ(CompareOsdWriteResponses(&with_allocation, &with_allocation), 0);
}

TEST(FileSizeRecordConversionTest, FromStorageAnswerKeepsPresence) {
  pbrpc::OSDWriteResponse empty;
  // An empty response must yield no allocation element at all, since even an element without
  // values would make the list non-empty.
  const FileSizeRecord none = FileSizeRecordFromOsdWriteResponse(empty);
  EXPECT_FALSE(none.has_logical_size_in_bytes());
  EXPECT_FALSE(none.has_truncate_epoch());
  EXPECT_EQ(none.allocated_size_record_size(), 0);

  pbrpc::OSDWriteResponse full;
  full.set_size_in_bytes(4096);
  full.set_truncate_epoch(2);
  full.set_allocated_size_in_bytes(8192);
  full.set_device_class(pbrpc::NVME);
  const FileSizeRecord record = FileSizeRecordFromOsdWriteResponse(full);
  EXPECT_EQ(record.logical_size_in_bytes(), 4096);
  EXPECT_EQ(record.truncate_epoch(), 2);
  ASSERT_EQ(record.allocated_size_record_size(), 1);
  EXPECT_EQ(record.allocated_size_record(0).device_class(), pbrpc::NVME);
  EXPECT_EQ(record.allocated_size_record(0).allocated_size_in_bytes(), 8192);
  // The response was given an allocated size and a class but no physical size, which stays unset
  // instead of looking like a measured 0.
  EXPECT_FALSE(record.allocated_size_record(0).has_physical_size_in_bytes());
}

TEST(FileSizeRecordConversionTest, ToStorageAnswerSumsAllocatedSizes) {
  // 10 + 32 = 42, and the physical sizes of 1 do not enter the sum. The total spans HDD and SSD,
  // so no single device class is reported.
  const pbrpc::OSDWriteResponse summed = FileSizeRecordToOsdWriteResponse(
      Record(7, 100, {{pbrpc::HDD, 10, 1}, {pbrpc::SSD, 32, 1}}));
  EXPECT_EQ(summed.size_in_bytes(), 100);
  EXPECT_EQ(summed.truncate_epoch(), 7);
  EXPECT_EQ(summed.allocated_size_in_bytes(), 42);
  EXPECT_FALSE(summed.has_device_class());

  // A sum of 0 is left out, as are absent size and epoch.
  FileSizeRecord zero;
  // The list has an element here, but its 0 bytes add nothing: the sum decides whether the field
  // is set, not the number of elements.
  zero.add_allocated_size_record()->set_allocated_size_in_bytes(0);
  const pbrpc::OSDWriteResponse bare = FileSizeRecordToOsdWriteResponse(zero);
  EXPECT_FALSE(bare.has_size_in_bytes());
  EXPECT_FALSE(bare.has_truncate_epoch());
  EXPECT_FALSE(bare.has_allocated_size_in_bytes());

  // Values of a storage service that overflow the sum saturate instead of wrapping.
  const pbrpc::OSDWriteResponse huge = FileSizeRecordToOsdWriteResponse(
      Record(1, 1, {{pbrpc::HDD, INT64_MAX, 0}, {pbrpc::SSD, INT64_MAX, 0}}));
  // Adding INT64_MAX twice in plain signed arithmetic would overflow, which is undefined behavior
  // in C++, so the sum has to be capped before that happens.
  EXPECT_EQ(huge.allocated_size_in_bytes(), INT64_MAX);
}

TEST(FileSizeRecordConversionTest, FromStatAndOpenState) {
  // A default stat yields size and epoch as present zeros, whereas the conversion from a storage
  // response leaves absent fields absent.
  const FileSizeRecord empty = FileSizeRecordFromStat(pbrpc::Stat());
  EXPECT_TRUE(empty.has_logical_size_in_bytes());
  EXPECT_TRUE(empty.has_truncate_epoch());
  EXPECT_EQ(empty.logical_size_in_bytes(), 0);
  EXPECT_EQ(empty.truncate_epoch(), 0);

  pbrpc::openResponse open;
  open.mutable_stat()->mutable_posix_attrs()->set_size(12345);
  open.mutable_stat()->mutable_system_attrs()->set_truncate_epoch(9);
  // Points into `open`, which owns the element and must live until the last comparison reads it
  // again.
  AllocatedSizeRecord* allocated = open.add_allocated_size_record();
  allocated->set_device_class(pbrpc::SSD);
  allocated->set_allocated_size_in_bytes(16384);
  allocated->set_physical_size_in_bytes(20000);

  // Allocations sit on the open response beside the stat, so a record made from the stat alone has
  // none.
  const FileSizeRecord from_stat = FileSizeRecordFromStat(open.stat());
  EXPECT_EQ(from_stat.logical_size_in_bytes(), 12345);
  EXPECT_EQ(from_stat.truncate_epoch(), 9);
  EXPECT_EQ(from_stat.allocated_size_record_size(), 0);

  const FileSizeRecord from_open = FileSizeRecordFromOpenState(open);
  EXPECT_EQ(from_open.logical_size_in_bytes(), 12345);
  EXPECT_EQ(from_open.truncate_epoch(), 9);
  ASSERT_EQ(from_open.allocated_size_record_size(), 1);
  // Comparing serialized bytes covers class, allocated size and physical size at once, so a
  // physical size dropped on the way would show here.
  EXPECT_EQ(from_open.allocated_size_record(0).SerializeAsString(),
            allocated->SerializeAsString());
}

}  // namespace
}  // namespace norvane
