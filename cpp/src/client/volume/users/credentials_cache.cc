#include "client/volume/users/credentials_cache.h"

#include <atomic>
#include <utility>

#include "client/log/logging.h"
#include "client/sync/concurrent_hashmap-inl.h"
#include "client/threads/trace.h"
#include "client/util/system_probes.h"
#include "client/volume/users/user_database.h"

namespace norvane {
namespace {

// The construction line is written for the first cache of the process only.
std::atomic<bool> cachingLogged{false};

int64_t CredentialStripes() {
  return std::min<int64_t>(20 * static_cast<int64_t>(GetNumberOfCpus()), 1024);
}

}  // namespace

CredentialsCache::~CredentialsCache() = default;

pbrpc::UserCredentials CredentialsCache::Lookup(const CallerIdentity& caller) {
  return pbrpc::UserCredentials();
}

void CredentialsCache::UpdateSecurityConfiguration(
    const pbrpc::VolumeSecurityConfiguration& configuration) {
  WriterMutexLock lock(&mutex_);
  security_configuration_ = configuration;
}

bool CredentialsCache::RefuseUnknownUnmutexed() const {
  return !security_configuration_.has_user_and_group_mapping_policy() ||
         security_configuration_.user_and_group_mapping_policy() ==
             pbrpc::VolumeSecurityConfiguration::DENY_UNKNOWN;
}

CredentialsCacheUnix::CredentialsCacheUnix(bool caching_enabled)
    : caching_enabled_(caching_enabled),
      credentials_(CredentialStripes()),
      last_flush_s_(GetClock()->GetSystemCoarseTimeS()) {
  uid_by_name_.max_load_factor(1.0);
  gid_by_name_.max_load_factor(1.0);
  name_by_uid_.max_load_factor(1.0);
  name_by_gid_.max_load_factor(1.0);
  if (!cachingLogged.exchange(true)) {
    LOG(INFO) << "Caching of uid/gid to user/group name mappings is "
              << (caching_enabled ? "enabled" : "disabled");
  }
}

CredentialsCacheUnix::~CredentialsCacheUnix() = default;

pbrpc::UserCredentials CredentialsCacheUnix::Lookup(const CallerIdentity& caller) {
  TraceScope trace("CredentialsCacheUnix::Lookup::begin", "CredentialsCacheUnix::Lookup::end");
  const int64_t now_ns = GetClock()->SteadyCoarseNowNs();
  pbrpc::UserCredentials result;
  if (LookupCachedEntry(caller.uid, caller.gid, now_ns, &result)) return result;

  std::vector<uint32_t> gids;
  caller.supplementary_groups(&gids);
  std::vector<std::string> names;
  names.reserve(gids.size() + 1);
  names.push_back(GIDToGroupname(caller.gid, false));
  for (uint32_t gid : gids) names.push_back(GIDToGroupname(gid, false));
  CreateEntry(caller.uid, caller.gid, names, now_ns, &result);
  return result;
}

bool CredentialsCacheUnix::LookupCachedEntry(uint32_t uid, uint32_t gid, int64_t now_ns,
                                             pbrpc::UserCredentials* out) {
  if (!caching_enabled_) return false;
  CachedCredentials cached;
  if (!credentials_.Get(uid, &cached)) return false;
  if (cached.created.time_since_epoch().count() + kCredentialsLifetimeNs < now_ns ||
      cached.gid != gid) {
    return false;
  }
  *out = cached.credentials;
  return true;
}

void CredentialsCacheUnix::CreateEntry(uint32_t uid, uint32_t gid,
                                       const std::vector<std::string>& group_names, int64_t now_ns,
                                       pbrpc::UserCredentials* out) {
  {
    ReaderMutexLock lock(&mutex_);
    out->set_username(UIDToUsername(uid, RefuseUnknownUnmutexed()));
  }
  for (const std::string& name : group_names) out->add_groups(name);
  if (!caching_enabled_) return;
  const pbrpc::UserCredentials copy = *out;
  credentials_.CreateAndOrUpdate(uid, [&](CachedCredentials* entry, bool created) {
    entry->credentials = copy;
    entry->gid = gid;
    entry->created = Clock::steady_coarse_clock::time_point(std::chrono::nanoseconds(now_ns));
  });
}

void CredentialsCacheUnix::ClearNameCachesUnmutexed(int64_t now_s) {
  uid_by_name_.clear();
  gid_by_name_.clear();
  name_by_uid_.clear();
  name_by_gid_.clear();
  last_flush_s_ = now_s;
}

uint32_t CredentialsCacheUnix::GetIdForName(const std::string& name,
                                            std::unordered_map<std::string, uint32_t>* map,
                                            uint32_t (*resolve)(const std::string&)) {
  const int64_t now_s = GetClock()->GetSystemCoarseTimeS();
  {
    ReaderMutexLock lock(&mutex_);
    auto it = map->find(name);
    if (it != map->end() && last_flush_s_ + kNameMapsLifetimeS >= now_s) return it->second;
  }
  WriterMutexLock lock(&mutex_);
  if (last_flush_s_ + kNameMapsLifetimeS >= now_s) {
    auto it = map->find(name);
    if (it != map->end()) return it->second;
  } else {
    ClearNameCachesUnmutexed(now_s);
  }
  const uint32_t id = resolve(name);
  if (caching_enabled_) (*map)[name] = id;
  return id;
}

std::string CredentialsCacheUnix::GetNameForId(uint32_t id,
                                               std::unordered_map<uint32_t, std::string>* map,
                                               std::string (*resolve)(uint32_t, bool)) {
  WriterMutexLock lock(&mutex_);
  auto it = map->find(id);
  if (it != map->end()) return it->second;
  std::string name = resolve(id, RefuseUnknownUnmutexed());
  if (caching_enabled_) (*map)[id] = name;
  return name;
}

uint32_t CredentialsCacheUnix::GetUidForName(const std::string& name) {
  return GetIdForName(name, &uid_by_name_, &UsernameToUID);
}

uint32_t CredentialsCacheUnix::GetGidForName(const std::string& name) {
  return GetIdForName(name, &gid_by_name_, &GroupnameToGID);
}

std::string CredentialsCacheUnix::GetNameForUid(uint32_t uid) {
  return GetNameForId(uid, &name_by_uid_, &UIDToUsername);
}

std::string CredentialsCacheUnix::GetNameForGid(uint32_t gid) {
  return GetNameForId(gid, &name_by_gid_, &GIDToGroupname);
}

std::unique_ptr<CredentialsCache> CreateCredentialsCache(bool caching_enabled) {
  return std::make_unique<CredentialsCacheUnix>(caching_enabled);
}

}  // namespace norvane
