// An RPC channel for tests that records every call handed to it and completes none. The records
// go to an RpcCallLog that the channel shares with its clones and with the test, so a test can
// read them after a client class has deleted its channel. The other operations keep the plain
// state they are given (targets, callbacks) and answer as a channel without endpoints would.
//
// Thread safety: SendRequest and the log may be used from many threads at once; the remaining
// operations are meant for the test's own thread.

#ifndef NORVANE_TESTING_RECORDING_RPC_CHANNEL_H_
#define NORVANE_TESTING_RECORDING_RPC_CHANNEL_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/rpc/channel/rpc_channel.h"

namespace norvane::testing {

// One SendRequest as the channel received it.
struct RecordedRpcCall {
  std::string method_name;
  uint32_t interface_id = 0;
  uint32_t proc_id = 0;
  const google::protobuf::Message* request = nullptr;
  std::string request_type;  // full name of the request's message type
  const std::vector<BufferView>* data = nullptr;
  // Views in *data when the call was made (the list itself may be gone by the time a test looks).
  size_t data_view_count = 0;
  RpcControl* control = nullptr;
  // What the control held as response message when the call reached the channel, and its type.
  google::protobuf::Message* response_message = nullptr;
  std::string response_type;
  uint32_t expected_response_data_size = 0;
};

class RpcCallLog {
 public:
  RpcCallLog() = default;
  RpcCallLog(const RpcCallLog&) = delete;
  RpcCallLog& operator=(const RpcCallLog&) = delete;

  void Add(RecordedRpcCall call);
  std::vector<RecordedRpcCall> calls() const;
  void ChannelDestroyed();
  int channels_destroyed() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedRpcCall> calls_;
  int channels_destroyed_ = 0;
};

class RecordingRpcChannel : public RpcChannel {
 public:
  explicit RecordingRpcChannel(std::shared_ptr<RpcCallLog> log = std::make_shared<RpcCallLog>());
  ~RecordingRpcChannel() override;

  const std::shared_ptr<RpcCallLog>& log() const { return log_; }
  const std::vector<std::string>& targets() const { return targets_; }

  void SendRequest(const char* method_name, uint32_t interface_id, uint32_t proc_id,
                   const google::protobuf::Message* request, const std::vector<BufferView>* data,
                   RpcControl* control, uint32_t expected_response_data_size) override;
  RpcChannel* Clone() override;
  void SetTargets(const std::vector<std::string>& targets) override;
  size_t GetNumberOfTargets() override { return targets_.size(); }
  void ResetResolvedEndpoints() override {}
  void SetPrepareCallback(const RpcPrepareCallback& callback) override;
  void SetLoggingDetailsCallback(const LoggingDetailsCallback& callback) override;
  std::string GetLoggingDetails(const google::protobuf::Message* request) override;
  void SetErrorResponseCallback(const ErrorResponseCallback& callback) override;
  bool IsEndpointDead(const std::string& host, uint16_t port) override { return false; }
  uint32_t GetNumberOfEndpoints() override { return 0; }
  bool AbsorbRedirect(const std::string& redirect_target) override { return false; }
  void MoveToNextEndpoint(const rpc::TargetDescriptor& descriptor, bool invalidate) override {}
  void PrepareRequest(const RpcPrepareCallback& per_request_callback,
                      google::protobuf::Message* request, const std::string& target,
                      pbrpc::RPCHeader_ErrorResponse* error) override;
  void NotifyErrorResponse(const google::protobuf::Message* request,
                           const pbrpc::RPCHeader_ErrorResponse& error,
                           const RetryNow& retry_now) override;

 private:
  const std::shared_ptr<RpcCallLog> log_;
  std::vector<std::string> targets_;
  RpcPrepareCallback prepare_callback_;
  LoggingDetailsCallback logging_details_callback_;
  ErrorResponseCallback error_response_callback_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_RECORDING_RPC_CHANNEL_H_
