/*
 * Maps queue-pair numbers to shared references in a striped hash map and decides when an entry may
 * go. Remove and Clear drop entries unconditionally, while both clean-up paths, the full sweep and
 * the single-number one, go through ApplyErrorStateRule under the stripe lock. Closing and erasing
 * are separate steps, so an entry can outlast its Close by several passes.
 */
#include "client/rpc/rdma/queue_pair_repository.h"

#include <algorithm>

#include "client/base/clock.h"
#include "client/log/logging.h"
#include "client/rpc/rdma/queue_pair.h"
#include "client/rpc/rdma/queue_pair_message_path.h"
#include "client/sync/concurrent_hashmap-inl.h"
#include "client/util/system_probes.h"

namespace norvane {

// A CPU count of zero or less is treated as 1, which gives 20 stripes.
int64_t QueuePairRepository::LockStripesFor(int cpus) {
  return std::min<int64_t>(20 * static_cast<int64_t>(std::max(cpus, 1)), 1024);
}

QueuePairRepository::QueuePairRepository() : queue_pairs_(LockStripesFor(GetNumberOfCpus())) {}

QueuePairRepository::~QueuePairRepository() = default;

void QueuePairRepository::Add(const std::shared_ptr<QueuePair>& queue_pair) {
  const uint32_t qp_num = queue_pair->GetQpNum();
  const bool success = queue_pairs_.Insert(qp_num, queue_pair);
  CHECK(success) << qp_num;
}

void QueuePairRepository::Remove(uint32_t qp_num) {
  // The reference is released under the stripe lock.
  const bool success = queue_pairs_.UpdateAndMaybeErase(
      qp_num, [](std::shared_ptr<QueuePair>* /*entry*/) { return true; });
  CHECK(success) << qp_num;
}

std::shared_ptr<QueuePair> QueuePairRepository::Find(uint32_t qp_num) {
  std::shared_ptr<QueuePair> queue_pair;
  queue_pairs_.Get(qp_num, &queue_pair);
  return queue_pair;
}

void QueuePairRepository::Iterate(const Visitor& visitor) {
  queue_pairs_.Iterate([&visitor](const std::shared_ptr<QueuePair>* entry, uint32_t qp_num) {
    visitor(entry, qp_num);
  });
}

void QueuePairRepository::Clear() {
  queue_pairs_.Clear();
}

void QueuePairRepository::CloseAllQueuePairs() {
  queue_pairs_.Iterate([](const std::shared_ptr<QueuePair>* entry, uint32_t qp_num) {
    LOG(INFO) << "qp=" << qp_num << ": closing because of server shutdown";
    (*entry)->Close(true);
  });
}

// Close comes first, so a queue pair that is fully closed straight away can go in the same pass.
// While the stripe lock is held, Find cannot hand out another reference. With one outside holder
// the count is 2 and the entry stays; a pass after that holder lets go sees 1 and erases it.
bool QueuePairRepository::ApplyErrorStateRule(std::shared_ptr<QueuePair>* entry) {
  QueuePair* const queue_pair = entry->get();
  if (queue_pair->GetQueuePairState() != IBV_QPS_ERR) return false;
  queue_pair->Close(true);
  const bool erase = queue_pair->IsFullyClosed() && entry->use_count() == 1;
  LOG(INFO) << "qp=" << queue_pair->GetQpNum()
            << ": state ERR, cleaning up, deleting: " << (erase ? 1 : 0) << ": "
            << queue_pair->DebugString();
  return erase;
}

void QueuePairRepository::CleanUpErrorQueuePairs() {
  queue_pairs_.IterateAndMaybeErase([](std::shared_ptr<QueuePair>* entry, uint32_t /*qp_num*/) {
    return ApplyErrorStateRule(entry);
  });
}

bool QueuePairRepository::CleanUpIfInErrorState(uint32_t qp_num) {
  // Stays false both when the number is absent and when the rule keeps the entry.
  bool erased = false;
  queue_pairs_.UpdateAndMaybeErase(qp_num, [&erased](std::shared_ptr<QueuePair>* entry) {
    erased = ApplyErrorStateRule(entry);
    return erased;
  });
  return erased;
}

void QueuePairRepository::SendKeepAlivesAndCleanUp() {
  const int64_t now_ns = GetClock()->SteadyCoarseNowNs();
  // The result of Items() is gone when the loop ends, before the clean-up: references held any
  // longer would keep use_count above 1 and block erasure.
  for (const auto& [qp_num, queue_pair] : queue_pairs_.Items()) {
    MaybeSendQueuePairKeepAlive(queue_pair.get(), now_ns);
  }
  CleanUpErrorQueuePairs();
}

}  // namespace norvane
