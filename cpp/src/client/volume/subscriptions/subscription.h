// Subscription<Request, Response>: a streaming subscription to a service. One streaming call is
// kept open; the service pushes responses, which reach the derived class's HandleMappings one at
// a time and in the order they arrived, the first marked initial. A failed stream is logged,
// counted in "/client/subscription/stream_failure" (qualifier: the subscription's name) and
// subscribed again after a random delay; a service that does not offer the method
// (INVALID_PROC_ID) marks the subscription unsupported, and its owner falls back to polling.
//
// Derived classes implement StartStream (send the request with the given control) and
// HandleMappings (one response and whether it is the first), and call Disconnect in their
// destructor, before their own members go.
//
// Thread safety: the flags, the stored request, the current control and the timer are read and
// written under `mutex_`, which is held while a (re)subscription request is sent. Responses are taken and handed
// on under `delivery_mutex_`, which is never taken while `mutex_` is held; HandleMappings runs
// with `delivery_mutex_` only. Responses arrive on RPC callback threads, re-subscriptions on a
// timer thread.

#ifndef NORVANE_VOLUME_SUBSCRIPTIONS_SUBSCRIPTION_H_
#define NORVANE_VOLUME_SUBSCRIPTIONS_SUBSCRIPTION_H_

#include <cstdint>
#include <memory>
#include <string>

#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace norvane {

class RegisteredTimer;
class RpcControl;

// The non-template part of every subscription.
class SubscriptionBase {
 public:
  // What WaitForInitialResponse found.
  enum class InitialState {
    kReceived,     // the first response was handled
    kUnsupported,  // the service does not offer the method
    kUnavailable,  // no first response: the stream failed before it (and waits to be
                   // subscribed again), was never subscribed, or the wait ran out
  };

  SubscriptionBase(const SubscriptionBase&) = delete;
  SubscriptionBase& operator=(const SubscriptionBase&) = delete;

  // Waits until the first response was handled or the stream is unsupported, while a streaming
  // call runs and at most `timeout_ms`; kUnavailable at once when no call runs.
  InitialState WaitForInitialResponse(int64_t timeout_ms) EXCLUDES(mutex_);
  // Waits, without a time limit and through failed streams and their re-subscriptions, until
  // the first response was handled or the stream is unsupported; kUnavailable only when
  // Disconnect ran first.
  InitialState WaitForInitialResponseOrUnsupported() EXCLUDES(mutex_);
  bool IsUnsupported() EXCLUDES(mutex_);

  const std::string& name() const { return name_; }
  const std::string& stream_id() const { return stream_id_; }

 protected:
  SubscriptionBase(std::string name, std::string stream_id, int64_t resubscribe_delay_ms,
                   int64_t resubscribe_jitter_ms);
  // REQUIRES: Disconnect ran when the subscription was subscribed (fatal otherwise).
  virtual ~SubscriptionBase();

  // Marks the subscription subscribed and sends the stored request. REQUIRES: Disconnect has
  // not run (fatal otherwise).
  void SubscribeUnmutexed() REQUIRES(mutex_);
  // Ends the subscription: no re-subscription happens any more, the running call is cancelled,
  // and the call returns once no response is being handled. Idempotent.
  void Disconnect() EXCLUDES(mutex_);

  // Sends the stored request with `control`.
  virtual void SendRequestUnmutexed(RpcControl* control) REQUIRES(mutex_) = 0;
  // Clears the pending response and returns it, for the next response to be parsed into.
  virtual google::protobuf::Message* ClearPendingResponse() REQUIRES(delivery_mutex_) = 0;
  // Hands the pending response on.
  virtual void DeliverResponse(bool initial) REQUIRES(delivery_mutex_) = 0;

  Mutex mutex_;
  Mutex delivery_mutex_ ACQUIRED_BEFORE(mutex_);

 private:
  // Makes a new control, replacing the previous one, and sends the request.
  void SendSubscriptionRequestWrappedUnmutexed() REQUIRES(mutex_);
  // The control's callback: one run per streamed response and one at the end of the call.
  void HandleResponseWrapped() EXCLUDES(delivery_mutex_, mutex_);
  void ScheduleDelayedResubscribeUnmutexed() REQUIRES(mutex_);
  void DelayedResubscribe() EXCLUDES(mutex_);

  const std::string name_;
  const std::string stream_id_;
  const int64_t resubscribe_delay_ms_;
  const int64_t resubscribe_jitter_ms_;

  ConditionVariable condition_;
  bool initial_received_ GUARDED_BY(mutex_) = false;
  bool first_response_seen_ GUARDED_BY(mutex_) = false;
  bool unsupported_ GUARDED_BY(mutex_) = false;
  bool subscribed_ GUARDED_BY(mutex_) = false;
  bool do_shutdown_ GUARDED_BY(mutex_) = false;
  // A streaming call runs (its final response has not been taken).
  bool stream_running_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<RegisteredTimer> resubscribe_timer_ GUARDED_BY(mutex_);
  std::unique_ptr<RpcControl> current_control_ GUARDED_BY(mutex_);
  // One reference while a streaming call runs; dropped as the last act of its final callback.
  ReferenceCount rpc_in_flight_;
};

template <typename Request, typename Response>
class Subscription : public SubscriptionBase {
 protected:
  using SubscriptionBase::SubscriptionBase;

  // Stores `request` and sends it.
  void Subscribe(const Request& request) {
    MutexLock lock(&mutex_);
    request_ = request;
    SubscribeUnmutexed();
  }

  // Sends `request` as the streaming call of `control`.
  virtual void StartStream(RpcControl* control, const Request& request) = 0;
  // One response; `initial` for the first of the subscription.
  virtual void HandleMappings(const Response& response, bool initial) = 0;

 private:
  void SendRequestUnmutexed(RpcControl* control) REQUIRES(mutex_) override {
    StartStream(control, request_);
  }
  google::protobuf::Message* ClearPendingResponse() REQUIRES(delivery_mutex_) override {
    pending_.Clear();
    return &pending_;
  }
  void DeliverResponse(bool initial) REQUIRES(delivery_mutex_) override {
    HandleMappings(pending_, initial);
  }

  Request request_ GUARDED_BY(mutex_);
  Response pending_ GUARDED_BY(delivery_mutex_);
};

}  // namespace norvane

#endif  // NORVANE_VOLUME_SUBSCRIPTIONS_SUBSCRIPTION_H_
