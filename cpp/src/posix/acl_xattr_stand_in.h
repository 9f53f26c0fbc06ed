// Stand-ins for the ACL conversions that the adapter's ACL attributes use, until the ACL
// conversion library exists; the names and signatures are the library's, so that it replaces
// this file without changes to its callers. What is here:
//   - the NFSv4 "system.nfs4_acl" value (XDR: count, then per entry type, flag, mask, principal
//     length and principal padded to 4 bytes), encoded and decoded in full;
//   - the copies of the access and the inherit-only entries;
//   - an ACL from mode bits with one ALLOW entry per principal (no DENY entries);
//   - canonical forms that copy the ACL unchanged.
// The POSIX ACL attribute values are not converted: their calls answer -EOPNOTSUPP.
//
// Thread safety: plain functions over their arguments.

#ifndef NORVANE_POSIX_ACL_XATTR_STAND_IN_H_
#define NORVANE_POSIX_ACL_XATTR_STAND_IN_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace norvane {

class CredentialsCache;

namespace pbrpc {
class AccessControlList;
}  // namespace pbrpc

// Appends the ALLOW entries of OWNER@, GROUP@ and EVERYONE@ that the mode's permission bits
// grant.
void CreateAclFromMode(int32_t mode, pbrpc::AccessControlList* acl);
// `*out` = `acl` (the stand-in keeps the order it is given).
void CanonicalizeAcl(const pbrpc::AccessControlList& acl, pbrpc::AccessControlList* out,
                     bool is_directory);
void CanonicalizeAclKeepingMasks(const pbrpc::AccessControlList& acl,
                                 pbrpc::AccessControlList* out, bool is_directory);
// The XDR size of the NFSv4 value; false when an entry cannot be encoded.
bool GetNfs4AclXattrSize(const pbrpc::AccessControlList& acl, size_t* size);
// The XDR value in a new array the caller releases with delete[]; null (and `*length` 0) when an
// entry cannot be encoded.
char* EncodeNfs4AclXattr(const pbrpc::AccessControlList& acl, size_t* length);
// Decodes an XDR value; false for a value that is short, truncated, or has an entry type other
// than allow (0) or deny (1). Never reads past `size` bytes.
bool ParseNfs4AclXattr(const char* value, size_t size, pbrpc::AccessControlList* acl);
// -EOPNOTSUPP: POSIX ACL values are not converted yet.
int GetPosixAclXattrSize(const pbrpc::AccessControlList& acl, int32_t part,
                         CredentialsCache* cache, const std::string& volume_name);
int ConvertAclToPosixXattr(const pbrpc::AccessControlList& acl, int32_t part, char* buffer,
                           size_t size, bool is_directory, CredentialsCache* cache,
                           const std::string& description, const std::string& volume_name);
int ParsePosixAccessAclXattr(pbrpc::AccessControlList* acl, const char* value, size_t size,
                             bool is_directory, CredentialsCache* cache);
int ParsePosixDefaultAclXattr(pbrpc::AccessControlList* acl, const char* value, size_t size,
                              bool is_directory, CredentialsCache* cache);
// Appends the entries of `source` that carry none of FILE_INHERIT, DIR_INHERIT, INHERIT_ONLY.
void CopyAccessEntries(pbrpc::AccessControlList* acl, const pbrpc::AccessControlList& source);
// Appends the entries of `source` that carry INHERIT_ONLY.
void CopyInheritOnlyEntries(pbrpc::AccessControlList* acl, const pbrpc::AccessControlList& source);

}  // namespace norvane

#endif  // NORVANE_POSIX_ACL_XATTR_STAND_IN_H_
