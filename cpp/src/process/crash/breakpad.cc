/*
 * Sets up the catching of crash signals and appends a readable report to minidumps. The
 * constructor decides whether a signal handler is installed; the setters then collect facts and
 * hand them to that handler as prepared text. A dump on request goes from WriteMinidumpNow to
 * CreateDump, which writes the calling thread's minidump, and on to MinidumpCallback, which
 * appends the report and runs the hook. The status server supplies the report's page sections, and
 * both paths take their basic information from BasicInformationParts.
 */
#include "process/crash/breakpad.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <sstream>
#include <system_error>
#include <utility>

#include "client/base/backtrace.h"
#include "client/base/clock.h"
#include "client/base/hex_dump.h"
#include "client/base/process.h"
#include "client/base/version.h"
#include "client/log/logging.h"
#include "client/status/status_server.h"
#include "client/util/system_probes.h"
#include "process/crash/crash_report.h"
#include "process/crash/minidump_writer.h"

namespace norvane {
namespace {

constexpr char kDisableBreakpadVariable[] = "NORVANE_DISABLE_BREAKPAD";

// The path of the last dump file that got a report; a report is appended to a file once.
Mutex last_dump_path_mutex;
std::string& LastDumpPath() REQUIRES(last_dump_path_mutex) {
  // The string is never destroyed, so a dump written while static objects are being torn down can
  // still use it.
  static auto* path = new std::string();
  return *path;
}

// `digits` random hexadecimal digits.
std::string RandomHex(size_t digits) {
  std::random_device random;
  std::string bytes;
  // Rounds up to whole bytes and cuts the surplus digit afterwards: 27 digits take 14 bytes, which
  // give 28 digits, cut to 27.
  for (size_t i = 0; i < (digits + 1) / 2; ++i) bytes += static_cast<char>(random() & 0xff);
  return BytesToHex(bytes.data(), static_cast<int64_t>(bytes.size())).substr(0, digits);
}

// Creates `directory` and its missing parents, each new one private to the process's user.
// 0, or the errno of the first failure other than EEXIST.
int CreatePrivateDirectories(const std::string& directory) {
  std::string prefix;
  for (const auto& part : std::filesystem::path(directory)) {
    // For /a/b the prefixes are /, /a and /a/b, and the root is skipped. Directories that already
    // exist keep their mode.
    prefix = (std::filesystem::path(prefix) / part).string();
    if (prefix == "/" || prefix.empty()) continue;
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// One write may take only part of the text, so the loop goes on from `done`. An interrupted write
// is repeated; a result of 0 counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// `minidump_directory_` copies the path that `uploader_` then moves from, so it must stay declared
// before `uploader_` in the class. Each early return leaves `exception_handler_` null: no signals
// are caught, but WriteMinidumpNow does not depend on the handler.
BreakPad::BreakPad(std::string minidump_path, bool upload_enabled, bool install_handler,
                   std::function<void()> after_report_hook, std::string upload_settings_path)
    : minidump_directory_(minidump_path),
      after_report_hook_(std::move(after_report_hook)),
      uploader_(std::move(minidump_path), upload_enabled, std::move(upload_settings_path)),
      os_name_(GetLinuxDistribution()) {
  // Only the presence of the variable counts; an empty value or "0" disables the handler too.
  if (getenv(kDisableBreakpadVariable) != nullptr) {
    LOG(INFO) << "Breakpad disabled by environment variable " << kDisableBreakpadVariable;
    return;
  }
  if (!IsReleaseBuild()) {
    LOG(INFO) << "Breakpad disabled because this is not an official release "
              << GetShortVersion();
    return;
  }
  if (minidump_directory_.empty()) {
    minidump_directory_ =
        (std::filesystem::path(GetHomeDirectory()) / ".norvane" / "minidumps").string();
  }
  if (const int error = CreatePrivateDirectories(minidump_directory_); error != 0) {
    LOG(ERROR) << "The path " << minidump_directory_
               << " for storing minidump files could not be created: "
               << std::generic_category().message(error);
    return;
  }
  if (!install_handler) {
    LOG(INFO) << "Breakpad initialized (dumping to " << minidump_directory_ << ") "
              << "but not catching signals";
    return;
  }
  auto handler =
      std::make_unique<crash::CrashSignalHandler>(minidump_directory_, this, after_report_hook_);
  if (!handler->Install()) {
    LOG(ERROR) << "Breakpad could not reserve the memory for crash dumps; not catching signals";
    return;
  }
  exception_handler_ = std::move(handler);
  // Must follow the assignment above, because PrepareFacts does nothing while `exception_handler_`
  // is null.
  PrepareFacts();
  LOG(INFO) << "Breakpad initialized (dumping to " << minidump_directory_ << ")";
}

BreakPad::~BreakPad() = default;

// Like the three setters below, rebuilds the handler's text right away, so that a crash finds it
// ready.
void BreakPad::SetHostname(std::string hostname) {
  hostname_ = std::move(hostname);
  PrepareFacts();
}

void BreakPad::SetClientUuid(std::string client_uuid) {
  client_uuid_ = std::move(client_uuid);
  PrepareFacts();
}

void BreakPad::SetClusterUuid(std::string cluster_uuid) {
  cluster_uuid_ = std::move(cluster_uuid);
  PrepareFacts();
}

void BreakPad::SetMountPoint(std::string mount_point) {
  mount_point_ = std::move(mount_point);
  PrepareFacts();
}

// The pointer is not owned: the server must stay alive while a report may be written, or be
// replaced by null first. With null the page sections are left out.
void BreakPad::SetStatusServer(StatusServer* status_server) { status_server_ = status_server; }

void BreakPad::SetMinidumpUploadEnabled(bool enabled) { uploader_.SetUploadEnabled(enabled); }

// Splits the JSON object around the crash time, which is unknown when the text is prepared: `head`
// ends with the opening quote of the crash-date-ms value and `tail` starts with its closing quote.
// The environment is read anew on each call; unset variables and empty facts are omitted.
void BreakPad::BasicInformationParts(std::string* head, std::string* tail) const {
  auto member = [](const char* key, const std::string& value) {
    return std::string("\"") + key + "\": \"" + crash::EscapeJsonQuotes(value) + "\"";
  };
  *head = "{" + member("version", GetShortVersion()) + "," +
          member("version-long", GetFullVersion()) + ",\"crash-date-ms\": \"";
  std::string env;
  for (const char* name : crash::kReportedEnvironmentVariables) {
    const char* value = getenv(name);
    if (value == nullptr) continue;
    if (!env.empty()) env += ",";
    env += member(name, value);
  }
  *tail = "\",\"env\": {" + env + "}";
  const std::pair<const char*, const std::string*> facts[] = {{"hostname", &hostname_},
                                                              {"client-uuid", &client_uuid_},
                                                              {"cluster-uuid", &cluster_uuid_},
                                                              {"mount-point", &mount_point_}};
  for (const auto& [key, value] : facts) {
    if (!value->empty()) *tail += "," + member(key, *value);
  }
  *tail += ", \"os_name\": \"" + os_name_ + "\"}";
}

void BreakPad::PrepareFacts() {
  if (exception_handler_ == nullptr) return;
  std::string head;
  std::string tail;
  BasicInformationParts(&head, &tail);
  exception_handler_->SetBasicInformation(head, tail);
}

void BreakPad::WriteBasicInformationJson(std::ostream& out) {
  std::string head;
  std::string tail;
  BasicInformationParts(&head, &tail);
  // Joins the parts around the current time, so `head`, 1234 and `tail` give "crash-date-ms":
  // "1234".
  out << head << GetClock()->GetSystemCoarseTimeMs() << tail;
}

void BreakPad::CrashReportSection(const std::string& name, const std::string& page_path,
                                  std::ostream& out) {
  StatusServer* server = status_server_.load();
  if (server == nullptr) return;
  std::string content_type;
  const std::string content = server->HandleRequest(page_path, &content_type);
  // Flushing after each section keeps the finished ones in the file should a later page crash.
  out << crash::FrameSection(name.c_str(), content) << std::flush;
}

// Returns the framed section as a string, or "" without a server or for a section that has no
// page. `index` is not checked and must be below kCrashReportSectionCount.
std::string BreakPad::RenderPageSection(size_t index) {
  StatusServer* server = status_server_.load();
  const crash::CrashReportSectionSpec& spec = crash::kCrashReportSections[index];
  if (server == nullptr || spec.page_path == nullptr) return "";
  std::string content_type;
  return crash::FrameSection(spec.name, server->HandleRequest(spec.page_path, &content_type));
}

void BreakPad::WriteCrashReport(std::ostream& out) {
  out << crash::kReportStart << std::flush;
  for (size_t i = 0; i < crash::kCrashReportSectionCount; ++i) {
    const crash::CrashReportSectionSpec& spec = crash::kCrashReportSections[i];
    if (i == crash::kBasicInformationSection) {
      std::ostringstream json;
      WriteBasicInformationJson(json);
      out << crash::FrameSection(spec.name, json.str()) << std::flush;
    } else if (i == crash::kStackDumpSection) {
      out << crash::FrameSection(spec.name, DumpStackString()) << std::flush;
    } else {
      // A section that reaches this branch needs a page path in the table, since a null one cannot
      // be converted to std::string.
      CrashReportSection(spec.name, spec.page_path, out);
    }
  }
}

// `context` must be the BreakPad whose report is wanted. The descriptor names the dump by path or,
// when the path is empty, by an open descriptor. The result tells whether the minidump was
// written, not whether the report was.
bool BreakPad::MinidumpCallback(const MinidumpDescriptor& descriptor, void* context,
                                bool succeeded) {
  if (!succeeded) return false;
  auto* self = static_cast<BreakPad*>(context);
  if (!descriptor.path.empty()) {
    {
      // The lock covers just the comparison and the update, so it is free again while the pages
      // are rendered.
      MutexLock lock(&last_dump_path_mutex);
      // A repeated call for the same path skips the hook as well as the report.
      if (LastDumpPath() == descriptor.path) return succeeded;
      LastDumpPath() = descriptor.path;
    }
    // Append mode keeps the minidump at the front of the file intact.
    std::ofstream out(descriptor.path, std::ios::app | std::ios::binary);
    if (out) self->WriteCrashReport(out);
  } else {
    std::ostringstream report;
    self->WriteCrashReport(report);
    // The offset need not be at the end after the dump was written, so without this seek the
    // report could overwrite it.
    if (lseek(descriptor.fd, 0, SEEK_END) >= 0) WriteAll(descriptor.fd, report.str());
  }
  if (self->after_report_hook_) self->after_report_hook_();
  return succeeded;
}

void BreakPad::WriteMinidumpNow() {
  // The directory is still empty when the constructor returned before choosing the default one;
  // the dump then goes to a temporary file.
  if (!minidump_directory_.empty()) {
    CreateDump(this, minidump_directory_, -1);
    return;
  }
  std::error_code error;
  const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  if (error) return;
  const std::string path = (temporary / ("norvane-client-" + std::to_string(getpid()) + "-" +
                                         RandomHex(27) + ".dmp"))
                               .string();
  // O_EXCL refuses a name that already exists, even as a symbolic link, and mode 0600 limits
  // access to the process's user, as a dump holds process memory.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    LOG(ERROR) << "Could not create minidump " << path << ": " << ErrnoToString(errno);
    return;
  }
  CreateDump(this, "", fd);
  // CreateDump leaves a descriptor that was passed in open, so it is closed here.
  close(fd);
  LOG(ERROR) << "Dumped minidump to " << path
             << " . You have to manually send it to Norvane for analysis.";
}

// Writes to `fd` when it is positive and ignores `path`; otherwise creates a randomly named file
// in the directory `path`.
void CreateDump(BreakPad* crash_handler, const std::string& path, int fd) {
  CHECK(!path.empty() || fd > 0);
  // Allocated before any file is created, so that running out of memory leaves no empty dump
  // behind. Each later return has to free it.
  crash::MinidumpScratch* scratch = crash::AllocateMinidumpScratch();
  if (scratch == nullptr) {
    LOG(ERROR) << "Cannot write a minidump: no memory for its buffers";
    return;
  }
  if (fd < 1) {
    std::string file;
    int file_fd = -1;
    for (int attempt = 0; attempt < 8 && file_fd < 0; ++attempt) {
      file = (std::filesystem::path(path) / (RandomHex(32) + ".dmp")).string();
      file_fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      // Only a name collision is worth another random name, up to 8 attempts; other errors end the
      // loop with errno kept for the message.
      if (file_fd < 0 && errno != EEXIST) break;
    }
    if (file_fd < 0) {
      LOG(ERROR) << "Could not create a minidump in " << path << ": " << ErrnoToString(errno);
      crash::FreeMinidumpScratch(scratch);
      return;
    }
    const bool written = crash::WriteMinidumpOfCallingThread(file_fd, scratch) >= 0;
    // Closed first, because the callback opens the file again by its path to append the report.
    close(file_fd);
    BreakPad::MinidumpCallback({file, -1}, crash_handler, written);
  } else {
    const bool written = crash::WriteMinidumpOfCallingThread(fd, scratch) >= 0;
    // The empty path makes the callback append through `fd`.
    BreakPad::MinidumpCallback({"", fd}, crash_handler, written);
  }
  crash::FreeMinidumpScratch(scratch);
}

}  // namespace norvane
