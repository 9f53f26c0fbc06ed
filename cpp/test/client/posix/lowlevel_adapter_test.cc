/*
 * Runs the file system calls of a LowlevelAdapter against a test cluster with one volume and
 * checks return values, filled structs, counters and log lines. The base fixture builds the
 * cluster, options and caller; a test adjusts the options, then starts the adapter, and TearDown
 * stops it before the cluster goes. Files are addressed either by volume UUID and local file id,
 * or by an empty volume text and a global inode from the client's address translator. Counters
 * outlive a single test, so most checks compare with a value read beforehand. Locking, data and
 * truncation tests hand in fake file handles and inspect what reached them.
 */
#include "client/posix/lowlevel_adapter.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/exception/exception.hpp>

#include "client/acls/acl_model.h"
#include "client/acls/nfs4_acl_xattr.h"
#include "client/base/checksum.h"
#include "client/base/exceptions.h"
#include "client/base/string.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/io/read_result.h"
#include "client/mdcache/lowlevel_metadata_cache.h"
#include "client/mdcache/metadata_cache_constants.h"
#include "client/mdcache/root_directory_id.h"
#include "client/metrics/metric-inl.h"
#include "client/oft/hierarchical_counter.h"
#include "client/oft/open_file_table_status_page.h"
#include "client/options/rpc_options.h"
#include "client/posix/adapter_metrics.h"
#include "client/posix/cached_directory_entries.h"
#include "client/posix/fuse_options.h"
#include "client/rpc/access/access_key_repository.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/http/http_server.h"
#include "client/sync/concurrent_hashmap-inl.h"
#include "client/threads/operation_context.h"
#include "client/volume/client_implementation.h"
#include "client/volume/file_handle.h"
#include "client/volume/multi_volume_address_translator.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.client.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "registry/DIRTYPES.pb.h"
#include "test/client/log/logged_messages.h"
#include "test/client/volume/users/fake_user_database.h"
#include "test/client/volume/volume_test_parts.h"
#include "testing/constant_override.h"
#include "testing/doubles/test_cluster.h"
#include "testing/fake_file_handle.h"

namespace norvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Has exactly 36 characters, and the device number checks below pass that 36 to Crc32 as a
// literal. A text of another length would make those checks hash the wrong range.
constexpr char kUuid[] = "0f0e0d0c-0b0a-0908-0706-050403020100";

// A caller with a user and a group name.
class NamedContext : public TestOperationContext {
 public:
  // The names matter beyond identity: for this caller the adapter answers volume files with
  // attribute lifetime 0, and many tests below expect that 0. The cache test also files its entry
  // under "alice", the name resolved here.
  NamedContext() {
    set_resolved_user_name("alice");
    SetUserAndGroupNames("alice", "users");
  }
};

// A caller without user and group names: ids are named through the user database.
class UnnamedContext : public TestOperationContext {
 public:
  // Sets no user and group names, so a test that uses this caller needs a FakeUserDatabase for the
  // ids it wants named, as the POSIX ACL test does for uid 1000.
  UnnamedContext() { set_resolved_user_name("alice"); }
};

// Counts the lines of `messages` that begin with `prefix`.
int CountLines(const std::vector<std::string>& messages, const std::string& prefix) {
  int count = 0;
  for (const std::string& message : messages) {
    // rfind with start position 0 can match at index 0 only, so this tests for a prefix without
    // scanning the rest of the line. Lines begin with their level letter, so a prefix such as "E "
    // counts by level.
    if (message.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

// A multi-volume adapter over a test cluster with one volume "vol" whose metadata operations are
// the real ones; started in SetUp.
class LowlevelAdapterTest : public ::testing::Test {
 protected:
  // Leaves the adapter unmade, so that a test can still change options_ before it calls
  // StartAdapter. The caller is installed by address: context_ has to stay alive until Clear in
  // TearDown, which it does as a member of the fixture.
  void SetUp() override {
    TestClusterOptions cluster_options;
    VolumeRecord volume;
    volume.uuid = kUuid;
    volume.name = "vol";
    volume.tenant_id = "tenant";
    cluster_options.volumes = {volume};
    cluster_ = std::make_unique<TestCluster>(cluster_options);
    cluster_->Start();
    options_.uuid_ = "client-uuid-44";
    options_.http_bind_address_ = "127.0.0.1";
    options_.no_timesync_ = true;
    options_.no_statuspage_server_ = true;
    OperationContext::Set(&context_);
  }
  void TearDown() override {
    // The pointer is null when a test stopped and reset the adapter itself, or never made one. The
    // adapter has to go before the cluster, because the channel factory it was given reaches
    // through cluster_.
    if (adapter_ != nullptr) {
      adapter_->Stop();
      adapter_.reset();
    }
    OperationContext::Clear();
    cluster_.reset();
  }

  // An adapter over the cluster, not started.
  void MakeAdapter(bool multi_tenant = false) {
    // Takes the volume parts from volume_parts_ and replaces just the inode operations by the real
    // ones, so metadata calls travel to the cluster while the other parts stay those of the test.
    ClientParts parts;
    parts.volume_factories = volume_parts_.Factories();
    parts.volume_factories.make_inode_operations = VolumeInodeOperations::Factory();
    // The adapter gets the address of options_, not a copy made here, and tests that flip an
    // option after Start expect the running adapter to follow. The factory lambda holds `this`, so
    // neither the fixture nor its cluster may go before the adapter.
    adapter_ = std::make_unique<LowlevelAdapter>(
        &options_, dir::NFS_PROXY, multi_tenant, std::move(parts),
        [this] { return cluster_->CreateChannelFactory("lowlevel_adapter", RPCOptions()); });
  }
  void StartAdapter(bool multi_tenant = false) {
    // Making and starting are separate steps so that a test can expect Start itself to throw, as
    // the mount test with a missing path does.
    MakeAdapter(multi_tenant);
    adapter_->Start();
  }

  // Creates `name` in the volume's root at the service; its file id.
  int64_t CreateFile(const std::string& name) {
    // Goes through the client's inode operations and not through the adapter's create, because
    // that would also open the file, which fails with -EIO on this cluster. The adapter must be
    // started first. The test about global inodes of an open volume relies on this call to have
    // opened the volume.
    bool opened = false;
    std::string tenant;
    std::shared_ptr<InodeOperations> operations =
        adapter_->client()->GetInodeOperations(kUuid, false, true, 0, &tenant, &opened);
    pbrpc::CreateOrOpenRequest request;
    request.set_volume_uuid(kUuid);
    // Parent 1 is the volume's root directory. The file gets mode 0644, a value that later tests
    // compare with, for instance to show that a failed setattr left the mode alone.
    request.set_parent_id(1);
    request.set_file_name(name);
    request.set_flags(pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
    request.set_mode(0644);
    return operations->CreateOrOpen(request, context_.GenerateUserCredentials()).stat().file_id();
  }

  // Declared first, so it is constructed before and destroyed after the cluster and the adapter.
  // adapter_ is declared last and is therefore the first to be destroyed. Keep this order when
  // adding members that use buffers or the cluster.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  std::unique_ptr<TestCluster> cluster_;
  FuseOptions options_;
  VolumeParts volume_parts_;
  NamedContext context_;
  std::unique_ptr<LowlevelAdapter> adapter_;
};

TEST_F(LowlevelAdapterTest, StartIsCountedAndTheCounterNamesEveryKeyInOrder) {
  // Needed because this test compares absolute counts: starts made by earlier tests in the same
  // process would otherwise show up in the text. Other tests read the counter first and check the
  // difference.
  lowlevel_ops_total.Reset();
  StartAdapter();
  EXPECT_TRUE(adapter_->multi_volume());
  const MetricKeyValues values = lowlevel_ops_total.ToKeyValue();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].first, "/lowlevel/ops_total");
  const std::string& text = values[0].second;
  EXPECT_THAT(text, StartsWith("start=1 stop=0 statvfs=0 "));
  std::string expected;
  // Rebuilds the whole text from the name table, so a key that is missing, added or out of order
  // fails. Key 0 is the start operation, the one counted so far; each pair ends with a space, the
  // last one too.
  for (int key = 0; key < kPosixOperationKeys; ++key) {
    expected += std::string(kPosixOperationKeyNames[key]) + "=" + (key == 0 ? "1" : "0") + " ";
  }
  EXPECT_EQ(text, expected);
  EXPECT_EQ(lowlevel_ops_in_flight.Get(kOpStart), 0);
}

TEST_F(LowlevelAdapterTest, TheMultiVolumeRootIsAnsweredWithoutAService) {
  StartAdapter();
  // Read after Start, so that requests sent while starting do not count. An unchanged number after
  // both getattr calls shows that the root was answered without asking the registry.
  const size_t registry_calls = cluster_->registry_node().requests().size();
  for (const std::string volume : {"", "::MULTI-VOLUME::"}) {
    // The output values begin as something the answer must overwrite: timeout -1 has to become 10,
    // and may_have_acl has to turn from true to false.
    struct stat statbuf {};
    int timeout = -1;
    bool may_have_acl = true;
    ASSERT_EQ(adapter_->getattr(volume, 1, &statbuf, &timeout, &may_have_acl), 0) << volume;
    EXPECT_EQ(statbuf.st_mode, 040555u);
    EXPECT_EQ(statbuf.st_nlink, 1u);
    EXPECT_EQ(statbuf.st_ino, 1u);
    EXPECT_EQ(timeout, 10);
    EXPECT_EQ(statbuf.st_uid, adapter_->service_uid());
    EXPECT_EQ(statbuf.st_gid, adapter_->nobody_gid());
    // The device number is the checksum of the root's volume text, whose length is 16. It is the
    // same for both spellings of the root, the empty one included.
    EXPECT_EQ(statbuf.st_rdev, Crc32("::MULTI-VOLUME::", 16));
    EXPECT_FALSE(may_have_acl);
  }
  EXPECT_EQ(cluster_->registry_node().requests().size(), registry_calls);
}

// Lookup counts are kept under the pair of volume text and inode, with the text taken literally:
// "a", "b" and "" each have their own count for inode 5. Four increments therefore add three table
// entries, the two for "a" sharing one that counts 2.
TEST_F(LowlevelAdapterTest, LookupCountsPerVolumeTextAndInode) {
  StartAdapter();
  const int64_t table_size = lowlevel_lookup_count_table_size.Get();
  adapter_->increment_lookup_count("a", 5, 1);
  adapter_->increment_lookup_count("a", 5, 1);
  adapter_->increment_lookup_count("b", 5, 1);
  adapter_->increment_lookup_count("", 5, 4);
  EXPECT_EQ(lowlevel_lookup_count_table_size.Get(), table_size + 3);
  EXPECT_EQ(adapter_->decrement_lookup_count("a", 5, 1), 1u);
  EXPECT_EQ(adapter_->GetLookupCount("a", 5), 1);
  EXPECT_EQ(adapter_->GetLookupCount("b", 5), 1);
  EXPECT_EQ(adapter_->GetLookupCount("", 5), 4);
  // Each element is count, inode, volume text. "b" held 1 and is released by 2, so it clamps to 0;
  // "" goes from 4 to 0; inode 9 was never counted and is ignored. Two entries leave the table, so
  // of the three added only "a" with count 1 remains, hence the table size plus 1.
  EXPECT_EQ(adapter_->DecrementLookupCounts({{2, 5, "b"}, {4, 5, ""}, {1, 9, "never"}}), 0);
  EXPECT_EQ(adapter_->GetLookupCount("b", 5), 0);
  EXPECT_EQ(adapter_->GetLookupCount("", 5), 0);
  EXPECT_EQ(lowlevel_lookup_count_table_size.Get(), table_size + 1);
  // Releasing what was never counted changes nothing.
  EXPECT_EQ(adapter_->decrement_lookup_count("c", 77, 1), 0u);
  EXPECT_EQ(lowlevel_lookup_count_table_size.Get(), table_size + 1);
}

TEST_F(LowlevelAdapterTest, TooManyReleasesClampToZeroAndAreReported) {
  StartAdapter();
  adapter_->increment_lookup_count(kUuid, 7, 1);
  // Releasing 3 where 1 was counted is a mismatch of 2. The histogram has to gain one sample in
  // the bucket of 2, and its sum has to grow by 2, so both are read before the release.
  const int64_t samples =
      client_lowlevel_nlookup_mismatch.GetBucketCount(client_lowlevel_nlookup_mismatch.BucketOf(2));
  const int64_t sum = client_lowlevel_nlookup_mismatch.GetSum();
  // Has to exist before the release whose warning it captures. Counting first the short prefix and
  // then the full text shows that exactly one such warning was written and that it is the expected
  // one.
  LoggedMessages logged;
  EXPECT_EQ(adapter_->decrement_lookup_count(kUuid, 7, 3), 0u);
  EXPECT_EQ(adapter_->GetLookupCount(kUuid, 7), 0);
  EXPECT_EQ(
      client_lowlevel_nlookup_mismatch.GetBucketCount(client_lowlevel_nlookup_mismatch.BucketOf(2)),
      samples + 1);
  EXPECT_EQ(client_lowlevel_nlookup_mismatch.GetSum(), sum + 2);
  const std::vector<std::string> lines = logged.GetWithLevels();
  EXPECT_EQ(CountLines(lines, "W File/Directory "), 1);
  EXPECT_EQ(CountLines(lines, std::string("W File/Directory ") + kUuid +
                                  ":7 is assumed to have at least 3 lookups but we found 1 "
                                  "lookups. The new lookup count is now 0, continuing with "
                                  "normal operation"),
            1);
}

TEST_F(LowlevelAdapterTest, TheMultiVolumeRootIsNeverDecremented) {
  StartAdapter();
  adapter_->increment_lookup_count("", 1, 1);
  // The return value is the count that remains. For inode 1 of the empty volume text it stays 1,
  // even when 5 are released, and no release can bring the root's entry to zero.
  EXPECT_EQ(adapter_->decrement_lookup_count("", 1, 1), 1u);
  EXPECT_EQ(adapter_->decrement_lookup_count("", 1, 5), 1u);
  EXPECT_EQ(adapter_->GetLookupCount("", 1), 1);
}

TEST_F(LowlevelAdapterTest, GetattrOfAVolumeFile) {
  StartAdapter();
  const int64_t id = CreateFile("f");
  struct stat statbuf {};
  int timeout = -1;
  // Starts as false, so that the true checked below can come only from the call. The multi-volume
  // root answers false instead, as an earlier test shows.
  bool may_have_acl = false;
  const int64_t total = lowlevel_ops_total.Get(kOpGetattr);
  ASSERT_EQ(adapter_->getattr(kUuid, static_cast<uint64_t>(id), &statbuf, &timeout, &may_have_acl),
            0);
  EXPECT_EQ(statbuf.st_ino, static_cast<uint64_t>(id));
  EXPECT_EQ(statbuf.st_mode & S_IFMT, static_cast<unsigned>(S_IFREG));
  EXPECT_TRUE(may_have_acl);
  // A caller with names never gets attributes it may cache.
  EXPECT_EQ(timeout, 0);
  EXPECT_EQ(lowlevel_ops_total.Get(kOpGetattr), total + 1);
  EXPECT_EQ(lowlevel_ops_in_flight.Get(kOpGetattr), 0);
}

// Asks for the same absent inode twice. With no lookup count the answer is -ENOENT and the stale
// counter stays; with a count of 1 the host still refers to the inode, so the answer becomes
// -ESTALE and a revalidation is tried. Each call runs the body once, which gives two getattr
// operations in total.
TEST_F(LowlevelAdapterTest, AMissingFileIsEnoentUnlessTheHostStillReferencesIt) {
  StartAdapter();
  struct stat statbuf {};
  int timeout = -1;
  const int64_t stale = lowlevel_stale_filehandle_ops.Get();
  const int64_t failures = lowlevel_inode_revalidation_failure.Get();
  const int64_t total = lowlevel_ops_total.Get(kOpGetattr);
  EXPECT_EQ(adapter_->getattr(kUuid, 999999, &statbuf, &timeout, nullptr), -ENOENT);
  EXPECT_EQ(lowlevel_stale_filehandle_ops.Get(), stale);
  EXPECT_EQ(lowlevel_ops_total.Get(kOpGetattr), total + 1);

  adapter_->increment_lookup_count(kUuid, 999999, 1);
  EXPECT_EQ(adapter_->getattr(kUuid, 999999, &statbuf, &timeout, nullptr), -ESTALE);
  EXPECT_EQ(lowlevel_stale_filehandle_ops.Get(), stale + 1);
  // Revalidation found no replacement: the body ran once.
  EXPECT_EQ(lowlevel_inode_revalidation_failure.Get(), failures + 1);
  EXPECT_EQ(lowlevel_ops_total.Get(kOpGetattr), total + 2);
  EXPECT_EQ(lowlevel_ops_in_flight.Get(kOpGetattr), 0);
}

// Pins how RunOperation turns what its body throws into a return value, so that no exception
// leaves the adapter. POSIX errors pass their errno through and do not count as application
// errors; the other cases count as one, including ACCESS_DENIED and ENTITY_NOT_FOUND, which still
// get an errno of their own. What has no mapping of its own becomes -EIO.
TEST_F(LowlevelAdapterTest, ExceptionsBecomeNegativeErrnoValues) {
  StartAdapter();
  // Derives from boost::exception but not from std::exception, so a handler for standard
  // exceptions cannot catch it. The thrown int further below is caught by neither of them and
  // needs the handler for unknown types.
  struct BoostFault : boost::exception {};
  struct Case {
    std::function<void()> thrower;
    int expected;
    bool application_error;
    std::string logged;  // the prefix of the one line written, or empty for none
  };
  const std::vector<Case> cases = {
      {[] { throw PosixErrorException("denied", EACCES); }, -EACCES, false, ""},
      {[] { throw PosixErrorException("gone", ENOENT); }, -ENOENT, false, ""},
      {[] { throw ErrorResponseException("busy", pbrpc::RETRY); }, -EAGAIN, true,
       "E A retryable ErrorResponseException occurred: busy. Passing resource"},
      {[] { throw ErrorResponseException("no", pbrpc::ACCESS_DENIED); }, -EACCES, true, ""},
      {[] { throw ErrorResponseException("nf", pbrpc::ENTITY_NOT_FOUND); }, -ENOENT, true,
       "I Returning an ENTITY_NOT_FOUND as ENOENT: nf. "},
      {[] { throw ErrorResponseException("odd", pbrpc::INVALID_PROC_ID); }, -EIO, true,
       "E An ErrorResponseException occurred: odd. Passing IO error (EIO) to application"},
      {[] { throw NorvaneException("broken"); }, -EIO, true,
       "E An exception occurred: broken. Passing IO error (EIO) to application"},
      {[] { throw std::runtime_error("foreign"); }, -EIO, true, "E An unexpected exception"},
      {[] { throw std::bad_alloc(); }, -EIO, true, "E An unexpected exception"},
      {[] { throw BoostFault(); }, -EIO, true, "E A boost language exception occurred: "},
      {[] { throw 5; }, -EIO, true, "E An exception of unknown type occurred."},
  };
  for (const Case& c : cases) {
    LoggedMessages logged;
    const int64_t errors = client_application_errors.Get();
    const int64_t total = lowlevel_ops_total.Get(kOpAccess);
    // The body's `return 0` is reached only if the thrower does not throw, so a swallowed
    // exception would show as 0. After each case the operation must be counted once and the
    // in-flight count must be back at 0, even though the body was left by an exception.
    const int result = adapter_->RunOperation(kOpAccess, kUuid, 3, false, [&](uint64_t) -> int {
      c.thrower();
      return 0;
    });
    EXPECT_EQ(result, c.expected) << c.logged;
    EXPECT_EQ(client_application_errors.Get(), errors + (c.application_error ? 1 : 0));
    EXPECT_EQ(lowlevel_ops_total.Get(kOpAccess), total + 1);
    EXPECT_EQ(lowlevel_ops_in_flight.Get(kOpAccess), 0);
    const std::vector<std::string> lines = logged.GetWithLevels();
    if (c.logged.empty()) {
      EXPECT_EQ(lines.size(), 0u) << c.expected;
    } else {
      // The size is asserted before lines[0] is read: with no line captured, that access would be
      // out of bounds.
      ASSERT_EQ(lines.size(), 1u) << c.logged;
      EXPECT_THAT(lines[0], StartsWith(c.logged));
    }
  }
}

TEST_F(LowlevelAdapterTest, TheMultiVolumeRootRefusesOperationsThatAreNotAllowedThere) {
  StartAdapter();
  // The lambda returns 0, so the -EPERM can come only from GetVolumeByInode refusing the root and
  // leaving the body early. The two `false` arguments do not change the refusal checked here.
  const int result = adapter_->RunOperation(kOpMkdir, "", 1, true, [&](uint64_t ino) {
    EffectiveVolumeAccess access;
    adapter_->GetVolumeByInode("", ino, false, false, &access);
    return 0;
  });
  EXPECT_EQ(result, -EPERM);
}

TEST_F(LowlevelAdapterTest, AnIncompleteStatFailsTheOperationWithEio) {
  StartAdapter();
  // The stat carries a file id and nothing else. FillStatForInode must not hand out half-filled
  // attributes, so it ends the body before `return 0`, and the operation answers -EIO.
  const int result = adapter_->RunOperation(kOpGetattr, kUuid, 3, true, [&](uint64_t) {
    pbrpc::Stat stat;
    stat.set_file_id(3);
    struct stat out {};
    adapter_->FillStatForInode(EffectiveVolumeAccess(), stat, 3, &out, nullptr);
    return 0;
  });
  EXPECT_EQ(result, -EIO);
}

TEST_F(LowlevelAdapterTest, ARetrySucceedsOnceAndIsCounted) {
  StartAdapter();
  const int64_t revalidations = lowlevel_inode_revalidation.Get();
  // Collects the inode of each run of the body. One single element shows that the body was not
  // repeated when no replacement was found, and the unchanged counter shows that such an attempt
  // does not count as a successful revalidation.
  std::vector<uint64_t> seen;
  // A revalidation that finds nothing: the stale answer stands and the body ran once.
  EXPECT_EQ(adapter_->RetryOnStaleId(kUuid, 999998,
                                     [&](uint64_t ino) {
                                       seen.push_back(ino);
                                       return -ESTALE;
                                     }),
            -ESTALE);
  EXPECT_EQ(seen, std::vector<uint64_t>{999998});
  EXPECT_EQ(lowlevel_inode_revalidation.Get(), revalidations);
  // Any other answer is returned at once.
  EXPECT_EQ(adapter_->RetryOnStaleId(kUuid, 4, [](uint64_t) { return -EACCES; }), -EACCES);
}

// Builds the state after a file was replaced elsewhere: the host holds id 999, while the name
// "moved" leads to a new file. Getattr on 999 first fails as stale, then the cached link (parent
// 1, "moved") is looked up again, gives the new id, and the body runs a second time with it.
TEST_F(LowlevelAdapterTest, AReplacedFileIsFoundAgainThroughItsKnownLink) {
  StartAdapter();
  constexpr int64_t kStaleId = 999;
  const int64_t id = CreateFile("moved");
  bool opened = false;
  std::string tenant;
  auto operations = std::static_pointer_cast<VolumeInodeOperations>(
      adapter_->client()->GetInodeOperations(kUuid, false, true, 0, &tenant, &opened));
  // The cache knows the stale id under the name that now leads to the new file.
  pbrpc::Stat stale;
  int32_t attribute_lifetime = 0;
  int32_t entry_lifetime = 0;
  // Fetches real attributes of the new file; then just the file id is overwritten with 999. The
  // cache so receives a complete entry that differs from the new file in its id alone.
  operations->Lookup(0, file_id_t(1), "moved", &stale, &attribute_lifetime, &entry_lifetime);
  stale.set_file_id(kStaleId);
  // Ties the stale id to parent 1 and the name "moved". This link is what the revalidation
  // follows; without it the getattr below would end in -ESTALE.
  operations->metadata_cache()->CacheLookupResponseWithPath("alice", "", 0, file_id_t(kStaleId),
                                                            file_id_t(1), "moved", stale, false, 0,
                                                            false, true, true);
  // Its attributes are no longer cached: the next getattr asks the service.
  operations->metadata_cache()->InvalidateEntry(0, file_id_t(kStaleId));
  // These collect what the host is told to forget: the stale inode and the directory entry that
  // led to it. The callbacks capture them by reference, and they are set before the getattr that
  // triggers both.
  std::vector<uint64_t> invalidated_inodes;
  std::vector<std::pair<uint64_t, std::string>> invalidated_entries;
  adapter_->SetInvalidateInodeCallback([&](uint64_t ino) { invalidated_inodes.push_back(ino); });
  adapter_->SetInvalidateEntryCallback([&](uint64_t parent, const std::string& name) {
    invalidated_entries.emplace_back(parent, name);
  });
  // The count makes the id one the host still refers to. Without it, a missing file is a plain
  // -ENOENT and no revalidation starts.
  adapter_->increment_lookup_count(kUuid, kStaleId, 1);
  const int64_t revalidations = lowlevel_inode_revalidation.Get();
  const int64_t total = lowlevel_ops_total.Get(kOpGetattr);

  struct stat statbuf {};
  int timeout = -1;
  ASSERT_EQ(adapter_->getattr(kUuid, kStaleId, &statbuf, &timeout, nullptr), 0);
  EXPECT_EQ(statbuf.st_ino, static_cast<uint64_t>(id));
  EXPECT_EQ(lowlevel_inode_revalidation.Get(), revalidations + 1);
  // Both runs of the body are counted.
  EXPECT_EQ(lowlevel_ops_total.Get(kOpGetattr), total + 2);
  EXPECT_EQ(invalidated_inodes, std::vector<uint64_t>{kStaleId});
  ASSERT_EQ(invalidated_entries.size(), 1u);
  EXPECT_EQ(invalidated_entries[0], std::make_pair(uint64_t{1}, std::string("moved")));
}

TEST_F(LowlevelAdapterTest, GlobalInodesOfAVolumeThatIsNotOpenAreWritableDirectories) {
  StartAdapter();
  MultiVolumeAddressTranslator* translator = adapter_->client()->address_translator();
  // Gives the translator the UUID behind the name "vol" without opening the volume. That makes
  // this a known but closed volume, which is the case under test.
  translator->UpdateVolumeMapping("vol", kUuid, 0);
  const uint64_t global = translator->GetGlobalAddress("vol", 0, file_id_t(5)).get();
  struct stat statbuf {};
  int timeout = -1;
  bool may_have_acl = true;
  ASSERT_EQ(adapter_->getattr("", global, &statbuf, &timeout, &may_have_acl), 0);
  EXPECT_EQ(statbuf.st_mode, 040777u);
  EXPECT_EQ(statbuf.st_ino, global);
  EXPECT_FALSE(may_have_acl);
  EXPECT_EQ(adapter_->client()->open_volume_count(), 0u);
}

TEST_F(LowlevelAdapterTest, AGlobalInodeOfAnOpenVolumeGivesTheFileAndEntriesStayInItsPartition) {
  StartAdapter();
  const int64_t id = CreateFile("g");
  MultiVolumeAddressTranslator* translator = adapter_->client()->address_translator();
  translator->UpdateVolumeMapping("vol", kUuid, 0);
  // Puts the file's local id into the partition of "vol". The attributes must come back under this
  // global number and not under the local id, since the global one is what the caller knows.
  const uint64_t global = translator->GetGlobalAddress("vol", 0, file_id_t(id)).get();
  struct stat statbuf {};
  int timeout = -1;
  bool may_have_acl = false;
  ASSERT_EQ(adapter_->getattr("", global, &statbuf, &timeout, &may_have_acl), 0);
  EXPECT_EQ(statbuf.st_ino, global);
  EXPECT_EQ(statbuf.st_mode & S_IFMT, static_cast<unsigned>(S_IFREG));
  EXPECT_TRUE(may_have_acl);

  // An entry found in the directory of `global` gets an inode in the same partition.
  pbrpc::Stat entry;
  entry.set_file_id(77);
  entry.mutable_posix_attrs()->set_mode(0100644);
  struct stat out {};
  timeout = 5;
  // The entry carries the local id 77, and the parent's global inode decides the partition it is
  // placed in. With the volume's UUID instead of the empty text, as in the last call of this test,
  // the number stays 77. A null timeout pointer is accepted there.
  adapter_->FillEntryStat(EffectiveVolumeAccess(), entry, "", global, &out, &timeout);
  EXPECT_EQ(out.st_ino, translator->GetGlobalAddress("vol", 0, file_id_t(77)).get());
  EXPECT_TRUE(translator->IsSameNamespace(global_ino_t(out.st_ino), global_ino_t(global)));
  EXPECT_EQ(timeout, 0);  // the caller has names
  adapter_->FillEntryStat(EffectiveVolumeAccess(), entry, kUuid, 1, &out, nullptr);
  EXPECT_EQ(out.st_ino, 77u);
}

TEST_F(LowlevelAdapterTest, AVolumeNameWithAnAccessContextIsAPartitionOfItsOwn) {
  options_.enable_access_contexts_ = true;
  StartAdapter();
  MultiVolumeAddressTranslator* translator = adapter_->client()->address_translator();
  struct stat statbuf {};
  int attribute_lifetime = -1;
  int entry_lifetime = -1;
  std::string volume_out;
  ASSERT_EQ(adapter_->lookup("", 1, "ctx@vol", &statbuf, &volume_out, &attribute_lifetime,
                             &entry_lifetime),
            0);
  // The translator is asked with the full text "ctx@vol", so the qualifier is part of what selects
  // the partition. The volume text handed out still names the multi-volume root, because the
  // caller used global numbering.
  EXPECT_EQ(statbuf.st_ino, translator->GetGlobalAddress("ctx@vol", 0, kRootDirectoryId).get());
  EXPECT_EQ(volume_out, kMultiVolumeUuid);
  // The plain name is a partition apart from the qualified one.
  ASSERT_EQ(adapter_->lookup("", 1, "vol", &statbuf, nullptr, &attribute_lifetime,
                             &entry_lifetime),
            0);
  EXPECT_FALSE(translator->IsSameNamespace(
      global_ino_t(statbuf.st_ino), translator->GetGlobalAddress("ctx@vol", 0, kRootDirectoryId)));
  // A name with two qualifiers is refused, not fatal.
  EXPECT_LT(adapter_->lookup("", 1, "a@b@vol", &statbuf, nullptr, &attribute_lifetime,
                             &entry_lifetime),
            0);
}

TEST_F(LowlevelAdapterTest, ASingleVolumeAdapterOpensItsVolumeForGlobalInodes) {
  options_.volume_ = kUuid;
  StartAdapter();
  // A configured volume is what makes the adapter single-volume. Global inodes still work there
  // and keep their global number in the answer.
  EXPECT_FALSE(adapter_->multi_volume());
  const int64_t id = CreateFile("s");
  MultiVolumeAddressTranslator* translator = adapter_->client()->address_translator();
  translator->UpdateVolumeMapping("vol", kUuid, 0);
  const uint64_t global = translator->GetGlobalAddress("vol", 0, file_id_t(id)).get();
  struct stat statbuf {};
  int timeout = -1;
  ASSERT_EQ(adapter_->getattr("", global, &statbuf, &timeout, nullptr), 0);
  EXPECT_EQ(statbuf.st_ino, global);
  EXPECT_EQ(statbuf.st_mode & S_IFMT, static_cast<unsigned>(S_IFREG));
}

// Stops the adapter inside the test, because the stop itself is to be counted. Resetting the
// pointer afterwards keeps TearDown from stopping it a second time.
TEST_F(LowlevelAdapterTest, TheVolumeTenantOfTheRootIsEmptyAndStopIsCounted) {
  StartAdapter();
  EXPECT_EQ(adapter_->GetVolumeTenant("::MULTI-VOLUME::"), "");
  EXPECT_EQ(adapter_->GetClientUuid(), "client-uuid-44");
  EXPECT_EQ(adapter_->GetEffectiveTenant(), "");
  const int64_t stops = lowlevel_ops_total.Get(kOpStop);
  adapter_->Stop();
  adapter_.reset();
  EXPECT_EQ(lowlevel_ops_total.Get(kOpStop), stops + 1);
  EXPECT_EQ(lowlevel_ops_in_flight.Get(kOpStop), 0);
}

}  // namespace
}  // namespace norvane::testing

namespace norvane::testing {
namespace {

// The adapter over the test cluster's volume, addressed by its UUID (volume-local numbering).
class LowlevelAdapterNamespaceTest : public LowlevelAdapterTest {
 protected:
  // Looks `name` up in the volume's root and drops the two lifetimes, for tests that care about
  // the attributes or the errno alone.
  int Lookup(const std::string& name, struct stat* out, std::string* volume_out = nullptr) {
    int attribute_lifetime = -1;
    int entry_lifetime = -1;
    return adapter_->lookup(kUuid, 1, name.c_str(), out, volume_out, &attribute_lifetime,
                            &entry_lifetime);
  }
  // The total number of requests the volume's metadata node has received. Tests read it before and
  // after a group of refused calls; an equal value shows that the refusal was decided before
  // anything was sent.
  size_t MetadataRequests() { return cluster_->metadata_node(kUuid).requests().size(); }
  // Makes directory `name` under the root with `count` subdirectories named `format` % i; `out`
  // receives its attributes and `expected` the names a full listing gives, "." and ".." first.
  void MakeDirectoryOf(const std::string& name, int count, const char* format, struct stat* out,
                       std::vector<std::string>* expected) {
    // The ASSERT macros leave only this function, not the test that called it, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE. The formats in use pad with zeros, as in "e%02d", so the
    // order of creation is also the sorted order that `expected` is compared in. An entry name has
    // to fit 15 characters.
    int attribute_lifetime = -1;
    int entry_lifetime = -1;
    ASSERT_EQ(adapter_->mkdir(kUuid, 1, name.c_str(), 0755, out, &attribute_lifetime,
                              &entry_lifetime),
              0);
    *expected = {".", ".."};
    for (int i = 0; i < count; ++i) {
      char entry[16];
      std::snprintf(entry, sizeof(entry), format, i);
      struct stat made {};
      ASSERT_EQ(adapter_->mkdir(kUuid, out->st_ino, entry, 0755, &made, &attribute_lifetime,
                                &entry_lifetime),
                0);
      expected->push_back(entry);
    }
  }
  // Lists directory `ino` as the NFS bridge does: a listing per call of `per_call` entries,
  // resumed by offset (opened as resumed after the first call when `mark_resumed`), each entry
  // at the offset that follows the last; stops at the end or after `limit` names. `listings`
  // receives the number of listings opened; `check_entry` sees each entry's attributes.
  void ListPerCall(uint64_t ino, int per_call, bool mark_resumed, size_t limit,
                   const std::function<void(const char*, const struct stat&)>& check_entry,
                   std::vector<std::string>* listed, int* listings) {
    bool eof = false;
    *listings = 0;
    // The bound ends the loop if the end is never reported. It lets `listed` grow past `limit`, so
    // a listing with surplus entries fails the caller's comparison and is not cut off at the
    // expected length.
    while (!eof && listed->size() <= limit) {
      const int64_t offset = static_cast<int64_t>(listed->size());
      CachedDirectoryEntries* handle = nullptr;
      ASSERT_EQ(adapter_->opendir(kUuid, ino, &handle, mark_resumed && offset != 0), 0);
      ++*listings;
      int room = per_call;
      ASSERT_EQ(adapter_->readdir(kUuid, ino, offset, handle,
                                  [&](const char* name, const char*, struct stat* attributes,
                                      const pbrpc::AccessControlList*, int64_t,
                                      int64_t entry_offset, int64_t, int64_t) {
                                    // Refusing an entry ends this call without consuming it. With
                                    // 5 a call, entries 0 to 4 are taken and the entry at offset 5
                                    // is refused; `listed` then has 5 elements, so the next
                                    // listing starts at offset 5 and gets that entry again.
                                    if (room == 0) return false;
                                    --room;
                                    EXPECT_EQ(entry_offset, static_cast<int64_t>(listed->size()));
                                    check_entry(name, *attributes);
                                    listed->push_back(name);
                                    return true;
                                  },
                                  &eof),
                0);
      ASSERT_EQ(adapter_->releasedir(&handle), 0);
    }
  }
};

// Walks one directory through its life, so the steps depend on one another: "d" is made and
// filled, renamed to "e", given a hard link "g" to the file "f", and can be removed only once "s",
// "p" and "g" are gone.
TEST_F(LowlevelAdapterNamespaceTest, EntriesAreMadeFoundRenamedLinkedAndRemoved) {
  StartAdapter();
  struct stat dir {};
  int attribute_lifetime = -1;
  int entry_lifetime = -1;
  const int64_t mkdirs = lowlevel_ops_total.Get(kOpMkdir);
  ASSERT_EQ(adapter_->mkdir(kUuid, 1, "d", 0755, &dir, &attribute_lifetime, &entry_lifetime), 0);
  EXPECT_EQ(dir.st_mode & S_IFMT, static_cast<unsigned>(S_IFDIR));
  EXPECT_EQ(attribute_lifetime, 0);  // the caller has names
  EXPECT_EQ(lowlevel_ops_total.Get(kOpMkdir), mkdirs + 1);

  struct stat found {};
  std::string volume_out;
  ASSERT_EQ(Lookup("d", &found, &volume_out), 0);
  EXPECT_EQ(found.st_ino, dir.st_ino);
  EXPECT_EQ(volume_out, kUuid);
  // Files of a volume report the checksum of the volume's UUID as device number, which tells the
  // volumes of one mount apart.
  EXPECT_EQ(found.st_rdev, Crc32(kUuid, 36));

  struct stat link_stat {};
  ASSERT_EQ(adapter_->symlink("target/path", kUuid, dir.st_ino, "s", &link_stat,
                              &attribute_lifetime, &entry_lifetime),
            0);
  // readlink hands out a buffer that the caller owns and returns with free, not with delete.
  char* target = nullptr;
  ASSERT_EQ(adapter_->readlink(kUuid, link_stat.st_ino, &target), 0);
  ASSERT_NE(target, nullptr);
  EXPECT_STREQ(target, "target/path");
  free(target);

  struct stat fifo {};
  ASSERT_EQ(adapter_->mknod(kUuid, dir.st_ino, "p", S_IFIFO | 0644, 0, &fifo,
                            &attribute_lifetime, &entry_lifetime),
            0);
  EXPECT_EQ(fifo.st_mode & S_IFMT, static_cast<unsigned>(S_IFIFO));

  ASSERT_EQ(adapter_->rename(kUuid, 1, "d", 1, "e"), 0);
  EXPECT_EQ(Lookup("d", &found), -ENOENT);
  ASSERT_EQ(Lookup("e", &found), 0);
  // The inode must survive the rename: the host keeps using the number it learned under the old
  // name.
  EXPECT_EQ(found.st_ino, dir.st_ino);

  const int64_t file = CreateFile("f");
  struct stat linked {};
  ASSERT_EQ(adapter_->link(kUuid, static_cast<uint64_t>(file), dir.st_ino, "g", &linked,
                           &attribute_lifetime, &entry_lifetime),
            0);
  EXPECT_EQ(linked.st_ino, static_cast<uint64_t>(file));
  EXPECT_EQ(linked.st_nlink, 2u);

  EXPECT_EQ(adapter_->unlink(kUuid, 1, "f"), 0);
  EXPECT_EQ(Lookup("f", &found), -ENOENT);
  EXPECT_EQ(adapter_->unlink(kUuid, 1, "f"), -ENOENT);
  // "e" still holds the symbolic link, the fifo and the hard link. Removing "f" before did not
  // touch "g", the second name of the same file.
  EXPECT_EQ(adapter_->rmdir(kUuid, 1, "e"), -ENOTEMPTY);
  for (const char* name : {"s", "p", "g"}) {
    EXPECT_EQ(adapter_->unlink(kUuid, dir.st_ino, name), 0) << name;
  }
  EXPECT_EQ(adapter_->rmdir(kUuid, 1, "e"), 0);
  EXPECT_EQ(Lookup("e", &found), -ENOENT);
  for (PosixOperationKey key : {kOpLookup, kOpMkdir, kOpSymlink, kOpReadlink, kOpMknod,
                                kOpRename, kOpLink, kOpUnlink, kOpRmdir}) {
    EXPECT_EQ(lowlevel_ops_in_flight.Get(key), 0) << key;
  }
}

TEST_F(LowlevelAdapterNamespaceTest, AMissingNameIsEnoentEvenUnderAReferencedParent) {
  StartAdapter();
  // Counts a reference to the root, so the adapter treats it as known to the host. The -ENOENT
  // concerns the name and not the parent; it must not be taken for a stale parent and turned into
  // -ESTALE.
  adapter_->increment_lookup_count(kUuid, 1, 1);
  struct stat found {};
  EXPECT_EQ(Lookup("nothing", &found), -ENOENT);
}

TEST_F(LowlevelAdapterNamespaceTest, SetattrChangesTheModeAndAnswersTheNewAttributes) {
  StartAdapter();
  const int64_t file = CreateFile("f");
  struct stat attr {};
  attr.st_mode = 0600;
  int attribute_lifetime = -1;
  // The 1 selects the mode as the one attribute to set. `attr` is input and output: it goes in
  // with 0600 and comes back with the file type added and the inode filled, so the checks below
  // read the answer and not the request.
  ASSERT_EQ(adapter_->setattr(kUuid, static_cast<uint64_t>(file), &attr, 1, false, nullptr,
                              &attribute_lifetime),
            0);
  EXPECT_EQ(attr.st_mode, static_cast<unsigned>(S_IFREG | 0600));
  EXPECT_EQ(attr.st_ino, static_cast<uint64_t>(file));
  EXPECT_EQ(attribute_lifetime, 0);
  struct stat again {};
  int timeout = -1;
  ASSERT_EQ(adapter_->getattr(kUuid, static_cast<uint64_t>(file), &again, &timeout, nullptr), 0);
  EXPECT_EQ(again.st_mode & 07777, 0600u);
  EXPECT_EQ(adapter_->access(kUuid, static_cast<uint64_t>(file), 0), 0);
  EXPECT_EQ(adapter_->access("", 1, 4), 0);  // the multi-volume root
}

// The test cluster's files have no file layer behind them: opening one fails, and the
// operations that open report that failure and change nothing else.
TEST_F(LowlevelAdapterNamespaceTest, AFailedTruncationEndsSetattrBeforeOtherAttributes) {
  StartAdapter();
  const uint64_t file = static_cast<uint64_t>(CreateFile("f"));
  struct stat attr {};
  attr.st_size = 0;
  attr.st_mode = 0600;
  int attribute_lifetime = -1;
  const int64_t truncates = lowlevel_ops_total.Get(kOpTruncate);
  // 8 selects the size and 1 the mode. The size is handled first by a truncation, which is counted
  // under its own key and fails here. The whole call then ends, and the mode read back below is
  // still 0644, not 0600.
  EXPECT_EQ(adapter_->setattr(kUuid, file, &attr, 8 | 1, false, nullptr, &attribute_lifetime),
            -EIO);
  EXPECT_EQ(lowlevel_ops_total.Get(kOpTruncate), truncates + 1);
  struct stat now {};
  int timeout = -1;
  ASSERT_EQ(adapter_->getattr(kUuid, file, &now, &timeout, nullptr), 0);
  EXPECT_EQ(now.st_mode & 07777, 0644u);

  FileHandle* handle = nullptr;
  struct stat out {};
  int entry_lifetime = -1;
  // A failed create leaves the caller's handle null, so there is nothing to release, and the
  // in-flight count returns to 0.
  EXPECT_EQ(adapter_->create(kUuid, 1, "c", 0644, O_CREAT | O_RDWR, &handle, &out,
                             &attribute_lifetime, &entry_lifetime, nullptr),
            -EIO);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(lowlevel_ops_in_flight.Get(kOpCreate), 0);

  int invalidated = 0;
  adapter_->SetInvalidateInodeCallback([&](uint64_t) { ++invalidated; });
  EXPECT_EQ(adapter_->open(kUuid, file, O_RDWR, &handle, &out, &attribute_lifetime, nullptr, {},
                           nullptr, true, false, false),
            -EIO);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(invalidated, 0);  // the hook hears only of files that were opened
  // The multi-volume root refuses to be opened as a file even for reading. This is -EPERM, decided
  // for the root, and not the -EIO of a failed open.
  EXPECT_EQ(adapter_->open("", 1, O_RDONLY, &handle, &out, &attribute_lifetime, nullptr, {},
                           nullptr, true, false, false),
            -EPERM);
}

TEST_F(LowlevelAdapterNamespaceTest, GlobalNumberingRefusesCrossingPartitionsAndTheRoot) {
  StartAdapter();
  const int64_t file = CreateFile("f");
  MultiVolumeAddressTranslator* translator = adapter_->client()->address_translator();
  translator->UpdateVolumeMapping("vol", kUuid, 0);
  translator->UpdateVolumeMapping("other", "ffffffff-0b0a-0908-0706-050403020100", 0);
  const uint64_t root = translator->GetGlobalAddress("vol", 0, file_id_t(1)).get();
  const uint64_t global_file = translator->GetGlobalAddress("vol", 0, file_id_t(file)).get();
  const uint64_t other_root = translator->GetGlobalAddress("other", 0, file_id_t(1)).get();
  // Read before the calls that cross partitions. A rename or link from one volume to another must
  // be answered with -EXDEV locally; the equal request count and the lifetime still at 7 show that
  // nothing was sent and no output was touched.
  const size_t requests = MetadataRequests();
  struct stat out {};
  int attribute_lifetime = 7;
  int entry_lifetime = 7;
  EXPECT_EQ(adapter_->rename("", root, "f", other_root, "g"), -EXDEV);
  EXPECT_EQ(adapter_->link("", global_file, other_root, "g", &out, &attribute_lifetime,
                           &entry_lifetime),
            -EXDEV);
  EXPECT_EQ(attribute_lifetime, 7);
  EXPECT_EQ(MetadataRequests(), requests);

  // The multi-volume root accepts none of the four.
  EXPECT_EQ(adapter_->unlink("", 1, "vol"), -EPERM);
  EXPECT_EQ(adapter_->rmdir("", 1, "vol"), -EPERM);
  EXPECT_EQ(adapter_->rename("", 1, "vol", 1, "x"), -EPERM);
  EXPECT_EQ(adapter_->link("", 1, 1, "x", &out, &attribute_lifetime, &entry_lifetime), -EPERM);

  // Within one partition the new parent is the local id, and the link stays in the partition.
  options_.default_permissions_ = false;
  ASSERT_EQ(adapter_->rename("", root, "f", root, "h"), 0);
  ASSERT_EQ(adapter_->link("", global_file, root, "k", &out, &attribute_lifetime,
                           &entry_lifetime),
            0);
  // The link "k" and the renamed "h" are names of one file, so both must show the global inode the
  // file had before. A local id here would leave the partition.
  EXPECT_EQ(out.st_ino, global_file);
  EXPECT_EQ(entry_lifetime, 0);
  struct stat found {};
  int timeout = -1;
  EXPECT_EQ(adapter_->lookup("", root, "h", &found, nullptr, &timeout, &entry_lifetime), 0);
  EXPECT_EQ(found.st_ino, global_file);
}

TEST_F(LowlevelAdapterNamespaceTest, TheMultiVolumeRootMakesNoDirectoriesAndNamesVolumes) {
  StartAdapter();
  struct stat out {};
  int attribute_lifetime = -1;
  int entry_lifetime = -1;
  std::string volume_out;
  // A volume found in the root under global numbering: a closed volume stays closed.
  ASSERT_EQ(adapter_->lookup("", 1, "vol", &out, &volume_out, &attribute_lifetime,
                             &entry_lifetime),
            0);
  EXPECT_EQ(volume_out, "::MULTI-VOLUME::");
  EXPECT_EQ(out.st_mode, 040777u);
  EXPECT_EQ(attribute_lifetime, 1);
  EXPECT_EQ(entry_lifetime, 10);
  EXPECT_EQ(out.st_uid, adapter_->service_uid());
  EXPECT_EQ(out.st_ino, adapter_->client()
                            ->address_translator()
                            ->GetGlobalAddress("vol", 0, file_id_t(1))
                            .get());
  EXPECT_EQ(adapter_->client()->open_volume_count(), 0u);

  // A name that is a volume is answered as existing, an unknown one as not permitted. Neither
  // creates anything in the root.
  EXPECT_EQ(adapter_->mkdir("", 1, "vol", 0755, &out, &attribute_lifetime, &entry_lifetime),
            -EEXIST);
  EXPECT_EQ(adapter_->mkdir("", 1, "unknown", 0755, &out, &attribute_lifetime, &entry_lifetime),
            -EPERM);
  FileHandle* handle = nullptr;
  EXPECT_EQ(adapter_->create("", 1, "x", 0644, 0, &handle, &out, &attribute_lifetime,
                             &entry_lifetime, nullptr),
            -EPERM);
  char* target = nullptr;
  EXPECT_EQ(adapter_->readlink("", 1, &target), -EPERM);

  // A volume named under "::MULTI-VOLUME::" is answered with its UUID.
  ASSERT_EQ(adapter_->lookup("::MULTI-VOLUME::", 1, "vol", &out, &volume_out,
                             &attribute_lifetime, &entry_lifetime),
            0);
  EXPECT_EQ(volume_out, kUuid);
  // Asked through the text "::MULTI-VOLUME::", the lookup switches to the volume's own numbering:
  // its root is inode 1 together with the volume's UUID. The same name asked through "" gave a
  // global inode instead.
  EXPECT_EQ(out.st_ino, 1u);
  EXPECT_EQ(out.st_rdev, Crc32(kUuid, 36));

}

// Covers the two ways to read and write file flags. In the first pair the flag kept is 0x10, in
// the second the same flag appears as 0x8. The last two arguments are the sizes of the input and
// output buffers, and a size that does not fit the command is refused before the buffer is used.
TEST_F(LowlevelAdapterNamespaceTest, IoctlReadsAndWritesTheImmutableFlagOnly) {
  StartAdapter();
  const uint64_t file = static_cast<uint64_t>(CreateFile("f"));
  constexpr unsigned int kGetFlags = 0x80086601;
  constexpr unsigned int kSetFlags = 0x40086602;
  constexpr unsigned int kFsGetXattr = 0x801C581F;
  constexpr unsigned int kFsSetXattr = 0x401C5820;
  uint32_t word = 0xFFFFFFFF;
  EXPECT_EQ(adapter_->ioctl(kUuid, file, kGetFlags, 0, nullptr, &word, 0, 4), 0);
  EXPECT_EQ(word, 0u);
  // The sum is 0x31, yet reading back gives 0x10: the other two bits are accepted and dropped, not
  // refused.
  const uint32_t set = 0x10 | 0x20 | 0x1;
  ASSERT_EQ(adapter_->ioctl(kUuid, file, kSetFlags, 0, &set, nullptr, 4, 0), 0);
  uint32_t eight[2] = {0xFFFFFFFF, 0xFFFFFFFF};
  // An 8-byte output is accepted as well as a 4-byte one. The flag goes into the first word and
  // the second is cleared, so it must not keep the 0xFFFFFFFF it started with.
  EXPECT_EQ(adapter_->ioctl(kUuid, file, kGetFlags, 0, nullptr, eight, 0, 8), 0);
  EXPECT_EQ(eight[0], 0x10u);
  EXPECT_EQ(eight[1], 0u);

  uint32_t fsxattr[8];
  // Fills all 32 bytes with a pattern, so that each byte written is noticed. The call with size 32
  // must leave it whole; the one with size 28 overwrites seven words and leaves the eighth.
  memset(fsxattr, 0xAB, sizeof(fsxattr));
  EXPECT_EQ(adapter_->ioctl(kUuid, file, kFsGetXattr, 0, nullptr, fsxattr, 0, 32), -EINVAL);
  EXPECT_EQ(fsxattr[0], 0xABABABABu);  // nothing written
  EXPECT_EQ(adapter_->ioctl(kUuid, file, kFsGetXattr, 0, nullptr, fsxattr, 0, 28), 0);
  EXPECT_EQ(fsxattr[0], 0x8u);
  for (int i = 1; i < 7; ++i) EXPECT_EQ(fsxattr[i], 0u) << i;
  EXPECT_EQ(fsxattr[7], 0xABABABABu);  // beyond the 28 bytes

  const uint32_t clear[7] = {0x10, 0, 0, 0, 0, 0, 0};  // no 0x8: the flag goes
  EXPECT_EQ(adapter_->ioctl(kUuid, file, kFsSetXattr, 0, clear, nullptr, 27, 0), -EINVAL);
  ASSERT_EQ(adapter_->ioctl(kUuid, file, kFsSetXattr, 0, clear, nullptr, 28, 0), 0);
  EXPECT_EQ(adapter_->ioctl(kUuid, file, kGetFlags, 0, nullptr, &word, 0, 4), 0);
  EXPECT_EQ(word, 0u);

  // Three bytes cannot hold the 4-byte word, and an unknown command gets the same -EINVAL. The
  // multi-volume root refuses with -EPERM even when command and size are right.
  EXPECT_EQ(adapter_->ioctl(kUuid, file, kGetFlags, 0, nullptr, &word, 0, 3), -EINVAL);
  EXPECT_EQ(adapter_->ioctl(kUuid, file, 0x1234, 0, nullptr, &word, 0, 4), -EINVAL);
  EXPECT_EQ(adapter_->ioctl("", 1, kGetFlags, 0, nullptr, &word, 0, 4), -EPERM);
  EXPECT_EQ(lowlevel_ops_in_flight.Get(kOpIoctl), 0);
}

}  // namespace
}  // namespace norvane::testing

namespace norvane::testing {
namespace {

// An open file of the lock tests: its lock table is the fake's, which the test reads.
std::unique_ptr<FakeFileHandle> LockingFileHandle() {
  auto handle = std::make_unique<FakeFileHandle>();
  // The text appears in the adapter's messages about locks, where the tests expect "file vol:7".
  handle->global_file_id = "vol:7";
  return handle;
}

struct flock Flock(int16_t type, int16_t whence, int64_t start, int64_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = whence;
  lock.l_start = start;
  lock.l_len = length;
  // A marker, not a real process: a lock query that finds no conflict must leave the 99 in place,
  // while a conflict replaces it with the holder's owner number.
  lock.l_pid = 99;
  return lock;
}

// Two owners compete for one file, and the steps build on one another. Owner 1 takes 100 to the
// end, owner 2 sees it and is refused, owner 1 unlocks, and owner 2 succeeds with the same
// request.
TEST_F(LowlevelAdapterTest, LocksAreCheckedTakenTestedAndReleased) {
  StartAdapter();
  const std::unique_ptr<FakeFileHandle> owned = LockingFileHandle();
  FakeFileHandle& fh = *owned;
  std::vector<std::vector<int64_t>> callbacks;
  adapter_->SetLockCallback([&](uint64_t ino, int64_t start, int64_t length) {
    callbacks.push_back({static_cast<int64_t>(ino), start, length});
  });

  // Bad requests never reach the file.
  struct BadCase {
    struct flock lock;
    int cmd;
    int expected;
    std::string logged;
  };
  // Only offsets from the start of the file are supported, a length below -1 is out of range, and
  // 3 is not a valid lock type. In each case one line is logged, and the fake's call counter,
  // checked after the loop, stays at 0.
  const std::vector<BadCase> bad = {
      {Flock(F_WRLCK, SEEK_END, 0, 10), F_SETLK, -EINVAL,
       "E Tried locking a file range for file vol:7 with l_whence != SEEK_SET, which is not "
       "supported by Norvane at the moment, returning -EINVAL. struct flock{"},
      {Flock(F_WRLCK, SEEK_CUR, 0, 10), F_GETLK, -EINVAL, "E Tried locking"},
      {Flock(F_WRLCK, SEEK_SET, 0, -2), F_SETLK, -EINVAL,
       "E Tried locking a file range for file vol:7 with an offset that is outside of the "
       "possible range.  Returning -EINVAL. "},
      {Flock(3, SEEK_SET, 0, 10), F_SETLK, -EIO, "E Unknown flock->l_type set:3"},
  };
  for (const BadCase& c : bad) {
    LoggedMessages logged;
    // lock takes a pointer to the struct and writes to it on some commands, so the const case is
    // copied first.
    struct flock lock = c.lock;
    EXPECT_EQ(adapter_->lock(0, &fh, c.cmd, &lock, 1), c.expected) << c.logged;
    const std::vector<std::string> lines = logged.GetWithLevels();
    ASSERT_EQ(lines.size(), 1u) << c.logged;
    EXPECT_THAT(lines[0], StartsWith(c.logged));
  }
  EXPECT_EQ(fh.lock_calls, 0);

  // Owner 1 takes a write lock to the end of the file (length -1 passes).
  struct flock take = Flock(F_WRLCK, SEEK_SET, 100, -1);
  ASSERT_EQ(adapter_->lock(0, &fh, F_SETLK, &take, 1), 0);
  // The hook hears inode, start and length of a lock that was granted, with the length as
  // requested: -1 and not 0.
  EXPECT_EQ(callbacks, (std::vector<std::vector<int64_t>>{{0, 100, -1}}));
  // Owner 1's own lock is no obstacle: F_UNLCK, the rest untouched.
  struct flock own = Flock(F_WRLCK, SEEK_SET, 150, 10);
  ASSERT_EQ(adapter_->lock(0, &fh, F_GETLK, &own, 1), 0);
  EXPECT_EQ(own.l_type, F_UNLCK);
  EXPECT_EQ(own.l_start, 150);
  EXPECT_EQ(own.l_len, 10);
  EXPECT_EQ(own.l_pid, 99);
  // Owner 2 is told of owner 1's lock, its open end reported as length 0.
  struct flock other = Flock(F_RDLCK, SEEK_SET, 150, 0);
  // The query covers 150 to the end and overlaps owner 1's lock from 100. The struct is
  // overwritten with that lock: its type, its start 100 and, as pid, its owner 1. A length of 0 is
  // how struct flock expresses "to the end of the file".
  ASSERT_EQ(adapter_->lock(0, &fh, F_GETLK, &other, 2), 0);
  EXPECT_EQ(other.l_type, F_WRLCK);
  EXPECT_EQ(other.l_start, 100);
  EXPECT_EQ(other.l_len, 0);
  EXPECT_EQ(other.l_pid, 1);
  // Owner 2 cannot take it; the refusal calls no hook.
  struct flock refused = Flock(F_WRLCK, SEEK_SET, 120, 5);
  // The range 120 to 124 lies inside owner 1's lock. `refused` is used again after the unlock,
  // which shows that the same request passes once the obstacle is gone.
  EXPECT_EQ(adapter_->lock(0, &fh, F_SETLK, &refused, 2), -EAGAIN);
  EXPECT_EQ(callbacks.size(), 1u);
  // Any other command does nothing.
  const int calls = fh.lock_calls;
  EXPECT_EQ(adapter_->lock(0, &fh, 1234, &refused, 2), 0);
  EXPECT_EQ(fh.lock_calls, calls);
  // After owner 1 unlocks, owner 2 gets it.
  struct flock release = Flock(F_UNLCK, SEEK_SET, 0, 0);
  // Start 0 and length 0 cover the whole file, so the lock from 100 goes although its range was
  // not named. The table then holds one lock, that of owner 2.
  ASSERT_EQ(adapter_->lock(0, &fh, F_SETLK, &release, 1), 0);
  EXPECT_EQ(adapter_->lock(0, &fh, F_SETLKW, &refused, 2), 0);
  EXPECT_EQ(fh.state().locks.size(), 1u);
  EXPECT_EQ(lowlevel_ops_in_flight.Get(kOpLock), 0);
}

}  // namespace
}  // namespace norvane::testing

// ---- Path lookup, mount root and statfs.

namespace norvane::testing {
namespace {

// Resolves whole paths in one call. The root is answered locally, as the registry count shows; the
// first component may be a volume's name or its UUID; repeated and trailing slashes are ignored.
TEST_F(LowlevelAdapterNamespaceTest, PathsResolveFromTheMultiVolumeRootIntoAVolume) {
  StartAdapter();
  const size_t registry_calls = cluster_->registry_node().requests().size();
  struct stat root {};
  std::string uuid;
  ASSERT_EQ(adapter_->lookup_path("/", &root, &uuid), 0);
  EXPECT_EQ(root.st_mode, 040555u);
  EXPECT_EQ(root.st_uid, adapter_->service_uid());
  EXPECT_EQ(root.st_gid, adapter_->nobody_gid());
  EXPECT_EQ(uuid, "::MULTI-VOLUME::");
  EXPECT_EQ(root.st_rdev, Crc32("::MULTI-VOLUME::", 16));
  EXPECT_EQ(cluster_->registry_node().requests().size(), registry_calls);

  struct stat a {};
  struct stat b {};
  int attribute_lifetime = -1;
  int entry_lifetime = -1;
  ASSERT_EQ(adapter_->mkdir(kUuid, 1, "a", 0755, &a, &attribute_lifetime, &entry_lifetime), 0);
  ASSERT_EQ(adapter_->mkdir(kUuid, a.st_ino, "b", 0700, &b, &attribute_lifetime, &entry_lifetime),
            0);

  struct stat out {};
  for (const std::string& path :
       std::vector<std::string>{"/vol/a/b", "/vol//a///b/", "/" + std::string(kUuid) + "/a/b"}) {
    // Cleared for each path, so that a UUID left from the previous round cannot pass the check.
    uuid.clear();
    ASSERT_EQ(adapter_->lookup_path(path, &out, &uuid), 0) << path;
    EXPECT_EQ(out.st_ino, b.st_ino) << path;
    EXPECT_EQ(out.st_mode, S_IFDIR | 0700u) << path;
    EXPECT_EQ(uuid, kUuid) << path;
    EXPECT_EQ(out.st_rdev, Crc32(kUuid, 36)) << path;
  }
  // Two exports of one volume: the same device number, with or without a UUID text out.
  struct stat volume_root {};
  uuid.clear();
  ASSERT_EQ(adapter_->lookup_path("/vol", &volume_root, &uuid), 0);
  EXPECT_EQ(volume_root.st_ino, 1u);
  EXPECT_EQ(volume_root.st_mode & S_IFMT, static_cast<unsigned>(S_IFDIR));
  EXPECT_EQ(volume_root.st_rdev, Crc32(kUuid, 36));

  EXPECT_EQ(adapter_->lookup_path("/vol/a/missing", &out, nullptr), -ENOENT);
  // An empty path and a path without a leading slash are invalid, which is different from a
  // missing entry. For an unknown volume the test fixes only that the result is negative, not
  // which errno it is. A null UUID pointer is allowed throughout.
  EXPECT_EQ(adapter_->lookup_path("", &out, nullptr), -EINVAL);
  EXPECT_EQ(adapter_->lookup_path("vol/a", &out, nullptr), -EINVAL);
  EXPECT_LT(adapter_->lookup_path("/novolume/a", &out, nullptr), 0);
}

TEST_F(LowlevelAdapterTest, AMultiTenantAdapterTakesVolumesByUuidOnly) {
  StartAdapter(true);
  struct stat out {};
  // The volume exists, but a name is not accepted when several tenants share the adapter. The same
  // volume is found by its UUID right after.
  EXPECT_EQ(adapter_->lookup_path("/vol", &out, nullptr), -ENOENT);
  std::string uuid;
  ASSERT_EQ(adapter_->lookup_path(std::string("/") + kUuid, &out, &uuid), 0);
  EXPECT_EQ(uuid, kUuid);

  // The multi-volume root of a multi-tenant adapter has no statistics.
  struct statvfs stats;
  // The pattern makes sure that the zeros below were written by the call and were not there
  // before. The call answers 0, so clearing the struct is the whole result.
  memset(&stats, 0xAB, sizeof(stats));
  EXPECT_EQ(adapter_->statfs("", 1, &stats), 0);
  EXPECT_EQ(stats.f_bsize, 0u);
  EXPECT_EQ(stats.f_files, 0u);
  EXPECT_EQ(stats.f_fsid, 0u);
}

TEST_F(LowlevelAdapterTest, StatfsOfAVolumeAndOfTheRoot) {
  StartAdapter();
  const int64_t counted = lowlevel_ops_total.Get(kOpStatvfs);
  struct statvfs stats;
  memset(&stats, 0, sizeof(stats));
  // These two fields are not filled for a volume, so the marks 77 and 88 must survive. The
  // multi-tenant root, by contrast, clears f_fsid.
  stats.f_fsid = 77;
  stats.f_favail = 88;
  ASSERT_EQ(adapter_->statfs(kUuid, 1, &stats), 0);
  EXPECT_EQ(stats.f_bsize, 4096u);
  EXPECT_EQ(stats.f_frsize, 4096u);
  // Blocks are counted in units of 4096 bytes: 1 << 24 blocks are 64 GiB, of which half, 32 GiB,
  // is free. The number of files is the largest signed 64-bit value, and the free count is that
  // value less the inodes in use, here 0.
  EXPECT_EQ(stats.f_blocks, static_cast<fsblkcnt_t>(1 << 24));
  EXPECT_EQ(stats.f_bfree, static_cast<fsblkcnt_t>(1 << 23));
  EXPECT_EQ(stats.f_bavail, static_cast<fsblkcnt_t>(1 << 23));
  EXPECT_EQ(stats.f_files, 9223372036854775807ULL);
  EXPECT_EQ(stats.f_ffree, 9223372036854775807ULL);  // the double counts 0 inodes in use
  EXPECT_EQ(stats.f_fsid, 77u);
  EXPECT_EQ(stats.f_favail, 88u);

  struct statvfs root_stats {};
  ASSERT_EQ(adapter_->statfs("", 1, &root_stats), 0);
  EXPECT_EQ(root_stats.f_files, 9223372036854775807ULL);
  EXPECT_EQ(root_stats.f_bsize, 4096u);
  EXPECT_EQ(lowlevel_ops_total.Get(kOpStatvfs), counted + 2);
  EXPECT_EQ(lowlevel_ops_in_flight.Get(kOpStatvfs), 0);
}

TEST_F(LowlevelAdapterTest, ASingleVolumeAdapterMountsItsConfiguredPath) {
  options_.volume_ = "vol";
  StartAdapter();
  struct stat a {};
  int attribute_lifetime = -1;
  int entry_lifetime = -1;
  // In a single-volume adapter the empty volume text and inode 1 mean the configured volume's
  // root, where directories can be made. A multi-volume adapter refuses the same call.
  ASSERT_EQ(adapter_->mkdir("", 1, "a", 0755, &a, &attribute_lifetime, &entry_lifetime), 0);
  struct stat out {};
  for (const char* path : {"/", "///"}) {
    ASSERT_EQ(adapter_->lookup_path(path, &out, nullptr), 0) << path;
    EXPECT_EQ(out.st_ino, 1u) << path;
    EXPECT_EQ(out.st_mode & S_IFMT, static_cast<unsigned>(S_IFDIR)) << path;
  }
  adapter_->Stop();
  adapter_.reset();

  // A configured path inside the volume becomes the root address.
  options_.path_in_volume_ = "/a";
  // The path is resolved during Start, so the adapter is stopped and made again for each change of
  // the option. The directory "a" made above is kept by the cluster, which lives on between the
  // two adapters.
  StartAdapter();
  EXPECT_NE(adapter_->root_address(), 1u);
  adapter_->Stop();
  adapter_.reset();

  options_.path_in_volume_ = "/missing";
  MakeAdapter();
  // A path that does not exist must make Start throw and not mount the volume's root instead. The
  // message is compared word for word. adapter_ is still set afterwards, so TearDown calls Stop on
  // an adapter whose Start failed.
  try {
    adapter_->Start();
    ADD_FAILURE() << "Start succeeded";
  } catch (const NorvaneException& e) {
    EXPECT_STREQ(e.what(), "Count not mount volume");
  }
}

}  // namespace
}  // namespace norvane::testing

// ---- Directory listing.

namespace norvane::testing {
namespace {

// A copy of what the listing callback was given for one entry. `uuid` is empty when the callback
// got a null pointer, which is the normal case outside the multi-volume root.
struct ListedEntry {
  std::string name;
  std::string uuid;
  struct stat attributes;
  int64_t offset;
};

// Lists `ino` from offset 0 to the end in one call.
std::vector<ListedEntry> ListAll(LowlevelAdapter* adapter, const std::string& volume,
                                 uint64_t ino) {
  // Uses EXPECT and an early return, because the ASSERT macros work only in functions that return
  // void. The handle goes from opendir through readdir to releasedir, which also sets it to null.
  CachedDirectoryEntries* handle = nullptr;
  EXPECT_EQ(adapter->opendir(volume, ino, &handle), 0);
  if (handle == nullptr) return {};
  std::vector<ListedEntry> listed;
  bool eof = false;
  EXPECT_EQ(adapter->readdir(volume, ino, 0, handle,
                             [&](const char* name, const char* uuid, struct stat* attributes,
                                 const pbrpc::AccessControlList*, int64_t, int64_t offset,
                                 int64_t, int64_t) {
                               listed.push_back({name, uuid != nullptr ? uuid : "", *attributes,
                                                 offset});
                               // Returning true asks for the next entry, so a single readdir runs
                               // to the end and must report it.
                               return true;
                             },
                             &eof),
            0);
  EXPECT_TRUE(eof);
  EXPECT_EQ(adapter->releasedir(&handle), 0);
  EXPECT_EQ(handle, nullptr);
  return listed;
}

std::vector<std::string> Names(const std::vector<ListedEntry>& listed) {
  std::vector<std::string> names;
  for (const ListedEntry& entry : listed) names.push_back(entry.name);
  return names;
}

TEST_F(LowlevelAdapterNamespaceTest, AListingResumedByOffsetPerCallReadsEachChunkOnce) {
  // As the NFS bridge lists: a listing per call, resumed by offset, 5 entries a call. Chunks of
  // 8 entries, never answered from the metadata cache: every chunk read is a readdir request.
  ConstantOverride<bool> no_dentry_cache(&disableDentryCache, true);
  // Set before the adapter starts. With the listings of 5 entries and chunks of 8, chunk borders
  // fall inside calls: the second call takes offsets 5 to 9 and needs the first chunk again as
  // well as the second.
  options_.readdir_chunk_size_ = 8;
  StartAdapter();
  struct stat dir {};
  std::vector<std::string> expected;
  ASSERT_NO_FATAL_FAILURE(MakeDirectoryOf("big", 60, "e%02d", &dir, &expected));
  auto readdirs = [this] {
    return cluster_->metadata_node(kUuid).CallCount(pbrpc::PosixFileService::kInterfaceId,
                                                    pbrpc::PosixFileService::kReaddirProcId);
  };
  // Read after the directory was filled. The difference then covers the paged listing alone: 60
  // subdirectories plus "." and ".." make 62 entries, and 7 chunks would hold only 56.
  const int before = readdirs();
  std::vector<std::string> listed;
  int listings = 0;
  ASSERT_NO_FATAL_FAILURE(ListPerCall(
      dir.st_ino, 5, false, expected.size(), [](const char*, const struct stat&) {}, &listed,
      &listings));
  EXPECT_EQ(listed, expected);
  // 62 entries in chunks of 8: 8 requests, one per chunk (a listing that started from the
  // start on every call sent 63).
  EXPECT_EQ(readdirs() - before, 8);
}

TEST_F(LowlevelAdapterNamespaceTest, AListingResumedPerCallCostsTheServiceOneCallPerChunk) {
  // As the NFS bridge lists with the metadata cache on: a listing per call of 7 entries, resumed
  // by offset, over chunks of 16, with and without the kernel's permission checks. Only the
  // first call of the listing asks the service for the directory; every chunk is read once.
  for (const bool default_permissions : {true, false}) {
    SCOPED_TRACE(default_permissions ? "default permissions" : "access checked");
    options_.readdir_chunk_size_ = 16;
    options_.default_permissions_ = default_permissions;
    StartAdapter();
    struct stat dir {};
    std::vector<std::string> expected;
    // The cluster outlives each adapter, so the second round needs a directory name of its own;
    // the first one still exists.
    ASSERT_NO_FATAL_FAILURE(MakeDirectoryOf(default_permissions ? "wide" : "checked", 200,
                                            "e%03d", &dir, &expected));
    ServiceNode& metadata = cluster_->metadata_node(kUuid);
    auto calls = [&metadata](int proc) {
      return metadata.CallCount(pbrpc::PosixFileService::kInterfaceId, proc);
    };
    // Three kinds of request are counted apart, because each has its own limit: one readdir per
    // chunk, one getattr for the whole listing, and one access check only where the adapter does
    // the checking.
    const int readdirs = calls(pbrpc::PosixFileService::kReaddirProcId);
    const int getattrs = calls(pbrpc::PosixFileService::kGetAttrProcId);
    const int accesses = calls(pbrpc::PosixFileService::kAccessProcId);
    std::vector<std::string> listed;
    int listings = 0;
    ASSERT_NO_FATAL_FAILURE(ListPerCall(
        dir.st_ino, 7, true, expected.size(),
        [](const char* name, const struct stat& attributes) {
          EXPECT_TRUE(HasEntryAttributes(attributes)) << name;
        },
        &listed, &listings));
    EXPECT_EQ(listed, expected);
    // 28 calls of 7 give 196 entries, and the 29th brings the last 6. For the chunks, 12 of 16
    // hold 192 entries and a 13th the remaining 10, so the requests follow the chunks and not the
    // calls.
    EXPECT_EQ(listings, 29);  // 202 entries, 7 a call
    // 202 entries in chunks of 16: 13 chunks, each read once, the prefetches included.
    EXPECT_EQ(calls(pbrpc::PosixFileService::kReaddirProcId) - readdirs, 13);
    // The directory's attributes once, at the listing's start (its mkdir answer is not kept for
    // a caller with names, so the start asks); a call per listing sent 29.
    EXPECT_EQ(calls(pbrpc::PosixFileService::kGetAttrProcId) - getattrs, 1);
    // The read permission, where checked, once: the cache keeps what the service granted.
    EXPECT_EQ(calls(pbrpc::PosixFileService::kAccessProcId) - accesses,
              default_permissions ? 0 : 1);
    adapter_->Stop();
    adapter_.reset();
  }
}

TEST_F(LowlevelAdapterNamespaceTest, AVolumeRootListsTheServiceEntriesThenTheMountParent) {
  options_.mount_point_ = "/tmp/norvane-mount";
  StartAdapter();
  const int64_t file = CreateFile("f1");
  const int64_t opens = lowlevel_ops_total.Get(kOpOpendir);
  const int64_t reads = lowlevel_ops_total.Get(kOpReaddir);
  const int64_t releases = lowlevel_ops_total.Get(kOpReleasedir);
  // Reads the readdir count kept for this volume, uid and pid. The counter may not exist yet,
  // which counts as 0, so the first listing can be measured like a later one.
  auto oft_listings = [this] {
    std::shared_ptr<HierarchicalCounter> counter;
    return OpenFileTableStatusPage::GetInstance()->processes().Get(
               {kUuid, context_.GetUid(), context_.GetPid()}, &counter)
               ? counter->GetCount(HierarchicalCounter::kReaddir)
               : int64_t{0};
  };
  const int64_t listings = oft_listings();
  // In a multi-volume mount the volume's root lies below the mount's top directory: no entry
  // for the directory that contains the mount point.
  const std::vector<ListedEntry> listed = ListAll(adapter_.get(), kUuid, 1);
  EXPECT_EQ(oft_listings(), listings + 1);  // one fill, counted for the caller
  EXPECT_EQ(Names(listed), (std::vector<std::string>{".", "..", "f1"}));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2].attributes.st_ino, static_cast<uint64_t>(file));
  EXPECT_EQ(listed[2].attributes.st_mode, S_IFREG | 0644u);
  // The offset of an entry is its own index, "." being 0. Resuming at offset n therefore gives
  // entry n and not the one after it.
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].offset, static_cast<int64_t>(i));
    EXPECT_EQ(listed[i].uuid, "");
  }
  EXPECT_EQ(lowlevel_ops_total.Get(kOpOpendir), opens + 1);
  EXPECT_EQ(lowlevel_ops_total.Get(kOpReaddir), reads + 1);
  EXPECT_EQ(lowlevel_ops_total.Get(kOpReleasedir), releases + 1);
  for (PosixOperationKey key : {kOpOpendir, kOpReaddir, kOpReleasedir}) {
    EXPECT_EQ(lowlevel_ops_in_flight.Get(key), 0) << key;
  }

  // A subdirectory gets no parent entry; a directory that is gone cannot be opened.
  struct stat dir {};
  int attribute_lifetime = -1;
  int entry_lifetime = -1;
  ASSERT_EQ(adapter_->mkdir(kUuid, 1, "d", 0755, &dir, &attribute_lifetime, &entry_lifetime), 0);
  EXPECT_EQ(Names(ListAll(adapter_.get(), kUuid, dir.st_ino)),
            (std::vector<std::string>{".", ".."}));
  // A mark that is never followed as a pointer. It shows that a failed opendir leaves the caller's
  // handle as it was and does not set it to null.
  CachedDirectoryEntries* untouched = reinterpret_cast<CachedDirectoryEntries*>(0x1);
  EXPECT_EQ(adapter_->opendir(kUuid, 999999, &untouched), -ENOENT);
  EXPECT_EQ(untouched, reinterpret_cast<CachedDirectoryEntries*>(0x1));

  // The top directory of a single-volume mount ends with the local parent of the mount point.
  adapter_->Stop();
  adapter_.reset();
  options_.volume_ = "vol";
  StartAdapter();
  // The same volume holds "d" and "f1" again, now as the top of the mount. The second ".." at the
  // end has the attributes of "/tmp", the parent of the configured mount point, and its mode is
  // compared with a direct stat of that directory.
  const std::vector<ListedEntry> top = ListAll(adapter_.get(), "", 1);
  ASSERT_EQ(Names(top), (std::vector<std::string>{".", "..", "d", "f1", ".."}));
  struct stat local {};
  ASSERT_EQ(::stat("/tmp", &local), 0);
  EXPECT_EQ(top[4].attributes.st_mode, local.st_mode);
}

TEST_F(LowlevelAdapterTest, TheMultiVolumeRootListsItsVolumesWithTheirUuids) {
  options_.mount_point_ = "/tmp/norvane-mount";
  StartAdapter();
  // The text chosen for the root decides how volumes are listed. With "::MULTI-VOLUME::" an entry
  // carries the volume's UUID beside its attributes; with "" there is no UUID and the entry's
  // inode is the global number of the volume's root.
  std::vector<ListedEntry> listed = ListAll(adapter_.get(), "::MULTI-VOLUME::", 1);
  ASSERT_EQ(Names(listed), (std::vector<std::string>{".", "..", "vol"}));
  EXPECT_EQ(listed[0].attributes.st_mode, 040555u);
  EXPECT_EQ(listed[2].uuid, kUuid);
  EXPECT_EQ(listed[2].attributes.st_rdev, Crc32(kUuid, 36));
  EXPECT_EQ(listed[2].attributes.st_mode & S_IFMT, static_cast<unsigned>(S_IFDIR));

  // Global numbering: no uuid; the volume's entry is its root's global inode.
  listed = ListAll(adapter_.get(), "", 1);
  ASSERT_EQ(Names(listed), (std::vector<std::string>{".", "..", "vol"}));
  EXPECT_EQ(listed[2].uuid, "");
  EXPECT_EQ(listed[2].attributes.st_ino,
            adapter_->client()->address_translator()->GetGlobalAddress("vol", 0, file_id_t(1)).get());
}

TEST_F(LowlevelAdapterTest, AMultiTenantRootListsOnlyItselfAndItsParent) {
  options_.mount_point_ = "/tmp/norvane-mount";
  StartAdapter(true);
  // "vol" exists in this cluster, as the other listing shows, but a multi-tenant root does not
  // reveal the names of volumes.
  EXPECT_EQ(Names(ListAll(adapter_.get(), "::MULTI-VOLUME::", 1)),
            (std::vector<std::string>{".", ".."}));
}

}  // namespace
}  // namespace norvane::testing

// ---- Extended attributes and ACLs.

namespace norvane::testing {
namespace {

TEST_F(LowlevelAdapterNamespaceTest, NamesAboveTheLimitAreRefusedBeforeAnythingIsSent) {
  StartAdapter();
  struct stat dir {};
  int attribute_lifetime = -1;
  int entry_lifetime = -1;
  // 255 bytes is the longest name accepted. Making and finding it first shows that the refusals
  // below begin at exactly one byte more.
  const std::string longest(255, 'n');
  ASSERT_EQ(adapter_->mkdir(kUuid, 1, longest.c_str(), 0755, &dir, &attribute_lifetime,
                            &entry_lifetime),
            0);
  struct stat found {};
  ASSERT_EQ(Lookup(longest, &found), 0);

  // One byte more, or a name of 1 MiB: refused, whatever operation brings it.
  const size_t sent = MetadataRequests();
  for (const std::string& name : {std::string(256, 'n'), std::string(1 << 20, 'n')}) {
    SCOPED_TRACE(name.size());
    const char* n = name.c_str();
    struct stat out {};
    // Stays null through a refused create, so no handle has to be released in the loop.
    FileHandle* handle = nullptr;
    EXPECT_EQ(Lookup(name, &out), -ENAMETOOLONG);
    EXPECT_EQ(adapter_->mkdir(kUuid, 1, n, 0755, &out, &attribute_lifetime, &entry_lifetime),
              -ENAMETOOLONG);
    EXPECT_EQ(adapter_->mknod(kUuid, 1, n, S_IFREG | 0644, 0, &out, &attribute_lifetime,
                              &entry_lifetime),
              -ENAMETOOLONG);
    EXPECT_EQ(adapter_->create(kUuid, 1, n, 0644, O_CREAT | O_RDWR, &handle, &out,
                               &attribute_lifetime, &entry_lifetime, nullptr),
              -ENAMETOOLONG);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(adapter_->symlink("t", kUuid, 1, n, &out, &attribute_lifetime, &entry_lifetime),
              -ENAMETOOLONG);
    EXPECT_EQ(adapter_->link(kUuid, dir.st_ino, 1, n, &out, &attribute_lifetime, &entry_lifetime),
              -ENAMETOOLONG);
    EXPECT_EQ(adapter_->unlink(kUuid, 1, n), -ENAMETOOLONG);
    EXPECT_EQ(adapter_->rmdir(kUuid, 1, n), -ENAMETOOLONG);
    // rename has two names, and each is checked: first the new one is too long while the old one
    // exists, then the other way round.
    EXPECT_EQ(adapter_->rename(kUuid, 1, longest.c_str(), 1, n), -ENAMETOOLONG);
    EXPECT_EQ(adapter_->rename(kUuid, 1, n, 1, "x"), -ENAMETOOLONG);
  }
  // Not one of the refused calls reached the metadata node. The lookup after it confirms that the
  // refused renames left the long name in place.
  EXPECT_EQ(MetadataRequests(), sent);
  ASSERT_EQ(Lookup(longest, &found), 0);
}

// Adds short helpers for extended attributes, with ordinary "user." names switched on. Tests
// switch them off again where they want the refusal.
class LowlevelAdapterXattrTest : public LowlevelAdapterNamespaceTest {
 protected:
  void SetUp() override {
    LowlevelAdapterNamespaceTest::SetUp();
    options_.user_xattr_ = true;
  }
  int Set(uint64_t ino, const std::string& name, const std::string& value) {
    return adapter_->setxattr(kUuid, ino, name.c_str(), value.data(), value.size(), 0);
  }
  // The value, or the negative errno as text.
  std::string Get(uint64_t ino, const std::string& name) {
    // Asks for the size first and then for the value. An error from either call becomes the text
    // "errno" plus its number, so a test can compare a value and a failure in the same way.
    const int size = adapter_->getxattr(kUuid, ino, name.c_str(), nullptr, 0);
    if (size < 0) return "errno " + std::to_string(-size);
    // One byte more than the reported size keeps the buffer non-empty for an empty value; a size
    // of 0 would be a size query again. The reported size may also exceed the value: for
    // "norvane.tag" it is 65536 while the value has 3 bytes, so the second call's result sets the
    // final length.
    std::string value(static_cast<size_t>(size) + 1, '#');
    const int length = adapter_->getxattr(kUuid, ino, name.c_str(), value.data(), value.size());
    if (length < 0) return "errno " + std::to_string(-length);
    value.resize(static_cast<size_t>(length));
    return value;
  }
  std::vector<std::string> List(uint64_t ino) {
    const int size = adapter_->listxattr(kUuid, ino, nullptr, 0);
    EXPECT_GE(size, 0);
    if (size <= 0) return {};
    std::string buffer(static_cast<size_t>(size), '#');
    EXPECT_EQ(adapter_->listxattr(kUuid, ino, buffer.data(), buffer.size()), size);
    std::vector<std::string> names;
    // The list is a run of names, each ended by a zero byte. A last name without that byte is
    // reported and ends the loop, since `start` could not move on.
    for (size_t start = 0; start < buffer.size();) {
      const size_t end = buffer.find('\0', start);
      EXPECT_NE(end, std::string::npos);
      if (end == std::string::npos) break;
      names.push_back(buffer.substr(start, end - start));
      start = end + 1;
    }
    return names;
  }
};

TEST_F(LowlevelAdapterXattrTest, TheStatusPagePortNeedsNoVolume) {
  StartAdapter();
  const std::string port = std::to_string(adapter_->client()->http_server()->GetPort());
  for (const std::string volume : {"", "::MULTI-VOLUME::"}) {
    // A size of 0 with a null buffer asks for the length. The value is the port as decimal text
    // without a closing zero byte, so a buffer of exactly that length is enough and one byte less
    // gives -ERANGE.
    EXPECT_EQ(adapter_->getxattr(volume, 1, "norvane.statuspage_port", nullptr, 0),
              static_cast<int>(port.size()));
    std::string buffer(port.size(), '#');
    EXPECT_EQ(adapter_->getxattr(volume, 1, "norvane.statuspage_port", buffer.data(),
                                 buffer.size()),
              static_cast<int>(port.size()));
    EXPECT_EQ(buffer, port);
    // With a port of one digit the shortened size would be 0, which is a size query and not a
    // buffer that is too small.
    if (port.size() > 1) {
      EXPECT_EQ(adapter_->getxattr(volume, 1, "norvane.statuspage_port", buffer.data(),
                                   port.size() - 1),
                -ERANGE);
    }
  }
  char one = 0;
  EXPECT_EQ(adapter_->getxattr("", 1, "user.a", &one, 1), -ENODATA);  // the root stores none
}

TEST_F(LowlevelAdapterXattrTest, NorvaneNamesAreStoredWithoutTheUserPrefix) {
  StartAdapter();
  const auto file = static_cast<uint64_t>(CreateFile("f"));
  ASSERT_EQ(Set(file, "user.norvane.tag", "abc"), 0);
  EXPECT_EQ(Get(file, "user.norvane.tag"), "abc");
  EXPECT_EQ(Get(file, "norvane.tag"), "abc");
  // The two spellings of one attribute answer a size query differently: "norvane.tag" gives a
  // fixed upper bound, "user.norvane.tag" the exact 3. A caller must use the length returned with
  // the value. Listing shows the attribute once, under the name without "user.".
  EXPECT_EQ(adapter_->getxattr(kUuid, file, "norvane.tag", nullptr, 0), 65536);
  EXPECT_EQ(adapter_->getxattr(kUuid, file, "user.norvane.tag", nullptr, 0), 3);
  EXPECT_EQ(List(file), std::vector<std::string>{"norvane.tag"});

  char small[2];
  EXPECT_EQ(adapter_->getxattr(kUuid, file, "norvane.tag", small, sizeof(small)), -ERANGE);
  EXPECT_EQ(Get(file, "user.missing"), "errno " + std::to_string(ENODATA));
  ASSERT_EQ(adapter_->removexattr(kUuid, file, "user.norvane.tag"), 0);
  EXPECT_EQ(Get(file, "norvane.tag"), "errno " + std::to_string(ENODATA));
}

TEST_F(LowlevelAdapterXattrTest, NamesAndValuesBeyondTheLimitsAreRefusedBeforeAnythingIsSent) {
  StartAdapter();
  const auto file = static_cast<uint64_t>(CreateFile("f"));
  // "user." has 5 characters, so this name has 255, the longest allowed, and the value beside it
  // has the largest allowed size of 65536 bytes. Each case below goes one step or more beyond one
  // of these two limits.
  const std::string longest = "user." + std::string(250, 'a');
  const std::string largest(65536, 'v');
  ASSERT_EQ(Set(file, longest, largest), 0);
  EXPECT_EQ(Get(file, longest).size(), largest.size());

  const size_t sent = MetadataRequests();
  const std::string errno_range = "errno " + std::to_string(ERANGE);
  // Covers names that are too long, names that are empty or consist of a prefix alone, and values
  // that are too large. Each has its own errno, and none may cause a request.
  struct {
    std::string name;
    size_t value_size;
    int expected;
  } cases[] = {
      {"user." + std::string(251, 'a'), 1, -ENAMETOOLONG},
      {"user." + std::string(65536, 'a'), 1, -ENAMETOOLONG},
      {"", 1, -EINVAL},
      {"user.", 1, -EINVAL},
      {"norvane.", 1, -EINVAL},
      {"user.b", 65537, -ERANGE},
      {"user.b", 16 << 20, -ERANGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20) + " " + std::to_string(c.name.size()) + " " +
                 std::to_string(c.value_size));
    const std::string value(c.value_size, 'v');
    EXPECT_EQ(Set(file, c.name, value), c.expected);
    // The cases with a one-byte value are those with a bad name, so reading, querying the size and
    // removing must fail in the same way. In the other cases the name "user.b" is valid and just
    // the value is refused.
    if (c.value_size == 1) {
      char buffer[8];
      EXPECT_EQ(adapter_->getxattr(kUuid, file, c.name.c_str(), buffer, sizeof(buffer)),
                c.expected);
      EXPECT_EQ(adapter_->getxattr(kUuid, file, c.name.c_str(), nullptr, 0), c.expected);
      EXPECT_EQ(adapter_->removexattr(kUuid, file, c.name.c_str()), c.expected);
    }
  }
  EXPECT_EQ(MetadataRequests(), sent);
  EXPECT_EQ(Get(file, "user.b"), "errno " + std::to_string(ENODATA));
}

TEST_F(LowlevelAdapterXattrTest, OrdinaryNamesNeedUserXattrAndSystemNamesAreRefused) {
  StartAdapter();
  const auto file = static_cast<uint64_t>(CreateFile("f"));
  ASSERT_EQ(Set(file, "user.a", "1"), 0);
  ASSERT_EQ(Set(file, "user.norvane.b", "2"), 0);
  EXPECT_EQ(Set(file, "system.other", "x"), -EOPNOTSUPP);
  EXPECT_EQ(Get(file, "system.other"), "errno " + std::to_string(EOPNOTSUPP));

  // Sizes: the sum of (length + 1); one byte short is -ERANGE.
  EXPECT_EQ(adapter_->listxattr(kUuid, file, nullptr, 0), 7 + 10);
  std::string short_buffer(16, '#');
  EXPECT_EQ(adapter_->listxattr(kUuid, file, short_buffer.data(), short_buffer.size()), -ERANGE);
  EXPECT_EQ(List(file), (std::vector<std::string>{"norvane.b", "user.a"}));

  // Takes effect on the running adapter. The value of "user.a" stays stored but can no longer be
  // read, set, removed or listed, while the "norvane." attribute keeps working, also through its
  // "user." spelling.
  options_.user_xattr_ = false;
  EXPECT_EQ(Get(file, "user.a"), "errno " + std::to_string(EOPNOTSUPP));
  EXPECT_EQ(Set(file, "user.a", "3"), -EOPNOTSUPP);
  EXPECT_EQ(adapter_->removexattr(kUuid, file, "user.a"), -EOPNOTSUPP);
  EXPECT_EQ(List(file), std::vector<std::string>{"norvane.b"});
  EXPECT_EQ(Get(file, "user.norvane.b"), "2");
}

TEST_F(LowlevelAdapterXattrTest, DisabledAttributesAreEnosysAndNotCounted) {
  StartAdapter();
  options_.disable_xattrs_ = true;
  // The sum over the four operations must not move: a switched-off call returns -ENOSYS before it
  // is counted.
  const int64_t counted = lowlevel_ops_total.Get(kOpGetxattr) + lowlevel_ops_total.Get(kOpSetxattr) +
                          lowlevel_ops_total.Get(kOpListxattr) +
                          lowlevel_ops_total.Get(kOpRemovexattr);
  char buffer[8];
  EXPECT_EQ(adapter_->getxattr(kUuid, 1, "user.a", buffer, sizeof(buffer)), -ENOSYS);
  EXPECT_EQ(adapter_->setxattr(kUuid, 1, "user.a", "1", 1, 0), -ENOSYS);
  EXPECT_EQ(adapter_->listxattr(kUuid, 1, buffer, sizeof(buffer)), -ENOSYS);
  EXPECT_EQ(adapter_->removexattr(kUuid, 1, "user.a"), -ENOSYS);
  EXPECT_EQ(lowlevel_ops_total.Get(kOpGetxattr) + lowlevel_ops_total.Get(kOpSetxattr) +
                lowlevel_ops_total.Get(kOpListxattr) + lowlevel_ops_total.Get(kOpRemovexattr),
            counted);
  pbrpc::AccessControlList acl;
  EXPECT_EQ(adapter_->getacl(kUuid, 1, &acl, true), 3);  // ACLs stay available
}

TEST_F(LowlevelAdapterXattrTest, TheNfs4AclComesFromTheModeUntilOneIsStored) {
  StartAdapter();
  const auto file = static_cast<uint64_t>(CreateFile("f"));
  pbrpc::AccessControlList acl;
  // The result is the number of entries. The last argument chooses whether an ACL is made up from
  // the mode when none is stored: with false the answer is 0, with true the three entries for
  // owner, group and everyone.
  EXPECT_EQ(adapter_->getacl(kUuid, file, &acl, false), 0);
  EXPECT_EQ(adapter_->getacl(kUuid, file, &acl, true), 3);
  EXPECT_EQ(Get(file, "system.posix_acl_access"), "errno " + std::to_string(ENODATA));

  // OWNER@, GROUP@, EVERYONE@: 4 + (16 + 8) + (16 + 8) + (16 + 12) bytes.
  EXPECT_EQ(adapter_->getxattr(kUuid, file, "system.nfs4_acl", nullptr, 0), 80);
  const std::string encoded = Get(file, "system.nfs4_acl");
  ASSERT_EQ(encoded.size(), 80u);
  pbrpc::AccessControlList decoded;
  ASSERT_TRUE(ParseNfs4AclXattr(encoded.data(), static_cast<int32_t>(encoded.size()), &decoded));
  ASSERT_EQ(decoded.entries_size(), 3);
  EXPECT_EQ(decoded.entries(0).principal(), "OWNER@");
  EXPECT_EQ(decoded.entries(2).principal(), "EVERYONE@");

  // A stored ACL replaces the mode's, in canonical form; a value that does not decode is refused.
  pbrpc::AccessControlList stored;
  using Spec = std::tuple<const char*, pbrpc::AccessControlList::AceType, int32_t>;
  for (const auto& [who, type, mask] :
       {Spec{"alice", pbrpc::AccessControlList::DENY, pbrpc::AccessControlList::WRITE},
        Spec{"EVERYONE@", pbrpc::AccessControlList::ALLOW, 0x12009F}}) {
    auto* entry = stored.add_entries();
    entry->set_principal(who);
    entry->set_type(type);
    entry->set_flags(0);
    entry->set_permissions(mask);
  }
  char* buffer = nullptr;
  size_t length = 0;
  EncodeNfs4AclXattr(&buffer, &stored, &length);
  // The encoder allocates the buffer as an array and leaves it to the caller. The unique_ptr takes
  // it at once, so a failing ASSERT below does not leak it.
  const std::unique_ptr<char[]> value(buffer);
  ASSERT_NE(value, nullptr);
  ASSERT_EQ(adapter_->setxattr(kUuid, file, "system.nfs4_acl", value.get(), length, 0), 0);
  pbrpc::AccessControlList read;
  // OWNER@ ALLOW, alice DENY WRITE and ALLOW the rest of what everybody has, GROUP@, EVERYONE@.
  ASSERT_EQ(adapter_->getacl(kUuid, file, &read, true), 5);
  EXPECT_EQ(read.entries(1).principal(), "alice");
  EXPECT_EQ(read.entries(1).type(), pbrpc::AccessControlList::DENY);
  EXPECT_EQ(read.entries(1).permissions(), pbrpc::AccessControlList::WRITE);
  // Everyone has 0x12009F, and the write permission denied to alice is 0x2, so what she is still
  // allowed is 0x12009D. This split is part of the form in which the adapter stores the ACL: two
  // entries went in and five come back.
  EXPECT_EQ(read.entries(2).permissions(), 0x12009D);
  // Three bytes are less than the 4-byte count that a value begins with, so it cannot be decoded
  // and is refused.
  EXPECT_EQ(adapter_->setxattr(kUuid, file, "system.nfs4_acl", value.get(), 3, 0), -EOPNOTSUPP);
}

TEST_F(LowlevelAdapterXattrTest, PosixAccessValuesRoundTripAndModeAclsEncodeTheirEntries) {
  FakeUserDatabase database;
  database.users = {{1000, "user1"}};
  StartAdapter();
  const auto file = static_cast<uint64_t>(CreateFile("f"));
  UnnamedContext unnamed;
  // The caller is replaced by one without names, so that ids are named through the database above.
  // `unnamed` is a local, so the end of the test has to install context_ again before it goes.
  OperationContext::Clear();
  OperationContext::Set(&unnamed);
  // A file of mode 0644 without ACL: its three mode entries as the NFSv4 value.
  pbrpc::AccessControlList from_mode;
  CreateAclFromMode(0100644, &from_mode);
  char* buffer = nullptr;
  size_t length = 0;
  EncodeNfs4AclXattr(&buffer, &from_mode, &length);
  const std::unique_ptr<char[]> mode_value(buffer);
  EXPECT_EQ(Get(file, "system.nfs4_acl"), std::string(mode_value.get(), length));

  // user_obj rw-, uid 1000 rwx, group_obj r--, mask r-x, other r--.
  const std::string access("\2\0\0\0"
                           "\1\0\6\0\xFF\xFF\xFF\xFF"
                           "\2\0\7\0\xE8\3\0\0"
                           "\4\0\4\0\xFF\xFF\xFF\xFF"
                           "\x10\0\5\0\xFF\xFF\xFF\xFF"
                           "\x20\0\4\0\xFF\xFF\xFF\xFF",
                           44);
  ASSERT_EQ(Set(file, "system.posix_acl_access", access), 0);
  EXPECT_EQ(adapter_->getxattr(kUuid, file, "system.posix_acl_access", nullptr, 0), 44);
  EXPECT_EQ(Get(file, "system.posix_acl_access"), access);
  EXPECT_EQ(Get(file, "system.posix_acl_default"), "errno " + std::to_string(ENODATA));
  pbrpc::AccessControlList stored;
  ASSERT_EQ(adapter_->getacl(kUuid, file, &stored, false), 5);
  EXPECT_EQ(stored.entries(2).principal(), "user1");
  EXPECT_EQ(stored.posix_access_mask(), 0x1200A9);
  // Values that do not decode are refused and change nothing.
  EXPECT_EQ(Set(file, "system.posix_acl_access", access.substr(0, 13)), -EINVAL);
  EXPECT_EQ(Set(file, "system.posix_acl_access", std::string("\1\0\0\0", 4) + access.substr(4)),
            -EOPNOTSUPP);
  EXPECT_EQ(Get(file, "system.posix_acl_access"), access);
  OperationContext::Clear();
  OperationContext::Set(&context_);
}

TEST_F(LowlevelAdapterXattrTest, RemovingOneAclPartKeepsTheOtherAndConcurrentRemovalsLoseNothing) {
  StartAdapter();
  const auto file = static_cast<uint64_t>(CreateFile("f"));
  // "a" and "b" are access entries, "c" applies to new files only. Removing the default part must
  // leave 2 entries and removing the access part must leave 1, so the count alone tells which part
  // went.
  pbrpc::AccessControlList start;
  for (const char* who : {"a", "b"}) {
    auto* access = start.add_entries();
    access->set_principal(who);
    access->set_type(pbrpc::AccessControlList::ALLOW);
    access->set_flags(0);
    access->set_permissions(1);
  }
  auto* inherit = start.add_entries();
  inherit->set_principal("c");
  inherit->set_type(pbrpc::AccessControlList::ALLOW);
  inherit->set_flags(pbrpc::AccessControlList::INHERIT_ONLY |
                     pbrpc::AccessControlList::FILE_INHERIT);
  inherit->set_permissions(1);
  ASSERT_EQ(adapter_->setacl(kUuid, file, &start), 0);
  // Removing the default part keeps the access entries; removing the access part keeps only the
  // inherit-only entries.
  ASSERT_EQ(adapter_->removexattr(kUuid, file, "system.posix_acl_default"), 0);
  pbrpc::AccessControlList read;
  EXPECT_EQ(adapter_->getacl(kUuid, file, &read, false), 2);
  ASSERT_EQ(adapter_->setacl(kUuid, file, &start), 0);
  ASSERT_EQ(adapter_->removexattr(kUuid, file, "system.posix_acl_access"), 0);
  read.Clear();
  ASSERT_EQ(adapter_->getacl(kUuid, file, &read, false), 1);
  EXPECT_EQ(read.entries(0).principal(), "c");

  // Both parts removed at once: in either order nothing remains, unless one removal wrote back
  // what it had read before the other's write.
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(adapter_->setacl(kUuid, file, &start), 0);
    std::vector<std::thread> threads;
    // Each thread writes to its own element, so no lock is needed, and the elements are read only
    // after both threads are joined. The -1 shows a removal that never finished.
    std::vector<int> results(2, -1);
    const char* names[] = {"system.posix_acl_default", "system.posix_acl_access"};
    for (int i = 0; i < 2; ++i) {
      // `i` is captured by value because the loop changes it while the thread runs. The caller is
      // set within each thread, from a context on that thread's own stack, and cleared before the
      // context goes.
      threads.emplace_back([&, i] {
        NamedContext context;
        OperationContext::Set(&context);
        results[static_cast<size_t>(i)] = adapter_->removexattr(kUuid, file, names[i]);
        OperationContext::Clear();
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(results, (std::vector<int>{0, 0}));
    read.Clear();
    // Shows a lost update: if both removals read a, b and c, one would write back c and the other
    // a and b, and entries would remain. Each removal must act on the result of the other. Twenty
    // rounds give the two threads more chances to overlap.
    ASSERT_EQ(adapter_->getacl(kUuid, file, &read, false), 0) << "round " << round;
  }
}

TEST_F(LowlevelAdapterXattrTest, AccessKeysRegisterOnlyForAPrivilegedLocalCallerItself) {
  StartAdapter();
  AccessKeyRepository repository;
  adapter_->SetAccessKeyRepository(&repository);
  const auto file = static_cast<uint64_t>(CreateFile("f"));
  const std::string key_id = "AKIDTESTKEY000000046";
  const std::string user_key = "{\"access_key_id\":\"" + key_id +
                               "\",\"access_key_secret\":\"" + std::string(40, 'x') +
                               "\",\"access_key_scope\":\"user\"}";
  const uid_t self = geteuid();
  // Makes the caller the very user that runs the test process and gives no client name, which is
  // the one combination that may register a key. The refusals below each change one part of it and
  // then restore it.
  context_.SetCaller(static_cast<int32_t>(self), 0, getpid(), "test", 022);

  LoggedMessages logged;
  EXPECT_EQ(Set(file, "norvane.access_key", user_key), -EINVAL);  // default permissions on
  bool explained = false;
  for (const std::string& line : logged.GetWithLevels()) {
    if (line == "E Can't register access key since default_permissions are enabled. Mount "
                "with --no-default-permissions") {
      explained = true;
    }
    // The secret part of the key must not appear in any logged line, also when the registration is
    // refused and explained.
    EXPECT_EQ(line.find(std::string(40, 'x')), std::string::npos) << line;
  }
  EXPECT_TRUE(explained);

  options_.default_permissions_ = false;
  // Never through the NFS name, never for a remote caller, never for another context.
  EXPECT_EQ(Set(file, "user.norvane.access_key", user_key), -EPERM);
  EXPECT_EQ(Get(file, "norvane.access_key"), "errno " + std::to_string(ENODATA));
  // A client name marks the caller as remote, so the registration is refused although the uid
  // matches.
  context_.SetClientName("10.0.0.7");
  EXPECT_EQ(Set(file, "norvane.access_key", user_key), -EPERM);
  context_.SetClientName("");
  context_.SetCaller(static_cast<int32_t>(self) + 1000, 0, getpid(), "test", 022);
  // The refusal for a foreign uid is expected only when the test process itself does not run as
  // root.
  if (self != 0) {
    EXPECT_EQ(Set(file, "norvane.access_key", user_key), -EPERM);
  }
  context_.SetCaller(static_cast<int32_t>(self), 0, getpid(), "test", 022);
  const std::string other_context = "{\"access_key_id\":\"" + key_id +
                                    "\",\"access_key_secret\":\"" + std::string(40, 'x') +
                                    "\",\"access_key_scope\":\"context\",\"access_context\":\"c1\"}";
  EXPECT_EQ(Set(file, "norvane.access_key", other_context), -EPERM);
  // After all the refusals the repository must not know the key. The check after the successful
  // set then shows that this one call stored it.
  EXPECT_NE(repository.GetAccessKeyIdForUser(self), key_id);

  ASSERT_EQ(Set(file, "norvane.access_key", user_key), 0);
  EXPECT_EQ(repository.GetAccessKeyIdForUser(self), key_id);
  EXPECT_EQ(Set(file, "norvane.access_key", "not json"), -EINVAL);
  // `repository` is a local and the adapter was given its address. It has to be taken away again
  // here, because TearDown stops the adapter only after the local is gone.
  adapter_->SetAccessKeyRepository(nullptr);
}

}  // namespace
}  // namespace norvane::testing

// ---- Refusals of listings and attributes.

namespace norvane::testing {
namespace {

// A caller who owns nothing of the test's files.
class OtherContext : public TestOperationContext {
 public:
  OtherContext() {
    set_resolved_user_name("bob");
    SetUserAndGroupNames("bob", "others");
  }
};

TEST_F(LowlevelAdapterNamespaceTest, WithoutKernelChecksAListingNeedsReadAccess) {
  // With this off the adapter checks access itself. The directory has mode 0700 and belongs to
  // alice, so she can list it and bob gets -EACCES from opendir, with no handle to release.
  options_.default_permissions_ = false;
  StartAdapter();
  struct stat dir {};
  int attribute_lifetime = -1;
  int entry_lifetime = -1;
  ASSERT_EQ(adapter_->mkdir(kUuid, 1, "private", 0700, &dir, &attribute_lifetime,
                            &entry_lifetime),
            0);
  EXPECT_EQ(Names(ListAll(adapter_.get(), kUuid, dir.st_ino)),
            (std::vector<std::string>{".", ".."}));

  OtherContext bob;
  OperationContext::Clear();
  OperationContext::Set(&bob);
  CachedDirectoryEntries* handle = nullptr;
  EXPECT_EQ(adapter_->opendir(kUuid, dir.st_ino, &handle), -EACCES);
  EXPECT_EQ(handle, nullptr);
  // `bob` is a local, so the fixture's caller is installed again before the test ends.
  OperationContext::Clear();
  OperationContext::Set(&context_);
}

TEST_F(LowlevelAdapterXattrTest, AnOversizedSpecialValueIsReplacedByAnExplanation) {
  StartAdapter();
  const auto file = static_cast<uint64_t>(CreateFile("f"));
  // Values above the limit of a set are stored by other clients of the volume.
  const std::string big(70000, 'v');
  EXPECT_EQ(Set(file, "user.norvane.big", big), -ERANGE);
  bool opened = false;
  std::string tenant;
  std::shared_ptr<InodeOperations> operations =
      adapter_->client()->GetInodeOperations(kUuid, false, true, 0, &tenant, &opened);
  for (const char* stored : {"norvane.big", "user.big"}) {
    // Writes through the volume's operations directly, under the names as they are stored, because
    // the adapter's own setxattr refuses 70000 bytes, as checked above.
    static_cast<VolumeInodeOperations*>(operations.get())
        ->SetXAttr(0, file_id_t(file), stored, big.data(), big.size(), 0);
  }
  std::string buffer(200, '#');
  LoggedMessages logged;
  const int length =
      adapter_->getxattr(kUuid, file, "user.norvane.big", buffer.data(), buffer.size());
  ASSERT_GT(length, 0);
  // For "norvane." attributes a value that does not fit is replaced by a text with both sizes, and
  // the call succeeds with the length of that text. The buffer of 200 bytes holds it; one of 20
  // bytes does not, and then the answer is -ERANGE.
  EXPECT_EQ(buffer.substr(0, static_cast<size_t>(length)),
            "Value is larger (70000) than proided buffer (200). Please see log");
  bool logged_line = false;
  for (const std::string& line : logged.GetWithLevels()) {
    if (line.rfind(std::string("E Cannot return system attribute user.norvane.big for file ") +
                       kUuid + ":" + std::to_string(file) + " as its value is too big: ",
                   0) == 0) {
      logged_line = true;
    }
  }
  EXPECT_TRUE(logged_line);
  EXPECT_EQ(adapter_->getxattr(kUuid, file, "user.norvane.big", buffer.data(), 20), -ERANGE);
  // Ordinary names are never replaced.
  EXPECT_EQ(adapter_->getxattr(kUuid, file, "user.big", buffer.data(), buffer.size()), -ERANGE);
}

// An open file whose Close sets `*closed` and destroys it, as a real handle's does.
FakeFileHandle* WritingBackFileHandle(bool* closed) {
  // Returns a raw pointer because a release through the adapter closes the handle, which then
  // destroys itself. The caller must not delete it, and `closed` has to outlive the handle.
  auto* handle = LockingFileHandle().release();
  handle->delete_on_close = true;
  handle->on_close = [closed] { *closed = true; };
  return handle;
}

TEST_F(LowlevelAdapterTest, FlushDropsTheOwnersLocksAndWritesBackReleaseClosesTheHandle) {
  StartAdapter();
  bool closed = false;
  FakeFileHandle* fh = WritingBackFileHandle(&closed);
  // The first value is the lock owner. Flush with owner 5 must drop the first lock and keep the
  // one of owner 6, and it must write the data back once.
  fh->state().locks = {{5, 0, -1, true}, {6, 100, 10, false}};
  EXPECT_EQ(adapter_->flush(fh, 5), 0);
  ASSERT_EQ(fh->state().locks.size(), 1u);
  EXPECT_EQ(fh->state().locks[0].owner, 6u);
  EXPECT_EQ(fh->flushes, 1);

  // A lock release that fails does not keep the data from being written back, and the caller
  // hears of it.
  fh->unlock_error = std::make_exception_ptr(NorvaneException("the lock service is gone"));
  // The unlocking fails first, yet the flush count goes from 1 to 2, so the data was still
  // written. In the next call both steps fail, and the result is again a single -EIO.
  EXPECT_EQ(adapter_->flush(fh, 6), -EIO);
  EXPECT_EQ(fh->flushes, 2);
  fh->flush_error = std::make_exception_ptr(PosixErrorException("write-back failed", EIO));
  EXPECT_EQ(adapter_->flush(fh, 6), -EIO);

  FileHandle* handle = fh;
  EXPECT_EQ(adapter_->release(&handle), 0);
  // Release sets the caller's pointer to null, because the handle has destroyed itself. `fh`
  // points to the same object and must not be used from here on.
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(closed);
}


// An open file holding `content`, whose Close hands back `path` and destroys it.
FakeFileHandle* DataFileHandle(std::string content, std::string path) {
  auto* handle = LockingFileHandle().release();
  handle->state().data = std::move(content);
  handle->display_path = std::move(path);
  handle->delete_on_close = true;
  return handle;
}

TEST_F(LowlevelAdapterTest, DataOperationsGoToTheHandleAndCountTheirKeys) {
  StartAdapter();
  FakeFileHandle* fh = DataFileHandle("0123456789", "/dir/f");

  char buffer[8] = {};
  {
    ReadResultCollector collector(4, buffer);
    // Reads 4 bytes from offset 3. The file has 10 bytes, so the next read of 8 from offset 6
    // gives the 4 that are left, and one from offset 10 gives 0, the end of the file, not an
    // error.
    EXPECT_EQ(adapter_->read(collector.GetRootView(), 4, 3, fh), 4);
  }
  EXPECT_EQ(std::string(buffer, 4), "3456");
  {
    ReadResultCollector collector(8, buffer);
    EXPECT_EQ(adapter_->read(collector.GetRootView(), 8, 6, fh), 4);
  }
  {
    ReadResultCollector collector(8, buffer);
    EXPECT_EQ(adapter_->read(collector.GetRootView(), 8, 10, fh), 0);
  }

  // Three bytes at offset 7 replace "789" and leave the size at 10. The first flag, true here,
  // must arrive at the handle as a synchronous write.
  EXPECT_EQ(adapter_->write("abc", 3, 7, fh, true, false, {}), 3);
  EXPECT_EQ(fh->state().data, "0123456abc");
  EXPECT_TRUE(fh->last_write_synchronous);
  EXPECT_FALSE(fh->last_write_further);
  // A zero-length write, as an NFS WRITE of count 0 brings it (no buffer), writes nothing.
  int32_t completed = -1;
  EXPECT_EQ(adapter_->write(nullptr, 0, 7, fh, false, false, {}), 0);
  EXPECT_EQ(adapter_->write(nullptr, 0, 7, fh, true, false,
                            [&completed](int32_t result) { completed = result; }),
            0);
  EXPECT_EQ(completed, 0);
  // Still 1: the empty writes never reached the handle, so its null buffer was not touched. The
  // one with a callback must nevertheless report its completion with 0, or a caller waiting for it
  // would hang.
  EXPECT_EQ(fh->writes, 1);
  EXPECT_EQ(fh->state().data, "0123456abc");
  fh->flags = O_RDONLY;
  EXPECT_EQ(adapter_->write("abc", 3, 7, fh, false, false, {}), -EPERM);

  const int64_t fsyncs = lowlevel_ops_total.Get(kOpFsync);
  const int64_t fdatasyncs = lowlevel_ops_total.Get(kOpFdatasync);
  // The second argument chooses data-only syncing. It selects the key that is counted, here one
  // fsync and two fdatasyncs, and is passed on to the handle unchanged.
  EXPECT_EQ(adapter_->fsync(fh, false), 0);
  EXPECT_EQ(adapter_->fsync(fh, true), 0);
  EXPECT_EQ(adapter_->fsync(fh, true), 0);
  EXPECT_EQ(lowlevel_ops_total.Get(kOpFsync), fsyncs + 1);
  EXPECT_EQ(lowlevel_ops_total.Get(kOpFdatasync), fdatasyncs + 2);
  EXPECT_THAT(fh->syncs, ::testing::ElementsAre(false, true, true));

  const int64_t fallocates = lowlevel_ops_total.Get(kOpFallocate);
  // With true the range is freed, with false it is allocated. A length of 0 is refused before the
  // handle sees it, so just two calls are recorded, while the counter includes the refused one and
  // grows by 3.
  EXPECT_EQ(adapter_->fallocate(fh, true, 4096, 8192), 0);
  EXPECT_EQ(adapter_->fallocate(fh, false, 0, 10), 0);
  EXPECT_EQ(adapter_->fallocate(fh, true, 0, 0), -EINVAL);
  EXPECT_THAT(fh->allocations, ::testing::ElementsAre("free 4096+8192", "allocate 0+10"));
  EXPECT_EQ(lowlevel_ops_total.Get(kOpFallocate), fallocates + 3);

  FileHandle* handle = fh;
  EXPECT_EQ(adapter_->release(&handle), 0);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(LowlevelAdapterTest, ReleaseChecksThatBenchmarkFilesAreVisibleUnderTheMountPoint) {
  // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
  char mount_template[] = "/tmp/norvane-release-XXXXXX";
  ASSERT_NE(mkdtemp(mount_template), nullptr);
  const std::string mount_point = mount_template;
  options_.mount_point_ = mount_point;
  StartAdapter();
  ASSERT_EQ(::close(::creat((mount_point + "/seen.file.mdtest.1").c_str(), 0644)), 0);

  // Release looks for the file under the mount point when its path has the ".file.mdtest." form,
  // and logs an error if it is absent. A missing file with an ordinary name is not looked for, so
  // the last case logs nothing.
  struct {
    const char* path;
    int errors;
  } cases[] = {
      {"/missing.file.mdtest.0", 1},
      {"/seen.file.mdtest.1", 0},
      {"/missing-plain-file", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LoggedMessages logged;
    // Release destroys the handle, so each case needs a new one.
    FileHandle* handle = DataFileHandle("", c.path);
    EXPECT_EQ(adapter_->release(&handle), 0);
    EXPECT_EQ(handle, nullptr);
    const std::vector<std::string> lines = logged.GetWithLevels();
    EXPECT_EQ(CountLines(lines, "E "), c.errors);
    if (c.errors == 1) {
      EXPECT_EQ(CountLines(lines, "E " + mount_point + c.path + " 2: No such file or directory"),
                1);
    }
  }
  ::unlink((mount_point + "/seen.file.mdtest.1").c_str());
  ::rmdir(mount_point.c_str());
}

TEST_F(LowlevelAdapterTest, ReleaseWithALockOwnerDropsTheOwnersLocksFirstAndReportsAFailure) {
  StartAdapter();
  const int64_t releases = lowlevel_ops_total.Get(kOpRelease);
  bool closed = false;
  FakeFileHandle* fh = WritingBackFileHandle(&closed);
  // Makes the dropping of locks fail, which is the first step of a release with an owner. The
  // handle must be closed regardless, since it would otherwise stay open with nobody left to close
  // it, and the failure is both logged and returned.
  fh->unlock_error = std::make_exception_ptr(NorvaneException("the lock service is gone"));
  LoggedMessages logged;
  FileHandle* handle = fh;
  // The handle is closed all the same, and the caller hears of the locks it may still hold.
  EXPECT_EQ(adapter_->release(&handle, 6), -EIO);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(closed);
  EXPECT_EQ(CountLines(logged.GetWithLevels(), "E Failed to release all locks of owner 6 for "
                                               "file vol:7 because the lock service is gone"),
            1);
  EXPECT_EQ(lowlevel_ops_total.Get(kOpRelease), releases + 1);
}

// An open file that records its truncations; a truncation to 0 makes a new version of the file
// under `new_id` with one link.
class TruncatingFileHandle : public FakeFileHandle {
 public:
  TruncatingFileHandle(uint64_t id, uint64_t new_id) : id_(id), new_id_(new_id) {
    global_file_id = "vol:7";
  }
  using FakeFileHandle::Truncate;
  void Truncate(int64_t new_size, bool clear_special_capabilities,
                EntryCallback link_callback) override {
    // Throws before anything is recorded, so a refused truncation leaves neither a trace in
    // `truncations` nor a new id.
    if (fail) throw PosixErrorException("Truncate on a read-only handle", EPERM);
    truncations.push_back(std::to_string(new_size) + (clear_special_capabilities ? ":clear" : ""));
    if (new_size == 0) {
      // From here on GetFileId answers the new id, which is how the adapter can learn that the
      // file was replaced. The callback names the link that now leads to the new version, parent 1
      // and "f"; it may be empty, so it is tested first.
      id_ = new_id_;
      if (link_callback) link_callback(file_id_t(1), "f");
    }
  }
  uint64_t GetFileId() override { return id_; }

  bool fail = false;
  std::vector<std::string> truncations;

 private:
  uint64_t id_;
  const uint64_t new_id_;
};

TEST_F(LowlevelAdapterNamespaceTest, FtruncateGoesThroughTheHandleAndAnswersTheFilesAttributes) {
  StartAdapter();
  const uint64_t file = static_cast<uint64_t>(CreateFile("f"));
  // A second real file stands for the new version, so that the attributes of the new id can really
  // be read from the service.
  const uint64_t other = static_cast<uint64_t>(CreateFile("g"));
  std::vector<std::string> invalidated;
  adapter_->SetInvalidateEntryCallback([&](uint64_t parent, const std::string& name) {
    invalidated.push_back(std::to_string(parent) + "/" + name);
  });
  const int64_t ftruncates = lowlevel_ops_total.Get(kOpFtruncate);
  const int64_t truncates = lowlevel_ops_total.Get(kOpTruncate);

  // Lives on the stack and is never released, so the test can read its record to the end. It
  // starts with the id of "f" and moves to that of "g" at the truncation to 0.
  TruncatingFileHandle fh(file, other);
  struct stat attr {};
  attr.st_size = 100;
  int attribute_lifetime = -1;
  // A truncation to 100 keeps the file's id, so the attributes are those of `file` and the host is
  // told nothing. The flag true arrives at the handle as ":clear" in the record.
  ASSERT_EQ(adapter_->ftruncate(kUuid, file, true, &attr, &fh, &attribute_lifetime), 0);
  EXPECT_EQ(attr.st_ino, file);
  EXPECT_TRUE(invalidated.empty());
  // A truncation to 0 that made a new version tells the host of the link, and the attributes
  // are those of the file's new id.
  attr = {};
  attr.st_size = 0;
  ASSERT_EQ(adapter_->ftruncate(kUuid, file, false, &attr, &fh, &attribute_lifetime), 0);
  // The attributes are read after the truncation and under the handle's current id. Using the
  // inode passed in would answer for the old version.
  EXPECT_EQ(attr.st_ino, other);
  EXPECT_THAT(fh.truncations, ::testing::ElementsAre("100:clear", "0"));
  EXPECT_THAT(invalidated, ::testing::ElementsAre("1/f"));

  // The handle's refusal is the operation's errno; nothing is read afterwards.
  fh.fail = true;
  attr = {};
  attr.st_size = 5;
  EXPECT_EQ(adapter_->ftruncate(kUuid, file, false, &attr, &fh, &attribute_lifetime), -EPERM);
  // Zero because `attr` was cleared just before and a failed truncation fills nothing in.
  EXPECT_EQ(attr.st_ino, 0u);
  // The refused call counts too. Truncations through a handle have a key of their own, so the
  // count for truncations by path does not move.
  EXPECT_EQ(lowlevel_ops_total.Get(kOpFtruncate), ftruncates + 3);
  EXPECT_EQ(lowlevel_ops_total.Get(kOpTruncate), truncates);
  EXPECT_EQ(lowlevel_ops_in_flight.Get(kOpFtruncate), 0);
}

}  // namespace
}  // namespace norvane::testing
