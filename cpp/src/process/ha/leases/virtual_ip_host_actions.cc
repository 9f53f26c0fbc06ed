#include "process/ha/leases/virtual_ip_host_actions.h"

#include "process/ha/ganesha_grace.h"
#include "process/ha/virtual_ip_commands.h"

namespace norvane {

bool VirtualIpHostActions::CallGrace(const std::string& ip, int32_t event) {
  return CallGaneshaGrace(ip, event);
}

bool VirtualIpHostActions::ActivateIp(const std::string& ip, uint32_t prefix_length,
                                      const std::string& interface, int64_t lease_period_ms) {
  return ActivateVirtualIp(ip, prefix_length, interface, lease_period_ms);
}

bool VirtualIpHostActions::DeactivateIp(const std::string& ip, uint32_t prefix_length,
                                        const std::string& interface) {
  return DeactivateVirtualIp(ip, prefix_length, interface);
}

bool VirtualIpHostActions::AnnounceIp(const std::string& ip, const std::string& interface) {
  return AnnounceVirtualIp(ip, interface);
}

}  // namespace norvane
