// Helpers for tests that make real queue pairs on the in-process verbs provider, which flushes
// nothing: the tests play the flushed completions that let a drain end.

#ifndef NORVANE_TEST_RDMA_QUEUE_PAIR_TEST_UTIL_H_
#define NORVANE_TEST_RDMA_QUEUE_PAIR_TEST_UTIL_H_

#include "client/rpc/rdma/messages/queue_pair_generation.h"
#include "client/rpc/rdma/messages/work_request_id.h"
#include "client/rpc/rdma/queue_pair.h"

namespace norvane::testing {

// The flushed completions of the posted client receives of `queue_pair`, as the completion
// handling reports them: the error is counted, each record's buffer and hold released.
inline void FlushClientReceives(QueuePair* queue_pair) {
  if (queue_pair->IsServer()) return;
  QueuePairGeneration* generation = queue_pair->GetGeneration();
  for (ClientReceiveBuffer& record : generation->GetClientReceiveBuffers()) {
    if (!record.buffer.HasBuffer()) continue;
    queue_pair->HandleError(WorkRequestId::ForClientReceive(&record), IBV_WC_WR_FLUSH_ERR,
                            generation->generation_id());
    record.buffer.Reset();
    generation->UnregisterOwning(QueuePairGeneration::RECEIVE_VERBS_POSTED);
  }
}

// Closes `queue_pair` (when it is not closing already) and ends its drain.
inline void CloseAndDrain(QueuePair* queue_pair) {
  queue_pair->Close(true);
  FlushClientReceives(queue_pair);
}

}  // namespace norvane::testing

#endif  // NORVANE_TEST_RDMA_QUEUE_PAIR_TEST_UTIL_H_
