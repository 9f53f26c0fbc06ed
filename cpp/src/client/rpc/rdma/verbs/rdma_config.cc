/*
 * Merges each current option with its legacy twin into one RdmaConfig, without checking the
 * values.
 */
#include "client/rpc/rdma/verbs/rdma_config.h"

#include "client/rpc/rdma/verbs/rdma_constants.h"

namespace norvane {

RdmaConfig::RdmaConfig() = default;

RdmaConfig CreateRdmaConfigFromOptions() {
  RdmaConfig config;
  // Either switch is enough, so setting one to false does not override the other.
  config.enabled_ = rdmaEnabled.Get() || useRdma.Get();
  config.device_ = rdmaDevice.Get();
  if (config.device_.empty()) {
    config.device_ = rdmaDeviceName.Get();
  }
  // With rdma.port -1 and rdma.device_port 2 the port is 2. An rdma.port of 0 counts as set and
  // wins, and VerbsContext::Initialize then rejects it.
  config.port_ = rdmaPort.Get() >= 0 ? rdmaPort.Get() : rdmaDevicePort.Get();
  config.gid_index_ = rdmaGidIndex.Get();
  return config;
}

}  // namespace norvane
