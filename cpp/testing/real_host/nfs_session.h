// The NFS client session of the end-to-end tests and scripts/run: real NFS clients (libnfs for
// NFSv3 and NFSv4.0, Nfs4Client for NFSv4.1 and the NFSv4.2 xattr operations) against one export
// of a real NFS server, one printed line per NFS operation with its status.
//
// Each line reads "<export> <protocol> <OPERATION> <what>: <status>", the status being "ok", the
// error the operation must give ("ENOENT (expected)"), "not supported by this export (...)" for
// what a control export (FSAL_MEM) lacks, or "unexpected ..." for a failure.
//
// Thread-safety: a session runs on one thread; libnfs contexts are not shared.

#ifndef NORVANE_TESTING_REAL_HOST_NFS_SESSION_H_
#define NORVANE_TESTING_REAL_HOST_NFS_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace norvane::testing {

struct NfsSessionTarget {
  // The name the lines begin with.
  std::string name;
  // The export's path in the server's pseudo file system ("/volume").
  std::string pseudo;
  int nfs_port = 0;
  int mount_port = 0;
  // A control export that may lack what the module must provide: locks, xattrs, zeros after a
  // truncate up, and file data past `kept_bytes`. Those are reported as not supported instead of
  // failing.
  bool control = false;
  // How many bytes of a file the export keeps (SIZE_MAX: all).
  size_t kept_bytes = SIZE_MAX;
  // Ids of users and groups the machine's user database knows ("daemon" and "nobody"/"nogroup" on
  // Debian): the module maps ids to names, and refuses a SETATTR to an owner without one (EPERM).
  // The owner a SETATTR gives the session's file.
  uint32_t owner_uid = 1;
  uint32_t owner_gid = 1;
  // The second AUTH_SYS user, who must be refused.
  uint32_t other_uid = 65534;
  uint32_t other_gid = 65534;
};

struct NfsSessionResult {
  int passed = 0;
  int unsupported = 0;
  int failed = 0;
};

// The whole session: NFSv3 (MKDIR, CREATE, WRITE of 8 MiB in 1 MiB and in 4 KiB pieces, COMMIT,
// READ, truncates, GETATTR, SETATTR, SYMLINK, READLINK, LINK, RENAMEs, a READDIR of 2,000
// entries, FSSTAT, REMOVE, RMDIR and the errors a client must see), then NFSv4.0 (namespace,
// OPEN/CLOSE, WRITE in 2 KiB and READ in 32 KiB pieces), NFSv4.1 (OPEN/CLOSE, WRITE and READ in
// 256 KiB pieces, COMMIT, LOCK/LOCKT/LOCKU with a second client, the namespace operations, a
// READDIR of the 2,000 entries over several calls), then NFSv4.2 xattrs.
// It works in a directory of its own, which it removes at the end.
NfsSessionResult RunNfsSession(const NfsSessionTarget& target, std::ostream& out);

// Writes `bytes` of a pattern chosen by `seed` to `path` (below the export) over NFSv3 and
// commits them; or reads the file back and compares it with that pattern. One line each.
NfsSessionResult WritePatternFile(const NfsSessionTarget& target, const std::string& path,
                                  size_t bytes, uint32_t seed, std::ostream& out);
NfsSessionResult VerifyPatternFile(const NfsSessionTarget& target, const std::string& path,
                                   size_t bytes, uint32_t seed, std::ostream& out);

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_REAL_HOST_NFS_SESSION_H_
