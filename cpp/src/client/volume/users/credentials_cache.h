// CredentialsCache: the four translations between user and group ids and names that requests
// and attribute conversions need over and over, and the UserCredentials (user name and group
// names) that a request carries for a local caller. CredentialsCacheUnix answers them from the
// system user database (client/volume/users/user_database.h) and keeps the answers for a short
// time: built credentials for 300 s of the coarse monotonic clock, the four name maps until a
// name-to-id look-up finds them more than 30 s of coarse wall-clock time old.
//
// Each volume's inode operations own one cache, kept up to date with the volume's security
// configuration; the mapping policy decides whether ids without an entry are refused (EPERM) or
// named by their number. Until a configuration arrives they are refused.
//
// Thread-safety: every operation may be called from any thread. `mutex_` (reader-writer) guards
// the configuration and the name maps; the built credentials sit in a lock-striped map. The two
// never nest. Database look-ups of the id-to-name and name-to-id calls run under the writer lock.

#ifndef NORVANE_VOLUME_USERS_CREDENTIALS_CACHE_H_
#define NORVANE_VOLUME_USERS_CREDENTIALS_CACHE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/base/clock.h"
#include "client/sync/concurrent_hashmap.h"
#include "client/sync/mutex.h"
#include "pbrpc/RPC.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"

namespace norvane {

class CredentialsCache {
 public:
  // The caller of an operation: uid, primary gid, and a callable that appends the caller's
  // supplementary gids.
  struct CallerIdentity {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::function<void(std::vector<uint32_t>*)> supplementary_groups;
  };

  CredentialsCache() = default;
  virtual ~CredentialsCache();
  CredentialsCache(const CredentialsCache&) = delete;
  CredentialsCache& operator=(const CredentialsCache&) = delete;

  // The credentials of a request made by `caller`: the user name and the names of the primary
  // and the supplementary groups, in that order. Empty in this base.
  virtual pbrpc::UserCredentials Lookup(const CallerIdentity& caller);
  // Never fail for a name without an entry: kUnmappableId or the number the name spells.
  virtual uint32_t GetUidForName(const std::string& name) = 0;
  virtual uint32_t GetGidForName(const std::string& name) = 0;
  // Throw PosixErrorException EPERM for an id without an entry when the policy refuses it.
  virtual std::string GetNameForUid(uint32_t uid) = 0;
  virtual std::string GetNameForGid(uint32_t gid) = 0;

  // Replaces the security configuration (its mapping policy decides about unknown ids).
  void UpdateSecurityConfiguration(const pbrpc::VolumeSecurityConfiguration& configuration);

 protected:
  // Whether ids without an entry are refused: the policy is unset or DENY_UNKNOWN.
  bool RefuseUnknownUnmutexed() const REQUIRES_SHARED(mutex_);

  mutable ReaderWriterMutex mutex_;
  pbrpc::VolumeSecurityConfiguration security_configuration_ GUARDED_BY(mutex_);
};

class CredentialsCacheUnix : public CredentialsCache {
 public:
  // Built credentials are reused for this long.
  static constexpr int64_t kCredentialsLifetimeNs = 300000000000;
  // The name maps are emptied once they are older than this.
  static constexpr int64_t kNameMapsLifetimeS = 30;

  explicit CredentialsCacheUnix(bool caching_enabled);
  ~CredentialsCacheUnix() override;

  // Throws what the database look-ups throw, and std::bad_function_call without a
  // supplementary-groups callable; nothing is stored then.
  pbrpc::UserCredentials Lookup(const CallerIdentity& caller) override;
  uint32_t GetUidForName(const std::string& name) override;
  uint32_t GetGidForName(const std::string& name) override;
  std::string GetNameForUid(uint32_t uid) override;
  std::string GetNameForGid(uint32_t gid) override;

 private:
  struct CachedCredentials {
    pbrpc::UserCredentials credentials;
    uint32_t gid = 0;
    Clock::steady_coarse_clock::time_point created;
  };

  bool LookupCachedEntry(uint32_t uid, uint32_t gid, int64_t now_ns, pbrpc::UserCredentials* out);
  void CreateEntry(uint32_t uid, uint32_t gid, const std::vector<std::string>& group_names,
                   int64_t now_ns, pbrpc::UserCredentials* out);
  void ClearNameCachesUnmutexed(int64_t now_s) REQUIRES(mutex_);
  // GetUidForName and GetGidForName over `map` and `resolve`.
  uint32_t GetIdForName(const std::string& name, std::unordered_map<std::string, uint32_t>* map,
                        uint32_t (*resolve)(const std::string&));
  // GetNameForUid and GetNameForGid over `map` and `resolve`.
  std::string GetNameForId(uint32_t id, std::unordered_map<uint32_t, std::string>* map,
                           std::string (*resolve)(uint32_t, bool));

  const bool caching_enabled_;
  ConcurrentHashmap<uint32_t, CachedCredentials> credentials_;
  int64_t last_flush_s_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, uint32_t> uid_by_name_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, uint32_t> gid_by_name_ GUARDED_BY(mutex_);
  std::unordered_map<uint32_t, std::string> name_by_uid_ GUARDED_BY(mutex_);
  std::unordered_map<uint32_t, std::string> name_by_gid_ GUARDED_BY(mutex_);
};

// A new CredentialsCacheUnix.
std::unique_ptr<CredentialsCache> CreateCredentialsCache(bool caching_enabled);

}  // namespace norvane

#endif  // NORVANE_VOLUME_USERS_CREDENTIALS_CACHE_H_
