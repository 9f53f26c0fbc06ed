/*
 * Rewrites an ACL in two steps. CanonicalizeForOwner routes the source entries into two
 * accumulators, one for the access part and one for the inheritable part, and ApplyEntry folds
 * them in source order into allow and deny masks per principal. EmitPart then writes a part from
 * its masks: owner, named users, group, named groups, the group denies and EVERYONE@. Emitting
 * also changes the state, since it clears denied bits and collects the computed mask, so it has to
 * run once per part and before the computed masks are read.
 */
#include "client/acls/owner_aware_canonicalizer.h"

#include <cstdint>
#include <string>

#include "client/acls/acl_canonical_parts.h"
#include "client/acls/acl_model.h"
#include "metadata/GlobalTypes.pb.h"

namespace norvane {

namespace {

using Acl = pbrpc::AccessControlList;
using Entry = Acl::AccessControlEntry;

// The state of one part of the owner-aware canonical form.
struct OwnerAwarePartState {
  // `access` is true for the access part only, where entries are also compared with the owner's
  // name. The name is held by reference and must outlive the state.
  OwnerAwarePartState(int32_t flags, const std::string& owner, bool access)
      : entry_flags(flags), owner_name(owner), owner_name_check(access) {}

  // True while no named principal was met and no special principal was allowed more than its
  // starting permissions. Denies of special principals alone leave it true, because the deny masks
  // are not looked at.
  bool IsPristine() const {
    return owner_allow == kAclOwnerBasePermissions && group_allow == kAclBasePermissions &&
           everyone_allow == kAclBasePermissions && users.empty() && groups.empty();
  }

  int32_t entry_flags;
  const std::string& owner_name;
  uint32_t owner_allow = kAclOwnerBasePermissions;
  uint32_t owner_deny = 0;
  uint32_t group_allow = kAclBasePermissions;
  uint32_t group_deny = 0;
  uint32_t everyone_allow = kAclBasePermissions;
  uint32_t everyone_deny = 0;
  uint32_t users_allow = 0;
  uint32_t groups_allow = 0;
  uint32_t groups_deny = 0;
  // Union of the allow masks of named users, GROUP@ and named groups, filled by EmitPart when
  // stored masks are not applied.
  uint32_t computed_mask = kAclBasePermissions;
  AclNamedPrincipals users;
  AclNamedPrincipals groups;
  bool owner_seen = false;
  bool group_seen = false;
  bool everyone_seen = false;
  bool owner_name_check;
  // Pairs that see only the principal's own entries.
  AclAllowDeny direct_owner{kAclOwnerBasePermissions, 0};
  // Entries that give the owner's user name, kept apart from those for OWNER@ because the stored
  // mask limits only the former.
  AclAllowDeny direct_owner_named;
  AclAllowDeny direct_group;
  AclAllowDeny direct_everyone;
  // Union of the bits in named ALLOW entries other than the owner's, taken as written without
  // regard to denies.
  uint32_t named_allow_raw = kAclBasePermissions;
  bool no_stored_mask = true;
  // Both masks start with all permissions, so applying them removes no permission when the source
  // stores none.
  uint32_t access_mask = kAclAllPermissions;
  uint32_t default_mask = kAclAllPermissions;
};

// The earlier entry decides a bit: with deny = 0b010, an allow of 0b011 adds only 0b001.
// DenyDirect is the mirror image, so the two depend on entries arriving in source order.
void Allow(AclAllowDeny* pair, uint32_t p) {
  pair->allow |= p & ~pair->deny;
}
void DenyDirect(AclAllowDeny* pair, uint32_t p) {
  pair->deny |= p & ~pair->allow;
}

void ApplyEntry(const Entry& entry, OwnerAwarePartState* part) {
  OwnerAwarePartState& s = *part;
  const uint32_t p = EntryPermissions(entry);
  const bool deny = IsDenyEntry(entry);
  const std::string& principal = entry.principal();
  if (principal == kAclOwnerPrincipal) {
    s.owner_seen = true;
    if (!deny) {
      s.owner_allow |= p & ~s.owner_deny;
      Allow(&s.direct_owner, p);
    } else {
      DenyDirect(&s.direct_owner, p);
      s.owner_deny = (s.owner_deny | (p & ~s.owner_allow)) & ~kAclOwnerBasePermissions;
    }
    return;
  }
  if (principal == kAclGroupPrincipal) {
    s.group_seen = true;
    if (!deny) {
      s.group_allow |= p & ~s.group_deny;
      Allow(&s.direct_group, p);
    } else {
      DenyDirect(&s.direct_group, p);
      s.group_deny = (s.group_deny | (p & ~s.group_allow)) & ~kAclBasePermissions;
    }
    return;
  }
  if (principal == kAclEveryonePrincipal) {
    s.everyone_seen = true;
    if (!deny) {
      s.everyone_allow |= p & ~s.everyone_deny;
      Allow(&s.direct_everyone, p);
    } else {
      // Unlike the other principals, EVERYONE@ has its denied bits recorded even if an earlier
      // entry allowed them. After an allow of 0b11 and a deny of 0b01 outside the base
      // permissions, EmitPart cuts the allow mask down to 0b10.
      s.everyone_deny = (s.everyone_deny | p) & ~kAclBasePermissions;
      DenyDirect(&s.direct_everyone, p);
    }
    return;
  }
  const bool is_group = (entry.flags() & kAclGroupFlag) != 0;
  // Users and groups live in separate maps, so a user and a group with the same name do not share
  // masks.
  AclAllowDeny& named = (is_group ? s.groups : s.users)[principal];
  if (!deny) {
    named.allow |= p & ~named.deny;
    (is_group ? s.groups_allow : s.users_allow) |= named.allow;
  } else {
    named.deny = (named.deny | (p & ~named.allow)) & ~kAclBasePermissions;
    if (is_group) s.groups_deny = (s.groups_deny | named.deny) & ~kAclBasePermissions;
  }
  // Only a user entry names the owner: a group of the same name is another principal.
  if (s.owner_name_check && !is_group && principal == s.owner_name) {
    s.owner_seen = true;
    // An entry with the owner's name counts twice: under its name in `users`, as done above, and
    // here for the owner.
    AclAllowDeny& direct = s.direct_owner_named;
    if (!deny) {
      s.owner_allow |= p & ~s.owner_deny;
      direct.allow = (direct.allow | (p & ~direct.deny)) & s.access_mask;
    } else {
      s.owner_deny = (s.owner_deny | (p & ~s.owner_allow)) & ~kAclOwnerBasePermissions;
      DenyDirect(&direct, p);
    }
  } else if (!deny) {
    s.named_allow_raw |= p;
  }
}

void EmitPart(OwnerAwarePartState* part, bool keep_masks, Acl* destination) {
  OwnerAwarePartState& s = *part;
  const int32_t f = s.entry_flags;
  const int32_t fg = f | kAclGroupFlag;
  // Denies of EVERYONE@ are taken out here rather than in ApplyEntry, so they also reach bits that
  // entries after the deny have allowed.
  s.group_allow &= ~s.everyone_deny;
  s.everyone_allow &= ~s.everyone_deny;
  s.users_allow &= ~s.everyone_deny;
  s.groups_allow &= ~s.everyone_deny;

  // The owner also gets what EVERYONE@ is allowed, except bits denied to the owner: owner_allow
  // 0b100, everyone_allow 0b011 and owner_deny 0b001 give 0b110 plus the base permissions. A deny
  // of EVERYONE@ cannot remove the owner-only permissions.
  const uint32_t allow_o =
      (~s.everyone_deny | kAclOwnerOnlyPermissions) &
      (s.owner_allow | (s.everyone_allow & ~s.owner_deny) | kAclOwnerBasePermissions);
  uint32_t m = kAclAllPermissions;
  if (!keep_masks) {
    if (s.owner_name_check || s.owner_seen) {
      // The owner can also match the user and group entries further down, so bits they allow and
      // the owner lacks are denied first. With allow_o 0b100 and a group allowed 0b110, 0b010 is
      // denied. The second factor drops denies of bits that nobody is allowed.
      const uint32_t deny_o =
          (s.owner_deny | ((s.users_allow | s.groups_allow | s.group_allow) & ~allow_o)) &
          (s.users_allow | s.everyone_allow | s.groups_allow | s.group_allow | allow_o) &
          ~kAclBasePermissions;
      if (deny_o != 0) AppendAclEntry(destination, kAclOwnerPrincipal, true, f, deny_o);
      AppendAclEntry(destination, kAclOwnerPrincipal, false, f, allow_o);
    }
    for (const auto& [name, user] : s.users) {
      const uint32_t allow_u =
          ~s.everyone_deny & ((s.everyone_allow & ~user.deny) | user.allow | kAclBasePermissions);
      const uint32_t deny_u = (user.deny | ((s.groups_allow | s.group_allow) & ~allow_u)) &
                              (s.groups_allow | s.group_allow | s.everyone_allow | allow_u) &
                              ~kAclBasePermissions;
      if (deny_u != 0) AppendAclEntry(destination, name, true, f, deny_u);
      AppendAclEntry(destination, name, false, f, allow_u);
      s.computed_mask |= allow_u;
    }
  } else {
    if (s.owner_name_check) {
      m = s.access_mask;
      // Without a stored mask this is all ones, so the owner's bits are not even cut to the known
      // permissions.
      const uint32_t mx = s.no_stored_mask ? ~uint32_t{0} : m;
      const uint32_t ao = s.direct_owner.allow, d_o = s.direct_owner.deny;
      const uint32_t an = s.direct_owner_named.allow, dn = s.direct_owner_named.deny;
      const uint32_t ag = s.direct_group.allow, dg = s.direct_group.deny;
      const uint32_t ae = s.direct_everyone.allow, de = s.direct_everyone.deny;
      // Adds up four layers: OWNER@, the owner's named entry, GROUP@ and EVERYONE@. Each later
      // layer loses the bits denied by the layers before it, and the mask limits only the named
      // entry and GROUP@. With ao 0b100, an 0b011, d_o 0b001 and an open mask, the first two
      // layers give 0b110.
      const uint32_t allow_n =
          (ao | (an & ~d_o & mx) | (ag & ~(d_o | dn) & mx) | (ae & ~(d_o | dn | dg))) & ~de;
      // Denies bits that masked named entries or EVERYONE@ would grant although the owner's or the
      // group's denies refuse them, and masked named bits missing from allow_n.
      const uint32_t deny_n =
          (s.groups_allow | s.group_allow | s.everyone_allow | s.users_allow | allow_n) &
          (((((m & s.named_allow_raw) | ae) & ~de & ((dn & ~ao) | d_o | (dg & ~ao & ~(an & mx)))) |
            (m & s.named_allow_raw & ~allow_n))) &
          ~kAclBasePermissions;
      if (deny_n != 0) AppendAclEntry(destination, s.owner_name, true, f, deny_n);
      AppendAclEntry(destination, s.owner_name, false, f, allow_n);
      // The owner was just written under this name; left in the map, it would be written a second
      // time by the loop below.
      s.users.erase(s.owner_name);
    } else if (s.owner_seen) {
      m = s.default_mask;
      const uint32_t deny_o =
          (s.owner_deny | ((((m & (s.users_allow | s.groups_allow)) | s.group_allow) & ~allow_o))) &
          (s.users_allow | s.everyone_allow | s.groups_allow | s.group_allow | allow_o) &
          ~kAclBasePermissions;
      if (deny_o != 0) AppendAclEntry(destination, kAclOwnerPrincipal, true, f, deny_o);
      AppendAclEntry(destination, kAclOwnerPrincipal, false, f, allow_o);
    }
    for (const auto& [name, user] : s.users) {
      const uint32_t allow_u = m & ~s.everyone_deny &
                               ((s.everyone_allow & ~user.deny) | user.allow | kAclBasePermissions);
      // Bits that the mask removes but EVERYONE@ allows need an explicit deny, or the user would
      // regain them from the EVERYONE@ entry at the end. With everyone_allow 0b101 and m 0b100,
      // 0b001 is denied.
      const uint32_t deny_u =
          (s.everyone_allow & ~m) |
          ((user.deny | (((m & s.groups_allow) | s.group_allow) & ~allow_u)) &
           (s.groups_allow | s.everyone_allow | s.group_allow | allow_u) & ~kAclBasePermissions);
      if (deny_u != 0) AppendAclEntry(destination, name, true, f, deny_u);
      AppendAclEntry(destination, name, false, f, allow_u);
    }
  }

  const uint32_t allow_g =
      ~s.everyone_deny & ((s.everyone_allow & ~s.group_deny) | s.group_allow | kAclBasePermissions);
  const uint32_t deny_g = s.group_deny &
                          (s.group_allow | s.everyone_allow | s.groups_allow | allow_g) &
                          ~kAclBasePermissions;
  bool group_entries = false;
  // Limits the named groups below, not the allow entry of GROUP@ itself.
  uint32_t gm = kAclAllPermissions;
  if (!keep_masks) {
    group_entries = s.owner_name_check || s.group_seen;
  } else if (s.owner_name_check) {
    gm = s.access_mask;
  } else if (s.group_seen) {
    group_entries = true;
    gm = s.default_mask;
  }
  if (group_entries) {
    AppendAclEntry(destination, kAclGroupPrincipal, false, fg, allow_g);
    s.computed_mask |= allow_g;
  }
  // Group denies are collected and written after all group allows, because a user may belong to
  // several groups and a deny in front would block what another group grants. The list points at
  // the names in s.groups, which must stay unchanged until it has been written.
  AclGroupDenies group_denies;
  for (const auto& [name, group] : s.groups) {
    uint32_t allow =
        ~s.everyone_deny & ((s.everyone_allow & ~group.deny) | group.allow | kAclBasePermissions);
    uint32_t deny = 0;
    if (!keep_masks) {
      deny = group.deny & (s.everyone_allow | s.group_allow | s.groups_allow | allow) &
             ~kAclBasePermissions;
      s.computed_mask |= allow;
    } else {
      allow &= gm;
      deny = (s.everyone_allow & ~gm) |
             (group.deny & (s.everyone_allow | s.group_allow | s.groups_allow | allow) &
              ~kAclBasePermissions);
    }
    AppendAclEntry(destination, name, false, fg, allow);
    group_denies.emplace_back(&name, deny);
  }
  AppendGroupClassDenies(destination, fg, group_entries ? deny_g : 0, group_denies);
  // An EVERYONE@ entry that would grant nothing, or just the base permissions, is left out.
  if ((s.owner_name_check || s.everyone_seen) && s.everyone_allow != 0 &&
      s.everyone_allow != kAclBasePermissions) {
    AppendAclEntry(destination, kAclEveryonePrincipal, false, fg, s.everyone_allow);
  }
}

void CanonicalizeForOwner(Acl* destination, const Acl& source, const std::string& owner_name,
                          bool keep_masks) {
  OwnerAwarePartState access(0, owner_name, true);
  OwnerAwarePartState inherited(kAclInheritanceFlags, owner_name, false);
  if (keep_masks) {
    if (source.has_posix_access_mask()) {
      // The base permissions are added to the stored mask so that masking cannot remove them from
      // an entry.
      const uint32_t mask = static_cast<uint32_t>(source.posix_access_mask()) | kAclBasePermissions;
      for (OwnerAwarePartState* part : {&access, &inherited}) {
        part->access_mask = mask;
        part->no_stored_mask = false;
      }
    }
    if (source.has_posix_default_mask()) {
      const uint32_t mask =
          static_cast<uint32_t>(source.posix_default_mask()) | kAclBasePermissions;
      access.default_mask = inherited.default_mask = mask;
    }
  }
  Acl scratch;  // owns the inherit-only copies made while routing
  const auto pass_through = RouteAclEntries(source, [&](const Entry& entry) {
    const int32_t flags = entry.flags();
    // Entries with no flag beyond the group flag go to the access part and inherit-only ones to
    // the inheritable part. The rest go to the access part and, unless no-propagate is their only
    // other flag, as an inherit-only copy to the inheritable part as well.
    if ((flags & ~kAclGroupFlag) == 0) {
      ApplyEntry(entry, &access);
    } else if ((flags & kAclInheritOnly) != 0) {
      ApplyEntry(entry, &inherited);
    } else {
      ApplyEntry(entry, &access);
      if ((flags & ~(kAclNoPropagateInherit | kAclGroupFlag)) != 0) {
        Entry* copy = scratch.add_entries();
        *copy = entry;
        copy->set_flags(flags | kAclInheritOnly);
        ApplyEntry(*copy, &inherited);
      }
    }
  });
  // IsPristine is evaluated before the call, so it sees the inheritable part before EmitPart
  // alters it.
  WriteCanonicalParts(
      destination, pass_through, [&] { EmitPart(&access, keep_masks, destination); },
      !inherited.IsPristine(), [&] { EmitPart(&inherited, keep_masks, destination); });
  if (keep_masks) return;
  // Reads the mask that EmitPart has just completed. A part without named users or groups needs no
  // mask, as its mode bits say everything.
  if (!access.users.empty() || !access.groups.empty()) {
    destination->set_posix_access_mask(static_cast<int32_t>(access.computed_mask));
  }
  if (!inherited.users.empty() || !inherited.groups.empty()) {
    destination->set_posix_default_mask(static_cast<int32_t>(inherited.computed_mask));
  }
  if (source.has_posix_default_mask()) {
    destination->set_posix_default_mask(source.posix_default_mask());
  }
}

}  // namespace

void CanonicalizeAclForOwner(pbrpc::AccessControlList* destination,
                             const pbrpc::AccessControlList& source,
                             const std::string& owner_name) {
  CanonicalizeForOwner(destination, source, owner_name, false);
}

void CanonicalizeAclForOwnerKeepingMasks(pbrpc::AccessControlList* destination,
                                         const pbrpc::AccessControlList& source,
                                         const std::string& owner_name) {
  CanonicalizeForOwner(destination, source, owner_name, true);
}

}  // namespace norvane
