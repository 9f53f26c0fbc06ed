// MinidumpUpload: finds the dumps that crashes left in the minidump directory and sends each one,
// once, to the crash-dump upload endpoint as a browser-style signed form POST (an AWS Signature
// Version 4 POST policy); a dump that was sent gets ".processed" appended to its name. Counts the
// dumps in "/client/minidumps/detected" and "/client/minidumps/detected_total".
//
// The endpoint, the bucket, the two keys and the CA bundle are deployment settings, read at
// construction from a file that must be owned by root (or by the process's user) and readable by
// its owner only; without keys nothing is uploaded. Only regular files of the process's user are
// sent, opened without following symbolic links.
//
// A scan runs 5 minutes after construction and then about every 30 minutes, as one task on the
// default executor; at most one is in flight.
//
// Thread-safety: SetUploadEnabled from any thread; the scan runs on one task at a time; the
// destructor stops a running scan and transfer and waits for them.

#ifndef NORVANE_PROCESS_CRASH_MINIDUMP_UPLOAD_H_
#define NORVANE_PROCESS_CRASH_MINIDUMP_UPLOAD_H_

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"

namespace norvane {

class RegisteredTimer;

inline constexpr char kDefaultMinidumpUploadSettingsPath[] = "/etc/norvane/minidump-upload.conf";

// The deployment settings of the upload: "name = value" lines with the names "endpoint",
// "bucket", "access_key_id", "secret_access_key" and "ca_bundle"; "#" starts a comment line.
struct MinidumpUploadSettings {
  std::string endpoint;
  std::string bucket;
  std::string access_key_id;
  std::string secret_access_key;
  std::string ca_bundle;  // empty: the system's CA store
  bool HasKeys() const {
    return !endpoint.empty() && !bucket.empty() && !access_key_id.empty() &&
           !secret_access_key.empty();
  }
};

// The settings of the file at `path`; nullopt with `error` set when the file cannot be read, is not
// a regular file owned by root or by the effective user, grants any right to group or others, or
// holds a line that is not "name = value" of a known name. The secret is never put into `error`.
std::optional<MinidumpUploadSettings> LoadMinidumpUploadSettings(const std::string& path,
                                                                 std::string* error);

class MinidumpUpload {
 public:
  // Region and service of the signature scope.
  static constexpr char kRegion[] = "eu-central-1";
  static constexpr char kService[] = "s3";

  // `directory` empty: the default minidump directory (home/.norvane/minidumps).
  MinidumpUpload(std::string directory, bool upload_enabled,
                 std::string settings_path = kDefaultMinidumpUploadSettingsPath);
  // Cancels the timer, interrupts a running transfer and waits until no scan runs.
  ~MinidumpUpload();
  MinidumpUpload(const MinidumpUpload&) = delete;
  MinidumpUpload& operator=(const MinidumpUpload&) = delete;

  // Stores the upload flag (atomic exchange).
  void SetUploadEnabled(bool enabled) { upload_enabled_.exchange(enabled); }
  bool upload_enabled() const { return upload_enabled_.load(); }

  // The timer's work: submits a scan unless one runs, then re-arms the timer (when there is one).
  void RunMinidumpCheck();
  // True while a scan submitted by RunMinidumpCheck has not finished.
  bool CheckRunning() { return running_checks_.HasReferences(); }
  // One scan on the calling thread: counts the dumps and uploads those 5 minutes to 30 days old.
  void CheckMinidumps();
  // Sends one dump; true when the endpoint answered 204. REQUIRES: `fd` reads the dump.
  bool UploadMinidump(const std::string& path, int fd, const std::string& crash_time);

  // The AWS Signature Version 4 of `policy` (the Base64 text): 64 lower-case hex digits.
  static std::string SignPolicy(const std::string& secret_access_key, const std::string& date,
                                const std::string& region, const std::string& policy);
  // The POST policy document (a JSON text ending in a newline).
  static std::string PolicyDocument(const std::string& bucket, const std::string& credential,
                                    const std::string& date_time);

  const std::string& directory() const { return directory_; }

 private:
  // The number of directory entries whose extension (from the last dot) is `extension`.
  int64_t CountFilesWithExtension(const std::string& extension) const;
  bool Stopping() EXCLUDES(mutex_);

  std::string directory_;
  std::shared_ptr<RegisteredTimer> timer_;
  ReferenceCount running_checks_;
  Mutex mutex_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool first_scan_ = true;
  std::atomic<bool> upload_enabled_;
  std::unordered_set<std::string> rename_failures_;
  std::optional<MinidumpUploadSettings> settings_;
};

}  // namespace norvane

#endif  // NORVANE_PROCESS_CRASH_MINIDUMP_UPLOAD_H_
