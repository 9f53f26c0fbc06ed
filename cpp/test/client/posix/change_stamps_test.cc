#include "client/posix/change_stamps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace norvane {
namespace {

constexpr int64_t kSecond = 1000000000;

struct stat ServiceStat(int64_t seconds) {
  struct stat st {};
  st.st_ctim.tv_sec = seconds;
  st.st_mtim.tv_sec = seconds - 5;
  return st;
}

int64_t Change(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctim.tv_sec) * kSecond + st.st_ctim.tv_nsec;
}

class ChangeStampsTest : public ::testing::Test {
 protected:
  // What the gateway reports for a file whose service time is `seconds`.
  int64_t Report(ChangeStamps* stamps, const std::string& key, int64_t seconds) {
    struct stat st = ServiceStat(seconds);
    stamps->Refine(key, &st);
    return Change(st);
  }

  int64_t now_ = 100 * kSecond + 200;
  ChangeStamps stamps_{ChangeStamps::kDefaultCapacity, [this] { return now_; }};
};

// Modifications within one second of the service's time, and within one millisecond of the
// clock, each give a new value; without one the value stays.
TEST_F(ChangeStampsTest, EveryModificationWithinASecondGivesANewValue) {
  std::set<int64_t> seen = {Report(&stamps_, "v:1", 100)};
  EXPECT_EQ(Report(&stamps_, "v:1", 100), *seen.begin());
  for (int i = 0; i < 5; ++i) {
    stamps_.Modified("v:1");
    const int64_t value = Report(&stamps_, "v:1", 100);
    EXPECT_TRUE(seen.insert(value).second) << value;
    EXPECT_GT(value, *seen.begin());
    EXPECT_EQ(Report(&stamps_, "v:1", 100), value);
  }
  // Other files keep their own.
  EXPECT_EQ(Report(&stamps_, "v:2", 100), 100 * kSecond + 200);
}

// A gateway without stamps (after a restart) reports the service's time, which no value given
// within that second was: every one of them is later.
TEST_F(ChangeStampsTest, ValuesWithinASecondAreLaterThanTheServiceTimeAfterARestart) {
  const int64_t first = Report(&stamps_, "v:1", 100);
  stamps_.Modified("v:1");
  const int64_t second = Report(&stamps_, "v:1", 100);
  now_ = 103 * kSecond;
  ChangeStamps restarted(ChangeStamps::kDefaultCapacity, [this] { return now_; });
  const int64_t after = Report(&restarted, "v:1", 100);
  EXPECT_EQ(after, 100 * kSecond);
  EXPECT_LT(after, first);
  EXPECT_LT(first, second);
  // A modification after the restart lies in a later second.
  restarted.Modified("v:1");
  EXPECT_GE(Report(&restarted, "v:1", 103), 103 * kSecond);
}

// The service's time passing the stamp (a change this gateway did not make) wins, and so does a
// service clock ahead of this one: the value still grows with every modification.
TEST_F(ChangeStampsTest, TheServiceTimeWinsWhenItIsLater) {
  stamps_.Modified("v:1");
  EXPECT_EQ(Report(&stamps_, "v:1", 100), 100 * kSecond + 200);
  now_ = 100 * kSecond + 300;
  const int64_t ahead = Report(&stamps_, "v:1", 101);
  EXPECT_EQ(ahead, 101 * kSecond + 1);
  stamps_.Modified("v:1");
  EXPECT_EQ(Report(&stamps_, "v:1", 101), 101 * kSecond + 2);
  // Once the service's second is over, a file without a stamp reports it as it is.
  now_ = 200 * kSecond;
  EXPECT_EQ(Report(&stamps_, "v:9", 150), 150 * kSecond);
}

// Past the capacity, stamps of seconds that are over make room; stamps of the current second
// are kept, and a file that finds no room reports the service's time.
TEST_F(ChangeStampsTest, CapacityDropsOnlyStampsOfSecondsThatAreOver) {
  ChangeStamps small(2, [this] { return now_; });
  small.Modified("v:1");
  small.Modified("v:2");
  small.Modified("v:3");
  EXPECT_EQ(Report(&small, "v:3", 90), 90 * kSecond);
  const int64_t kept = Report(&small, "v:1", 100);
  EXPECT_EQ(kept, 100 * kSecond + 200);
  // A stamp made at the very start of a second still lies after it.
  now_ = 101 * kSecond;
  small.Modified("v:3");
  EXPECT_EQ(Report(&small, "v:3", 101), 101 * kSecond + 1);
  EXPECT_EQ(Report(&small, "v:1", 100), 100 * kSecond);
}

}  // namespace
}  // namespace norvane
