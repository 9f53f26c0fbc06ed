// The one client-library instance of the NFS-Ganesha process: the POSIX low-level adapter with
// its options, buffer pool and logging set-up, built by the first export, joined by later exports
// that name exactly the same registry targets, and torn down by the last export's release. Also
// the start and stop of the high-availability helpers (fsal/nfs_ha_hooks.cc): the HA lease
// service of the configured virtual IP and the manager of registry-assigned addresses.
//
// Thread safety: creation, joining and release are serialised by one process-wide mutex. The
// bridge reads the published instance and its adapter without the mutex: an instance is
// published only once it is complete, and torn down only by the last release, after which no
// bridge call may still run.

#ifndef NORVANE_FSAL_FSAL_ADAPTER_INSTANCE_H_
#define NORVANE_FSAL_FSAL_ADAPTER_INSTANCE_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

namespace norvane {

class FuseOptions;
class LowlevelAdapter;
class Mutex;
class ScopedRdmaBufferPool;
struct ClientParts;

namespace pbrpc {
class IoPolicy;
}  // namespace pbrpc

// The crash handler of the process (process/crash/client/client_crash_handler.h).
class ClientCrashHandler;

struct FsalAdapterInstance {
  FsalAdapterInstance();
  ~FsalAdapterInstance();
  FsalAdapterInstance(const FsalAdapterInstance&) = delete;
  FsalAdapterInstance& operator=(const FsalAdapterInstance&) = delete;

  std::unique_ptr<LowlevelAdapter> adapter;
  // The options of the export that built the instance; later exports compare their registry
  // targets with these.
  std::unique_ptr<FuseOptions> options;
  // Made with the instance; goes last, after the adapter.
  std::unique_ptr<ClientCrashHandler> crash_handler;
  std::atomic<int32_t> reference_count{0};
  // direct_io ENABLE_ALWAYS when the first export configured HA; else null.
  std::unique_ptr<pbrpc::IoPolicy> io_policy_override;
  std::unique_ptr<ScopedRdmaBufferPool> buffer_pool;
};

// The published instance, or null. Read without a lock by the bridge.
FsalAdapterInstance* GetFsalAdapterInstance();

// Joins the instance (same registry targets, in the same order) or builds it from `options`,
// then looks the export path (the options' mount point) up. 0 with one more reference, or the
// negated errno of the lookup without one (an export whose directory does not resolve fails). Throws NorvaneException "Invalid Argument" for
// other registry targets or a cache size below 80 MiB, and what the start of the client throws;
// a throw leaves no instance behind that was not there before, and the count unchanged.
int create_adapter_instance(std::unique_ptr<FuseOptions> options, const char* ha_virtual_ip,
                            bool multi_tenant, bool ha_configured);

// Drops one reference; the last one stops and destroys the instance.
void release_adapter_instance();

// The one process-wide mutex of the instance and its count; it also guards the virtual-IP
// manager and its count.
Mutex& GetFsalAdapterMutex();

}  // namespace norvane

extern "C" {

// Parses `command_line` (words separated by single blanks; the first is the program name) into
// client options and creates or joins the instance. 0, or a negated errno: -22 for a refused
// configuration, -14 for any other failure (both logged through the host's logger).
int create_fsal_adapter(const char* command_line, const char* ha_virtual_ip, bool multi_tenant,
                        bool ha_configured);
void release_fsal_adapter(void);

// The high-availability helpers, called from export creation and release only.
// start_nfs_ha creates and starts the HA lease service of `virtual_ip` unless one runs already
// ("Only one high-availability IP can be configured"); true when this call started it.
// stop_nfs_ha shuts the service down (removing its address) and deletes it, if there is one.
// start_vip_manager counts one reference of the virtual-IP manager and, for the first, creates
// and starts it (blocking until the registry answered its lease stream); true when this call
// created it. release_vip_manager drops one reference; the last deletes the manager, which
// withdraws its addresses and tells the registry before the call returns.
bool start_nfs_ha(const char* virtual_ip, const char* interface_name, uint32_t subnet_mask,
                  uint32_t lease_period_ms, uint32_t renew_period_ms,
                  const char* ip_activated_command);
void stop_nfs_ha(void);
bool start_vip_manager(void);
void release_vip_manager(void);
// The HA lease service lost its lease: the client gives up every byte-range lock it holds, so
// that the gateway taking the address over can acquire them.
void nfs_ha_deactivation_callback(void);

}  // extern "C"

#endif  // NORVANE_FSAL_FSAL_ADAPTER_INSTANCE_H_
