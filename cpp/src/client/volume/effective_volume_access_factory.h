// EffectiveVolumeAccessFactory: turns an absolute path of the path-based POSIX front end into an
// EffectiveVolumeAccess: the metadata operations of the volume that holds the path, the file or
// directory id inside it, the tenant and the snapshot the path points into. Three layouts:
//   single volume: the first call names the volume ("/<volume>") and opens it; every later path
//     is a path inside that volume;
//   multi-volume: "/<volume>/<path inside>"; "/" is the multi-volume root;
//   hierarchical volumes: "/<tenant>/<volume>/<path inside>"; "/" and "/<tenant>" lie in the
//     multi-volume root and are walked there.
// A path must be "/" or longer than one character and begin with "/"; other paths are refused
// with PosixErrorException EINVAL.
//
// Thread safety: no lock. The single-volume cache is written by the first call, which the front
// end makes at its start before any other; afterwards it is only read. Calls block on the
// client's volume lookup and on the metadata lookups of the path's components.

#ifndef NORVANE_VOLUME_EFFECTIVE_VOLUME_ACCESS_FACTORY_H_
#define NORVANE_VOLUME_EFFECTIVE_VOLUME_ACCESS_FACTORY_H_

#include <memory>
#include <string>

#include "client/volume/effective_volume_access.h"

namespace norvane {

class ClientImplementation;
class MultiVolumeAddressTranslator;
class OperationContext;

// Splits `path` into its parent directory path and its last name; one trailing "/" is ignored.
// "/" gives two empty strings, "/a/b/" gives "/a" and "b". Throws PosixErrorException EINVAL for
// a path without "/".
void SplitPathFileName(const std::string& path, std::string* directory, std::string* name);

// True for "/" and, with `hierarchical_volumes`, for a path of one component (a tenant
// directory of the multi-volume root): paths that name no volume.
bool IsVolumeRootPath(const std::string& path, bool hierarchical_volumes);

class EffectiveVolumeAccessFactory {
 public:
  // REQUIRES: with `hierarchical_volumes`, the feature "hierarchical_volumes" is on.
  EffectiveVolumeAccessFactory(std::shared_ptr<ClientImplementation> client, bool multi_volume,
                               bool hierarchical_volumes);
  EffectiveVolumeAccessFactory(const EffectiveVolumeAccessFactory&) = delete;
  EffectiveVolumeAccessFactory& operator=(const EffectiveVolumeAccessFactory&) = delete;

  // The access of `path`. `context` (else the thread's current context, if any) receives the
  // client's tenant domain when it has one. In multi-volume mode "/" throws NorvaneException
  // "Operation on multi-volume root not allowed" unless `allow_multi_volume_root`, and without
  // hierarchical volumes gives an empty access (the caller serves the root itself).
  // `force_volume_open` opens the volume also when the path names only the volume; a volume that
  // does not resolve then throws NorvaneException "Open[ for tenant: <t>] volume <v> has
  // failed", and gives an empty access without it. A missing component throws the name lookup's
  // exception; a looked-up entry without file id throws PosixErrorException EIO.
  EffectiveVolumeAccess Create(OperationContext* context, const std::string& path,
                               bool allow_multi_volume_root, bool force_volume_open);
  EffectiveVolumeAccess Create(const std::string& path, bool allow_multi_volume_root,
                               bool force_volume_open);
  // Resolves the volume of `path` and walks the rest of it ("." entries of the walk, doubled
  // slashes, are skipped). At ".snapshots" the volume learns its snapshot directory; the name
  // after it selects the snapshot version for the rest of the walk.
  EffectiveVolumeAccess Lookup(const std::string& path, bool force_volume_open);
  // The access of the volume `path` names (file id 0 in multi-volume and hierarchical modes, 1 in
  // single-volume mode) with the tenant, the volume and the rest of the path.
  EffectiveVolumeAccess InitialOpenVolume(const std::string& path, std::string* tenant,
                                          std::string* volume, std::string* rest,
                                          bool force_volume_open);

  // "/vol/a/b" gives "vol" and "a/b"; "/vol//a" gives "vol" and "/a"; "/" gives two empty
  // strings.
  void SplitVolumeNamePath(const std::string& path, std::string* volume, std::string* rest);
  // "/t/v/a/b" gives "t", "v" and "a/b"; "/t" gives "t" and two empty strings.
  void SplitTenantVolumeNamePath(const std::string& path, std::string* tenant,
                                 std::string* volume, std::string* rest);

 private:
  // The multi-volume root's access (global inode 1).
  EffectiveVolumeAccess ResolveMultiVolumeRoot(bool open_if_missing);

  const std::shared_ptr<ClientImplementation> client_;
  const bool multi_volume_;
  const bool hierarchical_volumes_;
  EffectiveVolumeAccess cached_volume_access_;
  MultiVolumeAddressTranslator* const address_translator_;
};

}  // namespace norvane

#endif  // NORVANE_VOLUME_EFFECTIVE_VOLUME_ACCESS_FACTORY_H_
