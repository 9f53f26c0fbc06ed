// The client object's volumes against the registry double of an in-process cluster: volume
// references with access contexts, display names and duplicate names, the UUID fallback, the
// open-volume table (a failed start, single-volume mode, inode resolution, the idle sweep,
// shutdown) and the tenant's statfs.

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/base/process.h"
#include "client/threads/operation_context.h"
#include "client/volume/client_implementation.h"
#include "client/volume/tenant_volumes.h"
#include "client/volume/volume_handle.h"
#include "registry/DIRTYPES.pb.h"
#include "registry/DIRVOLUMES.client.h"
#include "registry/DIRVOLUMES.pb.h"
#include "test/client/log/logged_messages.h"
#include "test/client/volume/volume_test_parts.h"

namespace norvane::testing {
namespace {

using ::testing::HasSubstr;

constexpr uint32_t kRegistryInterface = dir::VolumeRegistry::kInterfaceId;
constexpr uint32_t kStatVolume = dir::VolumeRegistry::kStatVolumeProcId;
constexpr char kSecondUuid[] = "1f0e0d0c-0b0a-0908-0706-050403020100";
constexpr char kThirdUuid[] = "2f0e0d0c-0b0a-0908-0706-050403020100";
constexpr char kUnknownUuid[] = "9f0e0d0c-0b0a-0908-0706-050403020100";

std::string MountedVolumes() {
  auto metrics = MetricRegistry::GetInstance()->GetMetrics();
  auto it = metrics.find("/client/mounted_volume_uuid");
  if (it == metrics.end()) return "<none>";
  for (const auto& [key, value] : it->second->ToKeyValue()) return value;
  return "";
}

class ClientVolumesTest : public VolumeHandleFixture {
 protected:
  void AddVolume(const std::string& uuid, const std::string& name,
                 const std::string& tenant = "tenant") {
    VolumeRecord volume;
    volume.uuid = uuid;
    volume.name = name;
    volume.tenant_id = tenant;
    cluster_->AddVolume(volume);
  }
  ClientImplementation* Client() {
    if (client_ == nullptr) {
      ClientParts parts;
      parts.volume_factories = parts_.Factories();
      client_ = std::make_unique<ClientImplementation>(cluster_client_->factory(), &options_,
                                                       dir::NFS_PROXY, std::move(parts));
    }
    return client_.get();
  }
  VolumeHandle* Get(const std::string& name, bool open_if_missing = true, bool* opened = nullptr,
                    std::string tenant = "") {
    return Client()->GetVolume(name, false, open_if_missing, 0, &tenant, opened);
  }
  void TearDown() override {
    if (client_ != nullptr) client_->Shutdown();
    client_.reset();
    VolumeHandleFixture::TearDown();
  }
  int StatCalls() { return cluster_->registry_node().CallCount(kRegistryInterface, kStatVolume); }

  std::unique_ptr<ClientImplementation> client_;
};

TEST_F(ClientVolumesTest, AccessContextsArePartOfAVolumeReference) {
  struct Case {
    const char* reference;
    const char* volume;
    const char* context;
    const char* error;
  };
  const Case cases[] = {
      {"vol", "vol", "", nullptr},
      {"ctx@vol", "vol", "@ctx", nullptr},
      {"x#y", "x#y", "", nullptr},
      {"a@b@c", "", "", "Illegal argument: Found more than one '@' symbol in volume name a@b@c"},
      {"x#y@vol", "", "", "2.x user mappings no longer supported. Use CSI and access keys."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    if (c.error != nullptr) {
      try {
        Client()->ParseVolumeNameWithAccessContext(c.reference);
        ADD_FAILURE() << "no exception";
      } catch (const NorvaneException& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.error));
      }
      continue;
    }
    const ParsedVolumeName parsed = Client()->ParseVolumeNameWithAccessContext(c.reference);
    EXPECT_EQ(parsed.volume_name, c.volume);
    EXPECT_EQ(parsed.access_context, c.context);
  }
}

TEST_F(ClientVolumesTest, TheCallersContextReceivesTheAccessContextOrTheImpersonatedUser) {
  if (!IsRoot()) GTEST_SKIP() << "access contexts and impersonation need root";
  TestOperationContext context;
  OperationContext::Set(&context);
  options_.enable_access_contexts_ = true;
  VolumeHandle* volume = Get("ctx@vol");
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->GetVolumeUuid(), kVolumeUuid);
  EXPECT_EQ(context.GetAccessKeyId(), "@ctx");
  client_->Shutdown();
  client_.reset();

  options_.enable_access_contexts_ = false;
  options_.as_user_ = "alice:staff";
  ASSERT_NE(Get("vol"), nullptr);
  EXPECT_TRUE(context.HasUserAndGroupNames());
  EXPECT_EQ(context.GetUserName(), "alice");
  EXPECT_EQ(context.GetGroupName(), "staff");
  OperationContext::Clear();
}

TEST_F(ClientVolumesTest, VolumesAreListedAndResolvedUnderTheirDisplayNames) {
  AddVolume(kSecondUuid, "a/b");
  std::vector<std::string> names;
  for (const dir::VolumeNameMapping& mapping : Client()->GetTenantVolumeMappings("")) {
    names.push_back(mapping.name());
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("vol", "a.b"));

  bool opened = false;
  VolumeHandle* volume = Get("a.b", true, &opened);
  ASSERT_NE(volume, nullptr);
  EXPECT_TRUE(opened);
  EXPECT_EQ(volume->GetVolumeUuid(), kSecondUuid);
  opened = false;
  EXPECT_EQ(Get(kSecondUuid, true, &opened), volume);
  EXPECT_FALSE(opened);
  EXPECT_EQ(Client()->ResolveVolumeName("", "a.b"), "a/b");
  EXPECT_EQ(Client()->ResolveVolumeUuid("", "a.b"), kSecondUuid);
  try {
    Get("a/b");
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), ENOENT);
    EXPECT_STREQ(e.what(), "No such volume a/b");
  }
  // Not open and not to be opened: none.
  EXPECT_EQ(Get("vol", false), nullptr);
}

TEST_F(ClientVolumesTest, ADuplicateDisplayNameIsDroppedWithOneErrorAndOneCount) {
  AddVolume(kSecondUuid, "x/y");
  AddVolume(kThirdUuid, "x.y");
  const int64_t conflicts = MetricValueOf("/client/volume_list/name_conflict");
  LoggedMessages logged;
  const std::vector<dir::VolumeNameMapping> mappings = Client()->GetTenantVolumeMappings("");
  EXPECT_EQ(mappings.size(), 2u);  // "vol" and one of the two
  EXPECT_EQ(MetricValueOf("/client/volume_list/name_conflict"), conflicts + 1);
  int errors = 0;
  for (const std::string& line : logged.GetWithLevels()) {
    if (line.starts_with("E Duplicate volume name x")) {
      ++errors;
      EXPECT_THAT(line, HasSubstr(". Dropping from volume list"));
    }
  }
  EXPECT_EQ(errors, 1);
}

TEST_F(ClientVolumesTest, TheMountedVolumesNameTakenTwiceFailsTheLookup) {
  options_.volume_ = "dup";
  AddVolume(kSecondUuid, "dup");
  AddVolume(kThirdUuid, "dup");
  try {
    Get("dup");
    ADD_FAILURE() << "no exception";
  } catch (const NorvaneException& e) {
    EXPECT_STREQ(e.what(),
                 "Several volumes are accessible with name dup. Resolve duplicate volume names "
                 "or mount by UUID");
  }
  // By UUID the volume still opens.
  VolumeHandle* volume = Get(kThirdUuid);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->GetVolumeUuid(), kThirdUuid);
}

TEST_F(ClientVolumesTest, AUuidOutsideTheListOpensThroughTheRegistry) {
  bool opened = false;
  // The tenant "other" lists no volume; the UUID is known to the registry.
  VolumeHandle* volume = Get(kVolumeUuid, /*open_if_missing=*/false, &opened, "other");
  ASSERT_NE(volume, nullptr);
  EXPECT_TRUE(opened);
  EXPECT_EQ(Client()->GetVolumeTenant(kVolumeUuid), "tenant");
  try {
    Get(kUnknownUuid, false, nullptr, "other");
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), ENOENT);
    EXPECT_STREQ(e.what(), "no such volume");
  }
}

TEST_F(ClientVolumesTest, AVolumeWhoseStartFailsIsNotKept) {
  parts_.fail_inode_operations = true;
  EXPECT_THROW(Get("vol"), NorvaneException);
  EXPECT_EQ(Client()->open_volume_count(), 0u);
  parts_.fail_inode_operations = false;
  bool opened = false;
  VolumeHandle* volume = Get("vol", true, &opened);
  ASSERT_NE(volume, nullptr);
  EXPECT_TRUE(opened);
  EXPECT_NE(volume->GetInodeOperations(), nullptr);
  EXPECT_EQ(MountedVolumes(), kVolumeUuid);
}

TEST_F(ClientVolumesTest, InodesResolveToTheirVolumeAndPathsOnlyForOpenVolumes) {
  VolumeHandle* volume = Get("vol");
  ASSERT_NE(volume, nullptr);
  const global_ino_t inode =
      Client()->address_translator()->GetGlobalAddress("vol", 0, file_id_t(5));
  EffectiveVolumeAccess access;
  EXPECT_FALSE(Client()->ResolveInode(inode, false, true, &access));
  EXPECT_EQ(access.inode_operations, volume->GetInodeOperations());
  EXPECT_EQ(access.file_or_directory_id, file_id_t(5));
  EXPECT_EQ(access.snapshot_version, 0);

  const ResolvedPath path = Client()->ResolvePathname(kVolumeUuid, 0, file_id_t(5));
  EXPECT_EQ(path.components, (std::vector<std::string>{"dir", "file5"}));
  // A volume the open-file-table page names but that is not open: no path, no abort.
  EXPECT_TRUE(Client()->ResolvePathname(kUnknownUuid, 0, file_id_t(5)).components.empty());
  // A number this client never handed out.
  EXPECT_THROW(Client()->ResolveInode(global_ino_t(~uint64_t{0}), false, true, &access),
               PosixErrorException);
}

TEST_F(ClientVolumesTest, InSingleVolumeModeTheOpenVolumeAnswersEveryName) {
  options_.volume_ = "vol";
  VolumeHandle* volume = Get("vol");
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(Get("anything-else"), volume);
}

TEST_F(ClientVolumesTest, TheIdleSweepClosesVolumesUnusedForMoreThanAnHour) {
  AddVolume(kSecondUuid, "busy");
  ASSERT_NE(Get("vol"), nullptr);
  VolumeHandle* busy = Get("busy");
  ASSERT_NE(busy, nullptr);
  std::shared_ptr<FileInfo> record = Open(busy, 7);  // an open file keeps its volume

  SetFakeTimeMs(kStartMs + 3600000);
  Client()->CloseUnusedVolumes();
  EXPECT_EQ(Client()->open_volume_count(), 2u);
  SetFakeTimeMs(kStartMs + 3600001);
  Client()->CloseUnusedVolumes();
  EXPECT_EQ(Client()->open_volume_count(), 1u);
  EXPECT_EQ(MountedVolumes(), kSecondUuid);
  record.reset();
}

TEST_F(ClientVolumesTest, ShutdownStopsEveryOpenVolume) {
  AddVolume(kSecondUuid, "second");
  ASSERT_NE(Get("vol"), nullptr);
  ASSERT_NE(Get("second"), nullptr);
  LoggedMessages logged;
  Client()->Shutdown();
  EXPECT_EQ(Client()->open_volume_count(), 0u);
  int closing = 0;
  for (const std::string& line : logged.Get()) closing += line.starts_with("Closing volume ");
  EXPECT_EQ(closing, 2);
  EXPECT_EQ(MountedVolumes(), "");
}

TEST_F(ClientVolumesTest, StatfsAggregatesTheTenantsVolumesBehindACache) {
  dir::StatVolumeResponse response;
  auto add = [&response](int64_t blocks, int64_t bavail, int64_t inodes) {
    dir::StatVolumeResponse_StatRecord* record = response.add_stat_record();
    record->set_bsize(4096);
    record->set_blocks(blocks);
    record->set_bavail(bavail);
    record->set_inodes(inodes);
    record->set_fsid("fs");
  };
  add(100, 40, 5);
  add(10, 10, 7);
  response.set_logical_available_bytes(409600);
  cluster_->registry_node().Script(kRegistryInterface, kStatVolume, Response::Success(response));

  const dir::StatVolumeResponse_StatRecord stat = Client()->StatVolume("");
  EXPECT_EQ(stat.bsize(), 4096);
  EXPECT_EQ(stat.bavail(), 100);
  EXPECT_EQ(stat.blocks(), 160);
  EXPECT_EQ(stat.inodes(), 12);
  EXPECT_EQ(stat.fsid(), "fs");
  SetFakeTimeMs(kStartMs + 29999);
  EXPECT_EQ(Client()->StatVolume("").blocks(), 160);
  EXPECT_EQ(StatCalls(), 1);

  // After the lifetime the registry is asked again; a block size of 0 is an error, not a
  // division, and leaves nothing cached.
  dir::StatVolumeResponse broken = response;
  broken.mutable_stat_record(0)->set_bsize(0);
  cluster_->registry_node().Script(kRegistryInterface, kStatVolume, Response::Success(broken));
  SetFakeTimeMs(kStartMs + 30000);
  try {
    Client()->StatVolume("");
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EIO);
  }
  EXPECT_EQ(StatCalls(), 2);

  // A volume deleted meanwhile: the list is fetched again and the request repeated.
  cluster_->registry_node().Script(kRegistryInterface, kStatVolume,
                                   Response::Error(pbrpc::ENTITY_NOT_FOUND, "gone"));
  const dir::StatVolumeResponse_StatRecord retried = Client()->StatVolume("");
  EXPECT_EQ(StatCalls(), 4);
  EXPECT_EQ(retried.bsize(), 4096);
}

class ClientVolumesWireTest : public ClientVolumesTest {
 protected:
  Hosting hosting() const override { return Hosting::kWire; }
};

TEST_F(ClientVolumesWireTest, VolumesOpenAndStatOverTheWire) {
  AddVolume(kSecondUuid, "second");
  bool opened = false;
  VolumeHandle* volume = Get("second", true, &opened);
  ASSERT_NE(volume, nullptr);
  EXPECT_TRUE(opened);
  EXPECT_EQ(volume->GetVolumeUuid(), kSecondUuid);
  // Two volumes of 2^24 blocks with 2^23 available, in blocks of 4096 bytes.
  const dir::StatVolumeResponse_StatRecord stat = Client()->StatVolume("");
  EXPECT_EQ(stat.bsize(), 4096);
  EXPECT_EQ(StatCalls(), 1);
  EXPECT_GT(stat.blocks(), stat.bavail());
}

}  // namespace
}  // namespace norvane::testing
