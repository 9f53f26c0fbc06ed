// LoopbackQueuePairs: a client queue pair and a server queue pair of this process, connected by
// the normal address handshake over LoopbackVerbs, on a process-wide buffer pool whose memory is
// registered with the double. The parts of the RDMA transport around them are small fakes of the
// narrow interfaces (client/rpc/rdma/queue_pair_peers.h): a transport that records what the client
// receives, a request limiter that keeps receives posted on the server's shared receive queue, and
// a server that records each request and, unless told otherwise, answers it with a response
// carrying the request's data back.
//
// Completions are handled where the test says: RunUntilIdle on the test's thread, or a poller
// thread (StartPoller). The destructor closes both queue pairs, lets the drains finish and
// checks that they are closed.
//
// Thread-safety: the recordings are guarded by a mutex (the poller thread writes them); the
// rest is for the test's thread.

#ifndef NORVANE_TESTING_VERBS_LOOPBACK_QUEUE_PAIRS_H_
#define NORVANE_TESTING_VERBS_LOOPBACK_QUEUE_PAIRS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/buffer/buffer_view.h"
#include "client/rpc/rdma/queue_pair_peers.h"
#include "testing/verbs/loopback_verbs.h"

struct ibv_srq;

namespace norvane {

class ScopedRdmaBufferPool;

namespace testing {

class FakeVerbsDevices;

// What the client's transport was handed.
struct ReceivedAtClient {
  rpc::TransportInterface::TransportError error;
  std::string error_text;
  int64_t generation;
  int32_t response_number;
  uint32_t call_id;  // from the parsed response header; 0 for failures and keep-alives
  std::string data;
};

// A request as the server's handler got it.
struct ReceivedAtServer {
  uint32_t call_id;
  int64_t memory_estimate;
  bool has_shard_id;
  int64_t shard_id;
  std::string data;
};

// One send outcome reported through a send callback.
struct SendOutcome {
  uint32_t call_id;
  rpc::TransportInterface::TransportError error;
  std::string text;
  int64_t generation;
};

class LoopbackQueuePairs : public QueuePairTransportInterface,
                           public QueuePairServerInterface,
                           public RequestLimiterInterface {
 public:
  struct Options {
    bool client_fifo = false;
    bool server_fifo = false;
    // Receives the limiter keeps posted on the shared receive queue.
    int server_receives = 64;
    // The server answers every request (with its data) when true.
    bool echo = true;
    // Requests and client receptions are recorded with their data when true, else only counted.
    bool record = true;
  };

  LoopbackQueuePairs();
  explicit LoopbackQueuePairs(Options options);
  ~LoopbackQueuePairs() override;
  LoopbackQueuePairs(const LoopbackQueuePairs&) = delete;
  LoopbackQueuePairs& operator=(const LoopbackQueuePairs&) = delete;

  QueuePair* client() const { return client_.get(); }
  QueuePair* server() const { return server_.get(); }
  LoopbackVerbs* verbs() const { return verbs_.get(); }
  QueuePairLookup Lookup() const;

  // Handles completions on this thread until none is left; the number handled.
  int RunUntilIdle();
  // Handles completions on a thread of their own from now on.
  void StartPoller();
  void StopPoller();

  // Connects the client (again) to the server with the client's current generation.
  void ConnectClient();

  // A framed request with `call_id` whose RPC header estimates `estimated_response_size` bytes
  // of response data, followed by the `data` views (shared, not copied).
  static std::vector<BufferView> MakeRequest(uint32_t call_id, const std::vector<BufferView>& data,
                                             uint32_t estimated_response_size = 0);
  // A framed response of the server to `call_id` followed by `data`.
  static std::vector<BufferView> MakeResponse(uint32_t call_id,
                                              const std::vector<BufferView>& data);
  // `count` pooled buffers of `size` bytes each, filled with a pattern that starts at `seed`.
  static std::vector<BufferView> MakeData(int count, int64_t size, uint8_t seed);
  static std::string Concatenate(const std::vector<BufferView>& views);

  // A send callback that records its outcome in client_sends() or server_sends().
  rpc::TransportInterface::SendCallback RecordClientSend();
  rpc::TransportInterface::SendCallback RecordServerSend();

  std::vector<ReceivedAtClient> client_received() const;
  std::vector<ReceivedAtServer> server_received() const;
  std::vector<SendOutcome> client_sends() const;
  std::vector<SendOutcome> server_sends() const;
  int resets_completed() const;
  int64_t requests_routed() const { return requests_routed_.load(); }
  int64_t receives_reposted() const;
  // Drops what was recorded so far (and the views it held).
  void ClearRecordings();

  // QueuePairTransportInterface
  void HandleReceivedMessage(rpc::TransportInterface::TransportError error,
                             const std::string& error_text, const BufferView& header,
                             const BufferView& message, const BufferView& data,
                             int64_t generation, int32_t response_number) override;
  void NotifyResetComplete() override;
  void NotifyCloseComplete() override;
  // QueuePairServerInterface
  void RouteRequest(QueuePair* queue_pair, const BufferView& header, const BufferView& message,
                    const BufferView& data, int64_t memory_estimate, bool has_shard_id,
                    int64_t shard_id) override;
  // RequestLimiterInterface
  std::string DebugString() const override;
  bool ReturnReceiveBuffer(BufferView* buffer) override;

 private:
  void PostServerReceive(BufferView* slot);

  const Options options_;
  std::string sysfs_root_;
  std::unique_ptr<FakeVerbsDevices> devices_;
  std::unique_ptr<ScopedRdmaBufferPool> pool_;
  std::unique_ptr<LoopbackVerbs> verbs_;
  ibv_srq* srq_ = nullptr;
  std::vector<BufferView> server_slots_;
  std::shared_ptr<QueuePair> client_;
  std::shared_ptr<QueuePair> server_;
  std::unique_ptr<LoopbackPoller> poller_;

  mutable std::mutex mutex_;
  std::vector<ReceivedAtClient> client_received_;
  std::vector<ReceivedAtServer> server_received_;
  std::vector<SendOutcome> client_sends_;
  std::vector<SendOutcome> server_sends_;
  int resets_completed_ = 0;
  int64_t receives_reposted_ = 0;
  std::atomic<int64_t> requests_routed_{0};
};

}  // namespace testing
}  // namespace norvane

#endif  // NORVANE_TESTING_VERBS_LOOPBACK_QUEUE_PAIRS_H_
