// RdmaConfig: the RDMA settings of the process (whether RDMA is wanted, and the user's choice of
// device, port and GID index), built once from the options when the adapter is created and handed
// to the process-wide buffer pool, which initialises the device context with it.
//
// A small value record: copy it freely.

#ifndef NORVANE_RPC_RDMA_VERBS_RDMA_CONFIG_H_
#define NORVANE_RPC_RDMA_VERBS_RDMA_CONFIG_H_

#include <string>

namespace norvane {

class RdmaConfig {
 public:
  // No port chosen or asked for.
  static constexpr int PORT_UNSPECIFIED = -1;
  // Ports are numbered from 1.
  static constexpr int MIN_PORT = 1;
  // GID indices are numbered from 0; -1 also means "choose automatically".
  static constexpr int MIN_GID_INDEX = 0;

  // RDMA off, everything chosen automatically.
  RdmaConfig();

  bool enabled_ = false;
  // Empty: choose automatically.
  std::string device_;
  // -1: choose automatically.
  int port_ = PORT_UNSPECIFIED;
  // -1: choose automatically.
  int gid_index_ = -1;
};

// The current values of "rdma.enabled" / "use-rdma", "rdma.device" / "rdma.device_name",
// "rdma.port" / "rdma.device_port" and "rdma.gid_index". Nothing is validated here: the device
// context rejects invalid ports and GID indices.
RdmaConfig CreateRdmaConfigFromOptions();

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_VERBS_RDMA_CONFIG_H_
