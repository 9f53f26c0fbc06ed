// The real-host soak's judge of the host's memory: under a sanitizer runtime what the host holds
// (its live heap and quarantine, as the runtime counts them) and not its RSS, which holds the
// runtime's own memory too; and the figures themselves, asked of a real process with the
// preloaded library as the soak asks the host.

#include "testing/soak/host_memory.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/main/beside_program.h"
#include "testing/process/cluster_process.h"

namespace norvane::testing::soak {
namespace {

using ::testing::HasSubstr;

constexpr int64_t kMiB = 1 << 20;

// A 3-minute run sampled every 10 s; each figure a function of the sample's time (-1: not known).
struct Run {
  std::function<int64_t(double)> rss_mib = [](double) { return 500; };
  std::function<int64_t(double)> live_mib = [](double) { return -1; };
  std::function<int64_t(double)> quarantined_mib = [](double) { return -1; };
};

std::vector<HostSample> Samples(const Run& run) {
  std::vector<HostSample> samples;
  for (int i = 0; i <= 18; ++i) {
    HostSample sample;
    sample.at_s = 10.0 * i;
    sample.rss_kb = run.rss_mib(sample.at_s) * 1024;
    sample.threads = 400;
    sample.fds = 120;
    const int64_t live = run.live_mib(sample.at_s);
    const int64_t quarantined = run.quarantined_mib(sample.at_s);
    sample.heap.live_bytes = live < 0 ? -1 : live * kMiB;
    sample.heap.quarantined_bytes = quarantined < 0 ? -1 : quarantined * kMiB;
    samples.push_back(sample);
  }
  return samples;
}

// `base` until the warm-up's end (60 s), `base` + `growth` after it.
std::function<int64_t(double)> Step(int64_t base, int64_t growth) {
  return [=](double at_s) { return at_s <= 60 ? base : base + growth; };
}
std::function<int64_t(double)> Flat(int64_t value) { return [=](double) { return value; }; }

struct GrowthCase {
  const char* name;
  GrowthJudge judge;
  Run run;
  const char* failure;  // a part of the first failure expected; null: the run passes
};

TEST(HostGrowthTest, JudgesWhatTheHostHoldsUnderASanitizerAndItsRssWithout) {
  const std::vector<GrowthCase> cases = {
      {"sanitizer: the RSS grows by the runtime's memory while the heap stays flat",
       GrowthJudge::kHeap,
       {Step(560, 90), Flat(108), Flat(30)},
       nullptr},
      {"sanitizer: a live heap that grows past the bound fails, with its RSS beside",
       GrowthJudge::kHeap,
       {Step(560, 90), Step(108, 80), Flat(30)},
       "the host's live heap and quarantine grew by 80 MiB after the warm-up (median at 120 s "
       "against the one at 60 s), over the bound of 64 MiB (its RSS by 90 MiB)"},
      {"sanitizer: the quarantine counts as held",
       GrowthJudge::kHeap,
       {Flat(560), Flat(108), Step(30, 70)},
       "live heap and quarantine grew by 70 MiB"},
      {"sanitizer: within the bound",
       GrowthJudge::kHeap,
       {Step(560, 200), Step(108, 40), Step(30, 20)},
       nullptr},
      {"sanitizer: a heap that grows by the middle and falls back by the end fails too",
       GrowthJudge::kHeap,
       {Flat(560), [](double at_s) { return at_s >= 100 && at_s <= 140 ? 208 : 108; }, Flat(30)},
       "grew by 100 MiB after the warm-up (median at 120 s"},
      {"ThreadSanitizer: no quarantine, the live heap alone",
       GrowthJudge::kHeap,
       {Step(900, 600), Step(200, 70), Flat(-1)},
       "the host's live heap grew by 70 MiB"},
      {"ThreadSanitizer: a flat live heap passes whatever the checker's RSS does",
       GrowthJudge::kHeap,
       {Step(900, 600), Flat(200), Flat(-1)},
       nullptr},
      {"sanitizer: the host never answered, so its growth is not known",
       GrowthJudge::kHeap,
       {Flat(560), Flat(-1), Flat(-1)},
       "no heap figures of the host within 10 s of +60 s"},
      {"sanitizer: a sample without figures (the host was busy) leaves the others to judge",
       GrowthJudge::kHeap,
       {Flat(560), [](double at_s) { return at_s == 60 ? -1 : 108; }, Flat(30)},
       nullptr},
      {"own allocator: the RSS is judged", GrowthJudge::kRss, {Step(170, 70)},
       "the host's RSS grew by 70 MiB after the warm-up"},
      {"own allocator: an RSS within the bound passes", GrowthJudge::kRss, {Step(170, 50)},
       nullptr},
      {"own allocator: its count of the live heap is printed, not judged",
       GrowthJudge::kRss,
       {Step(170, 70), Flat(100), Flat(-1)},
       "the host's RSS grew by 70 MiB after the warm-up"},
  };
  for (const GrowthCase& c : cases) {
    GrowthBounds bounds;
    bounds.judge = c.judge;
    const GrowthCheck check = CheckHostGrowth(Samples(c.run), 180, bounds);
    if (c.failure == nullptr) {
      EXPECT_THAT(check.failures, ::testing::IsEmpty()) << c.name;
      EXPECT_THAT(check.report, HasSubstr("host growth after the warm-up")) << c.name;
    } else {
      ASSERT_FALSE(check.failures.empty()) << c.name;
      EXPECT_THAT(check.failures.front(), HasSubstr(c.failure)) << c.name;
    }
  }
}

#if defined(NORVANE_HEAP_HOLDER_PATH) && defined(NORVANE_HEAP_PROFILE_PATH)

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// norvane-heap-holder with the library preloaded, as the soak starts the host.
class HeapHolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/norvane-heap-holder.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    heap_ = std::make_unique<HostHeap>(dir_, dir_ + "/errors");
    std::string why;
    ASSERT_TRUE(heap_->Open(&why)) << why;
    ChildOptions options;
    options.environment = heap_->Environment();
    options.environment.push_back("LD_PRELOAD=" + BesideProgram(NORVANE_HEAP_PROFILE_PATH));
    // A quarantine that keeps every block freed here.
    options.environment.push_back("ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=256");
    ASSERT_TRUE(holder_.Launch(BesideProgram(NORVANE_HEAP_HOLDER_PATH), {dir_ + "/errors"},
                               options, &why))
        << why;
    std::string ready;
    ASSERT_TRUE(holder_.ReadLine(&ready));
    ASSERT_EQ(ready, "ready");
  }

  void TearDown() override {
    holder_.Stop();
    heap_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  HeapFigures Statistics() { return heap_->Statistics(std::chrono::seconds(30)); }

  std::string dir_;
  std::unique_ptr<HostHeap> heap_;
  LineProcess holder_;
};

TEST_F(HeapHolderTest, TheLiveHeapFollowsWhatTheProcessHoldsAndTheQuarantineWhatItFreed) {
  const HeapFigures before = Statistics();
  ASSERT_TRUE(before.known());
  ASSERT_EQ(holder_.Command("hold 16"), "held 16");
  const HeapFigures holding = Statistics();
  ASSERT_TRUE(holding.known());
  EXPECT_NEAR(static_cast<double>(holding.live_bytes - before.live_bytes), 16.0 * kMiB, kMiB / 2);
  ASSERT_EQ(holder_.Command("free"), "freed 16");
  const HeapFigures freed = Statistics();
  ASSERT_TRUE(freed.known());
  EXPECT_NEAR(static_cast<double>(freed.live_bytes - before.live_bytes), 0, kMiB / 2);
  if (kAddressSanitizer) {
    // Counted in whole MiB by the runtime.
    ASSERT_GE(before.quarantined_bytes, 0);
    EXPECT_NEAR(static_cast<double>(freed.quarantined_bytes - before.quarantined_bytes),
                16.0 * kMiB, 1.5 * kMiB);
    EXPECT_NEAR(static_cast<double>(freed.held_bytes() - holding.held_bytes()), 0, 1.5 * kMiB);
  } else {
    // ThreadSanitizer frees at once.
    EXPECT_EQ(freed.quarantined_bytes, -1);
    EXPECT_EQ(freed.held_bytes(), freed.live_bytes);
  }
}

TEST_F(HeapHolderTest, StatisticsGivenUpOnDoNotStandForLaterOnesAndChildrenDoNotTakePart) {
  // A request the process does not get to within no time at all: its answer comes later, before
  // that of the next one, which must not take it for its own.
  EXPECT_FALSE(heap_->Statistics(std::chrono::milliseconds(0)).known());
  ASSERT_EQ(holder_.Command("hold 8"), "held 8");
  const HeapFigures holding = Statistics();
  ASSERT_TRUE(holding.known());
  ASSERT_EQ(holder_.Command("free"), "freed 8");
  const HeapFigures freed = Statistics();
  ASSERT_TRUE(freed.known());
  EXPECT_NEAR(static_cast<double>(holding.live_bytes - freed.live_bytes), 8.0 * kMiB, kMiB / 2);
  // The processes it starts (the runtime's symbolizer among them) do not read the requests.
  EXPECT_EQ(holder_.Command("environment NORVANE_HEAP_REQUESTS"), "unset");
  EXPECT_EQ(holder_.Command("environment NORVANE_HEAP_REPLIES"), "unset");
  EXPECT_THAT(heap_->StatisticsSummary(), HasSubstr("3 asked, 2 answered"));
}

TEST_F(HeapHolderTest, AReportOfLiveAllocationsComesOnRequest) {
  ASSERT_EQ(holder_.Command("hold 4"), "held 4");
  ASSERT_TRUE(heap_->Profile("holding four blocks", std::chrono::seconds(120)));
  const std::vector<std::string> summary = heap_->ProfileSummary();
  if (kAddressSanitizer) {
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_THAT(summary[0], HasSubstr("host heap holding four blocks: live "));
  } else {
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_THAT(summary[0], HasSubstr("no report of live allocations"));
  }
}

#endif

}  // namespace
}  // namespace norvane::testing::soak
