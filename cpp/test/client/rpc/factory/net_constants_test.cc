/*
 * Pins down the constants and metrics that the client's networking code registers at load time.
 * Constants are looked up by name in the global list, compared with their default as text, and
 * must be findable as internal options too. Metrics are looked up by name in a registry snapshot,
 * and a few are then examined through their own variables. The state is process-wide, so the test
 * that changes a counter puts its count back.
 */
#include "client/net/tls/tls_constants.h"
#include "client/rpc/client/client_metrics.h"
#include "client/rpc/health/health_metrics.h"
#include "client/rpc/multicore/multicore_metrics.h"
#include "client/rpc/wire/rpc_client_metrics.h"

#include <string>

#include <gtest/gtest.h>
#include <boost/program_options/options_description.hpp>

#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"

namespace norvane {
namespace {

// A linear scan by exact name. An unknown name gives null, so the caller has to check before it
// dereferences.
const GlobalConstantInterface* FindConstant(const std::string& name) {
  for (const GlobalConstantInterface* constant : *GetGlobalConstants()) {
    if (constant->GetName() == name) return constant;
  }
  return nullptr;
}

TEST(NetConstantsTest, EveryKeyIsAnOptionWithItsDefault) {
  struct Case {
    const char* key;
    const char* default_text;
  };
  const Case cases[] = {
      {"rpc.forceEncryptConnections", "0"},
      {"rpc.tls.cipher_suites_tls13",
       "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"},
      {"rpc.tls.negotiate_all_cipher_suites",
       "NULL-SHA256:ECDHE-RSA-NULL-SHA:ECDHE-ECDSA-NULL-SHA"},
      {"transport_asio_high_throughput_ns", "1000000000"},
      {"transport_asio_chunk_read_size", "4000"},
      {"multiclient_nr_clients", "4"},
      {"multiclient_refresh_ms", "5000"},
      {"enable_latency_log_rpc_connection_handle", "0"},
      {"connection_batch_send", "20"},
      {"net-tcp-keepalive", "0"},
      {"net-tcp-keepcnt", "7"},
      {"net-tcp-keepidle", "60"},
      {"net-tcp-keepintvl", "30"},
      {"net.simulate.rpc_ping_drop", "0.000000"},
      {"disable-buffer-pool", "0"},
      {"buffer-pool-gc-period-millis", "60000"},
      {"net.simulate.rpc_send_drop", "0.000000"},
      {"net.simulate.rpc_receive_drop", "0.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const GlobalConstantInterface* constant = FindConstant(c.key);
    // A missing key ends the whole test here, because the lines below dereference the pointer; the
    // trace above names the key.
    ASSERT_NE(constant, nullptr);
    // The comparison is on text, so formatting counts: a default printed as "0" would not match
    // "0.000000".
    EXPECT_EQ(constant->GetDefaultAsString(), c.default_text);
    EXPECT_TRUE(constant->IsDefault());
    // Passing false asks for an exact match, so an option that merely starts with the key does not
    // count.
    EXPECT_NE(GetInternalOptions().find_nothrow(c.key, false), nullptr);
  }
  // The long list is pinned by its length and both ends. The colons at the cut points prove that
  // the first and last entries are whole names.
  const std::string suites = rpcTlsCipherSuites.GetDefault();
  EXPECT_EQ(suites.size(), 338u);
  EXPECT_EQ(suites.substr(0, 30), "ECDHE-ECDSA-CHACHA20-POLY1305:");
  EXPECT_EQ(suites.substr(suites.size() - 21), ":ECDHE-RSA-AES256-SHA");
}

TEST(NetMetricsTest, AreRegisteredAtLoad) {
  const MetricSnapshot snapshot = MetricRegistry::GetInstance()->GetMetrics();
  for (const char* name : {"/certificate/known_ca", "/rpc_client/bytes_tx", "/rpc/batch_send",
                           "/rpc_client/refactored_connection_state",
                           "/rpc_client/connection_state", "/rpc/connections_per_service",
                           "/rpc_client/connection_total_retransmits", "/udp_client/pings_sent",
                           "/resolver/resolve_latency/dns", "/rpc/buffer_pool/allocated_bytes"}) {
    EXPECT_NE(snapshot.find(name), snapshot.end()) << name;
  }
  EXPECT_EQ(rpcClientTargetsWithHighRtt.description(),
            "Targets with a high RTT above 500ms reported by TCP");
  EXPECT_EQ(rpcWorkerLoad.bucket_bounds(),
            (std::vector<int64_t>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  EXPECT_EQ(rpcBatchSend.bucket_bounds().size(), 30u);
  EXPECT_EQ(rpcBatchSend.bucket_bounds().back(), 30);
}

TEST(NetMetricsTest, WarningNoteAppearsOnceTheCounterIsAboveZero) {
  // Nothing updates this counter; it stays listed at 0 without a note.
  EXPECT_EQ(rpcClientFailedRequestsOnSocket.Get(), 0);
  EXPECT_TRUE(rpcClientFailedRequestsOnSocket.GetNotes().empty());

  // The count from earlier work in the process is saved, so that the test can start from zero and
  // still restore it.
  const int64_t before = rpcClientDroppedConnections.Get();
  rpcClientDroppedConnections.Reset();
  EXPECT_TRUE(rpcClientDroppedConnections.GetNotes().empty());
  rpcClientDroppedConnections.Increment();
  const std::vector<MetricNote> notes = rpcClientDroppedConnections.GetNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, kLogWarning);
  // Zeroed first so that the test's own increment is not kept: a saved count of 3 comes back as 3,
  // not 4.
  rpcClientDroppedConnections.Reset();
  rpcClientDroppedConnections.IncrementBy(before);
}

}  // namespace
}  // namespace norvane
