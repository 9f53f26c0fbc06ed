#include "client/options/global_constant_lookup.h"

#include <algorithm>

#include "client/base/global_constant.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

GlobalConstantSet::iterator FindInRegistry(const std::string& name) {
  GlobalConstantSet* constants = GetGlobalConstants();
  return std::find_if(constants->begin(), constants->end(),
                      [&name](const GlobalConstantInterface* c) { return c->GetName() == name; });
}

}  // namespace

GlobalConstantInterface* FindGlobalConstant(const std::string& name) {
  const auto constant = FindInRegistry(name);
  return constant == GetGlobalConstants()->end() ? nullptr : *constant;
}

bool SetGlobalConstantFromString(const std::string& name, const std::string& text) {
  GlobalConstantInterface* const constant = FindGlobalConstant(name);
  return constant != nullptr && constant->SetFromString(text);
}

std::string GetGlobalConstantDefaultValue(const std::string& name) {
  const auto constant = FindInRegistry(name);
  CHECK(constant != GetGlobalConstants()->end()) << name;
  return (*constant)->GetDefaultAsString();
}

}  // namespace norvane
