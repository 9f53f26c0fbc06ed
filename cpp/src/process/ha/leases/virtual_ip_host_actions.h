// VirtualIpHostActions: the four ways in which the lease holders of virtual IPs touch the host:
// the grace call to NFS-Ganesha and the `ip` / `arping` commands. By default they run the real
// operations (process/ha/ganesha_grace.h, process/ha/virtual_ip_commands.h); a derived class may replace them,
// which is how tests run the lease logic without a bus or a network namespace.
//
// Thread-safety: the default operations keep no state and may run on any thread at once.

#ifndef NORVANE_PROCESS_HA_LEASES_VIRTUAL_IP_HOST_ACTIONS_H_
#define NORVANE_PROCESS_HA_LEASES_VIRTUAL_IP_HOST_ACTIONS_H_

#include <cstdint>
#include <string>

namespace norvane {

class VirtualIpHostActions {
 public:
  VirtualIpHostActions() = default;
  virtual ~VirtualIpHostActions() = default;
  VirtualIpHostActions(const VirtualIpHostActions&) = delete;
  VirtualIpHostActions& operator=(const VirtualIpHostActions&) = delete;

 protected:
  // CallGaneshaGrace(ip, event): true when NFS-Ganesha confirmed.
  virtual bool CallGrace(const std::string& ip, int32_t event);
  // ActivateVirtualIp: adds or refreshes the address with a lifetime of one lease period.
  virtual bool ActivateIp(const std::string& ip, uint32_t prefix_length,
                          const std::string& interface, int64_t lease_period_ms);
  // DeactivateVirtualIp.
  virtual bool DeactivateIp(const std::string& ip, uint32_t prefix_length,
                            const std::string& interface);
  // AnnounceVirtualIp: gratuitous ARP.
  virtual bool AnnounceIp(const std::string& ip, const std::string& interface);
};

}  // namespace norvane

#endif  // NORVANE_PROCESS_HA_LEASES_VIRTUAL_IP_HOST_ACTIONS_H_
