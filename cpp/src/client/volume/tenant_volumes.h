// TenantVolumes: one tenant's list of volumes as the client resolves names against it. The list
// comes from the tenant's VolumeListSubscription (streamed or polled); every update rebuilds the
// list under display names (a '/' in a name becomes '.' unless "hierarchical_volumes" is on),
// indexed by display name and by UUID. The UUID index keeps volumes that left the list, so that a
// UUID still resolves. Also keeps the tenant's aggregated statfs answer for "mount_statfs_ttl_s"
// seconds.
//
// Thread safety: internal synchronization. `list_lock_` guards the three collections; it is taken
// inside the subscription's lock (updates arrive with it held) and is held while the update
// callback runs. The statfs mutex is never held across a registry request.

#ifndef NORVANE_VOLUME_TENANT_VOLUMES_H_
#define NORVANE_VOLUME_TENANT_VOLUMES_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/sync/mutex.h"
#include "client/volume/subscriptions/volume_list_subscription.h"
#include "client/volume/subscriptions/volume_mapping_table.h"
#include "registry/DIRVOLUMES.pb.h"

namespace norvane {

namespace dir {
class VolumeRegistry;
}  // namespace dir

class CounterMetric;

// "/client/volume_list/stat_volume_calls": every statVolume request, of the client's tenants and
// of its volumes.
extern CounterMetric clientVolumeListStatVolumeCalls;

// The name under which a volume is listed and resolved.
std::string VolumeDisplayName(const std::string& name);

class TenantVolumes {
 public:
  using UpdateCallback = std::function<void(const std::vector<dir::VolumeNameMapping>& mappings)>;

  // `registry` (not owned) outlives the object. `mounted_volume_name` is the configured volume
  // (empty in multi-volume mode). `callback` may be empty.
  TenantVolumes(dir::VolumeRegistry* registry, const std::string& client_uuid, std::string tenant,
                bool no_volume_list, std::string mounted_volume_name, bool polling,
                UpdateCallback callback);
  // Ends the subscription's stream at the registry.
  virtual ~TenantVolumes();
  TenantVolumes(const TenantVolumes&) = delete;
  TenantVolumes& operator=(const TenantVolumes&) = delete;

  // Registers for list updates (delivering the current list at once) and starts the stream;
  // nothing with no-volume-list.
  void Start();

  // The mapping of a display name or a UUID, as received. Throws PosixErrorException ENOENT "No
  // such volume <name>" when neither index has it, and what refreshing the list throws.
  virtual dir::VolumeNameMapping ResolveVolume(const std::string& name_or_uuid);
  virtual std::string GetTenantName();
  // The current list under display names; empty with no-volume-list.
  std::vector<dir::VolumeNameMapping> GetVolumeMappings();
  // Rebuilds the list from a subscription update. Throws NorvaneException "Several volumes are
  // accessible with name ..." when the mounted volume's name is taken twice (the list then holds
  // what was added before).
  void HandleVolumeListUpdate(const VolumeMappingTable& mappings) EXCLUDES(list_lock_);
  // Adds one mapping unless its display name is listed.
  void AddVolumeMappingIfAbsent(const dir::VolumeNameMapping& mapping) EXCLUDES(list_lock_);
  bool IsVolumeListExpired();
  // The next lookup fetches the list again (polling).
  void InvalidateVolumeList();
  // The tenant's statfs over all its volumes, cached for "mount_statfs_ttl_s" seconds. Throws
  // PosixErrorException EIO when the registry's first record has no positive block size, and
  // what the registry request throws (the cached answer is then kept).
  dir::StatVolumeResponse_StatRecord GetVolumeStats() EXCLUDES(statfs_mutex_);

 private:
  void AddVolumeMappingUnmutexed(const dir::VolumeNameMapping& mapping) REQUIRES(list_lock_);
  dir::StatVolumeResponse FetchVolumeStats();

  dir::VolumeRegistry* const registry_;
  const bool no_volume_list_;
  const std::string mounted_volume_name_;
  const std::string client_uuid_;
  const std::string tenant_;
  ReaderWriterMutex list_lock_;
  std::vector<dir::VolumeNameMapping> mappings_ GUARDED_BY(list_lock_);
  std::unordered_map<std::string, dir::VolumeNameMapping> uuid_index_ GUARDED_BY(list_lock_);
  std::unordered_map<std::string, dir::VolumeNameMapping> name_index_ GUARDED_BY(list_lock_);
  std::atomic<int64_t> last_update_s_{0};
  const UpdateCallback callback_;
  VolumeListSubscription subscription_;
  Mutex statfs_mutex_;
  dir::StatVolumeResponse_StatRecord cached_statfs_ GUARDED_BY(statfs_mutex_);
  int64_t statfs_time_s_ GUARDED_BY(statfs_mutex_) = 0;
};

}  // namespace norvane

#endif  // NORVANE_VOLUME_TENANT_VOLUMES_H_
