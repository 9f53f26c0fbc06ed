// rpc::ClientRequest: one attempt of an RPC on the wire. It names the connection the attempt is
// meant for (rpc::ConnectionKey), carries the call id of its header, the buffer views a transport
// writes (the serialised frame of rpc::ClientRequestData, then the data views, all shared), the
// attempt's timeout and the callback that receives the outcome (the call's retry context).
//
// rpc::ClientRequestCallback is that completion interface: every connection reports each attempt
// through it exactly once as Finish or RequestFailed, after any number of InterimResponses.
//
// Thread-safety: everything but the flags and the cancel hook is set before the request is handed
// to a connection (RequestSent just before the hand-over) and only read afterwards. Cancels come
// from the caller's thread while the connection's thread sets the cancel hook and tests the
// cancelled flag: both sides mark their step in one atomic word, so that whichever comes second
// sees the other's and the hook runs (no lock). The interim flag is set by the receiving thread
// without a lock (an atomic) and read by timeout scans. The caller receiver has a lock of its own:
// the sending thread sets it while the waiting thread may already look for it.

#ifndef NORVANE_RPC_WIRE_CLIENT_REQUEST_H_
#define NORVANE_RPC_WIRE_CLIENT_REQUEST_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/buffer/buffer_view.h"
#include "client/rpc/wire/target_descriptor.h"
#include "client/sync/mutex.h"

namespace norvane {

class TraceLog;

namespace pbrpc {
class RPCHeader_ErrorResponse;
}  // namespace pbrpc

namespace rpc {

// The completion interface of one attempt. `run_inline` tells the receiver whether it may
// complete the call on the calling thread.
class ClientRequestCallback {
 public:
  virtual ~ClientRequestCallback() = default;
  // The attempt succeeded; the views are the response's header, message and data sections.
  virtual void Finish(const BufferView& header, const BufferView& message, const BufferView& data,
                      bool run_inline) = 0;
  // A streamed interim response of the attempt; more follow.
  virtual void InterimResponse(const BufferView& header, const BufferView& message,
                               const BufferView& data, bool run_inline) = 0;
  // The attempt ended with an error response.
  virtual void RequestFailed(const pbrpc::RPCHeader_ErrorResponse& error, bool run_inline) = 0;
  // Cancellation of the call was requested.
  virtual void RequestCancel() = 0;
};

// A connection that lets the thread waiting for an attempt read the attempt's answer off the
// socket itself, sparing the hand-off from the connection's worker thread to the waiter.
class CallerReceiver {
 public:
  virtual ~CallerReceiver() = default;
  // Waits at most `timeout_ms` for the socket to become readable and reads what it can while
  // the attempt `call_id` is unanswered, completing the responses it reads as the connection's
  // worker would. False, with nothing done, when the connection cannot have this thread read
  // (another reader, other requests on the socket, a read in progress, not connected): the
  // caller then waits for its completion as usual. True otherwise, whether or not the answer
  // came: the caller checks its completion and may call again.
  virtual bool ReceiveOnCallerThread(uint32_t call_id, int64_t timeout_ms) = 0;
};

// The connection an attempt is meant for. Keys are equal when target descriptors, priorities and
// FIFO flags are equal.
struct ConnectionKey {
  TargetDescriptor target_descriptor_;
  int32_t priority_ = 0;
  // Requests of FIFO methods; the retry context always sends false.
  bool is_fifo_ = false;

  bool operator==(const ConnectionKey& other) const;
};

class ClientRequest {
 public:
  // The views of `buffers` are shared, not copied. `callback` and `trace` are not owned; `trace`
  // may be null. REQUIRES: request_timeout_ms >= 1000 (fatal otherwise).
  ClientRequest(const TargetDescriptor& target, uint32_t call_id, int32_t priority, bool is_fifo,
                std::vector<BufferView> buffers, int32_t request_timeout_ms,
                ClientRequestCallback* callback, TraceLog* trace);
  ~ClientRequest();
  ClientRequest(const ClientRequest&) = delete;
  ClientRequest& operator=(const ClientRequest&) = delete;

  const TargetDescriptor& target() const { return connection_key_.target_descriptor_; }
  const ConnectionKey& connection_key() const { return connection_key_; }
  int32_t priority() const { return connection_key_.priority_; }
  uint32_t call_id() const { return call_id_; }
  ClientRequestCallback* callback() const { return callback_; }
  // What a transport writes, in order: the serialised frame, then the data views.
  const std::vector<BufferView>& GetBuffers() const { return buffers_; }
  int32_t request_timeout_ms() const { return request_timeout_ms_; }
  // Steady clock ns; 0 until RequestSent.
  int64_t send_time_ns() const { return send_time_ns_; }
  // Steady clock ms; 0 means the request was never marked sent.
  int64_t deadline_ms() const { return deadline_ms_; }

  // Stamps send time and deadline (send time in ms + the timeout). Called by whoever hands the
  // attempt to a connection, immediately before the hand-over.
  void RequestSent();
  // Whether the deadline lies strictly before the coarse steady clock (`now_ms`, when given);
  // never, for a stream, once an interim response arrived (a stream's responses may come for as
  // long as it is open). Every connection kind judges its requests with this one rule.
  bool IsTimedOut() const;
  bool IsTimedOutAt(int64_t now_ms) const;

  // Marks the attempt as one of a stream. Interim responses to any other attempt keep its
  // deadline: a peer that sends nothing else times out like one that does not answer.
  // Set before the request is handed to a connection.
  void SetStream() { is_stream_ = true; }
  bool is_stream() const { return is_stream_; }

  void SetInterimResponseReceived() { interim_response_received_.store(true); }
  bool interim_response_received() const { return interim_response_received_.load(); }

  // Marks that the attempt fails because its connection read a broken frame from the peer (a
  // record marker of another version or beyond the frame-size limit, a header or message that
  // fails its check, a call id no request of the connection used, a response of the wrong
  // message type). Set by the connection before it fails the attempt; the retry context bounds
  // the attempts such failures take, whatever the retry mode, since a peer that keeps sending
  // them is no better than one that is down.
  void SetFailedOnBrokenFrame() { failed_on_broken_frame_.store(true); }
  bool failed_on_broken_frame() const { return failed_on_broken_frame_.load(); }

  // Marks the attempt cancelled for good, then runs the cancel hook.
  void Cancel();
  bool IsCancelled() const;
  // What a cancel runs: the connection that holds the request sets it, so that the cancel is
  // acted on at once rather than at the connection's next periodic check. Runs at once when the
  // attempt is cancelled already. The hook must not block (a cancel comes from any thread).
  // Shared, not copied: a connection makes its hook once and hands it to each of its requests.
  // REQUIRES: one hook per request (another one is fatal): a cancel may be reading the hook.
  using CancelHook = std::shared_ptr<const std::function<void()>>;
  void SetCancelHook(CancelHook hook);

  // The connection that sent the attempt on its caller's thread and lets a waiter read the
  // answer (CallerReceiver); set by that connection, read by the waiter's thread.
  void SetCallerReceiver(std::weak_ptr<CallerReceiver> receiver);
  std::shared_ptr<CallerReceiver> caller_receiver() const;

  // Records `event` (a static text) in the trace record, when there is one.
  void TraceEvent(const char* event);
  // TraceEvent("rpc::ClientRequest::RequestCompleted").
  void RequestCompleted();
  // Appends `events` (static texts) to the trace record, when there is one.
  void AddTraceEvents(const std::vector<const char*>& events);

  // The request's RPC header on one line (GetRPCHeaderAsString of client_request_data.h).
  std::string GetRPCHeaderAsString() const;

  // The link of the one intrusive queue that holds the request at a time (a socket client's
  // queue of requests not yet taken by its worker); read and written by that queue only.
  ClientRequest* queue_next() const { return queue_next_; }
  void set_queue_next(ClientRequest* next) { queue_next_ = next; }

 private:
  const ConnectionKey connection_key_;
  ClientRequestCallback* const callback_;
  TraceLog* const trace_;
  const uint32_t call_id_;
  const std::vector<BufferView> buffers_;
  const int32_t request_timeout_ms_;
  int64_t send_time_ns_ = 0;
  int64_t deadline_ms_ = 0;
  // kCancelled and kHookSet. The hook is written before kHookSet is set and read only by whoever
  // saw kHookSet.
  static constexpr uint32_t kCancelled = 1;
  static constexpr uint32_t kHookSet = 2;
  std::atomic<uint32_t> cancel_state_{0};
  CancelHook cancel_hook_;
  bool is_stream_ = false;
  std::atomic<bool> interim_response_received_{false};
  std::atomic<bool> failed_on_broken_frame_{false};
  ClientRequest* queue_next_ = nullptr;
  mutable Mutex receiver_mutex_;
  std::weak_ptr<CallerReceiver> caller_receiver_ GUARDED_BY(receiver_mutex_);
};

}  // namespace rpc
}  // namespace norvane

// Consistent with ConnectionKey::operator==.
template <>
struct std::hash<norvane::rpc::ConnectionKey> {
  size_t operator()(const norvane::rpc::ConnectionKey& key) const;
};

#endif  // NORVANE_RPC_WIRE_CLIENT_REQUEST_H_
