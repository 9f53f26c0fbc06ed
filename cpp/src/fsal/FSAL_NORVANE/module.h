// The module's entry into NFS-Ganesha: registration of the file system "Norvane" when the library
// is loaded and its removal when it is unloaded, export creation from an export's FSAL block, and
// the export operations of this file (release, dynamic file-system information, quotas).
//
// The host calls export creation and release one at a time; the other export operations run on
// any worker thread and touch only their arguments.

#ifndef NORVANE_FSAL_FSAL_NORVANE_MODULE_H_
#define NORVANE_FSAL_FSAL_NORVANE_MODULE_H_

#include <stddef.h>

#include "fsal/ganesha/host.h"

extern "C" {

// The registry location file and the prefix of its registry line.
extern const char kEtcNorvaneHostCfg[];
extern const char kRegistryLine[];
// The registry location file read by export creation: kEtcNorvaneHostCfg unless a test points
// it elsewhere.
extern const char* norvane_host_cfg_path;

// The value of the first line of the registry location file that begins with "registry=" (one
// trailing newline removed), at most `capacity` - 1 bytes and terminated; empty when the file
// cannot be read or holds no such line.
void read_registry_from_host_cfg(char* output, size_t capacity);

fsal_status_t norvane_create_export(struct fsal_module* module, void* parse_node,
                                    struct config_error_type* err_type,
                                    const struct fsal_up_vector* up_ops);
void export_ops_init(struct export_ops* ops);
// The host's removal of the export begins (before it releases the export's states, which it does
// through the module's unlocks and closes): from here on every call of the module for the export,
// the export's release and the stop of the client library with the last export included, shares
// one bound of the export (norvane::fsal::BeginRemoval).
void norvane_prepare_unexport(struct fsal_export* exp);
void norvane_release_export(struct fsal_export* exp);
// The write verifier of NFSv4 WRITE and COMMIT: the host's own, changed by the count of losses
// of written data (fsal_op_lost_writes), so that a client whose uncommitted writes may have been
// discarded hears another verifier at its COMMIT and sends them again.
void norvane_get_write_verifier(struct fsal_export* exp_hdl, struct gsh_buffdesc* verf_desc);
fsal_status_t norvane_get_dynamic_info(struct fsal_export* exp, struct fsal_obj_handle* obj,
                                       fsal_dynamicfsinfo_t* info);
fsal_status_t norvane_get_quota(struct fsal_export* exp, const char* path, int quota_type,
                                int quota_id, fsal_quota_t* quota);
fsal_status_t norvane_set_quota(struct fsal_export* exp, const char* path, int quota_type,
                                int quota_id, fsal_quota_t* quota,
                                fsal_quota_t* result);

}  // extern "C"

#endif  // NORVANE_FSAL_FSAL_NORVANE_MODULE_H_
