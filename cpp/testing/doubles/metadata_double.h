// MetadataDouble: the metadata service of one volume, in memory. It serves the inode-level POSIX
// interface (`PosixFileService`, every method the client calls), the credential renewal of
// `MRCService` (renew_multiple_credentials) and the effective volume configuration of
// `MrcManagement`, over an inode table with POSIX semantics:
//   - the root directory has file id 1; file ids are never reused;
//   - link counts: a file counts its names, a directory 2 plus its subdirectories;
//   - ctime and mtime change as POSIX says (a directory's on every entry change, a file's ctime on
//     every attribute change), in seconds of the process clock (base/clock.h);
//   - errors as a real service answers them (ERRNO with ENOENT, EEXIST, ENOTDIR, EISDIR,
//     ENOTEMPTY, EACCES, EPERM, EINVAL, ENODATA);
//   - permission checks against the mode bits, owner and group of the file and the caller's
//     credentials (user name and group names; owners are names, as in the schema). The configured
//     superusers ("root" by default) pass every check except execution of a file no one may
//     execute. A call without credentials is made by "nobody". Stored ACLs are returned, not
//     evaluated;
//   - a file whose last name goes stays (with no links) until forgetEntry names it, so that open
//     files stay readable.
// readdir lists ".", ".." and then the names in byte order; a chunk that ends early carries a
// cursor (the last name listed) that continues after that name, so the listing survives changes
// between chunks.
//
// The table lives in the double, not in its hosting: a restart of the node keeps every change
// that was acknowledged. The data path (file layouts, capabilities from open, storage) is left to
// the storage service double: open answers carry no storage descriptor yet.
//
// Thread safety: internal locking; Handle may be called from many threads at once.

#ifndef NORVANE_TESTING_DOUBLES_METADATA_DOUBLE_H_
#define NORVANE_TESTING_DOUBLES_METADATA_DOUBLE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/doubles/service_double.h"

namespace norvane::pbrpc {
class VolumeConfiguration;
}  // namespace norvane::pbrpc

namespace norvane::testing {

struct MetadataDoubleOptions {
  // Requests naming another volume are answered with ENOENT; an empty UUID accepts any.
  std::string volume_uuid;
  // The root directory's owner, group and permission bits.
  std::string root_owner = "root";
  std::string root_group = "root";
  uint32_t root_mode = 0777;
  std::set<std::string> superusers = {"root"};
  // The lifetime of renewed capabilities, in milliseconds of the process clock.
  int64_t capability_lifetime_ms = 600000;
  // Answered by getEffectiveVolumeConfiguration; none when null.
  std::shared_ptr<const pbrpc::VolumeConfiguration> configuration;
};

class MetadataDouble : public ServiceDouble {
 public:
  static constexpr int64_t kRootId = 1;

  explicit MetadataDouble(MetadataDoubleOptions options = {});
  ~MetadataDouble() override;
  MetadataDouble(const MetadataDouble&) = delete;
  MetadataDouble& operator=(const MetadataDouble&) = delete;

  std::vector<uint32_t> InterfaceIds() const override;
  Response Handle(const RecordedRequest& request) override;

  const std::string& volume_uuid() const { return options_.volume_uuid; }
  // Inodes in the table, the root and files without links included.
  int64_t inode_count() const;
  // Replaces the configuration that getEffectiveVolumeConfiguration answers.
  void SetConfiguration(std::shared_ptr<const pbrpc::VolumeConfiguration> configuration);

 private:
  struct Inode;
  struct Caller;
  class Table;

  Response HandlePosix(const RecordedRequest& request, const Caller& caller);
  Response HandleMrc(const RecordedRequest& request);
  Response HandleManagement(const RecordedRequest& request);

  MetadataDoubleOptions options_;
  mutable std::mutex mutex_;
  std::unique_ptr<Table> table_;  // guarded by mutex_
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_DOUBLES_METADATA_DOUBLE_H_
