// The module's export record, one per export, behind the host's export record.
//
// Allocated zero-filled by export creation, which also fills `mount_path` and
// `max_request_wait_s` before the host can send a request to the export. `root_file_id` and the
// root's volume are written when the export's root is looked up, and `removal_deadline_ms` when
// its removal begins; handlers on any worker thread read them, so they are accessed atomically
// (plain C fields with the compiler's atomics).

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
  // How long one NFS request of the export may wait on the cluster: its `max_request_wait_s`.
  uint32_t max_request_wait_s;
  // Once the export's removal has begun: the point of the monotonic clock (CLOCK_MONOTONIC, ms)
  // by which the whole removal ends, the release of its files and, with the last export, the
  // stop of the client library included; 0 before.
  int64_t removal_deadline_ms;
};

}  // extern "C"

namespace norvane::fsal {

// Records the volume of the export's root (the first record wins; later ones are equal).
void RememberRootVolume(norvane_fsal_export* exp, fsal_uint128_t volume);

// The volume of the export's root when it is known.
bool KnownRootVolume(const norvane_fsal_export* exp, fsal_uint128_t* volume);

// The module's live exports: an export record is registered once its bound is set, before the
// host can send it a request, and unregistered before it is freed. The host's export pointer of
// a request is followed only once the registry knows it, since the host may name an export that
// is gone (its cleanup after the release of its exports) or one of another module. Safe from any
// thread.
void RegisterExport(norvane_fsal_export* exp);
void UnregisterExport(norvane_fsal_export* exp);
// The bound of the live export `exp` in seconds (its `max_request_wait_s`) and its removal
// deadline (0 before its removal began); false when `exp` is no live export of this module.
bool ExportBound(const struct fsal_export* exp, uint32_t* seconds, int64_t* removal_deadline_ms);

// The milliseconds of the monotonic clock (CLOCK_MONOTONIC).
int64_t MonotonicMs();

// Marks the beginning of the removal of `exp` (the first call counts; later ones keep it): from
// now on every call of the module for the export, the host's own release of its files included,
// waits on the cluster at most until one bound of the export from now. Returns that deadline.
int64_t BeginRemoval(norvane_fsal_export* exp);

// Fills the byte and file counts of `info` from `st` (blocks of `f_bsize` bytes) and a time delta
// of one second; the maximum read and write sizes stay as the host set them.
void FillDynamicInfo(const struct statvfs& st, fsal_dynamicfsinfo_t* info);

}  // namespace norvane::fsal

#endif  // NORVANE_FSAL_FSAL_NORVANE_EXPORT_H_
