#include "fsal/FSAL_NORVANE/wire_handle.h"

#include <string.h>

#include <stdexcept>

#include "client/base/string.h"

extern "C" {

const uint32_t kCurrentWireHandleVersion = 1;

size_t get_handle_size(void) { return sizeof(norvane_wire_handle); }

}  // extern "C"

namespace norvane::fsal {
namespace {

constexpr size_t kLegacyFileIdOffset = 40;
// The UUID text of a legacy handle: 36 characters at most, then its NUL.
constexpr size_t kLegacyUuidTextLimit = 36;

bool HasMagic(const void* bytes, size_t length) {
  return length > 0 && static_cast<const uint8_t*>(bytes)[0] == NORVANE_WIRE_HANDLE_MAGIC;
}

}  // namespace

size_t PresentedHandleSize(const void* bytes, size_t length) {
  if (bytes == nullptr || length == 0) return 0;
  const size_t size = HasMagic(bytes, length) ? sizeof(norvane_wire_handle) : kLegacyHandleSize;
  return length >= size ? size : 0;
}

PresentedHandle ParsePresentedHandle(const void* bytes, size_t length, fsal_uint128_t* volume,
                                     uint64_t* file_id) {
  if (bytes == nullptr || length == 0) return PresentedHandle::kMalformed;
  const auto* raw = static_cast<const uint8_t*>(bytes);
  if (HasMagic(bytes, length)) {
    if (length > sizeof(norvane_wire_handle)) return PresentedHandle::kTooLong;
    if (length < sizeof(norvane_wire_handle)) return PresentedHandle::kMalformed;
    norvane_wire_handle handle;
    memcpy(&handle, raw, sizeof(handle));
    // A handle of another version may place its fields elsewhere: none of them can be trusted.
    if (handle.version != kCurrentWireHandleVersion) return PresentedHandle::kMalformed;
    // The module writes 0 into both: a handle with anything else there was not made by it, and
    // serving it as the live file would answer for a snapshot or a layout the module never made.
    if (handle.snapshot_version != 0 || handle.reserved != 0) return PresentedHandle::kMalformed;
    *volume = handle.volume_uuid;
    *file_id = handle.file_or_directory_id;
    return PresentedHandle::kCurrent;
  }
  if (length > kLegacyHandleSize) return PresentedHandle::kTooLong;
  if (length < kLegacyHandleSize) return PresentedHandle::kMalformed;
  if (memchr(raw, '\0', kLegacyUuidTextLimit + 1) == nullptr) return PresentedHandle::kMalformed;
  std::pair<uint64_t, uint64_t> id;
  try {
    id = ConvertUuidToUint128(reinterpret_cast<const char*>(raw));
  } catch (const std::invalid_argument&) {
    return PresentedHandle::kMalformed;
  }
  volume->high = id.first;
  volume->low = id.second;
  memcpy(file_id, raw + kLegacyFileIdOffset, sizeof(*file_id));
  return PresentedHandle::kLegacy;
}

}  // namespace norvane::fsal
