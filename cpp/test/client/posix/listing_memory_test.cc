#include "client/posix/listing_memory.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/volume/cached_directory_entries_chunk.h"

namespace norvane::testing {
namespace {

// A parked position of `entries` entries from `start_offset`, servable for a minute.
std::unique_ptr<CachedDirectoryEntries::Position> PositionAt(int64_t start_offset, int entries,
                                                            const std::string& cursor) {
  auto position = std::make_unique<CachedDirectoryEntries::Position>();
  position->chunk = std::make_unique<CachedDirectoryEntriesChunk>();
  for (int i = 0; i < entries; ++i) {
    pbrpc::DirectoryEntry entry;
    entry.set_name("e" + std::to_string(start_offset + i));
    position->chunk->entries.emplace_back(std::move(entry), 1000);
  }
  position->chunk->validity_time_ms = GetClock()->GetSystemCoarseTimeMs() + 60000;
  position->cursor = cursor;
  position->start_offset = start_offset;
  return position;
}

TEST(ListingMemoryTest, ParkedListingsAreTakenOnceByTheirCallerAndTheOldestGoFirst) {
  ListingMemory::Limits limits;
  limits.parked_listings = 3;
  const auto memory = std::make_shared<ListingMemory>(limits);
  auto alice = memory->ForListing("vol", 5, "alice");
  alice->Park(PositionAt(0, 10, ""));
  alice->Park(PositionAt(10, 10, "c1"));
  memory->ForListing("vol", 6, "alice")->Park(PositionAt(10, 10, "c1"));
  EXPECT_EQ(memory->parked_listings(), 3u);

  // Not another caller's, not another directory's, not an offset outside the chunk.
  EXPECT_EQ(memory->ForListing("vol", 5, "bob")->TakeParked(12), nullptr);
  EXPECT_EQ(memory->ForListing("other", 5, "alice")->TakeParked(12), nullptr);
  EXPECT_EQ(alice->TakeParked(21), nullptr);
  // The chunk that holds the offset; at a chunk's end the later chunk wins.
  auto taken = alice->TakeParked(10);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->start_offset, 10);
  EXPECT_EQ(taken->cursor, "c1");
  EXPECT_EQ(alice->TakeParked(12), nullptr);  // taken once
  taken = alice->TakeParked(10);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->start_offset, 0);

  // Beyond the limit the oldest goes.
  alice->Park(PositionAt(20, 10, "c2"));
  alice->Park(PositionAt(30, 10, "c3"));
  alice->Park(PositionAt(40, 10, "c4"));
  EXPECT_EQ(memory->parked_listings(), 3u);
  EXPECT_EQ(memory->ForListing("vol", 6, "alice")->TakeParked(12), nullptr);
  EXPECT_NE(alice->TakeParked(25), nullptr);

  // A chunk that may no longer be served is not parked at all.
  auto stale = PositionAt(50, 10, "c5");
  stale->chunk->validity_time_ms = 0;
  alice->Park(std::move(stale));
  EXPECT_EQ(alice->TakeParked(55), nullptr);
}

TEST(ListingMemoryTest, ChunkStartsAreBoundedPerDirectoryAndDirectoriesByUse) {
  ListingMemory::Limits limits;
  limits.chunk_starts_per_directory = 4;
  limits.directories = 2;
  const auto memory = std::make_shared<ListingMemory>(limits);
  auto listing = memory->ForListing("vol", 5, "alice");
  for (int64_t offset = 10; offset <= 40; offset += 10) {
    listing->RecordChunkStart(offset, "c" + std::to_string(offset / 10));
  }
  int64_t found = 0;
  std::string cursor;
  ASSERT_TRUE(listing->NearestChunkStart(0, 35, &found, &cursor));
  EXPECT_EQ(found, 30);
  EXPECT_EQ(cursor, "c3");
  EXPECT_FALSE(listing->NearestChunkStart(30, 39, &found, &cursor));  // none after 30
  EXPECT_FALSE(listing->NearestChunkStart(0, 9, &found, &cursor));
  // Offset 0 and empty cursors are the start, never recorded.
  listing->RecordChunkStart(0, "c0");
  listing->RecordChunkStart(5, "");
  EXPECT_EQ(memory->chunk_starts("vol", 5), 4u);

  // Too many: every second one goes, the first stays.
  listing->RecordChunkStart(50, "c5");
  EXPECT_EQ(memory->chunk_starts("vol", 5), 3u);
  for (const auto& [up_to, expected] :
       std::vector<std::pair<int64_t, int64_t>>{{19, 10}, {29, 10}, {39, 30}, {55, 50}}) {
    ASSERT_TRUE(listing->NearestChunkStart(0, up_to, &found, &cursor)) << up_to;
    EXPECT_EQ(found, expected) << up_to;
  }

  // A cursor found at another offset (the directory changed) replaces its earlier record.
  listing->RecordChunkStart(33, "c3");
  ASSERT_TRUE(listing->NearestChunkStart(0, 45, &found, &cursor));
  EXPECT_EQ(found, 33);
  EXPECT_EQ(memory->chunk_starts("vol", 5), 3u);
  listing->ForgetChunkStart(33);
  EXPECT_EQ(memory->chunk_starts("vol", 5), 2u);

  // The least recently used directory goes when a third is recorded.
  memory->ForListing("vol", 6, "alice")->RecordChunkStart(10, "c1");
  ASSERT_TRUE(listing->NearestChunkStart(0, 15, &found, &cursor));  // uses directory 5 again
  memory->ForListing("vol", 7, "alice")->RecordChunkStart(10, "c1");
  EXPECT_EQ(memory->chunk_starts("vol", 6), 0u);
  EXPECT_EQ(memory->chunk_starts("vol", 5), 2u);
  EXPECT_EQ(memory->chunk_starts("vol", 7), 1u);
}

}  // namespace
}  // namespace norvane::testing
