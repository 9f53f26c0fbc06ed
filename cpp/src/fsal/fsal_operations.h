// The operation bridge between the host-facing layer (FSAL_NORVANE/) and the client library: the
// plain records that cross it and the flat `fsal_op_*` functions, each of which returns 0 or a
// negated errno. Bridge functions are safe to call from many threads at once; each builds its own
// operation context for the calling thread.

#ifndef NORVANE_FSAL_FSAL_OPERATIONS_H_
#define NORVANE_FSAL_FSAL_OPERATIONS_H_

#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>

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

// Fills `out` from the host's request context (or the server's own identity outside a request)
// and returns it.
fsal_request_context* get_request_context(fsal_request_context* out);

// Attributes of file `id` of volume `vol` into `st`; `validity` receives their lifetime in
// seconds and `has_acl` whether the file carries an ACL.
int fsal_op_getattr(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                    struct stat* st, int* validity, bool* has_acl);

// Resolves `mount_path` + "/" + `path` into `st` and the volume it lies in.
int fsal_op_lookup_path(const fsal_request_context* ctx, const char* mount_path, const char* path,
                        struct stat* st, fsal_uint128_t* vol_out, int* validity);

// One more, or one less, object handle of the host refers to file `id` of volume `vol`.
void fsal_op_notify_handle_create(fsal_uint128_t vol, nv::ino_t id);
void fsal_op_notify_handle_release(fsal_uint128_t vol, nv::ino_t id);

}  // extern "C"

#endif  // NORVANE_FSAL_FSAL_OPERATIONS_H_
