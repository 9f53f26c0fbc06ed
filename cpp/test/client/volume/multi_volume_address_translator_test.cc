// The inode partitions: dimensions, encoding with the shortage and error counters, decoding of
// numbers that come from NFS clients (free partitions and numbers beyond the table are stale),
// registration order, replaced volumes, a full table, and the populated mark.

#include "client/volume/multi_volume_address_translator.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "registry/DIRVOLUMES.pb.h"
#include "test/client/log/logged_messages.h"

namespace norvane {
namespace {

// Runs the translator through the full 64-bit number space and checks both directions: volume key
// and local id to one global number, and that number back to name, version and local id. Each test
// builds its own translator, so partition numbers start at 0 again and follow from the order of
// the UpdateVolumeMapping calls in that test. The expected numbers are written as partition times
// kPartitionSize plus local id. The shortage and error counters are shared by the whole process,
// so they are read before and after a call and compared as differences.
constexpr uint64_t kMaxAddress = ~uint64_t{0};
constexpr uint64_t kPartitions = 65536;
// This is 2^48 - 1. 65536 partitions of it end at 2^64 - 65536, so a few numbers at the top of the
// range belong to no partition.
constexpr uint64_t kPartitionSize = 281474976710655ULL;

// Gives the first value of a metric as a number, or -1 when the name is not registered or has no
// value. A missing counter yields -1 both before and after a call, so the difference is 0 and the
// cases that expect 1 fail.
int64_t Counter(const std::string& name) {
  auto metrics = MetricRegistry::GetInstance()->GetMetrics();
  auto it = metrics.find(name);
  if (it == metrics.end()) return -1;
  const auto values = it->second->ToKeyValue();
  return values.empty() ? -1 : std::stoll(values[0].second);
}

int64_t Shortages() {
  return Counter("/lowlevel/address_translation/address_shortage");
}
int64_t Errors() {
  return Counter("/lowlevel/address_translation/translation_error");
}

// The errno of the PosixErrorException that `f` throws; 0 when it throws nothing.
template <typename F>
int ErrnoOf(F f) {
  // Exceptions of other types pass through to the test, so a wrong exception type is not mistaken
  // for an errno.
  try {
    f();
  } catch (const PosixErrorException& e) {
    return e.GetErrno();
  }
  return 0;
}

TEST(MultiVolumeAddressTranslatorTest, StandardDimensionsGiveTheSamePartitionSize) {
  // (2^64 - 1) / 65536 and (2^64 - 2) / 65536 both round down to 2^48 - 1, so one reserved address
  // does not change the size.
  for (int reserved : {0, 1}) {
    MultiVolumeAddressTranslator translator(kMaxAddress, kPartitions, reserved);
    EXPECT_EQ(translator.partition_size(), kPartitionSize) << reserved;
  }
}

TEST(MultiVolumeAddressTranslatorTest, EncodesAndDecodesInRegistrationOrder) {
  MultiVolumeAddressTranslator translator(kMaxAddress, kPartitions, 0);
  for (const char* name : {"a", "b", "c", "d"}) {
    translator.UpdateVolumeMapping(name, std::string("uuid-") + name, 0);
  }
  // "d" is the fourth key and so has partition 3: 3 * 281474976710655 + 5 = 844424930131970.
  const global_ino_t global = translator.GetGlobalAddress("d", 0, file_id_t(5));
  EXPECT_EQ(global.get(), 3 * kPartitionSize + 5);

  std::string name;
  int64_t version = -1;
  file_id_t local;
  translator.GetPartitionedAddress(global, &name, &version, &local);
  EXPECT_EQ(name, "d");
  EXPECT_EQ(version, 0);
  EXPECT_EQ(local, file_id_t(5));

  // A local id from a directory of "d" lands in the same partition.
  EXPECT_EQ(translator.GetGlobalAddressInPartitionOf(global, file_id_t(9)).get(),
            3 * kPartitionSize + 9);
  // By UUID when the name lookup fails; unknown names are ENOENT.
  EXPECT_EQ(translator.GetGlobalAddress("uuid-b", 0, file_id_t(1)).get(), kPartitionSize + 1);
  EXPECT_EQ(ErrnoOf([&] { translator.GetGlobalAddress("nope", 0, file_id_t(1)); }), ENOENT);
  // The version is part of the key: "a" is known, but only with version 0.
  EXPECT_EQ(ErrnoOf([&] { translator.GetGlobalAddress("a", 7, file_id_t(1)); }), ENOENT);
}

TEST(MultiVolumeAddressTranslatorTest, ReservedAddressShiftsLocalIds) {
  MultiVolumeAddressTranslator translator(kMaxAddress, kPartitions, 1);
  translator.UpdateVolumeMapping("a", "", 0);
  // Local id 1 in partition 0 moves up by the one reserved address and becomes 2; decoding below
  // takes the shift off again.
  EXPECT_EQ(translator.GetGlobalAddress("a", 0, kRootDirectoryId).get(), 2u);
  std::string name;
  int64_t version;
  file_id_t local;
  translator.GetPartitionedAddress(global_ino_t(2), &name, &version, &local);
  EXPECT_EQ(local, kRootDirectoryId);
  // Registered without a UUID: found only by name.
  EXPECT_EQ(ErrnoOf([&] { translator.GetGlobalAddress("", 0, file_id_t(1)); }), ENOENT);
}

TEST(MultiVolumeAddressTranslatorTest, EncoderCountsShortageAndRejectsBeyondThePartition) {
  MultiVolumeAddressTranslator translator(kMaxAddress, kPartitions, 0);
  struct Case {
    int64_t local;
    int64_t shortage;
    bool error;
  };
  // The shortage count starts between the first two ids, where 95 % of the partition size
  // (267401227875122.25) lies. An id equal to the partition size is still encoded; one more is an
  // error and counts as that alone, not as a shortage.
  const std::vector<Case> cases = {
      {267401227875122, 0, false},
      {267401227875123, 1, false},
      {281474976710655, 1, false},
      {281474976710656, 0, true},
      {-1, 0, true},
  };
  for (const Case& c : cases) {
    const int64_t shortages = Shortages();
    const int64_t errors = Errors();
    if (c.error) {
      try {
        // Partition 2 is given by number, and no volume has been registered: this call does not
        // need the key to be known.
        translator.ComputeGlobalAddress(2, file_id_t(c.local));
        ADD_FAILURE() << c.local << " was translated";
      } catch (const NorvaneException& e) {
        // The text is checked for the id past the end, not for the negative one, where the
        // exception and the error count are enough.
        if (c.local > 0) {
          EXPECT_STREQ(e.what(),
                       "Address ( 281474976710656) out of partition address space "
                       "(281474976710655)");
        }
      }
    } else {
      EXPECT_EQ(translator.ComputeGlobalAddress(2, file_id_t(c.local)).get(),
                static_cast<uint64_t>(c.local) + 2 * kPartitionSize);
    }
    EXPECT_EQ(Shortages() - shortages, c.shortage) << c.local;
    EXPECT_EQ(Errors() - errors, c.error ? 1 : 0) << c.local;
  }
}

TEST(MultiVolumeAddressTranslatorTest, NumbersOfFreePartitionsOrBeyondTheTableAreStale) {
  MultiVolumeAddressTranslator translator(kMaxAddress, kPartitions, 0);
  translator.UpdateVolumeMapping("a", "uuid-a", 0);
  // The third product is 2^64 - 65536 and still fits in 64 bits, so none of these numbers wraps
  // around into a used partition.
  const std::vector<uint64_t> stale = {
      kPartitionSize + 1,                // partition 1: free
      kPartitions * kPartitionSize - 1,  // partition 65535: free
      kPartitions * kPartitionSize,      // partition 65536: beyond the table
      kMaxAddress,                       // the last number
  };
  for (uint64_t number : stale) {
    // Preset values show whether a failing decode writes to its outputs: name and local id must
    // come back untouched.
    std::string name = "unchanged";
    int64_t version = 42;
    file_id_t local(42);
    EXPECT_EQ(ErrnoOf([&] {
                translator.GetPartitionedAddress(global_ino_t(number), &name, &version, &local);
              }),
              ESTALE)
        << number;
    EXPECT_EQ(name, "unchanged");
    EXPECT_EQ(local, file_id_t(42));
  }
  // 65536 and beyond are ordinary local ids of partition 0.
  std::string name;
  int64_t version;
  file_id_t local;
  // 70000 exceeds the number of partitions but lies far below kPartitionSize, so it stays in
  // partition 0.
  translator.GetPartitionedAddress(global_ino_t(70000), &name, &version, &local);
  EXPECT_EQ(name, "a");
  EXPECT_EQ(local, file_id_t(70000));
}

TEST(MultiVolumeAddressTranslatorTest, ReplacedVolumeGetsANewPartitionAndKeepsTheOld) {
  MultiVolumeAddressTranslator translator(kMaxAddress, kPartitions, 0);
  translator.UpdateVolumeMapping("a", "uuid-1", 0);
  translator.UpdateVolumeMapping("a", "uuid-1", 0);  // no change
  translator.UpdateVolumeMapping("a", "uuid-1", 7);  // a snapshot: its own partition
  // The repeated registration before it took no partition, so the snapshot has number 1 and not 2.
  EXPECT_EQ(translator.GetGlobalAddress("a", 7, file_id_t(1)).get(), kPartitionSize + 1);

  testing::LoggedMessages logged;
  translator.UpdateVolumeMapping("a", "uuid-2", 0);
  bool replaced_logged = false;
  for (const std::string& line : logged.Get()) {
    replaced_logged |= line ==
                       "Volume a with UUID uuid-1 has been replaced by a new volume with the same "
                       "name and UUID uuid-2";
  }
  EXPECT_TRUE(replaced_logged);
  // The name now leads to the new volume in partition 2, while the old UUID still reaches
  // partition 0. Handles that were given out for the old volume therefore keep their meaning.
  EXPECT_EQ(translator.GetGlobalAddress("a", 0, file_id_t(1)).get(), 2 * kPartitionSize + 1);
  EXPECT_EQ(translator.GetGlobalAddress("uuid-1", 0, file_id_t(1)).get(), 1u);
  std::string name;
  int64_t version;
  file_id_t local;
  // Both partitions decode to the name "a", so the name alone does not tell the old volume from
  // the new one.
  translator.GetPartitionedAddress(global_ino_t(3), &name, &version, &local);
  EXPECT_EQ(name, "a");  // the old partition still decodes
  // A fourth key goes to partition 3: numbers are never reused.
  translator.UpdateVolumeMapping("b", "uuid-b", 0);
  EXPECT_EQ(translator.GetGlobalAddress("b", 0, file_id_t(1)).get(), 3 * kPartitionSize + 1);
}

TEST(MultiVolumeAddressTranslatorTest, KeyBeyondTheLastPartitionFailsCleanly) {
  MultiVolumeAddressTranslator translator(kMaxAddress, kPartitions, 0);
  // One mapping for each partition, so the batch fills the table exactly; the position in the
  // vector becomes the partition number.
  std::vector<dir::VolumeNameMapping> mappings(kPartitions);
  for (uint64_t i = 0; i < kPartitions; ++i) {
    mappings[i].set_name("v" + std::to_string(i));
    mappings[i].set_uuid("u" + std::to_string(i));
  }
  translator.UpdateVolumeMappings(mappings);
  EXPECT_EQ(translator.GetGlobalAddress("v65535", 0, file_id_t(1)).get(),
            65535 * kPartitionSize + 1);
  EXPECT_EQ(ErrnoOf([&] { translator.UpdateVolumeMapping("v65536", "u65536", 0); }), ENOSPC);
  // A known name with a new UUID is a new key and needs a partition of its own, so it fails on a
  // full table just like a new name.
  EXPECT_EQ(ErrnoOf([&] { translator.UpdateVolumeMapping("v0", "replacement", 0); }), ENOSPC);
  EXPECT_EQ(ErrnoOf([&] { translator.GetGlobalAddress("v65536", 0, file_id_t(1)); }), ENOENT);
  // The refused replacement must not have redirected the name: "v0" still leads to partition 0.
  EXPECT_EQ(translator.GetGlobalAddress("v0", 0, file_id_t(1)).get(), 1u);
  // Already known keys still register without a change.
  translator.UpdateVolumeMapping("v1", "u1", 0);
}

TEST(MultiVolumeAddressTranslatorTest, SameNamespaceAndRootAlias) {
  MultiVolumeAddressTranslator translator(kMaxAddress, kPartitions, 0);
  // kPartitionSize itself still belongs with the root; the next number is the first that does not.
  for (uint64_t x : {uint64_t{1}, uint64_t{2}, kPartitionSize}) {
    EXPECT_TRUE(translator.IsSameNamespace(kGlobalRootDirectoryId, global_ino_t(x))) << x;
  }
  EXPECT_FALSE(
      translator.IsSameNamespace(kGlobalRootDirectoryId, global_ino_t(kPartitionSize + 1)));
  // With 7 as the mounted root, the kernel's root inode 1 stands for 7 and other numbers pass
  // unchanged.
  EXPECT_EQ(TranslateFuseRootInode(global_ino_t(7), global_ino_t(1)), global_ino_t(7));
  EXPECT_EQ(TranslateFuseRootInode(global_ino_t(7), global_ino_t(8)), global_ino_t(8));
  EXPECT_EQ(TranslateToFuseRootInode(global_ino_t(7), global_ino_t(7)), global_ino_t(1));
  // 1 passes through as it is, so in this direction both 7 and 1 give 1.
  EXPECT_EQ(TranslateToFuseRootInode(global_ino_t(7), global_ino_t(1)), global_ino_t(1));
}

TEST(MultiVolumeAddressTranslatorTest, PopulatedMark) {
  MultiVolumeAddressTranslator translator(kMaxAddress, kPartitions, 0);
  EXPECT_TRUE(translator.IsUnpopulated());
  dir::VolumeNameMapping mapping;
  mapping.set_name("a");
  mapping.set_uuid("uuid-a");
  translator.UpdateVolumeMappings({mapping});
  EXPECT_FALSE(translator.IsUnpopulated());
  // Returns the mark and clears it in one step, so of two calls in a row just the first sees true.
  EXPECT_TRUE(translator.TakeInitialFlag());
  EXPECT_TRUE(translator.IsUnpopulated());
  EXPECT_FALSE(translator.TakeInitialFlag());
  // An empty list also counts as populated: the mark says that a list has arrived, not that
  // volumes exist.
  translator.UpdateVolumeMappings({});
  EXPECT_FALSE(translator.IsUnpopulated());
}

}  // namespace
}  // namespace norvane
