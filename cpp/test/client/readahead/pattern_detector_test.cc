#include "client/readahead/pattern_detector.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/metrics/metric-inl.h"
#include "client/oft/open_file_info.h"
#include "client/oft/open_file_table_status_page.h"
#include "client/readahead/readahead_constants.h"
#include "client/readahead/sequential_window.h"

namespace norvane {
namespace {

constexpr int64_t kObject = 1048576;

// Records every prefetch the detector asks for and answers with the whole range (or 0 while
// `refuse` is set).
struct PrefetchSpy {
  std::vector<Range> ranges;
  bool refuse = false;
  PatternDetector::PrefetchRangeCallback Callback() {
    return [this](const Range& range) -> int64_t {
      ranges.push_back(range);
      return refuse ? 0 : range.size();
    };
  }
  std::vector<int64_t> Objects() const {
    std::vector<int64_t> objects;
    for (const Range& r : ranges) objects.push_back(r.Begin() / kObject);
    return objects;
  }
};

class PatternDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFakeClock();
    SetFakeTimeS(1000);
  }
  void TearDown() override { UseRealClock(); }

  std::unique_ptr<PatternDetector> MakeDetector() {
    auto detector = std::make_unique<PatternDetector>(3, spy_.Callback());
    detector->SetObjectSize(kObject);
    return detector;
  }

  PrefetchSpy spy_;
};

TEST_F(PatternDetectorTest, WholeObjectReadsBecomeSequentialAndPrefetchTwoAhead) {
  auto detector = MakeDetector();
  const int64_t sequential_before = clientFilePrefetcherDetectedPatterns.Get(3);
  const int64_t two_ahead_before = clientCachePrefetchNoObjectsAhead.GetBucketCount(
      clientCachePrefetchNoObjectsAhead.BucketOf(2));
  const std::vector<AccessPattern> expected = {AccessPattern::Undecided, AccessPattern::Undecided,
                                               AccessPattern::Sequential,
                                               AccessPattern::Sequential};
  const std::vector<std::vector<int64_t>> prefetched_after = {{}, {}, {3, 4}, {3, 4, 5}};
  for (int64_t o = 0; o < 4; ++o) {
    EXPECT_EQ(detector->RecordRead(o * kObject, kObject), expected[o]) << "object " << o;
    EXPECT_EQ(spy_.Objects(), prefetched_after[o]) << "object " << o;
  }
  EXPECT_EQ(detector->GetWindowBounds()[0], std::make_pair(int64_t{1}, int64_t{5}));
  EXPECT_EQ(detector->GetWindowHorizons()[0], 2);
  EXPECT_EQ(clientFilePrefetcherDetectedPatterns.Get(3), sequential_before + 2);
  // Objects 3 and 4 (one and two ahead of the third read) and 5 (two ahead of the fourth) fall
  // into the lowest bucket, below 3.
  EXPECT_EQ(clientCachePrefetchNoObjectsAhead.GetBucketCount(
                clientCachePrefetchNoObjectsAhead.BucketOf(2)),
            two_ahead_before + 3);
}

// A reader whose requests span several objects (an NFS READ of 1 MiB over 128 KiB objects) has
// its next request's objects prefetched: a sequential window prefetches at least one request's
// worth of objects beyond each read. With the horizon of two alone, every read but the first
// would wait for most of its own objects.
TEST_F(PatternDetectorTest, ReadsOfSeveralObjectsPrefetchAWholeReadAhead) {
  auto detector = MakeDetector();
  EXPECT_EQ(detector->RecordRead(0, 4 * kObject), AccessPattern::Sequential);
  EXPECT_EQ(spy_.Objects(), (std::vector<int64_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(detector->RecordRead(4 * kObject, 4 * kObject), AccessPattern::Sequential);
  EXPECT_EQ(spy_.Objects(), (std::vector<int64_t>{3, 4, 5, 6, 7, 8, 9, 10, 11}));
  // The horizon itself still follows its own adaption.
  EXPECT_EQ(detector->GetWindowHorizons()[0], 2);
  // A read within one object prefetches by the horizon alone.
  EXPECT_EQ(detector->RecordRead(8 * kObject, kObject), AccessPattern::Sequential);
  EXPECT_EQ(spy_.Objects().back(), 11);
}

TEST_F(PatternDetectorTest, ReadsOfAThirdOfEachObjectStayRandom) {
  auto detector = MakeDetector();
  AccessPattern last = AccessPattern::Undecided;
  for (int64_t o = 0; o < 6; ++o) last = detector->RecordRead(o * kObject, kObject / 3);
  EXPECT_EQ(last, AccessPattern::Random);
  EXPECT_TRUE(spy_.ranges.empty());
}

TEST_F(PatternDetectorTest, ReadPiecesZeroLengthAndShift) {
  auto detector = MakeDetector();
  // On a boundary a read of length 0 touches no object.
  EXPECT_EQ(detector->RecordRead(kObject, 0), AccessPattern::Undecided);
  // Three objects: partial, whole, partial; the last piece's pattern is the result, and the
  // read's three objects are prefetched beyond its last one.
  EXPECT_EQ(detector->RecordRead(kObject / 2, 2 * kObject), AccessPattern::Sequential);
  EXPECT_EQ(spy_.Objects(), (std::vector<int64_t>{3, 4, 5}));

  PrefetchSpy shifted;
  PatternDetector with_shift(3, shifted.Callback());
  with_shift.SetObjectSize(kObject);
  with_shift.SetAlignmentShift(4096);
  for (int64_t o = 0; o < 3; ++o) with_shift.RecordRead(o * kObject - (o > 0 ? 4096 : 0), kObject);
  ASSERT_FALSE(shifted.ranges.empty());
  EXPECT_EQ(shifted.ranges[0], Range(3 * kObject - 4096, kObject));
}

TEST_F(PatternDetectorTest, RangesAtTheLargestOffsetsAreRecordedWithoutOverflow) {
  auto detector = MakeDetector();
  const int64_t largest = std::numeric_limits<int64_t>::max();
  // The last object of the offset range ends beyond the largest offset.
  detector->RecordRead(largest - 10, 10);
  detector->RecordWrite(largest - 10, 10, false);
  // A shifted range that would pass the largest offset is not numbered at all.
  detector->SetAlignmentShift(4096);
  EXPECT_EQ(detector->RecordRead(largest - 10, 10), AccessPattern::Undecided);
  EXPECT_TRUE(spy_.ranges.empty());
}

TEST_F(PatternDetectorTest, WindowStatesReachTheOpenFileEntryAndTheObserver) {
  OpenFileTableStatusPage table;
  auto info = std::make_shared<OpenFileInfo>(&table, "f", "vol:1", nullptr, steady_ms_t(1000));
  std::vector<std::pair<int, AccessPattern>> seen;
  PatternDetector detector(3, 1000, 150, spy_.Callback(),
                           [&seen](int window, AccessPattern pattern, int) {
                             seen.emplace_back(window, pattern);
                           });
  EXPECT_EQ(seen.size(), 3u);  // every window reports itself when it is built
  detector.SetOpenFileInfo(info);
  detector.SetObjectSize(kObject);
  for (int64_t o = 0; o < 3; ++o) detector.RecordRead(o * kObject, kObject);
  EXPECT_EQ(seen.back(), std::make_pair(0, AccessPattern::Sequential));
  ASSERT_FALSE(info->GetAccessPatterns().empty());
  EXPECT_EQ(info->GetAccessPatterns()[0], AccessPattern::Sequential);
  EXPECT_EQ(info->GetPrefetchHorizons()[0], 2);
  info->Close();
}

TEST_F(PatternDetectorTest, NamesWindowsAfterTheDetector) {
  auto detector = MakeDetector();
  detector->SetName("f");
  EXPECT_EQ(detector->GetWindowNames(), (std::vector<std::string>{"f[0]", "f[1]", "f[2]"}));
}

TEST_F(PatternDetectorTest, WriteSyncInterleavePattern) {
  struct Case {
    const char* name;
    std::vector<char> ops;  // 'w' write, 's' sync
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {"three writes", {'w', 'w', 'w'}, 0},
      {"four writes", {'w', 'w', 'w', 'w'}, 1},
      {"alternating", {'w', 's', 'w', 's', 'w', 's', 'w', 's'}, 2},
      {"a sync among eight writes", {'w', 'w', 'w', 'w', 's', 'w', 'w', 'w', 'w'}, 1},
  };
  for (const Case& c : cases) {
    auto detector = MakeDetector();
    for (char op : c.ops) {
      if (op == 'w') {
        detector->RecordWrite(0, 4096, false);
      } else {
        detector->RecordSync();
      }
    }
    EXPECT_EQ(detector->GetWriteSyncInterleavePattern(), c.expected) << c.name;
  }
}

TEST_F(PatternDetectorTest, DirectWriteIsRandomAndLeavesTheWindowsAlone) {
  auto detector = MakeDetector();
  EXPECT_EQ(detector->RecordWrite(0, kObject, true), AccessPattern::Random);
  EXPECT_EQ(detector->GetWindowBounds()[0].first, -1);
  for (int i = 0; i < 3; ++i) detector->RecordWrite(0, kObject, true);
  EXPECT_EQ(detector->GetWriteSyncInterleavePattern(), 1);
}

TEST_F(PatternDetectorTest, WritesStopPrefetchingAfterTheSwitch) {
  auto detector = MakeDetector();
  for (int64_t o = 0; o < 3; ++o) detector->RecordRead(o * kObject, kObject);
  const size_t after_reads = spy_.ranges.size();
  // The first write only switches; the window still prefetches while it is recorded.
  detector->RecordWrite(3 * kObject, kObject, false);
  EXPECT_GT(spy_.ranges.size(), after_reads);
  const size_t after_first_write = spy_.ranges.size();
  detector->RecordWrite(4 * kObject, kObject, false);
  detector->RecordWrite(5 * kObject, kObject, false);
  EXPECT_EQ(spy_.ranges.size(), after_first_write);
}

TEST_F(PatternDetectorTest, FileSizeBoundsPrefetching) {
  auto detector = MakeDetector();
  detector->SetFileSize(4 * kObject);  // object 4 starts at the end: still prefetched
  for (int64_t o = 0; o < 4; ++o) detector->RecordRead(o * kObject, kObject);
  EXPECT_EQ(spy_.Objects(), (std::vector<int64_t>{3, 4}));
}

TEST_F(PatternDetectorTest, PrefetchOnPreopenIssuesAtMostTheFilesObjects) {
  auto detector = MakeDetector();
  detector->SetFileSize(2 * kObject + kObject / 2);
  int done = 0;
  detector->PrefetchOnPreopen(10, [&done] { ++done; });
  EXPECT_EQ(spy_.Objects(), (std::vector<int64_t>{0, 1, 2}));
  detector->PrefetchFinished(0);
  detector->PrefetchFinished(kObject);
  EXPECT_EQ(done, 0);
  detector->PrefetchFinished(2 * kObject);
  EXPECT_EQ(done, 1);
  detector->PrefetchFinished(3 * kObject);
  EXPECT_EQ(done, 1);
}

// A pre-open whose prefetches all were refused (its objects are held already, or there is
// nothing to fetch) has ended: it says so at once, and later completions do not say it again.
TEST_F(PatternDetectorTest, PrefetchOnPreopenWithNothingStartedIsDoneAtOnce) {
  auto detector = MakeDetector();
  detector->SetFileSize(2 * kObject);
  spy_.refuse = true;
  int done = 0;
  detector->PrefetchOnPreopen(10, [&done] { ++done; });
  EXPECT_EQ(done, 1);
  detector->PrefetchFinished(0);
  EXPECT_EQ(done, 1);
}

TEST_F(PatternDetectorTest, ARefusedPrefetchStepsOnAndIsNotTracked) {
  auto detector = MakeDetector();
  spy_.refuse = true;
  for (int64_t o = 0; o < 4; ++o) detector->RecordRead(o * kObject, kObject);
  // Each object is asked for once; nothing is retried.
  EXPECT_EQ(spy_.Objects(), (std::vector<int64_t>{3, 4, 5}));
}

// Object caches report evictions with their own mutex held, and a prefetch started from inside
// the callback may evict: the report never waits for the detector mutex (held here by the calling
// thread) and reaches the windows when the detector is next used.
TEST_F(PatternDetectorTest, EvictionReportedInsideThePrefetchCallbackReachesTheWindowsLater) {
  PatternDetector* raw = nullptr;
  int evictions_reported = 0;
  auto detector = std::make_unique<PatternDetector>(3, [&](const Range& range) -> int64_t {
    if (evictions_reported++ == 0) raw->PrefetchedObjectEvicted(4 * kObject);
    return range.size();
  });
  raw = detector.get();
  detector->SetObjectSize(kObject);
  const int64_t evicted_before = clientFilePrefetchedObjectsEvicted.Get();
  for (int64_t o = 0; o < 3; ++o) detector->RecordRead(o * kObject, kObject);
  EXPECT_EQ(evictions_reported, 2);
  detector->GetWindowBounds();
  EXPECT_EQ(clientFilePrefetchedObjectsEvicted.Get(), evicted_before + 1);
  // Told once only.
  detector->GetWindowHorizons();
  EXPECT_EQ(clientFilePrefetchedObjectsEvicted.Get(), evicted_before + 1);
}

TEST_F(PatternDetectorTest, IdleWindowExpiresOnItsNextAccess) {
  auto detector = MakeDetector();
  for (int64_t o = 0; o < 3; ++o) detector->RecordRead(o * kObject, kObject);
  SetFakeTimeMs(1000 * 1000 + 10001);
  // Window 0 expires when offered the access; the next, inactive window takes it, fresh.
  EXPECT_EQ(detector->RecordRead(3 * kObject, kObject), AccessPattern::Undecided);
  EXPECT_EQ(detector->GetWindowBounds()[0].first, -1);
  EXPECT_EQ(detector->GetWindowBounds()[1], std::make_pair(int64_t{3}, int64_t{7}));
}

TEST_F(PatternDetectorTest, AllWindowsBusyRestartsTheLowestQualityWindow) {
  auto detector = MakeDetector();
  // Three streams far apart occupy the three windows.
  for (int64_t base : {0, 100, 200}) detector->RecordRead(base * kObject, kObject);
  detector->RecordRead(100 * kObject + 1, kObject / 2);  // window 1 gains bytes
  detector->RecordRead(200 * kObject + 1, kObject / 2);  // window 2 gains bytes
  // A fourth stream replaces window 0, which saw the smallest share; it starts Random.
  EXPECT_EQ(detector->RecordRead(300 * kObject, kObject), AccessPattern::Random);
  const auto bounds = detector->GetWindowBounds();
  EXPECT_EQ(bounds[0].first, 300);
  EXPECT_EQ(bounds[1].first, 100);
  EXPECT_EQ(bounds[2].first, 200);
}

// Drives one window directly: object size 1, every prefetch covers one object, and the test
// scripts when prefetches finish.
class SequentialWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFakeClock();
    horizons_.clear();
    issued_.clear();
    next_ = 0;
    next_prefetched_ = 3;
    now_ms_ = 1000000;
    SetFakeTimeMs(now_ms_);
    window_ = std::make_unique<SequentialWindow>(1000, 150);
    window_->Initialize([this](AccessPattern, int horizon) { horizons_.push_back(horizon); }, 3);
    window_->SetObjectSize(1);
    window_->Restart(0, 0);
  }
  void TearDown() override {
    window_.reset();
    UseRealClock();
  }
  void Advance(int64_t ms) {
    now_ms_ += ms;
    SetFakeTimeMs(now_ms_);
  }
  AccessPattern Access(int64_t object) {
    AccessPattern pattern = AccessPattern::Undecided;
    EXPECT_TRUE(window_->RecordAccess(object, 1, &pattern, [this](int64_t o) {
      issued_.push_back(o);
      return 1;
    }));
    next_ = object + 1;
    return pattern;
  }
  // Reads on to the first three objects prefetched since the last adaption, 100 ms apart, before
  // their prefetches arrive 8 s later; the next read adapts the horizon.
  void TooLateRound() {
    const int64_t tracked = next_prefetched_;
    while (next_ < tracked + 3) {
      Advance(100);
      Access(next_);
    }
    Advance(8000);
    for (int64_t o = tracked; o < tracked + 3; ++o) window_->OnPrefetchFinished(o);
    Advance(100);
    const int before = window_->prefetch_horizon();
    const int64_t adapting = next_;
    Access(adapting);
    // Prefetches issued after the adaption are the ones the next round can measure.
    next_prefetched_ = adapting + before;
  }

  std::unique_ptr<SequentialWindow> window_;
  std::vector<int> horizons_;
  std::vector<int64_t> issued_;
  int64_t now_ms_ = 0;
  int64_t next_ = 0;
  int64_t next_prefetched_ = 3;
};

TEST_F(SequentialWindowTest, TooLateAdaptionsRaiseTheHorizonWithinTheirSteps) {
  struct Case {
    const char* name;
    bool congested;
    int max_increase;
    std::vector<int> horizons;
  };
  const std::vector<Case> cases = {
      {"congested", true, 12, {3, 4}},
      {"uncongested", false, 12, {14, 26}},
      {"capped at the maximum horizon", false, 150, {145, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    maxWindowIncrease.Set(c.max_increase);
    for (int64_t o = 0; o < 3; ++o) {
      Advance(10);
      Access(o);
    }
    ASSERT_EQ(window_->pattern(), AccessPattern::Sequential);
    if (c.congested) {
      // A finished prefetch gives a latency sample; an eviction in reach then signals congestion.
      Advance(10);
      window_->OnPrefetchFinished(3);
      ASSERT_TRUE(window_->OnPrefetchedObjectEvicted(4));
      ASSERT_TRUE(window_->congestion());
      ASSERT_EQ(window_->prefetch_horizon(), 2);
      next_prefetched_ = 5;
    }
    std::vector<int> seen;
    for (int round = 0; round < 2; ++round) {
      TooLateRound();
      seen.push_back(window_->prefetch_horizon());
    }
    EXPECT_EQ(seen, c.horizons);
    maxWindowIncrease.Set(maxWindowIncrease.GetDefault());
  }
}

TEST_F(SequentialWindowTest, TooEarlyAdaptionNeverGoesBelowTheInitialHorizon) {
  // Every prefetch arrives at once and is read 4 s later: far too early, from the initial horizon.
  for (int64_t o = 0; o < 12; ++o) {
    Advance(2000);
    Access(o);
    for (int64_t p : issued_) window_->OnPrefetchFinished(p);
  }
  EXPECT_EQ(window_->pattern(), AccessPattern::Sequential);
  EXPECT_EQ(window_->prefetch_horizon(), 2);
  EXPECT_FALSE(window_->congestion());
}

TEST_F(SequentialWindowTest, WindowIdleOverTenSecondsExpires) {
  Access(0);
  Advance(10000);
  Access(1);  // exactly 10 s: still recorded
  Advance(10001);
  AccessPattern pattern;
  EXPECT_FALSE(window_->RecordAccess(2, 1, &pattern, [](int64_t) { return 1; }));
  EXPECT_FALSE(window_->IsActive());
}

TEST_F(SequentialWindowTest, RestartOfAUsedWindowStartsRandom) {
  EXPECT_EQ(Access(0), AccessPattern::Undecided);
  window_->Restart(50, 0);
  EXPECT_EQ(Access(50), AccessPattern::Random);
}

TEST_F(SequentialWindowTest, StaticHorizonIsSetAtEveryAdaptionPoint) {
  staticPrefetchHorizon.Set(10);
  for (int64_t o = 0; o < 4; ++o) Access(o);
  EXPECT_EQ(window_->prefetch_horizon(), 10);
  // Below the current horizon the static value is taken as it is.
  staticPrefetchHorizon.Set(1);
  Access(4);
  EXPECT_EQ(window_->prefetch_horizon(), 1);
  staticPrefetchHorizon.Set(0);
}

TEST_F(SequentialWindowTest, GaugesCountEachWindowOnce) {
  const int64_t sequential = clientFileCurrentSequential.Get();
  for (int64_t o = 0; o < 3; ++o) Access(o);
  EXPECT_EQ(clientFileCurrentSequential.Get(), sequential + 1);
  window_.reset();
  EXPECT_EQ(clientFileCurrentSequential.Get(), sequential);
}

}  // namespace
}  // namespace norvane
