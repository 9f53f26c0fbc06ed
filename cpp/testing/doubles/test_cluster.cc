// Built on its own, not in a unity batch: its ServerOptions shares its name with the
// struct of tls_test_material.h.

#include "testing/doubles/test_cluster.h"

#include <stdexcept>
#include <utility>

#include "options/ssl_options.h"
#include "rpc/factory/rpc_channel_factory.h"
#include "testing/doubles/in_process_channel_factory.h"
#include "testing/doubles/wire_hosting.h"

namespace norvane::testing {
namespace {

constexpr char kVolumeTargetPrefix[] = "volume:";
const rpc::RpcConnectionTimeouts kTimeouts{5, 60};

LoopbackRpcServerOptions ServerOptions(bool record_calls) {
  LoopbackRpcServerOptions options;
  options.record_requests = record_calls;
  return options;
}

}  // namespace

const char* HostingName(Hosting hosting) {
  return hosting == Hosting::kWire ? "Wire" : "InProcess";
}

TestCluster::TestCluster(TestClusterOptions options)
    : options_(std::move(options)),
      registry_(std::make_shared<RegistryDouble>(options_.registry)),
      registry_node_(std::make_unique<ServiceNode>("registry")) {
  registry_node_->set_recording(options_.record_calls);
  registry_node_->AddService(registry_);
  if (options_.hosting == Hosting::kWire) {
    registry_wire_ =
        std::make_unique<WireHosting>(registry_node_.get(), ServerOptions(options_.record_calls));
    registry_wire_->server().EnableResolver();
  }
  if (options_.volumes.empty()) {
    options_.volumes.push_back(
        {"00000000-0000-4000-8000-000000000001", "volume", "tenant-id", "tenant"});
  }
  for (const VolumeRecord& volume : options_.volumes) AddVolume(volume);
}

TestCluster::~TestCluster() {
  Stop();
}

void TestCluster::Start() {
  if (started_) return;
  started_ = true;
  if (registry_wire_ != nullptr) registry_wire_->Start();
  for (auto& [uuid, volume] : volumes_) {
    if (volume.wire == nullptr) continue;
    volume.wire->Start();
    registry_wire_->server().SetResolverEntry(
        kVolumeTargetPrefix + uuid, {{MakeNetworkEndpoint("127.0.0.1", volume.wire->port())}});
  }
}

void TestCluster::Stop() {
  if (!started_) return;
  started_ = false;
  for (auto& [uuid, volume] : volumes_) {
    if (volume.wire != nullptr) volume.wire->Stop();
  }
  if (registry_wire_ != nullptr) registry_wire_->Stop();
}

std::string TestCluster::registry_address() const {
  return registry_wire_ != nullptr ? registry_wire_->address() : std::string();
}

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

void TestCluster::AddVolume(const VolumeRecord& record) {
  if (volumes_.count(record.uuid) == 0) {
    Volume volume;
    MetadataDoubleOptions metadata_options = options_.metadata;
    metadata_options.volume_uuid = record.uuid;
    volume.metadata = std::make_shared<MetadataDouble>(std::move(metadata_options));
    volume.node = std::make_unique<ServiceNode>("metadata service of " + record.uuid);
    volume.node->set_recording(options_.record_calls);
    volume.node->AddService(volume.metadata);
    if (options_.hosting == Hosting::kWire) {
      volume.wire =
          std::make_unique<WireHosting>(volume.node.get(), ServerOptions(options_.record_calls));
      if (started_) {
        volume.wire->Start();
        registry_wire_->server().SetResolverEntry(
            kVolumeTargetPrefix + record.uuid,
            {{MakeNetworkEndpoint("127.0.0.1", volume.wire->port())}});
      }
    }
    volumes_.emplace(record.uuid, std::move(volume));
  }
  registry_->AddVolume(record);
}

void TestCluster::RemoveVolume(const std::string& volume_uuid) {
  registry_->RemoveVolume(volume_uuid);
}

void TestCluster::RestartMetadata(const std::string& volume_uuid) {
  StopMetadata(volume_uuid);
  StartMetadata(volume_uuid);
}

void TestCluster::StopMetadata(const std::string& volume_uuid) {
  Volume& volume = Find(volume_uuid);
  if (volume.wire != nullptr) {
    volume.wire->Stop();
  } else {
    volume.node->Stop();
  }
}

void TestCluster::StartMetadata(const std::string& volume_uuid) {
  Volume& volume = Find(volume_uuid);
  if (volume.wire != nullptr) {
    volume.wire->Start();
  } else {
    volume.node->Start();
  }
}

std::unique_ptr<rpc::RpcChannelFactory> TestCluster::CreateChannelFactory(
    const std::string& name, const RPCOptions& options) {
  if (options_.hosting == Hosting::kWire) {
    return rpc::CreateRpcChannelFactory(name, {registry_address()}, kTimeouts, options,
                                        rpc::SSLOptions(), /*resolve_for_client=*/false);
  }
  auto factory = std::make_unique<InProcessRpcChannelFactory>(name, options);
  factory->AddTarget("registry:", registry_node_.get());
  factory->AddTarget("registry-client:", registry_node_.get());
  for (auto& [uuid, volume] : volumes_) {
    factory->AddTarget(kVolumeTargetPrefix + uuid, volume.node.get());
  }
  return factory;
}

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
