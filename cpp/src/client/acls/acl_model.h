// The vocabulary that every ACL conversion shares: the permission groups of the NFSv4-style ACL
// kept for every file (`pbrpc::AccessControlList`), the special principals, the mapping between
// POSIX read/write/execute bits and NFSv4 permission masks, and the ACL that mode bits stand for.
//
// Entry types, flags and permission bits are those of the schema message; the permission values
// equal the NFSv4 access-mask bits, so masks pass between the NFSv4 form and the message as they
// are.
//
// Thread safety: free functions over their arguments, without state of their own.

#ifndef NORVANE_ACLS_ACL_MODEL_H_
#define NORVANE_ACLS_ACL_MODEL_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace norvane {

namespace pbrpc {
class AccessControlList;
class AccessControlList_AccessControlEntry;
}  // namespace pbrpc

// Granted to everybody, never denied: READ_ATTRIBUTES, READ_ACL, SYNCHRONIZE_FILE.
inline constexpr uint32_t kAclBasePermissions = 0x120080;
// Granted to the owner only: WRITE_ATTRIBUTES, WRITE_ACL, CHOWN.
inline constexpr uint32_t kAclOwnerOnlyPermissions = 0xC0100;
// What the owner always has: the two groups above together.
inline constexpr uint32_t kAclOwnerBasePermissions = 0x1E0180;
// The POSIX read bit: READ, READ_NAMED_ATTRS.
inline constexpr uint32_t kAclReadPermissions = 0x9;
// The POSIX write bit of a non-directory: WRITE, APPEND, WRITE_NAMED_ATTRS.
inline constexpr uint32_t kAclWritePermissions = 0x16;
// The POSIX write bit of a directory: the above plus DELETE_CHILD.
inline constexpr uint32_t kAclDirectoryWritePermissions = 0x56;
// The POSIX execute bit: EXECUTE.
inline constexpr uint32_t kAclExecutePermissions = 0x20;
// Every permission bit the message names.
inline constexpr uint32_t kAclAllPermissions = 0x1F01FF;

// Entry flags (values of `AccessControlList::AceFlags`).
inline constexpr int32_t kAclFileInherit = 1;
inline constexpr int32_t kAclDirInherit = 2;
inline constexpr int32_t kAclNoPropagateInherit = 4;
inline constexpr int32_t kAclInheritOnly = 8;
inline constexpr int32_t kAclGroupFlag = 64;
// FILE_INHERIT, DIR_INHERIT and INHERIT_ONLY: the flag word of every entry of a default part.
inline constexpr int32_t kAclInheritanceFlags = 11;

inline constexpr char kAclOwnerPrincipal[] = "OWNER@";
inline constexpr char kAclGroupPrincipal[] = "GROUP@";
inline constexpr char kAclEveryonePrincipal[] = "EVERYONE@";
inline constexpr char kAclAnonymousPrincipal[] = "EVERYONE@ANONYMOUS";

// The names of the three ACL attributes.
inline constexpr char kNfs4AclXattrName[] = "system.nfs4_acl";
inline constexpr char kPosixAclAccessXattrName[] = "system.posix_acl_access";
inline constexpr char kPosixAclDefaultXattrName[] = "system.posix_acl_default";

// For a three-bit POSIX permission value (4 read, 2 write, 1 execute): the union of the read,
// write (directory write when `is_directory`) and execute permissions its bits stand for. This
// is the deny mask of `perms`; its allow mask adds kAclBasePermissions.
uint32_t PosixPermsToAclMask(uint32_t perms, bool is_directory);

// The three-bit POSIX value that `mask` grants in full: read needs READ and READ_NAMED_ATTRS,
// write needs WRITE, APPEND and WRITE_NAMED_ATTRS (and DELETE_CHILD on a directory), execute
// needs EXECUTE. Other bits are ignored.
uint32_t AclMaskToPosixPerms(uint32_t mask, bool is_directory);

// Appends to `acl` the entries equivalent to the permission bits of `mode` (st_mode form; a
// directory when the file-type bits are 0x4000): OWNER@, GROUP@ and EVERYONE@ ALLOW entries, with
// DENY entries where a later class is granted what an earlier one is not. Every field is set on
// every entry. REQUIRES: `acl` has no entries.
void CreateAclFromMode(int32_t mode, pbrpc::AccessControlList* acl);

// True exactly for "system.nfs4_acl", "system.posix_acl_access" and "system.posix_acl_default".
bool IsAclXattrName(std::string_view name);

// OWNER@ entries lose the GROUP flag, GROUP@ and EVERYONE@ entries get it; the flags field
// becomes present whenever this changes it. Other principals keep their flags.
void NormalizePrincipalGroupFlag(pbrpc::AccessControlList_AccessControlEntry* entry);

// A principal that begins with "EVERYONE@" and is longer ("EVERYONE@ANONYMOUS"): kept out of the
// permission computations and passed through unchanged.
bool IsPassThroughPrincipal(std::string_view principal);

// One of "OWNER@", "GROUP@", "EVERYONE@".
bool IsSpecialPrincipal(std::string_view principal);

// Appends an entry with all four fields set.
void AppendAclEntry(pbrpc::AccessControlList* acl, std::string_view principal, bool deny,
                    int32_t flags, uint32_t permissions);

// The permissions of an entry as an unsigned mask.
uint32_t EntryPermissions(const pbrpc::AccessControlList_AccessControlEntry& entry);
// Whether an entry denies (anything but DENY allows, the message's default type included).
bool IsDenyEntry(const pbrpc::AccessControlList_AccessControlEntry& entry);

}  // namespace norvane

#endif  // NORVANE_ACLS_ACL_MODEL_H_
