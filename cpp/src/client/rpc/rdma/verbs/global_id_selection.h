// GlobalIDSelection: chooses the verbs device, port and GID table entry that all queue pairs of
// the process use. It enumerates every device with its ports and GIDs, applies the user's
// RdmaConfig (device, port and GID index, each optional) and otherwise prefers InfiniBand over
// RoCE, RoCE v2 over v1, routable over link-local and IPv4-mapped over IPv6 addresses.
// DebugString() is a report of everything considered, with the settings that would pin each
// alternative, for the log.
//
// Built, read and destroyed on one thread during RDMA initialisation; not shared.

#ifndef NORVANE_RPC_RDMA_VERBS_GLOBAL_ID_SELECTION_H_
#define NORVANE_RPC_RDMA_VERBS_GLOBAL_ID_SELECTION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "client/rpc/rdma/verbs/gid.h"
#include "client/rpc/rdma/verbs/rdma_config.h"

struct ibv_context;
struct ibv_device;

namespace norvane {

class GlobalIDSelection {
 public:
  struct Port;
  struct Device;

  struct Gid {
    GidBytes value{};
    const Port* port = nullptr;
    int index = 0;
    // The kernel reports the type "RoCE v2" (only looked at on Ethernet ports).
    bool is_roce_v2 = false;

    bool IsNull() const;
    // On an active port and not null.
    bool IsUsable() const;
    bool IsLinkLocal() const;
    bool IsIpv4Mapped() const { return IsIpv4MappedGid(value); }
  };

  struct Port {
    const Device* device = nullptr;
    int port_id = 0;
    bool active = false;
    // 0 unspecified, 1 InfiniBand, 2 Ethernet.
    int link_layer = 0;
    int gid_tbl_len = 0;
    uint16_t lid = 0;
    std::vector<Gid> gids;
  };

  struct Device {
    std::string name;
    // Index in the verbs device list.
    int id = 0;
    // 0 when the device could not be opened.
    int num_ports = 0;
    std::vector<Port> ports;
  };

  // Enumerates the devices of the null-terminated `device_list` through IbVerbs::Get() and
  // chooses. Every device opened for enumeration is closed again. The caller keeps the list alive
  // and frees it.
  // REQUIRES: config.enabled_ (fatal otherwise). A failed device query, GID query or device
  // close is fatal.
  GlobalIDSelection(ibv_device** device_list, const RdmaConfig& config);
  // Chooses from devices described by the caller, numbered by position (device ids from 0, ports
  // from 1, GID indices from 0); each port's GID table length is its number of GIDs.
  // REQUIRES: config.enabled_ (fatal otherwise).
  GlobalIDSelection(std::vector<Device> devices, const RdmaConfig& config);
  GlobalIDSelection(const GlobalIDSelection&) = delete;
  GlobalIDSelection& operator=(const GlobalIDSelection&) = delete;

  bool success() const { return success_; }
  // Why nothing was chosen; empty on success.
  const std::string& error() const { return error_; }
  // REQUIRES: success() (fatal otherwise).
  int chosen_device_id() const;
  int chosen_port() const;
  int chosen_gid_index() const;

  // The report of every device, port and GID considered.
  std::string DebugString() const;

 private:
  void CollectDevices();
  void CollectPorts(Device* device);
  void CollectGIDs(ibv_context* context, Port* port);
  void LinkUp();
  void ChooseConfiguration();
  // The best usable GID, optionally of one device and one of its ports; null when none.
  const Gid* FindBestGid(const Device* device, const Port* port) const;
  bool Fail(std::string error);

  ibv_device** device_list_ = nullptr;
  RdmaConfig input_config_;
  std::vector<Device> devices_;
  bool success_ = false;
  std::string error_;
  const Gid* default_gid_ = nullptr;
  const Gid* best_gid_given_device_ = nullptr;
  const Gid* best_gid_given_port_ = nullptr;
  const Gid* chosen_gid_ = nullptr;
  const Device* chosen_device_ = nullptr;
  const Port* chosen_port_ = nullptr;
};

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_VERBS_GLOBAL_ID_SELECTION_H_
