#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/volume/client_implementation.h"
#include "client/volume/volume_handle.h"

namespace norvane {

void ClientImplementation::TryReleaseAllLocks() {
  std::vector<std::shared_ptr<VolumeHandle>> volumes;
  {
    // The copy keeps every volume alive while its locks are released without the table's lock.
    WriterMutexLock lock(&open_volumes_lock_);
    for (const auto& [uuid, volume] : open_volumes_) volumes.push_back(volume);
  }
  for (const std::shared_ptr<VolumeHandle>& volume : volumes) volume->TryReleaseAllLocks();
}

}  // namespace norvane
