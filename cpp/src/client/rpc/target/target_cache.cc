/*
 * Keeps the resolver's answers in one map, behind one mutex that also guards the registry text.
 * Lookup and GetUncachedTargets go through LookupUnmutexed, which sets the accessed flag;
 * GetTargetsToRefresh reads and clears that flag to choose between resolving again, keeping and
 * dropping, and Store brings the new answers in. The status page is told of the cache by
 * SetRegistryAddresses and loses it in the destructor.
 */
#include "client/rpc/target/target_cache.h"

#include "client/base/clock.h"
#include "client/rpc/target/resolver_statuspage.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

constexpr char kRegistryTarget[] = "registry:";

}  // namespace

ResolveTargetResult ConvertResolveTargetResult(int32_t stored_value) {
  switch (stored_value) {
    case 0:
      return ResolveTargetResult::RESOLVED;
    case 1:
      return ResolveTargetResult::NO_ENTITY;
  }
  CHECK(false) << stored_value;
  // Not reached, as the failed check ends the process; it gives the function a value on this path.
  return ResolveTargetResult::NO_ENTITY;
}

TargetCache::TargetCache() = default;

TargetCache::~TargetCache() {
  GetResolverStatuspage()->ClearTargetCache(this);
}

TargetCacheEntry* TargetCache::LookupUnmutexed(const std::string& target) {
  auto it = entries_.find(target);
  if (it == entries_.end()) {
    return nullptr;
  }
  it->second.accessed = true;
  return &it->second;
}

bool TargetCache::Lookup(const std::string& target, Resolution* resolution) {
  MutexLock lock(&mutex_);
  const TargetCacheEntry* entry = LookupUnmutexed(target);
  if (entry == nullptr) {
    return false;
  }
  resolution->first = entry->endpoints;
  resolution->second = entry->result;
  return true;
}

void TargetCache::Store(const std::string& target, ResolveTargetResult result,
                        const std::vector<ServiceEndpoint>& endpoints) {
  MutexLock lock(&mutex_);
  if (target == kRegistryTarget) {
    registry_resolution_ = "resolved to " + IpPortsToString(endpoints, ",");
  }
  auto it = entries_.find(target);
  if (it == entries_.end()) {
    // A new entry starts as accessed, so the first pass of its kind returns it even if nobody
    // looks it up before.
    entries_.emplace(target, TargetCacheEntry{target, endpoints, result, true});
    return;
  }
  TargetCacheEntry& entry = it->second;
  if (entry.endpoints.empty() && !endpoints.empty()) {
    LOG(INFO) << "Resolver: resolved address for previously unresolvable target " << target << ": "
              << IpPortsToString(endpoints, ",");
  }
  entry.endpoints = endpoints;
  entry.result = result;
}

void TargetCache::Remove(const std::string& target) {
  MutexLock lock(&mutex_);
  entries_.erase(target);
}

std::vector<std::string> TargetCache::GetTargetsToRefresh(bool negative) {
  MutexLock lock(&mutex_);
  std::vector<std::string> targets;
  for (auto it = entries_.begin(); it != entries_.end();) {
    TargetCacheEntry& entry = it->second;
    // Skips entries of the other kind: in a negative pass, those that have endpoints.
    if (entry.endpoints.empty() != negative) {
      ++it;
    } else if (entry.accessed) {
      // A negative entry stored and not used again is returned by the first negative pass, which
      // clears its flag, and erased by the second.
      targets.push_back(entry.target);
      entry.accessed = false;
      ++it;
    } else if (negative) {
      // Erasing gives the next iterator; incrementing the erased one would be invalid.
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return targets;
}

void TargetCache::GetUncachedTargets(const std::vector<std::string>& targets,
                                     std::vector<std::string>* not_cached) {
  CHECK(not_cached != nullptr);
  CHECK(not_cached->empty());
  MutexLock lock(&mutex_);
  for (const std::string& target : targets) {
    // The lookup is also made for its side effect, the accessed flag.
    if (LookupUnmutexed(target) == nullptr) {
      not_cached->push_back(target);
    }
  }
}

void TargetCache::SetRefreshTime(bool negative) {
  const int64_t now_ns = GetClock()->SteadyCoarseNowNs();
  MutexLock lock(&mutex_);
  (negative ? last_negative_refresh_ns_ : last_positive_refresh_ns_).store(now_ns);
}

void TargetCache::SetRegistryAddresses(const std::string& addresses) {
  {
    MutexLock lock(&mutex_);
    registry_resolution_ = "set to " + addresses;
  }
  // Called after the block has released the lock, so that `mutex_` stays the innermost one.
  GetResolverStatuspage()->SetTargetCache(this);
}

std::string TargetCache::GetRegistryResolution() {
  MutexLock lock(&mutex_);
  return registry_resolution_;
}

std::unordered_map<std::string, TargetCacheEntry> TargetCache::CopyEntries() {
  MutexLock lock(&mutex_);
  return entries_;
}

}  // namespace norvane
