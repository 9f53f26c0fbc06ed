// The namespace and attribute operations: lookup, readdir, mkdir, mknode, symlink, readlink,
// getattrs, setattr2, link, rename and unlink.

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>

#include "fsal/FSAL_NORVANE/errno_to_string.h"
#include "fsal/FSAL_NORVANE/export.h"
#include "fsal/FSAL_NORVANE/fsal_norvane_convert.h"
#include "fsal/FSAL_NORVANE/limited_log.h"
#include "fsal/FSAL_NORVANE/namespace_support.h"
#include "fsal/FSAL_NORVANE/object_ops.h"
#include "fsal/FSAL_NORVANE/precondition.h"

namespace {

using norvane::fsal::ErrorStatus;
using norvane::fsal::ExportUmask;
using norvane::fsal::FreeAcl;
using norvane::fsal::HandleErrorStatus;
using norvane::fsal::NewObject;
using norvane::fsal::RequestExport;

// The export record of the request (its root file id), or null.
const norvane_fsal_export* RequestNorvaneExport(struct fsal_obj_handle* fallback) {
  return reinterpret_cast<const norvane_fsal_export*>(RequestExport(fallback));
}

// The answer to a getattr of the export's root that the caller may not read: a directory
// without permission bits, so that the mount itself still works.
void FillInaccessibleRoot(uint64_t file_id, struct stat* st, int* validity) {
  memset(st, 0, sizeof(*st));
  st->st_ino = file_id;
  st->st_mode = S_IFDIR;
  st->st_nlink = 1;
  *validity = 1;
}

// Adds the file's ACL to `attrs`; a failed fetch leaves the attributes without one.
void AddAcl(const fsal_request_context& ctx, fsal_uint128_t volume, uint64_t file_id, mode_t mode,
            struct fsal_attrlist* attrs) {
  norvane_access_control_list acl = {0, nullptr};
  if (fsal_op_getacl(&ctx, volume, file_id, &acl, mode) == 0) {
    acl2fsal_attributes(&acl, attrs);
  }
  FreeAcl(&acl);
}

// Has the host drop what `flags` name of what it cached of `hdl` (through the export's up-call
// vector); no error where the host gives the export none.
fsal_status_t InvalidateInHost(struct fsal_obj_handle* hdl, uint32_t flags) {
  struct fsal_export* exp = RequestExport(hdl);
  if (exp == nullptr || exp->up_ops == nullptr || exp->up_ops->invalidate == nullptr) {
    return fsalstat(ERR_FSAL_NO_ERROR, 0);
  }
  norvane_fsal_obj_handle* object = get_private_handle(hdl);
  struct gsh_buffdesc key = {&object->wire_handle, get_handle_size()};
  return exp->up_ops->invalidate(exp->up_ops, &key, flags);
}

// Has the host drop what it cached of a directory's listing after an entry left the directory (a
// removal, a rename away or over an existing name). The module's listing cookies are positions,
// so every later entry now has another cookie; the host keeps each cached entry's cookie and
// fills a chunk it lacks from the cookie where the chunk before it ends, so with its chunks left
// as they were it would skip entries, or meet a cookie twice and answer NFS3ERR_JUKEBOX /
// NFS4ERR_DELAY (on which a Linux client waits five seconds). The change itself is done: a notice
// the host does not take leaves the answer as it is.
void ForgetCachedListing(struct fsal_obj_handle* dir_hdl) {
  const fsal_status_t status = InvalidateInHost(dir_hdl, FSAL_UP_INVALIDATE_CONTENT);
  if (FSAL_IS_ERROR(status)) {
    LogDebug(COMPONENT_FSAL, "Could not drop the cached listing of a changed directory: %s",
             msg_fsal_err(status.major));
  }
}

// A client's size beyond the largest file is refused before the library sees it (beyond the
// signed sizes it would reach the library negative).
bool SizeBeyondLargestFile(const struct fsal_attrlist* attrs) {
  if ((attrs->valid_mask & ATTR_SIZE) == 0 || attrs->filesize <= fsal_max_file_size()) {
    return false;
  }
  LogDebug(COMPONENT_FSAL, "Refusing size %lu", static_cast<unsigned long>(attrs->filesize));
  return true;
}

}  // namespace

extern "C" {

fsal_status_t norvane_lookup(struct fsal_obj_handle* parent, const char* path,
                             struct fsal_obj_handle** handle, struct fsal_attrlist* attrs_out) {
  NORVANE_PRECONDITION(parent != NULL);
  NORVANE_PRECONDITION(path != NULL);
  NORVANE_PRECONDITION(handle != NULL);
  NORVANE_PRECONDITION(op_ctx != NULL);
  *handle = nullptr;
  // The host hands an NFSv3 LOOKUP's name over as the client sent it, an empty one too: the
  // client's error, not the host's.
  if (path[0] == '\0') {
    LogDebug(COMPONENT_FSAL, "Refusing a lookup of an empty name");
    return fsalstat(ERR_FSAL_INVAL, 0);
  }
  const norvane_fsal_obj_handle* dir = get_const_private_handle(parent);
  fsal_request_context ctx;
  get_request_context(&ctx);
  struct stat st;
  memset(&st, 0, sizeof(st));
  fsal_uint128_t found = get_volume_uuid(dir);
  int validity = 0;
  const int result = fsal_op_lookup(&ctx, get_volume_uuid(dir), get_file_or_directory_id(dir),
                                    path, &st, &found, &validity);
  if (result != 0) return ErrorStatus(result);
  // A lookup in the multi-volume root finds objects of other volumes.
  return NewObject(found, st, validity, attrs_out,
                   "norvane_lookup: could not set all requested attributes", parent, handle);
}

bool readdir_fill_helper(fsal_uint128_t volume, struct stat* st, int validity,
                         const norvane_access_control_list* acl, const char* name, void* dir_state,
                         unsigned long attrmask, unsigned long cookie, void (*host_cb)()) {
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return true;
  LogDebug(COMPONENT_FSAL,
           "readdir_fill_helper: iterating  name %s, ino %lu, timeout %i, cookie %lu", name,
           static_cast<unsigned long>(st->st_ino), validity, cookie);
  struct fsal_attrlist attrs;
  memset(&attrs, 0, sizeof(attrs));
  attrs.request_mask = attrmask;
  norvane_posix2fsal_attributes(st, &attrs);
  attrs.expire_time_attr = validity;
  // The host keeps what a listing answers for the ACL as it keeps a getattr's answer: an entry
  // without it would be fetched again, one request per entry.
  if ((attrmask & ATTR_ACL) != 0 && acl != nullptr) acl2fsal_attributes(acl, &attrs);
  if (!requested_attrs_set(&attrs)) {
    LogMajor(COMPONENT_FSAL, "readdir_fill_helper: could not set all requested attributes");
    attrs.valid_mask |= ATTR_RDATTR_ERR;
  }
  struct fsal_export* exp = RequestExport(nullptr);
  if (exp == nullptr) {
    LogDebug(COMPONENT_FSAL, "Failed to create object handle for %lu",
             static_cast<unsigned long>(st->st_ino));
    return false;
  }
  norvane_fsal_obj_handle* obj = new_norvane_fsal_obj_handle(nullptr, volume.high, volume.low,
                                                             st->st_ino, validity, st, exp);
  const auto callback = reinterpret_cast<fsal_readdir_cb>(host_cb);
  const fsal_dir_result answer = callback(name, &obj->handle, &attrs, dir_state, cookie + 1);
  fsal_release_attrs(&attrs);
  return answer == DIR_CONTINUE;
}

fsal_status_t norvane_readdir(struct fsal_obj_handle* dir_hdl, fsal_cookie_t* whence,
                              void* dir_state, fsal_readdir_cb cb, attrmask_t attrmask,
                              bool* eof) {
  NORVANE_PRECONDITION(dir_hdl != NULL);
  NORVANE_PRECONDITION(eof != NULL);
  NORVANE_PRECONDITION(op_ctx != NULL);
  NORVANE_PRECONDITION(whence != NULL);
  NORVANE_PRECONDITION(cb != NULL);
  const norvane_fsal_obj_handle* dir = get_const_private_handle(dir_hdl);
  const uint64_t dir_id = get_file_or_directory_id(dir);
  // The host's cookie of an entry is its listing position + 2 (the bridge's cookie + 1).
  const uint64_t offset = *whence == 0 ? 0 : *whence - 1;
  fsal_request_context ctx;
  get_request_context(&ctx);
  void* listing = nullptr;
  int result = fsal_op_opendir(&ctx, get_volume_uuid(dir), dir_id, offset, &listing);
  if (result != 0) {
    char* text = errno_to_string(-result);
    LogDebug(COMPONENT_FSAL, "opendir (%lu) failed: %s", static_cast<unsigned long>(dir_id), text);
    free(text);
    return ErrorStatus(result);
  }
  result = fsal_op_readdir(&ctx, get_volume_uuid(dir), dir_id, offset, listing, dir_state,
                           readdir_fill_helper, reinterpret_cast<void (*)()>(cb), attrmask, eof);
  char* text = errno_to_string(-result);
  LogDebug(COMPONENT_FSAL, "readdir (%lu) finished: %s", static_cast<unsigned long>(dir_id), text);
  free(text);
  fsal_op_releasedir(&listing);
  return ErrorStatus(result);
}

fsal_status_t norvane_mkdir(struct fsal_obj_handle* dir_hdl, const char* name,
                            struct fsal_attrlist* attrs_in, struct fsal_obj_handle** handle,
                            struct fsal_attrlist* attrs_out NORVANE_DIR_ATTRS_PARAMS(
                                parent_pre_attrs_out, parent_post_attrs_out)) {
  NORVANE_PRECONDITION(dir_hdl != NULL);
  NORVANE_PRECONDITION(name != NULL && strlen(name) > 0);
  NORVANE_PRECONDITION(attrs_in != NULL);
  NORVANE_PRECONDITION(handle != NULL);
  NORVANE_PRECONDITION(op_ctx != NULL);
  *handle = nullptr;
  const norvane_fsal_obj_handle* dir = get_const_private_handle(dir_hdl);
  const mode_t mode = (attrs_in->mode & 07777) & ~ExportUmask(dir_hdl);
  fsal_request_context ctx;
  get_request_context(&ctx);
  struct stat st;
  memset(&st, 0, sizeof(st));
  int validity = 0;
  const int result = fsal_op_mkdir(&ctx, get_volume_uuid(dir), get_file_or_directory_id(dir),
                                   name, mode, &st, &validity);
  if (result != 0) return ErrorStatus(result);
  return NewObject(get_volume_uuid(dir), st, validity, attrs_out,
                   "norvane_mkdir: could not set all requested attributes", dir_hdl, handle);
}

fsal_status_t norvane_mknode(struct fsal_obj_handle* dir_hdl, const char* name,
                             object_file_type_t nodetype, struct fsal_attrlist* attrs_in,
                             struct fsal_obj_handle** handle,
                             struct fsal_attrlist* attrs_out NORVANE_DIR_ATTRS_PARAMS(
                                 parent_pre_attrs_out, parent_post_attrs_out)) {
  NORVANE_PRECONDITION(dir_hdl != NULL);
  NORVANE_PRECONDITION(attrs_in != NULL);
  NORVANE_PRECONDITION(name != NULL && strlen(name) > 0);
  NORVANE_PRECONDITION(handle != NULL);
  NORVANE_PRECONDITION(op_ctx != NULL);
  *handle = nullptr;
  mode_t type_bits = 0;
  switch (nodetype) {
    case CHARACTER_FILE: type_bits = S_IFCHR; break;
    case BLOCK_FILE: type_bits = S_IFBLK; break;
    case SOCKET_FILE: type_bits = S_IFSOCK; break;
    case FIFO_FILE: type_bits = S_IFIFO; break;
    default:
      LogMajor(COMPONENT_FSAL, "norvane_mknode: nodetype not supported");
      return fsalstat(ERR_FSAL_ATTRNOTSUPP, 0);
  }
  const norvane_fsal_obj_handle* dir = get_const_private_handle(dir_hdl);
  const mode_t mode = attrs_in->mode | type_bits;
  const dev_t device = makedev(attrs_in->rawdev.major, attrs_in->rawdev.minor);
  fsal_request_context ctx;
  get_request_context(&ctx);
  struct stat st;
  memset(&st, 0, sizeof(st));
  int validity = 0;
  const int result = fsal_op_mknod(&ctx, get_volume_uuid(dir), get_file_or_directory_id(dir),
                                   name, mode, device, &st, &validity);
  if (result != 0) return ErrorStatus(result);
  return NewObject(get_volume_uuid(dir), st, validity, attrs_out,
                   "norvane_mknode: could not set all requested attributes", dir_hdl, handle);
}

fsal_status_t norvane_symlink(struct fsal_obj_handle* dir_hdl, const char* name,
                              const char* link_path, struct fsal_attrlist* attrs_in,
                              struct fsal_obj_handle** handle,
                              struct fsal_attrlist* attrs_out NORVANE_DIR_ATTRS_PARAMS(
                                  parent_pre_attrs_out, parent_post_attrs_out)) {
  NORVANE_PRECONDITION(dir_hdl != NULL);
  NORVANE_PRECONDITION(name != NULL && strlen(name) > 0);
  NORVANE_PRECONDITION(link_path != NULL && strlen(link_path) > 0);
  NORVANE_PRECONDITION(attrs_in != NULL);
  NORVANE_PRECONDITION(handle != NULL);
  NORVANE_PRECONDITION(op_ctx != NULL);
  *handle = nullptr;
  const norvane_fsal_obj_handle* dir = get_const_private_handle(dir_hdl);
  fsal_request_context ctx;
  get_request_context(&ctx);
  struct stat st;
  memset(&st, 0, sizeof(st));
  int validity = 0;
  const int result = fsal_op_symlink(&ctx, link_path, get_volume_uuid(dir),
                                     get_file_or_directory_id(dir), name, &st, &validity);
  if (result != 0) return ErrorStatus(result);
  fsal_status_t status =
      NewObject(get_volume_uuid(dir), st, validity, attrs_out,
                "norvane_symlink: could not set all requested attributes", dir_hdl, handle);
  if (FSAL_IS_ERROR(status)) return status;
  // The requested attributes are applied to the new link in a second step.
  status = norvane_setattr2(*handle, false, nullptr, attrs_in);
  if (FSAL_IS_ERROR(status)) {
    // The host takes no object with a failed status: let the record go here.
    (*handle)->obj_ops->release(*handle);
    *handle = nullptr;
  }
  return status;
}

fsal_status_t norvane_readlink(struct fsal_obj_handle* obj_hdl, struct gsh_buffdesc* link_content,
                               bool /*refresh*/) {
  NORVANE_PRECONDITION(obj_hdl != NULL);
  NORVANE_PRECONDITION(link_content != NULL);
  NORVANE_PRECONDITION(op_ctx != NULL);
  const norvane_fsal_obj_handle* obj = get_const_private_handle(obj_hdl);
  fsal_request_context ctx;
  get_request_context(&ctx);
  char* content = nullptr;
  size_t length = 0;
  const int result = fsal_op_readlink(&ctx, get_volume_uuid(obj), get_file_or_directory_id(obj),
                                      &content, &length);
  if (result == 0) {
    link_content->addr = content;
    link_content->len = length;
  }
  return ErrorStatus(result);
}

fsal_status_t norvane_getattrs(struct fsal_obj_handle* obj_hdl, struct fsal_attrlist* attrs) {
  NORVANE_PRECONDITION(obj_hdl != NULL);
  NORVANE_PRECONDITION(attrs != NULL);
  NORVANE_PRECONDITION(op_ctx != NULL);
  const norvane_fsal_obj_handle* obj = get_const_private_handle(obj_hdl);
  const fsal_uint128_t volume = get_volume_uuid(obj);
  const uint64_t file_id = get_file_or_directory_id(obj);
  struct stat st;
  memset(&st, 0, sizeof(st));
  const bool acl_wanted = (attrs->request_mask & ATTR_ACL) != 0;
  bool has_acl = false;
  int validity = 0;
  fsal_request_context ctx;
  get_request_context(&ctx);
  const int result = fsal_op_getattr(&ctx, volume, file_id, &st, &validity, &has_acl);
  const norvane_fsal_export* exp = RequestNorvaneExport(obj_hdl);
  const bool inaccessible_root =
      result == -EACCES && exp != nullptr &&
      file_id == __atomic_load_n(&exp->root_file_id, __ATOMIC_RELAXED);
  if (inaccessible_root) {
    FillInaccessibleRoot(file_id, &st, &validity);
    has_acl = false;
  } else if (result != 0) {
    return HandleErrorStatus(result);
  }
  // A file keeps its type for life: attributes of another type are the cluster's mistake, and
  // the client would take its file for a directory (or the reverse). Every request for the file
  // meets them again, so the line is limited in rate.
  if (norvane_posix2fsal_type(st.st_mode) != obj_hdl->type) {
    NORVANE_LOG_WARN_LIMITED("Refusing the attributes of file %lu: type %d, the file's is %d",
                             static_cast<unsigned long>(file_id),
                             static_cast<int>(norvane_posix2fsal_type(st.st_mode)),
                             static_cast<int>(obj_hdl->type));
    return fsalstat(ERR_FSAL_IO, EIO);
  }
  norvane_posix2fsal_attributes(&st, attrs);
  attrs->expire_time_attr = validity;
  if (acl_wanted && has_acl) AddAcl(ctx, volume, file_id, st.st_mode, attrs);
  if (requested_attrs_set(attrs)) return fsalstat(ERR_FSAL_NO_ERROR, 0);
  if (attrs->request_mask & ATTR_RDATTR_ERR) {
    attrs->valid_mask = ATTR_RDATTR_ERR;
    return fsalstat(ERR_FSAL_NO_ERROR, 0);
  }
  return fsalstat(ERR_FSAL_ATTRNOTSUPP, 0);
}

fsal_status_t norvane_setattr2(struct fsal_obj_handle* obj_hdl, bool bypass,
                               struct state_t* state, struct fsal_attrlist* attrs) {
  NORVANE_PRECONDITION(obj_hdl != NULL);
  NORVANE_PRECONDITION(attrs != NULL);
  NORVANE_PRECONDITION(op_ctx != NULL);
  norvane_fsal_obj_handle* obj = get_private_handle(obj_hdl);
  if (SizeBeyondLargestFile(attrs)) return fsalstat(ERR_FSAL_FBIG, 0);

  norvane_io io;
  io.fd = nullptr;
  void* file_handle = nullptr;
  if ((attrs->valid_mask & ATTR_SIZE) && state != nullptr) {
    if (obj_hdl->type != REGULAR_FILE) {
      LogFullDebug(COMPONENT_FSAL, "Setting size on non-regular file");
      return fsalstat(ERR_FSAL_INVAL, EINVAL);
    }
    const fsal_status_t started = norvane_start_io(&io, obj_hdl, &obj->fd, &obj->share, state,
                                                   FSAL_O_WRITE, false, bypass);
    if (FSAL_IS_ERROR(started)) {
      LogFullDebug(COMPONENT_FSAL, "fsal_start_io status=%s", msg_fsal_err(started.major));
      return started;
    }
    // The truncation goes through the open file.
    file_handle = norvane_io_file(&io);
  }
  const fsal_status_t status = norvane_setattr_through(obj_hdl, attrs, file_handle);
  if (io.fd != nullptr) norvane_complete_io(&io, obj_hdl, &obj->share);
  return status;
}

fsal_status_t norvane_setattr_through(struct fsal_obj_handle* obj_hdl, struct fsal_attrlist* attrs,
                                      void* file_handle) {
  NORVANE_PRECONDITION(obj_hdl != NULL);
  NORVANE_PRECONDITION(attrs != NULL);
  norvane_fsal_obj_handle* obj = get_private_handle(obj_hdl);
  fsal_request_context ctx;
  get_request_context(&ctx);
  if (SizeBeyondLargestFile(attrs)) return fsalstat(ERR_FSAL_FBIG, 0);
  if (attrs->valid_mask & ATTR_MODE) attrs->mode &= ~ExportUmask(obj_hdl);
  struct stat st;
  int to_set = 0;
  fsal2posix_attributes(attrs, &st, &to_set);

  const fsal_uint128_t volume = get_volume_uuid(obj);
  const uint64_t previous_id = get_file_or_directory_id(obj);
  int validity = 0;
  const int result =
      fsal_op_setattr(&ctx, volume, previous_id, &st, to_set, file_handle, &validity);
  if ((to_set & NORVANE_SETATTR_SIZE) && result == 0 && st.st_size == 0) {
    // A truncation to zero can make a new snapshot of the file under a new file id.
    const uint64_t new_id = set_file_or_directory_id(obj, st.st_ino);
    if (new_id != previous_id) {
      LogDebug(COMPONENT_FSAL,
               "snapshot by truncate-to-zero: statbuf st_ino = %lu wire file_id = %lu object "
               "handle file_id = %lu",
               static_cast<unsigned long>(st.st_ino), static_cast<unsigned long>(previous_id),
               static_cast<unsigned long>(get_file_or_directory_id(obj)));
      // The client library counts the host's handles per file id: move this one over.
      fsal_op_notify_handle_create(volume, new_id);
      fsal_op_notify_handle_release(volume, previous_id);
    } else {
      LogDebug(COMPONENT_FSAL, "truncate-to-zero did not create a new snapshot");
    }
  }

  fsal_status_t status = ErrorStatus(result);
  if ((attrs->valid_mask & ATTR_ACL) && attrs->acl != nullptr) {
    norvane_access_control_list acl = {0, nullptr};
    const fsal_status_t converted = fsal_attributes2acl(attrs, &acl);
    if (FSAL_IS_ERROR(converted)) {
      status = converted;
    } else {
      const int acl_result = fsal_op_setacl(&ctx, volume, get_file_or_directory_id(obj), &acl);
      if (acl_result != 0) {
        status = fsalstat(norvane_posix2fsal_error(-acl_result),
                          static_cast<int>(norvane_posix2fsal_error(-result)));
      }
    }
    FreeAcl(&acl);
  }
  return status;
}

fsal_status_t norvane_link(struct fsal_obj_handle* obj_hdl, struct fsal_obj_handle* destdir_hdl,
                           const char* name NORVANE_DIR_ATTRS_PARAMS(destdir_pre_attrs_out,
                                                                     destdir_post_attrs_out)) {
  if (obj_hdl == NULL) {
    LogCrit(COMPONENT_FSAL, "Precondition src_hdl != NULL failed in %s", __func__);
    return fsalstat(ERR_FSAL_INVAL, 0);
  }
  NORVANE_PRECONDITION(destdir_hdl != NULL);
  NORVANE_PRECONDITION(name != NULL && strlen(name) > 0);
  NORVANE_PRECONDITION(op_ctx != NULL);
  const norvane_fsal_obj_handle* obj = get_const_private_handle(obj_hdl);
  norvane_fsal_obj_handle* destdir = get_private_handle(destdir_hdl);
  fsal_request_context ctx;
  get_request_context(&ctx);
  const int result = fsal_op_link(&ctx, get_volume_uuid(obj), get_file_or_directory_id(obj),
                                  get_file_or_directory_id(destdir), name);
  if (result != 0) return ErrorStatus(result);
  // The destination directory changed: the host drops its cached attributes.
  return InvalidateInHost(destdir_hdl, FSAL_UP_INVALIDATE_ATTRS);
}

fsal_status_t norvane_rename(struct fsal_obj_handle* obj_hdl, struct fsal_obj_handle* olddir_hdl,
                             const char* old_name, struct fsal_obj_handle* newdir_hdl,
                             const char* new_name NORVANE_DIR_ATTRS_PARAMS(olddir_pre_attrs_out,
                                                                           olddir_post_attrs_out)
                                 NORVANE_DIR_ATTRS_PARAMS(newdir_pre_attrs_out,
                                                          newdir_post_attrs_out)) {
  NORVANE_PRECONDITION(obj_hdl != NULL);
  NORVANE_PRECONDITION(olddir_hdl != NULL);
  NORVANE_PRECONDITION(old_name != NULL && strlen(old_name) > 0);
  NORVANE_PRECONDITION(newdir_hdl != NULL);
  NORVANE_PRECONDITION(new_name != NULL && strlen(new_name) > 0);
  NORVANE_PRECONDITION(op_ctx != NULL);
  const norvane_fsal_obj_handle* obj = get_const_private_handle(obj_hdl);
  fsal_request_context ctx;
  get_request_context(&ctx);
  const int result =
      fsal_op_rename(&ctx, get_volume_uuid(obj),
                     get_file_or_directory_id(get_const_private_handle(olddir_hdl)), old_name,
                     get_file_or_directory_id(get_const_private_handle(newdir_hdl)), new_name);
  // The old name left its directory; a name that existed in the new directory left it too.
  // "No such file" says the same of the host's cache: it held a name the metadata service does
  // not (a rename carried out by an attempt whose answer was lost, or by another gateway), and the
  // host keeps the entries of a rename that failed.
  if (result == 0 || result == -ENOENT) {
    ForgetCachedListing(olddir_hdl);
    if (newdir_hdl != olddir_hdl) ForgetCachedListing(newdir_hdl);
  }
  return ErrorStatus(result);
}

fsal_status_t norvane_unlink(struct fsal_obj_handle* dir_hdl, struct fsal_obj_handle* obj_hdl,
                             const char* name NORVANE_DIR_ATTRS_PARAMS(parent_pre_attrs_out,
                                                                       parent_post_attrs_out)) {
  NORVANE_PRECONDITION(dir_hdl != NULL);
  NORVANE_PRECONDITION(obj_hdl != NULL);
  NORVANE_PRECONDITION(name != NULL && strlen(name) > 0);
  NORVANE_PRECONDITION(op_ctx != NULL);
  const norvane_fsal_obj_handle* dir = get_const_private_handle(dir_hdl);
  fsal_request_context ctx;
  get_request_context(&ctx);
  const int result =
      obj_hdl->type == DIRECTORY
          ? fsal_op_rmdir(&ctx, get_volume_uuid(dir), get_file_or_directory_id(dir), name)
          : fsal_op_unlink(&ctx, get_volume_uuid(dir), get_file_or_directory_id(dir), name);
  LogDebug(COMPONENT_FSAL, "result of unlink: %d", result);
  // A removal answered "no such file" means the host listed a name the metadata service does not
  // have (a removal carried out by an attempt whose answer was lost, or by another gateway): the
  // host keeps the entry of a removal that failed, so its listing is dropped as after a removal.
  if (result == 0 || result == -ENOENT) ForgetCachedListing(dir_hdl);
  return ErrorStatus(result);
}

}  // extern "C"
