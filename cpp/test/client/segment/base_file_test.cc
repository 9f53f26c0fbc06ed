/*
 * Exercises the storage file of one stripe against test servers: how requests are prepared and
 * gated, which devices they reach, how error answers and redirects are handled, and how deletes
 * and changed-object bitmaps work. A typical test builds a BaseFile with its object cache, issues
 * a request and then inspects what the nodes recorded. Tests that use MakeBaseFile drop the cached
 * objects before the file goes away. Some tests script an answer to force a failure, and others
 * use a second thread to show that a caller blocks.
 */
#include "client/segment/base_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/base/scope_guard.h"
#include "client/cache/object_cache_io.h"
#include "client/io/delete_file_limiter.h"
#include "client/io/osd_client_factory.h"
#include "client/options/rpc_options.h"
#include "client/options/ssl_options.h"
#include "client/rpc/channel/rpc_channel.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/segment/file_stripe.h"
#include "pbrpc/RPC.pb.h"
#include "test/client/log/logged_messages.h"
#include "test/client/segment/segment_fixture.h"
#include "testing/loopback_rpc_server.h"

namespace norvane {
namespace testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The file id is copied as it is, so a colon inside it stays; '#' and ',' set off the two numbers.
TEST(StorageFileIdTest, NamesFileSegmentStartAndStripe) {
  EXPECT_EQ(MakeStorageFileId("abc", 0, 2), "abc#0,2");
  EXPECT_EQ(MakeStorageFileId("vol:42", 67108864, 0), "vol:42#67108864,0");
}

// One data stripe with three replicas gives a single replica set, devices 1, 2 and 3, which the
// tests below count on.
class BaseFileTest : public SegmentTest {
 protected:
  BaseFileTest() : SegmentTest(MakeSetup()) {}
  static SegmentSetup MakeSetup() {
    SegmentSetup setup;
    setup.data_stripes = 1;
    setup.replicas = 3;
    return setup;
  }

  // The stripe file of stripe 0 with its cache, as a stripe builds it.
  std::unique_ptr<BaseFile> MakeBaseFile() {
    auto base_file = factory_->CreateBaseFile(StripeFileId(0), 0, 0, false, nullptr);
    // The cache gets the address of sink_, a fixture member, which therefore outlives the files
    // that tests hold in local variables. The callbacks ignore what they are told.
    base_file->CreateObjectCacheIO(
        &sink_, [](const pbrpc::UpdateFileSizeRequest_FileSizeRecord&) {}, nullptr,
        [](int64_t, const char*, const Range&) {});
    return base_file;
  }

  // A storage service's redirect to `target`, which the registry resolves, fails a request
  // with EIO before it goes out, with an Error line naming the target.
  void ExpectRedirectRefused(const std::string& target);

  RecordingSizeSink sink_;
};

TEST_F(BaseFileTest, PreparedRequestCarriesDeviceCapabilityReplicaSetFormatAndFileId) {
  auto base_file = MakeBaseFile();
  osd::StorageServiceRequest request;
  pbrpc::RPCHeader_ErrorResponse error;
  // The device id is taken from the number in the target name, so "storage_device:2" must give
  // device 2 and not the first of the replica set. On success the error stays unset.
  base_file->PrepareRequest(&request, "storage_device:2", &error);
  EXPECT_FALSE(error.has_error_type());
  EXPECT_EQ(request.device_id(), 2);
  EXPECT_EQ(request.access_capability().global_file_id(), kSegmentFileId);
  EXPECT_THAT(request.replica_set().device_id(), ElementsAre(1, 2, 3));
  EXPECT_EQ(request.on_disk_format().object_size_bytes(), setup_.object_size);
  EXPECT_EQ(request.storage_file_id(), "vol:42#0,0");
  // Presence and value are checked separately: the flag must be set to false explicitly, since an
  // absent field would read as false too.
  ASSERT_TRUE(request.has_initial_rpc_after_creation());
  EXPECT_FALSE(request.initial_rpc_after_creation());
  EXPECT_EQ(base_file->GetRequestLoggingDetails(request),
            "File vol:42#0,0 with current replica set v: 1; [1, 2, 3]");
  // The channel follows the replica set: all three devices are its targets.
  EXPECT_EQ(base_file->GetClient()->GetChannel()->GetNumberOfTargets(), 3u);
  base_file->WaitAndDropAllObjects();
}

TEST_F(BaseFileTest, RequestsThroughTheChannelArePreparedAndServed) {
  auto base_file = MakeBaseFile();
  Mutex mutex;
  uint8_t bitmap[1] = {0};
  int64_t max_version = -1;
  // With base 0 and stride 1, the object number is the bit number. Nothing has been written, so no
  // version is above 0, and the -1 put in max_version must be replaced by 0.
  base_file->GetChangedObjects(0, 1, 0, &max_version, &mutex, bitmap, 1);
  EXPECT_EQ(max_version, 0);
  const auto requests = Requests(0, osd::StorageService::kGetObjectVersionsProcId);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].device_id(), 1);
  EXPECT_EQ(requests[0].storage_file_id(), "vol:42#0,0");
  base_file->WaitAndDropAllObjects();
}

// The cache may be held past its stripe file (a completion, a prefetch): the stripe file's
// client, file id and transfer records stay until the last holder has let the cache go.
TEST_F(BaseFileTest, TheStripeFileStaysUntilTheLastHolderOfItsCacheLetsGo) {
  auto base_file = MakeBaseFile();
  std::shared_ptr<ObjectCacheIO> held = base_file->GetObjectCacheIOShared();
  std::atomic<bool> closing{false};
  std::atomic<bool> gone{false};
  // The reset blocks until the cache has no other holder. It needs its own thread because the main
  // thread is that holder: resetting there would wait for a release that could not come.
  std::thread closer([&] {
    closing = true;
    base_file.reset();
    gone = true;
  });
  while (!closing.load()) std::this_thread::yield();
  // The cache still reaches the device through the stripe file's client and records, and the
  // closer cannot finish while the cache is held.
  EXPECT_NO_THROW(held->UpdateCurrentFileSizeFromStorage(false));
  EXPECT_FALSE(gone.load());
  held->WaitAndDropAllObjects();
  // The release must come before the join; joining first would wait for the closer while the
  // closer waits for this reference.
  held.reset();
  closer.join();
  EXPECT_TRUE(gone.load());
}

TEST_F(BaseFileTest, InitialRpcOfACreatedFileGoesAloneUntilItFinishes) {
  auto base_file = MakeBaseFile();
  // Arms the gate: the next RequestStartOrWait returns true, which makes that caller the sender of
  // the initial request, and callers after it wait.
  base_file->SetFileHasJustBeenCreated();
  EXPECT_TRUE(base_file->RequestStartOrWait());

  // Both flags start at the opposite of what the test expects in the end, so a thread that never
  // stored its result cannot pass.
  std::atomic<bool> second_returned{false};
  std::atomic<bool> second_result{true};
  std::thread second([&] {
    second_result = base_file->RequestStartOrWait();
    second_returned = true;
  });
  osd::StorageServiceRequest initial;
  pbrpc::RPCHeader_ErrorResponse error;
  base_file->PrepareRequest(&initial, "storage_device:1", &error);
  EXPECT_TRUE(initial.initial_rpc_after_creation());
  // Nothing but the end of the initial request lets the second one go.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_returned.load());
  base_file->InitialRpcFinished(true);
  second.join();
  // False tells the waiter that it is not the sender of the initial request; only the first caller
  // got true.
  EXPECT_FALSE(second_result.load());
  // The gate is idle again.
  EXPECT_FALSE(base_file->RequestStartOrWait());
  base_file->WaitAndDropAllObjects();
}

TEST_F(BaseFileTest, RetryOfTheInitialRpcCarriesNoFlagAndReleasesTheWaiters) {
  auto base_file = MakeBaseFile();
  base_file->SetFileHasJustBeenCreated();
  ASSERT_TRUE(base_file->RequestStartOrWait());
  base_file->InitialRpcFinished(false);  // changes nothing

  osd::StorageServiceRequest attempt;
  pbrpc::RPCHeader_ErrorResponse error;
  base_file->PrepareRequest(&attempt, "storage_device:1", &error);
  EXPECT_TRUE(attempt.initial_rpc_after_creation());

  // The result is false whichever comes first: this thread either waits until the retry below
  // opens the gate or finds it already open.
  std::thread second([&] { EXPECT_FALSE(base_file->RequestStartOrWait()); });
  osd::StorageServiceRequest retry;
  // The first attempt has used up the flag, so preparing a request again carries false. It also
  // opens the gate, with no InitialRpcFinished(true), and without that the join below would hang.
  base_file->PrepareRequest(&retry, "storage_device:1", &error);
  EXPECT_FALSE(retry.initial_rpc_after_creation());
  second.join();
  base_file->WaitAndDropAllObjects();
}

TEST_F(BaseFileTest, TargetsMoveOnlyForwardInReplicaSetVersion) {
  // Built directly and without an object cache, so there are no cached objects to drop at the end.
  BaseFile base_file(osd_factory_.CreateClient(), StripeFileId(0), 0, 0, false, format_,
                     config_.get(), &holder_, nullptr, nullptr);
  RpcChannel* channel = base_file.GetClient()->GetChannel();
  auto replica_set = [](int64_t version, std::vector<int64_t> devices) {
    pbrpc::ReplicaSet set;
    set.set_version(version);
    for (int64_t device : devices) set.add_device_id(device);
    return set;
  };
  // A replica set without devices is no replica set: the first real one still installs.
  base_file.UpdateTargets(replica_set(0, {}));
  base_file.UpdateTargets(replica_set(0, {1, 2}));
  EXPECT_EQ(channel->GetNumberOfTargets(), 2u);
  // An equal version does not count as newer: the set with device 3 is ignored and the two targets
  // stay.
  base_file.UpdateTargets(replica_set(0, {3}));
  EXPECT_EQ(channel->GetNumberOfTargets(), 2u);
  base_file.UpdateTargets(replica_set(2, {3}));
  EXPECT_EQ(channel->GetNumberOfTargets(), 1u);
  // Version 1 arrives after version 2 and is ignored although it lists more devices. A late answer
  // with an old replica set must not undo a newer one.
  base_file.UpdateTargets(replica_set(1, {1, 2, 3}));
  EXPECT_EQ(channel->GetNumberOfTargets(), 1u);
  // The return value tells whether the version moved forward, so repeating 5 gives false.
  EXPECT_TRUE(base_file.RaiseReplicaSetVersion(5));
  EXPECT_FALSE(base_file.RaiseReplicaSetVersion(5));
}

TEST_F(BaseFileTest, OutdatedCapabilityOrReplicaSetAnswersTriggerOneRenewal) {
  auto base_file = MakeBaseFile();
  Mutex mutex;
  uint8_t bitmap[1] = {0};
  int64_t max_version = 0;
  // The renewals field is the running total after the case, not the number the case adds: 0, 1, 2,
  // 2. The last entry stays at 2 because IO_ERROR asks for no renewal.
  struct Case {
    pbrpc::ErrorType answer;
    size_t renewals;
  };
  for (const Case& c : {Case{pbrpc::ERRNO, 0}, Case{pbrpc::REPLICA_SET_OUTDATED, 1},
                        Case{pbrpc::CAPABILITY_INVALID, 2}, Case{pbrpc::IO_ERROR, 2}}) {
    // Each scripted error reaches the caller as an exception, including the two that trigger a
    // renewal.
    NodeOf(0).Script(30004, osd::StorageService::kGetObjectVersionsProcId,
                     Response::Error(c.answer, "refused"));
    EXPECT_THROW(base_file->GetChangedObjects(0, 1, 0, &max_version, &mutex, bitmap, 1),
                 NorvaneException);
    {
      std::lock_guard<std::mutex> lock(renewals_mutex_);
      EXPECT_EQ(renewals_.size(), c.renewals) << c.answer;
    }
    // Called after the block above has released renewals_mutex_.
    EndRenewals();
  }
  base_file->WaitAndDropAllObjects();
}

TEST_F(BaseFileTest, RequestRefusedByTheHolderFailsWithoutReachingTheDevice) {
  auto base_file = MakeBaseFile();
  holder_.MarkVolumeDeleted();
  osd::StorageServiceRequest request;
  pbrpc::RPCHeader_ErrorResponse error;
  // Called directly, PrepareRequest reports the refusal through the error message and does not
  // throw. The same refusal on the way through the channel, further down, becomes an exception.
  base_file->PrepareRequest(&request, "storage_device:1", &error);
  EXPECT_EQ(error.error_type(), pbrpc::ENTITY_NOT_FOUND);

  Mutex mutex;
  uint8_t bitmap[1] = {0};
  int64_t max_version = 0;
  EXPECT_THROW(base_file->GetChangedObjects(0, 1, 0, &max_version, &mutex, bitmap, 1),
               NorvaneException);
  // An empty record on the node shows that the request was stopped on the client side and not
  // turned down by the device.
  EXPECT_TRUE(Requests(0, osd::StorageService::kGetObjectVersionsProcId).empty());
  base_file->WaitAndDropAllObjects();
}

// A storage service that redirects to a target of another form than "storage_device:<id>",
// which the registry then resolves: the request is refused with EIO before it goes out (no
// device id is made up from it), and the process goes on.
TEST_F(BaseFileTest, ARedirectToATargetThatNamesNoDeviceFailsTheRequestWithEio) {
  // Each name breaks the form in its own way: no colon, letters for the id, an empty id, digits
  // with a letter behind them, and a valid number after the wrong prefix.
  for (const char* target :
       {"bare-device", "storage_device:abc", "storage_device:", "storage_device:7x", "other:7"}) {
    SCOPED_TRACE(target);
    ExpectRedirectRefused(target);
  }
}

void BaseFileTest::ExpectRedirectRefused(const std::string& target) {
  LoopbackRpcServer cluster;  // the registry's resolver and the storage service in one
  cluster.EnableResolver();
  cluster.Start();
  ResolverEntry entry;
  entry.endpoints.push_back(MakeNetworkEndpoint("127.0.0.1", cluster.port()));
  for (int64_t device = 1; device <= 3; ++device) {
    cluster.SetResolverEntry("storage_device:" + std::to_string(device), entry);
  }
  // The malformed name resolves to a working address like the others. Otherwise a failed lookup
  // could end the request before its name is ever judged.
  cluster.SetResolverEntry(target, entry);
  cluster.AddRule(osd::StorageService::kInterfaceId, osd::StorageService::kGetObjectVersionsProcId,
                  0, Response::Redirect(target));
  RPCOptions options;
  // With three attempts allowed, the single storage call counted at the end cannot be put down to
  // a limit of one.
  options.max_attempts = 3;
  options.retry_delay_s = 1;
  options.request_timeout_s = 10;
  const std::unique_ptr<rpc::RpcChannelFactory> channels = rpc::CreateRpcChannelFactory(
      "base_file_test", {cluster.address()}, rpc::RpcConnectionTimeouts{5, 60}, options,
      rpc::SSLOptions(), /*resolve_for_client=*/true);
  channels->Start();
  {
    // Declared first in this block and so destroyed last: base_file, factory and clients are gone
    // before the channels they use are stopped. The guard also runs when an exception leaves the
    // block.
    const ScopeGuard stop([&channels] { channels->Stop(); });
    OsdClientFactory clients(channels.get());
    BaseFileFactory factory(&clients, &holder_, format_, config_.get(), nullptr);
    auto base_file = factory.CreateBaseFile(StripeFileId(0), 0, 0, false, nullptr);
    base_file->CreateObjectCacheIO(
        &sink_, [](const pbrpc::UpdateFileSizeRequest_FileSizeRecord&) {}, nullptr,
        [](int64_t, const char*, const Range&) {});
    LoggedMessages logged;
    Mutex mutex;
    uint8_t bitmap[1] = {0};
    int64_t max_version = 0;
    // A normal return is reported by ADD_FAILURE, and an exception of another type escapes and
    // fails the test, so only a PosixErrorException with EIO passes.
    try {
      base_file->GetChangedObjects(0, 1, 0, &max_version, &mutex, bitmap, 1);
      ADD_FAILURE() << "served";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EIO);
    }
    EXPECT_THAT(logged.GetWithLevels(),
                Contains(HasSubstr("E Refusing storage request to malformed target " + target)));
    base_file->WaitAndDropAllObjects();
  }
  // The redirected attempt was the only one that went out.
  size_t storage_calls = 0;
  for (const RecordedRequest& request : cluster.requests()) {
    // The cluster also plays the resolver and may record lookups, so only calls to the storage
    // interface count.
    if (request.interface_id == osd::StorageService::kInterfaceId) ++storage_calls;
  }
  EXPECT_EQ(storage_calls, 1u);
}

TEST_F(BaseFileTest, DeletesTheStripeFileOnEveryDeviceOfItsReplicaSet) {
  StripedSegment* segment = MakeSegment();
  const std::string data(100, 'x');
  segment->Write(0, 0, 100, data.data(), true, false, nullptr, false, AccessPattern::Sequential);
  segment->Sync();
  // The files must exist on all three devices first, or their absence after the delete would prove
  // nothing.
  for (int32_t r = 0; r < 3; ++r) ASSERT_TRUE(store_->HasFile(Device(0, r), StripeFileId(0)));
  {
    // The limiter lives only in this block. The deletes have to be complete when it ends, because
    // nothing below waits for them.
    DeleteFileLimiter limiter;
    segment->DeleteFileData(&osd_factory_, &limiter);
  }
  for (int32_t r = 0; r < 3; ++r) {
    EXPECT_FALSE(store_->HasFile(Device(0, r), StripeFileId(0))) << r;
    size_t deletes = 0;
    for (const RecordedRequest& call : NodeOf(0, r).requests()) {
      // The node has recorded the earlier write as well, so other procedures are passed over.
      // Exactly one delete per device rules out both a missed replica and a repeated call.
      if (call.proc_id != osd::StorageService::kDeleteFileProcId) continue;
      osd::StorageServiceRequest message;
      message.ParseFromString(call.message);
      EXPECT_EQ(message.device_id(), Device(0, r));
      EXPECT_EQ(message.storage_file_id(), StripeFileId(0));
      ++deletes;
    }
    EXPECT_EQ(deletes, 1u) << r;
  }
}

TEST_F(BaseFileTest, DeleteSkipsDevicesTheHolderRefuses) {
  auto base_file = MakeBaseFile();
  holder_.MarkVolumeDeleted();
  LoggedMessages logged;
  {
    DeleteFileLimiter limiter;
    base_file->DeleteFileData(&osd_factory_, &limiter);
  }
  // The holder is asked before anything is sent, so no node may have seen a delete.
  for (int32_t r = 0; r < 3; ++r) {
    for (const RecordedRequest& call : NodeOf(0, r).requests()) {
      EXPECT_NE(call.proc_id, osd::StorageService::kDeleteFileProcId);
    }
  }
  const auto messages = logged.GetWithLevels();
  size_t skipped = 0;
  for (const std::string& line : messages) {
    if (line.rfind("I Not deleting vol:42#0,0 on device ", 0) == 0) ++skipped;
  }
  EXPECT_EQ(skipped, 3u);
  base_file->WaitAndDropAllObjects();
}

// Object-level striping puts consecutive segment objects on different stripes, so a bitmap for the
// segment has to be merged from several stripe files. Object 9, for example, is object 2 of stripe
// 1.
class ChangedObjectsTest : public SegmentTest {
 protected:
  ChangedObjectsTest() : SegmentTest(MakeSetup()) {}
  static SegmentSetup MakeSetup() {
    SegmentSetup setup;
    setup.striping = pbrpc::DistributionSchema::OBJECT_LEVEL;
    return setup;
  }

  // Writes segment objects `objects` (object-level striping: object b on stripe b mod 4).
  StripedSegment* WriteObjects(std::vector<int64_t> objects) {
    StripedSegment* segment = MakeSegment();
    const std::string data(10, 'c');
    for (int64_t b : objects) {
      segment->Write(b, 0, 10, data.data(), true, false, nullptr, false,
                     AccessPattern::Sequential);
    }
    // The version query is answered by the devices, so the writes have to reach them before a test
    // asks.
    segment->Sync();
    return segment;
  }
};

TEST_F(ChangedObjectsTest, SegmentSetsTheBitOfEveryChangedObject) {
  StripedSegment* segment = WriteObjects({1, 5, 6});
  const int64_t known[4] = {0, 0, 0, 0};
  int64_t found[4] = {-1, -1, -1, -1};
  uint8_t bitmap[2] = {0, 0};
  segment->GetChangedObjects(0, known, found, bitmap, 2);
  // Bits count segment objects. Stripe 1 holds objects 0 and 1, which map to bits 0 * 4 + 1 = 1
  // and 1 * 4 + 1 = 5; stripe 2 holds object 1, which maps to 1 * 4 + 2 = 6. Versions are found
  // per stripe, so the untouched stripes 0 and 3 report 0.
  EXPECT_EQ(bitmap[0], (1 << 1) | (1 << 5) | (1 << 6));
  EXPECT_EQ(bitmap[1], 0);
  EXPECT_EQ(found[0], 0);
  EXPECT_GT(found[1], 0);
  EXPECT_GT(found[2], 0);
  EXPECT_EQ(found[3], 0);
}

TEST_F(ChangedObjectsTest, BitsOutsideTheBitmapFailWithEinval) {
  StripedSegment* segment = WriteObjects({1, 9});  // stripe 1, stripe objects 0 and 2
  BaseFile* stripe1 = segment->stripes()[1]->GetBaseFile();
  Mutex mutex;
  int64_t max_version = 0;
  uint8_t bitmap[2] = {0, 0};
  // Stride 4, base 1: object n lands on bit 4n + 1.
  stripe1->GetChangedObjects(1, 4, 0, &max_version, &mutex, bitmap, 2);
  EXPECT_EQ(bitmap[0], 1 << 1);
  // Stripe object 2 lands on bit 4 * 2 + 1 = 9, which is bit 1 of the second byte.
  EXPECT_EQ(bitmap[1], 1 << 1);
  // One byte ends at bit 7, so bit 9 has no place and the same query must throw.
  uint8_t small[1] = {0};
  try {
    stripe1->GetChangedObjects(1, 4, 0, &max_version, &mutex, small, 1);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EINVAL);
    EXPECT_THAT(e.what(), HasSubstr("Bitmap too small"));
  }
  EXPECT_EQ(small[0], 1 << 1);  // the bit set before stays set
}

TEST_F(ChangedObjectsTest, ObjectNumbersThatWouldMissTheBitmapAreRefused) {
  StripedSegment* segment = MakeSegment();
  BaseFile* stripe0 = segment->stripes()[0]->GetBaseFile();
  // With stride 4, object -1 would give bit -4 and object -100 bit -400. For 2^62 the product is
  // 2^64, which overflows 64 bits and would look like the valid bit 0 if it wrapped, so a check on
  // the product alone could miss it.
  for (int64_t object_number : {int64_t{-1}, int64_t{-100}, int64_t{1} << 62}) {
    osd::StorageServiceResponse answer;
    auto* entry = answer.mutable_get_object_versions_response()->add_object_version();
    entry->set_object_number(object_number);
    entry->set_object_version(7);
    NodeOf(0).Script(30004, osd::StorageService::kGetObjectVersionsProcId,
                     Response::Success(answer));
    Mutex mutex;
    int64_t max_version = 0;
    uint8_t bitmap[4] = {0, 0, 0, 0};
    try {
      // The call gets only the last two bytes. The two in front act as a guard: a write just
      // before the passed range would change them, and the OR below would show it.
      stripe0->GetChangedObjects(0, 4, 0, &max_version, &mutex, bitmap + 2, 2);
      ADD_FAILURE() << object_number;
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EINVAL) << object_number;
    }
    EXPECT_EQ(bitmap[0] | bitmap[1] | bitmap[2] | bitmap[3], 0) << object_number;
  }
}

}  // namespace
}  // namespace testing
}  // namespace norvane
