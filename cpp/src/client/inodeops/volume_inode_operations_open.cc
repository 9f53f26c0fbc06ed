// Opening, creating and truncating files.

#include <cerrno>
#include <memory>
#include <utility>

#include "client/base/exceptions.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/log/logging.h"
#include "client/mdcache/file_metadata.h"
#include "client/mdcache/lowlevel_metadata_cache.h"
#include "client/metrics/metric.h"
#include "client/options/options.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/health/global_clock.h"
#include "client/threads/operation_context.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/thread_pool_executor.h"
#include "client/volume/file_info.h"
#include "client/volume/metadata_layer_metrics.h"
#include "client/volume/prefetch/prefetch_ignore_list.h"
#include "client/volume/users/credentials_cache.h"
#include "client/volume/volume_handle.h"
#include "client/volume/volume_helpers.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.client.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {
namespace {

// The create and truncate bits decide three things below: how a request is counted in the metrics,
// which steps follow a successful open, and which bits a pre-open must drop.
constexpr int32_t kOpenCreate = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT;
constexpr int32_t kOpenTruncateFlag = pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC;

// The retry mode that an I/O policy's `rpc_retry_mode` names (RETRY_FOREVER without one).
RpcRetryMode PolicyRetryMode(const pbrpc::IoPolicy& policy) {
  return RpcRetryModeFromProto(policy.has_rpc_retry_mode() ? policy.rpc_retry_mode()
                                                           : pbrpc::RETRY_FOREVER);
}

// Closes a handle the open made but does not hand out.
void CloseQuietly(FileHandle* handle) {
  // Null is accepted because a pre-open that finds an existing open state returns no handle.
  if (handle != nullptr) handle->Close(nullptr);
}

}  // namespace

// ---- Entry points.

FileHandle* VolumeInodeOperations::OpenFileById(int64_t snapshot_version, file_id_t file_id,
                                                int32_t flags, bool direct_io,
                                                int64_t mount_time_ms, bool no_atime,
                                                bool* keep_page_cache,
                                                const pbrpc::IoPolicy* io_policy,
                                                bool no_encryption_keys) {
  // The common routine insists on a stat to fill, so this variant supplies locals. The attributes
  // and their lifetime are dropped when it returns; callers that want them use OpenWithStat.
  pbrpc::Stat stat;
  int32_t attribute_lifetime = 0;
  OpenParameters parameters;
  parameters.snapshot_version = snapshot_version;
  parameters.file_id = file_id;
  parameters.flags = flags;
  parameters.direct_io = direct_io;
  parameters.mount_time_ms = mount_time_ms;
  parameters.no_atime = no_atime;
  parameters.keep_page_cache = keep_page_cache;
  parameters.io_policy = io_policy;
  parameters.no_encryption_keys = no_encryption_keys;
  parameters.stat = &stat;
  parameters.attribute_lifetime = &attribute_lifetime;
  return OpenFileWithTruncateSize(parameters);
}

FileHandle* VolumeInodeOperations::OpenWithStat(int64_t snapshot_version, file_id_t file_id,
                                                int32_t flags, bool direct_io,
                                                int64_t mount_time_ms, pbrpc::Stat* stat,
                                                int32_t* attribute_lifetime, bool* keep_page_cache,
                                                RangeCallback range_callback,
                                                const pbrpc::IoPolicy* io_policy, bool merge_policy,
                                                bool reuse, bool no_encryption_keys) {
  // The two arguments that OpenWithStat does not expose are fixed here: special capabilities are
  // not cleared, and the entry callback is empty.
  return OpenFileWithStatTimeout(snapshot_version, file_id, flags, direct_io, mount_time_ms, stat,
                                 attribute_lifetime, keep_page_cache, std::move(range_callback),
                                 io_policy, merge_policy, reuse, false, no_encryption_keys,
                                 EntryCallback());
}

// Opens by parent and name: file_id is not set here, so the request names the file by parent_id
// and name. The attribute lifetime is computed but not returned, while stat must not be null
// because the common routine checks it.
FileHandle* VolumeInodeOperations::OpenOrCreateByName(int64_t snapshot_version, file_id_t parent_id,
                                                      const std::string& name, int32_t flags,
                                                      bool direct_io, uint32_t mode, int32_t umask,
                                                      EntryCallback entry_callback,
                                                      pbrpc::Stat* stat, bool* keep_page_cache) {
  int32_t attribute_lifetime = 0;
  OpenParameters parameters;
  parameters.snapshot_version = snapshot_version;
  parameters.parent_id = parent_id;
  parameters.name = name;
  parameters.flags = flags;
  parameters.direct_io = direct_io;
  parameters.mode = mode;
  parameters.umask = umask;
  parameters.entry_callback = std::move(entry_callback);
  parameters.stat = stat;
  parameters.attribute_lifetime = &attribute_lifetime;
  parameters.keep_page_cache = keep_page_cache;
  return OpenFileWithTruncateSize(parameters);
}

// attribute_lifetime must not be null: it is written before anything else happens, even before the
// check that the volume is open. The value is a first setting only. A later step writes it again,
// either FinishOpen or the attribute lookup for an open served from local state.
FileHandle* VolumeInodeOperations::OpenFileWithStatTimeout(
    int64_t snapshot_version, file_id_t file_id, int32_t flags, bool direct_io,
    int64_t mount_time_ms, pbrpc::Stat* stat, int32_t* attribute_lifetime, bool* keep_page_cache,
    RangeCallback range_callback, const pbrpc::IoPolicy* io_policy, bool merge_policy, bool reuse,
    bool clear_special_capabilities, bool no_encryption_keys, EntryCallback entry_callback) {
  *attribute_lifetime = GetMetadataCacheTtlSeconds();
  OpenParameters parameters;
  parameters.snapshot_version = snapshot_version;
  parameters.file_id = file_id;
  parameters.flags = flags;
  parameters.direct_io = direct_io;
  parameters.mount_time_ms = mount_time_ms;
  parameters.stat = stat;
  parameters.attribute_lifetime = attribute_lifetime;
  parameters.keep_page_cache = keep_page_cache;
  parameters.range_callback = std::move(range_callback);
  parameters.io_policy = io_policy;
  parameters.merge_policy = merge_policy;
  parameters.reuse = reuse;
  parameters.clear_special_capabilities = clear_special_capabilities;
  parameters.no_encryption_keys = no_encryption_keys;
  parameters.entry_callback = std::move(entry_callback);
  return OpenFileWithTruncateSize(parameters);
}

FileHandle* VolumeInodeOperations::OpenFile(OpenParameters parameters) {
  // The parameters arrive by value, so these two resets change only the local copy. Whatever the
  // caller put in either field has no effect on this path.
  parameters.clear_special_capabilities = false;
  parameters.entry_callback = nullptr;
  return OpenFileWithTruncateSize(parameters);
}

// Builds a handle from an answer the caller already holds, without sending createOrOpen. Parent 0
// lets OpenWithResponse take the parent from the answer, and the empty prefetch callback is passed
// on as it is. There is no retry loop here, so a CONCURRENT_MODIFICATION error goes straight to
// the caller. If the answer has no stat, the contents of parameters.stat are used as the caller
// left them.
FileHandle* VolumeInodeOperations::OpenFromResponse(const OpenParameters& parameters,
                                                    const pbrpc::openResponse& response,
                                                    const pbrpc::UserCredentials& credentials) {
  CheckVolumeOpen();
  CHECK(parameters.stat != nullptr) << "stat";
  if (response.has_stat()) ConvertOrCopyStat(response.stat(), parameters.stat);
  return OpenWithResponse(parameters, file_id_t(0), response, credentials, {}, true);
}

// ---- The common routine.

FileHandle* VolumeInodeOperations::OpenFileWithTruncateSize(const OpenParameters& parameters) {
  // Open calls by id, by name and for truncation meet here. An open state held locally is tried
  // first; otherwise one request is built and sent, and its answer goes to OpenWithResponse. The
  // request goes out a second time only if that step reports a concurrent modification.
  CheckVolumeOpen();
  CHECK(parameters.stat != nullptr) << "stat";
  // Checked for each open, even one without the truncate flag, and before any request is sent. A
  // size of 0 passes.
  if (parameters.truncate_size < 0) {
    throw PosixErrorException("Negative size", EINVAL);
  }
  OperationContext* context = OperationContext::Get();
  const pbrpc::UserCredentials credentials = context->GenerateUserCredentials();
  // Remembered because it matters twice: a retry mode set by the caller governs the request, and
  // it also keeps the policy in the answer from replacing that mode afterwards.
  const bool caller_sets_retry_mode =
      parameters.io_policy != nullptr && parameters.io_policy->has_rpc_retry_mode();
  ScopedRpcRetryMode retry_mode(caller_sets_retry_mode
                                    ? RpcRetryModeFromProto(parameters.io_policy->rpc_retry_mode())
                                    : VolumeRetryMode(),
                                false);

  // Names the prefetch engine predicts are pre-opened under a copy of this caller's context: the
  // engine may call back after this open returned (the file's record keeps the callback). An
  // application on the ignore list gets no callback, which leaves its opens unrecorded; the list
  // never names the caller of an NFS request.
  PrefetchCallback prefetch_callback;
  // Without an ignore list, each caller gets the callback as long as the volume has a prefetch
  // engine.
  if (open_volume_->HasPrefetchEngine() &&
      (prefetch_ignore_list_ == nullptr ||
       prefetch_ignore_list_->IsPrefetchAllowedForCaller(*context))) {
    std::shared_ptr<OperationContext> caller(context->Clone());
    // The pointers in the copy refer to variables of the current caller, which may be gone when
    // the engine calls back, so they are cleared. The caller's two callbacks are dropped too, so
    // that a predicted open does not report to someone who did not ask for it.
    OpenParameters pre_open = parameters;
    pre_open.stat = nullptr;
    pre_open.attribute_lifetime = nullptr;
    pre_open.keep_page_cache = nullptr;
    pre_open.created = nullptr;
    pre_open.io_policy = nullptr;
    pre_open.range_callback = nullptr;
    pre_open.entry_callback = nullptr;
    prefetch_callback = [this, pre_open, caller](
                            const std::vector<std::pair<int32_t, std::string>>& files,
                            file_id_t parent_id) {
      SchedulePreOpen(pre_open, caller.get(), files, parent_id);
    };
  }

  // An open state this client already holds serves the open without a request; never for an
  // open by name or a truncating open.
  if (parameters.file_id > file_id_t(0)) {
    // A null handle can mean two things, and found tells them apart: with found set, a state for
    // the file exists but gave no handle. An ordinary open then continues with a request, while a
    // pre-open stops.
    bool found = false;
    FileHandle* handle = open_volume_->TryOpenFromOpenFileInfo(
        parameters.file_id, credentials.username(), parameters.flags, parameters.pre_open, &found,
        prefetch_callback, parameters.reuse);
    if (handle != nullptr) {
      if (parameters.keep_page_cache != nullptr) *parameters.keep_page_cache = true;
      int32_t entry_lifetime = 0;
      int32_t attribute_lifetime = 0;
      try {
        // No answer from the metadata service exists on this path, so the caller's stat is filled
        // by an attribute lookup. If that fails, the handle must be closed here, since the caller
        // never receives it. The local lifetime stands in when the caller passed no pointer.
        GetAttrHelper(parameters.snapshot_version, parameters.file_id, parameters.stat, false, true,
                      true,
                      parameters.attribute_lifetime != nullptr ? parameters.attribute_lifetime
                                                               : &attribute_lifetime,
                      &entry_lifetime);
      } catch (...) {
        CloseQuietly(handle);
        throw;
      }
      return handle;
    }
    // The file is already open on this client, so a pre-open has nothing left to gain. This is
    // where the routine returns null, and PreOpenFileName has to cope with it.
    if (found && parameters.pre_open) return nullptr;
  }

  // Built once, outside the loop, so a second attempt sends exactly the same request.
  pbrpc::CreateOrOpenRequest request;
  request.set_volume_uuid(volume_uuid_);
  // A positive id wins: parent and name are then left out of the request even if the parameters
  // carry them.
  if (parameters.file_id > file_id_t(0)) {
    request.set_open_file_id(parameters.file_id.get());
  } else {
    request.set_parent_id(parameters.parent_id.get());
    request.set_file_name(parameters.name);
  }
  request.set_flags(static_cast<uint32_t>(parameters.flags));
  request.set_mode(parameters.mode);
  request.set_attributes(parameters.attributes);
  if (parameters.estimated_file_size > 0) {
    request.set_estimated_file_size(parameters.estimated_file_size);
  }
  request.set_snapshot_version(parameters.snapshot_version);
  request.set_do_placement_if_missing(parameters.do_placement_if_missing);
  request.set_no_atime_update(parameters.no_atime || options_->no_atime_);
  request.set_no_encryption_keys(parameters.no_encryption_keys);
  request.set_clear_special_capabilities(parameters.clear_special_capabilities);
  // The mode is held as a plain number in the parameters, so it is checked before the cast. A
  // value outside the enum ends the open with EINVAL before anything is sent.
  if (pbrpc::CreateOrOpenRequest::OpenByIdMode_IsValid(parameters.open_by_id_mode)) {
    request.set_open_by_id_mode(
        static_cast<pbrpc::CreateOrOpenRequest::OpenByIdMode>(parameters.open_by_id_mode));
  } else {
    throw PosixErrorException(
        "Unknown open-by-id mode " + std::to_string(parameters.open_by_id_mode), EINVAL);
  }
  // A negative umask means that none was given, and the one in the operation context is used. For
  // example, -1 with a context umask of 18 (octal 022) sends 18. If the context value is negative
  // too, or the options do not have the service apply umasks, the field stays unset.
  int32_t umask = parameters.umask;
  if (umask < 0) {
    CHECK(context != nullptr) << "ctx";
    umask = context->GetUmask();
  }
  if (umask >= 0 && options_->ApplyUmaskAtMetadataService()) {
    request.set_umask(static_cast<uint32_t>(umask));
  }

  // Only the metrics depend on this. O_WRONLY | O_TRUNC counts as an update, while a plain O_RDWR
  // open counts as a lookup although it may lead to writes later.
  const bool is_update = (parameters.flags & (kOpenCreate | kOpenTruncateFlag)) != 0;
  for (int attempt = 1;; ++attempt) {
    // Declared inside the loop so that a second attempt starts with an empty message and keeps
    // nothing of the first answer, including an I/O policy changed below.
    pbrpc::openResponse response;
    {
      // The enclosing block limits the timer to the request and its wait; building the handle and
      // truncating are not part of this latency.
      LatencyHistogramMetric::ScopeTimer timer(is_update ? &lowlevelMetadataWriteLatency
                                                         : &lowlevelMetadataReadLatency);
      (is_update ? metadataLowlevelUpdates : metadataLowlevelLookups).Increment();
      RpcControl control;
      control.SetUserCredentials(credentials);
      posix_file_service_->createOrOpen(&control, &request, &response);
      try {
        control.Wait();
      } catch (const PosixErrorException& e) {
        // The failure itself is information: the name exists. The metadata cache is told before
        // the error goes on to the caller.
        if (e.GetErrno() == EEXIST) {
          metadata_cache_->CacheEexistResponse(parameters.snapshot_version, parameters.parent_id,
                                               parameters.name);
        }
        throw;
      }
    }
    // An answer without attributes or storage descriptor opens nothing.
    if (!response.has_stat() || !response.has_file_storage_descriptor()) {
      throw PosixErrorException(
          "createOrOpen answered without " +
              std::string(response.has_stat() ? "a storage descriptor" : "a stat") + " in volume " +
              volume_uuid_,
          EIO);
    }
    ConvertOrCopyStat(response.stat(), parameters.stat);
    // Merging lets fields set by the caller win and keeps the others from the service; copying
    // discards the service's policy. If the service sets defer_writeback_after_close_up_to_s to 5
    // and the caller sets only rpc_retry_mode, merging keeps the 5 and copying leaves that field
    // unset. This must come before the retry mode is read from the effective policy and before
    // OpenWithResponse uses it.
    if (parameters.io_policy != nullptr) {
      pbrpc::IoPolicy* effective = response.mutable_effective_io_policy();
      if (parameters.merge_policy) {
        effective->MergeFrom(*parameters.io_policy);
      } else {
        effective->CopyFrom(*parameters.io_policy);
      }
    }
    // From here on the effective policy replaces the volume's retry mode, and a policy without a
    // mode gives RETRY_FOREVER. It governs the handle creation and truncation that follow, and the
    // request of a second attempt as well.
    if (!caller_sets_retry_mode) {
      SetThreadRpcRetryMode(PolicyRetryMode(response.effective_io_policy()));
    }
    try {
      return OpenWithResponse(parameters, parameters.parent_id, response, credentials,
                              prefetch_callback, attempt == 1);
    } catch (const ErrorResponseException& e) {
      // Only the first attempt may be repeated, and only for this error type. A concurrent
      // modification on attempt 2 is thrown to the caller, so the loop sends at most two requests.
      if (attempt != 1 || e.GetErrorType() != pbrpc::CONCURRENT_MODIFICATION) throw;
      LOG(INFO) << "Could not open file "
                << response.file_storage_descriptor().access_capability().global_file_id()
                << " due to error " << e.what() << ". Retrying";
    }
  }
}

FileHandle* VolumeInodeOperations::OpenWithResponse(const OpenParameters& parameters,
                                                    file_id_t parent_id,
                                                    const pbrpc::openResponse& response,
                                                    const pbrpc::UserCredentials& credentials,
                                                    const PrefetchCallback& prefetch_callback,
                                                    bool first_attempt) {
  // The common routine has already checked this, but an answer that came in through
  // OpenFromResponse has not been checked before.
  if (!response.has_file_storage_descriptor()) {
    throw PosixErrorException("Open answer without a storage descriptor", EIO);
  }
  const pbrpc::FileStorageDescriptor& descriptor = response.file_storage_descriptor();
  ValidateFileStorageDescriptor(descriptor, parameters.do_placement_if_missing);
  // A parent of 0 means unknown, as in an open by id without a parent. If the answer names none
  // either, 0 is passed on.
  if (parent_id == file_id_t(0) && response.has_parent_id()) {
    parent_id = file_id_t(response.parent_id());
  }
  // The record is looked up by the global file id from the answer, not by the id or name in the
  // parameters. The number of seconds for deferred writeback is reduced to a yes or no here: 30
  // gives true, 0 gives false.
  std::shared_ptr<FileInfo> file_info = open_volume_->GetFileInfoOrCreate(
      descriptor.access_capability().global_file_id(), parent_id, nullptr, parameters.pre_open,
      response.file_name(), response.file_was_created(), prefetch_callback,
      response.effective_io_policy().defer_writeback_after_close_up_to_s() != 0,
      parameters.no_encryption_keys, parameters.no_atime);
  file_info->SetEntryCallback(parameters.entry_callback);

  std::function<void()> deferred_notification;
  if (parameters.pre_open) {
    // The notification may run after this method has returned, so it holds the volume weakly and
    // does nothing once the volume is gone. Parent and name are captured as values for the same
    // reason.
    std::weak_ptr<VolumeHandle> volume = open_volume_->weak_from_this();
    deferred_notification = [volume, parent = file_info->GetParentDirectoryId(),
                             name = file_info->GetFileName()] {
      if (std::shared_ptr<VolumeHandle> handle = volume.lock()) {
        handle->RecordPreOpenDone(parent, name);
      }
    };
  }
  // Forced validation beats the nofscheck_ option: with both set the mode is 2. Without force it
  // is 1 when nofscheck_ is set and 0 otherwise.
  const int32_t validation_mode =
      parameters.force_validation_mode ? 2 : (options_->nofscheck_ ? 1 : 0);
  FileHandle* handle = file_info->CreateFileHandle(
      response, parameters.flags, parameters.direct_io, validation_mode, credentials, first_attempt,
      parameters.pre_open, std::move(deferred_notification), parameters.range_callback);
  // Whatever fails after the handle exists (the truncate of a truncating open, the cache update
  // on an odd answer) closes it here, so that a failed open leaves no open file behind.
  try {
    FinishOpen(parameters, credentials.username(), parent_id, response, handle, file_info.get());
  } catch (...) {
    CloseQuietly(handle);
    throw;
  }
  return handle;
}

// Does what remains once the handle exists, in a fixed order: page cache decision, truncation,
// metadata cache update, display path. An exception from any step makes OpenWithResponse close the
// handle. A null handle is tolerated.
void VolumeInodeOperations::FinishOpen(const OpenParameters& parameters,
                                       const std::string& user_name, file_id_t parent_id,
                                       const pbrpc::openResponse& response, FileHandle* handle,
                                       FileInfo* file_info) {
  const pbrpc::Stat& stat = *parameters.stat;
  // Runs before the truncation, so the size and truncate epoch that enter the open history are
  // those from before it. When the caller passes no pointer, the history is not touched at all.
  // Without a handle the size record stays at its defaults.
  if (parameters.keep_page_cache != nullptr) {
    pbrpc::OSDWriteResponse size_record;
    if (handle != nullptr) size_record = handle->GetSizeRecord();
    *parameters.keep_page_cache =
        ShouldKeepPageCache(parameters.file_id, response, stat, parameters.mount_time_ms,
                            parameters.direct_io, size_record, parameters.pre_open);
  }
  if ((parameters.flags & kOpenTruncateFlag) != 0) {
    TruncateAfterOpen(parameters, response, file_info);
  }
  // A creation is reported only if the caller asked for one; without O_CREAT the result is false
  // whatever the answer says.
  const bool create_asked = (parameters.flags & kOpenCreate) != 0;
  const bool created = create_asked && response.file_was_created();
  if (parameters.created != nullptr) *parameters.created = created;
  std::string path;
  // Besides updating the cache this call fills path, which the display path below is built from.
  metadata_cache_->UpdateAfterFileOpen(
      user_name, parameters.snapshot_version, file_id_t(stat.file_id()), parent_id, parameters.name,
      stat, created, ReaddirChunkSize(), &path, false, true, !stat.has_acl());
  // O_CREAT was given but the file was already there, so the cache is also told that the name
  // exists.
  if (create_asked && !created) {
    metadata_cache_->UpdateAfterOpenOfExistingName(parameters.snapshot_version, parent_id,
                                                   parameters.name);
  }
  if (parameters.attribute_lifetime != nullptr) {
    *parameters.attribute_lifetime = GetMetadataCacheTtlSeconds();
  }
  // With the requested volume name "vol" and the path "/a/b" the handle shows "/vol/a/b". If
  // either is empty, path is used unchanged. Pre-opens skip this because their handle is not
  // handed out.
  if (handle != nullptr && !parameters.pre_open) {
    handle->SetDisplayPath(!requested_volume_name_.empty() && !path.empty()
                               ? "/" + requested_volume_name_ + path
                               : path);
  }
}

void VolumeInodeOperations::TruncateAfterOpen(const OpenParameters& parameters,
                                              const pbrpc::openResponse& response,
                                              FileInfo* file_info) {
  // Only a truncation to 0 reports the file's links. The parent's cache entry is dropped as well
  // when the id in the parameters differs from the one in the answer, as it does for an open by
  // name. The entry for parameters.file_id is invalidated after the loop, even if the answer lists
  // no links.
  if (parameters.entry_callback && parameters.truncate_size == 0) {
    for (const pbrpc::HardLink& link : response.links()) {
      parameters.entry_callback(file_id_t(link.parent_id()), link.file_name());
      if (parameters.file_id.get() != response.stat().file_id()) {
        metadata_cache_->InvalidateEntry(parameters.snapshot_version, file_id_t(link.parent_id()));
      }
    }
    metadata_cache_->InvalidateEntry(parameters.snapshot_version, parameters.file_id);
  }
  // A newly created file with truncate epoch 0 has no earlier data to cut, so the storage call is
  // skipped. An existing file, or a created one with a nonzero epoch such as 3, goes on to
  // TruncateAtOSD.
  if (response.file_was_created() && response.truncate_epoch() == 0) return;
  file_info->TruncateAtOSD(response.truncate_epoch(), parameters.truncate_size);
}

// Decides whether pages cached from earlier opens may stay. The checks run from the cheapest to
// the one that needs the open history, and the first that applies settles it. Only opens that get
// past the policy and mount time checks are recorded in the history.
bool VolumeInodeOperations::ShouldKeepPageCache(file_id_t file_id,
                                                const pbrpc::openResponse& response,
                                                const pbrpc::Stat& stat, int64_t mount_time_ms,
                                                bool direct_io,
                                                const pbrpc::OSDWriteResponse& size_record,
                                                bool pre_open) {
  // Opens by name carry file id 0, so they never keep the page cache.
  if (file_id == file_id_t(0) || direct_io || pre_open) return false;
  const pbrpc::IoPolicy& policy = response.effective_io_policy();
  // Tested before the keep settings, so FLUSH_ALWAYS also overrides the older boolean field in the
  // same policy.
  if (policy.keep_page_cache_mode() == pbrpc::FLUSH_ALWAYS) return false;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const bool keep_by_policy =
      policy.keep_page_cache_mode() == pbrpc::KEEP_ALWAYS || policy.obsolete_keep_page_cache();
#pragma GCC diagnostic pop
  if (keep_by_policy) {
    lowlevelPageCacheKeepByPolicy.Increment();
    return true;
  }
  const int64_t ctime_s = stat.posix_attrs().ctime_s();
  // The file last changed before the mount. ctime is in seconds and the mount time in
  // milliseconds: with a mount at 5500, a ctime of 5 gives 5000 and keeps the pages, while 6 gives
  // 6000 and falls through. A value of 0 on either side means unknown and skips the test.
  if (mount_time_ms > 0 && ctime_s > 0 && ctime_s * 1000 < mount_time_ms) {
    lowlevelPageCacheKeepByMountTime.Increment();
    return true;
  }
  const int64_t now_ms = GlobalClock::GetInstance()->GetGlobalTimeMillis();
  LastOpen previous;
  // The current open replaces the stored one in the same step that returns the previous one. With
  // no previous open there is nothing to compare against, so the pages are not kept.
  if (!UpdateOpenHistory(
          file_id.get(),
          LastOpen{now_ms, size_record.size_in_bytes(), size_record.truncate_epoch()}, &previous)) {
    return false;
  }
  // All four conditions must hold. With ctime 6, a previous open at 7900 and now 8100, 6000 is
  // below 7900 and the seconds 7 and 8 differ, so equal size and epoch keep the pages. With now at
  // 7950 both opens fall in second 7 and the pages are dropped, because ctime has no finer
  // resolution than a second.
  if (ctime_s * 1000 < previous.time_ms && previous.size == size_record.size_in_bytes() &&
      previous.truncate_epoch == size_record.truncate_epoch() &&
      previous.time_ms / 1000 != now_ms / 1000) {
    lowlevelPageCacheKeepByOpenTime.Increment();
    return true;
  }
  return false;
}

// A bounded map in order of last use: the list holds the entries, newest first, and the index
// points into it. Returns true and fills previous only if the file was known; otherwise previous
// is left untouched.
bool VolumeInodeOperations::UpdateOpenHistory(int64_t file_id, const LastOpen& value,
                                              LastOpen* previous) {
  // List and index must change together, so the lock covers the whole method.
  MutexLock lock(&open_history_mutex_);
  auto it = open_history_index_.find(file_id);
  if (it != open_history_index_.end()) {
    *previous = it->second->second;
    it->second->second = value;
    // Splicing moves the node without invalidating its iterator, so the index entry stays correct.
    open_history_.splice(open_history_.begin(), open_history_, it->second);
    return true;
  }
  open_history_.emplace_front(file_id, value);
  open_history_index_[file_id] = open_history_.begin();
  // With a capacity of 2 and files A and B stored, adding C makes the size 3 and removes the one
  // used longest ago. The index entry goes first because its key is read from the list node about
  // to be popped.
  if (static_cast<int64_t>(open_history_.size()) > open_history_capacity_) {
    open_history_index_.erase(open_history_.back().first);
    open_history_.pop_back();
  }
  return false;
}

// ---- Pre-opens.

void VolumeInodeOperations::SchedulePreOpen(
    const OpenParameters& parameters, OperationContext* context,
    const std::vector<std::pair<int32_t, std::string>>& files, file_id_t parent_id) {
  // The context held by the callback can serve several predictions, so each task gets its own
  // clone and may install it on a pool thread.
  std::shared_ptr<OperationContext> clone(context->Clone());
  OpenParameters pre_open = parameters;
  pre_open.parent_id = parent_id;
  // Counted before the task is queued, since it may start, and even finish, before Add returns.
  // The task's Frame takes the count back; if queueing fails no task will run, so the handler
  // below does it.
  operations_in_flight_.Increase();
  try {
    GetDefaultThreadPool()->Add(
        "InodeOperations::PreOpenFileName",
        [this, pre_open, clone, files] { PreOpenFileName(pre_open, clone, files); }, 0);
  } catch (...) {
    operations_in_flight_.Decrease();
    throw;
  }
}

void VolumeInodeOperations::PreOpenFileName(
    const OpenParameters& parameters, const std::shared_ptr<OperationContext>& context,
    const std::vector<std::pair<int32_t, std::string>>& files) {
  // Ties the thread's context and the in-flight count to the scope, so both are undone on every
  // way out, exceptions included. It has to come before CheckVolumeOpen, which can throw. Clearing
  // the context keeps the next task on this pool thread from inheriting it.
  struct Frame {
    explicit Frame(VolumeInodeOperations* operations, OperationContext* context)
        : operations(operations) {
      OperationContext::Set(context);
    }
    ~Frame() {
      OperationContext::Clear();
      operations->operations_in_flight_.Decrease();
    }
    VolumeInodeOperations* operations;
  } frame(this, context.get());
  CheckVolumeOpen();
  ScopedRpcRetryMode retry_mode(VolumeRetryMode(), false);
  const std::string user_name = context->ResolveUserName();
  const std::string client_name = context->GetClientName();
  for (const auto& [unused, name] : files) {
    pbrpc::Stat cached;
    int32_t lifetime = 0;
    // Starts from fresh parameters and copies selected fields, so callbacks, I/O policy and
    // truncate size of the original open do not carry over.
    OpenParameters open;
    open.snapshot_version = parameters.snapshot_version;
    // A guess must not create or empty a file: O_RDWR | O_CREAT becomes O_RDWR.
    open.flags = parameters.flags & ~(kOpenCreate | kOpenTruncateFlag);
    open.direct_io = parameters.direct_io;
    open.mode = parameters.mode;
    open.attributes = parameters.attributes;
    open.mount_time_ms = parameters.mount_time_ms;
    open.pre_open = true;
    pbrpc::Stat stat;
    open.stat = &stat;
    open.attribute_lifetime = &lifetime;
    // Nothing of a pre-open leaves this task: it runs on a pool thread, for names that were
    // only predicted.
    try {
      // The cache answers ENOENT for a name it knows is missing.
      if (metadata_cache_->Lookup(user_name, client_name, parameters.snapshot_version,
                                  parameters.parent_id, name, &cached, false, true,
                                  !AclsEnabled(), &lifetime)) {
        // With an id from the cache the open can be answered from a state already held here.
        // Without one it goes by parent and name, which always takes a request.
        open.file_id = file_id_t(cached.file_id());
      } else {
        open.parent_id = parameters.parent_id;
        open.name = name;
      }
      CloseQuietly(OpenFileWithTruncateSize(open));
    } catch (const PosixErrorException&) {
      // A predicted name that does not exist (or may not be opened) is no failure.
    } catch (const std::exception& e) {
      // Any other failure is logged and the loop moves on, so one bad name does not cost the
      // remaining predictions.
      LOG(INFO) << "Prefetch failed for file " << name << ": " << e.what();
    }
  }
}

// ---- Truncate.

void VolumeInodeOperations::Truncate(file_id_t file_id, int64_t size,
                                     bool clear_special_capabilities,
                                     EntryCallback entry_callback) {
  // A truncate is an open with O_TRUNC followed by a flush and a close. The cut itself happens
  // inside the open, in TruncateAfterOpen, so an error there arrives as a failed open and no
  // handle has to be closed here.
  CheckVolumeOpen();
  ScopedRpcRetryMode retry_mode(VolumeRetryMode(), false);
  // The common routine rejects negative sizes too; testing here first adds a log line with the
  // volume and file.
  if (size < 0) {
    LOG(ERROR) << "Truncate on " << volume_uuid_ << ":" << file_id.get()
               << " rejected due to negative file size: " << size;
    throw PosixErrorException("Negative size", EINVAL);
  }
  pbrpc::Stat stat;
  int32_t lifetime = 0;
  OpenParameters parameters;
  parameters.file_id = file_id;
  parameters.flags = pbrpc::SYSTEM_V_FCNTL_H_O_WRONLY | kOpenTruncateFlag;
  parameters.truncate_size = size;
  parameters.stat = &stat;
  parameters.attribute_lifetime = &lifetime;
  parameters.clear_special_capabilities = clear_special_capabilities;
  parameters.entry_callback = std::move(entry_callback);
  FileHandle* handle = OpenFileWithTruncateSize(parameters);
  try {
    // Flushed explicitly so that an error surfaces here and reaches the caller. The handle is
    // closed on both paths.
    handle->Flush();
  } catch (...) {
    CloseQuietly(handle);
    throw;
  }
  handle->Close(nullptr);
}

void VolumeInodeOperations::Truncate(file_id_t file_id, int64_t size,
                                     bool clear_special_capabilities) {
  // With an empty callback, a truncation to 0 reports no links and skips the cache invalidation
  // tied to them.
  Truncate(file_id, size, clear_special_capabilities, EntryCallback());
}

}  // namespace norvane
