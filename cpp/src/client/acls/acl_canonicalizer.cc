#include "client/acls/acl_canonicalizer.h"

#include <cstdint>
#include <string>

#include "client/acls/acl_canonical_parts.h"
#include "client/acls/acl_model.h"
#include "metadata/GlobalTypes.pb.h"

namespace norvane {

namespace {

using Acl = pbrpc::AccessControlList;
using Entry = Acl::AccessControlEntry;

// The permissions of one part while its entries are applied in NFSv4 evaluation order.
struct AclPartState {
  explicit AclPartState(int32_t flags) : entry_flags(flags) {}

  bool IsAccessPart() const { return entry_flags != kAclInheritanceFlags; }
  bool HasNamed() const { return !users.empty() || !groups.empty(); }
  bool IsPristine() const {
    return owner_allow == kAclOwnerBasePermissions && group_allow == kAclBasePermissions &&
           everyone_allow == kAclBasePermissions && !HasNamed();
  }

  uint32_t owner_allow = kAclOwnerBasePermissions;
  uint32_t group_allow = kAclBasePermissions;
  uint32_t everyone_allow = kAclBasePermissions;
  uint32_t owner_deny = 0;
  uint32_t group_deny = 0;
  uint32_t everyone_deny = 0;
  uint32_t users_allow = 0;
  uint32_t class_allow = 0;
  uint32_t class_deny = 0;
  uint32_t computed_mask = 0;
  bool owner_seen = false;
  bool group_seen = false;
  bool everyone_seen = false;
  bool has_stored_mask = false;
  uint32_t stored_mask = 0;
  int32_t entry_flags;
  AclNamedPrincipals users;
  AclNamedPrincipals groups;
};

void ApplyEntry(const Entry& entry, AclPartState* part) {
  AclPartState& s = *part;
  const uint32_t p = EntryPermissions(entry);
  const bool deny = IsDenyEntry(entry);
  const std::string& principal = entry.principal();
  if (principal == kAclOwnerPrincipal) {
    s.owner_seen = true;
    if (!deny) {
      s.owner_deny = (s.owner_deny |
                      ((s.everyone_deny | s.class_deny) & ~(s.owner_allow | kAclBasePermissions))) &
                     ~kAclOwnerOnlyPermissions;
      s.owner_allow |= p & ~s.owner_deny;
    } else {
      s.owner_allow |= s.everyone_allow &
                       ~(s.owner_deny | ((s.everyone_deny | s.class_deny) & ~kAclBasePermissions));
      s.owner_deny = (s.owner_deny | (p & ~s.owner_allow)) & ~kAclOwnerBasePermissions;
    }
  } else if (principal == kAclGroupPrincipal) {
    s.group_seen = true;
    if (!deny) {
      s.group_deny = (s.group_deny |
                      ((s.class_deny | s.everyone_deny) & ~(s.group_allow | kAclBasePermissions))) &
                     ~kAclOwnerOnlyPermissions;
      s.group_allow |= p & ~s.group_deny;
      s.class_allow |= s.group_allow;
    } else {
      s.group_allow |= s.everyone_allow &
                       ~(s.group_deny | ((s.class_deny | s.everyone_deny) & ~kAclBasePermissions));
      s.group_deny = (s.group_deny | (p & ~s.group_allow)) & ~kAclBasePermissions;
      s.class_deny |= s.group_deny;
    }
  } else if (principal == kAclEveryonePrincipal) {
    s.everyone_seen = true;
    if (!deny) {
      s.everyone_allow |= p & ~s.everyone_deny;
    } else {
      s.everyone_deny = (s.everyone_deny | (p & ~s.everyone_allow)) & ~kAclBasePermissions;
    }
  } else {
    const bool is_group = (entry.flags() & kAclGroupFlag) != 0;
    AclAllowDeny& named = (is_group ? s.groups : s.users)[principal];
    if (!deny) {
      named.deny |= (s.class_deny | s.everyone_deny) & ~(named.allow | kAclBasePermissions);
      named.allow |= p & ~named.deny;
    } else {
      named.allow |= s.everyone_allow &
                     ~(named.deny | ((s.class_deny | s.everyone_deny) & ~kAclBasePermissions));
      named.deny = (named.deny | (p & ~named.allow)) & ~kAclBasePermissions;
    }
    if (is_group) {
      s.class_allow |= named.allow & ~s.everyone_deny;
      s.class_deny |= named.deny & ~s.everyone_allow;
    } else {
      s.users_allow |= named.allow;
    }
  }
}

void EmitPart(AclPartState* part, Acl* destination) {
  AclPartState& s = *part;
  const int32_t f = s.entry_flags;
  const int32_t fg = f | kAclGroupFlag;
  const uint32_t x = (s.class_deny | s.everyone_deny) & ~kAclBasePermissions;
  if (s.IsAccessPart() || s.owner_seen) {
    const uint32_t d = (s.class_allow | s.everyone_allow | s.group_allow | s.users_allow) &
                       ((((x & ~s.owner_allow) |
                          (s.class_allow & ~s.owner_allow & ~s.everyone_allow) | s.owner_deny) &
                         (s.owner_allow | s.class_allow | s.everyone_allow | s.group_allow) &
                         ~kAclBasePermissions) |
                        (s.users_allow & ~s.owner_allow & ~s.everyone_allow));
    if (d != 0) AppendAclEntry(destination, kAclOwnerPrincipal, true, f, d);
    AppendAclEntry(destination, kAclOwnerPrincipal, false, f,
                   s.owner_allow | (s.everyone_allow & ~(x | s.owner_deny)));
  }
  for (const auto& [name, user] : s.users) {
    uint32_t allow = user.allow | (s.everyone_allow & ~user.deny & ~x);
    uint32_t deny =
        (s.class_allow | s.everyone_allow | s.group_allow | user.allow) &
        ((x & ~user.allow) | user.deny | (s.class_allow & ~user.allow & ~s.everyone_allow)) &
        ~kAclBasePermissions;
    if (s.has_stored_mask) {
      allow &= s.stored_mask;
      deny |= s.everyone_allow & ~s.stored_mask;
    }
    s.computed_mask |= allow;
    if (deny != 0) AppendAclEntry(destination, name, true, f, deny);
    AppendAclEntry(destination, name, false, f, allow);
  }
  if (s.IsAccessPart() || s.group_seen) {
    uint32_t allow = s.group_allow | (s.everyone_allow & ~(x | s.group_deny));
    if (s.has_stored_mask) allow &= s.stored_mask;
    s.computed_mask |= allow;
    AppendAclEntry(destination, kAclGroupPrincipal, false, fg, allow);
  }
  AclGroupDenies group_denies;
  for (const auto& [name, group] : s.groups) {
    uint32_t allow = group.allow | (s.everyone_allow & ~group.deny & ~x);
    uint32_t deny = (s.everyone_allow | s.group_allow | s.class_allow | group.allow) &
                    ((x & ~group.allow) | group.deny) & ~kAclBasePermissions;
    if (s.has_stored_mask) {
      allow &= s.stored_mask;
      deny |= s.everyone_allow & ~s.stored_mask;
    }
    s.computed_mask |= allow;
    AppendAclEntry(destination, name, false, fg, allow);
    group_denies.emplace_back(&name, deny);
  }
  uint32_t group_deny = ((x & ~s.group_allow) | s.group_deny) &
                        (s.group_allow | s.class_allow | s.everyone_allow) & ~kAclBasePermissions;
  if (s.has_stored_mask) group_deny |= s.everyone_allow & ~s.stored_mask;
  AppendGroupClassDenies(destination, fg, group_deny, group_denies);
  if (s.IsAccessPart() || s.everyone_seen) {
    AppendAclEntry(destination, kAclEveryonePrincipal, false, fg, s.everyone_allow);
  }
}

void Canonicalize(const Acl& source, Acl* destination, bool is_directory, bool keep_masks) {
  destination->clear_entries();
  AclPartState access(0);
  AclPartState inherited(kAclInheritanceFlags);
  if (keep_masks) {
    if (source.has_posix_access_mask()) {
      destination->set_posix_access_mask(source.posix_access_mask());
      access.has_stored_mask = true;
      access.stored_mask = static_cast<uint32_t>(source.posix_access_mask()) | kAclBasePermissions;
    }
    if (source.has_posix_default_mask()) {
      destination->set_posix_default_mask(source.posix_default_mask());
      inherited.has_stored_mask = true;
      inherited.stored_mask =
          static_cast<uint32_t>(source.posix_default_mask()) | kAclBasePermissions;
    }
  }
  const auto pass_through = RouteAclEntries(source, [&](const Entry& entry) {
    const int32_t flags = entry.flags();
    const int32_t routing = flags & ~(kAclNoPropagateInherit | kAclGroupFlag);
    const bool file_inherit = (flags & kAclFileInherit) != 0;
    const bool dir_inherit = (flags & kAclDirInherit) != 0;
    bool to_access = false;
    bool to_default = false;
    if (routing == 0) {
      to_access = true;
    } else if (routing == kAclInheritanceFlags) {
      to_default = true;
    } else if (file_inherit && dir_inherit) {
      to_access = to_default = true;
    } else {
      to_access = (flags & kAclInheritOnly) == 0;
      to_default = file_inherit || dir_inherit;
    }
    if (to_access) ApplyEntry(entry, &access);
    if (to_default) ApplyEntry(entry, &inherited);
  });
  WriteCanonicalParts(
      destination, pass_through,
      [&] {
        EmitPart(&access, destination);
        if (!keep_masks && access.HasNamed()) {
          destination->set_posix_access_mask(static_cast<int32_t>(access.computed_mask));
        }
      },
      is_directory && !inherited.IsPristine(),
      [&] {
        EmitPart(&inherited, destination);
        if (!keep_masks && inherited.HasNamed()) {
          destination->set_posix_default_mask(static_cast<int32_t>(inherited.computed_mask));
        }
      });
}

}  // namespace

void CanonicalizeAcl(const pbrpc::AccessControlList& source, pbrpc::AccessControlList* destination,
                     bool is_directory) {
  Canonicalize(source, destination, is_directory, false);
}

void CanonicalizeAclKeepingMasks(const pbrpc::AccessControlList& source,
                                 pbrpc::AccessControlList* destination, bool is_directory) {
  Canonicalize(source, destination, is_directory, true);
}

void CopyAccessEntries(pbrpc::AccessControlList* destination,
                       const pbrpc::AccessControlList& source) {
  for (const Entry& entry : source.entries()) {
    if ((entry.flags() & 0xFF & kAclInheritanceFlags) == 0) *destination->add_entries() = entry;
  }
  if (source.has_posix_access_mask()) {
    destination->set_posix_access_mask(source.posix_access_mask());
  }
}

void CopyInheritOnlyEntries(pbrpc::AccessControlList* destination,
                            const pbrpc::AccessControlList& source) {
  for (const Entry& entry : source.entries()) {
    if ((entry.flags() & kAclInheritOnly) != 0) *destination->add_entries() = entry;
  }
  if (source.has_posix_default_mask()) {
    destination->set_posix_default_mask(source.posix_default_mask());
  }
}

}  // namespace norvane
