/*
 * Serves the calls of a storage device from memory, out of a store that several devices can share.
 * A call is parsed, matched against the scripted faults, checked for its capability and replica
 * set, and then served under the lock of the one file it names. Changes are made directly on every
 * known replica's copy, so no device sends anything to another. Lock requests that must wait are
 * kept aside and served again by a background thread, by unlocks and by clock changes. The store's
 * mutex guards the maps, while a file's lock guards its contents; the file's lock is taken first,
 * and the mutex must be free again before that lock is released.
 */
#include "testing/doubles/storage_double.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "client/base/clock.h"
#include "client/io/block_data.h"
#include "client/io/lock_owner_id.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"

namespace norvane::testing {

// One stored block. An entry missing from its object's map reads as padding, while a deallocated
// entry stays in the map with its version.
struct StorageStore::Block {
  // A whole block of the file's block size, zeros past `length`; null for a deallocated block
  // (and while a block is made). The bytes are never changed in place: a change makes new bytes,
  // so that the copies of a replica set and the blocks of one write share what they hold.
  std::shared_ptr<const char[]> bytes;
  // Counts the valid bytes from the start of the block. In the block-length format it is the
  // number the client sent, otherwise the highest byte written so far.
  int32_t length = 0;
  // Has to be made anew with StoredCrc whenever the bytes or the length change, as reads send it
  // without looking at the bytes.
  uint32_t crc = 0;
  // Comes from the file's counter, whose first number is 1, so 0 can stand for a block that was
  // never written.
  int64_t version = 0;
  bool deallocated = false;
};

// Blocks are keyed by their number within the object, so the same key recurs in other objects.
struct StorageStore::Object {
  std::map<int32_t, Block> blocks;
  // The version of the block changed last. It stays 0 for an object that was made only to carry a
  // commit id.
  int64_t version = 0;
  // 0 means that the object has no commit id; ObjectCommitIds leaves such objects out.
  int64_t commit_id = 0;
};

struct StorageStore::LockEntry {
  osd::Lock lock;
  // A time on the device's own clock, offset included. The lock still holds in the millisecond it
  // names.
  int64_t timeout_ms = 0;
};

// One device's copy of a file. Each copy has its own counter, locks and state, and a replicated
// change is applied to every copy separately.
struct StorageStore::File {
  // Taken from the request that makes the copy. A copy made by HoldLock has none until the first
  // request that passes CheckFile's earlier checks.
  pbrpc::OnDiskFormat format;
  std::map<int64_t, Object> objects;
  // The blocks of `objects` that are not deallocated, kept as they change: every write answer
  // carries the allocated size, and counting it there would cost a walk over the whole file.
  int64_t allocated_blocks = 0;
  // The logical end of the file, holes included. Writes only raise it; truncates and resets set
  // it.
  int64_t size = 0;
  // The epoch of the last truncate applied. A repeated or late truncate is known by an epoch that
  // is not higher.
  int64_t truncate_epoch = 0;
  // The highest version any change has carried. CheckFile refuses requests with a lower one.
  int64_t replica_set_version = 0;
  // Hands out block and object versions.
  int64_t last_version = 0;
  std::vector<LockEntry> locks;
  // The erasure-coding state beside the objects' commit ids.
  int64_t ec_commit_id = 0;
  // Set by a write, truncate or commit id update above the committed id, and cleared by a commit
  // or a reset.
  bool ec_dirty = false;
  // Set by Stop for scripted files. It blocks normal commits until a commit reports all objects
  // restored.
  bool ungracefully_closed = false;
  // While unset, the field is left out of the EC state, which differs from answering false.
  std::optional<bool> regenerate_truncate_zero;
  int64_t create_timestamp_ms = 0;
};

// The files sit in a std::map, whose entries do not move when others come or go. Context relies on
// that when it keeps pointers after releasing the store's mutex.
struct StorageStore::Device {
  std::map<std::string, File> files;
  // Files whose data the device lost (scripted), until a reset before their rebuild.
  std::set<std::string> lost;
};

namespace {

using Store = StorageStore;
constexpr int64_t kSizeBeyondSegment = int64_t{1} << 62;

// The two kinds of format tell valid bytes apart differently: this one sends whole blocks with a
// block_length, the others shorten the data of the last block.
bool IsBlockLengthFormat(const pbrpc::OnDiskFormat& format) {
  return format.persistent_format() == pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
}

// With any other method StoredCrc gives 0 and reads leave the checksum field out.
bool HasCrc(const pbrpc::OnDiskFormat& format) {
  return format.crc_method() == pbrpc::OnDiskFormat::CRC_32C ||
         format.crc_method() == pbrpc::OnDiskFormat::CRC_32_ISCSI;
}

// The checksum of a stored block (`bytes` of the format's block size; null: zeros): in the
// block-length format over the whole block, else over the valid bytes padded with zeros to the
// block size (the same value, as the rest is zeros).
uint32_t StoredCrc(const pbrpc::OnDiskFormat& format, const char* bytes, int32_t length) {
  if (!HasCrc(format)) return 0;
  const size_t block_size = static_cast<size_t>(format.block_size_bytes());
  // With 4096-byte blocks and a length of 100, the checksum runs over 100 stored bytes and 3996
  // zeros. A null block counts as 4096 zeros.
  const size_t covered = bytes == nullptr              ? 0
                         : IsBlockLengthFormat(format) ? block_size
                                                       : static_cast<size_t>(length);
  return BlockChecksum(format.crc_method(), bytes == nullptr ? "" : bytes, covered,
                       static_cast<int64_t>(block_size - covered));
}

// `size` bytes for block data, left unset: the caller fills them all.
std::shared_ptr<char[]> NewBytes(size_t size) {
  return std::make_shared_for_overwrite<char[]>(size);
}

// A new block of `block_size` bytes: the first `keep` bytes of `from` (null: zeros), zeros after.
std::shared_ptr<char[]> CopyBlock(const char* from, size_t keep, size_t block_size) {
  std::shared_ptr<char[]> bytes = NewBytes(block_size);
  // With nothing to copy, the memset below must start at byte 0. `keep` may not exceed
  // `block_size`, since the unsigned subtraction would wrap.
  if (from == nullptr) keep = 0;
  if (keep > 0) std::memcpy(bytes.get(), from, keep);
  std::memset(bytes.get() + keep, 0, block_size - keep);
  return bytes;
}

// Counts whole blocks however few valid bytes they hold: three blocks of 4096 make 12288.
// Deallocated blocks are not in the count.
int64_t AllocatedBytes(const Store::File& file) {
  return file.allocated_blocks * file.format.block_size_bytes();
}

// A file this device does not have is reported like an empty one, with zeros in all three fields.
void FillSizeRecord(const Store::File* file, pbrpc::OSDWriteResponse* record) {
  record->set_size_in_bytes(file != nullptr ? file->size : 0);
  record->set_truncate_epoch(file != nullptr ? file->truncate_epoch : 0);
  record->set_allocated_size_in_bytes(file != nullptr ? AllocatedBytes(*file) : 0);
}

// Cuts the file to `new_size` under `epoch`; an epoch not above the file's was applied already.
bool ApplyTruncate(Store::File* file, int64_t new_size, int64_t epoch) {
  // An equal epoch is refused too, so a truncate sent twice cuts once and cannot drop data written
  // in between.
  if (epoch <= file->truncate_epoch) return false;
  file->truncate_epoch = epoch;
  // May also raise the size. No blocks are made for the new range, which then reads as padding.
  file->size = new_size;
  const int64_t object_size = file->format.object_size_bytes();
  const int32_t block_size = file->format.block_size_bytes();
  for (auto object = file->objects.begin(); object != file->objects.end();) {
    auto& blocks = object->second.blocks;
    for (auto block = blocks.begin(); block != blocks.end();) {
      // With objects of 131072 bytes and blocks of 4096, block 2 of object 1 starts at 131072 +
      // 8192 = 139264.
      const int64_t start = object->first * object_size + int64_t{block->first} * block_size;
      if (start >= new_size) {
        // Has to look at the block before the erase below removes it; deallocated blocks left the
        // count earlier.
        if (!block->second.deallocated) --file->allocated_blocks;
        block = blocks.erase(block);
        continue;
      }
      Store::Block& stored = block->second;
      // Only a block that the new end falls into gets here: for a start of 139264 and a new size
      // of 139300, 36 bytes stay. A deallocated block has length 0 and never passes, so its null
      // bytes are not touched.
      if (start + stored.length > new_size) {
        stored.length = static_cast<int32_t>(new_size - start);
        // Other copies may share the old bytes, so the cut makes new ones. It also zeros the tail,
        // which would otherwise show up again if the file grew later.
        stored.bytes = CopyBlock(stored.bytes.get(), static_cast<size_t>(stored.length),
                                 static_cast<size_t>(block_size));
        stored.crc = StoredCrc(file->format, stored.bytes.get(), stored.length);
        stored.version = ++file->last_version;
        object->second.version = stored.version;
      }
      ++block;
    }
    // An object without blocks is dropped together with its version and commit id.
    object = blocks.empty() ? file->objects.erase(object) : std::next(object);
  }
  return true;
}

// Whether two lock ranges share a byte. A range is [offset, offset + length - 1]; a length below
// 0 runs to the end of the file, up to and with the largest offset, and so does a range whose end
// would pass it (a client's mistake). A length of 0 covers no byte.
// The last byte of a lock's range. REQUIRES: its length is not 0.
int64_t LastByte(const osd::Lock& lock) {
  // Compares before adding, so the sum cannot overflow. Offset 10 with length 5 ends at 14, while
  // offset INT64_MAX - 3 with length 10 has 9 > 3 and runs to INT64_MAX. The max keeps a negative
  // offset from overflowing the subtraction.
  return lock.length() < 0 || lock.length() - 1 > INT64_MAX - std::max<int64_t>(lock.offset(), 0)
             ? INT64_MAX
             : lock.offset() + (lock.length() - 1);
}

bool Overlap(const osd::Lock& a, const osd::Lock& b) {
  // Has to come first, because LastByte may not be asked about an empty range.
  if (a.length() == 0 || b.length() == 0) return false;
  // Ranges that merely touch do not overlap: for 0..9 and 10..19 the test 10 <= 9 fails.
  return a.offset() <= LastByte(b) && b.offset() <= LastByte(a);
}

// The exclusive flag is left out on purpose of the comparison's use: setting the same range again
// with another flag replaces the lock instead of adding a second one.
bool SameLock(const osd::Lock& a, const osd::Lock& b) {
  return a.owner_id() == b.owner_id() && a.lock_namespace() == b.lock_namespace() &&
         a.offset() == b.offset() && a.length() == b.length();
}

// Whether `held` keeps `asked` from being set (or, for a deletion check, the file from going).
bool Conflicts(const osd::Lock& held, const osd::Lock& asked) {
  // An owner never stands in its own way, and locks of different namespaces ignore each other even
  // on the same bytes.
  if (held.owner_id() == asked.owner_id() || held.lock_namespace() != asked.lock_namespace() ||
      !Overlap(held, asked)) {
    return false;
  }
  // A stripe file has one lease owner at a time, whatever the exclusive flag says (renewals do
  // not carry it).
  if (held.lock_namespace() == osd::Lock::EC_LEASE) return true;
  // A deletion check asks only about locks that forbid deletion; an exclusive lock without that
  // flag does not stop it.
  if (asked.request_deletion()) return held.prevent_deletion();
  // Two shared locks go together; one exclusive side is enough for a conflict.
  return held.exclusive() || asked.exclusive();
}

// What is left of `held` when the bytes of `range` are taken away: the part before and the part
// after it, each a lock like `held` (none when the range covers it).
std::vector<osd::Lock> PiecesOutside(const osd::Lock& held, const osd::Lock& range) {
  std::vector<osd::Lock> pieces;
  // REQUIRES, for ranges that are not empty: the two overlap. The arithmetic below takes that for
  // granted.
  if (held.length() == 0 || range.length() == 0) return pieces;
  const int64_t held_last = LastByte(held);
  const int64_t range_last = LastByte(range);
  if (held.offset() < range.offset()) {
    osd::Lock before = held;
    // With 0..99 held and 40..59 taken away, this piece gets length 39 - 0 + 1 = 40, and the one
    // after it starts at 60 with length 99 - 59 = 40.
    before.set_length(std::min(range.offset() - 1, held_last) - held.offset() + 1);
    pieces.push_back(std::move(before));
  }
  if (range_last < held_last) {
    osd::Lock after = held;
    after.set_offset(range_last + 1);
    // A lock that ran to the end of the file stays open-ended, written as -1 again.
    after.set_length(held_last == INT64_MAX ? -1 : held_last - range_last);
    pieces.push_back(std::move(after));
  }
  return pieces;
}

// The comparison is strict: a lock with timeout 61000 is still held at 61000 and gone at 61001.
// HoldsLease draws the same line.
void Expire(Store::File* file, int64_t now_ms) {
  std::erase_if(file->locks,
                [&](const Store::LockEntry& entry) { return entry.timeout_ms < now_ms; });
}

// Whether `owner` holds a lease on the file that has not timed out.
bool HoldsLease(const Store::File* file, const std::string& owner, int64_t now_ms) {
  // Checks the timeout itself, so the answer is right whether or not Expire ran before. A request
  // without an owner never holds a lease.
  return file != nullptr && !owner.empty() &&
         std::any_of(file->locks.begin(), file->locks.end(), [&](const Store::LockEntry& entry) {
           return entry.lock.lock_namespace() == osd::Lock::EC_LEASE &&
                  entry.lock.owner_id() == owner && entry.timeout_ms >= now_ms;
         });
}

// The object commit ids by object number, up to the last object that has one.
std::vector<int64_t> ObjectCommitIds(const Store::File* file) {
  std::vector<int64_t> ids;
  if (file == nullptr) return ids;
  for (const auto& [number, object] : file->objects) {
    // Skipping zeros keeps the list from ending in 0, which the comparison in a commit depends on.
    if (object.commit_id == 0 || number < 0) continue;
    // Gaps are filled with 0: object 0 with id 5 and object 2 with id 7 give 5, 0, 7.
    if (ids.size() <= static_cast<size_t>(number)) ids.resize(static_cast<size_t>(number) + 1, 0);
    ids[static_cast<size_t>(number)] = object.commit_id;
  }
  return ids;
}

// A stripe never written answers commit id 0, not dirty, no object commit ids.
void FillEcState(const Store::File* file, bool include_object_commit_ids, osd::EcState* state) {
  state->set_commit_id(file != nullptr ? file->ec_commit_id : 0);
  state->set_dirty(file != nullptr && file->ec_dirty);
  state->set_ungracefully_closed(file != nullptr && file->ungracefully_closed);
  if (file != nullptr && file->regenerate_truncate_zero.has_value()) {
    state->set_regenerate_truncate_zero(*file->regenerate_truncate_zero);
  }
  if (file != nullptr) state->set_file_create_timestamp_ms(file->create_timestamp_ms);
  if (include_object_commit_ids) {
    for (const int64_t id : ObjectCommitIds(file)) state->add_object_commit_ids(id);
  }
}

// An object write or truncate under `commit_id` that lies above the committed one makes the
// stripe dirty.
void MarkEcWrite(Store::File* file, int64_t commit_id) {
  // An id at or below the committed one leaves the flag as it is and does not clear it.
  if (commit_id > file->ec_commit_id) file->ec_dirty = true;
}

// Does not look at timeouts; callers run Expire on the copy first so that stale locks are not
// answered.
void ListLocks(const Store::File& file, google::protobuf::RepeatedPtrField<osd::Lock>* locks) {
  for (const Store::LockEntry& entry : file.locks) *locks->Add() = entry.lock;
}

}  // namespace

// One written block, checked and cut out of the data section. Outside the unnamed namespace:
// the call being served (StorageDouble::Context) holds a write's pieces.
struct WritePiece {
  int32_t block_number = 0;
  int32_t offset = 0;
  // A view into the call's data section, which has to outlive the piece. Bytes that a block keeps
  // are copied or held through `whole`.
  std::string_view bytes;
  // Block-length format: the valid length the client sent.
  int32_t block_length = 0;
  // Such a piece takes no bytes from the data section, and its offset stays 0.
  bool deallocate = false;
  // For a whole block written from its start: its bytes, in the write's own copy of the data
  // section, and their checksum under the write's format, made before the file is locked
  // (PrepareWholeBlocks). Null otherwise.
  std::shared_ptr<const char[]> whole;
  uint32_t whole_crc = 0;
};

// ---- The store.

StorageStore::StorageStore() = default;
StorageStore::~StorageStore() = default;

// Joins in two steps: it counts itself as a user under the store's mutex, which keeps the gate in
// the map, and then waits for the gate. The gate is keyed by file id alone, so it covers the
// copies on all devices.
StorageStore::FileLock::FileLock(const StorageStore* store, const std::string& storage_file_id)
    : store_(store) {
  {
    std::lock_guard<std::mutex> lock(store_->mutex_);
    gate_ = store_->gates_.try_emplace(storage_file_id).first;
    ++gate_->second.users;
  }
  // Taken after the store's mutex is released. Waiting with the mutex held would stop calls on all
  // other files, and the holder of this gate could not finish, as it needs the mutex.
  gate_->second.mutex.lock();
}

// Opens the gate first, then drops the user count; the last user removes the gate. This takes the
// store's mutex, so a caller that holds the mutex as well must declare its guard after the
// FileLock, to have it released first.
StorageStore::FileLock::~FileLock() {
  gate_->second.mutex.unlock();
  std::lock_guard<std::mutex> lock(store_->mutex_);
  if (--gate_->second.users == 0) store_->gates_.erase(gate_);
}

void StorageStore::AddDevice(int64_t device_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A device that is already known keeps its files, so a new double over the same store finds the
  // old data.
  if (devices_.count(device_id) == 0) devices_[device_id] = std::make_unique<Device>();
}

std::vector<int64_t> StorageStore::devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int64_t> ids;
  for (const auto& [id, device] : devices_) ids.push_back(id);
  return ids;
}

// A snapshot: a file may be deleted before the caller gets to it. An unknown device gives an empty
// list.
std::vector<std::string> StorageStore::FileIds(int64_t device_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> ids;
  const auto device = devices_.find(device_id);
  if (device == devices_.end()) return ids;
  for (const auto& [id, file] : device->second->files) ids.push_back(id);
  return ids;
}

// Needs no file lock, since it looks only at whether the entry exists. A file whose data was lost
// still counts if it had a copy.
bool StorageStore::HasFile(int64_t device_id, const std::string& storage_file_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto device = devices_.find(device_id);
  return device != devices_.end() && device->second->files.count(storage_file_id) > 0;
}

// Lays the object's blocks into a buffer of zeros, so holes, deallocated blocks and the unwritten
// tails of blocks read as zeros.
std::string StorageStore::ObjectData(int64_t device_id, const std::string& storage_file_id,
                                     int64_t object_number) const {
  const FileLock file_lock(this, storage_file_id);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto device = devices_.find(device_id);
  if (device == devices_.end()) return "";
  const auto file = device->second->files.find(storage_file_id);
  if (file == device->second->files.end()) return "";
  const auto object = file->second.objects.find(object_number);
  if (object == file->second.objects.end()) return "";
  const int64_t object_size = file->second.format.object_size_bytes();
  const int32_t block_size = file->second.format.block_size_bytes();
  // With a file of 10000 bytes and objects of 8192, object 1 gives 1808 bytes, and object 2 comes
  // out negative and gives none.
  const int64_t end =
      std::clamp<int64_t>(file->second.size - object_number * object_size, 0, object_size);
  std::string data(static_cast<size_t>(end), '\0');
  for (const auto& [number, block] : object->second.blocks) {
    const int64_t start = int64_t{number} * block_size;
    // A deallocated block has null bytes, and a block past the end would write outside the buffer.
    if (block.deallocated || start >= end) continue;
    const size_t length = static_cast<size_t>(std::min<int64_t>(block.length, end - start));
    std::memcpy(data.data() + start, block.bytes.get(), length);
  }
  return data;
}

// On false, `state` is left as it was.
bool StorageStore::EcStateOf(int64_t device_id, const std::string& storage_file_id,
                             osd::EcState* state) const {
  const FileLock file_lock(this, storage_file_id);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto device = devices_.find(device_id);
  if (device == devices_.end()) return false;
  const auto file = device->second->files.find(storage_file_id);
  if (file == device->second->files.end()) return false;
  FillEcState(&file->second, /*include_object_commit_ids=*/true, state);
  return true;
}

int64_t StorageStore::StoredBytes() const {
  // The names are gathered first because a FileLock takes the store's mutex and cannot be made
  // while it is held. Each replica's copy counts, and the sum is not a view of one single moment.
  std::vector<std::pair<int64_t, std::string>> files;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, device] : devices_) {
      for (const auto& [file_id, file] : device->files) files.emplace_back(id, file_id);
    }
  }
  int64_t bytes = 0;
  for (const auto& [device_id, file_id] : files) {
    const FileLock file_lock(this, file_id);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& device_files = devices_.at(device_id)->files;
    const auto file = device_files.find(file_id);
    if (file == device_files.end()) continue;  // deleted meanwhile
    bytes += file->second.allocated_blocks * file->second.format.block_size_bytes();
  }
  return bytes;
}

// No value means the device has no copy, while 0 means it has an empty one.
std::optional<int64_t> StorageStore::FileSize(int64_t device_id,
                                              const std::string& storage_file_id) const {
  const FileLock file_lock(this, storage_file_id);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto device = devices_.find(device_id);
  if (device == devices_.end()) return std::nullopt;
  const auto file = device->second->files.find(storage_file_id);
  if (file == device->second->files.end()) return std::nullopt;
  return file->second.size;
}

// Timed-out locks may still be listed, because nothing here runs Expire.
std::vector<osd::Lock> StorageStore::Locks(int64_t device_id,
                                           const std::string& storage_file_id) const {
  const FileLock file_lock(this, storage_file_id);
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<osd::Lock> locks;
  const auto device = devices_.find(device_id);
  if (device == devices_.end()) return locks;
  const auto file = device->second->files.find(storage_file_id);
  if (file == device->second->files.end()) return locks;
  for (const LockEntry& entry : file->second.locks) locks.push_back(entry.lock);
  return locks;
}

void StorageStore::LoseData(int64_t device_id, const std::string& storage_file_id) {
  const FileLock file_lock(this, storage_file_id);
  std::lock_guard<std::mutex> lock(mutex_);
  Device& device = *devices_.at(device_id);
  const auto file = device.files.find(storage_file_id);
  if (file != device.files.end()) {
    // The locks live in memory and stay; the data and its state are gone.
    File emptied;
    emptied.format = file->second.format;
    emptied.replica_set_version = file->second.replica_set_version;
    emptied.locks = std::move(file->second.locks);
    file->second = std::move(emptied);
  }
  // Marked even when the device had no copy. From here on only lock calls and the reset for a
  // rebuild are served.
  device.lost.insert(storage_file_id);
}

// Damages one valid byte on one device. It returns false without a change when the byte lies in a
// hole, in a deallocated block or past the valid length.
bool StorageStore::FlipByte(int64_t device_id, const std::string& storage_file_id,
                            int64_t object_number, int64_t offset) {
  const FileLock file_lock(this, storage_file_id);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto device = devices_.find(device_id);
  if (device == devices_.end()) return false;
  const auto file = device->second->files.find(storage_file_id);
  if (file == device->second->files.end()) return false;
  const auto object = file->second.objects.find(object_number);
  const int32_t block_size = file->second.format.block_size_bytes();
  // The block size is tested before it is used as a divisor. Offset 5000 with blocks of 4096 then
  // means byte 904 of block 1.
  if (object == file->second.objects.end() || block_size <= 0 || offset < 0) return false;
  const auto block = object->second.blocks.find(static_cast<int32_t>(offset / block_size));
  const int64_t in_block = offset % block_size;
  if (block == object->second.blocks.end() || block->second.deallocated ||
      in_block >= block->second.length) {
    return false;
  }
  Block& stored = block->second;
  // The bytes may be shared with other copies: the flip changes this device's only.
  std::shared_ptr<char[]> flipped = CopyBlock(stored.bytes.get(), static_cast<size_t>(block_size),
                                              static_cast<size_t>(block_size));
  // Inverts all eight bits, so the byte surely changes and a second flip restores it.
  flipped[static_cast<size_t>(in_block)] ^= static_cast<char>(0xff);
  stored.bytes = std::move(flipped);
  // The checksum is made to match the damaged bytes, so a reader finds the fault only by comparing
  // with other data. The version does not change either.
  stored.crc = StoredCrc(file->second.format, stored.bytes.get(), stored.length);
  return true;
}

// ---- One call.

// The call being served. REQUIRES: the lock of the file it names (StorageStore::FileLock) is held
// while it lives; the store's mutex is taken only to look up, add and remove files.
struct StorageDouble::Context {
  // Held by reference, like the store: both must outlive the context.
  const osd::StorageServiceRequest& request;
  Store& store;
  int64_t device_id;
  // Read once per call, so that expiry checks and new timeouts within the call agree on the time.
  int64_t now_ms;
  int64_t lock_lifetime_ms;
  bool unlock_splits_locks;
  osd::StorageServiceResponse response;
  // The answer's data section, which ReadBlocks fills and BreakAnswer may alter.
  std::string data;
  // A write's blocks, checked and prepared before the file is locked, or why it is refused.
  std::vector<WritePiece> write_pieces;
  std::optional<Response> write_refused;

  // This device's copy of the file; null when it has none.
  Store::File* Local() {
    // The pointer is used after this mutex is released. The file's lock keeps other calls from
    // erasing the entry. Ask again after a change, as a copy may have been made or erased.
    std::lock_guard<std::mutex> lock(store.mutex_);
    auto& files = store.devices_.at(device_id)->files;
    const auto found = files.find(request.storage_file_id());
    return found == files.end() ? nullptr : &found->second;
  }

  bool IsLost() {
    std::lock_guard<std::mutex> lock(store.mutex_);
    return store.devices_.at(device_id)->lost.count(request.storage_file_id()) > 0;
  }

  // Erases this device's copy only. Pointers that Local returned before are dead afterwards.
  void EraseLocal() {
    std::lock_guard<std::mutex> lock(store.mutex_);
    store.devices_.at(device_id)->files.erase(request.storage_file_id());
  }

  void ClearLost() {
    std::lock_guard<std::mutex> lock(store.mutex_);
    store.devices_.at(device_id)->lost.erase(request.storage_file_id());
  }

  // Runs `change` on the copy of every device of the replica set that the store knows (this
  // device's included), creating the copies that do not exist.
  template <typename Change>
  void Replicate(Change change) {
    // The replicas to change come from the request, not from the store, so a copy on a device
    // outside this set is left alone.
    std::vector<int64_t> devices(request.replica_set().device_id().begin(),
                                 request.replica_set().device_id().end());
    if (std::find(devices.begin(), devices.end(), device_id) == devices.end()) {
      devices.push_back(device_id);
    }
    std::vector<std::pair<Store::File*, bool>> copies;
    {
      // The mutex covers only the lookup. The changes below run without it, under the file's lock,
      // which holds for this file on every device.
      std::lock_guard<std::mutex> lock(store.mutex_);
      for (const int64_t id : devices) {
        const auto device = store.devices_.find(id);
        // Replicas that the store does not know are passed over without an error.
        if (device == store.devices_.end()) continue;
        auto [entry, created] = device->second->files.try_emplace(request.storage_file_id());
        copies.emplace_back(&entry->second, created);
      }
    }
    for (const auto& [copy, created] : copies) {
      Store::File& file = *copy;
      // A copy made here may belong to a device that has missed earlier writes; it starts empty
      // and receives just this change.
      if (created) {
        file.format = request.on_disk_format();
        file.create_timestamp_ms = now_ms;
      }
      // The maximum keeps the version from going back when the copy has seen a newer replica set.
      file.replica_set_version =
          std::max(file.replica_set_version, request.replica_set().version());
      // Runs once per copy, so `change` should work from the copy it is given: sizes, formats and
      // versions can differ between copies.
      change(&file);
    }
  }

  // Has to run after the change, as it reads this device's copy as it is now.
  void SizeRecord() { FillSizeRecord(Local(), response.mutable_file_size_update()); }

  // Reads blocks of one object into the answer.
  void ReadBlocks(int64_t object_number, int64_t offset, int64_t bytes, bool include_versions,
                  google::protobuf::RepeatedPtrField<osd::BlockMetadata>* list);
};

StorageDouble::StorageDouble(int64_t device_id, std::shared_ptr<StorageStore> store,
                             StorageDoubleOptions options)
    : device_id_(device_id),
      store_(std::move(store)),
      options_(std::move(options)),
      time_offset_ms_(options_.time_offset_ms),
      lock_lifetime_ms_(options_.lock_lifetime_ms),
      unlock_splits_locks_(options_.unlock_splits_locks) {
  store_->AddDevice(device_id_);
  // Started last, since the loop uses the mutex, the waiters and the store at once.
  waiter_thread_ = std::thread([this] { WaiterLoop(); });
}

StorageDouble::~StorageDouble() {
  std::vector<Waiter> waiters;
  {
    std::lock_guard<std::mutex> lock(waiters_mutex_);
    // Ends the loop, and also makes a held request that gets its stream later be abandoned instead
    // of queued.
    stopping_ = true;
    waiters.swap(waiters_);
    waiters_changed_.notify_all();
  }
  // The thread uses members of this object and must end before they are destroyed. The mutex is
  // free here, because the loop needs it to see the flag.
  waiter_thread_.join();
  for (const Waiter& waiter : waiters) waiter.stream->Abandon();
}

// Acts as the end of a device's run: held requests are abandoned and locks forgotten, while the
// stored data stays for the next run.
void StorageDouble::Stop() {
  std::vector<Waiter> waiters;
  {
    std::lock_guard<std::mutex> lock(waiters_mutex_);
    waiters.swap(waiters_);
  }
  for (const Waiter& waiter : waiters) waiter.stream->Abandon();
  std::vector<std::string> ungraceful;
  {
    std::lock_guard<std::mutex> lock(scripts_mutex_);
    // Taken out of the list, so a scripted ungraceful stop counts for one stop.
    ungraceful.swap(ungraceful_on_stop_);
  }
  for (const std::string& id : store_->FileIds(device_id_)) {
    const Store::FileLock file_lock(store_.get(), id);
    std::lock_guard<std::mutex> lock(store_->mutex_);
    auto& files = store_->devices_.at(device_id_)->files;
    const auto file = files.find(id);
    if (file == files.end()) continue;  // deleted meanwhile
    // Locks of every namespace live in the device's memory.
    file->second.locks.clear();
    if (std::find(ungraceful.begin(), ungraceful.end(), id) != ungraceful.end()) {
      file->second.ungracefully_closed = true;
    }
  }
}

// Read when a call starts to be served. Locks that are already set keep the timeout they were
// given.
void StorageDouble::SetLockLifetimeMs(int64_t lifetime_ms) {
  lock_lifetime_ms_.store(lifetime_ms);
}

void StorageDouble::SetUnlockSplitsLocks(bool splits) {
  unlock_splits_locks_.store(splits);
}

void StorageDouble::HoldLease(const std::string& storage_file_id, const std::string& owner_id,
                              int64_t lifetime_ms) {
  osd::Lock lease;
  lease.set_owner_id(owner_id);
  lease.set_offset(0);
  // A negative length runs to the end of the file, so the lease covers all of it.
  lease.set_length(-1);
  lease.set_exclusive(true);
  lease.set_lock_namespace(osd::Lock::EC_LEASE);
  HoldLock(storage_file_id, lease, lifetime_ms);
}

// Plants a lock on this device's copy alone, without a conflict check and without telling the
// replicas.
void StorageDouble::HoldLock(const std::string& storage_file_id, const osd::Lock& lock,
                             int64_t lifetime_ms) {
  const int64_t now_ms = NowMs();
  const Store::FileLock file_lock(store_.get(), storage_file_id);
  std::lock_guard<std::mutex> guard(store_->mutex_);
  // May make a copy that has no on-disk format yet; CheckFile gives it the format of a later
  // request.
  auto [entry, created] = store_->devices_.at(device_id_)->files.try_emplace(storage_file_id);
  Store::File& file = entry->second;
  if (created) file.create_timestamp_ms = now_ms;
  // Drops all locks of this owner in the namespace whatever their range, unlike SetLocks, which
  // replaces equal ranges only.
  std::erase_if(file.locks, [&](const Store::LockEntry& held) {
    return held.lock.lock_namespace() == lock.lock_namespace() &&
           held.lock.owner_id() == lock.owner_id();
  });
  file.locks.push_back({lock, now_ms + lifetime_ms});
}

// Does not create a file: false means this device has no copy to set the value on.
bool StorageDouble::SetRegenerateTruncateZero(const std::string& storage_file_id, bool value) {
  const Store::FileLock file_lock(store_.get(), storage_file_id);
  std::lock_guard<std::mutex> lock(store_->mutex_);
  auto& files = store_->devices_.at(device_id_)->files;
  const auto file = files.find(storage_file_id);
  if (file == files.end()) return false;
  file->second.regenerate_truncate_zero = value;
  return true;
}

// Adds to what is already scripted; the next Stop uses it. An id with no file on the device at
// that time has no effect.
void StorageDouble::ScriptUngracefulRestart(std::vector<std::string> storage_file_ids) {
  std::lock_guard<std::mutex> lock(scripts_mutex_);
  ungraceful_on_stop_.insert(ungraceful_on_stop_.end(), storage_file_ids.begin(),
                             storage_file_ids.end());
}

// Requests that are just being served again count as waiting, so the number does not dip during a
// retry pass.
size_t StorageDouble::waiting_lock_requests() const {
  std::lock_guard<std::mutex> lock(waiters_mutex_);
  return waiters_.size() + waiters_in_retry_;
}

// Takes all held requests out and serves each one again like a new call. Those still refused go
// back into the list, the others get their answer on their stream.
void StorageDouble::RetryWaiters() {
  std::vector<Waiter> waiters;
  {
    std::lock_guard<std::mutex> lock(waiters_mutex_);
    waiters.swap(waiters_);
    // Still held while this pass serves them again: a test that waits for a held request must
    // not see none in between.
    waiters_in_retry_ += waiters.size();
  }
  // Called before the stream is finished, so whoever sees the answer no longer finds the request
  // counted as waiting.
  const auto counted_out = [this] {
    std::lock_guard<std::mutex> lock(waiters_mutex_);
    --waiters_in_retry_;
  };
  std::vector<Waiter> still;
  for (Waiter& waiter : waiters) {
    osd::StorageServiceRequest message;
    Response error;
    if (!ParseRequest(waiter.call, &message, &error)) {
      counted_out();
      continue;
    }
    bool wait = false;
    // Served without scripts: faults were taken when the request first came and do not apply
    // again.
    Response response = Serve(waiter.call, message, {}, &wait);
    if (wait) {
      still.push_back(std::move(waiter));
    } else {
      counted_out();
      waiter.stream->Finish(response);
    }
  }
  std::vector<Waiter> cancelled;
  {
    // An unlock that came during this pass did not find these requests in waiters_.
    std::lock_guard<std::mutex> lock(waiters_mutex_);
    // Lowered under the same mutex hold that puts the requests back, so waiting_lock_requests goes
    // straight from one count to the other.
    waiters_in_retry_ -= still.size();
    std::vector<Waiter> kept;
    for (Waiter& waiter : still) {
      (IsCancelledUnmutexed(waiter) ? cancelled : kept).push_back(std::move(waiter));
    }
    // Put in front, because requests that came during this pass are younger and should be tried
    // after these.
    waiters_.insert(waiters_.begin(), std::make_move_iterator(kept.begin()),
                    std::make_move_iterator(kept.end()));
  }
  for (Waiter& waiter : cancelled) {
    waiter.stream->Finish(
        ErrnoResponse(pbrpc::POSIX_ERROR_EAGAIN, "the lock request was cancelled by an unlock"));
  }
}

bool StorageDouble::IsCancelledBy(const Waiter& waiter, const Cancel& cancel) {
  // Spares requests that came after the unlock: with up_to_seq 7, waiters up to number 7 can be
  // cancelled and number 8 cannot.
  if (waiter.seq > cancel.up_to_seq) return false;
  osd::StorageServiceRequest message;
  if (!message.ParseFromString(waiter.call.message) ||
      message.storage_file_id() != cancel.storage_file_id) {
    return false;
  }
  // One lock of the same owner and namespace cancels the whole request. Ranges are not compared.
  for (const osd::Lock& asked : message.set_lock_request().lock()) {
    if (asked.owner_id() == cancel.owner_id &&
        static_cast<int>(asked.lock_namespace()) == cancel.lock_namespace) {
      return true;
    }
  }
  return false;
}

// REQUIRES: waiters_mutex_ is held, as cancels_ is read without taking it.
bool StorageDouble::IsCancelledUnmutexed(const Waiter& waiter) const {
  for (const Cancel& cancel : cancels_) {
    if (IsCancelledBy(waiter, cancel)) return true;
  }
  return false;
}

// An unlock also gives up the owner's lock requests that are still waiting. It ends those in the
// list and leaves a record for those it cannot see.
void StorageDouble::CancelWaitersOf(const osd::StorageServiceRequest& unlock) {
  const osd::Lock& released = unlock.unlock_request().lock();
  std::vector<Waiter> cancelled;
  {
    std::lock_guard<std::mutex> lock(waiters_mutex_);
    // next_waiter_seq_ is the number given out last, because HandleCall increments it before use.
    const Cancel cancel{unlock.storage_file_id(), released.owner_id(),
                        static_cast<int>(released.lock_namespace()), next_waiter_seq_};
    // A request may be inside a retry pass, or have a number but no stream yet. Both paths check
    // this record before they queue it.
    cancels_.push_back(cancel);
    // Keeps the list bounded at 1024 entries by forgetting the oldest unlock.
    if (cancels_.size() > 1024) cancels_.pop_front();
    std::erase_if(waiters_, [&](Waiter& waiter) {
      if (!IsCancelledBy(waiter, cancel)) return false;
      cancelled.push_back(std::move(waiter));
      return true;
    });
  }
  for (Waiter& waiter : cancelled) {
    waiter.stream->Finish(
        ErrnoResponse(pbrpc::POSIX_ERROR_EAGAIN, "the lock request was cancelled by an unlock"));
  }
}

void StorageDouble::WaiterLoop() {
  std::unique_lock<std::mutex> lock(waiters_mutex_);
  while (!stopping_) {
    if (waiters_.empty()) {
      // The loop then tests both conditions again, so a wakeup without cause does no harm.
      waiters_changed_.wait(lock);
      continue;
    }
    // Held requests wait for a lock to time out; look again shortly.
    waiters_changed_.wait_for(lock, std::chrono::milliseconds(10));
    if (stopping_) break;
    // RetryWaiters takes this mutex itself, so it has to be free during the pass.
    lock.unlock();
    RetryWaiters();
    lock.lock();
  }
}

std::vector<uint32_t> StorageDouble::InterfaceIds() const {
  return {osd::StorageService::kInterfaceId};
}

// Nanoseconds become whole milliseconds: 5000000000 ns with an offset of 60000 gives 65000. Lock
// timeouts and capability expiry both go by this clock.
int64_t StorageDouble::NowMs() const {
  return GetClock()->GetSystemTimeNs() / 1000000 + time_offset_ms_.load();
}

void StorageDouble::SetTimeOffsetMs(int64_t offset_ms) {
  time_offset_ms_.store(offset_ms);
  // A clock moved forward may have timed out the locks that held requests wait for, so they are
  // tried at once.
  RetryWaiters();
}

void StorageDouble::Script(StorageScript script) {
  std::lock_guard<std::mutex> lock(scripts_mutex_);
  scripts_.push_back(std::move(script));
}

void StorageDouble::ClearScripts() {
  std::lock_guard<std::mutex> lock(scripts_mutex_);
  scripts_.clear();
}

// Returns the scripts that match a call, in the order they were added, and uses up one of their
// times.
std::vector<StorageScript> StorageDouble::TakeScripts(uint32_t proc_id,
                                                      const std::string& storage_file_id,
                                                      bool verify_crc) {
  std::lock_guard<std::mutex> lock(scripts_mutex_);
  std::vector<StorageScript> taken;
  for (auto it = scripts_.begin(); it != scripts_.end();) {
    // A script without a file id matches every file, but always just its own procedure.
    if (it->proc_id != proc_id ||
        (!it->storage_file_id.empty() && it->storage_file_id != storage_file_id)) {
      ++it;
      continue;
    }
    if (it->fault == StorageFault::kCorruptCrc && verify_crc) {
      // A read that asks for verification finds the stored checksums good.
      it = scripts_.erase(it);
      continue;
    }
    // Copied before the count goes down, so the copy shows the times as they were before this
    // call.
    taken.push_back(*it);
    // With times 2, the first match leaves 1 and the second removes the script. A count that
    // starts at 0 or below is not used up.
    if (it->times > 0 && --it->times == 0) {
      it = scripts_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

Response StorageDouble::Handle(const RecordedRequest& request) {
  return HandleCall(request, nullptr);
}

Response StorageDouble::HandleTaking(RecordedRequest* request) {
  // Only a write keeps bytes of its data section, so other calls gain nothing from the handover.
  if (request->proc_id != osd::StorageService::kWriteProcId || request->data.empty()) {
    return HandleCall(*request, nullptr);
  }
  // Takes the bytes over without copying them. Stored blocks can then point into this string,
  // which must not change any more and is therefore const.
  const auto data = std::make_shared<const std::string>(std::move(request->data));
  // A moved-from string has no defined content; this makes the caller's request surely empty.
  request->data.clear();
  return HandleCall(*request, data);
}

Response StorageDouble::HandleCall(const RecordedRequest& request,
                                   const std::shared_ptr<const std::string>& taken_data) {
  osd::StorageServiceRequest message;
  Response error;
  if (!ParseRequest(request, &message, &error)) return error;
  const bool verify_crc = message.has_read_request() && message.read_request().verify_crc();
  const std::vector<StorageScript> scripts =
      TakeScripts(request.proc_id, message.storage_file_id(), verify_crc);
  for (const StorageScript& script : scripts) {
    // A scripted answer replaces the call: nothing is served and the store does not change.
    if (script.fault == StorageFault::kAnswer) return script.answer;
  }
  bool wait = false;
  Response response = Serve(request, message, scripts, &wait, taken_data);
  if (request.proc_id == osd::StorageService::kUnlockProcId) {
    // Goes before the retry, which could otherwise grant a request that its own owner has just
    // given up.
    CancelWaitersOf(message);
    RetryWaiters();
  }
  if (wait) {
    // Held until the lock can be granted; the waiter thread and unlocks serve it again.
    uint64_t seq = 0;
    {
      std::lock_guard<std::mutex> lock(waiters_mutex_);
      // Numbered before the stream exists, so an unlock that comes in between can still cancel
      // this request.
      seq = ++next_waiter_seq_;
    }
    Response held;
    // Captures the request by value, because the caller's reference need not live as long as the
    // wait.
    held.stream = [this, request, seq](const std::shared_ptr<ResponseStream>& stream) {
      std::unique_lock<std::mutex> lock(waiters_mutex_);
      if (stopping_) {
        stream->Abandon();
        return;
      }
      Waiter waiter{request, stream, seq};
      if (IsCancelledUnmutexed(waiter)) {
        // Its owner unlocked after it arrived, before it was given its stream.
        lock.unlock();
        stream->Finish(ErrnoResponse(pbrpc::POSIX_ERROR_EAGAIN,
                                     "the lock request was cancelled by an unlock"));
        return;
      }
      waiters_.push_back(std::move(waiter));
      // Wakes the loop, which sleeps without a time limit while nothing is held.
      waiters_changed_.notify_all();
    };
    return held;
  }
  // Changes only how the answer is delivered: the call has been served and its effects stay. With
  // several such scripts the last one wins.
  for (const StorageScript& script : scripts) {
    if (script.fault != StorageFault::kDelivery) continue;
    response.delay_ms = script.answer.delay_ms;
    response.spacing_ms = script.answer.spacing_ms;
    response.never = script.answer.never;
    response.hold = script.answer.hold;
    response.close_after = script.answer.close_after;
  }
  return response;
}

namespace {

// The checks every request passes before it is served.
std::optional<Response> CheckCommonFields(const osd::StorageServiceRequest& request,
                                          int64_t device_id, int64_t now_ms,
                                          const std::string& key) {
  // Comes first, so a call that was sent to the wrong device is told so before its capability is
  // judged.
  if (request.device_id() != device_id) {
    return Response::Error(pbrpc::INVALID_ARGUMENTS,
                           "request for device " + std::to_string(request.device_id()) +
                               " reached device " + std::to_string(device_id));
  }
  const std::string& file_id = request.storage_file_id();
  if (file_id.empty()) return Response::Error(pbrpc::INVALID_ARGUMENTS, "no storage_file_id");
  const pbrpc::FileAccessCapability& capability = request.access_capability();
  // The signature is checked before any other field of the capability is relied on.
  if (!IsCapabilitySigned(key, capability)) {
    return Response::Error(pbrpc::CAPABILITY_INVALID, "capability signature invalid");
  }
  // A capability is still good in the very millisecond it names.
  if (capability.global_expiration_timestamp_ms() < now_ms) {
    return Response::Error(
        pbrpc::CAPABILITY_INVALID,
        "capability expired at " + std::to_string(capability.global_expiration_timestamp_ms()));
  }
  const auto& allowed = capability.allowed_device_id();
  // An empty list allows every device.
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), device_id) == allowed.end()) {
    return Response::Error(pbrpc::CAPABILITY_INVALID,
                           "capability does not allow device " + std::to_string(device_id));
  }
  // The part before the first '#' must be the capability's file: "abc#2" needs "abc". Without a
  // '#', find gives npos and substr takes the whole id.
  if (file_id.substr(0, file_id.find('#')) != capability.global_file_id()) {
    return Response::Error(pbrpc::CAPABILITY_INVALID,
                           "capability of " + capability.global_file_id() + " used for " + file_id);
  }
  const auto& devices = request.replica_set().device_id();
  if (std::find(devices.begin(), devices.end(), device_id) == devices.end()) {
    return Response::Error(pbrpc::DEVICE_NOT_IN_XLOC,
                           "device " + std::to_string(device_id) + " is not in the replica set");
  }
  return std::nullopt;
}

// The planted lost write (ArmLostWrite): taken by the first data write served after it was armed.
std::atomic<bool> lost_write_armed{false};

// The plain load keeps the usual case cheap. The exchange lets just one of several concurrent
// writes see true. The flag is one for the whole process, not one per device.
bool TakeLostWrite() {
  return lost_write_armed.load(std::memory_order_relaxed) && lost_write_armed.exchange(false);
}

// The blocks of a write, checked against the format and cut out of the data section.
std::optional<Response> ParseWrite(const osd::WriteRequest& write,
                                   const pbrpc::OnDiskFormat& format, const std::string& data,
                                   std::vector<WritePiece>* pieces) {
  const int32_t block_size = format.block_size_bytes();
  const int64_t object_size = format.object_size_bytes();
  // Makes sure that the block size is not 0 and that objects hold whole blocks, which the
  // arithmetic below relies on.
  if (block_size <= 0 || object_size < block_size || object_size % block_size != 0) {
    return Response::Error(pbrpc::INVALID_ARGUMENTS, "bad on-disk format");
  }
  const bool block_length_format = IsBlockLengthFormat(format);
  size_t used = 0;
  // Starting at -1 lets block 0 pass and refuses negative numbers. Numbers must rise strictly, so
  // no block comes twice.
  int32_t previous = -1;
  const int count = write.block_metadata_size();
  for (int i = 0; i < count; ++i) {
    const osd::BlockMetadata& block = write.block_metadata(i);
    WritePiece piece;
    piece.block_number = block.block_number();
    // The product is made in 64 bits, so a large block number cannot overflow. Objects of 131072
    // bytes with blocks of 4096 allow numbers 0 to 31.
    if (piece.block_number <= previous || int64_t{piece.block_number} * block_size >= object_size) {
      return Response::Error(pbrpc::INVALID_ARGUMENTS,
                             "bad block number " + std::to_string(piece.block_number));
    }
    previous = piece.block_number;
    if (write.deallocate_blocks()) {
      piece.deallocate = true;
      pieces->push_back(piece);
      continue;
    }
    piece.offset = block.block_offset();
    if (piece.offset < 0 || piece.offset >= block_size) {
      return Response::Error(pbrpc::INVALID_ARGUMENTS, "bad block offset");
    }
    const size_t room = static_cast<size_t>(block_size - piece.offset);
    const size_t left = data.size() - used;
    // Each block but the last reaches to the end of its block; the last takes what is left. With
    // blocks of 4096, offsets 1000 and 0 and 3196 bytes of data, the pieces are 3096 and 100
    // bytes.
    const size_t length = i + 1 < count ? room : left;
    // The first test catches too much data for the last block, the second too little for an
    // earlier one.
    if (length > room || length > left) {
      return Response::Error(pbrpc::INVALID_ARGUMENTS, "data section does not match blocks");
    }
    if (block_length_format) {
      // This format needs the length from the client, because the data section alone does not tell
      // how much of a block is valid.
      if (!block.has_block_length() || block.block_length() < 0 ||
          block.block_length() > block_size) {
        return Response::Error(pbrpc::INVALID_ARGUMENTS, "bad block_length");
      }
      piece.block_length = block.block_length();
    }
    piece.bytes = std::string_view(data).substr(used, length);
    used += length;
    pieces->push_back(piece);
  }
  // The last block takes all the rest, so bytes are left over only when there are no blocks or the
  // blocks are deallocated.
  if (used != data.size()) {
    return Response::Error(pbrpc::INVALID_ARGUMENTS, "more data than blocks");
  }
  return std::nullopt;
}

// Checksums the whole blocks of a write under the write's `format` and gives them bytes the
// copies of the file can share as they are, without work under the file's lock: the data section
// itself when the call handed it over (`taken`, which holds `data`), else one copy of it shared
// by the write's blocks.
void PrepareWholeBlocks(const pbrpc::OnDiskFormat& format, const std::string& data,
                        const std::shared_ptr<const std::string>& taken,
                        std::vector<WritePiece>* pieces) {
  const size_t block_size = static_cast<size_t>(format.block_size_bytes());
  const auto whole = [&](const WritePiece& piece) {
    return !piece.deallocate && piece.offset == 0 && piece.bytes.size() == block_size;
  };
  // Without a whole block there is nothing to share, and the copy of the data section is saved.
  if (std::none_of(pieces->begin(), pieces->end(), whole)) return;
  std::shared_ptr<const char[]> shared;
  if (taken != nullptr) {
    // The pointer aims at the characters but shares ownership of the string, so the string lives
    // as long as any block uses it.
    shared = std::shared_ptr<const char[]>(taken, taken->data());
  } else {
    const std::shared_ptr<char[]> copy = NewBytes(data.size());
    // Copies the whole section in one go, partial blocks included, so that offsets in the copy
    // equal those in `data`.
    std::memcpy(copy.get(), data.data(), data.size());
    shared = copy;
  }
  for (WritePiece& piece : *pieces) {
    if (!whole(piece)) continue;
    // The piece's distance from the start of the section: the second whole block of 4096 bytes
    // lies at 4096 in `shared` too.
    const char* bytes = shared.get() + (piece.bytes.data() - data.data());
    // Shares ownership of the whole section: a single block left from a large write keeps all of
    // that write's bytes in memory.
    piece.whole = std::shared_ptr<const char[]>(shared, bytes);
    // A whole block's checksum covers all its bytes in either format.
    piece.whole_crc = StoredCrc(format, bytes, static_cast<int32_t>(block_size));
  }
}

// Covers just what a prepared block depends on: its size, its checksum method and whether the
// checksum runs over the whole block.
bool SameBlockFormat(const pbrpc::OnDiskFormat& a, const pbrpc::OnDiskFormat& b) {
  return a.block_size_bytes() == b.block_size_bytes() && a.crc_method() == b.crc_method() &&
         IsBlockLengthFormat(a) == IsBlockLengthFormat(b);
}

// Applies the pieces of a write made under `written_format` to one copy of the file.
void ApplyWrite(const std::vector<WritePiece>& pieces, int64_t object_number,
                const pbrpc::OnDiskFormat& written_format, Store::File* file) {
  // The copy's own format decides, as it may differ from the request's in the checksum method or
  // the kind of format.
  const pbrpc::OnDiskFormat& format = file->format;
  const int32_t block_size = format.block_size_bytes();
  const bool prepared_fits = SameBlockFormat(format, written_format);
  Store::Object& object = file->objects[object_number];
  const int64_t object_start = object_number * format.object_size_bytes();
  for (const WritePiece& piece : pieces) {
    const auto [found, inserted] = object.blocks.try_emplace(piece.block_number);
    Store::Block& block = found->second;
    // Adds what the block will be and takes off what it was: a new block gives +1, an overwrite 1
    // - 1 = 0, a deallocation of a stored block -1, one of an absent block 0. It has to run before
    // `deallocated` is changed below.
    file->allocated_blocks += (piece.deallocate ? 0 : 1) - (inserted || block.deallocated ? 0 : 1);
    // A new or deallocated block starts from zeros.
    const bool from_zeros = block.bytes == nullptr || piece.deallocate;
    // Also clears the old length, or the maximum taken below could keep one from before.
    if (from_zeros) block.length = 0;
    block.deallocated = piece.deallocate;
    if (piece.deallocate) {
      block.bytes = nullptr;
      block.length = 0;
    } else if (piece.offset + piece.bytes.size() > static_cast<size_t>(block_size)) {
      // A copy kept in another format takes no bytes it has no room for.
      if (from_zeros) block.bytes = CopyBlock(nullptr, 0, static_cast<size_t>(block_size));
      continue;
    } else {
      if (IsBlockLengthFormat(format)) {
        // The client's length replaces the old one and may be smaller.
        block.length = piece.block_length;
      } else {
        // A write of 50 bytes at offset 200 into a block with 100 valid bytes gives 250, with
        // zeros between. At offset 10 the length stays 100.
        block.length = std::max<int32_t>(block.length,
                                         piece.offset + static_cast<int32_t>(piece.bytes.size()));
      }
      if (piece.whole != nullptr && prepared_fits) {
        // All copies point at the same bytes, which is why a replicated whole block costs neither
        // a copy nor a checksum here.
        block.bytes = piece.whole;
        block.crc = piece.whole_crc;
      } else {
        // A partial write must keep the rest of the block, so the old bytes are copied before the
        // new ones go in.
        std::shared_ptr<char[]> bytes =
            CopyBlock(from_zeros ? nullptr : block.bytes.get(), static_cast<size_t>(block_size),
                      static_cast<size_t>(block_size));
        std::memcpy(bytes.get() + piece.offset, piece.bytes.data(), piece.bytes.size());
        block.bytes = std::move(bytes);
        block.crc = StoredCrc(format, block.bytes.get(), block.length);
      }
      // With objects of 131072 bytes and blocks of 4096, 100 valid bytes in block 2 of object 1
      // put the end at 131072 + 8192 + 100 = 139364. The maximum keeps a write inside the file
      // from shrinking it.
      file->size = std::max(file->size,
                            object_start + int64_t{piece.block_number} * block_size + block.length);
      block.version = ++file->last_version;
      object.version = block.version;
      continue;
    }
    // Reached by deallocated blocks: the checksum is that of a block of zeros, and the version
    // still rises so that a reader notices the change. The file's size stays.
    block.crc = StoredCrc(format, block.bytes.get(), block.length);
    block.version = ++file->last_version;
    object.version = block.version;
  }
}

}  // namespace

namespace {

// Whether procedure `proc_id` changes the data of a file (and needs a capability that allows it).
bool ChangesData(uint32_t proc_id) {
  using Service = osd::StorageService;
  // Lock calls are not in this list, so a capability for reading is enough to set and release
  // locks.
  return proc_id == Service::kWriteProcId || proc_id == Service::kTruncateProcId ||
         proc_id == Service::kDeleteFileProcId ||
         proc_id == Service::kResetFileForEcRebuildProcId ||
         proc_id == Service::kUpdateEcObjectCommitIdProcId ||
         proc_id == Service::kCommitEcStateProcId;
}

// Whether procedure `proc_id` is served on a file whose data was lost: its locks live in memory,
// and it can be reset for its rebuild.
bool WorksOnLostFile(uint32_t proc_id) {
  using Service = osd::StorageService;
  return proc_id == Service::kSetLockProcId || proc_id == Service::kUnlockProcId ||
         proc_id == Service::kCheckLockProcId || proc_id == Service::kResetFileForEcRebuildProcId;
}

// Whether the call changes an erasure-coded stripe, which needs the stripe's lease.
bool NeedsLease(uint32_t proc_id, const osd::StorageServiceRequest& request) {
  using Service = osd::StorageService;
  // A write or truncate counts only if it carries erasure-coding options; without them it needs no
  // lease.
  return (proc_id == Service::kWriteProcId && request.write_request().has_write_ec_options()) ||
         (proc_id == Service::kTruncateProcId &&
          request.truncate_request().has_truncate_ec_options()) ||
         proc_id == Service::kCommitEcStateProcId ||
         proc_id == Service::kUpdateEcObjectCommitIdProcId ||
         proc_id == Service::kResetFileForEcRebuildProcId;
}

}  // namespace

// Runs the checks from the cheapest to those that need the file, then the procedure. `wait` is set
// to true when a lock request has to be held, and the returned response is then of no use.
Response StorageDouble::Serve(const RecordedRequest& call,
                              const osd::StorageServiceRequest& request,
                              const std::vector<StorageScript>& scripts, bool* wait,
                              const std::shared_ptr<const std::string>& taken_data) {
  using Service = osd::StorageService;
  const int64_t now_ms = NowMs();
  if (std::optional<Response> refused =
          CheckCommonFields(request, device_id_, now_ms, options_.capability_key)) {
    return *refused;
  }
  const auto mode = request.access_capability().access_mode();
  if (ChangesData(call.proc_id) && mode != pbrpc::FileAccessCapability::READ_WRITE &&
      mode != pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND) {
    return ErrnoResponse(pbrpc::POSIX_ERROR_EACCES, "capability does not allow changes");
  }
  Context c{request, *store_, device_id_, now_ms, lock_lifetime_ms_.load(),
            unlock_splits_locks_.load(), {}, {}, {}, {}};
  if (call.proc_id == Service::kWriteProcId) {
    // What a write holds is checked, copied and checksummed before the file is locked, so that
    // writes of one file on several connections do that work at the same time; the refusal waits
    // for the checks of the file, which come first.
    const std::string& data = taken_data != nullptr ? *taken_data : call.data;
    c.write_refused =
        ParseWrite(request.write_request(), request.on_disk_format(), data, &c.write_pieces);
    if (!c.write_refused) {
      PrepareWholeBlocks(request.on_disk_format(), data, taken_data, &c.write_pieces);
    }
  }
  {
    const Store::FileLock file_lock(store_.get(), request.storage_file_id());
    // Runs with the file's lock held, so it must not ask the store for anything that locks the
    // same file.
    if (options_.while_serving) options_.while_serving(request.storage_file_id());
    if (std::optional<Response> refused = CheckFile(call.proc_id, &c)) return *refused;
    std::optional<Response> refused;
    switch (call.proc_id) {
      case Service::kReadProcId:
      case Service::kInconsistentReadProcId:
        ServeRead(call.proc_id, &c);
        break;
      case Service::kWriteProcId:
        refused = ServeWrite(call, &c);
        break;
      case Service::kTruncateProcId:
      case Service::kDeleteFileProcId:
      case Service::kGetFileSizeProcId:
      case Service::kSyncFileProcId:
      case Service::kNotifyCloseProcId:
      case Service::kGetObjectVersionsProcId:
        refused = ServeFile(call.proc_id, &c, wait);
        break;
      case Service::kSetLockProcId:
      case Service::kCheckLockProcId:
      case Service::kUnlockProcId:
        refused = ServeLocks(call.proc_id, &c, wait);
        break;
      case Service::kGetEcStateProcId:
      case Service::kCommitEcStateProcId:
      case Service::kResetFileForEcRebuildProcId:
      case Service::kUpdateEcObjectCommitIdProcId:
        refused = ServeErasureCoding(call.proc_id, &c);
        break;
      default:
        return UnknownProcedureResponse(call);
    }
    // A refused or held call leaves here, so faults that alter the answer touch successful ones
    // only.
    if (refused) return *refused;
    BreakAnswer(call.proc_id, scripts, &c);
  }
  // The answer is made outside the file's lock: it holds copies only.
  return Response::Success(c.response, std::move(c.data));
}

// Checks the request against this device's copy, under the file's lock. A missing copy passes
// unless the call needs a lease.
std::optional<Response> StorageDouble::CheckFile(uint32_t proc_id, Context* c) {
  const osd::StorageServiceRequest& request = c->request;
  if (c->IsLost() && !WorksOnLostFile(proc_id)) {
    if (proc_id == osd::StorageService::kGetEcStateProcId) {
      return Response::Error(pbrpc::ENTITY_UNREADABLE, "the data of this stripe file was lost");
    }
    return Response::Error(pbrpc::ENTITY_NOT_FOUND, "the data of this stripe file was lost");
  }
  Store::File* local = c->Local();
  // An equal version passes; a higher one is recorded later, when a change is replicated.
  if (local != nullptr && request.replica_set().version() < local->replica_set_version) {
    return Response::Error(pbrpc::REPLICA_SET_OUTDATED,
                           "replica set version " +
                               std::to_string(request.replica_set().version()) + " is older than " +
                               std::to_string(local->replica_set_version));
  }
  // A file made by a held lease takes the format of its first request.
  if (local != nullptr && !local->format.has_block_size_bytes()) {
    local->format = request.on_disk_format();
  }
  // Only the sizes must agree. The checksum method and the persistent format may differ, which is
  // why ApplyWrite compares them again.
  if (local != nullptr &&
      (local->format.block_size_bytes() != request.on_disk_format().block_size_bytes() ||
       local->format.object_size_bytes() != request.on_disk_format().object_size_bytes())) {
    return Response::Error(pbrpc::INVALID_ARGUMENTS, "on-disk format differs from the file's");
  }
  if (NeedsLease(proc_id, request)) {
    if (local != nullptr) Expire(local, c->now_ms);
    // Without a copy there can be no lease, so a stripe's first write needs a lock call before it,
    // and that call makes the copy.
    if (!HoldsLease(local, request.lock_owner_id(), c->now_ms)) {
      return Response::Error(pbrpc::LOCK_EXPECTED, "no lease of \"" + request.lock_owner_id() +
                                                       "\" on " + request.storage_file_id());
    }
  }
  return std::nullopt;
}

void StorageDouble::Context::ReadBlocks(
    int64_t object_number, int64_t offset, int64_t bytes, bool include_versions,
    google::protobuf::RepeatedPtrField<osd::BlockMetadata>* list) {
  const pbrpc::OnDiskFormat& format = request.on_disk_format();
  const int32_t block_size = format.block_size_bytes();
  const Store::File* file = Local();
  // Nothing to read leaves the list and the data empty, which is still a successful answer.
  if (file == nullptr || block_size <= 0 || offset < 0 || bytes <= 0) return;
  const int64_t object_start = object_number * format.object_size_bytes();
  const auto object = file->objects.find(object_number);
  if (format.object_size_bytes() < block_size) return;
  const int64_t first = offset / block_size;
  // Rounds outward to whole blocks: offset 5000 and 5000 bytes with blocks of 4096 give first 1
  // and last 14095 / 4096 = 3, so blocks 1 and 2. The end is capped at the object's last block.
  const int64_t last = std::min((offset + bytes + block_size - 1) / block_size,
                                format.object_size_bytes() / block_size);
  int64_t valid = 0;
  // One allocation for the whole answer: the blocks are appended one by one.
  if (last > first) data.reserve(data.size() + static_cast<size_t>((last - first) * block_size));
  for (int64_t number = first; number < last; ++number) {
    const int64_t start = object_start + number * block_size;
    // Blocks wholly past the end of the file are not answered, not even as padding.
    if (start >= file->size) break;
    // Goes by the file's end, not by the block's own length, so a short block in the middle of the
    // file counts as full, with zeros at its end.
    valid = std::min<int64_t>(block_size, file->size - start);
    osd::BlockMetadata* entry = list->Add();
    entry->set_block_number(static_cast<int32_t>(number));
    const Store::Block* block = nullptr;
    if (object != file->objects.end()) {
      const auto found = object->second.blocks.find(static_cast<int32_t>(number));
      if (found != object->second.blocks.end()) block = &found->second;
    }
    data.resize(static_cast<size_t>((number - first) * block_size));
    // A hole inside the file: zeros are sent and marked as padding, with neither checksum nor
    // version.
    if (block == nullptr) {
      entry->set_padding_block(true);
      data.append(static_cast<size_t>(block_size), '\0');
      if (IsBlockLengthFormat(format)) entry->set_block_length(0);
      continue;
    }
    if (block->deallocated) entry->set_deallocated(true);
    if (HasCrc(format)) {
      // A deallocated block travels as zeros, so its checksum is made over zeros to match.
      entry->set_crc(static_cast<int32_t>(
          block->deallocated ? BlockChecksum(format.crc_method(), "", 0, block_size) : block->crc));
    }
    if (include_versions) entry->set_block_version(block->version);
    if (IsBlockLengthFormat(format)) entry->set_block_length(static_cast<int32_t>(valid));
    const size_t stored_size = static_cast<size_t>(file->format.block_size_bytes());
    if (block->bytes == nullptr) {
      data.append(stored_size, '\0');
    } else {
      data.append(block->bytes.get(), stored_size);
    }
  }
  // Outside the block-length format the last block goes with its valid bytes only.
  if (!list->empty() && !IsBlockLengthFormat(format)) {
    // With two blocks of 4096 and a file that ends 100 bytes into the second, the data is cut to
    // 4096 + 100 = 4196 bytes.
    data.resize(static_cast<size_t>((list->size() - 1) * int64_t{block_size} + valid));
  }
}

// A plain read answers blocks only. An inconsistent read adds the object's version, the device and
// the size record, which let a caller compare replicas.
void StorageDouble::ServeRead(uint32_t proc_id, Context* c) {
  if (proc_id == osd::StorageService::kReadProcId) {
    const osd::ReadRequest& read = c->request.read_request();
    c->ReadBlocks(read.object_number(), read.offset_in_object(), read.bytes_to_read(),
               read.include_block_versions(),
               c->response.mutable_read_response()->mutable_block_metadata());
    return;
  }
  const osd::InconsistentReadRequest& read = c->request.inconsistent_read_request();
  osd::InconsistentReadResponse* answer = c->response.mutable_inconsistent_read_response();
  if (!read.read_only_object_version()) {
    c->ReadBlocks(read.object_number(), read.offset_in_object(), read.bytes_to_read(), false,
               answer->mutable_block_metadata());
  }
  const Store::File* file = c->Local();
  // Stays 0 when the device has no copy or no such object.
  int64_t version = 0;
  if (file != nullptr) {
    const auto object = file->objects.find(read.object_number());
    if (object != file->objects.end()) version = object->second.version;
  }
  answer->set_object_version(version);
  answer->set_device_id(c->device_id);
  c->SizeRecord();
}

std::optional<Response> StorageDouble::ServeWrite(const RecordedRequest& call, Context* c) {
  const osd::StorageServiceRequest& request = c->request;
  const osd::WriteRequest& write = request.write_request();
  // Parsing failed before the file was locked, but the checks of the file come first, so the
  // refusal is answered only now.
  if (c->write_refused) return *c->write_refused;
  const std::vector<WritePiece>& pieces = c->write_pieces;
  const Store::File* local = c->Local();
  const int64_t object_start = write.object_number() * request.on_disk_format().object_size_bytes();
  // All blocks are checked before anything is changed, so a refused write leaves no part of itself
  // behind.
  for (int i = 0; i < write.block_metadata_size(); ++i) {
    const osd::BlockMetadata& block = write.block_metadata(i);
    const int64_t start =
        object_start + int64_t{block.block_number()} * request.on_disk_format().block_size_bytes();
    if (write.deallocate_blocks() && (local == nullptr || start >= local->size)) {
      return Response::Error(pbrpc::INVALID_ARGUMENTS, "Deallocate behind EoF");
    }
    if (block.has_expected_block_version()) {
      // An absent block counts as version 0, so a writer that expects 0 demands that the block was
      // not written yet.
      int64_t version = 0;
      if (local != nullptr) {
        const auto object = local->objects.find(write.object_number());
        if (object != local->objects.end()) {
          const auto found = object->second.blocks.find(block.block_number());
          if (found != object->second.blocks.end()) version = found->second.version;
        }
      }
      if (version != block.expected_block_version()) {
        return Response::Error(pbrpc::BLOCK_VERSION_MISMATCH,
                               "block " + std::to_string(block.block_number()) + " has version " +
                                   std::to_string(version));
      }
    }
  }
  // TakeLostWrite stands last because it uses the fault up: deallocations and stripe writes must
  // not spend it.
  if (!write.deallocate_blocks() && !write.has_write_ec_options() && TakeLostWrite()) {
    size_t bytes = 0;
    for (const WritePiece& piece : pieces) bytes += piece.bytes.size();
    fprintf(stderr,
            "storage device %lld: planted fault: the write of %zu bytes to object %lld of %s "
            "is acknowledged and dropped\n",
            static_cast<long long>(c->device_id), bytes,
            static_cast<long long>(write.object_number()), request.storage_file_id().c_str());
    // Asking for the mutable message is enough to set the field, so the dropped write is answered
    // like a served one. The size record still shows the old size.
    c->response.mutable_write_response();
    c->SizeRecord();
    return std::nullopt;
  }
  c->Replicate([&](Store::File* file) {
    ApplyWrite(pieces, write.object_number(), request.on_disk_format(), file);
    if (write.has_write_ec_options()) {
      // Set after the blocks are applied; the commit id belongs to this object alone.
      file->objects[write.object_number()].commit_id = write.write_ec_options().object_commit_id();
      MarkEcWrite(file, write.write_ec_options().object_commit_id());
    }
    if (write.has_piggy_backed_truncate()) {
      // Cuts after the write, so it can also remove bytes this very write brought in.
      ApplyTruncate(file, write.piggy_backed_truncate().new_file_size(),
                    write.piggy_backed_truncate().truncate_epoch());
    }
  });
  c->response.mutable_write_response();
  c->SizeRecord();
  return std::nullopt;
}

std::optional<Response> StorageDouble::ServeFile(uint32_t proc_id, Context* c, bool* wait) {
  using Service = osd::StorageService;
  const osd::StorageServiceRequest& request = c->request;
  switch (proc_id) {
    case Service::kTruncateProcId: {
      const osd::TruncateRequest& truncate = request.truncate_request();
      if (truncate.new_file_size() < 0) {
        return Response::Error(pbrpc::INVALID_ARGUMENTS, "negative size");
      }
      c->Replicate([&](Store::File* file) {
        // False for an epoch seen before. The call still succeeds and answers the current size, so
        // a repeated truncate is harmless.
        const bool applied =
            ApplyTruncate(file, truncate.new_file_size(), truncate.truncate_epoch());
        if (truncate.has_truncate_ec_options()) {
          const int64_t commit_id = truncate.truncate_ec_options().ec_commit_id();
          // The object that now holds the end of the stripe carries the truncate's commit id.
          const int64_t object_size = file->format.object_size_bytes();
          if (applied && truncate.new_file_size() > 0 && object_size > 0) {
            // The byte before the end decides: with objects of 131072 bytes, size 131072 gives
            // object 0 and size 200000 gives object 1. The object is created if the new end lies
            // in a hole.
            file->objects[(truncate.new_file_size() - 1) / object_size].commit_id = commit_id;
          }
          MarkEcWrite(file, commit_id);
        }
      });
      c->response.mutable_truncate_response();
      c->SizeRecord();
      break;
    }
    case Service::kDeleteFileProcId:
      // Deletes on this device only, as the call is not replicated.
      c->EraseLocal();
      c->response.mutable_delete_file_response();
      break;
    case Service::kGetFileSizeProcId:
      // The locks are set before the state is read, both under one file lock, so no other call can
      // change the stripe in between.
      if (request.has_set_lock_request()) {
        if (auto refused = SetLocks(c, wait)) return refused;
      }
      FillEcState(c->Local(), /*include_object_commit_ids=*/true,
                  c->response.mutable_get_file_size_response()->mutable_ec_state());
      c->SizeRecord();
      break;
    // There is nothing to flush, as data lives in memory; the call serves to report the size.
    case Service::kSyncFileProcId:
      c->response.mutable_sync_file_response();
      c->SizeRecord();
      break;
    case Service::kNotifyCloseProcId:
      c->response.mutable_notify_close_response();
      c->SizeRecord();
      break;
    case Service::kGetObjectVersionsProcId: {
      osd::GetObjectVersionsResponse* answer = c->response.mutable_get_object_versions_response();
      const int64_t minimum = request.get_object_versions_request().minimum_object_version();
      if (const Store::File* file = c->Local()) {
        for (const auto& [number, object] : file->objects) {
          // Versions must lie strictly above the minimum. A minimum of 0 lists every object that
          // has been written and skips those that carry only a commit id.
          if (object.version <= minimum) continue;
          auto* entry = answer->add_object_version();
          entry->set_object_number(number);
          entry->set_object_version(object.version);
        }
      }
      break;
    }
  }
  return std::nullopt;
}

// Sets or renews all locks of the request or none of them: every check is done before Replicate
// makes the first change.
std::optional<Response> StorageDouble::SetLocks(Context* c, bool* wait) {
  const int64_t now_ms = c->now_ms;
  const osd::SetLockRequest& set = c->request.set_lock_request();
  for (const osd::Lock& asked : set.lock()) {
    if (GetOwnerIdLocalOwner(asked.owner_id()).empty()) {
      return Response::Error(pbrpc::INVALID_ARGUMENTS,
                             "Invalid global owner id: " + asked.owner_id());
    }
  }
  Store::File* local = c->Local();
  if (local != nullptr) Expire(local, now_ms);
  bool refused = false;
  for (const osd::Lock& asked : set.lock()) {
    const bool held = local != nullptr && std::any_of(local->locks.begin(), local->locks.end(),
                                                      [&](const Store::LockEntry& e) {
                                                        return SameLock(e.lock, asked);
                                                      });
    // A renewal counts only for a lock with the same owner, namespace and range that has not timed
    // out. It fails at once and is not held to wait.
    if (set.is_lock_renew() && !held) {
      return Response::Error(pbrpc::LOST_LOCK, "lock of " + asked.owner_id() + " was lost");
    }
    if (local != nullptr &&
        std::any_of(local->locks.begin(), local->locks.end(),
                    [&](const Store::LockEntry& e) { return Conflicts(e.lock, asked); })) {
      refused = true;
    }
  }
  // The empty response only ends the call; the caller looks at `wait` and keeps the request.
  if (refused && set.wait_for_lock() && wait != nullptr) {
    *wait = true;
    return Response{};
  }
  if (refused) return ErrnoResponse(pbrpc::POSIX_ERROR_EAGAIN, "a conflicting lock is held");
  // A request without locks only lists what is held, and must not create a copy of the file.
  if (set.lock_size() > 0) {
    c->Replicate([&](Store::File* file) {
      Expire(file, now_ms);
      for (const osd::Lock& asked : set.lock()) {
        // A renewal replaces the old entry and its timeout, so an owner has at most one lock for
        // the same range and namespace.
        std::erase_if(file->locks,
                      [&](const Store::LockEntry& e) { return SameLock(e.lock, asked); });
        // With a lifetime of 60000, a lock set at 1000 holds up to and with 61000.
        file->locks.push_back({asked, now_ms + c->lock_lifetime_ms});
      }
    });
  }
  osd::SetLockResponse* answer = c->response.mutable_set_lock_response();
  answer->set_lock_timeout_timestamp_ms(now_ms + c->lock_lifetime_ms);
  if (Store::File* file = c->Local()) ListLocks(*file, answer->mutable_locks());
  return std::nullopt;
}

std::optional<Response> StorageDouble::ServeLocks(uint32_t proc_id, Context* c, bool* wait) {
  using Service = osd::StorageService;
  if (proc_id == Service::kSetLockProcId) return SetLocks(c, wait);
  if (proc_id == Service::kCheckLockProcId) {
    const osd::Lock& asked = c->request.check_lock_request().lock();
    // Starts as the lock asked about, which means it could be set; the first conflicting lock
    // takes its place.
    osd::Lock* answer = c->response.mutable_check_lock_response()->mutable_lock();
    *answer = asked;
    if (Store::File* file = c->Local()) {
      Expire(file, c->now_ms);
      for (const Store::LockEntry& entry : file->locks) {
        if (Conflicts(entry.lock, asked)) {
          *answer = entry.lock;
          break;
        }
      }
    }
    return std::nullopt;
  }
  const osd::Lock& asked = c->request.unlock_request().lock();
  // There is nothing to release, and Replicate would create copies for it.
  if (c->Local() == nullptr) {
    c->response.mutable_unlock_response();
    return std::nullopt;
  }
  c->Replicate([&](Store::File* file) {
    Expire(file, c->now_ms);
    std::vector<Store::LockEntry> kept;
    std::vector<Store::LockEntry> pieces;
    for (Store::LockEntry& entry : file->locks) {
      const bool of_asker = entry.lock.owner_id() == asked.owner_id() &&
                            entry.lock.lock_namespace() == asked.lock_namespace();
      // An empty range (length 0) goes too when the unlock names it exactly.
      if (!of_asker || !(Overlap(entry.lock, asked) || SameLock(entry.lock, asked))) {
        // Stays whole: it belongs to another owner or namespace, or the unlock does not touch it.
        kept.push_back(std::move(entry));
      } else if (c->unlock_splits_locks) {
        // If 0..99 is held and 40..59 released, this keeps 0..39 and 60..99. With splitting off,
        // the whole lock goes.
        for (osd::Lock& piece : PiecesOutside(entry.lock, asked)) {
          // The remaining parts keep the old timeout; an unlock does not renew anything.
          pieces.push_back({std::move(piece), entry.timeout_ms});
        }
      }
    }
    // A piece equal to a lock the owner holds replaces it, as a set of that range would.
    for (Store::LockEntry& piece : pieces) {
      std::erase_if(kept, [&](const Store::LockEntry& e) { return SameLock(e.lock, piece.lock); });
      kept.push_back(std::move(piece));
    }
    file->locks = std::move(kept);
  });
  // The copy surely exists: it was found above, and Replicate includes this device and erases no
  // files.
  ListLocks(*c->Local(), c->response.mutable_unlock_response()->mutable_locks());
  return std::nullopt;
}

std::optional<Response> StorageDouble::ServeErasureCoding(uint32_t proc_id, Context* c) {
  using Service = osd::StorageService;
  const osd::StorageServiceRequest& request = c->request;
  switch (proc_id) {
    case Service::kGetEcStateProcId:
      FillEcState(c->Local(), request.get_ec_state_request().include_object_commit_ids(),
                  c->response.mutable_get_ec_state_response()->mutable_ec_state());
      break;
    case Service::kCommitEcStateProcId: {
      const osd::CommitEcStateRequest& commit = request.commit_ec_state_request();
      // New writes cannot be committed over a stripe that was not closed properly: only the
      // commit of a restore (repair_overwrite) may follow.
      if (!commit.repair_overwrite() && c->Local() != nullptr && c->Local()->ungracefully_closed) {
        return Response::Error(pbrpc::UNGRACEFULLY_CLOSED,
                               "the stripe was not closed properly and must be restored first");
      }
      // A repair may commit over any object ids, so this comparison is for normal commits only.
      if (!commit.repair_overwrite()) {
        std::vector<int64_t> expected(commit.expected_object_commit_id().begin(),
                                      commit.expected_object_commit_id().end());
        while (!expected.empty() && expected.back() == 0) expected.pop_back();
        const std::vector<int64_t> held = ObjectCommitIds(c->Local());
        // Trailing zeros were dropped on the client's side, and the held list has none, so 5, 7, 0
        // matches 5, 7. This catches object writes that the committer does not know of.
        if (expected != held) {
          std::string ids;
          for (const int64_t id : held) ids += (ids.empty() ? "" : ",") + std::to_string(id);
          return Response::Error(pbrpc::COMMIT_ID_MISMATCH,
                                 "the stripe holds object commit ids [" + ids + "]");
        }
      }
      c->Replicate([&](Store::File* file) {
        file->ec_commit_id = commit.commit_id();
        file->ec_dirty = false;
        // A repair commit that leaves objects unrestored keeps the flag, so normal commits stay
        // blocked.
        if (commit.all_objects_restored()) file->ungracefully_closed = false;
      });
      c->response.mutable_commit_ec_state_response();
      c->SizeRecord();
      break;
    }
    case Service::kResetFileForEcRebuildProcId: {
      const int64_t epoch = request.reset_ec_file_request().truncate_epoch();
      // Ends the loss for this device alone; another replica that lost the file keeps its mark.
      c->ClearLost();
      c->Replicate([&](Store::File* file) {
        file->objects.clear();
        // Must go to zero together with the objects, as nothing recounts the blocks.
        file->allocated_blocks = 0;
        file->size = 0;
        // Set without comparing, so the epoch may also go down. The version counter is not reset,
        // so rebuilt blocks get higher versions than before.
        file->truncate_epoch = epoch;
        file->ec_commit_id = 0;
        file->ec_dirty = false;
      });
      c->response.mutable_reset_ec_file_response();
      break;
    }
    case Service::kUpdateEcObjectCommitIdProcId: {
      const osd::UpdateEcObjectCommitIdRequest& update =
          request.update_ec_object_commit_id_request();
      const Store::File* local = c->Local();
      // An object that does not exist counts as commit id 0, so an expected 0 can give it its
      // first id.
      int64_t current = 0;
      if (local != nullptr) {
        const auto object = local->objects.find(update.object_number());
        if (object != local->objects.end()) current = object->second.commit_id;
      }
      if (current != update.expected_object_commit_id()) {
        return Response::Error(pbrpc::COMMIT_ID_MISMATCH,
                               "object " + std::to_string(update.object_number()) +
                                   " has commit id " + std::to_string(current));
      }
      c->Replicate([&](Store::File* file) {
        // May create an object without blocks; it then reads as padding but shows up among the
        // commit ids.
        file->objects[update.object_number()].commit_id = update.new_object_commit_id();
        MarkEcWrite(file, update.new_object_commit_id());
      });
      c->response.mutable_update_ec_object_commit_id_response();
      break;
    }
  }
  return std::nullopt;
}

// Spoils the answer after the call was served, in the order of the scripts. The store is not
// touched, so the same call without a script gets a good answer.
void StorageDouble::BreakAnswer(uint32_t proc_id, const std::vector<StorageScript>& scripts,
                                Context* c) {
  using Service = osd::StorageService;
  const osd::StorageServiceRequest& request = c->request;
  const bool reads = proc_id == Service::kReadProcId || proc_id == Service::kInconsistentReadProcId;
  google::protobuf::RepeatedPtrField<osd::BlockMetadata> no_blocks;
  // Calls that do not read get an empty list, so the faults on blocks do nothing for them.
  auto* blocks = !reads ? &no_blocks
                 : proc_id == Service::kReadProcId
                     ? c->response.mutable_read_response()->mutable_block_metadata()
                     : c->response.mutable_inconsistent_read_response()->mutable_block_metadata();
  for (const StorageScript& script : scripts) {
    switch (script.fault) {
      case StorageFault::kCorruptCrc:
      case StorageFault::kCorruptCrcInTransit:
        // XOR with a constant that is not 0 always gives another checksum, whatever the value was.
        for (osd::BlockMetadata& block : *blocks) block.set_crc(block.crc() ^ 0x5a5a5a5a);
        break;
      case StorageFault::kMoreDataThanAsked: {
        if (!reads) break;
        const int64_t asked = proc_id == Service::kReadProcId
                                  ? request.read_request().bytes_to_read()
                                  : request.inconsistent_read_request().bytes_to_read();
        // One byte more than the larger of the two: 8192 asked and 5000 present become 8193, while
        // 9000 present become 9001.
        c->data.resize(
            static_cast<size_t>(std::max<int64_t>(asked, static_cast<int64_t>(c->data.size())) + 1),
            'x');
        break;
      }
      case StorageFault::kBlocksOutOfOrder: {
        // The first two blocks change places with their bytes, so that only their order is wrong.
        const size_t block_size = static_cast<size_t>(request.on_disk_format().block_size_bytes());
        // Needs two full blocks of data, or the swap would reach past the end.
        if (blocks->size() >= 2 && c->data.size() >= 2 * block_size) {
          blocks->SwapElements(0, 1);
          std::swap_ranges(c->data.begin(), c->data.begin() + static_cast<ptrdiff_t>(block_size),
                           c->data.begin() + static_cast<ptrdiff_t>(block_size));
        }
        break;
      }
      case StorageFault::kNoBlockLength:
        // Only the last block loses its length; the others stay valid.
        if (!blocks->empty()) blocks->Mutable(blocks->size() - 1)->clear_block_length();
        break;
      case StorageFault::kSizeBeyondSegment:
        c->response.mutable_file_size_update()->set_size_in_bytes(kSizeBeyondSegment);
        break;
      case StorageFault::kUnparsableLockOwner: {
        auto* locks = proc_id == Service::kUnlockProcId
                          ? c->response.mutable_unlock_response()->mutable_locks()
                          : c->response.mutable_set_lock_response()->mutable_locks();
        for (osd::Lock& held : *locks) {
          // Cuts behind the last ':', so "abc:def" becomes "abc:". Without a ':', rfind gives
          // npos, the sum wraps to 0 and the owner becomes empty.
          held.set_owner_id(held.owner_id().substr(0, held.owner_id().rfind(':') + 1));
        }
        break;
      }
      case StorageFault::kNoLockResponse:
        c->response.clear_set_lock_response();
        break;
      // HandleCall deals with these two, outside the serving of the call.
      case StorageFault::kAnswer:
      case StorageFault::kDelivery:
        break;
    }
  }
}

// Returns false and arms nothing unless the environment variable is exactly "1". Arming again
// before a write has used the fault up still loses only one write.
bool ArmLostWrite() {
  const char* allowed = std::getenv("NORVANE_STORAGE_LOSE_WRITE");
  if (allowed == nullptr || std::string_view(allowed) != "1") return false;
  lost_write_armed = true;
  return true;
}

}  // namespace norvane::testing
