// The descriptors of open files as the host sees them: the descriptor record, and how an
// operation gets an open descriptor for its I/O, ends it, and how descriptors open and close.
//
// The two host interfaces differ here most. FSAL interface 13 (NFS-Ganesha 6.5) has a descriptor
// model of its own: typed descriptors that know their export, an I/O start that opens, reopens or
// lends a temporary descriptor, an LRU of the objects' own descriptors and their close and reopen
// slots. Interface 11 (NFS-Ganesha 4.3) has none of it: the module finds the descriptor itself
// through the host's find helper under the object's lock, and keeps the host's global count of
// open object descriptors, which the host lowers on every close of one, as that host expects.
// Everything that depends on which of the two the module is built for sits in descriptor.cc.
//
// Called from the host's worker threads; an object's own descriptor is used under the host's
// object lock or descriptor work (interface 13), a state's descriptor under the host's state lock.

#ifndef NORVANE_FSAL_FSAL_NORVANE_DESCRIPTOR_H_
#define NORVANE_FSAL_FSAL_NORVANE_DESCRIPTOR_H_

#include <stdint.h>

#include "fsal/ganesha/host.h"

extern "C" {

// A descriptor record: the host part, then the client library's open file (null while closed)
// and the owner of the last byte-range lock set or released through this descriptor, whose
// locks go when the descriptor closes. Each state has its own descriptor, so one client's close
// neither drops another client's locks nor keeps its own.
struct norvane_fd {
  struct fsal_fd fsal_fd;
  void* internal_file_handle;
  uint64_t lock_owner;
#if FSAL_MAJOR_VERSION < 13
  // The export the descriptor was made for (interface 13 keeps it in the host part).
  struct fsal_export* fsal_export;
#endif
};

enum norvane_fd_kind { NORVANE_FD_OBJECT, NORVANE_FD_STATE };

// Makes a closed descriptor of `kind` for export `exp`; `norvane_fd_destroy` ends it once closed.
void norvane_fd_init(struct norvane_fd* fd, enum norvane_fd_kind kind, struct fsal_export* exp);
void norvane_fd_destroy(struct norvane_fd* fd);
struct fsal_export* norvane_fd_export(const struct norvane_fd* fd);

// One operation's use of a descriptor, from norvane_start_io to norvane_complete_io.
struct norvane_io {
  struct fsal_fd* fd;  // the descriptor to use; set by a successful start
  struct norvane_fd temporary;
  struct state_t* state;
  fsal_openflags_t openflags;
  bool global;
  bool has_lock;  // interface 11: the object's lock is held until the I/O ends
  bool closefd;   // interface 11: `fd` is a temporary descriptor to close at the end
};

// Finds an open descriptor for I/O of `openflags` on `obj_hdl`, whose own descriptor is `own` and
// share reservation `share`: the state's, the object's own, or a temporary one. On success the
// caller uses `io->fd` and must call norvane_complete_io; on failure nothing is held.
fsal_status_t norvane_start_io(struct norvane_io* io, struct fsal_obj_handle* obj_hdl,
                               struct norvane_fd* own, struct fsal_share* share,
                               struct state_t* state, fsal_openflags_t openflags,
                               bool open_for_locks, bool bypass);
// The same without a state or a share check, with any open mode (a sync).
fsal_status_t norvane_start_global_io(struct norvane_io* io, struct fsal_obj_handle* obj_hdl,
                                      struct norvane_fd* own, struct fsal_share* share);
// Ends the I/O: releases what the start took (and, for I/O without a state, the host's temporary
// share reservation).
void norvane_complete_io(struct norvane_io* io, struct fsal_obj_handle* obj_hdl,
                         struct fsal_share* share);
// The client library's open file behind the I/O's descriptor.
void* norvane_io_file(const struct norvane_io* io);

// An open or reopen of `fd` by handle runs between these two; `state` is null for the object's
// own descriptor. The start takes the object's lock (interface 11) or the descriptor's work
// (interface 13); `state_locked` tells the caller whether the object's lock is held already.
void norvane_fd_work_start(struct fsal_obj_handle* obj_hdl, struct norvane_fd* fd,
                           struct state_t* state, bool* state_locked);
void norvane_fd_work_complete(struct fsal_obj_handle* obj_hdl, struct norvane_fd* fd,
                              struct state_t* state);

// `fd` was opened (`was_open` false) or reopened by handle; `state` null for the object's own.
void norvane_fd_opened(struct norvane_fd* fd, struct state_t* state, bool was_open);
// A file created by name was opened into the object's own descriptor `fd`.
void norvane_fd_created(struct norvane_fd* fd);

// The open of a created file into the object's own descriptor `fd` fails after all; the object's
// record is released next.
void norvane_fd_create_failed(struct fsal_obj_handle* obj_hdl, struct norvane_fd* fd);

// For a descriptor whose close failed (a failed flush keeps it open) and that goes away all the
// same (its state or object ends): releases its open file, which would otherwise stay open at
// the cluster for good, and marks it closed. Nothing for a closed descriptor.
void norvane_fd_release_after_failed_close(struct norvane_fd* fd);

// Closes the object's own descriptor (the host's close of an object).
fsal_status_t norvane_close_own_fd(struct fsal_obj_handle* obj_hdl, struct norvane_fd* own);
// Closes the object's own descriptor when its record is released, logging a failure; then
// destroys it.
void norvane_release_own_fd(struct fsal_obj_handle* obj_hdl, struct norvane_fd* own);

// The descriptor slots of the host's operation tables.
void norvane_fd_obj_ops_init(struct fsal_obj_ops* ops);
void norvane_fd_export_ops_init(struct export_ops* ops);

// A new state record of `state_type` with a closed descriptor; aborts when out of memory.
// norvane_free_state destroys one. REQUIRES: its descriptor was closed (norvane_close2).
struct state_t* norvane_alloc_state(struct fsal_export* exp_hdl, enum state_type state_type,
                                    struct state_t* related_state);
void norvane_free_state(struct state_t* state);

}  // extern "C"

#endif  // NORVANE_FSAL_FSAL_NORVANE_DESCRIPTOR_H_
