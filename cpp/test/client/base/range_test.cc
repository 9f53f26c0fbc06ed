/*
 * Checks a half-open range built from a start and a size: its derived ends, containment, alignment
 * and printed form.
 */
#include "client/base/range.h"

#include <sstream>

#include <gtest/gtest.h>

namespace norvane {
namespace {

TEST(RangeTest, EndsAndEmptiness) {
  const Range range(4096, 8192);
  EXPECT_EQ(range.Begin(), 4096);
  EXPECT_EQ(range.size(), 8192);
  // The end is exclusive: 4096 + 8192 = 12288, and the last position is one less.
  EXPECT_EQ(range.End(), 12288);
  EXPECT_EQ(range.last(), 12287);
  EXPECT_FALSE(range.empty());
  EXPECT_TRUE(Range(7, 0).empty());
  EXPECT_TRUE(Range().empty());
}

TEST(RangeTest, Containment) {
  const Range outer(10, 10);
  struct Case {
    Range inner;
    bool contained;
  };
  // The inner range must start at 10 or later and end at 20 or earlier. An empty range follows the
  // same rule, so it fits at 20 but not at 21.
  const Case cases[] = {
      {Range(10, 10), true}, {Range(12, 3), true},  {Range(20, 0), true},  // empty at the end
      {Range(15, 0), true},  {Range(9, 2), false},  {Range(19, 2), false},
      {Range(21, 0), false}, {Range(5, 30), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inner);
    EXPECT_EQ(outer.contains(c.inner), c.contained);
  }
}

TEST(RangeTest, Alignment) {
  // Both start and size must be multiples of the alignment, and 0 counts as one.
  EXPECT_TRUE(Range(4096, 8192).IsAligned(4096));
  EXPECT_TRUE(Range(0, 0).IsAligned(512));
  EXPECT_FALSE(Range(4096, 100).IsAligned(4096));
  EXPECT_FALSE(Range(100, 4096).IsAligned(4096));
}

TEST(RangeTest, PrintsWithoutBlanks) {
  std::ostringstream os;
  os << Range(4096, 8192) << Range(-1, 0);
  EXPECT_EQ(os.str(), "Range{4096,8192}Range{-1,0}");
}

}  // namespace
}  // namespace norvane
