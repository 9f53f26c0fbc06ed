// ImplicitLockRelease: returns an implicit byte-range lock that a read, write or truncate of a
// file took, when that operation ends, on every path. A failure to return it is logged: the
// operation's own outcome stands.
//
// Thread-safety: belongs to the operation's thread.

#ifndef NORVANE_FILE_IMPLICIT_LOCK_RELEASE_H_
#define NORVANE_FILE_IMPLICIT_LOCK_RELEASE_H_

#include <memory>
#include <utility>

#include "client/base/exceptions.h"
#include "client/file/advisory_lock_manager.h"
#include "client/log/logging.h"
#include "data/STORAGESERVICE.pb.h"

namespace norvane {

class ImplicitLockRelease {
 public:
  ImplicitLockRelease() = default;
  ~ImplicitLockRelease() {
    if (lock_ == nullptr) return;
    try {
      manager_->Unlock(*lock_);
    } catch (const NorvaneException& e) {
      LOG(ERROR) << "Could not return an implicit lock: " << e.what();
    }
  }
  ImplicitLockRelease(const ImplicitLockRelease&) = delete;
  ImplicitLockRelease& operator=(const ImplicitLockRelease&) = delete;

  // Returns `lock` (granted by `manager`, which outlives this object) at the end.
  void Hold(AdvisoryLockManager* manager, std::unique_ptr<osd::Lock> lock) {
    manager_ = manager;
    lock_ = std::move(lock);
  }
  bool held() const { return lock_ != nullptr; }

 private:
  AdvisoryLockManager* manager_ = nullptr;
  std::unique_ptr<osd::Lock> lock_;
};

}  // namespace norvane

#endif  // NORVANE_FILE_IMPLICIT_LOCK_RELEASE_H_
