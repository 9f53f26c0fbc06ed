/*
 * Packs a volume, a snapshot version and a file id local to that volume into one global inode
 * number, and unpacks it again. The address space is cut into equal partitions, and each pair of
 * volume name and version gets its own. A pair must be registered through one of the update
 * methods before GetGlobalAddress can find it. The tables between names, UUIDs and partitions
 * change together under lock_, while the pure arithmetic on addresses runs without it.
 */
#include "client/volume/multi_volume_address_translator.h"

#include <cerrno>
#include <functional>

#include "client/base/exceptions.h"
#include "client/log/logging.h"
#include "client/metrics/metric.h"
#include "registry/DIRVOLUMES.pb.h"

namespace norvane {
namespace {

CounterMetric lowlevelAddressTranslationAddressShortage(
    "/lowlevel/address_translation/address_shortage",
    "Number of times the multi-volume address translator translated an address near the end of "
    "an address space.",
    NotesAbove(kLogWarning, 0));
CounterMetric lowlevelAddressTranslationTranslationError(
    "/lowlevel/address_translation/translation_error",
    "Number of times the multi-volume address translator failed to translate an address which "
    "was lying out of address space.",
    NotesAbove(kLogError, 0));

}  // namespace

// Folds the version's hash into the name's, so that snapshots of one volume do not all collide.
size_t MultiVolumeAddressTranslator::KeyHash::operator()(
    const std::pair<std::string, int64_t>& key) const {
  const size_t h = std::hash<std::string>()(key.first);
  return h ^ (std::hash<int64_t>()(key.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// With max_address 1011, 10 partitions and 10 reserved addresses, a partition spans (1011 - 1 -
// 10) / 10 = 100 addresses. The arguments must satisfy max_address > reserved + partitions, with
// partitions above 0; otherwise the subtraction wraps or the size, a divisor later, becomes 0. The
// name table gets its full length here, indexed by partition number.
MultiVolumeAddressTranslator::MultiVolumeAddressTranslator(uint64_t max_address,
                                                           uint64_t partitions, int reserved)
    : partition_size_((max_address - 1 - static_cast<uint64_t>(reserved)) / partitions),
      reserved_(reserved),
      partitions_(partitions),
      namespace_to_name_(partitions) {}

MultiVolumeAddressTranslator::~MultiVolumeAddressTranslator() = default;

global_ino_t MultiVolumeAddressTranslator::GetGlobalAddress(const std::string& name,
                                                            int64_t snapshot_version,
                                                            file_id_t local) {
  int64_t partition;
  {
    ReaderMutexLock lock(&lock_);
    const Key key(name, snapshot_version);
    // `name` may be a volume name or a UUID; a match by name wins.
    const auto by_name = name_to_namespace_.find(key);
    if (by_name != name_to_namespace_.end()) {
      partition = by_name->second.second;
    } else {
      const auto by_uuid = uuid_to_namespace_.find(key);
      if (by_uuid == uuid_to_namespace_.end()) throw PosixErrorException("No such volume", ENOENT);
      partition = by_uuid->second;
    }
  }
  return ComputeGlobalAddress(static_cast<uint64_t>(partition), local);
}

global_ino_t MultiVolumeAddressTranslator::GetGlobalAddressInPartitionOf(global_ino_t reference,
                                                                         file_id_t local) {
  // Takes the partition from the reference by division alone, without checking that it is assigned
  // to a volume.
  return ComputeGlobalAddress(reference.get() / partition_size_, local);
}

global_ino_t MultiVolumeAddressTranslator::ComputeGlobalAddress(uint64_t partition,
                                                                file_id_t local) const {
  const int64_t l = local.get();
  const double threshold = 0.95 * static_cast<double>(partition_size_);
  // Local ids from 0 to partition_size_ inclusive are accepted. With size 100 and 10 reserved, id
  // 7 in partition 3 becomes 7 + 10 + 300 = 317. Id 97 still succeeds but is counted as a
  // shortage, being above 95 percent of the size; id 101 throws.
  if (l < 0 || static_cast<uint64_t>(l) > partition_size_) {
    lowlevelAddressTranslationTranslationError.Increment();
    throw NorvaneException("Address ( " + std::to_string(l) + ") out of partition address space (" +
                           std::to_string(partition_size_) + ")");
  }
  if (static_cast<double>(l) > threshold) lowlevelAddressTranslationAddressShortage.Increment();
  return global_ino_t(static_cast<uint64_t>(l) + static_cast<uint64_t>(reserved_) +
                      partition * partition_size_);
}

void MultiVolumeAddressTranslator::GetPartitionedAddress(global_ino_t global,
                                                         std::string* volume_name,
                                                         int64_t* snapshot_version,
                                                         file_id_t* partitioned_address) {
  CHECK(volume_name != nullptr && snapshot_version != nullptr && partitioned_address != nullptr);
  const uint64_t partition = global.get() / partition_size_;
  ReaderMutexLock lock(&lock_);
  // An empty name marks a partition not handed out yet. The outputs are written only after this
  // check, so they stay untouched when it throws.
  if (partition >= namespace_to_name_.size() || namespace_to_name_[partition].first.empty()) {
    throw PosixErrorException("Stale inode number " + std::to_string(global.get()), ESTALE);
  }
  // A reference into the table, so the copies below must be made while the lock is held.
  const Key& key = namespace_to_name_[partition];
  *volume_name = key.first;
  *snapshot_version = key.second;
  *partitioned_address = file_id_t(static_cast<int64_t>(
      global.get() - static_cast<uint64_t>(reserved_) - partition * partition_size_));
}

bool MultiVolumeAddressTranslator::IsSameNamespace(global_ino_t a, global_ino_t b) const {
  // The extra 1 makes each group start at local id 1. With size 100 and 10 reserved, 311 to 410
  // fall in group 3 and 411 starts group 4. Both addresses must be at least reserved_ + 1, since
  // the unsigned subtraction wraps below that.
  const uint64_t offset = static_cast<uint64_t>(reserved_) + 1;
  return (a.get() - offset) / partition_size_ == (b.get() - offset) / partition_size_;
}

// Registers one volume without setting initial_flag_, which only the bulk update does.
void MultiVolumeAddressTranslator::UpdateVolumeMapping(const std::string& volume_name,
                                                       const std::string& volume_uuid,
                                                       int64_t snapshot_version) {
  WriterMutexLock lock(&lock_);
  InternalUpdateVolumeMapping(volume_name, volume_uuid, snapshot_version);
}

void MultiVolumeAddressTranslator::UpdateVolumeMappings(
    const std::vector<dir::VolumeNameMapping>& mappings) {
  {
    // One lock covers the whole batch, so readers do not see it half applied while it runs. If an
    // entry throws, the earlier ones stay registered and the flag below is not set.
    WriterMutexLock lock(&lock_);
    for (const dir::VolumeNameMapping& mapping : mappings) {
      InternalUpdateVolumeMapping(mapping.name(), mapping.uuid(), 0);
    }
  }
  initial_flag_.exchange(true);
}

// The caller must hold lock_ for writing. Registering "a" with U1 takes partition 0, and repeating
// that changes nothing. Registering "a" with U2 then retires the first entry and takes partition
// 1.
void MultiVolumeAddressTranslator::InternalUpdateVolumeMapping(const std::string& volume_name,
                                                               const std::string& volume_uuid,
                                                               int64_t snapshot_version) {
  const Key key(volume_name, snapshot_version);
  const auto found = name_to_namespace_.find(key);
  // Keeps repeated bulk updates from using up partitions.
  if (found != name_to_namespace_.end() && found->second.first == volume_uuid) return;
  // Checked before anything changes.
  if (next_partition_ >= namespace_to_name_.size()) {
    throw PosixErrorException("No free inode partition for volume " + volume_name + " (all " +
                                  std::to_string(namespace_to_name_.size()) + " are taken)",
                              ENOSPC);
  }
  if (found != name_to_namespace_.end()) {
    // Copied because the erase below destroys the entry that `found` points to.
    const std::string old_uuid = found->second.first;
    const int64_t partition = found->second.second;
    CHECK(namespace_to_name_[partition] == key)
        << "partition " << partition << " of " << volume_name;
    LOG(INFO) << "Volume " << volume_name << " with UUID " << old_uuid
              << " has been replaced by a new volume with the same name and UUID " << volume_uuid;
    // The retired entry carries its partition number where a key normally has the snapshot
    // version, which keeps retired entries distinct even for the same name and UUID.
    name_to_namespace_.emplace(Key("/DELETED/" + volume_name + "/" + old_uuid, partition),
                               std::make_pair(old_uuid, partition));
    name_to_namespace_.erase(key);
  }
  // The number only grows, so a retired partition is not handed out again.
  const int64_t partition = static_cast<int64_t>(next_partition_++);
  CHECK(namespace_to_name_[partition].first.empty())
      << "partition " << partition << " for " << volume_name << " already holds "
      << namespace_to_name_[partition].first;
  name_to_namespace_[key] = std::make_pair(volume_uuid, partition);
  // A volume without a UUID can be found by name only; indexing it here would let such volumes
  // overwrite each other.
  if (!volume_uuid.empty()) uuid_to_namespace_[Key(volume_uuid, snapshot_version)] = partition;
  namespace_to_name_[partition] = key;
}

bool MultiVolumeAddressTranslator::TakeInitialFlag() {
  // Reads and clears in one atomic step, so only one of several concurrent callers gets true per
  // bulk update.
  return initial_flag_.exchange(false);
}

bool MultiVolumeAddressTranslator::IsUnpopulated() {
  ReaderMutexLock lock(&lock_);
  // Entries added one by one do not suffice: this stays true until a bulk update sets the flag,
  // and is true again once TakeInitialFlag has cleared it.
  return !initial_flag_.load() || name_to_namespace_.empty() || namespace_to_name_.empty();
}

// With root 317, the fixed root id becomes 317 and other inodes pass through unchanged.
global_ino_t TranslateFuseRootInode(global_ino_t root, global_ino_t inode) {
  return inode == kGlobalRootDirectoryId ? root : inode;
}

// The reverse step, for addresses handed back: 317 becomes the fixed root id again.
global_ino_t TranslateToFuseRootInode(global_ino_t root, global_ino_t address) {
  return address == root ? kGlobalRootDirectoryId : address;
}

}  // namespace norvane
