// StorageDouble: one storage device of the test cluster, in memory, serving `osd::StorageService`
// (interface 30004) for its device id. The devices of a cluster share one StorageStore, which
// holds per device the stripe files, keyed by the `storage_file_id` the client sends
// ("<global file id>#<segment start>,<stripe>"). Each stripe file holds:
//   - objects of blocks: the bytes (a whole block, zeros past the valid length), the valid length,
//     the checksum by the file's CRC method, a block version and a deallocated mark; per object a
//     version and an erasure-coding commit id;
//   - a size record: logical size, truncate epoch, allocated bytes;
//   - a lock list whose entries hold until a timeout in global milliseconds (the process clock,
//     base/clock.h, plus the cluster's time offset).
// A change sent to one device is made on every device of the request's replica set that the store
// knows, so that a replica set's devices hold equal copies of every acknowledged change; a device
// that is down keeps its copy (the store is its disk) and the copy stays current. deleteFile is the
// exception: it removes the file of the addressed device only, as the client sends it to each.
//
// Every request is checked before it is served: the device id is this double's, the capability
// carries the metadata double's signature, has not expired and allows this device
// (CAPABILITY_INVALID otherwise), and the replica set is not older than the newest one the file has
// seen (REPLICA_SET_OUTDATED). Calls that change data need a capability that grants writing
// (ERRNO EACCES otherwise).
//
// Locks: a set that overlaps a lock of another owner in the same namespace where either is
// exclusive is refused with ERRNO EAGAIN at once (also with wait_for_lock: the client retries);
// a renewal of a lock that has timed out or is gone answers LOST_LOCK.
//
// Scripts (Script) apply to the calls of one method, optionally of one stripe file, on this
// device: an answer in place of the service's (any error), the service's answer delivered late,
// held or never (the change is made), checksums corrupted in the next read answers (or until a
// read asks for verify_crc), and malformed answers for the clients' bad-input tests. Restarts
// and whole-method scripts are the ServiceNode's.
//
// Thread safety: internal locking (one mutex in the store); Handle from any number of threads.

#ifndef NORVANE_TESTING_DOUBLES_STORAGE_DOUBLE_H_
#define NORVANE_TESTING_DOUBLES_STORAGE_DOUBLE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/doubles/capability_signer.h"
#include "testing/doubles/service_double.h"

namespace osd {
class Lock;
class StorageServiceRequest;
class StorageServiceResponse;
}  // namespace osd

namespace norvane::testing {

struct StorageDoubleOptions {
  // The key of the metadata double's capability signatures.
  std::string capability_key = kDefaultCapabilityKey;
  // How long granted locks hold, in milliseconds.
  int64_t lock_lifetime_ms = 30000;
  // Added to the process clock to make the global time.
  int64_t time_offset_ms = 0;
};

// What a script makes of the calls it applies to.
enum class StorageFault {
  // `answer` replaces the service's answer; the service never sees the call.
  kAnswer,
  // The service serves the call; its answer goes out with the delivery fields of `answer`
  // (delay_ms, never, hold, close_after): changes are made but not, or not yet, acknowledged.
  kDelivery,
  // Read answers carry wrong checksums, until the count runs out or a read asks for verify_crc.
  kCorruptCrc,
  // Malformed read answers: a data section longer than bytes_to_read, the first two blocks out of
  // order (with their bytes, when both are whole), a last block without block_length in the
  // block-length format.
  kMoreDataThanAsked,
  kBlocksOutOfOrder,
  kNoBlockLength,
  // A size record whose size lies beyond the segment (2^62 bytes).
  kSizeBeyondSegment,
  // Lock lists whose owner id has no local owner ("<owner>/1:").
  kUnparsableLockOwner,
};

struct StorageScript {
  uint32_t proc_id = 0;
  // Empty: every stripe file.
  std::string storage_file_id;
  StorageFault fault = StorageFault::kAnswer;
  Response answer;
  // The calls it applies to; 0: every call from now on.
  int times = 1;
};

// The disks of a cluster's storage devices. Thread safety: internal locking.
class StorageStore {
 public:
  StorageStore();
  ~StorageStore();
  StorageStore(const StorageStore&) = delete;
  StorageStore& operator=(const StorageStore&) = delete;

  // Makes `device_id` known (a device with no files).
  void AddDevice(int64_t device_id);
  std::vector<int64_t> devices() const;
  // The stripe files on a device.
  std::vector<std::string> FileIds(int64_t device_id) const;
  bool HasFile(int64_t device_id, const std::string& storage_file_id) const;
  // The valid bytes of one object of a stripe file (holes and deallocated blocks as zeros); empty
  // when the file or object does not exist.
  std::string ObjectData(int64_t device_id, const std::string& storage_file_id,
                         int64_t object_number) const;
  // The file's size record on a device; none when the file does not exist.
  std::optional<int64_t> FileSize(int64_t device_id, const std::string& storage_file_id) const;

  // What a disk holds; defined with the double, which alone changes it.
  struct Block;
  struct Object;
  struct LockEntry;
  struct File;
  struct Device;

 private:
  friend class StorageDouble;

  mutable std::mutex mutex_;
  std::map<int64_t, std::unique_ptr<Device>> devices_;  // guarded by mutex_
};

class StorageDouble : public ServiceDouble {
 public:
  // REQUIRES: `store` knows `device_id`.
  StorageDouble(int64_t device_id, std::shared_ptr<StorageStore> store,
                StorageDoubleOptions options = {});
  ~StorageDouble() override;
  StorageDouble(const StorageDouble&) = delete;
  StorageDouble& operator=(const StorageDouble&) = delete;

  std::vector<uint32_t> InterfaceIds() const override;
  Response Handle(const RecordedRequest& request) override;

  int64_t device_id() const { return device_id_; }
  StorageStore& store() { return *store_; }

  void Script(StorageScript script);
  void ClearScripts();
  // Moves this device's global time: the process clock plus `offset_ms`.
  void SetTimeOffsetMs(int64_t offset_ms);

 private:
  struct Context;

  // Takes the scripts that apply to the call, oldest first.
  std::vector<StorageScript> TakeScripts(uint32_t proc_id, const std::string& storage_file_id,
                                         bool verify_crc);
  Response Serve(const RecordedRequest& request, const osd::StorageServiceRequest& message,
                 const std::vector<StorageScript>& scripts);
  int64_t NowMs() const;

  const int64_t device_id_;
  const std::shared_ptr<StorageStore> store_;
  const StorageDoubleOptions options_;
  std::atomic<int64_t> time_offset_ms_;
  std::mutex scripts_mutex_;
  std::vector<StorageScript> scripts_;  // guarded by scripts_mutex_
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_DOUBLES_STORAGE_DOUBLE_H_
