/*
 * Runs the client behind a high-level mount and gives its operations a common frame. Starting
 * builds three layers in order: the RPC stack, the client on top of it, and a resolver that maps
 * paths to volumes through the client. Stopping shuts the client down before the RPC stack, while
 * the resolver keeps its client reference until destruction. Operations are counted and have their
 * exceptions converted to error numbers by RunOperation, and they reach a volume by path through
 * Resolve or by volume and file id through RequireVolumeById.
 */
#include "client/posix/highlevel_adapter.h"

#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "client/base/exceptions.h"
#include "client/base/scope_guard.h"
#include "client/base/string.h"
#include "client/log/logging.h"
#include "client/posix/acl_xattr_support.h"
#include "client/posix/fuse_options.h"
#include "client/posix/posix_helper.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/time/time_sync.h"
#include "client/volume/cached_directory_entries_chunk.h"
#include "client/volume/client_implementation.h"
#include "client/volume/effective_volume_access_factory.h"
#include "client/volume/inode_operations.h"
#include "client/volume/users/credentials_cache.h"
#include "client/volume/volume_helpers.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "registry/DIRTYPES.pb.h"

namespace norvane {

namespace {

constexpr char kNoClient[] =
    "client_ has failed: Client not yet initialized, effective tenant is unknown.";

}  // namespace

// Builds no RPC stack or client yet; `parts` and the stack factory are kept for Start(). The mount
// point's parent and the multi-volume mode are derived once, so `mount_point_` and `volume_` must
// be final by now; an empty `volume_` selects multi-volume mode. `options` is held as a plain
// pointer and read by later calls, so it must outlive the adapter.
HighlevelAdapter::HighlevelAdapter(FuseOptions* options, int32_t service_type, ClientParts parts,
                                   RpcStackFactory make_rpc_stack)
    : options_(options),
      credentials_cache_(CreateCredentialsCache(options->cache_mappings_)),
      mount_point_parent_(GetDirname(options->mount_point_)),
      multi_volume_(options->volume_.empty()),
      service_type_(service_type),
      parts_(std::make_unique<ClientParts>(std::move(parts))),
      make_rpc_stack_(std::move(make_rpc_stack)),
      acl_write_locks_(std::make_unique<AclWriteLocks>()) {}

// Calls neither Shutdown() on the client nor Stop() on the RPC stack; that is the job of Stop().
// Resetting a pointer that is already empty does nothing, so an adapter that was never started
// passes through here too.
HighlevelAdapter::~HighlevelAdapter() {
  // The resolver's client reference goes first, so that the client (when this releases its last
  // reference) is destroyed before the RPC stack it was built on.
  volume_factory_.reset();
  mount_point_parent_.clear();
  client_.reset();
  rpc_channel_factory_.reset();
}

// ---- Lifecycle.

void HighlevelAdapter::Start(bool list_root) {
  CountOperationStart(&highlevel_ops_in_flight, &highlevel_ops_total, kOpStart);
  // The guard lowers the in-flight count on every way out, including an exception from the start
  // itself.
  ScopeGuard done([] { DecrementOpsInFlight(&highlevel_ops_in_flight, kOpStart); });
  Start();
  // A multi-volume mount has no single volume whose root could be probed, so the start ends here.
  if (multi_volume_) return;
  try {
    EffectiveVolumeAccess access = volume_factory_->Create("/", false, true);
    CHECK(access.inode_operations) << "effective_volume_access.inode_operations";
    // The listing itself is discarded, but an exception from it is handled like one from the
    // attribute call below.
    if (list_root) {
      std::unique_ptr<CachedDirectoryEntriesChunk> chunk;
      access.inode_operations->ReadDir(access.snapshot_version, access.file_or_directory_id,
                                       false, true, !options_->AreAclsEnabled(), false, "", 0,
                                       &chunk, nullptr);
    }
    pbrpc::Stat stat;
    int attribute_validity = 0;
    int entry_validity = 0;
    access.inode_operations->GetAttr(access.snapshot_version, access.file_or_directory_id, &stat,
                                     &attribute_validity, &entry_validity);
  } catch (const PosixErrorException& e) {
    // ENOENT from the probe does not yet fail the start: the volume is then opened by its
    // configured name, and only an exception from that call gets out. Any other error number
    // aborts the start at once.
    if (e.GetErrno() != ENOENT) throw;
    // The client opens volumes by name or UUID here (its EnsureVolumeOpen takes UUIDs only).
    GetInodeOperationsForVolume(options_->volume_);
  }
}

void HighlevelAdapter::Start() {
  // The stack has to exist and be started before the client is built, because the client receives
  // only a raw pointer to it.
  rpc_channel_factory_ =
      CreateAdapterRpcStack(make_rpc_stack_, "highlevel_adapter", *options_, service_type_);
  rpc_channel_factory_->Start();
  client_.reset();
  // The parts are moved into the client, so they supply a single start.
  client_ = std::make_shared<ClientImplementation>(rpc_channel_factory_.get(), options_,
                                                   service_type_, std::move(*parts_));
  // The resolver shares ownership of the client, which is why replacing or releasing `client_`
  // alone does not let go of it.
  volume_factory_ = std::make_unique<EffectiveVolumeAccessFactory>(client_, multi_volume_,
                                                                   HierarchicalVolumes());
  client_->Start();
  start_time_ms_ = TimeSync::GetInstance()->GetGlobalTimeMillis();
  // Resolving "/" yields the configured path inside the volume: with `path_in_volume_` set to
  // "/vol/dir" the result is "/vol/dir", without one it is "/".
  const std::string effective_path = MakeAbsolutePath("/");
  if (!multi_volume_) {
    CHECK(volume_factory_->Create("/" + options_->volume_, false, true).inode_operations)
        << "volume_factory_->Create(\"/\" + options_->volume_name, false, true ) "
           ".inode_operations";
  } else if (!IsVolumeRootPath(effective_path, HierarchicalVolumes())) {
    // In multi-volume mode a volume is opened at start only when the configured path leads below
    // the volume root, so a path that cannot be resolved shows up here and not at the first
    // operation.
    CHECK(volume_factory_->Create(effective_path, false, true).inode_operations)
        << "volume_factory_->Create(effective_path, false, true ) .inode_operations";
  }
}

void HighlevelAdapter::Stop() {
  CountOperationStart(&highlevel_ops_in_flight, &highlevel_ops_total, kOpStop);
  ScopeGuard done([] { DecrementOpsInFlight(&highlevel_ops_in_flight, kOpStop); });
  // The null checks let Stop() run without a preceding start, or a second time.
  if (client_ != nullptr) {
    // The client goes first because it was built on the RPC stack and holds a raw pointer to it.
    client_->Shutdown();
    client_.reset();
  }
  // The resolver stays with its reference to the shut-down client until the adapter goes.
  if (rpc_channel_factory_ != nullptr) {
    rpc_channel_factory_->Stop();
    rpc_channel_factory_.reset();
  }
}

void HighlevelAdapter::SetClient(std::shared_ptr<ClientImplementation> client) {
  client_ = std::move(client);
  // The old resolver holds its own reference to the previous client and would go on using it, so
  // it is always dropped. With a null client none is built, and Resolve then fails its CHECK.
  volume_factory_.reset();
  if (client_ != nullptr) {
    volume_factory_ = std::make_unique<EffectiveVolumeAccessFactory>(client_, multi_volume_,
                                                                     HierarchicalVolumes());
  }
}

// ---- Accessors.

ClientImplementation* HighlevelAdapter::RequireClient(const char* what) {
  // `what` appears only in the log line; the exception text is fixed. The returned pointer carries
  // no ownership, so it must not be used after Stop() or SetClient() has released the client.
  if (client_ == nullptr) {
    LOG(ERROR) << "Throwing as " << what << " has failed: Client not yet initialized, effective "
               << "tenant is unknown.";
    throw NorvaneException(kNoClient);
  }
  return client_.get();
}

int HighlevelAdapter::RegisterService() {
  // The result is a flag, 1 for registered and 0 for not, and a missing client is reported by
  // exception.
  return RequireClient("client_")->RegisterService(nullptr, 0) ? 1 : 0;
}

std::string HighlevelAdapter::GetClientUuid() { return RequireClient("client_")->client_uuid(); }

std::shared_ptr<InodeOperations> HighlevelAdapter::GetInodeOperationsForVolume(
    const std::string& volume) {
  // The tenant and the opened flag are outputs the call demands but nobody here needs. The result
  // can be null, which RequireVolumeById checks for.
  std::string tenant;
  bool opened = false;
  return RequireClient("client_")->GetInodeOperations(volume, false, true, 0, &tenant, &opened);
}

std::string HighlevelAdapter::GetEffectiveTenant() {
  return RequireClient("client_")->tenant_domain();
}

void HighlevelAdapter::RegisterStatusServerAsChild(StatusServer* parent, const std::string& path,
                                                   const std::string& title) {
  // Unlike the accessors above, this treats a missing client as a broken precondition and not as
  // an exception to convert.
  CHECK(client_ != nullptr) << "client_ != nullptr";
  client_->RegisterStatusServerAsChild(parent, path, title);
}

// Meant for use inside a catch block, since it works on the exception being handled.
int HighlevelAdapter::ConvertCurrentException() { return ConvertCurrentExceptionToErrno(); }

int HighlevelAdapter::resolve_volume_name(const std::string& tenant, const std::string& volume,
                                          std::string* out) {
  // The client check sits inside the try, so a call before the start also returns an error number
  // instead of throwing. `*out` is assigned only after the lookup succeeds and keeps its old value
  // on failure.
  try {
    *out = RequireClient("client_")->ResolveVolumeName(tenant, volume);
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

int HighlevelAdapter::resolve_volume_uuid(const std::string& tenant, const std::string& volume,
                                          std::string* out) {
  try {
    *out = RequireClient("client_")->ResolveVolumeUuid(tenant, volume);
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

// Needs no tenant argument, as the UUID alone identifies the volume; failures are reported as in
// the two lookups above.
int HighlevelAdapter::resolve_volume_tenant(const std::string& volume_uuid, std::string* out) {
  try {
    *out = RequireClient("client_")->GetVolumeTenant(volume_uuid);
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

// ---- Paths and the frame.

std::string HighlevelAdapter::MakeAbsolutePath(const std::string& path) const {
  const std::string input = options_->path_in_volume_.empty() ? path
                                                              : options_->path_in_volume_ + path;
  // Normalizes by text alone, without looking at the file system: "/a/./b/../c" becomes "/a/c". A
  // ".." with nothing left to remove, as in "/..", is refused with EINVAL.
  std::vector<std::string> stack;
  for (const std::string& component : SplitString(input, "/", true)) {
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (stack.empty()) throw PosixErrorException("Invalid path " + input, EINVAL);
      stack.pop_back();
      continue;
    }
    stack.push_back(component);
  }
  std::string result;
  for (const std::string& component : stack) result += "/" + component;
  // The result starts with a slash and has none at the end, except for the root, which an empty
  // stack stands for.
  return result.empty() ? "/" : result;
}

bool HighlevelAdapter::HierarchicalVolumes() const {
  // The resolver walks tenant directories only where the multi-volume root has them: the option
  // alone must not send paths into a namespace that does not exist.
  return options_->multi_tenant_ && ClientImplementation::AreHierarchicalVolumesEnabled();
}

// False for every path of a single-volume mount, whose root is already inside the volume.
bool HighlevelAdapter::IsVolumeRoot(const std::string& effective_path) const {
  return multi_volume_ && IsVolumeRootPath(effective_path, HierarchicalVolumes());
}

int64_t HighlevelAdapter::RunOperation(PosixOperationKey key,
                                       const std::function<int64_t()>& body) {
  CountOperationStart(&highlevel_ops_in_flight, &highlevel_ops_total, key);
  ScopeGuard done([key] { DecrementOpsInFlight(&highlevel_ops_in_flight, key); });
  // The conversion happens inside the guard's scope, so the operation counts as in flight until
  // its result is final.
  return ConvertFailures(body);
}

int64_t HighlevelAdapter::ConvertFailures(const std::function<int64_t()>& body) {
  try {
    // The body's own value passes through unchanged; whatever it throws is turned into the return
    // value, so no exception leaves this frame.
    return body();
  } catch (...) {
    return ConvertCurrentExceptionToErrno();
  }
}

// With `require_operations` false the access may come back with null `inode_operations`, which the
// caller must check before use.
EffectiveVolumeAccess HighlevelAdapter::Resolve(const std::string& path,
                                                bool allow_multi_volume_root,
                                                bool force_volume_open,
                                                bool require_operations) {
  CHECK(volume_factory_ != nullptr) << "volume_factory_: the adapter is not started";
  EffectiveVolumeAccess access =
      volume_factory_->Create(path, allow_multi_volume_root, force_volume_open);
  if (require_operations && access.inode_operations == nullptr) {
    // Without force_volume_open a volume that is not open comes back without operations: the
    // caller named only a volume, which this operation cannot work on.
    throw PosixErrorException("No metadata operations for " + path, EIO);
  }
  return access;
}

std::shared_ptr<InodeOperations> HighlevelAdapter::RequireVolumeById(const std::string& volume,
                                                                     file_id_t file_id) {
  // File id 0 is rejected before the volume is looked up, so a bad id does not cause a volume to
  // be opened.
  if (file_id == file_id_t(0)) {
    throw PosixErrorException("Invalid file id 0 in volume " + volume, EINVAL);
  }
  std::shared_ptr<InodeOperations> operations = GetInodeOperationsForVolume(volume);
  // A null result means the volume has no operations for this adapter's service type; it becomes
  // ENOENT, so callers can use the returned pointer without a check.
  if (operations == nullptr) {
    throw PosixErrorException("No such volume " + volume + " (interface disabled for service type " +
                                  dir::ServiceOrDeviceType_Name(
                                      static_cast<dir::ServiceOrDeviceType>(service_type_)) +
                                  ")",
                              ENOENT);
  }
  return operations;
}

}  // namespace norvane
