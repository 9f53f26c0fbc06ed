/*
 * Creates, identifies and releases the object handles through which the host refers to files and
 * directories. A handle is born either from a path, resolved under the export's mount path, or
 * from wire bytes that a client presents again; both routes end in new_norvane_fsal_obj_handle,
 * which fixes the wire handle that later serves as client handle, host key and source of the ids.
 * Presented handles are first checked against the volume of the export's root, which the path
 * lookup records and which is otherwise looked up on demand. Creation and release each notify the
 * bridge, so the two calls must stay paired. The operation table filled at the end is shared by
 * the objects.
 */
#include "fsal/FSAL_NORVANE/handle.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "client/base/string.h"
#include "client/log/logging.h"
#include "fsal/FSAL_NORVANE/export.h"
#include "fsal/FSAL_NORVANE/fsal_norvane_convert.h"
#include "fsal/FSAL_NORVANE/main.h"
#include "fsal/FSAL_NORVANE/namespace_support.h"
#include "fsal/FSAL_NORVANE/object_ops.h"
#include "fsal/FSAL_NORVANE/precondition.h"

namespace {

using norvane::fsal::PresentedHandle;

// How long the host may keep the export root's attributes: the root lookup reports no validity
// of its own, and one second keeps the root fresh without a lookup per access.
constexpr int kRootAttributeValiditySeconds = 1;

// Marks a root that spans volumes. It is compared with the export's root volume, not with the
// volume in a handle.
constexpr fsal_uint128_t kMultiVolumeRoot = {0, 1};

// Both halves must agree: volumes that share the low half but differ in the high half are
// distinct.
bool SameVolume(fsal_uint128_t a, fsal_uint128_t b) { return a.high == b.high && a.low == b.low; }

// The request context with the server's own identity: an export's root is resolved the same way
// whoever asks.
fsal_request_context ServerRequestContext() {
  // The request's context is loaded first and then overridden; in the other order it would
  // overwrite the server's ids. The group count is cleared so that the caller's groups do not
  // accompany the server's uid.
  fsal_request_context ctx;
  get_request_context(&ctx);
  ctx.uid = getuid();
  ctx.gid = getgid();
  ctx.group_count = 0;
  return ctx;
}

// The volume of the export's root, looked up once when no root lookup has recorded it yet.
// 0, or the negated errno of the lookup.
int ExportRootVolume(norvane_fsal_export* exp, fsal_uint128_t* volume) {
  // A remembered volume answers without a bridge call. Otherwise the empty relative path resolves
  // the mount path itself, and only the volume of the answer is used. A failure is not remembered,
  // so the next call tries again.
  if (norvane::fsal::KnownRootVolume(exp, volume)) return 0;
  const fsal_request_context ctx = ServerRequestContext();
  struct stat st;
  memset(&st, 0, sizeof(st));
  int validity = kRootAttributeValiditySeconds;
  const int result = fsal_op_lookup_path(&ctx, exp->mount_path, "", &st, volume, &validity);
  if (result != 0) return result;
  norvane::fsal::RememberRootVolume(exp, *volume);
  return 0;
}

// Handles of one export reach only its own volume; the multi-volume root reaches every volume.
// (0, FSAL error) for a handle of another volume or when the root cannot be resolved.
fsal_status_t CheckVolumeOfExport(norvane_fsal_export* exp, fsal_uint128_t volume) {
  fsal_uint128_t root_volume;
  const int result = ExportRootVolume(exp, &root_volume);
  // Bridge results are negated errnos while the conversion wants positive ones: -ENOENT arrives as
  // -2 and is passed as 2. Passed unchanged, it would be reported as a server fault.
  if (result != 0) return fsalstat(norvane_posix2fsal_error(-result), 0);
  // With a root volume of (5, 7), a handle of (5, 7) passes and one of (5, 8) is stale; with the
  // multi-volume root both pass.
  if (SameVolume(root_volume, kMultiVolumeRoot) || SameVolume(root_volume, volume)) {
    return fsalstat(ERR_FSAL_NO_ERROR, 0);
  }
  LogDebug(COMPONENT_FSAL, "Handle of volume %lu %lu is not in the export's volume %lu %lu",
           volume.high, volume.low, root_volume.high, root_volume.low);
  return fsalstat(ERR_FSAL_STALE, 0);
}

}  // namespace

extern "C" {

// Allocates the object and gives its ownership to the caller; norvane_release frees it. With
// `wire` the presented bytes are kept whole, snapshot version included, and the uuid arguments do
// not enter the handle. Without it the wire handle is built from the ids, and calloc leaves the
// snapshot version 0. `statbuf` supplies only the object type; a mode of unknown type still yields
// an object, with NO_FILE_TYPE.
struct norvane_fsal_obj_handle* new_norvane_fsal_obj_handle(const struct norvane_wire_handle* wire,
                                                            uint64_t uuid_high, uint64_t uuid_low,
                                                            uint64_t file_id, int attr_timeout,
                                                            const struct stat* statbuf,
                                                            struct fsal_export* public_export) {
  CHECK(statbuf != NULL);
  CHECK(public_export != NULL);
  auto* obj = static_cast<norvane_fsal_obj_handle*>(calloc(1, sizeof(norvane_fsal_obj_handle)));
  CHECK(obj != NULL) << "out of memory for an object handle";
  if (wire != nullptr) {
    memcpy(&obj->wire_handle, wire, sizeof(obj->wire_handle));
  } else {
    LogDebug(COMPONENT_FSAL, "creating new fh for inode %lu with volume uuid %lu %lu", file_id,
             uuid_high, uuid_low);
    obj->wire_handle.magic = NORVANE_WIRE_HANDLE_MAGIC;
    obj->wire_handle.version = kCurrentWireHandleVersion;
    obj->wire_handle.volume_uuid.high = uuid_high;
    obj->wire_handle.volume_uuid.low = uuid_low;
    obj->wire_handle.file_or_directory_id = file_id;
  }
  norvane_obj_handle_init(&obj->handle, public_export, norvane_posix2fsal_type(statbuf->st_mode));
  obj->handle.fsid = get_fsal_fsid();
  obj->handle.fileid = file_id;
  // A pointer to the module's one table, not a copy, so a change to the table reaches existing
  // objects too.
  obj->handle.obj_ops = &NORVANE.handle_ops;
  norvane_fd_init(&obj->fd, NORVANE_FD_OBJECT, public_export);
  // The ids are read back from the wire handle, not from the arguments, so this also runs the
  // magic check on a copied handle. It must follow the filling of the wire handle.
  fsal_op_notify_handle_create(get_volume_uuid(obj), get_file_or_directory_id(obj));
  return obj;
}

// The cast is valid only while `handle` sits at offset zero of norvane_fsal_obj_handle.
struct norvane_fsal_obj_handle* get_private_handle(struct fsal_obj_handle* obj) {
  return reinterpret_cast<norvane_fsal_obj_handle*>(obj);
}

const struct norvane_fsal_obj_handle* get_const_private_handle(const struct fsal_obj_handle* obj) {
  return reinterpret_cast<const norvane_fsal_obj_handle*>(obj);
}

// The checked way to the wire handle: the getters for volume, snapshot and file id go through
// here, so a wrong magic is fatal before any of those fields is used.
const struct norvane_wire_handle* get_wire_handle(const struct norvane_fsal_obj_handle* obj) {
  const norvane_wire_handle* wire = &obj->wire_handle;
  if (wire->magic != NORVANE_WIRE_HANDLE_MAGIC) {
    // The length is given explicitly because the handle is binary and may contain zero bytes,
    // which would cut a C string short.
    const std::string bytes(reinterpret_cast<const char*>(wire), sizeof(*wire));
    LogFatal(COMPONENT_FSAL, "Invalid or unconverted v1 handle %s",
             norvane::HexString(bytes).c_str());
  }
  return wire;
}

fsal_uint128_t get_volume_uuid(const struct norvane_fsal_obj_handle* obj) {
  return get_wire_handle(obj)->volume_uuid;
}

int64_t get_snapshot_version(const struct norvane_fsal_obj_handle* obj) {
  return get_wire_handle(obj)->snapshot_version;
}

uint64_t get_file_or_directory_id(const struct norvane_fsal_obj_handle* obj) {
  return get_wire_handle(obj)->file_or_directory_id;
}

// Changes the id in place, and with it the bytes that norvane_handle_to_key exposes and the id
// reported at release. The host-side `fileid` keeps its old value.
uint64_t set_file_or_directory_id(struct norvane_fsal_obj_handle* obj, uint64_t id) {
  obj->wire_handle.file_or_directory_id = id;
  return id;
}

// Unlike get_wire_handle, returns the bytes without looking at the magic.
const struct norvane_wire_handle* get_const_v2_file_handle(const struct norvane_fsal_obj_handle* obj) {
  return &obj->wire_handle;
}

// `fh_desc->len` is the buffer's capacity on entry and the number of bytes written on return. The
// handle is copied, so the result outlives the object.
fsal_status_t norvane_handle_to_wire(const struct fsal_obj_handle* obj_hdl,
                                     fsal_digesttype_t output_type, struct gsh_buffdesc* fh_desc) {
  NORVANE_PRECONDITION(obj_hdl != NULL);
  NORVANE_PRECONDITION(fh_desc != NULL && fh_desc->addr != NULL);
  NORVANE_PRECONDITION(fh_desc->len >= get_handle_size());
  NORVANE_PRECONDITION(output_type == FSAL_DIGEST_NFSV3 || output_type == FSAL_DIGEST_NFSV4);
  const norvane_fsal_obj_handle* obj = get_const_private_handle(obj_hdl);
  LogDebug(COMPONENT_FSAL, "Received obj %p with fh %p storing in wire-handle %p",
           static_cast<const void*>(obj_hdl), static_cast<const void*>(&obj->wire_handle),
           fh_desc->addr);
  memcpy(fh_desc->addr, get_const_v2_file_handle(obj), get_handle_size());
  fh_desc->len = get_handle_size();
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

// The key is not copied: it points into the object, so it is valid only while the object lives and
// must not be freed by the receiver. When an argument is missing, the descriptor is left as it
// was.
void norvane_handle_to_key(struct fsal_obj_handle* obj_hdl, struct gsh_buffdesc* fh_desc) {
  if (obj_hdl == NULL) {
    NORVANE_PRECONDITION_FAILED(obj_hdl != NULL);
    return;
  }
  if (fh_desc == NULL) {
    NORVANE_PRECONDITION_FAILED(fh_desc != NULL);
    return;
  }
  norvane_fsal_obj_handle* obj = get_private_handle(obj_hdl);
  fh_desc->addr = &obj->wire_handle;
  fh_desc->len = get_handle_size();
}

// The descriptor is released while the host part of the object is still initialised. The
// notification reads the ids from the object's own memory, so it has to come before free.
void norvane_release(struct fsal_obj_handle* obj_hdl) {
  if (obj_hdl == NULL) {
    NORVANE_PRECONDITION_FAILED(obj_hdl != NULL);
    return;
  }
  norvane_fsal_obj_handle* obj = get_private_handle(obj_hdl);
  norvane_release_own_fd(obj_hdl, &obj->fd);
  norvane_obj_handle_fini(obj_hdl);
  fsal_op_notify_handle_release(get_volume_uuid(obj), get_file_or_directory_id(obj));
  free(obj);
}

// Only the length is adjusted; the bytes stay where the host put them. A refused handle keeps its
// original length.
fsal_status_t norvane_wire_to_host(struct fsal_export* exp_hdl, fsal_digesttype_t in_type,
                                   struct gsh_buffdesc* fh_desc, int flags) {
  NORVANE_PRECONDITION(fh_desc != NULL && fh_desc->addr != NULL);
  // The handle's own size, so that the host's key and create_handle see every byte of it and
  // nothing beyond; a presented handle too short to hold one is refused here.
  const size_t size = norvane::fsal::PresentedHandleSize(fh_desc->addr, fh_desc->len);
  if (size == 0) {
    LogDebug(COMPONENT_FSAL, "Refusing a handle of %zu bytes", fh_desc->len);
    return fsalstat(ERR_FSAL_BADHANDLE, 0);
  }
  fh_desc->len = size;
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

// Turns a presented handle into a live object: parse, volume check, attribute fetch, then
// allocation. `*handle` is null from the start and is set only on success, so an error return
// never leaves a half-built object behind.
fsal_status_t norvane_create_handle(struct fsal_export* exp_hdl, struct gsh_buffdesc* hdl_desc,
                                    struct fsal_obj_handle** handle,
                                    struct fsal_attrlist* attrs_out) {
  NORVANE_PRECONDITION(handle != NULL);
  *handle = nullptr;
  NORVANE_PRECONDITION(exp_hdl != NULL);
  NORVANE_PRECONDITION(hdl_desc != NULL && hdl_desc->addr != NULL);
  auto* exp = reinterpret_cast<norvane_fsal_export*>(exp_hdl);

  fsal_uint128_t volume;
  uint64_t file_id = 0;
  const PresentedHandle kind =
      norvane::fsal::ParsePresentedHandle(hdl_desc->addr, hdl_desc->len, &volume, &file_id);
  // Both accepted forms leave with `volume` and `file_id` filled in, and from here on they differ
  // only in whether the presented bytes can be kept.
  switch (kind) {
    case PresentedHandle::kTooLong:
      LogCrit(COMPONENT_FSAL, "Check hdl_desc->len <= get_handle_size() failed in %s", __func__);
      return fsalstat(ERR_FSAL_FAULT, 0);
    case PresentedHandle::kMalformed:
      LogDebug(COMPONENT_FSAL, "Refusing a malformed handle of %zu bytes", hdl_desc->len);
      return fsalstat(ERR_FSAL_BADHANDLE, 0);
    case PresentedHandle::kLegacy:
      LogDebug(COMPONENT_FSAL, "converting legacy handle, volume %s, file_or_directory_id %lu",
               static_cast<const char*>(hdl_desc->addr), file_id);
      break;
    case PresentedHandle::kCurrent:
      break;
  }

  // Runs before the attribute fetch, so that a handle of a volume outside the export causes no
  // getattr on that volume.
  const fsal_status_t volume_status = CheckVolumeOfExport(exp, volume);
  if (FSAL_IS_ERROR(volume_status)) return volume_status;

  fsal_request_context ctx;
  get_request_context(&ctx);
  struct stat st;
  memset(&st, 0, sizeof(st));
  int validity = 0;
  const int result = fsal_op_getattr(&ctx, volume, file_id, &st, &validity, nullptr);
  if (result != 0) return norvane::fsal::HandleErrorStatus(result);
  // Attributes are filled before the object is allocated, so this error return has nothing to
  // free.
  if (!norvane::fsal::FillResultAttributes(st, validity, attrs_out,
                      "norvane_create_handle: could not set all requested attributes")) {
    return fsalstat(ERR_FSAL_ATTRNOTSUPP, 0);
  }

  // Only the current form has the layout of norvane_wire_handle. A legacy handle passes null, and
  // a current one is built from its volume and the inode number.
  const auto* presented = kind == PresentedHandle::kCurrent
                              ? static_cast<const norvane_wire_handle*>(hdl_desc->addr)
                              : nullptr;
  norvane_fsal_obj_handle* obj = new_norvane_fsal_obj_handle(
      presented, volume.high, volume.low, st.st_ino, validity, &st, exp_hdl);
  LogDebug(COMPONENT_FSAL, "object handle: %p, fh: %p, file id: %lu", static_cast<void*>(obj),
           static_cast<void*>(&obj->wire_handle), static_cast<unsigned long>(st.st_ino));
  *handle = &obj->handle;
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

// Resolves a path with the server's identity, whoever the request belongs to, and returns a new
// object owned by the caller. As in norvane_create_handle, `*handle` is set only on success.
fsal_status_t norvane_lookup_path(struct fsal_export* exp_hdl, const char* path,
                                  struct fsal_obj_handle** handle,
                                  struct fsal_attrlist* attrs_out) {
  NORVANE_PRECONDITION(exp_hdl != NULL);
  NORVANE_PRECONDITION(path != NULL && strlen(path) > 0);
  NORVANE_PRECONDITION(handle != NULL);
  NORVANE_PRECONDITION(op_ctx != NULL && op_ctx->ctx_fullpath != NULL);
  auto* exp = reinterpret_cast<norvane_fsal_export*>(exp_hdl);
  const fsal_request_context ctx = ServerRequestContext();
  *handle = nullptr;

  // The part of `path` below the export's directory.
  const char* export_path = norvane_ctx_fullpath();
  const char* rest = path;
  // Skips the common prefix. With export path "/vol", the path "/vol/dir" stops at "/dir" and,
  // without its slash, leaves "dir"; "/vol" and "/vol/" both leave the empty string, which stands
  // for the export's own directory.
  while (*rest != '\0' && *rest == *export_path) {
    ++rest;
    ++export_path;
  }
  if (*rest == '/') ++rest;

  struct stat st;
  memset(&st, 0, sizeof(st));
  fsal_uint128_t volume = {0, 0};
  int validity = kRootAttributeValiditySeconds;
  const int result = fsal_op_lookup_path(&ctx, exp->mount_path, rest, &st, &volume, &validity);
  if (result != 0) {
    // The cluster's answer (no such directory, a service that is down); the host reports the
    // export it cannot serve.
    LogWarn(COMPONENT_FSAL, "fsal_lookup_path: getattr failed (%d)", result);
    return fsalstat(norvane_posix2fsal_error(-result), 0);
  }
  if (!norvane::fsal::FillResultAttributes(st, validity, attrs_out,
                      "norvane_lookup_path: could not set all requested attributes")) {
    return fsalstat(ERR_FSAL_ATTRNOTSUPP, 0);
  }
  // Only the export's own directory is its root: a lookup of a path below it must not make
  // that sub-directory the one whose refused attributes are answered with the root's stand-in.
  if (*rest == '\0') {
    // The relaxed store keeps the 64-bit id from being read half-written, but it orders nothing
    // else: a reader that sees the new id may not assume that the root volume is recorded yet.
    __atomic_store_n(&exp->root_file_id, static_cast<uint64_t>(st.st_ino), __ATOMIC_RELAXED);
    norvane::fsal::RememberRootVolume(exp, volume);
  }
  norvane_fsal_obj_handle* obj = new_norvane_fsal_obj_handle(
      nullptr, volume.high, volume.low, st.st_ino, validity, &st, exp_hdl);
  *handle = &obj->handle;
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

// Steps back from the embedded descriptor to the object around it. A descriptor that is not the
// `fd` member of an object would give a meaningless pointer. No reference is taken here.
void norvane_get_fsal_obj_hdl(struct fsal_export* exp_hdl, struct fsal_fd* fd,
                              struct fsal_obj_handle** handle) {
  // Only an object's own descriptor reaches the host's descriptor LRU.
  auto* own_fd = reinterpret_cast<norvane_fd*>(fd);
  auto* obj = reinterpret_cast<norvane_fsal_obj_handle*>(
      reinterpret_cast<char*>(own_fd) - offsetof(norvane_fsal_obj_handle, fd));
  *handle = &obj->handle;
}

// The defaults go in first, since they would otherwise overwrite the module's own operations;
// whatever is not assigned below keeps its default.
void handle_ops_init(struct fsal_obj_ops* ops) {
  fsal_default_obj_ops_init(ops);
  ops->release = norvane_release;
  ops->merge = norvane_merge;
  ops->lookup = norvane_lookup;
  ops->readdir = norvane_readdir;
  ops->mkdir = norvane_mkdir;
  ops->mknode = norvane_mknode;
  ops->symlink = norvane_symlink;
  ops->readlink = norvane_readlink;
  ops->getattrs = norvane_getattrs;
  ops->link = norvane_link;
  ops->rename = norvane_rename;
  ops->unlink = norvane_unlink;
  ops->close = norvane_close;
  ops->read2 = norvane_read2;
  ops->write2 = norvane_write2;
  ops->commit2 = norvane_commit2;
  ops->fallocate = norvane_fallocate;
  ops->lock_op2 = norvane_lock_op2;
  ops->handle_to_wire = norvane_handle_to_wire;
  ops->handle_to_key = norvane_handle_to_key;
  ops->getxattrs = norvane_getxattrs;
  ops->setxattrs = norvane_setxattrs;
  ops->removexattrs = norvane_removexattrs;
  ops->listxattrs = norvane_listxattrs;
  ops->open2 = norvane_open2;
  ops->status2 = norvane_status2;
  ops->reopen2 = norvane_reopen2;
  ops->setattr2 = norvane_setattr2;
  ops->close2 = norvane_close2;
  // Runs last, so any entry it sets takes precedence over the assignments above.
  norvane_fd_obj_ops_init(ops);
}

}  // extern "C"
