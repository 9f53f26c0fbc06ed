// Checks for the tests of a folder's configuration constants and metrics: that each is registered
// under its name, with its default or its description. A constant or metric registers only when
// the test program links its object file: a test names one of them first to be sure.

#ifndef NORVANE_TESTING_REGISTRY_CHECKS_H_
#define NORVANE_TESTING_REGISTRY_CHECKS_H_

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/global_constant.h"
#include "client/metrics/metric_registry.h"
#include "client/options/global_constant_lookup.h"

namespace norvane::testing {

// The registered constant named exactly `name`, or null.
using ::norvane::FindGlobalConstant;

// Each (name, default as text): the constant is registered with that default and holds it.
inline void ExpectConstantDefaults(const std::vector<std::pair<std::string, std::string>>& keys) {
  for (const auto& [name, value] : keys) {
    GlobalConstantInterface* constant = FindGlobalConstant(name);
    if (constant == nullptr) {
      ADD_FAILURE() << name << " is not registered";
      continue;
    }
    EXPECT_EQ(constant->GetDefaultAsString(), value) << name;
    EXPECT_TRUE(constant->IsDefault()) << name;
  }
}

// Each (name, description): the metric is registered with that description.
inline void ExpectMetricDescriptions(
    const std::vector<std::pair<std::string, std::string>>& metrics) {
  const MetricSnapshot registered = MetricRegistry::GetInstance()->GetMetrics();
  for (const auto& [name, description] : metrics) {
    auto it = registered.find(name);
    if (it == registered.end()) {
      ADD_FAILURE() << name << " is not registered";
      continue;
    }
    EXPECT_EQ(it->second->description(), description) << name;
  }
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_REGISTRY_CHECKS_H_
