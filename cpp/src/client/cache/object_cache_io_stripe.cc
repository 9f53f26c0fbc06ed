// Whole-stripe operations of a stripe cache: truncate, sync, flush with the close notification,
// and the drops of all objects.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/base/exceptions.h"
#include "client/base/scope_guard.h"
#include "client/buffer/buffer_pool.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/cache/settings/cache_metrics.h"
#include "client/cache/crypto/crypto_buffer_operations.h"
#include "client/cache/ec_object_commit_ids.h"
#include "client/cache/lost_writes.h"
#include "client/cache/object_cache_io.h"
#include "client/cache/storage/storage_io.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "client/io/read_result.h"
#include "client/io/truncate_response.h"
#include "client/log/logging.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/trace.h"

namespace norvane {

namespace {

std::string ShortText(const google::protobuf::Message& message) {
  return rpc::MessageToStringWithoutSecrets(message, true);
}

// A failed check of a storage service's answer: logged as a throwing check does, reported as EIO.
[[noreturn]] void FailAnswerCheck(const char* condition, const std::string& explanation) {
  LOG(ERROR) << "Throwing as " << condition << " has failed: " << explanation;
  throw PosixErrorException(explanation, EIO);
}

// A failed check of a storage service's answer, as a throwing check reports it: the condition
// and the explanation in the log line and in the EIO error's text.
[[noreturn]] void FailCheck(const char* condition, const std::string& explanation) {
  LOG(ERROR) << "Throwing as " << condition << " has failed: " << explanation;
  throw PosixErrorException(std::string(condition) + " has failed: " + explanation, EIO);
}

// Retry mode that makes a single attempt ("only-redirect").
constexpr int32_t kNoRetries = 4;

}  // namespace

void ObjectCacheIO::SendStripeRequest(
    osd::StorageServiceRequest* request, osd::StorageServiceResponse* response,
    int32_t retry_mode,
    void (osd::StorageService::*method)(RpcControl*, const osd::StorageServiceRequest*,
                                        osd::StorageServiceResponse*),
    LatencyHistogramMetric::ScopeTimer* timer, const char* slow_io_name) {
  RpcControl control;
  control.SetPriority(config_->rpc_priority());
  if (retry_mode != 0) control.SetRetryMode(retry_mode);
  const bool prepared = prepare_request_cb_();
  try {
    (storage_service_->*method)(&control, request, response);
    control.Wait();
  } catch (...) {
    finish_request_cb_(prepared);
    throw;
  }
  finish_request_cb_(prepared);
  if (timer != nullptr && slow_io_name != nullptr) {
    WarnIfSlowIo(storage_service_->GetChannel(), *request, slow_io_name, 0, false, true, control,
                 *timer);
  }
}

bool ObjectCacheIO::WriteBackInFlightUnmutexed() {
  for (const auto& [object_no, object] : cache_) {
    if (object->write_back_in_flight()) return true;
  }
  return false;
}

void ObjectCacheIO::WaitForWriteBacksInFlight(int64_t deadline_ms) {
  for (;;) {
    ReferencedObjects busy;
    {
      MutexLock lock(&cache_mutex_);
      for (const auto& [object_no, object] : cache_) {
        if (object->write_back_in_flight()) busy.Add(object);
      }
    }
    if (busy.objects().empty()) return;
    for (CachedObject* object : busy.objects()) object->WaitForAsyncWriteLocked(deadline_ms);
  }
}

ObjectCacheIO::ChangeLock::ChangeLock(ObjectCacheIO* cache, int64_t deadline_ms)
    : cache_(cache) {
  for (;;) {
    {
      ReaderMutexLock shared(&cache->io_lock_);
      cache->WaitForWriteBacksInFlight(deadline_ms);
    }
    cache->io_lock_.lock();
    cache->cache_mutex_.lock();
    // A write-back started between the wait and the locks (a periodic pass, an eviction) is
    // waited for again without them.
    if (!cache->WriteBackInFlightUnmutexed()) return;
    cache->cache_mutex_.unlock();
    cache->io_lock_.unlock();
  }
}

// The analysis does not know which mutexes the member pointer reaches: the destructor's
// annotation says that it lets go of what the constructor took.
ObjectCacheIO::ChangeLock::~ChangeLock() NO_THREAD_SAFETY_ANALYSIS {
  cache_->cache_mutex_.unlock();
  cache_->io_lock_.unlock();
}

// ---------------------------------------------------------------------------------------------
// Truncate

void ObjectCacheIO::Truncate(int64_t new_file_size, int64_t truncate_epoch) {
  CHECK(!is_ec_file_) << "!is_ec_file_";
  ReaderMutexLock block_locking(&block_locking_lock_);
  if (config_->is_file_encrypted() && new_file_size != 0) {
    TruncateEncryptedStripe(new_file_size, truncate_epoch);
    return;
  }
  const FileSizeRecord known = file_size_holder_.GetFileSize();
  if (SkipStaleTruncate(known, new_file_size, truncate_epoch)) return;
  // The request goes out with no lock of the cache held, so that reads of the stripe go on
  // meanwhile. What the truncate cuts away must not reach the storage service after it: dirty
  // objects from the new end of file on are written back first (the truncate then removes what
  // lies beyond it at the service), and dirty objects wholly beyond the known end of file, which
  // the truncate discards, are discarded now. Nothing writes to the stripe meanwhile (callers
  // keep writes out of a truncate), so no such data appears while the request is out.
  PrepareStripeForTruncate(new_file_size, known.logical_size_in_bytes());
  osd::StorageServiceRequest request;
  if (request_context_ != nullptr) request_context_->PrepareRequest(&request);
  request.mutable_truncate_request()->set_new_file_size(new_file_size);
  request.mutable_truncate_request()->set_truncate_epoch(truncate_epoch);
  osd::StorageServiceResponse response;
  SendStripeRequest(&request, &response, 0, &osd::StorageService::truncate, nullptr, nullptr);
  if (!IsValidTruncateResponse(response, truncate_epoch, new_file_size)) {
    FailAnswerCheck("IsValidTruncateResponse(response, truncate_epoch, new_file_size)",
                    "Truncate (f:" + *file_path_ +
                        ") response is missing a valid file size update. request:" +
                        ShortText(request) + " response: " + ShortText(response));
  }
  const pbrpc::OSDWriteResponse& update = response.file_size_update();
  ApplyTruncateToCache(update.size_in_bytes(), update.truncate_epoch());
  file_size_holder_.Update(update, true, false);
  file_size_holder_.NotifySink(update);
}

bool ObjectCacheIO::SkipStaleTruncate(const FileSizeRecord& known, int64_t new_file_size,
                                      int64_t truncate_epoch) {
  if (known.truncate_epoch() < truncate_epoch) return false;
  if (new_file_size == known.logical_size_in_bytes() && known.truncate_epoch() == truncate_epoch) {
    clientCacheReplayedTruncateOperations.Increment();
  } else {
    clientCacheReorderedTruncateOperations.Increment();
  }
  LOG(WARNING) << *file_path_ << " skip truncate to " << new_file_size << " with epoch "
               << truncate_epoch << " as truncate epoch is not updated " << ShortText(known)
               << ". Please use locks to synchronize your applications";
  return true;
}

void ObjectCacheIO::PrepareStripeForTruncate(int64_t new_size, int64_t known_size) {
  // Objects from this one on hold no byte below the known end of file.
  const int64_t first_empty_object = (known_size + object_size_ - 1) / object_size_;
  // A shrinking truncate cuts the bytes from the new end of file on; a growing one none that
  // are below the known end of file.
  const int64_t first_cut_object =
      new_size < known_size ? new_size / object_size_ : first_empty_object;
  bool discard = false;
  {
    ReaderMutexLock io_lock(&io_lock_);
    ReferencedObjects cut;
    {
      MutexLock lock(&cache_mutex_);
      for (const auto& [object_no, object] : cache_) {
        if (object_no >= first_empty_object) {
          discard = discard || object->is_dirty();
        } else if (object_no >= first_cut_object &&
                   (object->is_dirty() || object->write_back_in_flight())) {
          cut.Add(object);
        }
      }
    }
    // A write-back waits for one in flight first.
    for (CachedObject* object : cut.objects()) object->WriteBack(false, false, false);
  }
  if (!discard) return;
  const ChangeLock change(this, CurrentRequestDeadlineMs());
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->first >= first_empty_object && it->second->IsDirty()) {
      DropForce(&it);
    } else {
      ++it;
    }
  }
}

bool ObjectCacheIO::TruncateChangesObjectsInUseUnmutexed(int64_t new_size) {
  const int64_t old_size = file_size_holder_.GetFileSize().logical_size_in_bytes();
  if (new_size == old_size) return false;
  // TruncateInCache leaves every object below both ends of file as it is.
  const int64_t first_changed = std::min(new_size, old_size) / object_size_;
  for (const auto& [object_no, object] : cache_) {
    if (object_no >= first_changed && object->references() > 1) return true;
  }
  return false;
}

void ObjectCacheIO::ApplyTruncateToCache(int64_t new_size, int64_t truncate_epoch) {
  {
    // When no object the truncate changes is in use (only the cache holds it: no reader, no
    // write-back), the change is made under cache_mutex_ alone, without which nobody takes one:
    // readers of the stripe's other objects, which hold io_lock_ shared while their loads are
    // out, are not waited for. An object a reader makes after this is loaded after the storage
    // service answered the truncate.
    MutexLock lock(&cache_mutex_);
    if (!TruncateChangesObjectsInUseUnmutexed(new_size)) {
      TruncateInCache(new_size, truncate_epoch);
      return;
    }
  }
  const ChangeLock change(this, CurrentRequestDeadlineMs());
  TruncateInCache(new_size, truncate_epoch);
}

void ObjectCacheIO::TruncateEncryptedStripe(int64_t new_file_size, int64_t truncate_epoch) {
  std::optional<BlockMutex::ScopedLock> eof_block;
  LockEncryptedEofBlock(new_file_size, &eof_block);
  // The end-of-file object is the rewrite's alone until it ends; the stripe's other objects are
  // read and written meanwhile, and no lock of the cache is held while the requests are out.
  const int64_t eof_object = EncryptedEofObject(new_file_size);
  StartExclusiveOperation(eof_object);
  const ScopeGuard end_exclusive([this, eof_object] { EndExclusiveOperation(eof_object); });
  {
    ReaderMutexLock shared(&io_lock_);
    WaitForWriteBacksInFlight(CurrentRequestDeadlineMs());
  }
  if (SkipStaleTruncate(file_size_holder_.GetFileSize(), new_file_size, truncate_epoch)) return;
  // The rewrite truncates the cache itself.
  TruncateEncrypted(new_file_size, truncate_epoch, nullptr, nullptr, nullptr);
}

int64_t ObjectCacheIO::EncryptedEofObject(int64_t new_file_size) const {
  if (!config_->is_file_encrypted() || new_file_size <= 0) return -1;
  return (new_file_size - 1) / object_size_;
}

void ObjectCacheIO::LockEncryptedEofBlock(int64_t new_file_size,
                                          std::optional<BlockMutex::ScopedLock>* eof_block) {
  if (EncryptedEofObject(new_file_size) < 0 || !block_locking_enabled_.load()) return;
  const int64_t block = (new_file_size - 1) / block_size_;
  eof_block->emplace(&block_mutex_, block, block);
}

void ObjectCacheIO::TruncateInCacheLocked(int64_t new_size, int64_t truncate_epoch) {
  WriterMutexLock io_lock(&io_lock_);
  MutexLock lock(&cache_mutex_);
  TruncateInCache(new_size, truncate_epoch);
}

void ObjectCacheIO::TruncateInCache(int64_t new_size, int64_t truncate_epoch) {
  clientCacheTruncateOperations.Increment();
  const int64_t old_size = file_size_holder_.GetFileSize().logical_size_in_bytes();
  if (new_size != old_size) {
    auto below = [this](int64_t object_no, int64_t size) -> int64_t {
      if (object_no > size / object_size_) return 0;
      if (object_no == size / object_size_) return size % object_size_;
      return object_size_;
    };
    for (auto it = cache_.begin(); it != cache_.end();) {
      const int64_t object_no = it->first;
      CachedObject* object = it->second;
      const int64_t cur = below(object_no, old_size);
      if (object_no < new_size / object_size_) {
        if (cur != object_size_) object->Truncate(cur, object_size_);
        ++it;
      } else if (object_no == new_size / object_size_ && new_size % object_size_ != 0) {
        if (cur != 0 && cur != new_size % object_size_) {
          object->Truncate(cur, new_size % object_size_);
        }
        ++it;
      } else if (cur != 0) {
        object->Truncate(cur, 0);
        const bool object_was_dropped = DropIfClean(&it, true, true, false);
        CHECK(object_was_dropped) << "object_was_dropped " << object_no;
      } else if (object->IsDirty()) {
        DropForce(&it);
      } else {
        const bool object_was_dropped = DropIfClean(&it, true, true, false);
        CHECK(object_was_dropped) << "object_was_dropped " << object_no;
      }
    }
  }
  file_size_holder_.CommitTruncate(new_size, truncate_epoch);
}

void ObjectCacheIO::TruncateEncrypted(int64_t new_file_size, int64_t truncate_epoch,
                                      const osd::TruncateEcOptions* ec_options,
                                      EcObjectCommitIds* ec_state, const char* lock_owner_id) {
  if (is_ec_file_) {
    CHECK(ec_options != nullptr && ec_state != nullptr)
        << "ec_options != nullptr && ec_state != nullptr " << *file_path_;
  }
  const int64_t old_size = file_size_holder_.GetFileSize().logical_size_in_bytes();
  const int64_t block_no = (new_file_size - 1) / block_size_;
  const int64_t object_no = (new_file_size - 1) / object_size_;
  const int64_t offset_in_object = block_no * block_size_ - object_no * object_size_;
  const int64_t write_length = new_file_size - block_no * block_size_;
  const int64_t block_start = block_no * block_size_;
  if (new_file_size % object_size_ == 0) {
    CHECK(new_file_size >= object_size_) << "new_file_size >= object_size_ " << new_file_size;
  } else if (new_file_size % block_size_ == 0) {
    CHECK(new_file_size >= block_size_) << "new_file_size >= block_size_ " << new_file_size;
  }
  CHECK(offset_in_object % block_size_ == 0)
      << "new_eof_offset_in_object % block_size_ == 0 " << offset_in_object % block_size_ << " "
      << offset_in_object;
  const int64_t read_length =
      old_size == 0 || block_no > old_size / block_size_ ? 0 : block_size_;
  // The object commit id the segment knows for the rewritten object; asked again before every
  // attempt, as a concurrent write-back may have moved it.
  auto expected_commit_id = [&]() -> int64_t {
    return is_ec_file_ ? ec_state->GetObjectCommitId(stripe_no_, object_no) : 0;
  };
  // The rewrite is a write of the object under the truncate's commit id.
  auto reflect_rewrite = [&] {
    if (is_ec_file_) ec_state->ReflectWrite(stripe_no_, object_no, ec_options->ec_commit_id());
  };
  if (!piggyback_truncate_on_write_) {
    RewriteBlock(object_no, offset_in_object, read_length, write_length, block_start + 1,
                          truncate_epoch, expected_commit_id(), ec_options, lock_owner_id);
    reflect_rewrite();
    return;
  }
  for (int attempt = 0;; ++attempt) {
    try {
      RewriteBlockPiggybacked(object_no, block_no, offset_in_object, write_length,
                                       new_file_size, truncate_epoch, expected_commit_id(),
                                       ec_options, lock_owner_id);
      reflect_rewrite();
      return;
    } catch (const ErrorResponseException& e) {
      if (e.GetErrorType() != pbrpc::BLOCK_VERSION_MISMATCH) throw;
      if (attempt + 1 >= kMaxEncryptedEofRewrites) {
        // Reporting success would leave the stripe untruncated with a stale last block.
        throw PosixErrorException("Encrypted EOF rewrite of " + *file_path_ + " failed after " +
                                      std::to_string(kMaxEncryptedEofRewrites) +
                                      " attempts: " + e.what(),
                                  EIO);
      }
      LOG(INFO) << *file_path_ << " Encrypted EOF rewrite: read outdated at write."
                << " Retrying (" << attempt << "/" << kMaxEncryptedEofRewrites
                << "). Error: " << e.what();
    }
  }
}

pbrpc::OSDWriteResponse ObjectCacheIO::WriteTruncateDirectlyToDataService(
    int64_t object_no, int32_t block_no_in_object, int32_t block_length, const BufferView& buffer,
    int64_t truncate_to_size, int64_t truncate_epoch, int64_t expected_block_version,
    const osd::TruncateEcOptions* ec_options, const char* lock_owner_id) {
  CHECK(block_length > 0) << "block_length > 0";
  CHECK(buffer.size() == block_size_) << "buffer.size() == block_size_ " << buffer.size();
  CHECK(truncate_to_size > 0) << "truncate_to_size > 0";
  const int64_t end = object_no * object_size_ + int64_t{block_no_in_object} * block_size_ +
                      block_length;
  CHECK(end == truncate_to_size)
      << "object_no * object_size_ + block_no_in_object * block_size_ + block_length == "
         "truncate_to_size o:"
      << object_no << " bo:" << block_no_in_object << " bl:" << block_length << " o+bo+bl:" << end
      << " t:" << truncate_to_size;
  if (is_ec_file_) {
    CHECK(ec_options != nullptr) << "ec_options != nullptr";
    CHECK(!ec_options->obsolete_commit()) << "!ec_options->obsolete_commit()";
  }
  clientCacheEncryptedWriteTruncate.Increment();
  LatencyHistogramMetric::ScopeTimer timer(&clientStorageWriteLatency);
  osd::StorageServiceRequest request;
  if (request_context_ != nullptr) request_context_->PrepareRequest(&request);
  if (lock_owner_id != nullptr) request.set_lock_owner_id(lock_owner_id);
  osd::WriteRequest* write = request.mutable_write_request();
  write->set_object_number(object_no);
  write->mutable_piggy_backed_truncate()->set_new_file_size(truncate_to_size);
  write->mutable_piggy_backed_truncate()->set_truncate_epoch(truncate_epoch);
  osd::BlockMetadata* block = write->add_block_metadata();
  block->set_block_number(block_no_in_object);
  block->set_block_length(block_length);
  if (expected_block_version >= 0 && !is_ec_file_) {
    block->set_expected_block_version(expected_block_version);
  }
  if (config_->ComputeChecksumsBeforeWrite()) {
    // Over the bytes as they are stored (enciphered for encrypted files).
    block->set_crc(
        static_cast<int32_t>(ComputeCrc(config_->crc_method(), buffer[0], block_size_, 0)));
  }
  if (is_ec_file_) {
    osd::WriteEcOptions* options = write->mutable_write_ec_options();
    options->set_object_commit_id(ec_options->ec_commit_id());
    options->set_repair_overwrite(ec_options->repair_overwrite());
    options->set_all_objects_restored(ec_options->all_objects_restored());
    for (int64_t id : ec_options->expected_object_commit_id()) {
      options->add_expected_object_commit_id(id);
    }
  }
  clientCacheWritesInProgress.IncrementBy(1);
  const ScopeGuard lower([] { clientCacheWritesInProgress.DecrementBy(1); });
  const std::vector<BufferView> data{buffer};
  osd::StorageServiceResponse response;
  RpcControl control;
  control.SetPriority(config_->rpc_priority());
  const bool prepared = prepare_request_cb_();
  try {
    storage_service_->write(&control, &request, &response, &data);
    control.Wait();
  } catch (...) {
    finish_request_cb_(prepared);
    throw;
  }
  finish_request_cb_(prepared);
  if (!IsValidTruncateResponse(response, truncate_epoch, truncate_to_size)) {
    FailAnswerCheck("IsValidTruncateResponse(response, truncate_epoch, truncate_to_size)",
                    "Truncate (f:" + *file_path_ +
                        ") response is missing a valid file size update. request:" +
                        ShortText(request) + " response: " + ShortText(response));
  }
  clientStorageWriteSize.Add(block_size_, 1);
  clientStorageBytesWritten.IncrementBy(block_size_);
  clientStorageWriteOperations.Increment();
  return response.file_size_update();
}

void ObjectCacheIO::RewriteBlock(int64_t object_no, int64_t offset_in_object, int64_t read_length,
                                 int64_t write_length, int64_t truncate_to_size,
                                 int64_t truncate_epoch, int64_t expected_read_commit_id,
                                 const osd::TruncateEcOptions* ec_options,
                                 const char* lock_owner_id) {
  CHECK(read_length <= block_size_) << "read_length <= block_size_ "
                                    << "read_length must be leq than block_size: " << read_length;
  CHECK(write_length <= block_size_) << "write_length <= block_size_ "
                                     << "write_length must be leq than block_size: "
                                     << write_length;
  CHECK((is_ec_file_ && ec_options != nullptr && truncate_epoch > 0 && truncate_to_size > 0 &&
         expected_read_commit_id >= 0) ||
        (!is_ec_file_ && ec_options == nullptr && expected_read_commit_id == 0))
      << "(is_ec_file_ && ec_options != nullptr && truncate_epoch > 0 && truncate_to_size > 0 && "
         "expected_read_commit_id >= 0) || (!is_ec_file_ && ec_options == nullptr && "
         "expected_read_commit_id == 0) Illegal arguments: "
      << (is_ec_file_ ? 1 : 0) << " " << (ec_options != nullptr ? ShortText(*ec_options) : "-")
      << " " << truncate_epoch << " " << truncate_to_size << " " << expected_read_commit_id << " "
      << read_length << " " << write_length;
  BufferView buffer = BufferView::Allocate(GetBufferPool(), block_size_);
  // The object is loaded and written with io_lock_ shared, as reads and writes do, and
  // cache_mutex_ only while it is looked up: no lock of the cache is held while a request is
  // out. The caller's exclusive operation keeps the object's other users out meanwhile.
  int64_t n = 0;
  {
    ReaderMutexLock io_lock(&io_lock_);
    CachedObject* object = GetObjectForRewrite(object_no, offset_in_object);
    CachedObject::ReferenceHolder reference(object);
    if (read_length > 0 && !(is_ec_file_ && expected_read_commit_id == 0)) {
      // Deciphered on the way out of the object.
      ReadResultCollector collector(block_size_, buffer.data());
      n = object->Read(Range(offset_in_object, block_size_), collector.GetRootView(), false);
      if (n != read_length) {
        LOG(INFO) << *file_path_ << " RewriteBlock: Expected " << read_length << " but got " << n
                  << ". Probably a concurrent modification by another client";
      }
    }
  }
  // Only the first write_length bytes stay.
  if (n < write_length) {
    std::memset(buffer.data() + n, 0, static_cast<size_t>(write_length - n));
  } else if (n > write_length) {
    std::memset(buffer.data() + write_length, 0, static_cast<size_t>(n - write_length));
  }

  if (truncate_to_size >= 0 && truncate_epoch >= 0) {
    osd::StorageServiceRequest request;
    if (request_context_ != nullptr) request_context_->PrepareRequest(&request);
    if (lock_owner_id != nullptr) request.set_lock_owner_id(lock_owner_id);
    osd::TruncateRequest* truncate = request.mutable_truncate_request();
    truncate->set_new_file_size(truncate_to_size);
    truncate->set_truncate_epoch(truncate_epoch);
    if (is_ec_file_) truncate->mutable_truncate_ec_options()->CopyFrom(*ec_options);
    osd::StorageServiceResponse response;
    SendStripeRequest(&request, &response, 0, &osd::StorageService::truncate, nullptr, nullptr);
    if (!IsValidTruncateResponse(response, truncate_epoch, truncate_to_size)) {
      FailCheck("IsValidTruncateResponse(response, truncate_epoch, truncate_to_size)",
                "Truncate (f:" + *file_path_ +
                    ") response is missing a valid file size update. request:" +
                    ShortText(request) + " response: " + ShortText(response));
    }
    // No reference to the object is held meanwhile: the cache truncate may drop the object.
    ApplyTruncateToCache(response.file_size_update().size_in_bytes(),
                         response.file_size_update().truncate_epoch());
  }

  {
    ReaderMutexLock io_lock(&io_lock_);
    CachedObject* object = GetObjectForRewrite(object_no, offset_in_object);
    CachedObject::ReferenceHolder reference(object);
    object->Write(Range(offset_in_object, write_length), buffer.data(), false);
    // Listed as dirty in case the write-back below fails and keeps it.
    UpdateDirtyObjectSet(object);
    // Written back at once, enciphered on the way out. A failure leaves the dirty block cached.
    if (is_ec_file_) {
      const std::string owner = lock_owner_id != nullptr ? lock_owner_id : "";
      object->WriteBackEc(ec_options->ec_commit_id(), true,
                          lock_owner_id != nullptr ? &owner : nullptr);
    } else {
      object->WriteBack(true, true, false);
    }
  }
  // Nobody else uses the object (the caller's exclusive operation), so it is clean and unused.
  DropIfCleanByNumber(object_no);
  if (drop_object_cb_) drop_object_cb_(object_no);
}

CachedObject* ObjectCacheIO::GetObjectForRewrite(int64_t object_no, int64_t offset_in_object) {
  MutexLock lock(&cache_mutex_);
  CachedObject* object = GetOrCreateUnmutexed(object_no, true, true, AccessPattern::Random);
  current_cache_size_allocated_bytes_ += object->AllocateMemoryForRange(offset_in_object,
                                                                       block_size_);
  return object;
}

void ObjectCacheIO::RewriteBlockPiggybacked(
    int64_t object_no, int64_t block_no, int64_t offset_in_object, int64_t write_length,
    int64_t truncate_to_size, int64_t truncate_epoch, int64_t expected_read_commit_id,
    const osd::TruncateEcOptions* ec_options, const char* lock_owner_id) {
  CHECK(write_length <= block_size_) << "write_length <= block_size_ "
                                     << "write_length must be leq than block_size: "
                                     << write_length;
  if (is_ec_file_) {
    CHECK(ec_options != nullptr) << "ec_options != nullptr";
    if (truncate_epoch < 1) {
      CHECK(truncate_epoch > 0 || ec_options->repair_overwrite())
          << "truncate_epoch > 0 || ec_options->repair_overwrite() " << truncate_epoch << " "
          << ShortText(*ec_options);
    }
    CHECK(truncate_to_size > 0 && expected_read_commit_id >= 0)
        << "truncate_to_size > 0 && expected_read_commit_id >= 0 " << truncate_to_size << " "
        << expected_read_commit_id;
  } else {
    CHECK(ec_options == nullptr) << "ec_options == nullptr";
    CHECK(expected_read_commit_id == 0) << "expected_read_commit_id == 0";
  }

  // A cached object is written back (with io_lock_ shared, as a write-back of a sync is) and
  // dropped; the caller's exclusive operation keeps the object's other users out.
  bool cached = false;
  {
    ReaderMutexLock io_lock(&io_lock_);
    ReferencedObjects held;
    {
      MutexLock lock(&cache_mutex_);
      const auto it = cache_.find(object_no);
      if (it != cache_.end()) held.Add(it->second);
    }
    for (CachedObject* object : held.objects()) {
      cached = true;
      if (is_ec_file_) {
        const std::string owner = lock_owner_id != nullptr ? lock_owner_id : "";
        object->WriteBackEc(0, false, lock_owner_id != nullptr ? &owner : nullptr);
      } else {
        object->WriteBack(false, false, false);
      }
    }
  }
  if (cached) {
    DropIfCleanByNumber(object_no);
    if (drop_object_cb_) drop_object_cb_(object_no);
  }

  // The block as the data service holds it, deciphered, with its version.
  int64_t block_version = -1;
  BufferView buffer = BufferView::Allocate(GetBufferPool(), block_size_);
  int64_t n = 0;
  {
    ReadResultCollector collector(block_size_, buffer.data());
    n = ReadDirectlyFromDataService(object_no, offset_in_object, block_size_,
                                    collector.GetRootView(), expected_read_commit_id,
                                    &block_version, IoCallback(), 1);
  }
  if (n < write_length) {
    std::memset(buffer.data() + n, 0, static_cast<size_t>(write_length - n));
  } else if (n > write_length) {
    std::memset(buffer.data() + write_length, 0, static_cast<size_t>(n - write_length));
  }
  BufferView new_eof_block_data = BufferView::AllocateWithOperations(
      GetBufferPool(), block_size_,
      std::make_unique<EncryptDecryptBufferOperations>(0, static_cast<int32_t>(block_no),
                                                       block_size_, crypto_));
  new_eof_block_data.CopyIn(Range(0, block_size_), buffer.data());
  CHECK(block_version >= 0) << "block_version >= 0 " << block_version;
  CHECK(!new_eof_block_data.empty()) << "!new_eof_block_data.empty()";
  const pbrpc::OSDWriteResponse update = WriteTruncateDirectlyToDataService(
      object_no, static_cast<int32_t>(offset_in_object / block_size_),
      static_cast<int32_t>(write_length), new_eof_block_data, truncate_to_size, truncate_epoch,
      block_version, ec_options, lock_owner_id);
  ApplyTruncateToCache(update.size_in_bytes(), update.truncate_epoch());
  file_size_holder_.Update(update, true, false);
  file_size_holder_.NotifySink(update);
}

void ObjectCacheIO::WriteTruncateEncryptedEc(int64_t object_no, int32_t block_no_in_object,
                                             BufferView* block_data, int64_t truncate_to_size,
                                             int64_t truncate_epoch,
                                             int64_t expected_block_version,
                                             const osd::TruncateEcOptions* ec_options,
                                             const char* lock_owner_id) {
  CHECK(config_->is_file_encrypted()) << "config_->is_file_encrypted() " << *file_path_;
  ReaderMutexLock block_locking(&block_locking_lock_);
  const pbrpc::OSDWriteResponse update = WriteTruncateDirectlyToDataService(
      object_no, block_no_in_object, block_size_, *block_data, truncate_to_size, truncate_epoch,
      expected_block_version, ec_options, lock_owner_id);
  {
    // The storage service truncated: the cache follows, however long the write-backs take.
    const ChangeLock change(this, kNoDeadline);
    TruncateInCache(truncate_to_size, truncate_epoch);
  }
  file_size_holder_.Update(update, true, false);
  file_size_holder_.NotifySink(update);
}

void ObjectCacheIO::TruncateEcStripe(int64_t new_file_size, int64_t new_truncate_epoch,
                                     int64_t ec_commit_id, bool repair_overwrite,
                                     EcObjectCommitIds* ec_state,
                                     const std::string& lock_owner_id) {
  ReaderMutexLock block_locking(&block_locking_lock_);
  std::optional<BlockMutex::ScopedLock> eof_block;
  LockEncryptedEofBlock(new_file_size, &eof_block);
  const int64_t eof_object = EncryptedEofObject(new_file_size);
  if (eof_object >= 0) StartExclusiveOperation(eof_object);
  const ScopeGuard end_exclusive([this, eof_object] {
    if (eof_object >= 0) EndExclusiveOperation(eof_object);
  });
  osd::StorageServiceRequest request;
  if (request_context_ != nullptr) request_context_->PrepareRequest(&request);
  osd::TruncateRequest* truncate = request.mutable_truncate_request();
  truncate->set_new_file_size(new_file_size);
  truncate->set_truncate_epoch(new_truncate_epoch);
  truncate->mutable_truncate_ec_options()->set_ec_commit_id(ec_commit_id);
  truncate->mutable_truncate_ec_options()->set_repair_overwrite(new_file_size == 0 ||
                                                                repair_overwrite);
  if (config_->is_file_encrypted() && new_file_size != 0) {
    // As for a replicated stripe: the end-of-file object is the rewrite's alone, and no lock of
    // the cache is held while its requests are out.
    {
      ReaderMutexLock shared(&io_lock_);
      WaitForWriteBacksInFlight(CurrentRequestDeadlineMs());
    }
    TruncateEncrypted(new_file_size, new_truncate_epoch, &truncate->truncate_ec_options(),
                      ec_state, lock_owner_id.c_str());
    return;
  }
  {
    // The cache is truncated first, after every write-back in flight (waited for without the
    // locks); the request then goes out without them, so that reads of the stripe go on.
    const ChangeLock change(this, CurrentRequestDeadlineMs());
    TruncateInCache(new_file_size, new_truncate_epoch);
  }
  request.set_lock_owner_id(lock_owner_id);
  osd::StorageServiceResponse response;
  SendStripeRequest(&request, &response, 0, &osd::StorageService::truncate, nullptr, nullptr);
  if (!IsValidTruncateResponse(response, new_truncate_epoch, new_file_size)) {
    FailAnswerCheck("IsValidTruncateResponse(response, new_truncate_epoch, new_file_size)",
                    "Truncate (f:" + *file_path_ +
                        ") response is missing a valid file size update. request:" +
                        ShortText(request) + " response: " + ShortText(response));
  }
  const pbrpc::OSDWriteResponse& update = response.file_size_update();
  if (repair_overwrite && (update.size_in_bytes() != new_file_size ||
                           update.truncate_epoch() != new_truncate_epoch)) {
    FailAnswerCheck(
        "response.file_size_update().size_in_bytes() == new_file_size && "
        "response.file_size_update().truncate_epoch() == new_truncate_epoch",
        "Data service rejected truncate " + *file_path_ + " to " + std::to_string(new_file_size) +
            " truncate_epoch: " + std::to_string(new_truncate_epoch) +
            ". File size on storage: " + ShortText(update));
  }
  file_size_holder_.Update(update, true, false);
}

// ---------------------------------------------------------------------------------------------
// Sync and flush

void ObjectCacheIO::Sync() {
  clientCacheSyncOperations.Increment();
  if (config_->IsMigrationSyncDetectionActive() && !has_written_.load()) {
    clientQemuMigrationSync.Increment();
    {
      // Nothing was written, so nothing is dirty and no write-back is out: the locks wait only
      // for readers whose loads are out, and hold nothing across a request.
      WriterMutexLock io_lock(&io_lock_);
      MutexLock lock(&cache_mutex_);
      if (!cache_.empty()) LOG(INFO) << "Invalidating Cache for file " << *file_path_;
      for (auto it = cache_.begin(); it != cache_.end();) {
        CHECK(!it->second->IsDirty()) << "!i->second->is_dirty()";
        const bool was_dropped = DropIfClean(&it, false, true, false);
        CHECK(was_dropped) << "was_dropped";
      }
    }
    UpdateCurrentFileSizeFromStorage(true);
    return;
  }
  CHECK(!is_ec_file_) << "!is_ec_file_";
  clientStorageSyncOperations.Increment();
  {
    // Shared, as on the data paths: readers and writers of the stripe go on while the
    // write-backs are out; every write acknowledged before the sync is in an object taken here
    // (or already at the storage service), and one written meanwhile waits for the next sync.
    ReaderMutexLock io_lock(&io_lock_);
    WriteBackAllObjects();
  }
  osd::StorageServiceRequest request;
  if (request_context_ != nullptr) request_context_->PrepareRequest(&request);
  request.mutable_sync_file_request();
  osd::StorageServiceResponse response;
  LatencyHistogramMetric::ScopeTimer timer(&clientStorageSyncLatency);
  SendStripeRequest(&request, &response, 0, &osd::StorageService::syncFile, &timer, "FSYNC");
  if (response.has_file_size_update()) {
    file_size_holder_.UpdateAndNotify(response.file_size_update());
  }
}

void ObjectCacheIO::Flush() {
  clientCacheFlushOperations.Increment();
  // The objects are written back with a reference each, io_lock_ shared and without the cache
  // mutex; those that sent a write are dropped afterwards when clean and unused.
  std::vector<int64_t> written;
  try {
    ReaderMutexLock io_lock(&io_lock_);
    ReferencedObjects objects;
    ReferenceAllObjects(&objects);
    const size_t count = objects.objects().size();
    for (size_t i = 0; i < count; ++i) {
      CachedObject* object = objects.objects()[i];
      const bool notify_close = i + 1 == count && config_->notify_dataservice_on_close();
      const bool wrote =
          object->WriteBack(false, config_->enable_direct_writebacks(), notify_close);
      // Only a request that went out told the storage service about the close.
      if (notify_close && wrote) close_notified_.store(true);
      if (wrote) written.push_back(object->object_no());
    }
  } catch (const RequestDeadlineExceededException&) {
    // Not a failed write-back: the request stopped waiting for it. The write-back in flight goes
    // on, and every dirty object stays for it and for the flush sent again; what is clean goes,
    // as after a failed one (after a lock, its holder must read what others wrote before).
    {
      MutexLock lock(&cache_mutex_);
      for (auto it = cache_.begin(); it != cache_.end();) DropIfClean(&it, false, false, false);
    }
    throw;
  } catch (const NorvaneException& e) {
    LOG(ERROR) << "Error while closing file " << *file_path_ << ": " << e.what();
    {
      const ChangeLock change(this, CurrentRequestDeadlineMs());
      bool lost = false;
      for (auto it = cache_.begin(); it != cache_.end();) {
        if (!DropForce(&it)) {
          LOG(ERROR) << "Dropping unwritten data from " << *file_path_;
          clientCacheDroppedDataDueToCloseError.Increment();
          lost = true;
        }
      }
      if (lost) CountLostWritesOfFile();
    }
    throw;
  }
  {
    MutexLock lock(&cache_mutex_);
    for (const int64_t object_no : written) {
      auto it = cache_.find(object_no);
      if (it != cache_.end()) DropIfClean(&it, false, false, false);
    }
  }
  if (has_written_.load() && !close_notified_.load() && config_->notify_dataservice_on_close()) {
    osd::StorageServiceRequest request;
    if (request_context_ != nullptr) request_context_->PrepareRequest(&request);
    request.mutable_notify_close_request();
    osd::StorageServiceResponse response;
    clientCacheNotifyCloseSent.Increment();
    try {
      SendStripeRequest(&request, &response, kNoRetries, &osd::StorageService::notifyClose,
                        nullptr, nullptr);
      if (response.has_file_size_update()) {
        file_size_holder_.UpdateAndNotify(response.file_size_update());
      }
    } catch (const NorvaneException&) {
      clientCacheNotifyCloseFailed.Increment();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Drops

void ObjectCacheIO::DropAllObjects(int64_t deadline_ms) {
  const ChangeLock change(this, deadline_ms);
  for (auto it = cache_.begin(); it != cache_.end();) {
    const int64_t object_no = it->first;
    CachedObject* object = it->second;
    if (object->IsDirty()) {
      LOG(ERROR) << *file_path_ << " Object " << object_no << " is still dirty on close.";
    }
    const bool pinned = object->is_pinned();
    const bool referenced = object->references() > 0;
    if (!DropIfClean(&it, false, true, false)) {
      LOG(ERROR) << "Object " << object_no << " was not dropped. Object pinned: "
                 << (pinned ? 1 : 0) << " has references: " << (referenced ? 1 : 0);
    }
  }
}

void ObjectCacheIO::WaitAndDropAllObjects() {
  direct_ios_in_flight_.WaitForNoReferences();
  // Queued prefetches are given up and running ones finished first, so that no queue task
  // loads an object again behind the drops.
  DiscardPrefetchQueue();
  WaitForPrefetchTasks();
  // A close drops every object: it waits for the write-backs in flight however long they take.
  DropAllObjects(kNoDeadline);
  if (is_ec_file_) return;
  // Data still dirty now can no longer be written (its write-back failed or ran out of time, at
  // the latest by the client's stop): it goes as a loss that its writers hear of, instead of
  // outliving the cache.
  const ChangeLock change(this, kNoDeadline);
  bool lost = false;
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (!it->second->IsDirty() || it->second->is_pinned()) {
      ++it;
      continue;
    }
    LOG(ERROR) << "Dropping unwritten data of " << *file_path_ << " object " << it->first
               << " at its close";
    clientCacheDroppedDataDueToCloseError.Increment();
    DropForce(&it);
    lost = true;
  }
  if (lost) CountLostWritesOfFile();
}

void ObjectCacheIO::DiscardDirtyDataDueToLostLock() {
  const ChangeLock change(this, CurrentRequestDeadlineMs());
  bool lost = false;
  while (!cache_.empty()) {
    auto it = cache_.begin();
    if (it->second->IsDirty()) {
      LOG(ERROR) << "Discarding unwritten data of file " << *file_path_ << " due to a lost lock";
    }
    if (!DropForce(&it)) lost = true;
  }
  if (lost) CountLostWritesOfFile();
}

}  // namespace norvane

namespace norvane {

// ---------------------------------------------------------------------------------------------
// Erasure-coding hooks

void ObjectCacheIO::ResetStripeForRebuild(const std::string& lock_owner_id,
                                          int64_t truncate_epoch) {
  BlockDirectOperations();
  const ScopeGuard unblock([this] { UnblockDirectOperations(); });
  osd::StorageServiceRequest request;
  osd::StorageServiceResponse response;
  if (request_context_ != nullptr) request_context_->PrepareRequest(&request);
  request.set_lock_owner_id(lock_owner_id);
  request.mutable_reset_ec_file_request()->set_truncate_epoch(truncate_epoch);
  // A failure throws here, before the cache changes. No lock of the cache is held while the
  // request is out: what readers load meanwhile is dropped below with the rest.
  SendStripeRequest(&request, &response, kRpcRetryOnlyRedirect,
                    &osd::StorageService::resetFileForEcRebuild, nullptr, nullptr);
  // The stripe was reset: its cache goes, however long the write-backs in flight take.
  const ChangeLock change(this, kNoDeadline);
  bool lost = false;
  for (auto it = cache_.begin(); it != cache_.end();) {
    CHECK(!it->second->is_pinned())
        << "!it->second->is_pinned() " << *file_path_ << ": Do not reset stripes with pinned objects!";
    if (!DropForce(&it)) lost = true;
  }
  if (lost) CountLostWritesOfFile();
  CHECK(cache_.empty()) << "cache_.empty()";
  pbrpc::OSDWriteResponse empty;
  empty.set_size_in_bytes(0);
  empty.set_truncate_epoch(truncate_epoch);
  file_size_holder_.Replace(empty);
}

}  // namespace norvane
