// StorageDouble: one storage device of the test cluster, in memory, serving `osd::StorageService`
// (interface 30004) for its device id. The devices of a cluster share one StorageStore, which
// holds per device the stripe files, keyed by the `storage_file_id` the client sends
// ("<global file id>#<segment start>,<stripe>"). Each stripe file holds:
//   - objects of blocks: the bytes (a whole block, zeros past the valid length), the valid length,
//     the checksum by the file's CRC method, a block version and a deallocated mark; per object a
//     version and an erasure-coding commit id;
//   - a size record: logical size, truncate epoch, allocated bytes;
//   - a lock list whose entries hold until a timeout in global milliseconds (the process clock,
//     client/base/clock.h, plus the cluster's time offset).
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
// exclusive (an EC_LEASE always is: one owner per stripe file) is refused with ERRNO EAGAIN, at
// once without wait_for_lock; with it the answer is held until the lock can be granted (its holder
// unlocks or its lock times out) or until its own owner unlocks the file (ERRNO EAGAIN). A
// renewal of a lock that has timed out or is gone answers LOST_LOCK. A lock covers the bytes
// offset to offset + length - 1; a length of -1 (and a range whose end would pass the largest
// offset) runs to the end of the file, with the largest offset. An unlock takes away every lock of
// its owner and namespace that shares a byte with its range, whole, as some devices do; a device
// that splits locks (StorageDoubleOptions::unlock_splits_locks, SetUnlockSplitsLocks) takes away
// only the range's bytes, keeping what lies before and after it as locks of their own, as POSIX
// does. Locks and leases live in the device's memory: a restart drops them all.
//
// Erasure coding: every stripe file keeps an EC state over its objects' commit ids: the committed
// commit id, dirty (an object write above it since the last commit), ungracefully closed (set by a
// scripted restart, cleared by a commit with all_objects_restored), regenerate_truncate_zero
// (absent unless set) and the creation time. getFileSize and getEcState answer it; commitEcState
// commits it, comparing the object commit ids unless repair_overwrite (COMMIT_ID_MISMATCH); on an
// ungracefully closed stripe only a repair_overwrite commit is taken (UNGRACEFULLY_CLOSED). An EC
// truncate gives the object that then holds the stripe's end the truncate's ec_commit_id, as the
// client's EC state expects.
// EC writes, EC truncates, commits, commit id updates and resets must carry the lock_owner_id of
// the stripe's live lease (LOCK_EXPECTED otherwise).
//
// Scripts (Script) apply to the calls of one method, optionally of one stripe file, on this
// device: an answer in place of the service's (any error), the service's answer delivered late,
// held or never (the change is made), checksums corrupted in the next read answers (or until a
// read asks for verify_crc), and malformed answers for the clients' bad-input tests. Restarts
// and whole-method scripts are the ServiceNode's. The store scripts lost data and flipped bytes;
// the double scripts restarts that leave stripes ungracefully closed.
//
// Thread safety: internal locking; Handle from any number of threads. A call locks the stripe file
// it names (every device's copy of it) while it is served, so that calls on different files, and
// so on different devices, are served at the same time, as by a service that serves each
// connection on a thread of its own; calls on one file are served one at a time. A write's data is
// checked, copied and checksummed before its file is locked, so that writes of one file that come
// on several connections do that part at the same time. Stored block bytes are shared between
// the copies of a replica set and never changed in place.

#ifndef NORVANE_TESTING_DOUBLES_STORAGE_DOUBLE_H_
#define NORVANE_TESTING_DOUBLES_STORAGE_DOUBLE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/doubles/capability_signer.h"
#include "testing/doubles/service_double.h"

namespace osd {
class EcState;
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
  // Runs in every call once its stripe file is locked, before the call is served (empty: nothing),
  // with the file's id: a test's gate that holds a call there.
  std::function<void(const std::string& storage_file_id)> while_serving;
  // Added to the process clock to make the global time.
  int64_t time_offset_ms = 0;
  // An unlock of part of a lock keeps the rest of it (false: takes the whole lock away).
  bool unlock_splits_locks = false;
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
  // Read answers carry wrong checksums for the count whether or not the read asks for
  // verify_crc: damage on the way to the client, which no check of the stored checksums mends.
  kCorruptCrcInTransit,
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
  // Lock answers (setLock, getFileSize with a lock request) without set_lock_response, as from a
  // storage service that offers no leases.
  kNoLockResponse,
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

// The disks of a cluster's storage devices. Thread safety: internal locking; what one stripe file
// holds is locked per file id (FileLock), the maps of devices and files by one short-held mutex.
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
  // The bytes of block data held for all devices' files (allocated blocks times their size), so
  // that a benchmark can tell the memory of the stored data from the client's own.
  int64_t StoredBytes() const;
  // The file's size record on a device; none when the file does not exist.
  std::optional<int64_t> FileSize(int64_t device_id, const std::string& storage_file_id) const;
  // The locks and leases the device holds on the file, timed out or not (none when the file does
  // not exist).
  std::vector<osd::Lock> Locks(int64_t device_id, const std::string& storage_file_id) const;
  // The file's erasure-coding state on a device, object commit ids included, as getEcState
  // answers it; false when the file does not exist.
  bool EcStateOf(int64_t device_id, const std::string& storage_file_id, osd::EcState* state) const;

  // The device lost the file's data (its leases, kept in memory, stay): every call on it but the
  // lock calls answers ENTITY_NOT_FOUND (getEcState: ENTITY_UNREADABLE) until
  // resetFileForEcRebuild empties it anew.
  void LoseData(int64_t device_id, const std::string& storage_file_id);
  // Flips one stored byte of an object (offset within the object) and recomputes the block's
  // checksum, so that the damage is only seen by comparing data. False when there is no such byte.
  bool FlipByte(int64_t device_id, const std::string& storage_file_id, int64_t object_number,
                int64_t offset);

  // What a disk holds; defined with the double, which alone changes it.
  struct Block;
  struct Object;
  struct LockEntry;
  struct File;
  struct Device;

 private:
  friend class StorageDouble;

  struct FileGate {
    std::mutex mutex;
    int users = 0;  // guarded by the store's mutex_
  };
  // Holds the lock of one stripe file, its copies on every device, while it lives: what the copies
  // hold is read and changed only under it. Lock order: a FileLock before mutex_; one FileLock at a
  // time.
  class FileLock {
   public:
    FileLock(const StorageStore* store, const std::string& storage_file_id);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

   private:
    const StorageStore* const store_;
    std::map<std::string, FileGate>::iterator gate_;
  };

  // Guards the maps (devices_, each device's files and lost, gates_), not what a file holds.
  mutable std::mutex mutex_;
  std::map<int64_t, std::unique_ptr<Device>> devices_;  // guarded by mutex_
  // The locks of the files that calls hold or wait for; an entry lives while it has users.
  mutable std::map<std::string, FileGate> gates_;  // guarded by mutex_
};

// A planted fault for a soak's own end check: the next data write that any storage device of the
// process serves is acknowledged and never stored (a line on standard error names it). Allowed
// only when the environment holds NORVANE_STORAGE_LOSE_WRITE=1, so that nothing but that check
// can lose data; returns false, arming nothing, otherwise.
bool ArmLostWrite();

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
  // A write keeps the request's data as its blocks' bytes.
  Response HandleTaking(RecordedRequest* request) override;
  // The device goes down: its locks and leases are dropped, held lock answers end with the
  // connection, and the stripes named by ScriptUngracefulRestart are marked ungracefully closed.
  void Stop() override;

  int64_t device_id() const { return device_id_; }
  StorageStore& store() { return *store_; }

  void Script(StorageScript script);
  void ClearScripts();
  // Moves this device's global time: the process clock plus `offset_ms`.
  void SetTimeOffsetMs(int64_t offset_ms);
  // How long locks and leases granted from now on hold, in milliseconds.
  void SetLockLifetimeMs(int64_t lifetime_ms);
  // Whether unlocks from now on keep the parts of a lock outside their range.
  void SetUnlockSplitsLocks(bool splits);
  int64_t lock_lifetime_ms() const { return lock_lifetime_ms_.load(); }
  // The test holds the lease of a stripe file on this device under `owner_id` for `lifetime_ms`
  // (the file is made when missing; it takes the on-disk format of its first request).
  void HoldLease(const std::string& storage_file_id, const std::string& owner_id,
                 int64_t lifetime_ms);
  // The same for any lock (`lock` in place of a lock of the same owner and namespace), as a
  // client that is gone left it.
  void HoldLock(const std::string& storage_file_id, const osd::Lock& lock, int64_t lifetime_ms);
  // Sets the regenerate_truncate_zero flag that the EC state of an existing stripe file on this
  // device answers (absent until set). False when the file does not exist.
  bool SetRegenerateTruncateZero(const std::string& storage_file_id, bool value);
  // The next Stop leaves these stripe files (of this device) ungracefully closed.
  void ScriptUngracefulRestart(std::vector<std::string> storage_file_ids);
  // Lock answers held for wait_for_lock (for tests that wait until one is parked).
  size_t waiting_lock_requests() const;

 private:
  struct Context;

  // Handle and HandleTaking: `taken_data`, when set, holds the request's data, which a write's
  // whole blocks then share instead of a copy.
  Response HandleCall(const RecordedRequest& request,
                      const std::shared_ptr<const std::string>& taken_data);
  // Takes the scripts that apply to the call, oldest first.
  std::vector<StorageScript> TakeScripts(uint32_t proc_id, const std::string& storage_file_id,
                                         bool verify_crc);
  // Sets `*wait` (and answers nothing) when a lock asked with wait_for_lock cannot be granted yet.
  // `taken_data`, when set, is the call's data, moved out of `request` (HandleTaking).
  Response Serve(const RecordedRequest& request, const osd::StorageServiceRequest& message,
                 const std::vector<StorageScript>& scripts, bool* wait,
                 const std::shared_ptr<const std::string>& taken_data = nullptr);
  // The parts of Serve: the checks of the file every call passes (lost data, replica set,
  // format, lease); then the answer of one family of procedures, or why the call is refused;
  // then the scripted faults that break the answer.
  static std::optional<Response> CheckFile(uint32_t proc_id, Context* c);
  static void ServeRead(uint32_t proc_id, Context* c);
  static std::optional<Response> ServeWrite(const RecordedRequest& call, Context* c);
  // Truncate, delete, size, sync, close and object versions.
  static std::optional<Response> ServeFile(uint32_t proc_id, Context* c, bool* wait);
  static std::optional<Response> ServeLocks(uint32_t proc_id, Context* c, bool* wait);
  static std::optional<Response> ServeErasureCoding(uint32_t proc_id, Context* c);
  static void BreakAnswer(uint32_t proc_id, const std::vector<StorageScript>& scripts,
                          Context* c);
  // Sets the locks of a set_lock_request; an error when refused, an empty answer (and *wait set)
  // when the request waits for them.
  static std::optional<Response> SetLocks(Context* c, bool* wait);
  int64_t NowMs() const;
  // An unlock ends the held lock requests of its owner and namespace on its file with ERRNO
  // EAGAIN, as a client that gives up waiting for a lock unlocks it.
  void CancelWaitersOf(const osd::StorageServiceRequest& unlock);
  // Serves the held lock requests again; answers those that can be granted now.
  void RetryWaiters();
  void WaiterLoop();

  struct Waiter {
    RecordedRequest call;
    std::shared_ptr<ResponseStream> stream;
    uint64_t seq = 0;  // order of arrival among held requests
  };
  // An unlock's cancellation, kept for the held requests that were not in waiters_ when it
  // came: those being served again by a retry pass, or not yet given their stream.
  struct Cancel {
    std::string storage_file_id;
    std::string owner_id;
    int lock_namespace = 0;
    uint64_t up_to_seq = 0;  // cancels held requests that arrived at or before this one
  };
  // Whether `waiter` is a lock request that `cancel` ends.
  static bool IsCancelledBy(const Waiter& waiter, const Cancel& cancel);
  // REQUIRES: waiters_mutex_ is held.
  bool IsCancelledUnmutexed(const Waiter& waiter) const;

  const int64_t device_id_;
  const std::shared_ptr<StorageStore> store_;
  const StorageDoubleOptions options_;
  std::atomic<int64_t> time_offset_ms_;
  std::atomic<int64_t> lock_lifetime_ms_;
  std::atomic<bool> unlock_splits_locks_;
  std::mutex scripts_mutex_;
  std::vector<StorageScript> scripts_;           // guarded by scripts_mutex_
  std::vector<std::string> ungraceful_on_stop_;  // guarded by scripts_mutex_
  mutable std::mutex waiters_mutex_;
  std::condition_variable waiters_changed_;
  std::vector<Waiter> waiters_;  // guarded by waiters_mutex_
  // Held requests that a pass of RetryWaiters took out of waiters_ and has not answered or put
  // back yet.
  size_t waiters_in_retry_ = 0;  // guarded by waiters_mutex_
  bool stopping_ = false;        // guarded by waiters_mutex_
  uint64_t next_waiter_seq_ = 0;  // guarded by waiters_mutex_
  std::deque<Cancel> cancels_;    // guarded by waiters_mutex_; the latest 1024
  // Retries held lock requests while there are any, so that a lock that times out lets them go.
  std::thread waiter_thread_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_DOUBLES_STORAGE_DOUBLE_H_
