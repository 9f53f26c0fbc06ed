/*
 * Resolves a path in two phases. InitialOpenVolume splits off the leading names and asks the
 * client for the volume's metadata operations; Lookup then walks what is left from the root
 * directory, each answered file id becoming the parent of the next query. Create sits in front and
 * settles the tenant for the context and the handling of "/". In single-volume mode the first
 * successful open is cached and changes how later paths are read, so the first path has to name
 * the volume.
 */
#include "client/volume/effective_volume_access_factory.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "client/base/exceptions.h"
#include "client/base/string.h"
#include "client/log/logging.h"
#include "client/threads/operation_context.h"
#include "client/volume/client_implementation.h"
#include "client/volume/multi_volume_address_translator.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace norvane {
namespace {

constexpr char kRootPath[] = "/";
// Compared with each component of a walk, at whatever depth it occurs.
constexpr char kSnapshotDirectoryName[] = ".snapshots";

// Paths come from the front end's callers: a malformed one is their error, not ours.
void CheckPathShape(const std::string& path) {
  // path[0] is read only once the length exceeds 1, so an empty path is refused without being
  // indexed.
  if (path == kRootPath || (path.length() > 1 && path[0] == '/')) return;
  throw PosixErrorException("Invalid path '" + path + "': not \"/\" or an absolute path",
                            EINVAL);
}

}  // namespace

void SplitPathFileName(const std::string& path, std::string* directory, std::string* name) {
  // Cleared before `path` is read, so neither output may be the string passed as `path`.
  directory->clear();
  name->clear();
  if (path == kRootPath) return;
  // Guards the subtraction below: length() is unsigned and would wrap around for an empty path.
  if (path.empty()) throw PosixErrorException("Invalid path '': no '/'", EINVAL);
  size_t end = path.length() - 1;
  if (path[end] == '/' && end > 0) --end;
  // For "/a/b/" `end` is 3 and the slash found is at 2, giving "/a" and "b". For "/a" the slash is
  // at 0, so the directory comes out empty, not "/".
  const size_t last_slash = path.rfind('/', end);
  if (last_slash == std::string::npos) {
    throw PosixErrorException("Invalid path '" + path + "': no '/'", EINVAL);
  }
  *directory = path.substr(0, last_slash);
  *name = path.substr(last_slash + 1, end - last_slash);
}

bool IsVolumeRootPath(const std::string& path, bool hierarchical_volumes) {
  if (path == kRootPath) return true;
  if (!hierarchical_volumes) return false;
  // Searching from 1 skips the leading slash: "/t" has no further one and is true, "/t/v" is
  // false.
  return path.find('/', 1) == std::string::npos;
}

// client_ is declared before address_translator_ and so is initialised first. The translator has
// to be read through the member, because the parameter has been moved from by then.
EffectiveVolumeAccessFactory::EffectiveVolumeAccessFactory(
    std::shared_ptr<ClientImplementation> client, bool multi_volume, bool hierarchical_volumes)
    : client_(std::move(client)),
      multi_volume_(multi_volume),
      hierarchical_volumes_(hierarchical_volumes),
      address_translator_(client_->address_translator()) {}

void EffectiveVolumeAccessFactory::SplitVolumeNamePath(const std::string& path,
                                                       std::string* volume, std::string* rest) {
  CheckPathShape(path);
  volume->clear();
  rest->clear();
  if (path == kRootPath) return;
  // In "/vol/a/b" the slash found is at 4, which gives substr(1, 3) and substr(5). In "//a" it is
  // at 1, which gives an empty volume and the rest "a".
  const size_t slash = path.find('/', 1);
  if (slash == std::string::npos) {
    *volume = path.substr(1);
    return;
  }
  *volume = path.substr(1, slash - 1);
  *rest = path.substr(slash + 1);
}

void EffectiveVolumeAccessFactory::SplitTenantVolumeNamePath(const std::string& path,
                                                             std::string* tenant,
                                                             std::string* volume,
                                                             std::string* rest) {
  std::string tenant_rest;
  SplitVolumeNamePath(path, tenant, &tenant_rest);
  volume->clear();
  rest->clear();
  // "/t" and "/t/" both end here with an empty volume, which InitialOpenVolume takes as a path in
  // the multi-volume root.
  if (tenant->empty() || tenant_rest.empty()) return;
  // The slash is put back because the split accepts absolute paths only. "/t//a" is split again as
  // "//a" and also yields an empty volume.
  SplitVolumeNamePath("/" + tenant_rest, volume, rest);
}

EffectiveVolumeAccess EffectiveVolumeAccessFactory::Create(const std::string& path,
                                                           bool allow_multi_volume_root,
                                                           bool force_volume_open) {
  return Create(nullptr, path, allow_multi_volume_root, force_volume_open);
}

EffectiveVolumeAccess EffectiveVolumeAccessFactory::Create(OperationContext* context,
                                                           const std::string& path,
                                                           bool allow_multi_volume_root,
                                                           bool force_volume_open) {
  if (context == nullptr) context = OperationContext::Get();
  if (context != nullptr && client_->HasTenantDomain()) {
    // Done before the path is checked or looked up, so the context carries the tenant domain even
    // when the call then throws.
    context->SetVolumeName(client_->tenant_domain());
  }
  if (multi_volume_) {
    CheckPathShape(path);
    if (path == kRootPath) {
      if (!allow_multi_volume_root) {
        throw NorvaneException("Operation on multi-volume root not allowed");
      }
      // The static feature test decides here, not hierarchical_volumes_. With the feature off the
      // caller receives null operations and has to test for them.
      if (!ClientImplementation::AreHierarchicalVolumesEnabled()) return EffectiveVolumeAccess();
      return ResolveMultiVolumeRoot(force_volume_open);
    }
  }
  return Lookup(path, force_volume_open);
}

EffectiveVolumeAccess EffectiveVolumeAccessFactory::ResolveMultiVolumeRoot(bool open_if_missing) {
  EffectiveVolumeAccess access;
  client_->ResolveInode(kGlobalRootDirectoryId, false, open_if_missing, &access);
  // Create hands this access out unchanged, so the id must be usable as it is; Lookup replaces it
  // before walking.
  CHECK(access.file_or_directory_id != file_id_t(0))
      << "effective_volume_access.file_or_directory_id != file_id_t(0)";
  return access;
}

EffectiveVolumeAccess EffectiveVolumeAccessFactory::Lookup(const std::string& path,
                                                           bool force_volume_open) {
  std::string tenant;
  std::string volume;
  std::string rest;
  EffectiveVolumeAccess access =
      InitialOpenVolume(path, &tenant, &volume, &rest, force_volume_open);
  if (access.inode_operations == nullptr) {
    // A fresh access is returned so that a tenant filled in by the failed open does not go out
    // with null operations.
    if (!force_volume_open) return EffectiveVolumeAccess();
    std::string message = "Open";
    if (!tenant.empty()) message += " for tenant: " + tenant;
    message += " volume " + volume + " has failed";
    throw NorvaneException(message);
  }
  // Also the final answer when no component is left, as for "/vol" in multi-volume mode.
  access.file_or_directory_id = kRootDirectoryId;
  file_id_t parent = kRootDirectoryId;
  InodeOperations* operations = access.inode_operations.get();
  for (const std::string& component : SplitString(rest, "/", true)) {
    pbrpc::Stat stat;
    int attribute_validity = 0;
    int entry_validity = 0;
    operations->Lookup(access.snapshot_version, parent, component, &stat, &attribute_validity,
                       &entry_validity);
    // The answer comes from a service: one without an id cannot be walked on.
    if (!stat.has_file_id()) {
      throw PosixErrorException("Lookup of '" + component + "' in '" + path +
                                    "' answered no file id",
                                EIO);
    }
    const file_id_t child(stat.file_id());
    // For "/.snapshots/s1/a" inside a volume, the first step stores the directory's id in the
    // volume's operations. "s1" is still looked up with version 0, but its parent now matches that
    // id, so its version is taken, and "a" is looked up with it. The test must run before `parent`
    // moves on to the child.
    if (component == kSnapshotDirectoryName) {
      operations->SetSnapshotDirectoryId(child);
    } else if (parent == operations->GetSnapshotDirectoryId()) {
      access.snapshot_version = stat.snapshot_version();
    }
    parent = child;
    access.file_or_directory_id = parent;
  }
  return access;
}

EffectiveVolumeAccess EffectiveVolumeAccessFactory::InitialOpenVolume(const std::string& path,
                                                                      std::string* tenant,
                                                                      std::string* volume,
                                                                      std::string* rest,
                                                                      bool force_volume_open) {
  EffectiveVolumeAccess access;
  if (hierarchical_volumes_) {
    CHECK(ClientImplementation::AreHierarchicalVolumesEnabled())
        << "ClientImplementation::AreHierarchicalVolumesEnabled()";
    SplitTenantVolumeNamePath(path, tenant, volume, rest);
    if (!volume->empty()) {
      // A walk inside the volume needs it open, so a non-empty rest opens it even without
      // `force_volume_open`.
      const bool open = force_volume_open || !rest->empty();
      access.tenant = *tenant;
      access.inode_operations =
          client_->GetInodeOperations(*volume, false, open, 0, &access.tenant, nullptr);
      return access;
    }
    // "/", a tenant alone, or an empty volume component: the whole path lies in the root.
    access = ResolveMultiVolumeRoot(force_volume_open);
    *rest = path;
    // With the whole path as the rest, Lookup walks "/t" as the component "t" below the root
    // directory.
    return access;
  }
  // On this way `tenant` and `volume` are left as the caller passed them.
  if (!multi_volume_ && cached_volume_access_.inode_operations != nullptr) {
    *rest = path;
    // Returned as a copy: Lookup changes its id and snapshot version, while the cache keeps the
    // root at version 0.
    return cached_volume_access_;
  }
  SplitVolumeNamePath(path, volume, rest);
  // Single-volume mode opens regardless of the flag, since the result serves all later paths.
  const bool open = multi_volume_ ? force_volume_open || !rest->empty() : true;
  access.inode_operations =
      client_->GetInodeOperations(*volume, false, open, 0, &access.tenant, nullptr);
  // Null operations may go back from here; Lookup decides between an exception and an empty
  // access.
  if (multi_volume_) return access;
  if (access.inode_operations == nullptr) {
    throw NorvaneException("Failed opening the volume: " + *volume);
  }
  access.file_or_directory_id = kRootDirectoryId;
  // Reached only after a successful open, so after a failure the next path is again read as naming
  // the volume.
  cached_volume_access_ = access;
  return access;
}

}  // namespace norvane
