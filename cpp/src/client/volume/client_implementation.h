// ClientImplementation: the client object of the client library. A POSIX adapter creates exactly
// one per process, calls Start once before any file-system operation, RegisterService (the NFS
// module) once it runs, Shutdown when it stops, and destroys the object last.
//
// The client owns what is not per volume: the registry stubs (on "registry-client:" for the
// service types CLIENT 20 and NFS_PROXY 22, on "registry:" for every other type), the partitions
// of the inode space, the embedded HTTP status server with the client's pages, the client UUID,
// the registration as a service and, when the process provides them, the metric pusher and the
// crash handler's facts. It does not own the Options record, the RPC channel factory or the
// crash handler, which outlive it.
//
// Thread safety: construction, Start, RegisterService, Shutdown and destruction run on the
// adapter's thread, one after the other. Timer callbacks (the log flush) run on timer threads,
// the HTTP server answers on its own thread. Shutdown may be called concurrently: only the first
// call acts. The minimal metadata-service revision is atomic because other threads read it.

#ifndef NORVANE_VOLUME_CLIENT_IMPLEMENTATION_H_
#define NORVANE_VOLUME_CLIENT_IMPLEMENTATION_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/monitoring/jemalloc_status_page.h"
#include "client/options/global_constant_status_page.h"
#include "client/http/http_server.h"
#include "client/status/nfs_status_page.h"
#include "client/status/status_server.h"
#include "client/sync/mutex.h"
#include "client/volume/effective_volume_access.h"
#include "client/volume/multi_volume_address_translator.h"
#include "client/volume/users/users_status_page.h"
#include "client/volume/volume_factories.h"

namespace norvane {

class HttpLandingPage;
class MultiVolumeOperations;
class OpenFileTableStatusPage;
class Options;
class PrefetchIgnoreList;
class RegisteredTimer;
class StatusServerPage;
class TenantVolumes;
class VolumeHandle;
struct ResolvedPath;

namespace rpc {
class RpcChannelFactory;
}  // namespace rpc

namespace dir {
class DirectoryServiceRegistry;
class StatVolumeResponse_StatRecord;
class VolumeNameMapping;
class VolumeRegistry;
}  // namespace dir

// The crash handler as the client sees it: the facts it puts into crash reports, and its
// minidump page. Implemented by the process's crash handling; the client may run without one.
class ClientCrashHandler {
 public:
  virtual ~ClientCrashHandler() = default;
  // The status server whose pages go into crash reports, or null.
  virtual void SetStatusServer(StatusServer* status_server) = 0;
  virtual void SetHostname(const std::string& hostname) = 0;
  virtual void SetClientUuid(const std::string& client_uuid) = 0;
  virtual void SetMountPoint(const std::string& mount_point) = 0;
  virtual void SetClusterUuid(const std::string& cluster_uuid) = 0;
  virtual void SetMinidumpUploadEnabled(bool enabled) = 0;
  // The process-wide on-demand minidump page (made on the first call), or null.
  virtual StatusServerPage* GetMinidumpPage(const std::string& client_uuid) = 0;
};

// Told when the mount is established, when shutdown begins, and released when the client goes.
class MountNotifier {
 public:
  virtual ~MountNotifier() = default;
  virtual void NotifyMounted() = 0;
  virtual void NotifyShutdown() = 0;
  virtual void Release() = 0;
};

// The periodic push of all metrics to the metrics service.
class ClientMetricPusher {
 public:
  virtual ~ClientMetricPusher() = default;
  // Schedules the first push (after 3000 ms).
  virtual void Start() = 0;
  // Cancels the timer and waits for a push in flight.
  virtual void Stop() = 0;
};

// What the process plugs into the client; each part may be absent.
struct ClientParts {
  // Not owned; outlives the client.
  ClientCrashHandler* crash_handler = nullptr;
  std::unique_ptr<MountNotifier> mount_notifier;
  // Makes the metric pusher in Start (with the client UUID and the channel factory); when empty,
  // the client makes the pusher of client/monitoring/metric_pusher.h on "registry-client:".
  std::function<std::unique_ptr<ClientMetricPusher>(const std::string& client_uuid,
                                                    rpc::RpcChannelFactory* factory)>
      make_metric_pusher;
  // The HTTP server's seams and limits.
  HttpServerOptions http_server_options;
  // What every opened volume is started with.
  VolumeFactories volume_factories;
};

// A volume reference with an access context ("context@volume").
struct ParsedVolumeName {
  std::string volume_name;
  // "@" and the context; empty without one.
  std::string access_context;
};

class ClientImplementation {
 public:
  // The idle sweep's period, and how long a volume must be unused before the sweep closes it.
  static constexpr int64_t kCloseUnusedVolumesIntervalMs = 3600000;
  static constexpr int64_t kVolumeIdleTimeMs = 3600000;
  // The partition of the multi-volume root.
  static constexpr char kMultiVolumeName[] = "::MULTI-VOLUME::";

  // REQUIRES: `factory` and `options` (validated) outlive the client. Throws what reading the
  // tenant domain from the client certificate throws.
  ClientImplementation(rpc::RpcChannelFactory* factory, Options* options, int32_t service_type,
                       ClientParts parts = {});
  // Logs "Not all volumes were closed." when volumes are still open. Shutdown must have run.
  virtual ~ClientImplementation();
  ClientImplementation(const ClientImplementation&) = delete;
  ClientImplementation& operator=(const ClientImplementation&) = delete;

  // Starts the pages, the HTTP server, the metric push and the time synchronisation. Not
  // transactional: a throw leaves the steps done so far for Shutdown to undo. Throws
  // NorvaneException "Port <port> already in use." and what the first time synchronisation
  // throws.
  virtual void Start();
  // Deregisters, stops every open volume, drops the tenants' volume lists, stops the pages, the
  // HTTP server and the metric push. Only the first call acts; a failed deregistration is logged.
  virtual void Shutdown() EXCLUDES(volume_tenant_mutex_, tenant_map_mutex_);

  // ---- Volumes. A volume is named by its name, its UUID or (with access contexts enabled)
  // "context@name"; handles handed out stay valid while the volume is open (until the idle sweep
  // closed it or Shutdown ran). Failures of the registry reach the caller as the RPC layer's
  // exceptions; an unknown name is PosixErrorException ENOENT "No such volume <name>".

  // The operations of the volume GetVolume finds; null when it finds none.
  virtual std::shared_ptr<InodeOperations> GetInodeOperations(const std::string& volume,
                                                              bool refresh, bool open_if_missing,
                                                              int64_t snapshot_version,
                                                              std::string* tenant, bool* opened);
  // Resolves a global inode number into `access` (operations, file id, snapshot version); true
  // when this call opened the volume. Throws PosixErrorException ESTALE for a number this client
  // never handed out.
  virtual bool ResolveInode(global_ino_t inode, bool refresh, bool open_if_missing,
                            EffectiveVolumeAccess* access);
  // The tenant's list under display names.
  virtual std::vector<dir::VolumeNameMapping> GetTenantVolumeMappings(const std::string& tenant);
  // The open volume of a reference, opened when missing and `open_if_missing` (a UUID that the
  // list lacks is opened through the registry either way); null when not open and not to be
  // opened. `tenant` (may be null) may be replaced by the configured tenant domain; `opened`
  // (may be null) tells whether this call opened it.
  virtual VolumeHandle* GetVolume(const std::string& volume, bool refresh, bool open_if_missing,
                                  int64_t snapshot_version, std::string* tenant, bool* opened);
  // Opens a volume the registry knows by UUID (ENOENT "no such volume" when it does not).
  virtual VolumeHandle* OpenVolumeByUuid(const std::string& volume_uuid, int64_t snapshot_version);
  // The tenant's list, made and started on first use (owned by the client).
  virtual TenantVolumes* GetOrCreateTenantVolumes(const std::string& tenant, bool poll)
      EXCLUDES(tenant_map_mutex_);
  // Opens (or finds) the volume of `mapping` under the exclusive open-volume lock. A volume whose
  // start throws is not kept.
  virtual VolumeHandle* OpenVolume(const std::string& volume_name,
                                   const dir::VolumeNameMapping& mapping, int64_t snapshot_version);
  // The idle sweep: closes volumes unused for more than an hour that agree; re-arms its timer.
  virtual void CloseUnusedVolumes();
  // Releases the byte-range locks of every open file of every open volume (the gateway gave up
  // its highly available service address).
  void TryReleaseAllLocks();
  // Writes back the data of every open file of every open volume and then releases the file's
  // byte-range locks: all files at once, each within the calling thread's deadline (the removal
  // of the gateway's last export, whose unlocks and closes of the files follow). Returns when
  // every file is done; failures are logged.
  void SettleOpenFiles();

  // "context@name" into its parts. Throws NorvaneException for "#" in a reference with "@" and
  // for more than one "@".
  ParsedVolumeName ParseVolumeNameWithAccessContext(const std::string& volume);
  VolumeHandle* LookupVolumeHandle(const dir::VolumeNameMapping& mapping, bool open_if_missing,
                                   int64_t snapshot_version, bool* opened);
  // A mapping naming the volume by its UUID only, after the registry confirmed it exists.
  dir::VolumeNameMapping MakeVolumeMappingForUuid(const std::string& volume_uuid);
  std::string ResolveVolumeUuid(const std::string& tenant, const std::string& volume);
  std::string ResolveVolumeName(const std::string& tenant, const std::string& volume);
  void EnsureVolumeOpen(const std::string& volume_uuid);
  // The tenant domain of a volume, asked once from the registry and kept.
  std::string GetVolumeTenant(const std::string& volume_uuid) EXCLUDES(volume_tenant_mutex_);
  // The tenant's statfs over all its volumes (cached).
  dir::StatVolumeResponse_StatRecord StatVolume(const std::string& tenant);
  bool IsTenantVolumeListExpired(const std::string& tenant);
  // The path of a file of an open volume for the open-file-table page; empty when the volume is
  // not open or has no operations.
  ResolvedPath ResolvePathname(const std::string& volume_uuid, int64_t snapshot_version,
                               file_id_t file_id);
  // The number of open volumes.
  size_t open_volume_count();

  // True when the client is registered afterwards and the registry reported a minimal
  // metadata-service revision above 0. Only service types 20 and 22 register. Never throws a
  // NorvaneException. `address` (may be null) is announced as the NFS address with `port`.
  bool RegisterService(const char* address, int32_t port);
  // Set-up with the registry and, when the revision allows, registration; throws the
  // NorvaneException of a failed call.
  void RegisterAsService(const char* address, int32_t port);
  // Withdraws the registration; throws the NorvaneException of a failed call.
  void DeregisterService();

  // Hangs the client's status server into `parent` as one page. At most once.
  void RegisterStatusServerAsChild(StatusServer* parent, const std::string& uri,
                                   const std::string& title);

  // The process-wide pages, in registration order (pages this build lacks are left out).
  static std::vector<StatusServerPage*> GetGlobalStatusPages();
  static void RegisterGlobalStatusPages(StatusServer* status_server);
  static void UnregisterGlobalStatusPages(StatusServer* status_server);

  const std::string& client_uuid() const { return client_uuid_; }
  int32_t service_type() const { return service_type_; }
  bool is_multi_volume() const { return multi_volume_; }
  // The feature "hierarchical_volumes": the multi-volume root exists.
  static bool AreHierarchicalVolumesEnabled();
  bool HasTenantDomain() const { return has_tenant_domain_; }
  const std::string& registry_target() const { return registry_target_; }
  MultiVolumeAddressTranslator* address_translator() { return &address_translator_; }
  StatusServer* status_server() { return &status_server_; }
  HttpServer* http_server() { return &http_server_; }
  dir::VolumeRegistry* volume_registry() { return volume_registry_.get(); }
  bool IsRegistered() const { return registered_.load(); }
  int64_t minimal_metadata_revision() const { return minimal_metadata_revision_.load(); }
  bool access_contexts_enabled() const { return access_contexts_enabled_; }
  const std::string& impersonation_user() const { return impersonation_user_; }
  const std::string& impersonation_group() const { return impersonation_group_; }
  const std::string& tenant_domain() const { return tenant_domain_; }
  // Null when "ignore_for_file_prefetch" names no application.
  PrefetchIgnoreList* prefetch_ignore_list() const { return prefetch_ignore_list_; }

 private:
  bool RegistersAsService() const;
  void ApplyResourceLimits();
  void RegisterLandingPages();
  // Registers `page` (nothing when null) in the client's status server until Shutdown.
  void RegisterPage(StatusServerPage* page);
  void PeriodicLogFlush();
  // The registry's constant overrides of a set-up answer, each logged.
  void ApplyGlobalConstantOverrides(
      const std::vector<std::pair<std::string, std::string>>& overrides);

  std::atomic<bool> shutdown_{false};
  Options* const options_;
  const bool multi_volume_;
  const int32_t service_type_;
  const std::string registry_target_;
  MultiVolumeAddressTranslator address_translator_;
  bool has_tenant_domain_ = false;
  std::string tenant_domain_;
  bool access_contexts_enabled_ = false;
  std::string impersonation_user_;
  std::string impersonation_group_;
  // Held by Shutdown for its whole run.
  Mutex volume_tenant_mutex_;
  rpc::RpcChannelFactory* const factory_;
  std::unique_ptr<dir::VolumeRegistry> volume_registry_;
  std::unique_ptr<ClientMetricPusher> metric_pusher_;
  HttpServer http_server_;
  GlobalConstantStatusPage constants_page_;
  NfsStatusPage nfs_page_;
  std::string client_uuid_;
  std::unique_ptr<dir::DirectoryServiceRegistry> service_client_;
  std::atomic<bool> registered_{false};
  std::shared_ptr<RegisteredTimer> log_flush_timer_;
  StatusServer* parent_status_server_ = nullptr;
  std::unique_ptr<StatusServerPage> nested_status_server_page_;
  StatusServer status_server_;
  std::vector<StatusServerPage*> registered_pages_;
  std::unique_ptr<HttpLandingPage> landing_page_;
  std::unique_ptr<HttpLandingPage> internal_landing_page_;
  ClientCrashHandler* const crash_handler_;
  StatusServerPage* minidump_page_ = nullptr;
  UsersStatusPage users_page_;
  JemallocStatusPage jemalloc_page_;
  std::unique_ptr<MountNotifier> mount_notifier_;
  // The process's open-file table while the client runs; null when the options leave it out.
  std::unique_ptr<OpenFileTableStatusPage> open_file_table_;
  std::function<std::unique_ptr<ClientMetricPusher>(const std::string&, rpc::RpcChannelFactory*)>
      make_metric_pusher_;
  std::atomic<int64_t> minimal_metadata_revision_{0};

  // ---- Volumes.
  // Closes every open volume, pass after pass, until none is left.
  void CloseAllVolumes() EXCLUDES(open_volumes_lock_);
  void PublishMountedVolumesUnmutexed() REQUIRES(open_volumes_lock_);
  // The multi-volume root: made (with its partition, before any volume's) when
  // "hierarchical_volumes" is on, subscribed to its volume list at start, its list ended at
  // shutdown. Each does nothing without the root.
  void CreateMultiVolumeRoot();
  void SubscribeMultiVolumeRoot();
  void StopMultiVolumeRoot();

  const VolumeFactories volume_factories_;
  // The multi-volume root's operations; null unless the root exists.
  std::shared_ptr<MultiVolumeOperations> multi_volume_root_;
  // Not owned; null when the process has none.
  PrefetchIgnoreList* prefetch_ignore_list_ = nullptr;
  // The list of "ignore_for_file_prefetch" that prefetch_ignore_list_ points to, when not empty.
  std::unique_ptr<PrefetchIgnoreList> owned_prefetch_ignore_list_;
  ReaderWriterMutex open_volumes_lock_;
  // The table holds one reference of each open volume.
  std::unordered_map<std::string, std::shared_ptr<VolumeHandle>> open_volumes_
      GUARDED_BY(open_volumes_lock_);
  std::unordered_set<std::string> open_volume_uuids_ GUARDED_BY(open_volumes_lock_);
  // The registry's tenant domain of each volume asked for.
  std::unordered_map<std::string, std::string> volume_tenants_ GUARDED_BY(volume_tenant_mutex_);
  std::shared_ptr<RegisteredTimer> close_timer_;
  Mutex tenant_map_mutex_;
  // Entries stay until Shutdown.
  std::unordered_map<std::string, std::unique_ptr<TenantVolumes>> tenant_map_
      GUARDED_BY(tenant_map_mutex_);
};

}  // namespace norvane

#endif  // NORVANE_VOLUME_CLIENT_IMPLEMENTATION_H_
