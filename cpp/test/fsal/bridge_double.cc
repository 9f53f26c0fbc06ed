#include "test/fsal/bridge_double.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>

#include "fsal/ganesha/host.h"

namespace norvane::testing {

// The object is created on first use and never deleted, so handles released while the process is
// exiting still find a live object to report to.
BridgeDouble& BridgeDouble::Get() {
  static BridgeDouble* bridge = new BridgeDouble();
  return *bridge;
}

// Clears state and counters only: file handles and directory listings that a caller still holds
// are not freed. Release them first, since a handle released after the reset takes its count from
// 0 to -1.
void BridgeDouble::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  files_.clear();
  paths_.clear();
  live_handles_.clear();
  looked_up_paths_.clear();
  lookup_contexts_.clear();
  getattr_calls_ = 0;
  entries_.clear();
  xattrs_.clear();
  failures_.clear();
  truncate_ids_.clear();
  calls_.clear();
  // Make numbers new files from here. A test that adds its own file under an id of 1000 or more
  // can collide: AddEntry would keep that file's stat for the newly made name.
  next_id_ = 1000;
  open_file_handles_ = 0;
  grow_xattr_list_ = false;
  data_.clear();
  locks_.clear();
}

// Replaces an earlier record of the same id completely, which also removes a failure set by
// FailGetattr.
void BridgeDouble::AddFile(fsal_uint128_t volume, uint64_t id, mode_t mode, int validity) {
  File file;
  memset(&file.st, 0, sizeof(file.st));
  file.st.st_ino = id;
  file.st.st_mode = mode;
  file.st.st_nlink = 1;
  file.validity = validity;
  file.getattr_result = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  files_[KeyOf(volume, id)] = file;
}

// Unlike a FailNext failure, this one stays: each Getattr of the file returns `result` until it is
// set to 0 or AddFile replaces the record. Call it after AddFile, not before.
void BridgeDouble::FailGetattr(fsal_uint128_t volume, uint64_t id, int result) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[KeyOf(volume, id)].getattr_result = result;
}

// `path` must be in the form LookupPath builds, with runs of slashes collapsed, or it will not be
// found. The file itself must be added with AddFile too, because LookupPath reads its stat with
// at(), which throws for an unknown key.
void BridgeDouble::AddPath(const std::string& path, fsal_uint128_t volume, uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  paths_[path] = KeyOf(volume, id);
}

// Creations minus releases reported through Notify; a file never reported counts as 0.
int BridgeDouble::LiveHandles(fsal_uint128_t volume, uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = live_handles_.find(KeyOf(volume, id));
  return it == live_handles_.end() ? 0 : it->second;
}

int BridgeDouble::TotalLiveHandles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int total = 0;
  for (const auto& [key, count] : live_handles_) total += count;
  return total;
}

std::vector<std::string> BridgeDouble::LookedUpPaths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return looked_up_paths_;
}

std::vector<fsal_request_context> BridgeDouble::LookupContexts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lookup_contexts_;
}

int BridgeDouble::GetattrCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return getattr_calls_;
}

// Records the call itself instead of going through Enter, so FailNext("getattr", ...) has no
// effect here; FailGetattr is the way to make it fail. On an error, `st` and `validity` are left
// as they were.
int BridgeDouble::Getattr(fsal_uint128_t volume, uint64_t id, struct stat* st, int* validity) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++getattr_calls_;
  calls_.push_back("getattr " + std::to_string(id));
  auto it = files_.find(KeyOf(volume, id));
  if (it == files_.end()) return -ESTALE;
  if (it->second.getattr_result != 0) return it->second.getattr_result;
  *st = it->second.st;
  *validity = it->second.validity;
  return 0;
}

// Joins both parts with a slash and collapses runs of slashes, so "/vol/" and "/a" give "/vol///a"
// and then "/vol/a". A trailing slash survives: "/vol" with an empty path is looked up as "/vol/".
int BridgeDouble::LookupPath(const fsal_request_context* ctx, const std::string& mount_path,
                             const std::string& path, struct stat* st,
                             fsal_uint128_t* volume_out) {
  std::string joined = mount_path + "/" + path;
  std::string collapsed;
  for (char c : joined) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed += c;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded before the search, so lookups that end in -ENOENT also show up in LookedUpPaths and
  // LookupContexts, at the same index in both.
  looked_up_paths_.push_back(collapsed);
  lookup_contexts_.push_back(*ctx);
  auto it = paths_.find(collapsed);
  if (it == paths_.end()) return -ENOENT;
  *st = files_.at(it->second).st;
  // The volume comes from the registered path, which is how a path can lead the caller into a
  // particular volume.
  volume_out->high = std::get<0>(it->second);
  volume_out->low = std::get<1>(it->second);
  return 0;
}

void BridgeDouble::Notify(fsal_uint128_t volume, uint64_t id, int delta) {
  std::lock_guard<std::mutex> lock(mutex_);
  live_handles_[KeyOf(volume, id)] += delta;
}

// Names a file and creates its record if there is none. If the id is already known, its stat stays
// and `mode` is ignored, so a second name for one file can be added this way; the link count is
// not raised.
void BridgeDouble::AddEntry(fsal_uint128_t volume, uint64_t dir, const std::string& name,
                            uint64_t id, mode_t mode) {
  {
    // The lock covers only this block because AddFile takes the same mutex; calling it with the
    // lock held would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[{volume.high, volume.low, dir, name}] = id;
    if (files_.count(KeyOf(volume, id)) != 0) return;
  }
  AddFile(volume, id, mode);
}

bool BridgeDouble::HasEntry(fsal_uint128_t volume, uint64_t dir, const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.count({volume.high, volume.low, dir, name}) != 0;
}

// Gives an all-zero stat for an unknown id. fsal_op_open relies on this and takes st_ino == 0 to
// mean that the file does not exist.
struct stat BridgeDouble::StatOf(fsal_uint128_t volume, uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  struct stat st;
  memset(&st, 0, sizeof(st));
  auto it = files_.find(KeyOf(volume, id));
  if (it != files_.end()) st = it->second.st;
  return st;
}

// Arms one failure for the next Enter with this operation name, such as "mkdir". A second call
// before it is used replaces the first, and different operations can be armed side by side.
void BridgeDouble::FailNext(const std::string& operation, int result) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_[operation] = result;
}

// Makes a Setattr that sets the size of `id` to 0 answer with a file numbered `new_id`. The id
// alone is the key, so it applies in each volume, and it stays in force until Reset.
void BridgeDouble::NewIdOnTruncate(uint64_t id, uint64_t new_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  truncate_ids_[id] = new_id;
}

void BridgeDouble::GrowXattrListOnce() {
  std::lock_guard<std::mutex> lock(mutex_);
  grow_xattr_list_ = true;
}

// Returns an empty string both for an absent attribute and for one with an empty value; use
// Getxattr to tell them apart.
std::string BridgeDouble::XattrOf(fsal_uint128_t volume, uint64_t id,
                                  const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto file = xattrs_.find(KeyOf(volume, id));
  if (file == xattrs_.end()) return "";
  auto it = file->second.find(name);
  return it == file->second.end() ? "" : it->second;
}

std::vector<std::string> BridgeDouble::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void BridgeDouble::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

int BridgeDouble::OpenFileHandles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_file_handles_;
}

// Records the call before looking for a failure, so failed calls appear in Calls too. An armed
// failure is removed as it is returned: after FailNext("open", -EIO) the first open fails and the
// second proceeds. A result of 0 tells the caller to carry on.
int BridgeDouble::Enter(const std::string& operation, const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call);
  auto it = failures_.find(operation);
  if (it == failures_.end()) return 0;
  const int result = it->second;
  failures_.erase(it);
  return result;
}

// The at() depends on each entry having a file record. AddEntry sees to that, and Remove keeps the
// record when it drops a name.
int BridgeDouble::Lookup(fsal_uint128_t volume, uint64_t dir, const char* name, struct stat* st) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find({volume.high, volume.low, dir, name});
  if (it == entries_.end()) return -ENOENT;
  *st = files_.at(KeyOf(volume, it->second)).st;
  return 0;
}

// Creates a named file with the next free number. `mode` must already contain the file type bits,
// as it is stored unchanged. A name that exists gives -EEXIST and uses up no number.
int BridgeDouble::Make(fsal_uint128_t volume, uint64_t dir, const char* name, mode_t mode,
                       struct stat* st) {
  uint64_t id = 0;
  {
    // Released before AddEntry and StatOf, which lock the mutex again.
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.count({volume.high, volume.low, dir, name}) != 0) return -EEXIST;
    id = next_id_++;
  }
  AddEntry(volume, dir, name, id, mode);
  *st = StatOf(volume, id);
  return 0;
}

// Serves both unlink and rmdir; `directory` says which kind the caller expects. A mismatch gives
// -ENOTDIR for rmdir on a file and -EISDIR for unlink on a directory.
int BridgeDouble::Remove(fsal_uint128_t volume, uint64_t dir, const char* name, bool directory) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find({volume.high, volume.low, dir, name});
  if (it == entries_.end()) return -ENOENT;
  const bool is_directory = S_ISDIR(files_.at(KeyOf(volume, it->second)).st.st_mode);
  if (is_directory != directory) return directory ? -ENOTDIR : -EISDIR;
  // Only the name goes. The file record stays, so getattr or open by id still works after the
  // unlink.
  entries_.erase(it);
  return 0;
}

// An existing target name is replaced without an error, and its file record remains.
int BridgeDouble::Rename(fsal_uint128_t volume, uint64_t old_dir, const char* old_name,
                         uint64_t new_dir, const char* new_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find({volume.high, volume.low, old_dir, old_name});
  if (it == entries_.end()) return -ENOENT;
  const uint64_t id = it->second;
  // Erasing before inserting keeps a rename onto the same name intact: the entry is removed and
  // put back. In the opposite order it would be lost.
  entries_.erase(it);
  entries_[{volume.high, volume.low, new_dir, new_name}] = id;
  return 0;
}

// `id` must have a file record, as its link count is raised through at(). A file added with count
// 1 has 2 after one link.
int BridgeDouble::Link(fsal_uint128_t volume, uint64_t id, uint64_t dir, const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.count({volume.high, volume.low, dir, name}) != 0) return -EEXIST;
  entries_[{volume.high, volume.low, dir, name}] = id;
  ++files_.at(KeyOf(volume, id)).st.st_nlink;
  return 0;
}

// Copies names and stats, so later changes to the directory do not alter a listing already taken.
// Both "." and ".." carry the stat of the directory itself, or zeros if it has no record; the
// parent is not looked up.
std::vector<std::pair<std::string, struct stat>> BridgeDouble::Listing(fsal_uint128_t volume,
                                                                       uint64_t dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, struct stat>> listing;
  const struct stat self = files_.count(KeyOf(volume, dir)) ? files_.at(KeyOf(volume, dir)).st
                                                            : (struct stat){};
  listing.emplace_back(".", self);
  listing.emplace_back("..", self);
  for (const auto& [key, id] : entries_) {
    if (std::get<0>(key) == volume.high && std::get<1>(key) == volume.low &&
        std::get<2>(key) == dir) {
      listing.emplace_back(std::get<3>(key), files_.at(KeyOf(volume, id)).st);
    }
  }
  return listing;
}

// Applies the attributes whose bits are set in `to_set` and returns the full resulting stat
// through `st`, which is both input and output.
int BridgeDouble::Setattr(fsal_uint128_t volume, uint64_t id, struct stat* st, int to_set) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(KeyOf(volume, id));
  if (it == files_.end()) return -ESTALE;
  struct stat& current = it->second.st;
  // Only the permission bits are replaced; the file type is kept. A directory 040755 set to 0700
  // becomes 040700.
  if (to_set & 0x1) current.st_mode = (current.st_mode & S_IFMT) | (st->st_mode & 07777);
  if (to_set & 0x2) current.st_uid = st->st_uid;
  if (to_set & 0x4) current.st_gid = st->st_gid;
  if (to_set & 0x10) current.st_atim = st->st_atim;
  if (to_set & 0x20) current.st_mtim = st->st_mtim;
  // Handled after the other attributes so that the copy made for a new id includes them: with
  // to_set 0x9, the new file has both the new mode and size 0.
  if (to_set & 0x8) {
    current.st_size = st->st_size;
    auto renamed = truncate_ids_.find(id);
    if (st->st_size == 0 && renamed != truncate_ids_.end()) {
      // The file is copied, not moved: the old id keeps its record, and directory entries still
      // point to it. The caller learns the new number from st_ino.
      File moved = it->second;
      moved.st.st_ino = renamed->second;
      files_[KeyOf(volume, renamed->second)] = moved;
      *st = moved.st;
      return 0;
    }
  }
  *st = current;
  return 0;
}

// An existing name is opened as it is, with its own stat and `mode` unused, unless O_EXCL asks for
// -EEXIST. Lookup and Make each take the lock themselves, so none is held here.
int BridgeDouble::Create(fsal_uint128_t volume, uint64_t dir, const char* name, mode_t mode,
                         int flags, struct stat* st) {
  if (Lookup(volume, dir, name, st) == 0) return (flags & O_EXCL) ? -EEXIST : 0;
  return Make(volume, dir, name, S_IFREG | mode, st);
}

// The address of the heap int is the opaque handle. Its value is the number of handles open at
// that moment and does not identify a file. fsal_op_release deletes it and must use the same type.
void* BridgeDouble::NewFileHandle() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++open_file_handles_;
  return new int(open_file_handles_);
}

void BridgeDouble::ReleaseFileHandle() {
  std::lock_guard<std::mutex> lock(mutex_);
  --open_file_handles_;
}

// Follows the two-step size protocol of getxattr. For the value "abc", size 0 returns 3 without
// touching `buf`, size 2 gives -ERANGE, and size 3 or more copies 3 bytes. No terminating NUL is
// added.
int BridgeDouble::Getxattr(fsal_uint128_t volume, uint64_t id, const char* name, char* buf,
                           size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& values = xattrs_[KeyOf(volume, id)];
  auto it = values.find(name);
  if (it == values.end()) return -ENODATA;
  if (size == 0) return static_cast<int>(it->second.size());
  if (size < it->second.size()) return -ERANGE;
  memcpy(buf, it->second.data(), it->second.size());
  return static_cast<int>(it->second.size());
}

// XATTR_CREATE demands a new name and XATTR_REPLACE an existing one; with neither, the value is
// set in both cases. The value is stored by length, so it may contain NUL bytes.
int BridgeDouble::Setxattr(fsal_uint128_t volume, uint64_t id, const char* name,
                           const char* value, size_t size, int flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& values = xattrs_[KeyOf(volume, id)];
  const bool exists = values.count(name) != 0;
  if ((flags & XATTR_CREATE) && exists) return -EEXIST;
  if ((flags & XATTR_REPLACE) && !exists) return -ENODATA;
  values[name] = std::string(value, size);
  return 0;
}

// Names are listed one after another, each ended by a NUL: "user.a" and "user.b" take 14 bytes.
// Size 0 only asks for the length.
int BridgeDouble::Listxattr(fsal_uint128_t volume, uint64_t id, char* buf, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& values = xattrs_[KeyOf(volume, id)];
  std::string list;
  for (const auto& [name, value] : values) list += name + '\0';
  if (size == 0) {
    // The length reported below was computed before this attribute is added, so a caller that
    // allocates exactly that much gets -ERANGE from its second call and has to ask again. The flag
    // is cleared first, so the retry succeeds.
    if (grow_xattr_list_) {
      grow_xattr_list_ = false;
      values["user.grown-between-the-calls"] = "x";
    }
    return static_cast<int>(list.size());
  }
  if (size < list.size()) return -ERANGE;
  memcpy(buf, list.data(), list.size());
  return static_cast<int>(list.size());
}

int BridgeDouble::Removexattr(fsal_uint128_t volume, uint64_t id, const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return xattrs_[KeyOf(volume, id)].erase(name) == 1 ? 0 : -ENODATA;
}

}  // namespace norvane::testing

using norvane::testing::BridgeDouble;

namespace {

// printf-style formatting into a string, for the call records.
std::string Text(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut off. The format attribute on the declaration lets the compiler
// check the arguments against the format.
std::string Text(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return buffer;
}

}  // namespace

extern "C" {

// The library's largest file size: 2^63 - 2^30.
uint64_t fsal_max_file_size(void) { return (uint64_t{1} << 63) - (uint64_t{1} << 30); }

// Reports that no file has an ACL. `has_acl` may be null when the caller does not want to know.
int fsal_op_getattr(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                    struct stat* st, int* validity, bool* has_acl) {
  if (has_acl != nullptr) *has_acl = false;
  return BridgeDouble::Get().Getattr(vol, id, st, validity);
}

int fsal_op_lookup_path(const fsal_request_context* ctx, const char* mount_path, const char* path,
                        struct stat* st, fsal_uint128_t* vol_out, int* validity) {
  return BridgeDouble::Get().LookupPath(ctx, mount_path, path, st, vol_out);
}

// Members of a class keep C++ linkage even when defined inside an extern "C" block, so these
// definitions may stand among the C functions. The data is a single buffer shared by all files and
// handles.
void BridgeDouble::SetData(const std::string& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  data_ = data;
}

std::string BridgeDouble::Data() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}

// Reads short at the end: with "hello", 10 bytes from offset 3 return 2. An offset at or past the
// end returns 0, and testing that first keeps the subtraction below from wrapping around.
int BridgeDouble::Read(char* buf, size_t size, off_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (static_cast<size_t>(offset) >= data_.size()) return 0;
  const size_t count = std::min(size, data_.size() - static_cast<size_t>(offset));
  memcpy(buf, data_.data() + offset, count);
  return static_cast<int>(count);
}

// Grows the buffer as needed and fills a gap with zeros: one byte at offset 4 of "ab" gives 5
// bytes, with zeros at 2 and 3. The st_size of file records does not change.
int BridgeDouble::Write(const char* buf, size_t size, off_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (data_.size() < static_cast<size_t>(offset) + size) data_.resize(offset + size, '\0');
  memcpy(data_.data() + offset, buf, size);
  return static_cast<int>(size);
}

// Ranges are half open and a length of 0 means up to the end of the file, however large. A held
// lock with start 0 and length 10 does not overlap a request from 10, but one with start 0 and
// length 0 does.
bool BridgeDouble::Overlap(const HeldLock& held, int64_t start, int64_t length) {
  const bool held_before = held.length != 0 && held.start + held.length <= start;
  const bool held_after = length != 0 && start + length <= held.start;
  return !held_before && !held_after;
}

// Locks conflict if they overlap, belong to different owners and at least one is a write lock.
// They are not kept per file, so locks taken through different handles meet in one list. l_start
// is used as an absolute offset; l_whence is not read.
int BridgeDouble::Lock(int cmd, struct flock* lock, uint64_t owner) {
  std::lock_guard<std::mutex> guard(mutex_);
  const HeldLock* conflict = nullptr;
  for (const HeldLock& held : locks_) {
    if (held.owner != owner && Overlap(held, lock->l_start, lock->l_len) &&
        (held.type == F_WRLCK || lock->l_type == F_WRLCK)) {
      conflict = &held;
      break;
    }
  }
  // A query changes no lock. It answers F_UNLCK if the lock could be granted and otherwise
  // describes the first conflicting lock found.
  if (cmd == F_GETLK) {
    if (conflict == nullptr) {
      lock->l_type = F_UNLCK;
    } else {
      lock->l_type = conflict->type;
      lock->l_start = conflict->start;
      lock->l_len = conflict->length;
    }
    return 0;
  }
  // Must precede the conflict check, since releasing one's own lock may not fail because of
  // another owner. Overlapping locks are dropped whole, not split: unlocking bytes 10 to 19 of a
  // lock on 0 to 99 removes all of it.
  if (lock->l_type == F_UNLCK) {
    locks_.erase(std::remove_if(locks_.begin(), locks_.end(),
                                [&](const HeldLock& held) {
                                  return held.owner == owner &&
                                         Overlap(held, lock->l_start, lock->l_len);
                                }),
                 locks_.end());
    return 0;
  }
  // Nothing waits here: each command other than F_GETLK gets -EAGAIN at once on a conflict.
  if (conflict != nullptr) return -EAGAIN;
  // Locks of one owner are not merged, so a read lock followed by a write lock on the same range
  // leaves two records until the unlock removes both.
  locks_.push_back(HeldLock{owner, lock->l_start, lock->l_len, lock->l_type});
  return 0;
}

// `found_vol` may be null; `validity` must not be. Both are written only on success, and the
// volume found is the one searched.
int fsal_op_lookup(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t parent,
                   const char* name, struct stat* st, fsal_uint128_t* found_vol, int* validity) {
  BridgeDouble& bridge = BridgeDouble::Get();
  if (int result = bridge.Enter("lookup", Text("lookup %lu %s", parent, name))) return result;
  const int result = bridge.Lookup(vol, parent, name, st);
  if (result == 0) {
    if (found_vol != nullptr) *found_vol = vol;
    *validity = 5;
  }
  return result;
}

// `fh` is only noted as present or absent in the record; the file is found by `id` alone.
int fsal_op_setattr(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                    struct stat* st, int to_set, void* fh, int* validity) {
  BridgeDouble& bridge = BridgeDouble::Get();
  if (int result = bridge.Enter("setattr", Text("setattr %lu to_set=%#x mode=%o size=%ld fh=%s",
                                                id, to_set, st->st_mode,
                                                static_cast<long>(st->st_size),
                                                fh != nullptr ? "yes" : "no"))) {
    return result;
  }
  *validity = 5;
  return bridge.Setattr(vol, id, st, to_set);
}

// The listing is allocated here and owned by the caller through `dir` until fsal_op_releasedir
// deletes it.
int fsal_op_opendir(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                    uint64_t /*offset*/, void** dir) {
  BridgeDouble& bridge = BridgeDouble::Get();
  if (int result = bridge.Enter("opendir", Text("opendir %lu", id))) return result;
  *dir = new std::vector<std::pair<std::string, struct stat>>(bridge.Listing(vol, id));
  return 0;
}

// Feeds the snapshot taken by opendir to `fill`, starting at index `offset`. Each entry is passed
// with the offset of the one after it: "." goes with 1, so a call with offset 1 resumes at "..".
int fsal_op_readdir(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                    uint64_t offset, void* dir, void* dir_state, fsal_readdir_helper_t fill,
                    void (*host_cb)(), uint64_t attr_mask, bool* eof) {
  BridgeDouble& bridge = BridgeDouble::Get();
  if (int result = bridge.Enter("readdir", Text("readdir %lu offset=%lu", id, offset))) {
    return result;
  }
  auto* listing = static_cast<std::vector<std::pair<std::string, struct stat>>*>(dir);
  *eof = false;
  for (uint64_t position = offset; position < listing->size(); ++position) {
    struct stat st = (*listing)[position].second;
    // A false result from `fill` ends the call early, successfully and with eof still false. An
    // offset at or past the end skips the loop and reports eof directly.
    if (!fill(vol, &st, 3, nullptr,
              (*listing)[position].first.c_str(), dir_state, attr_mask, position + 1, host_cb)) {
      return 0;
    }
  }
  *eof = true;
  return 0;
}

// The result of Enter is dropped, so an armed "releasedir" failure is used up but not reported.
// The cast must name the type that opendir allocated, or the delete is undefined.
int fsal_op_releasedir(void** dir) {
  BridgeDouble::Get().Enter("releasedir", "releasedir");
  delete static_cast<std::vector<std::pair<std::string, struct stat>>*>(*dir);
  *dir = nullptr;
  return 0;
}

int fsal_op_mkdir(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t parent,
                  const char* name, mode_t mode, struct stat* st, int* validity) {
  BridgeDouble& bridge = BridgeDouble::Get();
  if (int result = bridge.Enter("mkdir", Text("mkdir %lu %s mode=%o", parent, name, mode))) {
    return result;
  }
  *validity = 5;
  return bridge.Make(vol, parent, name, S_IFDIR | mode, st);
}

// Unlike mkdir and symlink, no type is added, so `mode` must carry the type bits. `dev` appears in
// the record but not in the stat.
int fsal_op_mknod(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t parent,
                  const char* name, mode_t mode, dev_t dev, struct stat* st, int* validity) {
  BridgeDouble& bridge = BridgeDouble::Get();
  if (int result = bridge.Enter("mknod", Text("mknod %lu %s mode=%o dev=%lu", parent, name, mode,
                                              static_cast<unsigned long>(dev)))) {
    return result;
  }
  *validity = 5;
  return bridge.Make(vol, parent, name, mode, st);
}

// The target is kept only in the call record; fsal_op_readlink answers with a fixed text for every
// id.
int fsal_op_symlink(const fsal_request_context* ctx, const char* target, fsal_uint128_t vol,
                    nv::ino_t parent, const char* name, struct stat* st, int* validity) {
  BridgeDouble& bridge = BridgeDouble::Get();
  if (int result = bridge.Enter("symlink", Text("symlink %lu %s -> %s", parent, name, target))) {
    return result;
  }
  *validity = 5;
  return bridge.Make(vol, parent, name, S_IFLNK | 0777, st);
}

// The content comes from strdup, so the caller owns it and releases it with free. The length 7
// counts the 6 letters and the terminating NUL.
int fsal_op_readlink(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                     char** content, size_t* length) {
  BridgeDouble& bridge = BridgeDouble::Get();
  if (int result = bridge.Enter("readlink", Text("readlink %lu", id))) return result;
  *content = strdup("target");
  *length = 7;
  return 0;
}

int fsal_op_link(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                 uint64_t new_parent, const char* name) {
  BridgeDouble& bridge = BridgeDouble::Get();
  if (int result = bridge.Enter("link", Text("link %lu %lu %s", id, new_parent, name))) {
    return result;
  }
  return bridge.Link(vol, id, new_parent, name);
}

int fsal_op_rename(const fsal_request_context* ctx, fsal_uint128_t vol, uint64_t old_parent,
                   const char* old_name, uint64_t new_parent, const char* new_name) {
  BridgeDouble& bridge = BridgeDouble::Get();
  if (int result = bridge.Enter("rename", Text("rename %lu %s %lu %s", old_parent, old_name,
                                               new_parent, new_name))) {
    return result;
  }
  return bridge.Rename(vol, old_parent, old_name, new_parent, new_name);
}

int fsal_op_unlink(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t parent,
                   const char* name) {
  BridgeDouble& bridge = BridgeDouble::Get();
  if (int result = bridge.Enter("unlink", Text("unlink %lu %s", parent, name))) return result;
  return bridge.Remove(vol, parent, name, false);
}

int fsal_op_rmdir(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t parent,
                  const char* name) {
  BridgeDouble& bridge = BridgeDouble::Get();
  if (int result = bridge.Enter("rmdir", Text("rmdir %lu %s", parent, name))) return result;
  return bridge.Remove(vol, parent, name, true);
}

// The handle is made last, so a create that fails leaves the count of open handles unchanged.
int fsal_op_create(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t parent,
                   const char* name, mode_t mode, int flags, struct stat* st, void** fh,
                   int* validity) {
  BridgeDouble& bridge = BridgeDouble::Get();
  if (int result = bridge.Enter("create", Text("create %lu %s mode=%o flags=%#x", parent, name,
                                               mode, flags))) {
    return result;
  }
  const int result = bridge.Create(vol, parent, name, mode, flags, st);
  if (result != 0) return result;
  *validity = 5;
  *fh = bridge.NewFileHandle();
  return 0;
}

// `flags` are only recorded: O_TRUNC, for example, empties nothing here.
int fsal_op_open(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id, int flags,
                 void** fh, struct stat* st, int* validity) {
  BridgeDouble& bridge = BridgeDouble::Get();
  if (int result = bridge.Enter("open", Text("open %lu flags=%#x", id, flags))) return result;
  *st = bridge.StatOf(vol, id);
  if (st->st_ino == 0) return -ESTALE;
  *validity = 5;
  *fh = bridge.NewFileHandle();
  return 0;
}

int fsal_op_flush(uint64_t owner, void* fh) {
  return BridgeDouble::Get().Enter("flush", Text("flush owner=%lu", owner));
}

// Frees the handle and lowers the count even if a failure is armed, so a test of a failing close
// still ends with OpenFileHandles balanced.
int fsal_op_release(void** fh) {
  BridgeDouble& bridge = BridgeDouble::Get();
  const int result = bridge.Enter("release", "release");
  delete static_cast<int*>(*fh);
  *fh = nullptr;
  bridge.ReleaseFileHandle();
  return result;
}

int fsal_op_read(const fsal_request_context* ctx, char* buf, size_t size, off_t offset,
                 void* fh) {
  BridgeDouble& bridge = BridgeDouble::Get();
  if (int result = bridge.Enter("read", Text("read size=%zu offset=%ld", size, offset))) {
    return result;
  }
  return bridge.Read(buf, size, offset);
}

// The return type is unsigned, so an error travels as a negative value converted to size_t; the
// caller has to convert it to ssize_t to see, for instance, -EIO.
size_t fsal_op_write(const fsal_request_context* ctx, const char* buf, size_t size,
                     off_t offset, void* fh, bool stable) {
  BridgeDouble& bridge = BridgeDouble::Get();
  if (int result = bridge.Enter("write", Text("write size=%zu offset=%ld stable=%d", size,
                                               offset, stable ? 1 : 0))) {
    return static_cast<size_t>(static_cast<ssize_t>(result));
  }
  return static_cast<size_t>(bridge.Write(buf, size, offset));
}

int fsal_op_fsync(void* fh, bool data_only, bool report_lost_writes) {
  return BridgeDouble::Get().Enter("fsync", Text("fsync data_only=%d report_lost_writes=%d",
                                                 data_only ? 1 : 0, report_lost_writes ? 1 : 0));
}

// Only records the call: the data buffer is neither extended nor punched.
int fsal_op_fallocate(bool deallocate, uint64_t offset, uint64_t length, void* fh) {
  return BridgeDouble::Get().Enter(
      "fallocate", Text("fallocate deallocate=%d offset=%lu length=%lu", deallocate ? 1 : 0,
                        offset, length));
}

int fsal_op_lock(void* fh, int cmd, struct flock* lock, uint64_t owner) {
  BridgeDouble& bridge = BridgeDouble::Get();
  if (int result = bridge.Enter("lock", Text("lock cmd=%d type=%d start=%ld len=%ld owner=%lu",
                                              cmd, lock->l_type, lock->l_start, lock->l_len,
                                              owner))) {
    return result;
  }
  return bridge.Lock(cmd, lock, owner);
}

int fsal_op_getxattr(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                     const char* name, char* buf, size_t size) {
  BridgeDouble& bridge = BridgeDouble::Get();
  if (int result = bridge.Enter("getxattr", Text("getxattr %lu %s size=%zu", id, name, size))) {
    return result;
  }
  return bridge.Getxattr(vol, id, name, buf, size);
}

// The value is not part of the record; check it with XattrOf.
int fsal_op_setxattr(const fsal_request_context* ctx, fsal_uint128_t vol, uint64_t id,
                     const char* name, const char* value, size_t size, int flags) {
  BridgeDouble& bridge = BridgeDouble::Get();
  if (int result = bridge.Enter("setxattr", Text("setxattr %lu %s flags=%d", id, name, flags))) {
    return result;
  }
  return bridge.Setxattr(vol, id, name, value, size, flags);
}

int fsal_op_listxattr(const fsal_request_context* ctx, fsal_uint128_t vol, uint64_t id, char* buf,
                      size_t size) {
  BridgeDouble& bridge = BridgeDouble::Get();
  if (int result = bridge.Enter("listxattr", Text("listxattr %lu size=%zu", id, size))) {
    return result;
  }
  return bridge.Listxattr(vol, id, buf, size);
}

int fsal_op_removexattr(const fsal_request_context* ctx, fsal_uint128_t vol, uint64_t id,
                        const char* name) {
  BridgeDouble& bridge = BridgeDouble::Get();
  if (int result = bridge.Enter("removexattr", Text("removexattr %lu %s", id, name))) {
    return result;
  }
  return bridge.Removexattr(vol, id, name);
}

// The list is emptied before the failure check, so the caller finds no entries to read or free
// whichever result it gets.
int fsal_op_getacl(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                   norvane_access_control_list* acl, mode_t mode) {
  acl->count = 0;
  acl->entries = nullptr;
  return BridgeDouble::Get().Enter("getacl", Text("getacl %lu", id));
}

int fsal_op_setacl(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                   const norvane_access_control_list* acl) {
  return BridgeDouble::Get().Enter("setacl", Text("setacl %lu count=%d", id, acl->count));
}

// Not recorded in Calls; together with the release below it keeps the balance that LiveHandles and
// TotalLiveHandles report, which is 0 once each created handle has been released.
void fsal_op_notify_handle_create(fsal_uint128_t vol, nv::ino_t id) {
  BridgeDouble::Get().Notify(vol, id, 1);
}

void fsal_op_notify_handle_release(fsal_uint128_t vol, nv::ino_t id) {
  BridgeDouble::Get().Notify(vol, id, -1);
}

}  // extern "C"
