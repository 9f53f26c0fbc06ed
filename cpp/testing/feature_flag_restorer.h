// Puts every feature flag back into the state it had when the restorer was made, so that a test
// may switch flags freely.
//
// Thread-safety: flags are not synchronised; use it on the test's thread while no other thread
// reads the flags it changes.

#ifndef NORVANE_TESTING_FEATURE_FLAG_RESTORER_H_
#define NORVANE_TESTING_FEATURE_FLAG_RESTORER_H_

#include <algorithm>
#include <string>
#include <vector>

#include "client/util/feature_flag.h"

namespace norvane::testing {

class FeatureFlagRestorer {
 public:
  FeatureFlagRestorer() : enabled_(FeatureFlag::GetEnabledFeatures()) {}
  ~FeatureFlagRestorer() {
    for (const std::string& name : FeatureFlag::GetAllFeatureNames()) {
      if (std::find(enabled_.begin(), enabled_.end(), name) != enabled_.end()) {
        FeatureFlag::ApplyFeature(name);
      } else {
        FeatureFlag::DisableFeature(name);
      }
    }
  }
  FeatureFlagRestorer(const FeatureFlagRestorer&) = delete;
  FeatureFlagRestorer& operator=(const FeatureFlagRestorer&) = delete;

 private:
  std::vector<std::string> enabled_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_FEATURE_FLAG_RESTORER_H_
