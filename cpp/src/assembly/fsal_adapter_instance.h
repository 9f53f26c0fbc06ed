// The one client-library instance of the NFS-Ganesha process: the POSIX low-level adapter with
// its options, buffer pool and logging set-up, built by the first export, joined by later exports
// that name exactly the same registry targets, and torn down by the last export's release. It
// sets the process-wide parts the client needs (logging, the buffer pool, the crash handler, the
// object cache's size) and ends the process-wide threads with the last release. The module's
// export calls create and release it; it knows nothing of the host.
//
// Thread safety: creation, joining and release are serialised by one process-wide mutex. The
// bridge reads the published instance and its adapter without the mutex: an instance is
// published only once it is complete, and torn down only by the last release, after which no
// bridge call may still run.

#ifndef NORVANE_ASSEMBLY_FSAL_ADAPTER_INSTANCE_H_
#define NORVANE_ASSEMBLY_FSAL_ADAPTER_INSTANCE_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace norvane {

class FuseOptions;
class Gate;
class LowlevelAdapter;
class ScopedRdmaBufferPool;

namespace pbrpc {
class IoPolicy;
}  // namespace pbrpc

// The crash handler of the process (process/crash/client/client_crash_handler.h).
class ClientCrashHandler;

struct FsalAdapterInstance {
  FsalAdapterInstance();
  ~FsalAdapterInstance();
  FsalAdapterInstance(const FsalAdapterInstance&) = delete;
  FsalAdapterInstance& operator=(const FsalAdapterInstance&) = delete;

  std::unique_ptr<LowlevelAdapter> adapter;
  // The options of the export that built the instance; later exports compare their registry
  // targets with these.
  std::unique_ptr<FuseOptions> options;
  // Made with the instance; goes last, after the adapter.
  std::unique_ptr<ClientCrashHandler> crash_handler;
  std::atomic<int32_t> reference_count{0};
  // direct_io ENABLE_ALWAYS when the first export configured HA; else null.
  std::unique_ptr<pbrpc::IoPolicy> io_policy_override;
  std::unique_ptr<ScopedRdmaBufferPool> buffer_pool;
};

// The published instance, or null. Read without a lock by the bridge.
FsalAdapterInstance* GetFsalAdapterInstance();

// Joins the instance (same registry targets, in the same order) or builds it from `options`,
// then looks the export path (the options' mount point) up. 0 with one more reference, or the
// negated errno of the lookup without one (an export whose directory does not resolve fails). Throws NorvaneException "Invalid Argument" for
// other registry targets or a cache size below 80 MiB, and what the start of the client throws;
// a throw leaves no instance behind that was not there before, and the count unchanged.
int create_adapter_instance(std::unique_ptr<FuseOptions> options, const char* ha_virtual_ip,
                            bool multi_tenant, bool ha_configured);

// Parses `arguments` (an argument vector whose first element is the program name; each element
// is one argument, blanks and all) into client options, then creates or joins the instance as
// create_adapter_instance does. Throws NorvaneException for options that do not parse, and what
// create_adapter_instance throws.
int CreateAdapterInstanceFromArguments(const std::vector<std::string>& arguments,
                                       const char* ha_virtual_ip, bool multi_tenant,
                                       bool ha_configured);

// The removal of an export begins, by the calling thread's deadline (the removal's): when the host
// stops (`host_stops`) or the export holds the instance's last reference, the client's stop
// begins (LowlevelAdapter::BeginStop, in the instance's turn): every call of the client ends by
// that deadline (rpc::SetStopDeadlineMs) until the instance is released, or until an export joins
// it again (create_adapter_instance lifts the stop), and the open files are settled. Throws
// RequestDeadlineExceededException when the turn of the instance (another export's creation)
// outlasts the deadline, and what the settle throws.
void begin_adapter_stop(bool host_stops);

// Drops one reference; the last one stops and destroys the instance, and its stop (the write-back
// of the open files' data, their unlocks and closes) waits on the cluster at most `wait_ms`: what
// cannot be done by then is given up, as the export's removal must end.
void release_adapter_instance(uint32_t wait_ms);

// The one process-wide turn of the instance and its count, held alone (a Gate: the creation and
// the release wait for the cluster inside it); it also guards the virtual-IP manager and its
// count.
Gate& GetFsalAdapterTurn();

}  // namespace norvane

#endif  // NORVANE_ASSEMBLY_FSAL_ADAPTER_INSTANCE_H_
