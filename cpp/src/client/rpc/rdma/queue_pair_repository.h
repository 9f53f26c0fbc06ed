// QueuePairRepository: the live queue pairs by their verbs queue-pair number. A work completion
// carries only that number, so the completion handler finds each completion's queue pair here.
// The RDMA RPC client and the queue-pair server add every queue pair they create and remove it
// when they give it up; the "/verbs" page lists the queue pairs; a maintenance pass offers
// keep-alives and deletes queue pairs that are in the verbs error state and used nowhere else.
//
// The repository holds one shared reference to each queue pair, so a queue pair lives at least as
// long as its entry.
//
// Thread-safety: every operation may run on any thread. The map's lock stripes serialise
// operations on numbers of one stripe. Iterate, CloseAllQueuePairs, the clean-ups, Remove and
// Clear do their work (the callable, Close, the state query, the debug text, the destruction of a
// queue pair whose last reference the repository held) under a stripe lock: that work must not
// call back into the repository.

#ifndef NORVANE_RPC_RDMA_QUEUE_PAIR_REPOSITORY_H_
#define NORVANE_RPC_RDMA_QUEUE_PAIR_REPOSITORY_H_

#include <cstdint>
#include <memory>

#include "client/rpc/rdma/queue_pair_peers.h"
#include "client/sync/concurrent_hashmap.h"

namespace norvane {

class QueuePair;

class QueuePairRepository : public QueuePairRepositoryInterface {
 public:
  // 20 lock stripes per CPU, at most 1024.
  QueuePairRepository();
  ~QueuePairRepository() override;
  QueuePairRepository(const QueuePairRepository&) = delete;
  QueuePairRepository& operator=(const QueuePairRepository&) = delete;

  // REQUIRES: no queue pair of this number is present (fatal otherwise).
  void Add(const std::shared_ptr<QueuePair>& queue_pair);
  // REQUIRES: the number is present (fatal otherwise).
  void Remove(uint32_t qp_num);
  // A new reference, empty when there is none.
  std::shared_ptr<QueuePair> Find(uint32_t qp_num);
  // Calls `visitor` for each entry under its stripe lock.
  void Iterate(const Visitor& visitor);
  void ForEachQueuePair(const Visitor& visitor) override { Iterate(visitor); }
  void Clear();
  bool empty() const { return queue_pairs_.size() == 0; }
  int64_t size() const { return queue_pairs_.size(); }
  int64_t nr_locks() const { return queue_pairs_.nr_locks(); }

  // Closes every queue pair (one already closing is left alone) and keeps the entries.
  void CloseAllQueuePairs();
  // The error-state rule on every entry: a queue pair in ERR is closed, and erased when it is
  // fully closed and referenced only here.
  void CleanUpErrorQueuePairs();
  // The same rule on one entry; true when it erased it.
  bool CleanUpIfInErrorState(uint32_t qp_num);
  // Offers a keep-alive to every queue pair (no lock held meanwhile), then CleanUpErrorQueuePairs.
  void SendKeepAlivesAndCleanUp();

  // 20 per CPU for fewer than 52 CPUs, else 1024.
  static int64_t LockStripesFor(int cpus);

 private:
  // True when the entry is to be erased.
  static bool ApplyErrorStateRule(std::shared_ptr<QueuePair>* entry);

  ConcurrentHashmap<uint32_t, std::shared_ptr<QueuePair>> queue_pairs_;
};

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_QUEUE_PAIR_REPOSITORY_H_
