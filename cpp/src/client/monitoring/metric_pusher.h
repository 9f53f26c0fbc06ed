// MetricPusher: sends the client's metrics to the registry's metrics service
// ("MetricsDataSinkService::push"). The service decides what it receives: a push carries the
// process's qualifiers, the time metric "/metrics/global_now_millis" and only the metrics that the
// service named in an earlier answer; its answer also sets the delay until the next push. The
// first push therefore carries only the time metric; when its answer names metrics, they are sent
// at once. A push is one asynchronous call, never retried; a failure is counted and logged and the
// next push follows after the current delay.
//
// The client object makes one pusher when it starts, calls StartPushing for the service types
// that push, and Stop before it destroys the pusher.
//
// Thread-safety: StartPushing and Stop run on the client's thread; pushes run on the timer's
// non-blocking pool and on the RPC layer's completion threads. At most one push is in flight,
// because the next one is started only from the completion of the previous one, so the requested
// set and the delay need no lock of their own. The reference count orders Stop against pushes.

#ifndef NORVANE_MONITORING_METRIC_PUSHER_H_
#define NORVANE_MONITORING_METRIC_PUSHER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "client/sync/reference_count.h"

namespace norvane {

class RegisteredTimer;
class RpcControl;

namespace metrics {
class MetricsDataSinkService;
class PushRequest;
class PushResponse;
}  // namespace metrics

// The time metric every push carries.
extern const char kGlobalNowMillisMetric[];

class MetricPusher {
 public:
  static constexpr int64_t kInitialDelayMs = 30000;
  static constexpr int64_t kFirstPushAfterMs = 3000;
  // Delays the metrics service asks for are raised to this at least.
  static constexpr int64_t kMinimumDelayMs = 1000;

  // Takes `service` (and its channel). Adds the qualifiers "client-uuid" and "hostname" and makes
  // sure the metrics and Prometheus pages exist. Schedules nothing.
  MetricPusher(const std::string& client_uuid,
               std::unique_ptr<metrics::MetricsDataSinkService> service);
  // REQUIRES: Stop has returned (or pushing was never started).
  ~MetricPusher();
  MetricPusher(const MetricPusher&) = delete;
  MetricPusher& operator=(const MetricPusher&) = delete;

  // Enables pushing and schedules the first push 3000 ms (±25 ms) ahead. At most once.
  void StartPushing();
  // Disables pushing and waits until a push in flight has completed; no push starts afterwards.
  // Returns at once when pushing was never started. Not from a push's own thread.
  void Stop();

  // One push (the timer's callback). Returns at once when pushing is not enabled.
  void PushMetrics();

  // The references held now: 1 while enabled, one more while a push is in flight.
  int32_t references() { return references_.GetReferences(); }

 private:
  void PushMetricsFinish(RpcControl* control, metrics::PushRequest* request,
                         metrics::PushResponse* response);
  // Takes the answer's delay and requested names; true when the requested set changed.
  bool ApplyAnswer(const metrics::PushResponse& response);
  // Schedules the next push after the base delay, jittered to between half and one and a half
  // times it, and below the timer service's limit of 24 hours.
  void ScheduleNextPush();

  std::unique_ptr<metrics::MetricsDataSinkService> service_;
  ReferenceCount references_;
  std::shared_ptr<RegisteredTimer> timer_;
  std::unordered_set<std::string> requested_metrics_;
  int64_t delay_ms_ = kInitialDelayMs;
  // The requested set has had its one immediate push since it last changed.
  bool immediate_push_done_ = false;
};

// Adds the qualifier "service-uuid" (the first one added stays).
void RegisterServiceUuidQualifier(const std::string& service_uuid);

}  // namespace norvane

#endif  // NORVANE_MONITORING_METRIC_PUSHER_H_
