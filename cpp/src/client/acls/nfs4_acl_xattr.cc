/*
 * Converts between the XDR bytes of an NFSv4 ACL and the protobuf ACL. Decoding walks the value
 * entry by entry with a count of the bytes left, which is checked before each read. Encoding
 * measures the result first, fills a buffer of exactly that length and hands it out only if the
 * written length agrees. Measuring and writing both take principals from WirePrincipal, so they
 * see the same lengths.
 */
#include "client/acls/nfs4_acl_xattr.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "client/acls/acl_model.h"
#include "metadata/GlobalTypes.pb.h"

namespace norvane {

namespace {

using Acl = pbrpc::AccessControlList;

constexpr size_t kEntryHeaderSize = 16;
constexpr uint32_t kXdrAllowed = 0;
constexpr uint32_t kXdrDenied = 1;

// 64-bit, so that a length near 2^32 cannot wrap to a small padded length.
uint64_t Padded(uint64_t length) {
  // Rounds up to a multiple of 4: 5 gives (5 + 3) & ~3 = 8, while 8 stays 8.
  return (length + 3) & ~uint64_t{3};
}

uint32_t ReadWord(const unsigned char* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

void WriteWord(uint32_t word, unsigned char* bytes) {
  bytes[0] = static_cast<unsigned char>(word >> 24);
  bytes[1] = static_cast<unsigned char>(word >> 16);
  bytes[2] = static_cast<unsigned char>(word >> 8);
  bytes[3] = static_cast<unsigned char>(word);
}

// The principal as the value carries it: up to its first zero byte.
std::string_view WirePrincipal(const Acl::AccessControlEntry& entry) {
  const std::string& principal = entry.principal();
  return std::string_view(principal.data(), strnlen(principal.data(), principal.size()));
}

size_t EncodedSize(const Acl& acl) {
  size_t size = 4;
  for (const auto& entry : acl.entries()) {
    size += kEntryHeaderSize + Padded(WirePrincipal(entry).size());
  }
  return size;
}

}  // namespace

bool ParseNfs4AclXattr(const char* data, int32_t size, pbrpc::AccessControlList* acl) {
  if (size < 4 || acl == nullptr || data == nullptr) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  const uint32_t count = ReadWord(bytes);
  // A count of zero is a valid empty ACL, whatever bytes follow it.
  if (count == 0) return true;
  uint64_t remaining = static_cast<uint64_t>(size) - 4;
  const unsigned char* position = bytes + 4;
  // The count only tells the loop where to stop and nothing is reserved from it, so a count larger
  // than the data can hold ends in false once the bytes run out.
  for (uint32_t number = 1;; ++number) {
    // An entry with an empty principal at the very end is refused along with truncated ones.
    if (remaining <= kEntryHeaderSize) return false;
    const uint32_t type = ReadWord(position);
    const uint32_t flag = ReadWord(position + 4);
    const uint32_t access_mask = ReadWord(position + 8);
    const uint32_t who_length = ReadWord(position + 12);
    // A who_length of 6 makes an entry of 16 + 8 = 24 bytes. The padding is part of the size, so a
    // value whose last padding bytes are cut off is refused too.
    const uint64_t entry_size = kEntryHeaderSize + Padded(who_length);
    if (entry_size > remaining) return false;
    Acl::AccessControlEntry* entry = acl->add_entries();
    entry->set_flags(static_cast<int32_t>(flag));
    entry->set_permissions(static_cast<int32_t>(access_mask));
    const char* who = reinterpret_cast<const char*>(position + kEntryHeaderSize);
    // The principal need not have a terminator on the wire, so the search for a zero byte is
    // bounded by who_length.
    entry->set_principal(who, strnlen(who, who_length));
    NormalizePrincipalGroupFlag(entry);
    if (type == kXdrAllowed) {
      entry->set_type(Acl::ALLOW);
    } else if (type == kXdrDenied) {
      entry->set_type(Acl::DENY);
    } else {
      return false;
    }
    position += entry_size;
    remaining -= entry_size;
    if (number == count) return true;
    if (remaining == 0) return false;
  }
}

bool GetNfs4AclXattrSize(const pbrpc::AccessControlList* acl, size_t* size) {
  if (acl == nullptr) {
    *size = 0;
    return false;
  }
  *size = EncodedSize(*acl);
  return true;
}

void EncodeNfs4AclXattr(char** buffer, const pbrpc::AccessControlList* acl, size_t* size) {
  *buffer = nullptr;
  *size = 0;
  if (acl == nullptr) return;
  const Acl* source = acl;
  Acl without_empty;
  // The ACL is copied only when some entry has an empty principal. The inner loop then filters all
  // entries at once, which is why the outer loop stops after the first hit.
  for (const auto& entry : acl->entries()) {
    if (!WirePrincipal(entry).empty()) continue;
    for (const auto& kept : acl->entries()) {
      if (!WirePrincipal(kept).empty()) *without_empty.add_entries() = kept;
    }
    source = &without_empty;
    break;
  }
  const size_t length = EncodedSize(*source);
  auto encoded = std::make_unique<char[]>(length);  // zero-filled: the padding stays zero
  auto* out = reinterpret_cast<unsigned char*>(encoded.get());
  WriteWord(static_cast<uint32_t>(source->entries_size()), out);
  size_t written = 4;
  for (const auto& entry : source->entries()) {
    const std::string_view principal = WirePrincipal(entry);
    // Any type other than ALLOW is written as denied.
    WriteWord(entry.type() == Acl::ALLOW ? kXdrAllowed : kXdrDenied, out + written);
    WriteWord(static_cast<uint32_t>(entry.flags()), out + written + 4);
    WriteWord(static_cast<uint32_t>(entry.permissions()), out + written + 8);
    WriteWord(static_cast<uint32_t>(principal.size()), out + written + 12);
    memcpy(out + written + kEntryHeaderSize, principal.data(), principal.size());
    written += kEntryHeaderSize + Padded(principal.size());
  }
  // On a mismatch the caller keeps the null buffer and size 0 set at the start, and unique_ptr
  // frees the array.
  if (written != length) return;
  *buffer = encoded.release();
  *size = length;
}

}  // namespace norvane
