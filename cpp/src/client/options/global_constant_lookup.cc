#include "client/options/global_constant_lookup.h"

#include <algorithm>

#include "client/base/global_constant.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

GlobalConstantSet::iterator FindGlobalConstant(const std::string& name) {
  GlobalConstantSet* constants = GetGlobalConstants();
  return std::find_if(constants->begin(), constants->end(),
                      [&name](const GlobalConstantInterface* c) { return c->GetName() == name; });
}

}  // namespace

bool SetGlobalConstantFromString(const std::string& name, const std::string& text) {
  const auto constant = FindGlobalConstant(name);
  if (constant == GetGlobalConstants()->end()) return false;
  return (*constant)->SetFromString(text);
}

std::string GetGlobalConstantDefaultValue(const std::string& name) {
  const auto constant = FindGlobalConstant(name);
  CHECK(constant != GetGlobalConstants()->end()) << name;
  return (*constant)->GetDefaultAsString();
}

}  // namespace norvane
