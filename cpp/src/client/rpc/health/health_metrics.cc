/*
 * Defines the counters, histograms and string sets that report TCP statistics and pings, as
 * objects at namespace scope. Their constructors run while the library loads, in the order written
 * here, so the initialiser of a global in another unit cannot count on them being built.
 * PingServiceClient feeds the ping metrics from its send and receive paths. A changed type here
 * needs the same change in the header's extern declaration.
 */
#include "client/rpc/health/health_metrics.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "client/metrics/metric-inl.h"
#include "client/log/logging.h"

namespace norvane {

LatencyHistogramMetric rpcClientConnectionRtts("/rpc_client/connection_rtts",
                                               "Round Trip Times as reported by TCP",
                                               SlowLatencyNotes(400000000));
LatencyHistogramMetric rpcClientConnectionRto("/rpc_client/connection_rto",
                                              "Retransmission Timeout used by TCP");
SizeHistogramMetric rpcClientConnectionDeliveryRate("/rpc_client/connection_delivery_rate",
                                                    "Delivery Rate as reported by TCP");
HistogramMetric rpcClientConnectionRetransmitTimeouts("/rpc_client/connection_retransmit_timeouts",
                                                      "Retransmit timeouts reported by TCP",
                                                      kUnitNone, {0, 1, 5, 10, 50, 100, 150, 200});
HistogramMetric rpcClientConnectionTotalRetransmits("/rpc_client/connection_total_retransmits",
                                                    "Total retransmits reported by TCP", kUnitNone,
                                                    {0, 5, 10, 50, 100, 500, 1000, 5000, 10000,
                                                     50000, 100000, 500000, 1000000});
StringSetMetric rpcClientTargetsWithRetransmitTimeouts(
    "/rpc_client/targets_with_retransmit_timeouts",
    "Targets with more than 10 retransmit timeouts");
StringSetMetric rpcClientTargetsWithHighRtt("/rpc_client/targets_with_high_rtt",
                                            "Targets with a high RTT above 500ms reported by TCP");
CounterMetric rpcClientTargetsWithHighRttCount(
    "/rpc_client/targets_with_high_rtt_count",
    "Targets with a high RTT were detected. This is a counter for this event.", NotesAbove(kLogInfo, 0));
// Counted when a ping is handed on for sending, before the outcome is known, so a ping whose send
// then fails is also in the error counter.
CounterMetric udpClientPingsSent("/udp_client/pings_sent", "Number of pings sent.");
CounterMetric udpClientPingSendErrors("/udp_client/ping_send_errors",
                                      "Number of pings that had send errors.",
                                      NotesAbove(kLogWarning, 0));
// Counts datagrams long enough for a record marker before their content is checked, so malformed
// answers and answers from the wrong sender are included.
CounterMetric udpClientPingResponsesReceived("/udp_client/ping_responses_received",
                                             "Number of ping responses received.");
// A late round trip is added here before its answer is dropped: one of 20 s shows in this
// histogram and in the too-late counter.
LatencyHistogramMetric rpcClientPingRtt("/rpc_client/ping_rtt",
                                        "Round-Trip-Time for UDP ping requests sent",
                                        SlowLatencyNotes(500000000));
// The 15s in the text restates PingServiceClient::kMaxRoundTripNs, 15000000000 ns, so the two have
// to change together.
CounterMetric rpcClientPingTooLate("/rpc_client/ping_too_late",
                                   "Ping response was too late, older than 15s, and was dropped",
                                   NotesAbove(kLogWarning, 0));
CounterMetric rpcClientLostPings("/rpc_client/lost_pings",
                                 "Number of pings that were lost or took too long to return");

}  // namespace norvane
