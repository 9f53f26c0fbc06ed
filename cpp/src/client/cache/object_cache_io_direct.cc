// Direct reads and writes of a stripe: one range of one object between the caller's memory and
// the storage service, without a cached object in between.

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <google/protobuf/arena.h>

#include "client/base/exceptions.h"
#include "client/base/scope_guard.h"
#include "client/buffer/buffer_pool.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/cache/settings/cache_constants.h"
#include "client/cache/settings/cache_metrics.h"
#include "client/cache/crypto/crypto_buffer_operations.h"
#include "client/cache/object_cache_io.h"
#include "client/cache/storage_message_arena.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "client/io/read_result.h"
#include "client/log/logging.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/threads/trace.h"

namespace norvane {

namespace {

// Moves one range of one object between caller memory and the storage service, in two forms for
// each direction. Without a callback the calling thread waits for the reply; with one, the state
// of the call moves to a heap object that the completion function takes back and frees.
// direct_ios_in_flight_ counts calls of the second form from before the send until that state is
// gone. A read with bad checksums is sent again, up to three attempts, and a deallocation refused
// with a retriable error is repeated through Deallocate. Waiting callers learn of failures by
// exception, callbacks by the value kDirectIoFailed.
constexpr int64_t kDirectIoFailed = -5;

// INVALID_ARGUMENTS can stand for many mistakes, so the message text picks out the one worth
// repeating with a fresh file size. The match is case-sensitive and must keep step with the
// wording the service sends; if the two drift apart, that refusal counts as final and reaches the
// caller.
bool IsRetriableDeallocateError(int32_t error_type, const std::string& message) {
  return error_type == pbrpc::CONCURRENT_MODIFICATION ||
         (error_type == pbrpc::INVALID_ARGUMENTS &&
          message.find("Deallocate behind EoF") != std::string::npos);
}

}  // namespace

// A direct read between its send and its completion. The request and the response live on the
// read's arena: a reply lists every block of the range, and parsing its entries into memory of
// their own cost a heap allocation and a free per block on the reading thread.
struct ObjectCacheIO::DirectRead : StorageMessagesOnArena {
  RpcControl control;
  std::unique_ptr<LatencyHistogramMetric::ScopeTimer> timer;
  // A copy of the caller's window; the collector behind it lives until io_callback has run.
  std::unique_ptr<ReadResultView> target;
  // This field and those below repeat the arguments of the call, so that a checksum failure found
  // in the completion can send the same read again.
  int64_t object_no = 0;
  Range range;
  // 0 means that no particular commit is expected; the request then leaves the option out.
  int64_t expected_object_commit_id = 0;
  IoCallback io_callback;
  // Counts from 1. A value above 1 makes the request ask for checksum verification.
  int32_t attempt = 1;
};

// A direct write between its send and its completion. The request and the response live on the
// context's arena, where the block list is built, so that moving the list into the request moves
// pointers instead of copying every entry.
struct ObjectCacheIO::DirectWrite {
  // Owns the arena that request and response are allocated on, which is why those two are plain
  // pointers that must not be deleted.
  std::unique_ptr<WriteDataContext> context;
  osd::StorageServiceRequest* request = nullptr;
  osd::StorageServiceResponse* response = nullptr;
  // Declared after the context, so that it goes first: the controller may wait for a call in
  // flight that still uses both messages.
  RpcControl control;
  std::unique_ptr<LatencyHistogramMetric::ScopeTimer> timer;
  // Holds the enciphered copy of an encrypted write while the request is out.
  BufferView encrypted;
  std::unique_ptr<DirectWriteSource> source;
  bool sync = false;
  int64_t size = 0;
  // What prepare_request_cb_ returned at the send; finish_request_cb_ must get the same value in
  // the completion.
  bool prepared = false;
  IoCallback io_callback;
  // Kept together with the object number and range below, because a refused deallocation is
  // repeated from the completion, when the arguments of the original call are gone.
  bool deallocate = false;
  int64_t object_no = 0;
  Range range;
};

// Widens the range to whole blocks and sends it. Without a callback it waits and returns the bytes
// read, not counting zeros filled in behind them. With a callback it returns size right after the
// send, which says nothing about the outcome; the count or kDirectIoFailed arrives through the
// callback. First calls pass attempt 1, and FinishDirectRead raises it when it calls back into
// this method.
int64_t ObjectCacheIO::ReadDirectlyFromDataService(int64_t object_no, int64_t offset,
                                                   int64_t size, ReadResultView* target,
                                                   int64_t expected_object_commit_id,
                                                   int64_t* block_version,
                                                   const IoCallback& io_callback,
                                                   int32_t attempt) {
  TraceScope trace("ObjectCacheIO::ReadDirectlyFromDataService::begin",
                   "ObjectCacheIO::ReadDirectlyFromDataService::end");
  if (size == 0) {
    // A caller that passed a completion waits for exactly one call of it.
    if (io_callback) io_callback(0);
    return 0;
  }
  auto read = std::make_unique<DirectRead>();
  read->timer = std::make_unique<LatencyHistogramMetric::ScopeTimer>(&clientStorageReadLatency);
  read->control.SetPriority(config_->rpc_priority());
  if (request_context_ != nullptr) request_context_->PrepareRequest(read->request);
  osd::ReadRequest* request = read->request->mutable_read_request();
  // Rounds the start down and the end up to block borders. With blocks of 4096, offset 5000 and
  // size 4000 give aligned_offset 4096 and bytes (4904 + 4095) / 4096 * 4096 = 8192, so the
  // request covers 4096 to 12288.
  const int64_t aligned_offset = offset / block_size_ * block_size_;
  const int64_t bytes = (offset + size - aligned_offset + block_size_ - 1) / block_size_ *
                        block_size_;
  request->set_object_number(object_no);
  request->set_offset_in_object(static_cast<int32_t>(aligned_offset));
  request->set_bytes_to_read(static_cast<int32_t>(bytes));
  // The first attempt does not ask the service to verify; a retry follows a mismatch seen on this
  // side and does ask.
  request->set_verify_crc(attempt > 1);
  if (block_version != nullptr) {
    CHECK(size / block_size_ == 1) << "size_cast(range.size() / block_size_) == 1 "
                                   << size / block_size_;
    request->set_include_block_versions(true);
  }
  if (expected_object_commit_id != 0) {
    request->mutable_read_ec_options()->set_expected_object_commit_id(expected_object_commit_id);
  }

  // The completion may run after this call has returned, so it gets its own copies of target and
  // callback. The count goes up before the send; otherwise a fast completion could lower it before
  // it was raised.
  if (io_callback) {
    direct_ios_in_flight_.Increase();
    read->target = std::make_unique<ReadResultView>(*target);
    read->object_no = object_no;
    read->range = Range(offset, size);
    read->expected_object_commit_id = expected_object_commit_id;
    read->io_callback = io_callback;
    read->attempt = attempt;
    // From here the completion owns the read and may delete it before the send returns. Neither
    // raw nor its members may be touched after the call to read, so the return value comes from
    // the argument.
    DirectRead* raw = read.release();
    raw->control.SetResponseMessage(raw->response);
    raw->control.SetCallback([this, raw] { DirectAsyncReadFinished(raw); },
                             "ObjectCacheIO::DirectAsyncReadFinished");
    storage_service_->read(&raw->control, raw->request, raw->response,
                           static_cast<uint32_t>(size));
    return size;
  }

  // finish_request_cb_ must follow exactly once with this value, whether the call succeeds or
  // throws; hence the catch that does nothing but finish and rethrow.
  const bool prepared = prepare_request_cb_();
  try {
    storage_service_->read(&read->control, read->request, read->response,
                           static_cast<uint32_t>(size));
    read->control.Wait();
  } catch (...) {
    finish_request_cb_(prepared);
    throw;
  }
  finish_request_cb_(prepared);
  // Taken from the first entry alone; a reply without entries gives version 0.
  if (block_version != nullptr) {
    const auto& entries = read->response->read_response().block_metadata();
    *block_version = entries.empty() ? 0 : entries.Get(0).block_version();
  }
  return FinishDirectRead(&read->control, *read->request, *read->response, target, object_no,
                          offset, size, expected_object_commit_id, io_callback, attempt,
                          *read->timer);
}

// Common end of both forms of read. It runs once per attempt: Process checks the reply against its
// block metadata and brings the data to dest, then the result is added to the target, with zeros
// behind it if it is short. On a checksum failure it starts the next attempt and returns that
// attempt's result, leaving target and callback to it.
int64_t ObjectCacheIO::FinishDirectRead(RpcControl* control,
                                        const osd::StorageServiceRequest& request,
                                        const osd::StorageServiceResponse& response,
                                        ReadResultView* target, int64_t object_no, int64_t offset,
                                        int64_t size, int64_t expected_object_commit_id,
                                        const IoCallback& io_callback, int32_t attempt,
                                        const LatencyHistogramMetric::ScopeTimer& timer) {
  WarnIfSlowIo(storage_service_->GetChannel(), request, "READ", size, true, false, *control,
               timer);
  // Counted before the checksum result is known, so a read that succeeds on its third attempt adds
  // three here, while the byte counts below grow once.
  clientStorageReadFromOsdBlocks.Increment();
  clientStorageReadOperations.Increment();
  const BufferView data = control->data();
  BufferView dest;
  bool in_place = false;
  if (config_->is_file_encrypted()) {
    // Deciphered in the one copy out of the reply into the caller's memory.
    const int64_t stripe_offset = object_no * object_size_ + offset;
    // The cipher works by block number counted from the start of the file. With objects of 131072
    // bytes and blocks of 4096, offset 12388 in object 2 is file position 274532: byte 100 of
    // block 67. Reads and writes must agree on this numbering, or the data come out garbled.
    dest = target->AllocateOrGetRange(0, size);
    dest.buffer()->SetBufferOperations(std::make_unique<DecryptRpcBufferOperations>(
        stripe_offset % block_size_, static_cast<int32_t>(stripe_offset / block_size_),
        block_size_, crypto_));
  } else if (data.size() >= offset + size) {
    dest = data.CreateView(Range(offset, size));
    in_place = true;
  } else {
    dest = target->AllocateOrGetRange(0, size);
  }
  DirectReadTarget direct_target(block_size_, offset, &dest);
  std::string error_text;
  int64_t n = read_transfer_->Process(data, response.read_response().block_metadata(),
                                      request.read_request().bytes_to_read(), nullptr,
                                      &direct_target, in_place, &error_text);
  // -1 reports a checksum mismatch and nothing has been added to the target yet, so the read can
  // be repeated into it.
  if (n == -1) {
    LOG(ERROR) << "File " << *file_path_ << " object " << object_no << " attempt " << attempt
               << " " << error_text;
    clientCacheReadCrcErrors.Increment();
    // Attempts 1 and 2 lead to another try; a mismatch on attempt 3 throws.
    if (attempt > 2) {
      clientCacheReadCrcErrorsFatal.Increment();
      throw ErrorResponseException("Persistent checksum error while reading object.",
                                   pbrpc::OBJECT_CHECKSUM_MISMATCH);
    }
    // For an asynchronous read this sends a new one that copies target and callback again, so the
    // current DirectRead may be freed as soon as this returns.
    return ReadDirectlyFromDataService(object_no, offset, size, target, expected_object_commit_id,
                                       nullptr, io_callback, attempt + 1);
  }
  // The reply's data begin at the aligned offset; what lies before the range is not ours.
  n = std::max<int64_t>(0, std::min(n, size));
  clientStorageReadSize.Add(n, 1);
  clientStorageBytesRead.IncrementBy(n);
  if (n > 0) target->Add(0, dest.CreateView(Range(0, n)));
  // The target is filled to its full size even when storage holds less: with size 8192 and n 4096,
  // zeros cover bytes 4096 to 8191. The callback and the return value still report 4096, so the
  // caller can tell data from filling.
  if (n < size) target->AddZeros(n, size - n);
  if (io_callback) io_callback(n);
  return n;
}

// Takes back the read released at the send and frees it on every path. A failed call and an
// exception from processing the reply both become kDirectIoFailed, since no caller is left on this
// thread to catch anything.
void ObjectCacheIO::DirectAsyncReadFinished(DirectRead* raw) {
  std::unique_ptr<DirectRead> read(raw);
  CHECK(read->io_callback) << "io_callback";
  if (read->control.GetResponse(read->response)) {
    try {
      // After a checksum mismatch this only starts the next attempt, and the callback then belongs
      // to that attempt.
      FinishDirectRead(&read->control, *read->request, *read->response, read->target.get(),
                       read->object_no, read->range.Begin(), read->range.size(),
                       read->expected_object_commit_id, read->io_callback, read->attempt,
                       *read->timer);
    } catch (const NorvaneException& e) {
      LOG(ERROR) << "Direct async read of file " << *file_path_ << " has failed: " << e.what();
      read->io_callback(kDirectIoFailed);
    }
  } else {
    LOG(ERROR) << "Direct async read of file " << *file_path_ << " has failed "
               << rpc::MessageToStringWithoutSecrets(read->control.error(), true);
    read->io_callback(kDirectIoFailed);
  }
  // Freed before the count drops, so that whoever waits for zero finds no state of this read left.
  // A retry has raised the count for itself by now, which keeps it from touching zero between two
  // attempts.
  read.reset();
  direct_ios_in_flight_.Decrease();
}

// Builds the block list on the arena of the transfer context, moves it into the request and sends
// it. Without a callback it waits and throws on failure. With one it returns after the send, and
// data must then stay valid until the callback has run, because the source of an unencrypted write
// is given the caller's own pointer.
void ObjectCacheIO::WriteDirectlyToDataService(int64_t object_no, int64_t offset, int64_t size,
                                               const char* data, bool sync,
                                               const IoCallback& io_callback, bool deallocate) {
  TraceScope trace("ObjectCacheIO::WriteDirectlyToDataService::begin",
                   "ObjectCacheIO::WriteDirectlyToDataService::end");
  CHECK(!is_ec_file_) << "!is_ec_file_";
  const Range range(offset, size);
  // The answer may come before the write is committed to the size.
  if (!deallocate) file_size_holder_.ExpectWriteEnd(object_no * object_size_ + offset + size);
  // ShouldWriteDirectly turns unaligned ranges away under the same two conditions, so a range that
  // fails here came past that choice.
  if (!enableUnalignedDirectIo.Get() || config_->persistent_block_length()) {
    CHECK(range.IsAligned(block_size_)) << "range.IsAligned(block_size_) " << range;
  }
  auto write = std::make_unique<DirectWrite>();
  write->timer = std::make_unique<LatencyHistogramMetric::ScopeTimer>(&clientStorageWriteLatency);
  const int32_t first_block = static_cast<int32_t>(offset / block_size_);
  const int64_t offset_in_first_block = offset % block_size_;
  char* memory = const_cast<char*>(data);
  // Enciphering goes into a buffer of its own, which leaves the caller's const data untouched.
  // Blocks are numbered from the start of the file as on the read side: with 32 blocks per object,
  // block 3 of object 2 is 67. A deallocation has no contents to encipher.
  if (config_->is_file_encrypted() && !deallocate) {
    write->encrypted = BufferView::AllocateWithOperations(
        GetBufferPool(), size,
        std::make_unique<EncryptDecryptBufferOperations>(
            0, static_cast<int32_t>(object_no * object_size_ / block_size_ + first_block),
            block_size_, crypto_));
    write->encrypted.CopyIn(Range(0, size), data);
    memory = write->encrypted[0];
  }
  write->source = std::make_unique<DirectWriteSource>(block_size_, first_block,
                                                      offset_in_first_block, size, memory,
                                                      deallocate);
  // The context comes first because both messages are allocated on its arena. It is given a plain
  // pointer to the source, which the DirectWrite therefore keeps.
  write->context = write_transfer_->Create(size, write->source.get(), nullptr);
  write->request =
      google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(write->context->arena());
  write->response =
      google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(write->context->arena());
  if (request_context_ != nullptr) request_context_->PrepareRequest(write->request);
  osd::WriteRequest* request = write->request->mutable_write_request();
  request->set_object_number(object_no);
  request->set_sync(sync);
  request->set_direct(CacheConfiguration::send_direct_flag());
  if (sync) clientStorageWriteWithSync.Increment();
  if (deallocate) {
    write->context->AddDeallocatedBlocks(first_block, BytesBelowEof(object_no));
    request->set_deallocate_blocks(true);
  } else {
    write->context->Process(first_block);
  }
  // Without entries there is nothing to send, but a waiting callback must still be told. Leaving
  // here, before the in-flight count and prepare_request_cb_, means that neither has to be undone.
  if (write->context->entries_added() == 0) {
    if (io_callback) io_callback(size);
    return;
  }
  request->mutable_block_metadata()->Swap(write->context->block_metadata());
  clientCacheWritesInProgress.IncrementBy(1);
  const ScopeGuard lower([] { clientCacheWritesInProgress.DecrementBy(1); });
  write->control.SetPriority(config_->rpc_priority());

  // All state is stored and the count raised before the send, as the completion may run on another
  // thread at once.
  if (io_callback) {
    direct_ios_in_flight_.Increase();
    write->prepared = prepare_request_cb_();
    write->sync = sync;
    write->size = size;
    write->io_callback = io_callback;
    write->deallocate = deallocate;
    write->object_no = object_no;
    write->range = range;
    // The completion owns the write from here on, so nothing after the send may use raw.
    DirectWrite* raw = write.release();
    raw->control.SetCallback([this, raw] { DirectAsyncWriteFinished(raw); },
                             "ObjectCacheIO::DirectAsyncWriteFinished");
    storage_service_->write(&raw->control, raw->request, raw->response,
                            &raw->context->data_views());
    return;
  }

  const bool prepared = prepare_request_cb_();
  try {
    storage_service_->write(&write->control, write->request, write->response,
                            &write->context->data_views());
    write->control.Wait();
  } catch (const ErrorResponseException& e) {
    finish_request_cb_(prepared);
    // The local file size may be out of date. Deallocate can fetch the current one and try again,
    // so this error does not go to the caller yet; other errors do.
    if (deallocate && IsRetriableDeallocateError(e.GetErrorType(), e.what())) {
      // Frees the failed call with its messages and buffers, so that they are not held through the
      // retry.
      write.reset();
      Deallocate(object_no, offset, size, io_callback);
      return;
    }
    throw;
  } catch (...) {
    finish_request_cb_(prepared);
    throw;
  }
  finish_request_cb_(prepared);
  FinishDirectWrite(&write->control, *write->timer, *write->request, *write->response, sync,
                    size);
}

// Takes back the write released at the send and turns its outcome into a callback value: the full
// size on success, kDirectIoFailed otherwise. A refused deallocation is the exception, as it
// passes the callback on to Deallocate.
void ObjectCacheIO::DirectAsyncWriteFinished(DirectWrite* raw) {
  std::unique_ptr<DirectWrite> write(raw);
  CHECK(write->io_callback) << "io_callback";
  // Comes before the outcome is examined, so that the preparation is ended on every path and
  // before a retried deallocation begins.
  finish_request_cb_(write->prepared);
  if (write->control.GetResponse(write->response)) {
    try {
      FinishDirectWrite(&write->control, *write->timer, *write->request, *write->response,
                        write->sync, write->size);
      write->io_callback(write->size);
    } catch (const NorvaneException& e) {
      LOG(ERROR) << "Direct async write of file " << *file_path_ << " has failed: " << e.what();
      write->io_callback(kDirectIoFailed);
    }
  } else {
    // Here the error arrives as a message instead of an exception, but the same test as in the
    // waiting form decides about a retry.
    const pbrpc::RPCHeader_ErrorResponse error = write->control.error();
    if (write->deallocate &&
        IsRetriableDeallocateError(error.error_type(), error.error_message())) {
      try {
        Deallocate(write->object_no, write->range.Begin(), write->range.size(),
                   write->io_callback);
      } catch (const std::exception& e) {
        // The writer waits for exactly one call of its completion; nothing may reach the RPC
        // layer.
        LOG(ERROR) << "Direct async write of file " << *file_path_ << " has failed: "
                   << e.what();
        write->io_callback(kDirectIoFailed);
      }
    } else {
      LOG(ERROR) << "Direct async write of file " << *file_path_ << " has failed "
                 << rpc::MessageToStringWithoutSecrets(error, true);
      write->io_callback(kDirectIoFailed);
    }
  }
  // As for reads, the state goes before the count, so a count of zero means that no write still
  // holds its buffers.
  write.reset();
  direct_ios_in_flight_.Decrease();
}

// Deallocates through DeallocateCached, which is handed the callback, and then drops the object
// from the cache if it is clean. It makes at most two attempts and throws when the second fails or
// when the first fails with an error that a newer file size would not cure.
void ObjectCacheIO::Deallocate(int64_t object_no, int64_t offset, int64_t size,
                               const IoCallback& io_callback) {
  CHECK(!is_ec_file_) << "!is_ec_file_";
  // Read once, before the first attempt, because Replace below may change the answer; it silences
  // the retry messages for the whole call.
  const bool quiet = file_size_holder_.last_update_applied();
  for (int attempt = 1;; ++attempt) {
    try {
      DeallocateCached(object_no, offset, size, io_callback);
      DropIfCleanByNumber(object_no);
      if (attempt == 2 && !quiet) LOG(INFO) << "Successfully retried deallocate for " << *file_path_;
      return;
    } catch (const ErrorResponseException& e) {
      if (attempt == 2) {
        LOG(ERROR) << "Failed to deallocate " << *file_path_ << " with " << e.what();
        throw;
      }
      if (!IsRetriableDeallocateError(e.GetErrorType(), e.what())) throw;
      // A retriable refusal suggests that the local idea of the file size is stale. The size from
      // storage replaces it before the loop goes round, or the second attempt would repeat the
      // first.
      const pbrpc::OSDWriteResponse fetched = GetCurrentFileSizeFromStorage();
      if (!quiet) {
        LOG(INFO) << "Deallocate failed for file " << *file_path_ << " with " << e.what()
                  << ". Retrying with latest file size "
                  << rpc::MessageToStringWithoutSecrets(fetched, true)
                  << "; current local file size "
                  << rpc::MessageToStringWithoutSecrets(file_size_holder_.GetFileSize(), true);
      }
      file_size_holder_.Replace(fetched);
    }
  }
}

// Counted from the start of the object, not of the file, so Write can subtract an offset within
// the object from it.
int64_t ObjectCacheIO::BytesBelowEof(int64_t object_no) {
  return file_size_holder_.ValidBytesOfObject(object_no);
}

}  // namespace norvane
