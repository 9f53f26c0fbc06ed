#include "rpc/factory/verbs_connect_service.h"

#include <memory>
#include <utility>

#include "pbrpc/RPC.pb.h"
#include "pbrpc/VERBS.client.h"
#include "pbrpc/VERBS.pb.h"
#include "pbrpc/secret_replace_printer.h"
#include "rpc/channel/rpc_channel_impl.h"
#include "rpc/channel/rpc_control.h"
#include "rpc/factory/rpc_channel_factory.h"
#include "threads/rpc_mode.h"

namespace norvane::rpc {

void VerbsConnectService::ConnectQueuePair(const std::string& target,
                                           const pbrpc::ConnectQueuePairRequest& request,
                                           Done done) {
  auto* service = new pbrpc::VerbsService(factory_->CreateChannel({target}).release());
  auto* call_request = new pbrpc::ConnectQueuePairRequest(request);
  auto* response = new pbrpc::ConnectQueuePairResponse();
  auto* control = new RpcControl();
  control->SetRetryMode(kRpcRetryNever);
  control->SetCallback(
      [service, call_request, response, control, done = std::move(done)] {
        delete service;
        if (control->GetResponse(response)) {
          done(response, "", "");
        } else {
          const pbrpc::RPCHeader_ErrorResponse error = control->error();
          done(nullptr, MessageToStringWithoutSecrets(error, true), error.error_message());
        }
        delete response;
        delete call_request;
        delete control;
      },
      "QueuePair::ConnectResponseReceived");
  service->connectQueuePair(control, call_request, response);
}

}  // namespace norvane::rpc
