// The NFS-Ganesha host's FSAL interface: the host's own C headers, the only way the module and the
// stand-in host see the host. The records, method tables, constants and functions are the host's,
// at the binary layout of the host the module is built against (see NORVANE_GANESHA_DIR).
//
// What differs between versions of the host's FSAL interface is kept here, one helper per concern.

#ifndef NORVANE_GANESHA_HOST_H_
#define NORVANE_GANESHA_HOST_H_

#ifdef __cplusplus
extern "C" {
#endif

#include "config.h"
#include "fsal.h"
#include "fsal_api.h"
#include "fsal_convert.h"
#include "FSAL/fsal_commonlib.h"
#include "FSAL/fsal_config.h"
#include "nfs4_acls.h"
#include "nfs4_fs_locations.h"
#include "log.h"

#ifdef __cplusplus
}  // extern "C"
#endif

#if FSAL_MAJOR_VERSION != 13
#error "The module is written for the FSAL interface 13 (NFS-Ganesha 6); this host has another."
#endif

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

#endif  // NORVANE_GANESHA_HOST_H_
