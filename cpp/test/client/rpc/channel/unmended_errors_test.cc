#include "client/rpc/channel/unmended_errors.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace norvane::rpc {
namespace {

constexpr int64_t kNow = 1000000;

// A run is one target's and subject's: it grows with each error until a success ends it, and a
// run whose last error lies past the window begins anew.
TEST(UnmendedErrorsTest, RunsGrowPerTargetAndSubjectUntilMendedOrForgotten) {
  UnmendedErrors errors;
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(errors.Count("storage:1", "file-a", kNow), 1);
  EXPECT_EQ(errors.Count("storage:1", "file-a", kNow + 10000), 2);
  EXPECT_EQ(errors.Count("storage:1", "file-b", kNow + 10000), 1);
  EXPECT_EQ(errors.Count("storage:2", "file-a", kNow + 10000), 1);
  EXPECT_FALSE(errors.empty());

  errors.Mended("storage:1", "file-a");
  EXPECT_EQ(errors.Count("storage:1", "file-a", kNow + 20000), 1);
  EXPECT_EQ(errors.Count("storage:1", "file-b", kNow + 20000), 2) << "another subject's run stays";

  const int64_t later = kNow + 20000 + UnmendedErrors::kForgetAfterMs + 1;
  EXPECT_EQ(errors.Count("storage:1", "file-b", later), 1);
}

// What a channel keeps is bounded however many subjects fail: the runs whose last error is oldest
// go first.
TEST(UnmendedErrorsTest, AtMostTheLimitOfRunsIsKept) {
  UnmendedErrors errors;
  const int64_t runs = static_cast<int64_t>(UnmendedErrors::kMaxRuns) + 10;
  for (int64_t i = 0; i < runs; ++i) errors.Count("storage:1", std::to_string(i), kNow + i);
  // The newest runs are kept, the oldest went.
  EXPECT_EQ(errors.Count("storage:1", std::to_string(runs - 1), kNow + runs), 2);
  EXPECT_EQ(errors.Count("storage:1", "0", kNow + runs), 1);
  for (int64_t i = 0; i < runs; ++i) errors.Mended("storage:1", std::to_string(i));
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace norvane::rpc
