#include "assembly/fsal_adapter_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "assembly/process_operation_context.h"
#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/process.h"
#include "client/base/string.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/cache/cached_object.h"
#include "client/cache/object_cache_allocator.h"
#include "client/cache/object_cache_io.h"
#include "client/ec/rows/ec_executors.h"
#include "client/ec/segment/coded_segment.h"
#include "client/file/file_data_deletion.h"
#include "client/file/open_file_record.h"
#include "client/file/plain_file.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/log/logging.h"
#include "client/monitoring/system_metrics.h"
#include "client/net/socket/net.h"
#include "client/posix/fuse_options.h"
#include "client/posix/lowlevel_adapter.h"
#include "client/rpc/channel/retry_context.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/rdma/verbs/rdma_config.h"
#include "client/rpc/rdma/verbs/scoped_rdma_buffer_pool.h"
#include "client/segment/base_segment.h"
#include "client/status/log_buffer.h"
#include "client/sync/gate.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/thread_pool_executor.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/volume/client_implementation.h"
#include "client/volume/prefetch/filename_prefetch_engine_impl.h"
#include "client/volume/prefetch/window_sequence_detector.h"
#include "client/volume/volume_handle.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "process/crash/client/client_crash_handler.h"
#include "registry/DIRTYPES.pb.h"

namespace norvane {
namespace {

// The smallest object cache the gateway runs with.
constexpr int64_t kMinimumObjectCacheSize = 83886080;
// The port under which the gateway registers as an NFS service.
constexpr int32_t kNfsPort = 2049;
// Keeps the gateway away from the kernel's out-of-memory killer.
constexpr int32_t kOomScoreAdjustment = -700;

// Held alone by the creation and the release of the instance, which wait for the cluster inside
// it, and by the changes of the virtual-IP manager.
Gate fsal_adapter_turn;
std::atomic<FsalAdapterInstance*> instance{nullptr};

std::string AdapterTurnText() { return "the creation or release of the NFS adapter"; }

std::string JoinTargets(const std::vector<std::string>& targets) {
  std::string joined;
  for (const std::string& target : targets) {
    if (!joined.empty()) joined += ",";
    joined += target;
  }
  return joined;
}

// Ends the threads of the process-wide pools that the client library started, so that without an
// instance the module leaves no thread in the host (and none runs its code once it is unloaded);
// the next instance starts them again. The write-backs go first, as they call out; the default
// pool last, as the others hand work to it.
void EndProcessWideThreads() {
  ShutdownDeferredWritebackPool();
  // The closes of records wait for the closes of their I/O objects.
  ShutdownRecordClosePool();
  ShutdownFileClosePool();
  // The pools of the data path, callers before the pools they hand work to.
  ShutdownSegmentsExecutors();
  ShutdownEcStripesExecutor();
  ShutdownEcRowExecutors();
  ShutdownStripesExecutor();
  ObjectCacheIO::ShutdownPrefetchExecutor();
  ShutdownAsyncWritesPool();
  ShutdownPagecachePool();
  rpc::ShutdownDelayedCallPool();
  ShutdownAsyncRpcCallbackPool();
  ShutdownDefaultTimer();
  ShutdownDefaultThreadPool();
}

// The instance of the first export, complete and started; throws, destroying what it built.
std::unique_ptr<FsalAdapterInstance> BuildInstance(std::unique_ptr<FuseOptions> options,
                                                   const std::string& export_path,
                                                   const char* ha_virtual_ip, bool multi_tenant,
                                                   bool ha_configured) {
  auto built = std::make_unique<FsalAdapterInstance>();
  built->options = std::move(options);
  FuseOptions* opts = built->options.get();
  // The instance serves every volume of the registry: the export's own volume and path are
  // found again by the export's path lookup.
  opts->volume_.clear();
  opts->path_in_volume_.clear();
  if (ha_configured) {
    built->io_policy_override = std::make_unique<pbrpc::IoPolicy>();
    built->io_policy_override->set_direct_io(pbrpc::ENABLE_ALWAYS);
  }

  GetLogging().SetLevelFromString(opts->log_level_, kLogWarning);
  GetLogging().InitIfNeeded(false, opts->log_file_path_, export_path, "NA", "nfs");

  if (!ScopedGlobalBufferPool::IsActive()) {
    built->buffer_pool = std::make_unique<ScopedRdmaBufferPool>(CreateRdmaConfigFromOptions());
  }
  // The crash handler lives as long as the instance: made here, deleted at the last release.
  built->crash_handler = MakeClientCrashHandler(opts->minidump_path_);
  static bool log_hook_installed = false;
  if (!log_hook_installed) {
    GetLogging().SetLogHook(util::GetLogBuffer());
    log_hook_installed = true;
  }
  if (!opts->hostname_.empty()) SetLocalHostnameOverride(opts->hostname_);
  const OomScoreAdjResult oom = SetOomScoreAdj(kOomScoreAdjustment);
  if (!oom.ok) {
    LOG(WARNING) << "Could not set the out-of-memory score adjustment: "
                 << oom.error.value_or("unknown error");
  }

  const int64_t cache_size = ParseSize(opts->cache_size_);
  if (cache_size < kMinimumObjectCacheSize) {
    LOG(ERROR) << "Object cache size is lower than " << kMinimumObjectCacheSize;
    throw NorvaneException("Invalid Argument");
  }
  ObjectCacheAllocator::GetInstance()->SetTotalCacheSize(cache_size);

  opts->canonical_mount_point_ = "NFS Proxy";
  opts->mount_point_.clear();
  opts->user_xattr_ = true;
  opts->LogBanner();
  LOG(INFO) << "Starting Norvane NFS Proxy" << (multi_tenant ? " in multi-tenant mode" : "")
            << " for " << JoinTargets(opts->registry_addresses_);

  ClientParts parts;
  parts.crash_handler = built->crash_handler.get();
  parts.volume_factories.make_inode_operations = VolumeInodeOperations::Factory();
  parts.volume_factories.make_file_info = FileInfoImplementation::Factory();
  // Volumes whose configuration names file-name sequences pre-open the next files.
  parts.volume_factories.make_prefetch_engine =
      MakeFilenamePrefetchEngineFactory(MakeWindowSequenceDetectorFactory());
  // The data of removed files is deleted from the storage services.
  parts.volume_factories.delete_file_data = MakeFileDataDeleter();
  built->adapter = std::make_unique<LowlevelAdapter>(
      opts, dir::NFS_PROXY, multi_tenant, std::move(parts));
  LowlevelAdapter* adapter = built->adapter.get();
  try {
    WithProcessContext(adapter, [&] {
      adapter->Start();
      adapter->RegisterService(ha_virtual_ip, kNfsPort);
      return 0;
    });
  } catch (...) {
    // A client that started halfway is shut down before it goes.
    try {
      WithProcessContext(adapter, [&] {
        adapter->Stop();
        return 0;
      });
    } catch (const std::exception& e) {
      LOG(ERROR) << "Stopping the NFS adapter after a failed start failed: " << e.what();
    }
    throw;
  }
  built->reference_count = 1;
  return built;
}

// Drops one reference; the last one unpublishes, stops and destroys the instance, its stop
// waiting on the cluster until `deadline_ms` (kNoDeadline: as long as it takes).
// REQUIRES: an instance exists.
void ReleaseReferenceUnmutexed(int64_t deadline_ms) REQUIRES(fsal_adapter_turn) {
  FsalAdapterInstance* current = instance.load(std::memory_order_acquire);
  if (--current->reference_count > 0) return;
  instance.store(nullptr, std::memory_order_release);
  // Every call of the stopping client ends by the deadline, also those no request waits for.
  rpc::SetStopDeadlineMs(deadline_ms);
  try {
    const ScopedRequestDeadline deadline(deadline_ms);
    WithProcessContext(current->adapter.get(), [&] {
      current->adapter->Stop();
      return 0;
    });
  } catch (const std::exception& e) {
    LOG(ERROR) << "Stopping the NFS adapter failed: " << e.what();
  }
  delete current;
  // The next first export starts it again.
  StopSystemMetricsUpdater();
  EndProcessWideThreads();
  rpc::SetStopDeadlineMs(kNoDeadline);
}

}  // namespace

FsalAdapterInstance::FsalAdapterInstance() = default;

FsalAdapterInstance::~FsalAdapterInstance() {
  // The adapter uses the options and the buffer pool: it goes first.
  adapter.reset();
  options.reset();
  buffer_pool.reset();
  io_policy_override.reset();
  crash_handler.reset();
}

FsalAdapterInstance* GetFsalAdapterInstance() { return instance.load(std::memory_order_acquire); }

int create_adapter_instance(std::unique_ptr<FuseOptions> options, const char* ha_virtual_ip,
                            bool multi_tenant, bool ha_configured) {
  // The host creates exports on its start-up thread: a registry that is down or answers what no
  // registry sends fails the export after a few attempts instead of holding the host for ever,
  // whatever retry mode the options set for the data path.
  const ScopedRpcRetryMode bounded(kRpcRetryInteractive, /*force=*/true);
  const GateScope turn(&fsal_adapter_turn, kNoDeadline, AdapterTurnText);
  const std::string export_path = options->mount_point_;
  FsalAdapterInstance* current = instance.load(std::memory_order_acquire);
  if (current != nullptr) {
    if (options->registry_addresses_ != current->options->registry_addresses_) {
      LOG(ERROR) << "Cannot create export for volume using registry "
                 << JoinTargets(options->registry_addresses_)
                 << " as the NFS Proxy is already configured to use "
                 << JoinTargets(current->options->registry_addresses_)
                 << ". Exporting volumes of different registries is not supported."
                 << " Note that the registry targets must match exactly.";
      throw NorvaneException("Invalid Argument");
    }
    // The process has one log: it was opened for the first export.
    if (options->log_file_path_ != current->options->log_file_path_) {
      LOG(WARNING) << "The log file \"" << options->log_file_path_ << "\" of export "
                   << export_path << " is ignored: the NFS Proxy logs every export to \""
                   << current->options->log_file_path_ << "\"";
    }
    ++current->reference_count;
    // The instance is wanted again: a stop that the removal of the last export began ends for
    // no call any more (the removal's own calls keep their export's bound).
    if (ClientStopDeadlineMs() != kNoDeadline) {
      LOG(INFO) << "The NFS adapter goes on for export " << export_path
                << ": its stop is called off";
      rpc::SetStopDeadlineMs(kNoDeadline);
    }
  } else {
    std::unique_ptr<FsalAdapterInstance> built;
    try {
      built = BuildInstance(std::move(options), export_path, ha_virtual_ip, multi_tenant,
                            ha_configured);
    } catch (...) {
      EndProcessWideThreads();
      throw;
    }
    current = built.release();
    instance.store(current, std::memory_order_release);
  }
  // Starts the updater unless it runs already.
  StartSystemMetricsUpdater();
  LowlevelAdapter* adapter = current->adapter.get();
  int result = -EIO;
  try {
    result = WithProcessContext(adapter, [&] {
      LOG(INFO) << "Norvane Client running";
      struct stat scratch_stat;
      std::string scratch_volume;
      return adapter->lookup_path(export_path, &scratch_stat, &scratch_volume);
    });
  } catch (...) {
    ReleaseReferenceUnmutexed(kNoDeadline);
    throw;
  }
  // An export whose directory does not resolve fails and holds no reference.
  if (result != 0) ReleaseReferenceUnmutexed(kNoDeadline);
  return result;
}

void begin_adapter_stop(bool host_stops) {
  // In the turn: an export that joins the instance (and so lifts the stop) comes either before
  // the count is read or after the stop began. The settle of the open files waits for the
  // cluster in it, by the removal's deadline; an export created meanwhile waits for it.
  const GateScope turn(&fsal_adapter_turn, CurrentRequestDeadlineMs(), AdapterTurnText);
  FsalAdapterInstance* current = instance.load(std::memory_order_acquire);
  if (current == nullptr) return;
  if (!host_stops && current->reference_count.load() != 1) return;
  LowlevelAdapter* adapter = current->adapter.get();
  WithProcessContext(adapter, [adapter] {
    adapter->BeginStop();
    return 0;
  });
}

Gate& GetFsalAdapterTurn() {
  return fsal_adapter_turn;
}

void release_adapter_instance(uint32_t wait_ms) {
  const GateScope turn(&fsal_adapter_turn, kNoDeadline, AdapterTurnText);
  if (instance.load(std::memory_order_acquire) == nullptr) {
    LOG(ERROR) << "Release of the NFS adapter without an instance";
    return;
  }
  // Never kNoDeadline: a stop with no time left gets a deadline that has passed.
  ReleaseReferenceUnmutexed(std::max<int64_t>(GetClock()->GetSteadyCoarseTimeMs() + wait_ms, 1));
}

int CreateAdapterInstanceFromArguments(const std::vector<std::string>& arguments,
                                       const char* ha_virtual_ip, bool multi_tenant,
                                       bool ha_configured) {
  // The parser scrubs pass phrases from the strings it is given: it gets copies.
  std::vector<std::string> words = arguments;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  auto options = std::make_unique<FuseOptions>();
  ParseClientOptions(options.get(), static_cast<int>(words.size()), argv.data(), false);
  return create_adapter_instance(std::move(options), ha_virtual_ip, multi_tenant, ha_configured);
}

}  // namespace norvane
