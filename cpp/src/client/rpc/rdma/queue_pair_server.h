// The accepting side of the RDMA connection handshake: QueuePairServer creates a server queue
// pair for a peer's connect request, connects it to the peer and answers with its own address
// (an address with no field set refuses the connection). All queue pairs of one AdmissionKey
// (RPC target, priority, FIFO flag) take their receives from one shared receive queue, owned by
// the key's RequestLimiter, whose fixed number of receive buffers bounds the requests that peers
// of that key can have in flight. A consumed buffer is re-posted once its request has been handed
// on, unless the limiter is blocked; then its slot waits for the unblock.
//
// Peers choose their admission keys, so the server keeps at most a fixed number of limiters
// (each holds its buffers for the server's lifetime); a connection beyond that, or one whose
// shared receive queue or receives cannot be set up, is refused with an Error line.
//
// Lifecycle: ACTIVE (accepting) -> InitiateShutdown -> IN_SHUTDOWN (refusing, every queue pair
// closing) -> CheckShutdownComplete true once the repository is empty -> SHUTDOWN_COMPLETE ->
// destroyed. The owner installs the request handler before the first connection.
//
// Thread-safety: AcceptConnection may run on many threads at once (shared `lock_`); the shutdown
// steps hold `lock_` exclusively. Completion threads call HandleRequest and the limiters'
// ReturnReceiveBuffer concurrently.

#ifndef NORVANE_RPC_RDMA_QUEUE_PAIR_SERVER_H_
#define NORVANE_RPC_RDMA_QUEUE_PAIR_SERVER_H_

#include <infiniband/verbs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/buffer/buffer_view.h"
#include "client/rpc/rdma/queue_pair_peers.h"
#include "client/rpc/wire/qos_settings.h"
#include "client/sync/concurrent_hashmap.h"
#include "client/sync/mutex.h"

namespace norvane {

namespace pbrpc {
class QueuePairAddress;
}  // namespace pbrpc

class QPFactory;
class QueuePairRepository;
class VerbsContext;

struct AdmissionKey {
  std::string target;
  int32_t priority = 0;
  bool is_fifo = false;

  bool operator==(const AdmissionKey& other) const = default;
  // "AdmissionKey(target=<t>, priority=<p>, is_fifo=true|false)".
  static std::string ToString(const AdmissionKey& key);
};

struct AdmissionKeyHash {
  // priority XOR is_fifo XOR the hash of the target.
  size_t operator()(const AdmissionKey& key) const;
};

class RequestLimiter : public RequestLimiterInterface {
 public:
  static constexpr int64_t kReceiveBufferSize = 10240;

  // A limiter with `nr_receive_buffers` slots on a new shared receive queue of `pd`, every slot
  // posted; null (with an Error line) when the queue cannot be created or a receive not posted.
  static std::shared_ptr<RequestLimiter> Create(ibv_pd* pd, int nr_receive_buffers,
                                                const AdmissionKey& key);
  // Destroys the shared receive queue (fatal when that fails), then the buffers.
  ~RequestLimiter() override;
  RequestLimiter(const RequestLimiter&) = delete;
  RequestLimiter& operator=(const RequestLimiter&) = delete;

  // Puts a fresh buffer into `slot` and posts it; false (with an Error line, the slot left
  // empty) when the post fails.
  bool PostReceive(int slot);
  // The slot of a view in the slot array. REQUIRES: it is one (fatal otherwise).
  int GetBufferViewSlotId(const BufferView* buffer_view) const;
  // A server queue pair has handed on the request received into `buffer_view`'s slot: the slot
  // is re-posted, or waits while the limiter is blocked. Always true.
  bool ReturnReceiveBuffer(BufferView* buffer_view) override EXCLUDES(lock_);
  // Adds (true) or withdraws (false) one block; the last withdrawal re-posts the waiting slots in
  // slot order.
  void SetBlocked(bool block) EXCLUDES(lock_);
  // "<key> receive verbs posted: <n>, currently blocked: <n>, unblock events: <n>".
  std::string DebugString() const override EXCLUDES(lock_);

  ibv_srq* srq() const { return srq_; }
  const AdmissionKey& key() const { return key_; }
  int nr_receive_buffers() const { return nr_receive_buffers_; }
  BufferView* slot(int index) { return &receive_buffers_[static_cast<size_t>(index)]; }

 private:
  RequestLimiter(int nr_receive_buffers, const AdmissionKey& key);

  ibv_srq* srq_ = nullptr;
  const int nr_receive_buffers_;
  const AdmissionKey key_;
  std::vector<BufferView> receive_buffers_;
  std::vector<std::atomic<bool>> blocked_slots_;
  mutable ReaderWriterMutex lock_;
  std::atomic<uint32_t> posted_receives_{0};
  int32_t blocked_ GUARDED_BY(lock_) = 0;
  std::atomic<uint32_t> unblock_events_{0};
};

class QueuePairServer : public QueuePairServerInterface {
 public:
  enum class State : int32_t { ACTIVE = 0, IN_SHUTDOWN = 1, SHUTDOWN_COMPLETE = 2 };
  // Receives every request of the server's queue pairs: the queue pair, the header, message and
  // data sections, the data's length plus the response size the request announces, and its
  // shard id when it has one.
  using RequestHandler = std::function<void(QueuePair* queue_pair, const BufferView& header,
                                            const BufferView& message, const BufferView& data,
                                            int64_t size, bool has_shard_id, int64_t shard_id)>;

  static constexpr int64_t kDefaultMaxRequestLimiters = 1024;

  // None of the pointers is owned. At most `max_request_limiters` admission keys get a limiter.
  QueuePairServer(VerbsContext* verbs_context, QPFactory* qp_factory, QueuePairRepository* qp_repo,
                  int64_t max_request_limiters = kDefaultMaxRequestLimiters);
  // REQUIRES: SHUTDOWN_COMPLETE (fatal otherwise). Clears the repository and the limiters.
  ~QueuePairServer() override;
  QueuePairServer(const QueuePairServer&) = delete;
  QueuePairServer& operator=(const QueuePairServer&) = delete;

  void SetRequestHandler(RequestHandler handler) { request_handler_ = std::move(handler); }
  // The local address of a new queue pair connected to `remote`, or an address with no field set
  // when the connection is refused or fails.
  pbrpc::QueuePairAddress AcceptConnection(const pbrpc::QueuePairAddress& remote,
                                           const AdmissionKey& key, const QosSettings& qos)
      EXCLUDES(lock_);
  // REQUIRES: ACTIVE. Refuses further connections and closes every queue pair.
  void InitiateShutdown() EXCLUDES(lock_);
  // REQUIRES: IN_SHUTDOWN. True (and SHUTDOWN_COMPLETE) once the repository is empty.
  bool CheckShutdownComplete() EXCLUDES(lock_);
  void HandleRequest(QueuePair* queue_pair, const BufferView& header, const BufferView& message,
                     const BufferView& data, int64_t size, bool has_shard_id, int64_t shard_id);
  void RouteRequest(QueuePair* queue_pair, const BufferView& header, const BufferView& message,
                    const BufferView& data, int64_t memory_estimate, bool has_shard_id,
                    int64_t shard_id) override {
    HandleRequest(queue_pair, header, message, data, memory_estimate, has_shard_id, shard_id);
  }
  // The debug text of the queue pair of that number, or "UNKNOWN/DELETED".
  std::string DescribeQueuePair(uint32_t qp_num);
  // The key's limiter, created when absent; null when the cap is reached or it cannot be set up.
  std::shared_ptr<RequestLimiter> GetOrCreateRequestLimiter(const AdmissionKey& key);
  int64_t num_request_limiters() const { return num_request_limiters_.load(); }

 private:
  State state_ GUARDED_BY(lock_) = State::ACTIVE;
  ReaderWriterMutex lock_;
  VerbsContext* const verbs_context_;
  QPFactory* const qp_factory_;
  RequestHandler request_handler_;
  QueuePairRepository* const qp_repo_;
  ConcurrentHashmap<AdmissionKey, std::shared_ptr<RequestLimiter>, AdmissionKeyHash>
      request_limiters_;
  const int64_t max_request_limiters_;
  std::atomic<int64_t> num_request_limiters_{0};
};

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_QUEUE_PAIR_SERVER_H_
