// The seeded workload both soaks run, one client at a time: its steps against the gateway
// (create, sequential and random writes, unstable writes with COMMIT, reads, READDIR, rename,
// mode changes, truncates, extended attributes, byte-range locks, unlink), its model of the
// files it made, the retries an NFS client makes, and the final check of every file against the
// model. How one attempt of an operation reaches the gateway is the client's: each soak derives
// its client from Workload and implements the attempts (the stand-in soak through the module's
// handles in the stand-in host, the real-host soak over NFS).
//
// The model is exact: a write is in it once the gateway acknowledged it (FILE_SYNC, or UNSTABLE
// covered by a successful COMMIT); an operation that fails is retried as an NFS client would (an
// unstable write whose COMMIT failed is sent again stable); one that cannot finish within
// kRetryLimit is a failure and stops the client (stuck).
//
// A client may tell the workload that a failed attempt is one its file will keep failing with
// (IsLostLockError: the real-host client's I/O errors on a file whose lock list was lost): the
// operation is then not retried, and after the step the workload removes the file and drops it
// from the model, whose contents the failed I/O left unknown.
//
// Thread-safety: one Workload is driven by one thread; the Counters it adds to may be shared by
// the workloads of many threads and read by others while they run.

#ifndef NORVANE_TESTING_SOAK_WORKLOAD_H_
#define NORVANE_TESTING_SOAK_WORKLOAD_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/soak/soak_run.h"

namespace norvane::testing::soak {

// How long an operation is retried before the soak calls it stuck.
inline constexpr std::chrono::seconds kRetryLimit(120);
inline constexpr int kMaxFilesPerThread = 12;
inline constexpr uint64_t kMaxFileSize = 512 * 1024;
// An operation that took at least this long, retries included, is reported when it ends.
inline constexpr int64_t kSlowOperationMs = 30000;

// The outcome of one attempt of an operation.
struct Outcome {
  bool ok = false;
  // The errno the failure stands for where the workload tells failures apart (ENOENT, EEXIST,
  // ENODATA for a missing extended attribute); 0 for any other.
  int error = 0;
  std::string text;  // what failed, for the failure lines

  static Outcome Ok() { return Outcome{true, 0, ""}; }
  static Outcome Error(const std::string& text, int error = 0) {
    return Outcome{false, error, text};
  }
};

// A file as the client was acknowledged.
struct FileModel {
  std::string name;
  uint64_t fileid = 0;
  std::string data;  // every acknowledged byte; its size is the file's size
  uint32_t mode = 0644;
  std::map<std::string, std::string> xattrs;
};

// What a lookup of a name gives.
struct FileAttributes {
  uint64_t fileid = 0;
  uint64_t size = 0;
  uint32_t mode = 0;  // the permission bits
};

// The counts of one workload or of several that share them.
struct Counters {
  std::atomic<int64_t> done[kKindCount];
  std::atomic<int64_t> errors[kKindCount];
  // The longest an operation of the kind took, retries included, in milliseconds.
  std::atomic<int64_t> slowest_ms[kKindCount];
  // Lock probes of a second owner that saw the holder's lock, and that did not.
  std::atomic<int64_t> locks_seen{0};
  std::atomic<int64_t> locks_missed{0};
  // Files removed because their I/O failed as after a lost lock list (IsLostLockError).
  std::atomic<int64_t> lost_lock_files{0};
  // The bytes of file contents the models hold: the soak's own memory.
  std::atomic<int64_t> model_bytes{0};

  int64_t Operations() const;
};

// Writes of one unstable step: (offset, bytes).
using Writes = std::vector<std::pair<uint64_t, std::string>>;

class Workload {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    int index = 0;  // with `seed`, chooses the client's operations
    uint64_t seed = 0;
    std::string volume;
    std::string dir_name;  // the client's directory in the volume's root
    Clock::time_point start;  // the workload's start, for the times in the reports
    Clock::time_point end;
    std::chrono::microseconds pace{0};  // between the starts of two steps; 0: none
    int64_t max_steps = 0;  // the workload ends after this many steps; 0: only at `end`
    // The pause after an attempt failed; it doubles with each further failure, up to 1 s.
    std::chrono::milliseconds first_pause{10};
    Counters* counters = nullptr;  // REQUIRES: outlives the workload
  };

  explicit Workload(const Settings& settings);
  virtual ~Workload() = default;
  Workload(const Workload&) = delete;
  Workload& operator=(const Workload&) = delete;

  // Makes the client's directory, then runs steps until the end of the workload (or its last
  // step) or until an operation is stuck. Paced, a step starts every `pace`; one that ran late
  // is not made up for by a burst after it, so that the load stays the same through stalls and
  // faults.
  void Run();

  // Lists the directory and looks up, reads back and compares every file and its extended
  // attributes with the model. REQUIRES: the workload ended (and with it the faults).
  void Verify();

  int index() const { return settings_.index; }
  const std::string& volume() const { return settings_.volume; }
  const std::string& dir_name() const { return settings_.dir_name; }
  uint64_t dir_fileid() const { return dir_fileid_; }
  const std::vector<FileModel>& files() const { return files_; }
  // Whether an operation on the file was given up on: what it holds is not known.
  bool Uncertain(const FileModel& file) const { return uncertain_.count(Where(file)) != 0; }
  // The operation that took longest, retries included (-1 and "" before the first).
  int64_t longest_ms() const { return longest_ms_; }
  const std::string& longest_text() const { return longest_text_; }

 protected:
  // ---- The attempts: one try of an operation each ----
  // `Once` methods send the operation once and say how it went. The workload retries them, so an
  // earlier try may have been carried out without its answer arriving.

  // Makes the client's directory (EEXIST when it is there).
  virtual Outcome MakeDirectoryOnce() = 0;
  // Looks the client's directory up.
  virtual Outcome LookupDirectoryOnce(uint64_t* fileid) = 0;
  // Creates file `name` in the directory with mode 0644 (or opens it when it is there).
  virtual Outcome CreateOnce(const std::string& name, uint64_t* fileid) = 0;
  // Looks `name` up in the directory.
  virtual Outcome LookupOnce(const std::string& name, FileAttributes* attributes) = 0;
  // A write acknowledged as stable.
  virtual Outcome WriteStableOnce(const FileModel& file, uint64_t offset,
                                  const std::string& bytes) = 0;
  // UNSTABLE writes and a COMMIT in one open; over NFSv4 when `v4`, else over NFSv3. Each write
  // that went through is counted as kWriteUnstable (Count).
  virtual Outcome WriteUnstableOnce(const FileModel& file, const Writes& writes, bool v4) = 0;
  // Appends to `got` what a read of [offset, offset + length) gives, up to the end of the file.
  virtual Outcome ReadOnce(const FileModel& file, uint64_t offset, uint64_t length, bool v4,
                           std::string* got) = 0;
  // The names in the directory, "." and ".." allowed.
  virtual Outcome ListOnce(std::set<std::string>* names) = 0;
  // ENOENT when the file's name is gone.
  virtual Outcome RenameOnce(const FileModel& file, const std::string& to) = 0;
  virtual Outcome SetModeOnce(const FileModel& file, uint32_t mode) = 0;
  virtual Outcome TruncateOnce(const FileModel& file, uint64_t size) = 0;
  virtual Outcome GetXattrOnce(const FileModel& file, const std::string& key,
                               std::string* value) = 0;
  virtual Outcome SetXattrOnce(const FileModel& file, const std::string& key,
                               const std::string& value) = 0;
  // ENODATA when the attribute is not there.
  virtual Outcome RemoveXattrOnce(const FileModel& file, const std::string& key) = 0;
  // A write lock on [start, start + length), a probe of a second owner that must see it (counted
  // in locks_seen or locks_missed), and the unlock.
  virtual Outcome LockOnce(const FileModel& file, uint64_t start, uint64_t length) = 0;
  // ENOENT when the file's name is gone.
  virtual Outcome RemoveOnce(const FileModel& file) = 0;

  // ---- What the client adds ----
  // Records a failure of the run.
  virtual void Fail(const std::string& text) = 0;
  // Reports an operation that took kSlowOperationMs or more.
  virtual void SlowOperation(const std::string& text) = 0;
  // Whether a read goes through NFSv4 (drawn per read when the client has both ways).
  virtual bool ReadThroughV4() { return false; }
  // The mode a file has after setting `mode` (the export's umask applied, where it applies).
  virtual uint32_t ModeAfterSetting(uint32_t mode) { return mode; }
  // Called before and after every attempt of an operation of `kind`.
  virtual void AttemptBoundary(Kind kind) { (void)kind; }
  // Called when the file was removed, before it leaves the model.
  virtual void FileRemoved(const FileModel& file) { (void)file; }
  // Called by Verify after it checked the file through the gateway.
  virtual void FileVerified(const FileModel& file) { (void)file; }
  // Whether a failed attempt of `kind` on `file` is an error the file keeps failing with because
  // its lock list was lost: the operation ends there, and the file is removed after the step.
  virtual bool IsLostLockError(const FileModel& file, Kind kind, const Outcome& outcome) {
    (void)file;
    (void)kind;
    (void)outcome;
    return false;
  }
  // Called before a file whose I/O met a lost lock is removed.
  virtual void FileLostLock(const FileModel& file) { (void)file; }

  // ---- For the clients ----
  uint64_t Below(uint64_t bound) { return bound == 0 ? 0 : random_() % bound; }
  void Count(Kind kind, bool ok) { (ok ? counters_->done : counters_->errors)[kind]++; }
  Counters* counters() const { return counters_; }
  std::string Where(const FileModel& file) const;
  std::string DirWhere() const { return settings_.volume + ":/" + settings_.dir_name; }
  static std::string Octal(uint64_t value);

  // Runs `attempt` until it succeeds; each failure is counted and waited out with a growing
  // pause. `attempt` gets true on the second and later tries. An operation that does not succeed
  // within kRetryLimit is a failure (stuck: the workload ends, and the file `where` names becomes
  // uncertain). `detail` follows `where` in the client's record of its last attempts (a rename's
  // new name).
  Outcome Retry(Kind kind, const std::string& where, const std::function<Outcome(bool)>& attempt,
                const std::string& detail = std::string());

 private:
  bool Setup();
  void Step();
  void StepOn(FileModel& file, int pick);
  void Create();
  void WriteStable(FileModel& file, Kind kind, uint64_t offset, const std::string& bytes);
  void WriteSequential(FileModel& file);
  void WriteRandom(FileModel& file);
  void WriteUnstable(FileModel& file);
  void Read(FileModel& file);
  void ReadAndCompare(FileModel& file, uint64_t offset, uint64_t length, const char* what,
                      bool v4);
  void CheckListing(const char* what);
  void Rename(FileModel& file);
  void SetMode(FileModel& file);
  void Truncate(FileModel& file);
  void CheckXattr(FileModel& file, const std::string& key, const std::string& value);
  void Xattr(FileModel& file);
  void Lock(FileModel& file);
  void Unlink();
  void RemoveLostLockFile(uint64_t fileid);
  void RemoveAt(size_t which);

  std::string RandomBytes(size_t length);
  void Apply(FileModel& file, uint64_t offset, const std::string& bytes);
  void Resize(FileModel& file, uint64_t size);
  void RecordDuration(Kind kind, Clock::time_point started, int attempts,
                      const std::string& where);
  // The client's last attempts as lines, oldest first, for a failure of the namespace check:
  // what the client did to a name before a listing disagreed with it.
  std::string RecentAttempts() const;

  const Settings settings_;
  Counters* const counters_;
  std::mt19937_64 random_;
  uint64_t dir_fileid_ = 0;
  std::vector<FileModel> files_;
  int next_name_ = 0;
  bool stuck_ = false;
  // The file the current step works on (nullptr outside a step on one file), and whether an
  // attempt on it met a lost lock.
  const FileModel* step_file_ = nullptr;
  bool step_lost_lock_ = false;
  // The Where() of files with an operation given up on.
  std::set<std::string> uncertain_;
  int64_t longest_ms_ = -1;
  std::string longest_text_;
  // The client's last attempts, oldest first, at most kRecentAttempts; made into text only when
  // a failure prints them.
  struct Attempt {
    Clock::time_point at;
    Kind kind;
    std::string where;  // with the retry's detail
    int number;
    Outcome outcome;
  };
  static constexpr size_t kRecentAttempts = 40;
  std::deque<Attempt> recent_attempts_;
};

}  // namespace norvane::testing::soak

#endif  // NORVANE_TESTING_SOAK_WORKLOAD_H_
