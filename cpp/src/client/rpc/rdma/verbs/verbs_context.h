// VerbsContext: the process's one open RDMA device: the verbs device context, the chosen port and
// GID index with the port's link layer and MTU, the protection domain on which every memory
// region, queue pair and shared receive queue is created, and the NIC counters.
//
// Initialize decides whether the process uses RDMA at all: whenever anything is missing (the
// library, enough lockable memory, a device, a usable GID) it returns false with one log line and
// the process runs over sockets. The process-wide registered pool
// (client/rpc/rdma/verbs/scoped_rdma_buffer_pool.h) creates, initialises, shuts down and destroys
// the context; everyone else finds it through GetGlobal().
//
// Thread-safety: Initialize, InitializeForTest and Shutdown run on the thread that creates or
// destroys the buffer pool while no RDMA thread runs. In between the object is only read, so the
// accessors need no lock.

#ifndef NORVANE_RPC_RDMA_VERBS_VERBS_CONTEXT_H_
#define NORVANE_RPC_RDMA_VERBS_VERBS_CONTEXT_H_

#include <cstdint>
#include <memory>

struct ibv_context;
struct ibv_pd;

namespace norvane {

class HardwareMetrics;
class IbVerbs;
class RdmaConfig;

class VerbsContext {
 public:
  // The port and GID index used with an in-process verbs provider.
  static constexpr int TEST_PORT = 1;
  static constexpr int TEST_GID_INDEX = 3;

  VerbsContext();
  // Destroys the NIC counters only; closing the device is Shutdown's work.
  ~VerbsContext();
  VerbsContext(const VerbsContext&) = delete;
  VerbsContext& operator=(const VerbsContext&) = delete;

  // Loads and installs the verbs library, checks the locked-memory limit and the configured port
  // and GID index, chooses device, port and GID (GlobalIDSelection), opens the device, queries
  // the port, allocates the protection domain and starts the NIC counters. True when RDMA can be
  // used; false, with one Warning or Error line (none when RDMA is not enabled), otherwise.
  // REQUIRES: called at most once per object (fatal otherwise).
  bool Initialize(const RdmaConfig& config);

  // Sets the object up over an in-process verbs provider instead of a device: installs `verbs`,
  // uses `context` (owned by the caller, who keeps it alive until the object is gone) with port
  // TEST_PORT, GID index TEST_GID_INDEX and MTU IBV_MTU_4096, and allocates the protection domain
  // through the table. No memory-limit check, selection or NIC counters.
  void InitializeForTest(std::unique_ptr<IbVerbs> verbs, ibv_context* context);

  // Releases the protection domain and closes the device (each only when the installed table
  // provides the call; an in-process provider may not).
  // REQUIRES: the process-wide buffer pool is no longer active (fatal otherwise). A failed release
  // is fatal.
  void Shutdown();

  ibv_context* context() const { return context_; }
  ibv_pd* pd() const { return pd_; }
  // REQUIRES: a port was chosen (fatal otherwise).
  int ib_port() const;
  int gid_index() const { return gid_index_; }
  // 1 InfiniBand, 2 Ethernet; 0 until queried.
  uint8_t link_layer() const { return link_layer_; }
  // An enum ibv_mtu value; 1 (IBV_MTU_256) until queried.
  int active_mtu() const { return active_mtu_; }
  // The NIC counters; null until the protection domain exists.
  HardwareMetrics* hardware_metrics() const { return hardware_metrics_.get(); }

  // Overrides the port's link layer after InitializeForTest, to run as on a RoCE port.
  void SetLinkLayerForTest(uint8_t link_layer) { link_layer_ = link_layer; }

  // The context of the active process-wide buffer pool; null when there is no pool or RDMA is off.
  static VerbsContext* GetGlobal();

 private:
  ibv_context* context_ = nullptr;
  ibv_pd* pd_ = nullptr;
  std::unique_ptr<HardwareMetrics> hardware_metrics_;
  int ib_port_;
  uint8_t link_layer_ = 0;
  int gid_index_ = -1;
  int active_mtu_ = 1;
};

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_VERBS_VERBS_CONTEXT_H_
