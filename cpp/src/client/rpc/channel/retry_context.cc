#include "client/rpc/channel/retry_context.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/format.h"
#include "client/rpc/wire/client_request_data.h"
#include "client/rpc/wire/rpc_client.h"
#include "pbrpc/RPC.pb.h"
#include "client/pbrpc/call_id.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/rpc/access/access_key_repository.h"
#include "client/rpc/channel/retry_context_tracepoints.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/channel/rpc_constants.h"
#include "client/rpc/channel/rpc_metrics.h"
#include "client/rpc/channel/rpc_statuspage.h"
#include "client/sync/deadline.h"
#include "client/threads/registered_timer.h"
#include "client/threads/request_deadline.h"
#include "client/threads/thread_pool_executor.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/metrics/latency_log.h"
#include "client/log/logging.h"

namespace norvane::rpc {
namespace {

constexpr char kGiveUpPrefix[] = "Giving up due to interactive retry mode. Last error: ";
std::string TooManyRedirectsText() {
  return "Giving up after " + std::to_string(kMaxRedirectsPerCall) + " redirects. Last error: ";
}
// Retries made at once through a RetryNow, one after another, before a retry waits its delay.
constexpr int32_t kWokenRetriesInARow = 3;
// Delays of the timer service must stay below a day, the jitter of a delayed retry (up to +5 %)
// included: 22 hours become at most 23.1.
constexpr int64_t kMaxRetryDelayMs = 22 * 3600 * kSecondsInMilliseconds;

// The pool of immediate retries and of the bodies of delayed retries. Made on first use, so that
// its size follows the configured "threads.delayed_call".
ProcessWidePool& DelayedCallPools() {
  static ProcessWidePool pool([] {
    return std::make_unique<ThreadPoolExecutor>("delayed_call",
                                                std::max(1, delayedCallThreads.Get()));
  });
  return pool;
}

Executor* DelayedCallPool() { return DelayedCallPools().Get(); }

pbrpc::RPCHeader_ErrorResponse MakeError(pbrpc::ErrorType type, const std::string& message) {
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(type);
  error.set_error_message(message);
  return error;
}

// The single-line text of a message, with secrets masked.
std::string ShortText(const google::protobuf::Message& message) {
  std::string text = MessageToStringWithoutSecrets(message, /*single_line=*/true);
  while (!text.empty() && text.back() == ' ') {
    text.pop_back();
  }
  return text;
}

// The refusals that a renewal of the file's credentials should mend: a capability the service
// does not take, a layout (replica set) older than the service's.
bool IsRenewalRefusal(pbrpc::ErrorType type) {
  return type == pbrpc::CAPABILITY_INVALID || type == pbrpc::REPLICA_SET_OUTDATED;
}

// Errors that a retry is not known to mend: a failing storage, a service's internal error, a
// renewed capability or layout refused again (`renewed`: the refused request is not the one
// refused before, a renewal replaced what it carries), and the error types this client does not
// know. A call ends after kMaxStorageErrorsPerCall of them, whatever its retry mode.
bool IsStorageFailureError(pbrpc::ErrorType type, bool renewed) {
  if (IsRenewalRefusal(type)) return renewed;
  return type == pbrpc::STORAGE_ERROR || type == pbrpc::DEVICE_IO_ERROR ||
         type == pbrpc::IO_ERROR || type == pbrpc::INTERNAL_SERVER_ERROR ||
         IsUnknownFutureError(type);
}

std::string ShortText(const pbrpc::RPCHeader_ErrorResponse* error) {
  return error == nullptr ? std::string() : ShortText(*error);
}

}  // namespace

void ShutdownDelayedCallPool() { DelayedCallPools().Shutdown(); }

namespace {

// The retries that wait out a delay, which the client's stop (SetStopDeadlineMs, whose deadline
// client/threads keeps) hurries: a retry planned a minute ahead must not hold the stop that long.
Mutex waiting_retries_mutex;
std::vector<std::weak_ptr<RetryContext::PendingRetry>> waiting_retries
    GUARDED_BY(waiting_retries_mutex);

void NoteWaitingRetry(const std::shared_ptr<RetryContext::PendingRetry>& pending) {
  MutexLock lock(&waiting_retries_mutex);
  std::erase_if(waiting_retries, [](const auto& retry) { return retry.expired(); });
  waiting_retries.push_back(pending);
}

}  // namespace

class RetryContext::PendingRetry {
 public:
  // The call waits for its retry from now on. False, with nothing kept, when a RetryNow came
  // already: the call retries at once.
  bool Wait(RetryContext* context) {
    MutexLock lock(&mutex_);
    if (hurried_) return false;
    waiting_ = context;
    return true;
  }
  // The waiting call, for its retry; null when none waits (any more).
  RetryContext* Take() {
    MutexLock lock(&mutex_);
    return std::exchange(waiting_, nullptr);
  }
  // The RetryNow: the retry falls due at once. A retry that a waiter or a cancel hurries
  // (`wake_up` false) keeps the call's next RetryNow: the work the error started may still end
  // after it, and the call's next retry should then go at once as well.
  void Hurry(bool wake_up = true) {
    RetryContext* waiting;
    {
      MutexLock lock(&mutex_);
      hurried_ = true;
      waiting = std::exchange(waiting_, nullptr);
    }
    // Taken: nothing else runs the retry or ends the call until it runs.
    if (waiting != nullptr) waiting->RetryAfterWakeUp(wake_up);
  }

 private:
  Mutex mutex_;
  RetryContext* waiting_ GUARDED_BY(mutex_) = nullptr;
  bool hurried_ GUARDED_BY(mutex_) = false;
};

void SetStopDeadlineMs(int64_t deadline_ms) {
  SetClientStopDeadlineMs(deadline_ms);
  if (deadline_ms == kNoDeadline) return;
  std::vector<std::weak_ptr<RetryContext::PendingRetry>> waiting;
  {
    MutexLock lock(&waiting_retries_mutex);
    waiting.swap(waiting_retries);
  }
  for (const auto& retry : waiting) {
    if (const std::shared_ptr<RetryContext::PendingRetry> pending = retry.lock()) {
      pending->Hurry(/*wake_up=*/false);
    }
  }
}

RetryContext::RetryContext(RpcChannelImpl* channel, const char* method_name,
                           std::shared_ptr<ClientRequestData> request_data, RpcControl* controller,
                           ::norvane::RpcChannel::LoggingDetailsCallback logging_details)
    : channel_(channel),
      method_name_(method_name),
      client_request_data_(std::move(request_data)),
      controller_(controller),
      initial_call_id_(client_request_data_->call_id()),
      retry_mode_(GetCurrentRpcRetryMode()),
      executor_(DelayedCallPool()),
      start_time_ns_(GetClock()->GetSteadyTimeNs()),
      deadline_ms_(controller->deadline_ms() != kNoDeadline ? controller->deadline_ms()
                   : controller->HasCallback()                ? kNoDeadline
                                                              : CurrentRequestDeadlineMs()),
      logging_details_(std::move(logging_details)) {
  controller_->SetCallControl(this);
}

RetryContext::~RetryContext() = default;

std::string RetryContext::DescribeRequestForLogging() const {
  CHECK(client_request_data_.get() != nullptr);
  return std::to_string(client_request_data_->interface_id()) + ":" +
         std::to_string(client_request_data_->proc_id()) + " (" +
         std::to_string(client_request_data_->call_id()) + ") ";
}

void RetryContext::Call() {
  if (DeadlinePassed()) {
    CompleteAtDeadline(false);
    return;
  }
  if (cancelled_.load()) {
    CompleteWithError(MakeError(pbrpc::CANCELLED, "Request cancelled by user before resolve"),
                      false);
    return;
  }
  channel_->SendOrResolve(this, nullptr);
}

int64_t RetryContext::EffectiveDeadlineMs() const {
  const int64_t stop_ms = ClientStopDeadlineMs();
  if (stop_ms == kNoDeadline) return deadline_ms_;
  return deadline_ms_ == kNoDeadline ? stop_ms : std::min(deadline_ms_, stop_ms);
}

bool RetryContext::DeadlinePassed() const {
  return ::norvane::DeadlinePassed(EffectiveDeadlineMs());
}

pbrpc::RPCHeader_ErrorResponse RetryContext::DeadlineError(
    const pbrpc::RPCHeader_ErrorResponse* last_error, int64_t elapsed_ns) const {
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(pbrpc::ERRNO);
  error.set_posix_errno(pbrpc::POSIX_ERROR_EAGAIN);
  std::string message = "The request " + DescribeRequestForLogging() + "to " + method_name_ +
                        " reached its deadline after " + FormatDuration(elapsed_ns) + " and " +
                        std::to_string(retry_policy_.attempts()) + " attempts";
  if (last_error != nullptr) message += "; last error: " + ShortText(*last_error);
  error.set_error_message(message);
  return error;
}

void RetryContext::CompleteAtDeadline(bool run_inline) {
  const int64_t elapsed_ns = GetClock()->GetSteadyTimeNs() - start_time_ns_;
  const pbrpc::RPCHeader_ErrorResponse error = DeadlineError(last_error_.get(), elapsed_ns);
  LOG(WARNING) << error.error_message();
  controller_->MarkDeadlineExceeded();
  CompleteWithError(error, run_inline);
}

void RetryContext::ResolveFailed(const std::string& target, bool permanently_unresolvable,
                                 bool unresolvable_redirect) {
  std::string message = "Could not resolve target: " + target + ". ";
  pbrpc::ErrorType type;
  if (permanently_unresolvable) {
    message += "All channel targets are permanently unresolvable.";
    type = pbrpc::ENTITY_NOT_FOUND;
  } else if (unresolvable_redirect) {
    // A peer redirected the call to a name that the registry does not know: no retry changes
    // that.
    message += "A redirect named it, and the registry does not know it.";
    type = pbrpc::ENTITY_NOT_FOUND;
  } else if (channel_->GetNumberOfTargets() < 2) {
    message += "Assuming transient error, will retry.";
    type = pbrpc::IO_ERROR;
  } else {
    message += "Will try other replicas.";
    type = pbrpc::RETRY_OTHER_IMMEDIATELY;
  }
  client_request_data_->SetRpcTarget(target);
  judging_resolution_failure_ = true;
  RequestFailed(MakeError(type, message), false);
}

int32_t RetryContext::RequestTimeoutMs() const {
  const int32_t controller_timeout_s = controller_->options().request_timeout_s;
  const int64_t timeout_s =
      controller_timeout_s != -2 ? controller_timeout_s : channel_->options().request_timeout_s;
  // A timeout the connection layer cannot keep (below a second, or beyond its range) is a
  // configuration mistake; the attempt gets the nearest usable value instead of failing.
  return static_cast<int32_t>(std::clamp<int64_t>(timeout_s * 1000, 1000, 2000000000));
}

void RetryContext::SignRequest() {
  const pbrpc::RPCHeader& header = client_request_data_->header();
  if (!header.request_header().has_delegation_credentials()) {
    return;
  }
  const std::string& key_id = header.request_header().delegation_credentials().access_key_id();
  if (key_id.empty()) {
    return;
  }
  // Unknown keys are logged by the repository; the request then goes unsigned.
  const AccessKey key = AccessKeyRepository::Instance().GetSigningKey(key_id);
  if (!key.empty()) {
    client_request_data_->SignWithAccessKey(key.key_id, key.secret_digest);
  }
}

void RetryContext::SendRpc(const std::string& target,
                           const std::shared_ptr<RpcTargetConnectionPool>& connection,
                           const TargetDescriptor& descriptor) {
  if (cancelled_.load()) {
    // A cancel past the deadline is the waiter's, at the deadline: the call ends with the
    // deadline's error (an NFS request answers "later"), as it does when cancelled at any other
    // step, and not CANCELLED (which the request would answer as an invalid argument).
    if (DeadlinePassed()) {
      CompleteAtDeadline(false);
      return;
    }
    CompleteWithError(MakeError(pbrpc::CANCELLED, "Request cancelled by user before send"), false);
    return;
  }
  CHECK(descriptor.server() != kPermanentlyUnresolvableTargetEndpoint);

  // The stubs hand the request over as const; prepare callbacks may still adjust it before it is
  // serialised.
  auto* request = const_cast<google::protobuf::Message*>(client_request_data_->request_message());
  pbrpc::RPCHeader_ErrorResponse prepare_error;
  channel_->PrepareRequest(controller_->GetPrepareCallback(), request, target, &prepare_error);
  if (prepare_error.has_error_type()) {
    RequestFailed(prepare_error, false);
    return;
  }

  client_request_data_->SetRpcTarget(target);
  if (!request->IsInitialized()) {
    const std::string text =
        "Request is not valid. Not all required fields have been initialized: " +
        request->InitializationErrorString() +
        " got: " + MessageToStringWithoutSecrets(*request, /*single_line=*/false);
    LOG(ERROR) << text;
    CompleteWithError(MakeError(pbrpc::IO_ERROR, text), false);
    return;
  }

  SignRequest();
  client_request_data_->DropSerializedHeader();
  if (!client_request_data_->SerializeToInternalBuffer()) {
    CompleteWithError(
        MakeError(pbrpc::IO_ERROR, "Could not serialize request. Incomplete protobuf?"), false);
    return;
  }

  const int32_t timeout_ms = RequestTimeoutMs();
  const uint32_t call_id = client_request_data_->call_id();
  const std::string& descriptor_text = descriptor.text();
  RpcStatusPage::GetInstance()->RegisterRpcAttempt(initial_call_id_, start_time_ns_, method_name_,
                                                   call_id, descriptor_text, client_request_data_,
                                                   timeout_ms);
  if (lttng_ust_tracepoint_enabled(retry_context, send_rpc)) {
    const std::string header_text =
        MessageToStringWithoutSecrets(client_request_data_->header(), /*single_line=*/true);
    const std::string request_text = MessageToStringWithoutSecrets(*request, /*single_line=*/true);
    lttng_ust_do_tracepoint(retry_context, send_rpc, initial_call_id_, method_name_, call_id,
                            descriptor_text.c_str(), header_text.c_str(), request_text.c_str());
  }

  auto attempt = std::make_shared<ClientRequest>(
      descriptor, call_id, client_request_data_->header().request_header().priority(),
      /*is_fifo=*/false, client_request_data_->CopyBuffers(), timeout_ms, this, nullptr);
  if (controller_->accepts_interim_responses()) attempt->SetStream();
  if (client_request_handle_ == nullptr) {
    // The first attempt: no cancel can be using an earlier one.
    client_request_handle_ = attempt;
  } else {
    // A cancel uses the attempt it found under the mutex: the earlier one goes under it too.
    MutexLock lock(&mutex_);
    client_request_handle_ = attempt;
  }
  attempt_in_flight_.store(attempt.get());
  // A cancel that came after the check above and before the attempt was published found none to
  // cancel: the attempt is cancelled here instead (one of the two sees the other's store).
  if (cancelled_.load()) attempt->Cancel();
  // From the hand-over on, the attempt may complete on another thread and delete this context.
  try {
    if (connection != nullptr) {
      attempt->TraceEvent("RetryContext::SendRpc direct connection send");
      attempt->RequestSent();
      connection->sendRequest(attempt);
    } else {
      channel_->rpc_client()->sendRequest(attempt);
    }
  } catch (const ClientStoppedException& e) {
    // Nothing was queued: the attempt ends here, and CANCELLED is final.
    RequestFailed(MakeError(pbrpc::CANCELLED, e.what()), false);
  }
}

std::string RetryContext::CurrentAddress(const std::string& none) const {
  return client_request_handle_ == nullptr ? none : client_request_handle_->target().GetAddress();
}

std::string RetryContext::CurrentTargetText() const {
  return client_request_handle_ == nullptr ? std::string("unknown")
                                           : client_request_handle_->target().ToString();
}

void RetryContext::EndStuck(const char* outcome) {
  LOG(WARNING) << "Stuck request (" << initial_call_id_ << ") "
               << " eventually " << outcome << " after " << retry_policy_.attempts()
               << " attempts. Last call id: " << client_request_data_->call_id()
               << "; Last error: " << ShortText(last_error_.get());
  RpcStatusPage::GetInstance()->RemoveRpc(initial_call_id_, start_time_ns_);
  rpcRpcsStuck.DecrementBy(1);
}

void RetryContext::Finish(const BufferView& /*header*/, const BufferView& message,
                          const BufferView& data, bool run_inline) {
  // The attempt that finished: its target (a shared value, not copied text) names it below.
  std::optional<TargetDescriptor> target;
  attempt_in_flight_.store(nullptr);
  if (client_request_handle_ != nullptr) target = client_request_handle_->target();
  const int64_t now_ns = GetClock()->GetSteadyTimeNs();
  const int64_t duration_ns = now_ns - start_time_ns_;
  LatencyLog& latency_log = RetryContextLatencyLog();
  if (latency_log.IsEnabled()) {
    latency_log.Add(start_time_ns_, now_ns,
                    std::to_string(client_request_data_->interface_id()) + "," +
                        std::to_string(client_request_data_->proc_id()));
  }
  RpcStatusPage::GetInstance()->CompleteAttempt(initial_call_id_, start_time_ns_, method_name_,
                                                client_request_data_, now_ns, nullptr);
  if (lttng_ust_tracepoint_enabled(retry_context, finish_rpc)) {
    lttng_ust_do_tracepoint(retry_context, finish_rpc, initial_call_id_, method_name_,
                            start_time_ns_, now_ns, duration_ns);
  }

  if (retry_policy_.attempts() > 1) {
    LOG(WARNING) << "Request " << DescribeRequestForLogging() << "to "
                 << client_request_data_->rpc_target() << "@" << CurrentAddress("unknown")
                 << " finished successfully after " << FormatDuration(duration_ns) << " and "
                 << retry_policy_.attempts() << " attempts. Initial call id: " << initial_call_id_
                 << "; Last error: " << ShortText(last_error_.get());
  }
  // The stuck flag, not the attempt count, decides: an interim response may have restarted the
  // count, and the stuck records must be undone exactly once.
  if (retry_policy_.stuck()) {
    EndStuck("succeeded");
  }

  // A success ends the run of errors that retrying did not mend of its target, method and
  // subject; it names its subject only when a run of its target and method is kept.
  if (UnmendedErrors& unmended = channel_->unmended_errors(); !unmended.empty()) {
    const std::string& rpc_target = client_request_data_->header().request_header().rpc_target();
    if (unmended.Kept(rpc_target, method_name_)) {
      unmended.Mended(rpc_target, method_name_,
                      channel_->FaultSubject(client_request_data_->request_message()),
                      now_ns / 1000000);
    }
  }
  static const std::string kUnknownTarget = "unknown";
  client_request_data_->ReleaseBuffers();
  // The channel is not touched after this: its owner may destroy it from the callback.
  channel_->CallEnded();
  if (interim_overflow_.load()) {
    const pbrpc::RPCHeader_ErrorResponse error =
        MakeError(pbrpc::NOT_ENOUGH_RESOURCES, InterimOverflowText());
    const std::string target_text = target.has_value() ? target->text() : kUnknownTarget;
    controller_->RequestCompleted(BufferView(), BufferView(), &error, DescribeRequestForLogging(),
                                  nullptr, duration_ns, retry_policy_.IsFirstAttempt(),
                                  initial_call_id_, start_time_ns_, target_text, run_inline);
    delete this;
    return;
  }
  // The descriptor's shared text reaches the controller without a copy.
  if (target.has_value()) {
    controller_->RequestCompleted(message, data, nullptr, std::string(), nullptr, duration_ns,
                                  retry_policy_.IsFirstAttempt(), initial_call_id_,
                                  start_time_ns_, *target, run_inline);
  } else {
    controller_->RequestCompleted(message, data, nullptr, std::string(), nullptr, duration_ns,
                                  retry_policy_.IsFirstAttempt(), initial_call_id_,
                                  start_time_ns_, kUnknownTarget, run_inline);
  }
  delete this;
}

void RetryContext::InterimResponse(const BufferView& /*header*/, const BufferView& message,
                                   const BufferView& data, bool run_inline) {
  // A call that is no stream ignores interim responses: they neither end it nor restart its
  // count of attempts, so a peer that sends nothing else is handled like one that does not
  // answer.
  if (!controller_->accepts_interim_responses()) {
    LOG(DEBUG) << "Request " << DescribeRequestForLogging()
               << "ignored an interim response: the call is not a stream";
    return;
  }
  if (retry_policy_.attempts() > 1) {
    LOG(WARNING) << "Request " << DescribeRequestForLogging()
                 << "successfully received interim response after " << retry_policy_.attempts()
                 << " attempts. Initial call id: " << initial_call_id_
                 << "; Last error: " << ShortText(last_error_.get());
    last_error_.reset();
  }
  retry_policy_.ResetAttempts();
  if (interim_overflow_.load()) return;
  if (!controller_->AddInterimResponse(initial_call_id_, start_time_ns_, message, data,
                                       run_inline)) {
    // Memory a peer fills while the caller does not read: the call is dropped.
    LOG(WARNING) << "Request " << DescribeRequestForLogging() << "dropped: "
                 << InterimOverflowText();
    interim_overflow_.store(true);
    RequestCancel();
  }
}

std::string RetryContext::InterimOverflowText() {
  return "more than " + std::to_string(RpcControl::kMaxUnreadInterimResponses) +
         " interim responses were left unread";
}

void RetryContext::RequestFailed(const pbrpc::RPCHeader_ErrorResponse& error, bool run_inline) {
  const int64_t now_ns = GetClock()->GetSteadyTimeNs();
  const int64_t elapsed_ns = now_ns - start_time_ns_;
  pbrpc::RPCHeader_ErrorResponse result = error;
  const RetryDecision decision = AbsorbErrorResponse(error, elapsed_ns, now_ns);
  switch (decision) {
    case RetryDecision::kRetryAfterDelay:
      CallAfterDelay();
      return;
    case RetryDecision::kRetryNow:
      ScheduleImmediateCall();
      return;
    case RetryDecision::kCancelled:
      if (interim_overflow_.load()) {
        result = MakeError(pbrpc::NOT_ENOUGH_RESOURCES, InterimOverflowText());
        break;
      }
      result.set_error_type(pbrpc::CANCELLED);
      result.set_error_message("Request cancelled");
      break;
    case RetryDecision::kGiveUp:
      result.set_error_type(pbrpc::RETRY);
      result.set_error_message(kGiveUpPrefix + ShortText(error));
      break;
    case RetryDecision::kTooManyRedirects:
      result.set_error_message(TooManyRedirectsText() + ShortText(error));
      break;
    case RetryDecision::kDeadline:
      result = DeadlineError(&error, elapsed_ns);
      LOG(WARNING) << result.error_message();
      controller_->MarkDeadlineExceeded();
      break;
    case RetryDecision::kFail:
      break;
  }
  const std::string target_text = CurrentTargetText();
  client_request_data_->ReleaseBuffers();
  // The channel is not touched after this: its owner may destroy it from the callback.
  channel_->CallEnded();
  controller_->RequestCompleted(BufferView(), BufferView(), &result, DescribeRequestForLogging(),
                                nullptr, elapsed_ns, retry_policy_.IsFirstAttempt(),
                                initial_call_id_, start_time_ns_, target_text, run_inline);
  delete this;
}

std::shared_ptr<const RPCOptions> RetryContext::ComputeEffectiveOptions() const {
  auto options = std::make_shared<RPCOptions>(channel_->options());
  const RPCOptions& call_options = controller_->options();
  if (call_options.request_timeout_s != -2) {
    options->request_timeout_s = call_options.request_timeout_s;
  }
  if (call_options.retry_delay_s != -2) {
    options->retry_delay_s = call_options.retry_delay_s;
  }
  if (retry_mode_ != kRpcRetryUndefined) {
    options->retry_mode = retry_mode_;
  }
  if (call_options.retry_mode != kRpcRetryUndefined) {
    options->retry_mode = call_options.retry_mode;
  }
  return options;
}

RetryDecision RetryContext::AbsorbErrorResponse(const pbrpc::RPCHeader_ErrorResponse& error,
                                                int64_t elapsed_ns, int64_t now_ns) {
  if (!retry_policy_.initialized()) {
    effective_options_ = ComputeEffectiveOptions();
    retry_policy_.Initialize(effective_options_);
  }
  const pbrpc::ErrorType type = error.error_type();
  rpcRpcChannelErrorCode.IncrementBy(RpcErrorCodeName(error), 1);

  std::string address;
  std::string target;
  TargetDescriptor failed_descriptor;
  bool cancelled;
  bool broken_frame = false;
  {
    if (client_request_handle_ != nullptr) {
      broken_frame =
          !judging_resolution_failure_ && client_request_handle_->failed_on_broken_frame();
      address = client_request_handle_->target().GetAddress();
      target = client_request_data_->rpc_target();
      failed_descriptor = TargetDescriptor(client_request_handle_->target().server(),
                                           client_request_handle_->target().port(), target,
                                           /*encrypted=*/false, /*rdma=*/false);
    }
    attempt_in_flight_.store(nullptr);
    cancelled = cancelled_.load();
  }

  RpcStatusPage::GetInstance()->CompleteAttempt(initial_call_id_, start_time_ns_, method_name_,
                                                client_request_data_, now_ns, &error);
  if (lttng_ust_tracepoint_enabled(retry_context, finish_error_rpc)) {
    const std::string error_text = MessageToStringWithoutSecrets(error, /*single_line=*/false);
    lttng_ust_do_tracepoint(retry_context, finish_error_rpc, initial_call_id_, method_name_,
                            error_text.c_str(), start_time_ns_, now_ns, elapsed_ns);
  }

  last_error_ = std::make_unique<pbrpc::RPCHeader_ErrorResponse>(error);
  const int32_t attempts_before = retry_policy_.attempts();
  const uint32_t endpoint_count = channel_->GetNumberOfEndpoints();
  retry_policy_.AbsorbErrorResponse(type, endpoint_count);

  const google::protobuf::Message* request = client_request_data_->request_message();
  const std::string details = logging_details_ ? logging_details_(request) : std::string();
  // A retry that came through a RetryNow and failed again may be woken again (the work that
  // woke it, a capability renewal, may have failed, and the next one succeed), but only a few
  // times in a row: then it waits its delay, so that work that keeps waking a call that keeps
  // failing does not make it retry without pause.
  ::norvane::RpcChannel::RetryNow retry_now;
  pending_retry_.reset();
  woken_in_a_row_ = woken_up_ ? woken_in_a_row_ + 1 : 0;
  woken_up_ = false;
  if (woken_in_a_row_ < kWokenRetriesInARow) {
    pending_retry_ = std::make_shared<PendingRetry>();
    retry_now = [pending = pending_retry_] { pending->Hurry(); };
  }
  channel_->NotifyErrorResponse(request, *last_error_, retry_now);
  if (const auto& callback = controller_->GetErrorResponseCallback()) {
    callback(request, *last_error_, retry_now);
  }

  const std::string description = DescribeRequestForLogging();
  if (retry_policy_.MarkStuck(kStuckRpcAttempts)) {
    LOG(WARNING) << "Request " << description << target << "@" << address
                 << " is considered stuck after retrying for " << FormatDuration(elapsed_ns)
                 << " and " << retry_policy_.attempts()
                 << " attempts. Initial call id: " << initial_call_id_
                 << "; Last error: " << ShortText(*last_error_) << details;
    RpcStatusPage::GetInstance()->RegisterStuckRpc(initial_call_id_, start_time_ns_, method_name_,
                                                   client_request_data_);
    rpcRpcsStuck.IncrementBy(1);
  }

  const int32_t unmended_errors = CountUnmendedError(type, request);
  const bool storage_error = unmended_errors > 0;
  const bool too_many_storage_errors = storage_error && unmended_errors >= kMaxStorageErrorsPerCall;

  const int32_t broken_frames = broken_frame ? CountBrokenFrame(request) : 0;
  const bool too_many_broken_frames =
      broken_frame && int64_t{broken_frames} >= std::max<int64_t>(endpoint_count, 1) +
                                                    kBrokenFrameAttemptsBeyondEndpoints;

  bool redirected = false;
  const bool too_many_redirects =
      type == pbrpc::REDIRECT && redirects_ >= kMaxRedirectsPerCall;
  if (type == pbrpc::REDIRECT) {
    // One redirect too many is not followed: the channel keeps what it had.
    if (!too_many_redirects) {
      ++redirects_;
      redirected = channel_->AbsorbRedirect(error.redirect_target());
    }
  } else if (broken_frame && !retry_policy_.ShouldSwitchEndpoint()) {
    // A peer whose frames do not pass their checks is left for the next endpoint, as one that
    // is down would be, though the error type alone would stay on it.
    channel_->MoveToNextEndpoint(failed_descriptor, /*invalidate=*/false);
  } else if (retry_policy_.ShouldSwitchEndpoint()) {
    const bool invalidate = type == pbrpc::NETWORK_ERROR || type == pbrpc::UNKNOWN_RPC_TARGET ||
                            retry_policy_.RetryOtherExhausted();
    channel_->MoveToNextEndpoint(failed_descriptor, invalidate);
    if (invalidate) {
      retry_policy_.ResetDelay();
    }
  }

  if (type == pbrpc::INVALID_ARGUMENTS) {
    CHECK(request != nullptr);
    LOG(ERROR) << "Malformed request " << description << ": " << ShortText(*request) << " with "
               << client_request_data_->data_size()
               << " bytes user data: " << error.error_message();
  }

  const RpcRetryMode mode = effective_options_->retry_mode;
  // A cancel after the deadline is the waiter's, at the deadline.
  const bool deadline_passed = DeadlinePassed();
  RetryDecision decision;
  if (cancelled && deadline_passed) {
    decision = RetryDecision::kDeadline;
  } else if (cancelled) {
    if (GetLogging().IsEnabled(kLogWarning) && retry_policy_.ShouldRetry()) {
      LOG(WARNING) << "Request " << description << "received error from " << target << "@"
                   << address << " was cancelled."
                   << " " << details;
    }
    decision = RetryDecision::kCancelled;
  } else if (too_many_redirects) {
    LOG(ERROR) << "Request " << description << "to " << target << "@" << address << ": "
               << TooManyRedirectsText() << ShortText(error) << " " << details;
    decision = RetryDecision::kTooManyRedirects;
  } else if (too_many_broken_frames) {
    LOG(ERROR) << "Request " << description << "to " << target << "@" << address
               << ": giving up after " << broken_frames
               << " attempts that failed on broken frames from the service. Last error: "
               << ShortText(error) << " " << details;
    decision = RetryDecision::kFail;
  } else if (too_many_storage_errors) {
    LOG(ERROR) << "Request " << description << "to " << target << "@" << address
               << ": giving up after " << unmended_errors << " errors that retrying did not mend ("
               << storage_errors_ << " of this call). Last error: " << ShortText(error) << " "
               << details;
    decision = RetryDecision::kFail;
  } else if (retry_policy_.ShouldRetry()) {
    if (type != pbrpc::REDIRECT) {
      rpcRetries.Increment();
    }
    const uint32_t new_call_id = NextCallId();
    const bool log_retry = logRpcRetries.Get() && mode != kRpcRetryOnlyRedirect &&
                           (!retry_policy_.IsQuietRetryError() ||
                            retry_policy_.attempts() > rpcLogInternalErrorAfter.Get());
    if (log_retry) {
      LOG(WARNING) << "Request " << description << "received error from " << target << "@"
                   << address
                   << (retry_policy_.ShouldSwitchEndpoint() ? " retrying on different server"
                                                            : " retrying")
                   << " with call_id=" << new_call_id << ": " << ShortText(error) << " " << details;
    }
    client_request_data_->SetCallId(new_call_id);
    if (redirected) {
      retry_policy_.ForceShortDelay();
      decision = RetryDecision::kRetryAfterDelay;
    } else {
      decision = retry_policy_.ShouldDelayRetry() ? RetryDecision::kRetryAfterDelay
                                                  : RetryDecision::kRetryNow;
    }
  } else if (!IsRetriableError(type) || mode == kRpcRetryOnlyRedirect || mode == kRpcRetryNever) {
    decision = RetryDecision::kFail;
  } else if (type == pbrpc::DEVICE_FULL || type == pbrpc::OUT_OF_QUOTA) {
    // A full device or an exhausted quota reaches the caller as what it is (ENOSPC, EDQUOT),
    // whichever mode stopped the retries.
    decision = RetryDecision::kFail;
  } else {
    const int32_t max_attempts =
        effective_options_->max_attempts == -2 ? 0 : effective_options_->max_attempts;
    if (max_attempts >= retry_policy_.attempts()) {
      decision = RetryDecision::kFail;
    } else {
      LOG(WARNING) << "Request " << description << "received error from " << target << "@"
                   << address << " Last error: " << ShortText(error) << ". "
                   << "Giving up after " << attempts_before << " attempts."
                   << " " << details;
      decision = RetryDecision::kGiveUp;
    }
  }

  // A retry the deadline leaves no time for is not made.
  if ((decision == RetryDecision::kRetryAfterDelay || decision == RetryDecision::kRetryNow) &&
      deadline_passed) {
    decision = RetryDecision::kDeadline;
  }
  if (decision == RetryDecision::kFail || decision == RetryDecision::kCancelled ||
      decision == RetryDecision::kGiveUp || decision == RetryDecision::kTooManyRedirects ||
      decision == RetryDecision::kDeadline) {
    if (retry_policy_.stuck()) {
      EndStuck("failed for good");
    }
  }
  return decision;
}

int32_t RetryContext::CountUnmendedError(pbrpc::ErrorType type,
                                         const google::protobuf::Message* request) {
  // A refusal that a renewal should mend (a capability refused, a layout called outdated) of the
  // request refused before (no renewal replaced what it carries yet: the first refusal, one while
  // the renewal is out, or one after a renewal that failed, as while the metadata service
  // restarts) says nothing about the service. One of a request that a renewal changed since (a
  // renewed capability refused again, a renewed layout called outdated again, also when the
  // renewal brought no newer layout) counts: a service whose every answer asks for a renewal that
  // then does not satisfy it is a fault that persists. The request as sent tells, since each
  // attempt is prepared with the holder's current capability and layout.
  bool renewed_request_refused = false;
  if (IsRenewalRefusal(type)) {
    const size_t refused =
        request != nullptr ? std::hash<std::string>{}(request->SerializeAsString()) : 0;
    renewed_request_refused =
        request == nullptr || (refused_request_known_ && refused != refused_request_hash_);
    refused_request_hash_ = refused;
    refused_request_known_ = true;
  }
  const bool storage_error =
      !judging_resolution_failure_ && IsStorageFailureError(type, renewed_request_refused);
  judging_resolution_failure_ = false;
  if (!storage_error) return 0;
  // The run of such errors of the channel's calls for this target, method and subject, this
  // call's included: a call made anew (the NFS request sent again after "later") goes on from the
  // errors of those before it.
  ++storage_errors_;
  return std::max(storage_errors_, channel_->unmended_errors().Count(
                                       client_request_data_->header().request_header().rpc_target(),
                                       method_name_, channel_->FaultSubject(request),
                                       GetClock()->GetSteadyCoarseTimeMs()));
}

int32_t RetryContext::CountBrokenFrame(const google::protobuf::Message* request) {
  // Counted across calls as well: a peer that answers a request sent again with a frame this
  // client cannot read (one that stops in the middle) goes on from the calls before.
  ++broken_frames_;
  return std::max(broken_frames_, channel_->unmended_errors().Count(
                                      client_request_data_->header().request_header().rpc_target(),
                                      method_name_, channel_->FaultSubject(request),
                                      GetClock()->GetSteadyCoarseTimeMs(), /*broken_frame=*/true));
}

void RetryContext::CallAfterDelay() {
  rpcScheduledDelayedCalls.IncrementBy(1);
  const std::shared_ptr<PendingRetry> pending =
      pending_retry_ != nullptr ? std::move(pending_retry_) : std::make_shared<PendingRetry>();
  int64_t delay_ms = std::clamp<int64_t>(
      static_cast<int64_t>(retry_policy_.retry_delay_secs()) * kSecondsInMilliseconds, 0,
      kMaxRetryDelayMs);
  int64_t jitter_ms = delay_ms / 10;
  // The deadline that cut the delay short, once one did.
  int64_t cut_at_ms = kNoDeadline;
  if (const int64_t deadline_ms = EffectiveDeadlineMs(); deadline_ms != kNoDeadline) {
    // The retry falls due by the deadline at the latest, where the call ends.
    const int64_t left_ms =
        std::max<int64_t>(deadline_ms - GetClock()->GetSteadyCoarseTimeMs(), 0);
    if (delay_ms + jitter_ms / 2 >= left_ms) {
      delay_ms = left_ms;
      jitter_ms = 0;
      cut_at_ms = deadline_ms;
    }
  }
  bool woken_up = false;
  bool hurried = false;
  {
    // Held while the retry starts to wait and its timer is placed: a wake-up that comes
    // meanwhile cancels the timer only once it is placed (DelayedCall takes the mutex first).
    MutexLock lock(&mutex_);
    CHECK(delayed_call_timer_.get() == nullptr);
    if (delayed_call_timer_name_ == nullptr) {
      delayed_call_timer_name_ = std::make_shared<std::string>("RetryContext::DelayedCall(" +
                                                               std::to_string(initial_call_id_) +
                                                               ", " + method_name_ + ")");
    }
    const std::shared_ptr<DelayedRetryWaker>& waker = controller_->delayed_retry_waker();
    bool waits = pending->Wait(this);
    if (!waits) {
      woken_up = true;
    } else if (waker != nullptr && !waker->Arm([pending] { pending->Hurry(/*wake_up=*/false); })) {
      // Someone started to wait for the call while its attempt was out: the retry goes at once,
      // unless a RetryNow took the call meanwhile and runs the retry itself.
      waits = false;
      hurried = pending->Take() == this;
    }
    if (waits) {
      // The callback holds the name: a timer service may still show the timer's name after this
      // context is gone. It finds no call to retry when a RetryNow came first.
      delayed_call_timer_ = std::make_shared<RegisteredTimer>(
          delayed_call_timer_name_->c_str(),
          [pending, name = delayed_call_timer_name_, cut_at_ms] {
            if (RetryContext* context = pending->Take()) context->DelayedCall(false, cut_at_ms);
          },
          executor_, /*non_blocking=*/true);
      waiting_retry_ = pending;
      NoteWaitingRetry(pending);
      // The first placing of a timer takes none of the locks its callback takes.
      GetDefaultTimer()->ScheduleWithJitter(delayed_call_timer_, delay_ms, jitter_ms);
    }
  }
  // The work the error started has ended already: the retry runs at once.
  if (woken_up || hurried) RetryAfterWakeUp(woken_up);
}

void RetryContext::ScheduleImmediateCall() {
  rpcScheduledDelayedCalls.IncrementBy(1);
  executor_->Add(
      "RetryContext::ScheduleImmediateCall", [this] { DelayedCall(false); }, 0);
}

void RetryContext::RetryAfterWakeUp(bool wake_up) {
  if (wake_up) woken_up_ = true;
  executor_->Add("RetryContext::RetryNow", [this] { DelayedCall(true); }, 0);
}

void RetryContext::DelayedCall(bool cancel_timer, int64_t cut_at_ms) {
  rpcScheduledDelayedCalls.DecrementBy(1);
  if (const std::shared_ptr<DelayedRetryWaker>& waker = controller_->delayed_retry_waker()) {
    waker->Disarm();
  }
  bool cancelled;
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&mutex_);
    timer = std::move(delayed_call_timer_);
    delayed_call_timer_.reset();
    waiting_retry_.reset();
    cancelled = cancelled_.load();
  }
  // A timer that did not fire goes with its owner's cancel; when it is firing, its callback
  // finds no call to retry.
  if (cancel_timer && timer != nullptr) timer->Cancel();
  timer.reset();
  if (cancelled && !DeadlinePassed()) {
    LOG(INFO) << "Delayed request to " << method_name_ << " " << client_request_data_->Describe()
              << " "
              << " aborted.";
    CompleteWithError(MakeError(pbrpc::CANCELLED, "Delayed retry has been aborted"), false);
    return;
  }
  // The timer of a retry whose delay the deadline cut short is the deadline's: the call ends
  // with it, and no attempt goes out in the last moments of the bound, where its answer could not
  // come in time. The timer service runs a timer that falls due within 10 ms at once, so that
  // such a timer may come a little before the clock reaches the deadline; an attempt sent then
  // would count against the errors a retry does not mend (and, once refused, wake the call again),
  // so that how many of them a request costs would hang on that moment. A deadline that moved on
  // meanwhile (the client's stop called off) leaves the retry to go.
  const int64_t deadline_ms = EffectiveDeadlineMs();
  if (cut_at_ms != kNoDeadline && deadline_ms != kNoDeadline && deadline_ms <= cut_at_ms) {
    CompleteAtDeadline(false);
    return;
  }
  // Call ends the call when the deadline has passed.
  Call();
}

std::shared_ptr<rpc::CallerReceiver> RetryContext::AttemptReceiver(uint32_t* call_id) {
  // The attempt stays alive under the mutex, as for a cancel.
  MutexLock lock(&mutex_);
  ClientRequest* const attempt = attempt_in_flight_.load();
  if (attempt == nullptr) return nullptr;
  *call_id = attempt->call_id();
  return attempt->caller_receiver();
}

void RetryContext::RequestCancel() {
  std::shared_ptr<PendingRetry> waiting;
  {
    MutexLock lock(&mutex_);
    cancelled_.store(true);
    if (ClientRequest* const attempt = attempt_in_flight_.load()) {
      CHECK(delayed_call_timer_.get() == nullptr);
      attempt->Cancel();
    }
    // Only the cancel of a call whose deadline has passed (its waiter's, at the deadline): the
    // call then ends with the deadline's error as its timer would have ended it. Any other
    // cancel keeps ending the call when its retry falls due, as its callers expect.
    if (DeadlinePassed()) waiting = waiting_retry_;
  }
  // A call that waits out a retry delay past its deadline ends now, not when its timer fires: a
  // caller waiting for it at its deadline (an NFS request about to answer "later") is let go at
  // once rather than up to the timer service's resolution (a second, more on a loaded machine)
  // later. The retry's step ends the call on the "delayed_call" pool; nothing here calls back
  // into the controller.
  if (waiting != nullptr) waiting->Hurry(/*wake_up=*/false);
}

void RetryContext::CompleteWithError(const pbrpc::RPCHeader_ErrorResponse& error, bool run_inline) {
  if (retry_policy_.stuck()) {
    EndStuck("failed for good");
  }
  const std::string target_text = CurrentTargetText();
  // The channel is not touched after this: its owner may destroy it from the callback.
  channel_->CallEnded();
  controller_->RequestCompleted(BufferView(), BufferView(), &error, DescribeRequestForLogging(),
                                nullptr, GetClock()->GetSteadyTimeNs() - start_time_ns_,
                                retry_policy_.IsFirstAttempt(), initial_call_id_, start_time_ns_,
                                target_text, run_inline);
  delete this;
}

}  // namespace norvane::rpc
