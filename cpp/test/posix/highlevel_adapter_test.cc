/*
 * Checks HighlevelAdapter first by itself, for what its constructor derives from the options, and
 * then against a TestCluster that holds one volume. The fixture starts the cluster and sets the
 * operation context; each test then makes its own adapter. Without a client the adapter's
 * accessors must refuse and leave the registry alone. With the client that GiveClient builds and
 * hands over, volumes open by name or UUID and names resolve in both directions.
 */
#include "posix/highlevel_adapter.h"

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "buffer/scoped_global_buffer_pool.h"
#include "inodeops/volume_inode_operations.h"
#include "options/rpc_options.h"
#include "posix/fuse_options.h"
#include "registry/DIRTYPES.pb.h"
#include "rpc/factory/rpc_channel_factory.h"
#include "test/volume/volume_test_parts.h"
#include "testing/doubles/test_cluster.h"
#include "threads/operation_context.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"

namespace norvane::testing {
namespace {

constexpr char kVolumeUuid[] = "1f0e0d0c-0b0a-0908-0706-050403020146";

TEST(HighlevelAdapterConstructionTest, TheMountPointParentAndTheVolumeModeComeFromTheOptions) {
  // The expected parent is what stands before the last slash: "/mnt/data" gives "/mnt", and
  // "/mnt/data/" gives "/mnt/data" because its last slash is the trailing one. When nothing stands
  // before that slash, as in "/mnt", the parent is "/". A path without a slash, the empty one
  // included, comes back as it is.
  const struct {
    const char* mount_point;
    const char* parent;
  } cases[] = {{"/mnt/data", "/mnt"}, {"/mnt", "/"},         {"/", "/"},
               {"/mnt/data/", "/mnt/data"}, {"data", "data"}, {"", ""}};
  for (const auto& c : cases) {
    FuseOptions options;
    options.mount_point_ = c.mount_point;
    HighlevelAdapter adapter(&options, dir::CLIENT, ClientParts());
    EXPECT_EQ(adapter.mount_point_parent(), c.parent) << c.mount_point;
    EXPECT_TRUE(adapter.multi_volume());
    EXPECT_EQ(options.mount_point_, c.mount_point);  // the options stay untouched
  }
  // With a volume named in the options the adapter serves that one alone. It was never started, so
  // its start time is still 0, yet the credentials cache exists from construction on.
  FuseOptions options;
  options.volume_ = "vol";
  options.cache_mappings_ = true;
  options.enable_access_contexts_ = true;
  HighlevelAdapter adapter(&options, dir::CLIENT, ClientParts());
  EXPECT_FALSE(adapter.multi_volume());
  EXPECT_EQ(adapter.start_time_ms(), 0);
  EXPECT_NE(adapter.credentials_cache(), nullptr);
}

class HighlevelAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestClusterOptions cluster_options;
    VolumeRecord volume;
    volume.uuid = kVolumeUuid;
    volume.name = "vol";
    volume.tenant_id = "tenant";
    cluster_options.volumes = {volume};
    cluster_ = std::make_unique<TestCluster>(cluster_options);
    cluster_->Start();
    options_.uuid_ = "client-uuid-46";
    options_.http_bind_address_ = "127.0.0.1";
    options_.no_timesync_ = true;
    options_.no_statuspage_server_ = true;
    OperationContext::Set(&context_);
  }
  // The order matters: the adapter lets go of its share of the client first, the client shuts down
  // while its channel factory still runs, and the factory goes before the cluster that made it.
  // The null checks serve tests that never call GiveClient.
  void TearDown() override {
    adapter_.reset();
    if (client_ != nullptr) client_->Shutdown();
    client_.reset();
    if (factory_ != nullptr) factory_->Stop();
    factory_.reset();
    OperationContext::Clear();
    cluster_.reset();
  }

  // A started client of the test cluster, as the adapter's start would make it.
  void GiveClient() {
    // Needs adapter_ to be set already, since the last step hands the client to it.
    factory_ = cluster_->CreateChannelFactory("highlevel_adapter", RPCOptions());
    factory_->Start();
    ClientParts parts;
    parts.volume_factories = volume_parts_.Factories();
    // Replaces just this one factory of the test parts, so that opened volumes get
    // VolumeInodeOperations.
    parts.volume_factories.make_inode_operations = VolumeInodeOperations::Factory();
    // The client gets a bare pointer to the factory, so factory_ must outlive it.
    client_ = std::make_shared<ClientImplementation>(factory_.get(), &options_, dir::CLIENT,
                                                     std::move(parts));
    client_->Start();
    adapter_->SetClient(client_);
  }

  // Declared first and so destroyed last, after the members below that may still hold buffers.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  std::unique_ptr<TestCluster> cluster_;
  FuseOptions options_;
  VolumeParts volume_parts_;
  TestOperationContext context_;
  std::unique_ptr<rpc::RpcChannelFactory> factory_;
  std::shared_ptr<ClientImplementation> client_;
  std::unique_ptr<HighlevelAdapter> adapter_;
};

TEST_F(HighlevelAdapterTest, WithoutAClientNothingIsContactedAndEveryAccessorRefuses) {
  // Counted before the adapter is made, so that its construction, the refused calls and its
  // destruction all fall within the comparison at the end.
  const size_t registry_calls = cluster_->registry_node().requests().size();
  adapter_ = std::make_unique<HighlevelAdapter>(&options_, dir::CLIENT, ClientParts());
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { adapter_->GetClientUuid(); }, [&] { adapter_->RegisterService(); },
           [&] { adapter_->GetInodeOperationsForVolume("vol"); },
           [&] { adapter_->GetEffectiveTenant(); }}) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const NorvaneException& e) {
      EXPECT_STREQ(e.what(),
                   "client_ has failed: Client not yet initialized, effective tenant is unknown.");
    }
  }
  // Resolving reports the absent client as an error code instead of an exception, and does not
  // write to the output.
  std::string out = "untouched";
  EXPECT_EQ(adapter_->resolve_volume_uuid("", "vol", &out), -EIO);
  EXPECT_EQ(out, "untouched");
  adapter_.reset();
  EXPECT_EQ(cluster_->registry_node().requests().size(), registry_calls);
}

TEST_F(HighlevelAdapterTest, VolumesAreOpenedOnDemandAndNamesResolve) {
  adapter_ = std::make_unique<HighlevelAdapter>(&options_, dir::CLIENT, ClientParts());
  GiveClient();
  EXPECT_EQ(adapter_->GetClientUuid(), "client-uuid-46");
  EXPECT_EQ(adapter_->GetEffectiveTenant(), "");
  const std::shared_ptr<InodeOperations> operations = adapter_->GetInodeOperationsForVolume("vol");
  ASSERT_NE(operations, nullptr);
  EXPECT_EQ(operations->GetVolumeUuid(), kVolumeUuid);
  // The UUID leads to the same object as the name, not to a second opening of the volume.
  EXPECT_EQ(adapter_->GetInodeOperationsForVolume(kVolumeUuid), operations);

  std::string out;
  ASSERT_EQ(adapter_->resolve_volume_uuid("tenant", "vol", &out), 0);
  EXPECT_EQ(out, kVolumeUuid);
  ASSERT_EQ(adapter_->resolve_volume_name("tenant", kVolumeUuid, &out), 0);
  EXPECT_EQ(out, "vol");
  ASSERT_EQ(adapter_->resolve_volume_tenant(kVolumeUuid, &out), 0);
  EXPECT_EQ(out, "tenant");
  // Overwrites the "tenant" left by the call before, so that a write by the failing lookup would
  // show.
  out = "untouched";
  EXPECT_LT(adapter_->resolve_volume_uuid("tenant", "missing", &out), 0);
  EXPECT_EQ(out, "untouched");
}

}  // namespace
}  // namespace norvane::testing
