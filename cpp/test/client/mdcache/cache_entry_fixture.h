// The fixture of the cache-entry tests: a fake wall clock at a realistic time, stat builders and
// the entry operations with the arguments most tests use.

#ifndef NORVANE_TEST_MDCACHE_CACHE_ENTRY_FIXTURE_H_
#define NORVANE_TEST_MDCACHE_CACHE_ENTRY_FIXTURE_H_

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/mdcache/lowlevel_metadata_cache_entry.h"
#include "client/mdcache/metadata_cache_constants.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace norvane {

class CacheEntryTest : public ::testing::Test {
 protected:
  static constexpr int64_t kTtlMs = 10000;
  static constexpr int64_t kNegativeTtlMs = 10000;
  // Cache time stamps are wall-clock milliseconds; tests start at a plausible one.
  static constexpr int64_t kStartMs = 1700000000000;
  static constexpr int64_t kStartS = kStartMs / 1000;

  void SetUp() override {
    UseFakeClock();
    SetFakeTimeMs(kStartMs);
  }
  void TearDown() override {
    improvedInterhostConsistency.Set(improvedInterhostConsistency.GetDefault());
    UseRealClock();
  }

  static void AdvanceMs(int64_t ms) { SetFakeTimeMs(GetClock()->GetSystemCoarseTimeMs() + ms); }

  // A stat in the current layout with times `time_s`.
  static pbrpc::Stat MakeStat(int64_t file_id, int32_t mode, int64_t time_s) {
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
  static pbrpc::Stat FileStat(int64_t file_id, int64_t time_s = kStartS) {
    return MakeStat(file_id, 0100644, time_s);
  }
  static pbrpc::Stat DirStat(int64_t file_id, int64_t time_s = kStartS) {
    return MakeStat(file_id, 040755, time_s);
  }

  // Stores `stat` for `user` as a lookup of `name` in directory 1 would.
  void Store(const pbrpc::Stat& stat, const std::string& user = "alice",
             const std::string& name = "file", int32_t setattrs = 0,
             bool clear_other_users = false) {
    entry_.UpdateStat("vol", user, name, stat, file_id_t(1), clear_other_users, setattrs, "",
                      nullptr, nullptr, false, false, false);
  }

  // GetStatCopy of all parts; whether it hit.
  bool Hits(const std::string& user = "alice", pbrpc::Stat* out = nullptr) {
    pbrpc::Stat copy;
    bool found = false;
    entry_.GetStatCopy(user, "vol", kTtlMs, out != nullptr ? out : &copy, false, false, false,
                       nullptr, &found);
    return found;
  }

  LowlevelStatCacheEntry entry_;
};

}  // namespace norvane

#endif  // NORVANE_TEST_MDCACHE_CACHE_ENTRY_FIXTURE_H_
