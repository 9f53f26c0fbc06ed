/*
 * Checks the global client and server metric objects against the process-wide registry. One test
 * looks up registered names and units, the other reads bucket bounds and asks which bucket a given
 * value falls into. Neither records a sample, so the order of the tests does not matter.
 */
#include "client/rpc/rdma/queue_pair_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/metrics/metric_registry.h"

namespace norvane {
namespace {

TEST(QueuePairMetricsTest, BothRolesRegisterTheirFourteenMetrics) {
  const std::vector<std::string> suffixes = {
      "/rdma/flushed_errors",
      "/rdma/closed_connection_transport_retry_counter_errors",
      "/rdma/closed_connection_unknown_error",
      "/rdma/inline_messages",
      "/rdma/messages_with_rdma",
      "/rdma/message_size_direct",
      "/rdma/message_size_including_rdma_parts",
      "/rdma/buffers_per_message",
      "/rdma/buffers_per_small_message",
      "/rdma/queue_pairs",
      "/rdma/bytes_rx",
      "/rdma/bytes_remote_read",
      "/rdma/bytes_tx",
      "/rdma/keep_alive_received"};
  MetricSnapshot metrics = MetricRegistry::GetInstance()->GetMetrics();
  for (const char* prefix : {"/rpc_server", "/rpc_client"}) {
    for (const std::string& suffix : suffixes) {
      // Two prefixes times fourteen suffixes make 28 lookups. A failed EXPECT does not stop the
      // loop, so one run lists every name that is absent.
      EXPECT_NE(metrics.find(prefix + suffix), metrics.end()) << prefix + suffix;
    }
  }
  EXPECT_EQ(clientQueuePairMetrics.bytes_tx.name(), "/rpc_client/rdma/bytes_tx");
  EXPECT_EQ(serverQueuePairMetrics.flushed_errors.name(), "/rpc_server/rdma/flushed_errors");
  EXPECT_EQ(clientQueuePairMetrics.message_size_direct.unit(), kUnitBytes);
  EXPECT_EQ(clientQueuePairMetrics.buffers_per_message.unit(), kUnitNone);
}

TEST(QueuePairMetricsTest, HistogramBuckets) {
  const HistogramMetric& sizes = clientQueuePairMetrics.message_size_including_rdma_parts;
  ASSERT_EQ(sizes.bucket_bounds().size(), 12u);
  EXPECT_EQ(sizes.bucket_bounds()[sizes.BucketOf(32768)], 32768);
  // A bound is the inclusive lower edge of its bucket: 32768 starts its own bucket, while 32767
  // still belongs to the one that starts at 16384.
  EXPECT_EQ(sizes.bucket_bounds()[sizes.BucketOf(32767)], 16384);
  const HistogramMetric& buffers = serverQueuePairMetrics.buffers_per_small_message;
  ASSERT_EQ(buffers.bucket_bounds().size(), 15u);
  EXPECT_EQ(buffers.bucket_bounds()[buffers.BucketOf(29)], 20);
  EXPECT_EQ(buffers.bucket_bounds().back(), 1000000);
}

}  // namespace
}  // namespace norvane
