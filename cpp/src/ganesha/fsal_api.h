// The NFS-Ganesha FSAL interface as the module sees it: the host's module, export and object
// records with their operation tables, the per-request context, the descriptor and share records,
// and the host functions that the module calls (resolved from the host process at load time).
//
// Our own declarations of what the module relies on, kept apart from the module's code. The host
// owns the records' host parts; the module embeds them first in its own records and reaches its
// record from the host's pointer. Every function here is the host's; the stand-in host of the
// tests defines them all.

#ifndef NORVANE_GANESHA_FSAL_API_H_
#define NORVANE_GANESHA_FSAL_API_H_

#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include "ganesha/fsal_types.h"
#include "ganesha/log.h"

extern "C" {

struct fsal_module;
struct fsal_export;
struct fsal_obj_handle;
struct fsal_fd;
struct state_t;

// The host's record of a lock owner, as far as the module reads it: the owner's name, then the
// protocol-specific part, whose first word is the same for the same owner on every call.
struct state_owner_t {
  char* so_owner_val;
  uint64_t so_owner_data[4];
};

struct config_error_type;
struct fsal_up_vector;

// ---- The per-request context -------------------------------------------------------------------

struct user_cred {
  uint32_t caller_uid;
  uint32_t caller_gid;
  uint32_t caller_glen;      // number of supplementary groups
  uint32_t* caller_garray;   // the supplementary groups
};

// The host's record of an export (its configuration), as far as the module reads it.
struct gsh_export {
  char* fullpath;
};

// The context of the request that the calling worker thread serves. `op_ctx` is null outside a
// request. The module reads the credentials, the caller's address, the NFS version, the export's
// full path and the current FSAL export; it writes the current FSAL export and, around a global
// I/O start, the credentials.
struct req_op_context {
  struct user_cred* creds;
  struct sockaddr_storage* caller_addr;  // null when unknown
  uint32_t nfs_vers;
  struct gsh_export* ctx_export;
  struct fsal_export* fsal_export;
};

extern __thread struct req_op_context* op_ctx;

// ---- Descriptors, shares and states ------------------------------------------------------------

typedef enum fsal_fd_type_t {
  FSAL_FD_GLOBAL = 0,  // an object's own descriptor
  FSAL_FD_STATE = 2,   // the descriptor of a state
  FSAL_FD_TEMP = 3,    // a descriptor that lives for one call
} fsal_fd_type_t;

// The host part of a descriptor record. Open while `openflags` is not FSAL_O_CLOSED.
struct fsal_fd {
  fsal_openflags_t openflags;
  int32_t io_work;
  int32_t fd_work;
  pthread_mutex_t work_mutex;
  pthread_cond_t fd_work_cond;
  pthread_cond_t io_work_cond;
  fsal_fd_type_t type;
  struct fsal_export* fsal_export;
  struct fsal_fd* lru_next;  // the host's descriptor LRU
  struct fsal_fd* lru_prev;
};

// Share-reservation counters of an object.
struct fsal_share {
  uint32_t share_access_read;
  uint32_t share_access_write;
  uint32_t share_deny_read;
  uint32_t share_deny_write;
  uint32_t share_deny_write_mand;
};

// The host part of a state record.
struct state_t {
  int state_type;
  void (*state_free)(struct state_t* state);
  char stateid_other[12];
};

// ---- Operation tables --------------------------------------------------------------------------

typedef uint64_t fsal_cookie_t;

// What a readdir callback answers: continue, or stop the listing.
typedef enum fsal_dir_result {
  DIR_CONTINUE = 0,
  DIR_READAHEAD = 1,
  DIR_TERMINATE = 2,
} fsal_dir_result;

typedef fsal_dir_result (*fsal_readdir_cb)(const char* name, struct fsal_obj_handle* obj,
                                           struct fsal_attrlist* attrs, void* dir_state,
                                           fsal_cookie_t cookie);

// The record of one read or write.
struct fsal_io_arg {
  size_t io_amount;    // bytes done
  void* info;          // read-plus information, when asked for
  bool end_of_file;    // read
  bool fsal_stable;    // write
  struct state_t* state;
  uint64_t offset;
  int iov_count;
  struct iovec* iov;
};

typedef void (*fsal_async_cb)(struct fsal_obj_handle* obj, fsal_status_t status, void* obj_data,
                              void* caller_data);

typedef struct fsal_dynamicfsinfo_t {
  uint64_t total_bytes;
  uint64_t free_bytes;
  uint64_t avail_bytes;
  uint64_t total_files;
  uint64_t free_files;
  uint64_t avail_files;
  uint64_t maxread;
  uint64_t maxwrite;
  struct timespec time_delta;
} fsal_dynamicfsinfo_t;

struct fsal_quota_t;

// Flags of the up-call invalidate operation.
#define FSAL_UP_INVALIDATE_ATTRS 1u

// Calls from the module up into the host.
struct fsal_up_vector {
  fsal_status_t (*invalidate)(const struct fsal_up_vector* vector, struct gsh_buffdesc* key,
                              uint32_t flags);
};

// Object-handle operations; fsal_default_obj_ops_init fills every entry with the host's default.
struct fsal_obj_ops {
  void (*release)(struct fsal_obj_handle* obj);
  fsal_status_t (*merge)(struct fsal_obj_handle* orig, struct fsal_obj_handle* dupe);
  fsal_status_t (*lookup)(struct fsal_obj_handle* dir, const char* name,
                          struct fsal_obj_handle** obj, struct fsal_attrlist* attrs_out);
  fsal_status_t (*readdir)(struct fsal_obj_handle* dir, fsal_cookie_t* whence, void* dir_state,
                           fsal_readdir_cb cb, attrmask_t attrmask, bool* eof);
  fsal_status_t (*mkdir)(struct fsal_obj_handle* dir, const char* name,
                         struct fsal_attrlist* attrs_in, struct fsal_obj_handle** obj,
                         struct fsal_attrlist* attrs_out);
  fsal_status_t (*mknode)(struct fsal_obj_handle* dir, const char* name,
                          object_file_type_t nodetype, struct fsal_attrlist* attrs_in,
                          struct fsal_obj_handle** obj, struct fsal_attrlist* attrs_out);
  fsal_status_t (*symlink)(struct fsal_obj_handle* dir, const char* name, const char* link_path,
                           struct fsal_attrlist* attrs_in, struct fsal_obj_handle** obj,
                           struct fsal_attrlist* attrs_out);
  fsal_status_t (*readlink)(struct fsal_obj_handle* obj, struct gsh_buffdesc* link_content,
                            bool refresh);
  fsal_status_t (*getattrs)(struct fsal_obj_handle* obj, struct fsal_attrlist* attrs);
  fsal_status_t (*link)(struct fsal_obj_handle* obj, struct fsal_obj_handle* destdir,
                        const char* name);
  fsal_status_t (*rename)(struct fsal_obj_handle* obj, struct fsal_obj_handle* olddir,
                          const char* old_name, struct fsal_obj_handle* newdir,
                          const char* new_name);
  fsal_status_t (*unlink)(struct fsal_obj_handle* dir, struct fsal_obj_handle* obj,
                          const char* name);
  fsal_status_t (*close)(struct fsal_obj_handle* obj);
  fsal_status_t (*fallocate)(struct fsal_obj_handle* obj, struct state_t* state, uint64_t offset,
                             uint64_t length, bool allocate);
  fsal_status_t (*handle_to_wire)(const struct fsal_obj_handle* obj, fsal_digesttype_t output_type,
                                  struct gsh_buffdesc* fh_desc);
  void (*handle_to_key)(struct fsal_obj_handle* obj, struct gsh_buffdesc* fh_desc);
  fsal_status_t (*getxattrs)(struct fsal_obj_handle* obj, xattrkey4* name, xattrvalue4* value);
  fsal_status_t (*setxattrs)(struct fsal_obj_handle* obj, int option, xattrkey4* name,
                             xattrvalue4* value);
  fsal_status_t (*removexattrs)(struct fsal_obj_handle* obj, xattrkey4* name);
  fsal_status_t (*listxattrs)(struct fsal_obj_handle* obj, uint32_t maxcount, uint64_t* cookie,
                              bool* eof, xattrlist4* names);
  fsal_status_t (*open2)(struct fsal_obj_handle* obj, struct state_t* state,
                         fsal_openflags_t openflags, fsal_create_mode createmode,
                         const char* name, struct fsal_attrlist* attrs_in,
                         fsal_verifier_t verifier, struct fsal_obj_handle** new_obj,
                         struct fsal_attrlist* attrs_out, bool* caller_perm_check);
  fsal_openflags_t (*status2)(struct fsal_obj_handle* obj, struct state_t* state);
  fsal_status_t (*reopen2)(struct fsal_obj_handle* obj, struct state_t* state,
                           fsal_openflags_t openflags);
  void (*read2)(struct fsal_obj_handle* obj, bool bypass, fsal_async_cb done_cb,
                struct fsal_io_arg* read_arg, void* caller_arg);
  void (*write2)(struct fsal_obj_handle* obj, bool bypass, fsal_async_cb done_cb,
                 struct fsal_io_arg* write_arg, void* caller_arg);
  fsal_status_t (*commit2)(struct fsal_obj_handle* obj, off_t offset, size_t len);
  fsal_status_t (*lock_op2)(struct fsal_obj_handle* obj, struct state_t* state,
                            struct state_owner_t* owner, fsal_lock_op_t lock_op,
                            fsal_lock_param_t* request_lock, fsal_lock_param_t* conflicting_lock);
  fsal_status_t (*setattr2)(struct fsal_obj_handle* obj, bool bypass, struct state_t* state,
                            struct fsal_attrlist* attrs);
  fsal_status_t (*close2)(struct fsal_obj_handle* obj, struct state_t* state);
  fsal_status_t (*close_func)(struct fsal_obj_handle* obj, struct fsal_fd* fd);
  fsal_status_t (*reopen_func)(struct fsal_obj_handle* obj, fsal_openflags_t openflags,
                               struct fsal_fd* fd);
};

// Export operations; fsal_export_init fills every entry with the host's default.
struct export_ops {
  void (*release)(struct fsal_export* exp);
  fsal_status_t (*lookup_path)(struct fsal_export* exp, const char* path,
                               struct fsal_obj_handle** obj, struct fsal_attrlist* attrs_out);
  fsal_status_t (*wire_to_host)(struct fsal_export* exp, fsal_digesttype_t in_type,
                                struct gsh_buffdesc* fh_desc, int flags);
  fsal_status_t (*create_handle)(struct fsal_export* exp, struct gsh_buffdesc* hdl_desc,
                                 struct fsal_obj_handle** obj, struct fsal_attrlist* attrs_out);
  fsal_status_t (*get_fs_dynamic_info)(struct fsal_export* exp, struct fsal_obj_handle* obj,
                                       fsal_dynamicfsinfo_t* info);
  fsal_status_t (*get_quota)(struct fsal_export* exp, const char* path, int quota_type,
                             int quota_id, struct fsal_quota_t* quota);
  fsal_status_t (*set_quota)(struct fsal_export* exp, const char* path, int quota_type,
                             int quota_id, struct fsal_quota_t* quota,
                             struct fsal_quota_t* result);
  struct state_t* (*alloc_state)(struct fsal_export* exp, int state_type,
                                 struct state_t* related_state);
  uint32_t (*fs_umask)(struct fsal_export* exp);
};

// Module operations; register_fsal fills every entry with the host's default.
struct fsal_ops {
  fsal_status_t (*create_export)(struct fsal_module* module, void* parse_node,
                                 struct config_error_type* err_type,
                                 const struct fsal_up_vector* up_ops);
};

// ---- Records -----------------------------------------------------------------------------------

// A file system module: the module's static record, registered under its name.
struct fsal_module {
  struct fsal_ops m_ops;
  struct fsal_obj_ops handle_ops;
  const char* name;  // set by register_fsal
};

// The host part of an export record.
struct fsal_export {
  struct export_ops exp_ops;
  struct fsal_module* fsal;
  const struct fsal_up_vector* up_ops;
  struct fsal_export* next_of_module;  // the host's list of the module's exports
};

// The host part of an object record (the public object handle).
struct fsal_obj_handle {
  struct fsal_obj_ops* obj_ops;
  struct fsal_export* fsal;
  object_file_type_t type;
  fsal_fsid_t fsid;
  uint64_t fileid;
  pthread_rwlock_t obj_lock;
};

// ---- Configuration blocks ----------------------------------------------------------------------

struct config_error_type {
  uint32_t errors;
};

typedef enum config_item_type {
  CONFIG_NOOP = 0,    // an item the module ignores
  CONFIG_STRING = 1,  // text, length within [min, max]
  CONFIG_PATH = 2,    // text, length within [min, max]
  CONFIG_BOOL = 3,
  CONFIG_UINT32 = 4,  // number within [min, max]
} config_item_type;

// One item of a block: its name, kind, limits, default and the offset of its field in the
// destination record (a `char*` for texts, `bool`, `uint32_t`). The table ends with a null name.
struct config_item {
  const char* name;
  config_item_type type;
  uint64_t min;
  uint64_t max;
  const char* default_text;  // texts: null for none
  uint64_t default_value;    // numbers and booleans
  size_t offset;
};

struct config_block {
  const char* dbus_interface_name;
  const char* name;
  struct config_item* items;
  void* (*init)(void* link_mem, void* self_struct);
  int (*commit)(void* node, void* link_mem, void* self_struct, struct config_error_type* err);
};

// ---- Host functions ----------------------------------------------------------------------------

// Registration; 0 on success.
int register_fsal(struct fsal_module* module, const char* name, uint32_t major_version,
                  uint32_t minor_version, uint8_t fsal_id);
int unregister_fsal(struct fsal_module* module);

// Reads a configuration block into `param` by the item table; 0 when it was read. With
// `initialise` the items' defaults are applied first.
int load_config_from_node(void* node, struct config_block* block, void* param, bool initialise,
                          struct config_error_type* err_type);
void* noop_conf_init(void* link_mem, void* self_struct);
int noop_conf_commit(void* node, void* link_mem, void* self_struct,
                     struct config_error_type* err_type);

// Exports.
void fsal_export_init(struct fsal_export* exp);
int fsal_attach_export(struct fsal_module* module, struct fsal_export* exp);
void fsal_detach_export(struct fsal_module* module, struct fsal_export* exp);
void free_export_ops(struct fsal_export* exp);

// Object handles.
void fsal_default_obj_ops_init(struct fsal_obj_ops* ops);
void fsal_obj_handle_init(struct fsal_obj_handle* obj, struct fsal_export* exp,
                          object_file_type_t type);
void fsal_obj_handle_fini(struct fsal_obj_handle* obj);

// Descriptors and I/O.
fsal_status_t fsal_start_io(struct fsal_fd** out_fd, struct fsal_obj_handle* obj,
                            struct fsal_fd* obj_fd, struct fsal_fd* tmp_fd, struct state_t* state,
                            fsal_openflags_t openflags, bool open_for_locks,
                            bool* reusing_open_state_fd, bool bypass, struct fsal_share* share);
fsal_status_t fsal_start_global_io(struct fsal_fd** out_fd, struct fsal_obj_handle* obj,
                                   struct fsal_fd* obj_fd, struct fsal_fd* tmp_fd,
                                   fsal_openflags_t openflags, bool bypass,
                                   struct fsal_share* share);
fsal_status_t fsal_complete_io(struct fsal_obj_handle* obj, struct fsal_fd* fd);
fsal_status_t fsal_start_fd_work(struct fsal_fd* fd, bool is_reclaiming);
void fsal_complete_fd_work(struct fsal_fd* fd);
fsal_status_t close_fsal_fd(struct fsal_obj_handle* obj, struct fsal_fd* fd, bool is_reclaim);
void insert_fd_lru(struct fsal_fd* fd);
void bump_fd_lru(struct fsal_fd* fd);
extern pthread_mutexattr_t default_mutex_attr;

// Shares and verifiers.
fsal_status_t check_share_conflict(struct fsal_share* share, fsal_openflags_t openflags,
                                   bool bypass);
void update_share_counters(struct fsal_share* share, fsal_openflags_t old_openflags,
                           fsal_openflags_t new_openflags);
// The locked update: takes the object's `obj_lock` for writing around update_share_counters.
void update_share_counters_locked(struct fsal_obj_handle* obj, struct fsal_share* share,
                                  fsal_openflags_t old_openflags, fsal_openflags_t new_openflags);
fsal_status_t merge_share(struct fsal_obj_handle* orig, struct fsal_share* orig_share,
                          struct fsal_share* dupe_share);
void set_common_verifier(struct fsal_attrlist* attrs, fsal_verifier_t verifier, bool trunc_verif);
bool check_verifier_stat(struct stat* st, fsal_verifier_t verifier, bool trunc_verif);

// ACLs and attributes.
fsal_ace_t* nfs4_ace_alloc(int nace);
// Builds an ACL that owns `data->aces`; null on failure with `status` set.
fsal_acl_t* nfs4_acl_new_entry(fsal_acl_data_t* data, int* status);
int nfs4_acl_release_entry(fsal_acl_t* acl);
void nfs4_fs_locations_release(struct fs_locations* locations);
// Releases what an attribute list holds (ACL, fs-locations, security label).
void fsal_release_attrs(struct fsal_attrlist* attrs);
void log_attrlist(log_components_t component, log_levels_t level, const char* reason,
                  struct fsal_attrlist* attrs, bool is_obj, const char* file, int line,
                  const char* function);

// Extended attributes: builds the reply's name list from a NUL-separated list.
fsal_status_t fsal_listxattr_helper(const char* list, size_t list_length, uint32_t maxbytes,
                                    uint64_t* cookie, bool* eof, xattrlist4* names);

// The text of an FSAL error code.
const char* msg_fsal_err(fsal_errors_t code);

}  // extern "C"

#endif  // NORVANE_GANESHA_FSAL_API_H_
