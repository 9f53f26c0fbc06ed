// Pieces of the cached objects of a stripe cache shared with the storage requests they send.
//
// Thread-safety: WarnIfSlowIo may run on any thread (the waiting caller or an RPC callback
// thread), each call on a request of its own.

#ifndef NORVANE_CACHE_CACHED_OBJECT_H_
#define NORVANE_CACHE_CACHED_OBJECT_H_

#include <cstdint>
#include <string>

#include "metrics/metric.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace norvane {

class RpcChannel;
class RpcControl;

// Warns about a storage request that took longer than "slow_io_warn_threshold_s" on its first
// attempt: writes the warning with the request's details from `channel` and counts it in
// "/client/slow_io_observed" for the request's last target. Requests with a negative priority and
// requests that needed a retry or a redirect are never reported. `operation` is "READ",
// "WRITE", "DEALLOCATE", "FSYNC" or "UpdateEcObjectCommit"; `size` the request's data bytes;
// `timer` the request's latency timer.
// REQUIRES: the request completed (`control` holds its outcome).
void WarnIfSlowIo(RpcChannel* channel, const google::protobuf::Message& request,
                  const std::string& operation, int64_t size, bool direct, bool sync,
                  const RpcControl& control, const LatencyHistogramMetric::ScopeTimer& timer);

}  // namespace norvane

#endif  // NORVANE_CACHE_CACHED_OBJECT_H_
