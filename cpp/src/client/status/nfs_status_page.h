// NfsStatusPage: the status page "/nfs" ("NFS") of a client that runs as NFS gateway. It shows
// the last 50 KiB of the gateway's configuration file and of its log file, read from their
// default paths on every request (which need not be the files the running gateway uses; the page
// says so). Hidden; HTML only. The client object owns it.
//
// Thread-safety: no state; every request reads the files anew.

#ifndef NORVANE_STATUS_NFS_STATUS_PAGE_H_
#define NORVANE_STATUS_NFS_STATUS_PAGE_H_

#include <cstdint>
#include <string>

#include "client/status/status_server_page.h"

namespace norvane {

class NfsStatusPage : public StatusServerPage {
 public:
  NfsStatusPage();
  ~NfsStatusPage() override;

  // `sub_path` is ignored.
  std::string GenerateStatusPage(const std::string& sub_path) const override;
  bool IsHidden() const override { return true; }
  // The configuration and log files may hold credentials: only local callers see them.
  bool IsRestrictedToLoopback() const override { return true; }
};

// A header line naming `path` and its size, then the last `max_bytes` bytes of the file, line by
// line (a tail that starts inside a line shows the rest of that line). Plain text; a file that
// cannot be opened or read gives a message instead of or after its content.
std::string ReadFileTail(const std::string& path, int64_t max_bytes);

}  // namespace norvane

#endif  // NORVANE_STATUS_NFS_STATUS_PAGE_H_
