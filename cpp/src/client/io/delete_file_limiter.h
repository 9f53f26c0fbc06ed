// DeleteFileLimiter bounds the deleteFile calls a volume has at the storage services: at most
// "delete_concurrency_limit" in flight, at most "delete_backlog_limit" queued; callers beyond that
// wait for room. Deletes are sent asynchronously; a failed delete is counted and logged, never
// retried and never reported to the caller. The volume owns one limiter; its destructor blocks
// until every accepted delete has completed.
//
// Thread-safety: Delete runs on deleting threads, completions on RPC threads, any number of each
// at once. The mutex guards the backlog and the waits; the counters are atomic; RPCs are sent
// without the mutex held.

#ifndef NORVANE_IO_DELETE_FILE_LIMITER_H_
#define NORVANE_IO_DELETE_FILE_LIMITER_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "client/sync/mutex.h"

namespace osd {
class StorageService;
class StorageServiceRequest;
class StorageServiceResponse;
}  // namespace osd

namespace norvane {

class RpcControl;

class DeleteFileLimiter {
 public:
  DeleteFileLimiter();
  // Blocks until every accepted delete has completed.
  ~DeleteFileLimiter();
  DeleteFileLimiter(const DeleteFileLimiter&) = delete;
  DeleteFileLimiter& operator=(const DeleteFileLimiter&) = delete;

  // Queues the delete `request` (prepared by the stripe file) to be sent on `client`, whose only
  // target is the device, with RPC priority `priority`; waits while the backlog is full. Takes
  // both when it returns. Throws PosixErrorException EINTR "Delete operation interrupted" when the
  // calling thread's operation is interrupted while it waits (noticed within about 1 s); the caller
  // then keeps both.
  void Delete(std::unique_ptr<osd::StorageService>&& client,
              std::unique_ptr<osd::StorageServiceRequest>&& request, int32_t priority);

 private:
  struct PendingDelete {
    std::unique_ptr<osd::StorageService> client;
    std::unique_ptr<osd::StorageServiceRequest> request;
    int32_t priority = 0;
  };
  struct InFlightDelete;

  std::optional<PendingDelete> TryDequeue();
  // Sends queued deletes while there is room in flight.
  void Drain();
  // On the RPC completion thread; frees the objects of the call.
  void DeleteCompleted(InFlightDelete* call);
  void DecreasePending();

  Mutex mutex_;
  std::deque<PendingDelete> backlog_ GUARDED_BY(mutex_);
  std::atomic<int32_t> deletes_in_flight_{0};
  std::atomic<int32_t> pending_deletes_{0};
  ConditionVariable all_done_;
  ConditionVariable backlog_space_;
};

}  // namespace norvane

#endif  // NORVANE_IO_DELETE_FILE_LIMITER_H_
