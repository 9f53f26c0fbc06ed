// The module's export record, one per export, behind the host's export record.
//
// Allocated zero-filled by export creation, which also fills `mount_path`. `root_file_id` and
// the root's volume are written when the export's root is looked up and read by handlers on any
// worker thread, so they are accessed atomically (plain C fields with the compiler's atomics).

#ifndef NORVANE_FSAL_FSAL_NORVANE_EXPORT_H_
#define NORVANE_FSAL_FSAL_NORVANE_EXPORT_H_

#include <stdint.h>
#include <sys/statvfs.h>

#include "bridge/fsal_operations.h"
#include "fsal/ganesha/host.h"

extern "C" {

struct norvane_fsal_export {
  struct fsal_export exp;  // the host part; first
  // "/" + volume + "/" + directory, or "/" for the whole multi-volume namespace.
  char* mount_path;
  // The file id of the export's root; 0 until the root has been looked up.
  uint64_t root_file_id;
  // The volume of the export's root, valid once `root_volume_known` is set; presented handles
  // of other volumes are refused unless this is the multi-volume root (0, 1).
  fsal_uint128_t root_volume;
  bool root_volume_known;
  // The host's own write verifier (its default of the export operation), which the module's
  // verifier changes after each loss of written data; null when the host has none.
  void (*host_write_verifier)(struct fsal_export* exp_hdl, struct gsh_buffdesc* verf_desc);
};

}  // extern "C"

namespace norvane::fsal {

// Records the volume of the export's root (the first record wins; later ones are equal).
void RememberRootVolume(norvane_fsal_export* exp, fsal_uint128_t volume);

// The volume of the export's root when it is known.
bool KnownRootVolume(const norvane_fsal_export* exp, fsal_uint128_t* volume);

// How long one NFS request of the export `exp` may wait on the cluster (its `max_request_wait_s`),
// kept from its creation to its release: the bridge asks for the export of the request it serves,
// which it knows only as the host's pointer, so the pointer is only compared, never followed.
// Safe from any thread. At most kMaxBoundedExports exports are kept; others get the default.
inline constexpr int kMaxBoundedExports = 256;
void KeepRequestBound(const struct fsal_export* exp, uint32_t seconds);
void ForgetRequestBound(const struct fsal_export* exp);
// The seconds kept for `exp`, or 0 when none are.
uint32_t RequestBoundOf(const struct fsal_export* exp);

// Fills the byte and file counts of `info` from `st` (blocks of `f_bsize` bytes) and a time delta
// of one second; the maximum read and write sizes stay as the host set them.
void FillDynamicInfo(const struct statvfs& st, fsal_dynamicfsinfo_t* info);

}  // namespace norvane::fsal

#endif  // NORVANE_FSAL_FSAL_NORVANE_EXPORT_H_
