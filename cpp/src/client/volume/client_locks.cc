#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/tasks/task_group.h"
#include "client/threads/thread_pool_executor.h"
#include "client/volume/client_implementation.h"
#include "client/volume/volume_handle.h"

namespace norvane {

namespace {

// The open volumes of `volumes`, kept alive by the copy while their files are worked on without
// the table's lock.
template <typename Table>
std::vector<std::shared_ptr<VolumeHandle>> VolumesOf(const Table& volumes) {
  std::vector<std::shared_ptr<VolumeHandle>> copy;
  for (const auto& [uuid, volume] : volumes) copy.push_back(volume);
  return copy;
}

}  // namespace

void ClientImplementation::TryReleaseAllLocks() {
  std::vector<std::shared_ptr<VolumeHandle>> volumes;
  {
    ReaderMutexLock lock(&open_volumes_lock_);
    volumes = VolumesOf(open_volumes_);
  }
  for (const std::shared_ptr<VolumeHandle>& volume : volumes) volume->TryReleaseAllLocks();
}

void ClientImplementation::SettleOpenFiles() {
  std::vector<std::shared_ptr<VolumeHandle>> volumes;
  {
    ReaderMutexLock lock(&open_volumes_lock_);
    volumes = VolumesOf(open_volumes_);
  }
  // One group for the files of every volume: none waits for another's turn.
  TaskGroupWithException settles(GetDefaultExecutor(), nullptr);
  for (const std::shared_ptr<VolumeHandle>& volume : volumes) volume->AddSettleTasks(&settles);
  settles.JoinAndRethrow();
}

}  // namespace norvane
