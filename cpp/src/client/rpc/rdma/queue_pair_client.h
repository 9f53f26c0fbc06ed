// QueuePairClient: the rpc::RpcClient of the client stack when RPC over RDMA is configured. It
// wraps the sockets client: requests to RDMA targets travel over RDMA queue pairs, all others go
// to the sockets client unchanged.
//
// One RDMA connection per rpc::ConnectionKey: a QueuePair, the QueuePairTransport that drives it
// and the rpc::ConnectionHandle that queues, sends, times out and matches its RPCs. The first
// request for a key creates the three and starts the handshake; later requests reuse them. A
// periodic check once a second closes connections idle for more than 600 s, erases them once
// closed, and runs the connections' keep-alive and time-out checks. Stop closes every connection
// and waits until all of them have finished closing.
//
// A queue pair that cannot be created or connected does not fall back to sockets: its requests
// fail with NETWORK_ERROR and the RPC layer retries them by their retry mode.
//
// Lifecycle: constructed -> Start -> Stop -> destroyed (REQUIRES: stopped).
// Thread-safety: sendRequest from any thread; the periodic check on the timer pool; Start and
// Stop on the owner's thread. Table stripe before repository stripe, always.

#ifndef NORVANE_RPC_RDMA_QUEUE_PAIR_CLIENT_H_
#define NORVANE_RPC_RDMA_QUEUE_PAIR_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "client/rpc/wire/client_request.h"
#include "client/rpc/wire/rpc_client.h"
#include "client/sync/concurrent_hashmap.h"
#include "client/sync/mutex.h"
#include "client/sync/semaphore.h"

namespace norvane {

class CompletionHandler;
class QueuePair;
class QueuePairConnectService;
class QueuePairRepository;
class RegisteredTimer;
class ThreadPoolExecutor;
class VerbsContext;

namespace rpc {
class EndpointMonitor;
}  // namespace rpc

class QueuePairClient : public rpc::RpcClient {
 public:
  static constexpr int32_t kCheckPeriodS = 1;
  static constexpr int32_t kIdleTimeoutS = 600;
  static constexpr int64_t kMaxReconnectDelayS = 10;
  static constexpr int32_t kSendBatchSize = 8;

  // None of the pointers is owned; `connect_service` makes the handshake calls;
  // `endpoint_monitor` is the one of `sockets_client`'s connections. Lists the repository's queue
  // pairs on the "/verbs" page.
  QueuePairClient(VerbsContext* verbs_context, CompletionHandler* completion_handler,
                  QueuePairRepository* queue_pair_repository,
                  std::shared_ptr<rpc::RpcClient>&& sockets_client,
                  std::shared_ptr<rpc::EndpointMonitor> endpoint_monitor,
                  QueuePairConnectService* connect_service);
  // REQUIRES: stopped (table and repository empty; fatal otherwise).
  ~QueuePairClient() override;
  QueuePairClient(const QueuePairClient&) = delete;
  QueuePairClient& operator=(const QueuePairClient&) = delete;

  void sendRequest(const std::shared_ptr<rpc::ClientRequest>& request) override EXCLUDES(lock_);
  // Empty for an RDMA target, so that the channel sends through sendRequest.
  std::shared_ptr<rpc::RpcTargetConnectionPool> GetConnection(
      const rpc::TargetDescriptor& target) override;
  bool IsEndpointDead(const std::string& host, uint16_t port) override;
  // Starts the sockets client and the periodic check.
  void Start() override;
  // Closes every connection and waits for them, stops the completion handler, empties the table
  // and the repository, stops the sockets client.
  void Stop() override EXCLUDES(lock_);

  void SendRequestUsingQueuePair(const std::shared_ptr<rpc::ClientRequest>& request)
      EXCLUDES(lock_);
  // The timer's callback; public for tests that drive the clock.
  void RunPeriodicChecks();
  // The checks of one pass without re-arming the timer.
  void CheckConnections();

  int64_t num_queue_pairs() const { return qp_by_target_.size(); }
  int32_t num_users() const { return num_users_.load(); }
  // The queue pair of `key`, empty when there is none.
  std::shared_ptr<QueuePair> FindQueuePair(const rpc::ConnectionKey& key);

 private:
  void CreateQueuePairIfMissing(const rpc::ConnectionKey& key, std::shared_ptr<QueuePair>* entry)
      EXCLUDES(lock_);
  bool RegisterUser() EXCLUDES(lock_);
  void UnregisterUser() EXCLUDES(lock_);
  bool CheckIfIdleAndMaybeErase(std::shared_ptr<QueuePair>* entry, int64_t threshold_ns);
  // Waits for the last user, whose UnregisterUser takes `lock_`.
  void CloseAllAndWait() EXCLUDES(lock_);

  VerbsContext* const verbs_context_;
  CompletionHandler* const completion_handler_;
  std::shared_ptr<rpc::EndpointMonitor> endpoint_monitor_;
  std::shared_ptr<RegisteredTimer> timer_;
  QueuePairConnectService* const connect_service_;
  std::shared_ptr<rpc::RpcClient> sockets_client_;
  ConcurrentHashmap<rpc::ConnectionKey, std::shared_ptr<QueuePair>> qp_by_target_;
  QueuePairRepository* const queue_pair_repository_;
  bool closing_ GUARDED_BY(lock_) = false;
  std::atomic<int32_t> num_users_{1};
  Semaphore stop_semaphore_{0};
  ReaderWriterMutex lock_;
};

// The RDMA objects of one client stack, kept by its channel factory.
struct RdmaClientResources {
  RdmaClientResources();
  // Shutdown, then the completion handler releases its queue and channel; then the repository,
  // the handler and the pool go in that order.
  ~RdmaClientResources();
  RdmaClientResources(const RdmaClientResources&) = delete;
  RdmaClientResources& operator=(const RdmaClientResources&) = delete;

  // Waits until every completion loop has returned. The handler is stopped first, so a stack
  // that was never stopped does not wait forever.
  void Shutdown();

  VerbsContext* verbs_context_ = nullptr;
  std::unique_ptr<ThreadPoolExecutor> executor_;
  std::unique_ptr<CompletionHandler> completion_handler_;
  std::unique_ptr<QueuePairRepository> queue_pair_repository_;
};

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_QUEUE_PAIR_CLIENT_H_
