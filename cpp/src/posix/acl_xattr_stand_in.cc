/*
 * Builds access control lists from mode bits, copies chosen entries between lists, and converts
 * lists to and from the NFSv4 attribute value. Encoding computes the size first and then writes
 * with the same padding rule, so the words and principals fill the buffer exactly. Decoding walks
 * the value with a position that moves only after a bounds check. No state is kept between calls.
 */
#include "posix/acl_xattr_stand_in.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "metadata/GlobalTypes.pb.h"

namespace norvane {

namespace {

using Acl = pbrpc::AccessControlList;

constexpr int32_t kInheritFlags = Acl::FILE_INHERIT | Acl::DIR_INHERIT | Acl::INHERIT_ONLY;
// Granted whatever the mode says: mode 0 still yields three entries with these rights.
constexpr int32_t kAlwaysAllowed = Acl::READ_ATTRIBUTES | Acl::READ_ACL | Acl::SYNCHRONIZE_FILE;
// Added for OWNER@ alone, so an owner without any mode bits can still change the attributes and
// the ACL.
constexpr int32_t kOwnerAllowed = Acl::WRITE_ATTRIBUTES | Acl::WRITE_ACL;
// A principal of more than this many bytes is no name.
constexpr uint32_t kMaxPrincipalLength = 1024;

// Looks at the low three bits only, so callers may pass a mode that is shifted but not masked. For
// example, 5 adds the two read rights and EXECUTE to the constant ones, and no write right.
int32_t MaskOfBits(int32_t bits) {
  int32_t mask = kAlwaysAllowed;
  if ((bits & 4) != 0) mask |= Acl::READ | Acl::READ_NAMED_ATTRS;
  if ((bits & 2) != 0) mask |= Acl::WRITE | Acl::APPEND | Acl::WRITE_NAMED_ATTRS;
  if ((bits & 1) != 0) mask |= Acl::EXECUTE;
  return mask;
}

void AddEntry(const char* principal, int32_t flags, int32_t mask, Acl* acl) {
  Acl::AccessControlEntry* entry = acl->add_entries();
  entry->set_principal(principal);
  entry->set_type(Acl::ALLOW);
  entry->set_flags(flags);
  entry->set_permissions(mask);
}

// Rounds up to a multiple of 4: 6 gives (6 + 3) & ~3 = 8, while 0 and 8 stay as they are. Callers
// bound the length first, so the addition cannot wrap.
size_t Padded(size_t length) { return (length + 3) & ~size_t{3}; }

// Writes the most significant byte first on any host and moves `*out` on. It checks no bounds: the
// caller provides room for 4 bytes.
void PutWord(uint32_t word, char** out) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(word >> 24),
                                  static_cast<unsigned char>(word >> 16),
                                  static_cast<unsigned char>(word >> 8),
                                  static_cast<unsigned char>(word)};
  memcpy(*out, bytes, 4);
  *out += 4;
}

bool GetWord(const char* value, size_t size, size_t* position, uint32_t* word) {
  // Needs `*position` <= `size`, otherwise the unsigned subtraction wraps. A failed read changes
  // neither the position nor the word.
  if (size - *position < 4) return false;
  // Read as plain char, a byte of 0x80 or more could be negative and set the higher bits of the
  // word.
  const auto* bytes = reinterpret_cast<const unsigned char*>(value + *position);
  *word = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
          uint32_t{bytes[3]};
  *position += 4;
  return true;
}

}  // namespace

// For mode 0750 the shifts leave 7 for the owner, 5 for the group and 0 for everyone, whose entry
// then holds just the constant rights.
void CreateAclFromMode(int32_t mode, pbrpc::AccessControlList* acl) {
  AddEntry("OWNER@", 0, MaskOfBits(mode >> 6) | kOwnerAllowed, acl);
  AddEntry("GROUP@", Acl::GROUP, MaskOfBits(mode >> 3), acl);
  AddEntry("EVERYONE@", Acl::GROUP, MaskOfBits(mode), acl);
}

void CanonicalizeAcl(const pbrpc::AccessControlList& acl, pbrpc::AccessControlList* out,
                     bool) {
  *out = acl;
}

void CanonicalizeAclKeepingMasks(const pbrpc::AccessControlList& acl,
                                 pbrpc::AccessControlList* out, bool) {
  *out = acl;
}

bool GetNfs4AclXattrSize(const pbrpc::AccessControlList& acl, size_t* size) {
  // The count takes 4 bytes and an entry 16 plus its padded principal, so a list with the single
  // entry OWNER@ needs 4 + 16 + 8 = 28.
  size_t total = 4;
  for (const auto& entry : acl.entries()) {
    if (entry.principal().size() > kMaxPrincipalLength) return false;
    total += 16 + Padded(entry.principal().size());
  }
  *size = total;
  return true;
}

char* EncodeNfs4AclXattr(const pbrpc::AccessControlList& acl, size_t* length) {
  *length = 0;
  size_t size = 0;
  if (!GetNfs4AclXattrSize(acl, &size)) return nullptr;
  auto buffer = std::make_unique<char[]>(size);
  // The padding after a principal is skipped below, not written, so its zeros come from here.
  memset(buffer.get(), 0, size);
  char* out = buffer.get();
  PutWord(static_cast<uint32_t>(acl.entries_size()), &out);
  for (const auto& entry : acl.entries()) {
    PutWord(entry.type() == Acl::DENY ? 1 : 0, &out);
    PutWord(static_cast<uint32_t>(entry.flags()), &out);
    PutWord(static_cast<uint32_t>(entry.permissions()), &out);
    PutWord(static_cast<uint32_t>(entry.principal().size()), &out);
    memcpy(out, entry.principal().data(), entry.principal().size());
    out += Padded(entry.principal().size());
  }
  *length = size;
  return buffer.release();
}

bool ParseNfs4AclXattr(const char* value, size_t size, pbrpc::AccessControlList* acl) {
  if (value == nullptr || acl == nullptr) return false;
  size_t position = 0;
  uint32_t count = 0;
  if (!GetWord(value, size, &position, &count)) return false;
  // Filled apart from `*acl`, so that a value that fails halfway leaves the caller's list as it
  // was.
  Acl parsed;
  // A large count reserves nothing up front: the loop returns false at the first entry whose words
  // are missing. A count of 0 gives an empty list, and bytes after the last entry are ignored.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t type = 0;
    uint32_t flags = 0;
    uint32_t mask = 0;
    uint32_t length = 0;
    if (!GetWord(value, size, &position, &type) || !GetWord(value, size, &position, &flags) ||
        !GetWord(value, size, &position, &mask) || !GetWord(value, size, &position, &length)) {
      return false;
    }
    // The length is bounded before it is padded, and the padding must be present too; this keeps
    // the position within `size` for the next read.
    if (type > 1 || length > kMaxPrincipalLength || size - position < Padded(length)) {
      return false;
    }
    Acl::AccessControlEntry* entry = parsed.add_entries();
    // A principal ends at its first zero byte.
    entry->set_principal(std::string(value + position, strnlen(value + position, length)));
    entry->set_type(type == 1 ? Acl::DENY : Acl::ALLOW);
    entry->set_flags(static_cast<int32_t>(flags));
    entry->set_permissions(static_cast<int32_t>(mask));
    position += Padded(length);
  }
  *acl = std::move(parsed);
  return true;
}

int GetPosixAclXattrSize(const pbrpc::AccessControlList&, int32_t, CredentialsCache*,
                         const std::string&) {
  return -EOPNOTSUPP;
}

int ConvertAclToPosixXattr(const pbrpc::AccessControlList&, int32_t, char*, size_t, bool,
                           CredentialsCache*, const std::string&, const std::string&) {
  return -EOPNOTSUPP;
}

int ParsePosixAccessAclXattr(pbrpc::AccessControlList*, const char*, size_t, bool,
                             CredentialsCache*) {
  return -EOPNOTSUPP;
}

int ParsePosixDefaultAclXattr(pbrpc::AccessControlList*, const char*, size_t, bool,
                              CredentialsCache*) {
  return -EOPNOTSUPP;
}

// `acl` and `source` must be different lists, as the loop appends while it iterates. An entry with
// FILE_INHERIT but not INHERIT_ONLY is taken neither here nor by CopyInheritOnlyEntries.
void CopyAccessEntries(pbrpc::AccessControlList* acl, const pbrpc::AccessControlList& source) {
  for (const auto& entry : source.entries()) {
    if ((entry.flags() & kInheritFlags) == 0) *acl->add_entries() = entry;
  }
}

void CopyInheritOnlyEntries(pbrpc::AccessControlList* acl,
                            const pbrpc::AccessControlList& source) {
  for (const auto& entry : source.entries()) {
    if ((entry.flags() & Acl::INHERIT_ONLY) != 0) *acl->add_entries() = entry;
  }
}

}  // namespace norvane
