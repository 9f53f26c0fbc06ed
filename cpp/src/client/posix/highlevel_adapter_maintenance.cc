// Storage maintenance calls of HighlevelAdapter: changed objects, object size, storage files and
// allocated bytes of an open file, the erasure-coding maintenance of one of its segments, and the
// removal of a deleted file's data.

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "client/base/exceptions.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/log/logging.h"
#include "client/posix/adapter_metrics.h"
#include "client/posix/highlevel_adapter.h"
#include "client/posix/posix_helper.h"
#include "client/volume/file_handle.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"

namespace norvane {

namespace {

// The number of objects of a file of `size` bytes in objects of `object_size` bytes, as the file
// layer counts them: a file of size 0 has one.
int64_t ObjectCount(int64_t size, int64_t object_size) {
  if (object_size <= 0) return 1;
  return (size - 1) / object_size + 1;
}

}  // namespace

int HighlevelAdapter::GetChangedObjects(const char* path, FileHandle* fh,
                                        const int64_t* minimum_versions, int64_t* versions_out,
                                        int versions_count, uint8_t* bitmap, int bitmap_length) {
  return static_cast<int>(RunOperation(kOpGetChangedObjects, [&]() -> int64_t {
    CHECK(fh != nullptr) << "fh != nullptr Crashing since GetChangedObjects()  was called on a "
                         << "file which was not opened. Path: " << path;
    // The file layer writes the arrays by storage-file number and the bitmap by object number
    // without knowing their lengths: they are checked here, against the file as it is now.
    const int32_t storage_files = fh->GetNumberOfStorageFiles();
    if (versions_count < 0 || versions_count < storage_files ||
        (versions_count > 0 && (minimum_versions == nullptr || versions_out == nullptr))) {
      throw PosixErrorException("GetChangedObjects: " + std::to_string(versions_count) +
                                    " version entries for " + std::to_string(storage_files) +
                                    " storage files",
                                EINVAL);
    }
    const int64_t objects = ObjectCount(fh->GetSizeRecord().size_in_bytes(), fh->GetObjectSize());
    if (bitmap_length < 0 || static_cast<int64_t>(bitmap_length) * 8 < objects ||
        (bitmap_length > 0 && bitmap == nullptr)) {
      throw PosixErrorException("GetChangedObjects: a bitmap of " + std::to_string(bitmap_length) +
                                    " bytes for " + std::to_string(objects) + " objects",
                                EINVAL);
    }
    // The file layer reads the minimum versions only.
    return fh->GetChangedObjects(const_cast<int64_t*>(minimum_versions), versions_out,
                                 versions_count, bitmap, bitmap_length);
  }));
}

int64_t HighlevelAdapter::GetObjectSize(const char* path, FileHandle* fh) {
  return RunOperation(kOpGetObjectSize, [&]() -> int64_t {
    CHECK(fh != nullptr) << "fh != nullptr Crashing since GetObjectSize()  was called on a file "
                         << "which was not opened. Path: " << path;
    return fh->GetObjectSize();
  });
}

int HighlevelAdapter::GetNumberOfStorageFiles(const char* path, FileHandle* fh) {
  return static_cast<int>(RunOperation(kOpGetNumberOfStorageFiles, [&]() -> int64_t {
    CHECK(fh != nullptr) << "fh != nullptr Crashing since GetNumberOfStorageFiles()  was called "
                         << "on a file which was not opened. Path: " << path;
    return fh->GetNumberOfStorageFiles();
  }));
}

int64_t HighlevelAdapter::GetNumberOfAllocatedBytes(FileHandle* fh) {
  CountOperationStart(&highlevel_ops_in_flight, &highlevel_ops_total, kOpGetNumberOfAllocatedBytes);
  CHECK(fh != nullptr) << "fh != nullptr Crashing since GetNumberOfAllocatedBytes()  was called "
                       << "on a file which was not opened.";
  int64_t allocated = 0;
  try {
    allocated = fh->GetSizeRecord().allocated_size_in_bytes();
  } catch (const std::exception& e) {
    LOG(ERROR) << "Received unexpected exception for GetNumberOfAllocatedBytes on file "
               << fh->GetGlobalFileId() << ": " << e.what();
    allocated = 0;
  }
  DecrementOpsInFlight(&highlevel_ops_in_flight, kOpGetNumberOfAllocatedBytes);
  return allocated > 0 ? allocated : 0;
}

int HighlevelAdapter::CatchUp(FileHandle* fh, int64_t segment_start_offset,
                              const std::vector<int32_t>& stripes) {
  return static_cast<int>(RunOperation(kOpCatchup, [&]() -> int64_t {
    CHECK(fh != nullptr) << "fh != nullptr Crashing since CatchUp() was called on a file which "
                         << "was not opened.";
    fh->CatchUp(segment_start_offset, stripes);
    return 0;
  }));
}

int HighlevelAdapter::GetRebuildState(FileHandle* fh, int64_t segment_start_offset,
                                      jni::EcRebuildState* state) {
  return static_cast<int>(RunOperation(kOpGetRebuildState, [&]() -> int64_t {
    CHECK(fh != nullptr) << "fh != nullptr Crashing since GetRebuildState() was called on a "
                         << "file which was not opened.";
    fh->GetRebuildState(segment_start_offset, state);
    return 0;
  }));
}

int HighlevelAdapter::RebuildObject(FileHandle* fh, int64_t segment_start_offset,
                                    int64_t object_row, const std::vector<int32_t>& stripes) {
  return static_cast<int>(RunOperation(kOpRebuildObject, [&]() -> int64_t {
    CHECK(fh != nullptr) << "fh != nullptr Crashing since RebuildObject() was called on a file "
                         << "which was not opened.";
    fh->RebuildObject(segment_start_offset, object_row, stripes);
    return 0;
  }));
}

int HighlevelAdapter::RebuildStripes(FileHandle* fh, int64_t segment_start_offset,
                                     const std::vector<int32_t>& stripes) {
  return static_cast<int>(RunOperation(kOpRebuildStripes, [&]() -> int64_t {
    CHECK(fh != nullptr) << "fh != nullptr Crashing since RebuildStripes() was called on a file "
                         << "which was not opened.";
    fh->RebuildStripes(segment_start_offset, stripes);
    return 0;
  }));
}

int HighlevelAdapter::CheckConsistencyAndRepair(FileHandle* fh, int64_t segment_start_offset) {
  return static_cast<int>(RunOperation(kOpCheckSegmentConsistency, [&]() -> int64_t {
    CHECK(fh != nullptr) << "fh != nullptr Crashing since CheckConsistencyAndRepair() was called "
                         << "on a file which was not opened.";
    fh->CheckConsistencyAndRepair(segment_start_offset);
    return 0;
  }));
}

int HighlevelAdapter::DeleteFileData(const char* volume,
                                     const pbrpc::FileStorageDescriptor& descriptor) {
  return static_cast<int>(RunOperation(kOpDeleteFileData, [&]() -> int64_t {
    // "/" would name the multi-volume root, which has no data to delete.
    if (volume == nullptr || volume[0] == '\0') {
      throw PosixErrorException("DeleteFileData: no volume named", EINVAL);
    }
    const EffectiveVolumeAccess access =
        Resolve(MakeAbsolutePath("/" + std::string(volume)), true, true, true);
    AsVolumeOperations(access)->DeleteFileData(descriptor);
    return 0;
  }));
}

}  // namespace norvane
