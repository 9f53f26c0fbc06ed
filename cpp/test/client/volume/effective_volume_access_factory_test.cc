// Path resolution against a client of the in-process cluster whose volumes serve a small tree:
// the path splitters, single-volume, multi-volume and hierarchical layouts, snapshot paths, and
// malformed paths and answers refused as errors.

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/volume/effective_volume_access_factory.h"
#include "client/volume/multi_volume_operations.h"
#include "test/client/volume/volume_tree_parts.h"

namespace norvane::testing {
namespace {

using ::testing::HasSubstr;

// Inside every volume: /a (10) /a/b (11), /.snapshots (50) /.snapshots/s1 (51, snapshot 7)
// /.snapshots/s1/f (52); "broken" answers without file id.
void FillVolumeTree(TreeInodeOperations* operations) {
  operations->Add(1, "a", 10);
  operations->Add(10, "b", 11);
  operations->Add(1, ".snapshots", 50);
  operations->Add(50, "s1", 51, 7);
  operations->Add(51, "f", 52);
  operations->Add(1, "broken", 0);
}

class EffectiveVolumeAccessFactoryTest : public MultiVolumeClientFixture {
 protected:
  void SetUp() override {
    MultiVolumeClientFixture::SetUp();
    populate_ = FillVolumeTree;
  }
  void TearDown() override {
    factory_.reset();
    shared_client_.reset();
    MultiVolumeClientFixture::TearDown();
  }
  EffectiveVolumeAccessFactory* Factory(bool multi_volume, bool hierarchical) {
    // The factory shares the client; the fixture still shuts it down and destroys it last.
    shared_client_ = std::shared_ptr<ClientImplementation>(Client(), [](ClientImplementation*) {});
    factory_ = std::make_unique<EffectiveVolumeAccessFactory>(shared_client_, multi_volume,
                                                              hierarchical);
    return factory_.get();
  }
  static void ExpectPosixError(const std::function<void()>& call, int error,
                               const std::string& text) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), error);
      EXPECT_THAT(e.what(), HasSubstr(text));
    }
  }

  std::shared_ptr<ClientImplementation> shared_client_;
  std::unique_ptr<EffectiveVolumeAccessFactory> factory_;
};

TEST_F(EffectiveVolumeAccessFactoryTest, PathsSplitIntoTenantVolumeAndRest) {
  EffectiveVolumeAccessFactory* factory = Factory(true, false);
  struct Case {
    const char* path;
    const char* tenant;
    const char* volume;
    const char* rest;
    const char* tenant_volume;
    const char* tenant_rest;
  };
  const Case cases[] = {
      {"/", "", "", "", "", ""},
      {"/vol", "vol", "", "", "", ""},
      {"/vol/", "vol", "", "", "", ""},
      {"/vol/a/b", "vol", "a/b", "", "a", "b"},
      {"/vol//a", "vol", "/a", "", "", "a"},
      {"/t/v/a/b", "t", "v/a/b", "", "v", "a/b"},
      {"/t/v", "t", "v", "", "v", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string volume;
    std::string rest;
    factory->SplitVolumeNamePath(c.path, &volume, &rest);
    EXPECT_EQ(volume, c.tenant);
    EXPECT_EQ(rest, c.volume);
    std::string tenant;
    factory->SplitTenantVolumeNamePath(c.path, &tenant, &volume, &rest);
    EXPECT_EQ(tenant, c.tenant);
    EXPECT_EQ(volume, c.tenant_volume);
    EXPECT_EQ(rest, c.tenant_rest);
  }
  for (const char* bad : {"", "a", "vol/a"}) {
    SCOPED_TRACE(bad);
    std::string tenant, volume, rest;
    ExpectPosixError([&] { factory->SplitVolumeNamePath(bad, &volume, &rest); }, EINVAL,
                     "Invalid path");
    ExpectPosixError([&] { factory->SplitTenantVolumeNamePath(bad, &tenant, &volume, &rest); },
                     EINVAL, "Invalid path");
  }

  const std::vector<std::vector<std::string>> file_names = {
      {"/a/b", "/a", "b"}, {"/a/b/", "/a", "b"}, {"/a", "", "a"}, {"/", "", ""}};
  for (const auto& c : file_names) {
    std::string directory = "x";
    std::string name = "x";
    SplitPathFileName(c[0], &directory, &name);
    EXPECT_EQ(directory, c[1]) << c[0];
    EXPECT_EQ(name, c[2]) << c[0];
  }
  std::string directory, name;
  ExpectPosixError([&] { SplitPathFileName("abc", &directory, &name); }, EINVAL, "no '/'");
  ExpectPosixError([&] { SplitPathFileName("", &directory, &name); }, EINVAL, "no '/'");

  EXPECT_TRUE(IsVolumeRootPath("/", false));
  EXPECT_TRUE(IsVolumeRootPath("/", true));
  EXPECT_TRUE(IsVolumeRootPath("/t", true));
  EXPECT_FALSE(IsVolumeRootPath("/t", false));
  for (bool hierarchical : {false, true}) {
    EXPECT_FALSE(IsVolumeRootPath("/t/v", hierarchical));
    EXPECT_FALSE(IsVolumeRootPath("/t/", hierarchical));
  }
}

TEST_F(EffectiveVolumeAccessFactoryTest, SingleVolumeOpensOnTheFirstCallAndWalksInsideLater) {
  options_.volume_ = "vol";
  EffectiveVolumeAccessFactory* factory = Factory(false, false);
  EffectiveVolumeAccess first = factory->Create("/vol", false, true);
  ASSERT_NE(first.inode_operations, nullptr);
  EXPECT_EQ(first.inode_operations->GetVolumeUuid(), kVolumeUuid);
  EXPECT_EQ(first.file_or_directory_id, file_id_t(1));
  EXPECT_EQ(Client()->open_volume_count(), 1u);

  // Later paths are paths inside the volume: "/a/b" is not split again.
  EffectiveVolumeAccess later = factory->Create("/a/b", false, true);
  EXPECT_EQ(later.inode_operations, first.inode_operations);
  EXPECT_EQ(later.file_or_directory_id, file_id_t(11));
}

TEST_F(EffectiveVolumeAccessFactoryTest, MultiVolumePathsNameTheVolumeFirst) {
  EffectiveVolumeAccessFactory* factory = Factory(true, false);
  try {
    factory->Create("/", false, true);
    ADD_FAILURE() << "no exception";
  } catch (const NorvaneException& e) {
    EXPECT_STREQ(e.what(), "Operation on multi-volume root not allowed");
  }

  // A volume named alone is found only when open; a path inside it opens it.
  EXPECT_EQ(factory->Create("/vol", true, false).inode_operations, nullptr);
  EXPECT_EQ(Client()->open_volume_count(), 0u);
  EffectiveVolumeAccess inside = factory->Create("/vol//a/b", true, false);
  ASSERT_NE(inside.inode_operations, nullptr);
  EXPECT_EQ(inside.file_or_directory_id, file_id_t(11));
  EXPECT_EQ(inside.snapshot_version, 0);
  EXPECT_EQ(factory->Create("/vol", true, false).file_or_directory_id, file_id_t(1));
  EXPECT_EQ(factory->Create("/vol/", true, false).file_or_directory_id, file_id_t(1));

  ExpectPosixError([&] { factory->Create("/vol/a/missing", true, true); }, ENOENT,
                   "No such file missing");
  // An answer without file id cannot be walked on; a malformed path is the caller's error.
  ExpectPosixError([&] { factory->Create("/vol/broken/x", true, true); }, EIO,
                   "answered no file id");
  ExpectPosixError([&] { factory->Create("vol/a", true, true); }, EINVAL, "Invalid path");
  ExpectPosixError([&] { factory->Create("", true, true); }, EINVAL, "Invalid path");
}

TEST_F(EffectiveVolumeAccessFactoryTest, MultiVolumeRootWithoutHierarchyIsLeftToTheCaller) {
  FeatureFlag::DisableFeature("hierarchical_volumes");
  EffectiveVolumeAccessFactory* factory = Factory(true, false);
  EffectiveVolumeAccess root = factory->Create("/", true, true);
  EXPECT_EQ(root.inode_operations, nullptr);
  EXPECT_EQ(root.file_or_directory_id, file_id_t(0));
}

TEST_F(EffectiveVolumeAccessFactoryTest, SnapshotPathsTakeTheSnapshotVersionOfTheirDirectory) {
  EffectiveVolumeAccessFactory* factory = Factory(true, false);
  EffectiveVolumeAccess access = factory->Create("/vol/.snapshots/s1/f", true, true);
  EXPECT_EQ(access.file_or_directory_id, file_id_t(52));
  EXPECT_EQ(access.snapshot_version, 7);
  std::shared_ptr<TreeInodeOperations> operations = OperationsOf(kVolumeUuid);
  ASSERT_NE(operations, nullptr);
  EXPECT_EQ(operations->GetSnapshotDirectoryId(), file_id_t(50));
  const std::vector<TreeInodeOperations::LookupCall> lookups = operations->Lookups();
  ASSERT_EQ(lookups.size(), 3u);
  EXPECT_EQ(lookups[0].snapshot_version, 0);
  EXPECT_EQ(lookups[1].name, "s1");
  EXPECT_EQ(lookups[1].snapshot_version, 0);
  EXPECT_EQ(lookups[2].name, "f");
  EXPECT_EQ(lookups[2].parent_id, 51);
  EXPECT_EQ(lookups[2].snapshot_version, 7);
}

TEST_F(EffectiveVolumeAccessFactoryTest, HierarchicalPathsResolveTenantsInTheRoot) {
  FeatureFlag::ApplyFeature("tenant_hierarchy");
  ScopedConstant keep_closed("keep_volumes_open", "false", "true");
  AddVolume(kSecondUuid, "v", "t");
  EffectiveVolumeAccessFactory* factory = Factory(true, true);

  EffectiveVolumeAccess root = factory->Create("/", true, false);
  ASSERT_NE(root.inode_operations, nullptr);
  EXPECT_EQ(root.inode_operations->GetVolumeUuid(), "::MULTI-VOLUME::");
  EXPECT_EQ(root.file_or_directory_id, file_id_t(1));

  EffectiveVolumeAccess tenant = factory->Create("/t", true, false);
  EXPECT_EQ(tenant.inode_operations, root.inode_operations);
  EXPECT_EQ(tenant.file_or_directory_id, file_id_t(2));
  ExpectPosixError([&] { factory->Create("/nobody", true, false); }, ENOENT,
                   "No such volume path 1:nobody");

  // Named alone, the volume is found only when open.
  EXPECT_EQ(factory->Create("/t/v", true, false).inode_operations, nullptr);
  EXPECT_EQ(Client()->open_volume_count(), 0u);
  EffectiveVolumeAccess volume = factory->Create("/t/v", true, true);
  ASSERT_NE(volume.inode_operations, nullptr);
  EXPECT_EQ(volume.inode_operations->GetVolumeUuid(), kSecondUuid);
  EXPECT_EQ(volume.tenant, "t");
  EXPECT_EQ(volume.file_or_directory_id, file_id_t(1));
  EXPECT_EQ(factory->Create("/t/v/a/b", true, false).file_or_directory_id, file_id_t(11));
}

}  // namespace
}  // namespace norvane::testing
