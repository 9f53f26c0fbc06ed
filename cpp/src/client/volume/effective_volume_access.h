// EffectiveVolumeAccess: what resolving an inode number or a path gives: the volume's metadata
// operations and where in the volume the caller is.

#ifndef NORVANE_VOLUME_EFFECTIVE_VOLUME_ACCESS_H_
#define NORVANE_VOLUME_EFFECTIVE_VOLUME_ACCESS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "client/base/strong_type.h"
#include "client/volume/inode_operations.h"

namespace norvane {

struct EffectiveVolumeAccess {
  // Null when nothing resolved.
  std::shared_ptr<InodeOperations> inode_operations;
  std::string tenant;
  file_id_t file_or_directory_id;
  // 0 for the live file system.
  int64_t snapshot_version = 0;
};

}  // namespace norvane

#endif  // NORVANE_VOLUME_EFFECTIVE_VOLUME_ACCESS_H_
