// VolumeFactories: the parts of an open volume that layers above the volume build: its metadata
// operations, its open-file records and its file-name prefetcher. The process hands them to the
// client (ClientParts), which gives them to every volume it starts.

#ifndef NORVANE_VOLUME_VOLUME_FACTORIES_H_
#define NORVANE_VOLUME_VOLUME_FACTORIES_H_

#include "client/volume/file_data_deleter.h"
#include "client/volume/file_info.h"
#include "client/volume/inode_operations.h"
#include "client/volume/prefetch/filename_prefetch_engine.h"

namespace norvane {

// A volume started without one of them has none of that part: no InodeOperations (metadata
// operations on it find none), no prefetcher, and no open-file records (an open is then a wiring
// fault of the process, fatal).
struct VolumeFactories {
  InodeOperationsFactory make_inode_operations;
  FileInfoFactory make_file_info;
  FilenamePrefetchEngineFactory make_prefetch_engine;
  // Removes a deleted file's data; without it VolumeHandle::DeleteFileDataOnStorage throws.
  FileDataDeleter delete_file_data;
};

}  // namespace norvane

#endif  // NORVANE_VOLUME_VOLUME_FACTORIES_H_
