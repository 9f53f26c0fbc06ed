// RpcControl: the per-call controller of a service call. The caller creates one controller per
// RPC, configures it (retry mode, priority, user credentials, optionally a completion callback
// and a per-attempt prepare callback) and passes it to an operation of a service client class,
// which records the response message here right before it hands the call to the channel. While
// the call runs, its retry context registers itself as the call's RpcCallControl (the handle for
// cancellation), queues streamed interim responses (AddInterimResponse) and finally delivers the
// outcome (RequestCompleted).
//
// The caller consumes the outcome in one of two ways, never both:
//   - Wait() blocks until the call completed, parses the final response into the response
//     message and throws the exception the error maps to;
//   - SetCallback() installs a callback that runs once per interim response and once at
//     completion (by default on the process-wide "async_rpc_callback" pool); each run takes one
//     response with GetResponse() and may read error() and data().
// Interim responses reach only a controller that accepts them (AcceptInterimResponses, for
// streams); for any other call they are dropped: they never end a call, and a peer that sends
// nothing else is handled like one that does not answer (the attempt times out).
// Every completed call must be consumed (Wait, GetResponse or CancelAndWait) before the
// controller is destroyed; a controller serves one call and is not reused. A controller
// destroyed while its call is still registered cancels the call and waits for its completion
// first.
//
// Thread safety: the owner configures the controller on one thread before the call is sent.
// Afterwards `mutex_` guards the clearing and the use of the call control, the interim-response
// queue and the completion flag; the other outcome fields are written before the completion flag
// is set under the mutex and read only by whoever has seen it (the waiting thread or the
// callback). The owner must not destroy the controller before the call completed and its
// callback (if any) has run.

#ifndef NORVANE_RPC_CHANNEL_RPC_CONTROL_H_
#define NORVANE_RPC_CHANNEL_RPC_CONTROL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "client/buffer/buffer_view.h"
#include "client/options/rpc_options.h"
#include "client/rpc/channel/rpc_channel.h"
#include "client/rpc/wire/target_descriptor.h"
#include "client/sync/mutex.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace norvane {

class Executor;
class TraceLog;

namespace pbrpc {
class RPCHeader_ErrorResponse;
class UserCredentials;
}  // namespace pbrpc

namespace rpc {
class CallerReceiver;
}  // namespace rpc

// Makes a call's retry that waits out its delay fall due at once. The owner of a call that others
// may wait for (a write-back that NFS requests queue behind) hands one to the call's controller
// and wakes it when a new waiter comes: a device that failed may answer again, and the waiter,
// sent again by its client, must not wait out a delay of tens of seconds only to be told "later"
// once more. Each Wake makes at most one retry go at once: a wake that comes while an attempt is
// out is kept for that attempt's retry, should it fail. Shared by the owner and the call, and
// thread-safe; Wake runs the retry's hand-over to its pool on the calling thread and takes no
// lock the caller may hold.
class DelayedRetryWaker {
 public:
  // The call's retry waits from now on; `wake` makes it fall due at once. False, with nothing
  // kept, when a wake is pending: the caller retries at once instead of waiting.
  bool Arm(std::function<void()> wake);
  // The retry fell due, or the call ended: a later Wake finds nothing to hurry.
  void Disarm();
  // Hurries the waiting retry, or keeps the wake for the next one.
  void Wake();

 private:
  Mutex mutex_;
  std::function<void()> wake_ GUARDED_BY(mutex_);
  bool pending_ GUARDED_BY(mutex_) = false;
};

// The cancellation handle of a running call, implemented by the call's retry context. The
// controller calls RequestCancel with its own mutex held, so an implementation must not call
// back into the controller from it.
class RpcCallControl {
 public:
  virtual ~RpcCallControl() = default;
  virtual void RequestCancel() = 0;
  // The connection that lets the waiting thread read the answer of the attempt in flight, with
  // that attempt's call id; null when there is none. Called with the controller's mutex held,
  // like RequestCancel.
  virtual std::shared_ptr<rpc::CallerReceiver> AttemptReceiver(uint32_t* /*call_id*/) {
    return nullptr;
  }
};

class RpcControl {
 public:
  RpcControl();
  // REQUIRES: the final response was consumed or dropped (fatal otherwise).
  ~RpcControl();
  RpcControl(const RpcControl&) = delete;
  RpcControl& operator=(const RpcControl&) = delete;

  // ---- Set-up, before the call is sent.

  // The call's retry mode (an RpcRetryMode value; 5 has no text form and is treated like 4).
  void SetRetryMode(int32_t mode);
  // The request header's priority: 0 unless set; higher is more urgent.
  void SetPriority(int32_t priority);
  int32_t GetPriority() const { return priority_; }
  // Whether SetPriority was called.
  bool HasPriority() const { return priority_set_; }

  // Keeps a copy, replacing an earlier one; it is sent as the request's delegation credentials.
  void SetUserCredentials(const pbrpc::UserCredentials& credentials);
  // The credentials to send, or null when none were set.
  const pbrpc::UserCredentials* GetUserCredentials() const { return user_credentials_.get(); }

  // Completes the call through `cb` instead of Wait(). `task_name` (a static text, may be null)
  // names the executor task. REQUIRES: `cb` is not empty (fatal otherwise).
  void SetCallback(const std::function<void()>& cb, const char* task_name = nullptr);
  // Where the callback runs; not owned. Default: the "async_rpc_callback" pool.
  void SetCallbackExecutor(Executor* executor) { callback_executor_ = executor; }
  // Makes the call a stream: its interim responses are queued for the callback (or dropped by
  // Wait) instead of being ignored.
  void AcceptInterimResponses() { accepts_interim_responses_ = true; }
  bool accepts_interim_responses() const { return accepts_interim_responses_; }
  // Runs before each attempt (see RpcChannel::PrepareRequest).
  void SetPrepareCallback(const RpcPrepareCallback& callback) { prepare_callback_ = callback; }
  RpcPrepareCallback GetPrepareCallback() const { return prepare_callback_; }
  // Told of every error response of the call after the channel's error-response callback, with
  // the same arguments (RpcChannel::ErrorResponseCallback).
  void SetErrorResponseCallback(const ::norvane::RpcChannel::ErrorResponseCallback& callback) {
    error_response_callback_ = callback;
  }
  const ::norvane::RpcChannel::ErrorResponseCallback& GetErrorResponseCallback() const {
    return error_response_callback_;
  }

  // Binds the call to `deadline_ms` (coarse monotonic ms, see client/threads/request_deadline.h):
  // its retries stop once the deadline has passed and it completes with
  // DeadlineExceeded() set. Without it a call is bound by the calling thread's request deadline
  // when the caller waits for it (no callback), and by none when it completes through a callback.
  void SetDeadlineMs(int64_t deadline_ms) { deadline_ms_ = deadline_ms; }
  int64_t deadline_ms() const { return deadline_ms_; }
  bool HasCallback() const { return static_cast<bool>(cb_); }

  // Remembers the message into which the answer is parsed; not owned. REQUIRES: `response` lives
  // until the call's outcome has been consumed.
  void SetResponseMessage(google::protobuf::Message* response) { response_message_ = response; }
  google::protobuf::Message* GetResponseMessage() const { return response_message_; }

  // The call's settings; only the retry mode is set through the controller.
  const RPCOptions& options() const { return options_; }

  // Lets the owner make the call's delayed retries fall due at once (see DelayedRetryWaker).
  void SetDelayedRetryWaker(std::shared_ptr<DelayedRetryWaker> waker) {
    delayed_retry_waker_ = std::move(waker);
  }
  const std::shared_ptr<DelayedRetryWaker>& delayed_retry_waker() const {
    return delayed_retry_waker_;
  }

  // ---- Used by the channel and the retry context while the call runs.

  // Registers the running call (or none, with null) for cancellation.
  void SetCallControl(RpcCallControl* call_control);

  // Marks the call as ended by its deadline; called right before RequestCompleted.
  void MarkDeadlineExceeded() { deadline_exceeded_.store(true); }

  // At most this many interim responses wait unread; the call is dropped when more arrive.
  static constexpr size_t kMaxUnreadInterimResponses = 1024;

  // Queues one streamed response of the call registered on the RPC status page as
  // (call_id, start_ns); wakes the waiter or runs the callback (on this thread with
  // `run_inline`). The views are shared, not copied. False, with nothing queued, when
  // kMaxUnreadInterimResponses wait unread already. A controller that does not accept interim
  // responses drops it (true).
  bool AddInterimResponse(uint32_t call_id, int64_t start_ns, const BufferView& message,
                          const BufferView& data, bool run_inline);

  // Stores the outcome and completes the call: `message` holds the serialised final response,
  // `error` (may be null) the call's error, which counts when its error_type is set;
  // `request_description` is kept with an error for the exception text. Then wakes the waiter or
  // runs the callback (on this thread with `run_inline`). Never throws for the call's error.
  void RequestCompleted(const BufferView& message, const BufferView& data,
                        const pbrpc::RPCHeader_ErrorResponse* error,
                        const std::string& request_description, TraceLog* trace,
                        int64_t overall_duration_ns, bool first_attempt_successful,
                        uint32_t call_id, int64_t start_ns,
                        const std::string& latest_target_and_address, bool run_inline);
  // The same, with the latest target as a descriptor whose shared text is kept, not copied.
  void RequestCompleted(const BufferView& message, const BufferView& data,
                        const pbrpc::RPCHeader_ErrorResponse* error,
                        const std::string& request_description, TraceLog* trace,
                        int64_t overall_duration_ns, bool first_attempt_successful,
                        uint32_t call_id, int64_t start_ns,
                        const rpc::TargetDescriptor& latest_target, bool run_inline);

  // ---- Used by the owner after (or while) the call runs.

  // Blocks until the call completed, parses the final response into the response message and
  // throws when the call failed: RequestDeadlineExceededException when its deadline ended it,
  // PosixErrorException for ERRNO (the server's errno, 9999 without one), CANCELLED (EINTR),
  // DEVICE_FULL (ENOSPC) and OUT_OF_QUOTA (EDQUOT), ErrorResponseException for every other error
  // type. Interim responses queued meanwhile are dropped. Once the call's deadline (its own, else
  // the calling thread's request deadline) has passed, the wait asks the call to cancel, which
  // ends an attempt in flight at once. Meant for unary calls.
  // REQUIRES: no callback is set (fatal otherwise).
  void Wait();

  // Takes the next response into `msg`: the oldest queued interim response, else the final one.
  // False when the call failed (without parsing) or the response did not parse; error() then
  // says why. REQUIRES: an interim response is queued or the call completed (fatal otherwise).
  bool GetResponse(google::protobuf::Message* msg);

  // Parses the next response into `msg` as GetResponse does, also when the call failed (the
  // final case then counts the error in "/rpc/rpc_error_code"). True when it parsed and no error
  // is present. REQUIRES: as GetResponse.
  bool MaterializeResponse(google::protobuf::Message* msg);

  // Whether the call's deadline ended it. REQUIRES: the call completed.
  bool DeadlineExceeded() const { return deadline_exceeded_.load(); }

  // Whether the call completed; a hint for pollers, read without the mutex.
  bool IsRequestCompleted() const { return response_data_.request_completed_.load(); }
  // Whether streamed responses wait to be taken. With IsRequestCompleted(), read before
  // GetResponse, it tells a stream's consumer whether GetResponse takes the final response.
  bool HasInterimResponses() const;

  // The call's error. REQUIRES: an error is present (fatal otherwise) and the call completed,
  // except for the error left by an interim response that did not parse, which is readable at
  // once.
  pbrpc::RPCHeader_ErrorResponse error() const;
  // The outcome. Each REQUIRES: the call completed (fatal otherwise).
  BufferView data() const;
  bool FirstAttemptWasSuccessful() const;
  std::string GetLatestTargetAndAddress() const;
  int64_t GetOverallDurationNs() const;

  // Asks the running call to cancel; nothing happens while no call is registered.
  void Cancel();
  // Cancels and blocks until the call completed, dropping its response. Used while unwinding
  // with the call still in flight, so that the controller can be destroyed afterwards.
  void CancelAndWait();

  // Calls the callback on this thread. Throws std::bad_function_call when none is set.
  void RunCallback();

 private:
  struct InterimResponse {
    BufferView message;
    BufferView data;
  };

  // The outcome of the call.
  struct ResponseData {
    std::atomic<bool> request_completed_{false};
    int64_t overall_duration_ns = 0;
    bool first_attempt_successful = false;
    // Key of the call on the RPC status page; refreshed by every interim response.
    uint32_t call_id = 0;
    int64_t start_ns = 0;
    // The text, or a descriptor holding it (when `has_latest_target`).
    std::string latest_target_and_address;
    rpc::TargetDescriptor latest_target;
    bool has_latest_target = false;
    BufferView data;
    std::unique_ptr<pbrpc::RPCHeader_ErrorResponse> error_;
    // Kept only together with an error.
    std::string request_description;
    // The serialised final response until it is parsed or dropped.
    BufferView response_data_;
  };

  // The outcome of both RequestCompleted forms; the target is `latest_target` when not null.
  void Complete(const BufferView& message, const BufferView& data,
                const pbrpc::RPCHeader_ErrorResponse* error, const std::string& request_description,
                TraceLog* trace, int64_t overall_duration_ns, bool first_attempt_successful,
                uint32_t call_id, int64_t start_ns, const std::string* latest_target_and_address,
                const rpc::TargetDescriptor* latest_target, bool run_inline);
  // The latest target and address as text. REQUIRES: the call completed.
  const std::string& LatestTargetText() const;
  // Whether `response_data_.error_` holds an error.
  bool HasErrorUnmutexed() const REQUIRES(mutex_);
  void InvokeCallback(bool run_inline);
  // Waits in 2 s slices until the call completed, whatever interim responses are queued,
  // requesting cancellation again after each slice while the calling thread's operation is
  // interrupted or the call's deadline has passed; a slice ends early at that deadline.
  // With `receive_here`, the first milliseconds of the wait read the answer off the socket on
  // this thread where the attempt's connection allows it (ReceiveHereUnmutexed).
  void WaitForCompletionOrCancelUnmutexed(MutexLock* lock, bool receive_here) REQUIRES(mutex_);
  // Lets go of the mutex while the attempt's connection reads for at most `timeout_ms` on this
  // thread (rpc::CallerReceiver). False, having waited for nothing, when it cannot.
  bool ReceiveHereUnmutexed(int64_t timeout_ms) REQUIRES(mutex_);
  // MaterializeResponse; with `wait` it first waits until the call completed and drops the
  // interim responses queued, so that the final one is taken. `interim` tells whether an interim
  // response was taken.
  bool MaterializeNextResponse(google::protobuf::Message* msg, bool wait, bool* interim);
  // Records that a response did not parse into `msg`: the call's error becomes INVALID_ARGUMENTS
  // with the missing fields of `msg`. With `replace` a new error takes the place of an earlier
  // one; otherwise an earlier error is changed (other fields kept) or one is created.
  void SetParseErrorUnmutexed(const google::protobuf::Message& msg, bool replace) REQUIRES(mutex_);
  // Logs as the error type asks and throws the exception it maps to. `target` is the latest
  // target and address, `request_description` the call's description kept with the error.
  [[noreturn]] void ThrowErrorResponse(const pbrpc::RPCHeader_ErrorResponse& error,
                                       const std::string& target,
                                       const std::string& request_description) const;

  Executor* callback_executor_ = nullptr;  // null: the "async_rpc_callback" pool
  RPCOptions options_;
  int64_t deadline_ms_ = 0;
  std::atomic<bool> deadline_exceeded_{false};
  int32_t priority_ = 0;
  bool priority_set_ = false;
  std::function<void()> cb_;
  const char* callback_task_name_ = nullptr;
  google::protobuf::Message* response_message_ = nullptr;
  std::unique_ptr<pbrpc::UserCredentials> user_credentials_;
  RpcPrepareCallback prepare_callback_;
  ::norvane::RpcChannel::ErrorResponseCallback error_response_callback_;
  bool accepts_interim_responses_ = false;
  std::shared_ptr<DelayedRetryWaker> delayed_retry_waker_;

  mutable Mutex mutex_;
  // Set by the call when it starts (without the mutex); cleared by its completion and read
  // under mutex_, so that a cancel never reaches a call that completed.
  std::atomic<RpcCallControl*> call_control_{nullptr};
  // Marked under mutex_ by a completion or an interim response, whose wake-up of the waiter
  // follows after the mutex is released.
  LateWakeCondition condition_;
  // A list, not a deque: most calls see no interim response, and an empty list allocates nothing.
  std::list<InterimResponse> interim_responses_ GUARDED_BY(mutex_);
  // The owner took the final response under mutex_, after the completion; owner thread only.
  bool final_response_taken_ = false;
  ResponseData response_data_;
  TraceLog* trace_ = nullptr;
};

// Ends the workers of the "async_rpc_callback" pool after the callbacks queued in it; the next
// completion starts a new pool. REQUIRES: no call of the process is in flight.
void ShutdownAsyncRpcCallbackPool();

}  // namespace norvane

#endif  // NORVANE_RPC_CHANNEL_RPC_CONTROL_H_
