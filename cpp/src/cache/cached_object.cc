/*
 * Reports a completed storage request that was slow although its first attempt succeeded, once in
 * the log and once in a per-target counter.
 */
#include "cache/cached_object.h"

#include "cache/cache_constants.h"
#include "cache/cache_metrics.h"
#include "log/logging.h"
#include "rpc/channel/rpc_channel.h"
#include "rpc/channel/rpc_control.h"

namespace norvane {

void WarnIfSlowIo(RpcChannel* channel, const google::protobuf::Message& request,
                  const std::string& operation, int64_t size, bool direct, bool sync,
                  const RpcControl& control, const LatencyHistogramMetric::ScopeTimer& timer) {
  // Time spent on retries or redirects would inflate the latency and blame the last target for it.
  if (control.GetPriority() < 0 || !control.FirstAttemptWasSuccessful()) return;
  const int64_t elapsed_ms = timer.ElapsedMillis();
  // The threshold is in seconds and widened to 64 bits before scaling. With a threshold of 2, a
  // request of 2000 ms passes silently and one of 2001 ms is reported.
  if (elapsed_ms <= int64_t{slowIoWarnThresholdS.Get()} * 1000) return;
  const std::string target = control.GetLatestTargetAndAddress();
  LOG(WARNING) << "Unexpected high latency for IO request without any retry or "
                  "redirect. "
               << operation << "(direct: " << (direct ? 1 : 0) << ", sync: " << (sync ? 1 : 0)
               << ", size: " << size << ") to " << target << " took " << elapsed_ms
               << "ms. "
                  " Check server metrics of all replicas to narrow down the source of the "
                  "latency. If none of the devices show outliers, check the network for "
                  "timeouts and errors."
               << channel->GetLoggingDetails(&request);
  clientSlowIoObserved.IncrementBy(target, 1);
}

}  // namespace norvane
