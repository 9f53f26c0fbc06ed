// The NFSv4 ACL extended attribute "system.nfs4_acl": the XDR encoding of an array of NFSv4
// access control entries (nfsace4). All integers are unsigned 32-bit big-endian: the count of
// entries, then per entry the type (0 allowed, 1 denied), the flag word, the access mask, the
// length L of the principal and L principal bytes padded with zero bytes to a multiple of 4.
// Flag and mask words pass between the value and `pbrpc::AccessControlList` unchanged.
//
// The values come from NFS clients: decoding never reads past the value's bytes and refuses
// values that are short, truncated or of an unknown entry type.
//
// Thread safety: free functions over their arguments.

#ifndef NORVANE_ACLS_NFS4_ACL_XATTR_H_
#define NORVANE_ACLS_NFS4_ACL_XATTR_H_

#include <cstddef>
#include <cstdint>

namespace norvane {

namespace pbrpc {
class AccessControlList;
}  // namespace pbrpc

// Decodes `size` bytes of `data` and appends the entries to `acl` (callers pass an empty ACL).
// A principal ends at its first zero byte; OWNER@, GROUP@ and EVERYONE@ get their GROUP flag
// normalized. False for a malformed value (or a null `acl`); the entries decoded before the
// failure stay appended, and callers discard the whole ACL. Bytes after the last entry are
// ignored.
bool ParseNfs4AclXattr(const char* data, int32_t size, pbrpc::AccessControlList* acl);

// `*size` = the length of the encoding of `acl`; false (and 0) for a null `acl`. Principals
// count up to their first zero byte.
bool GetNfs4AclXattrSize(const pbrpc::AccessControlList* acl, size_t* size);

// `*buffer` = a new array (the caller releases it with delete[]) holding the encoding of `acl`,
// `*size` its length. Entries with an empty principal are left out. A null `acl` gives no buffer
// (null) and size 0.
void EncodeNfs4AclXattr(char** buffer, const pbrpc::AccessControlList* acl, size_t* size);

}  // namespace norvane

#endif  // NORVANE_ACLS_NFS4_ACL_XATTR_H_
