/*
 * Sends selected metrics to a remote sink over and over, letting each answer set the delay and the
 * metrics of later pushes. The timer starts a push, the RPC callback finishes it, and only that
 * finish starts or schedules the next, so the pushes form a chain. A reference count ties this
 * together: one reference stands for pushing being on, and each push holds another until its
 * callback is done. Stop gives up the first and waits for the rest.
 */
#include "client/monitoring/metric_pusher.h"

#include <algorithm>
#include <utility>

#include "base/Metrics.pb.h"
#include "client/log/logging.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "client/net/socket/net.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/status/metrics_status_page.h"
#include "client/status/prometheus_metrics_exporter_page.h"
#include "client/threads/registered_timer.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/timer_wheel_executor.h"
#include "monitoring/MetricsDataSink.client.h"
#include "monitoring/MetricsDataSink.pb.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

// Goes out whether or not the sink asked for it; a push holding nothing else tells
// PushMetricsFinish that no requested metric was sent.
const char kGlobalNowMillisMetric[] = "/metrics/global_now_millis";

namespace {

CounterMetric metricPushes("/client/monitoring/metric_pushes",
                           "Number of times monitoring metrics have been pushed");
CounterMetric metricPushesFailed("/client/monitoring/metric_pushes_failed",
                                 "Number of times a push of monitoring metrics has failed");
GaugeMetric currentPushDelaySecs("/client/monitoring/current_push_delay_secs",
                                 "Current metric push delay in seconds");

// The timer service takes delays below 24 hours only.
constexpr int64_t kMaximumTimerDelayMs = 24 * 3600 * 1000 - 1;
// Larger answers give the longest delay anyway; the bound keeps the arithmetic in range.
constexpr int64_t kLargestDelaySeconds = 1000000000;

}  // namespace

MetricPusher::MetricPusher(const std::string& client_uuid,
                           std::unique_ptr<metrics::MetricsDataSinkService> service)
    : service_(std::move(service)) {
  // The callback holds a plain pointer to this object, which is why the destructor cancels the
  // timer.
  timer_ = std::make_shared<RegisteredTimer>(
      "MetricPusher::PushMetrics", [this] { PushMetrics(); }, /*non_blocking=*/true);
  MetricRegistry::GetInstance()->AddQualifier("client-uuid", client_uuid);
  MetricRegistry::GetInstance()->AddQualifier("hostname", GetLocalHostname());
  MetricsStatusPage::GetInstance();
  PrometheusMetricsExporterPage::GetInstance();
}

MetricPusher::~MetricPusher() {
  timer_->Cancel();
}

void MetricPusher::StartPushing() {
  // This reference marks pushing as on until Stop drops it, so each start pairs with one Stop.
  references_.Increase();
  GetDefaultTimer()->ScheduleWithDefaultJitter(timer_, kFirstPushAfterMs);
}

void MetricPusher::Stop() {
  // Without a start there is no reference to drop and nothing to wait for.
  if (!references_.HasReferences()) return;
  if (references_.Decrease()) timer_->Cancel();
  references_.WaitForNoReferences();
  // A push that completed while Stop waited may have armed the timer once more.
  timer_->Cancel();
}

void MetricPusher::PushMetrics() {
  // Takes this push's reference, which PushMetricsFinish gives back. A count of 1 means the
  // reference from StartPushing is gone, so the push is given up and no further one is scheduled
  // from here.
  if (references_.Increase() == 1) {
    references_.Decrease();
    return;
  }
  // The request, response and control are handed as plain pointers to the callback, which takes
  // ownership of them.
  auto* request = new metrics::PushRequest();
  for (const std::string& qualifier : MetricRegistry::GetInstance()->GetQualifierStrings()) {
    request->add_qualifier(qualifier);
  }
  {
    MetricSnapshot snapshot = MetricRegistry::GetInstance()->GetMetrics();
    for (const auto& [name, metric] : snapshot) {
      // Before the sink has named any metrics the set is empty, and only the time metric passes.
      if (name != kGlobalNowMillisMetric && requested_metrics_.count(name) == 0) continue;
      *request->add_description() = metric->GetDescription();
      metrics::MetricStream* stream = request->add_stream();
      stream->set_name(name);
      stream->set_is_fully_qualified(false);
      metric->GetData(stream);
    }
  }
  auto* response = new metrics::PushResponse();
  metricPushes.Increment();
  auto* control = new RpcControl();
  // A failed push is not sent again; the next scheduled one carries fresh values.
  control->SetRetryMode(kRpcRetryNever);
  control->SetCallback(
      [this, control, request, response] { PushMetricsFinish(control, request, response); },
      "MetricPusher::PushMetricsFinish");
  service_->push(control, request, response);
}

void MetricPusher::PushMetricsFinish(RpcControl* control, metrics::PushRequest* request,
                                     metrics::PushResponse* response) {
  std::unique_ptr<RpcControl> owned_control(control);
  std::unique_ptr<metrics::PushRequest> owned_request(request);
  std::unique_ptr<metrics::PushResponse> owned_response(response);

  const bool ok = control->GetResponse(response);
  if (!ok) {
    metricPushesFailed.Increment();
    LOG(INFO) << "Could not upload metrics: "
              << rpc::MessageToStringWithoutSecrets(control->error(), true);
  }
  // Only this push's reference left: Stop is waiting, nothing more is scheduled.
  if (references_.GetReferences() > 1) {
    // A new set of names allows one more immediate push.
    const bool changed = ApplyAnswer(*response);
    if (changed) immediate_push_done_ = false;
    const bool only_time_metric =
        request->stream_size() == 1 && request->stream(0).name() == kGlobalNowMillisMetric;
    // The first push carries only the time metric. If its answer asks for others, they are sent at
    // once instead of after the delay. Should none of those names be registered, the second push
    // again holds only the time metric, but the flag is now set, so the timer is used and no tight
    // loop arises.
    if (ok && only_time_metric && !requested_metrics_.empty() && !immediate_push_done_) {
      immediate_push_done_ = true;
      PushMetrics();
    } else {
      ScheduleNextPush();
    }
  }
  // Freed by hand because the destructors at the end of the scope would run after the reference is
  // given back.
  owned_control.reset();
  owned_request.reset();
  owned_response.reset();
  // Nothing of this pusher is touched afterwards: Stop may be waiting for this reference.
  references_.Decrease();
}

bool MetricPusher::ApplyAnswer(const metrics::PushResponse& response) {
  if (response.has_next_push_in_seconds()) {
    const int64_t seconds = response.next_push_in_seconds();
    currentPushDelaySecs.Set(seconds);
    // The bound is applied before the multiplication: at most 1000000000 s become 1000000000000
    // ms. Zero or negative answers give kMinimumDelayMs, while the gauge shows the answer as
    // received.
    delay_ms_ = std::max(kMinimumDelayMs, std::min(seconds, kLargestDelaySeconds) * 1000);
  }
  // An answer without names keeps the earlier selection; it does not clear it.
  if (response.request_metric_size() == 0) return false;
  std::unordered_set<std::string> requested(response.request_metric().begin(),
                                            response.request_metric().end());
  if (requested == requested_metrics_) return false;
  requested_metrics_ = std::move(requested);
  return true;
}

void MetricPusher::ScheduleNextPush() {
  // Spreads the delay around its nominal value: for 60000 ms, a draw of 0 gives 30000 and a draw
  // of 60000 gives 90000. The cap comes after the jitter, which could otherwise push a delay over
  // the timer's limit.
  const int64_t jittered = delay_ms_ + timer_->RandomUpTo(delay_ms_) - delay_ms_ / 2;
  GetDefaultTimer()->Schedule(timer_, std::min(jittered, kMaximumTimerDelayMs));
}

void RegisterServiceUuidQualifier(const std::string& service_uuid) {
  // Qualifiers are read anew for each push, so this one appears from the next push on.
  MetricRegistry::GetInstance()->AddQualifier("service-uuid", service_uuid);
}

}  // namespace norvane
