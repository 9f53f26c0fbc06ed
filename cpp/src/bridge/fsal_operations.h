// The operation bridge between the host-facing layer (FSAL_NORVANE/) and the client library: the
// plain records that cross it and the flat `fsal_op_*` functions, each of which returns 0 (or a
// length) or a negated errno. Bridge functions are safe to call from many threads at once; each
// builds its own operation context for the calling thread. No exception leaves a bridge
// function: the library's exceptions become negated errno values (see
// ConvertCurrentExceptionToErrno), anything else -EIO with an Error line.
//
// REQUIRES: an export holds the client-library instance while a bridge function that reaches the
// adapter runs (the notifications excepted, which do nothing without one).

#ifndef NORVANE_BRIDGE_FSAL_OPERATIONS_H_
#define NORVANE_BRIDGE_FSAL_OPERATIONS_H_

#include <stddef.h>
#include <stdint.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

namespace nv {
// A file id inside a volume.
typedef uint64_t ino_t;
}  // namespace nv

extern "C" {

// The NFS caller of one request. `groups` belongs to the host's request and is valid during it.
typedef struct fsal_request_context {
  uint32_t uid;
  uint32_t gid;
  uint64_t group_count;
  uint32_t* groups;
  struct sockaddr_storage* client_address;  // AF_INET or AF_INET6, or null
} fsal_request_context;

// A volume UUID: `high` holds the first 16 hexadecimal digits of its text, `low` the last 16.
// (0, 1) is the multi-volume root.
typedef struct fsal_uint128_t {
  uint64_t high;
  uint64_t low;
} fsal_uint128_t;

// An ACL as the bridge exchanges it. `principal` is a heap name (user, group, "OWNER@",
// "GROUP@" or "EVERYONE@"); the owner of the record frees each principal, then `entries`.
typedef struct norvane_access_control_entry {
  uint32_t type;  // 0 allow; any other value deny
  uint32_t flags;
  uint32_t mask;
  char* principal;
} norvane_access_control_entry;

typedef struct norvane_access_control_list {
  int32_t count;
  norvane_access_control_entry* entries;
} norvane_access_control_list;

// The per-entry function of a listing: (volume of the entry, its attributes, their validity in
// seconds, its ACL, name, directory state, attribute mask, cookie = entry offset + 1, host
// callback). The ACL is what fsal_op_getacl would answer for the entry, read only and valid
// during the call; null when the listing does not carry it. True to go on, false to stop the
// listing.
typedef bool (*fsal_readdir_helper_t)(fsal_uint128_t volume, struct stat* st, int validity,
                                      const norvane_access_control_list* acl, const char* name,
                                      void* dir_state, unsigned long attr_mask,
                                      unsigned long cookie, void (*host_cb)());

// Fills `out` from the host's request context (or the server's own identity outside a request)
// and returns it.
fsal_request_context* get_request_context(fsal_request_context* out);

// How much longer the request the calling thread serves may wait on the cluster, in
// milliseconds: the `max_request_wait_s` of the request's export (the default outside a request
// of the module) less the time since the host took the request (its stamp read once, then the
// monotonic clock) and less a reserve for sending the answer within the bound (a tenth of it, at
// most a second); while the export is being removed, at most what is left of the removal's one
// bound. The bridge functions that serve
// one request answer within it together: past it, what the request waits for goes on in the
// background or stops where it stands, and the function returns -EAGAIN, which the host answers
// as NFS4ERR_DELAY or NFS3ERR_JUKEBOX (the client sends the request again later).
uint32_t get_request_wait_ms(void);

// The removal of an export begins (`host_stops`: the host is shutting down and removes every
// export). When every file of the client instance goes with it (the host stops, or it is the
// instance's last export), the client's stop begins: every call of the client, also one that no
// request waits for (a write-back in the background, a renewal), ends by the calling request's
// deadline (the removal's one bound), and every open file's data is written back and its
// byte-range locks released, all files at once, so that the host's unlocks and closes of them
// that follow, one at a time, find nothing left to wait for. While other exports share the
// instance and the host goes on, their files and locks stay as they are.
void fsal_op_begin_removal(bool host_stops);

// The largest size a file may reach (2^63 - 2^30 bytes): the client library answers EFBIG to a
// write, truncate or allocation beyond it. The module advertises it as the maximum file size.
uint64_t fsal_max_file_size(void);

// Attributes of file `id` of volume `vol` into `st`; `validity` receives their lifetime in
// seconds and `has_acl` whether the file carries an ACL.
int fsal_op_getattr(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                    struct stat* st, int* validity, bool* has_acl);

// Resolves `mount_path` + "/" + `path` (runs of "/" collapsed) into `st` and the volume it lies
// in. `validity` is not written.
int fsal_op_lookup_path(const fsal_request_context* ctx, const char* mount_path, const char* path,
                        struct stat* st, fsal_uint128_t* vol_out, int* validity);

// Entry `name` of directory `parent`; `found_vol` (may be null) receives the entry's volume.
int fsal_op_lookup(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t parent,
                   const char* name, struct stat* st, fsal_uint128_t* found_vol, int* validity);

// Sets the attributes named by `to_set` from `st`, which receives the attributes afterwards. `fh`
// is an open file of the client library or null.
int fsal_op_setattr(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                    struct stat* st, int to_set, void* fh, int* validity);

// A listing of directory `id` in `*dir`, owned by the caller until fsal_op_releasedir, to be read
// from listing offset `offset`: a listing from 0 checks the directory at the metadata service, a
// later one (the next READDIR of a listing) at the metadata cache.
int fsal_op_opendir(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                    uint64_t offset, void** dir);
// Hands the entries from `offset` on to `fill` until it refuses one or the listing ends (`*eof`).
// While `fill` runs, no operation context is current on the thread.
int fsal_op_readdir(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                    uint64_t offset, void* dir, void* dir_state, fsal_readdir_helper_t fill,
                    void (*host_cb)(), uint64_t attr_mask, bool* eof);
// Ends a listing and clears `*dir`.
int fsal_op_releasedir(void** dir);

int fsal_op_mkdir(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t parent,
                  const char* name, mode_t mode, struct stat* st, int* validity);
int fsal_op_mknod(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t parent,
                  const char* name, mode_t mode, dev_t dev, struct stat* st, int* validity);
int fsal_op_symlink(const fsal_request_context* ctx, const char* target, fsal_uint128_t vol,
                    nv::ino_t parent, const char* name, struct stat* st, int* validity);
// `*content` receives a NUL-terminated heap text the caller frees; `*length` its length with
// the terminator.
int fsal_op_readlink(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                     char** content, size_t* length);
int fsal_op_link(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                 uint64_t new_parent, const char* name);
int fsal_op_rename(const fsal_request_context* ctx, fsal_uint128_t vol, uint64_t old_parent,
                   const char* old_name, uint64_t new_parent, const char* new_name);
int fsal_op_unlink(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t parent,
                   const char* name);
int fsal_op_rmdir(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t parent,
                  const char* name);
// File-system statistics behind `id`; `*out` is zeroed first, so fields the library does not
// report read 0.
int fsal_op_statvfs(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                    struct statvfs* out);

// Creates `name` in `parent` (or opens it, without O_EXCL in `flags`) with the open(2) `flags`;
// `*fh` receives the open file, which the caller ends with fsal_op_release.
int fsal_op_create(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t parent,
                   const char* name, mode_t mode, int flags, struct stat* st, void** fh,
                   int* validity);
// Opens file `id` with the open(2) `flags` (O_TRUNC truncates); `*fh` receives the open file.
int fsal_op_open(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id, int flags,
                 void** fh, struct stat* st, int* validity);
// As fsal_op_open, for a descriptor that is open already.
int fsal_op_reopen(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id, int flags,
                   void** fh);
// Releases the byte-range locks of `owner` on the open file and writes back its data.
int fsal_op_flush(uint64_t owner, void* fh);
// Closes the open file `*fh` and clears `*fh`.
int fsal_op_release(void** fh);

// ---- Data of an open file `fh`. These build no operation context: the open file carries the
// identity of its open.

// Reads up to `size` bytes at `offset` into `buf`; the count read (0 at or beyond the end).
int fsal_op_read(const fsal_request_context* ctx, char* buf, size_t size, off_t offset, void* fh);
// Writes `size` bytes of `buf` at `offset`, through to storage when `stable`. The count written,
// or a negated errno carried in the unsigned word (read it back as ssize_t).
size_t fsal_op_write(const fsal_request_context* ctx, const char* buf, size_t size, off_t offset,
                     void* fh, bool stable);
// Syncs the file's data, and without `data_only` its metadata. With `report_lost_writes` (for a
// client that learns of lost data from nothing else: NFSv3, whose write verifier the module
// cannot change) the sync also answers -EIO when written data of the file was discarded unwritten
// before it began and no earlier such sync answered for it: an answer other than "later" (-EAGAIN,
// -EBUSY) tells the client what became of what it wrote before, so each loss fails one sync at
// most. Only losses counted before the sync began: one during it is left to the next.
int fsal_op_fsync(void* fh, bool data_only, bool report_lost_writes);
// How often the client library has discarded written data that it had taken into its cache and
// never wrote back (after a failed write-back, a lost lock): it only grows, so a value other
// than one read before says that data acknowledged since then may be gone.
uint64_t fsal_op_lost_writes(void);
// Allocates, or with `deallocate` frees, [offset, offset + length). -EINVAL for a length of 0
// or a range beyond the largest file offset.
int fsal_op_fallocate(bool deallocate, uint64_t offset, uint64_t length, void* fh);
// A byte-range lock request: `cmd` is F_GETLK, F_SETLK or F_SETLKW; a test's answer goes back
// into `*lock`. -EAGAIN when F_SETLK meets a conflicting lock.
int fsal_op_lock(void* fh, int cmd, struct flock* lock, uint64_t owner);

// Extended attributes; a size of 0 asks for the length only. The value or list length, or a
// negated errno.
int fsal_op_getxattr(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                     const char* name, char* buf, size_t size);
int fsal_op_setxattr(const fsal_request_context* ctx, fsal_uint128_t vol, uint64_t id,
                     const char* name, const char* value, size_t size, int flags);
int fsal_op_listxattr(const fsal_request_context* ctx, fsal_uint128_t vol, uint64_t id, char* buf,
                      size_t size);
int fsal_op_removexattr(const fsal_request_context* ctx, fsal_uint128_t vol, uint64_t id,
                        const char* name);

// The file's ACL into `*acl` (the ACL of `mode` when the file has none): heap entries and
// principals the caller frees. On failure `*acl` is left empty (count 0, no entries).
int fsal_op_getacl(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                   norvane_access_control_list* acl, mode_t mode);
// Stores `*acl` (read only) in canonical order.
int fsal_op_setacl(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                   const norvane_access_control_list* acl);

// One more, or one less, object handle of the host refers to file `id` of volume `vol`.
void fsal_op_notify_handle_create(fsal_uint128_t vol, nv::ino_t id);
void fsal_op_notify_handle_release(fsal_uint128_t vol, nv::ino_t id);

// The id of a UUID text (legacy handles); (0, 0) for a text that is not a UUID.
void convert_uuid_text(const char* uuid_text, fsal_uint128_t* out);

}  // extern "C"

#endif  // NORVANE_BRIDGE_FSAL_OPERATIONS_H_
