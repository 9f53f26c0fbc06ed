/*
 * Gives path-based callers access to the client: each operation fetches it through RequireClient,
 * which throws while none is installed, and forwards the call. The resolve calls turn exceptions
 * into errno values, whereas the other calls let them reach the caller. SetClient has to come
 * before any operation that needs the client.
 */
#include "posix/highlevel_adapter.h"

#include <utility>

#include "base/exceptions.h"
#include "log/logging.h"
#include "posix/fuse_options.h"
#include "posix/posix_helper.h"
#include "rpc/factory/rpc_channel_factory.h"
#include "volume/client_implementation.h"
#include "volume/credentials_cache.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"
#include "volume/volume_helpers.h"

namespace norvane {

namespace {

constexpr char kNoClient[] =
    "client_ has failed: Client not yet initialized, effective tenant is unknown.";

}  // namespace

// Reads `options` at once, so it must not be null. An empty volume option selects multi-volume
// mode.
HighlevelAdapter::HighlevelAdapter(FuseOptions* options, int32_t service_type, ClientParts parts)
    : options_(options),
      credentials_cache_(CreateCredentialsCache(options->cache_mappings_)),
      mount_point_parent_(GetDirname(options->mount_point_)),
      multi_volume_(options->volume_.empty()),
      service_type_(service_type),
      parts_(std::make_unique<ClientParts>(std::move(parts))) {}

HighlevelAdapter::~HighlevelAdapter() {
  // The resolver's client reference goes first, so that the client (when this releases its last
  // reference) is destroyed before the RPC stack it was built on.
  volume_factory_.reset();
  mount_point_parent_.clear();
  client_.reset();
  rpc_channel_factory_.reset();
}

// Drops the adapter's reference to the previous client, which is destroyed here if nobody else
// holds it.
void HighlevelAdapter::SetClient(std::shared_ptr<ClientImplementation> client) {
  client_ = std::move(client);
}

// The pointer is borrowed from `client_` and must not be kept beyond the next SetClient. `what`
// appears in the log only; the exception text is fixed.
ClientImplementation* HighlevelAdapter::RequireClient(const char* what) {
  if (client_ == nullptr) {
    LOG(ERROR) << "Throwing as " << what << " has failed: Client not yet initialized, effective "
               << "tenant is unknown.";
    throw NorvaneException(kNoClient);
  }
  return client_.get();
}

int HighlevelAdapter::RegisterService() {
  return RequireClient("client_")->RegisterService(nullptr, 0) ? 1 : 0;
}

std::string HighlevelAdapter::GetClientUuid() { return RequireClient("client_")->client_uuid(); }

std::shared_ptr<InodeOperations> HighlevelAdapter::GetInodeOperationsForVolume(
    const std::string& volume) {
  // The call requires both outputs, but their values are not used here.
  std::string tenant;
  bool opened = false;
  return RequireClient("client_")->GetInodeOperations(volume, false, true, 0, &tenant, &opened);
}

std::string HighlevelAdapter::GetEffectiveTenant() {
  return RequireClient("client_")->tenant_domain();
}

// Called from inside the catch blocks below, while the exception is still being handled.
int HighlevelAdapter::ConvertCurrentException() { return ConvertCurrentExceptionToErrno(); }

int HighlevelAdapter::resolve_volume_name(const std::string& tenant, const std::string& volume,
                                          std::string* out) {
  // RequireClient is inside the try block as well, so a missing client is reported as an errno
  // here and not as an exception.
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

int HighlevelAdapter::resolve_volume_tenant(const std::string& volume_uuid, std::string* out) {
  try {
    *out = RequireClient("client_")->GetVolumeTenant(volume_uuid);
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

}  // namespace norvane
