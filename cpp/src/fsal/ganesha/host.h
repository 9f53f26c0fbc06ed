// The NFS-Ganesha host's FSAL interface: the host's own C headers, the only way the module and the
// stand-in host see the host. The records, method tables, constants and functions are the host's,
// at the binary layout of the host the module is built against (see NORVANE_GANESHA and
// NORVANE_GANESHA_DIR).
//
// What differs between versions of the host's FSAL interface is kept here, one helper per concern,
// chosen by FSAL_MAJOR_VERSION; the descriptors of open files, where the two interfaces differ
// most, are the module's descriptor layer (fsal/FSAL_NORVANE/descriptor.h).

#ifndef NORVANE_FSAL_GANESHA_HOST_H_
#define NORVANE_FSAL_GANESHA_HOST_H_

#ifdef __cplusplus
extern "C" {
#endif

#include "config.h"

// NFS-Ganesha 4 (FSAL interface 11): its sal_functions.h, which FSAL/fsal_commonlib.h
// includes, is C only: a parameter named `export`, which the macro below renames while the host's
// headers are read, a forward-declared enum, which C++ accepts once gsh_config.h has defined it,
// and a string literal glued to a format macro, which C++ reads as a literal suffix.
#if defined(__cplusplus) && GANESHA_VERSION_MAJOR == 4
#include "gsh_config.h"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#pragma GCC diagnostic ignored "-Wkeyword-macro"
#pragma GCC diagnostic ignored "-Wreserved-user-defined-literal"
#pragma GCC diagnostic ignored "-Wliteral-suffix"
#define export norvane_host_export
#endif

#include "fsal.h"
#include "fsal_api.h"
#include "fsal_convert.h"
#include "FSAL/fsal_commonlib.h"
#include "FSAL/fsal_config.h"
#include "nfs4_acls.h"
#include "nfs4_fs_locations.h"
#include "log.h"

#if defined(__cplusplus) && GANESHA_VERSION_MAJOR == 4
#undef export
#pragma GCC diagnostic pop
#endif

// The host's flag that it shuts down (set before it removes its exports), as nfs_core.h of both
// hosts declares it.
extern bool admin_shutdown;

#ifdef __cplusplus
}  // extern "C"
#endif

// The FSAL interfaces the module is written for: 13 (NFS-Ganesha 6.5, the default) and 11
// (NFS-Ganesha 4.3, Debian 12's packaged host).
#if FSAL_MAJOR_VERSION != 13 && FSAL_MAJOR_VERSION != 11
#error "The module is written for the FSAL interfaces 13 (NFS-Ganesha 6.5) and 11 (4.3)."
#endif

// Namespace operations of interface 13 also take the directory's attributes before and after the
// change (for NFSv4 change info); interface 11 does not. The module leaves them unfilled.
#if FSAL_MAJOR_VERSION >= 13
#define NORVANE_DIR_ATTRS_PARAMS(pre, post) , struct fsal_attrlist *pre, struct fsal_attrlist *post
#define NORVANE_NO_DIR_ATTRS , NULL, NULL
#else
#define NORVANE_DIR_ATTRS_PARAMS(pre, post)
#define NORVANE_NO_DIR_ATTRS
#endif

// An object record's host part starts and ends its life; interface 13 also takes whether the host
// added it to the module's handle list, which the module's handles never are.
static inline void norvane_obj_handle_init(struct fsal_obj_handle* obj, struct fsal_export* exp,
                                           object_file_type_t type) {
#if FSAL_MAJOR_VERSION >= 13
  fsal_obj_handle_init(obj, exp, type, false);
#else
  fsal_obj_handle_init(obj, exp, type);
#endif
}

static inline void norvane_obj_handle_fini(struct fsal_obj_handle* obj) {
#if FSAL_MAJOR_VERSION >= 13
  fsal_obj_handle_fini(obj, false);
#else
  fsal_obj_handle_fini(obj);
#endif
}

// Moves an object's share reservation from `old_openflags` to `new_openflags` under the object's
// lock.
static inline void norvane_update_share_counters_locked(struct fsal_obj_handle* obj,
                                                        struct fsal_share* share,
                                                        fsal_openflags_t old_openflags,
                                                        fsal_openflags_t new_openflags) {
#if FSAL_MAJOR_VERSION >= 13
  update_share_counters_locked(obj, share, old_openflags, new_openflags);
#else
  PTHREAD_RWLOCK_wrlock(&obj->obj_lock);
  update_share_counters(share, old_openflags, new_openflags);
  PTHREAD_RWLOCK_unlock(&obj->obj_lock);
#endif
}

// The full path of the export of the calling worker's request; "" outside a request or export.
static inline const char* norvane_ctx_fullpath(void) {
  if (op_ctx == NULL || op_ctx->ctx_fullpath == NULL) return "";
  return op_ctx->ctx_fullpath->gr_val;
}

// The credentials of the calling worker's request (held in the request context itself); null
// outside a request.
static inline struct user_cred* norvane_ctx_creds(void) {
  return op_ctx != NULL ? &op_ctx->creds : NULL;
}

// The value that names a lock owner to the file system: the same for the same owner on every
// call, and different for owners that hold locks at the same time. The host's owner record starts
// its protocol part with the client (its id or record), which all owners of one client share, so
// the value is the record's address, which the host keeps while the owner holds locks.
static inline uint64_t norvane_lock_owner_value(const void* owner) {
  return (uint64_t)(uintptr_t)owner;
}

#endif  // NORVANE_FSAL_GANESHA_HOST_H_
