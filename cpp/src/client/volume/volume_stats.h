// Statfs over several volumes: the registry's statVolume answer for a set of volumes summed into
// one record, as the client shows a tenant's volumes and the multi-volume root as one file system.

#ifndef NORVANE_VOLUME_VOLUME_STATS_H_
#define NORVANE_VOLUME_VOLUME_STATS_H_

#include <string>

namespace norvane::dir {
class StatVolumeResponse;
class StatVolumeResponse_StatRecord;
}  // namespace norvane::dir

namespace norvane {

// Block size, fsid and name length come from the first record; used bytes ((blocks - bavail) x
// bsize) and the inodes of the records that carry inodes are summed over all records; bavail and
// blocks are the logical available bytes, and those plus the used bytes, in blocks of the first
// record's size. No records give an empty record. Throws PosixErrorException EIO when the first
// record's block size is not positive (`what` names the volumes in the message).
dir::StatVolumeResponse_StatRecord AggregateVolumeStats(const dir::StatVolumeResponse& response,
                                                        const std::string& what);

}  // namespace norvane

#endif  // NORVANE_VOLUME_VOLUME_STATS_H_
