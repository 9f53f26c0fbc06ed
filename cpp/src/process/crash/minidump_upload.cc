/*
 * A timer periodically starts a scan on the default executor. The scan sets two gauges, picks
 * dumps by age, and opens and locks each before handing its descriptor to a signed HTTPS form
 * upload. The upload builds a policy, signs it with keys derived from the settings, and drives
 * libcurl's multi interface in short waits. Success leads to a rename, and the new extension keeps
 * later scans from picking the file again. The stop flag, polled between files and during a
 * transfer, and the reference count, which holds back destruction, let the object be destroyed
 * while a scan runs.
 */
#include "process/crash/minidump_upload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <utility>

#include "client/base/base64.h"
#include "client/base/clock.h"
#include "client/base/format.h"
#include "client/base/hex_dump.h"
#include "client/base/process.h"
#include "client/base/version.h"
#include "client/log/logging.h"
#include "client/metrics/metric.h"
#include "client/tasks/task.h"
#include "client/threads/registered_timer.h"
#include "client/threads/thread_pool_executor.h"
#include "client/threads/timer_wheel_executor.h"

namespace norvane {
namespace {

constexpr char kDumpExtension[] = ".dmp";
constexpr char kProcessedExtension[] = ".processed";
constexpr char kScopeTerminator[] = "aws4_request";
constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";
constexpr char kAcl[] = "bucket-owner-full-control";
constexpr char kPolicyExpiration[] = "2050-12-30T12:00:00.000Z";
constexpr char kDisableUploadVariable[] = "NORVANE_DISABLE_MINIDUMP_UPLOAD";
constexpr char kCheckName[] = "BreakPad::MinidumpCheckRunner";
// The timer delays are in milliseconds and the age limits in seconds: 300000 ms and 300 s are both
// 5 minutes, and 2592000 s is 30 days of 86400 s.
constexpr int64_t kFirstCheckDelayMs = 300000;
constexpr int64_t kCheckIntervalMs = 1800000;
constexpr int64_t kMinimumAgeS = 300;
constexpr int64_t kMaximumAgeS = 2592000;

// libcurl's process-wide set-up, made when the library is loaded.
struct CurlGlobal {
  CurlGlobal() : result(curl_global_init(CURL_GLOBAL_ALL)) {}
  ~CurlGlobal() {
    // libcurl's clean-up has to pair with a successful set-up, so a failed one is left alone.
    if (result == CURLE_OK) curl_global_cleanup();
  }
  // Kept so that the constructor of MinidumpUpload can decline to start the timer when the set-up
  // failed.
  CURLcode result;
};
const CurlGlobal curl_global;

GaugeMetric minidumpsDetected("/client/minidumps/detected",
                              "Number of minidump files detected, refreshed in an interval.");
GaugeMetric minidumpsDetectedTotal(
    "/client/minidumps/detected_total",
    "Total number of minidump files detected including already uploaded, refreshed in an "
    "interval.");
CounterMetric minidumpsUploadFailed("/client/minidumps/upload_failed",
                                    "Nr of times a minidump could not be uploaded");

std::string DefaultMinidumpDirectory() {
  return (std::filesystem::path(GetHomeDirectory()) / ".norvane" / "minidumps").string();
}

// Strips blanks, tabs and carriage returns from both ends, so lines ending in CR LF parse like
// those ending in LF. Text made only of these characters gives an empty string.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Returns the raw 32 bytes of HMAC-SHA256, not hex, because SignPolicy feeds each digest in as the
// next key. The length is passed explicitly since a digest may contain zero bytes.
std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// "%Y%m%dT%H%M%SZ" of a wall-clock time in UTC.
std::string FormatIso8601BasicUtc(int64_t ns_since_epoch) {
  // Integer division drops the fraction of a second: 1500000000 ns becomes 1 s and gives
  // "19700101T000001Z". The first 8 characters are the date that UploadMinidump cuts out for the
  // signature scope.
  const time_t seconds = static_cast<time_t>(ns_since_epoch / 1000000000);
  struct tm utc = {};
  gmtime_r(&seconds, &utc);
  char text[32];
  strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// The last component's extension: the text from its last dot.
std::string Extension(const std::filesystem::path& path) { return path.extension().string(); }

// The dump's bytes for the form's file part, read through the descriptor that was checked.
struct FileSource {
  int fd;
  off_t offset;
};

size_t ReadFilePart(char* buffer, size_t size, size_t count, void* argument) {
  auto* source = static_cast<FileSource*>(argument);
  // pread with an offset of its own leaves the descriptor's file position untouched. At the end of
  // the file it returns 0, which tells libcurl that no more data follows.
  const ssize_t n = pread(source->fd, buffer, size * count, source->offset);
  if (n < 0) return CURL_READFUNC_ABORT;
  source->offset += n;
  return static_cast<size_t>(n);
}

// Claims the whole block as consumed; a smaller number would make libcurl fail the transfer.
// Without a write callback libcurl would print the response body to standard output.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// libcurl copies both the name and the contents, so callers may pass temporaries.
void AddPart(curl_mime* form, const char* name, const std::string& contents) {
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, name);
  curl_mime_data(part, contents.data(), contents.size());
}

}  // namespace

std::optional<MinidumpUploadSettings> LoadMinidumpUploadSettings(const std::string& path,
                                                                 std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + ErrnoToString(errno);
    return std::nullopt;
  }
  struct stat status = {};
  // The checks use the open descriptor, so they apply to the very file that is read below. Mode
  // 0600 passes; 0640 is refused because 0640 & 077 leaves 040.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      (status.st_uid != 0 && status.st_uid != geteuid()) || (status.st_mode & 077) != 0) {
    close(fd);
    *error = path + " must be a regular file of root, readable by its owner only";
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  // Stops adding once 65536 bytes are held, which is 16 full buffers, so the text stays bounded
  // whatever the file's size.
  while ((n = read(fd, buffer, sizeof(buffer))) > 0 && text.size() < 65536) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  MinidumpUploadSettings settings;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Only the first "=" splits the line, so a value may contain further ones. "bucket = dumps"
    // gives the name "bucket" and the value "dumps"; when a name occurs twice, the later line
    // wins.
    const size_t equals = line.find('=');
    const std::string name = Trim(line.substr(0, equals));
    const std::string value = equals == std::string::npos ? "" : Trim(line.substr(equals + 1));
    std::string* field = nullptr;
    if (name == "endpoint") field = &settings.endpoint;
    if (name == "bucket") field = &settings.bucket;
    if (name == "access_key_id") field = &settings.access_key_id;
    if (name == "secret_access_key") field = &settings.secret_access_key;
    if (name == "ca_bundle") field = &settings.ca_bundle;
    // The message names the line by number and leaves out its text, which could hold the secret
    // key.
    if (equals == std::string::npos || field == nullptr) {
      *error = path + ": line " + std::to_string(number) + " is not a known \"name = value\"";
      return std::nullopt;
    }
    *field = value;
  }
  return settings;
}

// Each early return leaves timer_ null and settings_ empty, so no scan is scheduled. Settings that
// cannot be used do not end the constructor: the timer still starts, and the scans only update the
// gauges.
MinidumpUpload::MinidumpUpload(std::string directory, bool upload_enabled,
                               std::string settings_path)
    : directory_(std::move(directory)), upload_enabled_(upload_enabled) {
  if (!IsReleaseBuild()) {
    LOG(INFO) << "Minidump upload disabled because this is not an official release: "
              << GetShortVersion();
    return;
  }
  // The presence of the variable counts, not its value: set to an empty string, it disables the
  // upload too.
  if (getenv(kDisableUploadVariable) != nullptr) {
    LOG(INFO) << "Uploading minidumps to Norvane disabled by environment variable "
              << kDisableUploadVariable;
    return;
  }
  if (directory_.empty()) directory_ = DefaultMinidumpDirectory();
  if (curl_global.result != CURLE_OK) {
    LOG(ERROR) << "Unable to initialize libcurl, minidump upload is disabled";
    return;
  }
  std::string error;
  settings_ = LoadMinidumpUploadSettings(settings_path, &error);
  if (settings_.has_value() && !settings_->HasKeys()) error = settings_path + " holds no keys";
  if (!error.empty()) {
    // Settings without all keys are dropped, so that has_value() alone tells CheckMinidumps
    // whether it may upload.
    settings_.reset();
    LOG(INFO) << "Minidumps are counted but not uploaded: " << error;
  }
  // The callback holds a plain pointer to this object, which is why the destructor cancels the
  // timer before anything else.
  timer_ = std::make_shared<RegisteredTimer>(kCheckName, [this] { RunMinidumpCheck(); });
  GetDefaultTimer()->Schedule(timer_, kFirstCheckDelayMs);
}

// The order matters: cancel the timer, then raise the flag that a running scan and transfer poll,
// then wait. Waiting before the flag is set would last until the whole scan was through.
MinidumpUpload::~MinidumpUpload() {
  if (timer_ != nullptr) timer_->Cancel();
  {
    MutexLock lock(&mutex_);
    stopping_ = true;
  }
  running_checks_.WaitForNoReferences();
}

bool MinidumpUpload::Stopping() {
  MutexLock lock(&mutex_);
  return stopping_;
}

// running_checks_ serves both as the "scan in flight" mark and as what the destructor waits for. A
// tick that finds a scan running submits nothing and just re-arms the timer.
void MinidumpUpload::RunMinidumpCheck() {
  if (!running_checks_.HasReferences()) {
    // Counted before the submission, so that a task still waiting in the executor's queue already
    // holds back the destructor.
    running_checks_.Increase();
    TaskHandle::Submit(
        kCheckName, GetDefaultExecutor(),
        [this] {
          try {
            CheckMinidumps();
          } catch (const std::exception& e) {
            // CheckMinidumps handles filesystem errors itself; other standard exceptions end here.
            // Were one to escape, Decrease would be skipped, later ticks would submit nothing and
            // the destructor would wait forever.
            LOG(ERROR) << "Cannot check for minidumps: " << e.what();
          }
          running_checks_.Decrease();
        },
        0);
  }
  if (timer_ != nullptr) timer_->RescheduleWithDefaultJitter(kCheckIntervalMs);
}

// Judges by name alone: "a.dmp" counts as ".dmp", but "a.dmp.processed" only as ".processed".
// Throws filesystem_error when the directory cannot be opened.
int64_t MinidumpUpload::CountFilesWithExtension(const std::string& extension) const {
  int64_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
    if (Extension(entry.path()) == extension) ++count;
  }
  return count;
}

// Both counts are taken before either gauge is set, so a directory that cannot be listed leaves
// the old values. A dump whose upload fails keeps its name and is tried again by a later scan
// while its age allows.
void MinidumpUpload::CheckMinidumps() {
  try {
    const int64_t dumps = CountFilesWithExtension(kDumpExtension);
    const int64_t processed = CountFilesWithExtension(kProcessedExtension);
    minidumpsDetected.Set(dumps);
    minidumpsDetectedTotal.Set(dumps + processed);
    const int64_t now = GetClock()->GetSystemCoarseTimeS();
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
      const std::string path = entry.path().string();
      if (Extension(entry.path()) == kDumpExtension) {
        struct stat status = {};
        if (lstat(path.c_str(), &status) != 0) {
          LOG(INFO) << "Failed to scan minidump " << path << " because of "
                    << ErrnoToString(errno);
          continue;
        }
        // The file's modification time stands for the crash time, in the log and in the upload's
        // metadata. The braces make the multiplication 64-bit.
        const std::string crash_time = FormatWallTimeNs(
            int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec);
        const int64_t age = now - status.st_mtim.tv_sec;
        // Both ends are included. A dump modified 299 s ago waits for a later scan, which also
        // keeps out one that is still being written; a modification time in the future gives a
        // negative age and is skipped.
        if (age >= kMinimumAgeS && age <= kMaximumAgeS) {
          if (first_scan_ && GetLogging().IsEnabled(kLogInfo)) {
            std::ostringstream quoted;
            // With "&" as the escape character, a quote in the path is written as &" and an
            // ampersand as &&.
            quoted << std::quoted(path, '"', '&');
            LOG(INFO) << "Found minidump in " << quoted.str() << " from former crash at "
                      << crash_time;
          }
          if (upload_enabled_.load() && settings_.has_value()) {
            const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            // Type and owner are checked on the descriptor, since the name may refer to another
            // file by now than the one lstat saw.
            struct stat opened = {};
            if (fd < 0 || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
                opened.st_uid != geteuid()) {
              LOG(INFO) << "Could not open minidump " << path;
              if (fd >= 0) close(fd);
              continue;
            }
            // Does not wait: a dump locked by another process is passed over. The lock is held
            // through the upload and the rename.
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
              LOG(INFO) << "Could not lock minidump " << path;
              close(fd);
              continue;
            }
            if (rename_failures_.count(path) == 0 && UploadMinidump(path, fd, crash_time)) {
              LOG(INFO) << "Uploaded minidump " << path << " to Norvane.";
              const std::string new_path = path + kProcessedExtension;
              if (rename(path.c_str(), new_path.c_str()) != 0) {
                // Remembers a dump that was sent but kept its name, so that later scans of this
                // object do not send it again. The set is only in memory.
                rename_failures_.insert(path);
                LOG(ERROR) << "Failed to rename minidump " << path << "to " << new_path << ": "
                           << ErrnoToString(errno)
                           << ". This will cause the file to be uploaded again if "
                           << "client is restarted";
              }
            }
            flock(fd, LOCK_UN);
            close(fd);
          }
        }
      }
      // Asked after an upload, so a scan whose transfer was interrupted ends here instead of
      // starting the next dump.
      if (Stopping()) {
        first_scan_ = false;
        return;
      }
    }
    first_scan_ = false;
  } catch (const std::filesystem::filesystem_error& e) {
    LOG(ERROR) << "Cannot check for minidumps: " << e.what();
  }
}

// Derives the signing key step by step, each digest keying the next: date, region, service,
// terminator. The date, region and service must equal those in the credential, or the server
// derives another key. `date` is the 8-digit form, not the full time.
std::string MinidumpUpload::SignPolicy(const std::string& secret_access_key,
                                       const std::string& date, const std::string& region,
                                       const std::string& policy) {
  const std::string date_key = Hmac("AWS4" + secret_access_key, date);
  const std::string region_key = Hmac(date_key, region);
  const std::string service_key = Hmac(region_key, kService);
  const std::string signing_key = Hmac(service_key, kScopeTerminator);
  const std::string signature = Hmac(signing_key, policy);
  return BytesToHex(signature.data(), static_cast<int64_t>(signature.size()));
}

// The form in UploadMinidump must satisfy these conditions: exact ones, such as the acl and the
// credential, need the same value in both places, while "starts-with" an empty string accepts any
// value. A new form field generally needs a condition here as well.
std::string MinidumpUpload::PolicyDocument(const std::string& bucket,
                                           const std::string& credential,
                                           const std::string& date_time) {
  std::string policy;
  policy += std::string("{ \"expiration\": \"") + kPolicyExpiration + "\",\n";
  policy += "  \"conditions\": [\n";
  policy += "    {\"bucket\": \"" + bucket + "\"},\n";
  policy += "    [\"starts-with\", \"$key\", \"\"],\n";
  policy += std::string("    {\"acl\": \"") + kAcl + "\"},\n";
  policy += "    {\"x-amz-server-side-encryption\": \"AES256\"},\n";
  policy += "    [\"starts-with\", \"$Content-Type\", \"\"],\n";
  policy += "    [\"starts-with\", \"$x-amz-meta-os\", \"\"],\n";
  policy += "    [\"starts-with\", \"$x-amz-meta-version\", \"\"],\n";
  policy += "    [\"starts-with\", \"$x-amz-meta-date\", \"\"],\n";
  policy += std::string("    {\"x-amz-algorithm\": \"") + kAlgorithm + "\"},\n";
  policy += "    {\"x-amz-credential\": \"" + credential + "\"},\n";
  policy += "    {\"x-amz-date\": \"" + date_time + "\"}\n";
  policy += "]}\n";
  return policy;
}

// Requires settings_ to hold a value, as it is dereferenced unchecked. The descriptor stays open
// and belongs to the caller.
bool MinidumpUpload::UploadMinidump(const std::string& path, int fd,
                                    const std::string& crash_time) {
  const MinidumpUploadSettings& settings = *settings_;
  const std::string key = std::filesystem::path(path).filename().string();
  // The clock is read once, so the date in the credential, the signing key and the X-Amz-Date
  // field agree even around midnight.
  const std::string date_time = FormatIso8601BasicUtc(GetClock()->GetSystemTimeNs());
  const std::string date = date_time.substr(0, 8);
  // For the key id "ID" on day 19700101 this gives "ID/19700101/eu-central-1/s3/aws4_request".
  const std::string credential = settings.access_key_id + "/" + date + "/" + kRegion + "/" +
                                 kService + "/" + kScopeTerminator;
  const std::string document = PolicyDocument(settings.bucket, credential, date_time);
  // The signature covers this Base64 text, and the same text goes into the Policy field; signing
  // the plain JSON would not match.
  const std::string policy = Base64Encode(document.data(), document.size());
  const std::string signature =
      SignPolicy(settings.secret_access_key, date, kRegion, policy);

  struct stat status = {};
  fstat(fd, &status);
  FileSource source{fd, 0};

  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    LOG(WARNING) << "Minidump upload to Norvane failed: cannot create a transfer";
    return false;
  }
  curl_mime* form = curl_mime_init(easy);
  AddPart(form, "key", key);
  AddPart(form, "acl", kAcl);
  AddPart(form, "Content-Type", "application/octet-stream");
  AddPart(form, "X-Amz-server-side-encryption", "AES256");
  AddPart(form, "X-Amz-Credential", credential);
  AddPart(form, "X-Amz-Algorithm", kAlgorithm);
  AddPart(form, "X-Amz-Date", date_time);
  AddPart(form, "Policy", policy);
  AddPart(form, "X-Amz-Signature", signature);
  AddPart(form, "X-Amz-meta-version", GetFullVersion());
  AddPart(form, "X-Amz-meta-date", crash_time);
  AddPart(form, "X-Amz-meta-os", GetUnameString());
  // The file part comes last because S3 ignores form fields that follow it.
  curl_mimepart* file = curl_mime_addpart(form);
  curl_mime_name(file, "file");
  curl_mime_filename(file, key.c_str());
  curl_mime_type(file, "application/octet-stream");
  // The size is given up front and the bytes are pulled through the callback during the transfer,
  // so the dump is never held in memory whole. No free callback is passed, as `source` is on the
  // stack.
  curl_mime_data_cb(file, status.st_size, &ReadFilePart, nullptr, nullptr, &source);

  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(easy, CURLOPT_HEADER, 0L);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
  // Keeps libcurl from using signals for timeouts, which would disturb a process with many
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, settings.endpoint.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (!settings.ca_bundle.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_bundle.c_str());
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, form);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &DiscardBody);
  curl_multi_add_handle(multi, easy);

  int running = 1;
  int repeats = 0;
  bool loop_error = false;
  // The multi interface is used for a single transfer so that the stop flag can be polled between
  // short waits; curl_easy_perform would block until the end.
  while (true) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      loop_error = true;
      break;
    }
    int descriptors = 0;
    if (curl_multi_wait(multi, nullptr, 0, 100, &descriptors) != CURLM_OK) {
      loop_error = true;
      break;
    }
    if (Stopping()) {
      LOG(INFO) << "Interrupting Minidump upload through client shutdown.";
      break;
    }
    if (descriptors == 0) {
      // curl_multi_wait can return at once when libcurl has no descriptor to wait on. From the
      // second idle round in a row this sleep keeps the loop from spinning.
      if (++repeats > 1) SleepForMilliseconds(100);
    } else {
      repeats = 0;
    }
    if (running == 0) break;
  }
  if (loop_error) LOG(INFO) << "Minidump upload to Norvane failed on transfer";

  bool result = false;
  int left = 0;
  // Gives a message only for a finished transfer, so an interrupted one yields null and the result
  // stays false. It must be read before the handle is removed, which invalidates it.
  CURLMsg* message = curl_multi_info_read(multi, &left);
  if (message != nullptr && message->msg == CURLMSG_DONE) {
    if (message->data.result != CURLE_OK) {
      minidumpsUploadFailed.Increment();
      LOG(WARNING) << "Minidump upload to Norvane failed: "
                   << curl_easy_strerror(message->data.result);
    } else {
      result = true;
    }
  } else {
    LOG(INFO) << "Minidump upload to Norvane was interrupted.";
  }
  curl_multi_remove_handle(multi, easy);
  long code = 0;
  // The response code has to be fetched before the easy handle is freed, and the form is freed
  // only after the handle that uses it.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_mime_free(form);
  // libcurl reports CURLE_OK for HTTP errors too, so a 403 first sets the result to true and is
  // turned into a failure here. Code 0 means that no response arrived, which was logged above.
  if (code != 204 && code != 0) {
    LOG(WARNING) << "Minidump upload to Norvane failed with HTTP code " << code;
    result = false;
  }
  return result;
}

}  // namespace norvane
