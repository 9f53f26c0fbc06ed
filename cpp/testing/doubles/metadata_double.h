// MetadataDouble: the metadata service of one volume, in memory. It serves the inode-level POSIX
// interface (`PosixFileService`, every method the client calls), the credential renewal of
// `MRCService` (renew_multiple_credentials) and the effective volume configuration of
// `MrcManagement`, over an inode table with POSIX semantics:
//   - the root directory has file id 1; file ids are never reused;
//   - link counts: a file counts its names, a directory 2 plus its subdirectories;
//   - ctime and mtime change as POSIX says (a directory's on every entry change, a file's ctime on
//     every attribute change), in seconds of the process clock (client/base/clock.h);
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
// that was acknowledged.
//
// The data path (when storage devices are configured): opening a regular file answers a storage
// descriptor (a capability signed with the key the storage doubles check, a versioned layout of
// one segment whose stripes (`plain_stripes`, one by default) name `replication_factor` of the
// devices each, taken in turn per file, the on-disk format, distribution and replication factor), the effective I/O policy and,
// for an encrypted volume, a SYSTEM encryption context and per-segment keys. The file-data calls
// of `MRCService` are served: update_file_size (the newer record by truncate epoch, then size,
// shows in getAttr), ftruncate (a new truncate epoch; to size 0, when asked for with
// SetReplaceOnTruncateToZero, the file is replaced by a new, empty file whose open state comes
// back), getFileSizeAndTruncateEpoch, and get_or_create_segment (segments up to the one holding
// the offset are added under a new layout version). With `data_stripes` set, files are erasure
// coded: every segment has data_stripes + parity_stripes stripes of one device each (the devices
// taken in turn per file), a REED_SOLOMON distribution and the chosen striping method, and
// update_file_size keeps the file's restored_ec_file flag and EC catch-up record (EcRecord). Only
// capabilities this service signed are
// renewed (INVALID_SIGNATURE otherwise), and they are signed anew. The
// forget of a file whose last name went returns its storage descriptor, so that the client
// deletes its data.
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

#include "testing/doubles/capability_signer.h"
#include "testing/doubles/service_double.h"

namespace norvane::pbrpc {
class IoPolicy;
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
  // Added to the process clock to make the global time of capability expiries.
  int64_t time_offset_ms = 0;

  // The data path. Without storage devices open answers carry no storage descriptor.
  std::vector<int64_t> storage_devices;
  int32_t replication_factor = 1;
  // Files that are not erasure coded: every segment has this many stripes of replication_factor
  // devices each (taken in turn per file), striped OBJECT_LEVEL without coding.
  int32_t plain_stripes = 1;
  std::string capability_key = kDefaultCapabilityKey;
  int32_t block_size = 4096;
  int64_t object_size = 128 * 1024;
  int64_t segment_length = int64_t{1} << 30;
  // Explicit segment lengths in file order, the last one repeated; segment_length when empty.
  std::vector<int64_t> segment_lengths;
  // Erasure coding: k data and m parity stripes over k + m devices; 0 data stripes replicate.
  // striping_method is a DistributionSchema.StripingMethod value (2: OBJECT_LEVEL). The
  // ec_required_parities of the files come with io_policy.
  int32_t data_stripes = 0;
  int32_t parity_stripes = 0;
  int striping_method = 2;
  // OnDiskFormat.CrcMethod and PersistentFormat values.
  int crc_method = 1;
  int persistent_format = 1;
  // Encrypted volumes use the block-length format whatever persistent_format says.
  bool encrypted = false;
  // The effective I/O policy of open answers; an empty policy when null.
  std::shared_ptr<const pbrpc::IoPolicy> io_policy;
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
  // Whether an ftruncate to size 0 replaces the file by a new, empty one (answering its open
  // state) instead of giving it a new truncate epoch.
  void SetReplaceOnTruncateToZero(bool replace);
  // Moves the global time of capability expiries: the process clock plus `offset_ms`.
  void SetTimeOffsetMs(int64_t offset_ms);

  // What update_file_size said of a file's erasure coding (the last values sent).
  struct EcFileRecord {
    bool restored_ec_file = false;
    bool has_catchup_record = false;
    std::vector<int64_t> segment_offsets_to_catchup;
    std::vector<int64_t> catched_up_segment_offsets;
    int64_t file_layout_version = 0;
  };
  // The record of file `file_id`; empty for a file that has none or does not exist.
  EcFileRecord EcRecord(int64_t file_id) const;

  // One name of the namespace: its path from the root ("/a/b"), the file id, the file type and
  // permission bits, and the size the table holds.
  struct NamespaceEntry {
    std::string path;
    int64_t file_id = 0;
    uint32_t mode = 0;
    int64_t size = 0;
  };
  // Every name reachable from the root (the root itself not included), depth first in byte
  // order of the names.
  std::vector<NamespaceEntry> Namespace() const;
  // The storage devices of a regular file's stripes, in order; empty before its first open or
  // for a file that does not exist.
  std::vector<int64_t> FileDevices(int64_t file_id) const;
  // The object size of the files' layouts.
  int64_t object_size() const { return options_.object_size; }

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
