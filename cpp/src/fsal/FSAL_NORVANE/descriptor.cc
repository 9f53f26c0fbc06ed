// The descriptor layer for the host the module is built for: FSAL interface 13 through the host's
// descriptor model, interface 11 through the module's own over the host's find and reopen helpers.

#include "fsal/FSAL_NORVANE/descriptor.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "fsal/FSAL_NORVANE/errno_to_string.h"
#include "fsal/FSAL_NORVANE/handle.h"
#include "fsal/FSAL_NORVANE/limited_log.h"
#include "fsal/FSAL_NORVANE/object_ops.h"

namespace {

// The descriptor record that the host may use for this one call, of the request's export (else
// the object's).
void PrepareTemporaryFd(struct norvane_fd* own, struct norvane_fd* fd) {
  memset(fd, 0, sizeof(*fd));
  struct fsal_export* exp = op_ctx != nullptr && op_ctx->fsal_export != nullptr
                                ? op_ctx->fsal_export
                                : norvane_fd_export(own);
#if FSAL_MAJOR_VERSION >= 13
  fd->fsal_fd.fd_type = FSAL_FD_TEMP;
  fd->fsal_fd.fsal_export = exp;
#else
  fd->fsal_export = exp;
#endif
}

// An I/O record that holds nothing yet, with its temporary descriptor.
void BeginIo(struct norvane_io* io, struct norvane_fd* own, struct state_t* state,
             fsal_openflags_t openflags, bool global) {
  PrepareTemporaryFd(own, &io->temporary);
  io->fd = nullptr;
  io->state = state;
  io->openflags = openflags;
  io->global = global;
  io->has_lock = false;
  io->closefd = false;
}

void LogCloseFailure(struct fsal_obj_handle* obj_hdl, fsal_status_t status) {
  char* error_text = errno_to_string(status.minor);
  // "Try again later": the close ran out of its request's time while the file's data was still
  // being written back, which goes on in the background.
  if (status.major == ERR_FSAL_DELAY) {
    LogEvent(COMPONENT_FSAL, "Closing hdl 0x%p before its write-back ended, status %s error %s(%d)",
             static_cast<void*>(obj_hdl), msg_fsal_err(status.major), error_text, status.minor);
  } else {
    // The cluster did not take the file's data (its write-back failed): the client that closes
    // is told so, the gateway itself is sound.
    NORVANE_LOG_WARN_LIMITED("Could not close hdl 0x%p, status %s error %s(%d)",
                             static_cast<void*>(obj_hdl), msg_fsal_err(status.major), error_text,
                             status.minor);
  }
  free(error_text);
}

#if FSAL_MAJOR_VERSION < 13
// The host's count of open object descriptors, which it lowers whenever it closes one.
void CountOpened() {
  (void)atomic_inc_size_t(&open_fd_count);
}

void CountClosed() {
  const ssize_t count = atomic_dec_size_t(&open_fd_count);
  if (count < 0) LogCrit(COMPONENT_FSAL, "open_fd_count is negative: %zd", count);
}
#endif

}  // namespace

extern "C" {

void norvane_fd_init(struct norvane_fd* fd, enum norvane_fd_kind kind, struct fsal_export* exp) {
#if FSAL_MAJOR_VERSION >= 13
  init_fsal_fd(&fd->fsal_fd, kind == NORVANE_FD_OBJECT ? FSAL_FD_GLOBAL : FSAL_FD_STATE, exp);
#else
  (void)kind;
  fd->fsal_fd.openflags = FSAL_O_CLOSED;
  fd->fsal_export = exp;
#endif
  fd->internal_file_handle = nullptr;
}

void norvane_fd_destroy(struct norvane_fd* fd) {
#if FSAL_MAJOR_VERSION >= 13
  destroy_fsal_fd(&fd->fsal_fd);
#else
  (void)fd;
#endif
}

struct fsal_export* norvane_fd_export(const struct norvane_fd* fd) {
#if FSAL_MAJOR_VERSION >= 13
  return fd->fsal_fd.fsal_export;
#else
  return fd->fsal_export;
#endif
}

fsal_status_t norvane_start_io(struct norvane_io* io, struct fsal_obj_handle* obj_hdl,
                               struct norvane_fd* own, struct fsal_share* share,
                               struct state_t* state, fsal_openflags_t openflags,
                               bool open_for_locks, bool bypass) {
  BeginIo(io, own, state, openflags, false);
  struct fsal_fd* out_fd = nullptr;
#if FSAL_MAJOR_VERSION >= 13
  const fsal_status_t status =
      fsal_start_io(&out_fd, obj_hdl, &own->fsal_fd, &io->temporary.fsal_fd, state, openflags,
                    open_for_locks, nullptr, bypass, share);
#else
  out_fd = &io->temporary.fsal_fd;
  bool reusing_open_state_fd = false;
  const fsal_status_t status = fsal_find_fd(
      &out_fd, obj_hdl, &own->fsal_fd, share, bypass, state, openflags, norvane_reopen_func,
      norvane_close_fd, &io->has_lock, &io->closefd, open_for_locks, &reusing_open_state_fd);
#endif
  if (FSAL_IS_ERROR(status)) {
    LogFullDebug(COMPONENT_FSAL, "fsal_start_io failed returning %s", msg_fsal_err(status.major));
    return status;
  }
  io->fd = out_fd;
  return status;
}

fsal_status_t norvane_start_global_io(struct norvane_io* io, struct fsal_obj_handle* obj_hdl,
                                      struct norvane_fd* own, struct fsal_share* share) {
  BeginIo(io, own, nullptr, FSAL_O_ANY, true);
  struct fsal_fd* out_fd = nullptr;
#if FSAL_MAJOR_VERSION >= 13
  (void)share;
  const fsal_status_t status = fsal_start_global_io(
      &out_fd, obj_hdl, &own->fsal_fd, &io->temporary.fsal_fd, FSAL_O_ANY, false, nullptr);
#else
  out_fd = &io->temporary.fsal_fd;
  const fsal_status_t status =
      fsal_reopen_obj(obj_hdl, false, false, FSAL_O_ANY, &own->fsal_fd, share, norvane_reopen_func,
                      norvane_close_fd, &out_fd, &io->has_lock, &io->closefd);
#endif
  if (FSAL_IS_ERROR(status)) return status;
  io->fd = out_fd;
  return status;
}

void norvane_complete_io(struct norvane_io* io, struct fsal_obj_handle* obj_hdl,
                         struct fsal_share* share) {
#if FSAL_MAJOR_VERSION >= 13
  const fsal_status_t status = fsal_complete_io(obj_hdl, io->fd);
  LogFullDebug(COMPONENT_FSAL, "fsal_complete_io returned %s", msg_fsal_err(status.major));
  if (io->state == nullptr && !io->global) {
    update_share_counters_locked(obj_hdl, share, io->openflags, FSAL_O_CLOSED);
  }
#else
  (void)share;
  if (io->closefd) {
    const fsal_status_t status = norvane_close_fd(obj_hdl, io->fd);
    if (FSAL_IS_ERROR(status)) LogCloseFailure(obj_hdl, status);
  }
  if (io->has_lock) PTHREAD_RWLOCK_unlock(&obj_hdl->obj_lock);
#endif
  io->fd = nullptr;
}

void* norvane_io_file(const struct norvane_io* io) {
  return reinterpret_cast<const norvane_fd*>(io->fd)->internal_file_handle;
}

void norvane_fd_work_start(struct fsal_obj_handle* obj_hdl, struct norvane_fd* fd,
                           struct state_t* state, bool* state_locked) {
#if FSAL_MAJOR_VERSION >= 13
  (void)obj_hdl;
  (void)state;
  fsal_start_fd_work(&fd->fsal_fd, false);
  *state_locked = false;
#else
  // The object's own descriptor is used under the object's lock, as the host's find helper
  // expects; a state's open changes the object's share counters under the same lock.
  (void)fd;
  (void)state;
  PTHREAD_RWLOCK_wrlock(&obj_hdl->obj_lock);
  *state_locked = true;
#endif
}

void norvane_fd_work_complete(struct fsal_obj_handle* obj_hdl, struct norvane_fd* fd,
                              struct state_t* state) {
  (void)state;
#if FSAL_MAJOR_VERSION >= 13
  (void)obj_hdl;
  fsal_complete_fd_work(&fd->fsal_fd);
#else
  (void)fd;
  PTHREAD_RWLOCK_unlock(&obj_hdl->obj_lock);
#endif
}

void norvane_fd_opened(struct norvane_fd* fd, struct state_t* state, bool was_open) {
#if FSAL_MAJOR_VERSION >= 13
  (void)state;
  if (!was_open) {
    insert_fd_lru(&fd->fsal_fd);
  } else {
    bump_fd_lru(&fd->fsal_fd);
  }
#else
  // The host counts the object descriptors it opens itself; one opened by handle is the module's
  // to count, since the host's close of the object lowers the count.
  (void)fd;
  if (state == nullptr && !was_open) CountOpened();
#endif
}

void norvane_fd_created(struct norvane_fd* fd) {
#if FSAL_MAJOR_VERSION >= 13
  insert_fd_lru(&fd->fsal_fd);
#else
  // The host counts an open that creates a file by name without a state itself.
  (void)fd;
#endif
}

void norvane_fd_create_failed(struct fsal_obj_handle* obj_hdl, struct norvane_fd* fd) {
#if FSAL_MAJOR_VERSION >= 13
  // The release closes it and takes it off the host's descriptor LRU.
  (void)obj_hdl;
  (void)fd;
#else
  // The host counts the open only when it succeeds: closed here, the release leaves the count.
  norvane_close_fd(obj_hdl, &fd->fsal_fd);
#endif
}

fsal_status_t norvane_close_own_fd(struct fsal_obj_handle* obj_hdl, struct norvane_fd* own) {
#if FSAL_MAJOR_VERSION >= 13
  return close_fsal_fd(obj_hdl, &own->fsal_fd, false);
#else
  PTHREAD_RWLOCK_wrlock(&obj_hdl->obj_lock);
  const fsal_status_t status = norvane_close_fd(obj_hdl, &own->fsal_fd);
  PTHREAD_RWLOCK_unlock(&obj_hdl->obj_lock);
  return status;
#endif
}

void norvane_fd_release_after_failed_close(struct norvane_fd* fd) {
  if (fd->internal_file_handle == nullptr) return;
  const int result = fsal_op_release(&fd->internal_file_handle);
  // "Try again later": the release ran out of its request's time while the file's data was
  // still being written back. The open file is released all the same and its write-back goes
  // on in the background, as after a close answered so.
  if (result == -EAGAIN) {
    LogEvent(COMPONENT_FSAL, "Released the open file of a descriptor before its write-back ended");
  } else if (result != 0) {
    NORVANE_LOG_WARN_LIMITED("Could not release the open file of a descriptor: %d", result);
  }
  fd->internal_file_handle = nullptr;
  fd->fsal_fd.openflags = FSAL_O_CLOSED;
}

void norvane_release_own_fd(struct fsal_obj_handle* obj_hdl, struct norvane_fd* own) {
  if (obj_hdl->type == REGULAR_FILE) {
#if FSAL_MAJOR_VERSION >= 13
    const fsal_status_t status = close_fsal_fd(obj_hdl, &own->fsal_fd, false);
    if (FSAL_IS_ERROR(status)) LogCloseFailure(obj_hdl, status);
    norvane_fd_release_after_failed_close(own);
#else
    // The host closes an object before releasing it; a descriptor still open here leaves the
    // host's count with this close.
    const fsal_status_t status = norvane_close_fd(obj_hdl, &own->fsal_fd);
    if (status.major == ERR_FSAL_NO_ERROR) {
      CountClosed();
    } else if (status.major != ERR_FSAL_NOT_OPENED) {
      LogCloseFailure(obj_hdl, status);
      if (own->internal_file_handle != nullptr) CountClosed();
      norvane_fd_release_after_failed_close(own);
    }
#endif
  }
  norvane_fd_destroy(own);
}

#if FSAL_MAJOR_VERSION >= 13
// The host's own close of a descriptor (its descriptor LRU, an object's close or release, a
// temporary descriptor after its I/O). The host takes a global descriptor off its LRU and lowers
// its count of open ones whatever the close answers, unless "not opened"; a close whose write-back
// fails therefore closes it all the same and reports the failure. Kept open, the descriptor's next
// close would lower the host's count a second time, and the host aborts when the count goes below
// zero. A temporary descriptor is dropped after this close, so it may not stay open either. A
// state's descriptor keeps the module's rule (its failed close keeps it open until the state
// goes).
static fsal_status_t norvane_host_close_fd(struct fsal_obj_handle* obj_hdl,
                                           struct fsal_fd* fsal_fd) {
  const fsal_status_t status = norvane_close_fd(obj_hdl, fsal_fd);
  if (FSAL_IS_ERROR(status) && status.major != ERR_FSAL_NOT_OPENED && fsal_fd != nullptr &&
      fsal_fd->fd_type != FSAL_FD_STATE) {
    norvane_fd_release_after_failed_close(reinterpret_cast<struct norvane_fd*>(fsal_fd));
  }
  return status;
}
#endif

void norvane_fd_obj_ops_init(struct fsal_obj_ops* ops) {
#if FSAL_MAJOR_VERSION >= 13
  ops->close_func = norvane_host_close_fd;
  ops->reopen_func = norvane_reopen_func;
#else
  (void)ops;
#endif
}

#if FSAL_MAJOR_VERSION < 13
// Interface 11 frees states through the export.
static void norvane_free_state_of_export(struct fsal_export* exp_hdl, struct state_t* state) {
  (void)exp_hdl;
  norvane_free_state(state);
}
#endif

void norvane_fd_export_ops_init(struct export_ops* ops) {
#if FSAL_MAJOR_VERSION >= 13
  ops->get_fsal_obj_hdl = norvane_get_fsal_obj_hdl;
#else
  ops->free_state = norvane_free_state_of_export;
#endif
  ops->alloc_state = norvane_alloc_state;
}

struct state_t* norvane_alloc_state(struct fsal_export* exp_hdl, enum state_type state_type,
                                    struct state_t* related_state) {
  auto* record = static_cast<norvane_state_fd*>(calloc(1, sizeof(norvane_state_fd)));
  if (record == nullptr) abort();
#if FSAL_MAJOR_VERSION >= 13
  init_state(&record->state, norvane_free_state, state_type, related_state);
#else
  init_state(&record->state, exp_hdl, state_type, related_state);
#endif
  struct fsal_export* exp =
      op_ctx != nullptr && op_ctx->fsal_export != nullptr ? op_ctx->fsal_export : exp_hdl;
  norvane_fd_init(&record->fd, NORVANE_FD_STATE, exp);
  return &record->state;
}

void norvane_free_state(struct state_t* state) {
  if (state == nullptr) return;
  // The host frees a state whatever its close answered (an NFSv4 CLOSE is answered NFS4_OK).
  // (A state's descriptor is not in the host's count of object descriptors.)
  struct norvane_fd* fd = get_fd_from_state(state);
  norvane_fd_release_after_failed_close(fd);
  norvane_fd_destroy(fd);
  free(state);
}

}  // extern "C"
