/*
 * Pins the defaults, names, units and switches of the RPC constants, metrics, latency log and
 * trace events, so that a renamed key or a changed default fails a test. Constants are looked up
 * by name in the global registry and some are also read through their typed objects. These objects
 * are shared by the whole process, so a test that changes one puts its value back before it ends.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/program_options.hpp>

#include "client/base/global_constant.h"
#include "client/metrics/metric.h"
#include "client/rpc/channel/retry_context_tracepoints.h"
#include "client/rpc/channel/rpc_constants.h"
#include "client/rpc/channel/rpc_metrics.h"
#include "client/metrics/latency_log.h"

namespace norvane {
namespace {

// Scans the registry in order and returns the first match, or nullptr when no constant has that
// name.
GlobalConstantInterface* FindConstant(const std::string& name) {
  for (GlobalConstantInterface* constant : *GetGlobalConstants()) {
    if (constant->GetName() == name) return constant;
  }
  return nullptr;
}

TEST(RpcSettingsTest, EveryConstantIsRegisteredAndOfferedWithItsDefault) {
  struct Case {
    const char* key;
    const char* default_value;
  };
  // Defaults are compared as text, so a switch is listed as 0 or 1:
  // enable_latency_log_retry_context has "0" here although a test below sets it with "true" and
  // "false".
  const Case cases[] = {
      {"rpc-target-cache-ttl-s", "21600"},
      {"rpc-negative-target-cache-ttl-s", "20"},
      {"rpc_log_internal_error_after", "1"},
      {"force-unencrypted-traffic-to-registry", "1"},
      {"log-rpc-retries", "1"},
      {"threads.delayed_call", "8"},
      {"enable_latency_log_retry_context", "0"},
      {"threads.async_rpc_callback", "8"},
      {"rpc_trace_size", "50"},
      {"rpc_status_page_verbosity", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    GlobalConstantInterface* constant = FindConstant(c.key);
    // A missing constant must end the test here, because the next lines dereference the pointer.
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->GetDefaultAsString(), c.default_value);
    EXPECT_TRUE(constant->IsDefault());
    // Passing false turns off prefix matching, so the option must exist under the full key.
    EXPECT_NE(GetInternalOptions().find_nothrow(c.key, false), nullptr);
  }
  EXPECT_EQ(rpcTargetCacheTtlS.Get(), 21600);
  EXPECT_EQ(rpcNegativeTargetCacheTtlS.Get(), 20);
  EXPECT_EQ(rpcTraceSize.Get(), 50L);
}

TEST(RpcSettingsTest, StuckGaugeNamesItsThresholdAndWarnsAboveZero) {
  EXPECT_EQ(rpcRpcsStuck.description(), "Number of active RPCs with more than 60 retry attempts.");
  EXPECT_TRUE(rpcRpcsStuck.GetNotes().empty());
  rpcRpcsStuck.IncrementBy(1);
  // The notes are kept and the gauge is lowered before any check, so the shared gauge is back at
  // its old value even when the ASSERT leaves the test early.
  const std::vector<MetricNote> notes = rpcRpcsStuck.GetNotes();
  rpcRpcsStuck.DecrementBy(1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, kLogWarning);
}

TEST(RpcSettingsTest, MetricsCarryTheirNamesAndUnits) {
  EXPECT_EQ(resolverResolveLatencyRegistry.name(), "/resolver/resolve_latency/registry");
  EXPECT_EQ(resolverResolveLatencyRegistry.unit(), kUnitNanoseconds);
  EXPECT_EQ(rpcRpcErrorCode.label_name(), "code");
  EXPECT_EQ(rpcRpcChannelErrorCode.label_name(), "code");
  EXPECT_EQ(clientSubscriptionLastUpdate.label_name(), "stream-type");
  EXPECT_EQ(clientSubscriptionLastUpdate.unit(), kUnitMilliseconds);
  EXPECT_EQ(rpcResolvedAsRdmaAndEncrypted.description(),
            "Number of times the resolver answered that a connection should use both RDMA and "
            "encrpytion. That is not supported in this version of the client.");
}

TEST(RpcSettingsTest, RetryContextLatencyLogFollowsItsConstant) {
  LatencyLog& log = RetryContextLatencyLog();
  // Both calls must give the same object; the reference taken once then follows later changes of
  // the constant.
  EXPECT_EQ(&log, &RetryContextLatencyLog());
  EXPECT_FALSE(log.IsEnabled());
  ASSERT_TRUE(enableLatencyLogRetryContext.SetFromString("true"));
  EXPECT_TRUE(log.IsEnabled());
  ASSERT_TRUE(enableLatencyLogRetryContext.SetFromString("false"));
  EXPECT_FALSE(log.IsEnabled());
}

// No tracing session records in tests: every event stays disabled, and firing one is harmless.
TEST(RpcSettingsTest, TraceEventsStayDisabledWithoutASession) {
  EXPECT_FALSE(lttng_ust_tracepoint_enabled(retry_context, send_rpc));
  EXPECT_FALSE(lttng_ust_tracepoint_enabled(retry_context, finish_rpc));
  EXPECT_FALSE(lttng_ust_tracepoint_enabled(retry_context, finish_error_rpc));
  EXPECT_FALSE(lttng_ust_tracepoint_enabled(retry_context, response_parsed));
  EXPECT_FALSE(lttng_ust_tracepoint_enabled(retry_context, response_invalid));
  lttng_ust_tracepoint(retry_context, finish_rpc, 1u, "Service::method", 10, 20, 10);
  lttng_ust_tracepoint(retry_context, response_invalid, 1u, 0, 12u);
}

}  // namespace
}  // namespace norvane
