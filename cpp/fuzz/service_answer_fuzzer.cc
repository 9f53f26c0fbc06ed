// Rewrites the answers of the metadata and storage service doubles to the calls of the low-level
// adapter the module calls, one method at a time, while a fixed round of file operations runs
// through the adapter and the file layer: create, write, sync, read, list, attributes, truncate,
// release and remove. Whatever the services answer, every operation must return (an error is
// fine), the process must not abort, and no sanitizer may complain.
//
// Input: which service and method is rewritten and for how many answers, then the edits of each
// rewritten answer's message and data (bytes overwritten, cut, appended, or the whole message
// replaced). The RPC options retry interactively without delay, so that hostile answers cost few
// attempts.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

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
#include "client/threads/rpc_mode.h"
#include "client/volume/client_implementation.h"
#include "client/volume/file_handle.h"
#include "data/STORAGESERVICE.client.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "metadata/MRCLOWLEVEL.client.h"
#include "registry/DIRTYPES.pb.h"
#include "testing/doubles/test_cluster.h"

namespace {

using norvane::FileHandle;
using norvane::LowlevelAdapter;
using norvane::testing::RecordedRequest;
using norvane::testing::Response;
using norvane::testing::ServiceNode;

constexpr char kUuid[] = "3a0e0d0c-0b0a-0908-0706-050403020110";
constexpr uint64_t kRoot = 1;
constexpr size_t kMaxEdits = 64;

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
  };
}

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
  void Round(const std::string& name, size_t size) {
    const norvane::ScopedRpcRetryMode interactive(norvane::kRpcRetryInteractive, true);
    struct stat attributes {};
    int attribute_lifetime = 0;
    int entry_lifetime = 0;
    bool keep_cache = false;
    FileHandle* handle = nullptr;
    if (adapter_->create(kUuid, kRoot, name.c_str(), 0644, O_RDWR | O_CREAT, &handle, &attributes,
                         &attribute_lifetime, &entry_lifetime, &keep_cache) == 0 &&
        handle != nullptr) {
      const std::string data(size, 'd');
      adapter_->write(data.data(), data.size(), 0, handle, false, false, nullptr);
      adapter_->fsync(handle, false);
      std::string read(size, '\0');
      norvane::ReadResultCollector collector(static_cast<int64_t>(size), read.data());
      norvane::ReadResultView view(&collector, 0, static_cast<int64_t>(size));
      adapter_->read(&view, size, 0, handle);
      struct stat truncated {};
      truncated.st_size = static_cast<off_t>(size / 2);
      adapter_->ftruncate(kUuid, attributes.st_ino, false, &truncated, handle,
                          &attribute_lifetime);
      adapter_->release(&handle);
    }
    int timeout = 0;
    struct stat found {};
    adapter_->getattr(kUuid, kRoot, &found, &timeout, nullptr);
    std::string volume_out;
    adapter_->lookup(kUuid, kRoot, name.c_str(), &found, &volume_out, &attribute_lifetime,
                     &entry_lifetime);
    norvane::CachedDirectoryEntries* listing = nullptr;
    if (adapter_->opendir(kUuid, kRoot, &listing) == 0) {
      bool eof = false;
      adapter_->readdir(
          kUuid, kRoot, 0, listing,
          [](const char*, const char*, struct stat*, int64_t, int64_t, int64_t, int64_t) {
            return true;
          },
          &eof);
      adapter_->releasedir(&listing);
    }
    adapter_->unlink(kUuid, kRoot, name.c_str());
  }

 private:
  norvane::ScopedGlobalBufferPool pool_{norvane::ScopedGlobalBufferPool::kMallocAllocator};
  std::unique_ptr<norvane::testing::TestCluster> cluster_;
  norvane::FuseOptions options_;
  norvane::TestOperationContext context_;
  std::unique_ptr<LowlevelAdapter> adapter_;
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
  // run. A first round makes the pools that the rounds use, so that they exist before this.
  environment->Round("warm-up", 4096);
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
  std::vector<Edit> edits;
  while (provider.remaining_bytes() > 0 && edits.size() < kMaxEdits) {
    Edit edit;
    edit.kind = provider.ConsumeIntegral<uint8_t>();
    edit.offset = provider.ConsumeIntegral<uint32_t>();
    edit.bytes = provider.ConsumeRandomLengthString(64);
    edits.push_back(std::move(edit));
  }
  environment->Node(method, device)
      .ScriptRewrite(
          method.interface_id, method.proc_id,
          [edits](const RecordedRequest&, Response* answer) {
            if (!answer->error.has_value()) Apply(edits, answer);
          },
          times);
  environment->Round("fuzzed", file_size);
  environment->ClearScripts();
  return 0;
}
