// QueuePairGeneration: the lives of one queue pair. It numbers them, counts the operations of
// the current life still in flight, and once a drain has started tells the queue pair
// (NotifyDrainComplete, on the releasing thread) the moment the last owner is gone. Every
// generation starts with one owner that stands for being current; StartDrain gives it up.
// It also owns the receive buffers of a client queue pair, posted again in every life.
//
// Thread-safety: registering and unregistering are lock-free and run on any thread. StartDrain
// and StartNextGeneration are called by the queue pair under its writer lock, never at once.

#ifndef NORVANE_RPC_RDMA_MESSAGES_QUEUE_PAIR_GENERATION_H_
#define NORVANE_RPC_RDMA_MESSAGES_QUEUE_PAIR_GENERATION_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "client/buffer/buffer_view.h"

namespace norvane {

class QueuePairGeneration;
class QueuePairInterface;

// One posted receive of a client queue pair; its address is the pointer of the receive's
// work-request id.
class alignas(8) ClientReceiveBuffer {
 public:
  explicit ClientReceiveBuffer(QueuePairGeneration* generation) : generation_(generation) {}

  BufferView buffer;
  QueuePairGeneration* generation() const { return generation_; }

 private:
  QueuePairGeneration* generation_;
};

class alignas(8) QueuePairGeneration {
 public:
  enum RegisteredOperation {
    SEND_WITH_RDMA_IN_PROGRESS = 0,
    RECEIVE_WITH_RDMA_PARTS_IN_PROGRESS = 1,
    SEND_VERBS_POSTED = 2,
    RECEIVE_VERBS_POSTED = 3,
    DRAIN_FROM_PREVIOUS_GENERATION_FINALIZING = 4,
  };
  static constexpr int kNumRegisteredOperations = 5;
  static constexpr int kNumClientReceiveBuffers = 20;

  // `queue_pair` (not owned) must outlive the generation.
  explicit QueuePairGeneration(QueuePairInterface* queue_pair);
  // REQUIRES: a completed drain (fatal otherwise).
  ~QueuePairGeneration();
  QueuePairGeneration(const QueuePairGeneration&) = delete;
  QueuePairGeneration& operator=(const QueuePairGeneration&) = delete;

  int64_t generation_id() const { return generation_number_; }
  int64_t GetNextGenerationNumber() const { return generation_number_ + 1; }
  QueuePairInterface* GetQueuePair() const { return queue_pair_; }
  std::vector<ClientReceiveBuffer>& GetClientReceiveBuffers() { return client_receive_buffers_; }
  int32_t GetNumOwners() const { return num_owners_.load(); }
  int32_t GetNumOperationsInProgress(RegisteredOperation index) const {
    return num_operations_in_progress_[index].load();
  }
  bool in_drain() const { return in_drain_; }

  // REQUIRES: not draining and at least one owner (fatal otherwise).
  void RegisterNonOwning(RegisteredOperation index);
  void RegisterOwning(RegisteredOperation index);
  // REQUIRES: the operation's count is above 0 (fatal otherwise).
  void UnregisterNonOwning(RegisteredOperation index);
  // May complete the drain on the calling thread.
  void UnregisterOwning(RegisteredOperation index);

  // Gives up the generation's own ownership; with nothing in flight the drain completes (and
  // NotifyDrainComplete runs) before this returns. REQUIRES: not draining (fatal otherwise).
  void StartDrain();
  // REQUIRES: a completed drain with every counter at 0 (fatal otherwise).
  void StartNextGeneration();
  void CheckDrainComplete() const;

  std::string DebugString() const;

 private:
  void ReduceOwners();

  QueuePairInterface* const queue_pair_;
  // Changed by the draining thread while others read them for checks and debug strings.
  std::atomic<int64_t> generation_number_{0};
  std::atomic<bool> in_drain_{false};
  std::atomic<int32_t> num_owners_{1};
  std::atomic<int32_t> num_operations_in_progress_[kNumRegisteredOperations] = {};
  std::vector<ClientReceiveBuffer> client_receive_buffers_;
};

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_MESSAGES_QUEUE_PAIR_GENERATION_H_
