// TestCluster: a registry, one metadata service per volume and storage devices (three by
// default, ids 1, 2, 3), as doubles, hosted one of two ways:
//   - kWire: each node behind its own loopback RPC server; the registry answers the client's
//     target resolution ("volume:<uuid>" resolves to that volume's metadata server,
//     "storage_device:<id>" to that device's server), and a client reaches everything from the
//     registry's address alone;
//   - kInProcess: behind an InProcessRpcChannelFactory whose targets "registry:",
//     "registry-client:", "volume:<uuid>" and "storage_device:<id>" lead to the nodes.
// The metadata services place files on the storage devices and sign capabilities with the key the
// storage devices check; the devices share one StorageStore, their disks.
//
// ClusterClient gives a test the client side for either hosting: a started channel factory
// (the real one over sockets, or the in-process one) that is stopped at the end.
// REQUIRES: the cluster outlives the factories and clients made from it.
//
// Thread safety: the cluster is set up, started, stopped and changed (AddVolume, RemoveVolume)
// on one thread; the doubles and nodes it hands out may be used from any thread.

#ifndef NORVANE_TESTING_DOUBLES_TEST_CLUSTER_H_
#define NORVANE_TESTING_DOUBLES_TEST_CLUSTER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/options/rpc_options.h"
#include "testing/doubles/metadata_double.h"
#include "testing/doubles/registry_double.h"
#include "testing/doubles/service_node.h"
#include "testing/doubles/storage_double.h"

namespace norvane::rpc {
class RpcChannelFactory;
}  // namespace norvane::rpc

namespace norvane::testing {

class WireHosting;

enum class Hosting { kWire, kInProcess };

const char* HostingName(Hosting hosting);

struct TestClusterOptions {
  Hosting hosting = Hosting::kWire;
  RegistryDoubleOptions registry;
  // The volumes at start; each gets a metadata service. Empty: one volume "volume" of tenant
  // "tenant".
  std::vector<VolumeRecord> volumes;
  // The settings of every volume's metadata service (its volume UUID is filled in).
  MetadataDoubleOptions metadata;
  // By volume name: the settings of that volume's metadata service in place of `metadata` (its
  // UUID, storage devices unless it names some, and time offset filled in as there).
  std::map<std::string, MetadataDoubleOptions> volume_metadata;
  // The number of storage devices (ids 1 to n). Unless `metadata.storage_devices` names some,
  // every metadata service places files on all of them.
  int storage_devices = 3;
  // The settings of every storage device (the time offset is the registry's).
  StorageDoubleOptions storage;
  // Keep a record of every call (off for long runs, whose memory must not grow).
  bool record_calls = true;
  // With kWire: every node sends an empty frame (a keep-alive) on each connection this often, as
  // a server must while calls are outstanding (a caller resets a connection that stays silent
  // for 15 s, such as one holding the registry's lease stream). 0 sends none: tests that want a
  // silent server keep it.
  int64_t keep_alive_interval_ms = 0;
};

class TestCluster {
 public:
  explicit TestCluster(TestClusterOptions options = {});
  // Stop.
  ~TestCluster();
  TestCluster(const TestCluster&) = delete;
  TestCluster& operator=(const TestCluster&) = delete;

  // Brings every node up (listening, with kWire). Throws std::runtime_error when a port cannot
  // be bound.
  void Start();
  void Stop();

  Hosting hosting() const { return options_.hosting; }
  // The registry's "127.0.0.1:<port>" (kWire; empty otherwise).
  std::string registry_address() const;
  // The metadata service's "127.0.0.1:<port>" (kWire; empty otherwise).
  std::string metadata_address(const std::string& volume_uuid) const;

  RegistryDouble& registry() { return *registry_; }
  ServiceNode& registry_node() { return *registry_node_; }
  // REQUIRES: the volume is part of the cluster.
  MetadataDouble& metadata(const std::string& volume_uuid);
  ServiceNode& metadata_node(const std::string& volume_uuid);
  std::vector<VolumeRecord> volumes() const { return registry_->volumes(); }

  // Adds a volume with its metadata service (started when the cluster runs).
  void AddVolume(const VolumeRecord& volume);
  // Takes the volume out of the registry; its metadata service keeps running.
  void RemoveVolume(const std::string& volume_uuid);

  std::vector<int64_t> storage_device_ids() const;
  // REQUIRES: the device is part of the cluster.
  StorageDouble& storage(int64_t device_id);
  ServiceNode& storage_node(int64_t device_id);
  StorageStore& storage_store() { return *storage_store_; }
  // The storage device's "127.0.0.1:<port>" (kWire; empty otherwise).
  std::string storage_address(int64_t device_id) const;
  // Moves the global time of the registry, the metadata services and the storage devices: the
  // process clock plus `offset_ms`.
  void SetTimeOffsetMs(int64_t offset_ms);
  // Sends every answer that a script held back (Response::hold), on every node (kWire).
  void ReleaseHeldAnswers();
  // The answers held back now, on every node (kWire).
  size_t HeldAnswerCount() const;
  // Restarts a storage device (same address); what it stored stays.
  void RestartStorage(int64_t device_id);
  void StopStorage(int64_t device_id);
  void StartStorage(int64_t device_id);

  // Restarts the metadata service of a volume (same address); its inode table stays.
  void RestartMetadata(const std::string& volume_uuid);
  void StopMetadata(const std::string& volume_uuid);
  void StartMetadata(const std::string& volume_uuid);

  // A new channel factory for this cluster, not started: the real one over sockets (kWire,
  // named `name`, resolving through the registry) or the in-process one.
  std::unique_ptr<rpc::RpcChannelFactory> CreateChannelFactory(const std::string& name,
                                                               const RPCOptions& options);

 private:
  struct Volume {
    std::shared_ptr<MetadataDouble> metadata;
    std::unique_ptr<ServiceNode> node;
    std::unique_ptr<WireHosting> wire;
  };

  struct Device {
    std::shared_ptr<StorageDouble> storage;
    std::unique_ptr<ServiceNode> node;
    std::unique_ptr<WireHosting> wire;
  };

  Device& FindDevice(int64_t device_id);
  void StopNode(ServiceNode* node, WireHosting* wire);
  void StartNode(ServiceNode* node, WireHosting* wire);
  Volume& Find(const std::string& volume_uuid);
  const Volume* FindConst(const std::string& volume_uuid) const;

  TestClusterOptions options_;
  bool started_ = false;
  std::shared_ptr<RegistryDouble> registry_;
  std::unique_ptr<ServiceNode> registry_node_;
  std::unique_ptr<WireHosting> registry_wire_;
  std::map<std::string, Volume> volumes_;
  std::shared_ptr<StorageStore> storage_store_;
  std::map<int64_t, Device> devices_;
};

// The client side of a test cluster: a channel factory, started (kWire) until the object goes.
class ClusterClient {
 public:
  explicit ClusterClient(TestCluster* cluster, const RPCOptions& options = RPCOptions(),
                         const std::string& name = "test_client");
  ~ClusterClient();
  ClusterClient(const ClusterClient&) = delete;
  ClusterClient& operator=(const ClusterClient&) = delete;

  rpc::RpcChannelFactory* factory() { return factory_.get(); }

 private:
  std::unique_ptr<rpc::RpcChannelFactory> factory_;
  const bool started_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_DOUBLES_TEST_CLUSTER_H_
