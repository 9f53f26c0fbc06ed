#include "client/volume/subscriptions/subscription.h"

#include <chrono>
#include <exception>
#include <utility>

#include "client/base/clock.h"
#include "client/log/logging.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/channel/rpc_metrics.h"
#include "client/threads/registered_timer.h"
#include "client/threads/timer_wheel_executor.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

SubscriptionBase::SubscriptionBase(std::string name, std::string stream_id,
                                   int64_t resubscribe_delay_ms, int64_t resubscribe_jitter_ms)
    : name_(std::move(name)),
      stream_id_(std::move(stream_id)),
      resubscribe_delay_ms_(resubscribe_delay_ms),
      resubscribe_jitter_ms_(resubscribe_jitter_ms) {}

SubscriptionBase::~SubscriptionBase() {
  CHECK(!subscribed_ || do_shutdown_)
      << "Subscription::Disconnect not called for " << name_ << " " << stream_id_;
}

void SubscriptionBase::SubscribeUnmutexed() {
  CHECK(!do_shutdown_);
  subscribed_ = true;
  SendSubscriptionRequestWrappedUnmutexed();
}

void SubscriptionBase::SendSubscriptionRequestWrappedUnmutexed() {
  // The previous call, if any, has ended: a new request is only sent after the final response of
  // the previous one was taken.
  CHECK(!stream_running_);
  current_control_ = std::make_unique<RpcControl>();
  current_control_->AcceptInterimResponses();
  current_control_->SetCallback([this] { HandleResponseWrapped(); },
                                "Subscription::HandleResponseWrapped");
  stream_running_ = true;
  rpc_in_flight_.Increase();
  SendRequestUnmutexed(current_control_.get());
}

void SubscriptionBase::HandleResponseWrapped() {
  bool final_response = false;
  {
    MutexLock delivery(&delivery_mutex_);
    bool delivered = false;
    bool initial = false;
    {
      MutexLock lock(&mutex_);
      RpcControl* control = current_control_.get();
      // Every queued response has its own run of this callback, and the final one is taken only
      // once no streamed response waits: the run that takes it is the call's last.
      final_response = control->IsRequestCompleted() && !control->HasInterimResponses();
      if (control->GetResponse(ClearPendingResponse())) {
        clientSubscriptionLastUpdate.SetIfPresent(name_, GetClock()->GetSystemCoarseTimeMs());
        initial = !first_response_seen_;
        first_response_seen_ = true;
        delivered = true;
      } else if (!final_response) {
        // A streamed response that does not parse; the call goes on.
        LOG(WARNING) << "Streaming request " << stream_id_ << " for " << name_
                     << " failed: " << rpc::MessageToStringWithoutSecrets(control->error(), true);
        clientSubscriptionStreamFailure.IncrementBy(name_, 1);
      } else if (do_shutdown_) {
        // Cancelled or ended while the subscription goes away.
      } else if (control->error().error_type() == pbrpc::INVALID_PROC_ID) {
        unsupported_ = true;
      } else {
        LOG(WARNING) << "Streaming request " << stream_id_ << " for " << name_
                     << " failed: " << rpc::MessageToStringWithoutSecrets(control->error(), true);
        clientSubscriptionStreamFailure.IncrementBy(name_, 1);
        ScheduleDelayedResubscribeUnmutexed();
      }
      if (final_response) {
        stream_running_ = false;
        condition_.NotifyAll();
      }
    }
    if (delivered) {
      try {
        DeliverResponse(initial);
      } catch (const std::exception& e) {
        LOG(ERROR) << "Handling an update of " << name_ << " failed: " << e.what();
      }
      if (initial) {
        MutexLock lock(&mutex_);
        initial_received_ = true;
        condition_.NotifyAll();
      }
    }
  }
  // The last act of the call's last callback: Disconnect may be waiting for it.
  if (final_response) rpc_in_flight_.Decrease();
}

void SubscriptionBase::ScheduleDelayedResubscribeUnmutexed() {
  if (resubscribe_timer_ != nullptr) resubscribe_timer_->Cancel();
  resubscribe_timer_ = std::make_shared<RegisteredTimer>("Subscription::DelayedResubscribe",
                                                         [this] { DelayedResubscribe(); });
  GetDefaultTimer()->ScheduleWithJitter(resubscribe_timer_, resubscribe_delay_ms_,
                                        resubscribe_jitter_ms_);
}

void SubscriptionBase::DelayedResubscribe() {
  MutexLock lock(&mutex_);
  if (do_shutdown_ || stream_running_) return;
  SendSubscriptionRequestWrappedUnmutexed();
}

SubscriptionBase::InitialState SubscriptionBase::WaitForInitialResponse(int64_t timeout_ms) {
  // The real monotonic clock: the wait is for the service, whose answers a fake clock in tests
  // does not move.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  MutexLock lock(&mutex_);
  while (!initial_received_ && !unsupported_) {
    // After a failed first attempt the stream's list may never come: the caller goes on without
    // it rather than waiting here for good.
    if (!stream_running_) return InitialState::kUnavailable;
    const int64_t remaining_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count();
    if (remaining_ms <= 0) return InitialState::kUnavailable;
    condition_.WaitForMilliseconds(&lock, remaining_ms);
  }
  return initial_received_ ? InitialState::kReceived : InitialState::kUnsupported;
}

SubscriptionBase::InitialState SubscriptionBase::WaitForInitialResponseOrUnsupported() {
  MutexLock lock(&mutex_);
  while (!initial_received_ && !unsupported_ && !do_shutdown_) condition_.Wait(&lock);
  if (initial_received_) return InitialState::kReceived;
  return unsupported_ ? InitialState::kUnsupported : InitialState::kUnavailable;
}

bool SubscriptionBase::IsUnsupported() {
  MutexLock lock(&mutex_);
  return unsupported_;
}

void SubscriptionBase::Disconnect() {
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&mutex_);
    do_shutdown_ = true;
    condition_.NotifyAll();
    timer = std::move(resubscribe_timer_);
    if (current_control_ != nullptr && stream_running_) current_control_->Cancel();
  }
  // Outside the mutex: a running re-subscription takes it (and then finds do_shutdown_ set).
  if (timer != nullptr) timer->Cancel();
  rpc_in_flight_.WaitForNoReferences();
  MutexLock lock(&mutex_);
  current_control_.reset();
}

}  // namespace norvane
