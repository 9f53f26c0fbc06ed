// The object-handle operations through which the host reads and changes the namespace, the
// attributes and the extended attributes of objects, and opens and closes files: each checks its
// arguments, fills the request context, takes the volume and file id from the object's wire
// handle, calls the bridge and converts the result into an FSAL status.
//
// The host's worker threads call these concurrently. The module takes no lock of its own here:
// share counters are changed under the object's `obj_lock`, descriptor changes run inside the
// descriptor layer's work bracket (descriptor.h), and the only record written otherwise is the wire handle's
// file id after a truncation to zero (the host serialises setattr per object).

#ifndef NORVANE_FSAL_FSAL_NORVANE_OBJECT_OPS_H_
#define NORVANE_FSAL_FSAL_NORVANE_OBJECT_OPS_H_

#include <stdint.h>
#include <sys/stat.h>

#include "bridge/fsal_operations.h"
#include "fsal/FSAL_NORVANE/handle.h"
#include "fsal/ganesha/host.h"

extern "C" {

// A state record: the host part, then the state's descriptor.
struct norvane_state_fd {
  struct state_t state;
  struct norvane_fd fd;
};

// ---- Namespace and attributes ----

fsal_status_t norvane_lookup(struct fsal_obj_handle* parent, const char* path,
                             struct fsal_obj_handle** handle, struct fsal_attrlist* attrs_out);
fsal_status_t norvane_readdir(struct fsal_obj_handle* dir_hdl, fsal_cookie_t* whence,
                              void* dir_state, fsal_readdir_cb cb, attrmask_t attrmask, bool* eof);
// The per-entry function of a listing: builds the entry's object and hands it to the host's
// callback (`host_cb`, a fsal_readdir_cb) with the host cookie `cookie` + 1, its attributes with
// `acl` when the host asks for the ACL and the listing carries it. "." and ".." are skipped. True
// while the host wants more entries.
bool readdir_fill_helper(fsal_uint128_t volume, struct stat* st, int validity,
                         const norvane_access_control_list* acl, const char* name, void* dir_state,
                         unsigned long attrmask, unsigned long cookie, void (*host_cb)());
fsal_status_t norvane_mkdir(struct fsal_obj_handle* dir_hdl, const char* name,
                            struct fsal_attrlist* attrs_in, struct fsal_obj_handle** handle,
                            struct fsal_attrlist* attrs_out NORVANE_DIR_ATTRS_PARAMS(
                                parent_pre_attrs_out, parent_post_attrs_out));
fsal_status_t norvane_mknode(struct fsal_obj_handle* dir_hdl, const char* name,
                             object_file_type_t nodetype, struct fsal_attrlist* attrs_in,
                             struct fsal_obj_handle** handle,
                             struct fsal_attrlist* attrs_out NORVANE_DIR_ATTRS_PARAMS(
                                 parent_pre_attrs_out, parent_post_attrs_out));
fsal_status_t norvane_symlink(struct fsal_obj_handle* dir_hdl, const char* name,
                              const char* link_path, struct fsal_attrlist* attrs_in,
                              struct fsal_obj_handle** handle,
                              struct fsal_attrlist* attrs_out NORVANE_DIR_ATTRS_PARAMS(
                                  parent_pre_attrs_out, parent_post_attrs_out));
// The link's target goes into `link_content` as a heap text the host frees; its length counts
// the NUL byte.
fsal_status_t norvane_readlink(struct fsal_obj_handle* obj_hdl, struct gsh_buffdesc* link_content,
                               bool refresh);
fsal_status_t norvane_getattrs(struct fsal_obj_handle* obj_hdl, struct fsal_attrlist* attrs);
fsal_status_t norvane_setattr2(struct fsal_obj_handle* obj_hdl, bool bypass, struct state_t* state,
                               struct fsal_attrlist* attrs);
// What setattr2 does once the file is open where a size needs it: sets `attrs` on the object, a
// size through `file_handle` (an open file of the object that may write it) when given, else by
// the file's id. The creator of a new file sets its size through the create's own open file.
fsal_status_t norvane_setattr_through(struct fsal_obj_handle* obj_hdl, struct fsal_attrlist* attrs,
                                      void* file_handle);
fsal_status_t norvane_link(struct fsal_obj_handle* obj_hdl, struct fsal_obj_handle* destdir_hdl,
                           const char* name NORVANE_DIR_ATTRS_PARAMS(destdir_pre_attrs_out,
                                                                     destdir_post_attrs_out));
fsal_status_t norvane_rename(struct fsal_obj_handle* obj_hdl, struct fsal_obj_handle* olddir_hdl,
                             const char* old_name, struct fsal_obj_handle* newdir_hdl,
                             const char* new_name NORVANE_DIR_ATTRS_PARAMS(olddir_pre_attrs_out,
                                                                           olddir_post_attrs_out)
                                 NORVANE_DIR_ATTRS_PARAMS(newdir_pre_attrs_out,
                                                          newdir_post_attrs_out));
fsal_status_t norvane_unlink(struct fsal_obj_handle* dir_hdl, struct fsal_obj_handle* obj_hdl,
                             const char* name NORVANE_DIR_ATTRS_PARAMS(parent_pre_attrs_out,
                                                                       parent_post_attrs_out));

// ---- Open state, opens and closes ----

// The descriptor of a state record.
struct norvane_fd* get_fd_from_state(struct state_t* state);

fsal_status_t norvane_open2(
    struct fsal_obj_handle* obj_hdl, struct state_t* state, fsal_openflags_t openflags,
    fsal_create_mode createmode, const char* name, struct fsal_attrlist* attrs_set,
    fsal_verifier_t verifier, struct fsal_obj_handle** new_obj, struct fsal_attrlist* attrs_out,
    bool* caller_perm_check NORVANE_DIR_ATTRS_PARAMS(parent_pre_attrs_out, parent_post_attrs_out));
fsal_status_t norvane_open2_by_handle(struct fsal_obj_handle* obj_hdl, struct state_t* state,
                                      fsal_openflags_t openflags, fsal_create_mode createmode,
                                      fsal_verifier_t verifier, struct fsal_attrlist* attrs_out);
fsal_status_t norvane_open_or_create_by_name(struct fsal_obj_handle* obj_hdl,
                                             struct state_t* state, fsal_openflags_t openflags,
                                             fsal_create_mode createmode, const char* name,
                                             struct fsal_attrlist* attrs_set,
                                             fsal_verifier_t verifier,
                                             struct fsal_obj_handle** new_obj,
                                             struct fsal_attrlist* attrs_out,
                                             bool* caller_perm_check, int posix_flags);
fsal_status_t norvane_reopen2(struct fsal_obj_handle* obj_hdl, struct state_t* state,
                              fsal_openflags_t openflags);
// Opens `fsal_fd` with `openflags`, replacing the file handle it holds; `st` and `validity`
// receive the file's attributes.
fsal_status_t norvane_reopen_func_with_attributes(struct fsal_obj_handle* obj_hdl,
                                                  fsal_openflags_t openflags,
                                                  struct fsal_fd* fsal_fd, struct stat* st,
                                                  int* validity);
fsal_status_t norvane_reopen_func(struct fsal_obj_handle* obj_hdl, fsal_openflags_t openflags,
                                  struct fsal_fd* fsal_fd);
fsal_openflags_t norvane_status2(struct fsal_obj_handle* obj_hdl, struct state_t* state);
fsal_status_t norvane_close(struct fsal_obj_handle* obj_hdl);
fsal_status_t norvane_close2(struct fsal_obj_handle* obj_hdl, struct state_t* state);
fsal_status_t norvane_close_fd(struct fsal_obj_handle* obj_hdl, struct fsal_fd* fd);
fsal_status_t norvane_merge(struct fsal_obj_handle* orig_hdl, struct fsal_obj_handle* dupe_hdl);

// ---- File data and byte-range locks ----

// Read and write complete exactly once through `done_cb`, on the calling thread.
void norvane_read2(struct fsal_obj_handle* obj_hdl, bool bypass, fsal_async_cb done_cb,
                   struct fsal_io_arg* read_arg, void* caller_arg);
void norvane_write2(struct fsal_obj_handle* obj_hdl, bool bypass, fsal_async_cb done_cb,
                    struct fsal_io_arg* write_arg, void* caller_arg);
// Syncs the whole file; `offset` and `len` are not used.
fsal_status_t norvane_commit2(struct fsal_obj_handle* obj_hdl, off_t offset, size_t len);
// Allocates, or without `allocate` deallocates, the range.
fsal_status_t norvane_fallocate(struct fsal_obj_handle* obj_hdl, struct state_t* state,
                                uint64_t offset, uint64_t length, bool allocate);
// Tests, sets or releases a byte-range lock of `owner`; `conflicting_lock` (may be null)
// receives the lock that stands in the way, or type FSAL_NO_LOCK with start and length 0.
fsal_status_t norvane_lock_op2(struct fsal_obj_handle* obj_hdl, struct state_t* state,
                               void* owner, fsal_lock_op_t lock_op,
                               fsal_lock_param_t* request_lock,
                               fsal_lock_param_t* conflicting_lock);

// ---- Extended attributes (names of the "user." namespace) ----

fsal_status_t norvane_getxattrs(struct fsal_obj_handle* obj_hdl, xattrkey4* xa_name,
                                xattrvalue4* xa_value);
fsal_status_t norvane_setxattrs(struct fsal_obj_handle* obj_hdl, setxattr_option4 option, xattrkey4* xa_name,
                                xattrvalue4* xa_value);
fsal_status_t norvane_listxattrs(struct fsal_obj_handle* obj_hdl, uint32_t maxcount,
                                 uint64_t* cookie, bool_t* eof, xattrlist4* names);
fsal_status_t norvane_removexattrs(struct fsal_obj_handle* obj_hdl, xattrkey4* xa_name);
// "user." + `name` + NUL on the heap; the caller frees it. Aborts when out of memory.
char* copy_xattr_name_with_user_prefix(const xattrkey4* name);
// The status of an extended-attribute bridge result's errno: ERANGE 10100, ENODATA 10099, else
// the usual conversion; minor 0.
fsal_status_t xattr_posix2fsal_status(int error_number);
// The object's complete name list (heap, NUL-separated) into `*list` and `*list_length`.
fsal_status_t get_xattr_list(struct fsal_obj_handle* obj_hdl, char** list, size_t* list_length);

}  // extern "C"

#endif  // NORVANE_FSAL_FSAL_NORVANE_OBJECT_OPS_H_
