// VerbsConnectService: the handshake call of RDMA queue-pair connections over the socket RPC.
// Every call gets a fresh channel from the factory and a VerbsService client over it, sends
// "VerbsService::connectQueuePair" with retry mode "never" (5: a failure completes the call at
// once) and discards both when the answer has been handed on.
//
// Thread-safety: calls may come from any thread; each has its own channel and controller.

#ifndef NORVANE_RPC_FACTORY_VERBS_CONNECT_SERVICE_H_
#define NORVANE_RPC_FACTORY_VERBS_CONNECT_SERVICE_H_

#include <cstdint>
#include <string>

#include "client/rpc/rdma/queue_pair_transport.h"
#include "client/sync/mutex.h"

namespace norvane::rpc {

class RpcChannelFactory;

class VerbsConnectService : public QueuePairConnectService {
 public:
  // `factory` is not owned and must outlive every call.
  explicit VerbsConnectService(RpcChannelFactory* factory) : factory_(factory) {}

  void ConnectQueuePair(const std::string& target, const pbrpc::ConnectQueuePairRequest& request,
                        Done done) override EXCLUDES(mutex_);
  // Blocks until every call has completed and released its channel, which points into the
  // factory. The factory calls it once its client has stopped (which ends every call).
  void WaitForCalls() EXCLUDES(mutex_);

 private:
  RpcChannelFactory* const factory_;
  Mutex mutex_;
  ConditionVariable calls_done_;
  int64_t calls_in_flight_ GUARDED_BY(mutex_) = 0;
};

}  // namespace norvane::rpc

#endif  // NORVANE_RPC_FACTORY_VERBS_CONNECT_SERVICE_H_
