// What NFSv4.1 clients see of one export of a real NFS server, checked with Nfs4Client: the
// mandatory attributes on every object type (GETATTR, VERIFY, NVERIFY, READDIR), WRITEs of every
// length in one compound with the size read back, the change attribute, SETATTRs of the size of
// closed files (with the owner too), a truncate through an open file, the pre-opens of the
// module's file-name prefetcher, and how the server treats clients that went away with opens and
// locks. One printed line per check, in the session's form
// ("<export> NFSv4.1 <OPERATION> <what>: <status>").
//
// Thread-safety: one thread.

#ifndef NORVANE_TESTING_REAL_HOST_NFS4_CHECKS_H_
#define NORVANE_TESTING_REAL_HOST_NFS4_CHECKS_H_

#include <cstdint>
#include <ostream>
#include <set>
#include <string>

#include "testing/real_host/nfs_session.h"

namespace norvane::testing {

// The change values a client saw of one file, kept across a restart of the server.
struct ChangeHistory {
  std::string path;
  std::set<uint64_t> seen;
  uint64_t last = 0;
};

// The checks on a running server. `history` receives the change values of a file the checks
// leave behind for ChangesAfterRestart.
NfsSessionResult RunNfs4Checks(const NfsSessionTarget& target, ChangeHistory* history,
                               std::ostream& out);

// After the server was restarted: the file of `history` reports the change value it had before
// or a new one, and a modification gives a value never seen before.
NfsSessionResult ChangesAfterRestart(const NfsSessionTarget& target, const ChangeHistory& history,
                                     std::ostream& out);

// The file names of a numbered sequence, as the volume's configuration gives them to the module's
// file-name prefetcher (its regular expression; the number is the first sub-expression).
inline constexpr char kPrefetchedFileNames[] = R"(img_(\d+)\.png)";

// A reader that lists a directory and opens its files of the sequence kPrefetchedFileNames one
// after another in name order: the module predicts the next names ("/file/prefetches_triggered"
// of its status server at `status_port`) and pre-opens them ("/file/prefetches_successful").
NfsSessionResult NamePrefetch(const NfsSessionTarget& target, int status_port, std::ostream& out);

// Clients that go away while they hold opens (with written data) and byte-range locks: after
// their lease (`lease_seconds`) the server has ended their state, so that another client locks
// the same ranges, and the module keeps no file open for them (the module's status server at
// `status_port`, 0 for a control export). One client of each kind is left holding its locks for
// the server's shutdown.
NfsSessionResult ExpiredClients(const NfsSessionTarget& target, int status_port,
                                int lease_seconds, std::ostream& out);

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_REAL_HOST_NFS4_CHECKS_H_
