// The soaks' growth check compares medians of the host's samples around points of the run: a
// sample in a burst, the last one of the run included, must not stand for the seconds around it.

#include "testing/soak/soak_run.h"

#include <vector>

#include <gtest/gtest.h>

namespace norvane::testing::soak {
namespace {

struct RssSample {
  double at_s;
  double rss;
};

struct MedianCase {
  const char* name;
  std::vector<RssSample> samples;
  size_t at;
  double expected;
};

TEST(MedianAroundTest, TakesTheMiddleOfTheSamplesWithinTheWindow) {
  const std::vector<MedianCase> cases = {
      {"odd count: the middle one", {{50, 400}, {60, 900}, {70, 410}}, 1, 410},
      {"even count: the mean of the middle two",
       {{0, 1}, {50, 400}, {55, 900}, {60, 420}, {70, 100}, {200, 9}},
       3,
       410},
      // The last sample of a 3-minute run has only the one before it within 10 s: a burst at the
      // end counts half, not whole.
      {"the last sample and the one before it", {{150, 444}, {160, 449}, {170, 491}}, 2, 470},
      // The sampler's ticks come late, a little more each: the samples of a 3-minute run lie
      // just over 10 s apart.
      {"samples a little more than a period apart",
       {{50.03, 400}, {60.05, 900}, {70.08, 410}, {160.21, 449}, {170.24, 491}},
       1,
       410},
      {"the last sample and the one a little more than a period before it",
       {{160.21, 449}, {170.24, 491}},
       1,
       470},
      {"samples outside the window do not count", {{0, 5}, {60, 100}, {70, 300}, {200, 7}}, 1, 200},
      {"a window of one sample", {{0, 1}, {60, 42}, {200, 3}}, 1, 42},
  };
  for (const MedianCase& c : cases) {
    EXPECT_DOUBLE_EQ(MedianAround(c.samples, c.at, 10, [](const RssSample& s) { return s.rss; }),
                     c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace norvane::testing::soak
