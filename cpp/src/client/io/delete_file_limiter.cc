/*
 * Sends deleteFile requests asynchronously through a bounded queue. A request is counted as
 * pending, then queued; draining moves entries into flight while the concurrency limit leaves
 * room, and each completion frees its slot and drains again, so the queue needs no thread of its
 * own. The pending count includes callers still waiting for room, and the destructor waits for it
 * to reach zero.
 */
#include "client/io/delete_file_limiter.h"

#include <cerrno>
#include <utility>

#include "client/base/exceptions.h"
#include "client/io/storage_io_settings.h"
#include "client/log/logging.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/threads/operation_context.h"
#include "client/threads/rpc_mode.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

namespace {

// A waiter checks for interruption only after a wait returns, so this slice bounds how late it
// notices one.
constexpr int64_t kBacklogWaitSliceMs = 1000;

}  // namespace

struct DeleteFileLimiter::InFlightDelete {
  std::unique_ptr<osd::StorageService> client;
  std::unique_ptr<osd::StorageServiceRequest> request;
  osd::StorageServiceResponse response;
  RpcControl control;
};

DeleteFileLimiter::DeleteFileLimiter() = default;

DeleteFileLimiter::~DeleteFileLimiter() {
  MutexLock lock(&mutex_);
  while (pending_deletes_.load() >= 1 || !backlog_.empty()) all_done_.Wait(&lock);
}

void DeleteFileLimiter::Delete(std::unique_ptr<osd::StorageService>&& client,
                               std::unique_ptr<osd::StorageServiceRequest>&& request,
                               int32_t priority) {
  pending_deletes_.fetch_add(1);
  int32_t in_flight = 0;
  {
    MutexLock lock(&mutex_);
    while (static_cast<int64_t>(backlog_.size()) >= deleteBacklogLimit.Get()) {
      backlog_space_.WaitForMilliseconds(&lock, kBacklogWaitSliceMs);
      if (OperationContext::IsCurrentInterrupted()) {
        // DecreasePending may take the mutex itself, so it is released first. Nothing has been
        // moved yet, which leaves client and request with the caller.
        lock.unlock();
        DecreasePending();
        throw PosixErrorException("Delete operation interrupted", EINTR);
      }
    }
    backlog_.push_back(PendingDelete{std::move(client), std::move(request), priority});
    clientFileDeletesInBacklog.Increment();
    // Read under the mutex that TryDequeue also takes: a delete counted here as in flight will
    // drain after this entry was queued, and so sees it.
    in_flight = deletes_in_flight_.load();
  }
  // Otherwise the completion of an in-flight delete sends it.
  if (in_flight <= 0) Drain();
}

std::optional<DeleteFileLimiter::PendingDelete> DeleteFileLimiter::TryDequeue() {
  MutexLock lock(&mutex_);
  if (backlog_.empty() || deletes_in_flight_.load() >= deleteConcurrencyLimit.Get()) {
    return std::nullopt;
  }
  PendingDelete entry = std::move(backlog_.front());
  backlog_.pop_front();
  deletes_in_flight_.fetch_add(1);
  clientFileDeletesInFlight.Increment();
  clientFileDeletesInBacklog.DecrementBy(1);
  if (static_cast<int64_t>(backlog_.size()) < deleteBacklogLimit.Get()) backlog_space_.NotifyOne();
  return entry;
}

void DeleteFileLimiter::Drain() {
  while (std::optional<PendingDelete> entry = TryDequeue()) {
    // Owned by the callback from here on: DeleteCompleted frees it, so it must not be touched once
    // deleteFile has been called.
    auto* call = new InFlightDelete{std::move(entry->client), std::move(entry->request), {}, {}};
    call->control.SetRetryMode(kRpcRetryOnlyRedirect);
    call->control.SetPriority(entry->priority);
    call->control.SetCallback([this, call] { DeleteCompleted(call); },
                              "DeleteFileLimiter::DeleteCompleted");
    call->client->deleteFile(&call->control, call->request.get(), &call->response);
  }
}

void DeleteFileLimiter::DeleteCompleted(InFlightDelete* call) {
  clientFileDeletesInFlight.DecrementBy(1);
  // The slot is freed before draining; otherwise, at a concurrency limit of 1, TryDequeue would
  // find no room and the queue would stall.
  deletes_in_flight_.fetch_sub(1);
  Drain();
  if (!call->control.GetResponse(&call->response)) {
    clientFileDeletesFailed.Increment();
    LOG(INFO) << "Deleting file data of " << call->request->storage_file_id() << " unsuccessful: "
              << rpc::MessageToStringWithoutSecrets(call->control.error(), true);
  }
  delete call;
  // Follows Drain so that this delete still counts as pending, and holds back the destructor,
  // while Drain uses the members.
  DecreasePending();
}

void DeleteFileLimiter::DecreasePending() {
  if (pending_deletes_.fetch_sub(1) - 1 == 0) {
    MutexLock lock(&mutex_);
    all_done_.NotifyAll();
  }
}

}  // namespace norvane
