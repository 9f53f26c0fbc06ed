// Built on its own, not in a unity batch: keeps the batches of the other volume tests unchanged.
#include "client/volume/prefetch/window_sequence_detector.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/readahead/readahead_constants.h"

namespace norvane {
namespace {

TEST(WindowSequenceDetectorTest, SequenceNumbersBecomeSequentialAndCompletionsMayComeInline) {
  UseFakeClock();
  SetFakeTimeS(1000);
  const SequenceDetectorFactory factory = MakeWindowSequenceDetectorFactory();
  EXPECT_EQ(factory.number_of_windows(), numberOfSequentialWindows.Get());
  std::vector<int32_t> patterns;
  std::unique_ptr<SequenceDetector> detector =
      factory.make(2, 1500, 500, [&patterns](int32_t window, int32_t pattern, int32_t) {
        if (window == 0) patterns.push_back(pattern);
      });
  detector->SetName("dir:img_*.png");
  detector->SetFileSize(-1);
  detector->SetObjectSize(1);
  std::vector<Range> prefetched;
  for (int64_t n = 0; n < 2; ++n) {
    detector->RecordReadWithCallback(n, 1, [&](const Range& range) -> int64_t {
      prefetched.push_back(range);
      // A prefetch that completes at once reports back from inside the callback.
      detector->PrefetchFinished(range.Begin(), range.size());
      return range.size();
    });
  }
  EXPECT_EQ(prefetched, (std::vector<Range>{Range(2, 1), Range(3, 1)}));
  ASSERT_FALSE(patterns.empty());
  EXPECT_EQ(patterns.back(), kSequentialAccessPattern);
  detector->PrefetchFinished(4, 1);  // from another path: takes the lock itself
  detector.reset();
  UseRealClock();
}

}  // namespace
}  // namespace norvane
