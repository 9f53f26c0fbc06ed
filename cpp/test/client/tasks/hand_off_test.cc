#include "client/tasks/hand_off.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/sync/deadline.h"
#include "client/tasks/keyed_executor.h"
#include "client/threads/request_deadline.h"
#include "client/threads/thread_pool_executor.h"
#include "test/client/threads/threads_test_support.h"

namespace norvane {
namespace {

using testing::ArrivalGate;

constexpr int64_t kMiB = int64_t{1} << 20;

int64_t InMs(int64_t ms) { return GetClock()->GetSteadyCoarseTimeMs() + ms; }

class HandOffTest : public ::testing::Test {
 public:
  HandOff::Options MakeOptions(int64_t keep_ms = HandOff::kKeepOutcomeMs) {
    HandOff::Options options;
    options.pool = [this] { return &pool_; };
    options.budget = &budget_;
    options.pending = &pending_;
    options.keep_outcome_ms = keep_ms;
    options.owner = "file#0";
    return options;
  }

  // A hand-off whose owner waits for its runs before it goes, as the owner must.
  struct OwnedHandOff {
    OwnedHandOff(HandOffTest* test, HandOff::Options options)
        : test(test), hand_off_storage(std::make_unique<HandOff>(std::move(options))),
          hand_off(*hand_off_storage) {}
    ~OwnedHandOff() { test->pending_.WaitForNoReferences(); }
    HandOffTest* test;
    std::unique_ptr<HandOff> hand_off_storage;
    HandOff& hand_off;
  };

  // A write of `bytes` at `offset` for a request with `ms` left; the work passes `gate` first
  // (when set) and records the bytes it read.
  std::string Write(HandOff* hand_off, int64_t offset, const std::string& bytes, int64_t ms,
                    ArrivalGate* gate, std::vector<int64_t> keys = {}) {
    HandOff::Call call;
    call.keys = std::move(keys);
    call.key = "write " + std::to_string(offset) + "+" + std::to_string(bytes.size());
    call.offset = offset;
    call.size = static_cast<int64_t>(bytes.size());
    // The request's own buffer, scribbled over once the request has returned.
    std::vector<char> buffer(bytes.begin(), bytes.end());
    call.bytes = buffer.data();
    const ScopedRequestDeadline bound(InMs(ms));
    std::string outcome = "ok";
    try {
      hand_off->RunForRequest(
          call, "HandOffTest::Write",
          [this, gate, size = call.size](HandOff::Run* run) {
            if (gate != nullptr) gate->Pass();
            std::string read;
            run->ReadBytes(0, [&](const char* data) { read.assign(data, size); });
            std::lock_guard<std::mutex> lock(mutex_);
            written_.push_back(read);
          },
          CurrentRequestDeadlineMs());
    } catch (const RequestDeadlineExceededException&) {
      outcome = "later";
    }
    std::memset(buffer.data(), 'X', buffer.size());
    return outcome;
  }

  // A write whose request stops waiting before its run begins; returns once the run has ended.
  void LeaveRunning(HandOff* hand_off, int64_t offset, const std::string& bytes) {
    ArrivalGate gate;
    EXPECT_EQ(Write(hand_off, offset, bytes, 0, &gate), "later");
    gate.Open();
    pending_.WaitForNoReferences();
  }

  std::vector<std::string> written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }

  // Options whose runs go to `keyed_` by their devices, charged to `keyed_budget_`.
  HandOff::Options MakeKeyedOptions() {
    HandOff::Options options = MakeOptions();
    options.keyed = &keyed_;
    options.budget = &keyed_budget_;
    return options;
  }

  ThreadPoolExecutor pool_{"hand_off_test", 8};
  // One device's runs take at most half of the pool and of the budget.
  KeyedExecutor keyed_{[this] { return &pool_; }, 4};
  HandOffBudget budget_{4 * kMiB};
  HandOffBudget keyed_budget_{4 * kMiB, 2 * kMiB};
  ReferenceCount pending_;
  std::mutex mutex_;
  std::vector<std::string> written_;
};

// A stable write whose run outlives its request: the run reads a copy from then on, the write
// sent again joins it, and its outcome is kept with a digest, not the bytes, until a timer ends
// it with no later call.
TEST_F(HandOffTest, WriteSentAgainJoinsRunThatOutlivedItsRequest) {
  const OwnedHandOff owned(this, MakeOptions(/*keep_ms=*/200));
  HandOff& hand_off = owned.hand_off;
  ArrivalGate gate;
  const std::string bytes(kMiB, 'a');
  EXPECT_EQ(Write(&hand_off, 0, bytes, 100, &gate), "later");
  EXPECT_EQ(budget_.Charged(), kMiB);
  std::thread resend([&] { EXPECT_EQ(Write(&hand_off, 0, bytes, 2'000, &gate), "ok"); });
  gate.WaitForArrivals(1);
  gate.Open();
  resend.join();
  EXPECT_EQ(hand_off.RunsStarted(), 1);
  EXPECT_EQ(hand_off.CopiesMade(), 1);
  // The bytes the run read are the request's, not what its buffer held after it returned.
  ASSERT_EQ(written().size(), 1U);
  EXPECT_EQ(written()[0], bytes);
  EXPECT_EQ(budget_.Charged(), 0);

  // A run whose requests all left keeps its outcome for the write sent again, then a timer
  // forgets it.
  LeaveRunning(&hand_off, kMiB, bytes);
  EXPECT_EQ(budget_.Charged(), 0);
  EXPECT_EQ(hand_off.KeptOutcomes(), 1);
  EXPECT_EQ(Write(&hand_off, kMiB, bytes, 2'000, nullptr), "ok");
  EXPECT_EQ(hand_off.RunsStarted(), 2);
  // A write whose run ends while its request waits is read from the request's own buffer.
  EXPECT_EQ(Write(&hand_off, 4 * kMiB, bytes, 5'000, nullptr), "ok");
  EXPECT_EQ(hand_off.RunsStarted(), 3);
  EXPECT_EQ(hand_off.KeptOutcomes(), 0);
  LeaveRunning(&hand_off, 2 * kMiB, bytes);
  for (int i = 0; i < 1000 && hand_off.KeptOutcomes() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(hand_off.KeptOutcomes(), 0);
  EXPECT_EQ(Write(&hand_off, 2 * kMiB, bytes, 2'000, nullptr), "ok");
  EXPECT_EQ(hand_off.RunsStarted(), 5);
  // Only the requests that stopped waiting before their runs ended copied their bytes.
  EXPECT_EQ(hand_off.CopiesMade(), 3);
}

// Only the same write sent again, with nothing changed in between, takes a kept outcome.
TEST_F(HandOffTest, KeptOutcomeGoesWhenAnythingChangesTheRange) {
  struct Case {
    const char* what;
    std::function<void(HandOffTest*, HandOff*)> change;
    int64_t runs;
  };
  const std::string bytes(kMiB, 'a');
  const std::vector<Case> cases = {
      {"nothing", [](HandOffTest*, HandOff*) {}, 1},
      {"another write over the range",
       [](HandOffTest* test, HandOff* hand_off) {
         EXPECT_EQ(test->Write(hand_off, kMiB / 2, std::string(kMiB, 'b'), 2'000, nullptr), "ok");
       },
       3},
      {"the same range with other bytes",
       [](HandOffTest* test, HandOff* hand_off) {
         EXPECT_EQ(test->Write(hand_off, 0, std::string(kMiB, 'c'), 2'000, nullptr), "ok");
       },
       3},
      {"a truncate",
       [](HandOffTest*, HandOff* hand_off) { hand_off->OrderChangeOver(0, 1 << 30, InMs(2'000)); },
       2},
      {"a cache drop", [](HandOffTest*, HandOff* hand_off) { hand_off->ForgetOutcomes(); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OwnedHandOff owned(this, MakeOptions());
    HandOff& hand_off = owned.hand_off;
    LeaveRunning(&hand_off, 0, bytes);
    c.change(this, &hand_off);
    EXPECT_EQ(Write(&hand_off, 0, bytes, 2'000, nullptr), "ok");
    EXPECT_EQ(hand_off.RunsStarted(), c.runs);
    EXPECT_EQ(written().back(), bytes);
  }
}

// A write of other bytes over a run under way waits for it instead of taking its place, and a
// write that finds the budget full waits for room, within its deadline; a join is not charged.
TEST_F(HandOffTest, LaterWritesWaitForRunsOverTheirRangeAndForRoom) {
  const OwnedHandOff owned(this, MakeOptions());
  HandOff& hand_off = owned.hand_off;
  ArrivalGate gate;
  const std::string big(4 * kMiB, 'a');
  EXPECT_EQ(Write(&hand_off, 0, big, 100, &gate), "later");
  gate.WaitForArrivals(1);
  // Over the range, other bytes: after the run, not beside it.
  EXPECT_EQ(Write(&hand_off, kMiB, std::string(kMiB, 'b'), 100, nullptr), "later");
  // Elsewhere, past the budget: no run starts.
  EXPECT_EQ(Write(&hand_off, 8 * kMiB, std::string(kMiB, 'c'), 100, nullptr), "later");
  EXPECT_EQ(hand_off.RunsStarted(), 1);
  // The write sent again joins without room.
  std::thread resend([&] { EXPECT_EQ(Write(&hand_off, 0, big, 5'000, nullptr), "ok"); });
  std::thread waits_for_room(
      [&] { EXPECT_EQ(Write(&hand_off, 8 * kMiB, std::string(kMiB, 'c'), 5'000, nullptr), "ok"); });
  std::thread waits_for_run(
      [&] { EXPECT_EQ(Write(&hand_off, kMiB, std::string(kMiB, 'b'), 5'000, nullptr), "ok"); });
  // The run ends only once the write sent again has joined it: a run that ended with no caller
  // keeps its outcome, which the other bytes over its range then rightly forget, and the write
  // sent again would have to write anew.
  while (hand_off.CallersWaiting() < 1) std::this_thread::yield();
  gate.Open();
  resend.join();
  waits_for_room.join();
  waits_for_run.join();
  EXPECT_EQ(hand_off.RunsStarted(), 3);
  ASSERT_EQ(written().size(), 3U);
  EXPECT_EQ(written()[0], big);
}

// A run that ran out of its requester's deadline before it began did nothing: the call that
// joined it with a later deadline runs it anew. A run that ran out of another bound (the
// client's stop) fails its callers, and nothing runs again until the call is sent again.
TEST_F(HandOffTest, OnlyARunThatNeverBeganRunsAgain) {
  for (const bool begun : {false, true}) {
    SCOPED_TRACE(begun ? "out of another bound" : "out of its requester's deadline");
    const OwnedHandOff owned(this, MakeOptions());
    HandOff& hand_off = owned.hand_off;
    ArrivalGate gate;
    std::atomic<int32_t> runs{0};
    const auto call_gate = [&](int64_t ms, bool first) {
      HandOff::Call call;
      call.key = "gate";
      call.keep_outcome = false;
      const ScopedRequestDeadline bound(InMs(ms));
      const int64_t deadline_ms = CurrentRequestDeadlineMs();
      try {
        hand_off.RunForRequest(
            call, "HandOffTest::Gate",
            [&, first, deadline_ms](HandOff::Run*) {
              runs.fetch_add(1);
              if (!first) return;
              gate.Pass();
              // Waits to begin end at the requester's deadline; other time-outs at once.
              if (!begun) {
                while (!DeadlinePassed(deadline_ms)) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
              }
              ThrowRequestDeadlineExceeded("the turn of the test's gate");
            },
            deadline_ms);
        return std::string("ok");
      } catch (const RequestDeadlineExceededException&) {
        return std::string("later");
      }
    };
    std::string first_outcome;
    std::atomic<bool> first_done{false};
    std::thread first([&] {
      first_outcome = call_gate(begun ? 5'000 : 300, true);
      first_done = true;
    });
    gate.WaitForArrivals(1);
    std::string joined;
    std::thread second([&] { joined = call_gate(5'000, false); });
    // Until the second call has joined the run (the first may have stopped waiting by then).
    while (hand_off.CallersWaiting() < (first_done.load() ? 1 : 2)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    gate.Open();
    first.join();
    second.join();
    EXPECT_EQ(first_outcome, "later");
    EXPECT_EQ(joined, begun ? "later" : "ok");
    EXPECT_EQ(runs.load(), begun ? 1 : 2);
    EXPECT_EQ(hand_off.RunsStarted(), begun ? 1 : 2);
  }
}

// On a keyed pool the runs of one device hold at most their share of its threads and of the
// budget: while device 1's runs hang, a write past its share of the budget waits for room and a
// call past its share of the threads waits for its turn, each until its requester's deadline
// (the call's run then ends at once, as one that did not begin, without the device's turn),
// while the writes and calls of device 2 run and answer.
TEST_F(HandOffTest, TheRunsOfOneDeviceHoldOnlyTheirShareOfThePoolAndOfTheBudget) {
  const OwnedHandOff owned(this, MakeKeyedOptions());
  HandOff& hand_off = owned.hand_off;
  ArrivalGate held;
  const std::string mebibyte(kMiB, 'a');
  EXPECT_EQ(Write(&hand_off, 0, mebibyte, 100, &held, {1}), "later");
  EXPECT_EQ(Write(&hand_off, 2 * kMiB, mebibyte, 100, &held, {1, 3}), "later");
  held.WaitForArrivals(2);
  EXPECT_EQ(keyed_budget_.ChargedTo(1), 2 * kMiB);
  // Device 1's share of the budget is used up; the whole has room.
  EXPECT_EQ(Write(&hand_off, 4 * kMiB, mebibyte, 100, nullptr, {1}), "later");
  EXPECT_EQ(hand_off.RunsStarted(), 2);
  EXPECT_EQ(Write(&hand_off, 6 * kMiB, mebibyte, 5'000, nullptr, {2, 3}), "ok");

  std::atomic<int32_t> ran{0};
  const auto call = [&](std::vector<int64_t> keys, int64_t ms, ArrivalGate* gate) {
    HandOff::Call commit;
    commit.keep_outcome = false;
    commit.keys = std::move(keys);
    const ScopedRequestDeadline bound(InMs(ms));
    try {
      hand_off.RunForRequest(
          commit, "HandOffTest::Commit",
          [&, gate](HandOff::Run*) {
            if (gate != nullptr) gate->Pass();
            ran.fetch_add(1);
          },
          CurrentRequestDeadlineMs());
      return std::string("ok");
    } catch (const RequestDeadlineExceededException&) {
      return std::string("later");
    }
  };
  // Device 1's share of the threads: two more runs that hang.
  EXPECT_EQ(call({1}, 100, &held), "later");
  EXPECT_EQ(call({1}, 100, &held), "later");
  held.WaitForArrivals(4);
  // Past the share: it waits for its turn, and its run ends with its requester's deadline.
  EXPECT_EQ(call({1}, 100, nullptr), "later");
  EXPECT_EQ(keyed_.waiting(), 0);
  while (pending_.GetReferences() > 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(call({2}, 5'000, nullptr), "ok");
  EXPECT_EQ(ran.load(), 1);
  held.Open();
  pending_.WaitForNoReferences();
  // The call that did not begin never ran: only the four held and device 2's.
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(keyed_budget_.Charged(), 0);
  EXPECT_EQ(keyed_budget_.ChargedTo(1), 0);
}

// A thread that serves no request runs the work itself, after the runs over its range.
TEST_F(HandOffTest, WorkWithoutARequestRunsHereAfterTheRunsOverItsRange) {
  const OwnedHandOff owned(this, MakeOptions());
  HandOff& hand_off = owned.hand_off;
  ArrivalGate gate;
  const std::string bytes(kMiB, 'a');
  EXPECT_EQ(Write(&hand_off, 0, bytes, 100, &gate), "later");
  gate.WaitForArrivals(1);
  std::atomic<bool> ran{false};
  std::thread background([&] {
    HandOff::Call call;
    call.offset = 0;
    call.size = kMiB;
    hand_off.RunForRequest(
        call, "HandOffTest::Background", [&](HandOff::Run*) { ran = true; }, kNoDeadline);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ran.load());
  gate.Open();
  background.join();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(hand_off.RunsStarted(), 1);
}

}  // namespace
}  // namespace norvane
