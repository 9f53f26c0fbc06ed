// EcObjectCommitIds: what the cache of an erasure-coded stripe asks of its segment's EC state.
// An encrypted truncate rewrites the stripe's end-of-file block under the object commit id the
// segment knows for that object, and afterwards records the write under the truncate's commit
// id. The erasure-coding layer above the cache implements it (client/ec/ec_state_holder.h); the
// cache only calls it.
//
// Thread-safety: implementations take their own lock; the cache calls them with its io_lock_ and
// cache_mutex_ held, so an implementation must never call back into the cache.

#ifndef NORVANE_CACHE_EC_OBJECT_COMMIT_IDS_H_
#define NORVANE_CACHE_EC_OBJECT_COMMIT_IDS_H_

#include <cstdint>

namespace norvane {

class EcObjectCommitIds {
 public:
  // The commit id object `object` of stripe `stripe` was last written with; 0 when none is known.
  virtual int64_t GetObjectCommitId(int stripe, int64_t object) const = 0;
  // Records a successful write of object `object` of stripe `stripe` under `commit_id`.
  virtual void ReflectWrite(int stripe, int64_t object, int64_t commit_id) = 0;

 protected:
  EcObjectCommitIds() = default;
  // Not deleted through this interface.
  virtual ~EcObjectCommitIds() = default;
  EcObjectCommitIds(const EcObjectCommitIds&) = delete;
  EcObjectCommitIds& operator=(const EcObjectCommitIds&) = delete;
};

}  // namespace norvane

#endif  // NORVANE_CACHE_EC_OBJECT_COMMIT_IDS_H_
