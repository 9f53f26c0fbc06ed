// MultiVolumeAddressTranslator: the client's one map between global inode numbers (the 64-bit
// inode space that the POSIX adapters hand to NFS) and (volume name, snapshot version, file id
// inside the volume). The space is split into equal partitions; every (volume name, snapshot
// version) gets the next free partition when it is first registered, and partitions are never
// reused. Encoding and decoding are plain arithmetic:
//
//   global = local + reserved + partition * partition_size
//   partition = global / partition_size, local = global - reserved - partition * partition_size
//
// Global numbers come from NFS clients, so the decoder refuses any number whose partition is
// free or beyond the table (ESTALE) instead of reading outside it, and a registration beyond the
// last partition fails (ENOSPC) instead of writing outside it.
//
// Thread safety: any thread may call any operation. The lookups hold `lock_` shared, the
// registrations exclusively; the encoders read only values fixed at construction and take no
// lock. The partitions never call out while holding `lock_`, so it may be taken last.

#ifndef NORVANE_VOLUME_MULTI_VOLUME_ADDRESS_TRANSLATOR_H_
#define NORVANE_VOLUME_MULTI_VOLUME_ADDRESS_TRANSLATOR_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/base/strong_type.h"
#include "client/mdcache/root_directory_id.h"
#include "client/sync/mutex.h"

namespace norvane {

namespace dir {
class VolumeNameMapping;
}  // namespace dir

// The root directory as NFS sees it.
inline constexpr global_ino_t kGlobalRootDirectoryId{1};

class MultiVolumeAddressTranslator {
 public:
  // partition_size = (max_address - 1 - reserved) / partitions. `reserved` global numbers stay
  // free below partition 0 (1 lets the adapter answer global number 1 itself).
  MultiVolumeAddressTranslator(uint64_t max_address, uint64_t partitions, int reserved);
  virtual ~MultiVolumeAddressTranslator();
  MultiVolumeAddressTranslator(const MultiVolumeAddressTranslator&) = delete;
  MultiVolumeAddressTranslator& operator=(const MultiVolumeAddressTranslator&) = delete;

  // The global number of `local` in the partition of `name` (a volume name, or else a volume
  // UUID) and `snapshot_version`. Throws PosixErrorException ENOENT "No such volume" when neither
  // is registered, and what ComputeGlobalAddress throws.
  virtual global_ino_t GetGlobalAddress(const std::string& name, int64_t snapshot_version,
                                        file_id_t local);
  // The global number of `local` in the partition of the global number `reference`.
  virtual global_ino_t GetGlobalAddressInPartitionOf(global_ino_t reference, file_id_t local);

  // The encoder. A local id in the top 5 % of a partition counts
  // "/lowlevel/address_translation/address_shortage"; one beyond the partition counts
  // "/lowlevel/address_translation/translation_error" and throws NorvaneException
  // "Address ( <local>) out of partition address space (<partition size>)".
  global_ino_t ComputeGlobalAddress(uint64_t partition, file_id_t local) const;

  // The decoder: the volume name, snapshot version and local id of `global`. Throws
  // PosixErrorException ESTALE when the number's partition is free or beyond the table (a number
  // this client never handed out); the outputs are then unchanged. REQUIRES: all outputs set.
  void GetPartitionedAddress(global_ino_t global, std::string* volume_name,
                             int64_t* snapshot_version, file_id_t* partitioned_address);

  // Whether `a` and `b` lie in the same partition (rename and link across volumes are refused).
  bool IsSameNamespace(global_ino_t a, global_ino_t b) const;

  // Registers one key (the next free partition unless it is known with the same UUID). Throws
  // PosixErrorException ENOSPC, changing nothing, when every partition is taken.
  void UpdateVolumeMapping(const std::string& volume_name, const std::string& volume_uuid,
                           int64_t snapshot_version);
  // Registers every mapping's (name, uuid) with snapshot version 0, in order, under one exclusive
  // hold, then marks the translator populated. A registration that fails leaves the earlier ones
  // of the list in place and throws.
  void UpdateVolumeMappings(const std::vector<dir::VolumeNameMapping>& mappings);

  // Clears the populated mark; returns its previous value.
  bool TakeInitialFlag();
  // True when the mark is cleared or nothing is registered.
  bool IsUnpopulated();

  uint64_t partition_size() const { return partition_size_; }
  uint64_t partitions() const { return partitions_; }

 private:
  struct KeyHash {
    size_t operator()(const std::pair<std::string, int64_t>& key) const;
  };
  using Key = std::pair<std::string, int64_t>;

  void InternalUpdateVolumeMapping(const std::string& volume_name, const std::string& volume_uuid,
                                   int64_t snapshot_version) REQUIRES(lock_);

  const uint64_t partition_size_;
  const int64_t reserved_;
  const uint64_t partitions_;
  std::atomic<bool> initial_flag_{true};
  ReaderWriterMutex lock_;
  // Index = partition number; an empty name marks a free partition.
  std::vector<Key> namespace_to_name_ GUARDED_BY(lock_);
  // (name, snapshot version) -> (volume UUID, partition); replaced volumes stay under a
  // "/DELETED/<name>/<old uuid>" key.
  std::unordered_map<Key, std::pair<std::string, int64_t>, KeyHash> name_to_namespace_
      GUARDED_BY(lock_);
  // (volume UUID, snapshot version) -> partition, for keys registered with a UUID.
  std::unordered_map<Key, int64_t, KeyHash> uuid_to_namespace_ GUARDED_BY(lock_);
  // The partition the next new key gets (the number of keys ever registered).
  uint64_t next_partition_ GUARDED_BY(lock_) = 0;
};

// The adapter's root alias: global number 1 stands for `root` (the mounted directory).
global_ino_t TranslateFuseRootInode(global_ino_t root, global_ino_t inode);
global_ino_t TranslateToFuseRootInode(global_ino_t root, global_ino_t address);

}  // namespace norvane

#endif  // NORVANE_VOLUME_MULTI_VOLUME_ADDRESS_TRANSLATOR_H_
