/*
 * Converts what the bridge returns into what the host expects: a result of 0 or a negative errno
 * becomes an FSAL status, and a stat record becomes attributes and an object record. NewObject
 * builds on FillResultAttributes and RequestExport. The functions keep no state of their own; the
 * current request is read from `op_ctx`.
 */
#include "fsal/FSAL_NORVANE/namespace_support.h"

#include <errno.h>
#include <stdlib.h>

#include "fsal/FSAL_NORVANE/fsal_norvane_convert.h"
#include "fsal/FSAL_NORVANE/handle.h"

namespace norvane::fsal {

struct fsal_export* RequestExport(struct fsal_obj_handle* fallback) {
  if (op_ctx != nullptr && op_ctx->fsal_export != nullptr) return op_ctx->fsal_export;
  // An object record names its module, not its export: the object's own descriptor does.
  return fallback != nullptr ? norvane_fd_export(&get_private_handle(fallback)->fd) : nullptr;
}

uint32_t ExportUmask(struct fsal_obj_handle* fallback) {
  struct fsal_export* exp = RequestExport(fallback);
  // An export without the operation also gives 0, so a create's `mode & ~umask` keeps all its mode
  // bits.
  if (exp == nullptr || exp->exp_ops.fs_umask == nullptr) return 0;
  return exp->exp_ops.fs_umask(exp);
}

fsal_status_t ErrorStatus(int result) {
  return fsalstat(norvane_posix2fsal_error(-result), 0);
}

fsal_status_t HandleErrorStatus(int result) {
  return ErrorStatus(result == -ENOENT ? -ESTALE : result);
}

bool FillResultAttributes(const struct stat& st, int validity, struct fsal_attrlist* attrs_out,
                          const char* failure_message) {
  // Without `attrs_out` this step cannot fail.
  if (attrs_out == nullptr) return true;
  norvane_posix2fsal_attributes(&st, attrs_out);
  attrs_out->expire_time_attr = validity;
  if (requested_attrs_set(attrs_out)) return true;
  LogMajor(COMPONENT_FSAL, "%s", failure_message);
  return false;
}

fsal_status_t NewObject(fsal_uint128_t volume, const struct stat& st, int validity,
                        struct fsal_attrlist* attrs_out, const char* failure_message,
                        struct fsal_obj_handle* directory, struct fsal_obj_handle** handle) {
  // Checked before the record is built, so a failure has nothing to release and leaves `*handle`
  // untouched.
  if (!FillResultAttributes(st, validity, attrs_out, failure_message)) {
    return fsalstat(ERR_FSAL_ATTRNOTSUPP, 0);
  }
  norvane_fsal_obj_handle* obj = new_norvane_fsal_obj_handle(
      nullptr, volume.high, volume.low, st.st_ino, validity, &st, RequestExport(directory));
  *handle = &obj->handle;
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

void FreeAcl(norvane_access_control_list* acl) {
  // A count of 3 with null `entries` frees no principal.
  for (int32_t i = 0; i < acl->count && acl->entries != nullptr; ++i) {
    free(acl->entries[i].principal);
  }
  free(acl->entries);
  // Clearing both fields makes a repeated call free nothing; `acl` itself stays with the caller.
  acl->entries = nullptr;
  acl->count = 0;
}

}  // namespace norvane::fsal
