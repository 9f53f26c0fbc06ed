#include "client/rpc/wire/client_request.h"

#include <utility>

#include "client/base/clock.h"
#include "client/base/strong_type.h"
#include "client/rpc/wire/client_request_data.h"
#include "client/threads/trace.h"
#include "client/log/logging.h"

namespace norvane::rpc {

bool ConnectionKey::operator==(const ConnectionKey& other) const {
  return target_descriptor_ == other.target_descriptor_ && priority_ == other.priority_ &&
         is_fifo_ == other.is_fifo_;
}

ClientRequest::ClientRequest(const TargetDescriptor& target, uint32_t call_id, int32_t priority,
                             bool is_fifo, std::vector<BufferView> buffers,
                             int32_t request_timeout_ms, ClientRequestCallback* callback,
                             TraceLog* trace)
    : connection_key_{target, priority, is_fifo},
      callback_(callback),
      trace_(trace),
      call_id_(call_id),
      buffers_(std::move(buffers)),
      request_timeout_ms_(request_timeout_ms) {
  CHECK(request_timeout_ms_ >= 1000);
}

ClientRequest::~ClientRequest() = default;

void ClientRequest::RequestSent() {
  send_time_ns_ = GetClock()->GetSteadyTimeNs();
  deadline_ms_ = send_time_ns_ / 1000000 + request_timeout_ms_;
}

bool ClientRequest::IsTimedOut() const {
  return IsTimedOutAt(GetClock()->GetSteadyCoarseTimeMs());
}

bool ClientRequest::IsTimedOutAt(int64_t now_ms) const {
  if (is_stream_ && interim_response_received()) return false;
  return deadline_ms_ < now_ms;
}

void ClientRequest::Cancel() {
  if ((cancel_state_.fetch_or(kCancelled) & kHookSet) != 0 && *cancel_hook_) (*cancel_hook_)();
}

void ClientRequest::SetCancelHook(CancelHook hook) {
  if (hook == nullptr || hook == cancel_hook_) return;
  CHECK(cancel_hook_ == nullptr) << "cancel hook of call " << call_id_ << " set twice";
  cancel_hook_ = std::move(hook);
  if ((cancel_state_.fetch_or(kHookSet) & kCancelled) != 0 && *cancel_hook_) (*cancel_hook_)();
}

bool ClientRequest::IsCancelled() const {
  return (cancel_state_.load() & kCancelled) != 0;
}

void ClientRequest::SetCallerReceiver(std::weak_ptr<CallerReceiver> receiver) {
  MutexLock lock(&receiver_mutex_);
  caller_receiver_ = std::move(receiver);
}

std::shared_ptr<CallerReceiver> ClientRequest::caller_receiver() const {
  MutexLock lock(&receiver_mutex_);
  return caller_receiver_.lock();
}

void ClientRequest::TraceEvent(const char* event) {
  if (trace_ != nullptr) trace_->Annotate(event);
}

void ClientRequest::RequestCompleted() {
  TraceEvent("rpc::ClientRequest::RequestCompleted");
}

void ClientRequest::AddTraceEvents(const std::vector<const char*>& events) {
  if (trace_ == nullptr) return;
  for (const char* event : events) trace_->Annotate(event);
}

std::string ClientRequest::GetRPCHeaderAsString() const {
  return rpc::GetRPCHeaderAsString(buffers_);
}

}  // namespace norvane::rpc

size_t std::hash<norvane::rpc::ConnectionKey>::operator()(
    const norvane::rpc::ConnectionKey& key) const {
  uint64_t seed = std::hash<norvane::rpc::TargetDescriptor>()(key.target_descriptor_);
  norvane::HashCombine(seed, static_cast<uint64_t>(static_cast<int64_t>(key.priority_)));
  norvane::HashCombine(seed, key.is_fifo_);
  return seed;
}
