// Open state, opens and closes: the state record with its descriptor, open2 by handle and by
// name (with the create modes and their verifiers), reopen, the share-reservation bookkeeping,
// status2, the closes and merge.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "fsal/FSAL_NORVANE/errno_to_string.h"
#include "fsal/FSAL_NORVANE/fsal_norvane_convert.h"
#include "fsal/FSAL_NORVANE/limited_log.h"
#include "fsal/FSAL_NORVANE/namespace_support.h"
#include "fsal/FSAL_NORVANE/object_ops.h"
#include "fsal/FSAL_NORVANE/precondition.h"

namespace {

using norvane::fsal::ErrorStatus;
using norvane::fsal::ExportUmask;
using norvane::fsal::RequestExport;

bool IsShareState(enum state_type state_type) {
  return state_type == STATE_TYPE_SHARE || state_type == STATE_TYPE_NLM_SHARE ||
         state_type == STATE_TYPE_9P_FID;
}

void WriteLock(struct fsal_obj_handle* obj_hdl) { PTHREAD_RWLOCK_wrlock(&obj_hdl->obj_lock); }

void Unlock(struct fsal_obj_handle* obj_hdl) { PTHREAD_RWLOCK_unlock(&obj_hdl->obj_lock); }

struct norvane_fd* AsNorvaneFd(struct fsal_fd* fd) { return reinterpret_cast<norvane_fd*>(fd); }

// The open(2) form of host open flags; false (logged) when they have none.
bool ConvertOpenFlags(fsal_openflags_t openflags, int* posix_flags, fsal_status_t* status) {
  *posix_flags = 0;
  const int error = norvane_fsal2posix_openflags(openflags, posix_flags);
  if (error == 0) return true;
  LogMajor(COMPONENT_FSAL, "error converting openflags");
  *status = fsalstat(static_cast<fsal_errors_t>(error), 0);
  return false;
}

}  // namespace

extern "C" {

struct norvane_fd* get_fd_from_state(struct state_t* state) {
  return &reinterpret_cast<norvane_state_fd*>(state)->fd;
}

fsal_status_t norvane_reopen_func_with_attributes(struct fsal_obj_handle* obj_hdl,
                                                  fsal_openflags_t openflags,
                                                  struct fsal_fd* fsal_fd, struct stat* statbuf,
                                                  int* validity) {
  NORVANE_PRECONDITION(obj_hdl != NULL);
  NORVANE_PRECONDITION(fsal_fd != NULL);
  NORVANE_PRECONDITION(openflags != FSAL_O_CLOSED);
  NORVANE_PRECONDITION(op_ctx != NULL);
  NORVANE_PRECONDITION(statbuf != NULL);
  norvane_fd* fd = AsNorvaneFd(fsal_fd);
  int posix_flags = 0;
  fsal_status_t status = fsalstat(ERR_FSAL_NO_ERROR, 0);
  if (!ConvertOpenFlags(openflags, &posix_flags, &status)) return status;
  LogFullDebug(COMPONENT_FSAL, "fd->internal_file_handle = %p openflags = %x, posix_flags = %x",
               fd->internal_file_handle, openflags, posix_flags);

  const norvane_fsal_obj_handle* obj = get_const_private_handle(obj_hdl);
  fsal_request_context ctx;
  get_request_context(&ctx);
  void* file_handle = nullptr;
  const int result = fsal_op_open(&ctx, get_volume_uuid(obj), get_file_or_directory_id(obj),
                                  posix_flags, &file_handle, statbuf, validity);
  if (result != 0) {
    char* text = errno_to_string(-result);
    LogFullDebug(COMPONENT_FSAL, "open failed with %s", text);
    free(text);
    return ErrorStatus(result);
  }
  if (fd->internal_file_handle != nullptr) {
    status = norvane_close_fd(obj_hdl, fsal_fd);
    if (FSAL_IS_ERROR(status)) {
      // The write-back of the old open failed at the cluster; the reopen is answered so.
      NORVANE_LOG_WARN_LIMITED("close during reopen failed");
      // The descriptor keeps its old handle: the new one must not stay open unowned.
      fsal_op_release(&file_handle);
      return status;
    }
  }
  LogFullDebug(COMPONENT_FSAL, "fd = %p, new openflags = %x", static_cast<void*>(fd), openflags);
  fd->internal_file_handle = file_handle;
  // A request for any mode (a sync's) opened the file for reading: recorded as such, so that the
  // descriptor counts as open and its close releases the file.
  fsal_openflags_t mode = openflags & FSAL_O_OPENFLAGS;
  if ((mode & FSAL_O_RDWR) == 0) mode |= FSAL_O_READ;
  fsal_fd->openflags = mode;
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

fsal_status_t norvane_reopen_func(struct fsal_obj_handle* obj_hdl, fsal_openflags_t openflags,
                                  struct fsal_fd* fsal_fd) {
  struct stat st;
  memset(&st, 0, sizeof(st));
  int validity = 0;
  return norvane_reopen_func_with_attributes(obj_hdl, openflags, fsal_fd, &st, &validity);
}

fsal_status_t norvane_open2_by_handle(struct fsal_obj_handle* obj_hdl, struct state_t* state,
                                      fsal_openflags_t openflags, fsal_create_mode createmode,
                                      fsal_verifier_t verifier, struct fsal_attrlist* attrs_out) {
  NORVANE_PRECONDITION(obj_hdl != NULL);
  norvane_fsal_obj_handle* obj = get_private_handle(obj_hdl);
  const bool truncate = (openflags & FSAL_O_TRUNC) != 0;
  norvane_fd* fd = state != nullptr ? get_fd_from_state(state) : &obj->fd;

  bool locked = false;
  norvane_fd_work_start(obj_hdl, fd, state, &locked);
  const fsal_openflags_t old_openflags = fd->fsal_fd.openflags;
  fsal_status_t status = fsalstat(ERR_FSAL_NO_ERROR, 0);
  if (state != nullptr) {
    if (!locked) WriteLock(obj_hdl);
    status = check_share_conflict(&obj->share, openflags, false);
    if (FSAL_IS_ERROR(status)) {
      LogDebug(COMPONENT_FSAL, "check_share_conflict returned %s", msg_fsal_err(status.major));
    }
  }

  if (!FSAL_IS_ERROR(status)) {
    const bool reopen =
        ((openflags ^ old_openflags) & FSAL_O_OPENFLAGS) != 0 || truncate ||
        createmode != FSAL_NO_CREATE;
    if (!reopen) {
      LogFullDebug(COMPONENT_FSAL, "no-op reopen2 fd->internal_file_handle = %p openflags = %x",
                   fd->internal_file_handle, openflags);
    } else {
      struct stat st;
      memset(&st, 0, sizeof(st));
      int validity = 0;
      status = norvane_reopen_func_with_attributes(obj_hdl, openflags, &fd->fsal_fd, &st,
                                                   &validity);
      if (FSAL_IS_ERROR(status)) {
        LogDebug(COMPONENT_FSAL, "norvane_reopen_func returned %s", msg_fsal_err(status.major));
      } else {
        norvane_fd_opened(fd, state, old_openflags != FSAL_O_CLOSED);
        if (createmode > FSAL_GUARDED || truncate) {
          LogFullDebug(COMPONENT_FSAL, "New size = %lx", static_cast<unsigned long>(st.st_size));
        }
        if ((createmode == FSAL_EXCLUSIVE || createmode == FSAL_EXCLUSIVE_41) &&
            !check_verifier_stat(&st, verifier, false)) {
          status = fsalstat(ERR_FSAL_EXIST, EEXIST);
        } else if (attrs_out != nullptr) {
          norvane_posix2fsal_attributes(&st, attrs_out);
          attrs_out->expire_time_attr = validity;
          if (!requested_attrs_set(attrs_out)) {
            LogMajor(COMPONENT_FSAL,
                     "norvane_open2 (by id): could not set all requested attributes");
            status = fsalstat(ERR_FSAL_ATTRNOTSUPP, 0);
          }
        }
      }
    }
  }

  if (state != nullptr) {
    if (!FSAL_IS_ERROR(status)) update_share_counters(&obj->share, old_openflags, openflags);
    if (!locked) Unlock(obj_hdl);
  }
  norvane_fd_work_complete(obj_hdl, fd, state);
  return status;
}

fsal_status_t norvane_open_or_create_by_name(struct fsal_obj_handle* obj_hdl,
                                             struct state_t* state, fsal_openflags_t openflags,
                                             fsal_create_mode createmode, const char* name,
                                             struct fsal_attrlist* attrs_set,
                                             fsal_verifier_t verifier,
                                             struct fsal_obj_handle** new_obj,
                                             struct fsal_attrlist* attrs_out,
                                             bool* caller_perm_check, int posix_flags) {
  NORVANE_PRECONDITION(obj_hdl != NULL);
  NORVANE_PRECONDITION(name != NULL);
  NORVANE_PRECONDITION(new_obj != NULL);
  *new_obj = nullptr;

  if (createmode == FSAL_NO_CREATE) {
    struct fsal_obj_handle* found = nullptr;
    fsal_status_t status = obj_hdl->obj_ops->lookup(obj_hdl, name, &found, nullptr);
    if (FSAL_IS_ERROR(status)) {
      LogFullDebug(COMPONENT_FSAL, "lookup returned %s", msg_fsal_err(status.major));
      return status;
    }
    status =
        found->obj_ops->open2(found, state, openflags, FSAL_NO_CREATE, nullptr, nullptr, verifier,
                              new_obj, attrs_out, caller_perm_check NORVANE_NO_DIR_ATTRS);
    if (FSAL_IS_ERROR(status)) {
      found->obj_ops->release(found);
      LogFullDebug(COMPONENT_FSAL, "open returned %s", msg_fsal_err(status.major));
      return status;
    }
    // The opened object is the result.
    *new_obj = found;
    return status;
  }

  NORVANE_PRECONDITION(attrs_set != NULL);
  NORVANE_PRECONDITION(op_ctx != NULL);
  posix_flags |= createmode == FSAL_UNCHECKED ? O_CREAT : (O_CREAT | O_EXCL);
  const mode_t mode = (attrs_set->mode & 07777) & ~ExportUmask(obj_hdl);
  // The create itself applies the mode.
  attrs_set->valid_mask &= ~ATTR_MODE;
  // The remaining attributes may only be applied to a file that this call created.
  if (createmode == FSAL_UNCHECKED && attrs_set->valid_mask != 0) posix_flags |= O_EXCL;
  // A size among them is an attribute of the new file, which its creator sets through the
  // create's own open file, whatever the mode it gives the file and the open's share access, as
  // open(2) with O_CREAT gives the creator the access it asks for whatever the mode: that open
  // may write, also under a share access of READ (the share counters keep the open's flags, and
  // the host refuses the open's writes by them).
  const int requested_access = posix_flags & O_ACCMODE;
  if ((attrs_set->valid_mask & ATTR_SIZE) != 0 && requested_access == O_RDONLY) {
    posix_flags = (posix_flags & ~O_ACCMODE) | O_RDWR;
  }
  LogDebug(COMPONENT_FSAL, "create mode %u %u", static_cast<unsigned>(mode), attrs_set->mode);

  const norvane_fsal_obj_handle* dir = get_const_private_handle(obj_hdl);
  const fsal_uint128_t volume = get_volume_uuid(dir);
  const uint64_t dir_id = get_file_or_directory_id(dir);
  fsal_request_context ctx;
  get_request_context(&ctx);
  struct stat st;
  memset(&st, 0, sizeof(st));
  void* file_handle = nullptr;
  int validity = 0;
  int result = fsal_op_create(&ctx, volume, dir_id, name, mode, posix_flags, &st, &file_handle,
                              &validity);
  if (result != 0) {
    char* text = errno_to_string(-result);
    LogDebug(COMPONENT_FSAL, "Create %s failed with %s", name, text);
    free(text);
  }
  if (result == -EEXIST && createmode == FSAL_UNCHECKED && (posix_flags & O_EXCL)) {
    // The file is opened as it is, with the access the open asked for.
    posix_flags = (posix_flags & ~(O_EXCL | O_ACCMODE)) | requested_access;
    result = fsal_op_create(&ctx, volume, dir_id, name, mode, posix_flags, &st, &file_handle,
                            &validity);
    if (result != 0) {
      char* text = errno_to_string(-result);
      LogDebug(COMPONENT_FSAL, "Non-exclusive Create %s failed with %s", name, text);
      free(text);
    }
  }
  if (result != 0) return norvane_posix2fsal_status(-result);
  const bool created = (posix_flags & O_EXCL) != 0;

  if (caller_perm_check != nullptr) *caller_perm_check = false;
  norvane_fsal_obj_handle* obj = new_norvane_fsal_obj_handle(
      nullptr, volume.high, volume.low, st.st_ino, validity, &st, RequestExport(obj_hdl));
  *new_obj = &obj->handle;

  norvane_fd* fd = state != nullptr ? get_fd_from_state(state) : &obj->fd;
  if (state == nullptr) {
    LogFullDebug(COMPONENT_FSAL, "Using global fd");
    norvane_fd_created(fd);
  }
  fd->internal_file_handle = file_handle;
  fd->fsal_fd.openflags = openflags;

  if (created && attrs_set->valid_mask != 0) {
    // Through the create's open file, not a write open under the share access, which a creator
    // that may not write the file it made is refused.
    fsal_status_t status = norvane_setattr_through(&obj->handle, attrs_set, file_handle);
    bool failed = FSAL_IS_ERROR(status);
    if (!failed && attrs_out != nullptr) {
      status = obj->handle.obj_ops->getattrs(&obj->handle, attrs_out);
      failed = FSAL_IS_ERROR(status) && (attrs_out->request_mask & ATTR_RDATTR_ERR) == 0;
    }
    if (failed) {
      // No half-made result: the new file is closed, its record released and its entry removed.
      if (state != nullptr) {
        norvane_close_fd(&obj->handle, &fd->fsal_fd);
      } else {
        norvane_fd_create_failed(&obj->handle, fd);
      }
      obj->handle.obj_ops->release(&obj->handle);
      *new_obj = nullptr;
      fsal_op_unlink(&ctx, volume, dir_id, name);
      return status;
    }
  } else if (attrs_out != nullptr) {
    norvane_posix2fsal_attributes(&st, attrs_out);
  }

  if (state != nullptr) {
    norvane_update_share_counters_locked(&obj->handle, &obj->share, FSAL_O_CLOSED, openflags);
  }
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

fsal_status_t norvane_open2(
    struct fsal_obj_handle* obj_hdl, struct state_t* state, fsal_openflags_t openflags,
    fsal_create_mode createmode, const char* name, struct fsal_attrlist* attrs_set,
    fsal_verifier_t verifier, struct fsal_obj_handle** new_obj, struct fsal_attrlist* attrs_out,
    bool* caller_perm_check NORVANE_DIR_ATTRS_PARAMS(parent_pre_attrs_out, parent_post_attrs_out)) {
  NORVANE_PRECONDITION(obj_hdl != NULL);
  if (attrs_set != nullptr) {
    LogAttrlist(COMPONENT_FSAL, NIV_FULL_DEBUG, "attrs ", attrs_set, false);
  }
  int posix_flags = 0;
  fsal_status_t status = fsalstat(ERR_FSAL_NO_ERROR, 0);
  if (!ConvertOpenFlags(openflags, &posix_flags, &status)) return status;
  if (createmode > FSAL_GUARDED && attrs_set != nullptr) {
    set_common_verifier(attrs_set, verifier, false);
  }
  if (name != nullptr) {
    return norvane_open_or_create_by_name(obj_hdl, state, openflags, createmode, name, attrs_set,
                                          verifier, new_obj, attrs_out, caller_perm_check,
                                          posix_flags);
  }
  status = norvane_open2_by_handle(obj_hdl, state, openflags, createmode, verifier, attrs_out);
  if (caller_perm_check != nullptr) *caller_perm_check = !FSAL_IS_ERROR(status);
  return status;
}

fsal_status_t norvane_reopen2(struct fsal_obj_handle* obj_hdl, struct state_t* state,
                              fsal_openflags_t openflags) {
  NORVANE_PRECONDITION(obj_hdl != NULL);
  return norvane_open2_by_handle(obj_hdl, state, openflags, FSAL_NO_CREATE, nullptr, nullptr);
}

fsal_openflags_t norvane_status2(struct fsal_obj_handle* obj_hdl, struct state_t* state) {
  LogDebug(COMPONENT_FSAL, "norvane_status2 on %lu",
           static_cast<unsigned long>(get_file_or_directory_id(get_private_handle(obj_hdl))));
  return get_fd_from_state(state)->fsal_fd.openflags;
}

fsal_status_t norvane_close_fd(struct fsal_obj_handle* obj_hdl, struct fsal_fd* fsal_fd) {
  NORVANE_PRECONDITION(obj_hdl != NULL);
  if (fsal_fd == NULL) {
    LogCrit(COMPONENT_FSAL, "Precondition fd != NULL failed in %s", __func__);
    return fsalstat(ERR_FSAL_INVAL, 0);
  }
  norvane_fd* fd = AsNorvaneFd(fsal_fd);
  // The host tells a descriptor that was never opened from a closed one by this answer: only the
  // latter leaves its count of open descriptors.
  if (fd->internal_file_handle == nullptr || fsal_fd->openflags == FSAL_O_CLOSED) {
    return fsalstat(ERR_FSAL_NOT_OPENED, 0);
  }
  LogDebug(COMPONENT_FSAL, "Closing fd = %p, internal_file_handle %p", static_cast<void*>(fd),
           fd->internal_file_handle);
  // The byte-range locks of this descriptor's owner go and the file's data is written back
  // first; a failure keeps the descriptor open.
  int result =
      fsal_op_flush(__atomic_load_n(&fd->lock_owner, __ATOMIC_RELAXED), fd->internal_file_handle);
  if (result != 0) return ErrorStatus(result);
  result = fsal_op_release(&fd->internal_file_handle);
  fd->internal_file_handle = nullptr;
  fsal_fd->openflags = FSAL_O_CLOSED;
  return ErrorStatus(result);
}

fsal_status_t norvane_close(struct fsal_obj_handle* obj_hdl) {
  NORVANE_PRECONDITION(obj_hdl != NULL);
  NORVANE_PRECONDITION(obj_hdl->type == REGULAR_FILE);
  norvane_fsal_obj_handle* obj = get_private_handle(obj_hdl);
  return norvane_close_own_fd(obj_hdl, &obj->fd);
}

fsal_status_t norvane_close2(struct fsal_obj_handle* obj_hdl, struct state_t* state) {
  NORVANE_PRECONDITION(obj_hdl != NULL);
  NORVANE_PRECONDITION(state != NULL);
  norvane_fsal_obj_handle* obj = get_private_handle(obj_hdl);
  LogDebug(COMPONENT_FSAL, "closing %lu",
           static_cast<unsigned long>(get_file_or_directory_id(obj)));
  norvane_fd* fd = get_fd_from_state(state);
  if (IsShareState(state->state_type)) {
    norvane_update_share_counters_locked(obj_hdl, &obj->share, fd->fsal_fd.openflags,
                                         FSAL_O_CLOSED);
  }
  const fsal_status_t status = norvane_close_fd(obj_hdl, &fd->fsal_fd);
  // A state whose descriptor is closed already is closed.
  if (status.major == ERR_FSAL_NOT_OPENED) return fsalstat(ERR_FSAL_NO_ERROR, 0);
  norvane_fd_release_after_failed_close(fd);
  return status;
}

fsal_status_t norvane_merge(struct fsal_obj_handle* orig_hdl, struct fsal_obj_handle* dupe_hdl) {
  NORVANE_PRECONDITION(orig_hdl != NULL);
  NORVANE_PRECONDITION(dupe_hdl != NULL);
  if (orig_hdl->type != REGULAR_FILE || dupe_hdl->type != REGULAR_FILE) {
    return fsalstat(ERR_FSAL_NO_ERROR, 0);
  }
  return merge_share(orig_hdl, &get_private_handle(orig_hdl)->share,
                     &get_private_handle(dupe_hdl)->share);
}

}  // extern "C"
