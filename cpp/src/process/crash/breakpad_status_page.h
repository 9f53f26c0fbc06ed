// BreakPadStatusPage: the status page "/client-minidump.dmp" ("Generate Minidump"), which writes a
// minidump of the running client, with its crash report, and names the file; at most one dump a
// minute. The page answers callers on the loopback interface only (a dump holds process memory,
// capabilities and keys among it) and, as a page that does work, over HTTP only to a POST with the
// token of its form (a GET shows the form). It writes into a directory of the temporary directory
// that only the process's user may enter, a fresh file each time (made exclusively, never through
// a symbolic link). The dump stays out of the minidump directory, so it is not uploaded.
//
// Thread-safety: requests come from the status server's request thread, one at a time.

#ifndef NORVANE_PROCESS_CRASH_BREAKPAD_STATUS_PAGE_H_
#define NORVANE_PROCESS_CRASH_BREAKPAD_STATUS_PAGE_H_

#include <cstdint>
#include <string>

#include "client/status/status_server_page.h"

namespace norvane {

class BreakPad;

class BreakPadStatusPage : public StatusServerPage {
 public:
  static constexpr int64_t kMinimumIntervalS = 60;

  // The one page of the process, made on the first call with these arguments; later calls return
  // it and ignore theirs. Throws when the temporary directory cannot be found.
  static BreakPadStatusPage* GetInstance(const std::string& client_uuid, BreakPad* crash_handler);

  // Made directly only by tests; the process uses GetInstance.
  BreakPadStatusPage(const std::string& client_uuid, BreakPad* crash_handler);
  ~BreakPadStatusPage() override;

  StatusPageContentType GetContentType(const std::string& sub_path) const override;
  std::string GenerateStatusPage(const std::string& sub_path) const override;
  bool IncludeInJsonListing() const override { return false; }
  bool IsRestrictedToLoopback() const override { return true; }
  // Every request writes a dump.
  bool ChangesState(const std::string& sub_path) const override { return true; }

  const std::string& dump_path() const { return dump_path_; }

 private:
  const std::string directory_;  // private to the process's user
  const std::string dump_path_;
  BreakPad* const crash_handler_;
  mutable int64_t last_dump_time_s_ = 0;
};

}  // namespace norvane

#endif  // NORVANE_PROCESS_CRASH_BREAKPAD_STATUS_PAGE_H_
