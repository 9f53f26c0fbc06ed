/*
 * Opens the RDMA device that the process will use and later closes it. Initialize runs from cheap
 * checks to costly steps: switch, library, memory limit, configured numbers, device selection, and
 * only then the device, its port and the protection domain. A step that returns false leaves no
 * device open, so the caller can drop the object and go on without RDMA. After success the object
 * serves read-only accessors until Shutdown, which has to wait until the buffer pool is gone.
 */
#include "client/rpc/rdma/verbs/verbs_context.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "client/base/format.h"
#include "client/base/process.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/log/logging.h"
#include "client/rpc/rdma/verbs/global_id_selection.h"
#include "client/rpc/rdma/verbs/hardware_metrics.h"
#include "client/rpc/rdma/verbs/ib_verbs.h"
#include "client/rpc/rdma/verbs/rdma_config.h"
#include "client/rpc/rdma/verbs/rdma_constants.h"
#include "client/rpc/rdma/verbs/scoped_rdma_buffer_pool.h"

namespace norvane {

VerbsContext::VerbsContext() : ib_port_(RdmaConfig::PORT_UNSPECIFIED) {}

VerbsContext::~VerbsContext() = default;

bool VerbsContext::Initialize(const RdmaConfig& config) {
  CHECK(context_ == nullptr);
  if (!config.enabled_) {
    return false;
  }
  std::unique_ptr<IbVerbs> loaded = IbVerbs::Load();
  if (loaded == nullptr) {
    LOG(WARNING) << "Could not load libibverbs.so. Disabling RDMA support.";
    return false;
  }
  // Installed for the whole process, and it stays installed if a later step returns false.
  IbVerbs::Set(std::move(loaded));
  IbVerbs* const verbs = IbVerbs::Get();

  rlimit limit;
  if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
    LOG(WARNING) << "Could not get memlock limit: " << ErrnoToString(errno)
                 << ". Disabling RDMA support.";
    return false;
  }
  const unsigned long required = rdmaMemlockLimitCheckBytes.Get();
  // The soft limit is compared because it is the one the kernel enforces. An unlimited setting is
  // RLIM_INFINITY, the largest unsigned value on Linux, and passes. The advice in the message is
  // in units of 1024 bytes: 10000000 * 1024 = 10240000000 bytes, above the default requirement of
  // 8589934592.
  if (static_cast<unsigned long>(limit.rlim_cur) < required) {
    LOG(WARNING) << "Locked memory limit too low for RDMA, disabling functionality. "
                 << "We assume needing at least "
                 << HumanReadableBytes(static_cast<uint64_t>(required), 2)
                 << " for lockable memory (memlock). Current settings are "
                 << static_cast<unsigned long>(limit.rlim_cur) << ", maximum "
                 << static_cast<unsigned long>(limit.rlim_max)
                 << ". Use ulimit -l 10000000 to increase it.";
    return false;
  }
  // The queue-pair code draws its random numbers (initial packet sequence numbers) from lrand48.
  srand48(static_cast<long>(std::time(nullptr)) * static_cast<long>(getpid()));

  // Lets -1 and everything from 1 up pass, and rejects 0 and values below -1. Whether the device
  // really has the port is not known yet.
  if (config.port_ < RdmaConfig::MIN_PORT && config.port_ != RdmaConfig::PORT_UNSPECIFIED) {
    LOG(WARNING) << "Invalid InfiniBand port " << config.port_
                 << ". Must be 1 or greater, or -1 for default. "
                 << "Disabling RDMA support.";
    return false;
  }
  // Here 0 is accepted along with -1, so the first rejected value is -2.
  if (config.gid_index_ < RdmaConfig::MIN_GID_INDEX && config.gid_index_ != -1) {
    LOG(WARNING) << "Invalid InfiniBand GID index " << config.gid_index_
                 << ". Must be 0 or greater, or -1 for default. "
                 << "Disabling RDMA support.";
    return false;
  }
  ibv_device** const device_list = verbs->ibv_get_device_list(nullptr);
  if (device_list == nullptr) {
    LOG(WARNING) << "Did not find a RocE/Infiniband device. Disabling RDMA support.";
    return false;
  }
  // The device list is released on every path from here on; the object is destroyed without
  // Shutdown when Initialize fails.
  struct DeviceListReleaser {
    IbVerbs* verbs;
    ibv_device** list;
    ~DeviceListReleaser() { verbs->ibv_free_device_list(list); }
  } releaser{verbs, device_list};

  // Combines the device list with the configured wishes. The chosen device id is used below as an
  // index into this same list, so the list has to stay alive until the device is opened.
  GlobalIDSelection selection(device_list, config);
  if (!selection.success()) {
    LOG(WARNING) << "Did not find a usable GID. Disabling RDMA support";
    LOG(WARNING) << selection.DebugString();
    return false;
  }
  LOG(INFO) << selection.DebugString();

  ibv_device* const device = device_list[selection.chosen_device_id()];
  const std::string device_name = device->name;
  // An opened device remains usable after the list is released, which happens when this function
  // returns.
  context_ = verbs->ibv_open_device(device);
  // Nothing needs undoing here: context_ is still null and the releaser takes care of the list.
  if (context_ == nullptr) {
    LOG(ERROR) << "Couldn't get context for device " << device_name;
    return false;
  }
  ib_port_ = selection.chosen_port();
  gid_index_ = selection.chosen_gid_index();

  ibv_device_attr device_attr;
  std::memset(&device_attr, 0, sizeof(device_attr));
  // A failed device query ends the process, whereas a failed port query below just makes
  // Initialize return false.
  CHECK(verbs->ibv_query_device(context_, &device_attr) == 0);

  ibv_port_attr port_attr;
  std::memset(&port_attr, 0, sizeof(port_attr));
  // ibv_query_port returns the error number itself, so the message uses port_result and not errno.
  const int port_result =
      verbs->ibv_query_port(context_, static_cast<uint8_t>(ib_port_), &port_attr);
  if (port_result != 0) {
    LOG(ERROR) << "Could not query port " << ib_port_ << ": " << ErrnoToString(port_result)
               << ", trying next";
    // The destructor does not close the device, and a context whose Initialize failed is deleted
    // without Shutdown, so the device would stay open without this call.
    CHECK(verbs->ibv_close_device(context_) == 0);
    context_ = nullptr;
    return false;
  }
  // Kept as the enum value and not as bytes: IBV_MTU_4096, for instance, is 5.
  active_mtu_ = port_attr.active_mtu;
  link_layer_ = port_attr.link_layer;
  LOG(INFO) << "Using device " << device_name << " port " << ib_port_ << " gid index " << gid_index_
            << " mtu type " << active_mtu_;
  LOG(INFO) << "Device has " << static_cast<int>(device_attr.phys_port_cnt) << " ports with limits "
            << "max_qp " << device_attr.max_qp << ", max_qp_wr " << device_attr.max_qp_wr
            << ", max_cq " << device_attr.max_cq << ", max_cqe " << device_attr.max_cqe
            << ", max_srq " << device_attr.max_srq << ", max_srq_wr " << device_attr.max_srq_wr
            << ", max_sge " << device_attr.max_sge << ", max_qp_rd_atom "
            << device_attr.max_qp_rd_atom << ", max_res_rd_atom " << device_attr.max_res_rd_atom
            << ", max_qp_init_rd_atom " << device_attr.max_qp_init_rd_atom << ", max_mr "
            << device_attr.max_mr << ", max_mr_size " << device_attr.max_mr_size;

  pd_ = verbs->ibv_alloc_pd(context_);
  if (pd_ == nullptr) {
    LOG(ERROR) << "Could not allocate PD";
    // Same cleanup as after a failed port query; no protection domain exists yet, so closing the
    // device is enough.
    CHECK(verbs->ibv_close_device(context_) == 0);
    context_ = nullptr;
    return false;
  }
  // The counters come last, so hardware_metrics() is still null after any failure above.
  hardware_metrics_.reset();
  hardware_metrics_ = std::make_unique<HardwareMetrics>();
  return true;
}

// The link layer stays 0 unless SetLinkLayerForTest is called, and hardware_metrics() stays null,
// so code under test has to cope with both. A failed protection domain is fatal here instead of
// returning false.
void VerbsContext::InitializeForTest(std::unique_ptr<IbVerbs> verbs, ibv_context* context) {
  CHECK(context_ == nullptr);
  IbVerbs::Set(std::move(verbs));
  context_ = context;
  ib_port_ = TEST_PORT;
  gid_index_ = TEST_GID_INDEX;
  active_mtu_ = IBV_MTU_4096;
  pd_ = IbVerbs::Get()->ibv_alloc_pd(context_);
  CHECK(pd_ != nullptr);
}

void VerbsContext::Shutdown() {
  // Active pool buffers may still be registered on the protection domain, and releasing a domain
  // that is in use fails.
  CHECK(!ScopedGlobalBufferPool::IsActive())
      << "Buffer pool should not be active on VerbsContext shutdown";
  IbVerbs* const verbs = IbVerbs::Get();
  // The protection domain belongs to the open device, so it is released before the device is
  // closed. An in-process provider may leave either function pointer null, in which case the step
  // is skipped and the pointer merely cleared.
  if (pd_ != nullptr && verbs->ibv_dealloc_pd != nullptr) {
    CHECK(verbs->ibv_dealloc_pd(pd_) == 0) << ErrnoToString(errno);
  }
  pd_ = nullptr;
  if (context_ != nullptr && verbs->ibv_close_device != nullptr) {
    CHECK(verbs->ibv_close_device(context_) == 0);
  }
  // With both pointers cleared, a repeated Shutdown releases nothing. Port and GID index keep
  // their values, so ib_port() still answers afterwards.
  context_ = nullptr;
  hardware_metrics_.reset();
}

int VerbsContext::ib_port() const {
  // Guards against handing -1 to verbs calls, where a cast to 8 bits would turn it into port 255.
  CHECK(ib_port_ != RdmaConfig::PORT_UNSPECIFIED);
  return ib_port_;
}

// Also null while the pool is still being constructed, because its constructor stores the pointer
// as its final step.
VerbsContext* VerbsContext::GetGlobal() {
  return ScopedRdmaBufferPool::GetVerbsContext();
}

}  // namespace norvane
