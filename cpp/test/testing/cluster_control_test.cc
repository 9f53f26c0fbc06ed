// The control commands of norvane-testcluster against a cluster of doubles: the namespace listing
// as the metadata service holds it, the scripts and restarts they make, and bad commands answered
// with an error that changes nothing.

#include "testing/testcluster/cluster_control.h"

#include <sys/stat.h>

#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "data/STORAGESERVICE.client.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "registry/VIRTUALIP.client.h"
#include "registry/VIRTUALIP.pb.h"
#include "test/testing/posix_client.h"
#include "testing/doubles/capability_signer.h"
#include "testing/doubles/test_cluster.h"

namespace norvane::testing {
namespace {

constexpr int64_t kRootDirectory = MetadataDouble::kRootId;

std::string Entry(int64_t id, uint32_t mode, int64_t size, const std::string& path) {
  char octal[16];
  snprintf(octal, sizeof(octal), "%o", mode);
  return "entry " + std::to_string(id) + " " + octal + " " + std::to_string(size) + " " + path;
}

class ClusterControlTest : public ::testing::Test {
 protected:
  ClusterControlTest() : cluster_(Options()), uuid_(cluster_.volumes().front().uuid) {
    cluster_.Start();
    client_ = std::make_unique<ClusterClient>(&cluster_);
    fs_ = std::make_unique<PosixClient>(client_->factory(), uuid_);
    fs_->As("root", {"root"});
  }

  static TestClusterOptions Options() {
    TestClusterOptions options;
    options.hosting = Hosting::kInProcess;
    return options;
  }

  std::string Run(const std::string& command) { return RunClusterCommand(&cluster_, command); }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  TestCluster cluster_;
  const std::string uuid_;
  std::unique_ptr<ClusterClient> client_;
  std::unique_ptr<PosixClient> fs_;
};

TEST_F(ClusterControlTest, ListsTheNamespaceDepthFirstInNameOrder) {
  const int64_t dir = fs_->MakeDirectory(kRootDirectory, "dir");
  const int64_t inner = fs_->MakeDirectory(dir, "inner");
  const int64_t b = fs_->Create(dir, "b");
  const int64_t a = fs_->Create(inner, "a", 0600);
  const int64_t top = fs_->Create(kRootDirectory, "top");
  ASSERT_EQ(fs_->Link(b, kRootDirectory, "alias"), 0);
  ASSERT_EQ(fs_->Rename(kRootDirectory, "top", dir, "moved"), 0);
  const int64_t gone = fs_->Create(kRootDirectory, "gone");
  ASSERT_NE(gone, 0);
  ASSERT_EQ(fs_->Unlink(kRootDirectory, "gone"), 0);

  EXPECT_EQ(Run("namespace volume"),
            Entry(b, S_IFREG | 0644, 0, "/alias") + "\n" +
                Entry(dir, S_IFDIR | 0755, 0, "/dir") + "\n" +
                Entry(b, S_IFREG | 0644, 0, "/dir/b") + "\n" +
                Entry(inner, S_IFDIR | 0755, 0, "/dir/inner") + "\n" +
                Entry(a, S_IFREG | 0600, 0, "/dir/inner/a") + "\n" +
                Entry(top, S_IFREG | 0644, 0, "/dir/moved") + "\nend");
  // A directory has no data on the storage devices.
  EXPECT_EQ(Run("file-data volume " + std::to_string(dir)), "size -1\nend");
}

TEST_F(ClusterControlTest, ScriptsAnswersAndRestartsNodes) {
  const int64_t file = fs_->Create(kRootDirectory, "file");
  pbrpc::Stat stat;
  // getAttr of the posix interface is answered with the error once, then served again.
  ASSERT_EQ(Run("error metadata:volume 22001 2 ACCESS_DENIED 1"), "ok");
  EXPECT_NE(fs_->GetAttr(file, &stat), 0);
  EXPECT_EQ(fs_->GetAttr(file, &stat), 0);
  // An ERRNO error carries the POSIX errno it names.
  ASSERT_EQ(Run("error metadata:volume 22001 2 ERRNO:POSIX_ERROR_ENOTDIR 1"), "ok");
  EXPECT_EQ(fs_->GetAttr(file, &stat), ENOTDIR);
  EXPECT_EQ(fs_->GetAttr(file, &stat), 0);
  // A reset connection never reaches the service.
  const int calls = cluster_.metadata_node(uuid_).CallCount(22001, 2);
  ASSERT_EQ(Run("drop metadata:volume 22001 2 1"), "ok");
  fs_->GetAttr(file, &stat);
  EXPECT_EQ(Run("clear-scripts"), "ok");
  EXPECT_EQ(fs_->GetAttr(file, &stat), 0);
  EXPECT_GE(cluster_.metadata_node(uuid_).CallCount(22001, 2), calls + 1);

  // A paced answer is served (the in-process hosting sends it at once).
  ASSERT_EQ(Run("pace metadata:volume 22001 2 1000000 1"), "ok");
  EXPECT_EQ(Run("scripts-left metadata:volume"), "ok 1");
  EXPECT_EQ(fs_->GetAttr(file, &stat), 0);
  EXPECT_EQ(Run("scripts-left metadata:volume"), "ok 0");
  EXPECT_EQ(Run("delay storage:2 30004 1 5 2"), "ok");
  EXPECT_EQ(Run("restart-metadata volume"), "ok");
  EXPECT_TRUE(cluster_.metadata_node(uuid_).running());
  EXPECT_EQ(Run("restart-storage 3"), "ok");
  EXPECT_TRUE(cluster_.storage_node(3).running());
  EXPECT_EQ(Run("stop-storage 2"), "ok");
  EXPECT_FALSE(cluster_.storage_node(2).running());
  EXPECT_EQ(Run("start-storage 2"), "ok");
  EXPECT_TRUE(cluster_.storage_node(2).running());
  EXPECT_EQ(Run("time-offset 660000"), "ok");
  // What was made before the restarts is still there.
  EXPECT_EQ(fs_->GetAttr(file, &stat), 0);
}

// The wrong answers the commands script: attributes no file has in the metadata service's
// getAttr answers, for as many calls as asked.
TEST_F(ClusterControlTest, ScriptsAttributesNoFileHas) {
  const int64_t file = fs_->Create(kRootDirectory, "file");
  pbrpc::Stat stat;
  const std::string stat_of = "stat volume " + std::to_string(file) + " ";
  // Another file's answers stay as they are.
  ASSERT_EQ(Run("stat volume " + std::to_string(kRootDirectory) + " size -1 1"), "ok");
  ASSERT_EQ(fs_->GetAttr(file, &stat), 0);
  EXPECT_EQ(stat.posix_attrs().size(), 0);
  EXPECT_EQ(Run("clear-scripts"), "ok");
  ASSERT_EQ(Run(stat_of + "size -1 1"), "ok");
  ASSERT_EQ(fs_->GetAttr(file, &stat), 0);
  EXPECT_EQ(stat.posix_attrs().size(), -1);
  ASSERT_EQ(fs_->GetAttr(file, &stat), 0);
  EXPECT_EQ(stat.posix_attrs().size(), 0);
  ASSERT_EQ(Run(stat_of + "mode 4294967295 1"), "ok");
  ASSERT_EQ(fs_->GetAttr(file, &stat), 0);
  EXPECT_EQ(static_cast<uint32_t>(stat.posix_attrs().mode()), 0xFFFFFFFFu);
  ASSERT_EQ(Run(stat_of + "size min 1"), "ok");
  ASSERT_EQ(fs_->GetAttr(file, &stat), 0);
  EXPECT_EQ(stat.posix_attrs().size(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Run("clear-scripts"), "ok");
  for (const char* command : {"storage-time-offset -3600000", "renew-without-locks 5",
                              "write-size-beyond 2", "storage-time-offset 0",
                              "unlock-splits-locks on", "unlock-splits-locks off"}) {
    EXPECT_EQ(Run(command), "ok") << command;
  }
  EXPECT_EQ(Run("locks 1 nosuch"), "ok");
}

// Every call a device serves counts, by method, summed over the devices or for one of them; other
// methods of the storage service count together, and other services' calls not at all.
TEST_F(ClusterControlTest, CountsTheStorageCallsOfEveryDeviceByMethod) {
  EXPECT_EQ(Run("storage-calls"),
            "ok read=0 write=0 updateEcObjectCommitId=0 commitEcState=0 other=0");
  const std::vector<int64_t> devices = cluster_.storage_device_ids();
  ASSERT_GE(devices.size(), 2u);
  const auto call = [&](int64_t device, uint32_t interface_id, uint32_t proc_id) {
    RecordedRequest request;
    request.interface_id = interface_id;
    request.proc_id = proc_id;
    cluster_.storage_node(device).Dispatch(request);
  };
  using Service = osd::StorageService;
  call(devices[0], Service::kInterfaceId, Service::kReadProcId);
  call(devices[1], Service::kInterfaceId, Service::kReadProcId);
  call(devices[1], Service::kInterfaceId, Service::kWriteProcId);
  call(devices[0], Service::kInterfaceId, Service::kUpdateEcObjectCommitIdProcId);
  call(devices[0], Service::kInterfaceId, Service::kCommitEcStateProcId);
  call(devices[1], Service::kInterfaceId, Service::kSyncFileProcId);
  call(devices[1], Service::kInterfaceId, Service::kGetEcStateProcId);
  call(devices[0], 10001, 1);
  EXPECT_EQ(Run("storage-calls"),
            "ok read=2 write=1 updateEcObjectCommitId=1 commitEcState=1 other=2");
  // One device's alone; a device the cluster does not have is refused.
  EXPECT_EQ(Run("storage-calls " + std::to_string(devices[0])),
            "ok read=1 write=0 updateEcObjectCommitId=1 commitEcState=1 other=0");
  EXPECT_EQ(Run("storage-calls " + std::to_string(devices[1])),
            "ok read=1 write=1 updateEcObjectCommitId=0 commitEcState=0 other=2");
  EXPECT_THAT(Run("storage-calls 999"), ::testing::StartsWith("error"));
}

// The renewal answers a hostile metadata service would give: "swap" hands each file the next
// one's capability, "foreign" names a file the volume does not have, both signed as the service
// signs; "raise" gives every layout a newer version at each answer, its replica sets too. The
// scripts count until they are used up.
TEST_F(ClusterControlTest, RewritesRenewalAnswersAsAHostileServiceWould) {
  pbrpc::RenewMultipleCredentialsRequest request;
  for (const char* name : {"a", "b"}) {
    pbrpc::openResponse open;
    const uint32_t flags = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
    ASSERT_EQ(fs_->Open(kRootDirectory, name, flags, 0644, &open), 0);
    *request.add_file_access_capability() = open.file_storage_descriptor().access_capability();
  }
  const auto renew = [&] {
    RecordedRequest call;
    call.interface_id = pbrpc::MRCService::kInterfaceId;
    call.proc_id = pbrpc::MRCService::kRenewMultipleCredentialsProcId;
    call.message = request.SerializeAsString();
    pbrpc::RenewMultipleCredentialsResponse response;
    EXPECT_TRUE(
        response.ParseFromString(cluster_.metadata_node(uuid_).Dispatch(call).final_part.message));
    return response;
  };
  const std::string a = request.file_access_capability(0).global_file_id();
  const std::string b = request.file_access_capability(1).global_file_id();
  ASSERT_EQ(Run("renewals volume swap 1"), "ok");
  ASSERT_EQ(Run("renewals volume foreign 1"), "ok");
  EXPECT_EQ(Run("scripts-left metadata:volume"), "ok 2");
  pbrpc::RenewMultipleCredentialsResponse swapped = renew();
  ASSERT_EQ(swapped.renewed_credentials_size(), 2);
  EXPECT_EQ(swapped.renewed_credentials(0).file_id(), a);
  EXPECT_EQ(swapped.renewed_credentials(0).file_access_capability().global_file_id(), b);
  EXPECT_EQ(swapped.renewed_credentials(1).file_access_capability().global_file_id(), a);
  pbrpc::RenewMultipleCredentialsResponse foreign = renew();
  ASSERT_EQ(foreign.renewed_credentials_size(), 2);
  for (const pbrpc::RenewedCredentials& renewed : foreign.renewed_credentials()) {
    EXPECT_NE(renewed.file_access_capability().global_file_id(), renewed.file_id());
    EXPECT_TRUE(IsCapabilitySigned(kDefaultCapabilityKey, renewed.file_access_capability()));
  }
  EXPECT_EQ(Run("scripts-left metadata:volume"), "ok 0");
  const pbrpc::RenewMultipleCredentialsResponse plain = renew();
  EXPECT_EQ(plain.renewed_credentials(0).file_access_capability().global_file_id(), a);

  ASSERT_EQ(Run("renewals volume raise 2"), "ok");
  for (int64_t by = 1; by <= 3; ++by) {
    SCOPED_TRACE(by);
    const pbrpc::RenewMultipleCredentialsResponse raised = renew();
    ASSERT_EQ(raised.renewed_credentials_size(), plain.renewed_credentials_size());
    for (int i = 0; i < raised.renewed_credentials_size(); ++i) {
      const pbrpc::FileLayout& was = plain.renewed_credentials(i).file_layout();
      const pbrpc::FileLayout& now = raised.renewed_credentials(i).file_layout();
      ASSERT_GT(was.segment_size(), 0);
      ASSERT_EQ(now.segment_size(), was.segment_size());
      // The script's two answers raise by 1 and 2; the third answer is the service's own.
      const int64_t raise = by <= 2 ? by : 0;
      EXPECT_EQ(now.version(), was.version() + raise);
      EXPECT_EQ(now.segment(0).stripe(0).version(), was.segment(0).stripe(0).version() + raise);
    }
  }
}

// Who holds the registry's lease of a virtual IP, as a gateway's renewVirtualIp took it; and the
// lifetime of the locks the storage devices grant from now on.
TEST_F(ClusterControlTest, TellsWhoHoldsAVirtualIpAndSetsTheDevicesLockLifetime) {
  EXPECT_EQ(Run("virtual-ip-holder 10.99.0.1"), "ok -");
  registry::VirtualIpService vips(client_->factory()->CreateChannel({"registry:"}).release());
  registry::RenewVirtualIpRequest request;
  request.set_virtual_ip("10.99.0.1");
  request.set_requestor("gateway-1");
  request.set_valid_for_ms(600000);
  request.set_lease_subject("NfsHa/export/0");
  registry::RenewVirtualIpResponse response;
  RpcControl control;
  vips.renewVirtualIp(&control, &request, &response);
  ASSERT_NO_THROW(control.Wait());
  EXPECT_EQ(response.virtual_ip_state(), registry::RenewVirtualIpResponse::GRANTED);
  EXPECT_EQ(Run("virtual-ip-holder 10.99.0.1"), "ok gateway-1");
  EXPECT_EQ(Run("virtual-ip-holder 10.99.0.2"), "ok -");

  EXPECT_EQ(Run("lock-lifetime 10000"), "ok");
  for (const int64_t id : cluster_.storage_device_ids()) {
    EXPECT_EQ(cluster_.storage(id).lock_lifetime_ms(), 10000) << "device " << id;
  }
}

TEST_F(ClusterControlTest, RefusesBadCommandsWithAnError) {
  for (const char* command :
       {"", "bogus", "namespace", "namespace nosuch", "restart-metadata nosuch",
        "restart-storage 9", "restart-storage -1", "stop-storage 9", "start-storage x", "time-offset soon", "time-offset 99999999999999",
        "delay metadata:volume 22001 2 abc 1", "delay metadata:volume 22001 2 10 0",
        "delay metadata:nosuch 22001 2 10 1", "pace metadata:volume 22001 2 0 1",
        "pace metadata:volume 22001 2 fast 1", "pace metadata:volume 22001 2 1000",
        "error metadata:volume 22001 2 NOT_A_TYPE 1",
        "error metadata:volume 22001 2 ERRNO:NOT_AN_ERRNO 1",
        "error storage:1 30004 x INTERNAL_SERVER_ERROR 1", "drop storage:x 30004 1 1",
        "drop storage:1 30004 1", "file-data volume x", "file-data nosuch 5",
        "object-data 9 file 0", "object-data 1 file x", "ec-state 9 file", "ec-state 1 nosuch",
        "ec-state 1", "storage-calls now", "scripts-left metadata:nosuch", "renewals volume",
        "renewals nosuch swap 1", "renewals volume mix 1", "renewals volume swap 0",
        "renewals volume raise 0",
        "storage-time-offset soon", "locks 9 file", "renew-without-locks 0", "write-size-beyond x",
        "unlock-splits-locks", "unlock-splits-locks yes",
        "stat nosuch 1 size 1 1", "stat volume 1 colour 1 1", "stat volume 1 size x 1",
        "stat volume 1 size 1 0", "stat volume x size 1 1", "stat volume size 1 1",
        "virtual-ip-holder", "virtual-ip-holder 10.99.0.1 10.99.0.2", "lock-lifetime",
        "lock-lifetime 999", "lock-lifetime 3600001", "lock-lifetime soon"}) {
    EXPECT_THAT(Run(command), ::testing::StartsWith("error")) << "\"" << command << "\"";
  }
  // Nothing was scripted: calls are served.
  pbrpc::Stat stat;
  EXPECT_EQ(fs_->GetAttr(kRootDirectory, &stat), 0);
}

}  // namespace
}  // namespace norvane::testing
