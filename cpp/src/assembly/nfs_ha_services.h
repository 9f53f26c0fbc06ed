// The high-availability services of the process, over the client-library instance: the one HA
// lease service of the virtual IP an export configures ("ha_virtual_ip" with "ha_interface") and
// the one virtual-IP manager of the addresses the registry assigns (counted per export, deleted
// with the last). Called from export creation and release only.

#ifndef NORVANE_ASSEMBLY_NFS_HA_SERVICES_H_
#define NORVANE_ASSEMBLY_NFS_HA_SERVICES_H_

#include <stdint.h>

namespace norvane {

// Creates and starts the HA lease service of `virtual_ip` unless one runs already ("Only one
// high-availability IP can be configured") or no instance exists; true when this call started
// it. When the service loses its lease the client gives up every byte-range lock it holds, so
// that the gateway taking the address over can acquire them.
bool StartNfsHa(const char* virtual_ip, const char* interface_name, uint32_t subnet_mask,
                uint32_t lease_period_ms, uint32_t renew_period_ms,
                const char* ip_activated_command);
// Shuts the HA lease service down (removing its address) and deletes it, if there is one.
void StopNfsHa();
// Counts one reference of the virtual-IP manager and, for the first, creates and starts it
// (blocking until the registry answered its lease stream); true when this call created it.
bool StartVipManager();
// Drops one reference; the last deletes the manager, which withdraws its addresses and tells the
// registry before the call returns.
void ReleaseVipManager();

}  // namespace norvane

#endif  // NORVANE_ASSEMBLY_NFS_HA_SERVICES_H_
