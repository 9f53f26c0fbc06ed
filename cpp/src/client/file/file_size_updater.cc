/*
 * Reports an open file's size, modification time and erasure-coding state to the metadata service
 * through an asynchronous call. Changes are gathered in members and raise `update_needed_`;
 * `SendUpdate` copies them into a request under `mutex_`, and `CallFinished` hands an accepted
 * size to the callback or makes a failed update due again. `update_in_progress_` spans the time
 * between the two, and the waits sleep on `update_finished_` until it falls. A new size moves from
 * `size_unsent_` to `size_in_flight_` and back on failure, which is how a data-only sync knows
 * whether it must send. The credentials holder must be set before anything is sent.
 */
#include "client/file/file_size_updater.h"

#include <utility>

#include "client/base/exceptions.h"
#include "client/io/credentials_holder.h"
#include "client/io/file_size_record.h"
#include "client/log/logging.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "pbrpc/RPC.pb.h"
#include "client/rpc/channel/retry_policy.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "client/time/time_sync.h"
#include "client/volume/volume_helpers.h"

namespace norvane {

namespace {

// Presence counts, not value: a record with size 0 and epoch 0 both set is complete.
bool IsComplete(const FileSizeUpdater::FileSizeRecord& record) {
  return record.has_logical_size_in_bytes() && record.has_truncate_epoch();
}

}  // namespace

FileSizeUpdater::FileSizeUpdater(pbrpc::MRCService* mrc_service_client,
                                 UpdateCachedFileSizeCallback update_cached_filesize_cb)
    : mrc_service_client_(mrc_service_client),
      update_cached_filesize_cb_(std::move(update_cached_filesize_cb)) {
  // Checked here because `CallFinished` calls it without a test.
  CHECK(update_cached_filesize_cb_) << "update_cached_filesize_cb_";
}

FileSizeUpdater::~FileSizeUpdater() {
  MutexLock lock(&mutex_);
  WaitForNoUpdateInProgressUnmutexed(&lock);
}

void FileSizeUpdater::SetCredentialsHolder(CredentialsHolder* holder) {
  credentials_updater_ = holder;
}

// Has no deadline, so it suits teardown and `Reset`, which cannot go on while a completion may
// still write to the members.
void FileSizeUpdater::WaitForNoUpdateInProgressUnmutexed(MutexLock* lock) {
  while (update_in_progress_.load()) update_finished_.Wait(lock);
}

void FileSizeUpdater::WaitForNoUpdateInProgressOrDeadlineUnmutexed(MutexLock* lock) {
  while (update_in_progress_.load()) {
    // The update goes on; the request sent again waits for it where it stands.
    if (!WaitUntilRequestDeadline(&update_finished_, lock)) {
      ThrowRequestDeadlineExceeded("the file size update of " + DescribeFile());
    }
  }
}

// Takes the holder's lock while the caller has `mutex_`, in line with the lock order. Without a
// holder the id is empty.
std::string FileSizeUpdater::DescribeFile() {
  pbrpc::FileAccessCapability capability;
  if (credentials_updater_ != nullptr) credentials_updater_->GetFileAccessCapability(&capability);
  return capability.global_file_id();
}

void FileSizeUpdater::MergeFileSizeRecord(const FileSizeRecord& record, int64_t mtime_ns) {
  if (!IsComplete(record)) return;
  MutexLock lock(&mutex_);
  if (!IsComplete(file_size_record_)) {
    // The size the file was opened with is not reported back.
    file_size_record_ = record;
    new_mtime_ns_.store(mtime_ns);
    return;
  }
  if (CompareFileSizeRecords(&record, &file_size_record_) == 1) {
    // A record that is newer only by its truncate epoch, say size 100 again after a truncate to
    // the same size, makes an update due but keeps the modification time.
    if (record.logical_size_in_bytes() != file_size_record_.logical_size_in_bytes()) {
      new_mtime_ns_.store(mtime_ns);
    }
    file_size_record_.set_logical_size_in_bytes(record.logical_size_in_bytes());
    file_size_record_.set_truncate_epoch(record.truncate_epoch());
    // A record without allocated sizes leaves the known ones in place.
    if (record.allocated_size_record_size() > 0) {
      *file_size_record_.mutable_allocated_size_record() = record.allocated_size_record();
    }
    size_unsent_ = true;
    update_needed_.store(true);
  } else if (AllocatedSizeRecordsDiffer(record, file_size_record_)) {
    *file_size_record_.mutable_allocated_size_record() = record.allocated_size_record();
    // `size_unsent_` stays as it is: a change of allocated sizes alone is no reason for
    // `SendSizeChangeAndWait` to send.
    update_needed_.store(true);
  }
}

void FileSizeUpdater::MarkModified() {
  // Milliseconds to nanoseconds: 1500 ms becomes 1500000000. The time is stored before the flag,
  // so a sender that sees this flag also finds the time.
  new_mtime_ns_.store(TimeSync::GetInstance()->GetGlobalTimeMillis() * 1000000);
  update_needed_.store(true);
}

void FileSizeUpdater::SendUpdateAndWait(bool blocking) {
  SendUpdate(blocking);
  WaitForPendingUpdate();
}

void FileSizeUpdater::SendUpdate(bool blocking) {
  MutexLock lock(&mutex_);
  if (!update_needed_.load() || closed_.load()) return;
  CHECK(credentials_updater_ != nullptr) << "credentials_updater_ != nullptr";
  const int32_t access_mode = credentials_updater_->GetAccessMode();
  // Without write access nothing is sent and the update stays due.
  if (access_mode != pbrpc::FileAccessCapability::READ_WRITE &&
      access_mode != pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND) {
    return;
  }
  if (blocking) {
    WaitForNoUpdateInProgressOrDeadlineUnmutexed(&lock);
  } else if (update_in_progress_) {
    return;
  }
  // The completion callback holds this reference, so the updater outlives the request even if its
  // owner lets go.
  std::shared_ptr<FileSizeUpdater> owner = shared_from_this();

  auto* request = new pbrpc::UpdateFileSizeRequest();
  *request->mutable_file_size_record() = file_size_record_;
  if (restored_ec_file_) request->set_restored_ec_file(true);
  if (!segments_to_catchup_.empty()) {
    for (int64_t offset : segments_to_catchup_) {
      request->mutable_ec_catchup_record()->add_segment_offsets_to_catchup(offset);
    }
  }
  if (!catched_up_segments_.empty()) {
    for (int64_t offset : catched_up_segments_) {
      request->mutable_ec_catchup_record()->add_catched_up_segment_offsets(offset);
    }
    // One version covers all the offsets listed; `MarkSegmentCaughtUp` never mixes offsets of
    // different versions.
    request->mutable_ec_catchup_record()->set_file_layout_version(catched_up_layout_version_);
  }
  const int64_t mtime_ns = new_mtime_ns_.load();
  // Whole seconds go out: 5900000000 ns is sent as 5. Without a positive time the field stays
  // unset.
  if (mtime_ns > 0) request->set_new_mtime_s(mtime_ns / 1000000000);
  request->set_close_file(false);

  update_in_progress_ = true;
  // Cleared before the request leaves, not on its answer: a record merged while it is in flight
  // raises the flag again and goes with the next request.
  update_needed_.store(false);
  size_in_flight_ = size_unsent_;
  size_unsent_ = false;
  last_errno_ = kNoErrno;
  // Copied now because `file_size_record_` may have moved on by the time the answer arrives.
  const pbrpc::OSDWriteResponse sent_size = FileSizeRecordToOsdWriteResponse(file_size_record_);

  auto* response = new pbrpc::UpdateFileSizeResponse();
  auto* controller = new RpcControl();
  controller->SetCallback(
      [this, sent_size, owner, request, response, controller]() {
        CallFinished(sent_size, owner, request, response, controller);
      },
      "FileSizeUpdater::CallFinished");
  controller->SetPrepareCallback(
      [this](google::protobuf::Message* message, const std::string&,
             pbrpc::RPCHeader_ErrorResponse*) { PrepareRequest(message); });
  // A capability the metadata service refuses is renewed at once, and the update goes again with
  // the renewed one as soon as the renewal has answered.
  controller->SetErrorResponseCallback(
      [this](const google::protobuf::Message*, const pbrpc::RPCHeader_ErrorResponse& error,
             const RpcChannel::RetryNow& retry_now) {
        if (error.error_type() == pbrpc::CAPABILITY_INVALID) {
          credentials_updater_->RenewRefusedCapability(retry_now);
        }
      });
  if (!blocking) controller->SetRetryMode(kRpcRetryOnlyRedirect);
  mrc_service_client_->update_file_size(controller, request, response);
}

// Filling in the capability here rather than in `SendUpdate` lets a repeated attempt carry a
// renewed one. `update_in_progress_` must already be set when the call is handed over, or the
// check is fatal.
void FileSizeUpdater::PrepareRequest(google::protobuf::Message* message) {
  CHECK(message != nullptr) << "message != nullptr";
  auto* request = static_cast<pbrpc::UpdateFileSizeRequest*>(message);
  CHECK(update_in_progress_.load()) << "update_in_progress_ "
                                    << rpc::MessageToStringWithoutSecrets(*request, true);
  CHECK(credentials_updater_ != nullptr) << "credentials_updater_ != nullptr";
  credentials_updater_->GetFileAccessCapability(request->mutable_access_capability());
}

void FileSizeUpdater::CallFinished(const pbrpc::OSDWriteResponse& sent_size,
                                   std::shared_ptr<FileSizeUpdater> owner,
                                   pbrpc::UpdateFileSizeRequest* request,
                                   pbrpc::UpdateFileSizeResponse* response,
                                   RpcControl* controller) {
  {
    MutexLock lock(&mutex_);
    update_in_progress_ = false;
    if (controller->GetResponse(response)) {
      // Taken from the request, since `new_mtime_ns_` may be newer by now. A sent 5 is reported as
      // 5000000000 ns.
      const int64_t mtime = request->has_new_mtime_s() ? request->new_mtime_s() * 1000000000 : 0;
      // An exception let through here would skip the deletes and the wake-up of the waiters. The
      // update still counts as accepted.
      try {
        update_cached_filesize_cb_(
            ExtractFileIdFromGlobalFileId(request->access_capability().global_file_id()),
            sent_size, mtime);
      } catch (const NorvaneException& e) {
        LOG(ERROR) << "Cannot update the cached size of the file: " << e.what();
      }
    } else {
      const pbrpc::RPCHeader_ErrorResponse error = controller->error();
      if (IsTransientTransportError(error.error_type())) {
        LOG(ERROR) << "File size update in metadata service failed, retrying. Error: "
                   << rpc::MessageToStringWithoutSecrets(error, true);
      }
      // With ENOENT the service no longer knows the file, so there is nothing left to report.
      // Every other failure makes the update due again.
      if (error.posix_errno() != pbrpc::POSIX_ERROR_ENOENT) {
        update_needed_.store(true);
        if (size_in_flight_) size_unsent_ = true;
      }
      // Other kinds of failure leave `kNoErrno`, so `WaitForPendingUpdate` does not throw for
      // them.
      if (error.error_type() == pbrpc::ERRNO) last_errno_ = error.posix_errno();
    }
    size_in_flight_ = false;
  }
  delete controller;
  delete response;
  delete request;
  update_finished_.NotifyAll();
  // This may be the last reference and destroy the updater, so no member may be touched after it.
  owner.reset();
}

void FileSizeUpdater::SendSizeChangeAndWait() {
  // A size in flight in a request sent without waiting (which gives up at its first failure) is
  // waited for, and sent again, waiting, when that request failed.
  for (int round = 0; round < 2; ++round) {
    {
      MutexLock lock(&mutex_);
      if (!size_unsent_ && !(update_in_progress_.load() && size_in_flight_)) return;
    }
    // If only the request in flight carries the size and nothing else is due, `SendUpdate` returns
    // at once and this just waits. Once that request is accepted, the second round returns at the
    // check above; if it failed without an errno, `size_unsent_` is set again and the second round
    // sends. A failure with an errno is thrown from here.
    SendUpdateAndWait(true);
  }
}

void FileSizeUpdater::WaitForPendingUpdate() {
  MutexLock lock(&mutex_);
  WaitForNoUpdateInProgressOrDeadlineUnmutexed(&lock);
  // The errno stays until the next send or `Reset`, so repeated calls throw again.
  if (last_errno_ != kNoErrno && last_errno_ != pbrpc::POSIX_ERROR_ENOENT) {
    throw PosixErrorException("Update file size on metadata service failed", last_errno_);
  }
}

FileSizeUpdater::FileSizeRecord FileSizeUpdater::GetFileSizeRecord() {
  MutexLock lock(&mutex_);
  return file_size_record_;
}

void FileSizeUpdater::MarkRestoredEcFile() {
  MutexLock lock(&mutex_);
  restored_ec_file_ = true;
  update_needed_.store(true);
}

void FileSizeUpdater::AddSegmentToCatchUp(int64_t segment_start) {
  MutexLock lock(&mutex_);
  // An offset is in at most one of the two sets, so a request never lists a segment as both behind
  // and caught up.
  catched_up_segments_.erase(segment_start);
  segments_to_catchup_.insert(segment_start);
  update_needed_.store(true);
}

void FileSizeUpdater::MarkSegmentCaughtUp(int64_t segment_start, int64_t layout_version) {
  MutexLock lock(&mutex_);
  CHECK(credentials_updater_ != nullptr) << "credentials_updater_ != nullptr";
  // A catch-up that ended under another layout says nothing about the current one.
  if (layout_version != credentials_updater_->GetLayoutVersion()) return;
  segments_to_catchup_.erase(segment_start);
  // With offsets held for version 3, a segment caught up under version 4 empties the set first,
  // and the request then names version 4.
  if (catched_up_layout_version_ != 0 && catched_up_layout_version_ < layout_version) {
    // Offsets caught up under an older layout no longer count.
    catched_up_segments_.clear();
  }
  catched_up_segments_.insert(segment_start);
  catched_up_layout_version_ = layout_version;
  update_needed_.store(true);
}

void FileSizeUpdater::CloseAndWaitForPendingUpdate() {
  MutexLock lock(&mutex_);
  // Set before the wait, which releases `mutex_`: a `SendUpdate` that begins meanwhile returns at
  // its first check.
  closed_.store(true);
  WaitForNoUpdateInProgressUnmutexed(&lock);
}

void FileSizeUpdater::Reset() {
  MutexLock lock(&mutex_);
  // The completion of an earlier request could otherwise set `size_unsent_` or `last_errno_` again
  // after they were cleared.
  WaitForNoUpdateInProgressUnmutexed(&lock);
  file_size_record_.Clear();
  restored_ec_file_ = false;
  size_unsent_ = false;
  last_errno_ = kNoErrno;
}

}  // namespace norvane
