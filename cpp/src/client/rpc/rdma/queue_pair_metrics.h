// QueuePairMetrics: the metrics every queue pair counts into, named <prefix><suffix>. Two sets
// exist for the life of the process: serverQueuePairMetrics ("/rpc_server") for queue pairs of
// a queue-pair server and clientQueuePairMetrics ("/rpc_client") for all others.
//
// Thread-safety: the metrics are updated from any thread without locks.

#ifndef NORVANE_RPC_RDMA_QUEUE_PAIR_METRICS_H_
#define NORVANE_RPC_RDMA_QUEUE_PAIR_METRICS_H_

#include <string>

#include "client/metrics/metric.h"

namespace norvane {

class QueuePairMetrics {
 public:
  // Registers the 14 metrics; a prefix used twice is fatal.
  explicit QueuePairMetrics(const std::string& prefix);
  QueuePairMetrics(const QueuePairMetrics&) = delete;
  QueuePairMetrics& operator=(const QueuePairMetrics&) = delete;

  CounterMetric flushed_errors;
  CounterMetric closed_connection_transport_retry_counter_errors;
  CounterMetric closed_connection_unknown_error;
  CounterMetric inline_messages;
  CounterMetric messages_with_rdma;
  HistogramMetric message_size_direct;
  HistogramMetric message_size_including_rdma_parts;
  HistogramMetric buffers_per_message;
  HistogramMetric buffers_per_small_message;
  GaugeMetric queue_pairs;
  CounterMetric bytes_rx;
  CounterMetric bytes_remote_read;
  CounterMetric bytes_tx;
  CounterMetric keep_alive_received;
};

extern QueuePairMetrics serverQueuePairMetrics;
extern QueuePairMetrics clientQueuePairMetrics;

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_QUEUE_PAIR_METRICS_H_
