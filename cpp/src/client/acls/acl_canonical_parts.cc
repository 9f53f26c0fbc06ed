#include "client/acls/acl_canonical_parts.h"

namespace norvane {

void AppendGroupClassDenies(pbrpc::AccessControlList* destination, int32_t group_flags,
                            uint32_t group_deny, const AclGroupDenies& named_denies) {
  if (group_deny != 0) {
    AppendAclEntry(destination, kAclGroupPrincipal, true, group_flags, group_deny);
  }
  for (const auto& [name, deny] : named_denies) {
    if (deny != 0) AppendAclEntry(destination, *name, true, group_flags, deny);
  }
}

}  // namespace norvane
