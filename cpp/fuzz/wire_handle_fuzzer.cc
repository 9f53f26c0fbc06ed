// File handles that NFS clients present: current (magic byte) and legacy (UUID text) handles.
// The input is copied into a buffer of exactly its size, so any read beyond the presented bytes
// is an AddressSanitizer report.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fsal/FSAL_NORVANE/wire_handle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t* presented = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
  if (size > 0) memcpy(presented, data, size);
  fsal_uint128_t volume;
  uint64_t file_id = 0;
  const auto kind = norvane::fsal::ParsePresentedHandle(presented, size, &volume, &file_id);
  const size_t announced = norvane::fsal::PresentedHandleSize(presented, size);
  // A handle that parses is exactly as long as the size the host is told.
  if (kind == norvane::fsal::PresentedHandle::kCurrent && (size != 45 || announced != 45)) abort();
  if (kind == norvane::fsal::PresentedHandle::kLegacy && (size != 48 || announced != 48)) abort();
  if (announced > size) abort();
  // A current handle that parses is one the module could have made: version 1, no snapshot, a
  // reserved word of 0.
  if (kind == norvane::fsal::PresentedHandle::kCurrent) {
    norvane_wire_handle handle;
    memcpy(&handle, presented, sizeof(handle));
    if (handle.version != kCurrentWireHandleVersion || handle.snapshot_version != 0 ||
        handle.reserved != 0) {
      abort();
    }
  }
  free(presented);
  return 0;
}
