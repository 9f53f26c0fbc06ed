/*
 * Answers one volume's metadata operations from the metadata cache where it can, and otherwise
 * asks the metadata service (the volume registry for StatFS) and stores the answer. The cache
 * receives the service's own values; sizes and times of local writes to open files are merged
 * afterwards into the caller's copy, so that step has to stay last. Directory prefetches run
 * asynchronously: PrefetchReaddir registers a chunk in a table under a mutex, ReadDir waits for a
 * chunk registered there, and PrefetchFinished stores it and wakes the readers. The destructor
 * waits until no prefetch is left, because their callbacks use the object.
 */
#include "client/inodeops/volume_inode_operations.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "client/base/exceptions.h"
#include "client/log/logging.h"
#include "client/mdcache/cached_readdir_chunk.h"
#include "client/mdcache/file_metadata.h"
#include "client/mdcache/lowlevel_metadata_cache.h"
#include "client/metrics/metric.h"
#include "client/oft/open_file_table_status_page.h"
#include "client/options/options.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/threads/operation_context.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/trace.h"
#include "client/util/feature_flag.h"
#include "client/volume/cached_directory_entries_chunk.h"
#include "client/volume/metadata_layer_metrics.h"
#include "client/volume/tenant_volumes.h"
#include "client/volume/users/credentials_cache.h"
#include "client/volume/volume_handle.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.client.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "registry/DIRVOLUMES.client.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"

namespace norvane {
namespace {

// The flags name what to leave out, so three times false asks for all three parts. GetAttr, for
// example, arrives here with false, true and !AclsEnabled(): POSIX attributes yes, extended
// attributes no, the ACL only where ACLs are enabled.
void FillStatFilter(bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl,
                    pbrpc::StatFilter* filter) {
  filter->set_exclude_posix_attrs(exclude_posix_attrs);
  filter->set_exclude_xattrs(exclude_xattrs);
  filter->set_exclude_acl(exclude_acl);
}

// A readdir request of the fields that ReadDir and its prefetch share.
void FillReaddirRequest(const std::string& volume_uuid, int64_t snapshot_version,
                        file_id_t directory_id, const std::string& cursor, int32_t limit,
                        bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl,
                        pbrpc::ReaddirRequest* request) {
  request->set_volume_uuid(volume_uuid);
  request->set_directory_id(directory_id.get());
  request->set_iteration_cursor(cursor);
  // `limit` must not be negative: the cast would turn -1 into 4294967295.
  request->set_limit_directory_entries_count(static_cast<uint32_t>(limit));
  request->set_snapshot_version(snapshot_version);
  FillStatFilter(exclude_posix_attrs, exclude_xattrs, exclude_acl, request->mutable_stat_filter());
  // Older services still read the deprecated fields; they are sent, as 0.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  request->set_obsolete_known_etag(0);
  request->set_obsolete_seen_directory_entries_count(0);
#pragma GCC diagnostic pop
}

// File id 0 names nothing; a directory read of it is refused before it reaches the cache.
void CheckDirectoryId(file_id_t directory_id) {
  if (directory_id == file_id_t(0)) {
    throw PosixErrorException("Directory id 0 names no directory", ENOENT);
  }
}

}  // namespace

// The service call gets bare pointers to these three objects, so a bundle must stay alive from
// GetAttrFromMetadataService until FinishGetAttrFromMetadataService has waited for the answer.
VolumeInodeOperations::GetAttrBundle::GetAttrBundle()
    : control(std::make_unique<RpcControl>()),
      request(std::make_unique<pbrpc::GetAttrRequest>()),
      response(std::make_unique<pbrpc::GetAttrResponse>()) {}

// Defined here, where RpcControl and the two messages are complete types, as unique_ptr needs to
// delete them.
VolumeInodeOperations::GetAttrBundle::~GetAttrBundle() = default;

// The returned function captures nothing: whatever a new object needs comes with the arguments, so
// one factory can serve any number of volumes.
InodeOperationsFactory VolumeInodeOperations::Factory() {
  return [](const InodeOperationsArguments& arguments) -> std::shared_ptr<InodeOperations> {
    // The volume knows only the name it was opened under; it serves as the volume's name too.
    return std::make_shared<VolumeInodeOperations>(
        arguments.volume, arguments.posix_file_service, arguments.volume_registry,
        arguments.channel_factory, arguments.volume_name, arguments.volume_uuid, arguments.options,
        arguments.volume_name, arguments.prefetch_ignore_list);
  };
}

// The TTL is converted to milliseconds in 64 bits: 3,000,000 s become 3,000,000,000 ms, more than
// 32 bits with a sign can hold. open_history_capacity_ is read from the new metadata cache, so
// metadata_cache_ must be declared before it in the class: members are initialized in the order of
// their declaration, not in the order of this list.
VolumeInodeOperations::VolumeInodeOperations(
    VolumeHandle* volume, pbrpc::PosixFileService* posix_file_service,
    dir::VolumeRegistry* volume_registry, rpc::RpcChannelFactory* channel_factory,
    const std::string& requested_volume_name, const std::string& volume_uuid, Options* options,
    std::string volume_name, PrefetchIgnoreList* prefetch_ignore_list)
    : open_volume_(volume),
      posix_file_service_(posix_file_service),
      volume_registry_(volume_registry),
      volume_uuid_(volume_uuid),
      channel_factory_(channel_factory),
      requested_volume_name_(requested_volume_name),
      volume_name_(std::move(volume_name)),
      options_(options),
      metadata_cache_(
          std::make_unique<LowlevelMetadataCache>(volume_uuid, options->metadata_cache_size_,
                                                  int64_t{options->metadata_cache_ttl_s_} * 1000)),
      credentials_cache_(
          CreateCredentialsCache(options->cache_mappings_ && !options->enable_access_contexts_)),
      prefetch_ignore_list_(prefetch_ignore_list),
      open_history_capacity_(metadata_cache_->GetMaxSize()) {}

VolumeInodeOperations::~VolumeInodeOperations() {
  // Each prefetch's callback holds a bare `this`, so the object has to outlast every prefetch that
  // was sent. PrefetchReaddir raises the count before it sends, and PrefetchFinished lowers it as
  // one of its last steps.
  operations_in_flight_.WaitForNoReferences();
  // The last prefetch completion decreases the count under this mutex: wait until it let go.
  MutexLock lock(&prefetch_mutex_);
}

// ---- Accessors and small operations.

std::string VolumeInodeOperations::GetVolumeUuid() {
  return volume_uuid_;
}

// The operations below also hand this number out as the lifetime of attributes and entries that
// come from the service. Where GetAttr or a lookup merges a local write, the attribute lifetime
// becomes 0 instead.
int VolumeInodeOperations::GetMetadataCacheTtlSeconds() const {
  return static_cast<int>(metadata_cache_->GetCacheTtlSeconds());
}

void VolumeInodeOperations::SetSnapshotDirectoryId(file_id_t id) {
  // The exchange stores the new id and returns the one it replaced, with 0 meaning that none was
  // set yet. Going from 0 to 7 or from 7 to 7 is silent; going from 7 to 9 is logged, and 9 is
  // kept.
  const int64_t old_id = snapshot_directory_id_.exchange(id.get());
  if (old_id != 0 && old_id != id.get()) {
    LOG(WARNING) << "Snapshot directory ID has changed in volume " << volume_uuid_
                 << " from file_id_t{" << old_id << "} to " << id.get() << ". That is odd.";
  }
}

void VolumeInodeOperations::InvalidateCachedEntry(file_id_t file_id) {
  metadata_cache_->InvalidateEntry(0, file_id);
}

void VolumeInodeOperations::UnpinCachedEntry(file_id_t file_id) {
  metadata_cache_->UnpinEntry(file_id);
  RunDeletersOnClose(file_id);
}

void VolumeInodeOperations::UpdateMetadataCacheConfiguration(
    const pbrpc::FileMetadataCacheConfiguration& configuration) {
  metadata_cache_->UpdateConfiguration(configuration);
}

void VolumeInodeOperations::UpdateSecurityConfiguration(
    const pbrpc::VolumeSecurityConfiguration& configuration) {
  credentials_cache_->UpdateSecurityConfiguration(configuration);
}

ResolvedPath VolumeInodeOperations::ResolvePathname(int64_t snapshot_version, file_id_t file_id) {
  ResolvedPath path;
  std::vector<std::string> leaf_first =
      metadata_cache_->ResolvePathname(snapshot_version, file_id, &path.complete);
  // The cache lists the names from the leaf upwards, so they are copied in reverse: {"c", "b",
  // "a"} becomes a, b, c. `complete` is passed on as the cache set it, and callers have to look at
  // it before they treat the components as a whole path.
  path.components.assign(leaf_first.rbegin(), leaf_first.rend());
  return path;
}

// Tells the state of one moment only: a prefetch may start or end right after the answer. The
// destructor therefore waits on the count itself.
bool VolumeInodeOperations::HasOperationsInFlight() {
  return operations_in_flight_.HasReferences();
}

void VolumeInodeOperations::AbsorbNewSnapshot(file_id_t old_file_id, const pbrpc::Stat& stat) {
  // REQUIRES: `stat` carries another file id than `old_file_id`. A file cannot replace itself, and
  // the CHECK stops the process on such a call.
  CHECK(file_id_t(stat.file_id()) != old_file_id);
  metadata_cache_->AbsorbNewSnapshot(0, old_file_id, stat);
}

// The path is not used; the cached entry is addressed by file id, under snapshot version 0.
void VolumeInodeOperations::UpdateStatFromOSDWriteResponse(file_id_t file_id,
                                                           const std::string& /*path*/,
                                                           const pbrpc::OSDWriteResponse& response,
                                                           int64_t mtime_ns) {
  metadata_cache_->UpdateStatFromOSDWriteResponse(0, file_id, response, mtime_ns);
}

bool VolumeInodeOperations::GetLastWrite(file_id_t file_id,
                                         const pbrpc::OSDWriteResponse* metadata_size,
                                         pbrpc::OSDWriteResponse* response, int64_t* mtime_ns) {
  *mtime_ns = 0;
  // False means that there is nothing to merge, either because no volume is attached or because
  // the volume reports no write for this file; without a volume `mtime_ns` is then 0. The null
  // test has to come first, since this method can be reached without CheckVolumeOpen.
  // `metadata_size` is null where the caller has no fresh size from the service, as in SetAttr
  // before its request.
  return open_volume_ != nullptr &&
         open_volume_->MergeLastWriteIntoStat(file_id, metadata_size, response, mtime_ns);
}

// Brings the size and truncate epoch of a service answer into the form that GetLastWrite takes. It
// has to be called before the local write is merged, because the merge changes the same stat.
pbrpc::OSDWriteResponse VolumeInodeOperations::MetadataSizeOf(const pbrpc::Stat& stat) {
  pbrpc::OSDWriteResponse size;
  size.set_size_in_bytes(stat.posix_attrs().size());
  size.set_truncate_epoch(stat.system_attrs().truncate_epoch());
  return size;
}

void VolumeInodeOperations::MergeOpenFileSizeIntoStat(pbrpc::Stat* stat,
                                                      int32_t* attribute_lifetime) {
  MergeOpenFileSizeIntoCopy(*stat, stat, attribute_lifetime);
}

// When there is no local write it returns false and leaves both `merged` and `attribute_lifetime`
// untouched, so the caller goes on with `stat` and saves the copy. Otherwise `merged` holds the
// service's attributes with the local write on top, and the lifetime is 0, because the next local
// write may change them again.
bool VolumeInodeOperations::MergeOpenFileSizeIntoCopy(const pbrpc::Stat& stat, pbrpc::Stat* merged,
                                                      int32_t* attribute_lifetime) {
  pbrpc::OSDWriteResponse write;
  int64_t mtime_ns = 0;
  if (!GetLastWrite(file_id_t(stat.file_id()), nullptr, &write, &mtime_ns)) return false;
  *attribute_lifetime = 0;
  // In place when `merged` is `stat` itself (MergeOpenFileSizeIntoStat).
  if (merged != &stat) *merged = stat;
  MergeWriteResponseIntoStat(write, mtime_ns, volume_uuid_, merged);
  return true;
}

// Works on the chunk that goes to the reader, after the cache has been read or filled, so local
// sizes do not pass for the service's values. The entries' lifetimes stay as they are.
void VolumeInodeOperations::MergeLastOSDWriteResponses(CachedReaddirChunk* chunk) {
  for (auto& [entry, lifetime_ms] : chunk->entries) {
    // An entry the service sent without attributes has nothing to merge into.
    if (!entry.has_stbuf()) continue;
    pbrpc::OSDWriteResponse write;
    int64_t mtime_ns = 0;
    if (GetLastWrite(file_id_t(entry.stbuf().file_id()), nullptr, &write, &mtime_ns)) {
      MergeWriteResponseIntoStat(write, mtime_ns, volume_uuid_, entry.mutable_stbuf());
    }
  }
}

void VolumeInodeOperations::CheckVolumeOpen() const {
  // A missing volume is treated as a mistake of the caller, not as an I/O error: the CHECK ends
  // the process instead of throwing. SetAttr relies on it, since it uses open_volume_ later
  // without a null test.
  CHECK(open_volume_) << "Volume " << volume_uuid_ << " is closed";
}

// Unlike CheckVolumeOpen this may be called without a volume; the mode is then kRpcRetryUndefined.
RpcRetryMode VolumeInodeOperations::VolumeRetryMode() const {
  return open_volume_ != nullptr ? open_volume_->GetRpcRetryMode() : kRpcRetryUndefined;
}

int32_t VolumeInodeOperations::ReaddirChunkSize() const {
  return options_->readdir_chunk_size_;
}

bool VolumeInodeOperations::AclsEnabled() const {
  return options_->AreAclsEnabled();
}

// ---- Attributes.

dir::StatVolumeResponse_StatRecord VolumeInodeOperations::StatFS() {
  CheckVolumeOpen();
  dir::StatVolumeResponse_StatRecord record;
  // StatFS stores a record only after it has passed both checks further down, so a hit is returned
  // without checking it again.
  if (metadata_cache_->GetCachedStatFs(&record)) {
    metadataLowlevelCachedLookups.Increment();
    return record;
  }
  // Started only once the cache had no answer, so that cache hits do not pull the measured read
  // latency down.
  LatencyHistogramMetric::ScopeTimer timer(&lowlevelMetadataReadLatency);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode(), false);
  dir::StatVolumeRequest request;
  request.add_volume_uuid(volume_uuid_);
  dir::StatVolumeResponse response;
  metadataLowlevelLookups.Increment();
  clientVolumeListStatVolumeCalls.Increment();
  RpcControl control;
  control.SetUserCredentials(OperationContext::Get()->GenerateUserCredentials());
  volume_registry_->statVolume(&control, &request, &response);
  // Blocks until the answer is there and throws when the call failed, so the code below reads
  // `response` only after a success. The other waiting calls in these operations rely on the same
  // behavior.
  control.Wait();
  if (response.stat_record_size() != 1) {
    LOG(WARNING) << "Received " << response.stat_record_size() << " stat records for volume "
                 << volume_uuid_ << ".";
    // No record is no file system: statfs fails instead of describing one of block size 0.
    throw PosixErrorException("statVolume answered " + std::to_string(response.stat_record_size()) +
                                  " stat records for volume " + volume_uuid_,
                              EIO);
  }
  // Checked before the record is cached; otherwise one unusable answer would be repeated to later
  // callers from the cache.
  if (response.stat_record(0).bsize() <= 0) {
    throw PosixErrorException("statVolume answered block size " +
                                  std::to_string(response.stat_record(0).bsize()) + " for volume " +
                                  volume_uuid_,
                              EIO);
  }
  metadata_cache_->CacheStatFs(response.stat_record(0));
  return response.stat_record(0);
}

// Returning normally means that access is granted. A refusal by the service reaches the caller as
// the exception that Wait throws.
void VolumeInodeOperations::Access(int64_t snapshot_version, file_id_t file_id, int32_t mask) {
  CheckVolumeOpen();
  OperationContext* context = OperationContext::Get();
  if (metadata_cache_->CheckCachedAccess(snapshot_version, file_id, context->ResolveUserName(),
                                         mask)) {
    return;
  }
  const pbrpc::UserCredentials credentials = context->GenerateUserCredentials();
  LatencyHistogramMetric::ScopeTimer timer(&lowlevelMetadataReadLatency);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode(), false);
  pbrpc::AccessRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(file_id.get());
  request.set_snapshot_version(snapshot_version);
  request.set_flags(static_cast<uint32_t>(mask));
  pbrpc::AccessResponse response;
  metadataLowlevelLookups.Increment();
  RpcControl control;
  control.SetUserCredentials(credentials);
  posix_file_service_->access(&control, &request, &response);
  control.Wait();
  // Reached only when Wait did not throw, so grants are remembered and refusals are not: a refused
  // user's next attempt asks the service again. The entry is stored under the credentials' user
  // name, while the check above asks under the resolved one, so a hit needs the two to agree.
  metadata_cache_->RecordAccessGranted(snapshot_version, file_id, credentials.username(), mask);
}

void VolumeInodeOperations::GetAttr(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
                                    int32_t* attribute_lifetime, int32_t* entry_lifetime) {
  CheckVolumeOpen();
  TraceScope trace("InodeOperations::GetAttr::begin", "InodeOperations::GetAttr::end");
  ScopedRpcRetryMode retry_mode(VolumeRetryMode(), false);
  // Leaves out the extended attributes, and the ACL too unless ACLs are enabled. The helper has
  // already cached the service's values when it returns, so the merge below touches only the
  // caller's stat.
  GetAttrHelper(snapshot_version, file_id, stat, false, true, !AclsEnabled(), attribute_lifetime,
                entry_lifetime);
  // After the metadata service's answer: the poll of an open file's size from the storage
  // services may reach the size the service gives.
  pbrpc::OSDWriteResponse write;
  int64_t mtime_ns = 0;
  const pbrpc::OSDWriteResponse metadata_size = MetadataSizeOf(*stat);
  const bool open = GetLastWrite(file_id, &metadata_size, &write, &mtime_ns);
  // An open file can change locally at any moment, so its attributes are handed out with lifetime
  // 0 and the caller asks again instead of reusing them.
  if (open) {
    *attribute_lifetime = 0;
    MergeWriteResponseIntoStat(write, mtime_ns, volume_uuid_, stat);
  }
}

void VolumeInodeOperations::GetAttrs(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
                                     bool exclude_posix_attrs, bool exclude_xattrs,
                                     bool exclude_acl) {
  CheckVolumeOpen();
  TraceScope trace("InodeOperations::GetAttrs::begin", "InodeOperations::GetAttrs::end");
  ScopedRpcRetryMode retry_mode(VolumeRetryMode(), false);
  // GetAttrHelper needs somewhere to put the lifetimes, but this variant does not report them: its
  // caller gets the merged stat alone and must not assume how long it holds.
  int32_t attribute_lifetime = 0;
  int32_t entry_lifetime = 0;
  GetAttrHelper(snapshot_version, file_id, stat, exclude_posix_attrs, exclude_xattrs, exclude_acl,
                &attribute_lifetime, &entry_lifetime);
  pbrpc::OSDWriteResponse write;
  int64_t mtime_ns = 0;
  const pbrpc::OSDWriteResponse metadata_size = MetadataSizeOf(*stat);
  const bool open = GetLastWrite(file_id, &metadata_size, &write, &mtime_ns);
  if (open) MergeWriteResponseIntoStat(write, mtime_ns, volume_uuid_, stat);
}

void VolumeInodeOperations::GetAttrHelper(int64_t snapshot_version, file_id_t file_id,
                                          pbrpc::Stat* stat, bool exclude_posix_attrs,
                                          bool exclude_xattrs, bool exclude_acl,
                                          int32_t* attribute_lifetime, int32_t* entry_lifetime) {
  CheckVolumeOpen();
  OperationContext* context = OperationContext::Get();
  const std::string user_name = context->ResolveUserName();
  const std::string client_name = context->GetClientName();
  // The open-file table knows volumes by their UUID, as the volume's own counts do.
  if (!options_->no_open_file_table_) {
    OpenFileTableStatusPage::GetInstance()->RecordStat(volume_uuid_);
  }
  *entry_lifetime = GetMetadataCacheTtlSeconds();
  // Even when the cache cannot answer, it may know that the file has a newer id, and it reports
  // that id here; 0 means that it knows none.
  file_id_t newest(0);
  if (metadata_cache_->GetStat(user_name, client_name, snapshot_version, file_id, stat,
                               exclude_posix_attrs, exclude_xattrs, exclude_acl, attribute_lifetime,
                               &newest)) {
    metadataLowlevelCachedLookups.Increment();
    return;
  }
  // The service is then asked for the newer id. If the caller asks for 17 and the cache reports
  // 23, the request names 23, and the returned stat is cached under the id it carries itself.
  if (newest > file_id_t(0)) file_id = newest;
  *attribute_lifetime = GetMetadataCacheTtlSeconds();
  // The request is sent and finished in two steps that share this bundle. It lives on the stack
  // until both are done, which keeps the pointers given to the service valid.
  GetAttrBundle bundle;
  GetAttrFromMetadataService(snapshot_version, file_id, &bundle, exclude_posix_attrs,
                             exclude_xattrs, exclude_acl);
  FinishGetAttrFromMetadataService(snapshot_version, &bundle, stat, exclude_posix_attrs,
                                   exclude_xattrs, exclude_acl);
}

// Sends the request without waiting for it. The response in `bundle` must not be read before
// FinishGetAttrFromMetadataService has waited, and a bundle serves one request.
void VolumeInodeOperations::GetAttrFromMetadataService(int64_t snapshot_version, file_id_t file_id,
                                                       GetAttrBundle* bundle,
                                                       bool exclude_posix_attrs,
                                                       bool exclude_xattrs, bool exclude_acl) {
  LatencyHistogramMetric::ScopeTimer timer(&lowlevelMetadataReadLatency);
  const pbrpc::UserCredentials credentials = OperationContext::Get()->GenerateUserCredentials();
  metadataLowlevelLookups.Increment();
  pbrpc::GetAttrRequest* request = bundle->request.get();
  request->set_volume_uuid(volume_uuid_);
  request->set_file_or_directory_id(file_id.get());
  request->set_snapshot_version(snapshot_version);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  request->set_obsolete_known_etag(0);
#pragma GCC diagnostic pop
  FillStatFilter(exclude_posix_attrs, exclude_xattrs, exclude_acl, request->mutable_stat_filter());
  // The control keeps the credentials until the finishing step, which reads the user name back
  // from it and caches the answer for the user who asked.
  bundle->control->SetUserCredentials(credentials);
  posix_file_service_->getAttr(bundle->control.get(), request, bundle->response.get());
}

void VolumeInodeOperations::FinishGetAttrFromMetadataService(
    int64_t snapshot_version, GetAttrBundle* bundle, pbrpc::Stat* stat, bool exclude_posix_attrs,
    bool exclude_xattrs, bool exclude_acl) {
  // Throws when the call failed, so neither `stat` nor the cache is touched by a failed request.
  bundle->control->Wait();
  ConvertOrCopyStat(bundle->response->stat(), stat);
  // An answer about a snapshot is stamped with the version that was asked for; with version 0 the
  // stat stays as the service sent it.
  if (snapshot_version > 0) stat->set_snapshot_version(snapshot_version);
  const pbrpc::UserCredentials* credentials = bundle->control->GetUserCredentials();
  // Stored under the file id found in the answer, not under the one requested. The arguments
  // `false, 0` stand where SetAttr passes true and its mask of changed fields.
  metadata_cache_->CacheLookupResponse(
      credentials != nullptr ? credentials->username() : std::string(),
      OperationContext::Get()->GetClientName(), snapshot_version, file_id_t(stat->file_id()), *stat,
      false, 0, exclude_posix_attrs, exclude_xattrs, exclude_acl);
}

void VolumeInodeOperations::SetAttr(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
                                    uint32_t to_set, bool clear_special_capabilities,
                                    int32_t* attribute_lifetime) {
  // The caller may still hold the id of an older version of the file. It is replaced first,
  // because the pending write, the request, the open file's time and the cache entry all go by
  // this id.
  file_id = metadata_cache_->ResolveLatestKnownVersion(snapshot_version, file_id);
  CheckVolumeOpen();
  LatencyHistogramMetric::ScopeTimer timer(&lowlevelMetadataWriteLatency);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode(), false);
  const pbrpc::UserCredentials credentials = OperationContext::Get()->GenerateUserCredentials();
  pbrpc::OSDWriteResponse write;
  int64_t pending_mtime_ns = 0;
  // Fetched before the request is sent, and without a size from the service, as there is no answer
  // yet. It is merged only at the end, after the answer has overwritten `stat`.
  const bool open = GetLastWrite(file_id, nullptr, &write, &pending_mtime_ns);

  pbrpc::SetAttrRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(file_id.get());
  *request.mutable_stbuf() = *stat;
  request.set_to_set(to_set);
  request.set_clear_special_capabilities(clear_special_capabilities);
  request.set_snapshot_version(snapshot_version);
  pbrpc::SetAttrResponse response;
  metadataLowlevelUpdates.Increment();
  RpcControl control;
  control.SetUserCredentials(credentials);
  posix_file_service_->setAttr(&control, &request, &response);
  control.Wait();

  // From here on `stat` holds what the service made of the change, no longer what the caller asked
  // for; the modification time used below is therefore the service's.
  ConvertOrCopyStat(response.stbuf(), stat);
  const bool sets_mtime = (to_set & pbrpc::SETATTR_MTIME) != 0;
  if (sets_mtime) {
    // Multiplied in 64 bits: 1,700,000,000 s become 1,700,000,000,000,000,000 ns, which still
    // fits. The open file has to learn the new time, or the time of an earlier local write would
    // be merged over it by the next GetAttr.
    open_volume_->SetMtimeOnOpenFile(file_id, stat->posix_attrs().mtime_s() * int64_t{1000000000});
  }
  // The field has three states. Only when it is present and false is the new stat cached; when it
  // is true, or absent because the service did not say, the entry is dropped, since permissions
  // remembered for it might now allow too much.
  if (response.has_permissions_have_narrowed_for_user() &&
      !response.permissions_have_narrowed_for_user()) {
    metadata_cache_->CacheLookupResponse(credentials.username(), std::string(), snapshot_version,
                                         file_id, *stat, true, static_cast<int32_t>(to_set), false,
                                         true, true);
  } else {
    metadata_cache_->InvalidateEntry(snapshot_version, file_id);
  }
  *attribute_lifetime = GetMetadataCacheTtlSeconds();
  if (open) {
    // When this call set the modification time, 0 is passed in place of the pending one, so that
    // an earlier local write does not undo the time just set. The pending size is merged in both
    // cases.
    MergeWriteResponseIntoStat(write, sets_mtime ? 0 : pending_mtime_ns, volume_uuid_, stat);
  }
}

void VolumeInodeOperations::SetAttr(int64_t snapshot_version, file_id_t file_id,
                                    const pbrpc::Stat& stat, uint32_t to_set,
                                    bool clear_special_capabilities, int* attribute_validity) {
  // Works on a copy, so the caller's stat stays unchanged and the attributes the service returns
  // are dropped. `attribute_validity` may be null when the caller has no use for the lifetime.
  pbrpc::Stat result = stat;
  int32_t attribute_lifetime = 0;
  SetAttr(snapshot_version, file_id, &result, to_set, clear_special_capabilities,
          &attribute_lifetime);
  if (attribute_validity != nullptr) *attribute_validity = attribute_lifetime;
}

// Uses the credentials it is given, not those of the operation context, and leaves the metadata
// cache alone: what the answer means for cached entries is up to the caller. The call counts as a
// read in the metrics.
pbrpc::openResponse VolumeInodeOperations::CreateOrOpen(const pbrpc::CreateOrOpenRequest& request,
                                                        const pbrpc::UserCredentials& credentials) {
  CheckVolumeOpen();
  LatencyHistogramMetric::ScopeTimer timer(&lowlevelMetadataReadLatency);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode(), false);
  pbrpc::openResponse response;
  metadataLowlevelLookups.Increment();
  RpcControl control;
  control.SetUserCredentials(credentials);
  posix_file_service_->createOrOpen(&control, &request, &response);
  control.Wait();
  return response;
}

// ---- Lookup and revalidation.

void VolumeInodeOperations::Lookup(int64_t snapshot_version, file_id_t parent,
                                   const std::string& name, pbrpc::Stat* stat,
                                   int32_t* attribute_lifetime, int32_t* entry_lifetime) {
  LookupInternal(snapshot_version, parent, name, false, stat, attribute_lifetime, entry_lifetime);
}

// With `skip_cache` the service is asked even if the cache knows the name, but its answer is
// cached all the same. NamedFileId and RevalidateId use this to replace what may be stale.
void VolumeInodeOperations::LookupInternal(int64_t snapshot_version, file_id_t parent,
                                           const std::string& name, bool skip_cache,
                                           pbrpc::Stat* stat, int32_t* attribute_lifetime,
                                           int32_t* entry_lifetime) {
  CheckVolumeOpen();
  TraceScope trace("InodeOperations::Lookup::begin", "InodeOperations::Lookup::end");
  TraceAnnotate(&trace, "InodeOperations::Lookup: attempt lookup in cache");
  ScopedRpcRetryMode retry_mode(VolumeRetryMode(), false);
  *entry_lifetime = GetMetadataCacheTtlSeconds();
  OperationContext* context = OperationContext::Get();
  const std::string user_name = context->ResolveUserName();
  const std::string client_name = context->GetClientName();
  const bool exclude_acl = !AclsEnabled();

  if (!skip_cache && metadata_cache_->Lookup(user_name, client_name, snapshot_version, parent, name,
                                             stat, false, true, exclude_acl, attribute_lifetime)) {
    // A hit holds the values the service once sent, so local writes are merged here just as they
    // are after a service answer.
    MergeOpenFileSizeIntoStat(stat, attribute_lifetime);
    metadataLowlevelCachedLookups.Increment();
    return;
  }

  TraceAnnotate(&trace, "InodeOperations::Lookup: Lookup at MRC");
  LatencyHistogramMetric::ScopeTimer timer(&lowlevelMetadataReadLatency);
  metadataLowlevelLookups.Increment();
  const pbrpc::UserCredentials credentials = context->GenerateUserCredentials();
  pbrpc::LookupRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent.get());
  request.set_name(name);
  request.set_snapshot_version(snapshot_version);
  FillStatFilter(false, true, exclude_acl, request.mutable_stat_filter());
  pbrpc::LookupResponse response;
  RpcControl control;
  control.SetUserCredentials(credentials);
  posix_file_service_->lookupEntry(&control, &request, &response);
  try {
    control.Wait();
  } catch (const PosixErrorException& e) {
    // ENOENT is an answer about the name, so the cache remembers that it is missing. Other errors
    // say nothing about it and are not stored. The exception goes on to the caller either way.
    if (e.GetErrno() == ENOENT) {
      metadata_cache_->CacheEnoentResponse(credentials.username(), snapshot_version, parent, name);
    }
    throw;
  }

  ConvertOrCopyStat(response.stat(), stat);
  *attribute_lifetime = GetMetadataCacheTtlSeconds();
  // The service may place the entry in a snapshot of its own accord. If a lookup with version 0 is
  // answered with a stat of version 5, the entry is cached under 5, not under 0.
  if (stat->has_snapshot_version()) snapshot_version = stat->snapshot_version();
  metadata_cache_->CacheLookupResponseWithPath(credentials.username(), client_name,
                                               snapshot_version, file_id_t(stat->file_id()), parent,
                                               name, *stat, false, 0, false, true, exclude_acl);
  // After the cache took the service's values: the caller sees the local writes too.
  MergeOpenFileSizeIntoStat(stat, attribute_lifetime);
}

file_id_t VolumeInodeOperations::NamedFileId(int64_t snapshot_version, file_id_t parent,
                                             const std::string& name) {
  pbrpc::Stat stat;
  int32_t attribute_lifetime = 0;
  int32_t entry_lifetime = 0;
  try {
    LookupInternal(snapshot_version, parent, name, true, &stat, &attribute_lifetime,
                   &entry_lifetime);
  } catch (const PosixErrorException& e) {
    // File id 0 names nothing, so it can stand for a missing name without being mistaken for a
    // file. Other failures are thrown, because they do not show that the name is gone.
    if (e.GetErrno() == ENOENT) return file_id_t(0);
    throw;
  }
  return file_id_t(stat.file_id());
}

// Asks the service again about each name under which the cache knows `stale_id`, and returns true
// when exactly one of them now leads to another file, which `stat` and `link` then describe.
// Suppose id 17 is known as x and y: if x now leads to 23 and y still to 17, the result is true
// with 23; if both lead elsewhere, it is false. After false the caller must ignore both outputs,
// as they may already have been written.
bool VolumeInodeOperations::RevalidateId(int64_t snapshot_version, file_id_t stale_id,
                                         pbrpc::Stat* stat, NameLink* link) {
  CacheLinkSet links;
  try {
    links = metadata_cache_->GetLinks(snapshot_version, stale_id);
  } catch (const std::exception& e) {
    LOG(ERROR) << "Cannot read the links of " << stale_id.get() << ": " << e.what();
    return false;
  }
  // Counts the links that lead to another file now. Links that have vanished or could not be
  // checked do not count.
  int changed_links = 0;
  for (const CacheLink& known : links) {
    const file_id_t parent = known.first;
    const std::string& name = known.second;
    // Only a disabled cache answers this pseudo-link; a lookup of no name in no directory could
    // point the stale id at an unrelated object, so it revalidates nothing.
    if (parent == file_id_t(0) && name.empty()) continue;
    pbrpc::Stat found;
    int32_t attribute_lifetime = 0;
    int32_t entry_lifetime = 0;
    try {
      LookupInternal(snapshot_version, parent, name, true, &found, &attribute_lifetime,
                     &entry_lifetime);
    } catch (const PosixErrorException& e) {
      // Only ENOENT proves that the name is gone, so only then is it taken out of the cached
      // directory. After any other error the link stays as it is, and the loop goes on to the next
      // one.
      if (e.GetErrno() == ENOENT) {
        metadata_cache_->RemoveDirEntryName(snapshot_version, parent, name);
      }
      continue;
    } catch (const std::exception& e) {
      // Not an answer about the link (a transport or service failure): the link is not changed.
      LOG(INFO) << "Revalidating " << stale_id.get() << " through "
                << LowlevelStatCacheEntry::FormatLink(parent, name) << " failed: " << e.what();
      continue;
    }
    if (file_id_t(found.file_id()) == stale_id) continue;
    // Has to come before the move below, which leaves `found` without a dependable file id.
    metadata_cache_->SetLinkTarget(snapshot_version, parent, name, file_id_t(found.file_id()));
    *stat = std::move(found);
    *link = NameLink(parent, name);
    ++changed_links;
  }
  // The cached links stay corrected even here; what is refused is choosing one of several files as
  // the successor of the stale id.
  if (changed_links > 1) {
    LOG(INFO) << "Cannot update stat for " << stale_id.get() << " due to ambiguous links";
    return false;
  }
  return changed_links == 1;
}

// ---- Directory reading.

std::unique_ptr<CachedDirectoryEntriesChunk> VolumeInodeOperations::ToResultChunk(
    CachedReaddirChunk* chunk) {
  // Moves the entries out, so `chunk` is spent afterwards; local writes have to be merged into it
  // before this call.
  auto result = std::make_unique<CachedDirectoryEntriesChunk>();
  result->entries = std::move(chunk->entries);
  result->continuation_name = std::move(chunk->continuation);
  result->validity_time_ms = chunk->expiry;
  return result;
}

void VolumeInodeOperations::ReadDir(int64_t snapshot_version, file_id_t directory_id,
                                    bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl,
                                    bool bypass_cache, const std::string& cursor, int32_t count,
                                    std::unique_ptr<CachedDirectoryEntriesChunk>* out_chunk,
                                    std::map<std::string, std::string>* /*names*/) {
  CheckVolumeOpen();
  CheckDirectoryId(directory_id);
  if (!bypass_cache) {
    {
      MutexLock lock(&prefetch_mutex_);
      // If this very chunk is being prefetched, waiting for it saves a second request. The
      // condition is tested again after each wakeup, because one signal serves all directories and
      // cursors. The wait promises no chunk: after a failed prefetch the cache lookup misses, and
      // the service is asked below.
      for (;;) {
        auto it = prefetches_in_flight_.find(directory_id.get());
        if (it == prefetches_in_flight_.end() || it->second.count(cursor) == 0) break;
        prefetch_finished_.Wait(&lock);
      }
    }
    // Reads of a snapshot are not answered from the cache here; they count as a miss and go to the
    // service. Only version 0 is looked up.
    if (snapshot_version != 0) {
      lowlevelMetadataReaddirCacheMiss.Increment();
    } else {
      CachedReaddirChunk cached;
      if (metadata_cache_->GetDirEntries(OperationContext::Get()->ResolveUserName(), 0,
                                         directory_id, exclude_posix_attrs, exclude_xattrs,
                                         exclude_acl, cursor, &cached)) {
        metadataLowlevelCachedLookups.Increment();
        if (!exclude_posix_attrs) MergeLastOSDWriteResponses(&cached);
        *out_chunk = ToResultChunk(&cached);
        lowlevelMetadataReaddirCacheHit.Increment();
        return;
      }
      lowlevelMetadataReaddirCacheMiss.Increment();
    }
  }

  const pbrpc::UserCredentials credentials = OperationContext::Get()->GenerateUserCredentials();
  ScopedRpcRetryMode retry_mode(VolumeRetryMode(), false);
  LatencyHistogramMetric::ScopeTimer timer(&lowlevelMetadataReadLatency);
  metadataLowlevelLookups.Increment();
  pbrpc::ReaddirRequest request;
  // A `count` of 2 or less does not limit the request, and the configured chunk size is used
  // instead: 2 asks for a whole chunk, 3 for three entries.
  FillReaddirRequest(volume_uuid_, snapshot_version, directory_id, cursor,
                     count > 2 ? count : ReaddirChunkSize(), exclude_posix_attrs, exclude_xattrs,
                     exclude_acl, &request);
  pbrpc::ReaddirResponse response;
  RpcControl control;
  control.SetUserCredentials(credentials);
  // With the flag on, the request goes out one priority step below the control's default.
  if (features::deprioritize_readdir.IsEnabled()) control.SetPriority(control.GetPriority() - 1);
  posix_file_service_->readdir(&control, &request, &response);
  control.Wait();

  CachedReaddirChunk filled;
  // Stores the answer and builds the reader's chunk in one step. Local writes are merged only
  // after it, so that the cache keeps what the service sent.
  metadata_cache_->UpdateDirEntriesAndFillResult(credentials.username(), snapshot_version,
                                                 directory_id, cursor, response, &filled,
                                                 exclude_posix_attrs, exclude_xattrs, exclude_acl);
  if (!exclude_posix_attrs) MergeLastOSDWriteResponses(&filled);
  *out_chunk = ToResultChunk(&filled);
}

void VolumeInodeOperations::ForgetDirEntries(int64_t snapshot_version, file_id_t directory_id) {
  metadata_cache_->ForgetDirEntries(snapshot_version, directory_id);
}

void VolumeInodeOperations::PrefetchReaddir(int64_t snapshot_version, file_id_t directory_id,
                                            bool exclude_posix_attrs, bool exclude_xattrs,
                                            bool exclude_acl, const std::string& current_cursor,
                                            const std::string& next_cursor) {
  // A prefetch is only a hint, so directory id 0 is passed over silently here, whereas ReadDir
  // throws for it.
  if (disableReaddirPrefetch.Get() || directory_id == file_id_t(0)) return;
  const pbrpc::UserCredentials credentials = OperationContext::Get()->GenerateUserCredentials();
  const std::string& user_name = credentials.username();
  // Only whether the cache answers the chunks matters here: asked without copying them.
  if (snapshot_version == 0 &&
      metadata_cache_->HasDirEntries(user_name, 0, directory_id, exclude_posix_attrs,
                                     exclude_xattrs, exclude_acl, next_cursor)) {
    lowlevelMetadataReaddirPrefetchCached.Increment();
    metadataLowlevelCachedLookups.Increment();
    return;
  }
  // The next chunk is fetched only while the chunk the reader stands at is cached. Otherwise the
  // prefetch is dropped and counted as skipped, and the reader's own ReadDir will fetch what it
  // needs.
  if (!metadata_cache_->HasDirEntries(user_name, snapshot_version, directory_id,
                                      exclude_posix_attrs, exclude_xattrs, exclude_acl,
                                      current_cursor)) {
    lowlevelMetadataReaddirPrefetchSkipped.IncrementBy(1);
    return;
  }
  {
    MutexLock lock(&prefetch_mutex_);
    // Registers the chunk before the request is sent, so that a ReadDir arriving in between waits
    // for it. If the insertion finds the cursor already there, another thread is fetching the same
    // chunk and this call has nothing left to do.
    if (!prefetches_in_flight_[directory_id.get()].insert(next_cursor).second) return;
  }
  lowlevelMetadataReaddirPrefetch.Increment();
  lowlevelMetadataReaddirPrefetchInFlight.IncrementBy(1);
  LatencyHistogramMetric::ScopeTimer timer(&lowlevelMetadataReadLatency);
  metadataLowlevelLookups.Increment();

  // Request, response and control have to outlive this method, which returns before the answer
  // arrives. PrefetchFinished takes ownership of all three and frees them.
  auto* request = new pbrpc::ReaddirRequest();
  FillReaddirRequest(volume_uuid_, snapshot_version, directory_id, next_cursor, ReaddirChunkSize(),
                     exclude_posix_attrs, exclude_xattrs, exclude_acl, request);
  request->set_names_only(false);
  auto* response = new pbrpc::ReaddirResponse();
  auto* control = new RpcControl();
  // Set on the control itself, whereas the waiting calls put the volume's retry mode in force for
  // their scope. A prefetch is retried on redirects only.
  control->SetRetryMode(kRpcRetryOnlyRedirect);
  control->SetUserCredentials(credentials);
  // Raised before sending, because the completion may run on another thread at once; were it
  // raised later, the destructor could see zero while the callback still needs the object.
  operations_in_flight_.Increase();
  // Everything is captured by value, as the locals and reference parameters of this method may be
  // gone when the callback runs. `this` stays valid through the count raised above.
  control->SetCallback(
      [this, user_name = credentials.username(), snapshot_version, directory_id, next_cursor,
       request, response, control, exclude_posix_attrs, exclude_xattrs, exclude_acl] {
        PrefetchFinished(user_name, snapshot_version, directory_id, next_cursor, request, response,
                         control, exclude_posix_attrs, exclude_xattrs, exclude_acl);
      },
      "InodeOperations::PrefetchFinished");
  // The completion may already have deleted request, response and control when this call returns,
  // so they must not be used after it.
  posix_file_service_->readdir(control, request, response);
}

void VolumeInodeOperations::PrefetchFinished(const std::string& user_name, int64_t snapshot_version,
                                             file_id_t directory_id, const std::string& cursor,
                                             pbrpc::ReaddirRequest* request,
                                             pbrpc::ReaddirResponse* response, RpcControl* control,
                                             bool exclude_posix_attrs, bool exclude_xattrs,
                                             bool exclude_acl) {
  // Takes over the objects that PrefetchReaddir allocated, so they are freed even if something
  // below throws.
  std::unique_ptr<pbrpc::ReaddirRequest> owned_request(request);
  std::unique_ptr<pbrpc::ReaddirResponse> owned_response(response);
  std::unique_ptr<RpcControl> owned_control(control);
  lowlevelMetadataReaddirPrefetchInFlight.DecrementBy(1);
  try {
    // When there is no usable response nothing is stored, yet the code after the try block still
    // has to run: without it, readers waiting for this chunk and the destructor would wait
    // forever. That is also why exceptions end here.
    if (control->GetResponse(response)) {
      // Stored only: the reader takes the chunk from the cache.
      metadata_cache_->UpdateDirEntriesAndFillResult(
          user_name, snapshot_version, directory_id, cursor, *response, nullptr,
          exclude_posix_attrs, exclude_xattrs, exclude_acl);
    }
  } catch (const std::exception& e) {
    // An answer the cache refuses (attributes missing) is not cached; the reader asks again.
    LOG(WARNING) << "Prefetched directory entries of " << directory_id.get() << " in volume "
                 << volume_uuid_ << " not cached: " << e.what();
  }
  // Freed explicitly while the prefetch still counts as in flight; left to the end of the method,
  // they would be destroyed after the count had dropped.
  owned_control.reset();
  owned_response.reset();
  owned_request.reset();
  // Held until the method returns, so that removing the entry, lowering the count and waking the
  // readers appear as one step to anyone who takes the mutex.
  MutexLock lock(&prefetch_mutex_);
  auto directory = prefetches_in_flight_.find(directory_id.get());
  CHECK(directory != prefetches_in_flight_.end());
  const size_t erased_prefetches = directory->second.erase(cursor);
  // PrefetchReaddir lets each directory and cursor in only once at a time and this is where they
  // are removed, so exactly one entry must be found.
  CHECK(erased_prefetches == 1);
  // A directory without prefetches in flight leaves the table, which would otherwise grow with
  // every directory ever listed.
  if (directory->second.empty()) prefetches_in_flight_.erase(directory);
  // A reader woken here finds the prefetch ended in every respect; the destructor takes the
  // mutex once more before it destroys it.
  operations_in_flight_.Decrease();
  // Wakes all waiters, since they may be waiting for different chunks on the same condition;
  // waking a single one might reach a reader whose chunk is still in flight and leave the right
  // one asleep.
  prefetch_finished_.NotifyAll();
}

}  // namespace norvane
