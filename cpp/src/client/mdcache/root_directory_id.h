// The file id of every volume's root directory, shared by the metadata cache and the volume
// layer's address translation.

#ifndef NORVANE_MDCACHE_ROOT_DIRECTORY_ID_H_
#define NORVANE_MDCACHE_ROOT_DIRECTORY_ID_H_

#include "client/base/strong_type.h"

namespace norvane {

// The root directory of a volume (and of the multi-volume root).
inline constexpr file_id_t kRootDirectoryId{1};

}  // namespace norvane

#endif  // NORVANE_MDCACHE_ROOT_DIRECTORY_ID_H_
