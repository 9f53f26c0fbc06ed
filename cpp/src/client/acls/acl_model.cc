#include "client/acls/acl_model.h"

#include "metadata/GlobalTypes.pb.h"

namespace norvane {

namespace {

using Acl = pbrpc::AccessControlList;

constexpr int32_t kFileTypeMask = 0xF000;
constexpr int32_t kDirectoryType = 0x4000;

uint32_t AllowMask(uint32_t perms, bool is_directory) {
  return PosixPermsToAclMask(perms, is_directory) | kAclBasePermissions;
}

}  // namespace

uint32_t PosixPermsToAclMask(uint32_t perms, bool is_directory) {
  uint32_t mask = 0;
  if ((perms & 4) != 0) mask |= kAclReadPermissions;
  if ((perms & 2) != 0) {
    mask |= is_directory ? kAclDirectoryWritePermissions : kAclWritePermissions;
  }
  if ((perms & 1) != 0) mask |= kAclExecutePermissions;
  return mask;
}

uint32_t AclMaskToPosixPerms(uint32_t mask, bool is_directory) {
  uint32_t perms = 0;
  if ((mask & kAclReadPermissions) == kAclReadPermissions) perms |= 4;
  const uint32_t write = is_directory ? kAclDirectoryWritePermissions : kAclWritePermissions;
  if ((mask & write) == write) perms |= 2;
  if ((mask & kAclExecutePermissions) != 0) perms |= 1;
  return perms;
}

void CreateAclFromMode(int32_t mode, pbrpc::AccessControlList* acl) {
  const bool is_directory = (mode & kFileTypeMask) == kDirectoryType;
  const auto bits = static_cast<uint32_t>(mode);
  const uint32_t u = AllowMask(bits >> 6, is_directory);
  const uint32_t g = AllowMask(bits >> 3, is_directory);
  const uint32_t o = AllowMask(bits, is_directory);
  if ((u | g | o) != u) AppendAclEntry(acl, kAclOwnerPrincipal, true, 0, (g | o) & ~u);
  AppendAclEntry(acl, kAclOwnerPrincipal, false, 0, u | kAclOwnerOnlyPermissions);
  AppendAclEntry(acl, kAclGroupPrincipal, false, kAclGroupFlag, g);
  if ((g | o) != g) AppendAclEntry(acl, kAclGroupPrincipal, true, kAclGroupFlag, o & ~g);
  AppendAclEntry(acl, kAclEveryonePrincipal, false, kAclGroupFlag, o);
}

bool IsAclXattrName(std::string_view name) {
  return name == kNfs4AclXattrName || name == kPosixAclAccessXattrName ||
         name == kPosixAclDefaultXattrName;
}

void NormalizePrincipalGroupFlag(pbrpc::AccessControlList_AccessControlEntry* entry) {
  const std::string& principal = entry->principal();
  if (principal == kAclOwnerPrincipal) {
    if ((entry->flags() & kAclGroupFlag) != 0) entry->set_flags(entry->flags() & ~kAclGroupFlag);
  } else if (principal == kAclGroupPrincipal || principal == kAclEveryonePrincipal) {
    if ((entry->flags() & kAclGroupFlag) == 0) entry->set_flags(entry->flags() | kAclGroupFlag);
  }
}

bool IsPassThroughPrincipal(std::string_view principal) {
  constexpr std::string_view kEveryone = kAclEveryonePrincipal;
  return principal.size() > kEveryone.size() && principal.substr(0, kEveryone.size()) == kEveryone;
}

bool IsSpecialPrincipal(std::string_view principal) {
  return principal == kAclOwnerPrincipal || principal == kAclGroupPrincipal ||
         principal == kAclEveryonePrincipal;
}

void AppendAclEntry(pbrpc::AccessControlList* acl, std::string_view principal, bool deny,
                    int32_t flags, uint32_t permissions) {
  Acl::AccessControlEntry* entry = acl->add_entries();
  entry->set_principal(principal.data(), principal.size());
  entry->set_type(deny ? Acl::DENY : Acl::ALLOW);
  entry->set_flags(flags);
  entry->set_permissions(static_cast<int32_t>(permissions));
}

uint32_t EntryPermissions(const pbrpc::AccessControlList_AccessControlEntry& entry) {
  return static_cast<uint32_t>(entry.permissions());
}

bool IsDenyEntry(const pbrpc::AccessControlList_AccessControlEntry& entry) {
  return entry.type() == Acl::DENY;
}

}  // namespace norvane
