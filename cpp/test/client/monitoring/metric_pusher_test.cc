// The metric pusher against the registry double (in-process hosting), with the timer service
// replaced by a recording one so that each test runs the pushes itself: what a push carries, how
// the answers steer the requested metrics and the delays, failures, and stopping with a push in
// flight.

#include "client/monitoring/metric_pusher.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "client/net/socket/net.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/threads/timer_wheel_executor.h"
#include "monitoring/MetricsDataSink.client.h"
#include "monitoring/MetricsDataSink.pb.h"
#include "test/client/log/logged_messages.h"
#include "test/client/metrics/registered_metric_text.h"
#include "testing/doubles/test_cluster.h"
#include "testing/recording_timer_executor.h"

namespace norvane::testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Ge;
using ::testing::Le;
using ::testing::StartsWith;

// The recording executor finds the pusher's timer by this name, in Find, Get and WaitFor alike, so
// it has to equal the name the pusher registers its timer under.
constexpr char kTimerName[] = "MetricPusher::PushMetrics";

// Defined here so that the name is registered in this binary. Wherever the tests list the streams
// of a push, this metric stands first, whether or not the sink has asked for anything.
GaugeMetric globalNowMillis(kGlobalNowMillisMetric, "Current timestamp in milliseconds");
CounterMetric pushedA("/test/pusher/a", "A metric the sink may ask for");
CounterMetric pushedB("/test/pusher/b", "Another metric the sink may ask for");

// Metrics live as long as the process, so counters carry over from test to test. The tests
// therefore read a counter beforehand and compare the difference. A text that does not start with
// a number makes stoll throw.
int64_t MetricValue(const std::string& name) {
  return std::stoll(RegisteredMetricText(name));
}

// An answer without next_push_in_seconds.
constexpr int64_t kNoDelay = std::numeric_limits<int64_t>::min();

// With kNoDelay the field stays unset, which is not the same as sending 0 or a negative number:
// those are set as given and reach the pusher.
Response Answer(int64_t next_push_in_seconds, std::vector<std::string> names = {}) {
  metrics::PushResponse response;
  if (next_push_in_seconds != kNoDelay) response.set_next_push_in_seconds(next_push_in_seconds);
  for (const std::string& name : names) response.add_request_metric(name);
  return Response::Success(response);
}

// Order and duplicates are kept, so that ElementsAre on the result also checks the order of the
// streams and that no name comes twice.
std::vector<std::string> StreamNames(const metrics::PushRequest& push) {
  std::vector<std::string> names;
  for (const auto& stream : push.stream()) names.push_back(stream.name());
  return names;
}

class MetricPusherTest : public ::testing::Test {
 protected:
  // The cluster has to be running before the client is made from it, and the pusher needs the
  // client's factory for its channel.
  MetricPusherTest() {
    TestClusterOptions options;
    options.hosting = Hosting::kInProcess;
    cluster_ = std::make_unique<TestCluster>(options);
    cluster_->Start();
    client_ = std::make_unique<ClusterClient>(cluster_.get());
    pusher_ = std::make_unique<MetricPusher>(
        "client-1", std::make_unique<metrics::MetricsDataSinkService>(
                        client_->factory()->CreateChannel({"registry-client:"}).release()));
  }
  // Stop comes first so that no push is in flight while things are taken down. Then each object
  // goes before the one it was built on: pusher, client, cluster.
  ~MetricPusherTest() override {
    pusher_->Stop();
    pusher_.reset();
    client_.reset();
    cluster_.reset();
  }

  // Scripts the sink's answers in order; the last one repeats.
  void AnswerWith(std::vector<Response> answers) {
    // The handler outlives this call, so the position is held on the heap and owned by the
    // handler. With two answers the pushes get indices 0, 1, 1, 1 and so on. The list must not be
    // empty, as there would be no last answer to repeat.
    auto next = std::make_shared<size_t>(0);
    cluster_->registry().SetPushHandler([answers, next](const metrics::PushRequest&) {
      const size_t index = std::min(*next, answers.size() - 1);
      ++*next;
      return answers[index];
    });
  }

  // Starts pushing and runs the first push; returns the timer.
  std::shared_ptr<RegisteredTimer> StartAndRunFirstPush() {
    // StartPushing only schedules. RunTimerNow then runs the push without waiting out the delay.
    // The answer may still be under way on return, so callers wait for the next scheduling before
    // they check results.
    pusher_->StartPushing();
    std::shared_ptr<RegisteredTimer> timer = timers_.Find(kTimerName);
    // EXPECT instead of ASSERT, because a fatal assertion can be used only in a function returning
    // void.
    EXPECT_NE(timer, nullptr);
    RunTimerNow(timer.get());
    return timer;
  }

  // The delays the pusher scheduled, the first one (after StartPushing) included.
  std::vector<int64_t> Delays() {
    // A push sent at once after an answer adds no entry, so the indices count schedulings and not
    // pushes.
    std::vector<int64_t> delays;
    for (const auto& scheduled : timers_.Get(kTimerName)) delays.push_back(scheduled.delay_ms);
    return delays;
  }

  std::vector<metrics::PushRequest> Pushes() { return cluster_->registry().pushes(); }

  // Declared ahead of the cluster, client and pusher, so that the pool and the timer replacement
  // are in place before those are built and remain until they are gone.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  RecordingTimerExecutor timers_;
  ScopedDefaultTimer scoped_timer_{&timers_};
  std::unique_ptr<TestCluster> cluster_;
  std::unique_ptr<ClusterClient> client_;
  std::unique_ptr<MetricPusher> pusher_;
};

TEST_F(MetricPusherTest, FirstPushCarriesTheQualifiersAndOnlyTheTimeMetric) {
  AnswerWith({Answer(60)});
  StartAndRunFirstPush();
  // The second scheduling, after the one from StartPushing, shows that the answer has been
  // handled. Checking earlier would race with the push.
  ASSERT_TRUE(timers_.WaitFor(kTimerName, 2));

  ASSERT_EQ(Pushes().size(), 1u);
  const metrics::PushRequest push = Pushes()[0];
  EXPECT_THAT(push.qualifier(), Contains("client-uuid=client-1"));
  EXPECT_THAT(push.qualifier(), Contains("hostname=" + GetLocalHostname()));
  EXPECT_THAT(StreamNames(push), ElementsAre(kGlobalNowMillisMetric));
  ASSERT_EQ(push.description_size(), 1);
  EXPECT_EQ(push.description(0).name(), kGlobalNowMillisMetric);
  EXPECT_TRUE(push.description(0).has_unit());
  // The field has to be present and false; leaving it out would read as false too, but would fail
  // here.
  EXPECT_TRUE(push.stream(0).has_is_fully_qualified());
  EXPECT_FALSE(push.stream(0).is_fully_qualified());
  // 3000 ms with a jitter of 25 ms either way.
  EXPECT_THAT(Delays()[0], AllOf(Ge(2975), Le(3025)));
}

TEST_F(MetricPusherTest, AnswerNamingMetricsSetsTheDelayAndPushesThemAtOnceInNameOrder) {
  const int64_t pushes_before = MetricValue("/client/monitoring/metric_pushes");
  // The first answer has the names out of order and one of them twice, while the second push must
  // list each once and sorted. The second answer gives no delay, so the 60 seconds of the first
  // still hold for the timer that follows.
  AnswerWith(
      {Answer(60, {"/test/pusher/b", "/test/pusher/a", "/test/pusher/a"}), Answer(kNoDelay)});
  StartAndRunFirstPush();
  ASSERT_TRUE(timers_.WaitFor(kTimerName, 2));

  EXPECT_EQ(MetricValue("/client/monitoring/current_push_delay_secs"), 60);
  ASSERT_EQ(Pushes().size(), 2u);
  const metrics::PushRequest second = Pushes()[1];
  EXPECT_THAT(StreamNames(second),
              ElementsAre(kGlobalNowMillisMetric, "/test/pusher/a", "/test/pusher/b"));
  ASSERT_EQ(second.description_size(), 3);
  // Descriptions and streams run in parallel: entry i of both is about the same metric.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(second.description(i).name(), second.stream(i).name());
  EXPECT_EQ(MetricValue("/client/monitoring/metric_pushes"), pushes_before + 2);
  // One timer after the second answer only, from 30 to 90 s.
  ASSERT_EQ(Delays().size(), 2u);
  EXPECT_THAT(Delays()[1], AllOf(Ge(30000), Le(90000)));
}

TEST_F(MetricPusherTest, EmptyRequestKeepsTheSetAndOtherNamesReplaceIt) {
  // The second answer names nothing, which leaves the requested set alone, so the push after it
  // still carries a.
  AnswerWith(
      {Answer(60, {"/test/pusher/a"}), Answer(60), Answer(60, {"/test/pusher/b"}), Answer(60)});
  auto timer = StartAndRunFirstPush();  // answered with a; a is pushed at once
  ASSERT_TRUE(timers_.WaitFor(kTimerName, 2));
  RunTimerNow(timer.get());  // carries a again; answered with b
  ASSERT_TRUE(timers_.WaitFor(kTimerName, 3));
  RunTimerNow(timer.get());
  ASSERT_TRUE(timers_.WaitFor(kTimerName, 4));

  const auto pushes = Pushes();
  ASSERT_EQ(pushes.size(), 4u);
  EXPECT_THAT(StreamNames(pushes[1]), ElementsAre(kGlobalNowMillisMetric, "/test/pusher/a"));
  EXPECT_THAT(StreamNames(pushes[2]), ElementsAre(kGlobalNowMillisMetric, "/test/pusher/a"));
  EXPECT_THAT(StreamNames(pushes[3]), ElementsAre(kGlobalNowMillisMetric, "/test/pusher/b"));
}

TEST_F(MetricPusherTest, FailedPushIsCountedLoggedAndTheNextFollowsAfterTheBaseDelay) {
  LoggedMessages logged;
  const int64_t failed_before = MetricValue("/client/monitoring/metric_pushes_failed");
  AnswerWith({Response::Error(pbrpc::ERRNO, "the sink is down")});
  StartAndRunFirstPush();
  ASSERT_TRUE(timers_.WaitFor(kTimerName, 2));

  EXPECT_EQ(MetricValue("/client/monitoring/metric_pushes_failed"), failed_before + 1);
  EXPECT_THAT(logged.Get(), Contains(StartsWith("Could not upload metrics: ")));
  // No answer has set a delay here. The range is 30000 ms, less or more by up to half.
  EXPECT_THAT(Delays()[1], AllOf(Ge(15000), Le(45000)));
}

TEST_F(MetricPusherTest, NamesMatchingNoMetricGiveOneImmediatePushPerChangeOfTheSet) {
  // This one answer repeats. The first time it changes the set from empty to one name, which
  // causes a push at once; the second time the set is equal, so the timer is used. Pushing at once
  // on any named metric would never come to rest.
  AnswerWith({Answer(60, {"/test/pusher/none"})});
  auto timer = StartAndRunFirstPush();
  ASSERT_TRUE(timers_.WaitFor(kTimerName, 2));
  EXPECT_EQ(Pushes().size(), 2u);
  // The same set again: the next push waits for its timer.
  RunTimerNow(timer.get());
  ASSERT_TRUE(timers_.WaitFor(kTimerName, 3));
  EXPECT_EQ(Pushes().size(), 3u);
  for (const auto& push : Pushes())
    EXPECT_THAT(StreamNames(push), ElementsAre(kGlobalNowMillisMetric));
}

TEST_F(MetricPusherTest, RequestedDelaysOutsideTheTimersRangeAreBounded) {
  struct Case {
    int64_t seconds;
    int64_t min_ms;
    int64_t max_ms;
  };
  const int64_t kDayMs = 24 * 3600 * 1000;
  // The delay is spread from half to one and a half times the request, with requests below 1 s
  // treated as 1 s. 57599 s gives at least 28799500 ms. For 57600 s the upper end would be exactly
  // 24 h, so it is cut to one millisecond less. The last value would overflow when turned into
  // milliseconds.
  const Case cases[] = {
      {-5, 500, 1500},
      {0, 500, 1500},
      {1, 500, 1500},
      {57599, 28799500, kDayMs - 1},
      {57600, 28800000, kDayMs - 1},
      {int64_t{1} << 62, 0, kDayMs - 1},
  };
  std::vector<Response> answers;
  for (const Case& c : cases) answers.push_back(Answer(c.seconds));
  AnswerWith(answers);
  auto timer = StartAndRunFirstPush();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].seconds);
    // Entry 0 comes from StartPushing, so the answer to case i is entry i + 1 and is there once i
    // + 2 have been recorded.
    ASSERT_TRUE(timers_.WaitFor(kTimerName, i + 2));
    EXPECT_THAT(Delays()[i + 1], AllOf(Ge(cases[i].min_ms), Le(cases[i].max_ms)));
    // The metric shows the seconds as requested, not the bounded delay: -5 stays -5.
    EXPECT_EQ(MetricValue("/client/monitoring/current_push_delay_secs"), cases[i].seconds);
    if (i + 1 < std::size(cases)) RunTimerNow(timer.get());
  }
}

TEST_F(MetricPusherTest, StopWithoutStartReturnsAtOnce) {
  // With no push in flight there is nothing to wait for. The fixture's destructor calls Stop
  // again, so a second call has to be harmless as well.
  pusher_->Stop();
  pusher_->PushMetrics();
  EXPECT_TRUE(Pushes().empty());
}

TEST_F(MetricPusherTest, StopDuringAPushReturnsAfterItsCompletionAndNothingFollows) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  // The handler refers to locals of this test. That holds only because no push reaches it after
  // Stop.
  cluster_->registry().SetPushHandler([&](const metrics::PushRequest&) {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return Response::Error(pbrpc::ERRNO, "answered while stopping");
  });
  const int64_t failed_before = MetricValue("/client/monitoring/metric_pushes_failed");
  pusher_->StartPushing();
  std::shared_ptr<RegisteredTimer> timer = timers_.Find(kTimerName);
  ASSERT_NE(timer, nullptr);
  // The push gets its own thread, so that the test can go on while the handler withholds the
  // answer.
  std::thread push([&] { RunTimerNow(timer.get()); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Stop must meet a push that has really reached the sink, so the test waits for the handler to
    // be entered.
    changed.wait(lock, [&] { return entered; });
  }

  // A counter is never -1, so this value would show that Stop had not yet returned.
  std::atomic<int64_t> failed_seen_at_stop{-1};
  std::thread stop([&] {
    pusher_->Stop();
    failed_seen_at_stop = MetricValue("/client/monitoring/metric_pushes_failed");
  });
  // Stop has given up the enabling reference; only the push's own is left.
  while (pusher_->references() != 1) std::this_thread::yield();
  {
    // Answering before Stop is waiting could let the push finish first, and the test would then
    // pass without any wait in Stop.
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  stop.join();
  push.join();

  // The push's completion ran before Stop returned.
  EXPECT_EQ(failed_seen_at_stop.load(), failed_before + 1);
  // Elsewhere a failed push schedules the next one; after Stop it must not, so only the entry from
  // StartPushing is there.
  EXPECT_EQ(Delays().size(), 1u);
  EXPECT_TRUE(timer->IsUnscheduled());
  pusher_->PushMetrics();
  EXPECT_EQ(Pushes().size(), 1u);
}

// The qualifiers belong to the process-wide registry, so this holds only while nothing else in the
// binary registers another service UUID earlier.
TEST(ServiceUuidQualifierTest, TheFirstServiceUuidStays) {
  RegisterServiceUuidQualifier("service-1");
  RegisterServiceUuidQualifier("service-2");
  EXPECT_THAT(MetricRegistry::GetInstance()->GetQualifierStrings(),
              Contains("service-uuid=service-1"));
}

}  // namespace
}  // namespace norvane::testing
