#include "client/options/acl_principal.h"

#include "client/base/global_constant.h"

namespace norvane {
namespace {

GlobalConstant<unsigned long> aclPrincipalMaxLength(  // NOLINT(runtime/int): the constant's type
    "check-acl-principal-max-length", 0, "Maximum ACL principal length that is allowed", 0,
    std::numeric_limits<unsigned long>::max());

}  // namespace

bool IsAclPrincipalLengthAllowed(const std::string& name) {
  const unsigned long limit = aclPrincipalMaxLength.Get();  // NOLINT(runtime/int)
  return limit == 0 || name.size() <= limit;
}

}  // namespace norvane
