/*
 * Tests one attempt at sending an RPC: its deadline, its cancellation and the key that picks its
 * connection. ClientRequest is built from buffers already serialised by ClientRequestData and
 * shares them. The deadline starts with RequestSent, so time is driven by a fake clock that the
 * fixture sets up and takes down. Cancelling and setting the cancel hook may come in either order
 * and from different threads, and the hook must run once.
 */
#include "client/rpc/wire/client_request.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/buffer/buffer_view.h"
#include "client/rpc/wire/client_request_data.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "client/threads/trace.h"

namespace norvane::rpc {
namespace {

// Counts the outcomes an attempt reports.
class CountingCallback : public ClientRequestCallback {
 public:
  // The counters are plain integers, so the callback has to be called from one thread at a time.
  void Finish(const BufferView&, const BufferView&, const BufferView&, bool) override {
    ++finished;
  }
  void InterimResponse(const BufferView&, const BufferView&, const BufferView&, bool) override {
    ++interim;
  }
  void RequestFailed(const pbrpc::RPCHeader_ErrorResponse& error, bool) override {
    ++failed;
    // Keeps the latest error type, so it says nothing about earlier failures.
    last_error = error.error_type();
  }
  void RequestCancel() override { ++cancels; }

  int finished = 0;
  int interim = 0;
  int failed = 0;
  int cancels = 0;
  int last_error = 0;
};

// Tests vary the server name alone through the parameter; the key test builds its other variants
// in full around the same port and uuid.
TargetDescriptor Target(const std::string& server = "10.0.0.1") {
  return TargetDescriptor(server, 32636, "osd-uuid", false, false);
}

// Holds the clock, the pool and the callback that the requests share. Requests get the callback by
// raw pointer, and as a fixture member it outlives those made in a test body.
class ClientRequestTest : public ::testing::Test {
 protected:
  // The fake clock starts where the real one stands, so that timers already scheduled on the
  // process's timer wheel see neither a jump back nor a long stretch to catch up.
  void SetUp() override {
    // The real time has to be read before the switch, since afterwards the clock gives the fake
    // time.
    now_ms_ = GetClock()->GetSteadyCoarseTimeMs();
    UseFakeClock();
    SetFakeTimeMs(now_ms_);
  }
  // Runs after a failed assertion as well, so the fake clock does not leak into other tests.
  void TearDown() override { UseRealClock(); }

  int64_t now_ms_ = 0;

  ScopedGlobalBufferPool scoped_pool_{ScopedGlobalBufferPool::kMallocAllocator};
  CountingCallback callback_;
};

TEST_F(ClientRequestTest, CarriesTheAttemptAndSharesItsBuffers) {
  const pbrpc::UserCredentials message;
  BufferView data = BufferView::AllocateUnpooled(100);
  ClientRequestData request_data(30004, 1, 17, 0, nullptr, &message, {data}, 5, false, 0);
  ASSERT_TRUE(request_data.SerializeToInternalBuffer());
  const std::vector<BufferView> buffers = request_data.CopyBuffers();

  TraceLog trace;
  // The numbers are call id 17, priority 5 and a timeout of 1000 ms; false means not FIFO.
  ClientRequest request(Target(), 17, 5, false, buffers, 1000, &callback_, &trace);
  EXPECT_EQ(request.target(), Target());
  EXPECT_EQ(request.connection_key().target_descriptor_, Target());
  EXPECT_EQ(request.priority(), 5);
  EXPECT_FALSE(request.connection_key().is_fifo_);
  EXPECT_EQ(request.call_id(), 17u);
  EXPECT_EQ(request.callback(), &callback_);
  // One buffer is the frame with header and message, the other the 100-byte data block.
  ASSERT_EQ(request.GetBuffers().size(), 2u);
  EXPECT_EQ(request.GetBuffers()[0].data(), buffers[0].data());
  EXPECT_EQ(request.GetBuffers()[1].data(), data.data());
  // Send time and deadline stay 0 until RequestSent is called.
  EXPECT_EQ(request.send_time_ns(), 0);
  EXPECT_EQ(request.deadline_ms(), 0);
  EXPECT_EQ(request.GetRPCHeaderAsString(), GetRPCHeaderAsString(buffers));

  // Trace hooks record nothing in this system but accept their calls with and without a record.
  request.TraceEvent("test event");
  request.RequestCompleted();
  request.AddTraceEvents({"a", "b"});
  // The trace is optional: with a null pointer the same calls have to be accepted.
  ClientRequest untraced(Target(), 18, 0, false, buffers, 1000, &callback_, nullptr);
  untraced.TraceEvent("test event");
  untraced.AddTraceEvents({"a"});

  // The callback is the retry context's: the request only hands it out.
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(pbrpc::NETWORK_ERROR);
  request.callback()->RequestFailed(error, false);
  EXPECT_EQ(callback_.failed, 1);
  EXPECT_EQ(callback_.last_error, pbrpc::NETWORK_ERROR);
}

TEST_F(ClientRequestTest, DeadlineFollowsTheSendTime) {
  ClientRequest request(Target(), 1, 0, false, {}, 2500, &callback_, nullptr);
  request.RequestSent();
  // The clock counts milliseconds and the send time nanoseconds, hence the factor of a million.
  EXPECT_EQ(request.send_time_ns(), now_ms_ * 1000000);
  // The deadline is the send time plus the timeout, so it is now_ms_ + 2500 in this test.
  EXPECT_EQ(request.deadline_ms(), now_ms_ + 2500);

  SetFakeTimeMs(now_ms_ + 2499);
  EXPECT_FALSE(request.IsTimedOut());
  SetFakeTimeMs(now_ms_ + 2500);  // equal is not yet late
  EXPECT_FALSE(request.IsTimedOut());
  SetFakeTimeMs(now_ms_ + 2501);
  EXPECT_TRUE(request.IsTimedOut());

  // Interim responses to a call that is no stream keep its deadline: a peer cannot hold it open
  // with them.
  EXPECT_FALSE(request.interim_response_received());
  request.SetInterimResponseReceived();
  EXPECT_TRUE(request.interim_response_received());
  // The clock still stands one millisecond past the deadline, so the interim response alone
  // changed nothing.
  EXPECT_TRUE(request.IsTimedOut());
}

// Both conditions are needed to lift the deadline: the request is marked as a stream and an
// interim response has arrived.
TEST_F(ClientRequestTest, AStreamWithAnInterimResponseNeverTimesOut) {
  ClientRequest request(Target(), 1, 0, false, {}, 2500, &callback_, nullptr);
  request.SetStream();
  request.RequestSent();
  SetFakeTimeMs(now_ms_ + 2501);
  EXPECT_TRUE(request.IsTimedOut()) << "a stream that never answered";
  request.SetInterimResponseReceived();
  // Far beyond the 2500 ms, to show that the deadline is gone and not just moved on by the
  // response.
  SetFakeTimeMs(now_ms_ + 60000);
  EXPECT_FALSE(request.IsTimedOut());
}

TEST_F(ClientRequestTest, NeverSentCountsAsLate) {
  ClientRequest request(Target(), 1, 0, false, {}, 1000, &callback_, nullptr);
  EXPECT_EQ(request.deadline_ms(), 0);
  // The unset deadline of 0 lies before the current time, so the ordinary comparison already gives
  // late.
  EXPECT_TRUE(request.IsTimedOut());
}

// A second cancel is allowed and leaves the state as it is.
TEST_F(ClientRequestTest, CancelIsPermanent) {
  ClientRequest request(Target(), 1, 0, false, {}, 1000, &callback_, nullptr);
  EXPECT_FALSE(request.IsCancelled());
  request.Cancel();
  EXPECT_TRUE(request.IsCancelled());
  request.Cancel();
  EXPECT_TRUE(request.IsCancelled());
}

TEST_F(ClientRequestTest, CancelRunsTheHookAndAHookSetAfterTheCancelRunsAtOnce) {
  ClientRequest request(Target(), 1, 0, false, {}, 1000, &callback_, nullptr);
  int runs = 0;
  // The hook captures a local by reference, so the local must live at least until the hook has
  // run.
  request.SetCancelHook(std::make_shared<const std::function<void()>>([&] { ++runs; }));
  EXPECT_EQ(runs, 0);
  request.Cancel();
  EXPECT_EQ(runs, 1);

  ClientRequest late(Target(), 2, 0, false, {}, 1000, &callback_, nullptr);
  late.Cancel();
  int late_runs = 0;
  // The cancel found no hook to run, so setting one afterwards has to make up for it at once.
  late.SetCancelHook(std::make_shared<const std::function<void()>>([&] { ++late_runs; }));
  EXPECT_EQ(late_runs, 1);
}

// The connection's thread sets the hook while the caller's thread cancels: whichever comes
// second runs the hook, so it runs exactly once, never twice and never not at all.
TEST_F(ClientRequestTest, ACancelRacingTheHookRunsItExactlyOnce) {
  // The outcome depends on thread timing, so many rounds are run to meet both orders.
  for (int round = 0; round < 500; ++round) {
    ClientRequest request(Target(), 1, 0, false, {}, 1000, &callback_, nullptr);
    std::atomic<int> runs{0};
    auto hook = std::make_shared<const std::function<void()>>([&] { ++runs; });
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      // Spinning on the flag keeps the cost of starting the thread out of the race, so both calls
      // begin close together.
      while (!go.load()) {
      }
      request.Cancel();
    });
    go.store(true);
    request.SetCancelHook(hook);
    // Joining first makes sure the cancel has finished before the count is read. It also lets a
    // failing assertion return without destroying a joinable thread, which would end the process.
    canceller.join();
    ASSERT_EQ(runs.load(), 1) << "round " << round;
    ASSERT_TRUE(request.IsCancelled());
  }
}

TEST_F(ClientRequestTest, ASecondHookIsFatalAndTheSameHookAgainChangesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ClientRequest request(Target(), 1, 0, false, {}, 1000, &callback_, nullptr);
  int runs = 0;
  auto hook = std::make_shared<const std::function<void()>>([&] { ++runs; });
  request.SetCancelHook(hook);
  // This is the same shared pointer, so it counts as the same hook and neither replaces it nor
  // runs it twice.
  request.SetCancelHook(hook);
  request.Cancel();
  EXPECT_EQ(runs, 1);
  // A different hook is refused even after the first has run, so a request is tied to one hook for
  // life.
  EXPECT_DEATH(request.SetCancelHook(std::make_shared<const std::function<void()>>([] {})),
               "set twice");
}

TEST_F(ClientRequestTest, TimeoutBelowOneSecondIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 999 and 1000 are the two sides of the limit: the first is refused and the second accepted.
  EXPECT_DEATH(ClientRequest(Target(), 1, 0, false, {}, 999, &callback_, nullptr),
               "Assertion has failed request_timeout_ms_ >= 1000");
  ClientRequest accepted(Target(), 1, 0, false, {}, 1000, &callback_, nullptr);
  EXPECT_EQ(accepted.request_timeout_ms(), 1000);
}

// Needs neither clock nor pool, so it does without the fixture.
TEST(ConnectionKeyTest, EqualityAndHashCoverEveryPart) {
  const ConnectionKey base{Target(), 3, false};
  // Each entry differs from the base in one part, so a part left out of the comparison or the hash
  // makes its own row fail.
  const std::vector<ConnectionKey> different = {
      {Target("10.0.0.2"), 3, false},
      {TargetDescriptor("10.0.0.1", 32637, "osd-uuid", false, false), 3, false},
      {TargetDescriptor("10.0.0.1", 32636, "other-uuid", false, false), 3, false},
      {TargetDescriptor("10.0.0.1", 32636, "osd-uuid", true, false), 3, false},
      {Target(), 4, false},
      {Target(), 3, true},
  };
  const std::hash<ConnectionKey> hash;
  // The outer brackets are needed: the macro would otherwise split the braced list at its commas.
  EXPECT_EQ(base, (ConnectionKey{Target(), 3, false}));
  EXPECT_EQ(hash(base), hash(ConnectionKey{Target(), 3, false}));
  for (const ConnectionKey& key : different) {
    EXPECT_FALSE(key == base) << key.target_descriptor_ << " " << key.priority_;
    // Hashes of unequal keys may collide in general; the test asks that these particular ones do
    // not.
    EXPECT_NE(hash(key), hash(base)) << key.target_descriptor_ << " " << key.priority_;
  }
}

}  // namespace
}  // namespace norvane::rpc
