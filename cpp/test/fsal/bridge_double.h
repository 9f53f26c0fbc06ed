// A double of the operation bridge for tests of the host-facing layer: an in-memory namespace of
// files, directory entries, extended attributes and export paths that the bridge functions answer
// from, a log of the calls that reach it (one line each, "<operation> <arguments>"), and a count
// of the handle notifications per file. The bridge stands for the client library, which runs
// against the cluster; these tests exercise only the layer above it.

#ifndef NORVANE_TEST_FSAL_BRIDGE_DOUBLE_H_
#define NORVANE_TEST_FSAL_BRIDGE_DOUBLE_H_

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "bridge/fsal_operations.h"

namespace norvane::testing {

class BridgeDouble {
 public:
  static BridgeDouble& Get();

  // Forgets every file, path and count.
  void Reset();
  // File `id` of `volume` exists with `st` (st_ino is set to `id`); its attributes are valid for
  // `validity` seconds.
  void AddFile(fsal_uint128_t volume, uint64_t id, mode_t mode, int validity = 5);
  // fsal_op_getattr of this file answers `result` (a negated errno) from now on.
  void FailGetattr(fsal_uint128_t volume, uint64_t id, int result);
  // The joined path (mount path, "/", path) resolves to file `id` of `volume`.
  void AddPath(const std::string& path, fsal_uint128_t volume, uint64_t id);

  // Handles of the file that the host-facing layer announced and not yet released.
  int LiveHandles(fsal_uint128_t volume, uint64_t id) const;
  int TotalLiveHandles() const;
  // The joined paths asked for, and the contexts of the lookups, in order.
  std::vector<std::string> LookedUpPaths() const;
  std::vector<fsal_request_context> LookupContexts() const;
  int GetattrCalls() const;

  // ---- The namespace ----
  // Entry `name` of directory `dir` names file `id` (made with `mode` when it does not exist).
  void AddEntry(fsal_uint128_t volume, uint64_t dir, const std::string& name, uint64_t id,
                mode_t mode);
  bool HasEntry(fsal_uint128_t volume, uint64_t dir, const std::string& name) const;
  // The attributes of file `id`; zeroed when there is none.
  struct stat StatOf(fsal_uint128_t volume, uint64_t id) const;
  // The next call of `operation` (the name after "fsal_op_") answers `result` without acting.
  void FailNext(const std::string& operation, int result);
  // A truncation to size 0 of file `id` answers with file id `new_id` (a new snapshot).
  void NewIdOnTruncate(uint64_t id, uint64_t new_id);
  // The name list grows by one attribute after the next size query of listxattr.
  void GrowXattrListOnce();
  std::string XattrOf(fsal_uint128_t volume, uint64_t id, const std::string& name) const;
  // The calls that reached the double, in order, and forgetting them.
  std::vector<std::string> Calls() const;
  void ClearCalls();
  // Open file handles the double gave out and that were not released.
  int OpenFileHandles() const;

  // The bridge functions.
  int Getattr(fsal_uint128_t volume, uint64_t id, struct stat* st, int* validity);
  int LookupPath(const fsal_request_context* ctx, const std::string& mount_path,
                 const std::string& path, struct stat* st, fsal_uint128_t* volume_out);
  void Notify(fsal_uint128_t volume, uint64_t id, int delta);
  // Records `call`; the injected failure of `operation`, or 0.
  int Enter(const std::string& operation, const std::string& call);
  int Lookup(fsal_uint128_t volume, uint64_t dir, const char* name, struct stat* st);
  // Makes entry `name` in `dir` with `mode`; -EEXIST when it exists.
  int Make(fsal_uint128_t volume, uint64_t dir, const char* name, mode_t mode, struct stat* st);
  int Remove(fsal_uint128_t volume, uint64_t dir, const char* name, bool directory);
  int Rename(fsal_uint128_t volume, uint64_t old_dir, const char* old_name, uint64_t new_dir,
             const char* new_name);
  int Link(fsal_uint128_t volume, uint64_t id, uint64_t dir, const char* name);
  // Entries of `dir` as a listing: ".", "..", then the names in order.
  std::vector<std::pair<std::string, struct stat>> Listing(fsal_uint128_t volume, uint64_t dir);
  int Setattr(fsal_uint128_t volume, uint64_t id, struct stat* st, int to_set);
  int Create(fsal_uint128_t volume, uint64_t dir, const char* name, mode_t mode, int flags,
             struct stat* st);
  void* NewFileHandle();
  void ReleaseFileHandle();
  int Getxattr(fsal_uint128_t volume, uint64_t id, const char* name, char* buf, size_t size);
  int Setxattr(fsal_uint128_t volume, uint64_t id, const char* name, const char* value,
               size_t size, int flags);
  int Listxattr(fsal_uint128_t volume, uint64_t id, char* buf, size_t size);
  int Removexattr(fsal_uint128_t volume, uint64_t id, const char* name);

  // ---- File data and locks: one file's bytes, shared by every open file handle, and a lock
  // table that answers as the client library does (a test describes a conflicting lock of
  // another owner, or answers F_UNLCK; F_SETLK on a conflict is -EAGAIN and leaves the flock).
  void SetData(const std::string& data);
  std::string Data() const;
  int Read(char* buf, size_t size, off_t offset);
  int Write(const char* buf, size_t size, off_t offset);
  int Lock(int cmd, struct flock* lock, uint64_t owner);

 private:
  struct HeldLock {
    uint64_t owner;
    int64_t start;
    int64_t length;  // 0: to the end of the file
    short type;
  };
  static bool Overlap(const HeldLock& held, int64_t start, int64_t length);

  using Key = std::tuple<uint64_t, uint64_t, uint64_t>;
  struct File {
    struct stat st;
    int validity;
    int getattr_result;
  };
  static Key KeyOf(fsal_uint128_t volume, uint64_t id) { return {volume.high, volume.low, id}; }

  mutable std::mutex mutex_;
  std::map<Key, File> files_;
  std::map<std::string, Key> paths_;
  std::map<Key, int> live_handles_;
  std::vector<std::string> looked_up_paths_;
  std::vector<fsal_request_context> lookup_contexts_;
  int getattr_calls_ = 0;
  using EntryKey = std::tuple<uint64_t, uint64_t, uint64_t, std::string>;
  std::map<EntryKey, uint64_t> entries_;
  std::map<Key, std::map<std::string, std::string>> xattrs_;
  std::map<std::string, int> failures_;
  std::map<uint64_t, uint64_t> truncate_ids_;
  std::vector<std::string> calls_;
  uint64_t next_id_ = 1000;
  int open_file_handles_ = 0;
  bool grow_xattr_list_ = false;
  std::string data_;
  std::vector<HeldLock> locks_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TEST_FSAL_BRIDGE_DOUBLE_H_
