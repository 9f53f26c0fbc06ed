// LoopbackVerbs: makes the in-process verbs provider move data between its queue pairs, so that
// two QueuePairs of one process talk to each other as over a fabric. Queue pairs are paired by
// the normal handshake (the destination queue-pair number of the move to RTR); a send to a peer
// that is not paired back with the sender (or not in RTR or RTS) fails with IBV_WC_RETRY_EXC_ERR. A send lands in
// the peer's next posted receive, its own or that of its shared receive queue, or waits until
// one is posted; an RDMA read copies from the peer's memory registered under the given rkey
// (a range outside the registration, or an unknown key, completes with IBV_WC_REM_ACCESS_ERR).
// A queue pair's send queue holds at most its max_send_wr work requests and 16 RDMA reads until
// their completions are polled; a post beyond that fails with ENOMEM. A move to ERR flushes
// everything outstanding (IBV_WC_WR_FLUSH_ERR); a failed completion moves its queue pair to ERR.
//
// Faults on demand: a status for the next send-queue work request of a queue pair (for example
// IBV_WC_RETRY_EXC_ERR), completions handed out in reverse order, lost or doubled
// acknowledgements (sends with non-zero immediate data whose bit 31 is clear), a smaller send
// queue, and packets injected into a queue pair's next receive as if its peer had sent them.
//
// Completions are collected in one list and taken by Poll; Dispatch hands them to the queue
// pairs as the completion handler does, from a test's thread or a LoopbackPoller thread. A
// completion queue created on a channel while the double is set up (the CompletionHandler's) takes
// them through the same list: its poll hands them out, and its armed notification raises one
// event on its channel for the next completion, so the handler's own loops drive the queue pairs.
// That queue must be destroyed before the double.
//
// It takes over the posting, polling and notification operations of the device context and the
// queue-pair moves, destruction, completion-queue and completion-event calls and memory
// registration of the current IbVerbs table (set up first, e.g. through FakeVerbsDevices and
// ScopedRdmaBufferPool), for its lifetime; memory registered meanwhile
// stays known to the double afterwards. One instance at a time.
//
// Thread-safety: every operation may run on any thread; one mutex guards the double's state.
// Posting never calls back into the caller.

#ifndef NORVANE_TESTING_VERBS_LOOPBACK_VERBS_H_
#define NORVANE_TESTING_VERBS_LOOPBACK_VERBS_H_

#include <infiniband/verbs.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace norvane {

class QueuePair;
class VerbsContext;

namespace testing {

class LoopbackVerbs {
 public:
  // Takes over posting on `context`'s device context and the table's moves and registrations.
  explicit LoopbackVerbs(VerbsContext* context);
  // Gives the posting operations and the table entries back.
  ~LoopbackVerbs();
  LoopbackVerbs(const LoopbackVerbs&) = delete;
  LoopbackVerbs& operator=(const LoopbackVerbs&) = delete;

  // Takes up to `max` completions, oldest first (newest first while reordering is on).
  std::vector<ibv_wc> Poll(size_t max = 64);
  // As Poll, after waiting up to `timeout` for a completion.
  std::vector<ibv_wc> WaitAndPoll(std::chrono::milliseconds timeout, size_t max = 64);
  size_t PendingCompletions() const;

  // The next send-queue work request (send or read) of `qp_num` completes with `status`.
  void FailNextSendQueueRequest(uint32_t qp_num, ibv_wc_status status);
  // Poll hands each batch out newest first.
  void SetReorderCompletions(bool reorder);
  // The next `count` acknowledgements vanish on the way (their sender sees success).
  void LoseAcknowledgements(int count);
  // The next `count` acknowledgements arrive twice (each copy in a receive of its own).
  void DoubleAcknowledgements(int count);
  // `qp_num`'s send queue takes at most `capacity` work requests (0: its max_send_wr again).
  void SetSendQueueCapacity(uint32_t qp_num, uint32_t capacity);
  // Delivers `bytes` (immediate data `imm_data`, network order, when `with_imm`) into the
  // next receive of `qp_num`, as if its peer had sent them; no send completion is made.
  void InjectPacket(uint32_t qp_num, const std::string& bytes, bool with_imm, uint32_t imm_data);

  // Bytes moved by RDMA reads since the double was set up.
  int64_t bytes_read() const;
  // Receives posted to `qp_num` (its own receive queue) and not yet completed.
  size_t PostedReceives(uint32_t qp_num) const;
};

// Finds the QueuePair of a completion's qp_num (null: the completion is dropped).
using QueuePairLookup = std::function<QueuePair*(uint32_t qp_num)>;

// Hands each completion to its queue pair's HandleMessageCompletion, with the immediate data
// zero-extended and in network order when the completion has some, else NO_IMMEDIATE_DATA.
void DispatchCompletions(const std::vector<ibv_wc>& completions, const QueuePairLookup& lookup);
// Polls and dispatches until no completion is left; the number handled.
int RunUntilIdle(LoopbackVerbs* verbs, const QueuePairLookup& lookup);

// A thread that polls the double and dispatches what it finds until destroyed.
class LoopbackPoller {
 public:
  LoopbackPoller(LoopbackVerbs* verbs, QueuePairLookup lookup);
  ~LoopbackPoller();
  LoopbackPoller(const LoopbackPoller&) = delete;
  LoopbackPoller& operator=(const LoopbackPoller&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testing
}  // namespace norvane

#endif  // NORVANE_TESTING_VERBS_LOOPBACK_VERBS_H_
