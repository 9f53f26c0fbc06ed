// RdmaHosting: a service double reached through "rdma:" targets by the client stack of an adapter
// with RDMA on, all in one process over the loopback verbs double (testing/verbs/loopback_verbs.h).
//
// It sets up a fake verbs device, the process-wide buffer pool registered with it, LoopbackVerbs,
// and the standalone channel factory, whose RDMA branch brings the queue-pair client, completion
// handler and completion loops. The serving side is a LoopbackRpcServer on 127.0.0.1: its
// "VerbsService::connectQueuePair" calls go to a QueuePairServer (AcceptConnection with the
// request's admission key and QoS), every other call is answered by the double over sockets. A
// request arriving on a server queue pair is handed to the double and answered on that queue
// pair. The server's queue pairs live in the factory's repository, so the factory's completion
// loops serve both sides over the double's one completion queue.
//
// The in-process verbs provider has one shared receive queue: the calls must use one admission
// key (one priority, no FIFO).
//
// Thread-safety: the counters and the hold switch may be used from any thread; the rest from the
// test's thread.

#ifndef NORVANE_TESTING_RDMA_HOSTING_H_
#define NORVANE_TESTING_RDMA_HOSTING_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/options/rpc_options.h"
#include "testing/loopback_rpc_server.h"

namespace norvane {

class BufferView;
class QueuePair;
class QueuePairServer;
class ScopedRdmaBufferPool;

namespace rpc {
class RpcChannelFactory;
}  // namespace rpc

namespace testing {

class FakeVerbsDevices;
class LoopbackVerbs;
class ServiceDouble;

class RdmaHosting {
 public:
  // `service` must outlive the hosting. The factory is started.
  explicit RdmaHosting(ServiceDouble* service, const RPCOptions& options = RPCOptions());
  // Refuses further connect calls, closes the server's queue pairs, stops the factory (unless
  // StopFactory ran), shuts the server down and takes the rest apart.
  ~RdmaHosting();
  RdmaHosting(const RdmaHosting&) = delete;
  RdmaHosting& operator=(const RdmaHosting&) = delete;

  rpc::RpcChannelFactory* factory() { return factory_.get(); }
  // "rdma:127.0.0.1:<port>" and "direct:127.0.0.1:<port>" (the same double over sockets).
  std::string rdma_target() const;
  std::string direct_target() const;
  LoopbackVerbs* verbs() { return verbs_.get(); }
  LoopbackRpcServer& server() { return server_; }
  QueuePairServer* queue_pair_server() { return qp_server_.get(); }

  // While on, each connect answer is held at the loopback server (after the server's queue pair
  // was made) until LoopbackRpcServer::ReleaseHeld.
  void HoldConnectAnswers(bool hold) { hold_connects_.store(hold); }
  // Connect calls the server answered with an address, and requests served over queue pairs.
  int64_t connections_accepted() const { return connections_accepted_.load(); }
  int64_t requests_over_rdma() const { return requests_over_rdma_.load(); }
  // The server queue pairs, or the client ones, now in the repository.
  std::vector<std::shared_ptr<QueuePair>> ServerQueuePairs() { return QueuePairs(true); }
  std::vector<std::shared_ptr<QueuePair>> ClientQueuePairs() { return QueuePairs(false); }
  // The server's keep-alive pass as at `now_ns` (steady clock): idle server queue pairs send a
  // keep-alive, and drained queue pairs in ERR leave the repository.
  void SendKeepAlives(int64_t now_ns);
  // Refuses further connect calls, closes the server's queue pairs and stops the factory (once);
  // the destructor then skips it.
  void StopFactory();

 private:
  std::vector<std::shared_ptr<QueuePair>> QueuePairs(bool server);
  Response Connect(const RecordedRequest& request);
  void Serve(QueuePair* queue_pair, const BufferView& header, const BufferView& message,
             const BufferView& data);
  void CloseServerQueuePairs();

  ServiceDouble* const service_;
  std::string sysfs_root_;
  std::unique_ptr<FakeVerbsDevices> devices_;
  std::unique_ptr<ScopedRdmaBufferPool> pool_;
  std::unique_ptr<LoopbackVerbs> verbs_;
  LoopbackRpcServer server_;
  std::unique_ptr<rpc::RpcChannelFactory> factory_;
  std::unique_ptr<QueuePairServer> qp_server_;
  bool factory_stopped_ = false;
  // Cleared when the teardown starts closing the server's queue pairs; held while a connect call
  // makes a queue pair, so that none appears after they were listed for closing.
  std::mutex accept_mutex_;
  bool accepting_ = true;  // guarded by accept_mutex_
  std::atomic<bool> hold_connects_{false};
  std::atomic<int64_t> connections_accepted_{0};
  std::atomic<int64_t> requests_over_rdma_{0};
};

}  // namespace testing
}  // namespace norvane

#endif  // NORVANE_TESTING_RDMA_HOSTING_H_
