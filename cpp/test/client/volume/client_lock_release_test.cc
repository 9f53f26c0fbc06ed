// The client releases the byte-range locks of the open files of every open volume.

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "client/volume/client_implementation.h"
#include "client/volume/volume_handle.h"
#include "registry/DIRTYPES.pb.h"
#include "test/client/volume/volume_test_parts.h"

namespace norvane::testing {
namespace {

// Checks that one call on the client reaches the open files of two volumes. The volume fixture
// supplies the cluster, options and fake parts, while this class owns the client and shuts it down
// before the fixture's own teardown.
class ClientLockReleaseTest : public VolumeHandleFixture {
 protected:
  void TearDown() override {
    if (client_ != nullptr) client_->Shutdown();
    client_.reset();
    VolumeHandleFixture::TearDown();
  }
  std::unique_ptr<ClientImplementation> client_;
};

TEST_F(ClientLockReleaseTest, EveryOpenFileOfEveryOpenVolumeReleasesItsLocks) {
  VolumeRecord second;
  second.uuid = "1f0e0d0c-0b0a-0908-0706-050403020100";
  second.name = "second";
  second.tenant_id = "tenant";
  cluster_->AddVolume(second);
  ClientParts parts;
  // The fixture's factories make the volumes' parts, which is why AsFake can read a release
  // counter from each file.
  parts.volume_factories = parts_.Factories();
  client_ = std::make_unique<ClientImplementation>(cluster_client_->factory(), &options_,
                                                   dir::NFS_PROXY, std::move(parts));
  std::string tenant;
  VolumeHandle* first = client_->GetVolume("vol", false, true, 0, &tenant, nullptr);
  VolumeHandle* other = client_->GetVolume("second", false, true, 0, &tenant, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(other, nullptr);
  // Holding both pointers keeps the files open until the release.
  std::shared_ptr<FileInfo> a = Open(first, 3);
  std::shared_ptr<FileInfo> b = other->GetFileInfoOrCreate(
      std::string(second.uuid) + ":4", file_id_t(1), nullptr, false, "f4", false, nullptr, false,
      false, false);
  client_->TryReleaseAllLocks();
  // Exactly one release per file: zero would mean a skipped volume, two a repeated visit.
  EXPECT_EQ(AsFake(a)->lock_releases.load(), 1);
  EXPECT_EQ(AsFake(b)->lock_releases.load(), 1);
}

}  // namespace
}  // namespace norvane::testing
