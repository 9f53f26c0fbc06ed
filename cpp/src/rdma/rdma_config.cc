#include "rdma/rdma_config.h"

#include "buffer/scoped_global_buffer_pool.h"
#include "rdma/rdma_buffer_pool_support.h"
#include "rdma/rdma_constants.h"

namespace norvane {
namespace {

// Whoever builds an RdmaConfig hands it to the buffer pool, so the pool's RDMA part is installed
// with this file while the library loads.
const bool rdma_pool_support_installed = [] {
  SetRdmaBufferPoolSupport(GetRdmaBufferPoolSupport());
  return true;
}();

}  // namespace

RdmaConfig::RdmaConfig() = default;

RdmaConfig CreateRdmaConfigFromOptions() {
  RdmaConfig config;
  config.enabled_ = rdmaEnabled.Get() || useRdma.Get();
  config.device_ = rdmaDevice.Get();
  if (config.device_.empty()) {
    config.device_ = rdmaDeviceName.Get();
  }
  config.port_ = rdmaPort.Get() >= 0 ? rdmaPort.Get() : rdmaDevicePort.Get();
  config.gid_index_ = rdmaGidIndex.Get();
  return config;
}

}  // namespace norvane
