/*
 * Checks how reads, writes and syncs on one open file are turned into access patterns, prefetch
 * operations and a JSON view. Tests adjust a default configuration, build a single stream or a
 * whole detector from it, feed it operations, and then check the returned pattern and prefetch
 * range or the exported JSON. A read also hands over a future for its latency, and prefetching
 * depends on such a latency having arrived. Time stands still unless a test moves the fake clock,
 * so intervals, ages and expiry are exact.
 */
#include "client/readahead/pattern_detector_ng.h"

#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/base/clock.h"
#include "client/oft/open_file_info.h"
#include "client/oft/open_file_table_status_page.h"
#include "client/readahead/sequential_stream.h"

namespace norvane {
namespace {

constexpr int64_t kMiB = 1048576;

// A read-latency future that is ready at once.
std::future<int64_t> Latency(int64_t ns) {
  std::promise<int64_t> promise;
  promise.set_value(ns);
  // The promise dies on return, but its value is already stored in the state it shares with the
  // future, so the caller can still read it.
  return promise.get_future();
}

// Gives each test a fake clock starting at 1000000 ms and a fresh default configuration. Tests
// change config_ before they build the stream or detector that is to use it.
class StreamDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFakeClock();
    SetTimeMs(1000000);
    config_ = GetDefaultPatternDetectorNgConfig();
  }
  // The clock switch is not part of the fixture object, so it has to be undone here or later tests
  // would run on the frozen time.
  void TearDown() override { UseRealClock(); }
  // Keeps now_ms_ equal to the fake clock. AdvanceMs adds to now_ms_, so setting the clock
  // directly would make the next advance start from a stale time.
  void SetTimeMs(int64_t ms) {
    now_ms_ = ms;
    SetFakeTimeMs(ms);
  }
  void AdvanceMs(int64_t ms) { SetTimeMs(now_ms_ + ms); }

  PatternDetectorNgConfig config_;
  int64_t now_ms_ = 0;
};

// The window is measured from the last byte of the current range, 10000000 + 4096 - 1 = 10004095,
// and both of its ends are inclusive. Upwards it reaches 10004095 + 1048576 = 11052671, so a range
// starting there overlaps and one starting a byte later does not. Downwards it reaches 8955519,
// which must be at or before the other range's last byte.
TEST_F(StreamDetectorTest, WindowOverlapAndExpiryEdges) {
  config_.read_stream.window_size = 1048576;
  config_.read_stream.drop_stream_after = std::chrono::milliseconds(1000);
  SequentialStream stream(config_.read_stream);
  stream.Reset(Range(10000000, 4096));
  EXPECT_EQ(stream.tracker().current_position(), 10004095);
  EXPECT_TRUE(stream.OverlapsWindow(Range(11052671, 4096)));
  EXPECT_FALSE(stream.OverlapsWindow(Range(11052672, 4096)));
  EXPECT_FALSE(stream.OverlapsWindow(Range(8955519 - 4096, 4096)));
  EXPECT_TRUE(stream.OverlapsWindow(Range(8955520 - 4096, 4096)));

  stream.RecordAccess(Range(10000000, 4096));
  // Access times are in nanoseconds while the limit is configured as 1000 ms. A stream exactly
  // 1000000000 ns old is still alive; one nanosecond more expires it.
  const int64_t last = stream.GetLastAccessTime();
  EXPECT_FALSE(stream.IsExpired(last + 1000000000));
  EXPECT_TRUE(stream.IsExpired(last + 1000000001));
}

TEST_F(StreamDetectorTest, InitialPatternAtOnceButNoPrefetchBeforeALatency) {
  config_.read_stream.range_to_initial_pattern = {{0, 1024 * kMiB, AccessPattern::Sequential}};
  PatternDetectorNg detector(config_);
  detector.SetFileSize(100 * kMiB);
  std::promise<int64_t> pending;
  // The value is set only after this call returns, so a detector that waited for the latency would
  // hang here. The configured pattern needs no latency and is reported straight away.
  auto first = detector.RecordReadOperation(1, Range(0, 65536), pending.get_future());
  EXPECT_EQ(first.access_pattern, AccessPattern::Sequential);
  EXPECT_FALSE(first.prefetch.HasSubOperation());
  pending.set_value(1000000);

  // The next check, one high-frequency interval later, knows a latency and a rate.
  AdvanceMs(100);
  auto second = detector.RecordReadOperation(1, Range(65536, 65536), Latency(1000000));
  // The range starts at 131071, the last byte already read, not at the byte after it. Its length
  // is 131072 / 2 = 65536.
  ASSERT_TRUE(second.prefetch.HasSubOperation());
  // Capped by half of the 128 KiB read so far.
  EXPECT_EQ(second.prefetch.GetAbsoluteRange(), Range(131071, 65536));
  // No further check within the interval.
  auto third = detector.RecordReadOperation(1, Range(131072, 65536), Latency(1000000));
  EXPECT_FALSE(third.prefetch.HasSubOperation());
  // Nothing new while the last operation has a piece not yet issued.
  AdvanceMs(20);
  auto fourth = detector.RecordReadOperation(1, Range(196608, 65536), Latency(1000000));
  EXPECT_FALSE(fourth.prefetch.HasSubOperation());
  // Once it is issued and done, the next check goes on from its end, bounded by the file size.
  second.prefetch.SetQueued();
  second.prefetch.SetSent();
  second.prefetch.SetDone();
  detector.SetFileSize(300000);
  AdvanceMs(20);
  auto fifth = detector.RecordReadOperation(1, Range(262144, 16384), Latency(1000000));
  // The earlier prefetch ended at 131071 + 65536 = 196607, which the reads have passed by now. The
  // new one therefore starts at the last byte read, 262144 + 16384 - 1 = 278527. Half of the
  // 278528 bytes read would allow 139264, but the file size leaves only 21473.
  ASSERT_TRUE(fifth.prefetch.HasSubOperation());
  EXPECT_EQ(fifth.prefetch.GetAbsoluteRange(), Range(278527, 300000 - 278527));
}

// A size below 0 is no size: the detector keeps the last one it knew and bounds its prefetches
// by it, whatever the file layer hands it.
TEST_F(StreamDetectorTest, ANegativeSizeLeavesTheLastKnownSizeInPlace) {
  config_.read_stream.range_to_initial_pattern = {{0, 1024 * kMiB, AccessPattern::Sequential}};
  PatternDetectorNg detector(config_);
  detector.SetFileSize(150000);
  std::promise<int64_t> pending;
  detector.RecordReadOperation(1, Range(0, 65536), pending.get_future());
  pending.set_value(1000000);
  for (const int64_t size : {std::numeric_limits<int64_t>::min(), int64_t{-5}, int64_t{-1}}) {
    detector.SetFileSize(size);
  }
  AdvanceMs(100);
  auto second = detector.RecordReadOperation(1, Range(65536, 65536), Latency(1000000));
  // The half-of-read cap alone would give 65536 bytes. The kept size of 150000 cuts that to 18929,
  // which shows that none of the negative values replaced it.
  ASSERT_TRUE(second.prefetch.HasSubOperation());
  EXPECT_EQ(second.prefetch.GetAbsoluteRange(), Range(131071, 150000 - 131071));
}

TEST_F(StreamDetectorTest, RulesMatchStrictly) {
  config_.read_stream.pattern_detection_rules.region_sizes = {4194304};
  using K32 = RuleComparator<int32_t>::Kind;
  using K64 = RuleComparator<int64_t>::Kind;
  // Eight contiguous 1 MiB reads give a sequential share of 100 percent. That is greater than 90,
  // so the first rule matches, but not greater than 100, so the second never can. With no matching
  // rule the stream reports Random and a null rule.
  for (int32_t percent : {90, 100}) {
    SCOPED_TRACE(percent);
    config_.read_stream.pattern_detection_rules.rules = {
        {"last_4M_sequential", 0, percent, RuleComparator<int32_t>(K32::kGreater), 4194304,
         RuleComparator<int64_t>(K64::kGreater), AccessPattern::Sequential}};
    SequentialStream stream(config_.read_stream);
    stream.Reset(Range(0, 0));
    for (int64_t offset = 0; offset < 8 * kMiB; offset += kMiB) {
      stream.RecordAccess(Range(offset, kMiB));
    }
    if (percent == 90) {
      EXPECT_EQ(stream.GetAccessPattern(), AccessPattern::Sequential);
      ASSERT_NE(stream.matched_rule(), nullptr);
      EXPECT_EQ(stream.analysis_percent(), 100);
      EXPECT_EQ(stream.ToJson()["analysis"]["matched_rule"]["name"], "last_4M_sequential");
    } else {
      EXPECT_EQ(stream.GetAccessPattern(), AccessPattern::Random);
      EXPECT_EQ(stream.matched_rule(), nullptr);
    }
  }
}

// Reset only places the stream. The range given to it does not count as an access, so one read of
// the same 4096 bytes leaves tracked_bytes at 4096 and not 8192.
TEST_F(StreamDetectorTest, StreamJsonIsNullUntilAccessed) {
  SequentialStream stream(config_.read_stream);
  stream.Reset(Range(4096, 4096));
  EXPECT_TRUE(stream.ToJson().is_null());
  stream.RecordAccess(Range(4096, 4096));
  const nlohmann::json json = stream.ToJson();
  EXPECT_EQ(json["start_offset"], 4096);
  EXPECT_EQ(json["tracked_bytes"], 4096);
  EXPECT_FALSE(json.contains("prefetch_horizon"));
}

TEST_F(StreamDetectorTest, EvictionPrefersExpiredThenHigherScoreThenOlder) {
  config_.max_streams_per_user = 2;
  config_.read_stream.window_size = 4096;
  config_.read_stream.range_to_initial_pattern = {
      {0, kMiB, AccessPattern::Random}, {100 * kMiB, kMiB, AccessPattern::Sequential}};
  PatternDetectorNg detector(config_);
  detector.SetFileSize(1024 * kMiB);
  // Lists the start offsets of user 7's read streams in the order the JSON holds them. A new
  // stream shows up in the place of the one it evicted, so the expected vectors check position as
  // well as membership.
  auto starts = [&detector] {
    std::vector<int64_t> result;
    const nlohmann::json json = detector.ToJson();
    for (const auto& s : json["streams"]["read"]["7"]) {
      result.push_back(s["start_offset"]);
    }
    return result;
  };
  SetTimeMs(1000005);
  detector.RecordReadOperation(7, Range(0, 4096), Latency(1));
  SetTimeMs(1000010);
  detector.RecordReadOperation(7, Range(100 * kMiB, 4096), Latency(1));
  SetTimeMs(1000040);
  // Random, last access 40; Sequential, last access 10: the older Sequential stream goes.
  EXPECT_EQ(detector.RecordReadOperation(7, Range(4096, 4096), Latency(1)).access_pattern,
            AccessPattern::Random);
  // Both places are taken, so this distant read must evict. The stream at 100 MiB was last read 40
  // ms ago and the one at 0 only 10 ms ago.
  SetTimeMs(1000050);
  detector.RecordReadOperation(7, Range(500 * kMiB, 4096), Latency(1));
  EXPECT_EQ(starts(), (std::vector<int64_t>{0, 500 * kMiB}));

  // An expired stream goes before any other, here the more recent Random one at 0.
  SetTimeMs(1000050 + 10001);
  // This read continues the stream at 500 MiB and refreshes it, so its start offset stays the
  // same. The stream at 0, last read 10011 ms ago, is then the one that makes room for 700 MiB.
  detector.RecordReadOperation(7, Range(500 * kMiB + 4096, 4096), Latency(1));
  detector.RecordReadOperation(7, Range(700 * kMiB, 4096), Latency(1));
  EXPECT_EQ(starts(), (std::vector<int64_t>{700 * kMiB, 500 * kMiB}));
}

// With separate ids, forgetting handle a removes its read stream and its write stream, leaving
// only b's read stream. With ids ignored, both handles share one entry, and forgetting a must
// leave it alone because b may still be using it.
TEST_F(StreamDetectorTest, HandlesHaveTheirOwnStreamsUnlessIgnored) {
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore);
    config_.ignore_artificial_user_id = ignore;
    PatternDetectorNg detector(config_);
    detector.SetFileSize(kMiB);
    int handle_a = 0;
    int handle_b = 0;
    const uint64_t a = PatternDetectorNg::ArtificialUserId(&handle_a);
    const uint64_t b = PatternDetectorNg::ArtificialUserId(&handle_b);
    detector.RecordReadOperation(a, Range(0, 4096), Latency(1));
    detector.RecordReadOperation(b, Range(0, 4096), Latency(1));
    detector.RecordWriteOperation(a, Range(0, 4096), false);
    nlohmann::json json = detector.ToJson();
    EXPECT_EQ(json["streams"]["read"].size(), ignore ? 1u : 2u);
    detector.ForgetFileHandle(&handle_a);
    json = detector.ToJson();
    EXPECT_EQ(json["streams"]["read"].size(), 1u);
    EXPECT_EQ(json["streams"].contains("write"), ignore);
  }
}

// The read at 50 MiB lies far outside the 4096-byte window. With no second place available, the
// only stream starts over there.
TEST_F(StreamDetectorTest, OneStreamPerUserIsResetForEveryDistantRead) {
  config_.max_streams_per_user = 1;
  config_.read_stream.window_size = 4096;
  PatternDetectorNg detector(config_);
  detector.SetFileSize(1024 * kMiB);
  detector.RecordReadOperation(1, Range(0, 4096), Latency(1));
  detector.RecordReadOperation(1, Range(50 * kMiB, 4096), Latency(1));
  const nlohmann::json streams = detector.ToJson()["streams"]["read"]["1"];
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["start_offset"], 50 * kMiB);
}

// The result is 0 below ten recorded operations, 1 when the sync share is under the threshold and
// 2 when it is above. Each sync counts for two items: five syncs in ten operations give 2 * 5 / 10
// = 100 percent, and one in ten gives 20.
TEST_F(StreamDetectorTest, WriteSyncInterleavePattern) {
  config_.write_sync_interleave_history_items = 20;
  config_.write_sync_interleave_nr_items_undecided = 10;
  config_.write_sync_interleave_threshold_percent = 50;
  struct Case {
    const char* name;
    std::string ops;
    int32_t pattern;
    int64_t percent;
  };
  const std::vector<Case> cases = {
      {"nine operations", "wwwwwwwww", 0, 0},
      {"ten writes", "wwwwwwwwww", 1, 0},
      {"alternating", "wswswswsws", 2, 100},
      {"one sync among nine writes", "wwwwswwwww", 1, 20},
      {"direct writes count", "dddddddddd", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatternDetectorNg detector(config_);
    EXPECT_TRUE(detector.ToJson().is_null());
    for (char op : c.ops) {
      if (op == 's') {
        detector.RecordSyncOperation();
      } else {
        // A direct write enters the write/sync history but opens no stream, so a detector that saw
        // nothing else exports no "streams" key.
        const AccessPattern pattern = detector.RecordWriteOperation(1, Range(0, 4096), op == 'd');
        if (op == 'd') EXPECT_EQ(pattern, AccessPattern::Random);
      }
    }
    EXPECT_EQ(detector.GetWriteSyncInterleavePattern(), c.pattern);
    const nlohmann::json json = detector.ToJson();
    EXPECT_EQ(json["write_sync_percent"], c.percent);
    if (c.ops[0] == 'd') EXPECT_FALSE(json.contains("streams"));
  }
}

TEST_F(StreamDetectorTest, PreopenPrefetchIsAdoptedByTheFirstReadOnly) {
  PatternDetectorNg detector(config_);
  detector.SetFileSize(kMiB);
  auto first = std::make_shared<PrefetchOperation>(Range(0, kMiB));
  std::weak_ptr<PrefetchOperation> first_weak = first;
  // Moving the pointer in leaves the detector as the sole owner, so the weak pointer shows exactly
  // when it lets go. Setting a second operation releases the first.
  detector.SetPreopenPrefetch(std::move(first));
  auto second = std::make_shared<PrefetchOperation>(Range(0, kMiB));
  std::weak_ptr<PrefetchOperation> second_weak = second;
  detector.SetPreopenPrefetch(std::move(second));
  EXPECT_TRUE(first_weak.expired());
  detector.RecordReadOperation(1, Range(0, 4096), Latency(1));
  EXPECT_FALSE(second_weak.expired());
  // Closing the handle drops its streams with the adopted operation.
  detector.ForgetFileHandle(reinterpret_cast<const void*>(uintptr_t{1}));
  EXPECT_TRUE(second_weak.expired());
}

// The four scores are distinct, so two streams can tie on score only when they have the same
// pattern.
TEST_F(StreamDetectorTest, EvictScores) {
  EXPECT_EQ(AccessPatternToEvictScore(AccessPattern::Undecided), 2);
  EXPECT_EQ(AccessPatternToEvictScore(AccessPattern::Random), 3);
  EXPECT_EQ(AccessPatternToEvictScore(AccessPattern::ExpectingSequential), 1);
  EXPECT_EQ(AccessPatternToEvictScore(AccessPattern::Sequential), 0);
}

// The open-file table's page renders the detector's own state: its streams per handle, their
// patterns and ranges, and the write/sync history.
TEST_F(StreamDetectorTest, TheOpenFileTablePageShowsTheDetectorsStreams) {
  auto detector = std::make_shared<PatternDetectorNg>(config_);
  detector->SetFileSize(100 * kMiB);
  detector->RecordReadOperation(7, Range(0, 65536), Latency(1000));
  AdvanceMs(100);
  detector->RecordReadOperation(7, Range(65536, 65536), Latency(1000));
  detector->RecordWriteOperation(9, Range(0, 4096), false);
  detector->RecordSyncOperation();
  OpenFileTableStatusPage table("/mnt");
  std::shared_ptr<OpenFileInfo> record = table.RegisterOpenFile("vol:1", 0, nullptr, false);
  record->SetPatternDetector(detector);
  // The last operations came right before this step, which makes the page's age exactly 1.50s. The
  // two adjoining 64 KiB reads form the tracked 128 KiB.
  AdvanceMs(1500);

  const std::string html = table.GenerateStatusPage("");
  EXPECT_THAT(html, ::testing::HasSubstr("Writes followed by sync: "));
  EXPECT_THAT(html, ::testing::HasSubstr("<tr><td>fh 7 (read):</td><td>s1:</td><td>Last "
                                         "Activity:</td><td>1.50s  ago</td></tr>"));
  EXPECT_THAT(html, ::testing::HasSubstr("<td>Tracked Range:</td><td>0.00 bytes - 128.00 KiB "));
  EXPECT_THAT(html, ::testing::HasSubstr("<tr><td>fh 9 (write):</td>"));
  EXPECT_THAT(html, ::testing::Not(::testing::HasSubstr("unavailable")));
  const nlohmann::json exported =
      nlohmann::json::parse(table.GenerateJson("/json"))["files"][0]["access"]["pattern"];
  // The clock is frozen between the page's export and this call, so the two documents cannot
  // differ through elapsed time.
  EXPECT_EQ(exported, detector->ToJson());
  record->Close();
}

}  // namespace
}  // namespace norvane
