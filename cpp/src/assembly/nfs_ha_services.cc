/*
 * Keeps the process's one HA lease service and its one reference-counted virtual-IP manager, both
 * built from the published adapter's client UUID and RPC channel factory. Without an adapter
 * neither is created. The lease service is a plain pointer that export creation and release touch
 * one at a time, while the manager's pointer and count change only under the adapter turn. The
 * manager's blocking start and its deletion run after that turn is given up. A lost lease calls
 * back into the client to drop its locks.
 */
#include "assembly/nfs_ha_services.h"

#include <memory>
#include <string>

#include "assembly/fsal_adapter_instance.h"
#include "assembly/process_operation_context.h"
#include "client/log/logging.h"
#include "client/posix/lowlevel_adapter.h"
#include "client/sync/gate.h"
#include "client/volume/client_implementation.h"
#include "process/ha/leases/nfs_ha.h"
#include "process/ha/leases/vip_manager.h"

namespace norvane {
namespace {

// Read and written only by export creation and release, which the host serialises.
NfsHa* nfs_ha = nullptr;
VipManager* vip_manager GUARDED_BY(GetFsalAdapterTurn()) = nullptr;
int64_t vip_manager_reference_counter GUARDED_BY(GetFsalAdapterTurn()) = 0;

LowlevelAdapter* Adapter() {
  FsalAdapterInstance* instance = GetFsalAdapterInstance();
  return instance != nullptr ? instance->adapter.get() : nullptr;
}

// The HA lease service lost its lease.
void ReleaseAllLocksAfterLeaseLoss() {
  LowlevelAdapter* adapter = Adapter();
  if (adapter == nullptr || adapter->client() == nullptr) return;
  // No NFS request stands behind a lost lease, so the call borrows the process's own context; the
  // thread must not have one already.
  WithProcessContext(adapter, [&] {
    adapter->client()->TryReleaseAllLocks();
    return 0;
  });
}

}  // namespace

bool StartNfsHa(const char* virtual_ip, const char* interface_name, uint32_t subnet_mask,
                uint32_t lease_period_ms, uint32_t renew_period_ms,
                const char* ip_activated_command) {
  if (nfs_ha != nullptr) {
    LOG(ERROR) << "Only one high-availability IP can be configured";
    return false;
  }
  LowlevelAdapter* adapter = Adapter();
  if (adapter == nullptr) {
    LOG(ERROR) << "NFS HA: no client to hold the lease of "
               << (virtual_ip != nullptr ? virtual_ip : "");
    return false;
  }
  nfs_ha = new NfsHa(virtual_ip, interface_name, static_cast<int32_t>(subnet_mask),
                     adapter->GetClientUuid(), 0, lease_period_ms, renew_period_ms,
                     ip_activated_command, adapter->GetRpcChannelFactory(), nullptr,
                     ReleaseAllLocksAfterLeaseLoss);
  nfs_ha->Start();
  return true;
}

void StopNfsHa() {
  if (nfs_ha == nullptr) return;
  nfs_ha->Shutdown();
  delete nfs_ha;
  nfs_ha = nullptr;
}

bool StartVipManager() {
  VipManager* created = nullptr;
  {
    const GateScope turn(&GetFsalAdapterTurn(), kNoDeadline,
                         [] { return std::string("the NFS adapter"); });
    // Counted before either early return, so a caller that gets false still owes one
    // ReleaseVipManager.
    ++vip_manager_reference_counter;
    if (vip_manager != nullptr) return false;
    LowlevelAdapter* adapter = Adapter();
    if (adapter == nullptr) {
      LOG(ERROR) << "Virtual ip management service: no client";
      return false;
    }
    created = new VipManager(adapter->GetClientUuid(), adapter->GetRpcChannelFactory());
    vip_manager = created;
  }
  // Blocks until the registry answered: outside the turn, which the bridge's start path takes.
  created->Start();
  return true;
}

void ReleaseVipManager() {
  VipManager* released = nullptr;
  {
    const GateScope turn(&GetFsalAdapterTurn(), kNoDeadline,
                         [] { return std::string("the NFS adapter"); });
    if (vip_manager == nullptr) {
      // No manager was made (no client): the references still balance.
      if (vip_manager_reference_counter > 0) --vip_manager_reference_counter;
      return;
    }
    CHECK(vip_manager_reference_counter > 0) << "vip_manager_reference_counter > 0";
    // With two exports counted, the first release leaves 1 and returns here; the second reaches 0
    // and takes the manager.
    if (--vip_manager_reference_counter > 0) return;
    released = vip_manager;
    // Cleared inside the turn, so a later StartVipManager builds a new manager instead of joining
    // the one about to be deleted.
    vip_manager = nullptr;
  }
  delete released;
}

}  // namespace norvane
