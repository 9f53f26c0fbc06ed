// The path adapter's removal, rename and links, directory listing, extended attributes and ACLs,
// and the maintenance calls' own checks: a multi-volume adapter started on a test cluster with
// two volumes of one tenant, called directly with a current operation context.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/acls/acl_model.h"
#include "client/base/exceptions.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/mdcache/lowlevel_metadata_cache_entry.h"
#include "client/options/rpc_options.h"
#include "client/posix/adapter_metrics.h"
#include "client/posix/cached_directory_entries.h"
#include "client/posix/fuse_options.h"
#include "client/posix/highlevel_adapter.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/http/http_server.h"
#include "client/threads/operation_context.h"
#include "client/volume/client_implementation.h"
#include "client/volume/file_handle.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.client.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "registry/DIRTYPES.pb.h"
#include "test/client/volume/volume_test_parts.h"
#include "testing/doubles/test_cluster.h"
#include "testing/fake_file_handle.h"

namespace norvane::testing {
namespace {

using Posix = pbrpc::PosixFileService;

// The two identifiers differ in their last digit only. Tests pass them to Requests to tell which
// volume's metadata service received a request.
constexpr char kPathsUuidA[] = "1f0e0d0c-0b0a-0908-0706-050403020190";
constexpr char kPathsUuidB[] = "1f0e0d0c-0b0a-0908-0706-050403020191";

// The adapter with its client in reach of the tests.
class ReachableAdapter : public HighlevelAdapter {
 public:
  using HighlevelAdapter::client;
  using HighlevelAdapter::HighlevelAdapter;
};

// One listed entry as the fill function got it.
struct FilledEntry {
  // The name and attributes are copies, so an entry stays usable after the listing call that
  // delivered it has returned.
  std::string name;
  struct stat attributes {};
  int64_t offset = 0;
};

// Starts a cluster with two volumes of one tenant for each test, but leaves starting the adapter
// to the test, so that options can be changed first. The adapter holds a pointer to options_, and
// some tests flip a switch after the start and expect the next call to follow it. Helpers list
// directories and pick recorded requests out of the metadata services, which lets a test prove
// that a refused call sent nothing.
class HighlevelPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestClusterOptions cluster_options;
    for (const auto& [uuid, name] :
         {std::pair{kPathsUuidA, "vol"}, std::pair{kPathsUuidB, "vol2"}}) {
      VolumeRecord volume;
      volume.uuid = uuid;
      volume.name = name;
      volume.tenant_id = "tenant";
      cluster_options.volumes.push_back(volume);
    }
    cluster_ = std::make_unique<TestCluster>(cluster_options);
    cluster_->Start();
    // These options must be in place before StartAdapter. The parent of the mount point, /tmp, is
    // what the listing of the multi-volume root shows as its parent entry.
    options_.uuid_ = "client-uuid-90";
    options_.http_bind_address_ = "127.0.0.1";
    options_.no_timesync_ = true;
    options_.no_statuspage_server_ = true;
    options_.mount_point_ = "/tmp/norvane-mount-90";
    // The context is set for the thread that runs the test; threads started by a test set one of
    // their own.
    OperationContext::Set(&context_);
  }
  void TearDown() override {
    // The adapter is null when a test ends before starting it. It is stopped and destroyed before
    // the cluster, because its channels come from the cluster.
    if (adapter_ != nullptr) {
      adapter_->Stop();
      adapter_.reset();
    }
    OperationContext::Clear();
    cluster_.reset();
  }

  // Called by each test after its option changes, such as another mount point. Starting twice in
  // one test would replace an adapter that was never stopped.
  void StartAdapter() {
    ClientParts parts;
    parts.volume_factories = volume_parts_.Factories();
    // Only this factory is replaced, so that inode operations run for real against the cluster;
    // the other factories stay those of the test parts.
    parts.volume_factories.make_inode_operations = VolumeInodeOperations::Factory();
    // The function captures this fixture and uses cluster_ when it is called, so the cluster must
    // exist for as long as the adapter may create channels.
    adapter_ = std::make_unique<ReachableAdapter>(&options_, dir::CLIENT, std::move(parts), [this] {
      return cluster_->CreateChannelFactory("highlevel_adapter", RPCOptions());
    });
    adapter_->Start(false);
  }

  // Requests of procedure `proc` of PosixFileService at the metadata service of `uuid`.
  std::vector<RecordedRequest> Requests(const std::string& uuid, uint32_t proc) {
    std::vector<RecordedRequest> found;
    for (const RecordedRequest& request : cluster_->metadata_node(uuid).requests()) {
      // Both identifiers have to match, since a procedure number has a meaning only within its
      // interface.
      if (request.interface_id == Posix::kInterfaceId && request.proc_id == proc) {
        found.push_back(request);
      }
    }
    return found;
  }

  // Every entry of the listing of `path` through the directory handle.
  std::vector<FilledEntry> ListAll(const std::string& path) {
    CachedDirectoryEntries* handle = nullptr;
    EXPECT_EQ(adapter_->opendir(path.c_str(), &handle), 0);
    std::vector<FilledEntry> entries;
    // The check above does not stop the test, so a failed opendir is caught here before the null
    // handle is used.
    if (handle == nullptr) return entries;
    // The limit of 1000 is far above what these tests create, so a single call from offset 0
    // delivers the whole listing.
    EXPECT_EQ(adapter_->readdir(path, 0, Collect(&entries, 1000), handle), 0);
    EXPECT_EQ(adapter_->releasedir(&handle), 0);
    // Releasing takes the address of the pointer and must clear it, so the caller keeps no
    // dangling handle.
    EXPECT_EQ(handle, nullptr);
    return entries;
  }

  // A fill function that takes up to `limit` entries into `*entries`.
  static DirectoryFillHelper Collect(std::vector<FilledEntry>* entries, size_t limit) {
    // The returned function keeps the pointer to the vector, which must therefore outlive the
    // readdir call it is passed to.
    return [entries, limit](const char* name, const char*, struct stat* attributes,
                            const pbrpc::AccessControlList*, int64_t, int64_t offset, int64_t,
                            int64_t) {
      // Returning false tells the listing that this entry was not taken. With a limit of 3 the
      // fourth entry is refused, and with a limit of 0 the very first one.
      if (entries->size() >= limit) return false;
      entries->push_back({name, *attributes, offset});
      return true;
    };
  }

  // The names in listing order, except the volumes (after "." and ".."), which come in the
  // order of the tenant's mappings and are sorted here.
  static std::vector<std::string> Names(const std::vector<FilledEntry>& entries) {
    std::vector<std::string> names;
    for (const FilledEntry& entry : entries) names.push_back(entry.name);
    // Skips the leading dot entries, so that they keep their place and a wrong position of them
    // still shows. Everything after them is sorted.
    auto volumes = names.begin();
    while (volumes != names.end() && (*volumes == "." || *volumes == "..")) ++volumes;
    std::sort(volumes, names.end());
    return names;
  }

  // A FIFO is created with a single mknod call, so tests get a directory entry without opening a
  // file or having a handle to close.
  int MakeFifo(const std::string& path) { return adapter_->mknod(path.c_str(), S_IFIFO | 0644, 0); }

  // Members are destroyed in reverse order, so the buffer pool, declared first, outlives the
  // cluster and the adapter.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  std::unique_ptr<TestCluster> cluster_;
  FuseOptions options_;
  VolumeParts volume_parts_;
  TestOperationContext context_;
  // Declared last, so that even without TearDown it would be destroyed before the options, parts
  // and cluster it refers to.
  std::unique_ptr<ReachableAdapter> adapter_;
};

// ---- Removal, rename and links.

TEST_F(HighlevelPathsTest, RenameAndLinkAcrossVolumesAreRefusedWithoutARequest) {
  StartAdapter();
  // The source and the target directory both exist, so the error below can come only from the two
  // volumes being different.
  ASSERT_EQ(MakeFifo("/vol/p"), 0);
  ASSERT_EQ(adapter_->mkdir("/vol2/d", 0755), 0);
  // The counters outlive a single adapter, so the test compares differences and not absolute
  // values.
  const int64_t renames = highlevel_ops_total.Get(kOpRename);
  const int64_t links = highlevel_ops_total.Get(kOpLink);
  EXPECT_EQ(adapter_->rename("/vol/p", "/vol2/d/q"), -EXDEV);
  EXPECT_EQ(adapter_->link("/vol/p", "/vol2/d/q"), -EXDEV);
  // Neither the source's nor the target's metadata service may have seen the operation: the
  // refusal is decided in the client.
  for (const char* uuid : {kPathsUuidA, kPathsUuidB}) {
    EXPECT_TRUE(Requests(uuid, Posix::kRenameProcId).empty());
    EXPECT_TRUE(Requests(uuid, Posix::kLinkProcId).empty());
  }
  // A refused call still counts as an operation, and its in-flight count must be back at zero.
  EXPECT_EQ(highlevel_ops_total.Get(kOpRename), renames + 1);
  EXPECT_EQ(highlevel_ops_total.Get(kOpLink), links + 1);
  EXPECT_EQ(highlevel_ops_in_flight.Get(kOpRename), 0);
  EXPECT_EQ(highlevel_ops_in_flight.Get(kOpLink), 0);
}

TEST_F(HighlevelPathsTest, EntriesAreRenamedLinkedAndRemovedWithinAVolume) {
  StartAdapter();
  ASSERT_EQ(adapter_->mkdir("/vol/d", 0755), 0);
  ASSERT_EQ(MakeFifo("/vol/d/p"), 0);

  // Onto itself: nothing to do, nothing sent.
  EXPECT_EQ(adapter_->rename("/vol/d/p", "/vol/d/p"), 0);
  EXPECT_TRUE(Requests(kPathsUuidA, Posix::kRenameProcId).empty());
  EXPECT_EQ(adapter_->rename("/vol/d/p", "/vol/q"), 0);
  // Exactly one request in total confirms that the rename onto itself added none.
  EXPECT_EQ(Requests(kPathsUuidA, Posix::kRenameProcId).size(), 1u);

  // The link's attributes are not handed back; the link is there.
  EXPECT_EQ(adapter_->link("/vol/q", "/vol/d/r"), 0);
  struct stat linked {};
  // The link is looked up by its new path. A count of 2 shows that /vol/q and /vol/d/r name the
  // same file.
  ASSERT_EQ(adapter_->getattr("/vol/d/r", &linked), 0);
  EXPECT_EQ(linked.st_nlink, 2u);

  // The directory still holds the link r. Once that is removed the same call succeeds, so the
  // order of these lines matters.
  EXPECT_EQ(adapter_->rmdir("/vol/d"), -ENOTEMPTY);
  EXPECT_EQ(adapter_->unlink("/vol/d/r"), 0);
  EXPECT_EQ(adapter_->unlink("/vol/d/r"), -ENOENT);
  EXPECT_EQ(adapter_->rmdir("/vol/d"), 0);
  // Right below the multi-volume root the parent is the root itself, which is refused.
  EXPECT_EQ(adapter_->unlink("/vol"), -EIO);
  EXPECT_EQ(adapter_->rmdir("/vol2"), -EIO);
  EXPECT_EQ(adapter_->unlink("/vol/missing-dir/x"), -ENOENT);
}

TEST_F(HighlevelPathsTest, TheConditionalFormsSendTheirConditionsOnlyWhenSet) {
  StartAdapter();
  ASSERT_EQ(MakeFifo("/vol/a"), 0);
  ASSERT_EQ(MakeFifo("/vol/b"), 0);
  // The identifier 1 is that of a volume's root directory. The two zero times mean that no
  // condition is set, and the request must then leave both fields out instead of sending zeros.
  EXPECT_EQ(adapter_->conditionalUnlink("vol", file_id_t(1), "a", 0, 0, true), 0);
  std::vector<RecordedRequest> unlinks = Requests(kPathsUuidA, Posix::kUnlinkProcId);
  // This stops the test unless there is exactly one request, because the first element is read
  // next.
  ASSERT_EQ(unlinks.size(), 1u);
  pbrpc::UnlinkRequest request;
  ASSERT_TRUE(request.ParseFromString(unlinks[0].message));
  EXPECT_FALSE(request.has_expected_atime());
  EXPECT_FALSE(request.has_expected_ctime());
  EXPECT_TRUE(request.create_metadata_tombstone());
  EXPECT_EQ(request.name(), "a");

  ASSERT_EQ(MakeFifo("/vol/c"), 0);
  // The target c exists and the flag after the names is true, so the rename is refused. The next
  // call differs only in its free target name e and succeeds, which also shows that b was still in
  // place.
  EXPECT_EQ(adapter_->conditionalRename("vol", file_id_t(1), "b", file_id_t(1), "c", true, 0, 0,
                                        false, false),
            -EEXIST);
  EXPECT_EQ(adapter_->conditionalRename("vol", file_id_t(1), "b", file_id_t(1), "e", true, 0, 0,
                                        false, false),
            0);
  ASSERT_EQ(adapter_->mkdir("/vol/d", 0755), 0);
  struct stat directory {};
  ASSERT_EQ(adapter_->getattr("/vol/d", &directory), 0);
  EXPECT_EQ(adapter_->rmdirByParentAndName("vol", file_id_t(1), "d"), 0);
}

TEST_F(HighlevelPathsTest, CallerInputOfTheConditionalFormsIsAnErrnoNotAStop) {
  StartAdapter();
  // The tests below swap one argument at a time for a bad one: a zero identifier or an empty name
  // gives -EINVAL, and an unknown volume name gives -ENOENT. Everything else stays valid, so each
  // result has a single cause.
  const file_id_t root(1);
  const file_id_t none(0);
  EXPECT_EQ(adapter_->conditionalUnlink("vol", none, "a", 0, 0, false), -EINVAL);
  EXPECT_EQ(adapter_->conditionalUnlink("vol", root, "", 0, 0, false), -EINVAL);
  EXPECT_EQ(adapter_->conditionalUnlink("no-such-volume", root, "a", 0, 0, false), -ENOENT);
  EXPECT_EQ(adapter_->rmdirByParentAndName("vol", none, "d"), -EINVAL);
  EXPECT_EQ(adapter_->rmdirByParentAndName("vol", root, ""), -EINVAL);
  EXPECT_EQ(adapter_->rmdirByParentAndName("no-such-volume", root, "d"), -ENOENT);
  EXPECT_EQ(adapter_->conditionalRename("vol", none, "a", root, "b", false, 0, 0, false, false),
            -EINVAL);
  EXPECT_EQ(adapter_->conditionalRename("vol", root, "", root, "b", false, 0, 0, false, false),
            -EINVAL);
  EXPECT_EQ(adapter_->conditionalRename("vol", root, "a", none, "b", false, 0, 0, false, false),
            -EINVAL);
  EXPECT_EQ(adapter_->conditionalRename("vol", root, "a", root, "", false, 0, 0, false, false),
            -EINVAL);
  EXPECT_EQ(adapter_->conditionalRename("no-such-volume", root, "a", root, "b", false, 0, 0, false,
                                        false),
            -ENOENT);
  // The names used above were never created, so an errno alone would not show where the call
  // ended. The empty request lists show that none reached the metadata service of the volume.
  EXPECT_TRUE(Requests(kPathsUuidA, Posix::kUnlinkProcId).empty());
  EXPECT_TRUE(Requests(kPathsUuidA, Posix::kRenameProcId).empty());
  EXPECT_TRUE(Requests(kPathsUuidA, Posix::kRmdirProcId).empty());
}

// ---- Directory listing.

TEST_F(HighlevelPathsTest, TheMultiVolumeRootListsItselfItsParentAndTheTenantsVolumes) {
  StartAdapter();
  const std::vector<FilledEntry> entries = ListAll("/");
  ASSERT_EQ(Names(entries), (std::vector<std::string>{".", "..", "vol", "vol2"}));
  // The root is a directory that can be read and searched but not written, while the volumes below
  // it carry full permissions.
  EXPECT_EQ(entries[0].attributes.st_mode, 040555u);
  struct stat parent {};
  // The parent entry describes the local directory above the mount point, so its inode number is
  // compared with that of /tmp on this machine.
  ASSERT_EQ(::stat("/tmp", &parent), 0);
  EXPECT_EQ(entries[1].attributes.st_ino, parent.st_ino);
  // Entries 0 and 1 are the dot entries, so the volumes start at 2. Each one's offset equals its
  // position, so the first volume has offset 2 and the second 3.
  for (size_t i = 2; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].attributes.st_mode, 040777u) << entries[i].name;
    EXPECT_EQ(entries[i].attributes.st_ino, 1u) << entries[i].name;
    EXPECT_EQ(entries[i].offset, static_cast<int64_t>(i));
  }

  // The chunk form: the same entries in one chunk without a cursor.
  pbrpc::DirectoryEntries* chunk = nullptr;
  ASSERT_EQ(adapter_->readdir("/", "", 0, false, true, true, false, &chunk), 0);
  ASSERT_NE(chunk, nullptr);
  // The call hands over a newly allocated chunk. Taking ownership right after the null check frees
  // it even if a later assertion ends the test.
  const std::unique_ptr<pbrpc::DirectoryEntries> owned(chunk);
  ASSERT_EQ(chunk->entries_size(), 4);
  std::vector<FilledEntry> chunk_entries;
  for (const pbrpc::DirectoryEntry& entry : chunk->entries()) {
    chunk_entries.push_back({entry.name(), {}, 0});
  }
  // Both sides go through Names, because the order of the two volumes is not fixed.
  EXPECT_EQ(Names(chunk_entries), Names(entries));
  // Index 3 is the last volume, whichever of the two it is; the checked values are the same for
  // both.
  EXPECT_EQ(chunk->entries(3).stbuf().posix_attrs().mode(), 040777);
  EXPECT_EQ(chunk->entries(3).stbuf().file_id(), 1);
  // The cursor field is present but empty, which a protobuf message distinguishes from a field
  // that was never set.
  EXPECT_TRUE(chunk->has_iteration_cursor());
  EXPECT_EQ(chunk->iteration_cursor(), "");
}

TEST_F(HighlevelPathsTest, WithoutALocalParentTheRootListsNoParentEntry) {
  // This must be set before the adapter starts. The parent of this mount point does not exist, so
  // there are no attributes to show for it, but the volumes must still be listed.
  options_.mount_point_ = "/nonexistent-norvane-90/mount";
  StartAdapter();
  EXPECT_EQ(Names(ListAll("/")), (std::vector<std::string>{".", "vol", "vol2"}));
}

TEST_F(HighlevelPathsTest, AListingRestartsAtOffsetZeroAndARefusedEntryComesAgain) {
  StartAdapter();
  for (const char* name : {"/vol/a", "/vol/b", "/vol/c"}) ASSERT_EQ(MakeFifo(name), 0);
  CachedDirectoryEntries* handle = nullptr;
  ASSERT_EQ(adapter_->opendir("/vol", &handle), 0);
  ASSERT_NE(handle, nullptr);

  std::vector<FilledEntry> first;
  // Three entries are taken and the fourth is refused, so the handle is left in the middle of the
  // listing.
  ASSERT_EQ(adapter_->readdir("/vol", 0, Collect(&first, 3), handle), 0);
  ASSERT_EQ(first.size(), 3u);
  // A fill function that takes nothing: nothing is consumed.
  std::vector<FilledEntry> none;
  ASSERT_EQ(adapter_->readdir("/vol", 3, Collect(&none, 0), handle), 0);
  EXPECT_TRUE(none.empty());
  std::vector<FilledEntry> rest;
  // Asking again for offset 3 must deliver the entry that was refused twice, once by the full
  // vector and once by the function that takes nothing.
  ASSERT_EQ(adapter_->readdir("/vol", 3, Collect(&rest, 100), handle), 0);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest[0].offset, 3);

  // Offset 0 starts anew, from the first entry.
  std::vector<FilledEntry> again;
  ASSERT_EQ(adapter_->readdir("/vol", 0, Collect(&again, 100), handle), 0);
  EXPECT_EQ(Names(again).front(), first[0].name);
  // The full listing is as long as the two parts together, so nothing was lost or delivered twice
  // at the break.
  EXPECT_EQ(again.size(), first.size() + rest.size());
  EXPECT_EQ(adapter_->releasedir(&handle), 0);

  // The chunk form with small limits asks for the configured chunk size: one chunk holds all.
  for (int32_t limit : {0, 1, 2}) {
    pbrpc::DirectoryEntries* chunk = nullptr;
    ASSERT_EQ(adapter_->readdir("/vol", "", limit, false, true, true, true, &chunk), 0);
    ASSERT_NE(chunk, nullptr);
    // Each round gets a chunk of its own, which is freed at the end of the round.
    const std::unique_ptr<pbrpc::DirectoryEntries> owned(chunk);
    EXPECT_EQ(static_cast<size_t>(chunk->entries_size()), again.size()) << limit;
  }
  // A missing directory leaves the out-parameters alone.
  CachedDirectoryEntries* missing = nullptr;
  EXPECT_EQ(adapter_->opendir("/vol/missing", &missing), -ENOENT);
  EXPECT_EQ(missing, nullptr);
  // Checked after successful, refused and restarted listings alike: each of them must have ended
  // its in-flight count.
  EXPECT_EQ(highlevel_ops_in_flight.Get(kOpReaddir), 0);
}

// ---- Extended attributes and ACLs.

class HighlevelXattrsTest : public HighlevelPathsTest {
 protected:
  // The item points into the caller's string and does not copy it, so value must live until
  // setxattr returns. The length is passed separately, which lets values contain zero bytes.
  int Set(const std::string& path, const std::string& name, const std::string& value) {
    XAttrItem item;
    item.name = name;
    item.value = value.data();
    item.value_length = value.size();
    return adapter_->setxattr(path.c_str(), {item});
  }
  // The value, or the negative errno as text.
  std::string Get(const std::string& path, const std::string& name) {
    // A call without a buffer asks for the size, and a second call fetches the value. Either one
    // can fail, so both results are checked before the length is used.
    const int size = adapter_->getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return "errno " + std::to_string(-size);
    std::string value(static_cast<size_t>(size), '#');
    const int length = adapter_->getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (length < 0) return "errno " + std::to_string(-length);
    // The second call decides the final length, which removes filler characters if the value came
    // back shorter than announced.
    value.resize(static_cast<size_t>(length));
    return value;
  }
  static std::string Errno(int error) { return "errno " + std::to_string(error); }
};

TEST_F(HighlevelXattrsTest, ValuesFitTheBufferOrAreTooLarge) {
  options_.user_xattr_ = true;
  StartAdapter();
  ASSERT_EQ(MakeFifo("/vol/f"), 0);
  ASSERT_EQ(Set("/vol/f", "user.x", "hello"), 0);
  EXPECT_EQ(adapter_->getxattr("/vol/f", "user.x", nullptr, 0), 5);
  // Exactly as large as the value: no terminating zero is written or counted. Five bytes are
  // enough for hello, while four give -ERANGE.
  char buffer[5];
  EXPECT_EQ(adapter_->getxattr("/vol/f", "user.x", buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(adapter_->getxattr("/vol/f", "user.x", buffer, 4), -ERANGE);
  EXPECT_EQ(Get("/vol/f", "user.missing"), Errno(ENODATA));

  // The list: size 0 gives the total, a smaller buffer -ERANGE.
  ASSERT_EQ(Set("/vol/f", "user.norvane.tag", "t"), 0);
  const int total = adapter_->listxattr("/vol/f", nullptr, 0);
  // The size of a literal includes its terminating zero, as does each name in the list: 7 bytes
  // for user.x and 12 for norvane.tag make 19. The second attribute is listed without the user
  // prefix it was set with.
  EXPECT_EQ(total, static_cast<int>(sizeof("user.x") + sizeof("norvane.tag")));
  std::string list(static_cast<size_t>(total), '#');
  EXPECT_EQ(adapter_->listxattr("/vol/f", list.data(), list.size()), total);
  // The length is given explicitly because the text contains zero bytes; without it the string
  // would end after user.x.
  EXPECT_EQ(list, std::string("user.x\0norvane.tag\0", static_cast<size_t>(total)));
  EXPECT_EQ(adapter_->listxattr("/vol/f", list.data(), 3), -ERANGE);
  // "user.norvane." and "norvane." name one stored attribute.
  EXPECT_EQ(Get("/vol/f", "norvane.tag"), "t");
  EXPECT_EQ(adapter_->removexattr("/vol/f", "user.norvane.tag"), 0);
  EXPECT_EQ(Get("/vol/f", "norvane.tag"), Errno(ENODATA));
}

TEST_F(HighlevelXattrsTest, TheStatusPortIsEverywhereAndTheRootHasNoOtherAttributes) {
  options_.user_xattr_ = true;
  StartAdapter();
  // The port is known only once the adapter runs, so the expected text is taken from its server.
  const std::string port = std::to_string(adapter_->client()->http_server()->GetPort());
  // The last path does not exist, and the value is still returned, so this name has to be answered
  // before the path is looked up.
  for (const char* path : {"/", "/vol", "/no/such/path"}) {
    EXPECT_EQ(Get(path, "norvane.statuspage_port"), port) << path;
  }
  // Names of known kinds count as absent on the root, while an unknown system name is reported as
  // unsupported below.
  for (const char* name : {"user.x", "system.nfs4_acl", "system.posix_acl_access", "norvane.tag",
                           "user.norvane.tag"}) {
    EXPECT_EQ(Get("/", name), Errno(ENODATA)) << name;
  }
  EXPECT_EQ(Get("/", "system.other"), Errno(EOPNOTSUPP));
  // ACLs of the multi-volume root are not offered.
  pbrpc::AccessControlList acl;
  EXPECT_EQ(adapter_->getacl("/", &acl), -ENOSYS);
}

TEST_F(HighlevelXattrsTest, OrdinaryNamesAreStoredWithoutUserXattrButNotRead) {
  StartAdapter();
  ASSERT_EQ(MakeFifo("/vol/f"), 0);
  // Storing succeeds although the value can be neither read, removed nor listed while the option
  // is off.
  EXPECT_EQ(Set("/vol/f", "user.x", "1"), 0);
  EXPECT_EQ(Get("/vol/f", "user.x"), Errno(EOPNOTSUPP));
  EXPECT_EQ(adapter_->removexattr("/vol/f", "user.x"), -EOPNOTSUPP);
  // A special name other than the ACL's needs "user_xattr" to be stored.
  EXPECT_EQ(Set("/vol/f", "norvane.tag", "t"), -EOPNOTSUPP);
  EXPECT_EQ(adapter_->listxattr("/vol/f", nullptr, 0), 0);
  // Switching the option on after the start takes effect with the next call, and the value that
  // comes back proves that the earlier set did store it.
  options_.user_xattr_ = true;
  EXPECT_EQ(Get("/vol/f", "user.x"), "1");
}

// POSIX access ACL: user_obj rw-, group_obj r--, other r--.
std::string PlainAccessValue() {
  // The value contains zero bytes, so its length must be spelled out: 4 bytes at the front and
  // three entries of 8 bytes make 28.
  return std::string(
      "\2\0\0\0"
      "\1\0\6\0\xFF\xFF\xFF\xFF"
      "\4\0\4\0\xFF\xFF\xFF\xFF"
      "\x20\0\4\0\xFF\xFF\xFF\xFF",
      28);
}

// Looks for the flag bit 8 on an entry of this principal. Other flag bits may be set as well, so
// the bit is masked and not compared as a whole.
bool HasInheritOnlyEntry(const pbrpc::AccessControlList& acl, const std::string& principal) {
  for (const auto& entry : acl.entries()) {
    if (entry.principal() == principal && (entry.flags() & 8) != 0) return true;
  }
  return false;
}

TEST_F(HighlevelXattrsTest, WritingTheAccessPartKeepsTheDefaultEntries) {
  StartAdapter();
  ASSERT_EQ(adapter_->mkdir("/vol/d", 0755), 0);
  pbrpc::AccessControlList acl;
  CreateAclFromMode(040755, &acl);
  // The 11 consists of the bits 8, 2 and 1, so this is the entry that HasInheritOnlyEntry must
  // find again after the access part has been replaced.
  AppendAclEntry(&acl, "EVERYONE@", false, 11, 0x1);
  ASSERT_EQ(adapter_->setacl("/vol/d", acl), 0);

  ASSERT_EQ(Set("/vol/d", "system.posix_acl_access", PlainAccessValue()), 0);
  pbrpc::AccessControlList after;
  ASSERT_EQ(adapter_->getacl("/vol/d", &after), 0);
  EXPECT_TRUE(HasInheritOnlyEntry(after, "EVERYONE@"));

  // Removing the default part keeps only the entries without inheritance.
  ASSERT_EQ(adapter_->removexattr("/vol/d", "system.posix_acl_default"), 0);
  pbrpc::AccessControlList removed;
  ASSERT_EQ(adapter_->getacl("/vol/d", &removed), 0);
  // Without this check an empty ACL would pass the loop below without testing anything.
  ASSERT_GT(removed.entries_size(), 0);
  for (const auto& entry : removed.entries()) EXPECT_EQ(entry.flags() & 11, 0);
}

// The inheritable entries of the ACL of `path`, serialized in order.
std::string InheritableEntries(HighlevelAdapter* adapter, const char* path) {
  // The entries are joined in their order, so a changed order counts as a difference just like a
  // changed entry. An entry belongs to the result if at least one of the flag bits 1, 2 and 8 is
  // set.
  pbrpc::AccessControlList acl;
  EXPECT_EQ(adapter->getacl(path, &acl), 0);
  std::string entries;
  for (const auto& entry : acl.entries()) {
    if ((entry.flags() & 11) != 0) entries += entry.SerializeAsString() + "|";
  }
  return entries;
}

// One thread writes the access part and another the default part of the same ACL. Each write has
// to keep the other part, so a read and write back that overlapped with the other thread could
// restore an older default value. The test detects this by writing the last default value once
// more and expecting no change.
TEST_F(HighlevelXattrsTest, ConcurrentWritesOfTheTwoPosixPartsKeepBoth) {
  StartAdapter();
  ASSERT_EQ(adapter_->mkdir("/vol/d", 0755), 0);
  // Default values that differ in the permissions of "other"; the last one written is 5.
  const auto default_value = [](char other) {
    // The pieces add up to the same 28 bytes as a full value: 22 before the varying byte, that
    // byte, and 5 after it.
    return std::string(
               "\2\0\0\0"
               "\1\0\7\0\xFF\xFF\xFF\xFF"
               "\4\0\5\0\xFF\xFF\xFF\xFF"
               "\x20\0",
               22) +
           std::string(1, other) + std::string("\0\xFF\xFF\xFF\xFF", 5);
  };
  constexpr int kRounds = 20;
  std::thread access_writer([&] {
    // Each thread needs its own current context. It lives on the thread's stack, so it is cleared
    // before the function returns and the object is gone.
    TestOperationContext context;
    OperationContext::Set(&context);
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(Set("/vol/d", "system.posix_acl_access", PlainAccessValue()), 0);
    }
    OperationContext::Clear();
  });
  std::thread default_writer([&] {
    TestOperationContext context;
    OperationContext::Set(&context);
    for (int i = 0; i < kRounds; ++i) {
      // Rounds 0 to 18 write 0 to 3 in turn, and round 19 writes 5. The final value never occurs
      // earlier, so a stale one cannot be mistaken for it.
      const char other = i + 1 == kRounds ? 5 : static_cast<char>(i % 4);
      EXPECT_EQ(Set("/vol/d", "system.posix_acl_default", default_value(other)), 0);
    }
    OperationContext::Clear();
  });
  access_writer.join();
  default_writer.join();
  // Read only after both threads are joined, so that no write can still change the ACL.
  const std::string after_race = InheritableEntries(adapter_.get(), "/vol/d");
  // The last default value written, written once more alone, changes nothing.
  ASSERT_EQ(Set("/vol/d", "system.posix_acl_default", default_value(5)), 0);
  // Two empty results would be equal as well, so the default entries must be shown to exist.
  EXPECT_FALSE(after_race.empty());
  EXPECT_EQ(after_race, InheritableEntries(adapter_.get(), "/vol/d"));
}

TEST_F(HighlevelXattrsTest, AnUndecodableNfs4AclChangesNothing) {
  StartAdapter();
  ASSERT_EQ(MakeFifo("/vol/f"), 0);
  pbrpc::AccessControlList before;
  ASSERT_EQ(adapter_->getacl("/vol/f", &before), 0);  // the ACL of its mode
  EXPECT_GT(before.entries_size(), 0);
  // Counts are taken before the refused calls and compared after them, so requests sent earlier in
  // the test do not matter.
  const size_t set_acls = Requests(kPathsUuidA, Posix::kSetAclProcId).size();
  const size_t set_xattrs = Requests(kPathsUuidA, Posix::kSetXattrsProcId).size();
  EXPECT_EQ(Set("/vol/f", "system.nfs4_acl", "\1\2\3"), -EOPNOTSUPP);
  // This item has a name but no value was assigned to it. It must be refused in the same way as a
  // value that cannot be decoded.
  XAttrItem without_value;
  without_value.name = "system.nfs4_acl";
  EXPECT_EQ(adapter_->setxattr("/vol/f", {without_value}), -EOPNOTSUPP);
  EXPECT_EQ(Requests(kPathsUuidA, Posix::kSetAclProcId).size(), set_acls);
  EXPECT_EQ(Requests(kPathsUuidA, Posix::kSetXattrsProcId).size(), set_xattrs);
  pbrpc::AccessControlList after;
  ASSERT_EQ(adapter_->getacl("/vol/f", &after), 0);
  // The serialized messages are compared, which covers the entries, their order and their flags at
  // once.
  EXPECT_EQ(after.SerializeAsString(), before.SerializeAsString());
  // A file without ACL entries has no POSIX access value but an NFSv4 one from its mode.
  EXPECT_EQ(Get("/vol/f", "system.posix_acl_access"), Errno(ENODATA));
  EXPECT_GT(adapter_->getxattr("/vol/f", "system.nfs4_acl", nullptr, 0), 0);
}

TEST_F(HighlevelXattrsTest, StoredPosixAclAttributesLeaveTheAclAlone) {
  StartAdapter();
  ASSERT_EQ(adapter_->mkdir("/vol/d", 0755), 0);
  pbrpc::AccessControlList before;
  ASSERT_EQ(adapter_->getacl("/vol/d", &before), 0);
  // The switch is not part of the fixture and would stay on for later tests. Between setting and
  // resetting it there are only checks that do not end the test, so a failed one does not skip the
  // reset.
  storePosixAclAttributes.Set(true);
  // With the switch on, the name is treated like any other special name, which cannot be stored
  // until user_xattr_ is on.
  EXPECT_EQ(Set("/vol/d", "system.posix_acl_access", PlainAccessValue()), -EOPNOTSUPP);
  options_.user_xattr_ = true;
  EXPECT_EQ(Set("/vol/d", "system.posix_acl_access", PlainAccessValue()), 0);
  storePosixAclAttributes.Set(false);
  pbrpc::AccessControlList after;
  ASSERT_EQ(adapter_->getacl("/vol/d", &after), 0);
  EXPECT_EQ(after.SerializeAsString(), before.SerializeAsString());
  const std::string name = "system.posix_acl_access";
  std::string list(64, '#');
  const int total = adapter_->listxattr("/vol/d", list.data(), list.size());
  // The list holds this single name with its terminating zero: 23 characters and 1 make 24, well
  // within the 64 bytes of the buffer.
  ASSERT_EQ(total, static_cast<int>(name.size() + 1));
  EXPECT_EQ(list.substr(0, name.size()), name);
  // Reads still go to the ACL, which has no entries of its own.
  EXPECT_EQ(Get("/vol/d", name), Errno(ENODATA));
}

TEST_F(HighlevelXattrsTest, WithXattrsDisabledEveryCallIsEnosysAndUncounted) {
  StartAdapter();
  ASSERT_EQ(MakeFifo("/vol/f"), 0);
  // Set after the start, so the calls below must look at the option each time they run.
  options_.disable_xattrs_ = true;
  const std::vector<PosixOperationKey> keys = {kOpGetxattr, kOpSetxattr, kOpListxattr,
                                               kOpRemovexattr};
  // The counts before the calls must still hold afterwards. This differs from a rename across
  // volumes, which is refused but counted.
  std::vector<int64_t> before;
  for (PosixOperationKey key : keys) before.push_back(highlevel_ops_total.Get(key));
  char buffer[8];
  EXPECT_EQ(adapter_->getxattr("/vol/f", "user.x", buffer, sizeof(buffer)), -ENOSYS);
  EXPECT_EQ(Set("/vol/f", "user.x", "1"), -ENOSYS);
  EXPECT_EQ(adapter_->listxattr("/vol/f", buffer, sizeof(buffer)), -ENOSYS);
  EXPECT_EQ(adapter_->removexattr("/vol/f", "user.x"), -ENOSYS);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(highlevel_ops_total.Get(keys[i]), before[i]) << keys[i];
  }
}

TEST_F(HighlevelXattrsTest, AVolumeThatIsNotOpenHasNoAttributesToRemoveOrAclToRead) {
  options_.user_xattr_ = true;
  StartAdapter();
  pbrpc::AccessControlList acl;
  // No earlier call in this test touched the second volume, so it is not open yet. Both calls
  // answer that there is no data, although user_xattr_ is on.
  EXPECT_EQ(adapter_->getacl("/vol2", &acl), -ENODATA);
  EXPECT_EQ(adapter_->removexattr("/vol2", "user.x"), -ENODATA);
}

// ---- The maintenance calls' own checks, on handles of this test.

// A handle of a file with 4 storage files and objects of 1 MiB, 3 MiB long: 3 objects.
std::unique_ptr<FakeFileHandle> MaintenanceHandle() {
  auto handle = std::make_unique<FakeFileHandle>();
  // The size of 3 MiB divided by objects of 1 MiB gives the 3 objects. The allocated size is
  // deliberately a different number, so a call that returned the file size instead would be
  // noticed.
  handle->size_record.set_size_in_bytes(3 << 20);
  handle->size_record.set_allocated_size_in_bytes(12345);
  handle->storage_files = 4;
  handle->object_size = 1 << 20;
  handle->changed_objects = 3;
  return handle;
}

TEST_F(HighlevelPathsTest, ChangedObjectsNeedAnEntryPerStorageFileAndABitPerObject) {
  StartAdapter();
  const std::unique_ptr<FakeFileHandle> owned = MaintenanceHandle();
  FakeFileHandle& handle = *owned;
  // One entry for each of the 4 storage files, and one byte of bitmap, whose 8 bits are enough for
  // 3 objects.
  int64_t minimum[4] = {};
  int64_t versions[4] = {};
  uint8_t bitmap[1] = {};
  // The valid call comes first. Each of the next three spoils one thing: 3 entries for 4 storage
  // files, a bitmap of 0 bytes, and null arrays.
  EXPECT_EQ(adapter_->GetChangedObjects("/f", &handle, minimum, versions, 4, bitmap, 1), 3);
  EXPECT_EQ(adapter_->GetChangedObjects("/f", &handle, minimum, versions, 3, bitmap, 1), -EINVAL);
  EXPECT_EQ(adapter_->GetChangedObjects("/f", &handle, minimum, versions, 4, bitmap, 0), -EINVAL);
  EXPECT_EQ(adapter_->GetChangedObjects("/f", &handle, nullptr, nullptr, 4, bitmap, 1), -EINVAL);
  // Only the valid call reached the handle; the others were refused before it.
  EXPECT_EQ(handle.changed_object_calls, 1);
  EXPECT_EQ(adapter_->GetObjectSize("/f", &handle), 1 << 20);
  EXPECT_EQ(adapter_->GetNumberOfStorageFiles("/f", &handle), 4);
  EXPECT_EQ(adapter_->GetNumberOfAllocatedBytes(&handle), 12345);
  // From here on reading the size record fails. The result is then 0 and not a negative errno, so
  // a caller cannot tell the failure from a file without allocated bytes.
  handle.size_record_error = std::make_exception_ptr(NorvaneException("size record gone"));
  const int64_t counted = highlevel_ops_total.Get(kOpGetNumberOfAllocatedBytes);
  EXPECT_EQ(adapter_->GetNumberOfAllocatedBytes(&handle), 0);
  // The failed call is counted too and has ended its in-flight count.
  EXPECT_EQ(highlevel_ops_total.Get(kOpGetNumberOfAllocatedBytes), counted + 1);
  EXPECT_EQ(highlevel_ops_in_flight.Get(kOpGetNumberOfAllocatedBytes), 0);
  // A handle of a file without storage files refuses the erasure-coding calls.
  EXPECT_EQ(adapter_->CatchUp(&handle, 0, {}), -ENOSYS);
}

TEST_F(HighlevelPathsTest, DeleteFileDataNeedsAVolumeName) {
  StartAdapter();
  pbrpc::FileStorageDescriptor descriptor;
  // An empty name is refused as invalid input, while a name that matches no volume is reported as
  // not found. Both use a default descriptor, since neither call gets as far as deleting data.
  EXPECT_EQ(adapter_->DeleteFileData("", descriptor), -EINVAL);
  EXPECT_EQ(adapter_->DeleteFileData("no-such-volume", descriptor), -ENOENT);
  EXPECT_EQ(highlevel_ops_in_flight.Get(kOpDeleteFileData), 0);
}

}  // namespace
}  // namespace norvane::testing
