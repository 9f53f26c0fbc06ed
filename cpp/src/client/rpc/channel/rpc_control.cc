#include "client/rpc/channel/rpc_control.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/log/logging.h"
#include "client/pbrpc/checksum_record.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/rpc/channel/retry_context_tracepoints.h"
#include "client/rpc/channel/rpc_constants.h"
#include "client/rpc/channel/rpc_metrics.h"
#include "client/rpc/channel/rpc_statuspage.h"
#include "client/rpc/wire/client_request.h"
#include "client/tasks/task.h"
#include "client/threads/operation_context.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/thread_pool_executor.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {
namespace {

// How long a waiter sleeps before it looks again whether its operation was interrupted.
constexpr int64_t kWaitSliceMs = 2000;
// How long a waiter may read its call's answer off the socket itself before it leaves that to the
// connection's worker thread: quick answers gain the most from it (no hand-over between two
// threads), and a completion that does not come through the socket (a cancel, a failure the
// worker finds) reaches the waiter at most this much later.
constexpr int64_t kReceiveHereMs = 10;
constexpr char kDefaultCallbackTaskName[] = "RpcControl::FinishViaCallback";
constexpr char kParseErrorPrefix[] = "Cannot parse message data: ";

// The pool that runs completion callbacks unless a controller names another executor. Made on
// first use, so that its size follows the configured "threads.async_rpc_callback".
ProcessWidePool& AsyncRpcCallbackPools() {
  static ProcessWidePool pool([] {
    return std::make_unique<ThreadPoolExecutor>("async_rpc_callback",
                                                asyncRpcCallbackThreads.Get());
  });
  return pool;
}

Executor* AsyncRpcCallbackPool() { return AsyncRpcCallbackPools().Get(); }

// The value name of `number` in `descriptor`, or "" when it has none.
std::string EnumName(const google::protobuf::EnumDescriptor* descriptor, int number) {
  const google::protobuf::EnumValueDescriptor* value = descriptor->FindValueByNumber(number);
  return value == nullptr ? std::string() : value->name();
}

// The value name of `number` in `descriptor`, or the number in decimal when it has none.
std::string EnumNameOrNumber(const google::protobuf::EnumDescriptor* descriptor, int number) {
  std::string name = EnumName(descriptor, number);
  return name.empty() ? std::to_string(number) : name;
}

// Errnos that callers expect in normal operation; they are not logged.
bool IsExpectedErrno(int32_t number) {
  return number == ENOENT || number == EAGAIN || number == EEXIST || number == ENOTEMPTY ||
         number == ENODATA;
}

// Parses `bytes` into `msg`; false when they do not parse or leave required fields unset. The
// checksum record that leads a received message segment was verified on receipt; parsed, it
// would only become an unknown field of `msg`, which costs two allocations per response.
bool ParseInto(const BufferView& bytes, google::protobuf::Message* msg) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t size = static_cast<size_t>(bytes.size());
  uint32_t crc = 0;
  if (rpc::ReadChecksumRecord(data, size, &crc) == rpc::ChecksumRecordStatus::kValid) {
    data += rpc::kChecksumRecordSize;
    size -= rpc::kChecksumRecordSize;
  }
  return msg->ParsePartialFromArray(data, static_cast<int>(size)) && msg->IsInitialized();
}

void TraceParsed(uint32_t call_id, bool interim, const google::protobuf::Message& msg) {
  if (lttng_ust_tracepoint_enabled(retry_context, response_parsed)) {
    const std::string text = rpc::MessageToStringWithoutSecrets(msg, /*single_line=*/true);
    lttng_ust_do_tracepoint(retry_context, response_parsed, call_id, interim ? 1 : 0, text.c_str());
  }
}

void TraceInvalid(uint32_t call_id, bool interim, int64_t size) {
  if (lttng_ust_tracepoint_enabled(retry_context, response_invalid)) {
    const uint32_t saturated =
        static_cast<uint32_t>(std::min<int64_t>(size, std::numeric_limits<uint32_t>::max()));
    lttng_ust_do_tracepoint(retry_context, response_invalid, call_id, interim ? 1 : 0, saturated);
  }
}

}  // namespace

void ShutdownAsyncRpcCallbackPool() { AsyncRpcCallbackPools().Shutdown(); }

RpcControl::RpcControl() = default;

RpcControl::~RpcControl() {
  // A controller may go while its call is still registered (a stream's owner that stops
  // reading): the call is cancelled and waited for here, so that its completion never reaches a
  // controller that is gone.
  // Once the owner took the final response under the mutex, the completion is over: neither a
  // call in flight nor a completing thread can still touch the controller.
  bool in_flight = false;
  if (!final_response_taken_) {
    MutexLock lock(&mutex_);
    in_flight = call_control_.load() != nullptr && !response_data_.request_completed_;
  }
  if (in_flight) CancelAndWait();
  CHECK(response_data_.response_data_.size() == 0);
  // A completing thread may still be in its wake-up of the waiter: that touches no memory of the
  // controller (LateWakeCondition).
}

void RpcControl::SetRetryMode(int32_t mode) {
  options_.retry_mode = static_cast<RpcRetryMode>(mode);
}

void RpcControl::SetPriority(int32_t priority) {
  priority_ = priority;
  priority_set_ = true;
}

void RpcControl::SetUserCredentials(const pbrpc::UserCredentials& credentials) {
  user_credentials_ = std::make_unique<pbrpc::UserCredentials>(credentials);
}

void RpcControl::SetCallback(const std::function<void()>& cb, const char* task_name) {
  CHECK(cb);
  cb_ = cb;
  callback_task_name_ = task_name;
}

void RpcControl::SetCallControl(RpcCallControl* call_control) {
  // No lock: only the call's own completion, under the mutex, clears it again.
  call_control_.store(call_control);
}

bool RpcControl::AddInterimResponse(uint32_t call_id, int64_t start_ns, const BufferView& message,
                                    const BufferView& data, bool run_inline) {
  if (!accepts_interim_responses_) return true;
  const bool has_callback = static_cast<bool>(cb_);
  LateWakeCondition::WakeHandle wake = nullptr;
  {
    MutexLock lock(&mutex_);
    if (interim_responses_.size() >= kMaxUnreadInterimResponses) return false;
    response_data_.call_id = call_id;
    response_data_.start_ns = start_ns;
    interim_responses_.push_back(InterimResponse{message, data});
    if (!has_callback) wake = condition_.Mark();
  }
  if (!has_callback) {
    LateWakeCondition::Wake(wake);
    return true;
  }
  InvokeCallback(run_inline);
  return true;
}

void RpcControl::RequestCompleted(const BufferView& message, const BufferView& data,
                                  const pbrpc::RPCHeader_ErrorResponse* error,
                                  const std::string& request_description, TraceLog* trace,
                                  int64_t overall_duration_ns, bool first_attempt_successful,
                                  uint32_t call_id, int64_t start_ns,
                                  const std::string& latest_target_and_address, bool run_inline) {
  Complete(message, data, error, request_description, trace, overall_duration_ns,
           first_attempt_successful, call_id, start_ns, &latest_target_and_address, nullptr,
           run_inline);
}

void RpcControl::RequestCompleted(const BufferView& message, const BufferView& data,
                                  const pbrpc::RPCHeader_ErrorResponse* error,
                                  const std::string& request_description, TraceLog* trace,
                                  int64_t overall_duration_ns, bool first_attempt_successful,
                                  uint32_t call_id, int64_t start_ns,
                                  const rpc::TargetDescriptor& latest_target, bool run_inline) {
  Complete(message, data, error, request_description, trace, overall_duration_ns,
           first_attempt_successful, call_id, start_ns, nullptr, &latest_target, run_inline);
}

void RpcControl::Complete(const BufferView& message, const BufferView& data,
                          const pbrpc::RPCHeader_ErrorResponse* error,
                          const std::string& request_description, TraceLog* trace,
                          int64_t overall_duration_ns, bool first_attempt_successful,
                          uint32_t call_id, int64_t start_ns,
                          const std::string* latest_target_and_address,
                          const rpc::TargetDescriptor* latest_target, bool run_inline) {
  trace_ = trace;
  const bool has_callback = static_cast<bool>(cb_);
  LateWakeCondition::WakeHandle wake = nullptr;
  {
    // The outcome is stored under the mutex as well: a consumer of an interim response may be
    // recording a parse error at the same time.
    MutexLock lock(&mutex_);
    response_data_.data = data;
    response_data_.response_data_ = message;
    if (error != nullptr && error->has_error_type()) {
      response_data_.error_ = std::make_unique<pbrpc::RPCHeader_ErrorResponse>(*error);
      response_data_.request_description = request_description;
    }
    response_data_.overall_duration_ns = overall_duration_ns;
    response_data_.first_attempt_successful = first_attempt_successful;
    response_data_.call_id = call_id;
    response_data_.start_ns = start_ns;
    if (latest_target != nullptr) {
      response_data_.latest_target = *latest_target;
      response_data_.has_latest_target = true;
    } else {
      response_data_.latest_target_and_address = *latest_target_and_address;
      response_data_.has_latest_target = false;
    }
    call_control_.store(nullptr);
    response_data_.request_completed_ = true;
    if (!has_callback) wake = condition_.Mark();
  }
  if (!has_callback) {
    // The waiter is woken after the mutex is released: woken under it, the waiter would block
    // on the mutex at once and need a second wake-up. The waiter may have destroyed the
    // controller by now; the wake-up does not touch it.
    LateWakeCondition::Wake(wake);
    return;
  }
  InvokeCallback(run_inline);
}

void RpcControl::InvokeCallback(bool run_inline) {
  if (run_inline) {
    // A copy: the callback may destroy the controller (and with it `cb_`) while it runs.
    const std::function<void()> cb = cb_;
    cb();
    return;
  }
  Executor* executor = callback_executor_ != nullptr ? callback_executor_ : AsyncRpcCallbackPool();
  TaskHandle::Submit(
      callback_task_name_ != nullptr ? callback_task_name_ : kDefaultCallbackTaskName, executor,
      cb_, 0);
}

void RpcControl::RunCallback() {
  cb_();
}

bool RpcControl::ReceiveHereUnmutexed(int64_t timeout_ms) {
  RpcCallControl* const call_control = call_control_.load();
  if (call_control == nullptr) return false;
  uint32_t call_id = 0;
  std::shared_ptr<rpc::CallerReceiver> receiver = call_control->AttemptReceiver(&call_id);
  if (receiver == nullptr) return false;
  // The answer completes the call on this thread, which stores it under the mutex.
  mutex_.unlock();
  const bool received = receiver->ReceiveOnCallerThread(call_id, timeout_ms);
  receiver.reset();
  mutex_.lock();
  return received;
}

void RpcControl::WaitForCompletionOrCancelUnmutexed(MutexLock* lock, bool receive_here) {
  const int64_t receive_until_ms =
      receive_here ? GetClock()->GetSteadyCoarseTimeMs() + kReceiveHereMs : 0;
  while (!response_data_.request_completed_) {
    // Read again for every slice: a client's stop set while the call is out ends the wait too.
    const int64_t deadline_ms =
        WithClientStop(deadline_ms_ != kNoDeadline ? deadline_ms_ : CurrentRequestDeadlineMs());
    int64_t slice_ms = kWaitSliceMs;
    bool deadline_passed = false;
    if (deadline_ms != kNoDeadline) {
      const int64_t left_ms = deadline_ms - GetClock()->GetSteadyCoarseTimeMs();
      deadline_passed = left_ms <= 0;
      if (!deadline_passed) slice_ms = std::min(slice_ms, left_ms);
    }
    // Once the deadline has passed the call is asked to end before the next slice, and again
    // after each one.
    if (!deadline_passed) {
      const int64_t receive_ms =
          receive_here ? receive_until_ms - GetClock()->GetSteadyCoarseTimeMs() : 0;
      if (receive_ms > 0) {
        // The mutex was let go meanwhile: the call may have completed on another thread.
        const bool received = ReceiveHereUnmutexed(std::min(receive_ms, slice_ms));
        if (response_data_.request_completed_) break;
        if (received) continue;
      }
      receive_here = false;
      condition_.WaitForMilliseconds(lock, slice_ms);
      if (response_data_.request_completed_) break;
      deadline_passed =
          deadline_ms != kNoDeadline && GetClock()->GetSteadyCoarseTimeMs() >= deadline_ms;
    }
    RpcCallControl* const call_control = call_control_.load();
    if (call_control == nullptr) {
      if (deadline_passed) condition_.WaitForMilliseconds(lock, kWaitSliceMs);
      continue;
    }
    if (deadline_passed) {
      call_control->RequestCancel();
      condition_.WaitForMilliseconds(lock, kWaitSliceMs);
    } else if (OperationContext::IsCurrentInterrupted()) {
      LOG(INFO) << "Operation canceled, requesting RPC cancel.";
      call_control->RequestCancel();
    }
  }
}

void RpcControl::Wait() {
  CHECK(cb_ == nullptr) << "Can't handle for the same RPC with Wait() and a callback";
  CheckNoMutexHeldAtWait("RpcControl::Wait");
  CheckBoundAtClusterWait("RpcControl::Wait");
  bool interim = false;
  if (MaterializeNextResponse(response_message_, /*wait=*/true, &interim)) {
    // The final response parsed and the call has no error; only its consumer, this thread,
    // could add one.
    return;
  }
  pbrpc::RPCHeader_ErrorResponse error;
  std::string target;
  std::string description;
  {
    MutexLock lock(&mutex_);
    if (!HasErrorUnmutexed()) {
      return;
    }
    error = *response_data_.error_;
    target = LatestTargetText();
    description = response_data_.request_description;
  }
  if (deadline_exceeded_.load() && !interim) {
    ThrowDeadlineExceededWithMessage(error.error_message());
  }
  ThrowErrorResponse(error, target, description);
}

bool RpcControl::HasErrorUnmutexed() const {
  return response_data_.error_ != nullptr && response_data_.error_->has_error_type();
}

void RpcControl::SetParseErrorUnmutexed(const google::protobuf::Message& msg, bool replace) {
  if (replace || response_data_.error_ == nullptr) {
    response_data_.error_ = std::make_unique<pbrpc::RPCHeader_ErrorResponse>();
  }
  response_data_.error_->set_error_type(pbrpc::INVALID_ARGUMENTS);
  response_data_.error_->set_error_message(kParseErrorPrefix + msg.InitializationErrorString());
}

bool RpcControl::MaterializeResponse(google::protobuf::Message* msg) {
  bool interim;
  return MaterializeNextResponse(msg, /*wait=*/false, &interim);
}

bool RpcControl::MaterializeNextResponse(google::protobuf::Message* msg, bool wait,
                                         bool* interim_taken) {
  CHECK(msg != nullptr);
  std::optional<InterimResponse> interim;
  BufferView final_bytes;
  uint32_t call_id;
  int64_t start_ns;
  // The error of the completed call, read together with the final bytes: after the completion
  // only the consumer (this thread) changes it.
  bool had_error = false;
  std::string code;
  // The wait and the taking share one lock.
  const bool blocking = wait && !response_data_.request_completed_.load();
  if (blocking) rpcBlockedWaitingForRpc.IncrementBy(1);
  {
    MutexLock lock(&mutex_);
    // Wait takes the final response only: an interim one never ends a call.
    if (blocking) WaitForCompletionOrCancelUnmutexed(&lock, /*receive_here=*/true);
    if (wait) interim_responses_.clear();
    if (!interim_responses_.empty()) {
      interim = std::move(interim_responses_.front());
      interim_responses_.pop_front();
    } else {
      CHECK(response_data_.request_completed_);
      // Taken out under the mutex, so that the final bytes are parsed at most once.
      final_bytes = std::move(response_data_.response_data_);
      response_data_.response_data_.Reset();
      final_response_taken_ = true;
      had_error = HasErrorUnmutexed();
      if (had_error) code = RpcErrorCodeName(*response_data_.error_);
    }
    call_id = response_data_.call_id;
    start_ns = response_data_.start_ns;
  }
  if (blocking) rpcBlockedWaitingForRpc.DecrementBy(1);

  const bool is_interim = interim.has_value();
  *interim_taken = is_interim;
  bool result;
  if (is_interim) {
    result = ParseInto(interim->message, msg);
    if (result) {
      TraceParsed(call_id, true, *msg);
    } else {
      TraceInvalid(call_id, true, interim->message.size());
      MutexLock lock(&mutex_);
      SetParseErrorUnmutexed(*msg, /*replace=*/false);
    }
    // Data of interim responses is not handed out.
    interim.reset();
  } else {
    bool parse_failed = false;
    if (final_bytes.size() > 0) {
      if (ParseInto(final_bytes, msg)) {
        TraceParsed(call_id, false, *msg);
      } else {
        TraceInvalid(call_id, false, final_bytes.size());
        parse_failed = true;
      }
    }
    final_bytes.Reset();
    if (parse_failed) {
      MutexLock lock(&mutex_);
      SetParseErrorUnmutexed(*msg, /*replace=*/true);
      code = RpcErrorCodeName(*response_data_.error_);
    }
    result = !parse_failed && !had_error;
    if (!result) {
      rpcRpcErrorCode.IncrementBy(code, 1);
    }
  }
  RpcStatusPage::GetInstance()->RpcCompleted(call_id, start_ns, is_interim, msg);
  return result;
}

bool RpcControl::GetResponse(google::protobuf::Message* msg) {
  uint32_t call_id;
  int64_t start_ns;
  {
    MutexLock lock(&mutex_);
    if (!interim_responses_.empty() || !HasErrorUnmutexed()) {
      lock.unlock();
      return MaterializeResponse(msg);
    }
    // A failed call has no response to parse; bytes that came with the error are dropped.
    response_data_.response_data_.Reset();
    if (response_data_.request_completed_) final_response_taken_ = true;
    call_id = response_data_.call_id;
    start_ns = response_data_.start_ns;
  }
  RpcStatusPage::GetInstance()->RpcCompleted(call_id, start_ns, false, nullptr);
  return false;
}

bool RpcControl::HasInterimResponses() const {
  MutexLock lock(&mutex_);
  return !interim_responses_.empty();
}

pbrpc::RPCHeader_ErrorResponse RpcControl::error() const {
  MutexLock lock(&mutex_);
  if (response_data_.error_ == nullptr) {
    CHECK(response_data_.request_completed_);
  }
  CHECK(response_data_.error_.get() != nullptr);
  return *response_data_.error_;
}

BufferView RpcControl::data() const {
  CHECK(response_data_.request_completed_);
  return response_data_.data;
}

bool RpcControl::FirstAttemptWasSuccessful() const {
  CHECK(response_data_.request_completed_);
  return response_data_.first_attempt_successful;
}

std::string RpcControl::GetLatestTargetAndAddress() const {
  CHECK(response_data_.request_completed_);
  return LatestTargetText();
}

const std::string& RpcControl::LatestTargetText() const {
  return response_data_.has_latest_target ? response_data_.latest_target.text()
                                          : response_data_.latest_target_and_address;
}

int64_t RpcControl::GetOverallDurationNs() const {
  CHECK(response_data_.request_completed_);
  return response_data_.overall_duration_ns;
}

bool DelayedRetryWaker::Arm(std::function<void()> wake) {
  MutexLock lock(&mutex_);
  if (pending_) {
    pending_ = false;
    wake_ = nullptr;
    return false;
  }
  wake_ = std::move(wake);
  return true;
}

void DelayedRetryWaker::Disarm() {
  MutexLock lock(&mutex_);
  wake_ = nullptr;
}

void DelayedRetryWaker::Wake() {
  std::function<void()> wake;
  {
    MutexLock lock(&mutex_);
    if (wake_ == nullptr) {
      pending_ = true;
      return;
    }
    wake = std::exchange(wake_, nullptr);
  }
  wake();
}

void RpcControl::Cancel() {
  MutexLock lock(&mutex_);
  if (RpcCallControl* const call_control = call_control_.load()) {
    call_control->RequestCancel();
  }
}

void RpcControl::CancelAndWait() {
  rpcBlockedWaitingForRpc.IncrementBy(1);
  {
    MutexLock lock(&mutex_);
    if (RpcCallControl* const call_control = call_control_.load()) {
      call_control->RequestCancel();
    }
    // Until the call completed, whatever interim responses are queued: the caller destroys the
    // controller next, and the call must not reach it afterwards. The cancel completes it through
    // the connection's worker, not through the socket.
    WaitForCompletionOrCancelUnmutexed(&lock, /*receive_here=*/false);
    response_data_.response_data_.Reset();
    final_response_taken_ = true;
  }
  rpcBlockedWaitingForRpc.DecrementBy(1);
}

void RpcControl::ThrowErrorResponse(const pbrpc::RPCHeader_ErrorResponse& error,
                                    const std::string& target,
                                    const std::string& request_description) const {
  const std::string message =
      error.error_message().empty() ? std::string("none given") : error.error_message();
  switch (error.error_type()) {
    case pbrpc::ERRNO: {
      const std::string text =
          "The server " + target + " returned an error. Error Value: " +
          EnumNameOrNumber(pbrpc::POSIXErrno_descriptor(), error.posix_errno()) +
          " Error message: " + message;
      if (!IsExpectedErrno(error.posix_errno())) {
        LOG(INFO) << text;
      }
      throw PosixErrorException(text, error.posix_errno());
    }
    case pbrpc::NETWORK_ERROR:
    case pbrpc::IO_ERROR:
      LOG(ERROR) << "The client encountered a communication error sending a request to the "
                    "server: "
                 << target << ". Error: " << message;
      throw ErrorResponseException(message, error.error_type());
    case pbrpc::CANCELLED:
      throw PosixErrorException(error.error_message(), EINTR);
    case pbrpc::DEVICE_FULL:
      LOG(ERROR) << "Device reports not having enough resources at the server: " << target
                 << ". Error: " << message;
      throw PosixErrorException(message, ENOSPC);
    case pbrpc::OUT_OF_QUOTA:
      LOG(ERROR) << "Out of quota: " << target << ". Error: " << message;
      throw PosixErrorException(message, EDQUOT);
    default:
      break;
  }
  const std::string text =
      "The RPC " + request_description + (target.empty() ? "" : "to server " + target) +
      " returned an error: " + EnumNameOrNumber(pbrpc::ErrorType_descriptor(), error.error_type()) +
      " Error: " + message;
  if (error.error_type() != pbrpc::CONCURRENT_MODIFICATION) {
    RpcRetryMode mode = GetCurrentRpcRetryMode();
    if (mode == kRpcRetryUndefined) {
      mode = options_.retry_mode;
    }
    if (mode == kRpcRetryOnlyRedirect || mode == kRpcRetryNever) {
      LOG(INFO) << text;
    } else {
      LOG(ERROR) << text;
    }
  }
  throw ErrorResponseException(text, error.error_type());
}

}  // namespace norvane
