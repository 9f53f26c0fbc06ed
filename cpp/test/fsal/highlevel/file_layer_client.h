// What the adapter tests of this folder share: a started test cluster with one volume, the client
// options of a test client, and client parts whose volumes serve file data through the file layer
// (the open-file records, their segments and the storage doubles).

#ifndef NORVANE_TEST_FSAL_HIGHLEVEL_FILE_LAYER_CLIENT_H_
#define NORVANE_TEST_FSAL_HIGHLEVEL_FILE_LAYER_CLIENT_H_

#include <memory>
#include <string>

#include "client/file/file_data_deletion.h"
#include "client/file/open_file_record.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/posix/fuse_options.h"
#include "client/volume/client_implementation.h"
#include "test/client/volume/volume_test_parts.h"
#include "testing/doubles/test_cluster.h"

namespace norvane::testing {

// A started cluster whose one volume "vol" of tenant "tenant" has `uuid`; `options` gives the
// rest (its volumes are replaced).
inline std::unique_ptr<TestCluster> StartOneVolumeCluster(const std::string& uuid,
                                                          TestClusterOptions options = {}) {
  VolumeRecord volume;
  volume.uuid = uuid;
  volume.name = "vol";
  volume.tenant_id = "tenant";
  options.volumes = {volume};
  auto cluster = std::make_unique<TestCluster>(options);
  cluster->Start();
  return cluster;
}

// A client named `client_uuid` without status server and time synchronisation.
inline void SetTestClientOptions(const std::string& client_uuid, FuseOptions* options) {
  options->uuid_ = client_uuid;
  options->http_bind_address_ = "127.0.0.1";
  options->no_timesync_ = true;
  options->no_statuspage_server_ = true;
}

// Client parts from `volume_parts` whose volumes open files through the file layer.
inline ClientParts FileLayerParts(VolumeParts* volume_parts) {
  ClientParts parts;
  parts.volume_factories = volume_parts->Factories();
  parts.volume_factories.make_inode_operations = VolumeInodeOperations::Factory();
  parts.volume_factories.make_file_info = FileInfoImplementation::Factory();
  parts.volume_factories.delete_file_data = MakeFileDataDeleter();
  return parts;
}

}  // namespace norvane::testing

#endif  // NORVANE_TEST_FSAL_HIGHLEVEL_FILE_LAYER_CLIENT_H_
