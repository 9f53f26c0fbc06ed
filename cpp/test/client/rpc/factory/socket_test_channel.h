// SocketTestChannel: an RpcChannel for tests of the classes that call through a channel, which
// sends each call as exactly one attempt through a socket RPC client (rpc::RpcClient, e.g. the
// multi-client) to one fixed endpoint, so that requests and answers make the real wire round
// trip to a loopback server. It neither resolves, retries nor redirects: the attempt's outcome
// (a response, an error response or a failure of the connection) completes the call's
// RpcControl on the client's worker thread, whose callback then runs on the control's executor.
//
// The records of every call live until the channel is destroyed.
// REQUIRES: the client outlives the channel, and every call has completed before the channel is
// destroyed.
//
// Thread-safety: SendRequest and IsEndpointDead may be called from many threads at once; the
// setters are meant for the test's own thread.

#ifndef NORVANE_TEST_RPC_FACTORY_SOCKET_TEST_CHANNEL_H_
#define NORVANE_TEST_RPC_FACTORY_SOCKET_TEST_CHANNEL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "client/base/exceptions.h"
#include "client/base/range.h"
#include "client/buffer/buffer_view.h"
#include "client/rpc/wire/client_request.h"
#include "client/rpc/wire/client_request_data.h"
#include "client/rpc/wire/rpc_client.h"
#include "client/rpc/wire/target_descriptor.h"
#include "pbrpc/RPC.pb.h"
#include "client/rpc/channel/rpc_channel.h"
#include "client/rpc/channel/rpc_control.h"

namespace norvane::testing {

class SocketTestChannel : public RpcChannel {
 public:
  SocketTestChannel(rpc::RpcClient* client, std::string host, uint16_t port)
      : client_(client), host_(std::move(host)), port_(port) {}

  // Makes IsEndpointDead answer true for host:port, whatever the client says.
  void MarkDead(const std::string& host, uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    dead_.insert(host + ":" + std::to_string(port));
  }
  size_t calls_sent() const { return calls_sent_.load(); }

  void SendRequest(const char* method_name, uint32_t interface_id, uint32_t proc_id,
                   const google::protobuf::Message* request, const std::vector<BufferView>* data,
                   RpcControl* control, uint32_t expected_response_data_size) override {
    static std::atomic<uint32_t> next_call_id{1};
    const uint32_t call_id = next_call_id.fetch_add(1);
    auto call = std::make_unique<Call>(control, method_name);
    call->request_data = std::make_unique<rpc::ClientRequestData>(
        interface_id, proc_id, call_id, 0, control->GetUserCredentials(), request,
        data != nullptr ? *data : std::vector<BufferView>{}, control->GetPriority(), false,
        expected_response_data_size);
    const std::string target = targets_.empty() ? std::string("test") : targets_.front();
    call->request_data->SetRpcTarget(target);
    call->request_data->SerializeToInternalBuffer();
    call->request = std::make_shared<rpc::ClientRequest>(
        rpc::TargetDescriptor(host_, port_, target, false, false), call_id,
        control->GetPriority(), false, call->request_data->CopyBuffers(), kTimeoutMs, call.get(),
        nullptr);
    Call* const sent = call.get();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(std::move(call));
    }
    calls_sent_.fetch_add(1);
    try {
      client_->sendRequest(sent->request);
    } catch (const ClientStoppedException& e) {
      pbrpc::RPCHeader_ErrorResponse error;
      error.set_error_type(pbrpc::NETWORK_ERROR);
      error.set_error_message(e.what());
      sent->RequestFailed(error, false);
    }
  }

  RpcChannel* Clone() override {
    auto* clone = new SocketTestChannel(client_, host_, port_);
    clone->targets_ = targets_;
    return clone;
  }
  void SetTargets(const std::vector<std::string>& targets) override {
    if (!targets.empty()) targets_ = targets;
  }
  size_t GetNumberOfTargets() override { return targets_.size(); }
  void ResetResolvedEndpoints() override {}
  void SetPrepareCallback(const RpcPrepareCallback&) override {}
  void SetLoggingDetailsCallback(const LoggingDetailsCallback&) override {}
  std::string GetLoggingDetails(const google::protobuf::Message*) override { return ""; }
  void SetErrorResponseCallback(const ErrorResponseCallback&) override {}
  bool IsEndpointDead(const std::string& host, uint16_t port) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (dead_.count(host + ":" + std::to_string(port)) > 0) return true;
    }
    return client_->IsEndpointDead(host, port);
  }
  uint32_t GetNumberOfEndpoints() override { return 1; }
  bool AbsorbRedirect(const std::string&) override { return false; }
  void MoveToNextEndpoint(const rpc::TargetDescriptor&, bool) override {}
  void PrepareRequest(const RpcPrepareCallback&, google::protobuf::Message*, const std::string&,
                      pbrpc::RPCHeader_ErrorResponse*) override {}
  void NotifyErrorResponse(const google::protobuf::Message*,
                           const pbrpc::RPCHeader_ErrorResponse&, const RetryNow&) override {}

 private:
  static constexpr int32_t kTimeoutMs = 10000;
  // The 6-byte checksum record in front of a response's message bytes.
  static constexpr int64_t kChecksumRecordSize = 6;

  // One call and its only attempt.
  struct Call : rpc::ClientRequestCallback {
    Call(RpcControl* call_control, const char* method)
        : control(call_control), method_name(method) {}

    void Finish(const BufferView&, const BufferView& message, const BufferView& data,
                bool) override {
      const BufferView payload =
          message.size() > kChecksumRecordSize
              ? message.CreateView(Range(kChecksumRecordSize, message.size() - kChecksumRecordSize))
              : BufferView();
      control->RequestCompleted(payload, data, nullptr, "", nullptr, 0, true,
                                request_data->call_id(), 0, method_name, false);
    }
    void InterimResponse(const BufferView&, const BufferView&, const BufferView&, bool) override {}
    void RequestFailed(const pbrpc::RPCHeader_ErrorResponse& error, bool) override {
      control->RequestCompleted(BufferView(), BufferView(), &error, method_name, nullptr, 0, false,
                                request_data->call_id(), 0, method_name, false);
    }
    void RequestCancel() override {}

    RpcControl* const control;
    const std::string method_name;
    std::unique_ptr<rpc::ClientRequestData> request_data;
    std::shared_ptr<rpc::ClientRequest> request;
  };

  rpc::RpcClient* const client_;
  const std::string host_;
  const uint16_t port_;
  std::vector<std::string> targets_;
  std::atomic<size_t> calls_sent_{0};
  std::mutex mutex_;
  std::set<std::string> dead_;
  std::vector<std::unique_ptr<Call>> calls_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TEST_RPC_FACTORY_SOCKET_TEST_CHANNEL_H_
