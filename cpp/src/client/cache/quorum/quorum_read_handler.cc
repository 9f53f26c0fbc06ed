/*
 * Sends a data read and a version-only read through two clients at once and accepts the data only
 * if both replies describe the same state of the file. DoRead starts both requests, waits for the
 * primary, has VerifyResponseCrc take its data while the secondary may still travel, then waits
 * for the secondary and compares. A NorvaneException on the way turns into false, after a wait for
 * a request still in flight, because the messages live on the handler's arena and the controls are
 * its members. The results count only after a true return.
 */
#include "client/cache/quorum/quorum_read_handler.h"

#include <algorithm>
#include <random>

#include <google/protobuf/arena.h>

#include "client/base/exceptions.h"
#include "client/buffer/buffer_pool.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/cache/settings/cache_metrics.h"
#include "client/cache/crypto/crypto_buffer_operations.h"
#include "client/cache/storage/storage_io.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "client/log/logging.h"
#include "metadata/GlobalTypes.pb.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/rpc/channel/rpc_channel.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/trace.h"

namespace norvane {

namespace {

std::string ReplyText(const google::protobuf::Message& message) {
  return rpc::MessageToStringWithoutSecrets(message, true);
}

// A client over a clone of `source`'s channel that resolves its target anew.
std::unique_ptr<osd::StorageService> CloneClient(osd::StorageService* source) {
  RpcChannel* channel = source->GetChannel()->Clone();
  channel->ResetResolvedEndpoints();
  return std::make_unique<osd::StorageService>(channel);
}

// Seeded once per process; every handler shuffles with a copy of this state, so that all
// handlers order their candidates alike.
const std::mt19937& InitialGenerator() {
  static const std::mt19937 generator([] {
    std::random_device device("default");
    return device();
  }());
  return generator;
}

// The two requests and two replies are freed together with the arena, so nothing deletes them
// singly.
std::unique_ptr<google::protobuf::Arena> NewMessageArena() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 256;
  options.max_block_size = 8192;
  return std::make_unique<google::protobuf::Arena>(options);
}

}  // namespace

void QuorumReadHandler::ShuffleCandidates(osd::StorageService** candidates, int count) {
  // Works on a copy because shuffling advances the generator; a shared one would give a different
  // order from call to call. The same count gives the same permutation.
  std::mt19937 generator = InitialGenerator();
  std::shuffle(candidates, candidates + count, generator);
}

QuorumReadHandler::QuorumReadHandler(const std::string& path,
                                     osd::StorageService* storage_service,
                                     StorageRequestContext* request_context, int32_t block_size,
                                     const CacheConfiguration* config,
                                     const ReadDataProcessor* read_processor,
                                     const BlockCrypto* crypto)
    : path_(path),
      request_context_(request_context),
      block_size_(block_size),
      config_(config),
      read_processor_(read_processor),
      crypto_(crypto),
      arena_(NewMessageArena()),
      primary_control_(std::make_unique<RpcControl>()),
      secondary_control_(std::make_unique<RpcControl>()) {
  clone1_ = CloneClient(storage_service);
  clone2_ = CloneClient(clone1_.get());
  osd::StorageService* candidates[] = {storage_service, clone1_.get(), clone2_.get()};
  ShuffleCandidates(candidates, 3);
  // Only two of the three candidates are used. If the shuffle gives clone 2, stripe client, clone
  // 1, then clone 2 is the primary, the stripe client the secondary, and clone 1 stays idle.
  primary_ = candidates[0];
  secondary_ = candidates[1];
  primary_control_->SetPriority(config_->rpc_priority());
  secondary_control_->SetPriority(config_->rpc_priority());
}

QuorumReadHandler::~QuorumReadHandler() {
  // The data and the controls go before the messages on the arena they may refer to.
  data_ = BufferView();
  primary_control_.reset();
  secondary_control_.reset();
}

// Call only after DoRead returned true; before DoRead the response pointer is null. The reference
// points into the arena and ends with the handler.
const pbrpc::OSDWriteResponse& QuorumReadHandler::file_size_update() const {
  return primary_response_->file_size_update();
}

void QuorumReadHandler::ReadPrimaryAsync(int64_t length, int64_t size_hint) {
  primary_request_ = google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(
      arena_.get());
  primary_response_ = google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(
      arena_.get());
  if (request_context_ != nullptr) request_context_->PrepareRequest(primary_request_);
  osd::InconsistentReadRequest* read = primary_request_->mutable_inconsistent_read_request();
  read->set_object_number(0);
  read->set_offset_in_object(0);
  read->set_bytes_to_read(static_cast<int32_t>(length));
  read->set_read_only_object_version(false);
  read->set_trigger_primary_election(length < config_->fast_read_threshold());
  primary_control_->SetRetryMode(kRpcRetryNever);
  primary_control_->SetPriority(config_->rpc_priority());
  // A negative hint is raised to 0 first; cast directly, -1 would turn into 4294967295.
  primary_->inconsistentRead(primary_control_.get(), primary_request_, primary_response_,
                             static_cast<uint32_t>(std::max<int64_t>(size_hint, 0)));
  // Set only after the send returned, so a send that throws leaves no request to wait for.
  primary_in_flight_ = true;
}

void QuorumReadHandler::ReadSecondaryAsync() {
  secondary_request_ = google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(
      arena_.get());
  secondary_response_ = google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(
      arena_.get());
  if (request_context_ != nullptr) request_context_->PrepareRequest(secondary_request_);
  osd::InconsistentReadRequest* read = secondary_request_->mutable_inconsistent_read_request();
  read->set_object_number(0);
  read->set_offset_in_object(0);
  // Asks for no data: this reply only supplies the version, device and file size state that DoRead
  // compares.
  read->set_bytes_to_read(0);
  read->set_read_only_object_version(true);
  secondary_control_->SetRetryMode(kRpcRetryNever);
  secondary_control_->SetPriority(config_->rpc_priority());
  secondary_->inconsistentRead(secondary_control_.get(), secondary_request_, secondary_response_,
                               0);
  secondary_in_flight_ = true;
}

// Clears the flag before waiting, so a second call returns at once even if the first wait threw.
void QuorumReadHandler::WaitQuietly(RpcControl* control, bool* in_flight) {
  if (!*in_flight) return;
  *in_flight = false;
  try {
    control->Wait();
  } catch (const NorvaneException& e) {
    LOG(INFO) << "Error while waiting for a RPC in flight during fast open "
              << "failure: " << e.what();
  }
}

bool QuorumReadHandler::DoRead(int64_t length, int64_t size_hint) {
  TraceScope trace("QuorumReadHandler::DoRead::begin", "QuorumReadHandler::DoRead::end");
  try {
    ReadPrimaryAsync(length, size_hint);
    TraceAnnotate(&trace, "QuorumReadHandler::ReadPrimaryAsync");
  } catch (const NorvaneException& e) {
    LOG(INFO) << "Error during send of primary RPC for fast open, "
              << "falling back: " << e.what();
    return false;
  }
  try {
    ReadSecondaryAsync();
    TraceAnnotate(&trace, "QuorumReadHandler::ReadSecondaryAsync");
  } catch (const NorvaneException& e) {
    LOG(INFO) << "Error during send of secondary RPC for fast open, "
              << "falling back: " << e.what();
    // The primary is already under way and uses messages and a control that die with the handler,
    // so it has to finish before the return.
    WaitQuietly(primary_control_.get(), &primary_in_flight_);
    return false;
  }
  try {
    primary_in_flight_ = false;
    primary_control_->Wait();
    TraceAnnotate(&trace, "QuorumReadHandler::PrimaryResponseReceived");
    // Runs before the wait for the secondary, so the check overlaps with that request. A mismatch
    // thrown here takes the same way out as a failed primary RPC.
    VerifyResponseCrc();
    TraceAnnotate(&trace, "QuorumReadHandler::CrcVerified");
  } catch (const NorvaneException& e) {
    LOG(INFO) << "Error of primary RPC for fast open, waiting for second RPC "
              << "and falling back: " << e.what();
    WaitQuietly(secondary_control_.get(), &secondary_in_flight_);
    return false;
  }
  try {
    secondary_in_flight_ = false;
    secondary_control_->Wait();
    TraceAnnotate(&trace, "QuorumReadHandler::SecondaryResponseReceived");
  } catch (const NorvaneException& e) {
    LOG(INFO) << "Error during fast open, falling back: " << e.what();
    return false;
  }

  const osd::InconsistentReadResponse& first = primary_response_->inconsistent_read_response();
  const osd::InconsistentReadResponse& second =
      secondary_response_->inconsistent_read_response();
  const pbrpc::OSDWriteResponse& first_size = primary_response_->file_size_update();
  const pbrpc::OSDWriteResponse& second_size = secondary_response_->file_size_update();
  // The devices must differ because one replica agreeing with itself proves nothing: version 7
  // twice from device 3 gives false, while version 7 from devices 3 and 4 passes if truncate epoch
  // and size match too.
  if (first.object_version() == second.object_version() &&
      first.device_id() != second.device_id() &&
      first_size.truncate_epoch() == second_size.truncate_epoch() &&
      first_size.size_in_bytes() == second_size.size_in_bytes()) {
    // The allocated size is not part of the comparison above, so the agreement does not vouch for
    // it.
    primary_response_->mutable_file_size_update()->clear_allocated_size_in_bytes();
    return true;
  }
  // The block list only lengthens the log line.
  primary_response_->mutable_inconsistent_read_response()->clear_block_metadata();
  LOG(INFO) << "Attempted fast read " << path_ << ", but falling back to normal read: "
            << ReplyText(*primary_response_) << " vs. " << ReplyText(*secondary_response_);
  // data_ and data_length_ may be filled by now, so callers must go by the return value and not by
  // the presence of data.
  return false;
}

void QuorumReadHandler::VerifyResponseCrc() {
  const BufferView reply = primary_control_->data();
  const int64_t rpc_size = reply.size();
  clientStorageBytesRead.IncrementBy(rpc_size);
  clientCacheFastReadBytes.IncrementBy(rpc_size);
  if (rpc_size == 0) {
    // An empty reply is no error: data_ stays empty, no checksum is looked at, and DoRead goes on
    // to the comparison.
    data_length_ = 0;
    return;
  }
  const bool encrypted = config_->is_file_encrypted();
  // With 4096-byte blocks, 8192 bytes pass, while 6000 leave a remainder of 1904 and throw.
  if (encrypted && (rpc_size < block_size_ || rpc_size % block_size_ != 0)) {
    // Only whole blocks can be deciphered; such a reply comes from outside and is not taken.
    throw NorvaneException("Quorum read of encrypted file " + path_ + " returned " +
                           std::to_string(rpc_size) + " bytes, not a whole number of blocks");
  }
  // A plain reply of at least one block is used as it stands; others get a buffer from the pool.
  // With 4096-byte blocks, 5000 plain bytes are taken over, while 3000 get a new buffer of 4096.
  const bool take_over = !encrypted && rpc_size >= block_size_;
  if (take_over) {
    data_ = reply;
  } else if (encrypted) {
    // Needs crypto_, so config_ and the constructor's caller have to agree on whether the file is
    // encrypted.
    data_ = BufferView::AllocateWithOperations(
        GetBufferPool(), rpc_size,
        std::make_unique<DecryptRpcBufferOperations>(0, 0, block_size_, crypto_));
  } else {
    data_ = BufferView::Allocate(GetBufferPool(), std::max<int64_t>(rpc_size, block_size_));
  }
  DirectReadTarget target(block_size_, 0, &data_);
  std::string error;
  const int64_t n = read_processor_->Process(
      reply, primary_response_->inconsistent_read_response().block_metadata(),
      primary_request_->inconsistent_read_request().bytes_to_read(), nullptr, &target, take_over,
      &error);
  // The exception makes DoRead give up the attempt, and data_length_ stays 0.
  if (n == -1) {
    LOG(ERROR) << "Quorum read on" << " object " << 0 << " " << error;
    throw NorvaneException("Checksum mismatch: " + error);
  }
  // Can be smaller than the buffer, since a short plain reply gets a full block, so readers of
  // data() must go by this length.
  data_length_ = n;
}

}  // namespace norvane
