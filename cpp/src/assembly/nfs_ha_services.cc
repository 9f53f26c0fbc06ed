// The high-availability helpers of the module: the one HA lease service of the process (started
// by the export that configures "ha_virtual_ip" and "ha_interface", stopped by the release of
// any export) and the one virtual-IP manager (counted per export, deleted with the last).

#include <memory>
#include <string>

#include "fsal/fsal_adapter_instance.h"
#include "fsal/nfs_operation_context.h"
#include "log/logging.h"
#include "posix/lowlevel_adapter.h"
#include "process/ha/leases/nfs_ha.h"
#include "process/ha/leases/vip_manager.h"
#include "sync/mutex.h"
#include "volume/client_implementation.h"

namespace norvane {
namespace {

// Read and written only by export creation and release, which the host serialises.
NfsHa* nfs_ha = nullptr;
// Each guarded by GetFsalAdapterMutex().
VipManager* vip_manager = nullptr;
int64_t vip_manager_reference_counter = 0;

LowlevelAdapter* Adapter() {
  FsalAdapterInstance* instance = GetFsalAdapterInstance();
  return instance != nullptr ? instance->adapter.get() : nullptr;
}

}  // namespace
}  // namespace norvane

extern "C" {

bool start_nfs_ha(const char* virtual_ip, const char* interface_name, uint32_t subnet_mask,
                  uint32_t lease_period_ms, uint32_t renew_period_ms,
                  const char* ip_activated_command) {
  using norvane::nfs_ha;
  if (nfs_ha != nullptr) {
    LOG(ERROR) << "Only one high-availability IP can be configured";
    return false;
  }
  norvane::LowlevelAdapter* adapter = norvane::Adapter();
  if (adapter == nullptr) {
    LOG(ERROR) << "NFS HA: no client to hold the lease of "
               << (virtual_ip != nullptr ? virtual_ip : "");
    return false;
  }
  nfs_ha = new norvane::NfsHa(virtual_ip, interface_name, static_cast<int32_t>(subnet_mask),
                              adapter->GetClientUuid(), 0, lease_period_ms, renew_period_ms,
                              ip_activated_command, adapter->GetRpcChannelFactory(), nullptr,
                              nfs_ha_deactivation_callback);
  nfs_ha->Start();
  return true;
}

void stop_nfs_ha(void) {
  using norvane::nfs_ha;
  if (nfs_ha == nullptr) return;
  nfs_ha->Shutdown();
  delete nfs_ha;
  nfs_ha = nullptr;
}

bool start_vip_manager(void) {
  norvane::VipManager* created = nullptr;
  {
    norvane::MutexLock lock(&norvane::GetFsalAdapterMutex());
    ++norvane::vip_manager_reference_counter;
    if (norvane::vip_manager != nullptr) return false;
    norvane::LowlevelAdapter* adapter = norvane::Adapter();
    if (adapter == nullptr) {
      LOG(ERROR) << "Virtual ip management service: no client";
      return false;
    }
    created = new norvane::VipManager(adapter->GetClientUuid(), adapter->GetRpcChannelFactory());
    norvane::vip_manager = created;
  }
  // Blocks until the registry answered: outside the mutex, which the bridge's start path takes.
  created->Start();
  return true;
}

void release_vip_manager(void) {
  norvane::VipManager* released = nullptr;
  {
    norvane::MutexLock lock(&norvane::GetFsalAdapterMutex());
    if (norvane::vip_manager == nullptr) {
      // No manager was made (no client): the references still balance.
      if (norvane::vip_manager_reference_counter > 0) --norvane::vip_manager_reference_counter;
      return;
    }
    CHECK(norvane::vip_manager_reference_counter > 0) << "vip_manager_reference_counter > 0";
    if (--norvane::vip_manager_reference_counter > 0) return;
    released = norvane::vip_manager;
    norvane::vip_manager = nullptr;
  }
  delete released;
}

void nfs_ha_deactivation_callback(void) {
  norvane::LowlevelAdapter* adapter = norvane::Adapter();
  if (adapter == nullptr || adapter->client() == nullptr) return;
  NfsOperationContext context(adapter);
  norvane::ScopedOperationContext scope(&context);
  adapter->client()->TryReleaseAllLocks();
}

}  // extern "C"
