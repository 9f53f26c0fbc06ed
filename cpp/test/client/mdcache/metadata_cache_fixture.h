// The fixture of the metadata cache tests: a fake wall clock at a realistic time, a recording
// timer service in place of the process's timer wheel (so the cleanup runs when a test says so),
// a cache of one volume, and stat and readdir builders.

#ifndef NORVANE_TEST_MDCACHE_METADATA_CACHE_FIXTURE_H_
#define NORVANE_TEST_MDCACHE_METADATA_CACHE_FIXTURE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/mdcache/cached_readdir_chunk.h"
#include "client/mdcache/lowlevel_metadata_cache.h"
#include "client/mdcache/metadata_cache_constants.h"
#include "client/threads/timer_wheel_executor.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "testing/recording_timer_executor.h"

namespace norvane {

class MetadataCacheTest : public ::testing::Test {
 protected:
  static constexpr int64_t kTtlMs = 10000;
  static constexpr int64_t kStartMs = 1700000000000;
  static constexpr int64_t kStartS = kStartMs / 1000;
  static constexpr const char* kCleanupTimer = "LowlevelMetadataCache::PerformPeriodicCleanup";

  MetadataCacheTest() : scoped_timer_(&timers_) {
    UseFakeClock();
    SetFakeTimeMs(kStartMs);
  }
  ~MetadataCacheTest() override {
    cache_.reset();
    disableLookupCache.Set(false);
    disableDentryCache.Set(false);
    UseRealClock();
  }

  void MakeCache(int64_t size, int64_t ttl_ms = kTtlMs) {
    cache_.reset();
    cache_ = std::make_unique<LowlevelMetadataCache>("vol", size, ttl_ms);
  }
  LowlevelMetadataCache& cache() {
    if (!cache_) MakeCache(1000);
    return *cache_;
  }

  static void AdvanceMs(int64_t ms) { SetFakeTimeMs(GetClock()->GetSystemCoarseTimeMs() + ms); }

  // Runs the cache's periodic cleanup as the timer service would.
  void RunCleanup() {
    // The timer of the current cache: the one scheduled last.
    std::vector<testing::RecordingTimerExecutor::Scheduled> scheduled = timers_.Get(kCleanupTimer);
    ASSERT_FALSE(scheduled.empty());
    testing::RunTimerNow(scheduled.back().timer.get());
  }

  static pbrpc::Stat MakeStat(int64_t file_id, int32_t mode, int64_t time_s = kStartS) {
    pbrpc::Stat stat;
    stat.set_file_id(file_id);
    pbrpc::PosixAttributes* posix = stat.mutable_posix_attrs();
    posix->set_mode(mode);
    posix->set_mtime_s(time_s);
    posix->set_ctime_s(time_s);
    posix->set_atime_s(time_s);
    posix->set_nlinks(1);
    posix->set_size(100);
    stat.mutable_system_attrs()->set_truncate_epoch(1);
    return stat;
  }
  static pbrpc::Stat FileStat(int64_t file_id) { return MakeStat(file_id, 0100644); }
  static pbrpc::Stat DirStat(int64_t file_id) { return MakeStat(file_id, 040755); }

  // Stores `stat` as a lookup of `name` in `parent` by "alice" would.
  void StoreLookup(file_id_t parent, const std::string& name, const pbrpc::Stat& stat,
                   const std::string& client = "") {
    cache().CacheLookupResponseWithPath("alice", client, 0, file_id_t(stat.file_id()), parent, name,
                                        stat, false, 0, false, false, false);
  }
  void StoreStat(const pbrpc::Stat& stat, const std::string& client = "") {
    cache().CacheLookupResponse("alice", client, 0, file_id_t(stat.file_id()), stat, false, 0,
                                false, false, false);
  }

  // GetStat of all parts for "alice"; whether it hit.
  bool HasStat(int64_t file_id, const std::string& client = "", pbrpc::Stat* out = nullptr,
               file_id_t* newest = nullptr) {
    pbrpc::Stat copy;
    return cache().GetStat("alice", client, 0, file_id_t(file_id), out ? out : &copy, false,
                           posix_only_, posix_only_, nullptr, newest);
  }
  bool LookupHits(int64_t parent, const std::string& name, pbrpc::Stat* out = nullptr,
                  const std::string& client = "") {
    pbrpc::Stat copy;
    int32_t remaining_s = 0;
    return cache().Lookup("alice", client, 0, file_id_t(parent), name, out ? out : &copy, false,
                          posix_only_, posix_only_, &remaining_s);
  }

  // A readdir response over (name, stat) pairs.
  static pbrpc::ReaddirResponse Readdir(
      const std::vector<std::pair<std::string, pbrpc::Stat>>& items,
      const std::string& next_cursor) {
    pbrpc::ReaddirResponse response;
    for (const auto& [name, stat] : items) {
      pbrpc::DirectoryEntry* entry = response.add_entries();
      entry->set_name(name);
      *entry->mutable_stbuf() = stat;
    }
    response.set_iteration_cursor(next_cursor);
    return response;
  }
  // Stores `response` for "alice" as the chunk of `directory` at `cursor`.
  CachedReaddirChunk StoreReaddir(int64_t directory, const std::string& cursor,
                                  const pbrpc::ReaddirResponse& response) {
    CachedReaddirChunk chunk;
    cache().UpdateDirEntriesAndFillResult("alice", 0, file_id_t(directory), cursor, response,
                                          &chunk, false, false, false);
    return chunk;
  }
  bool ReadChunk(int64_t directory, const std::string& cursor, CachedReaddirChunk* chunk) {
    return cache().GetDirEntries("alice", 0, file_id_t(directory), false, posix_only_, posix_only_,
                                 cursor, chunk);
  }

  testing::RecordingTimerExecutor timers_;
  ScopedDefaultTimer scoped_timer_;
  std::unique_ptr<LowlevelMetadataCache> cache_;
  // Reads ask for the posix attributes only (creations store no extended attributes or ACL).
  bool posix_only_ = false;
};

}  // namespace norvane

#endif  // NORVANE_TEST_MDCACHE_METADATA_CACHE_FIXTURE_H_
