// Steps that the object-handle operations share: the request's export and umask, the status of a
// bridge result, and the attributes and object record of a new or found object.

#ifndef NORVANE_FSAL_FSAL_NORVANE_NAMESPACE_SUPPORT_H_
#define NORVANE_FSAL_FSAL_NORVANE_NAMESPACE_SUPPORT_H_

#include <stdint.h>
#include <sys/stat.h>

#include "bridge/fsal_operations.h"
#include "fsal/ganesha/host.h"

namespace norvane::fsal {

// The request's FSAL export (`op_ctx`), else the export of `fallback` (may be null), else null.
struct fsal_export* RequestExport(struct fsal_obj_handle* fallback);

// The export's umask (its fs_umask operation); 0 without an export.
uint32_t ExportUmask(struct fsal_obj_handle* fallback);

// (the FSAL code of -`result`, 0): success for 0.
fsal_status_t ErrorStatus(int result);

// ErrorStatus of a bridge result for an object the caller named by its handle: a file that no
// longer exists (-ENOENT) is a stale handle (151), not a missing name.
fsal_status_t HandleErrorStatus(int result);

// Converts `st` into `attrs_out` (when given) with `validity` as its expiry time. False, after
// logging `failure_message` at major level, when a requested attribute is missing.
bool FillResultAttributes(const struct stat& st, int validity, struct fsal_attrlist* attrs_out,
                          const char* failure_message);

// Fills `attrs_out` as above and builds the object record of `st` in `volume` into `*handle`
// (with the request's export, else `directory`'s). (10032, 0) and no record when a requested
// attribute is missing.
fsal_status_t NewObject(fsal_uint128_t volume, const struct stat& st, int validity,
                        struct fsal_attrlist* attrs_out, const char* failure_message,
                        struct fsal_obj_handle* directory, struct fsal_obj_handle** handle);

// Frees every principal and the entries of `acl`, and empties it.
void FreeAcl(norvane_access_control_list* acl);

}  // namespace norvane::fsal

#endif  // NORVANE_FSAL_FSAL_NORVANE_NAMESPACE_SUPPORT_H_
