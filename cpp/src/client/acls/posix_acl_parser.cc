/*
 * Translates between the Linux binary form of POSIX ACLs and NFSv4-style entries. Decoding
 * collects the whole value in ParsedPosixAcl, then appends allows together with the denies that
 * make first-match evaluation follow the POSIX class rules. Encoding gathers the allow entries of
 * one part in PosixAclBuilder, settles the mask and writes the slots in a fixed tag order. The
 * credentials cache maps between names and numeric ids. Failures are returned as negative errno
 * values, and a size query is an encoding run with buffer size 0.
 */
#include "client/acls/posix_acl_parser.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "client/acls/acl_model.h"
#include "client/log/logging.h"
#include "client/volume/users/credentials_cache.h"
#include "metadata/GlobalTypes.pb.h"

namespace norvane {

namespace {

using Acl = pbrpc::AccessControlList;
using Entry = Acl::AccessControlEntry;

constexpr uint32_t kPosixAclVersion = 2;
constexpr size_t kHeaderSize = 4;
constexpr size_t kEntrySize = 8;
// Fills the id field of entries that name no user or group; a named entry carrying it is refused
// when decoding.
constexpr uint32_t kUndefinedId = 0xFFFFFFFF;
// The name the credentials cache gives an id of 0xFFFFFFFF.
constexpr char kUndefinedIdName[] = "-1";

constexpr uint16_t kAclUserObj = 0x01;
constexpr uint16_t kAclUser = 0x02;
constexpr uint16_t kAclGroupObj = 0x04;
constexpr uint16_t kAclGroup = 0x08;
constexpr uint16_t kAclMask = 0x10;
constexpr uint16_t kAclOther = 0x20;
// The tags a complete ACL must have: 0x01 | 0x04 | 0x20 = 0x25. Tags are single bits, so a set of
// them fits in one word.
constexpr uint32_t kOwningTags = kAclUserObj | kAclGroupObj | kAclOther;

uint16_t ReadLe16(const unsigned char* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint32_t ReadLe32(const unsigned char* bytes) {
  return uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) |
         (uint32_t{bytes[3]} << 24);
}

void WriteLe16(uint16_t value, unsigned char* bytes) {
  bytes[0] = static_cast<unsigned char>(value);
  bytes[1] = static_cast<unsigned char>(value >> 8);
}

void WriteLe32(uint32_t value, unsigned char* bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The state of one decode.
struct ParsedPosixAcl {
  uint32_t user_obj = 0;
  uint32_t group_obj = 0;
  uint32_t other = 0;
  // Collects only the owning tags; named entries and the mask are not recorded here.
  uint32_t seen = 0;
  std::map<std::string, uint32_t> users;   // byte-wise name order
  std::map<std::string, uint32_t> groups;  // byte-wise name order
  uint32_t users_union = 0;
  uint32_t groups_union = 0;
  // Already in ACL permission form with the base permissions added, unlike the fields above, which
  // hold plain rwx bits. Zero means there is no mask to store.
  uint32_t mask = 0;
};

// The state of one encode.
struct PosixAclBuilder {
  // A repeated tag or id replaces the earlier permissions, so two principals that resolve to the
  // same id end up as one slot with the later value. Each tag is also noted in `seen`, from which
  // the caller decides about the mask and about completeness.
  void Add(uint16_t tag, uint16_t perm, uint32_t id) {
    switch (tag) {
      case kAclUserObj:
        user_obj = perm;
        break;
      case kAclGroupObj:
        group_obj = perm;
        break;
      case kAclMask:
        mask = perm;
        break;
      case kAclOther:
        other = perm;
        break;
      case kAclUser:
        users[id] = perm;
        break;
      case kAclGroup:
        groups[id] = perm;
        break;
      default:
        break;
    }
    seen |= tag;
  }

  uint16_t user_obj = 0;
  uint16_t group_obj = 0;
  uint16_t mask = 0;
  uint16_t other = 0;
  std::map<uint32_t, uint16_t> users;   // ascending uid
  std::map<uint32_t, uint16_t> groups;  // ascending gid
  uint32_t seen = 0;
};

// Decodes either part; `default_part` selects which stored mask is set and whether the entries get
// the inheritance flags. No entry is appended until the whole value has been read and the three
// owning entries were found.
int ParsePosixAclXattr(Acl* acl, const char* data, size_t size, bool is_directory,
                       CredentialsCache* credentials_cache, bool default_part) {
  if (size < kHeaderSize) return -EINVAL;
  // A bare header means an ACL without entries and succeeds before the version is looked at.
  if (size == kHeaderSize) return 0;
  if ((size - kHeaderSize) % kEntrySize != 0) return -EINVAL;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  if (ReadLe32(bytes) != kPosixAclVersion) return -EOPNOTSUPP;

  ParsedPosixAcl parsed;
  for (size_t offset = kHeaderSize; offset < size; offset += kEntrySize) {
    const uint16_t tag = ReadLe16(bytes + offset);
    // Only the read, write and execute bits mean anything.
    const uint32_t perm = ReadLe16(bytes + offset + 2) & 7u;
    const uint32_t id = ReadLe32(bytes + offset + 4);
    switch (tag) {
      case kAclMask:
        parsed.mask = kAclBasePermissions | PosixPermsToAclMask(perm, is_directory);
        break;
      case kAclUserObj:
        parsed.user_obj = perm;
        parsed.seen |= tag;
        break;
      case kAclGroupObj:
        parsed.group_obj = perm;
        parsed.seen |= tag;
        break;
      case kAclOther:
        parsed.other = perm;
        parsed.seen |= tag;
        break;
      case kAclUser:
      case kAclGroup: {
        // The cache is needed only for named entries, so a value with just the owning entries and
        // a mask decodes without one.
        if (id == kUndefinedId || credentials_cache == nullptr) return -EINVAL;
        const std::string name = tag == kAclUser ? credentials_cache->GetNameForUid(id)
                                                 : credentials_cache->GetNameForGid(id);
        if (name == kUndefinedIdName) return -EINVAL;
        if (tag == kAclUser) {
          parsed.users[name] = perm;
          parsed.users_union |= perm;
        } else {
          parsed.groups[name] = perm;
          parsed.groups_union |= perm;
        }
        break;
      }
      default:
        break;  // tags of later formats are not ours to judge
    }
  }
  if (parsed.mask != 0) {
    if (default_part) {
      acl->set_posix_default_mask(static_cast<int32_t>(parsed.mask));
    } else {
      acl->set_posix_access_mask(static_cast<int32_t>(parsed.mask));
    }
  }
  if ((parsed.seen & kOwningTags) != kOwningTags) return -EINVAL;

  const int32_t f = default_part ? kAclInheritanceFlags : 0;
  const int32_t fg = f | kAclGroupFlag;
  // `deny` converts rwx bits alone, while `allow` adds the base permissions, so a principal with
  // rwx 0 still gets an allow entry with those.
  auto deny = [is_directory](uint32_t p) { return PosixPermsToAclMask(p, is_directory); };
  auto allow = [&deny](uint32_t p) { return deny(p) | kAclBasePermissions; };

  // POSIX stops at the owner's entry, but an NFSv4 check goes on to later entries for bits still
  // undecided. The owner is therefore denied what any other entry grants and its own lacks: with
  // owner 4, group 6 and other 4, c is 6 and 6 & ~4 = 2, so write is denied.
  const uint32_t c = parsed.group_obj | parsed.other | parsed.groups_union;
  const uint32_t owner_refused = (c | parsed.users_union) & ~parsed.user_obj & 7u;
  if (owner_refused != 0) AppendAclEntry(acl, kAclOwnerPrincipal, true, f, deny(owner_refused));
  AppendAclEntry(acl, kAclOwnerPrincipal, false, f,
                 kAclOwnerBasePermissions | deny(parsed.user_obj));
  for (const auto& [name, perm] : parsed.users) {
    // The same for a named user, against the group class and other only, since another user's
    // entry cannot match. A user with 4 and c = 5 is denied 1, execute.
    const uint32_t refused = c & ~perm & 7u;
    if (refused != 0) AppendAclEntry(acl, name, true, f, deny(refused));
    AppendAclEntry(acl, name, false, f, allow(perm));
  }
  // POSIX grants a request if any matching group entry allows it, so all group allows come before
  // the first group deny. A deny placed earlier would hide the permissions of a second group.
  AppendAclEntry(acl, kAclGroupPrincipal, false, fg, allow(parsed.group_obj));
  for (const auto& [name, perm] : parsed.groups) AppendAclEntry(acl, name, false, fg, allow(perm));
  // Members of the group must not fall through to EVERYONE@, so what other has and the group lacks
  // is denied. With other 4 and group_obj 0, read is denied to GROUP@.
  if (const uint32_t refused = deny(parsed.other & ~parsed.group_obj); refused != 0) {
    AppendAclEntry(acl, kAclGroupPrincipal, true, fg, refused);
  }
  for (const auto& [name, perm] : parsed.groups) {
    const uint32_t refused = parsed.other & ~perm & 7u;
    if (refused != 0) AppendAclEntry(acl, name, true, fg, deny(refused));
  }
  AppendAclEntry(acl, kAclEveryonePrincipal, false, fg, allow(parsed.other));
  return 0;
}

// One of the inheritance flags is enough.
bool IsInheritable(const Entry& entry) {
  return (entry.flags() & kAclInheritanceFlags) != 0;
}

// Writes tag, permissions and id at offsets 0, 2 and 4 and moves the cursor to the next slot. The
// caller has to provide room for the 8 bytes.
void WriteEntry(uint16_t tag, uint16_t perm, uint32_t id, unsigned char** out) {
  WriteLe16(tag, *out);
  WriteLe16(perm, *out + 2);
  WriteLe32(id, *out + 4);
  *out += kEntrySize;
}

}  // namespace

int ParsePosixAccessAclXattr(pbrpc::AccessControlList* acl, const char* data, size_t size,
                             bool is_directory, CredentialsCache* credentials_cache) {
  return ParsePosixAclXattr(acl, data, size, is_directory, credentials_cache, false);
}

int ParsePosixDefaultAclXattr(pbrpc::AccessControlList* acl, const char* data, size_t size,
                              bool is_directory, CredentialsCache* credentials_cache) {
  return ParsePosixAclXattr(acl, data, size, is_directory, credentials_cache, true);
}

// A POSIX default ACL needs entries for owner, group and other. For each of these principals
// without an inheritable entry, its access entries are merged into one that is added with the
// inheritance flags. An ACL with no inheritable entry has no default part and comes back
// unchanged.
pbrpc::AccessControlList CompleteDefaultAcl(const pbrpc::AccessControlList& acl) {
  Acl completed = acl;
  bool any_inheritable = false;
  for (const Entry& entry : acl.entries()) any_inheritable |= IsInheritable(entry);
  if (!any_inheritable) return completed;
  for (const char* principal : {kAclOwnerPrincipal, kAclGroupPrincipal, kAclEveryonePrincipal}) {
    bool has_inheritable = false;
    bool has_access = false;
    Entry merged;
    for (const Entry& entry : acl.entries()) {
      if (entry.principal() != principal) continue;
      if (IsInheritable(entry)) {
        has_inheritable = true;
        break;
      }
      // Protobuf merging replaces singular fields instead of combining their bits, so permissions
      // set in a later entry override those of an earlier one.
      merged.MergeFrom(entry);
      has_access = true;
    }
    if (has_inheritable || !has_access) continue;
    merged.set_flags(merged.flags() | kAclInheritanceFlags);
    *completed.add_entries() = merged;
  }
  return completed;
}

// Cuts off the domain only if everything after the first '@' equals `principal_domain`: with
// domain "dom", "user@dom" is looked up as "user", while "user@other" is looked up whole.
uint32_t ResolveUserPrincipal(const std::string& principal, CredentialsCache* credentials_cache,
                              const std::string& principal_domain) {
  const size_t at = principal.find('@');
  if (at != std::string::npos &&
      principal.compare(at + 1, std::string::npos, principal_domain) == 0) {
    return credentials_cache->GetUidForName(principal.substr(0, at));
  }
  return credentials_cache->GetUidForName(principal);
}

// Returns the length of the value or a negative errno. With `buffer_size` 0 only the length is
// computed and `buffer` is not touched, so it may be null.
int ConvertAclToPosixXattr(const pbrpc::AccessControlList& acl, int32_t part, char* buffer,
                           size_t buffer_size, bool is_directory,
                           CredentialsCache* credentials_cache, const std::string& file_label,
                           const std::string& principal_domain) {
  const bool default_part = part != kPosixAclAccessPart;
  const Acl working = default_part ? CompleteDefaultAcl(acl) : acl;
  PosixAclBuilder builder;
  uint16_t computed_mask = 0;
  for (const Entry& entry : working.entries()) {
    // The POSIX form has no denies, so they are skipped before the type check; what is left must
    // be ALLOW.
    if (IsDenyEntry(entry) || entry.principal() == kAclAnonymousPrincipal) continue;
    if (entry.type() != Acl::ALLOW) return -EINVAL;
    const std::string& principal = entry.principal();
    const bool group_flag = (entry.flags() & kAclGroupFlag) != 0;
    uint16_t tag = kAclUser;
    if (principal == kAclOwnerPrincipal) {
      tag = kAclUserObj;
    } else if (principal == kAclGroupPrincipal) {
      tag = kAclGroupObj;
    } else if (principal == kAclEveryonePrincipal) {
      tag = kAclOther;
    } else if (group_flag) {
      tag = kAclGroup;
    }
    // The access part takes entries that are not inherit-only, the default part those with an
    // inheritance flag. An entry that is inheritable without being inherit-only therefore counts
    // in both.
    if (!default_part) {
      if ((entry.flags() & kAclInheritOnly) != 0) continue;
    } else {
      if (!IsInheritable(entry)) continue;
      if ((entry.flags() & kAclNoPropagateInherit) != 0) {
        LOG(ERROR) << "Cannot convert ACL of " << file_label << " to POSIX: "
                   << "ACL has non-convertable flags.";
        return -EINVAL;
      }
    }
    const auto perm =
        static_cast<uint16_t>(AclMaskToPosixPerms(EntryPermissions(entry), is_directory));
    // The POSIX mask covers the group class, that is GROUP@, named users and named groups. The
    // owner and other stay out of the union.
    if (tag == kAclGroupObj || tag == kAclUser || tag == kAclGroup) computed_mask |= perm;
    uint32_t id = kUndefinedId;
    if (tag == kAclUser || tag == kAclGroup) {
      if (credentials_cache == nullptr) return -EINVAL;
      id = tag == kAclUser ? ResolveUserPrincipal(principal, credentials_cache, principal_domain)
                           : credentials_cache->GetGidForName(principal);
    }
    builder.Add(tag, perm, id);
  }

  const bool has_stored_mask =
      default_part ? acl.has_posix_default_mask() : acl.has_posix_access_mask();
  bool mask_added = false;
  // A stored mask takes precedence. Otherwise one is computed only when all owning tags are
  // present along with something more: a named user makes `seen` 0x27 instead of 0x25, and the
  // format requires a mask then.
  if (has_stored_mask) {
    const auto stored =
        static_cast<uint32_t>(default_part ? acl.posix_default_mask() : acl.posix_access_mask());
    builder.Add(kAclMask, static_cast<uint16_t>(AclMaskToPosixPerms(stored, is_directory)), 0);
    mask_added = true;
  } else if ((builder.seen & kOwningTags) == kOwningTags && builder.seen != kOwningTags) {
    builder.Add(kAclMask, computed_mask, 0);
    mask_added = true;
  }

  if (builder.seen == 0) return -ENODATA;
  // The mode bits hold such an ACL: no access attribute exists.
  if (!default_part && builder.seen == kOwningTags) return -ENODATA;
  // The kernel refuses a value without these three, and their slots cannot be left empty.
  if ((builder.seen & kOwningTags) != kOwningTags) return -EINVAL;

  const bool mask_slot = mask_added || !builder.users.empty() || !builder.groups.empty();
  // One named user and a mask give 4 + 8 * (3 + 1) + 8 = 44 bytes.
  const size_t length = kHeaderSize +
                        kEntrySize * (3 + builder.users.size() + builder.groups.size()) +
                        (mask_slot ? kEntrySize : 0);
  if (buffer_size == 0) return static_cast<int>(length);
  if (buffer_size < length) {
    LOG(ERROR) << "Cannot convert ACL of " << file_label
               << " to POSIX due to insufficient buffer size. This can happen"
               << " if the ACL was modified concurrently.";
    return -ERANGE;
  }
  memset(buffer, 0, length);
  auto* out = reinterpret_cast<unsigned char*>(buffer);
  WriteLe32(kPosixAclVersion, out);
  out += kHeaderSize;
  // The kernel accepts the tags only in this order: owner, users, owning group, groups, mask,
  // other. The maps supply the ids in ascending order.
  WriteEntry(kAclUserObj, builder.user_obj, kUndefinedId, &out);
  for (const auto& [uid, perm] : builder.users) WriteEntry(kAclUser, perm, uid, &out);
  WriteEntry(kAclGroupObj, builder.group_obj, kUndefinedId, &out);
  for (const auto& [gid, perm] : builder.groups) WriteEntry(kAclGroup, perm, gid, &out);
  if (mask_slot) WriteEntry(kAclMask, builder.mask, kUndefinedId, &out);
  WriteEntry(kAclOther, builder.other, kUndefinedId, &out);
  return static_cast<int>(length);
}

// The length does not depend on `is_directory`, which affects only the permission bits inside the
// slots, so a fixed true serves files as well.
int GetPosixAclXattrSize(const pbrpc::AccessControlList& acl, int32_t part,
                         CredentialsCache* credentials_cache, const std::string& principal_domain) {
  return ConvertAclToPosixXattr(acl, part, nullptr, 0, true, credentials_cache, "",
                                principal_domain);
}

}  // namespace norvane
