// A canonical form of an NFSv4-style ACL that knows the user name of the file owner: an entry
// naming the owner counts for OWNER@ as well, and in the stored-mask form the owner's entries of
// the access part are written under the owner's name. Inheritable entries are routed by their
// flags alone (there is no is_directory): a default part that grants more than the base
// permissions is always written. Denies of EVERYONE@ take their bits out of every allow mask.
//
// Thread safety: free functions over their arguments.

#ifndef NORVANE_ACLS_OWNER_AWARE_CANONICALIZER_H_
#define NORVANE_ACLS_OWNER_AWARE_CANONICALIZER_H_

#include <string>

namespace norvane {

namespace pbrpc {
class AccessControlList;
}  // namespace pbrpc

// Appends the owner-aware canonical form of `source` to `destination` (callers pass an empty
// one) and sets its POSIX masks to the computed masks of the parts with named users or groups;
// a default mask of `source` replaces the computed one.
void CanonicalizeAclForOwner(pbrpc::AccessControlList* destination,
                             const pbrpc::AccessControlList& source, const std::string& owner_name);

// The same with the POSIX masks stored in `source` applied; `destination`'s masks are not set.
void CanonicalizeAclForOwnerKeepingMasks(pbrpc::AccessControlList* destination,
                                         const pbrpc::AccessControlList& source,
                                         const std::string& owner_name);

}  // namespace norvane

#endif  // NORVANE_ACLS_OWNER_AWARE_CANONICALIZER_H_
