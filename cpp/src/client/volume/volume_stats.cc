#include "client/volume/volume_stats.h"

#include <cerrno>
#include <cstdint>

#include "client/base/exceptions.h"
#include "registry/DIRVOLUMES.pb.h"

namespace norvane {

dir::StatVolumeResponse_StatRecord AggregateVolumeStats(const dir::StatVolumeResponse& response,
                                                        const std::string& what) {
  dir::StatVolumeResponse_StatRecord record;
  if (response.stat_record_size() == 0) return record;
  const dir::StatVolumeResponse_StatRecord& first = response.stat_record(0);
  // The registry's answer decides the divisor: a block size that is not positive is not a file
  // system that statfs can describe.
  if (first.bsize() <= 0) {
    throw PosixErrorException(
        "statVolume answered block size " + std::to_string(first.bsize()) + " for " + what, EIO);
  }
  record.set_bsize(first.bsize());
  record.set_fsid(first.fsid());
  record.set_namemax(first.namemax());
  int64_t used = 0;
  bool has_inodes = false;
  int64_t inodes = 0;
  for (const dir::StatVolumeResponse_StatRecord& stat : response.stat_record()) {
    used += (stat.blocks() - stat.bavail()) * stat.bsize();
    if (stat.has_inodes()) {
      has_inodes = true;
      inodes += stat.inodes();
    }
  }
  if (has_inodes) record.set_inodes(inodes);
  const int64_t available = response.logical_available_bytes();
  record.set_bavail(available / first.bsize());
  record.set_blocks((available + used) / first.bsize());
  return record;
}

}  // namespace norvane
