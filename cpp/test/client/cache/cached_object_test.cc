/*
 * Feeds WarnIfSlowIo finished requests of a chosen duration under a fake clock and checks whether
 * a slow-IO warning results. Reported plays one request through and compares two signals that must
 * agree, the counter clientSlowIoObserved for the target and the log message. The test then varies
 * duration, first-attempt success, priority and threshold. Because the fake clock outlives a
 * single call, Reported sets it back to 0 and the fixture's destructor restores the real one.
 */
#include "client/cache/cached_object.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/buffer/buffer_view.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/cache/settings/cache_constants.h"
#include "client/cache/settings/cache_metrics.h"
#include "client/rpc/channel/rpc_control.h"
#include "data/STORAGESERVICE.pb.h"
#include "test/client/cache/cache_test_util.h"
#include "test/client/log/logged_messages.h"
#include "testing/recording_rpc_channel.h"

namespace norvane {
namespace {

constexpr char kTarget[] = "osd-1 (127.0.0.1:32640)";

class WarnIfSlowIoTest : public ::testing::Test {
 protected:
  WarnIfSlowIoTest() {
    UseFakeClock();
    // The text returned here ends the warning, which is why the expected message closes with "file
    // 4711".
    channel_.SetLoggingDetailsCallback(
        [](const google::protobuf::Message*) { return std::string(" file 4711"); });
  }
  ~WarnIfSlowIoTest() override { UseRealClock(); }

  // A finished request of `priority` that took `elapsed_ms`; whether it was reported.
  bool Reported(int64_t elapsed_ms, bool first_attempt_successful, int32_t priority = 0) {
    RpcControl control;
    control.SetPriority(priority);
    // Must be constructed before the clock jumps to elapsed_ms, since that jump is the duration
    // the warning prints.
    LatencyHistogramMetric::ScopeTimer timer(&clientStorageWriteLatency);
    SetFakeTimeMs(elapsed_ms);
    control.RequestCompleted(BufferView(), BufferView(), nullptr, "", nullptr, elapsed_ms * 1000000,
                             first_attempt_successful, 1, 0, kTarget, true);
    // The counter keeps its value between calls, so only the difference across WarnIfSlowIo is
    // meaningful.
    const int64_t before = clientSlowIoObserved.Get(kTarget);
    testing::LoggedMessages logged;
    osd::WriteRequest request;
    WarnIfSlowIo(&channel_, request, "WRITE", 4096, true, false, control, timer);
    osd::StorageServiceResponse response;
    control.GetResponse(&response);
    timer.Cancel();
    SetFakeTimeMs(0);
    const bool counted = clientSlowIoObserved.Get(kTarget) == before + 1;
    // Only the warning itself: other threads (timers that the jumps of the fake clock make
    // late) may log at the same time.
    std::vector<std::string> messages;
    for (const std::string& message : logged.Get()) {
      if (message.find("Unexpected high latency") != std::string::npos) messages.push_back(message);
    }
    EXPECT_EQ(counted, !messages.empty());
    if (!messages.empty()) last_message_ = messages.back();
    return counted;
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  testing::RecordingRpcChannel channel_;
  std::string last_message_;
};

TEST_F(WarnIfSlowIoTest, OnlySlowFirstAttemptsOfNonNegativePriorityAreReported) {
  EXPECT_FALSE(Reported(60000, true));
  // The limit is exclusive: 60000 ms passes silently and 60001 ms is the first reported value.
  EXPECT_TRUE(Reported(60001, true));
  EXPECT_EQ(last_message_,
            "Unexpected high latency for IO request without any retry or redirect. WRITE(direct: "
            "1, sync: 0, size: 4096) to osd-1 (127.0.0.1:32640) took 60001ms.  Check server "
            "metrics of all replicas to narrow down the source of the latency. If none of the "
            "devices show outliers, check the network for timeouts and errors. file 4711");
  EXPECT_FALSE(Reported(90000, false));
  EXPECT_FALSE(Reported(90000, true, -1));
  EXPECT_TRUE(Reported(90000, true, 1));

  // With the threshold at 100 s, the 90000 ms that were reported above stay below it.
  ScopedValue<int> threshold(&slowIoWarnThresholdS, 100);
  EXPECT_FALSE(Reported(90000, true));
}

}  // namespace
}  // namespace norvane
