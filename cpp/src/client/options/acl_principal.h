// The length limit of user and group names that the user mapping accepts as ACL principals,
// set by the configuration constant "check-acl-principal-max-length" (0: no limit).
//
// Thread-safety: reads the constant; safe from any thread.

#ifndef NORVANE_OPTIONS_ACL_PRINCIPAL_H_
#define NORVANE_OPTIONS_ACL_PRINCIPAL_H_

#include <string>

namespace norvane {

// True when the limit is 0 or `name` is not longer than the limit, in bytes.
bool IsAclPrincipalLengthAllowed(const std::string& name);

}  // namespace norvane

#endif  // NORVANE_OPTIONS_ACL_PRINCIPAL_H_
