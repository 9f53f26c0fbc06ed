/*
 * Builds a registry, a set of storage devices and one metadata service per volume, and joins them
 * into a cluster that clients reach over loopback RPC servers or by direct calls in process. Each
 * double sits in a ServiceNode; with wire hosting a WireHosting also serves that node, and the
 * registry's server resolves volume and device targets to ports. The constructor builds the parts,
 * Start opens the servers and publishes their ports, and CreateChannelFactory gives clients the
 * route that fits the hosting. A null wire pointer marks in-process hosting, and the methods that
 * touch servers branch on it.
 */
#include "testing/doubles/test_cluster.h"

#include <stdexcept>
#include <utility>

#include "client/options/ssl_options.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "testing/doubles/in_process_channel_factory.h"
#include "testing/doubles/wire_hosting.h"

namespace norvane::testing {
namespace {

// Both prefixes serve as resolver entries on the wire and as target names in process, so a service
// has the same name under either hosting: device 2 is "storage_device:2".
constexpr char kVolumeTargetPrefix[] = "volume:";
constexpr char kStorageTargetPrefix[] = "storage_device:";
const rpc::RpcConnectionTimeouts kTimeouts{5, 60};

LoopbackRpcServerOptions WireServerOptions(const TestClusterOptions& cluster) {
  LoopbackRpcServerOptions options;
  options.record_requests = cluster.record_calls;
  options.keep_alive_interval_ms = cluster.keep_alive_interval_ms;
  return options;
}

}  // namespace

const char* HostingName(Hosting hosting) {
  return hosting == Hosting::kWire ? "Wire" : "InProcess";
}

// The parameter has been moved from once options_ is built, so the rest reads options_, which also
// receives the defaults filled in below.
TestCluster::TestCluster(TestClusterOptions options)
    : options_(std::move(options)),
      registry_(std::make_shared<RegistryDouble>(options_.registry)),
      registry_node_(std::make_unique<ServiceNode>("registry")) {
  registry_node_->set_recording(options_.record_calls);
  registry_node_->AddService(registry_);
  if (options_.hosting == Hosting::kWire) {
    registry_wire_ =
        std::make_unique<WireHosting>(registry_node_.get(), WireServerOptions(options_));
    // Wire clients are given the registry's address alone, so its server must answer where volumes
    // and devices are.
    registry_wire_->server().EnableResolver();
  }
  storage_store_ = std::make_shared<StorageStore>();
  StorageDoubleOptions storage_options = options_.storage;
  // The registry's time offset replaces the one in the storage options, and further down the one
  // in each metadata options. Capability expiry and lock timeouts are judged by a device's global
  // time, so the doubles have to start on one clock.
  storage_options.time_offset_ms = options_.registry.time_offset_ms;
  // Ids run from 1: storage_devices = 3 gives devices 1, 2 and 3, and 0 gives none.
  for (int64_t id = 1; id <= options_.storage_devices; ++id) {
    Device device;
    device.storage = std::make_shared<StorageDouble>(id, storage_store_, storage_options);
    device.node = std::make_unique<ServiceNode>("storage device " + std::to_string(id));
    device.node->set_recording(options_.record_calls);
    device.node->AddService(device.storage);
    if (options_.hosting == Hosting::kWire) {
      device.wire = std::make_unique<WireHosting>(device.node.get(), WireServerOptions(options_));
    }
    // Moving the device moves only its pointers. The node stays where it is, so the raw pointer
    // held for its wire hosting remains good.
    devices_.emplace(id, std::move(device));
  }
  // Must follow the device loop, because storage_device_ids reads devices_. A list that the caller
  // filled in is kept, which lets a test confine a volume to some of the devices.
  if (options_.metadata.storage_devices.empty()) {
    options_.metadata.storage_devices = storage_device_ids();
  }
  options_.metadata.time_offset_ms = options_.registry.time_offset_ms;
  for (auto& [name, metadata] : options_.volume_metadata) {
    if (metadata.storage_devices.empty()) metadata.storage_devices = storage_device_ids();
    metadata.time_offset_ms = options_.registry.time_offset_ms;
  }
  if (options_.volumes.empty()) {
    options_.volumes.push_back(
        {"00000000-0000-4000-8000-000000000001", "volume", "tenant-id", "tenant"});
  }
  // Comes last because AddVolume copies the metadata options completed above into each new double.
  for (const VolumeRecord& volume : options_.volumes) AddVolume(volume);
}

TestCluster::~TestCluster() {
  Stop();
}

// A second call without a Stop between does nothing. In process only the flag changes, as there
// are no servers to open.
void TestCluster::Start() {
  if (started_) return;
  started_ = true;
  if (registry_wire_ != nullptr) registry_wire_->Start();
  for (auto& [id, device] : devices_) {
    if (device.wire == nullptr) continue;
    device.wire->Start();
    // The entry needs the port, so it is set after the device's server has started. A device with
    // a wire implies a registry with one, since both follow options_.hosting.
    registry_wire_->server().SetResolverEntry(
        kStorageTargetPrefix + std::to_string(id),
        {{MakeNetworkEndpoint("127.0.0.1", device.wire->port())}});
  }
  for (auto& [uuid, volume] : volumes_) {
    if (volume.wire == nullptr) continue;
    volume.wire->Start();
    registry_wire_->server().SetResolverEntry(
        kVolumeTargetPrefix + uuid, {{MakeNetworkEndpoint("127.0.0.1", volume.wire->port())}});
  }
}

// The registry's server closes last, after those it resolves to. Nodes hosted in process are not
// stopped here.
void TestCluster::Stop() {
  if (!started_) return;
  started_ = false;
  for (auto& [uuid, volume] : volumes_) {
    if (volume.wire != nullptr) volume.wire->Stop();
  }
  for (auto& [id, device] : devices_) {
    if (device.wire != nullptr) device.wire->Stop();
  }
  if (registry_wire_ != nullptr) registry_wire_->Stop();
}

std::string TestCluster::registry_address() const {
  return registry_wire_ != nullptr ? registry_wire_->address() : std::string();
}

// Gives an empty string both for an unknown volume and for in-process hosting, whereas metadata
// and metadata_node throw on an unknown volume.
std::string TestCluster::metadata_address(const std::string& volume_uuid) const {
  const Volume* volume = FindConst(volume_uuid);
  return volume != nullptr && volume->wire != nullptr ? volume->wire->address() : std::string();
}

TestCluster::Volume& TestCluster::Find(const std::string& volume_uuid) {
  const auto found = volumes_.find(volume_uuid);
  if (found == volumes_.end()) throw std::invalid_argument("no volume " + volume_uuid);
  return found->second;
}

const TestCluster::Volume* TestCluster::FindConst(const std::string& volume_uuid) const {
  const auto found = volumes_.find(volume_uuid);
  return found == volumes_.end() ? nullptr : &found->second;
}

MetadataDouble& TestCluster::metadata(const std::string& volume_uuid) {
  return *Find(volume_uuid).metadata;
}

ServiceNode& TestCluster::metadata_node(const std::string& volume_uuid) {
  return *Find(volume_uuid).node;
}

// A uuid that is already known keeps its metadata double with its state, and only the registry is
// told again; so a volume that was removed can be added back.
void TestCluster::AddVolume(const VolumeRecord& record) {
  if (volumes_.count(record.uuid) == 0) {
    Volume volume;
    // Own options are looked up by the record's name, not its uuid. They replace the common ones
    // as a whole rather than being merged with them.
    const auto own = options_.volume_metadata.find(record.name);
    MetadataDoubleOptions metadata_options =
        own != options_.volume_metadata.end() ? own->second : options_.metadata;
    metadata_options.volume_uuid = record.uuid;
    volume.metadata = std::make_shared<MetadataDouble>(std::move(metadata_options));
    volume.node = std::make_unique<ServiceNode>("metadata service of " + record.uuid);
    volume.node->set_recording(options_.record_calls);
    volume.node->AddService(volume.metadata);
    if (options_.hosting == Hosting::kWire) {
      volume.wire = std::make_unique<WireHosting>(volume.node.get(), WireServerOptions(options_));
      // On a running cluster the new server is opened and published at once; otherwise Start does
      // it with the rest.
      if (started_) {
        volume.wire->Start();
        registry_wire_->server().SetResolverEntry(
            kVolumeTargetPrefix + record.uuid,
            {{MakeNetworkEndpoint("127.0.0.1", volume.wire->port())}});
      }
    }
    volumes_.emplace(record.uuid, std::move(volume));
  }
  // Done after the metadata service is set up, so that on a running cluster the registry does not
  // name a volume whose target cannot be resolved yet.
  registry_->AddVolume(record);
}

// Only the registry forgets the volume. Its entry in volumes_ stays, so the metadata double keeps
// running and references to it stay valid.
void TestCluster::RemoveVolume(const std::string& volume_uuid) {
  registry_->RemoveVolume(volume_uuid);
}

std::vector<int64_t> TestCluster::storage_device_ids() const {
  std::vector<int64_t> ids;
  for (const auto& [id, device] : devices_) ids.push_back(id);
  return ids;
}

TestCluster::Device& TestCluster::FindDevice(int64_t device_id) {
  const auto found = devices_.find(device_id);
  if (found == devices_.end()) {
    throw std::invalid_argument("no storage device " + std::to_string(device_id));
  }
  return found->second;
}

StorageDouble& TestCluster::storage(int64_t device_id) {
  return *FindDevice(device_id).storage;
}

ServiceNode& TestCluster::storage_node(int64_t device_id) {
  return *FindDevice(device_id).node;
}

std::string TestCluster::storage_address(int64_t device_id) const {
  const auto found = devices_.find(device_id);
  return found != devices_.end() && found->second.wire != nullptr ? found->second.wire->address()
                                                                  : std::string();
}

// Moves the existing doubles together: if the devices alone went ahead, they could take
// capabilities for expired while the metadata service still counted them as current.
void TestCluster::SetTimeOffsetMs(int64_t offset_ms) {
  registry_->SetTimeOffsetMs(offset_ms);
  for (auto& [uuid, volume] : volumes_) volume.metadata->SetTimeOffsetMs(offset_ms);
  for (auto& [id, device] : devices_) device.storage->SetTimeOffsetMs(offset_ms);
}

void TestCluster::ReleaseHeldAnswers() {
  if (registry_wire_ != nullptr) registry_wire_->server().ReleaseHeld(false);
  for (auto& [uuid, volume] : volumes_) {
    if (volume.wire != nullptr) volume.wire->server().ReleaseHeld(false);
  }
  for (auto& [id, device] : devices_) {
    if (device.wire != nullptr) device.wire->server().ReleaseHeld(false);
  }
}

// Counts answers held by the wire servers; in process the result is 0.
size_t TestCluster::HeldAnswerCount() const {
  size_t held = registry_wire_ != nullptr ? registry_wire_->server().held_count() : 0;
  for (const auto& [uuid, volume] : volumes_) {
    if (volume.wire != nullptr) held += volume.wire->server().held_count();
  }
  for (const auto& [id, device] : devices_) {
    if (device.wire != nullptr) held += device.wire->server().held_count();
  }
  return held;
}

void TestCluster::RestartStorage(int64_t device_id) {
  StopStorage(device_id);
  StartStorage(device_id);
}

// The device's files outlast the stop because they live in the shared store, while its locks and
// leases are dropped. An unknown id throws.
void TestCluster::StopStorage(int64_t device_id) {
  Device& device = FindDevice(device_id);
  StopNode(device.node.get(), device.wire.get());
}

void TestCluster::StartStorage(int64_t device_id) {
  Device& device = FindDevice(device_id);
  StartNode(device.node.get(), device.wire.get());
}

// With a wire the stop goes through the hosting; the node is stopped directly only when there is
// none.
void TestCluster::StopNode(ServiceNode* node, WireHosting* wire) {
  if (wire != nullptr) {
    wire->Stop();
  } else {
    node->Stop();
  }
}

void TestCluster::StartNode(ServiceNode* node, WireHosting* wire) {
  if (wire != nullptr) {
    wire->Start();
  } else {
    node->Start();
  }
}

void TestCluster::RestartMetadata(const std::string& volume_uuid) {
  StopMetadata(volume_uuid);
  StartMetadata(volume_uuid);
}

// The double and its node are kept, so references a test took earlier stay valid across a restart.
void TestCluster::StopMetadata(const std::string& volume_uuid) {
  Volume& volume = Find(volume_uuid);
  StopNode(volume.node.get(), volume.wire.get());
}

void TestCluster::StartMetadata(const std::string& volume_uuid) {
  Volume& volume = Find(volume_uuid);
  StartNode(volume.node.get(), volume.wire.get());
}

std::unique_ptr<rpc::RpcChannelFactory> TestCluster::CreateChannelFactory(
    const std::string& name, const RPCOptions& options) {
  if (options_.hosting == Hosting::kWire) {
    return rpc::CreateRpcChannelFactory(name, {registry_address()}, kTimeouts, options,
                                        rpc::SSLOptions(), /*resolve_for_client=*/false);
  }
  // The targets are those known now: a volume added later is not passed to this factory. It is
  // handed raw node pointers, so the cluster must outlive it.
  auto factory = std::make_unique<InProcessRpcChannelFactory>(name, options);
  factory->AddTarget("registry:", registry_node_.get());
  factory->AddTarget("registry-client:", registry_node_.get());
  for (auto& [uuid, volume] : volumes_) {
    factory->AddTarget(kVolumeTargetPrefix + uuid, volume.node.get());
  }
  for (auto& [id, device] : devices_) {
    factory->AddTarget(kStorageTargetPrefix + std::to_string(id), device.node.get());
  }
  return factory;
}

// Only a wire factory is started, and started_ remembers that so the destructor stops just what
// was started here.
ClusterClient::ClusterClient(TestCluster* cluster, const RPCOptions& options,
                             const std::string& name)
    : factory_(cluster->CreateChannelFactory(name, options)),
      started_(cluster->hosting() == Hosting::kWire) {
  if (started_) factory_->Start();
}

ClusterClient::~ClusterClient() {
  if (started_) factory_->Stop();
}

}  // namespace norvane::testing
