/*
 * Pins down how RPC retry modes are converted and how the mode in force is chosen. The first tests
 * turn numbers, texts and schema values into modes and count the log lines of each fallback. The
 * later ones read the current mode on fresh threads, where a forced scope wins over the process
 * override, the override over the thread's own mode, and "forever" applies when nothing is set.
 * The override is shared by the whole process, so the fixture clears it after each test.
 */
#include "client/threads/rpc_mode.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/client/threads/threads_test_support.h"

namespace norvane {
namespace {

using ::testing::SizeIs;
using testing::LogMark;

TEST(RpcRetryModeTest, NamesOfEveryValue) {
  const struct {
    int32_t value;
    const char* name;
  } cases[] = {{0, "undefined"},   {1, "forever"}, {2, "forever-unless-full"},
               {3, "interactive"}, {4, "only-redirect"}, {5, "never"},
               {6, "maintenance"}, {7, "invalid"}, {-1, "invalid"}};
  for (const auto& c : cases) {
    EXPECT_EQ(RpcRetryModeToString(static_cast<RpcRetryMode>(c.value)), c.name) << c.value;
  }
}

TEST(RpcRetryModeTest, ParseTexts) {
  const struct {
    const char* text;
    RpcRetryMode mode;
  } cases[] = {{"interactive", kRpcRetryInteractive},
               {"forever-unless-full", kRpcRetryForeverUnlessFull},
               {"forever", kRpcRetryForever},
               {"never", kRpcRetryOnlyRedirect},
               {"undefined", kRpcRetryUndefined},
               {"maintenance", kRpcRetryMaintenance}};
  for (const auto& c : cases) {
    LogMark log;
    EXPECT_EQ(ParseRpcRetryMode(c.text), c.mode) << c.text;
    // "undefined" parses to the same mode that an unknown text falls back to, so only the missing
    // warning shows that it was recognised.
    EXPECT_THAT(log.LinesWith("Unknown RPC retry mode"), SizeIs(0)) << c.text;
  }
  // Only "never" selects 4, and no text selects 5.
  EXPECT_EQ(ParseRpcRetryMode("never"), 4);
  EXPECT_EQ(RpcRetryModeToString(ParseRpcRetryMode("never")), "only-redirect");
}

TEST(RpcRetryModeTest, UnknownTextsWarnAndGiveUndefined) {
  // Matching is exact: a capital letter or a trailing space makes a text unknown. "only-redirect"
  // is a name that RpcRetryModeToString gives but the parser does not accept, so names do not all
  // round-trip.
  for (const char* text : {"Forever", "only-redirect", "", "forever "}) {
    LogMark log;
    EXPECT_EQ(ParseRpcRetryMode(text), kRpcRetryUndefined) << text;
    EXPECT_THAT(log.LinesWith("[ W "), SizeIs(1)) << text;
    EXPECT_THAT(log.LinesWith(std::string("Unknown RPC retry mode ") + text +
                              ". Fallback to undefined."),
                SizeIs(1))
        << text;
  }
}

TEST(RpcRetryModeTest, FromSchemaValues) {
  EXPECT_EQ(RpcRetryModeFromProto(1), kRpcRetryForever);
  EXPECT_EQ(RpcRetryModeFromProto(2), kRpcRetryForeverUnlessFull);
  EXPECT_EQ(RpcRetryModeFromProto(3), kRpcRetryInteractive);
  EXPECT_EQ(RpcRetryModeFromProto(4), kRpcRetryOnlyRedirect);
  // Schema numbers are not mode numbers: schema 5 is maintenance, while the name table above has
  // "never" at 5 and "maintenance" at 6. A plain cast would pick the wrong mode.
  EXPECT_EQ(RpcRetryModeFromProto(5), kRpcRetryMaintenance);
  // Unknown schema values fall back to "forever", unlike unknown texts, which give undefined.
  for (int value : {0, 6, -3}) {
    LogMark log;
    EXPECT_EQ(RpcRetryModeFromProto(value), kRpcRetryForever) << value;
    EXPECT_THAT(log.LinesWith("Unknown RPC retry mode " + std::to_string(value) +
                              ". Fallback to default 'forever'."),
                SizeIs(1));
  }
}

// Each test runs its checks on a fresh thread, whose mode is unset, and removes the override.
class CurrentRpcRetryModeTest : public ::testing::Test {
 protected:
  void TearDown() override { SetProcessRpcRetryMode(kRpcRetryUndefined); }

  template <typename F>
  void OnFreshThread(F body) {
    std::thread thread(body);
    // Joining here lets the body's checks finish before TearDown clears the override.
    thread.join();
  }
};

TEST_F(CurrentRpcRetryModeTest, ForeverWhenNothingIsSet) {
  OnFreshThread([] { EXPECT_EQ(GetCurrentRpcRetryMode(), kRpcRetryForever); });
}

TEST_F(CurrentRpcRetryModeTest, ScopesNestAndRestore) {
  OnFreshThread([] {
    {
      ScopedRpcRetryMode interactive(kRpcRetryInteractive, false);
      EXPECT_EQ(GetCurrentRpcRetryMode(), kRpcRetryInteractive);
      {
        ScopedRpcRetryMode keep(kRpcRetryUndefined, false);  // 0 keeps the thread's mode
        EXPECT_EQ(GetCurrentRpcRetryMode(), kRpcRetryInteractive);
        ScopedRpcRetryMode never(kRpcRetryNever, false);
        EXPECT_EQ(GetCurrentRpcRetryMode(), kRpcRetryNever);
      }
      EXPECT_EQ(GetCurrentRpcRetryMode(), kRpcRetryInteractive);
    }
    EXPECT_EQ(GetCurrentRpcRetryMode(), kRpcRetryForever);
    // Set without a scope, so nothing restores it; the mode ends with this thread.
    SetThreadRpcRetryMode(kRpcRetryMaintenance);
    EXPECT_EQ(GetCurrentRpcRetryMode(), kRpcRetryMaintenance);
  });
}

TEST_F(CurrentRpcRetryModeTest, ProcessOverrideBeatsOrdinaryScopesButNotForcedOnes) {
  SetProcessRpcRetryMode(kRpcRetryForeverUnlessFull);
  OnFreshThread([] {
    EXPECT_EQ(GetCurrentRpcRetryMode(), 2);
    {
      ScopedRpcRetryMode ordinary(kRpcRetryInteractive, false);
      EXPECT_EQ(GetCurrentRpcRetryMode(), 2);
      {
        // The override is 2 and this scope asks for 3: forcing makes 3 win, and 2 shows again once
        // the scope ends.
        ScopedRpcRetryMode forced(kRpcRetryInteractive, true);
        EXPECT_EQ(GetCurrentRpcRetryMode(), 3);
      }
      EXPECT_EQ(GetCurrentRpcRetryMode(), 2);
    }
    EXPECT_EQ(GetCurrentRpcRetryMode(), 2);
  });
}

TEST_F(CurrentRpcRetryModeTest, ForcedScopeWithoutModeGivesUndefined) {
  SetProcessRpcRetryMode(kRpcRetryForeverUnlessFull);
  OnFreshThread([] {
    // Forcing applies even to undefined: the result is neither the override 2 nor the "forever"
    // default, whereas an unforced undefined scope changes nothing.
    ScopedRpcRetryMode forced(kRpcRetryUndefined, true);
    EXPECT_EQ(GetCurrentRpcRetryMode(), kRpcRetryUndefined);
  });
}

}  // namespace
}  // namespace norvane
