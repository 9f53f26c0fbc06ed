// The POSIX ACL extended attributes "system.posix_acl_access" and "system.posix_acl_default" in
// the Linux binary format, version 2 (little-endian: a 32-bit version, then 8-byte entries of a
// 16-bit tag, 16-bit perm and 32-bit id), converted to and from one part of the NFSv4-style ACL
// that the file system stores. The access attribute is the part without inheritance flags, the
// default attribute the part whose entries carry FILE_INHERIT | DIR_INHERIT | INHERIT_ONLY (11).
//
// User and group ids become names and back through the volume's `CredentialsCache`, whose errors
// pass through. The values decoded here come from clients: decoding checks sizes before reading,
// and refuses ids the cache cannot name.
//
// Thread safety: free functions over their arguments; the credentials cache is thread-safe.

#ifndef NORVANE_ACLS_POSIX_ACL_PARSER_H_
#define NORVANE_ACLS_POSIX_ACL_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace norvane {

class CredentialsCache;

namespace pbrpc {
class AccessControlList;
}  // namespace pbrpc

// The part selectors of ConvertAclToPosixXattr.
inline constexpr int32_t kPosixAclAccessPart = 0;
inline constexpr int32_t kPosixAclDefaultPart = 11;

// Decodes an access attribute value of `size` bytes and appends its NFSv4 entries (flags 0) to
// `acl`; the ACL_MASK entry, if any, becomes `posix_access_mask`. 0, or -EINVAL for a malformed
// value, an id the cache names "-1" or a missing ACL_USER_OBJ, ACL_GROUP_OBJ or ACL_OTHER, or
// -EOPNOTSUPP for a version other than 2. A value of 4 bytes adds nothing. On failure `acl` may
// hold part of the result: callers discard it.
int ParsePosixAccessAclXattr(pbrpc::AccessControlList* acl, const char* data, size_t size,
                             bool is_directory, CredentialsCache* credentials_cache);

// The same for the default attribute: entries with flags 11 (group-class entries 75) and the mask
// in `posix_default_mask`.
int ParsePosixDefaultAclXattr(pbrpc::AccessControlList* acl, const char* data, size_t size,
                              bool is_directory, CredentialsCache* credentials_cache);

// Writes the POSIX value of one part of `acl` (`part` 0 access, 11 default) into `buffer` and
// returns its length; with `buffer_size` 0 only the length. -ENODATA when the part has no
// entries or (access part) only the three entries that the mode bits hold; -EINVAL for an entry
// that cannot be converted or a part without ACL_USER_OBJ, ACL_GROUP_OBJ or ACL_OTHER; -ERANGE
// (logged, buffer untouched) when `buffer_size` is too small. `file_label` names the file in log
// messages; `principal_domain` is removed from user principals "name@<principal_domain>".
int ConvertAclToPosixXattr(const pbrpc::AccessControlList& acl, int32_t part, char* buffer,
                           size_t buffer_size, bool is_directory,
                           CredentialsCache* credentials_cache, const std::string& file_label,
                           const std::string& principal_domain);

// ConvertAclToPosixXattr without a buffer, for a directory, with an empty file label.
int GetPosixAclXattrSize(const pbrpc::AccessControlList& acl, int32_t part,
                         CredentialsCache* credentials_cache, const std::string& principal_domain);

// A copy of `acl` to which, when one of its entries is inheritable, each of OWNER@, GROUP@ and
// EVERYONE@ without an inheritable entry gets one: the merge of its access-part entries, with
// flags OR 11. A principal without access-part entries gets none.
pbrpc::AccessControlList CompleteDefaultAcl(const pbrpc::AccessControlList& acl);

// The uid of a user principal: the text before "@" when the text after the first "@" equals
// `principal_domain`, else the whole principal, looked up in the cache.
uint32_t ResolveUserPrincipal(const std::string& principal, CredentialsCache* credentials_cache,
                              const std::string& principal_domain);

}  // namespace norvane

#endif  // NORVANE_ACLS_POSIX_ACL_PARSER_H_
