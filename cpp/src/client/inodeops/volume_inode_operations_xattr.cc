// Extended attributes and ACLs.

#include <cerrno>
#include <utility>

#include "client/base/exceptions.h"
#include "client/inodeops/metadata_requests.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/log/logging.h"
#include "client/mdcache/lowlevel_metadata_cache.h"
#include "client/metrics/metric.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/threads/operation_context.h"
#include "client/threads/rpc_mode.h"
#include "client/volume/metadata_layer_metrics.h"
#include "client/volume/volume_helpers.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.client.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {
namespace {

// Names whose value this client produces from the open file.
bool IsClientAnsweredXattrName(const std::string& name) {
  // These five names must match in full, while the two names below the loop are matched by their
  // beginning.
  static const char* const kExact[] = {"norvane.ec_state", "norvane.health", "norvane.locks",
                                       "norvane.ec_catchup", "norvane.ec_check_consistency"};
  for (const char* exact : kExact) {
    if (name == exact) return true;
  }
  // Searching backwards from position 0 can succeed only at the start, so this is a prefix test.
  // Text after the prefix does not stop a match, and GetXAttr passes the whole name on to the file
  // handle.
  return name.rfind("norvane.ec_get_rebuild_state", 0) == 0 ||
         name.rfind("norvane.changed_objects", 0) == 0;
}

using inodeops_internal::SendMetadataRequest;
using inodeops_internal::SetFile;
using inodeops_internal::WriteScope;

}  // namespace

// Tries the metadata cache first and asks the service on a miss, then stores the whole list.
// GetXAttr looks up ordinary names through this method, so reading one attribute also fills the
// cache for the others of that file.
void VolumeInodeOperations::ListXattrs(int64_t snapshot_version, file_id_t file_id,
                                       pbrpc::XAttrs* xattrs) {
  CheckVolumeOpen();
  OperationContext* context = OperationContext::Get();
  file_id_t newest(0);
  if (metadata_cache_->GetXAttrs(context->ResolveUserName(), snapshot_version, file_id, xattrs,
                                 &newest)) {
    return;
  }
  // A miss can still deliver a file ID. A positive one replaces the argument, so the request and
  // the later StoreXAttrs both use the replacement; 0 means the caller's ID stands.
  if (newest > file_id_t(0)) file_id = newest;
  const pbrpc::UserCredentials credentials = context->GenerateUserCredentials();
  WriteScope scope(VolumeRetryMode());
  pbrpc::ListXattrRequest request;
  SetFile(&request, volume_uuid_, file_id, snapshot_version);
  pbrpc::ListXattrResponse response;
  SendMetadataRequest(&pbrpc::PosixFileService::listXattr, posix_file_service_, credentials,
                      request, &response);
  // Resets the whole message, not just the repeated field, so nothing the caller left in it ends
  // up in the cache.
  xattrs->Clear();
  xattrs->mutable_xattrs()->CopyFrom(response.xattrs());
  metadata_cache_->StoreXAttrs(credentials.username(), snapshot_version, file_id, *xattrs);
}

// Sets one attribute on the service first and then in the cache, with the ctime from the response.
// If the request throws, the cache update is skipped and the cached attributes stay as they were.
void VolumeInodeOperations::SetXAttr(int64_t snapshot_version, file_id_t file_id,
                                     const std::string& name, const char* value, size_t length,
                                     int32_t flags) {
  CheckVolumeOpen();
  const pbrpc::UserCredentials credentials = OperationContext::Get()->GenerateUserCredentials();
  WriteScope scope(VolumeRetryMode());
  pbrpc::SetXattrRequest request;
  SetFile(&request, volume_uuid_, file_id, snapshot_version);
  request.set_name(name);
  // The null test has to come before length is used, since building a string from a null pointer
  // with a nonzero length is undefined. Null and zero-length values end up alike: the request
  // carries no value and the cache gets an empty string.
  const std::string bytes = value != nullptr ? std::string(value, length) : std::string();
  if (!bytes.empty()) request.set_value(bytes);
  request.set_flags(static_cast<uint32_t>(flags));
  pbrpc::SetXattrResponse response;
  metadataLowlevelUpdates.Increment();
  SendMetadataRequest(&pbrpc::PosixFileService::setXattr, posix_file_service_, credentials, request,
                      &response);
  metadata_cache_->SetXAttr(snapshot_version, file_id, name, bytes, response.new_ctime_s());
}

// Sends all items in one request and falls back to SetXAttr per item when the service does not
// know the batch procedure. The cache is updated after the request scope has ended.
void VolumeInodeOperations::SetXAttrs(int64_t snapshot_version, file_id_t file_id,
                                      const std::vector<XAttrItem>& items) {
  CheckVolumeOpen();
  const pbrpc::UserCredentials credentials = OperationContext::Get()->GenerateUserCredentials();
  // Stays 0 on the fallback path, because there each SetXAttr hands its own ctime to the cache.
  int64_t new_ctime_s = 0;
  {
    WriteScope scope(VolumeRetryMode());
    pbrpc::SetXattrsRequest request;
    SetFile(&request, volume_uuid_, file_id, snapshot_version);
    for (const XAttrItem& item : items) {
      pbrpc::XattrKeyValue* key_value = request.add_key_value();
      key_value->set_name(item.name);
      // A null item leaves the value field unset, so the service can tell it from a value that is
      // present.
      if (item.value != nullptr) key_value->set_value(std::string(item.value, item.value_length));
      key_value->set_flags(item.flags);
    }
    pbrpc::SetXattrResponse response;
    // Counted before sending, so failed requests count too. A batch of three items that falls back
    // adds 4: one here and one in each SetXAttr.
    metadataLowlevelUpdates.Increment();
    try {
      SendMetadataRequest(&pbrpc::PosixFileService::setXattrs, posix_file_service_, credentials,
                          request, &response);
      new_ctime_s = response.new_ctime_s();
    } catch (const ErrorResponseException& e) {
      // Just this error type leads to the fallback. Others leave the method here, before the cache
      // is touched.
      if (e.GetErrorType() != pbrpc::INVALID_PROC_ID) throw;
      // A service without the batch call: one call per item, in order; each updates the cache.
      for (const XAttrItem& item : items) {
        // An exception here ends the loop without undoing earlier items. If the second of three
        // fails, the first stays set on the service and in the cache, the third is not sent, and
        // the batch update of the cache is skipped.
        SetXAttr(snapshot_version, file_id, item.name, item.value, item.value_length, item.flags);
      }
    }
  }
  metadata_cache_->SetXAttrs(snapshot_version, file_id, items, new_ctime_s);
}

// Takes one of three routes by name: ordinary names come from the attribute list, client-answered
// names from an opened file, and the remaining special names from a request of their own. False
// means the attribute was not found, which is different from an empty value returned with true.
bool VolumeInodeOperations::GetXAttr(int64_t snapshot_version, file_id_t file_id,
                                     const std::string& name, std::string* value) {
  CheckVolumeOpen();
  ScopedRpcRetryMode retry_mode(VolumeRetryMode(), false);
  if (!IsSpecialXattrName(name)) {
    pbrpc::XAttrs xattrs;
    ListXattrs(snapshot_version, file_id, &xattrs);
    for (const pbrpc::XAttr& xattr : xattrs.xattrs()) {
      if (xattr.name() != name) continue;
      // A listed attribute without value is a faulty answer, not a fault of this process.
      if (!xattr.has_value()) {
        throw PosixErrorException("Extended attribute " + name + " listed without value", EIO);
      }
      *value = xattr.value();
      return true;
    }
    return false;
  }
  // Reached only by names that IsSpecialXattrName accepts. A name added to
  // IsClientAnsweredXattrName alone would still be looked up in the list above.
  if (IsClientAnsweredXattrName(name)) return GetXAttrFromClient(file_id, name, value);

  const pbrpc::UserCredentials credentials = OperationContext::Get()->GenerateUserCredentials();
  LatencyHistogramMetric::ScopeTimer timer(&lowlevelMetadataReadLatency);
  pbrpc::GetXattrRequest request;
  // This route neither reads nor fills the metadata cache, so each call sends a request, and the
  // caller's file ID is used unchanged.
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(file_id.get());
  request.set_name(name);
  request.set_snapshot_version(snapshot_version);
  pbrpc::GetXattrResponse response;
  metadataLowlevelLookups.Increment();
  SendMetadataRequest(&pbrpc::PosixFileService::getXattr, posix_file_service_, credentials, request,
                      &response);
  // Presence of the field decides, not its length: an empty value that is present returns true.
  if (!response.has_value()) return false;
  *value = response.value();
  return true;
}

// Fetches the full value through GetXAttr and measures it, so it costs as much as reading the
// attribute. When the attribute is not found, size is left unwritten.
bool VolumeInodeOperations::GetXAttrSize(int64_t snapshot_version, file_id_t file_id,
                                         const std::string& name, int* size) {
  std::string value;
  if (!GetXAttr(snapshot_version, file_id, name, &value)) return false;
  *size = static_cast<int>(value.size());
  return true;
}

// Opens the file just for this call, lets the handle produce the value, and closes the handle
// whether that succeeds or throws.
bool VolumeInodeOperations::GetXAttrFromClient(file_id_t file_id, const std::string& name,
                                               std::string* value) {
  CheckVolumeOpen();
  ScopedRpcRetryMode retry_mode(VolumeRetryMode(), false);
  // These two names open the file read-write and the others read-only: norvane.ec_catchup uses
  // O_RDWR, norvane.health O_RDONLY.
  const bool writes = name == "norvane.ec_catchup" || name == "norvane.ec_check_consistency";
  // The open parameters point at these two locals, so they must outlive the open call. Their
  // contents are not read here.
  pbrpc::Stat stat;
  int32_t lifetime = 0;
  OpenParameters parameters;
  parameters.file_id = file_id;
  parameters.flags = writes ? pbrpc::SYSTEM_V_FCNTL_H_O_RDWR : pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
  parameters.stat = &stat;
  parameters.attribute_lifetime = &lifetime;
  // A failure to open or to produce the value is the caller's error, not a value.
  FileHandle* handle = OpenFileWithTruncateSize(parameters);
  bool found = false;
  try {
    found = handle->GetClientXattr(name, value);
  } catch (...) {
    // The handle is a raw pointer that no destructor closes, so the error path has to close it
    // before passing the exception on.
    handle->Close(nullptr);
    throw;
  }
  // Stands outside the try block, so an exception from this close cannot lead to a second close in
  // the handler.
  handle->Close(nullptr);
  return found;
}

// Removes the attribute on the service before the cache, so a refused removal leaves the cached
// attribute in place.
void VolumeInodeOperations::RemoveXAttr(int64_t snapshot_version, file_id_t file_id,
                                        const std::string& name) {
  CheckVolumeOpen();
  const pbrpc::UserCredentials credentials = OperationContext::Get()->GenerateUserCredentials();
  WriteScope scope(VolumeRetryMode());
  pbrpc::RemoveXattrRequest request;
  SetFile(&request, volume_uuid_, file_id, snapshot_version);
  request.set_name(name);
  pbrpc::RemoveXattrResponse response;
  metadataLowlevelUpdates.Increment();
  SendMetadataRequest(&pbrpc::PosixFileService::removeXattr, posix_file_service_, credentials,
                      request, &response);
  metadata_cache_->RemoveXAttr(snapshot_version, file_id, name, response.new_ctime_s());
}

void VolumeInodeOperations::SetAcl(int64_t snapshot_version, file_id_t file_id,
                                   const pbrpc::AccessControlList& acl) {
  CheckVolumeOpen();
  const pbrpc::UserCredentials credentials = OperationContext::Get()->GenerateUserCredentials();
  WriteScope scope(VolumeRetryMode());
  pbrpc::SetAclRequest request;
  SetFile(&request, volume_uuid_, file_id, snapshot_version);
  *request.mutable_acl() = acl;
  pbrpc::SetAclResponse response;
  metadataLowlevelUpdates.Increment();
  SendMetadataRequest(&pbrpc::PosixFileService::setAcl, posix_file_service_, credentials, request,
                      &response);
  // Unlike the attribute setters, this merges nothing into the cache: the entry is invalidated,
  // and no field of the response is used.
  metadata_cache_->InvalidateEntry(snapshot_version, file_id);
}

// Works like ListXattrs, with the cache first and the service on a miss, but has a fallback for
// services without the ACL call and checks an ACL before caching it.
void VolumeInodeOperations::GetAcl(int64_t snapshot_version, file_id_t file_id,
                                   pbrpc::AccessControlList* acl) {
  CheckVolumeOpen();
  OperationContext* context = OperationContext::Get();
  file_id_t newest(0);
  if (metadata_cache_->GetAcl(context->ResolveUserName(), snapshot_version, file_id, acl,
                              &newest)) {
    lowlevelMetadataGetaclCacheHit.Increment();
    return;
  }
  lowlevelMetadataGetaclCacheMiss.Increment();
  // As in ListXattrs, the replacement ID is used from here on, for the request, the GetAttrs
  // fallback and the cache update.
  if (newest > file_id_t(0)) file_id = newest;
  const pbrpc::UserCredentials credentials = context->GenerateUserCredentials();
  ScopedRpcRetryMode retry_mode(VolumeRetryMode(), false);
  pbrpc::GetAclResponse response;
  try {
    // Declared inside the try block so that unwinding stops the timer before the handler runs; the
    // time of the GetAttrs fallback is therefore not added to this sample.
    LatencyHistogramMetric::ScopeTimer timer(&lowlevelMetadataReadLatency);
    pbrpc::GetAclRequest request;
    SetFile(&request, volume_uuid_, file_id, snapshot_version);
    metadataLowlevelLookups.Increment();
    SendMetadataRequest(&pbrpc::PosixFileService::getAcl, posix_file_service_, credentials, request,
                        &response);
  } catch (const ErrorResponseException& e) {
    // Both error types mean that the call is not available. Any other error goes to the caller,
    // and the cache is not updated.
    if (e.GetErrorType() != pbrpc::INVALID_PROC_ID && e.GetErrorType() != pbrpc::NOT_IMPLEMENTED) {
      throw;
    }
    // A service without getAcl: the ACL comes with the attributes (asked for whatever the
    // options say of ACLs in plain getattrs); the cache's ACL stays.
    pbrpc::Stat stat;
    GetAttrs(snapshot_version, file_id, &stat, false, true, false);
    *acl = stat.acl();
    return;
  }
  *acl = response.stat().acl();
  // An ACL the cache may not hold (a principal beyond the configured length) is answered, not
  // cached.
  if (checks::IsValid(*acl)) {
    metadata_cache_->UpdateAcl(credentials.username(), snapshot_version, file_id, *acl);
  } else {
    LOG(WARNING) << "ACL of " << volume_uuid_ << ":" << file_id.get()
                 << " has a principal beyond the allowed length; not cached";
  }
}

}  // namespace norvane
