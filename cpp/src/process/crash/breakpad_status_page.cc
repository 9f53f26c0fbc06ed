/*
 * Turns a request for the page into a minidump on disk. A request first passes the interval check,
 * then the private directory is made or verified, then the old dump is removed and a new file is
 * opened for CreateDump to fill. Each of these steps runs only when the one before it succeeded,
 * and the errno of the failing step goes into the answer.
 */
#include "process/crash/breakpad_status_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "client/base/clock.h"
#include "client/base/format.h"
#include "client/base/html.h"
#include "client/base/process.h"
#include "process/crash/breakpad.h"

namespace norvane {
namespace {

std::string PrivateDirectory() {
  return (std::filesystem::temp_directory_path() /
          ("norvane-minidumps-" + std::to_string(geteuid())))
      .string();
}

// Makes `directory` (0700) or checks that the existing one is a directory of ours that nobody
// else may enter; 0 or an errno.
int EnsurePrivateDirectory(const std::string& directory) {
  if (mkdir(directory.c_str(), 0700) == 0) return 0;
  if (errno != EEXIST) return errno;
  struct stat status = {};
  // lstat does not follow a symbolic link, so a link at this path fails the directory check below.
  if (lstat(directory.c_str(), &status) != 0) return errno;
  // Any group or other permission bit refuses the directory: 0755 & 077 is 055, while 0700 & 077
  // is 0.
  if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
    return EPERM;
  }
  return 0;
}

}  // namespace

BreakPadStatusPage* BreakPadStatusPage::GetInstance(const std::string& client_uuid,
                                                    BreakPad* crash_handler) {
  // Never deleted, so the returned pointer stays valid until the process ends.
  static BreakPadStatusPage* page = new BreakPadStatusPage(client_uuid, crash_handler);
  return page;
}

BreakPadStatusPage::BreakPadStatusPage(const std::string& client_uuid, BreakPad* crash_handler)
    : StatusServerPage("/client-minidump.dmp", "Generate Minidump"),
      directory_(PrivateDirectory()),
      dump_path_(directory_ + "/mount.norvane." + client_uuid + ".dmp"),
      crash_handler_(crash_handler) {}

BreakPadStatusPage::~BreakPadStatusPage() = default;

StatusPageContentType BreakPadStatusPage::GetContentType(const std::string&) const {
  return StatusPageContentType::HTML;
}

std::string BreakPadStatusPage::GenerateStatusPage(const std::string&) const {
  if (GetClock()->GetSteadyCoarseTimeS() - last_dump_time_s_ < kMinimumIntervalS) {
    return "<h1>Not generated minidump, you can only use this once every " +
           FormatDurationSeconds(kMinimumIntervalS) + ".</h1>";
  }
  // Taken before the work starts, so a request that fails further down also uses up the interval.
  last_dump_time_s_ = GetClock()->GetSteadyCoarseTimeS();
  int error = EnsurePrivateDirectory(directory_);
  int fd = -1;
  if (error == 0) {
    // The previous dump goes; the new file is made afresh in the private directory.
    if (unlink(dump_path_.c_str()) != 0 && errno != ENOENT) error = errno;
  }
  if (error == 0) {
    fd = open(dump_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) error = errno;
  }
  if (fd < 0) return "Failed to create minidump at " + EscapeHtml(dump_path_) + ": " + ErrnoToString(error);
  // With an empty directory the descriptor is the only target; it is closed here afterwards.
  CreateDump(crash_handler_, "", fd);
  close(fd);
  return "Stored minidump to " + EscapeHtml(dump_path_);
}

}  // namespace norvane
