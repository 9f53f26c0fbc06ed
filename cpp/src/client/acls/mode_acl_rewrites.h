// Operations that relate an ACL to POSIX mode bits: dropping the ALLOW entries of the special
// principals, rebuilding the access part from a new mode while keeping the named entries,
// reducing an ACL to its named entries limited by its POSIX mask, and showing the POSIX mask in
// the group bits of a mode.
//
// Thread safety: free functions over their arguments.

#ifndef NORVANE_ACLS_MODE_ACL_REWRITES_H_
#define NORVANE_ACLS_MODE_ACL_REWRITES_H_

#include <cstdint>

struct stat;

namespace norvane {

namespace pbrpc {
class AccessControlList;
}  // namespace pbrpc

// Removes every ALLOW entry of exactly "OWNER@", "GROUP@" or "EVERYONE@"; the other entries keep
// their order, the masks stay.
void RemoveSpecialAllowEntries(pbrpc::AccessControlList* acl);

// Replaces the access part of `acl` by one derived from `mode` (st_mode form) and from the
// permissions of `acl` that mode bits cannot express; named ALLOW entries stay, DENY entries of
// the access part go, and `posix_access_mask` becomes the group class's union when a named entry
// stays (else it is cleared). Inherit-only entries follow unchanged.
void ApplyModeToAcl(int32_t mode, pbrpc::AccessControlList* acl);

// Replaces `acl` by its named ALLOW entries limited by its POSIX access mask, followed by its
// pass-through and inherit-only entries. The masks stay.
void ExtractNamedAclEntries(pbrpc::AccessControlList* acl);

// When `acl` has `posix_access_mask`, replaces the group bits of `stat->st_mode` by that mask
// read as POSIX bits; otherwise leaves the stat unchanged.
void ApplyAclMaskToMode(struct stat* stat, const pbrpc::AccessControlList& acl);

}  // namespace norvane

#endif  // NORVANE_ACLS_MODE_ACL_REWRITES_H_
