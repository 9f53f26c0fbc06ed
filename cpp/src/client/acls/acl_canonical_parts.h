// What the two canonical forms of an ACL (acl_canonicalizer.h, owner_aware_canonicalizer.h)
// share: the allow/deny pair kept per principal while a part's entries are applied, the way the
// source's entries reach the parts with the pass-through principals set aside, the order of the
// group class's deny entries, and the order in which the parts are written. The permission
// arithmetic of each form stays with the form.
//
// Thread safety: free functions over their arguments.

#ifndef NORVANE_ACLS_ACL_CANONICAL_PARTS_H_
#define NORVANE_ACLS_ACL_CANONICAL_PARTS_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/acls/acl_model.h"
#include "metadata/GlobalTypes.pb.h"

namespace norvane {

// The permissions one principal of a part has been allowed and denied so far.
struct AclAllowDeny {
  uint32_t allow = kAclBasePermissions;
  uint32_t deny = 0;
};

// The named users (or groups) of one part, in byte-wise name order.
using AclNamedPrincipals = std::map<std::string, AclAllowDeny>;

// The deny entries of named groups, kept back until GROUP@'s deny entry is written.
using AclGroupDenies = std::vector<std::pair<const std::string*, uint32_t>>;

// Hands every entry of `source` to `route(entry)` in order, except those of pass-through
// principals (IsPassThroughPrincipal), which are returned in order instead.
template <typename Route>
std::vector<const pbrpc::AccessControlList::AccessControlEntry*> RouteAclEntries(
    const pbrpc::AccessControlList& source, Route&& route) {
  std::vector<const pbrpc::AccessControlList::AccessControlEntry*> pass_through;
  for (const auto& entry : source.entries()) {
    if (IsPassThroughPrincipal(entry.principal())) {
      pass_through.push_back(&entry);
    } else {
      route(entry);
    }
  }
  return pass_through;
}

// Appends the group class's deny entries after its allow entries: GROUP@'s (unless
// `group_deny` is 0), then each named group's that is not 0, in the order given. `group_flags`
// carries the GROUP flag.
void AppendGroupClassDenies(pbrpc::AccessControlList* destination, int32_t group_flags,
                            uint32_t group_deny, const AclGroupDenies& named_denies);

// Writes a canonical form in its order: `emit_access()`, the pass-through entries unchanged,
// then `emit_default()` when `with_default`.
template <typename EmitAccess, typename EmitDefault>
void WriteCanonicalParts(
    pbrpc::AccessControlList* destination,
    const std::vector<const pbrpc::AccessControlList::AccessControlEntry*>& pass_through,
    EmitAccess&& emit_access, bool with_default, EmitDefault&& emit_default) {
  emit_access();
  for (const auto* entry : pass_through) *destination->add_entries() = *entry;
  if (with_default) emit_default();
}

}  // namespace norvane

#endif  // NORVANE_ACLS_ACL_CANONICAL_PARTS_H_
