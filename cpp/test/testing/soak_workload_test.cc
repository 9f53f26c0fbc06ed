// The soaks' workload against a client of its own that keeps the files in memory: the model stays
// exact through answers that get lost after the operation was carried out (the retries tell
// "already done" from a failure), the final check catches a byte that differs from the
// acknowledged ones, and a file whose I/O keeps failing after a lost lock is removed instead of
// retried until the workload is stuck.

#include "testing/soak/workload.h"

#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvane::testing::soak {
namespace {

struct MemoryFile {
  uint64_t fileid = 0;
  std::string data;
  uint32_t mode = 0644;
  std::map<std::string, std::string> xattrs;
};

// A client whose directory is a map. Every `lose_every`-th attempt that succeeded is carried out
// but answered as failed.
class MemoryClient : public Workload {
 public:
  MemoryClient(const Settings& settings, int lose_every)
      : Workload(settings), lose_every_(lose_every) {}

  const std::vector<std::string>& failures() const { return failures_; }

  // Changes the middle byte of the first file that has bytes, as a lost write would; returns its
  // offset, -1 when no file has bytes.
  int64_t ChangeAByte() {
    for (auto& [name, file] : files_) {
      if (file.data.empty()) continue;
      const size_t at = file.data.size() / 2;
      file.data[at] = static_cast<char>(file.data[at] ^ 0x5a);
      return static_cast<int64_t>(at);
    }
    return -1;
  }

  // Adds a file the workload did not make, as a removal the gateway lost would leave one.
  void AddStrayFile(const std::string& name) { files_[name].fileid = 999999; }

  // From the `every`-th lock on, every `every`-th one loses the file's lock list: its I/O fails
  // with EIO from then on.
  void set_lose_lock_every(int every) { lose_lock_every_ = every; }
  // Makes the file's I/O fail with EIO, as after a lost lock list.
  void LoseLockOf(uint64_t fileid) { lost_lock_.insert(fileid); }
  // The files the workload was told met a lost lock.
  const std::vector<uint64_t>& met_lost_lock() const { return met_lost_lock_; }

 protected:
  Outcome MakeDirectoryOnce() override {
    if (made_) return Outcome::Error("MKDIR: exists", EEXIST);
    made_ = true;
    return Answer();
  }
  Outcome LookupDirectoryOnce(uint64_t* fileid) override {
    *fileid = 1;
    return Answer();
  }
  Outcome CreateOnce(const std::string& name, uint64_t* fileid) override {
    const auto [file, created] = files_.try_emplace(name);
    if (created) file->second.fileid = next_fileid_++;
    *fileid = file->second.fileid;
    return Answer();
  }
  Outcome LookupOnce(const std::string& name, FileAttributes* attributes) override {
    const auto file = files_.find(name);
    if (file == files_.end()) return Outcome::Error("LOOKUP: no such file", ENOENT);
    *attributes = {file->second.fileid, file->second.data.size(), file->second.mode};
    return Answer();
  }
  Outcome WriteStableOnce(const FileModel& file, uint64_t offset,
                          const std::string& bytes) override {
    if (LostLock(file)) return Outcome::Error("WRITE: EIO", EIO);
    Write(file, offset, bytes);
    return Answer();
  }
  Outcome WriteUnstableOnce(const FileModel& file, const Writes& writes, bool) override {
    if (LostLock(file)) return Outcome::Error("WRITE: EIO", EIO);
    for (const auto& [offset, bytes] : writes) {
      Write(file, offset, bytes);
      Count(kWriteUnstable, true);
    }
    return Answer();
  }
  Outcome ReadOnce(const FileModel& file, uint64_t offset, uint64_t length, bool,
                   std::string* got) override {
    if (LostLock(file)) return Outcome::Error("READ: EIO", EIO);
    const std::string& data = Find(file).data;
    if (offset < data.size()) got->append(data.substr(offset, length));
    return Answer();
  }
  Outcome ListOnce(std::set<std::string>* names) override {
    names->insert({".", ".."});
    for (const auto& [name, file] : files_) names->insert(name);
    return Answer();
  }
  Outcome RenameOnce(const FileModel& file, const std::string& to) override {
    const auto from = files_.find(file.name);
    if (from == files_.end()) return Outcome::Error("RENAME: no such file", ENOENT);
    MemoryFile moved = std::move(from->second);
    files_.erase(from);
    files_[to] = std::move(moved);
    return Answer();
  }
  Outcome SetModeOnce(const FileModel& file, uint32_t mode) override {
    Find(file).mode = mode;
    return Answer();
  }
  Outcome TruncateOnce(const FileModel& file, uint64_t size) override {
    if (LostLock(file)) return Outcome::Error("SETATTR: EIO", EIO);
    Find(file).data.resize(size, '\0');
    return Answer();
  }
  Outcome GetXattrOnce(const FileModel& file, const std::string& key,
                       std::string* value) override {
    const auto& xattrs = Find(file).xattrs;
    const auto found = xattrs.find(key);
    if (found == xattrs.end()) return Outcome::Error("GETXATTR: none", ENODATA);
    *value = found->second;
    return Answer();
  }
  Outcome SetXattrOnce(const FileModel& file, const std::string& key,
                       const std::string& value) override {
    Find(file).xattrs[key] = value;
    return Answer();
  }
  Outcome RemoveXattrOnce(const FileModel& file, const std::string& key) override {
    if (Find(file).xattrs.erase(key) == 0) return Outcome::Error("REMOVEXATTR: none", ENODATA);
    return Answer();
  }
  Outcome LockOnce(const FileModel& file, uint64_t, uint64_t) override {
    counters()->locks_seen++;
    if (lose_lock_every_ > 0 && ++locks_ % lose_lock_every_ == 0) LoseLockOf(file.fileid);
    return Answer();
  }
  Outcome RemoveOnce(const FileModel& file) override {
    if (files_.erase(file.name) == 0) return Outcome::Error("REMOVE: no such file", ENOENT);
    return Answer();
  }
  void Fail(const std::string& text) override { failures_.push_back(text); }
  void SlowOperation(const std::string&) override {}
  bool IsLostLockError(const FileModel& file, Kind, const Outcome& outcome) override {
    return outcome.error == EIO && LostLock(file);
  }
  void FileLostLock(const FileModel& file) override { met_lost_lock_.push_back(file.fileid); }

 private:
  // The answer of an attempt that was carried out.
  Outcome Answer() {
    if (lose_every_ > 0 && ++answers_ % lose_every_ == 0) return Outcome::Error("answer lost");
    return Outcome::Ok();
  }
  MemoryFile& Find(const FileModel& file) { return files_.at(file.name); }
  bool LostLock(const FileModel& file) const { return lost_lock_.count(file.fileid) != 0; }
  void Write(const FileModel& file, uint64_t offset, const std::string& bytes) {
    std::string& data = Find(file).data;
    if (data.size() < offset + bytes.size()) data.resize(offset + bytes.size(), '\0');
    data.replace(offset, bytes.size(), bytes);
  }

  const int lose_every_;
  bool made_ = false;
  int answers_ = 0;
  uint64_t next_fileid_ = 2;
  std::map<std::string, MemoryFile> files_;
  std::vector<std::string> failures_;
  int lose_lock_every_ = 0;
  int locks_ = 0;
  std::set<uint64_t> lost_lock_;
  std::vector<uint64_t> met_lost_lock_;
};

Workload::Settings TestSettings(Counters* counters) {
  Workload::Settings settings;
  settings.seed = 42;
  settings.volume = "alpha";
  settings.dir_name = "soak-t0";
  settings.start = Workload::Clock::now();
  settings.end = settings.start + std::chrono::hours(1);
  settings.max_steps = 300;
  settings.first_pause = std::chrono::milliseconds(0);
  settings.counters = counters;
  return settings;
}

TEST(SoakWorkloadTest, TheModelStaysExactAndTheFinalCheckCatchesAChangedByte) {
  const struct {
    const char* name;
    int lose_every;
    bool change_a_byte;  // after the workload, before the final check
  } cases[] = {
      {"every answer arrives", 0, false},
      {"every third answer is lost after the change was made", 3, false},
      {"an answer is lost once in a while", 7, false},
      {"a byte differs from the acknowledged ones", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counters counters;
    MemoryClient client(TestSettings(&counters), c.lose_every);
    client.Run();
    const int64_t changed = c.change_a_byte ? client.ChangeAByte() : -1;
    client.Verify();

    // The workload did its steps (every kind the final check reads back among them).
    for (const Kind kind : {kCreate, kWriteSequential, kWriteRandom, kWriteUnstable, kRead,
                            kRename, kSetxattr, kUnlink, kLookup}) {
      EXPECT_GT(counters.done[kind], 0) << kKindNames[kind];
    }
    EXPECT_GT(counters.locks_seen, 0);
    EXPECT_EQ(counters.lost_lock_files, 0);
    int64_t retried = 0;
    for (int k = 0; k < kKindCount; ++k) retried += counters.errors[k];
    EXPECT_EQ(retried > 0, c.lose_every > 0);
    if (!c.change_a_byte) {
      EXPECT_TRUE(client.failures().empty()) << client.failures().front();
      continue;
    }
    ASSERT_GE(changed, 0);
    ASSERT_EQ(client.failures().size(), 1u);
    EXPECT_NE(client.failures()[0].find("final read of [0, +"), std::string::npos)
        << client.failures()[0];
    EXPECT_NE(client.failures()[0].find("first difference at byte " + std::to_string(changed)),
              std::string::npos)
        << client.failures()[0];
  }
}

// A listing that holds a name the client does not expect fails with the client's last attempts,
// so that the failure shows what was done to the name before.
TEST(SoakWorkloadTest, AListingThatDisagreesNamesTheClientsLastAttempts) {
  Counters counters;
  MemoryClient client(TestSettings(&counters), 0);
  client.Run();
  client.AddStrayFile("stray");
  client.Verify();
  ASSERT_EQ(client.failures().size(), 1u);
  const std::string& failure = client.failures()[0];
  EXPECT_NE(failure.find("final readdir listed"), std::string::npos) << failure;
  EXPECT_NE(failure.find(" stray "), std::string::npos) << failure;
  EXPECT_NE(failure.find("the client's last attempts:\n    +"), std::string::npos) << failure;
  // The attempts are the last ones: the final check's own listing ends them.
  EXPECT_NE(failure.rfind("readdir alpha:/soak-t0 attempt 1: ok"), std::string::npos) << failure;
}

// A file whose I/O fails with EIO after its lock list was lost is removed once the step (or the
// final read) met the error: the workload neither retries it until it is stuck nor reports a
// failure, and the file leaves the model.
TEST(SoakWorkloadTest, AFileWhoseIoFailsAfterALostLockIsRemoved) {
  const struct {
    const char* name;
    int lose_lock_every;  // during the workload; 0: one file just before the final check
  } cases[] = {
      {"locks lose the lock list during the workload", 3},
      {"a file loses its lock list before the final check", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counters counters;
    MemoryClient client(TestSettings(&counters), 0);
    client.set_lose_lock_every(c.lose_lock_every);
    client.Run();
    if (c.lose_lock_every == 0) {
      ASSERT_FALSE(client.files().empty());
      client.LoseLockOf(client.files().front().fileid);
    }
    client.Verify();

    EXPECT_TRUE(client.failures().empty()) << client.failures().front();
    ASSERT_FALSE(client.met_lost_lock().empty());
    if (c.lose_lock_every == 0) EXPECT_EQ(client.met_lost_lock().size(), 1u);
    EXPECT_EQ(counters.lost_lock_files, static_cast<int64_t>(client.met_lost_lock().size()));
    for (const uint64_t fileid : client.met_lost_lock()) {
      for (const FileModel& file : client.files()) EXPECT_NE(file.fileid, fileid) << file.name;
    }
  }
}

}  // namespace
}  // namespace norvane::testing::soak
