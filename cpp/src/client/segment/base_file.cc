/*
 * Connects one stripe of a file to the storage devices that hold it. The factory builds the object
 * and hooks it into its client's channel, which then calls back to fill in each request attempt,
 * describe it for logs and react to errors. CreateObjectCacheIO adds the object cache, whose
 * requests pass through RequestStartOrWait first, so that after file creation one initial request
 * goes ahead while others wait. Replica sets from the credentials holder steer the channel's
 * targets, guarded by the highest version seen. The cache must be gone before the records it
 * points to are freed.
 */
#include "client/segment/base_file.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>
#include <vector>

#include "client/base/exceptions.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/cache/crypto/block_crypto.h"
#include "client/cache/crypto/key_manager.h"
#include "client/cache/object_cache_io.h"
#include "client/cache/storage/storage_io.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "client/io/credentials_holder.h"
#include "client/io/delete_file_limiter.h"
#include "client/io/osd_client_factory.h"
#include "client/io/storage_io_settings.h"
#include "client/log/logging.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "client/rpc/channel/rpc_channel.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/threads/request_deadline.h"
#include "client/threads/trace.h"

namespace norvane {
namespace {

constexpr char kTargetPrefix[] = "storage_device:";

std::string DeviceTarget(int64_t device_id) { return kTargetPrefix + std::to_string(device_id); }

// The device id of "storage_device:<id>", the id being decimal digits that fit a signed 64-bit
// number; false for any other text.
bool ParseDeviceTarget(const std::string& target, int64_t* device_id) {
  const size_t prefix = sizeof(kTargetPrefix) - 1;
  // The "<=" also rejects a bare prefix with no id, so the range parsed below is never empty and
  // *first can be read.
  if (target.size() <= prefix || target.compare(0, prefix, kTargetPrefix) != 0) return false;
  const char* const first = target.data() + prefix;
  const char* const last = target.data() + target.size();
  // from_chars accepts no leading space or plus sign and reports overflow as an error, but it does
  // take a minus, hence the extra check. For "storage_device:12x" it stops at the x, so end
  // differs from last and the result is false, although *device_id already holds 12. Callers must
  // test the result first.
  const auto [end, error] = std::from_chars(first, last, *device_id);
  return error == std::errc() && end == last && *first != '-';
}

}  // namespace

// File id "f" with start offset 1048576 and stripe 2 gives "f#1048576,2", so each stripe of each
// segment has its own name.
std::string MakeStorageFileId(const std::string& global_file_id, int64_t start_offset,
                              int32_t stripe_no) {
  return global_file_id + "#" + std::to_string(start_offset) + "," + std::to_string(stripe_no);
}

std::unique_ptr<BaseFile> BaseFileFactory::CreateBaseFile(
    const std::string& storage_file_id, int64_t start_offset, int32_t stripe_no, bool is_ec_file,
    BaseFile::RequestPreparedCallback request_prepared_cb) const {
  auto base_file = std::make_unique<BaseFile>(
      client_factory->CreateClient(), storage_file_id, start_offset, stripe_no, is_ec_file,
      on_disk_format, config, credentials, key_manager, std::move(request_prepared_cb));
  // A separate step after construction, because the callbacks capture the object's address and
  // installing them already queries the credentials. The object must stay at that address while
  // the channel can call back.
  base_file->InstallChannelCallbacks();
  return base_file;
}

// The credentials pointer must not be null, as it is used without a check. The config is checked
// in CreateObjectCacheIO, and the key manager is needed only when the file is encrypted.
BaseFile::BaseFile(std::unique_ptr<osd::StorageService> client, std::string storage_file_id,
                   int64_t start_offset, int32_t stripe_no, bool is_ec_file,
                   const pbrpc::OnDiskFormat& on_disk_format, CacheConfiguration* config,
                   CredentialsHolder* credentials, FileKeyManager* key_manager,
                   RequestPreparedCallback request_prepared_cb)
    : storage_file_id_(std::move(storage_file_id)),
      start_offset_(start_offset),
      stripe_no_(stripe_no),
      on_disk_format_(on_disk_format),
      config_(config),
      credentials_(credentials),
      client_(std::move(client)),
      is_ec_file_(is_ec_file),
      key_manager_(key_manager),
      request_prepared_cb_(std::move(request_prepared_cb)) {}

BaseFile::~BaseFile() {
  // The cache goes first: it holds pointers to the transfer records, the cipher and the client.
  ReleaseObjectCacheIO();
}

// The reset drops only this object's reference; others may still hold the shared cache, so the
// wait lasts until the last one lets go. A thread that itself holds a copy must not call this, as
// it would wait for itself.
void BaseFile::ReleaseObjectCacheIO() {
  object_cache_io_.reset();
  caches_alive_.WaitForNoReferences();
}

osd::StorageService* BaseFile::GetClient() { return client_.get(); }

void BaseFile::CreateObjectCacheIO(FileSizeSink* size_sink, SizeRecordCallback size_record_cb,
                                   ObjectCallback object_cb,
                                   PagecacheStoreCallback pagecache_store_cb) {
  CHECK(config_ != nullptr) << "config_";
  // A previous cache still points at the records below.
  ReleaseObjectCacheIO();
  // Cleared first so that an unencrypted file passes a null crypto pointer to the cache.
  crypto_.reset();
  if (config_->is_file_encrypted()) {
    CHECK(key_manager_ != nullptr) << "key_manager_";
    crypto_ = key_manager_->CreateBlockCrypto(start_offset_);
  }
  const int32_t block_size = on_disk_format_.block_size_bytes();
  read_transfer_ = std::make_unique<ReadDataProcessor>(block_size, config_);
  write_transfer_ = std::make_unique<WriteDataContextFactory>(block_size, config_);

  ObjectCacheIOArgs args;
  args.storage_service = client_.get();
  // The cache receives plain pointers to this object's members, here and for the transfer records
  // and crypto below. They stay valid because those members are replaced or destroyed only after
  // ReleaseObjectCacheIO.
  args.file_path = &storage_file_id_;
  args.object_size = on_disk_format_.object_size_bytes();
  args.block_size = block_size;
  args.segment_start_offset = start_offset_;
  args.stripe_no = stripe_no_;
  args.is_ec_file = is_ec_file_;
  args.config = config_;
  args.size_sink = size_sink;
  // Every field of the stripe's requests is filled in per attempt by PrepareRequest.
  args.request_context = nullptr;
  args.read_transfer = read_transfer_.get();
  args.write_transfer = write_transfer_.get();
  args.crypto = crypto_.get();
  args.update_segment_size = std::move(size_record_cb);
  // The bool returned by RequestStartOrWait is what InitialRpcFinished expects as was_initial; it
  // marks the one request that others may be waiting for.
  args.prepare_request_cb = [this] { return RequestStartOrWait(); };
  args.finish_request_cb = [this](bool was_initial) { InitialRpcFinished(was_initial); };
  args.drop_object_cb = std::move(object_cb);
  args.pagecache_store_cb = std::move(pagecache_store_cb);
  // Raised before the cache exists, to match the Decrease in the deleter. The deleter lowers the
  // count only after the delete has finished, because a waiter in ReleaseObjectCacheIO goes on to
  // free what the cache's destructor may still use.
  caches_alive_.Increase();
  object_cache_io_ = std::shared_ptr<ObjectCacheIO>(new ObjectCacheIO(std::move(args)),
                                                    [alive = &caches_alive_](ObjectCacheIO* cache) {
                                                      delete cache;
                                                      alive->Decrease();
                                                    });
}

// Fills in a request for one attempt at one target. Failure is reported through error, leaving the
// request partly filled. Both failure exits come before the creation flag is consumed, so a later
// attempt still carries it.
void BaseFile::PrepareRequest(osd::StorageServiceRequest* request, const std::string& target,
                              pbrpc::RPCHeader_ErrorResponse* error) {
  TraceScope trace("BaseFile::PrepareRequest::begin", "BaseFile::PrepareRequest::end");
  int64_t device_id = 0;
  if (!ParseDeviceTarget(target, &device_id)) {
    // A storage service may redirect the request to any name the registry resolves; a name that
    // is not "storage_device:<id>" names no device, so the request cannot be addressed.
    LOG(ERROR) << "Refusing storage request to malformed target " << target << " for file "
               << storage_file_id_;
    error->set_error_type(pbrpc::ERRNO);
    error->set_posix_errno(pbrpc::POSIX_ERROR_EIO);
    error->set_error_message("Malformed target uuid " + target);
    return;
  }
  request->set_device_id(device_id);

  if (!credentials_->GetCapabilityForRequest(start_offset_, stripe_no_,
                                             request->mutable_access_capability(),
                                             request->mutable_replica_set(), error)) {
    return;
  }
  // The replica set just written into the request may be newer than the channel's targets. This
  // attempt keeps the device parsed from its target; the new list serves later choices.
  UpdateTargets(request->replica_set());
  *request->mutable_on_disk_format() = on_disk_format_;
  request->set_storage_file_id(storage_file_id_);

  // The exchange hands the flag to exactly one attempt, even when several are prepared at once.
  // After RequestStartOrWait has marked the initial request as in flight, its first attempt reads
  // true here and the waiters stay blocked; a retry reads false and releases them below.
  const bool was_created = file_has_been_created_.exchange(false);
  request->set_initial_rpc_after_creation(was_created);
  if (!was_created && initial_rpc_in_flight_.load()) {
    // A further attempt of the initial RPC, or any other request, releases the waiting ones.
    MutexLock lock(&initial_rpc_mutex_);
    // Changed under the mutex so that a waiter cannot test the flag, miss this notification and
    // then sleep.
    initial_rpc_in_flight_.store(false);
    initial_rpc_done_.NotifyAll();
  }
  // Runs last, so the callback sees a completely filled request, and never one whose preparation
  // failed.
  if (request_prepared_cb_) request_prepared_cb_(request, stripe_no_);
}

// Returns true to the single request that becomes the initial one after file creation. Any other
// request returns false, at once or after waiting for that one.
bool BaseFile::RequestStartOrWait() {
  TraceScope trace("BaseFile::RequestStartOrWait::begin", "BaseFile::RequestStartOrWait::end");
  // Avoids the mutex in the usual case. The creation flag must be read first: the initial request
  // sets initial_rpc_in_flight_ before PrepareRequest clears the creation flag, so whoever sees
  // the latter cleared also sees the former set until the waiters are released. Read the other way
  // round, a request could see both as false and slip past.
  if (!file_has_been_created_.load() && !initial_rpc_in_flight_.load()) return false;
  MutexLock lock(&initial_rpc_mutex_);
  // Tested again under the mutex, since another thread may have become the initial request after
  // the unlocked check.
  if (file_has_been_created_.load() && !initial_rpc_in_flight_.load()) {
    initial_rpc_in_flight_.store(true);
    return true;
  }
  if (initial_rpc_in_flight_.load()) {
    // Started only when there is something to wait for, so requests that pass straight through do
    // not enter the histogram.
    LatencyHistogramMetric::ScopeTimer timer(&fileInitialRpcDelayLatency);
    // The loop rechecks the flag because a condition variable may wake without cause.
    while (initial_rpc_in_flight_.load()) {
      // The initial request may be retrying against a device that fails; a request waits for it
      // until its deadline at the latest.
      if (!WaitUntilRequestDeadline(&initial_rpc_done_, &lock)) {
        // A request that gives up leaves initial_rpc_in_flight_ set, so the remaining ones keep
        // waiting under their own deadlines.
        ThrowRequestDeadlineExceeded("the first request to the new file " + storage_file_id_);
      }
    }
  }
  return false;
}

void BaseFile::InitialRpcFinished(bool was_initial) {
  // An ordinary request that finishes must not release those waiting for the initial one.
  if (!was_initial) return;
  MutexLock lock(&initial_rpc_mutex_);
  initial_rpc_in_flight_.store(false);
  initial_rpc_done_.NotifyAll();
}

std::string BaseFile::GetRequestLoggingDetails(const osd::StorageServiceRequest& request) {
  pbrpc::ReplicaSet replica_set;
  // Asks for the replica set known now, not the one sent with the request, so a log line can
  // reveal that the request used an older one. Version 3 with devices 4 and 9 prints as "v: 3; [4,
  // 9]".
  credentials_->GetReplicaSet(start_offset_, stripe_no_, &replica_set);
  std::string devices;
  for (int i = 0; i < replica_set.device_id_size(); ++i) {
    if (i > 0) devices += ", ";
    devices += std::to_string(replica_set.device_id(i));
  }
  return "File " + request.storage_file_id() + " with current replica set v: " +
         std::to_string(replica_set.version()) + "; [" + devices + "]";
}

void BaseFile::OnErrorResponse(const osd::StorageServiceRequest& request,
                               const pbrpc::RPCHeader_ErrorResponse& error,
                               const RpcChannel::RetryNow& retry_now) {
  // Only these two errors lead to a renewal of the credentials; other error types are left alone
  // here.
  if (error.error_type() != pbrpc::CAPABILITY_INVALID &&
      error.error_type() != pbrpc::REPLICA_SET_OUTDATED) {
    return;
  }
  // Taken from the failed request, because the current replica set may have changed since it was
  // sent; 0 if it carried none.
  const int64_t version = request.has_replica_set() ? request.replica_set().version() : 0;
  credentials_->TriggerRenewal(error.error_type(), start_offset_, stripe_no_, version, retry_now);
}

// Returns true only to the caller that actually moved the version forward. From a known version 3,
// an offer of 5 succeeds, after which 4 and a second 5 both return false. While the value is
// kNoReplicaSet, any version is accepted.
bool BaseFile::RaiseReplicaSetVersion(int64_t version) {
  int64_t known = known_replica_set_version_.load();
  while (known == kNoReplicaSet || known < version) {
    // A failed exchange reloads known, so the loop condition is tested against the value another
    // thread stored. The weak form may also fail without a change, which just costs another round.
    if (known_replica_set_version_.compare_exchange_weak(known, version)) return true;
  }
  return false;
}

void BaseFile::UpdateTargets(const pbrpc::ReplicaSet& replica_set) {
  // Without devices there is nothing to point the channel at; the version stays unknown so that
  // the first real replica set still installs its devices.
  if (replica_set.device_id_size() == 0) return;
  // An equal or older version leaves the channel's targets untouched, so preparing many requests
  // with the same replica set installs its list once.
  if (!RaiseReplicaSetVersion(replica_set.version())) return;
  std::vector<std::string> targets;
  targets.reserve(static_cast<size_t>(replica_set.device_id_size()));
  for (int64_t device_id : replica_set.device_id()) targets.push_back(DeviceTarget(device_id));
  client_->GetChannel()->SetTargets(targets);
}

// Hands the current replica set to the caller and, as a side effect, points the channel at its
// devices. On false the channel is not touched.
bool BaseFile::RefreshTargets(pbrpc::ReplicaSet* replica_set) {
  if (!credentials_->GetReplicaSet(start_offset_, stripe_no_, replica_set)) return false;
  UpdateTargets(*replica_set);
  return true;
}

void BaseFile::InstallChannelCallbacks() {
  RpcChannel* channel = client_->GetChannel();
  channel->SetPrepareCallback([this](google::protobuf::Message* request, const std::string& target,
                                     pbrpc::RPCHeader_ErrorResponse* error) {
    // The unchecked cast relies on this channel carrying no message type other than
    // StorageServiceRequest.
    PrepareRequest(static_cast<osd::StorageServiceRequest*>(request), target, error);
  });
  channel->SetLoggingDetailsCallback([this](const google::protobuf::Message* request) {
    return GetRequestLoggingDetails(*static_cast<const osd::StorageServiceRequest*>(request));
  });
  // Every request of the channel is for this stripe's file: the errors that retrying does not
  // mend are counted for it per device across the calls.
  channel->SetFaultSubjectCallback(
      [this](const google::protobuf::Message*) { return storage_file_id_; });
  channel->SetErrorResponseCallback([this](const google::protobuf::Message* request,
                                           const pbrpc::RPCHeader_ErrorResponse& error,
                                           const RpcChannel::RetryNow& retry_now) {
    OnErrorResponse(*static_cast<const osd::StorageServiceRequest*>(request), error, retry_now);
  });
  pbrpc::ReplicaSet scratch;
  // Gives the channel its first targets. The result is ignored, so a file whose replica set is not
  // yet available is still created; a later refresh can install the devices.
  RefreshTargets(&scratch);
}

// Marks in a bitmap the objects this stripe reports for the given minimum version. An object's bit
// is stride * object_number + index_base: with stride 3 and base 1, object 2 becomes bit 7 and
// object 3 becomes bit 10.
void BaseFile::GetChangedObjects(int64_t index_base, int64_t stride, int64_t minimum_version,
                                 int64_t* max_version, Mutex* mutex, uint8_t* bitmap,
                                 int64_t bitmap_bytes) {
  osd::StorageServiceRequest request;
  request.mutable_get_object_versions_request()->set_minimum_object_version(minimum_version);
  osd::StorageServiceResponse response;
  RpcControl control;
  control.SetPriority(config_->rpc_priority());
  client_->getObjectVersions(&control, &request, &response);
  // The call was given pointers to the local request, response and control, so the function must
  // not go on before it has completed.
  control.Wait();

  // Locked only after the answer is in, so callers for different stripes can wait for their
  // responses in parallel. Their bits may share a byte, and the update below is not atomic.
  MutexLock lock(mutex);
  int64_t largest = minimum_version;
  for (const auto& entry : response.get_object_versions_response().object_version()) {
    // The answer comes from a storage service: a negative object number or a bit number that
    // overflows must not write outside the bitmap.
    int64_t bit = 0;
    if (entry.object_number() < 0 || __builtin_mul_overflow(stride, entry.object_number(), &bit) ||
        __builtin_add_overflow(bit, index_base, &bit) || bit < 0 || bit / 8 >= bitmap_bytes) {
      // Bits set by earlier entries stay set when this throws, so the bitmap is then incomplete. A
      // bitmap of 2 bytes takes bits 0 to 15; bit 16 gives 16 / 8 = 2 and ends here.
      throw PosixErrorException("Bitmap too small", EINVAL);
    }
    // Bit 10 lands in byte 1 with mask 1 << 2, the lowest bit of each byte coming first.
    bitmap[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    if (entry.object_version() > largest) largest = entry.object_version();
  }
  *max_version = largest;
}

// Queues one delete per device of the replica set, since each holds its own data for the file.
// Needs a config, whose priority is read for each delete.
void BaseFile::DeleteFileData(OsdClientFactory* client_factory, DeleteFileLimiter* limiter) {
  pbrpc::ReplicaSet replica_set;
  if (!credentials_->GetReplicaSet(start_offset_, stripe_no_, &replica_set)) {
    LOG(INFO) << "No replica set for " << storage_file_id_ << ", its data is not deleted";
    return;
  }
  for (int64_t device_id : replica_set.device_id()) {
    std::unique_ptr<osd::StorageService> client = client_factory->CreateClient();
    // Each delete gets its own client aimed at a single device, so it cannot move to another
    // replica and this file's channel keeps its targets.
    client->GetChannel()->SetTargets({DeviceTarget(device_id)});
    auto request = std::make_unique<osd::StorageServiceRequest>();
    pbrpc::RPCHeader_ErrorResponse error;
    // Called by hand because InstallChannelCallbacks was not run for this new client. The target
    // text is parsed back into the device id.
    PrepareRequest(request.get(), DeviceTarget(device_id), &error);
    if (error.has_error_type()) {
      LOG(INFO) << "Not deleting " << storage_file_id_ << " on device " << device_id << ": "
                << error.error_message();
      // A failed preparation skips this device only; the others still get their delete.
      continue;
    }
    // Ownership of client and request passes to the limiter, so neither depends on this object
    // afterwards.
    limiter->Delete(std::move(client), std::move(request), config_->rpc_priority());
  }
}

bool BaseFile::IsEncrypted() const {
  CHECK(config_ != nullptr) << "config_";
  return config_->is_file_encrypted();
}

// Makes the next request that enters RequestStartOrWait the initial one. CreateObjectCacheIO must
// have run before, as the cache is used without a null check; the same holds for the three methods
// that follow.
void BaseFile::SetFileHasJustBeenCreated() {
  file_has_been_created_.store(true);
  object_cache_io_->MarkFileSizeInitialized();
}

BaseFile::FileSizeRecord BaseFile::GetCurrentLocalFileSize() {
  return object_cache_io_->GetCurrentLocalFileSize();
}

BaseFile::FileSizeRecord BaseFile::InitializeFileSize(int64_t size_hint) {
  return object_cache_io_->InitializeFileSize(size_hint);
}

// Unlike ReleaseObjectCacheIO, this keeps the cache itself in place for further use.
void BaseFile::WaitAndDropAllObjects() { object_cache_io_->WaitAndDropAllObjects(); }

// Read from the credentials holder on each call and not stored here, so the answer may change
// between calls.
int64_t BaseFile::GetLayoutVersion() const { return credentials_->GetLayoutVersion(); }

}  // namespace norvane
