#include "testing/doubles/in_process_channel_factory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <tuple>
#include <utility>

#include <google/protobuf/message.h>

#include "client/base/clock.h"
#include "client/base/range.h"
#include "client/buffer/buffer_view.h"
#include "client/log/logging.h"
#include "client/pbrpc/checksum_record.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "pbrpc/RPC.pb.h"
#include "testing/doubles/service_node.h"
#include "testing/loopback_rpc_server.h"

namespace norvane::testing {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

BufferView ViewOf(const std::string& bytes) {
  if (bytes.empty()) return BufferView();
  BufferView view = BufferView::AllocateUnpooled(static_cast<int64_t>(bytes.size()));
  view.CopyIn(Range(0, static_cast<int64_t>(bytes.size())), bytes.data());
  return view;
}

// A message segment as the real channel hands it to the controller: the 6-byte checksum record
// in front of the message (it parses as an unknown field, so that even an empty message replaces
// what the response held before).
BufferView MessageViewOf(const std::string& message) {
  constexpr size_t kRecordSize = 6;
  std::string segment(kRecordSize, '\0');
  rpc::WriteChecksumRecord(LoopbackCrc32c(message.data(), message.size()),
                           reinterpret_cast<uint8_t*>(segment.data()));
  return ViewOf(segment + message);
}

pbrpc::RPCHeader_ErrorResponse MakeError(pbrpc::ErrorType type, const std::string& text) {
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(type);
  error.set_error_message(text);
  return error;
}

// Retry modes in which the real channel retries a call whose connection failed.
bool RetriesNetworkErrors(RpcRetryMode mode) {
  return mode == kRpcRetryForever || mode == kRpcRetryForeverUnlessFull ||
         mode == kRpcRetryMaintenance;
}

// The channel of the factory: the real channel class, with calls handed to the factory.
class InProcessRpcChannel : public rpc::RpcChannelImpl {
 public:
  InProcessRpcChannel(InProcessRpcChannelFactory* factory, const std::vector<std::string>& targets,
                      const RPCOptions& options)
      : rpc::RpcChannelImpl(targets, nullptr, options, nullptr),
        factory_(factory),
        targets_(targets) {}

  void SendRequest(const char* method_name, uint32_t interface_id, uint32_t proc_id,
                   const google::protobuf::Message* request, const std::vector<BufferView>* data,
                   RpcControl* control, uint32_t /*expected_response_data_size*/) override {
    std::string target;
    InProcessRpcChannelFactory::ChannelHooks hooks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!targets_.empty()) target = targets_.front();
      hooks = hooks_;
    }
    factory_->SendRequest(target, options(), method_name, interface_id, proc_id, request, data,
                          control, hooks);
  }

  void SetPrepareCallback(const RpcPrepareCallback& callback) override {
    rpc::RpcChannelImpl::SetPrepareCallback(callback);
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_.prepare = callback;
  }

  void SetErrorResponseCallback(const ErrorResponseCallback& callback) override {
    rpc::RpcChannelImpl::SetErrorResponseCallback(callback);
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_.on_error = callback;
  }

  rpc::RpcChannelImpl* Clone() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return new InProcessRpcChannel(factory_, targets_, options());
  }

  void SetTargets(const std::vector<std::string>& targets) override {
    rpc::RpcChannelImpl::SetTargets(targets);
    if (targets.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    targets_ = targets;
  }

 private:
  InProcessRpcChannelFactory* const factory_;
  std::mutex mutex_;
  std::vector<std::string> targets_;  // guarded by mutex_
  InProcessRpcChannelFactory::ChannelHooks hooks_;  // guarded by mutex_
};

}  // namespace

// One call from SendRequest until its controller has its final answer. Registered with the
// controller as its call control, so that Cancel reaches the factory.
class InProcessRpcChannelFactory::Call : public RpcCallControl,
                                         public std::enable_shared_from_this<Call> {
 public:
  Call(InProcessRpcChannelFactory* factory, RpcControl* control, std::string method,
       ServiceNode* node, RecordedRequest request, bool retries,
       const google::protobuf::Message* message = nullptr,
       ::norvane::RpcChannel::ErrorResponseCallback on_error = nullptr)
      : message_(message),
        on_error_(std::move(on_error)),
        factory_(factory),
        control_(control),
        method_(std::move(method)),
        node_(node),
        node_name_(node != nullptr ? node->name() : std::string()),
        request_(std::move(request)),
        retries_(retries),
        start_ns_(GetClock()->GetSteadyTimeNs()) {
    static std::atomic<uint32_t> next_call_id{1};
    call_id_ = next_call_id.fetch_add(1);
  }

  // A cancel once the call's deadline has passed is its waiter's, at the deadline: the call then
  // ends as the real channel's retry context ends it, marked as ended by its deadline, so that
  // the waiter throws RequestDeadlineExceededException and not a cancelled call's error.
  void RequestCancel() override {
    const int64_t deadline_ms = control_->deadline_ms() != kNoDeadline ? control_->deadline_ms()
                                                                       : CurrentRequestDeadlineMs();
    at_deadline_.store(DeadlinePassed(deadline_ms));
    factory_->CancelLater(shared_from_this());
  }

  // Queues one streamed answer; false once the call has completed.
  bool SendInterim(const ResponsePart& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (completed_) return false;
    control_->AddInterimResponse(call_id_, start_ns_, MessageViewOf(part.message),
                                 ViewOf(part.data),
                                 /*run_inline=*/false);
    return true;
  }

  // Completes the call once; false when it had completed before. The factory forgets the call
  // under the call's mutex: the factory's destructor fails every open call, and a completion
  // that got there first must be done with the factory before that failure returns, since the
  // factory goes right after it.
  bool Complete(const std::string& message, const std::string& data,
                const pbrpc::RPCHeader_ErrorResponse* error) {
    std::shared_ptr<Call> forgotten;  // released after the mutex: it may be the last owner
    std::lock_guard<std::mutex> lock(mutex_);
    if (completed_) return false;
    completed_ = true;
    control_->RequestCompleted(error == nullptr ? MessageViewOf(message) : BufferView(),
                               ViewOf(data), error, method_, nullptr,
                               GetClock()->GetSteadyTimeNs() - start_ns_, error == nullptr,
                               call_id_, start_ns_, request_.target + "@in-process",
                               /*run_inline=*/false);
    forgotten = factory_->Forget(this);
    return true;
  }

  // Tells the channel's error-response callback of an error answer. The factory makes no
  // retries of its own, so there is none to hurry.
  void NotifyError(const pbrpc::RPCHeader_ErrorResponse& error) {
    if (on_error_ && message_ != nullptr) on_error_(message_, error, nullptr);
  }

  void Fail(pbrpc::ErrorType type, const std::string& text) {
    const pbrpc::RPCHeader_ErrorResponse error = MakeError(type, text);
    Complete("", "", &error);
  }

  // Ends the call that RequestCancel asked to end.
  void FailCancelled() {
    if (at_deadline_.load()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (completed_) return;
        control_->MarkDeadlineExceeded();
      }
      Fail(pbrpc::CANCELLED, "call cancelled at its deadline");
      return;
    }
    Fail(pbrpc::CANCELLED, "call cancelled");
  }

  bool completed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
  }

  void Register() { control_->SetCallControl(this); }

  ServiceNode* node() const { return node_; }
  const std::string& node_name() const { return node_name_; }
  const RecordedRequest& request() const { return request_; }
  bool retries() const { return retries_; }

 private:
  const google::protobuf::Message* const message_;
  const ::norvane::RpcChannel::ErrorResponseCallback on_error_;
  InProcessRpcChannelFactory* const factory_;
  RpcControl* const control_;
  const std::string method_;
  ServiceNode* const node_;
  // For texts made after the node may be gone (a stream abandoned by a double being destroyed).
  const std::string node_name_;
  const RecordedRequest request_;
  const bool retries_;
  const int64_t start_ns_;
  uint32_t call_id_ = 0;
  std::mutex mutex_;
  bool completed_ = false;
  // Set by RequestCancel: the cancel came once the call's deadline had passed.
  std::atomic<bool> at_deadline_{false};
};

// The open end of a streamed answer: interim responses and the final one go to the call.
class InProcessRpcChannelFactory::Stream : public ResponseStream {
 public:
  explicit Stream(std::shared_ptr<Call> call) : call_(std::move(call)) {}

  bool Send(const ResponsePart& part) override { return call_->SendInterim(part); }

  bool Finish(const Response& response) override {
    if (response.error.has_value()) return call_->Complete("", "", &*response.error);
    return call_->Complete(response.final_part.message, response.final_part.data, nullptr);
  }

  void Abandon() override {
    call_->Fail(pbrpc::NETWORK_ERROR, "connection to " + call_->node_name() + " lost");
  }

 private:
  const std::shared_ptr<Call> call_;
};

InProcessRpcChannelFactory::InProcessRpcChannelFactory(const std::string& name,
                                                       const RPCOptions& options)
    : rpc::RpcChannelFactory(name), options_(options) {
  worker_ = std::thread([this] { WorkerLoop(); });
}

InProcessRpcChannelFactory::~InProcessRpcChannelFactory() {
  std::map<ServiceNode*, int> listeners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    listeners.swap(listener_ids_);
    changed_.notify_all();
  }
  for (const auto& [node, id] : listeners) node->RemoveStateListener(id);
  {
    std::lock_guard<std::mutex> lock(answer_mutex_);
    answer_stopping_ = true;
  }
  answer_changed_.notify_all();
  for (std::thread& thread : answer_threads_) thread.join();
  worker_.join();
  std::vector<std::shared_ptr<Call>> open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, call] : open_) open.push_back(call);
  }
  for (const auto& call : open) {
    call->Fail(pbrpc::NETWORK_ERROR, "in-process channel factory destroyed");
  }
}

void InProcessRpcChannelFactory::AddTarget(const std::string& target, ServiceNode* node) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    targets_[target] = node;
    if (listener_ids_.count(node) > 0) return;
  }
  const int id = node->AddStateListener([this, node](bool running) { OnNodeState(node, running); });
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ids_[node] = id;
}

void InProcessRpcChannelFactory::AnswerOnThreads(int count) {
  CHECK(count > 0 && answer_threads_.empty());
  for (int i = 0; i < count; ++i) answer_threads_.emplace_back([this] { AnswerLoop(); });
}

void InProcessRpcChannelFactory::AnswerLoop() {
  std::unique_lock<std::mutex> lock(answer_mutex_);
  while (true) {
    answer_changed_.wait(lock, [this] { return answer_stopping_ || !to_answer_.empty(); });
    // Calls still queued at the end are failed with the other open calls.
    if (answer_stopping_) return;
    const std::shared_ptr<Call> call = std::move(to_answer_.front());
    to_answer_.pop_front();
    lock.unlock();
    Run(call);
    lock.lock();
  }
}

std::unique_ptr<rpc::RpcChannelImpl> InProcessRpcChannelFactory::CreateChannel(
    const std::vector<std::string>& rpc_targets) {
  return std::make_unique<InProcessRpcChannel>(this, rpc_targets, options_);
}

void InProcessRpcChannelFactory::SendRequest(
    const std::string& target, const RPCOptions& channel_options, const char* method_name,
    uint32_t interface_id, uint32_t proc_id, const google::protobuf::Message* request,
    const std::vector<BufferView>* data, RpcControl* control, const ChannelHooks& hooks) {
  pbrpc::RPCHeader_ErrorResponse prepare_error;
  // The channel's prepare callback, else the call's own, as the real channel runs them.
  const RpcPrepareCallback prepare = hooks.prepare ? hooks.prepare : control->GetPrepareCallback();
  if (prepare) {
    // Stubs hand the request over as const; the prepare callback fills it in before it is sent.
    prepare(const_cast<google::protobuf::Message*>(request), target, &prepare_error);
  }
  RpcRetryMode mode = GetCurrentRpcRetryMode();
  if (mode == kRpcRetryUndefined) mode = channel_options.retry_mode;
  if (control->options().retry_mode != kRpcRetryUndefined) mode = control->options().retry_mode;

  RecordedRequest recorded;
  recorded.interface_id = interface_id;
  recorded.proc_id = proc_id;
  recorded.target = target;
  recorded.priority = control->GetPriority();
  recorded.retry_mode = static_cast<int32_t>(mode);
  recorded.received_ms = NowMs();
  recorded.header_parsed = true;
  recorded.header_checksum_ok = true;
  recorded.message_checksum_ok = true;
  if (const pbrpc::UserCredentials* credentials = control->GetUserCredentials()) {
    recorded.has_credentials = true;
    recorded.credentials = *credentials;
  }
  recorded.message = request->SerializeAsString();
  if (data != nullptr) {
    for (const BufferView& view : *data) {
      // The bytes as they lie in memory, as a socket sends them: a copy through the view's
      // copy strategy would decipher the cipher text of an encrypted file's buffers.
      recorded.data.append(view.data(), static_cast<size_t>(view.size()));
    }
  }

  ServiceNode* node = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = targets_.find(target);
    if (found != targets_.end()) node = found->second;
  }
  auto call = std::make_shared<Call>(this, control, method_name, node, std::move(recorded),
                                     RetriesNetworkErrors(mode), request, hooks.on_error);
  if (prepare_error.has_error_type()) {
    call->Complete("", "", &prepare_error);
    return;
  }
  if (node == nullptr) {
    call->Fail(pbrpc::UNKNOWN_RPC_TARGET, "no in-process service for target \"" + target + "\"");
    return;
  }
  Track(call);
  call->Register();
  if (!answer_threads_.empty()) {
    {
      std::lock_guard<std::mutex> lock(answer_mutex_);
      to_answer_.push_back(call);
    }
    // Woken after the queue's mutex is free, so that the answer thread does not wake only to
    // wait for it.
    answer_changed_.notify_one();
    return;
  }
  Run(call);
}

void InProcessRpcChannelFactory::Run(const std::shared_ptr<Call>& call) {
  if (call->completed()) return;
  if (!call->node()->running()) {
    if (!call->retries()) {
      call->Fail(pbrpc::NETWORK_ERROR, "Connection refused: " + call->node()->name() + " is down");
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    parked_.push_back(call);
    // The node may have come up since the check; the worker looks again.
    changed_.notify_all();
    return;
  }
  const Response answer = call->node()->Dispatch(call->request());
  if (answer.delay_ms > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    timed_.push_back(
        {NowMs() + answer.delay_ms, sequence_++, call, std::make_shared<Response>(answer)});
    changed_.notify_all();
    return;
  }
  Deliver(call, answer);
}

void InProcessRpcChannelFactory::Deliver(const std::shared_ptr<Call>& call,
                                         const Response& answer) {
  if (answer.close_before != CloseMode::kNone || answer.fault != ResponseFault::kNone) {
    call->Fail(pbrpc::NETWORK_ERROR, "connection to " + call->node()->name() + " lost");
    return;
  }
  // Unanswered calls stay open until they are cancelled or their node goes down.
  if (answer.never || answer.hold) return;
  for (const ResponsePart& part : answer.interim) call->SendInterim(part);
  if (answer.stream) {
    answer.stream(std::make_shared<Stream>(call));
    return;
  }
  if (answer.error.has_value()) {
    call->NotifyError(*answer.error);
    call->Complete("", "", &*answer.error);
  } else {
    call->Complete(answer.final_part.message, answer.final_part.data, nullptr);
  }
}

void InProcessRpcChannelFactory::Track(const std::shared_ptr<Call>& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.emplace(call.get(), call);
}

std::shared_ptr<InProcessRpcChannelFactory::Call> InProcessRpcChannelFactory::Forget(
    const Call* call) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = open_.find(call);
  if (found == open_.end()) return nullptr;
  std::shared_ptr<Call> forgotten = std::move(found->second);
  open_.erase(found);
  return forgotten;
}

void InProcessRpcChannelFactory::OnNodeState(ServiceNode* node, bool running) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running) {
    // Calls left unanswered lose their connection, late answers are never sent: the calls are
    // retried when the node is back, or failed.
    timed_.erase(std::remove_if(timed_.begin(), timed_.end(),
                                [node](const Timed& timed) { return timed.call->node() == node; }),
                 timed_.end());
    for (const auto& [key, call] : open_) {
      if (call->node() == node &&
          std::find(parked_.begin(), parked_.end(), call) == parked_.end()) {
        lost_.push_back(call);
      }
    }
  }
  changed_.notify_all();
}

void InProcessRpcChannelFactory::CancelLater(const std::shared_ptr<Call>& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_.push_back(call);
  changed_.notify_all();
}

void InProcessRpcChannelFactory::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    std::vector<std::shared_ptr<Call>> cancelled;
    cancelled.swap(cancelled_);
    std::vector<std::shared_ptr<Call>> lost;
    lost.swap(lost_);
    std::vector<std::shared_ptr<Call>> ready;
    for (auto it = parked_.begin(); it != parked_.end();) {
      if ((*it)->node()->running()) {
        ready.push_back(*it);
        it = parked_.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<Timed> due;
    const int64_t now = NowMs();
    for (auto it = timed_.begin(); it != timed_.end();) {
      if (it->due_ms <= now) {
        due.push_back(std::move(*it));
        it = timed_.erase(it);
      } else {
        ++it;
      }
    }
    if (cancelled.empty() && lost.empty() && ready.empty() && due.empty()) {
      if (timed_.empty()) {
        changed_.wait(lock);
      } else {
        const auto next =
            std::min_element(timed_.begin(), timed_.end(), [](const Timed& a, const Timed& b) {
              return std::tie(a.due_ms, a.sequence) < std::tie(b.due_ms, b.sequence);
            });
        changed_.wait_for(lock, std::chrono::milliseconds(next->due_ms - now));
      }
      continue;
    }
    lock.unlock();
    for (const auto& call : cancelled) call->FailCancelled();
    for (const auto& call : lost) {
      if (call->completed()) continue;
      if (call->retries()) {
        Run(call);
      } else {
        call->Fail(pbrpc::NETWORK_ERROR, "connection to " + call->node()->name() + " lost");
      }
    }
    std::sort(due.begin(), due.end(), [](const Timed& a, const Timed& b) {
      return std::tie(a.due_ms, a.sequence) < std::tie(b.due_ms, b.sequence);
    });
    for (const Timed& timed : due) Deliver(timed.call, *timed.answer);
    for (const auto& call : ready) Run(call);
    lock.lock();
  }
}

}  // namespace norvane::testing
