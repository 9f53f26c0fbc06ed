/*
 * Runs a queue-pair handshake as an asynchronous call whose objects live on the heap and are
 * deleted by its completion callback. A counter under the mutex covers each call from before its
 * channel is created until its last cleanup step, and WaitForCalls blocks until that counter is 0.
 */
#include "client/rpc/factory/verbs_connect_service.h"

#include <memory>
#include <utility>

#include "client/pbrpc/secret_replace_printer.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/threads/rpc_mode.h"
#include "pbrpc/RPC.pb.h"
#include "pbrpc/VERBS.client.h"
#include "pbrpc/VERBS.pb.h"

namespace norvane::rpc {

void VerbsConnectService::ConnectQueuePair(const std::string& target,
                                           const pbrpc::ConnectQueuePairRequest& request,
                                           Done done) {
  {
    MutexLock lock(&mutex_);
    ++calls_in_flight_;
  }
  auto* service = new pbrpc::VerbsService(factory_->CreateChannel({target}).release());
  // Copied because the call goes on after this method returns, when the caller's request may be
  // gone.
  auto* call_request = new pbrpc::ConnectQueuePairRequest(request);
  auto* response = new pbrpc::ConnectQueuePairResponse();
  auto* control = new RpcControl();
  control->SetRetryMode(kRpcRetryNever);
  // Copies of the callback outlive its run (the task that runs it); what `done` holds (the
  // queue pair of the handshake) is released inside the run, before the call counts as done.
  auto pending = std::make_shared<Done>(std::move(done));
  control->SetCallback(
      [this, service, call_request, response, control, pending] {
        Done finish = std::exchange(*pending, nullptr);
        delete service;
        if (control->GetResponse(response)) {
          finish(response, "", "");
        } else {
          const pbrpc::RPCHeader_ErrorResponse error = control->error();
          finish(nullptr, MessageToStringWithoutSecrets(error, true), error.error_message());
        }
        finish = nullptr;
        delete response;
        delete call_request;
        delete control;
        // Last step of the call: once the count is 0, WaitForCalls may return and this object may
        // be destroyed, so no member is touched after the lock is released.
        MutexLock lock(&mutex_);
        if (--calls_in_flight_ == 0) calls_done_.NotifyAll();
      },
      "QueuePair::ConnectResponseReceived");
  service->connectQueuePair(control, call_request, response);
}

void VerbsConnectService::WaitForCalls() {
  MutexLock lock(&mutex_);
  while (calls_in_flight_ > 0) calls_done_.Wait(&lock);
}

}  // namespace norvane::rpc
