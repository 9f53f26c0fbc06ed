/*
 * Defines the two process-wide sets of queue-pair metrics and the constructor that names and
 * describes their members. A metric's name is the set's prefix plus a fixed suffix, so the client
 * set counts sent bytes in /rpc_client/rdma/bytes_tx. The four histograms take their bounds from
 * two shared lists.
 */
#include "client/rpc/rdma/queue_pair_metrics.h"

#include <cstdint>
#include <vector>

namespace norvane {

namespace {

// Zero, doublings from 1 KiB to 64 KiB, then 1, 10 and 100 MiB and 1 GiB. The function-local
// static is built on first use, so the list is ready even for a set constructed during static
// initialisation.
const std::vector<int64_t>& MessageSizeBounds() {
  static const std::vector<int64_t> bounds = {
      0, 1024, 2048, 4096, 8192, 16384, 32768, 65536, 1048576, 10485760, 104857600, 1073741824};
  return bounds;
}

// Single steps from 1 to 5, tens from 10 to 50, then powers of ten from 100 to a million.
const std::vector<int64_t>& BufferCountBounds() {
  static const std::vector<int64_t> bounds = {1,  2,  3,   4,    5,     10,     20,     30,
                                              40, 50, 100, 1000, 10000, 100000, 1000000};
  return bounds;
}

// Shared by the three error counters, so only their names tell the causes apart.
constexpr char kPermanentErrors[] = "Number of permanent errors that led to closing queue pair";

}  // namespace

QueuePairMetrics::QueuePairMetrics(const std::string& prefix)
    : flushed_errors(prefix + "/rdma/flushed_errors", kPermanentErrors),
      closed_connection_transport_retry_counter_errors(
          prefix + "/rdma/closed_connection_transport_retry_counter_errors", kPermanentErrors),
      closed_connection_unknown_error(prefix + "/rdma/closed_connection_unknown_error",
                                      kPermanentErrors),
      inline_messages(prefix + "/rdma/inline_messages", "Number of messages sent as inline sends"),
      messages_with_rdma(prefix + "/rdma/messages_with_rdma",
                         "Number of messages sent that needed RDMA"),
      message_size_direct(prefix + "/rdma/message_size_direct",
                          "Size of messages send using a queue pair in bytes, excluding RDMA parts",
                          kUnitBytes, MessageSizeBounds()),
      message_size_including_rdma_parts(
          prefix + "/rdma/message_size_including_rdma_parts",
          "Size of messages send using a queue pair in bytes, including RDMA parts", kUnitBytes,
          MessageSizeBounds()),
      buffers_per_message(prefix + "/rdma/buffers_per_message",
                          "Number of buffers each message sent over a queue pair had", kUnitNone,
                          BufferCountBounds()),
      buffers_per_small_message(prefix + "/rdma/buffers_per_small_message",
                                "Number of buffers in sent messages that were small enough for "
                                "direct-only send size-wise",
                                kUnitNone, BufferCountBounds()),
      queue_pairs(prefix + "/rdma/queue_pairs", "Current number of active QueuePairs"),
      bytes_rx(prefix + "/rdma/bytes_rx", "Total number of raw bytes received on a QueuePair"),
      bytes_remote_read(prefix + "/rdma/bytes_remote_read",
                        "Total number of raw bytes read remotely on a QueuePair"),
      bytes_tx(prefix + "/rdma/bytes_tx", "Total number of raw bytes sent on a QueuePair"),
      keep_alive_received(prefix + "/rdma/keep_alive_received",
                          "Number of keep-alive responses received") {}

// Built in this order: the server set first.
QueuePairMetrics serverQueuePairMetrics("/rpc_server");
// Needs its own prefix because both sets use the same suffixes. Initialisation order across
// translation units is not fixed, so static initialisers elsewhere must not count into either set.
QueuePairMetrics clientQueuePairMetrics("/rpc_client");

}  // namespace norvane
