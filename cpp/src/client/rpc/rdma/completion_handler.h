// CompletionHandler: the one completion queue and completion channel that all queue pairs of an
// RDMA RPC stack share, and the loops that hand their work completions to the queue pairs.
//
// A few threads run Run(): each waits on the completion channel in its own epoll set, takes a
// completion event, re-arms the notification, drains the queue in batches of
// "rdma.completion_batch_size" (clamped to 1..1024) and hands every completion to the queue pair
// of its number in the QueuePairRepository. The handler is also the QPFactory of the stack: every
// queue pair it creates reports to its completion queue.
//
// Calling order: construct, Initialize, Run on each pool thread, CreateQueuePair as queue pairs
// are needed, Stop, wait until every Run has returned, Shutdown, destroy.
//
// Thread-safety: Run, HandleCompletions, PollOnce and CreateQueuePair may run on many threads at
// once; Stop from any thread. No lock is held while a completion is handled, so completions of one
// queue pair may be handled on two threads at once.

#ifndef NORVANE_RPC_RDMA_COMPLETION_HANDLER_H_
#define NORVANE_RPC_RDMA_COMPLETION_HANDLER_H_

#include <infiniband/verbs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "client/rpc/rdma/messages/work_request_id.h"

namespace norvane {

class QueuePair;
class QueuePairRepository;
class VerbsContext;

// Creates verbs queue pairs whose completions arrive at the factory's completion queue.
class QPFactory {
 public:
  virtual ~QPFactory() = default;
  // A queue pair moved to INIT, taking its receives from `srq` (a server's shared receive queue)
  // or, with null, from a receive queue of its own; null after a logged failure.
  virtual ibv_qp* CreateQueuePair(ibv_srq* srq) = 0;
};

// The name of a work-completion opcode for log lines; "unknown (<value>)" for others.
std::string WcOpcodeToString(uint32_t opcode);

class CompletionHandler : public QPFactory {
 public:
  // Receives one completion of `queue_pair` (found in the repository).
  using Dispatch =
      std::function<void(QueuePair* queue_pair, WorkRequestId wr_id, ibv_wc_status status,
                         ibv_wc_opcode opcode, uint64_t immediate, uint32_t byte_len)>;

  static constexpr int kCompletionQueueEntries = 10000;
  static constexpr int kEpollTimeoutMs = 1000;
  // Events a thread takes before it acknowledges them in one call.
  static constexpr int kAcknowledgeEvery = 1001;
  static constexpr int64_t kMaxBatchSize = 1024;

  // Creates nothing. Neither pointer is owned.
  CompletionHandler(VerbsContext* verbs_context, QueuePairRepository* queue_pair_repository);
  // Releases nothing: the channel and the queue go only with Shutdown.
  ~CompletionHandler() override;
  CompletionHandler(const CompletionHandler&) = delete;
  CompletionHandler& operator=(const CompletionHandler&) = delete;

  // Creates the channel and the queue and arms the queue; false (with an Error line) when a step
  // fails. Called once, before any Run.
  bool Initialize();
  // REQUIRES: a successful Initialize.
  ibv_qp* CreateQueuePair(ibv_srq* srq) override;
  // The body of one completion thread; returns after Stop, having acknowledged its events.
  void Run();
  // Waits once (up to 1 s) on `epoll_fd` and handles at most one event; returns the events taken
  // (0 or 1), which the caller acknowledges.
  int HandleCompletions(int epoll_fd);
  // One HandleCompletions step whose event is acknowledged at once; 0 once stopped.
  int PollOnce(int epoll_fd);
  void Stop();
  bool running() const { return running_.load(); }
  // Destroys the queue, then the channel, whichever exists; a second call finds neither.
  // REQUIRES: every Run has returned.
  void Shutdown();
  // REQUIRES: the channel exists (fatal otherwise).
  int GetCompletionChannelFileDescriptor() const;
  ibv_cq* completion_queue() const { return cq_; }

  // Replaces the hand-over of completions to their queue pairs' message path.
  void SetDispatchForTest(Dispatch dispatch) { dispatch_ = std::move(dispatch); }

  // "rdma.completion_batch_size" within 1..1024: 0 would never end a drain, and the completions
  // of one poll live on the thread's stack.
  static int BatchSize();

 private:
  VerbsContext* const verbs_context_;
  QueuePairRepository* const qp_repo_;
  ibv_comp_channel* channel_ = nullptr;
  ibv_cq* cq_ = nullptr;
  std::atomic<bool> running_{true};
  Dispatch dispatch_;
};

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_COMPLETION_HANDLER_H_
