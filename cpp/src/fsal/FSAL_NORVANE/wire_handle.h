// The 45-byte file handle that NFS clients hold (the v2 wire handle) and the parsing of a handle
// that a client presents, current or legacy (v1). Pure functions over bytes; safe from any thread.
//
// Layout of the wire handle, packed, every integer little-endian; clients keep handles across
// server restarts, so it never changes:
//   0  magic 0x4E ('N')          1  version (uint32, 1)
//   5  volume UUID, high word   13  volume UUID, low word
//  21  file or directory id     29  snapshot version (int64, 0)     37  reserved (0)
// A legacy handle starts with the volume UUID as NUL-terminated text (at most 36 characters) and
// holds the file id at bytes 40 to 47.

#ifndef NORVANE_FSAL_FSAL_NORVANE_WIRE_HANDLE_H_
#define NORVANE_FSAL_FSAL_NORVANE_WIRE_HANDLE_H_

#include <stddef.h>
#include <stdint.h>

#include "bridge/fsal_operations.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the wire handle's integers are stored in the host's (little-endian) order");

#define NORVANE_WIRE_HANDLE_MAGIC 0x4E

extern "C" {

// The version that the module writes into every wire handle.
extern const uint32_t kCurrentWireHandleVersion;

struct __attribute__((packed)) norvane_wire_handle {
  uint8_t magic;
  uint32_t version;
  fsal_uint128_t volume_uuid;
  uint64_t file_or_directory_id;
  int64_t snapshot_version;
  uint64_t reserved;
};

// The size of the wire handle: 45.
size_t get_handle_size(void);

}  // extern "C"

static_assert(sizeof(norvane_wire_handle) == 45, "the wire handle is 45 bytes");

namespace norvane::fsal {

// The size of a legacy (v1) handle: UUID text with its NUL in bytes 0 to 39, file id in 40 to 47.
inline constexpr size_t kLegacyHandleSize = 48;

enum class PresentedHandle {
  kCurrent,    // a wire handle with the magic byte
  kLegacy,     // a legacy handle, converted
  kTooLong,    // more bytes than the handle's kind holds
  kMalformed,  // too short, a wire handle of another version or with a snapshot version or
               // reserved word other than 0, or a legacy handle without a valid UUID text
};

// Reads the volume and the file id of the handle in `bytes` (`length` bytes presented). Nothing
// outside the presented bytes is read. `volume` and `file_id` are written only for kCurrent and
// kLegacy.
PresentedHandle ParsePresentedHandle(const void* bytes, size_t length, fsal_uint128_t* volume,
                                     uint64_t* file_id);

// The length that a presented handle's descriptor must announce to the host: the handle's own
// size (45, or 48 for a legacy handle), or 0 when the presented bytes are too few to hold one.
size_t PresentedHandleSize(const void* bytes, size_t length);

}  // namespace norvane::fsal

#endif  // NORVANE_FSAL_FSAL_NORVANE_WIRE_HANDLE_H_
