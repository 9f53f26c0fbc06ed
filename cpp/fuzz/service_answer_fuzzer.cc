// Rewrites the answers of the metadata and storage service doubles to the calls of the low-level
// adapter the module calls, one method at a time, while a fixed round of file operations runs
// through the adapter and the file layer: create, lock, write, sync, read, truncate, unlock,
// release, attributes, list and remove. Whatever the services answer, every operation must return (an error is
// fine) within a bound, the process must not abort, and no sanitizer may complain. A round that
// takes longer than kRoundLimitSeconds is a hang and ends the process with a report.
//
// Input: which service and method is rewritten and for how many answers; the retry mode the
// round's operations run in: the interactive one, or the gateway's own (the retry mode of the
// options, retrying for as long as the request lasts) under a short request bound, as an NFS
// request would; the shape of each rewritten answer: the service's answer with interim answers
// before it (the final one a moment later, or, under a request bound, only long after the bound
// ended the call), an error
// response of any type, a redirect (to the service itself, to a target no one knows, or to
// nothing) or a frame this client cannot read; what a parsed answer says that no service should
// (lock grants and renewals without our lock, with another owner's or with a time-out in the past
// or out of range, attributes no file can have, size records and truncate epochs past the file);
// then the edits of each rewritten answer's message and data (bytes overwritten, cut, appended,
// or the whole message replaced). The RPC options
// retry without delay, so that hostile answers cost few attempts.
//
// Renewal answers come to a round's file when a storage device refuses its capability (every
// device refuses the first write of such a round once); they are rewritten as a hostile metadata
// service would before the edits: the capability of another open file (a file the environment
// keeps open for the whole run) or of a file that is not open, validly signed, an entry for the
// other file added, the entry given twice or left out, or its file id that of the other file.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <google/protobuf/descriptor.h>

#include "client/base/clock.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/file/file_data_deletion.h"
#include "client/file/open_file_record.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/io/read_result.h"
#include "client/log/logging.h"
#include "client/options/rpc_options.h"
#include "client/posix/cached_directory_entries.h"
#include "client/posix/fuse_options.h"
#include "client/posix/lowlevel_adapter.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/threads/operation_context.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/thread_pool_executor.h"
#include "client/volume/client_implementation.h"
#include "client/volume/file_handle.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.client.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "registry/DIRTYPES.pb.h"
#include "testing/doubles/capability_signer.h"
#include "testing/doubles/test_cluster.h"

namespace {

using norvane::FileHandle;
using norvane::LowlevelAdapter;
using norvane::testing::RecordedRequest;
using norvane::testing::Response;
using norvane::testing::ResponseFault;
using norvane::testing::ResponsePart;
using norvane::testing::ServiceNode;

constexpr char kUuid[] = "3a0e0d0c-0b0a-0908-0706-050403020110";
constexpr uint64_t kRoot = 1;
constexpr uint64_t kLockOwner = 7;
constexpr size_t kMaxEdits = 64;
// Whatever the services answer, a round ends well within this: every operation is bounded by its
// request bound (gateway mode) or by its few attempts and the request time-out (interactive).
constexpr int kRoundLimitSeconds = 60;
// The request bounds of the gateway mode, in ms: short, so that rounds stay quick.
constexpr int64_t kShortestBoundMs = 50;
constexpr int64_t kLongestBoundMs = 1000;
// The longest wait between an interim answer and the next: long enough that a caller wakes for
// an interim answer before the final one comes, even on a loaded machine.
constexpr int64_t kLongestSpacingMs = 500;
// When the final answer follows interim answers that the request bound outlasts.
constexpr int64_t kLateFinalAnswerMs = 20000;

struct Method {
  bool storage;
  uint32_t interface_id;
  uint32_t proc_id;
};

// The methods whose answers the round of operations reads.
std::vector<Method> Methods() {
  using Posix = norvane::pbrpc::PosixFileService;
  using Mrc = norvane::pbrpc::MRCService;
  using Storage = osd::StorageService;
  return {
      {false, Posix::kInterfaceId, Posix::kCreateOrOpenProcId},
      {false, Posix::kInterfaceId, Posix::kReaddirProcId},
      {false, Posix::kInterfaceId, Posix::kGetAttrProcId},
      {false, Posix::kInterfaceId, Posix::kLookupEntryProcId},
      {false, Posix::kInterfaceId, Posix::kUnlinkProcId},
      {false, Mrc::kInterfaceId, Mrc::kFtruncateProcId},
      {false, Mrc::kInterfaceId, Mrc::kGetOrCreateSegmentProcId},
      {false, Mrc::kInterfaceId, Mrc::kUpdateFileSizeProcId},
      {true, Storage::kInterfaceId, Storage::kReadProcId},
      {true, Storage::kInterfaceId, Storage::kWriteProcId},
      {true, Storage::kInterfaceId, Storage::kTruncateProcId},
      {true, Storage::kInterfaceId, Storage::kSyncFileProcId},
      {true, Storage::kInterfaceId, Storage::kGetFileSizeProcId},
      {true, Storage::kInterfaceId, Storage::kNotifyCloseProcId},
      {true, Storage::kInterfaceId, Storage::kSetLockProcId},
      {true, Storage::kInterfaceId, Storage::kUnlockProcId},
      {false, Mrc::kInterfaceId, Mrc::kRenewMultipleCredentialsProcId},
  };
}

bool IsRenewal(const Method& method) {
  return method.interface_id == norvane::pbrpc::MRCService::kInterfaceId &&
         method.proc_id == norvane::pbrpc::MRCService::kRenewMultipleCredentialsProcId;
}

// Rewrites a renewal answer as shape `renewal` says (see the top of the file); `other_file` is
// the global file id of the file the environment keeps open.
void RewriteRenewal(uint8_t renewal, const std::string& other_file, Response* answer) {
  norvane::pbrpc::RenewMultipleCredentialsResponse response;
  if (answer->error.has_value() || !response.ParseFromString(answer->final_part.message) ||
      response.renewed_credentials_size() == 0) {
    return;
  }
  norvane::pbrpc::RenewedCredentials* entry = response.mutable_renewed_credentials(0);
  const std::string& id = entry->file_id();
  const std::string not_open = id.substr(0, id.find(':')) + ":999999999";
  const auto resign = [](norvane::pbrpc::RenewedCredentials* renewed, const std::string& file) {
    renewed->mutable_file_access_capability()->set_global_file_id(file);
    norvane::testing::SignCapability(norvane::testing::kDefaultCapabilityKey,
                                     renewed->mutable_file_access_capability());
  };
  switch (renewal % 6) {
    case 0:
      resign(entry, other_file);
      break;
    case 1:
      resign(entry, not_open);
      break;
    case 2: {
      norvane::pbrpc::RenewedCredentials* added = response.add_renewed_credentials();
      *added = response.renewed_credentials(0);
      added->set_file_id(other_file);
      resign(added, other_file);
      break;
    }
    case 3:
      *response.add_renewed_credentials() = response.renewed_credentials(0);
      break;
    case 4:
      response.mutable_renewed_credentials()->DeleteSubrange(0, 1);
      break;
    case 5:
      entry->set_file_id(other_file);
      break;
  }
  answer->final_part.message = response.SerializeAsString();
}

// The frames this client cannot read that a rewritten answer may become; a frame cut off in the
// middle is left out (it holds a call until the connection's keep-alive check, 15 s).
constexpr ResponseFault kFaults[] = {
    ResponseFault::kBadHeaderChecksum,
    ResponseFault::kBadMessageChecksum,
    ResponseFault::kShortSegments,
    ResponseFault::kUnparsableHeader,
    ResponseFault::kMarkerVersion,
    ResponseFault::kHttp400,
    ResponseFault::kUnknownCallId,
    ResponseFault::kOversizedMarker,
    ResponseFault::kErrorWithoutErrorResponse,
    ResponseFault::kRequestMessageType,
    ResponseFault::kHeaderlessMessage,
};

// What becomes of each rewritten answer besides the edits of its message and data.
struct Shape {
  // 0 the service's answer, 1 with interim answers before it, 2 an error response, 3 a redirect,
  // 4 a frame this client cannot read.
  uint8_t kind = 0;
  // Interim answers (kind 1): how many, the wait before each and after the last, and whether the
  // final answer comes only long after the call's request bound (only under one, which ends the
  // wait).
  uint8_t interim_count = 0;
  int64_t spacing_ms = 0;
  bool interim_only = false;
  // Error responses (kind 2): an ErrorType and a POSIXErrno value, by index.
  uint8_t error_type = 0;
  uint8_t posix_errno = 0;
  // Redirects (kind 3): 0 the target the call named, 1 a target no one knows, 2 nothing.
  uint8_t redirect = 0;
  uint8_t fault = 0;
  // Renewal answers: what RewriteRenewal makes of them.
  uint8_t renewal = 0;
};

// One edit of a serialized answer.
struct Edit {
  uint8_t kind;  // 0 overwrite a byte, 1 cut, 2 append, 3 replace, 4 edit the data
  uint32_t offset;
  std::string bytes;
};

void Apply(const std::vector<Edit>& edits, Response* answer) {
  std::string& message = answer->final_part.message;
  std::string& data = answer->final_part.data;
  for (const Edit& edit : edits) {
    switch (edit.kind % 5) {
      case 0:
        if (!message.empty() && !edit.bytes.empty()) {
          message[edit.offset % message.size()] = edit.bytes[0];
        }
        break;
      case 1:
        message.resize(message.empty() ? 0 : edit.offset % message.size());
        break;
      case 2:
        message += edit.bytes;
        break;
      case 3:
        message = edit.bytes;
        break;
      case 4:
        if (edit.offset % 2 == 0) {
          data.resize(data.empty() ? 0 : edit.offset % (data.size() + 1));
        } else {
          data += edit.bytes;
        }
        break;
    }
  }
}

void ApplyShape(const Shape& shape, const RecordedRequest& request, Response* answer) {
  switch (shape.kind % 5) {
    case 0:
      break;
    case 1: {
      // The interim answers carry what the final one would: a call that took one as final would
      // go on as if it had been answered.
      for (uint8_t i = 0; i < shape.interim_count; ++i) {
        answer->interim.push_back(answer->final_part);
      }
      // Without the final answer within the request bound: it comes long after the bound ended
      // the call (and is then an answer to no one), so that the server keeps no answer for ever.
      answer->spacing_ms = shape.interim_only ? kLateFinalAnswerMs : shape.spacing_ms;
      break;
    }
    case 2: {
      const google::protobuf::EnumDescriptor* types = norvane::pbrpc::ErrorType_descriptor();
      const google::protobuf::EnumDescriptor* errnos = norvane::pbrpc::POSIXErrno_descriptor();
      norvane::pbrpc::RPCHeader_ErrorResponse error;
      error.set_error_type(static_cast<norvane::pbrpc::ErrorType>(
          types->value(shape.error_type % types->value_count())->number()));
      error.set_posix_errno(static_cast<norvane::pbrpc::POSIXErrno>(
          errnos->value(shape.posix_errno % errnos->value_count())->number()));
      error.set_error_message("fuzzed");
      answer->error = error;
      break;
    }
    case 3: {
      static const char* const kUnknownTarget = "nobody-knows-this-target";
      norvane::pbrpc::RPCHeader_ErrorResponse error;
      error.set_error_type(norvane::pbrpc::REDIRECT);
      error.set_error_message("fuzzed redirect");
      switch (shape.redirect % 3) {
        case 0:
          error.set_redirect_target(request.target);
          break;
        case 1:
          error.set_redirect_target(kUnknownTarget);
          break;
        case 2:
          break;
      }
      answer->error = error;
      break;
    }
    case 4:
      answer->fault = kFaults[shape.fault % std::size(kFaults)];
      break;
  }
}

// ---- Answers that parse and say what no service should: lock grants and renewals without our
// lock or with a time-out in the past, attributes no file can have, size records past the file.

// Values at the edges of what the fields hold.
constexpr int64_t kExtremes[] = {-1,
                                 std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::max(),
                                 0,
                                 int64_t{1} << 62,
                                 int64_t{0xFFFFFFFF},
                                 std::numeric_limits<int32_t>::min(),
                                 040755,
                                 5000};
// Lock time-outs relative to the cluster's time now, in ms (the first four), or as they are.
constexpr int64_t kTimeouts[] = {-3600000, -1, 1000, 20000, 0, 5000,
                                 std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::max()};

int64_t Pick(const int64_t* values, size_t count, uint8_t pick) { return values[pick % count]; }

// A lock answer: without the locks (0), with another client's owner on each (1), with the
// time-out `pick` chooses (2), with each range cut to one byte (3), or a grant whose lease has
// ended (so that the round's I/O waits for a renewal) and renewals (`renewal`) without the locks
// (4).
void WrongLockAnswer(uint8_t choice, uint8_t pick, bool renewal,
                     osd::StorageServiceResponse* answer) {
  osd::SetLockResponse* set = answer->mutable_set_lock_response();
  switch (choice % 5) {
    case 0:
      set->clear_locks();
      break;
    case 1:
      for (osd::Lock& lock : *set->mutable_locks()) lock.set_owner_id("another-client/1:1");
      break;
    case 2: {
      const size_t index = pick % std::size(kTimeouts);
      const int64_t now = norvane::GetClock()->GetSystemCoarseTimeMs();
      set->set_lock_timeout_timestamp_ms(index < 4 ? now + kTimeouts[index] : kTimeouts[index]);
      break;
    }
    case 3:
      for (osd::Lock& lock : *set->mutable_locks()) lock.set_length(1);
      break;
    case 4:
      if (renewal) {
        set->clear_locks();
      } else {
        set->set_lock_timeout_timestamp_ms(norvane::GetClock()->GetSystemCoarseTimeMs() - 1000);
      }
      break;
  }
  if (answer->has_unlock_response() && choice % 5 == 1) {
    for (osd::Lock& lock : *answer->mutable_unlock_response()->mutable_locks()) {
      lock.set_owner_id("another-client/1:1");
    }
  }
}

// A stat whose field `choice` picks (size, allocated bytes, links, mode, block size) holds an
// extreme value.
void WrongAttributes(uint8_t choice, uint8_t pick, norvane::pbrpc::Stat* stat) {
  norvane::pbrpc::PosixAttributes* attributes = stat->mutable_posix_attrs();
  const int64_t value = Pick(kExtremes, std::size(kExtremes), pick);
  switch (choice % 5) {
    case 0:
      attributes->set_size(value);
      break;
    case 1:
      attributes->set_allocated_bytes(value);
      break;
    case 2:
      attributes->set_nlinks(static_cast<int32_t>(value));
      break;
    case 3:
      attributes->set_mode(static_cast<int32_t>(value));
      break;
    case 4:
      attributes->set_block_size(static_cast<int32_t>(value));
      break;
  }
}

// Rewrites the parsed answer of `method` in one of the shapes above (`choice` even: leaves it,
// so that an input that ends before the choice rewrites nothing).
void ApplyWrongAnswer(uint8_t choice, uint8_t pick, const Method& method,
                      const RecordedRequest& request, Response* answer) {
  using Posix = norvane::pbrpc::PosixFileService;
  using Storage = osd::StorageService;
  if (choice % 2 == 0 || answer->error.has_value()) return;
  std::string& message = answer->final_part.message;
  const uint8_t shape = choice / 2;
  if (method.storage) {
    osd::StorageServiceResponse parsed;
    if (!parsed.ParseFromString(message)) return;
    if (method.proc_id == Storage::kSetLockProcId || method.proc_id == Storage::kUnlockProcId) {
      osd::StorageServiceRequest sent;
      const bool renewal =
          sent.ParseFromString(request.message) && sent.set_lock_request().is_lock_renew();
      WrongLockAnswer(shape, pick, renewal, &parsed);
    } else {
      // A size record past the file, or a truncate epoch no truncate gave.
      norvane::pbrpc::OSDWriteResponse* size = parsed.mutable_file_size_update();
      const int64_t value = Pick(kExtremes, std::size(kExtremes), pick);
      if (shape % 2 == 0) {
        size->set_size_in_bytes(value);
      } else {
        size->set_truncate_epoch(value);
      }
    }
    message = parsed.SerializeAsString();
    return;
  }
  if (method.interface_id != Posix::kInterfaceId) return;
  const auto rewrite = [&](auto* parsed) {
    if (!parsed->ParseFromString(message)) return;
    WrongAttributes(shape, pick, parsed->mutable_stat());
    message = parsed->SerializeAsString();
  };
  if (method.proc_id == Posix::kGetAttrProcId) {
    norvane::pbrpc::GetAttrResponse parsed;
    rewrite(&parsed);
  } else if (method.proc_id == Posix::kLookupEntryProcId) {
    norvane::pbrpc::LookupResponse parsed;
    rewrite(&parsed);
  } else if (method.proc_id == Posix::kCreateOrOpenProcId) {
    norvane::pbrpc::openResponse parsed;
    rewrite(&parsed);
  }
}

// Ends the process when a round takes longer than kRoundLimitSeconds: a call that never ends is
// a finding, like an abort.
class RoundWatchdog {
 public:
  RoundWatchdog() : thread_([this] { Watch(); }) {}
  ~RoundWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void Begin(const char* what) {
    std::lock_guard<std::mutex> lock(mutex_);
    what_ = what;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(kRoundLimitSeconds);
    changed_.notify_all();
  }
  void End() {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_.reset();
    changed_.notify_all();
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (!deadline_.has_value()) {
        changed_.wait(lock);
        continue;
      }
      const auto deadline = *deadline_;
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && deadline_ == deadline) {
        std::fprintf(stderr, "service_answer_fuzzer: %s did not end within %d s: a call hangs\n",
                     what_, kRoundLimitSeconds);
        std::abort();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  const char* what_ = "";
  bool stop_ = false;
  std::thread thread_;
};

class Environment {
 public:
  Environment() {
    norvane::GetLogging().SetLevel(norvane::kLogCritical);
    norvane::testing::VolumeRecord volume;
    volume.uuid = kUuid;
    volume.name = "vol";
    volume.tenant_id = "tenant";
    norvane::testing::TestClusterOptions options;
    options.volumes = {volume};
    options.record_calls = false;
    cluster_ = std::make_unique<norvane::testing::TestCluster>(options);
    cluster_->Start();
    options_.uuid_ = "client-uuid-fuzz";
    options_.http_bind_address_ = "127.0.0.1";
    options_.no_timesync_ = true;
    options_.no_statuspage_server_ = true;
    norvane::OperationContext::Set(&context_);
    norvane::ClientParts parts;
    parts.volume_factories.make_inode_operations = norvane::VolumeInodeOperations::Factory();
    parts.volume_factories.make_file_info = norvane::FileInfoImplementation::Factory();
    parts.volume_factories.delete_file_data = norvane::MakeFileDataDeleter();
    norvane::RPCOptions rpc;
    rpc.retry_mode = norvane::kRpcRetryInteractive;
    rpc.max_attempts = 2;
    rpc.retry_delay_s = 0;
    rpc.request_timeout_s = 5;
    adapter_ = std::make_unique<LowlevelAdapter>(
        &options_, norvane::dir::NFS_PROXY, false, std::move(parts),
        [this, rpc] { return cluster_->CreateChannelFactory("fuzz", rpc); });
    adapter_->Start();
    OpenOtherFile();
  }

  // The global file id of the file kept open for the whole run.
  const std::string& other_file() const { return other_file_; }

  // Every storage device refuses the capability of the round's first write, so that the round's
  // file renews its capability.
  void RefuseTheFirstWritesCapability() {
    for (int64_t device : cluster_->storage_device_ids()) {
      cluster_->storage_node(device).Script(
          osd::StorageService::kInterfaceId, osd::StorageService::kWriteProcId,
          Response::Error(norvane::pbrpc::CAPABILITY_INVALID, "fuzzed refusal"), 1);
    }
  }

  ServiceNode& Node(const Method& method, uint8_t device) {
    if (!method.storage) return cluster_->metadata_node(kUuid);
    const std::vector<int64_t> devices = cluster_->storage_device_ids();
    return cluster_->storage_node(devices[device % devices.size()]);
  }

  void ClearScripts() {
    cluster_->metadata_node(kUuid).ClearScripts();
    for (int64_t device : cluster_->storage_device_ids()) {
      cluster_->storage_node(device).ClearScripts();
    }
  }

  // The round of operations on file `name`; every result is allowed, none may hang or abort.
  // With `bound_ms` above 0 every operation runs as an NFS request of the gateway does: in the
  // retry mode of the options, retrying until its request bound `bound_ms` ends it; else in the
  // interactive mode.
  void Round(const std::string& name, size_t size, int64_t bound_ms = 0) {
    watchdog_.Begin(bound_ms > 0 ? "a round of bounded requests" : "a round of interactive calls");
    const norvane::ScopedRpcRetryMode mode(
        bound_ms > 0 ? norvane::kRpcRetryForever : norvane::kRpcRetryInteractive, true);
    // One request bound per operation, as the module sets one per NFS request.
    struct Bounded {
      explicit Bounded(int64_t bound_ms)
          : scope(bound_ms > 0 ? norvane::GetClock()->GetSteadyCoarseTimeMs() + bound_ms
                               : norvane::kNoDeadline) {}
      norvane::ScopedRequestDeadline scope;
    };
    RunRound(name, size, [bound_ms] { return std::make_unique<Bounded>(bound_ms); });
    watchdog_.End();
  }

 private:
  template <typename Bound>
  void RunRound(const std::string& name, size_t size, const Bound& bound) {
    struct stat attributes {};
    int attribute_lifetime = 0;
    int entry_lifetime = 0;
    bool keep_cache = false;
    FileHandle* handle = nullptr;
    int created;
    {
      const auto scope = bound();
      created = adapter_->create(kUuid, kRoot, name.c_str(), 0644, O_RDWR | O_CREAT, &handle,
                                 &attributes, &attribute_lifetime, &entry_lifetime, &keep_cache);
    }
    if (created == 0 && handle != nullptr) {
      const std::string data(size, 'd');
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_len = static_cast<off_t>(size);
      {
        const auto scope = bound();
        adapter_->lock(attributes.st_ino, handle, F_SETLK, &lock, kLockOwner);
      }
      {
        const auto scope = bound();
        adapter_->write(data.data(), data.size(), 0, handle, false, false, nullptr);
      }
      {
        const auto scope = bound();
        adapter_->fsync(handle, false);
      }
      std::string read(size, '\0');
      norvane::ReadResultCollector collector(static_cast<int64_t>(size), read.data());
      norvane::ReadResultView view(&collector, 0, static_cast<int64_t>(size));
      {
        const auto scope = bound();
        adapter_->read(&view, size, 0, handle);
      }
      struct stat truncated {};
      truncated.st_size = static_cast<off_t>(size / 2);
      {
        const auto scope = bound();
        adapter_->ftruncate(kUuid, attributes.st_ino, false, &truncated, handle,
                            &attribute_lifetime);
      }
      lock.l_type = F_UNLCK;
      {
        const auto scope = bound();
        adapter_->lock(attributes.st_ino, handle, F_SETLK, &lock, kLockOwner);
      }
      const auto scope = bound();
      adapter_->release(&handle);
    }
    int timeout = 0;
    struct stat found {};
    {
      const auto scope = bound();
      adapter_->getattr(kUuid, kRoot, &found, &timeout, nullptr);
    }
    std::string volume_out;
    {
      const auto scope = bound();
      adapter_->lookup(kUuid, kRoot, name.c_str(), &found, &volume_out, &attribute_lifetime,
                       &entry_lifetime);
    }
    norvane::CachedDirectoryEntries* listing = nullptr;
    const auto listing_scope = bound();
    if (adapter_->opendir(kUuid, kRoot, &listing) == 0) {
      bool eof = false;
      adapter_->readdir(
          kUuid, kRoot, 0, listing,
          [](const char*, const char*, struct stat*, const norvane::pbrpc::AccessControlList*,
             int64_t, int64_t, int64_t, int64_t) { return true; },
          &eof);
      adapter_->releasedir(&listing);
    }
    const auto unlink_scope = bound();
    adapter_->unlink(kUuid, kRoot, name.c_str());
  }

  // Creates the file that stays open, with data on its devices.
  void OpenOtherFile() {
    struct stat attributes {};
    int attribute_lifetime = 0;
    int entry_lifetime = 0;
    bool keep_cache = false;
    if (adapter_->create(kUuid, kRoot, "other-open-file", 0644, O_RDWR | O_CREAT, &other_handle_,
                         &attributes, &attribute_lifetime, &entry_lifetime, &keep_cache) != 0) {
      std::fprintf(stderr, "service_answer_fuzzer: the file kept open cannot be created\n");
      std::abort();
    }
    const std::string data(4096, 'o');
    adapter_->write(data.data(), data.size(), 0, other_handle_, false, false, nullptr);
    adapter_->fsync(other_handle_, false);
    other_file_ = std::string(kUuid) + ":" + std::to_string(attributes.st_ino);
  }

  RoundWatchdog watchdog_;
  norvane::ScopedGlobalBufferPool pool_{norvane::ScopedGlobalBufferPool::kMallocAllocator};
  std::unique_ptr<norvane::testing::TestCluster> cluster_;
  norvane::FuseOptions options_;
  norvane::TestOperationContext context_;
  std::unique_ptr<LowlevelAdapter> adapter_;
  FileHandle* other_handle_ = nullptr;
  std::string other_file_;
};

Environment* environment = nullptr;

}  // namespace

// The spare nodes of the buffer pool's lock-free free lists are reached only through tagged
// pointers, which the leak checker cannot follow; the environment lives for the whole run.
extern "C" const char* __lsan_default_suppressions() { return "leak:norvane::LockFreeStack\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  environment = new Environment();
  // The fuzzer ends the process with exit() while the environment, which lives for the whole run,
  // still has its client's threads running. The process-wide pools and registries must not be
  // destroyed under them (a late completion would make a pool again and register its metrics a
  // second time), so the process ends here, with the fuzzer's status, before those destructors
  // run. First rounds make the pools that the rounds use, so that they exist before this: one
  // with the services' own answers, one with an error, a redirect and a broken frame each (their
  // paths reach pools of their own), and the default pool, on which the dump of the host's sockets
  // that a broken frame asks for runs at the endpoint monitor's next pass.
  norvane::GetDefaultThreadPool();
  environment->Round("warm-up", 4096);
  const Method getattr{false, norvane::pbrpc::PosixFileService::kInterfaceId,
                       norvane::pbrpc::PosixFileService::kGetAttrProcId};
  // Interim answers reach no pool of their own; left out here, a call that mishandles them is
  // found by an input, with the input kept.
  for (uint8_t kind = 2; kind <= 4; ++kind) {
    Shape shape;
    shape.kind = kind;
    shape.fault = 6;  // a call id no request used
    environment->Node(getattr, 0)
        .ScriptRewrite(
            getattr.interface_id, getattr.proc_id,
            [shape](const RecordedRequest& request, Response* answer) {
              if (!answer->error.has_value()) ApplyShape(shape, request, answer);
            },
            1);
    environment->Round("warm-up", 4096, kind % 2 == 1 ? kLongestBoundMs : 0);
    environment->ClearScripts();
  }
  on_exit(
      [](int status, void*) {
        std::fflush(nullptr);
        std::_Exit(status);
      },
      nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  static const std::vector<Method> methods = Methods();
  FuzzedDataProvider provider(input, size);
  const Method& method = methods[provider.ConsumeIntegralInRange<size_t>(0, methods.size() - 1)];
  const uint8_t device = provider.ConsumeIntegral<uint8_t>();
  const int times = provider.ConsumeIntegralInRange<int>(1, 4);
  const size_t file_size = provider.ConsumeIntegralInRange<size_t>(0, 3 * 4096 + 17);
  const int64_t bound_ms = provider.ConsumeBool() ? provider.ConsumeIntegralInRange<int64_t>(
                                                        kShortestBoundMs, kLongestBoundMs)
                                                  : 0;
  Shape shape;
  shape.kind = provider.ConsumeIntegral<uint8_t>();
  shape.interim_count = provider.ConsumeIntegralInRange<uint8_t>(1, 3);
  shape.spacing_ms = provider.ConsumeIntegralInRange<int64_t>(0, kLongestSpacingMs);
  // An answer that never ends is a hang only where no request bound ends the wait.
  shape.interim_only = provider.ConsumeBool() && bound_ms > 0;
  shape.error_type = provider.ConsumeIntegral<uint8_t>();
  shape.posix_errno = provider.ConsumeIntegral<uint8_t>();
  shape.redirect = provider.ConsumeIntegral<uint8_t>();
  shape.fault = provider.ConsumeIntegral<uint8_t>();
  const bool renewal = IsRenewal(method);
  // A renewal's answer is rewritten by its own shapes; the other answers may say what no service
  // should.
  uint8_t wrong_answer = 0;
  uint8_t wrong_value = 0;
  if (renewal) {
    shape.renewal = provider.ConsumeIntegral<uint8_t>();
  } else {
    wrong_answer = provider.ConsumeIntegral<uint8_t>();
    wrong_value = provider.ConsumeIntegral<uint8_t>();
  }
  std::vector<Edit> edits;
  while (provider.remaining_bytes() > 0 && edits.size() < kMaxEdits) {
    Edit edit;
    edit.kind = provider.ConsumeIntegral<uint8_t>();
    edit.offset = provider.ConsumeIntegral<uint32_t>();
    edit.bytes = provider.ConsumeRandomLengthString(64);
    edits.push_back(std::move(edit));
  }
  const std::string other_file = environment->other_file();
  environment->Node(method, device)
      .ScriptRewrite(
          method.interface_id, method.proc_id,
          [edits, shape, renewal, other_file, wrong_answer, wrong_value, method](
              const RecordedRequest& request, Response* answer) {
            if (answer->error.has_value()) return;
            if (renewal) RewriteRenewal(shape.renewal, other_file, answer);
            ApplyWrongAnswer(wrong_answer, wrong_value, method, request, answer);
            Apply(edits, answer);
            ApplyShape(shape, request, answer);
          },
          times);
  if (renewal) environment->RefuseTheFirstWritesCapability();
  environment->Round("fuzzed", file_size, bound_ms);
  environment->ClearScripts();
  return 0;
}
