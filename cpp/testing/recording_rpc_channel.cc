/*
 * Turns each request into a record in a log that outlives the channel, and keeps the callbacks it
 * is given so that a test can trigger them. SendRequest fills the record on the calling thread and
 * hands it to the log, whose mutex guards both the records and the count of destroyed channels.
 * The channel's own targets and callbacks have no lock.
 */
#include "testing/recording_rpc_channel.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "client/buffer/buffer_view.h"
#include "client/rpc/channel/rpc_control.h"

namespace norvane::testing {

void RpcCallLog::Add(RecordedRpcCall call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

// Returns a copy, so the caller can walk it while other threads add calls.
std::vector<RecordedRpcCall> RpcCallLog::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void RpcCallLog::ChannelDestroyed() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++channels_destroyed_;
}

int RpcCallLog::channels_destroyed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_destroyed_;
}

RecordingRpcChannel::RecordingRpcChannel(std::shared_ptr<RpcCallLog> log) : log_(std::move(log)) {}

// Clones count as well: a channel and two clones, all deleted, give 3. The log must not be null.
RecordingRpcChannel::~RecordingRpcChannel() {
  log_->ChannelDestroyed();
}

void RecordingRpcChannel::SendRequest(const char* method_name, uint32_t interface_id,
                                      uint32_t proc_id, const google::protobuf::Message* request,
                                      const std::vector<BufferView>* data, RpcControl* control,
                                      uint32_t expected_response_data_size) {
  // The record keeps bare pointers to the request, data and control, which stay owned by the
  // caller. Type names and the view count are copied now, so they can be read after those objects
  // are gone. `request` and `control` must not be null; `data` may be.
  RecordedRpcCall call;
  call.method_name = method_name;
  call.interface_id = interface_id;
  call.proc_id = proc_id;
  call.request = request;
  call.request_type = request->GetDescriptor()->full_name();
  call.data = data;
  call.data_view_count = data != nullptr ? data->size() : 0;
  call.control = control;
  call.response_message = control->GetResponseMessage();
  // A control without a response message leaves response_type empty.
  if (call.response_message != nullptr) {
    call.response_type = call.response_message->GetDescriptor()->full_name();
  }
  call.expected_response_data_size = expected_response_data_size;
  log_->Add(std::move(call));
}

// The caller owns the returned channel. It writes to the same log and starts with the current
// targets and prepare callback; the logging and error callbacks are not carried over. Later
// changes to either channel's targets do not reach the other.
RpcChannel* RecordingRpcChannel::Clone() {
  auto* clone = new RecordingRpcChannel(log_);
  clone->targets_ = targets_;
  clone->prepare_callback_ = prepare_callback_;
  return clone;
}

void RecordingRpcChannel::SetTargets(const std::vector<std::string>& targets) {
  // An empty list changes nothing: after two targets were set, setting none still leaves
  // GetNumberOfTargets() at 2.
  if (!targets.empty()) targets_ = targets;
}

void RecordingRpcChannel::SetPrepareCallback(const RpcPrepareCallback& callback) {
  prepare_callback_ = callback;
}

void RecordingRpcChannel::SetLoggingDetailsCallback(const LoggingDetailsCallback& callback) {
  logging_details_callback_ = callback;
}

std::string RecordingRpcChannel::GetLoggingDetails(const google::protobuf::Message* request) {
  return logging_details_callback_ ? logging_details_callback_(request) : std::string();
}

void RecordingRpcChannel::SetErrorResponseCallback(const ErrorResponseCallback& callback) {
  error_response_callback_ = callback;
}

void RecordingRpcChannel::PrepareRequest(const RpcPrepareCallback& per_request_callback,
                                         google::protobuf::Message* request,
                                         const std::string& target,
                                         pbrpc::RPCHeader_ErrorResponse* error) {
  // The channel's callback takes precedence and the one of the request is then not called, so at
  // most one of them runs. With neither set, `request` and `error` stay untouched.
  if (prepare_callback_) {
    prepare_callback_(request, target, error);
  } else if (per_request_callback) {
    per_request_callback(request, target, error);
  }
}

void RecordingRpcChannel::NotifyErrorResponse(const google::protobuf::Message* request,
                                              const pbrpc::RPCHeader_ErrorResponse& error,
                                              const RetryNow& retry_now) {
  // Without a callback the error is dropped and retry_now is not used.
  if (error_response_callback_) error_response_callback_(request, error, retry_now);
}

}  // namespace norvane::testing
