// The canonical form of an NFSv4-style ACL, and the copies of its access and default parts.
//
// ACLs arrive in any NFSv4 order. The canonical form computes the access part (entries without
// inheritance flags) and the default part (flags FILE_INHERIT | DIR_INHERIT | INHERIT_ONLY)
// separately; within a part each principal gets one ALLOW entry with the permissions it ends up
// with and a DENY entry only where it must be refused what another class is granted, in the
// order owner, named users, owning group and named groups, everybody. The union of the allow
// masks of named users, GROUP@ and named groups is the POSIX mask of the part. This is the form
// that the POSIX conversions read (posix_acl_parser.h).
//
// Thread safety: free functions over their arguments.

#ifndef NORVANE_ACLS_ACL_CANONICALIZER_H_
#define NORVANE_ACLS_ACL_CANONICALIZER_H_

namespace norvane {

namespace pbrpc {
class AccessControlList;
}  // namespace pbrpc

// Replaces the entries of `destination` by the canonical form of `source` and sets its POSIX
// masks where a part has named users or groups. Only a directory (`is_directory`, from the
// file's stat) keeps a default part. Principals that begin with "EVERYONE@" and are longer pass
// through unchanged, after the access part. REQUIRES: `destination` is a fresh, empty ACL.
void CanonicalizeAcl(const pbrpc::AccessControlList& source, pbrpc::AccessControlList* destination,
                     bool is_directory);

// The same, but the POSIX masks stored in `source` are copied to `destination` and applied to
// the named entries and GROUP@; no mask is computed.
void CanonicalizeAclKeepingMasks(const pbrpc::AccessControlList& source,
                                 pbrpc::AccessControlList* destination, bool is_directory);

// Appends to `destination` every entry of `source` without FILE_INHERIT, DIR_INHERIT and
// INHERIT_ONLY, in order, and the access mask of `source` when it has one.
void CopyAccessEntries(pbrpc::AccessControlList* destination,
                       const pbrpc::AccessControlList& source);

// Appends to `destination` every entry of `source` that carries INHERIT_ONLY, in order, and the
// default mask of `source` when it has one.
void CopyInheritOnlyEntries(pbrpc::AccessControlList* destination,
                            const pbrpc::AccessControlList& source);

}  // namespace norvane

#endif  // NORVANE_ACLS_ACL_CANONICALIZER_H_
