// Namespace changes: links, names, directories, and the forget of removed files.

#include <cerrno>
#include <memory>
#include <utility>

#include "client/base/exceptions.h"
#include "client/inodeops/metadata_requests.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/log/logging.h"
#include "client/mdcache/file_metadata.h"
#include "client/mdcache/lowlevel_metadata_cache.h"
#include "client/metrics/metric.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/threads/operation_context.h"
#include "client/threads/rpc_mode.h"
#include "client/volume/metadata_layer_metrics.h"
#include "client/volume/volume_handle.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.client.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {
namespace {

using inodeops_internal::SendMetadataRequest;
using inodeops_internal::SetEntry;
using inodeops_internal::WriteScope;

// Deleters that failed wait for a retry; beyond this many the oldest is given up (logged).
constexpr size_t kMaxFailedDeleters = 1024;
// Adding or removing an entry changes a directory's mtime and ctime but not its atime, so this
// mask goes with each parent update below.
constexpr int32_t kParentTimes = pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME;

// Sends one request of the name space with the credentials, counted as an update.
template <typename Request, typename Response>
void SendUpdate(void (pbrpc::PosixFileService::*method)(RpcControl*, const Request*, Response*),
                pbrpc::PosixFileService* service, const pbrpc::UserCredentials& credentials,
                const Request& request, Response* response) {
  // Counted before the request goes out, so a request that ends in an exception is in the metric
  // too.
  metadataLowlevelUpdates.Increment();
  SendMetadataRequest(method, service, credentials, request, response);
}

// SendUpdate for a request that creates `name` in `parent_id`: an EEXIST answer is remembered by
// the metadata cache before it is thrown on.
template <typename Request, typename Response>
void SendCreatingUpdate(
    void (pbrpc::PosixFileService::*method)(RpcControl*, const Request*, Response*),
    pbrpc::PosixFileService* service, const pbrpc::UserCredentials& credentials,
    const Request& request, Response* response, LowlevelMetadataCache* cache,
    int64_t snapshot_version, file_id_t parent_id, const std::string& name) {
  try {
    SendUpdate(method, service, credentials, request, response);
  } catch (const PosixErrorException& e) {
    // Only EEXIST proves that the name is taken. Any other error, such as EACCES or a lost
    // connection, says nothing about it, so the cache is left as it was.
    if (e.GetErrno() == EEXIST) cache->CacheEexistResponse(snapshot_version, parent_id, name);
    throw;
  }
}

// SendUpdate for a request that removes a name from `parent_id` (and, for a rename, makes one in
// `other_parent_id`, 0 when none): an ENOENT answer says the name is gone, perhaps removed by
// this client's own earlier try whose answer was lost, and then the change never reached the
// metadata cache. The directories' entries, whose listings may still hold the old name (and lack
// the new one), are invalidated before the error is thrown on.
template <typename Request, typename Response>
void SendRemovingUpdate(
    void (pbrpc::PosixFileService::*method)(RpcControl*, const Request*, Response*),
    pbrpc::PosixFileService* service, const pbrpc::UserCredentials& credentials,
    const Request& request, Response* response, LowlevelMetadataCache* cache,
    int64_t snapshot_version, file_id_t parent_id, file_id_t other_parent_id) {
  try {
    SendUpdate(method, service, credentials, request, response);
  } catch (const PosixErrorException& e) {
    if (e.GetErrno() == ENOENT) {
      // The whole entry of the directory is dropped, not just the one name, because after a lost
      // answer the cached times and listing may be out of date as well.
      cache->InvalidateEntry(snapshot_version, parent_id);
      // For a rename within one directory both ids are equal, and the entry was already
      // invalidated above. Id 0 is what unlink and rmdir pass, as they have no second directory.
      if (other_parent_id != file_id_t(0) && other_parent_id != parent_id) {
        cache->InvalidateEntry(snapshot_version, other_parent_id);
      }
    }
    throw;
  }
}

// The mode of a new entry and the umask to send (`sent_umask` below 0: none).
template <typename Request>
void SetModeAndUmask(Request* request, uint32_t mode, int32_t sent_umask) {
  request->set_mode(mode);
  // An umask of 0 is a real value and is sent; a negative one leaves the field unset, so the
  // service can tell the two apart. The mode itself goes out unmasked.
  if (sent_umask >= 0) request->set_umask(static_cast<uint32_t>(sent_umask));
}

// Whether the file of `stat` may have a name besides the one looked at: it is no directory
// (which has one name) and has more than one link.
bool MayHaveAnotherName(const pbrpc::Stat& stat) {
  // The top four bits of the mode hold the file type. Mode 0x41ED (a directory, 0755) masks to
  // 0x4000 and gives false even with a link count of 3, which subdirectories can cause; mode
  // 0x81A4 (a regular file, 0644) with 2 links gives true.
  constexpr uint32_t kFileTypeMask = 0xF000;
  constexpr uint32_t kFileTypeDirectory = 0x4000;
  return (stat.posix_attrs().mode() & kFileTypeMask) != kFileTypeDirectory &&
         stat.posix_attrs().nlinks() > 1;
}

// A stat the service must send for the operation to mean anything.
void RequireFileId(const pbrpc::Stat& stat, const char* operation) {
  // An unset id reads as 0 in protobuf, so an empty stat ends here. Callers run this before they
  // touch the cache, which would otherwise store an entry under a meaningless id. The service may
  // have made the file all the same.
  if (stat.file_id() <= 0) {
    throw PosixErrorException(std::string(operation) + " answered without the new file's stat",
                              EIO);
  }
}

}  // namespace

// An explicit umask wins, 0 included; otherwise the calling thread's context supplies it. With
// umask -1 and a context value of 18 the result is 18. When both are negative the result is -1,
// which SetModeAndUmask takes as "send none".
int32_t VolumeInodeOperations::ResolveUmask(int32_t umask) const {
  if (umask >= 0) return umask;
  OperationContext* context = OperationContext::Get();
  // The context is needed only when the caller gave no umask. Without one the process stops here
  // instead of creating an entry with unintended permissions.
  CHECK(context != nullptr) << "ctx";
  return context->GetUmask() >= 0 ? context->GetUmask() : -1;
}

// Shared last step of the creating operations, to be called once the service has confirmed the new
// entry and its stat is final.
void VolumeInodeOperations::UpdateCacheAfterCreate(const std::string& user_name,
                                                   int64_t snapshot_version, file_id_t parent_id,
                                                   const std::string& name,
                                                   const pbrpc::Stat& stat) {
  // The parent's new mtime and ctime are taken from the ctime of the entry, as the service set
  // both in the same change. A file created at second 1000 moves its parent to 1000 without
  // consulting the local clock.
  metadata_cache_->UpdateTimes(snapshot_version, parent_id, stat.posix_attrs().ctime_s(),
                               kParentTimes);
  metadata_cache_->UpdateAfterCreate(user_name, snapshot_version, parent_id, name, stat,
                                     ReaddirChunkSize());
}

// Answers from the cached stat if there is one, since the target is part of it, and asks the
// service otherwise. Nothing is written back to the cache on the second path.
void VolumeInodeOperations::ReadLink(int64_t snapshot_version, file_id_t file_id,
                                     std::string* target) {
  CheckVolumeOpen();
  OperationContext* context = OperationContext::Get();
  pbrpc::Stat cached;
  // Stays 0 unless the cache lookup fills in an id, which may happen even when the lookup itself
  // misses.
  file_id_t newest(0);
  if (metadata_cache_->GetStat(context->ResolveUserName(), context->GetClientName(),
                               snapshot_version, file_id, &cached, false, true, true, nullptr,
                               &newest)) {
    *target = cached.posix_attrs().symlink_target();
    return;
  }
  const pbrpc::UserCredentials credentials = context->GenerateUserCredentials();
  LatencyHistogramMetric::ScopeTimer timer(&lowlevelMetadataReadLatency);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode(), false);
  pbrpc::ReadlinkRequest request;
  request.set_volume_uuid(volume_uuid_);
  // An id reported by the cache takes precedence over the caller's; 0 means that the cache had
  // none to offer.
  request.set_file_or_directory_id(newest > file_id_t(0) ? newest.get() : file_id.get());
  request.set_snapshot_version(snapshot_version);
  pbrpc::ReadlinkResponse response;
  metadataLowlevelLookups.Increment();
  RpcControl control;
  control.SetUserCredentials(credentials);
  posix_file_service_->readlink(&control, &request, &response);
  control.Wait();
  *target = response.link_target_path();
}

// The sequence here is shared by the other creating operations: check the volume, build
// credentials, open a write scope, send, then bring the cache up to date from the answer. An
// exception at any step before the last leaves the new entry out of the cache.
void VolumeInodeOperations::Symlink(int64_t snapshot_version, file_id_t parent_id,
                                    const std::string& name, const std::string& target,
                                    pbrpc::Stat* stat) {
  CheckVolumeOpen();
  const pbrpc::UserCredentials credentials = OperationContext::Get()->GenerateUserCredentials();
  WriteScope scope(VolumeRetryMode());
  pbrpc::SymlinkRequest request;
  SetEntry(&request, volume_uuid_, parent_id, name, snapshot_version);
  request.set_link(target);
  pbrpc::SymlinkResponse response;
  SendCreatingUpdate(&pbrpc::PosixFileService::symlink, posix_file_service_, credentials,
                     request, &response, metadata_cache_.get(), snapshot_version, parent_id,
                     name);
  // Fills the caller's stat first, because both the id check and the cache update read it from
  // there rather than from the response.
  ConvertOrCopyStat(response.stat(), stat);
  RequireFileId(*stat, "symlink");
  UpdateCacheAfterCreate(credentials.username(), snapshot_version, parent_id, name, *stat);
}

void VolumeInodeOperations::CreateSpecialFile(int64_t snapshot_version, file_id_t parent_id,
                                              const std::string& name, uint32_t mode, int32_t umask,
                                              int64_t rdev, pbrpc::Stat* stat) {
  CheckVolumeOpen();
  const pbrpc::UserCredentials credentials = OperationContext::Get()->GenerateUserCredentials();
  WriteScope scope(VolumeRetryMode());
  pbrpc::CreateSpecialFileRequest request;
  SetEntry(&request, volume_uuid_, parent_id, name, snapshot_version);
  // The umask is settled on this side, since the service cannot see the context of the calling
  // thread.
  SetModeAndUmask(&request, mode, ResolveUmask(umask));
  request.set_rdev(rdev);
  pbrpc::CreateSpecialFileResponse response;
  SendCreatingUpdate(&pbrpc::PosixFileService::createSpecialFile, posix_file_service_,
                     credentials, request, &response, metadata_cache_.get(), snapshot_version,
                     parent_id, name);
  *stat = response.stat();
  RequireFileId(*stat, "createSpecialFile");
  UpdateCacheAfterCreate(credentials.username(), snapshot_version, parent_id, name, *stat);
}

void VolumeInodeOperations::Link(int64_t snapshot_version, file_id_t file_id,
                                 const std::string& new_name, file_id_t new_parent_id,
                                 pbrpc::Stat* stat) {
  CheckVolumeOpen();
  const pbrpc::UserCredentials credentials = OperationContext::Get()->GenerateUserCredentials();
  WriteScope scope(VolumeRetryMode());
  pbrpc::LinkRequest request;
  // The request names an existing file by id and the new name by its directory, so the fields are
  // set one by one instead of through SetEntry, which takes a single parent and name.
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(file_id.get());
  request.set_new_parent_id(new_parent_id.get());
  request.set_new_name(new_name);
  request.set_snapshot_version(snapshot_version);
  pbrpc::LinkResponse response;
  SendCreatingUpdate(&pbrpc::PosixFileService::link, posix_file_service_, credentials,
                     request, &response, metadata_cache_.get(), snapshot_version, new_parent_id,
                     new_name);
  ConvertOrCopyStat(response.stat(), stat);
  // The link changed the file itself too: its link count and ctime are new. The returned stat is
  // therefore stored for the file before the new name is added to the directory.
  metadata_cache_->CacheLookupResponseWithPath(
      credentials.username(), credentials.ip_address(), snapshot_version, file_id, new_parent_id,
      new_name, *stat, false, pbrpc::SETATTR_CTIME, false, true, true);
  UpdateCacheAfterCreate(credentials.username(), snapshot_version, new_parent_id, new_name, *stat);
}

void VolumeInodeOperations::MakeDirectory(int64_t snapshot_version, file_id_t parent_id,
                                          const std::string& name, uint32_t mode, int32_t umask,
                                          pbrpc::Stat* stat) {
  CheckVolumeOpen();
  const pbrpc::UserCredentials credentials = OperationContext::Get()->GenerateUserCredentials();
  WriteScope scope(VolumeRetryMode());
  pbrpc::MkdirRequest request;
  SetEntry(&request, volume_uuid_, parent_id, name, snapshot_version);
  SetModeAndUmask(&request, mode, ResolveUmask(umask));
  pbrpc::MkdirResponse response;
  SendCreatingUpdate(&pbrpc::PosixFileService::mkdir, posix_file_service_, credentials,
                     request, &response, metadata_cache_.get(), snapshot_version, parent_id,
                     name);
  ConvertOrCopyStat(response.stat(), stat);
  UpdateCacheAfterCreate(credentials.username(), snapshot_version, parent_id, name, *stat);
  // A new directory concerns two cache entries. The call above deals with the name in the parent;
  // this one also receives the id of the new directory, so that the directory itself can be
  // entered.
  metadata_cache_->UpdateAfterMakeDirectory(credentials.username(), snapshot_version, parent_id,
                                            file_id_t(stat->file_id()), *stat);
}

void VolumeInodeOperations::Unlink(int64_t snapshot_version, file_id_t parent_id,
                                   const std::string& name, int64_t expected_atime,
                                   int64_t expected_ctime, bool create_metadata_tombstone) {
  CheckVolumeOpen();
  // Removals are what drive the retries: leftovers of earlier ones are tried first. Their failures
  // are kept again inside RunDeleter and do not stop this unlink.
  RetryFailedDeleters();
  const pbrpc::UserCredentials credentials = OperationContext::Get()->GenerateUserCredentials();
  WriteScope scope(VolumeRetryMode());
  pbrpc::UnlinkRequest request;
  SetEntry(&request, volume_uuid_, parent_id, name, snapshot_version);
  // Zero or a negative value means that the caller expects no particular time. The field then
  // stays unset, so that the service does not compare against 0.
  if (expected_atime > 0) request.set_expected_atime(expected_atime);
  if (expected_ctime > 0) request.set_expected_ctime(expected_ctime);
  request.set_create_metadata_tombstone(create_metadata_tombstone);
  pbrpc::UnlinkResponse response;
  SendRemovingUpdate(&pbrpc::PosixFileService::unlink, posix_file_service_, credentials, request,
                     &response, metadata_cache_.get(), snapshot_version, parent_id, file_id_t(0));
  pbrpc::Stat* stat = response.mutable_stat();
  // May rewrite the stat in place, so it has to come before the id, link count and size are read
  // below.
  MaybeConvertToNewStat(stat);
  metadata_cache_->UpdateTimes(snapshot_version, parent_id, response.timestamp_unlink_s(),
                               kParentTimes);
  const file_id_t file_id(stat->file_id());
  metadata_cache_->CacheLookupResponse(credentials.username(), std::string(), snapshot_version,
                                       file_id, *stat, false, pbrpc::SETATTR_CTIME, false, true,
                                       true);
  metadata_cache_->UpdateAfterUnlink(snapshot_version, parent_id, name);
  // An answer that names no file leaves nothing to forget.
  if (stat->posix_attrs().nlinks() == 0 && file_id > file_id_t(0)) {
    // With size 0 and truncate epoch 0 the file is taken to have no data, and only the forget is
    // sent. Size alone does not decide: size 0 with epoch 1 still goes through data deletion.
    const bool skip_data_deletion =
        stat->posix_attrs().size() == 0 && stat->system_attrs().truncate_epoch() == 0;
    // Runs now if the file is closed, or later on close or retry. Everything is captured by value
    // because this call and its operation context may be gone by then; the credentials are those
    // of the user who removed the file. With two names, the first unlink answers a link count of 1
    // and does not get here.
    DeleteFileOnClose(file_id, [this, file_id, parent_id, name, skip_data_deletion, credentials] {
      ForgetAndDeleteData(file_id, parent_id, name, skip_data_deletion, credentials);
    });
  }
  open_volume_->NotifyUnlink(std::string());
}

// Returns true if the old name was taken to have moved, and false if both names stay as they were.
// In the false case no cached name or time is changed here.
bool VolumeInodeOperations::Rename(int64_t snapshot_version, file_id_t parent_id,
                                   const std::string& name, file_id_t new_parent_id,
                                   const std::string& new_name, bool fail_if_target_exists,
                                   int64_t expected_target_atime, int64_t expected_target_ctime,
                                   bool no_update_target_parent_directory_timestamps,
                                   bool create_metadata_tombstone_for_target) {
  CheckVolumeOpen();
  const pbrpc::UserCredentials credentials = OperationContext::Get()->GenerateUserCredentials();
  // Renaming a name onto itself changes nothing, so no request is sent. Going on would also harm
  // the cache: the steps at the end remove the old name, which here would be the new one.
  if (parent_id == new_parent_id && name == new_name) return false;
  RetryFailedDeleters();
  WriteScope scope(VolumeRetryMode());
  pbrpc::RenameRequest request;
  SetEntry(&request, volume_uuid_, parent_id, name, snapshot_version);
  request.set_new_parent_id(new_parent_id.get());
  request.set_new_name(new_name);
  request.set_fail_if_target_exists(fail_if_target_exists);
  if (expected_target_atime > 0) request.set_expected_target_atime(expected_target_atime);
  if (expected_target_ctime > 0) request.set_expected_target_ctime(expected_target_ctime);
  request.set_no_update_target_parent_directory_timestamps(
      no_update_target_parent_directory_timestamps);
  request.set_create_metadata_tombstone_for_target(create_metadata_tombstone_for_target);
  pbrpc::RenameResponse response;
  try {
    SendRemovingUpdate(&pbrpc::PosixFileService::rename, posix_file_service_, credentials,
                       request, &response, metadata_cache_.get(), snapshot_version, parent_id,
                       new_parent_id);
  } catch (const PosixErrorException& e) {
    const int error = e.GetErrno();
    // Each of these errors is taken to show that something already holds the new name, so it is
    // remembered as existing. ENOENT was dealt with in SendRemovingUpdate, which invalidates both
    // directories.
    if (error == EEXIST || error == ENOTDIR || error == EISDIR || error == ENOTEMPTY) {
      metadata_cache_->CacheEexistResponse(snapshot_version, new_parent_id, new_name);
    }
    throw;
  }
  pbrpc::Stat* stat = response.mutable_stat();
  MaybeConvertToNewStat(stat);
  const file_id_t target_id(response.target_file_id());
  // A rename onto another name of the same file leaves both names as they are, and its answer
  // looks like that of a move onto a free name (neither replaces a file). Only a file that has
  // another name can be renamed so: for it, the old name still naming it tells. The rename is
  // done whatever that lookup meets: a failed one counts as a change, which at worst makes the
  // cache forget an old name that a later lookup learns again.
  if (target_id == file_id_t(0) && MayHaveAnotherName(*stat)) {
    // Say "a" and "b" both name file 7. Renaming "a" to "b" answers target 0 and a link count of
    // 2, and "a" still names 7: nothing moved. Had "b" been free and "c" the second name, "a"
    // would no longer name 7 and the code goes on.
    try {
      if (NamedFileId(snapshot_version, parent_id, name) == file_id_t(stat->file_id())) {
        return false;
      }
    } catch (const NorvaneException& e) {
      LOG(WARNING) << "Cannot tell whether " << volume_uuid_ << ":" << parent_id.get() << "/"
                   << name << " still names file " << stat->file_id()
                   << " after its rename; taking the rename as a move: " << e.what();
    }
  }
  // The replaced file lost a name, so what the cache holds about it and its link count is out of
  // date.
  if (target_id > file_id_t(0)) {
    metadata_cache_->InvalidateEntryAndLinks(snapshot_version, target_id);
  }
  // Has to precede UpdateAfterCreate below, which enters the same name for the moved file; in the
  // opposite order this would take the fresh entry out again.
  metadata_cache_->RemoveDirEntryName(snapshot_version, new_parent_id, new_name);
  // Only a replaced target is forgotten: with no target the forget would name file id 0 and
  // delete the data of whatever the service answers for it.
  if (target_id > file_id_t(0)) {
    // The stat in the answer describes the moved file, not the replaced one, so there is no size
    // to decide by as in Unlink. Passing false leaves it to the descriptors in the forget's answer
    // what data is deleted.
    DeleteFileOnClose(target_id, [this, target_id, parent_id, name, credentials] {
      ForgetAndDeleteData(target_id, parent_id, name, false, credentials);
    });
  }
  metadata_cache_->UpdateAfterCreate(credentials.username(), snapshot_version, new_parent_id,
                                     new_name, *stat, ReaddirChunkSize());
  const int64_t rename_time_s = response.timestamp_rename_s();
  // A time of 0 means that the answer carries none; writing it would set the cached times back to
  // the epoch.
  if (rename_time_s != 0) {
    metadata_cache_->UpdateTimes(snapshot_version, parent_id, rename_time_s, kParentTimes);
    metadata_cache_->UpdateTimes(snapshot_version, file_id_t(stat->file_id()), rename_time_s,
                                 pbrpc::SETATTR_CTIME);
    // Within one directory the parent was updated just above, so a second update is needed only
    // for a move between two.
    if (new_parent_id != parent_id) {
      metadata_cache_->UpdateTimes(snapshot_version, new_parent_id, rename_time_s, kParentTimes);
    }
  }
  // The old name goes last, after the early return for two names of one file, where it must stay.
  metadata_cache_->UpdateAfterRenameAway(snapshot_version, parent_id, name);
  metadata_cache_->RemoveDirEntryName(snapshot_version, parent_id, name);
  return true;
}

// Removes the directory synchronously and then sends its forget without waiting. The caller gets
// the id as soon as the name is gone; a failed forget is only logged.
file_id_t VolumeInodeOperations::DeleteDirectory(int64_t snapshot_version, file_id_t parent_id,
                                                 const std::string& name) {
  CheckVolumeOpen();
  const pbrpc::UserCredentials credentials = OperationContext::Get()->GenerateUserCredentials();
  pbrpc::RmdirResponse response;
  {
    // The write scope ends with this block and covers the rmdir alone. The forget below outlives
    // this call and sets a retry mode on its own control instead.
    WriteScope scope(VolumeRetryMode());
    pbrpc::RmdirRequest request;
    SetEntry(&request, volume_uuid_, parent_id, name, snapshot_version);
    SendRemovingUpdate(&pbrpc::PosixFileService::rmdir, posix_file_service_, credentials,
                       request, &response, metadata_cache_.get(), snapshot_version, parent_id,
                       file_id_t(0));
  }
  const file_id_t directory_id(response.directory_id());
  metadata_cache_->UpdateTimes(snapshot_version, parent_id, response.timestamp_s(), kParentTimes);
  metadata_cache_->InvalidateEntryAndLinks(snapshot_version, directory_id);
  metadata_cache_->RemoveDirEntryName(snapshot_version, parent_id, name);

  auto control = std::make_unique<RpcControl>();
  control->SetRetryMode(kRpcRetryInteractive);
  auto request = std::make_unique<pbrpc::ForgetRequest>();
  request->set_volume_uuid(volume_uuid_);
  request->add_file_or_directory_id(directory_id.get());
  request->add_parent_id(parent_id.get());
  request->add_name(name);
  auto response_message = std::make_unique<pbrpc::ForgetResponse>();
  // Raised before the request is sent, because the callback may run before forgetEntry returns.
  // Counting afterwards could let the decrease come first and the volume look idle with a request
  // under way.
  operations_in_flight_.Increase();
  RpcControl* raw_control = control.get();
  pbrpc::ForgetRequest* raw_request = request.get();
  pbrpc::ForgetResponse* raw_response = response_message.get();
  raw_control->SetCallback(
      [this, raw_control, raw_request, raw_response] {
        RmDirForgetFinished(raw_control, raw_request, raw_response);
      },
      "rmDirForget");
  // From here the callback owns the three objects. They are released before the send, so that they
  // do not have two owners if the callback frees them at once; nothing below may touch them after
  // the send.
  control.release();
  request.release();
  response_message.release();
  posix_file_service_->forgetEntry(raw_control, raw_request, raw_response);
  return directory_id;
}

// Completion callback of the forget sent by DeleteDirectory. It takes back the control, request
// and response released there, so it has to run exactly once per request.
void VolumeInodeOperations::RmDirForgetFinished(RpcControl* control, pbrpc::ForgetRequest* request,
                                                pbrpc::ForgetResponse* response) {
  {
    std::unique_ptr<RpcControl> owned_control(control);
    std::unique_ptr<pbrpc::ForgetRequest> owned_request(request);
    std::unique_ptr<pbrpc::ForgetResponse> owned_response(response);
    try {
      // Throws if the call failed. The exception must end here, as no caller of this callback
      // could handle it.
      control->GetResponse(response);
    } catch (const std::exception& e) {
      // The directory is gone at the service either way; its forget has no one to report to.
      LOG(INFO) << "Forget of a removed directory in volume " << volume_uuid_
                << " failed: " << e.what();
    }
  }
  // Comes last, after the messages are freed and the last use of a member: once the count drops,
  // whoever waits for it may go on to tear this object down.
  operations_in_flight_.Decrease();
}

// ---- Forget and deletion of removed files.

void VolumeInodeOperations::ForgetAndDeleteData(file_id_t file_id, file_id_t parent_id,
                                                const std::string& name, bool skip_data_deletion,
                                                const pbrpc::UserCredentials& credentials) {
  // Checked again because a deleter can run long after the unlink or rename that made it.
  CheckVolumeOpen();
  WriteScope scope(VolumeRetryMode());
  pbrpc::ForgetRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.add_file_or_directory_id(file_id.get());
  request.add_parent_id(parent_id.get());
  request.add_name(name);
  pbrpc::ForgetResponse response;
  // An error here leaves through RunDeleter, which keeps the whole deleter, so a retry sends the
  // forget again. An ENOENT answer ends the matter there.
  SendUpdate(&pbrpc::PosixFileService::forgetEntry, posix_file_service_, credentials, request,
             &response);
  // The forget above is still needed for a file without data; only the work on storage is left
  // out.
  if (skip_data_deletion) return;
  for (const pbrpc::FileStorageDescriptor& descriptor : response.file_storage_descriptor()) {
    // The service has forgotten the file: only the deletion of its data is left to retry.
    try {
      DeleteFileData(descriptor);
    } catch (const std::exception& e) {
      // Keeps a copy of this one descriptor, as the response dies with the call, and then goes on
      // with the rest. If the second of three fails, the first and third are still deleted and a
      // retry deals with the second alone.
      KeepFailedDeleter([this, descriptor] { DeleteFileData(descriptor); }, e.what());
    }
  }
}

void VolumeInodeOperations::DeleteFileData(const pbrpc::FileStorageDescriptor& descriptor) {
  // The volume's data deleter; it throws while the process has wired none in.
  open_volume_->DeleteFileDataOnStorage(descriptor);
}

// Delays the deleter while this client has the file open, so that its data stays readable until
// the close. With the file closed, it runs at once on the calling thread.
void VolumeInodeOperations::DeleteFileOnClose(file_id_t file_id, std::function<void()> deleter) {
  if (open_volume_->MaybeGetFileInfo(file_id, false) != nullptr) {
    {
      MutexLock lock(&deleters_mutex_);
      // One file can collect several deleters; they run in the order they were added.
      deleters_on_close_[file_id.get()].push_back(std::move(deleter));
    }
    // The file may have closed since it was looked up: then nobody runs the deleter but us.
    if (open_volume_->MaybeGetFileInfo(file_id, false) != nullptr) return;
    // If the closing thread gets there too, the list is taken out under the mutex, so one of the
    // two finds it and the other finds nothing. No deleter runs twice.
    RunDeletersOnClose(file_id);
    return;
  }
  RunDeleter(std::move(deleter));
}

// Takes all deleters waiting for the file and runs them; a file without any is the ordinary case
// and returns at once.
void VolumeInodeOperations::RunDeletersOnClose(file_id_t file_id) {
  std::vector<std::function<void()>> deleters;
  {
    MutexLock lock(&deleters_mutex_);
    auto it = deleters_on_close_.find(file_id.get());
    if (it == deleters_on_close_.end()) return;
    deleters = std::move(it->second);
    deleters_on_close_.erase(it);
  }
  // Runs after the mutex is released: deleters send requests, and a failing one takes the same
  // mutex in KeepFailedDeleter.
  for (std::function<void()>& deleter : deleters) RunDeleter(std::move(deleter));
}

// Runs a deleter and turns its failure into a later retry, so that a removal which already
// succeeded does not fail for its caller. Standard exceptions do not leave this method.
void VolumeInodeOperations::RunDeleter(std::function<void()> deleter) {
  try {
    // Called in place and not moved from, so the function is still whole if it has to be kept for
    // a retry.
    deleter();
  } catch (const PosixErrorException& e) {
    if (e.GetErrno() == ENOENT) {
      // The service no longer knows the removed file: there is nothing left to forget.
      LOG(INFO) << "A removed file of volume " << volume_uuid_
                << " was forgotten already: " << e.what();
      return;
    }
    KeepFailedDeleter(std::move(deleter), e.what());
  } catch (const std::exception& e) {
    KeepFailedDeleter(std::move(deleter), e.what());
  }
}

void VolumeInodeOperations::KeepFailedDeleter(std::function<void()> deleter,
                                              const std::string& error) {
  // The name is gone at the service already; what is left is retried by a later removal.
  LOG(WARNING) << "Forgetting a removed file of volume " << volume_uuid_
               << " or deleting its data failed, retrying later: " << error;
  MutexLock lock(&deleters_mutex_);
  // The check comes before the insertion, which bounds the queue: with 1024 waiting, the front one
  // is dropped and the new one brings it back to 1024. The work of the dropped one is not tried
  // again.
  if (failed_deleters_.size() >= kMaxFailedDeleters) {
    LOG(ERROR) << "Too many removed files of volume " << volume_uuid_
               << " wait for their forget or data deletion; giving up the oldest";
    failed_deleters_.pop_front();
  }
  failed_deleters_.push_back(std::move(deleter));
}

// Gives each kept deleter one more try. Those that fail again are queued anew by RunDeleter and
// wait for the next removal.
void VolumeInodeOperations::RetryFailedDeleters() {
  std::deque<std::function<void()>> retries;
  {
    MutexLock lock(&deleters_mutex_);
    // Swapping empties the member queue, so deleters that fail during the loop go into a fresh
    // one. Looping over the member itself would meet them again and might not end while the
    // service is down.
    retries.swap(failed_deleters_);
  }
  for (std::function<void()>& deleter : retries) RunDeleter(std::move(deleter));
}

// A momentary figure: deleters that RetryFailedDeleters has taken out and is still running are not
// counted, nor are those waiting for a file to close.
size_t VolumeInodeOperations::failed_deleter_count() {
  MutexLock lock(&deleters_mutex_);
  return failed_deleters_.size();
}

}  // namespace norvane
