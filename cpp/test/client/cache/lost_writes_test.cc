#include "client/cache/lost_writes.h"

#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/client/log/logged_messages.h"

namespace norvane {
namespace {

using ::testing::Contains;

// The record is the process's: each test names files of its own.

TEST(LostWritesTest, ALossIsTakenOnceAndOnlyForItsFile) {
  const uint64_t before = LostWritesCount();
  CountLostWrites("once:1");
  CountLostWrites("once:1");
  EXPECT_EQ(LostWritesCount(), before + 2);
  // A sync that began before the losses does not report them; the next one does, once.
  EXPECT_FALSE(TakeLostWrites("once:1", before));
  EXPECT_FALSE(TakeLostWrites("once:2", LostWritesCount()));
  EXPECT_FALSE(TakeLostWrites("once", LostWritesCount()));
  EXPECT_TRUE(TakeLostWrites("once:1", LostWritesCount()));
  EXPECT_FALSE(TakeLostWrites("once:1", LostWritesCount()));
}

TEST(LostWritesTest, ALossAfterATakesStartStaysForTheNextTake) {
  CountLostWrites("later:1");
  const uint64_t began = LostWritesCount();
  CountLostWrites("later:1");
  EXPECT_TRUE(TakeLostWrites("later:1", began));
  EXPECT_FALSE(TakeLostWrites("later:1", began));
  EXPECT_TRUE(TakeLostWrites("later:1", LostWritesCount()));
  EXPECT_FALSE(TakeLostWrites("later:1", LostWritesCount()));
}

// When more files lose data than the record keeps, the file whose latest loss is oldest goes
// first: a file that lost data again keeps its entry.
TEST(LostWritesTest, TheRecordKeepsTheFilesWhoseLossesAreNewest) {
  // Pushes out what other tests of the program left.
  for (size_t i = 0; i < kLostWritesFilesKept; ++i) {
    CountLostWrites("full:before-" + std::to_string(i));
  }
  testing::LoggedMessages logged;
  CountLostWrites("full:first");
  CountLostWrites("full:second");
  for (size_t i = 2; i < kLostWritesFilesKept; ++i) CountLostWrites("full:" + std::to_string(i));
  CountLostWrites("full:first");
  CountLostWrites("full:one-more");
  const uint64_t counted = LostWritesCount();
  EXPECT_TRUE(TakeLostWrites("full:first", counted));
  EXPECT_FALSE(TakeLostWrites("full:second", counted));
  EXPECT_THAT(logged.Get(), Contains("The record of lost written data is full: the next sync of "
                                     "full:second will not hear that data written to it was lost"));
  EXPECT_TRUE(TakeLostWrites("full:2", counted));
  EXPECT_TRUE(TakeLostWrites("full:one-more", counted));
}

}  // namespace
}  // namespace norvane
