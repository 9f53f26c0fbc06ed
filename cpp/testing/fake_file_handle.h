// FakeFileHandle: an open file held in memory, for the tests of the layers above the file layer
// (the POSIX adapters, the metadata operations). Every handle of one file shares its
// FakeFileState: the data, the byte-range locks and the truncates. A handle keeps its open's
// access mode as the file layer does (EPERM for a read on a write-only and a write on a read-only
// handle), records what it was asked (flushes, writes and the last one's flags, syncs,
// allocations, lock calls, the display path) and fails where a test sets an error.
//
// Lock owners are numbers; a lock record names its owner "<lock_owner_prefix><number>", and a
// global owner id maps back to the number after its last ":" (the whole text without one).
//
// Thread safety: a handle is used by one caller at a time, as FileHandle says; the state's data
// and locks may be reached by several handles at once (under the state's mutex).

#ifndef NORVANE_TESTING_FAKE_FILE_HANDLE_H_
#define NORVANE_TESTING_FAKE_FILE_HANDLE_H_

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/base/exceptions.h"
#include "client/base/range.h"
#include "client/io/read_result.h"
#include "client/threads/rpc_mode.h"
#include "client/volume/file_handle.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/GlobalTypes.pb.h"

namespace norvane::testing {

// What every handle of one file shares.
struct FakeFileState {
  struct Held {
    uint64_t owner;
    int64_t start;
    int64_t length;  // -1: to the end of the file
    bool exclusive;
  };
  std::mutex mutex;
  std::string data;
  std::vector<Held> locks;
  // The sizes the handles truncated to, oldest first.
  std::vector<int64_t> truncates;
  // The size ValidateFileSize last handed on.
  int64_t pushed_size = 0;
};

class FakeFileHandle : public FileHandle {
 public:
  // A handle of a file of its own, open for reading and writing.
  FakeFileHandle() : FakeFileHandle(std::make_shared<FakeFileState>(), O_RDWR) {}
  // A handle of the file `state`, opened with `flags` (open(2) flags; the access mode counts).
  FakeFileHandle(std::shared_ptr<FakeFileState> state, int32_t flags)
      : flags(flags), state_(std::move(state)) {}

  FakeFileState& state() { return *state_; }

  // ---- What the test sets.

  std::string global_file_id;
  std::string lock_owner_prefix;
  // Close deletes the handle, as a real handle's does (else it stays, for a handle the test
  // owns).
  bool delete_on_close = false;
  // Run by Close, before the handle goes.
  std::function<void()> on_close;
  // Counted by Close (for handles that delete themselves).
  std::atomic<int>* close_counter = nullptr;
  // What the open asked beyond its flags, as whoever made the handle recorded it.
  bool direct_io = false;
  int32_t validation_mode = 0;
  // Thrown by Flush, Unlock and ReleaseLocksOfOwner.
  std::exception_ptr flush_error;
  std::exception_ptr unlock_error;
  std::exception_ptr release_error;
  // The size record GetSizeRecord answers; with `size_record_error` set it throws that instead.
  pbrpc::OSDWriteResponse size_record;
  std::exception_ptr size_record_error;
  // The client's own extended attributes (empty: none, GetClientXattr answers false).
  std::function<bool(const std::string& name, std::string* value)> client_xattr;
  // The storage layout the maintenance calls see; without storage files they answer ENOSYS.
  int32_t storage_files = 0;
  int64_t object_size = 0;
  int32_t changed_objects = 0;

  // ---- What the handle was asked.

  // The open's flags; a test may change the access mode of an open handle.
  int32_t flags;
  int flushes = 0;
  int writes = 0;
  int closes = 0;
  int lock_calls = 0;
  int changed_object_calls = 0;
  std::vector<bool> syncs;
  // "allocate <offset>+<length>" or "free <offset>+<length>".
  std::vector<std::string> allocations;
  bool last_write_synchronous = false;
  bool last_write_further = true;
  // The retry mode of the thread that released an owner's locks last.
  RpcRetryMode release_mode = kRpcRetryUndefined;
  std::string display_path;

  // ---- FileHandle.

  void Flush() override {
    ++flushes;
    if (flush_error) std::rethrow_exception(flush_error);
  }
  void Close(std::string* path) override {
    if (path != nullptr) *path = display_path;
    ++closes;
    if (close_counter != nullptr) ++*close_counter;
    if (on_close) on_close();
    if (delete_on_close) delete this;
  }
  pbrpc::OSDWriteResponse GetSizeRecord() override {
    if (size_record_error) std::rethrow_exception(size_record_error);
    return size_record;
  }
  void SetDisplayPath(const std::string& path) override { display_path = path; }
  bool GetClientXattr(const std::string& name, std::string* value) override {
    return client_xattr ? client_xattr(name, value) : false;
  }
  std::string GetGlobalFileId() override { return global_file_id; }
  uint64_t GetLocalOwnerId(const std::string& owner_id) override {
    return std::stoull(owner_id.substr(owner_id.rfind(':') + 1));
  }

  int32_t Read(ReadResultView* destination, int64_t offset, int64_t size,
               IoCompletion) override {
    if ((flags & O_ACCMODE) == O_WRONLY) {
      throw PosixErrorException("Trying to read on a write-only file handle.", EPERM);
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    const int64_t length = static_cast<int64_t>(state_->data.size());
    if (offset >= length) return 0;
    const int64_t count = std::min(size, length - offset);
    for (int64_t i = 0; i < count; ++i) {
      destination->AddRangeOfByte(i, 1, state_->data[offset + i]);
    }
    return static_cast<int32_t>(count);
  }
  int64_t Write(const char* data, int64_t offset, int64_t size, bool synchronous, bool further,
                IoCompletion) override {
    if ((flags & O_ACCMODE) == O_RDONLY) {
      throw PosixErrorException("Trying to write on a read-only file handle.", EPERM);
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->data.size() < static_cast<size_t>(offset + size)) {
      state_->data.resize(offset + size);
    }
    state_->data.replace(offset, size, data, size);
    ++writes;
    last_write_synchronous = synchronous;
    last_write_further = further;
    return size;
  }
  void Sync(bool datasync) override { syncs.push_back(datasync); }
  void Fallocate(bool deallocate, int64_t offset, int64_t length, IoCompletion) override {
    if (length < 1) throw PosixErrorException("Invalid fallocate range", EINVAL);
    allocations.push_back(std::string(deallocate ? "free " : "allocate ") +
                          std::to_string(offset) + "+" + std::to_string(length));
  }
  using FileHandle::Truncate;
  void Truncate(int64_t size) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->truncates.push_back(size);
    state_->data.resize(size);
  }
  int64_t ValidateFileSize() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->pushed_size = static_cast<int64_t>(state_->data.size());
    return state_->pushed_size;
  }

  std::unique_ptr<osd::Lock> TestLock(uint64_t owner, Range range, bool exclusive) override {
    ++lock_calls;
    std::lock_guard<std::mutex> lock(state_->mutex);
    const FakeFileState::Held* conflict = Conflict(owner, range, exclusive);
    if (conflict == nullptr) return nullptr;
    auto record = std::make_unique<osd::Lock>();
    record->set_owner_id(lock_owner_prefix + std::to_string(conflict->owner));
    record->set_offset(conflict->start);
    record->set_length(conflict->length);
    record->set_exclusive(conflict->exclusive);
    return record;
  }
  std::unique_ptr<osd::Lock> Lock(uint64_t owner, Range range, bool exclusive, bool) override {
    ++lock_calls;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (Conflict(owner, range, exclusive) != nullptr) {
      throw PosixErrorException("local lock conflict", EAGAIN);
    }
    state_->locks.push_back(
        {owner, range.Begin(), range.size() == 0 ? -1 : range.size(), exclusive});
    auto record = std::make_unique<osd::Lock>();
    record->set_owner_id(lock_owner_prefix + std::to_string(owner));
    return record;
  }
  // Releases every lock of `owner`.
  void Unlock(uint64_t owner, Range, bool) override {
    ++lock_calls;
    if (unlock_error) std::rethrow_exception(unlock_error);
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::erase_if(state_->locks,
                  [owner](const FakeFileState::Held& held) { return held.owner == owner; });
  }
  void ReleaseLocksOfOwner(uint64_t owner) override {
    release_mode = GetCurrentRpcRetryMode();
    if (release_error) std::rethrow_exception(release_error);
    Unlock(owner, Range(0, 0), false);
  }

  int32_t GetNumberOfStorageFiles() override {
    return storage_files > 0 ? storage_files : FileHandle::GetNumberOfStorageFiles();
  }
  int64_t GetObjectSize() override {
    return storage_files > 0 ? object_size : FileHandle::GetObjectSize();
  }
  int32_t GetChangedObjects(int64_t* minimum_versions, int64_t* versions_out, int32_t count,
                            uint8_t* bitmap, int64_t bitmap_bytes) override {
    if (storage_files == 0) {
      return FileHandle::GetChangedObjects(minimum_versions, versions_out, count, bitmap,
                                           bitmap_bytes);
    }
    ++changed_object_calls;
    return changed_objects;
  }

 private:
  const FakeFileState::Held* Conflict(uint64_t owner, Range range, bool exclusive) const {
    for (const FakeFileState::Held& held : state_->locks) {
      const bool overlaps = held.length == -1 || range.size() == 0 ||
                            (held.start < range.End() && range.Begin() < held.start + held.length);
      if (held.owner != owner && overlaps && (exclusive || held.exclusive)) return &held;
    }
    return nullptr;
  }

  const std::shared_ptr<FakeFileState> state_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_FAKE_FILE_HANDLE_H_
