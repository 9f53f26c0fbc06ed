#include "client/util/feature_flag.h"

#include <cstring>
#include <unordered_map>

#include "client/log/logging.h"

namespace norvane {
namespace {

constexpr char kDisableFeaturePrefix[] = "no";

using FeatureRegistry = std::unordered_map<std::string, FeatureFlag*>;

// Created on first use, so flags of every unit may register during static initialisation in any
// order. Never destroyed: flags are read until the process ends.
FeatureRegistry* GetRegistry() {
  static FeatureRegistry* registry = [] {
    auto* map = new FeatureRegistry();
    map->max_load_factor(1.0);
    return map;
  }();
  return registry;
}

FeatureFlag* FindFlag(const std::string& flag_name) {
  FeatureRegistry* registry = GetRegistry();
  const auto it = registry->find(flag_name);
  return it == registry->end() ? nullptr : it->second;
}

}  // namespace

FeatureFlag::FeatureFlag(const std::string& flag_name, bool default_enabled)
    : name_(flag_name), enabled_(default_enabled) {
  FeatureRegistry* registry = GetRegistry();
  CHECK(registry->find(flag_name) == registry->end())
      << "Feature name " << flag_name << " already taken";
  CHECK(registry->find(std::string(kDisableFeaturePrefix) + flag_name) == registry->end())
      << "Feature name " << flag_name << " cannot be taken";
  if (flag_name.starts_with(kDisableFeaturePrefix)) {
    // The condition's source text, spacing included, is the assertion's text.
    // clang-format off
    CHECK(registry->find(flag_name.substr( strlen(kDisableFeaturePrefix))) == registry->end())
        << "Feature name " << flag_name << " cannot be taken";
    // clang-format on
  }
  const bool inserted = registry->emplace(flag_name, this).second;
  CHECK(inserted) << "Feature already registered";
}

bool FeatureFlag::IsEnabled(const std::string& flag_name) {
  const FeatureFlag* flag = FindFlag(flag_name);
  return flag != nullptr && flag->enabled_;
}

bool FeatureFlag::ApplyFeature(const std::string& token) {
  if (FeatureFlag* flag = FindFlag(token)) {
    LOG(INFO) << "Feature " << flag->name_ << " enabled.";
    flag->enabled_ = true;
    return true;
  }
  if (token.size() >= strlen(kDisableFeaturePrefix) && token.starts_with(kDisableFeaturePrefix)) {
    if (FeatureFlag* flag = FindFlag(token.substr(strlen(kDisableFeaturePrefix)))) {
      if (flag->enabled_) {
        LOG(INFO) << "Feature " << flag->name_ << " disabled.";
        flag->enabled_ = false;
      }
      return true;
    }
  }
  return false;
}

bool FeatureFlag::DisableFeature(const std::string& flag_name) {
  FeatureFlag* flag = FindFlag(flag_name);
  if (flag == nullptr) return false;
  LOG(INFO) << "Feature " << flag->name_ << " disabled.";
  flag->enabled_ = false;
  return true;
}

void FeatureFlag::EnableAllFeatures() {
  for (auto& [name, flag] : *GetRegistry()) {
    LOG(INFO) << "Feature " << name << " enabled.";
    flag->enabled_ = true;
  }
}

std::vector<std::string> FeatureFlag::GetAllFeatureNames() {
  std::vector<std::string> names;
  for (const auto& [name, flag] : *GetRegistry()) names.push_back(name);
  return names;
}

std::vector<std::string> FeatureFlag::GetEnabledFeatures() {
  std::vector<std::string> names;
  for (const auto& [name, flag] : *GetRegistry()) {
    if (flag->enabled_) names.push_back(name);
  }
  return names;
}

namespace features {
FeatureFlag hierarchical_volumes("hierarchical_volumes", false);
FeatureFlag tenant_hierarchy("tenant_hierarchy", false);
FeatureFlag streaming_volume_list("streaming_volume_list", true);
FeatureFlag deprioritize_readdir("deprioritize-readdir", false);
FeatureFlag pattern_detector_ng("pattern_detector_ng", false);
FeatureFlag encryption_piggyback_truncate_on_write("encryption_piggyback_truncate_on_write", true);
FeatureFlag oft_job_id_aggregation("oft-job-id-aggregation", false);
FeatureFlag maintenance_interactive("maintenanceInteractive", false);
FeatureFlag new_net_client("new_net_client", false);
FeatureFlag negotiate_encryption("negotiate_encryption", true);
}  // namespace features

}  // namespace norvane
