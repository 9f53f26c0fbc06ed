// Answers of the metadata and storage services that no sound service sends, rewritten one at a
// time in the service doubles, through the low-level adapter the module calls over the file
// layer: each is refused with an error, the process goes on, and the next sound answer is served.

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#include <sanitizer/allocator_interface.h>
#define NORVANE_HAS_SANITIZER_ALLOCATOR 1
#endif
#endif

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/scope_guard.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/cache/object_cache_allocator.h"
#include "client/ec/segment/coded_segment.h"
#include "client/file/file_constants.h"
#include "client/file/file_data_deletion.h"
#include "client/file/open_file_record.h"
#include "client/file/storage_descriptor_check.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/io/read_result.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.client.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "client/options/rpc_options.h"
#include "pbrpc/RPC.pb.h"
#include "client/posix/cached_directory_entries.h"
#include "client/posix/fuse_options.h"
#include "client/posix/lowlevel_adapter.h"
#include "registry/DIRTYPES.pb.h"
#include "client/rpc/channel/retry_context.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "test/client/log/logged_messages.h"
#include "test/fsal/highlevel/file_layer_client.h"
#include "test/client/volume/volume_test_parts.h"
#include "testing/doubles/test_cluster.h"
#include "client/threads/operation_context.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "client/volume/client_implementation.h"
#include "client/volume/file_handle.h"

namespace norvane::testing {
namespace {

using Posix = pbrpc::PosixFileService;
using Mrc = pbrpc::MRCService;
using Storage = osd::StorageService;

constexpr char kUuid[] = "2f0e0d0c-0b0a-0908-0706-050403020193";
constexpr uint64_t kRoot = 1;

class HostileAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = StartOneVolumeCluster(kUuid, ClusterOptions());
    SetTestClientOptions("client-uuid-93", &options_);
    OperationContext::Set(&context_);
    ClientParts parts = FileLayerParts(&volume_parts_);
    adapter_ = std::make_unique<LowlevelAdapter>(
        &options_, dir::NFS_PROXY, false, std::move(parts),
        [this] { return cluster_->CreateChannelFactory("hostile", RPCOptions()); });
    adapter_->Start();
  }
  void TearDown() override {
    for (FileHandle* handle : handles_) adapter_->release(&handle);
    if (!stopped_) adapter_->Stop();
    adapter_.reset();
    OperationContext::Clear();
    cluster_.reset();
  }

  // The cluster the fixture starts: files replicated over the default devices.
  virtual TestClusterOptions ClusterOptions() { return {}; }

  ServiceNode& metadata() { return cluster_->metadata_node(kUuid); }

  // Creates (or opens) `name` in the root for reading and writing; the result of create.
  int Create(const std::string& name, FileHandle** handle, struct stat* attributes = nullptr) {
    struct stat local {};
    int attribute_lifetime = 0;
    int entry_lifetime = 0;
    bool keep_cache = false;
    *handle = nullptr;
    const int result = adapter_->create(kUuid, kRoot, name.c_str(), 0644, O_RDWR | O_CREAT,
                                        handle, attributes != nullptr ? attributes : &local,
                                        &attribute_lifetime, &entry_lifetime, &keep_cache);
    if (*handle != nullptr) handles_.push_back(*handle);
    return result;
  }

  int Write(FileHandle* handle, const std::string& data, int64_t offset) {
    return adapter_->write(data.data(), data.size(), offset, handle, false, false, nullptr);
  }

  // Reads `size` bytes at `offset`: the count (or the negative errno) and the bytes.
  int Read(FileHandle* handle, int64_t offset, size_t size, std::string* out) {
    out->assign(size, '\0');
    ReadResultCollector collector(static_cast<int64_t>(size), out->data());
    ReadResultView view(&collector, 0, static_cast<int64_t>(size));
    const int result = adapter_->read(&view, size, offset, handle);
    if (result >= 0) out->resize(static_cast<size_t>(result));
    return result;
  }

  // Forgets `handle` after the test released it itself.
  void Forget(FileHandle* handle) {
    std::erase(handles_, handle);
  }

  // Lists the root from offset 0: the result of readdir and the names listed.
  int ListRoot(std::vector<std::string>* names) {
    CachedDirectoryEntries* listing = nullptr;
    const int opened = adapter_->opendir(kUuid, kRoot, &listing);
    if (opened != 0) return opened;
    bool eof = false;
    const int result = adapter_->readdir(
        kUuid, kRoot, 0, listing,
        [&](const char* name, const char*, struct stat*, const pbrpc::AccessControlList*, int64_t,
            int64_t, int64_t, int64_t) {
          names->push_back(name);
          return true;
        },
        &eof);
    EXPECT_EQ(adapter_->releasedir(&listing), 0);
    return result;
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  std::unique_ptr<TestCluster> cluster_;
  FuseOptions options_;
  VolumeParts volume_parts_;
  TestOperationContext context_;
  std::unique_ptr<LowlevelAdapter> adapter_;
  std::vector<FileHandle*> handles_;
  // The test stopped the adapter itself.
  bool stopped_ = false;
};

struct LayoutCase {
  const char* name;
  std::function<void(pbrpc::FileStorageDescriptor*)> rewrite;
};

// The on-disk formats and distributions a descriptor's segments use.
std::vector<pbrpc::OnDiskFormat*> Formats(pbrpc::FileStorageDescriptor* fsd) {
  std::vector<pbrpc::OnDiskFormat*> formats = {fsd->mutable_on_disk_format()};
  for (auto& segment : *fsd->mutable_file_layout()->mutable_segment()) {
    if (segment.has_on_disk_format()) formats.push_back(segment.mutable_on_disk_format());
  }
  return formats;
}
std::vector<pbrpc::DistributionSchema*> Distributions(pbrpc::FileStorageDescriptor* fsd) {
  std::vector<pbrpc::DistributionSchema*> schemas = {fsd->mutable_distribution()};
  for (auto& segment : *fsd->mutable_file_layout()->mutable_segment()) {
    if (segment.has_distribution()) schemas.push_back(segment.mutable_distribution());
  }
  return schemas;
}

// The heap bytes the process holds as the sanitizer's allocator counts them; -1 without one.
int64_t HeapBytes() {
#if NORVANE_HAS_SANITIZER_ALLOCATOR
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  return -1;
#endif
}

// The process-wide cache budget set to `bytes` for a scope; the budget before comes back at its
// end.
class ScopedCacheBudget {
 public:
  explicit ScopedCacheBudget(int64_t bytes)
      : allocator_(ObjectCacheAllocator::GetInstance()),
        budget_before_(allocator_->GetTotalCacheSize()) {
    allocator_->SetTotalCacheSize(bytes);
  }
  ~ScopedCacheBudget() { allocator_->SetTotalCacheSize(budget_before_); }
  ScopedCacheBudget(const ScopedCacheBudget&) = delete;
  ScopedCacheBudget& operator=(const ScopedCacheBudget&) = delete;

  ObjectCacheAllocator* allocator() const { return allocator_.get(); }

 private:
  const std::shared_ptr<ObjectCacheAllocator> allocator_;
  const int64_t budget_before_;
};

// Truncates through the handle; 0 or the errno of the refusal.
int TruncateHandle(FileHandle* handle, int64_t size) {
  try {
    handle->Truncate(size);
    return 0;
  } catch (const PosixErrorException& e) {
    return -e.GetErrno();
  }
}

TEST_F(HostileAnswersTest, OpenAnswersWithLayoutsTheFileLayerCannotServeAreEio) {
  const std::vector<LayoutCase> cases = {
      {"stripes naming no device",
       [](pbrpc::FileStorageDescriptor* fsd) {
         for (auto& segment : *fsd->mutable_file_layout()->mutable_segment()) {
           for (auto& stripe : *segment.mutable_stripe()) stripe.clear_device_id();
           segment.clear_replication_factor();
         }
         fsd->clear_replication_factor();
       }},
      {"a replicated layout without data stripes",
       [](pbrpc::FileStorageDescriptor* fsd) {
         for (auto* schema : Distributions(fsd)) schema->set_data_stripe_count(0);
       }},
      {"an object size that is not a multiple of the block size",
       [](pbrpc::FileStorageDescriptor* fsd) {
         for (auto* format : Formats(fsd)) format->set_object_size_bytes(4096 * 3 + 1);
       }},
      {"a block size of one byte",
       [](pbrpc::FileStorageDescriptor* fsd) {
         for (auto* format : Formats(fsd)) format->set_block_size_bytes(1);
       }},
      {"an object and a block of one byte",
       [](pbrpc::FileStorageDescriptor* fsd) {
         for (auto* format : Formats(fsd)) {
           format->set_block_size_bytes(1);
           format->set_object_size_bytes(1);
         }
         for (auto& segment : *fsd->mutable_file_layout()->mutable_segment()) {
           segment.clear_length();
         }
       }},
      {"a block size of 512 bytes",
       [](pbrpc::FileStorageDescriptor* fsd) {
         for (auto* format : Formats(fsd)) format->set_block_size_bytes(512);
       }},
      {"an object size beyond what the cache addresses",
       [](pbrpc::FileStorageDescriptor* fsd) {
         for (auto* format : Formats(fsd)) format->set_object_size_bytes(int64_t{1} << 32);
         for (auto& segment : *fsd->mutable_file_layout()->mutable_segment()) {
           segment.clear_length();
         }
       }},
      {"a negative segment length",
       [](pbrpc::FileStorageDescriptor* fsd) {
         fsd->mutable_file_layout()->mutable_segment(0)->set_length(-(int64_t{1} << 30));
       }},
      {"no layout at all",
       [](pbrpc::FileStorageDescriptor* fsd) { fsd->clear_file_layout(); }},
  };
  int index = 0;
  for (const LayoutCase& entry : cases) {
    SCOPED_TRACE(entry.name);
    const std::string name = "f" + std::to_string(index++);
    metadata().ScriptRewriteMessage<pbrpc::openResponse>(
        Posix::kInterfaceId, Posix::kCreateOrOpenProcId,
        [&entry](pbrpc::openResponse* open, std::string*) {
          entry.rewrite(open->mutable_file_storage_descriptor());
        });
    FileHandle* handle = nullptr;
    EXPECT_EQ(Create(name, &handle), -EIO);
    EXPECT_EQ(handle, nullptr);
    // The next sound answer opens the file, and its data are served.
    ASSERT_EQ(Create(name, &handle), 0);
    ASSERT_EQ(Write(handle, "data", int64_t{3} << 31), 4);
    std::string read;
    ASSERT_EQ(Read(handle, int64_t{3} << 31, 4, &read), 4);
    EXPECT_EQ(read, "data");
  }
}

// Layouts whose objects are as large as the file layer accepts (1 GiB): a file written a little
// and synced holds the blocks it uses, not a whole object, and the files together stay within
// the cache's budget.
TEST_F(HostileAnswersTest, FilesOfHugeObjectsHoldNoMoreThanTheCacheBudget) {
  constexpr int64_t kBudget = int64_t{64} << 20;
  ASSERT_EQ(ObjectCacheAllocator::GetInstance()->GetNumberOfActiveCaches(), 0);
  const ScopedCacheBudget budget(kBudget);
  ObjectCacheAllocator* const allocator = budget.allocator();
  metadata().ScriptRewriteMessage<pbrpc::openResponse>(
      Posix::kInterfaceId, Posix::kCreateOrOpenProcId,
      [](pbrpc::openResponse* open, std::string*) {
        for (auto* format : Formats(open->mutable_file_storage_descriptor())) {
          format->set_object_size_bytes(kMaxObjectSizeBytes);
        }
      },
      0);
  const int64_t heap_before = HeapBytes();
  // A megabyte, as an NFS client writes it.
  const std::string data(int64_t{1} << 20, 'h');
  for (const char* name : {"a", "b"}) {
    SCOPED_TRACE(name);
    FileHandle* handle = nullptr;
    ASSERT_EQ(Create(name, &handle), 0);
    ASSERT_EQ(Write(handle, data, 0), static_cast<int>(data.size()));
    ASSERT_EQ(adapter_->fsync(handle, false), 0);
    std::string read;
    ASSERT_EQ(Read(handle, 0, data.size(), &read), static_cast<int>(data.size()));
    EXPECT_TRUE(read == data);
  }
  metadata().ClearScripts();
  EXPECT_LE(allocator->GetCurrentCacheSize(), kBudget);
  EXPECT_LE(allocator->GetPeakCacheSize(), kBudget);
  if (heap_before >= 0) EXPECT_LT(HeapBytes() - heap_before, kBudget);
}

// Layouts with holes, as the metadata service may hand them out: a first segment that starts
// beyond byte 0, and a segment missing between two others. An empty file is empty, a write into
// the segment after the hole is synced and read back, and the hole reads as zeros below the
// file's size.
TEST_F(HostileAnswersTest, LayoutsWithHolesAreServed) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  constexpr int64_t kMiB = int64_t{1} << 20;
  struct HoleCase {
    const char* name;
    std::function<void(pbrpc::FileLayout*)> rewrite;
    int64_t data_offset;
  };
  const std::vector<HoleCase> cases = {
      {"the first segment starts at 1 MiB",
       [](pbrpc::FileLayout* layout) {
         for (auto& segment : *layout->mutable_segment()) {
           if (segment.start_offset() != 0) continue;
           segment.set_start_offset(kMiB);
           segment.set_length(segment.length() - kMiB);
         }
       },
       kMiB + 10},
      {"the second segment is missing",
       [](pbrpc::FileLayout* layout) {
         if (layout->segment_size() < 3) return;
         layout->mutable_segment()->DeleteSubrange(1, 1);
       },
       2 * kGiB + 10},
  };
  int index = 0;
  for (const HoleCase& entry : cases) {
    SCOPED_TRACE(entry.name);
    metadata().ScriptRewriteMessage<pbrpc::openResponse>(
        Posix::kInterfaceId, Posix::kCreateOrOpenProcId,
        [&entry](pbrpc::openResponse* open, std::string*) {
          entry.rewrite(open->mutable_file_storage_descriptor()->mutable_file_layout());
        },
        0);
    metadata().ScriptRewriteMessage<pbrpc::GetOrCreateSegmentResponse>(
        Mrc::kInterfaceId, Mrc::kGetOrCreateSegmentProcId,
        [&entry](pbrpc::GetOrCreateSegmentResponse* answer, std::string*) {
          entry.rewrite(answer->mutable_file_layout());
        },
        0);
    const std::string name = "hole" + std::to_string(index++);
    FileHandle* handle = nullptr;
    struct stat attributes {};
    ASSERT_EQ(Create(name, &handle, &attributes), 0);
    struct stat now {};
    int lifetime = 0;
    ASSERT_EQ(adapter_->getattr(kUuid, attributes.st_ino, &now, &lifetime, nullptr), 0);
    EXPECT_EQ(now.st_size, 0) << "an empty file";

    ASSERT_EQ(Write(handle, "data", entry.data_offset), 4);
    EXPECT_EQ(adapter_->fsync(handle, false), 0);
    ASSERT_EQ(adapter_->getattr(kUuid, attributes.st_ino, &now, &lifetime, nullptr), 0);
    EXPECT_EQ(now.st_size, entry.data_offset + 4);
    std::string read;
    ASSERT_EQ(Read(handle, entry.data_offset - 10, 14, &read), 14);
    EXPECT_EQ(read, std::string(10, '\0') + "data");
    // Once closed, the file opens again with what was synced, the hole still reading as zeros.
    FileHandle* released = handle;
    ASSERT_EQ(adapter_->release(&handle), 0);
    Forget(released);
    ASSERT_EQ(Create(name, &handle), 0);
    ASSERT_EQ(Read(handle, entry.data_offset - 10, 20, &read), 14);
    EXPECT_EQ(read, std::string(10, '\0') + "data");
    ASSERT_EQ(Write(handle, "more", entry.data_offset + 4), 4);
    EXPECT_EQ(adapter_->fsync(handle, false), 0);
    ASSERT_EQ(adapter_->getattr(kUuid, attributes.st_ino, &now, &lifetime, nullptr), 0);
    EXPECT_EQ(now.st_size, entry.data_offset + 8);
    metadata().ClearScripts();
  }
}

// Writes, truncates and allocations that would end beyond the largest file size are EFBIG at
// once: the metadata service is never asked for a segment that far out.
TEST_F(HostileAnswersTest, FilesEndingBeyondTheLargestFileSizeAreEfbigWithoutAServiceCall) {
  FileHandle* handle = nullptr;
  struct stat attributes {};
  ASSERT_EQ(Create("big", &handle, &attributes), 0);
  const int segments_before = metadata().CallCount(Mrc::kInterfaceId, Mrc::kGetOrCreateSegmentProcId);
  const int64_t top = std::numeric_limits<int64_t>::max();
  const std::vector<std::pair<int64_t, size_t>> writes = {
      {top - 4095, 4095}, {kMaxFileSizeBytes, 1}, {kMaxFileSizeBytes - 1, 2}};
  for (const auto& [offset, size] : writes) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(Write(handle, std::string(size, 'x'), offset), -EFBIG);
  }
  EXPECT_EQ(TruncateHandle(handle, kMaxFileSizeBytes + 1), -EFBIG);
  struct stat wanted = attributes;
  wanted.st_size = kMaxFileSizeBytes + 1;
  int lifetime = 0;
  EXPECT_EQ(adapter_->truncate(kUuid, attributes.st_ino, false, &wanted, &lifetime), -EFBIG);
  EXPECT_EQ(adapter_->fallocate(handle, false, kMaxFileSizeBytes - 10, 11), -EFBIG);
  EXPECT_EQ(metadata().CallCount(Mrc::kInterfaceId, Mrc::kGetOrCreateSegmentProcId),
            segments_before);
  // The file is as it was.
  ASSERT_EQ(adapter_->getattr(kUuid, attributes.st_ino, &wanted, &lifetime, nullptr), 0);
  EXPECT_EQ(wanted.st_size, 0);
  ASSERT_EQ(Write(handle, "small", 0), 5);
  EXPECT_EQ(adapter_->fsync(handle, false), 0);
}

TEST_F(HostileAnswersTest, ASegmentLookupAnswerWithABadLayoutIsEioAndTheFileStaysServed) {
  FileHandle* handle = nullptr;
  ASSERT_EQ(Create("f", &handle), 0);
  ASSERT_EQ(Write(handle, "head", 0), 4);
  // A write far out asks the service for the segment; the layout that comes back names no
  // device.
  metadata().ScriptRewriteMessage<pbrpc::GetOrCreateSegmentResponse>(
      Mrc::kInterfaceId, Mrc::kGetOrCreateSegmentProcId,
      [](pbrpc::GetOrCreateSegmentResponse* answer, std::string*) {
        for (auto& segment : *answer->mutable_file_layout()->mutable_segment()) {
          segment.set_length(-1);
        }
      },
      0);
  Write(handle, "tail", int64_t{5} << 30);
  metadata().ClearScripts();
  std::string read;
  ASSERT_EQ(Read(handle, 0, 4, &read), 4);
  EXPECT_EQ(read, "head");
}

TEST_F(HostileAnswersTest, ListingsThatCannotMoveOnAreEio) {
  for (const char* name : {"a", "b", "c"}) {
    FileHandle* handle = nullptr;
    ASSERT_EQ(Create(name, &handle), 0);
  }
  const std::vector<std::pair<const char*, std::function<void(pbrpc::ReaddirResponse*)>>> cases =
      {
          {"an entry without a name",
           [](pbrpc::ReaddirResponse* answer) { answer->mutable_entries(2)->set_name(""); }},
          {"no entries but a cursor",
           [](pbrpc::ReaddirResponse* answer) {
             answer->clear_entries();
             answer->set_iteration_cursor("b");
           }},
      };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.first);
    const auto& rewrite = entry.second;
    metadata().ScriptRewriteMessage<pbrpc::ReaddirResponse>(
        Posix::kInterfaceId, Posix::kReaddirProcId,
        [&rewrite](pbrpc::ReaddirResponse* answer, std::string*) { rewrite(answer); }, 0);
    std::vector<std::string> names;
    EXPECT_EQ(ListRoot(&names), -EIO);
    metadata().ClearScripts();
  }
  // A service that answers every chunk with the same cursor: the second time it is EIO.
  metadata().ScriptRewriteMessage<pbrpc::ReaddirResponse>(
      Posix::kInterfaceId, Posix::kReaddirProcId,
      [](pbrpc::ReaddirResponse* answer, std::string*) {
        while (answer->entries_size() > 1) answer->mutable_entries()->RemoveLast();
        answer->set_iteration_cursor("again");
      },
      0);
  std::vector<std::string> names;
  EXPECT_EQ(ListRoot(&names), -EIO);
  metadata().ClearScripts();
  names.clear();
  ASSERT_EQ(ListRoot(&names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b", "c"}));
}

// A service that answers every chunk of a listing with 1,000 names it never gave before (each
// with its attributes) and a new cursor: the listing reads the names that fit into the bound
// ("readdir-max-entries", 20,000 here) and ends with EIO and an error line that names the
// directory. What the listing stored meanwhile goes with it: listed again, the heap stays where
// the first listing left it, and once the service answers soundly the directory lists as it is.
TEST_F(HostileAnswersTest, AListingWithoutEndEndsWithEioAndLeavesTheHeapFlat) {
  FileHandle* handle = nullptr;
  ASSERT_EQ(Create("a", &handle), 0);
  const int64_t most_before = readdirMaxEntries.Get();
  readdirMaxEntries.Set(20000);
  const ScopeGuard restore([most_before] { readdirMaxEntries.Set(most_before); });
  // The chunk at cursor "k<n>" holds the names n<n>000.., a directory without end, each with the
  // attributes of "a" as the first chunk lists it; a listing that does not stop ends after 100
  // chunks, when the rewrites are used up.
  auto model = std::make_shared<pbrpc::DirectoryEntry>();
  metadata().ScriptRewrite(
      Posix::kInterfaceId, Posix::kReaddirProcId,
      [model](const RecordedRequest& request, Response* answer) {
        pbrpc::ReaddirRequest asked;
        pbrpc::ReaddirResponse listed;
        if (answer->error.has_value() || !asked.ParseFromString(request.message) ||
            !listed.ParseFromString(answer->final_part.message)) {
          return;
        }
        const std::string& cursor = asked.iteration_cursor();
        const int64_t chunk = cursor.empty() ? 0 : std::stoll(cursor.substr(1));
        for (const pbrpc::DirectoryEntry& entry : listed.entries()) {
          if (entry.name() == "a") *model = entry;
        }
        listed.clear_entries();
        for (int64_t i = chunk * 1000; i < (chunk + 1) * 1000; ++i) {
          pbrpc::DirectoryEntry* entry = listed.add_entries();
          *entry = *model;
          entry->set_name("n" + std::to_string(i));
          entry->mutable_stbuf()->set_file_id(1000000 + i);
        }
        listed.set_iteration_cursor("k" + std::to_string(chunk + 1));
        answer->final_part.message = listed.SerializeAsString();
      },
      100);
  int64_t heap_after_first = 0;
  for (int listing = 0; listing < 3; ++listing) {
    SCOPED_TRACE(listing);
    LoggedMessages logged;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> names;
    EXPECT_EQ(ListRoot(&names), -EIO);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_EQ(names.size(), 20000u);
    EXPECT_EQ(names.back(), "n19999");
    bool named = false;
    for (const std::string& line : logged.GetWithLevels()) {
      named = named || line.rfind(std::string("E Refused a chunk of the listing of directory ") +
                                      kUuid + ":1: it goes on past 20000 names",
                                  0) == 0;
    }
    EXPECT_TRUE(named);
    if (listing == 0) heap_after_first = HeapBytes();
  }
  if (heap_after_first >= 0) EXPECT_LT(HeapBytes() - heap_after_first, int64_t{4} << 20);
  metadata().ClearScripts();
  std::vector<std::string> names;
  ASSERT_EQ(ListRoot(&names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a"}));
}

// A service whose listing's cursor goes back to one it handed out before: the listing is EIO, and
// none of the chunks of that listing is served again once the service answers soundly.
TEST_F(HostileAnswersTest, ARefusedListingLeavesNothingCached) {
  for (const char* name : {"a", "b", "c"}) {
    FileHandle* handle = nullptr;
    ASSERT_EQ(Create(name, &handle), 0);
  }
  // Chunks "." ".." (cursor ".."), then "a" (cursor "a"), then "b" with the cursor ".." again.
  metadata().ScriptRewriteMessage<pbrpc::ReaddirResponse>(
      Posix::kInterfaceId, Posix::kReaddirProcId,
      [](pbrpc::ReaddirResponse* answer, std::string*) {
        if (answer->entries_size() == 0) return;
        const std::string first = answer->entries(0).name();
        const int keep = first == "." ? 2 : 1;
        while (answer->entries_size() > keep) answer->mutable_entries()->RemoveLast();
        answer->set_iteration_cursor(first == "a" ? "a" : "..");
      },
      0);
  std::vector<std::string> names;
  EXPECT_EQ(ListRoot(&names), -EIO);
  metadata().ClearScripts();
  for (int listing = 0; listing < 2; ++listing) {
    SCOPED_TRACE(listing);
    names.clear();
    ASSERT_EQ(ListRoot(&names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b", "c"}));
  }
}

TEST_F(HostileAnswersTest, ATruncateToZeroReplacesTheFileByTheNewVersion) {
  cluster_->metadata(kUuid).SetReplaceOnTruncateToZero(true);
  struct stat attributes {};
  FileHandle* handle = nullptr;
  ASSERT_EQ(Create("f", &handle, &attributes), 0);
  ASSERT_EQ(Write(handle, "old data", 0), 8);
  ASSERT_EQ(adapter_->fsync(handle, false), 0);
  ASSERT_EQ(TruncateHandle(handle, 0), 0);
  std::string read;
  EXPECT_EQ(Read(handle, 0, 16, &read), 0);
  ASSERT_EQ(Write(handle, "new", 0), 3);
  ASSERT_EQ(adapter_->fsync(handle, false), 0);
  ASSERT_EQ(Read(handle, 0, 16, &read), 3);
  EXPECT_EQ(read, "new");
}

TEST_F(HostileAnswersTest, ReplacementAnswersThatNameNoNewFileAreEio) {
  cluster_->metadata(kUuid).SetReplaceOnTruncateToZero(true);
  FileHandle* other = nullptr;
  struct stat other_attributes {};
  ASSERT_EQ(Create("other", &other, &other_attributes), 0);
  const std::string other_id = std::string(kUuid) + ":" + std::to_string(other_attributes.st_ino);

  struct ReplacementCase {
    const char* name;
    std::function<void(pbrpc::openResponse* open, const std::string& old_id)> rewrite;
  };
  const std::vector<ReplacementCase> cases = {
      {"no storage descriptor",
       [](pbrpc::openResponse* open, const std::string&) {
         open->clear_file_storage_descriptor();
       }},
      {"the old id",
       [](pbrpc::openResponse* open, const std::string& old_id) {
         open->mutable_file_storage_descriptor()->mutable_access_capability()->set_global_file_id(
             old_id);
         open->mutable_stat()->set_file_id(std::stoll(old_id.substr(old_id.find(':') + 1)));
       }},
      {"another open file's id",
       [&other_id](pbrpc::openResponse* open, const std::string&) {
         open->mutable_file_storage_descriptor()->mutable_access_capability()->set_global_file_id(
             other_id);
         open->mutable_stat()->set_file_id(std::stoll(other_id.substr(other_id.find(':') + 1)));
       }},
      {"attributes of the old file",
       [](pbrpc::openResponse* open, const std::string& old_id) {
         open->mutable_stat()->set_file_id(std::stoll(old_id.substr(old_id.find(':') + 1)));
       }},
      {"a layout without devices",
       [](pbrpc::openResponse* open, const std::string&) {
         for (auto& segment :
              *open->mutable_file_storage_descriptor()->mutable_file_layout()->mutable_segment()) {
           for (auto& stripe : *segment.mutable_stripe()) stripe.clear_device_id();
         }
       }},
  };
  int index = 0;
  for (const ReplacementCase& entry : cases) {
    SCOPED_TRACE(entry.name);
    const std::string name = "f" + std::to_string(index++);
    struct stat attributes {};
    FileHandle* handle = nullptr;
    ASSERT_EQ(Create(name, &handle, &attributes), 0);
    ASSERT_EQ(Write(handle, "kept", 0), 4);
    const std::string old_id = std::string(kUuid) + ":" + std::to_string(attributes.st_ino);
    metadata().ScriptRewriteMessage<pbrpc::FTruncateResponse>(
        Mrc::kInterfaceId, Mrc::kFtruncateProcId,
        [&entry, old_id](pbrpc::FTruncateResponse* answer, std::string*) {
          entry.rewrite(answer->mutable_open_response(), old_id);
        });
    EXPECT_EQ(TruncateHandle(handle, 0), -EIO);
    // The handle still serves the file it had.
    std::string read;
    ASSERT_EQ(Read(handle, 0, 4, &read), 4);
    EXPECT_EQ(read, "kept");
    FileHandle* released = handle;
    ASSERT_EQ(adapter_->release(&handle), 0);
    Forget(released);
  }
  std::string read;
  EXPECT_EQ(Read(other, 0, 4, &read), 0);
}

TEST_F(HostileAnswersTest, AReadAnswerWhoseDataTheBlockEntriesDoNotCoverIsEio) {
  FileHandle* handle = nullptr;
  ASSERT_EQ(Create("f", &handle), 0);
  const std::string data(3 * 4096, 'x');
  ASSERT_EQ(Write(handle, data, 0), static_cast<int>(data.size()));
  ASSERT_EQ(adapter_->fsync(handle, false), 0);
  FileHandle* released = handle;
  ASSERT_EQ(adapter_->release(&handle), 0);
  Forget(released);

  const std::vector<std::pair<const char*, std::function<void(osd::ReadResponse*)>>> cases = {
      {"no block entries", [](osd::ReadResponse* read) { read->clear_block_metadata(); }},
      {"fewer entries than slots of data",
       [](osd::ReadResponse* read) { read->mutable_block_metadata()->RemoveLast(); }},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.first);
    const auto& rewrite = entry.second;
    for (int64_t device : cluster_->storage_device_ids()) {
      cluster_->storage_node(device).ScriptRewriteMessage<osd::StorageServiceResponse>(
          Storage::kInterfaceId, Storage::kReadProcId,
          [&rewrite](osd::StorageServiceResponse* answer, std::string*) {
            rewrite(answer->mutable_read_response());
          },
          0);
    }
    ASSERT_EQ(Create("f", &handle), 0);
    std::string read;
    EXPECT_EQ(Read(handle, 0, data.size(), &read), -EIO);
    for (int64_t device : cluster_->storage_device_ids()) {
      cluster_->storage_node(device).ClearScripts();
    }
    released = handle;
    ASSERT_EQ(adapter_->release(&handle), 0);
    Forget(released);
  }
  ASSERT_EQ(Create("f", &handle), 0);
  std::string read;
  ASSERT_EQ(Read(handle, 0, data.size(), &read), static_cast<int>(data.size()));
  EXPECT_EQ(read, data);
}

TEST_F(HostileAnswersTest, ADeviceThatFailsEveryWriteFailsItsFilesSyncAndOthersStayServed) {
  // The files of the volume rotate over the devices; the first device fails every write.
  const int64_t failing = cluster_->storage_device_ids().front();
  ServiceNode& device = cluster_->storage_node(failing);
  device.Script(Storage::kInterfaceId, Storage::kWriteProcId,
                Response::Error(pbrpc::DEVICE_IO_ERROR, "the disk failed"), 0);
  const std::string data(8192, 'd');
  int failed = 0;
  int served = 0;
  for (size_t i = 0; i < cluster_->storage_device_ids().size(); ++i) {
    const std::string name = "f" + std::to_string(i);
    SCOPED_TRACE(name);
    FileHandle* handle = nullptr;
    ASSERT_EQ(Create(name, &handle), 0);
    const int writes_before = device.CallCount(Storage::kInterfaceId, Storage::kWriteProcId);
    ASSERT_EQ(Write(handle, data, 0), static_cast<int>(data.size()));
    const int synced = adapter_->fsync(handle, false);
    if (device.CallCount(Storage::kInterfaceId, Storage::kWriteProcId) > writes_before) {
      // The sync ends with the device's error after a bounded number of attempts.
      EXPECT_EQ(synced, -EIO);
      ++failed;
      continue;
    }
    EXPECT_EQ(synced, 0);
    std::string read;
    ASSERT_EQ(Read(handle, 0, data.size(), &read), static_cast<int>(data.size()));
    EXPECT_EQ(read, data);
    ++served;
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(served, static_cast<int>(cluster_->storage_device_ids().size()) - 1);
  device.ClearScripts();
}

// A metadata service that sends the first half of its answer and then nothing: each attempt
// waits until its time-out, and the frame that stopped in the middle is a broken frame, which
// ends the call after the second such attempt. A request of the gateway (its retry mode, a bound
// of 27 s) ends with EIO instead of answering "later" for as long as the service does so.
TEST_F(HostileAnswersTest, AnAnswerThatStopsInTheMiddleOfItsFrameEndsTheRequest) {
  metadata().Script(Posix::kInterfaceId, Posix::kUnlinkProcId,
                    Response::Fault(ResponseFault::kStallMidFrame), 0);
  const ScopedRpcRetryMode gateway(kRpcRetryForever, true);
  const ScopedRequestDeadline bound(GetClock()->GetSteadyCoarseTimeMs() + 27000);
  EXPECT_EQ(adapter_->unlink(kUuid, kRoot, "stalled"), -EIO);
  metadata().ClearScripts();
  FileHandle* handle = nullptr;
  EXPECT_EQ(Create("served", &handle), 0);
}

TEST_F(HostileAnswersTest, AnOpenWhoseAttributesCannotBeConvertedLeavesNoHandleOpen) {
  const int64_t handles_before = filesCurrentFileHandles.Get();
  metadata().ScriptRewriteMessage<pbrpc::openResponse>(
      Posix::kInterfaceId, Posix::kCreateOrOpenProcId,
      [](pbrpc::openResponse* open, std::string*) { open->mutable_stat()->clear_posix_attrs(); });
  FileHandle* handle = nullptr;
  EXPECT_EQ(Create("f", &handle), -EIO);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(filesCurrentFileHandles.Get(), handles_before) << "the handle the open made is closed";
  // The next sound answer opens the file.
  ASSERT_EQ(Create("f", &handle), 0);
  ASSERT_EQ(Write(handle, "data", 0), 4);
}

// Creates files until one has its data on `device`; its name. `write_and_sync` releases the
// handle.
std::string CreateFileOn(HostileAnswersTest* test, ServiceNode& device,
                         const std::function<int(const std::string&, FileHandle**)>& create,
                         const std::function<int(FileHandle*)>& write_and_sync) {
  for (int i = 0; i < 8; ++i) {
    const std::string name = "on" + std::to_string(i);
    FileHandle* handle = nullptr;
    if (create(name, &handle) != 0) return "";
    const int before = device.CallCount(Storage::kInterfaceId, Storage::kWriteProcId);
    if (write_and_sync(handle) != 0) return "";
    if (device.CallCount(Storage::kInterfaceId, Storage::kWriteProcId) > before) return name;
  }
  return "";
}

TEST_F(HostileAnswersTest, AFailedWriteBackIsReportedByEveryLaterSyncAndClose) {
  ServiceNode& device = cluster_->storage_node(cluster_->storage_device_ids().front());
  const std::string name = CreateFileOn(
      this, device, [this](const std::string& n, FileHandle** h) { return Create(n, h); },
      [this](FileHandle* h) {
        const int synced = Write(h, "x", 0) == 1 ? adapter_->fsync(h, false) : -1;
        Forget(h);
        FileHandle* released = h;
        return adapter_->release(&released) == 0 ? synced : -1;
      });
  ASSERT_FALSE(name.empty());
  // Two opens of the file; the device fails every write of the first one's data.
  FileHandle* first = nullptr;
  FileHandle* second = nullptr;
  ASSERT_EQ(Create(name, &first), 0);
  ASSERT_EQ(Create(name, &second), 0);
  device.Script(Storage::kInterfaceId, Storage::kWriteProcId,
                Response::Error(pbrpc::DEVICE_IO_ERROR, "the disk failed"), 0);
  ASSERT_EQ(Write(first, std::string(4096, 'a'), 0), 4096);
  FileHandle* released = first;
  EXPECT_EQ(adapter_->release(&first), -EIO) << "the close reports the failed write-back";
  EXPECT_EQ(first, nullptr) << "the handle is gone whatever the close answered";
  Forget(released);
  // The device is sound again; the other open still hears of the lost write at its sync and at
  // its close.
  device.ClearScripts();
  EXPECT_EQ(adapter_->fsync(second, false), -EIO);
  released = second;
  EXPECT_EQ(adapter_->release(&second), -EIO);
  EXPECT_EQ(second, nullptr);
  Forget(released);
  // A later open of the file starts without the error.
  FileHandle* third = nullptr;
  ASSERT_EQ(Create(name, &third), 0);
  ASSERT_EQ(Write(third, "b", 0), 1);
  EXPECT_EQ(adapter_->fsync(third, false), 0);
}

// A close that runs out of its request's time while a device does not answer the write-back
// leaves the write-back to the close that goes on in the background: the data reaches the device
// and reads back through the next open, which waits for that close.
TEST_F(HostileAnswersTest, ACloseOutOfItsTimeWritesTheDataBackInTheBackground) {
  FileHandle* handle = nullptr;
  ASSERT_EQ(Create("unanswered", &handle), 0);
  const std::string data(8192, 'u');
  ASSERT_EQ(Write(handle, data, 0), static_cast<int>(data.size()));
  for (int64_t device : cluster_->storage_device_ids()) {
    cluster_->storage_node(device).Script(Storage::kInterfaceId, Storage::kWriteProcId,
                                          Response::Never(), 1);
  }
  {
    const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 500);
    Forget(handle);
    EXPECT_EQ(adapter_->release(&handle), -EAGAIN);
  }
  FileHandle* again = nullptr;
  ASSERT_EQ(Create("unanswered", &again), 0);
  std::string read;
  ASSERT_EQ(Read(again, 0, data.size(), &read), static_cast<int>(data.size()));
  EXPECT_EQ(read, data);
}

// A read refused for its capability starts a renewal, whose answer the metadata service holds
// back; the read answers "later" at its deadline, the file is closed (its record goes with the
// renewal in flight) and opened again. The answer then reaches the file by its id, and so the new
// record, which never started that renewal: it ended the new record's renewal count, which went
// below zero, and the gateway aborted. It ends nothing there and changes nothing; the file is
// served through its new open.
TEST_F(HostileAnswersTest, ARenewalAnsweredAfterItsFileWasClosedAndOpenedAgainEndsNothingThere) {
  const std::string data(4096, 'r');
  FileHandle* handle = nullptr;
  ASSERT_EQ(Create("reopened", &handle), 0);
  ASSERT_EQ(Write(handle, data, 0), static_cast<int>(data.size()));
  Forget(handle);
  ASSERT_EQ(adapter_->release(&handle), 0);
  ASSERT_EQ(Create("reopened", &handle), 0);

  const ScopeGuard release_answers([this] { cluster_->ReleaseHeldAnswers(); });
  Response held;
  held.hold = true;
  metadata().ScriptDelivery(Mrc::kInterfaceId, Mrc::kRenewMultipleCredentialsProcId, held, 1);
  for (int64_t device : cluster_->storage_device_ids()) {
    cluster_->storage_node(device).Script(
        Storage::kInterfaceId, Storage::kReadProcId,
        Response::Error(pbrpc::CAPABILITY_INVALID, "the capability expired"), 0);
  }
  LoggedMessages logged;
  std::string read;
  {
    const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 500);
    EXPECT_EQ(Read(handle, 0, data.size(), &read), -EAGAIN);
  }
  for (int64_t device : cluster_->storage_device_ids()) {
    cluster_->storage_node(device).ClearScripts();
  }
  ASSERT_EQ(cluster_->HeldAnswerCount(), 1u) << "the renewal's answer is held back";

  Forget(handle);
  EXPECT_EQ(adapter_->release(&handle), 0);
  EXPECT_TRUE(
      logged.WaitFor(" while 1 renewal of its capability was in flight", std::chrono::seconds(10)))
      << "the record went with its renewal in flight";
  ASSERT_EQ(Create("reopened", &handle), 0);
  cluster_->ReleaseHeldAnswers();
  EXPECT_TRUE(logged.WaitFor("from a renewal that this open file does not have in flight",
                             std::chrono::seconds(10)));

  ASSERT_EQ(Read(handle, 0, data.size(), &read), static_cast<int>(data.size()));
  EXPECT_EQ(read, data);
  ASSERT_EQ(Write(handle, "again", 0), 5);
  EXPECT_EQ(adapter_->fsync(handle, false), 0);
}

// Every device holds the answers to the file's writes: nothing the client counts as an error ends
// the file's write-back, whose calls wait for their answers and, past their attempts' time-outs,
// are sent again. The client's stop under a deadline (the removal of the gateway's last export)
// ends within it all the same: the release of the file, whose close writes back in the
// background, the close of its record and the stop of the client; the write-back's call is still
// waiting for its device then.
TEST_F(HostileAnswersTest, AStopUnderADeadlineEndsAWriteBackThatNoDeviceAnswers) {
  FileHandle* handle = nullptr;
  ASSERT_EQ(Create("unanswered", &handle), 0);
  ASSERT_EQ(Write(handle, std::string(8192, 'o'), 0), 8192);
  Response held;
  held.hold = true;
  for (int64_t device : cluster_->storage_device_ids()) {
    cluster_->storage_node(device).ScriptDelivery(Storage::kInterfaceId, Storage::kWriteProcId,
                                                  held, 0);
  }
  // Let go however the test ends: a stop that did not end by its deadline ends once the devices
  // answer.
  const auto answer = [this] {
    for (int64_t device : cluster_->storage_device_ids()) {
      cluster_->storage_node(device).ClearScripts();
    }
    cluster_->ReleaseHeldAnswers();
  };
  const ScopeGuard answer_at_the_end(answer);
  constexpr int64_t kBoundMs = 2000;
  // Lifted however the test ends: the stop's deadline binds every call of the process.
  const ScopeGuard lift([] { rpc::SetStopDeadlineMs(kNoDeadline); });
  Forget(handle);
  stopped_ = true;
  const auto start = std::chrono::steady_clock::now();
  std::future<void> stop = std::async(std::launch::async, [this, handle]() mutable {
    OperationContext::Set(&context_);
    const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + kBoundMs);
    adapter_->BeginStop();
    adapter_->release(&handle);
    adapter_->Stop();
    OperationContext::Clear();
  });
  // The stop's own work after the deadline (the RPC stack's stop) takes a moment.
  const bool ended =
      stop.wait_for(std::chrono::milliseconds(kBoundMs + 3000)) == std::future_status::ready;
  const size_t held_at_the_end = cluster_->HeldAnswerCount();
  if (!ended) answer();
  stop.get();
  const int64_t took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
  EXPECT_TRUE(ended) << "the stop did not end by its deadline: " << took_ms << " ms";
  EXPECT_GE(held_at_the_end, 1u) << "the write-back did not wait for a device";
}

// Files coded 3+1 over four devices: a segment without a length passes the coding's own checks
// with three data stripes. Objects of 96 KiB split into whole blocks among them.
class CodedHostileAnswersTest : public HostileAnswersTest {
 protected:
  static constexpr int64_t kObjectBytes = 96 * 1024;
  static constexpr int64_t kRowBytes = 3 * kObjectBytes;

  TestClusterOptions ClusterOptions() override {
    TestClusterOptions options;
    options.storage_devices = 4;
    options.metadata.object_size = kObjectBytes;
    options.metadata.data_stripes = 3;
    options.metadata.parity_stripes = 1;
    options.metadata.striping_method = 1;  // BLOCK_LEVEL
    options.metadata.segment_length = 4096 * kRowBytes;
    return options;
  }

  // Writes `data` at `offset` of `handle`, syncs and reads it back.
  void ExpectServed(FileHandle* handle, const std::string& data, int64_t offset) {
    ASSERT_EQ(Write(handle, data, offset), static_cast<int>(data.size()));
    ASSERT_EQ(adapter_->fsync(handle, false), 0);
    std::string read;
    ASSERT_EQ(Read(handle, offset, data.size(), &read), static_cast<int>(data.size()));
    EXPECT_EQ(read, data);
  }
};

// Files coded 2+1 over three devices (an object of 128 KiB splits into whole blocks among the two
// data stripes): every stripe must be written for a row's write-back to end.
class CodedStopTest : public HostileAnswersTest {
 protected:
  static constexpr int64_t kRowBytes = 2 * 128 * 1024;

  TestClusterOptions ClusterOptions() override {
    TestClusterOptions options;
    options.storage_devices = 3;
    options.metadata.data_stripes = 2;
    options.metadata.parity_stripes = 1;
    options.metadata.striping_method = 1;  // BLOCK_LEVEL
    options.metadata.segment_length = 1024 * kRowBytes;
    return options;
  }
};

// A coding row's write-back in the background (a full row, given back by its write) waits for a
// device that holds its answer. The client's stop under a deadline ends the row's call at once,
// and every try after it: the row's retries end with the stop too, so the stop ends within its
// bound. The retries' pauses are short here, so that a row that retried past the stop would keep
// the stop running for the test's whole wait.
TEST_F(CodedStopTest, AStopUnderADeadlineEndsTheRetriesOfACodingRowWriteBack) {
  const EcRetrySleeper quick = SetEcRetrySleeperForTesting(
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
  const ScopeGuard restore_sleeper([quick] { SetEcRetrySleeperForTesting(quick); });
  FileHandle* handle = nullptr;
  ASSERT_EQ(Create("coded", &handle), 0);
  ASSERT_EQ(Write(handle, "acknowledged", 0), 12);
  ASSERT_EQ(adapter_->fsync(handle, false), 0);
  Response held;
  held.hold = true;
  const int64_t late_device = cluster_->storage_device_ids().front();
  cluster_->storage_node(late_device)
      .ScriptDelivery(Storage::kInterfaceId, Storage::kWriteProcId, held, 0);
  constexpr int64_t kBoundMs = 2000;
  // Lifted however the test ends: the stop's deadline binds every call of the process, and a row
  // that retried past it ends once its calls are answered again.
  const auto answer = [this, late_device] {
    rpc::SetStopDeadlineMs(kNoDeadline);
    cluster_->storage_node(late_device).ClearScripts();
    cluster_->ReleaseHeldAnswers();
  };
  const ScopeGuard answer_at_the_end(answer);
  // A whole row, a block at a time: its last write gives it back complete, and its write-back
  // starts in the background.
  ASSERT_EQ(Write(handle, std::string(kRowBytes, 'r'), kRowBytes), static_cast<int>(kRowBytes));
  for (int i = 0; i < 1000 && cluster_->HeldAnswerCount() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(cluster_->HeldAnswerCount(), 1u) << "the row's write-back did not reach the device";
  Forget(handle);
  stopped_ = true;
  const auto start = std::chrono::steady_clock::now();
  std::future<void> stop = std::async(std::launch::async, [this, handle]() mutable {
    OperationContext::Set(&context_);
    const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + kBoundMs);
    adapter_->BeginStop();
    adapter_->release(&handle);
    adapter_->Stop();
    OperationContext::Clear();
  });
  // The stop's own work after the deadline (the RPC stack's stop) takes a moment.
  const bool ended =
      stop.wait_for(std::chrono::milliseconds(kBoundMs + 5000)) == std::future_status::ready;
  const int64_t took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
  if (!ended) answer();
  stop.get();
  EXPECT_TRUE(ended) << "the stop did not end by its deadline: " << took_ms << " ms";
}

TEST_F(CodedHostileAnswersTest, CodedSegmentsWithoutALengthOrWithTooManyRowsAreEio) {
  FileHandle* other = nullptr;
  ASSERT_EQ(Create("other", &other), 0);
  ExpectServed(other, "other data", 0);

  struct Case {
    const char* name;
    std::function<void(pbrpc::Segment*)> rewrite;
    int result;
  };
  const std::vector<Case> cases = {
      {"no length", [](pbrpc::Segment* segment) { segment->clear_length(); }, -EIO},
      {"length 0", [](pbrpc::Segment* segment) { segment->set_length(0); }, -EIO},
      {"one row more than a segment may have",
       [](pbrpc::Segment* segment) {
         segment->set_length((kMaxCodingRowsPerSegment + 1) * kRowBytes);
       },
       -EIO},
      {"a length near the end of the offsets",
       [](pbrpc::Segment* segment) {
         segment->set_length((int64_t{1} << 62) / kRowBytes * kRowBytes);
       },
       -EIO},
      {"as many rows as a segment may have",
       [](pbrpc::Segment* segment) {
         segment->set_length(kMaxCodingRowsPerSegment * kRowBytes);
       },
       0},
  };
  int index = 0;
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    const std::string name = "f" + std::to_string(index++);
    metadata().ScriptRewriteMessage<pbrpc::openResponse>(
        Posix::kInterfaceId, Posix::kCreateOrOpenProcId,
        [&entry](pbrpc::openResponse* open, std::string*) {
          for (auto& segment :
               *open->mutable_file_storage_descriptor()->mutable_file_layout()->mutable_segment()) {
            entry.rewrite(&segment);
          }
        });
    FileHandle* handle = nullptr;
    ASSERT_EQ(Create(name, &handle), entry.result);
    if (entry.result == 0) {
      ExpectServed(handle, "accepted", 0);
    } else {
      EXPECT_EQ(handle, nullptr);
    }
    // The other file is still served.
    ExpectServed(other, "still " + std::string(entry.name), kRowBytes);
  }
}

// A coding row holds an object of every stripe in the cache at once: rows of 4 x 32 MiB cannot
// be served within a budget of 64 MiB and are refused at the open, instead of a write that waits
// for room for ever. Rows that fit are served.
TEST_F(CodedHostileAnswersTest, CodingRowsLargerThanTheCacheBudgetAreEio) {
  const ScopedCacheBudget budget(int64_t{64} << 20);
  metadata().ScriptRewriteMessage<pbrpc::openResponse>(
      Posix::kInterfaceId, Posix::kCreateOrOpenProcId,
      [](pbrpc::openResponse* open, std::string*) {
        for (auto* format : Formats(open->mutable_file_storage_descriptor())) {
          format->set_object_size_bytes(int64_t{32} << 20);
        }
      });
  FileHandle* handle = nullptr;
  EXPECT_EQ(Create("huge rows", &handle), -EIO);
  EXPECT_EQ(handle, nullptr);
  ASSERT_EQ(Create("sound rows", &handle), 0);
  ExpectServed(handle, "served", 0);
}

// Coded block by block, each data object of a row gives every data stripe an equal share of
// whole blocks. A layout whose object (128 KiB) does not split so among its three data stripes
// is refused at the open. A schema that reads block by block without naming a striping method
// (the segment then stripes by object) opens, and a write that spans blocks is refused. Either
// way the gateway goes on serving its other files.
TEST_F(CodedHostileAnswersTest, CodedLayoutsWhoseBlocksDoNotLineUpWithTheStripesAreEio) {
  FileHandle* other = nullptr;
  ASSERT_EQ(Create("other", &other), 0);
  ExpectServed(other, "other data", 0);

  metadata().ScriptRewriteMessage<pbrpc::openResponse>(
      Posix::kInterfaceId, Posix::kCreateOrOpenProcId, [](pbrpc::openResponse* open, std::string*) {
        for (auto* format : Formats(open->mutable_file_storage_descriptor())) {
          format->set_object_size_bytes(128 * 1024);
        }
      });
  FileHandle* handle = nullptr;
  EXPECT_EQ(Create("shares of partial blocks", &handle), -EIO);
  EXPECT_EQ(handle, nullptr);
  ExpectServed(other, "still served", kRowBytes);

  metadata().ScriptRewriteMessage<pbrpc::openResponse>(
      Posix::kInterfaceId, Posix::kCreateOrOpenProcId, [](pbrpc::openResponse* open, std::string*) {
        for (auto* schema : Distributions(open->mutable_file_storage_descriptor())) {
          schema->clear_striping_method();
        }
      });
  ASSERT_EQ(Create("no striping method", &handle), 0);
  EXPECT_EQ(Write(handle, std::string(8192, 'x'), 0), -EIO);
  ExpectServed(other, "served after the refused write", 2 * kRowBytes);
}

TEST_F(CodedHostileAnswersTest, ASegmentLookupAnswerWithALengthlessCodedSegmentIsEio) {
  FileHandle* handle = nullptr;
  ASSERT_EQ(Create("f", &handle), 0);
  ExpectServed(handle, "head", 0);
  // A write beyond the first segment asks for the next; the answer's segments have no length.
  metadata().ScriptRewriteMessage<pbrpc::GetOrCreateSegmentResponse>(
      Mrc::kInterfaceId, Mrc::kGetOrCreateSegmentProcId,
      [](pbrpc::GetOrCreateSegmentResponse* answer, std::string*) {
        for (auto& segment : *answer->mutable_file_layout()->mutable_segment()) {
          segment.clear_length();
        }
      },
      0);
  EXPECT_EQ(Write(handle, "tail", int64_t{3} << 30), -EIO);
  metadata().ClearScripts();
  ExpectServed(handle, "tail", int64_t{3} << 30);
  std::string read;
  ASSERT_EQ(Read(handle, 0, 4, &read), 4);
  EXPECT_EQ(read, "head");
}

}  // namespace
}  // namespace norvane::testing
