// rpc::RetryContext: one RPC from the moment its channel accepts it until its outcome reaches the
// caller's RpcControl. It owns the request data shared by all attempts and starts each attempt
// (resolution through the channel, the prepare callbacks, access-key signing, serialisation, a new
// rpc::ClientRequest with a new call id after the first, sending). The connection layer reports the
// outcome of each attempt through rpc::ClientRequestCallback; error responses are judged by the
// retry policy (client/rpc/channel/retry_policy.h), and the call is retried at once (a task on the
// "delayed_call" pool) or after the policy's delay (a timer of the process timer service), or
// completed. Through RpcCallControl the RpcControl may cancel the call at any time; the
// cancellation is honoured at the next step (before resolving, before sending, when an attempt in
// flight ends, when a delayed retry falls due: at once for a call past its deadline).
//
// Ownership: the context owns itself. It is made by the channel and deletes itself right after
// it handed the outcome to the RpcControl, exactly once per call.
//
// With every error the channel's and the controller's error-response callbacks get a RetryNow:
// work the error started (the renewal of a capability a service refused) calls it once it has
// ended, and the call's delayed retry then falls due at once instead of after its delay. Only the
// first retry after such a wake-up waits for one again: when it fails too, its retry waits its
// delay, so that a service that keeps refusing does not make the call and the renewals loop.
// The controller's DelayedRetryWaker, when its owner set one, makes a waiting retry fall due at
// once in the same way (once per wake: a wake while an attempt is out goes to its retry).
//
// Thread-safety: at most one attempt is in flight. The outcome callbacks run on the connection
// layer's threads (or on the sending thread when it fails the attempt itself), retries on the
// timer service or the "delayed_call" pool, RequestCancel on any thread. The steps of the call
// follow one another and hand over through the connection layer or the pools; only a cancel runs
// beside them. It finds the attempt in flight in an atomic and cancels it under `mutex_`, under
// which a retry replaces the attempt and which also guards the delayed-call timer; the first
// attempt and its outcome take no lock. The mutex is held only for short sections and never
// while sending, logging or calling the RpcControl.

#ifndef NORVANE_RPC_CHANNEL_RETRY_CONTEXT_H_
#define NORVANE_RPC_CHANNEL_RETRY_CONTEXT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "client/rpc/wire/client_request.h"
#include "client/rpc/channel/retry_policy.h"
#include "client/rpc/channel/rpc_channel.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/sync/deadline.h"
#include "client/sync/mutex.h"
#include "client/threads/rpc_mode.h"

namespace norvane {

class Executor;
class RegisteredTimer;

namespace pbrpc {
class RPCHeader_ErrorResponse;
}  // namespace pbrpc

namespace rpc {

class ClientRequestData;
class RpcChannelImpl;
class RpcTargetConnectionPool;

// The server text of an endpoint that no target resolves to; never sent to.
inline constexpr char kPermanentlyUnresolvableTargetEndpoint[] = "0.0.0.0";

// The REDIRECT answers one call follows. Services that keep sending a call on (to each other, to
// themselves) end it with the last REDIRECT error instead of holding its caller for ever.
inline constexpr int32_t kMaxRedirectsPerCall = 16;

// The answers that a retry is not known to mend (a failure of a service's own storage:
// STORAGE_ERROR, DEVICE_IO_ERROR, a service's IO_ERROR; INTERNAL_SERVER_ERROR; CAPABILITY_INVALID
// or REPLICA_SET_OUTDATED of a request that a renewal changed since the last such refusal, that
// is, a renewed capability refused again or a renewed layout called outdated again; an error
// type this client does not know) one call takes, in every retry mode: a device that fails every
// write must not hold the caller (an NFS worker waiting for a COMMIT) for ever. A refusal of the
// request refused before (the first refusal, one while its renewal is out, or one after a renewal
// that failed, as while the metadata service restarts) says nothing about the device and is not
// counted: the call goes on, bounded by its deadline and its retry mode. With the default retry
// delay of 10 s the call ends after about 80 s with the last of these errors. The bound holds
// across calls too: the channel counts these errors per target, method and subject (the file a
// request is for, rpc::UnmendedErrors) until a call of that target, method and subject succeeds,
// and a call ends once that run reaches the bound, so that a request that its deadline ends and that
// the client sends again (a COMMIT answered "later") does not start from zero: under the default
// request bound of 30 s the NFS client gets the error when it sends the request again the first
// time.
inline constexpr int32_t kMaxStorageErrorsPerCall = 5;

// Attempts that fail on a broken frame from the peer (ClientRequest::failed_on_broken_frame) move
// the call to the channel's next endpoint; once as many failed so as the channel has endpoints for
// the target, plus one, the call ends with the last of these errors, in every retry mode: a peer
// that keeps sending frames this client cannot read is treated as down, and its caller is not
// held for ever. The attempts are retried at once, so the call ends within moments (the
// connections' reconnect back-off aside). They count across calls as the errors above do (a frame
// that stops in the middle holds each attempt until the connection's keep-alive check, so that a
// request bound ends the call before its second attempt fails).
inline constexpr int32_t kBrokenFrameAttemptsBeyondEndpoints = 1;

// What AbsorbErrorResponse decides for an error response.
enum class RetryDecision : int32_t {
  kRetryAfterDelay = 0,
  kRetryNow = 1,
  // The error is returned as received.
  kFail = 2,
  // CANCELLED "Request cancelled".
  kCancelled = 3,
  // RETRY "Giving up due to interactive retry mode. Last error: ...".
  kGiveUp = 4,
  // REDIRECT "Giving up after <kMaxRedirectsPerCall> redirects. Last error: ...".
  kTooManyRedirects = 5,
  // The call's deadline has passed: ERRNO EAGAIN, and the controller learns that the deadline
  // ended the call.
  kDeadline = 6,
};

class RetryContext : public ClientRequestCallback, public RpcCallControl {
 public:
  // Takes over `request_data`; registers itself as `controller`'s call control. `method_name`
  // ("Service::method") must stay valid until the call completes. The channel and the controller
  // must outlive the call. The call's deadline is the controller's, else, for a call completed
  // through Wait (no callback), the calling thread's request deadline: its retries stop there,
  // a delayed retry falls due by then at the latest (one whose delay the deadline cut short ends
  // the call when it falls due, without another attempt), and a cancel that comes after it (the
  // waiter's, at the deadline) ends the call with the deadline's error.
  RetryContext(RpcChannelImpl* channel, const char* method_name,
               std::shared_ptr<ClientRequestData> request_data, RpcControl* controller,
               ::norvane::RpcChannel::LoggingDetailsCallback logging_details);
  RetryContext(const RetryContext&) = delete;
  RetryContext& operator=(const RetryContext&) = delete;

  // A delayed retry that a RetryNow may make fall due at once; shared by the waiting call, its
  // timer and the RetryNow, and outlives the call.
  class PendingRetry;

  // Starts an attempt. The context may be gone when this returns.
  void Call();
  // One attempt to the resolved `target` at `descriptor`, through `connection` when given, else
  // through the channel's RPC client. The context may be gone when this returns.
  void SendRpc(const std::string& target,
               const std::shared_ptr<RpcTargetConnectionPool>& connection,
               const TargetDescriptor& descriptor);
  // The channel could not resolve `target`: every one of its targets is unknown to the resolver
  // (`permanently_unresolvable`), `target` is a redirect's that the resolver does not know
  // (`unresolvable_redirect`), both ending the call with ENTITY_NOT_FOUND, or the failure may
  // pass.
  void ResolveFailed(const std::string& target, bool permanently_unresolvable,
                     bool unresolvable_redirect = false);

  // ClientRequestCallback.
  void Finish(const BufferView& header, const BufferView& message, const BufferView& data,
              bool run_inline) override;
  void InterimResponse(const BufferView& header, const BufferView& message, const BufferView& data,
                       bool run_inline) override;
  void RequestFailed(const pbrpc::RPCHeader_ErrorResponse& error, bool run_inline) override;
  // Also RpcCallControl's.
  void RequestCancel() override;
  // RpcCallControl: the receiver of the attempt in flight.
  std::shared_ptr<rpc::CallerReceiver> AttemptReceiver(uint32_t* call_id) override;

  // "<interface_id>:<proc_id> (<call_id>) " with the current call id.
  std::string DescribeRequestForLogging() const;
  // The error of a call whose caller left too many interim responses unread.
  static std::string InterimOverflowText();

  // Judges the error of the attempt that just ended; `elapsed_ns` since the call started, `now_ns`
  // on the steady clock.
  RetryDecision AbsorbErrorResponse(const pbrpc::RPCHeader_ErrorResponse& error, int64_t elapsed_ns,
                                    int64_t now_ns);

 private:
  // Only through completion.
  ~RetryContext() override;

  // The effective options of the call: the channel's, with the controller's and the calling
  // thread's settings applied.
  std::shared_ptr<const RPCOptions> ComputeEffectiveOptions() const;
  // The attempt's timeout in ms.
  int32_t RequestTimeoutMs() const;
  // Signs the request with the access key its credentials name, when the key is known.
  void SignRequest();
  void CallAfterDelay();
  void ScheduleImmediateCall();
  // The retry fell due: `cancel_timer` when it came before its timer, which is then cancelled.
  // `cut_at_ms` is the deadline that cut the retry's delay short when its timer fell due
  // (kNoDeadline for any other retry): the call ends there instead of retrying.
  void DelayedCall(bool cancel_timer, int64_t cut_at_ms = kNoDeadline);
  // A RetryNow came while the retry waited (`wake_up`; its failure then waits its delay), or a
  // waiter or a cancel hurried it: the retry runs at once on the "delayed_call" pool.
  void RetryAfterWakeUp(bool wake_up);
  // Judges whether the error of the attempt that just ended is one a retry does not mend
  // (IsStorageFailureError) and counts it for the call and, across calls, for the channel; the
  // run of such errors for its target and subject, this one included, or 0 for another error.
  int32_t CountUnmendedError(pbrpc::ErrorType type, const google::protobuf::Message* request);
  // Counts the broken frame the attempt that just ended failed on, for the call and across calls;
  // the run of them for its target and subject, this one included.
  int32_t CountBrokenFrame(const google::protobuf::Message* request);
  // Completes the call with `error` without retrying; deletes the context.
  void CompleteWithError(const pbrpc::RPCHeader_ErrorResponse& error, bool run_inline);
  // Whether the call has a deadline and it has passed; the client's stop deadline counts too.
  bool DeadlinePassed() const;
  // The earlier of the call's deadline and the client's stop deadline; kNoDeadline without.
  int64_t EffectiveDeadlineMs() const;
  // The error of a call that its deadline ended; `last_error` may be null.
  pbrpc::RPCHeader_ErrorResponse DeadlineError(const pbrpc::RPCHeader_ErrorResponse* last_error,
                                               int64_t elapsed_ns) const;
  // Completes the call with DeadlineError; deletes the context.
  void CompleteAtDeadline(bool run_inline);
  // Logs the end of a call that had been stuck and takes it off the stuck records.
  void EndStuck(const char* outcome);
  // "<server>:<port>" of the current attempt, or `none` without one.
  std::string CurrentAddress(const std::string& none) const;
  // The current attempt's descriptor text, or "unknown".
  std::string CurrentTargetText() const;

  RpcChannelImpl* const channel_;
  const char* const method_name_;
  std::shared_ptr<std::string> delayed_call_timer_name_;
  std::shared_ptr<ClientRequestData> client_request_data_;
  RpcControl* const controller_;
  const uint32_t initial_call_id_;
  const RpcRetryMode retry_mode_;
  Executor* const executor_;
  const int64_t start_time_ns_;
  // Coarse monotonic ms; kNoDeadline for none.
  const int64_t deadline_ms_;
  RetryPolicy retry_policy_;
  std::shared_ptr<const RPCOptions> effective_options_;
  // The current attempt. Set and read by the call's own steps; replaced by a retry under mutex_,
  // since a cancel uses the attempt under it.
  std::shared_ptr<ClientRequest> client_request_handle_;
  // The attempt handed to the connection layer and not yet ended: what a cancel cancels.
  std::atomic<ClientRequest*> attempt_in_flight_{nullptr};
  mutable Mutex mutex_;
  std::shared_ptr<RegisteredTimer> delayed_call_timer_ GUARDED_BY(mutex_);
  // The retry the placed timer waits for: a cancel past the deadline makes it fall due at once.
  std::shared_ptr<PendingRetry> waiting_retry_ GUARDED_BY(mutex_);
  std::atomic<bool> cancelled_{false};
  // The caller left too many interim responses unread: the call ends with an error.
  std::atomic<bool> interim_overflow_{false};
  std::unique_ptr<pbrpc::RPCHeader_ErrorResponse> last_error_;
  // The retry the RetryNow of the last error may make fall due early; set by that error's
  // judgement, used by its CallAfterDelay (the call's own steps only).
  std::shared_ptr<PendingRetry> pending_retry_;
  // The retry after the last error came through a RetryNow; written while the call waits (on
  // the waker's thread), read by its next step, which the hand-over to the pool orders after it.
  bool woken_up_ = false;
  // Retries that came through a RetryNow one after another, each failing again.
  int32_t woken_in_a_row_ = 0;
  // REDIRECT answers followed so far.
  int32_t redirects_ = 0;
  // Answers reporting a failure of the service's storage so far.
  int32_t storage_errors_ = 0;
  // The request (serialized, hashed) of the last CAPABILITY_INVALID or REPLICA_SET_OUTDATED
  // answer, once there was one.
  size_t refused_request_hash_ = 0;
  bool refused_request_known_ = false;
  // Attempts that failed on a broken frame so far.
  int32_t broken_frames_ = 0;
  // The error being judged comes from a failed resolution, not from a service.
  bool judging_resolution_failure_ = false;
  const ::norvane::RpcChannel::LoggingDetailsCallback logging_details_;
};

// Ends the workers of the "delayed_call" pool after the retries queued in it; the next retry
// starts a new pool. REQUIRES: no call of the process is in flight.
void ShutdownDelayedCallPool();

// The client stops, and its stop ends by `deadline_ms` (coarse monotonic ms): from now on every
// call of the process, also one that no request waits for (a write-back in the background, a
// renewal, a close's unlock), stops its retries once the deadline has passed and ends with the
// deadline's error, as at a request's deadline. The retries that wait out a delay go at once, and
// no later delay lasts past the deadline. The deadline is also the bound of all background work
// (client/threads/request_deadline.h keeps it). A stop deadline once set is only brought closer by
// a later call; kNoDeadline lifts it, for a client that gains an export again before it stopped,
// or for the next client.
void SetStopDeadlineMs(int64_t deadline_ms);

}  // namespace rpc
}  // namespace norvane

#endif  // NORVANE_RPC_CHANNEL_RETRY_CONTEXT_H_
