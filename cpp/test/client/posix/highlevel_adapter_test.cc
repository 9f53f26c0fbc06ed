/*
 * Runs HighlevelAdapter against a test cluster and checks its return values, out-parameters, log
 * lines, counters and the requests that reach the services. The first fixture hands the adapter a
 * ready client through SetClient, while PathAdapterTest gives it a channel factory callback and
 * lets Start build the client. A path call then travels through VolumeInodeOperations to the
 * metadata node, whose recorded requests the tests parse back. Opened files end in fake handles
 * that share one state per global file id, so data written through one handle is readable through
 * another. The operation counters are global, so tests compare them with a baseline taken
 * beforehand, and teardown goes from the adapter down to the cluster.
 */
#include "client/posix/highlevel_adapter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/base/range.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/io/read_result.h"
#include "client/options/rpc_options.h"
#include "client/posix/adapter_metrics.h"
#include "client/posix/fuse_options.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/threads/operation_context.h"
#include "client/threads/rpc_mode.h"
#include "client/util/feature_flag.h"
#include "client/volume/client_implementation.h"
#include "client/volume/file_handle.h"
#include "client/volume/inode_operations.h"
#include "client/volume/users/credentials_cache.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.client.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "registry/DIRTYPES.pb.h"
#include "test/client/log/logged_messages.h"
#include "test/client/volume/users/fake_user_database.h"
#include "test/client/volume/volume_test_parts.h"
#include "testing/doubles/test_cluster.h"
#include "testing/fake_file_handle.h"
#include "testing/feature_flag_restorer.h"

namespace norvane::testing {
namespace {

constexpr char kVolumeUuid[] = "1f0e0d0c-0b0a-0908-0706-050403020146";

// Construction alone is under test: no cluster exists here, and neither SetClient nor Start is
// called.
TEST(HighlevelAdapterConstructionTest, TheMountPointParentAndTheVolumeModeComeFromTheOptions) {
  // The parent is what stands before the last slash. "/mnt/data/" therefore gives "/mnt/data",
  // since a trailing slash is not stripped first, "/mnt" gives "/" rather than an empty string,
  // and a path without a slash is returned as it is.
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
  // Naming a volume is what turns multi_volume() off; the cases above leave volume_ unset. The
  // start time stays 0 until Start has run, while the credentials cache exists from construction
  // on.
  FuseOptions options;
  options.volume_ = "vol";
  options.cache_mappings_ = true;
  options.enable_access_contexts_ = true;
  HighlevelAdapter adapter(&options, dir::CLIENT, ClientParts());
  EXPECT_FALSE(adapter.multi_volume());
  EXPECT_EQ(adapter.start_time_ms(), 0);
  EXPECT_NE(adapter.credentials_cache(), nullptr);
}

// Fixture with a running cluster that holds the one volume "vol" of tenant "tenant". A test
// creates adapter_ itself and calls GiveClient when it needs a client.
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
    // A fixed uuid, so that GetClientUuid can be compared with a literal.
    options_.uuid_ = "client-uuid-46";
    options_.http_bind_address_ = "127.0.0.1";
    options_.no_timesync_ = true;
    options_.no_statuspage_server_ = true;
    // The context is registered by address, so TearDown has to clear it before the member context_
    // is destroyed.
    OperationContext::Set(&context_);
  }
  // Users go before what they use: the adapter shares the client, the client holds a raw pointer
  // to the factory, and the factory's channels lead to the cluster. Tests that never call
  // GiveClient leave client_ and factory_ null, hence the checks.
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
    // Needs adapter_ to exist already, because the last step dereferences it. The factory is
    // started before the client that receives its raw pointer, and factory_ must stay alive until
    // that client is shut down.
    factory_ = cluster_->CreateChannelFactory("highlevel_adapter", RPCOptions());
    factory_->Start();
    ClientParts parts;
    parts.volume_factories = volume_parts_.Factories();
    // Replaces the inode operations from volume_parts_ with the real ones, so lookups and opens
    // produce requests to the metadata node.
    parts.volume_factories.make_inode_operations = VolumeInodeOperations::Factory();
    client_ = std::make_shared<ClientImplementation>(factory_.get(), &options_, dir::CLIENT,
                                                     std::move(parts));
    client_->Start();
    adapter_->SetClient(client_);
  }

  // Declared first and so destroyed last: the buffer pool outlives the members below, whatever
  // buffers they still hold.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  std::unique_ptr<TestCluster> cluster_;
  FuseOptions options_;
  VolumeParts volume_parts_;
  TestOperationContext context_;
  std::unique_ptr<rpc::RpcChannelFactory> factory_;
  std::shared_ptr<ClientImplementation> client_;
  std::unique_ptr<HighlevelAdapter> adapter_;
};

// Covers the time between construction and SetClient. The four accessors throw the same exception
// text, whichever of them is called, whereas the resolve call reports -EIO and leaves its output
// alone.
TEST_F(HighlevelAdapterTest, WithoutAClientNothingIsContactedAndEveryAccessorRefuses) {
  // Taken before the adapter is constructed, so the comparison at the end covers its constructor
  // as well.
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
  std::string out = "untouched";
  EXPECT_EQ(adapter_->resolve_volume_uuid("", "vol", &out), -EIO);
  EXPECT_EQ(out, "untouched");
  // Destroyed before the final count so that a request sent by the destructor would be noticed
  // too.
  adapter_.reset();
  EXPECT_EQ(cluster_->registry_node().requests().size(), registry_calls);
}

TEST_F(HighlevelAdapterTest, VolumesAreOpenedOnDemandAndNamesResolve) {
  adapter_ = std::make_unique<HighlevelAdapter>(&options_, dir::CLIENT, ClientParts());
  GiveClient();
  EXPECT_EQ(adapter_->GetClientUuid(), "client-uuid-46");
  EXPECT_EQ(adapter_->GetEffectiveTenant(), "");
  // The first request for the volume opens it; the lookup by uuid below must return the same
  // object, so name and uuid lead to one opened volume and not to two.
  const std::shared_ptr<InodeOperations> operations = adapter_->GetInodeOperationsForVolume("vol");
  ASSERT_NE(operations, nullptr);
  EXPECT_EQ(operations->GetVolumeUuid(), kVolumeUuid);
  EXPECT_EQ(adapter_->GetInodeOperationsForVolume(kVolumeUuid), operations);

  std::string out;
  ASSERT_EQ(adapter_->resolve_volume_uuid("tenant", "vol", &out), 0);
  EXPECT_EQ(out, kVolumeUuid);
  ASSERT_EQ(adapter_->resolve_volume_name("tenant", kVolumeUuid, &out), 0);
  EXPECT_EQ(out, "vol");
  ASSERT_EQ(adapter_->resolve_volume_tenant(kVolumeUuid, &out), 0);
  EXPECT_EQ(out, "tenant");
  // Resets the value left by the successful calls, so that a write on the failure path would show.
  out = "untouched";
  EXPECT_LT(adapter_->resolve_volume_uuid("tenant", "missing", &out), 0);
  EXPECT_EQ(out, "untouched");
}

}  // namespace
}  // namespace norvane::testing

// ---- The path operations, over an adapter started on the test cluster.

namespace norvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Posix = pbrpc::PosixFileService;

// The open-file record of the path tests: its handles are FakeFileHandles over the file's
// shared state, which delete themselves on Close as real ones do. Lock owners are
// "client-uuid-89:<number>".
class PathFileInfo : public FakeFileInfo {
 public:
  PathFileInfo(FileInfoArguments arguments, std::shared_ptr<FakeFileState> state,
               std::atomic<int>* closed)
      : FakeFileInfo(std::move(arguments)), state_(std::move(state)), closed_(closed) {}

  // Stands in for the storage servers: the new size is recorded and applied to the shared
  // contents, so other handles of the same file see the truncation. The first argument plays no
  // part.
  void TruncateAtOSD(int64_t, int64_t size) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->truncates.push_back(size);
    state_->data.resize(size);
  }
  FileHandle* CreateFileHandle(const pbrpc::openResponse&, int32_t flags, bool direct_io,
                               int32_t validation_mode, const pbrpc::UserCredentials&, bool,
                               bool pre_open, std::function<void()>, RangeCallback) override {
    // A pre-open gets no handle from this double, so callers must cope with nullptr.
    if (pre_open) return nullptr;
    // Nobody holds this in a smart pointer. With delete_on_close set the handle frees itself in
    // Close, so a test must not touch a FakeFileHandle after releasing it.
    auto* handle = new FakeFileHandle(state_, flags);
    handle->global_file_id = GetGlobalFileId();
    handle->lock_owner_prefix = "client-uuid-89:";
    handle->delete_on_close = true;
    // Points at the fixture's counter, which lets a test count closes after the handles themselves
    // are gone.
    handle->close_counter = closed_;
    handle->direct_io = direct_io;
    handle->validation_mode = validation_mode;
    return handle;
  }

 private:
  std::shared_ptr<FakeFileState> state_;
  std::atomic<int>* const closed_;
};

// A multi-volume path adapter started on a test cluster with the volume "vol", whose metadata
// operations are the real ones over the metadata double and whose open files are PathFileInfos.
class PathAdapterTest : public HighlevelAdapterTest {
 protected:
  // The base class installs the context first; the names then make "alice" of group "users" the
  // caller of the operations in these tests.
  void SetUp() override {
    HighlevelAdapterTest::SetUp();
    context_.SetUserAndGroupNames("alice", "users");
  }
  // The adapter is stopped while the cluster still runs. Here the adapter owns its client, so
  // client_ and factory_ of the base class stay null and their teardown steps are skipped.
  void TearDown() override {
    if (adapter_ != nullptr) adapter_->Stop();
    HighlevelAdapterTest::TearDown();
  }

  // Builds the adapter without starting it, for tests that take counters, script answers or expect
  // Start itself to fail.
  void MakeAdapter() {
    ClientParts parts;
    parts.volume_factories = volume_parts_.Factories();
    parts.volume_factories.make_inode_operations = VolumeInodeOperations::Factory();
    // Called when a volume needs a record for an open file. Records with the same global file id
    // get the same FakeFileState, which is how a reader sees what a separate writer wrote.
    parts.volume_factories.make_file_info =
        [this](FileInfoArguments arguments) -> std::unique_ptr<FileInfo> {
      std::shared_ptr<FakeFileState> state;
      {
        std::lock_guard<std::mutex> lock(files_mutex_);
        // operator[] inserts a null pointer for an id not seen before, and the next line fills it.
        // The reference is used under the lock only; the copy in `state` is what leaves the block.
        std::shared_ptr<FakeFileState>& slot = files_[arguments.global_file_id];
        if (slot == nullptr) slot = std::make_shared<FakeFileState>();
        state = slot;
      }
      return std::make_unique<PathFileInfo>(std::move(arguments), state, &closed_handles_);
    };
    // The callback captures this and is invoked by the adapter, so cluster_ must be set up before
    // Start.
    adapter_ = std::make_unique<HighlevelAdapter>(
        &options_, dir::CLIENT, std::move(parts),
        [this] { return cluster_->CreateChannelFactory("highlevel_adapter", RPCOptions()); });
  }
  void StartAdapter(bool list_root = false) {
    MakeAdapter();
    adapter_->Start(list_root);
  }

  // The requests of procedure `proc_id` the metadata service received, parsed, oldest first.
  template <typename Request>
  std::vector<Request> Requests(uint32_t proc_id) {
    // Covers everything recorded since the cluster started, setup calls included. Tests therefore
    // look at back() for the latest request or compare sizes before and after.
    std::vector<Request> result;
    for (const RecordedRequest& request : cluster_->metadata_node(kVolumeUuid).requests()) {
      // Both ids are compared, because a procedure number identifies a call only within its
      // interface.
      if (request.interface_id != Posix::kInterfaceId || request.proc_id != proc_id) continue;
      Request parsed;
      EXPECT_TRUE(parsed.ParseFromString(request.message));
      result.push_back(parsed);
    }
    return result;
  }
  // Unlike Requests, this counts whatever the node received, of any interface or procedure, which
  // suits checks that nothing was sent.
  size_t MetadataRequests() { return cluster_->metadata_node(kVolumeUuid).requests().size(); }
  size_t RegistryRequests() { return cluster_->registry_node().requests().size(); }

  // Creates `path` with O_CREAT | O_RDWR and releases it.
  void CreateFile(const std::string& path) {
    FileHandle* handle = nullptr;
    // A failed ASSERT inside this helper returns from the helper, not from the calling test, which
    // then runs on without the file.
    ASSERT_EQ(adapter_->create(path.c_str(), 0644, O_CREAT | O_RDWR, &handle, nullptr, nullptr),
              0);
    ASSERT_EQ(adapter_->release(1, &handle), 0);
  }

  std::mutex files_mutex_;
  std::map<std::string, std::shared_ptr<FakeFileState>> files_;
  std::atomic<int> closed_handles_{0};
};

// MakeAbsolutePath works on the options and the given path, so the adapter is not started here.
TEST_F(PathAdapterTest, PathsAreNormalisedBelowTheBasePath) {
  MakeAdapter();
  // Dots are resolved on the joined path, not on the argument alone. With base "/vol/sub", "/.."
  // becomes "/vol/sub/.." and so "/vol", one level above the base, which is accepted. Three ".."
  // over two components would climb above "/" and are refused.
  const struct {
    const char* base;
    const char* path;
    const char* expected;  // null: EINVAL
  } cases[] = {
      {"", "", "/"},
      {"", "/", "/"},
      {"", "a/b", "/a/b"},
      {"", "/a//b/", "/a/b"},
      {"", "/a/./b/../c", "/a/c"},
      {"", "/./.", "/"},
      {"", "/..", nullptr},
      {"", "/a/../../b", nullptr},
      {"/vol/sub", "/x", "/vol/sub/x"},
      {"/vol/sub", "/..", "/vol"},
      {"/vol/sub", "/", "/vol/sub"},
      {"/vol/sub", "/../../..", nullptr},
  };
  for (const auto& c : cases) {
    // Changed after the adapter was built: the adapter reads the base path from the options at the
    // time of the call.
    options_.path_in_volume_ = c.base;
    if (c.expected != nullptr) {
      EXPECT_EQ(adapter_->MakeAbsolutePath(c.path), c.expected) << c.base << c.path;
      continue;
    }
    try {
      adapter_->MakeAbsolutePath(c.path);
      ADD_FAILURE() << c.base << c.path;
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EINVAL);
      // The message quotes base and path as given, before any normalisation.
      EXPECT_EQ(std::string(e.what()), std::string("Invalid path ") + c.base + c.path);
    }
  }

  // getattr throws the invalid path; every other operation returns -EINVAL. Both are counted.
  options_.path_in_volume_ = "";
  // A baseline, since other tests of the same process may have counted getattr calls already.
  const int64_t total = highlevel_ops_total.Get(kOpGetattr);
  pbrpc::Stat stat;
  EXPECT_THROW(adapter_->getattr("/..", false, false, true, true, &stat), PosixErrorException);
  struct stat statbuf {};
  EXPECT_THROW(adapter_->getattr("/..", &statbuf), PosixErrorException);
  EXPECT_EQ(adapter_->fgetattr("/..", &statbuf), -22);
  EXPECT_EQ(adapter_->truncate("/a/../..", 0), -22);
  // Both getattr overloads and fgetattr share one key, so the three calls add 3; the truncate
  // counts under its own key.
  EXPECT_EQ(highlevel_ops_total.Get(kOpGetattr), total + 3);
  // The in-flight counters must come back to 0 also when the operation leaves by an exception.
  EXPECT_EQ(highlevel_ops_in_flight.Get(kOpGetattr), 0);
  EXPECT_EQ(highlevel_ops_in_flight.Get(kOpTruncate), 0);
}

TEST_F(PathAdapterTest, StartAndStopAreCountedAndTheTenantNeedsAStartedClient) {
  MakeAdapter();
  const int64_t starts = highlevel_ops_total.Get(kOpStart);
  const int64_t stops = highlevel_ops_total.Get(kOpStop);
  try {
    adapter_->GetEffectiveTenant();
    ADD_FAILURE() << "no exception";
  } catch (const NorvaneException& e) {
    EXPECT_STREQ(e.what(),
                 "client_ has failed: Client not yet initialized, effective tenant is unknown.");
  }
  adapter_->Stop();  // before Start: counted, nothing else
  EXPECT_EQ(highlevel_ops_total.Get(kOpStop), stops + 1);
  // Start still works after the early Stop, so stopping an adapter that was not started leaves it
  // usable. TearDown depends on the same tolerance when a test's Start failed or was not called.
  adapter_->Start(true);
  EXPECT_EQ(highlevel_ops_total.Get(kOpStart), starts + 1);
  EXPECT_EQ(highlevel_ops_in_flight.Get(kOpStart), 0);
  EXPECT_EQ(adapter_->GetEffectiveTenant(), "");
  EXPECT_GT(adapter_->start_time_ms(), 0);
}

// With a volume named in the options, Start(true) lists its root once, and later paths carry no
// volume name.
TEST_F(PathAdapterTest, ASingleVolumeMountReadsItsRootAtStart) {
  options_.volume_ = "vol";
  StartAdapter(true);
  EXPECT_FALSE(adapter_->multi_volume());
  EXPECT_EQ(Requests<pbrpc::ReaddirRequest>(Posix::kReaddirProcId).size(), 1u);
  // Paths are paths inside the volume.
  ASSERT_EQ(adapter_->mkdir("/d", 0755), 0);
  pbrpc::Stat stat;
  ASSERT_EQ(adapter_->getattr("/d", false, false, true, true, &stat), 0);
  // The mode also holds the permission bits, so it is masked down to the file type before the
  // comparison.
  EXPECT_EQ(stat.posix_attrs().mode() & S_IFMT, static_cast<uint32_t>(S_IFDIR));
}

TEST_F(PathAdapterTest, ARootThatIsNotFoundAtStartOpensTheVolumeByName) {
  options_.volume_ = "vol";
  // The scripted ENOENT must be in place before Start, whose root check sends the GetAttr that
  // receives it. Start then has to return normally, and the getattr below must find the root as
  // file id 1.
  cluster_->metadata_node(kVolumeUuid)
      .Script(Posix::kInterfaceId, Posix::kGetAttrProcId,
              Response::Error(pbrpc::ERRNO, "gone", pbrpc::POSIX_ERROR_ENOENT));
  StartAdapter();
  EXPECT_EQ(highlevel_ops_in_flight.Get(kOpStart), 0);
  pbrpc::Stat stat;
  EXPECT_EQ(adapter_->getattr("/", false, false, true, true, &stat), 0);
  EXPECT_EQ(stat.file_id(), 1);
}

TEST_F(PathAdapterTest, AnyOtherFailureOfTheRootCheckReachesTheCallerOfStart) {
  options_.volume_ = "vol";
  cluster_->metadata_node(kVolumeUuid)
      .Script(Posix::kInterfaceId, Posix::kGetAttrProcId,
              Response::Error(pbrpc::ERRNO, "no", pbrpc::POSIX_ERROR_EACCES));
  // Building is kept apart from starting so that the try block covers Start alone.
  MakeAdapter();
  try {
    adapter_->Start(false);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EACCES);
  }
  // A Start that throws must not leave itself counted as running.
  EXPECT_EQ(highlevel_ops_in_flight.Get(kOpStart), 0);
}

// The open answer is fetched through the inode operations directly and then handed to the adapter,
// which sends no open of its own key's count and only builds the handle.
TEST_F(PathAdapterTest, AnOpenAnswerObtainedElsewhereOpensTheFile) {
  StartAdapter();
  CreateFile("/vol/f");
  pbrpc::Stat stat;
  ASSERT_EQ(adapter_->getattr("/vol/f", false, false, true, true, &stat), 0);
  pbrpc::CreateOrOpenRequest request;
  request.set_volume_uuid(kVolumeUuid);
  request.set_open_file_id(stat.file_id());
  // The request carries the protocol's flag constant, while openWithResponse below takes the
  // platform's O_ flags.
  request.set_flags(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  const pbrpc::openResponse response =
      adapter_->GetInodeOperationsForVolume("vol")->CreateOrOpen(
          request, context_.GenerateUserCredentials());
  const int64_t total = highlevel_ops_total.Get(kOpOpen);
  FileHandle* handle = adapter_->openWithResponse(response, O_RDWR | O_DIRECT, false, false);
  ASSERT_NE(handle, nullptr);
  // O_DIRECT is not part of the answer; it comes from the flags passed beside it and has to reach
  // CreateFileHandle as direct_io.
  EXPECT_TRUE(static_cast<FakeFileHandle*>(handle)->direct_io);
  EXPECT_EQ(handle->GetGlobalFileId(),
            std::string(kVolumeUuid) + ":" + std::to_string(stat.file_id()));
  EXPECT_EQ(highlevel_ops_total.Get(kOpOpen), total);  // not counted
  ASSERT_EQ(adapter_->release(1, &handle), 0);
  // An answer without a storage descriptor opens nothing.
  pbrpc::openResponse without = response;
  // After the clear only the global file id is put back, so the answer still names the volume and
  // file but has nothing else in its descriptor.
  without.clear_file_storage_descriptor();
  without.mutable_file_storage_descriptor()->mutable_access_capability()->set_global_file_id(
      response.file_storage_descriptor().access_capability().global_file_id());
  EXPECT_THROW(adapter_->openWithResponse(without, O_RDONLY, false, false), NorvaneException);
}

// Errors are planted in the fake handle's flush, because flush passes them through the adapter's
// common translation without involving a service.
TEST_F(PathAdapterTest, FailuresBecomeNegativeErrnoValuesAndTheCountersReturn) {
  StartAdapter();
  FileHandle* handle = nullptr;
  ASSERT_EQ(adapter_->create("/vol/f", 0644, O_CREAT | O_RDWR, &handle, nullptr, nullptr), 0);
  auto* fh = static_cast<FakeFileHandle*>(handle);
  struct Case {
    // An exception_ptr lets one table hold exceptions of different types and keeps the type when
    // it is rethrown.
    std::exception_ptr error;
    int expected;
    const char* logged;  // the line's beginning, or null for none
    bool counted;        // in "/client/application_errors"
  };
  // The error code decides the errno: RETRY gives EAGAIN (11), ACCESS_DENIED EACCES (13),
  // ENTITY_NOT_FOUND ENOENT (2), and other failures fall to EIO (5). A PosixErrorException keeps
  // its own errno and counts as an ordinary outcome: no log line and no application error.
  const Case cases[] = {
      {std::make_exception_ptr(ErrorResponseException("busy", pbrpc::RETRY)), -11,
       "E A retryable ErrorResponseException occurred: busy. Passing resource temporarily "
       "unavailable error (EAGAIN) to application",
       true},
      {std::make_exception_ptr(ErrorResponseException("no", pbrpc::ACCESS_DENIED)), -13, nullptr,
       true},
      {std::make_exception_ptr(ErrorResponseException("gone", pbrpc::ENTITY_NOT_FOUND)), -2,
       "I Returning an ENTITY_NOT_FOUND as ENOENT: gone. ", true},
      {std::make_exception_ptr(ErrorResponseException("odd", pbrpc::INTERNAL_SERVER_ERROR)), -5,
       "E An ErrorResponseException occurred: odd. Passing IO error (EIO) to application", true},
      {std::make_exception_ptr(NorvaneException("broken")), -5,
       "E An exception occurred: broken. Passing IO error (EIO) to application", true},
      {std::make_exception_ptr(PosixErrorException("full", ENOSPC)), -ENOSPC, nullptr, false},
  };
  for (const Case& c : cases) {
    fh->flush_error = c.error;
    const int64_t errors = client_application_errors.Get();
    const int64_t total = highlevel_ops_total.Get(kOpFlush);
    // Lives for one round of the loop, so the lines of one case do not mix with those of the next.
    LoggedMessages logged;
    EXPECT_EQ(adapter_->flush(fh), c.expected);
    const std::vector<std::string> lines = logged.GetWithLevels();
    if (c.logged == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.expected;
    } else {
      // Stops the test when nothing was logged, since the next line reads lines[0].
      ASSERT_EQ(lines.size(), 1u) << c.logged;
      EXPECT_EQ(lines[0], c.logged);
    }
    EXPECT_EQ(client_application_errors.Get(), errors + (c.counted ? 1 : 0)) << c.expected;
    EXPECT_EQ(highlevel_ops_total.Get(kOpFlush), total + 1);
    EXPECT_EQ(highlevel_ops_in_flight.Get(kOpFlush), 0);
  }
  // Removes the planted error before the handle is used again and released.
  fh->flush_error = nullptr;

  // A service's refusal reaches the caller the same way.
  cluster_->metadata_node(kVolumeUuid)
      .Script(Posix::kInterfaceId, Posix::kGetAttrProcId,
              Response::Error(pbrpc::ACCESS_DENIED, "not yours"));
  struct stat statbuf {};
  // The volume is already open through the create above, so this call reaches the metadata node
  // and gets the scripted refusal. On a volume not yet opened fgetattr gives -5 without asking.
  EXPECT_EQ(adapter_->fgetattr("/vol", &statbuf), -13);
  EXPECT_EQ(adapter_->release(1, &handle), 0);
}

// In a multi-volume mount "/" belongs to no volume, so the adapter makes up its attributes itself.
TEST_F(PathAdapterTest, TheMultiVolumeRootIsAnsweredWithoutACall) {
  StartAdapter();
  const size_t registry = RegistryRequests();
  pbrpc::Stat stat;
  ASSERT_EQ(adapter_->getattr("/", false, false, true, true, &stat), 0);
  // Octal 040555 is a directory that everyone may read and search and nobody may write.
  EXPECT_EQ(stat.posix_attrs().mode(), 040555u);
  EXPECT_EQ(stat.posix_attrs().owner(), "norvane");
  EXPECT_EQ(stat.posix_attrs().group(), "nobody");
  EXPECT_EQ(stat.file_id(), 1);
  EXPECT_EQ(RegistryRequests(), registry);
  // Mask 7 asks for read, write and execute at once and is granted, although the mode above has no
  // write bit.
  EXPECT_EQ(adapter_->access("/", 7), 0);
  // Operations that need a file refuse the root with EIO.
  EXPECT_EQ(adapter_->truncate("/", 0), -5);
  EXPECT_EQ(adapter_->chmod("/", 0755), -5);
  uint32_t flags[2] = {};
  EXPECT_EQ(adapter_->ioctl("/", 0x80086601, flags), -5);

  struct statvfs out {};
  // A marker value: statfs must fill its own fields and leave this one as the caller set it.
  out.f_fsid = 77;
  ASSERT_EQ(adapter_->statfs("/", &out), 0);
  // This is 2^63 - 1, the largest signed 64-bit number.
  EXPECT_EQ(out.f_files, 9223372036854775807ULL);
  EXPECT_EQ(out.f_fsid, 77u);
  ASSERT_EQ(adapter_->statfs("/vol", &out), 0);
  EXPECT_EQ(out.f_files, 9223372036854775807ULL);
  EXPECT_LE(out.f_ffree, out.f_files);
}

TEST_F(PathAdapterTest, TenantDirectoriesAreRootsOnlyWithHierarchicalVolumes) {
  // Feature flags are shared by the whole process; the restorer puts them back when the test ends,
  // also after a failed ASSERT.
  FeatureFlagRestorer restorer;
  options_.multi_tenant_ = true;
  FeatureFlag::DisableFeature(features::hierarchical_volumes.GetName());
  StartAdapter();
  pbrpc::Stat stat;
  // Without the feature the option names no tenant directories: "/tenant" is an unknown volume,
  // not a walk into a tenant namespace that does not exist.
  EXPECT_EQ(adapter_->getattr("/tenant", false, false, true, true, &stat), -ENOENT);
  // Switched on while the adapter is running: the flag is consulted per call, so the same path
  // that was an unknown volume now becomes a virtual directory.
  FeatureFlag::ApplyFeature(features::hierarchical_volumes.GetName());
  const size_t registry = RegistryRequests();
  ASSERT_EQ(adapter_->getattr("/tenant", false, false, true, true, &stat), 0);
  EXPECT_EQ(stat.posix_attrs().mode(), 040555u);
  EXPECT_EQ(stat.posix_attrs().owner(), "norvane");
  // The tenant directory is answered locally like the root, without asking the registry whether
  // such a tenant exists.
  EXPECT_EQ(RegistryRequests(), registry);
}

TEST_F(PathAdapterTest, OperationsOnAVolumeThatIsNotOpenFailWithEio) {
  StartAdapter();
  // Without force_volume_open the volume a path names alone is not opened: the access has no
  // metadata operations, and the asserting operations fail instead of stopping the process.
  struct stat statbuf {};
  EXPECT_EQ(adapter_->fgetattr("/vol", &statbuf), -5);
  EXPECT_EQ(adapter_->truncate("/vol", 0), -5);
  // At least one time must be set here, because a call with both entries UTIME_OMIT succeeds
  // before the volume is looked at.
  const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  EXPECT_EQ(adapter_->utimens("/vol", times), -5);
  // getattr answers it with writable virtual attributes.
  pbrpc::Stat stat;
  ASSERT_EQ(adapter_->getattr("/vol", false, false, true, true, &stat), 0);
  // Octal 040777 has the write bits that the virtual root's 040555 lacks.
  EXPECT_EQ(stat.posix_attrs().mode(), 040777u);
  EXPECT_EQ(stat.file_id(), 1);
  // By id: an unknown volume and file id 0 are the caller's errors, not fatal.
  EXPECT_EQ(adapter_->getattrById("missing", 0, file_id_t(1), &stat), -ENOENT);
  EXPECT_EQ(adapter_->getattrById("vol", 0, file_id_t(0), &stat), -EINVAL);
  // A marker that is compared but not dereferenced; it shows that a failed openById does not write
  // its out-parameter.
  FileHandle* handle = reinterpret_cast<FileHandle*>(0x1);
  EXPECT_EQ(adapter_->openById("missing", file_id_t(1), 0, O_RDONLY, 0, &handle, nullptr, nullptr,
                               false, false, false, nullptr, false, 0),
            -ENOENT);
  EXPECT_EQ(adapter_->openById("vol", file_id_t(0), 0, O_RDONLY, 0, &handle, nullptr, nullptr,
                               false, false, false, nullptr, false, 0),
            -EINVAL);
  EXPECT_EQ(handle, reinterpret_cast<FileHandle*>(0x1));
  pbrpc::openResponse response;
  // The part before the colon selects the volume. This uuid belongs to none, and since
  // openWithResponse returns a handle and not a number, the ENOENT arrives as an exception.
  response.mutable_file_storage_descriptor()->mutable_access_capability()->set_global_file_id(
      "ffffffff-0b0a-0908-0706-050403020100:5");
  try {
    adapter_->openWithResponse(response, O_RDONLY, false, false);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), ENOENT);
  }
}

TEST_F(PathAdapterTest, AttributesTimesAndOwnershipAreSentAsAsked) {
  StartAdapter();
  CreateFile("/vol/f");
  // Counted after CreateFile, so that its own requests do not disturb the comparison.
  const size_t before = MetadataRequests();

  // Both omitted: nothing resolved, nothing sent.
  const struct timespec omit[2] = {{5, UTIME_OMIT}, {6, UTIME_OMIT}};
  EXPECT_EQ(adapter_->utimens("/vol/f", omit), 0);
  EXPECT_EQ(MetadataRequests(), before);

  // By POSIX the first entry is the access time and the second the modification time.
  const struct timespec mtime_only[2] = {{5, UTIME_OMIT}, {1234, 999}};
  ASSERT_EQ(adapter_->utimens("/vol/f", mtime_only), 0);
  std::vector<pbrpc::SetAttrRequest> sent = Requests<pbrpc::SetAttrRequest>(Posix::kSetAttrProcId);
  ASSERT_EQ(sent.size(), 1u);
  // to_set is a bit mask of the attributes to change. The modification time alone is 32, both
  // times together are 48, which leaves 16 for the access time; the calls below show mode as 1,
  // owner as 2 and group as 4.
  EXPECT_EQ(sent[0].to_set(), 32u);
  EXPECT_EQ(sent[0].stbuf().posix_attrs().mtime_s(), 1234);

  // UTIME_NOW and tv_sec 0 both mean now.
  const struct timespec now[2] = {{0, 0}, {77, UTIME_NOW}};
  ASSERT_EQ(adapter_->utimens("/vol/f", now), 0);
  sent = Requests<pbrpc::SetAttrRequest>(Posix::kSetAttrProcId);
  EXPECT_EQ(sent.back().to_set(), 48u);
  EXPECT_GT(sent.back().stbuf().posix_attrs().atime_s(), 1000000000);
  EXPECT_GT(sent.back().stbuf().posix_attrs().mtime_s(), 1000000000);

  // The fields of utimbuf are access time first, then modification time.
  const struct utimbuf times = {11, 22};
  ASSERT_EQ(adapter_->utime("/vol/f", &times), 0);
  sent = Requests<pbrpc::SetAttrRequest>(Posix::kSetAttrProcId);
  EXPECT_EQ(sent.back().to_set(), 48u);
  EXPECT_EQ(sent.back().stbuf().posix_attrs().atime_s(), 11);
  EXPECT_EQ(sent.back().stbuf().posix_attrs().mtime_s(), 22);

  ASSERT_EQ(adapter_->chmod("/vol/f", 0600), 0);
  EXPECT_EQ(Requests<pbrpc::SetAttrRequest>(Posix::kSetAttrProcId).back().to_set(), 1u);

  // chown: nothing for (-1, -1) and two empty names; (1000, -1) only the owner.
  const size_t sets = Requests<pbrpc::SetAttrRequest>(Posix::kSetAttrProcId).size();
  // Minus one is chown's value for "leave this id alone"; for the overload taking names an empty
  // string has the same meaning.
  EXPECT_EQ(adapter_->chown("/vol/f", static_cast<uid_t>(-1), static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(adapter_->chown("/vol/f", std::string(), std::string()), 0);
  EXPECT_EQ(Requests<pbrpc::SetAttrRequest>(Posix::kSetAttrProcId).size(), sets);
  // A uid other than the caller's is named by the user database, never by the caller's name;
  // the service refuses to give the caller's file away to that user.
  FakeUserDatabase users;
  users.users = {{1000, "bob"}};
  EXPECT_EQ(adapter_->chown("/vol/f", static_cast<uid_t>(1000), static_cast<gid_t>(-1)), -EPERM);
  // The refusal comes from the service, so the request was sent and its owner name and mask can
  // still be examined.
  sent = Requests<pbrpc::SetAttrRequest>(Posix::kSetAttrProcId);
  EXPECT_EQ(sent.back().to_set(), 2u);
  // The temporary shared_ptr ends with this statement; the raw pointer relies on the adapter
  // keeping the opened volume.
  auto* volume =
      dynamic_cast<VolumeInodeOperations*>(adapter_->GetInodeOperationsForVolume("vol").get());
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(sent.back().stbuf().posix_attrs().owner(), "bob");
  // The name found during the chown is now answered by the volume's credentials cache.
  EXPECT_EQ(volume->GetCredentialsCache()->GetNameForUid(1000), "bob");
  ASSERT_EQ(adapter_->chown("/vol/f", std::string(), std::string("users")), 0);
  sent = Requests<pbrpc::SetAttrRequest>(Posix::kSetAttrProcId);
  EXPECT_EQ(sent.back().to_set(), 4u);
  EXPECT_EQ(sent.back().stbuf().posix_attrs().group(), "users");

  // The changes are read back through getattr.
  pbrpc::Stat stat;
  ASSERT_EQ(adapter_->getattr("/vol/f", false, false, true, true, &stat), 0);
  // Masking with 07777 drops the file type and keeps permission, set-id and sticky bits.
  EXPECT_EQ(stat.posix_attrs().mode() & 07777, 0600u);
  EXPECT_EQ(stat.posix_attrs().group(), "users");
  struct stat statbuf {};
  ASSERT_EQ(adapter_->fgetattr("/vol/f", &statbuf), 0);
  EXPECT_EQ(statbuf.st_ino, static_cast<ino_t>(stat.file_id()));
  EXPECT_EQ(adapter_->access("/vol/f", R_OK), 0);
  EXPECT_EQ(adapter_->access("/vol/missing", R_OK), -ENOENT);
  EXPECT_EQ(highlevel_ops_in_flight.Get(kOpSetattr), 0);
}

// The adapter's readlink returns 0 on success, not a length, and terminates the text within the
// given size, so a cut target cannot be told from the return value.
TEST_F(PathAdapterTest, ReadlinkCutsTheTargetToTheBuffer) {
  StartAdapter();
  ASSERT_EQ(adapter_->symlink("0123456789", "/vol/l"), 0);
  ASSERT_EQ(adapter_->symlink("../nowhere", "/vol/rel"), 0);
  char small[5];
  // Filled with 'x' so that a missing terminator would make the string comparison fail.
  memset(small, 'x', sizeof(small));
  ASSERT_EQ(adapter_->readlink("/vol/l", small, sizeof(small)), 0);
  // Five bytes hold four characters and the terminator.
  EXPECT_STREQ(small, "0123");
  char large[16];
  memset(large, 'x', sizeof(large));
  // Ten characters and the terminator need exactly 11 bytes, so nothing is cut here.
  ASSERT_EQ(adapter_->readlink("/vol/l", large, 11), 0);
  EXPECT_STREQ(large, "0123456789");
  char untouched = 'x';
  // With size 0 there is no room even for a terminator, and the buffer must not be written.
  EXPECT_EQ(adapter_->readlink("/vol/l", &untouched, 0), 0);
  EXPECT_EQ(untouched, 'x');
  ASSERT_EQ(adapter_->readlink("/vol/rel", large, sizeof(large)), 0);
  // The stored target comes back word for word; a relative one is not resolved against the link's
  // directory.
  EXPECT_STREQ(large, "../nowhere");
}

TEST_F(PathAdapterTest, IoctlServesTheImmutableFlagThroughThePath) {
  StartAdapter();
  CreateFile("/vol/f");
  constexpr unsigned int kGetFlags = 0x80086601;
  constexpr unsigned int kSetFlags = 0x40086602;
  // The size field of this request is 0x1C, that is 28 bytes, which matches the seven 32-bit words
  // of fsxattr below.
  constexpr unsigned int kFsGetXattr = 0x801C581F;
  // All bits are set beforehand so that a word the call fails to write would stand out from a
  // zero.
  uint32_t word[2] = {0xFFFFFFFF, 0xFFFFFFFF};
  ASSERT_EQ(adapter_->ioctl("/vol/f", kGetFlags, word), 0);
  EXPECT_EQ(word[0], 0u);
  EXPECT_EQ(word[1], 0u);  // the request's size field is 8: both words are cleared
  // Two flag bits are asked for, 0x10 and 0x20, but only 0x10 is read back afterwards; the other
  // is dropped without an error.
  uint32_t set[2] = {0x30, 0};
  ASSERT_EQ(adapter_->ioctl("/vol/f", kSetFlags, set), 0);
  word[0] = word[1] = 0xFFFFFFFF;
  ASSERT_EQ(adapter_->ioctl("/vol/f", kGetFlags, word), 0);
  EXPECT_EQ(word[0], 0x10u);
  EXPECT_EQ(word[1], 0u);
  uint32_t fsxattr[7];
  memset(fsxattr, 0xFF, sizeof(fsxattr));
  ASSERT_EQ(adapter_->ioctl("/vol/f", kFsGetXattr, fsxattr), 0);
  // The same immutable flag has another bit in this structure: 0x10 in the flags word appears here
  // as 0x8, and the other six words are zeroed.
  EXPECT_EQ(fsxattr[0], 0x8u);
  for (int i = 1; i < 7; ++i) EXPECT_EQ(fsxattr[i], 0u);
  // An fsxattr of 24 bytes and FS_IOC_GETVERSION are refused and send nothing.
  const size_t before = MetadataRequests();
  EXPECT_EQ(adapter_->ioctl("/vol/f", 0x40185820, fsxattr), -22);
  EXPECT_EQ(adapter_->ioctl("/vol/f", 0x80087601, fsxattr), -22);
  EXPECT_EQ(MetadataRequests(), before);
}

TEST_F(PathAdapterTest, CreateAndOpenPassTheirFlagsAndLeaveAFailedOpenUntouched) {
  StartAdapter();
  FileHandle* handle = nullptr;
  bool created = false;
  bool keep_cache = true;
  ASSERT_EQ(adapter_->create("/vol/f", 0640, O_CREAT | O_RDWR, &handle, &keep_cache, &created),
            0);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(created);
  ASSERT_EQ(adapter_->release(1, &handle), 0);
  EXPECT_EQ(handle, nullptr);
  // Without O_EXCL an existing file is simply opened. `created` still holds true from the first
  // create, so the call has to write false explicitly.
  ASSERT_EQ(adapter_->create("/vol/f", 0640, O_CREAT | O_RDWR | O_DIRECT, &handle, nullptr,
                             &created),
            0);
  EXPECT_FALSE(created);
  EXPECT_TRUE(static_cast<FakeFileHandle*>(handle)->direct_io);
  ASSERT_EQ(adapter_->release(1, &handle), 0);
  // O_EXCL turns the existing file into an error; the handle, null since the release, stays null.
  EXPECT_EQ(adapter_->create("/vol/f", 0640, O_CREAT | O_EXCL | O_RDWR, &handle, nullptr,
                             &created),
            -EEXIST);
  EXPECT_EQ(handle, nullptr);

  // The estimate is sent only when it is 1 or more.
  for (const int64_t estimate : {int64_t{0}, int64_t{-1}, int64_t{4096}}) {
    // A separate name per estimate, so each round creates a new file.
    const std::string path = "/vol/e" + std::to_string(estimate);
    ASSERT_EQ(adapter_->createWithFileSizeEstimate(path.c_str(), 0644, O_CREAT | O_WRONLY,
                                                   estimate, &handle, nullptr, nullptr, nullptr),
              0);
    ASSERT_EQ(adapter_->release(1, &handle), 0);
    const pbrpc::CreateOrOpenRequest sent =
        Requests<pbrpc::CreateOrOpenRequest>(Posix::kCreateOrOpenProcId).back();
    // For 0 and -1 the field is left unset, so the service can tell "no estimate" from a number.
    EXPECT_EQ(sent.has_estimated_file_size(), estimate > 0) << estimate;
    if (estimate > 0) EXPECT_EQ(sent.estimated_file_size(), estimate);
  }

  // open: a missing file without O_CREAT is ENOENT and the out-parameter stays.
  FileHandle* untouched = reinterpret_cast<FileHandle*>(0x1);
  EXPECT_EQ(adapter_->open("/vol/missing", O_RDONLY, &untouched, nullptr, false, false, nullptr,
                           false),
            -ENOENT);
  EXPECT_EQ(untouched, reinterpret_cast<FileHandle*>(0x1));
  // With O_CREAT the file is made by parent and name, with mode and umask override 0.
  ASSERT_EQ(adapter_->open("/vol/made", O_CREAT | O_WRONLY | O_DIRECT, &handle, nullptr, true,
                           false, nullptr, false),
            0);
  // The cast holds because PathFileInfo creates nothing but FakeFileHandles; the fields must be
  // read before the release below frees the object.
  auto* made = static_cast<FakeFileHandle*>(handle);
  EXPECT_TRUE(made->direct_io);
  EXPECT_EQ(made->validation_mode, 2);
  const pbrpc::CreateOrOpenRequest sent =
      Requests<pbrpc::CreateOrOpenRequest>(Posix::kCreateOrOpenProcId).back();
  EXPECT_EQ(sent.file_name(), "made");
  EXPECT_EQ(sent.mode(), 0u);
  ASSERT_EQ(adapter_->release(1, &handle), 0);

  // openById fills the stat when asked.
  pbrpc::Stat stat;
  // Opening by id needs the file id, which is obtained here through the path.
  ASSERT_EQ(adapter_->getattr("/vol/f", false, false, true, true, &stat), 0);
  struct stat statbuf {};
  ASSERT_EQ(adapter_->openById("vol", file_id_t(stat.file_id()), 0, O_RDONLY, 0, &handle,
                               &statbuf, nullptr, false, false, false, nullptr, false, 0),
            0);
  EXPECT_EQ(statbuf.st_ino, static_cast<ino_t>(stat.file_id()));
  struct stat by_handle {};
  // The handle alone identifies the file, so both stats must show the same inode number.
  ASSERT_EQ(adapter_->getattrById(handle, &by_handle), 0);
  EXPECT_EQ(by_handle.st_ino, statbuf.st_ino);
  ASSERT_EQ(adapter_->release(1, &handle), 0);
  EXPECT_EQ(highlevel_ops_in_flight.Get(kOpOpen), 0);
  EXPECT_EQ(highlevel_ops_in_flight.Get(kOpCreate), 0);
}

// Covers creation below a parent directory, and how the errno tells a missing parent from an
// unknown volume.
TEST_F(PathAdapterTest, NodesDirectoriesAndLinksAreMadeInTheParent) {
  StartAdapter();
  ASSERT_EQ(adapter_->mkdir("/vol/d", 0755), 0);
  ASSERT_EQ(adapter_->mknod("/vol/d/r", S_IFREG | 0644, 0), 0);
  EXPECT_EQ(closed_handles_.load(), 1);  // the new file's handle is closed at once
  EXPECT_EQ(adapter_->mknod("/vol/d/r", S_IFREG | 0644, 0), -EEXIST);
  ASSERT_EQ(adapter_->mknod("/vol/d/p", S_IFIFO | 0644, 0), 0);
  pbrpc::Stat stat;
  ASSERT_EQ(adapter_->getattr("/vol/d/p", false, false, true, true, &stat), 0);
  EXPECT_EQ(stat.posix_attrs().mode() & S_IFMT, static_cast<uint32_t>(S_IFIFO));
  ASSERT_EQ(adapter_->getattr("/vol/d/r", false, false, true, true, &stat), 0);
  EXPECT_EQ(stat.posix_attrs().mode() & S_IFMT, static_cast<uint32_t>(S_IFREG));
  // The volume is known but the parent directory is not, which gives ENOENT.
  EXPECT_EQ(adapter_->mkdir("/vol/missing/d", 0755), -ENOENT);
  EXPECT_EQ(adapter_->mkdir("/x", 0755), -EIO);  // a volume the client does not know
}

TEST_F(PathAdapterTest, HandleOperationsKeepTheOpenModeAndCountTheirKeys) {
  StartAdapter();
  FileHandle* writer = nullptr;
  ASSERT_EQ(adapter_->create("/vol/f", 0644, O_CREAT | O_WRONLY, &writer, nullptr, nullptr), 0);
  // With this default-constructed callback the I/O calls below report through their return values.
  HighlevelAdapter::IoCallback none;
  EXPECT_EQ(adapter_->write("0123456789", 10, 0, true, writer, none), 10);
  EXPECT_TRUE(static_cast<FakeFileHandle*>(writer)->last_write_synchronous);
  EXPECT_FALSE(static_cast<FakeFileHandle*>(writer)->last_write_further);
  char buffer[8] = {};
  {
    ReadResultCollector collector(4, buffer);
    // A handle opened write-only refuses to read, and the read-only one below refuses to write.
    // Both results are the same errno, as EPERM is 1.
    EXPECT_EQ(adapter_->read(collector.GetRootView(), 4, 0, writer, none), -EPERM);
  }
  FileHandle* reader = nullptr;
  ASSERT_EQ(adapter_->open("/vol/f", O_RDONLY, &reader, nullptr, false, false, nullptr, false),
            0);
  EXPECT_EQ(adapter_->write("x", 1, 0, false, reader, none), -1);
  {
    ReadResultCollector collector(8, buffer);
    // The file has 10 bytes, so a read of 8 at offset 6 returns the remaining 4. The data came in
    // through the other handle and is visible because both share one state.
    EXPECT_EQ(adapter_->read(collector.GetRootView(), 8, 6, reader, none), 4);
  }
  EXPECT_EQ(std::string(buffer, 4), "6789");

  const int64_t fsyncs = highlevel_ops_total.Get(kOpFsync);
  const int64_t fdatasyncs = highlevel_ops_total.Get(kOpFdatasync);
  // The third argument selects the counter: true counts as fdatasync, false as fsync. The handle's
  // recorded values below confirm that it also gets passed on.
  EXPECT_EQ(adapter_->fsync("/vol/f", writer, true), 0);
  EXPECT_EQ(highlevel_ops_total.Get(kOpFsync), fsyncs);
  EXPECT_EQ(highlevel_ops_total.Get(kOpFdatasync), fdatasyncs + 1);
  EXPECT_EQ(adapter_->fsync("/vol/f", writer, false), 0);
  EXPECT_EQ(highlevel_ops_total.Get(kOpFsync), fsyncs + 1);
  EXPECT_THAT(static_cast<FakeFileHandle*>(writer)->syncs, ElementsAre(true, false));

  EXPECT_EQ(adapter_->fallocate(writer, true, 2, 3, none), 0);
  // The flag true asks for freeing; 2 is the offset and 3 the length.
  EXPECT_THAT(static_cast<FakeFileHandle*>(writer)->allocations, ElementsAre("free 2+3"));
  ASSERT_EQ(adapter_->ftruncate("/vol/f", 4, writer), 0);
  // The size pushed is the one set by the ftruncate before it, not the 10 bytes written earlier.
  EXPECT_EQ(adapter_->MaybePushFileSizeToMetadata(writer), 4);
  EXPECT_EQ(adapter_->flush(writer), 0);
  struct stat statbuf {};
  // The result is used again below, where the inode number forms part of the expected log line.
  ASSERT_EQ(adapter_->getattrById(reader, &statbuf), 0);

  // A failed lock release does not stop the release; the locks go in interactive mode.
  static_cast<FakeFileHandle*>(reader)->release_error =
      std::make_exception_ptr(NorvaneException("lock service gone"));
  // This points into the handle and is valid only until Close deletes it, which is why it is read
  // in on_close and not after the release.
  RpcRetryMode* mode = &static_cast<FakeFileHandle*>(reader)->release_mode;
  const RpcRetryMode before = GetCurrentRpcRetryMode();
  {
    // Read the mode before the handle is gone: the handle deletes itself on Close.
    static_cast<FakeFileHandle*>(reader)->on_close = [mode, before] {
      EXPECT_EQ(*mode, kRpcRetryInteractive);
      // The interactive mode applies to the lock release alone: by the time of Close the thread
      // must be back in its earlier mode.
      EXPECT_EQ(GetCurrentRpcRetryMode(), before);
    };
    LoggedMessages logged;
    // The planted error is logged as a warning and otherwise swallowed. The caller gets 0 and a
    // null handle, so the file is closed even when its locks could not be given back.
    ASSERT_EQ(adapter_->release(7, &reader), 0);
    EXPECT_THAT(logged.GetWithLevels(),
                ElementsAre("W Failed to release all locks of owner 7 for file " +
                            std::string(kVolumeUuid) + ":" + std::to_string(statbuf.st_ino) +
                            " because lock service gone"));
  }
  EXPECT_EQ(reader, nullptr);
  ASSERT_EQ(adapter_->release(1, &writer), 0);
  // Refused reads and writes, and the release with its failed unlock, must have left the in-flight
  // counters balanced as well.
  for (const PosixOperationKey key :
       {kOpRead, kOpWrite, kOpFlush, kOpFsync, kOpFdatasync, kOpRelease, kOpFtruncate,
        kOpFallocate}) {
    EXPECT_EQ(highlevel_ops_in_flight.Get(key), 0) << key;
  }
}

// Builds a lock request counted from the start of the file; a length of 0 reaches to its end. The
// pid 99 is a marker that shows whether a call overwrote the field.
struct flock PathFlock(int16_t type, int64_t start, int64_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  lock.l_pid = 99;
  return lock;
}

TEST_F(PathAdapterTest, LocksAreTranslatedAndReleasedWithTheHandle) {
  StartAdapter();
  // Two handles of one file, used by lock owners 1 and 2, so that conflicts between owners can be
  // tested within one client.
  FileHandle* first = nullptr;
  FileHandle* second = nullptr;
  ASSERT_EQ(adapter_->create("/vol/f", 0644, O_CREAT | O_RDWR, &first, nullptr, nullptr), 0);
  ASSERT_EQ(adapter_->open("/vol/f", O_RDWR, &second, nullptr, false, false, nullptr, false), 0);

  // Owner 1 locks from 100 to the end of the file.
  struct flock take = PathFlock(F_WRLCK, 100, 0);
  ASSERT_EQ(adapter_->lock("/vol/f", first, 1, F_SETLK, &take), 0);
  // Its own lock is no obstacle.
  struct flock own = PathFlock(F_WRLCK, 150, 10);
  ASSERT_EQ(adapter_->lock("/vol/f", first, 1, F_GETLK, &own), 0);
  // Without a conflict F_GETLK changes the type alone; start and pid keep the values passed in.
  EXPECT_EQ(own.l_type, F_UNLCK);
  EXPECT_EQ(own.l_start, 150);
  EXPECT_EQ(own.l_pid, 99);
  // Owner 2 learns of it: its local number and length 0 for the end of the file.
  struct flock other = PathFlock(F_RDLCK, 150, 10);
  ASSERT_EQ(adapter_->lock("/vol/f", second, 2, F_GETLK, &other), 0);
  EXPECT_EQ(other.l_type, F_WRLCK);
  // The answer describes the obstructing lock, not the question: it starts at 100 although 150 was
  // asked about. The pid is the number behind the colon in the lock owner "client-uuid-89:1".
  EXPECT_EQ(other.l_start, 100);
  EXPECT_EQ(other.l_len, 0);
  EXPECT_EQ(other.l_pid, 1);
  // Bytes 120 to 124 lie inside owner 1's range, which runs from 100 to the end.
  struct flock refused = PathFlock(F_WRLCK, 120, 5);
  EXPECT_EQ(adapter_->lock("/vol/f", second, 2, F_SETLK, &refused), -EAGAIN);
  // An unknown l_type is EIO; a command other than 5, 6 and 7 does nothing.
  struct flock unknown = PathFlock(3, 0, 10);
  {
    LoggedMessages logged;
    EXPECT_EQ(adapter_->lock("/vol/f", second, 2, F_SETLK, &unknown), -5);
    EXPECT_THAT(logged.GetWithLevels(), ElementsAre("E Unknown flock->l_type set:3"));
  }
  // The command is ignored with result 0 and the flock stays unchanged, so `refused` can be used
  // again below.
  EXPECT_EQ(adapter_->lock("/vol/f", second, 2, 36, &refused), 0);
  EXPECT_EQ(refused.l_type, F_WRLCK);
  // A negative length, which POSIX would take as the bytes before l_start, is refused here.
  struct flock backwards = PathFlock(F_WRLCK, 100, -5);
  EXPECT_EQ(adapter_->lock("/vol/f", second, 2, F_SETLK, &backwards), -EINVAL);

  // Releasing owner 1's handle releases its locks: owner 2 gets the range.
  ASSERT_EQ(adapter_->release(1, &first), 0);
  // F_SETLKW is the waiting form, so it is tried only after owner 1's locks are gone; the range is
  // the one refused with EAGAIN before.
  EXPECT_EQ(adapter_->lock("/vol/f", second, 2, F_SETLKW, &refused), 0);
  // Start 0 and length 0 cover the whole file, so this drops whatever owner 2 holds.
  struct flock unlock = PathFlock(F_UNLCK, 0, 0);
  EXPECT_EQ(adapter_->lock("/vol/f", second, 2, F_SETLK, &unlock), 0);
  ASSERT_EQ(adapter_->release(2, &second), 0);
  EXPECT_EQ(highlevel_ops_in_flight.Get(kOpLock), 0);
}

TEST_F(PathAdapterTest, ATruncateReachedThroughASnapshotIsRefused) {
  StartAdapter();
  ASSERT_EQ(adapter_->mkdir("/vol/.snapshots", 0755), 0);
  CreateFile("/vol/f");
  pbrpc::Stat live;
  ASSERT_EQ(adapter_->getattr("/vol/f", false, false, true, true, &live), 0);
  // The snapshot's entry carries its version.
  pbrpc::LookupResponse answer;
  // The scripted entry is the live file's stat, file id included, with the snapshot version as the
  // one difference. The refusal must therefore follow from that version.
  answer.mutable_stat()->CopyFrom(live);
  answer.mutable_stat()->set_snapshot_version(5);
  struct stat statbuf {};
  // Resolving the directory beforehand matters: otherwise its own lookup could use up the scripted
  // answer meant for "tuesday".
  ASSERT_EQ(adapter_->fgetattr("/vol/.snapshots", &statbuf), 0);  // the directory is known
  cluster_->metadata_node(kVolumeUuid)
      .Script(Posix::kInterfaceId, Posix::kLookupEntryProcId, Response::Success(answer));
  const size_t truncates = Requests<pbrpc::CreateOrOpenRequest>(Posix::kCreateOrOpenProcId).size();
  // "tuesday" is not in the client's cache: its lookup gets the scripted answer.
  EXPECT_EQ(adapter_->truncate("/vol/.snapshots/tuesday", 0), -EROFS);
  // A truncate opens the file through CreateOrOpen, so an unchanged count shows that the refusal
  // came before any open was sent.
  EXPECT_EQ(Requests<pbrpc::CreateOrOpenRequest>(Posix::kCreateOrOpenProcId).size(), truncates);
  // The live file truncates.
  {
    // The block ends before the truncate on purpose: opening a file can call the make_file_info
    // callback, which locks this same mutex.
    std::lock_guard<std::mutex> lock(files_mutex_);
    ASSERT_EQ(files_.size(), 1u);
    files_.begin()->second->data = "0123456789";
  }
  EXPECT_EQ(adapter_->truncate("/vol/f", 4), 0);
  // Ten bytes were cut to size 4 by TruncateAtOSD, leaving "0123".
  EXPECT_EQ(files_.begin()->second->data, "0123");
  EXPECT_EQ(adapter_->truncate("/vol/f", -1), -EINVAL);
}

}  // namespace
}  // namespace norvane::testing
