// The path adapter's storage maintenance calls on real files: the adapter's client builds the
// file layer's open-file records, so handles reach the segments and the storage doubles of a test
// cluster.

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "JNI/JNI.pb.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/file/file_data_deletion.h"
#include "client/file/open_file_record.h"
#include "client/inodeops/volume_inode_operations.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "client/options/rpc_options.h"
#include "pbrpc/RPC.pb.h"
#include "client/posix/adapter_metrics.h"
#include "client/posix/fuse_options.h"
#include "client/posix/highlevel_adapter.h"
#include "registry/DIRTYPES.pb.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "test/fsal/highlevel/file_layer_client.h"
#include "test/client/volume/volume_test_parts.h"
#include "testing/doubles/test_cluster.h"
#include "client/threads/operation_context.h"
#include "client/volume/client_implementation.h"
#include "client/volume/file_handle.h"

namespace norvane::testing {
namespace {

constexpr char kDataVolumeUuid[] = "1f0e0d0c-0b0a-0908-0706-050403020192";
constexpr int64_t kObjectSize = 128 * 1024;

class HighlevelDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestClusterOptions cluster_options;
    cluster_options.metadata.object_size = kObjectSize;
    cluster_ = StartOneVolumeCluster(kDataVolumeUuid, cluster_options);
    SetTestClientOptions("client-uuid-92", &options_);
    OperationContext::Set(&context_);

    ClientParts parts = FileLayerParts(&volume_parts_);
    adapter_ = std::make_unique<HighlevelAdapter>(&options_, dir::CLIENT, std::move(parts), [this] {
      return cluster_->CreateChannelFactory("highlevel_adapter", RPCOptions());
    });
    adapter_->Start(false);
  }
  void TearDown() override {
    if (adapter_ != nullptr) {
      for (FileHandle* handle : handles_) adapter_->release(0, &handle);
      adapter_->Stop();
      adapter_.reset();
    }
    OperationContext::Clear();
    cluster_.reset();
  }

  // A handle of `path` opened with `flags` (the file made with mode 0644 when missing); null on
  // failure.
  FileHandle* Open(const std::string& path, int flags, bool no_encryption_keys = false) {
    FileHandle* handle = nullptr;
    bool created = false;
    if (adapter_->create(path.c_str(), 0644, O_RDWR | O_CREAT, &handle, nullptr, &created) == 0) {
      adapter_->release(0, &handle);
    }
    const int result = adapter_->open(path.c_str(), flags, &handle, nullptr, false, false, nullptr,
                                      no_encryption_keys);
    EXPECT_EQ(result, 0) << path;
    if (handle != nullptr) handles_.push_back(handle);
    return handle;
  }

  // Writes one byte at each offset and syncs it to the storage services.
  void WriteAt(FileHandle* handle, const std::vector<int64_t>& offsets) {
    HighlevelAdapter::IoCallback none;
    for (int64_t offset : offsets) {
      ASSERT_EQ(adapter_->write("x", 1, offset, false, handle, none), 1) << offset;
    }
    ASSERT_EQ(adapter_->fsync("/vol/f", handle, false), 0);
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  std::unique_ptr<TestCluster> cluster_;
  FuseOptions options_;
  VolumeParts volume_parts_;
  TestOperationContext context_;
  std::unique_ptr<HighlevelAdapter> adapter_;
  std::vector<FileHandle*> handles_;
};

TEST_F(HighlevelDataTest, ChangedObjectsOfAnEmptyAndOfAWrittenFile) {
  FileHandle* handle = Open("/vol/f", O_RDWR);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(adapter_->GetObjectSize("/vol/f", handle), kObjectSize);
  const int storage_files = adapter_->GetNumberOfStorageFiles("/vol/f", handle);
  ASSERT_EQ(storage_files, 1);
  std::vector<int64_t> minimum(1, 0);
  std::vector<int64_t> versions(1, -1);
  uint8_t bitmap[2] = {0xff, 0xff};
  // Size 0: (0 - 1) / object size + 1 objects, and nothing changed.
  EXPECT_EQ(
      adapter_->GetChangedObjects("/vol/f", handle, minimum.data(), versions.data(), 1, bitmap, 1),
      1);
  EXPECT_EQ(bitmap[0], 0);

  WriteAt(handle, {0, 2 * kObjectSize});
  EXPECT_EQ(
      adapter_->GetChangedObjects("/vol/f", handle, minimum.data(), versions.data(), 1, bitmap, 1),
      3);
  EXPECT_EQ(bitmap[0], 0b101);
  EXPECT_GT(versions[0], 0);

  // Ten objects need two bytes of bitmap; the changed object 9 lies beyond one.
  WriteAt(handle, {9 * kObjectSize});
  EXPECT_EQ(
      adapter_->GetChangedObjects("/vol/f", handle, minimum.data(), versions.data(), 1, bitmap, 1),
      -EINVAL);
  EXPECT_EQ(
      adapter_->GetChangedObjects("/vol/f", handle, minimum.data(), versions.data(), 0, bitmap, 2),
      -EINVAL);
  EXPECT_EQ(
      adapter_->GetChangedObjects("/vol/f", handle, minimum.data(), versions.data(), 1, bitmap, 2),
      10);
  EXPECT_EQ(bitmap[1], 0b10);
  EXPECT_GE(adapter_->GetNumberOfAllocatedBytes(handle), 0);
}

TEST_F(HighlevelDataTest, ErasureCodingCallsOnAReplicatedFile) {
  FileHandle* writable = Open("/vol/f", O_RDWR);
  ASSERT_NE(writable, nullptr);
  WriteAt(writable, {0});
  const int64_t catchups = highlevel_ops_total.Get(kOpCatchup);
  // A replicated segment does not support them.
  EXPECT_EQ(adapter_->CatchUp(writable, 0, {}), -EIO);
  EXPECT_EQ(adapter_->RebuildStripes(writable, 0, {0}), -EIO);
  EXPECT_EQ(adapter_->RebuildObject(writable, 0, 0, {0}), -EIO);
  EXPECT_EQ(adapter_->CheckConsistencyAndRepair(writable, 0), -EIO);
  jni::EcRebuildState state;
  EXPECT_EQ(adapter_->GetRebuildState(writable, 0, &state), -EIO);
  // Where the file has no segment there is nothing to do, but no rebuild state to give.
  const int64_t beyond = int64_t{64} << 30;
  EXPECT_EQ(adapter_->CatchUp(writable, beyond, {}), 0);
  EXPECT_EQ(adapter_->GetRebuildState(writable, beyond, &state), -EIO);
  EXPECT_EQ(highlevel_ops_total.Get(kOpCatchup), catchups + 2);
  EXPECT_EQ(highlevel_ops_in_flight.Get(kOpCatchup), 0);

  FileHandle* read_only = Open("/vol/f", O_RDONLY);
  ASSERT_NE(read_only, nullptr);
  EXPECT_EQ(adapter_->RebuildStripes(read_only, 0, {0}), -EPERM);
  EXPECT_EQ(adapter_->CatchUp(read_only, 0, {}), -EPERM);
}

TEST_F(HighlevelDataTest, AHandleWithoutDataAccessIsRefusedByTheMaintenanceCalls) {
  FileHandle* handle = Open("/vol/g", O_RDWR, true);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(adapter_->CatchUp(handle, 0, {}), -EBADF);
  EXPECT_EQ(adapter_->RebuildStripes(handle, 0, {}), -EBADF);
  EXPECT_EQ(adapter_->RebuildObject(handle, 0, 0, {}), -EBADF);
  EXPECT_EQ(adapter_->CheckConsistencyAndRepair(handle, 0), -EBADF);
}

// The stripe files of the storage doubles, on every device.
size_t StripeFiles(TestCluster* cluster) {
  size_t count = 0;
  for (int64_t device : cluster->storage_device_ids()) {
    count += cluster->storage_store().FileIds(device).size();
  }
  return count;
}

TEST_F(HighlevelDataTest, TheDataOfAFileIsDeletedWithItsStorageDescriptor) {
  FileHandle* handle = Open("/vol/f", O_RDWR);
  ASSERT_NE(handle, nullptr);
  WriteAt(handle, {0, kObjectSize});
  ASSERT_EQ(adapter_->release(0, &handle), 0);
  handles_.clear();
  ASSERT_GT(StripeFiles(cluster_.get()), 0u);

  // The descriptor the metadata service answers for the file (what its forget answers once the
  // file is removed).
  std::shared_ptr<InodeOperations> operations = adapter_->GetInodeOperationsForVolume("vol");
  ASSERT_NE(operations, nullptr);
  pbrpc::CreateOrOpenRequest request;
  request.set_volume_uuid(kDataVolumeUuid);
  request.set_parent_id(1);
  request.set_file_name("f");
  request.set_flags(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  const pbrpc::FileStorageDescriptor descriptor =
      operations->CreateOrOpen(request, context_.GenerateUserCredentials())
          .file_storage_descriptor();
  ASSERT_TRUE(descriptor.has_access_capability());

  // A descriptor without capability cannot address any data.
  EXPECT_EQ(adapter_->DeleteFileData("vol", pbrpc::FileStorageDescriptor()), -EIO);
  const int64_t deletions = highlevel_ops_total.Get(kOpDeleteFileData);
  EXPECT_EQ(adapter_->DeleteFileData("vol", descriptor), 0);
  EXPECT_EQ(highlevel_ops_total.Get(kOpDeleteFileData), deletions + 1);
  // The deletes go through the volume's delete limiter, which the volume's close waits for.
  adapter_->Stop();
  adapter_.reset();
  EXPECT_EQ(StripeFiles(cluster_.get()), 0u);
}

}  // namespace
}  // namespace norvane::testing
