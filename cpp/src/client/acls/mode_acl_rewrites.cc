#include "client/acls/mode_acl_rewrites.h"

#include <sys/stat.h>

#include <vector>

#include "client/acls/acl_model.h"
#include "metadata/GlobalTypes.pb.h"

namespace norvane {

namespace {

using Acl = pbrpc::AccessControlList;
using Entry = Acl::AccessControlEntry;

constexpr uint32_t kDirectoryModePermissions = 0x1200FF;
constexpr uint32_t kFileModePermissions = 0x1200BF;

bool IsDirectoryMode(int32_t mode) {
  return (mode & S_IFMT) == S_IFDIR;
}

// The working state that both rebuilding operations share.
struct ModeAclState {
  explicit ModeAclState(uint32_t non_mode) : non_mode_bits(non_mode) {}

  // An ALLOW entry without INHERIT_ONLY (`permissions` may differ from the entry's own).
  void AddAllowEntry(const Entry& entry, uint32_t permissions) {
    const std::string& principal = entry.principal();
    if (principal == kAclOwnerPrincipal) {
      owner_allow |= permissions & non_mode_bits;
    } else if (principal == kAclGroupPrincipal) {
      groups_union |= permissions;
      group_allow |= permissions & non_mode_bits;
    } else if (principal == kAclEveryonePrincipal) {
      other_allow |= permissions & non_mode_bits;
    } else if (IsPassThroughPrincipal(principal)) {
      pass_through.push_back(entry);
    } else {
      no_named_entries = false;
      Entry kept = entry;
      kept.set_permissions(static_cast<int32_t>(permissions));
      if ((entry.flags() & kAclGroupFlag) != 0) {
        groups_union |= permissions;
        groups.push_back(std::move(kept));
      } else {
        users_union |= permissions;
        users.push_back(std::move(kept));
      }
    }
  }

  // Writes the entries of the state to `acl`: the specials (when `with_specials`), the named
  // users with the DENY entries they need, the named groups likewise.
  void Emit(bool with_specials, Acl* acl) const {
    if (with_specials) {
      const uint32_t refused = (groups_union | users_union | group_allow | other_allow) &
                               ~owner_allow & ~kAclBasePermissions;
      if (refused != 0) AppendWithoutFlags(acl, kAclOwnerPrincipal, true, refused);
      AppendWithoutFlags(acl, kAclOwnerPrincipal, false, owner_allow);
    }
    for (const Entry& user : users) {
      const uint32_t refused = (groups_union | group_allow | other_allow) &
                               ~EntryPermissions(user) & ~kAclBasePermissions;
      if (refused != 0) AppendWithoutFlags(acl, user.principal(), true, refused);
      *acl->add_entries() = user;
    }
    if (with_specials) {
      AppendAclEntry(acl, kAclGroupPrincipal, false, kAclGroupFlag, group_allow);
    }
    for (const Entry& group : groups) *acl->add_entries() = group;
    if (with_specials) {
      const uint32_t refused = other_allow & ~group_allow & ~kAclBasePermissions;
      if (refused != 0) AppendAclEntry(acl, kAclGroupPrincipal, true, kAclGroupFlag, refused);
    }
    for (const Entry& group : groups) {
      const uint32_t refused = other_allow & ~EntryPermissions(group) & ~kAclBasePermissions;
      if (refused != 0) AppendAclEntry(acl, group.principal(), true, kAclGroupFlag, refused);
    }
  }

  void AppendRest(Acl* acl) const {
    for (const Entry& entry : pass_through) *acl->add_entries() = entry;
    for (const Entry& entry : inherit_only) *acl->add_entries() = entry;
  }

  static void AppendWithoutFlags(Acl* acl, const std::string& principal, bool deny,
                                 uint32_t permissions) {
    Entry* entry = acl->add_entries();
    entry->set_principal(principal);
    entry->set_type(deny ? Acl::DENY : Acl::ALLOW);
    entry->set_permissions(static_cast<int32_t>(permissions));
  }

  uint32_t owner_allow = kAclOwnerBasePermissions;
  uint32_t group_allow = kAclBasePermissions;
  uint32_t other_allow = kAclBasePermissions;
  uint32_t users_union = 0;
  uint32_t groups_union = 0;
  uint32_t non_mode_bits;
  bool no_named_entries = true;
  std::vector<Entry> users;
  std::vector<Entry> groups;
  std::vector<Entry> pass_through;
  std::vector<Entry> inherit_only;
};

}  // namespace

void RemoveSpecialAllowEntries(pbrpc::AccessControlList* acl) {
  auto* entries = acl->mutable_entries();
  int kept = 0;
  for (int i = 0; i < entries->size(); ++i) {
    const Entry& entry = entries->Get(i);
    if (!IsDenyEntry(entry) && IsSpecialPrincipal(entry.principal())) continue;
    if (kept != i) entries->SwapElements(kept, i);
    ++kept;
  }
  entries->DeleteSubrange(kept, entries->size() - kept);
}

void ApplyModeToAcl(int32_t mode, pbrpc::AccessControlList* acl) {
  const bool is_directory = IsDirectoryMode(mode);
  ModeAclState state(~(is_directory ? kDirectoryModePermissions : kFileModePermissions));
  const auto bits = static_cast<uint32_t>(mode);
  auto allow = [is_directory](uint32_t perms) -> uint32_t {
    return (perms & 7u) == 0 ? 0 : PosixPermsToAclMask(perms, is_directory) | kAclBasePermissions;
  };
  state.owner_allow |= allow(bits >> 6);
  state.group_allow |= allow(bits >> 3);
  state.other_allow |= allow(bits);
  for (const Entry& entry : acl->entries()) {
    if ((entry.flags() & kAclInheritOnly) != 0) {
      state.inherit_only.push_back(entry);
    } else if (!IsDenyEntry(entry)) {
      state.AddAllowEntry(entry, EntryPermissions(entry));
    }
  }
  acl->clear_entries();
  acl->clear_posix_access_mask();
  if (!state.no_named_entries) {
    acl->set_posix_access_mask(
        static_cast<int32_t>(state.users_union | state.groups_union | state.group_allow));
  }
  state.Emit(true, acl);
  AppendAclEntry(acl, kAclEveryonePrincipal, false, kAclGroupFlag, state.other_allow);
  state.AppendRest(acl);
}

void ExtractNamedAclEntries(pbrpc::AccessControlList* acl) {
  ModeAclState state(~kDirectoryModePermissions);
  const uint32_t mask = acl->has_posix_access_mask()
                            ? static_cast<uint32_t>(acl->posix_access_mask()) | kAclBasePermissions
                            : kAclAllPermissions;
  for (const Entry& entry : acl->entries()) {
    if (IsDenyEntry(entry)) continue;
    const std::string& principal = entry.principal();
    const uint32_t permissions = EntryPermissions(entry);
    const int32_t flags = entry.flags();
    if (!IsSpecialPrincipal(principal) && !IsPassThroughPrincipal(principal)) {
      if ((flags & ~kAclGroupFlag) == 0) {
        state.AddAllowEntry(entry, permissions & mask);
      } else if ((flags & kAclInheritOnly) != 0) {
        state.inherit_only.push_back(entry);
      } else if ((flags & ~(kAclNoPropagateInherit | kAclGroupFlag)) != 0) {
        Entry access = entry;
        access.set_flags(flags & kAclGroupFlag);
        state.AddAllowEntry(access, permissions & mask);
        Entry inherited = entry;
        inherited.set_flags(flags | kAclInheritOnly);
        state.inherit_only.push_back(std::move(inherited));
      }
    } else if (IsPassThroughPrincipal(principal)) {
      state.pass_through.push_back(entry);
    } else if (principal == kAclGroupPrincipal && (flags & kAclInheritOnly) == 0) {
      state.groups_union |= kAclBasePermissions;
      if ((permissions & kAclReadPermissions) == kAclReadPermissions) {
        state.groups_union |= kAclReadPermissions;
      }
      if ((permissions & kAclWritePermissions) == kAclWritePermissions) {
        state.groups_union |= kAclWritePermissions;
      }
      state.groups_union |= permissions & kAclExecutePermissions;
    }
  }
  acl->clear_entries();
  state.Emit(false, acl);
  state.AppendRest(acl);
}

void ApplyAclMaskToMode(struct stat* stat, const pbrpc::AccessControlList& acl) {
  if (!acl.has_posix_access_mask()) return;
  const uint32_t mask = static_cast<uint32_t>(acl.posix_access_mask()) | kAclBasePermissions;
  const uint32_t perms = AclMaskToPosixPerms(mask, S_ISDIR(stat->st_mode));
  stat->st_mode = (stat->st_mode & ~static_cast<mode_t>(S_IRWXG)) | static_cast<mode_t>(perms << 3);
}

}  // namespace norvane
