/*
 * Draws random file operations, sends them through the client's attempt methods and keeps a model
 * in memory that changes only once an operation succeeded. Run makes the directory and loops over
 * Step, which picks a file for StepOn; Retry repeats, counts and times the operations. Reads,
 * listings and attribute checks compare the gateway's answers with the model, and Verify does so
 * again at the end. Two flags steer the flow: stuck_ ends the run after an operation was given up
 * on, and step_lost_lock_ has a file removed once the step on it is over.
 */
#include "testing/soak/workload.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace norvane::testing::soak {

// Sums one atomic after another, so while workloads still run the total is not a snapshot of a
// single moment. Failed attempts are not in it.
int64_t Counters::Operations() const {
  int64_t operations = 0;
  for (int k = 0; k < kKindCount; ++k) operations += done[k];
  return operations;
}

Workload::Workload(const Settings& settings)
    : settings_(settings),
      counters_(settings.counters),
      random_(settings.seed * 1000003ULL + static_cast<uint64_t>(settings.index)) {}

std::string Workload::Where(const FileModel& file) const {
  return DirWhere() + "/" + file.name + " (file id " + std::to_string(file.fileid) + ")";
}

std::string Workload::Octal(uint64_t value) {
  char text[32];
  snprintf(text, sizeof(text), "%llo", static_cast<unsigned long long>(value));
  return text;
}

void Workload::Run() {
  if (!Setup()) return;
  Clock::time_point next = Clock::now();
  for (int64_t step = 1; Clock::now() < settings_.end && !stuck_; ++step) {
    Step();
    // Steps count from 1, so a max_steps of 0 never matches and only the end time or a stuck
    // operation stops the loop.
    if (step == settings_.max_steps) break;
    if (settings_.pace.count() == 0) continue;
    // A late step moves the timetable instead of leaving a backlog. With a pace of 100 ms, a step
    // that starts at 0 and takes 250 ms sets next to 250, not 100, and the step after that is due
    // at 350.
    next = std::max(next + settings_.pace, Clock::now());
    std::this_thread::sleep_until(std::min(next, settings_.end));
  }
}

void Workload::Verify() {
  // The id is still 0 when Setup did not get as far as looking the directory up; there is nothing
  // to check then.
  if (dir_fileid_ == 0) return;
  CheckListing("final readdir");
  // Ids are gathered here and the files removed after the loop, because erasing from files_ inside
  // it would invalidate the iteration.
  std::vector<uint64_t> lost_lock;
  for (FileModel& file : files_) {
    if (stuck_) break;
    FileAttributes attributes;
    const Outcome found = Retry(kLookup, Where(file), [&](bool) {
      return LookupOnce(file.name, &attributes);
    });
    if (!found.ok || Uncertain(file)) continue;
    if (attributes.fileid != file.fileid) {
      Fail(Where(file) + ": final lookup found file id " + std::to_string(attributes.fileid));
    }
    if (attributes.size != file.data.size()) {
      Fail(Where(file) + ": final size " + std::to_string(attributes.size) + ", acknowledged " +
           std::to_string(file.data.size()));
    }
    if (attributes.mode != file.mode) {
      Fail(Where(file) + ": final mode " + Octal(attributes.mode));
    }
    // Lets Retry ask IsLostLockError about this file during the read. It is cleared again before
    // the attribute checks and the removals, whose failures are retried in the ordinary way.
    step_file_ = &file;
    // Asks for 4096 bytes more than the model holds, so that surplus data at the end of the file
    // shows up as a difference too.
    ReadAndCompare(file, 0, file.data.size() + 4096, "final read", false);
    step_file_ = nullptr;
    if (step_lost_lock_) {
      step_lost_lock_ = false;
      lost_lock.push_back(file.fileid);
      continue;
    }
    for (const auto& [key, value] : file.xattrs) CheckXattr(file, key, value);
    FileVerified(file);
  }
  for (const uint64_t fileid : lost_lock) RemoveLostLockFile(fileid);
}

// Counts one error for each failed attempt but one done for the whole operation. The time limit is
// looked at only after a failure, so an attempt that succeeds late still counts as a success.
// Callers change the model only when the returned outcome is ok.
Outcome Workload::Retry(Kind kind, const std::string& where,
                        const std::function<Outcome(bool)>& attempt, const std::string& detail) {
  const auto started = Clock::now();
  const auto give_up = started + kRetryLimit;
  int64_t pause_ms = settings_.first_pause.count();
  int attempts = 0;
  for (bool again = false;; again = true) {
    AttemptBoundary(kind);
    const Outcome outcome = attempt(again);
    AttemptBoundary(kind);
    ++attempts;
    recent_attempts_.push_back(Attempt{Clock::now(), kind, where + detail, attempts, outcome});
    if (recent_attempts_.size() > kRecentAttempts) recent_attempts_.pop_front();
    if (outcome.ok) {
      counters_->done[kind]++;
      RecordDuration(kind, started, attempts, where);
      return outcome;
    }
    counters_->errors[kind]++;
    // A lost lock ends the operation without Fail and without stuck_, so the workload goes on
    // after the file is removed.
    if (step_file_ != nullptr && IsLostLockError(*step_file_, kind, outcome)) {
      step_lost_lock_ = true;
      return outcome;
    }
    if (Clock::now() > give_up) {
      Fail(std::string(kKindNames[kind]) + " of " + where +
           " did not succeed within 120 s; last error " + outcome.text);
      stuck_ = true;
      // An attempt that got no answer may still be carried out: what the file holds is no
      // longer known.
      uncertain_.insert(where);
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    // With a first pause of 10 ms the waits run 10, 20, 40 and so on to 640 ms, then stay at 1000
    // ms.
    pause_ms = std::min<int64_t>(pause_ms * 2, 1000);
  }
}

std::string Workload::RecentAttempts() const {
  std::string text;
  for (const Attempt& attempt : recent_attempts_) {
    char head[64];
    snprintf(head, sizeof(head), "\n    +%.3fs ",
             std::chrono::duration<double>(attempt.at - settings_.start).count());
    text += head + std::string(kKindNames[attempt.kind]) + " " + attempt.where + " attempt " +
            std::to_string(attempt.number) + ": " +
            (attempt.outcome.ok ? std::string("ok") : attempt.outcome.text);
  }
  return text;
}

void Workload::RecordDuration(Kind kind, Clock::time_point started, int attempts,
                              const std::string& where) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  int64_t seen = counters_->slowest_ms[kind].load();
  // Raises the shared maximum without a lock. A failed exchange reloads seen, so the loop ends
  // when this value is stored or another thread has stored one at least as large.
  while (ms > seen && !counters_->slowest_ms[kind].compare_exchange_weak(seen, ms)) {
  }
  char text[256];
  snprintf(text, sizeof(text), "%s of %s, %.1f s from +%.1f s, %d attempt%s", kKindNames[kind],
           where.c_str(), static_cast<double>(ms) / 1000,
           std::chrono::duration<double>(started - settings_.start).count(), attempts,
           attempts == 1 ? "" : "s");
  if (ms >= kSlowOperationMs) SlowOperation(text);
  if (ms > longest_ms_) {
    longest_ms_ = ms;
    longest_text_ = text;
  }
}

bool Workload::Setup() {
  const Outcome made = Retry(kCreate, DirWhere(), [&](bool again) {
    const Outcome outcome = MakeDirectoryOnce();
    // EEXIST passes only on a repeated try, where an earlier one may have made the directory
    // without its answer arriving.
    return again && outcome.error == EEXIST ? Outcome::Ok() : outcome;
  });
  if (!made.ok) return false;
  return Retry(kLookup, DirWhere(), [&](bool) { return LookupDirectoryOnce(&dir_fileid_); }).ok;
}

void Workload::Step() {
  const int pick = static_cast<int>(Below(100));
  // Keeps between 3 and 12 files in play: below 3 the step always creates. A pick of 5 creates a
  // file while there are 11, but with 12 it falls through to Unlink below.
  if (files_.size() < 3 || (pick < 8 && files_.size() < kMaxFilesPerThread)) return Create();
  FileModel& file = files_[Below(files_.size())];
  if (pick < 8 || pick >= 93) return Unlink();
  const uint64_t fileid = file.fileid;
  step_file_ = &file;
  StepOn(file, pick);
  step_file_ = nullptr;
  // Goes by the id taken before the step and runs after step_file_ was cleared, so that errors of
  // the removal itself are retried and not taken for another lost lock.
  if (step_lost_lock_) RemoveLostLockFile(fileid);
}

// Receives picks from 8 to 92, so the width of each range is its share in percent of the picks: 8
// to 21 makes 14 for sequential writes, 42 to 59 makes 18 for reads, and 87 to 92 leaves 6 for
// locks.
void Workload::StepOn(FileModel& file, int pick) {
  if (pick < 22) return WriteSequential(file);
  if (pick < 34) return WriteRandom(file);
  if (pick < 42) return WriteUnstable(file);
  if (pick < 60) return Read(file);
  if (pick < 64) return CheckListing("readdir");
  if (pick < 69) return Rename(file);
  if (pick < 73) return SetMode(file);
  if (pick < 77) return Truncate(file);
  if (pick < 87) return Xattr(file);
  Lock(file);
}

std::string Workload::RandomBytes(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; i += 8) {
    const uint64_t word = random_();
    // The last word is cut to what is left: for a length of 20 the third word gives only 4 bytes.
    memcpy(&bytes[i], &word, std::min<size_t>(8, length - i));
  }
  return bytes;
}

void Workload::Apply(FileModel& file, uint64_t offset, const std::string& bytes) {
  // A write beyond the end leaves a gap of zeros, as a file's hole reads back. Writing 50 bytes at
  // 300 into a file of 100 makes it 350 long, with 100 to 299 zero.
  if (file.data.size() < offset + bytes.size()) Resize(file, offset + bytes.size());
  memcpy(&file.data[offset], bytes.data(), bytes.size());
}

void Workload::Resize(FileModel& file, uint64_t size) {
  counters_->model_bytes += static_cast<int64_t>(size) - static_cast<int64_t>(file.data.size());
  file.data.resize(size, '\0');
  // A truncated file gives its memory back, so that the model holds about its files' sizes.
  if (file.data.capacity() > 2 * file.data.size() + 65536) file.data.shrink_to_fit();
}

void Workload::Create() {
  FileModel file;
  // The number is used up even when the creation fails, so no later file gets a name whose state
  // is unknown.
  file.name = "f" + std::to_string(next_name_++);
  const Outcome made = Retry(kCreate, DirWhere() + "/" + file.name, [&](bool) {
    return CreateOnce(file.name, &file.fileid);
  });
  if (made.ok) files_.push_back(std::move(file));
}

void Workload::WriteStable(FileModel& file, Kind kind, uint64_t offset, const std::string& bytes) {
  const Outcome written = Retry(kind, Where(file), [&](bool) {
    return WriteStableOnce(file, offset, bytes);
  });
  if (written.ok) Apply(file, offset, bytes);
}

void Workload::WriteSequential(FileModel& file) {
  // The limit is checked before the append, so a file just under 512 KiB may still grow past it by
  // up to 64 KiB; its next sequential write then becomes a truncate.
  if (file.data.size() >= kMaxFileSize) return Truncate(file);
  const size_t length = 1 + Below(64 * 1024);
  WriteStable(file, kWriteSequential, file.data.size(), RandomBytes(length));
}

void Workload::WriteRandom(FileModel& file) {
  // The offset may lie up to 64 KiB past the end, which makes holes part of the test.
  const uint64_t offset = Below(std::min<uint64_t>(file.data.size() + 65536, kMaxFileSize));
  WriteStable(file, kWriteRandom, offset, RandomBytes(1 + Below(16 * 1024)));
}

// Two to four UNSTABLE writes and a COMMIT, over NFSv4 three times in four. They count as
// acknowledged once the COMMIT succeeded; otherwise they are sent again with FILE_SYNC, as a
// client does when its COMMIT fails.
void Workload::WriteUnstable(FileModel& file) {
  Writes writes;
  const int count = 2 + static_cast<int>(Below(3));
  for (int i = 0; i < count; ++i) {
    const uint64_t offset = Below(std::min<uint64_t>(file.data.size() + 65536, kMaxFileSize));
    writes.emplace_back(offset, RandomBytes(1 + Below(32 * 1024)));
  }
  const bool v4 = Below(4) != 0;
  const Outcome outcome = WriteUnstableOnce(file, writes, v4);
  // This attempt does not go through Retry, so the COMMIT is counted by hand.
  Count(kCommit, outcome.ok);
  if (outcome.ok) {
    // Applied in the order they were drawn: where two writes overlap, the later one's bytes stay
    // in the model.
    for (const auto& [offset, bytes] : writes) Apply(file, offset, bytes);
    return;
  }
  for (const auto& [offset, bytes] : writes) WriteStable(file, kWriteRandom, offset, bytes);
}

void Workload::ReadAndCompare(FileModel& file, uint64_t offset, uint64_t length, const char* what,
                              bool v4) {
  std::string got;
  const Outcome read = Retry(kRead, Where(file), [&](bool) {
    // ReadOnce appends, so whatever a failed try left must go before the next one.
    got.clear();
    return ReadOnce(file, offset, length, v4, &got);
  });
  if (!read.ok) return;
  const std::string expected = offset >= file.data.size() ? "" : file.data.substr(offset, length);
  if (got == expected) return;
  // When one side is a prefix of the other, this ends at the shorter length: 900 bytes got of 1000
  // expected at offset 4096 reports byte 4996.
  size_t first = 0;
  while (first < got.size() && first < expected.size() && got[first] == expected[first]) ++first;
  Fail(Where(file) + ": " + what + (v4 ? " (NFSv4.1)" : "") + " of [" + std::to_string(offset) +
       ", +" + std::to_string(length) + ") got " + std::to_string(got.size()) +
       " bytes, expected " + std::to_string(expected.size()) + "; first difference at byte " +
       std::to_string(offset + first));
}

void Workload::Read(FileModel& file) {
  // The offset may equal the size; the read then has to come back empty.
  const uint64_t offset = Below(file.data.size() + 1);
  const uint64_t length = 1 + Below(128 * 1024);
  ReadAndCompare(file, offset, length, "read", ReadThroughV4());
}

void Workload::CheckListing(const char* what) {
  std::set<std::string> names;
  const Outcome listed = Retry(kReaddir, DirWhere(), [&](bool) {
    names.clear();
    return ListOnce(&names);
  });
  if (!listed.ok) return;
  names.erase(".");
  names.erase("..");
  std::set<std::string> expected;
  for (const FileModel& file : files_) expected.insert(file.name);
  if (names == expected) return;
  std::string text;
  for (const std::string& name : names) text += " " + name;
  text += " (expected";
  for (const std::string& name : expected) text += " " + name;
  Fail(DirWhere() + ": " + what + " listed" + text + "); the client's last attempts:" +
       RecentAttempts());
}

void Workload::Rename(FileModel& file) {
  // A fresh number means that the new name belongs to no other file of the model, so a rename does
  // not replace one.
  const std::string to = "f" + std::to_string(next_name_++);
  const Outcome renamed = Retry(
      kRename, Where(file),
      [&](bool again) {
        const Outcome outcome = RenameOnce(file, to);
        if (!again || outcome.error != ENOENT) return outcome;
        // An earlier try was carried out when the new name holds the file.
        FileAttributes attributes;
        const Outcome found = LookupOnce(to, &attributes);
        // Another file under the new name does not prove the rename, so the ENOENT stands and is
        // retried. If the lookup itself failed, its error is returned and leads to a retry as
        // well.
        if (found.ok && attributes.fileid != file.fileid) return outcome;
        return found;
      },
      " to " + to);
  if (renamed.ok) file.name = to;
}

void Workload::SetMode(FileModel& file) {
  const uint32_t mode = Below(2) == 0 ? 0600 : 0644;
  const Outcome set = Retry(kSetattr, Where(file), [&](bool) { return SetModeOnce(file, mode); });
  if (!set.ok) return;
  file.mode = ModeAfterSetting(mode);
  FileAttributes attributes;
  const Outcome found = Retry(kLookup, Where(file), [&](bool) {
    return LookupOnce(file.name, &attributes);
  });
  if (found.ok && attributes.mode != file.mode) {
    Fail(Where(file) + ": mode " + Octal(attributes.mode) + " after setting " + Octal(file.mode));
  }
}

void Workload::Truncate(FileModel& file) {
  // May exceed the current size by up to 8191 bytes, in which case the file grows and the model
  // fills the new part with zeros.
  const uint64_t size = Below(file.data.size() + 8192);
  const Outcome truncated =
      Retry(kTruncate, Where(file), [&](bool) { return TruncateOnce(file, size); });
  if (truncated.ok) Resize(file, size);
}

void Workload::CheckXattr(FileModel& file, const std::string& key, const std::string& value) {
  std::string read_back;
  const Outcome got = Retry(kGetxattr, Where(file), [&](bool) {
    read_back.clear();
    return GetXattrOnce(file, key, &read_back);
  });
  if (got.ok && read_back != value) {
    Fail(Where(file) + ": extended attribute " + key + " reads back " +
         std::to_string(read_back.size()) + " other bytes");
  }
}

void Workload::Xattr(FileModel& file) {
  const std::string key = "k" + std::to_string(Below(4));
  const auto held = file.xattrs.find(key);
  // An attribute that is there is removed, read back or overwritten, each one time in three: the
  // second draw halves the two thirds the first one leaves. One that is missing is set.
  if (held != file.xattrs.end() && Below(3) == 0) {
    const Outcome removed = Retry(kRemovexattr, Where(file), [&](bool again) {
      const Outcome outcome = RemoveXattrOnce(file, key);
      return again && outcome.error == ENODATA ? Outcome::Ok() : outcome;
    });
    if (removed.ok) file.xattrs.erase(key);
    return;
  }
  if (held != file.xattrs.end() && Below(2) == 0) return CheckXattr(file, key, held->second);
  // Printable values: what an application stores in a user attribute.
  std::string value(1 + Below(64), 'a');
  for (char& c : value) c = static_cast<char>('a' + Below(26));
  const Outcome set = Retry(kSetxattr, Where(file), [&](bool) {
    return SetXattrOnce(file, key, value);
  });
  if (set.ok) file.xattrs[key] = value;
}

void Workload::Lock(FileModel& file) {
  const uint64_t start = Below(1 << 20);
  const uint64_t length = 1 + Below(4096);
  // The outcome is dropped because the model holds no locks; Retry itself reports a lock that
  // never succeeds.
  Retry(kLock, Where(file), [&](bool) { return LockOnce(file, start, length); });
}

void Workload::Unlink() {
  if (files_.empty()) return;
  RemoveAt(Below(files_.size()));
}

// The removal ends the gateway's open file; the contents, which the failed I/O left unknown,
// leave the model.
void Workload::RemoveLostLockFile(uint64_t fileid) {
  step_lost_lock_ = false;
  for (size_t i = 0; i < files_.size(); ++i) {
    if (files_[i].fileid != fileid) continue;
    counters_->lost_lock_files++;
    FileLostLock(files_[i]);
    RemoveAt(i);
    return;
  }
}

// When the removal fails, the file stays in the model. The index must be valid, and later files
// move down by one after a success.
void Workload::RemoveAt(size_t which) {
  FileModel& file = files_[which];
  const Outcome removed = Retry(kUnlink, Where(file), [&](bool again) {
    const Outcome outcome = RemoveOnce(file);
    return again && outcome.error == ENOENT ? Outcome::Ok() : outcome;
  });
  if (!removed.ok) return;
  // The callback and the byte count come before the erase, after which the reference no longer
  // names this file.
  FileRemoved(file);
  counters_->model_bytes -= static_cast<int64_t>(file.data.size());
  files_.erase(files_.begin() + static_cast<ptrdiff_t>(which));
}

}  // namespace norvane::testing::soak
