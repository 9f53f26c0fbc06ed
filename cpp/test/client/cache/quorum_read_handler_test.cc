/*
 * Drives the first size fetch of a stripe against three in-process storage nodes, devices 11, 12
 * and 13, to see when two replica replies are enough and when the stripe falls back to
 * getFileSize. A test stores object 0 on chosen devices, routes the primary and secondary request
 * to devices, builds a stripe on that client and then asks it for the file size. Routing must come
 * before the stripe is built, because the stripe gets the raw client pointer. Two records are
 * compared: the shared call log holds what the stripe's channels sent, and the nodes hold what
 * reached them, including the writes that set up the test.
 */
#include "client/cache/quorum/quorum_read_handler.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/cache/settings/cache_metrics.h"
#include "client/cache/object_cache_io.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "client/io/read_result.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "client/options/rpc_options.h"
#include "client/rpc/channel/rpc_control.h"
#include "test/client/cache/stripe_cache_fixture.h"
#include "test/client/log/logged_messages.h"
#include "testing/recording_rpc_channel.h"

namespace norvane {
namespace testing {
namespace {

// One request a replica channel passed on: the device it reached and the retry mode asked.
struct ReplicaCall {
  int64_t device;
  uint32_t proc_id;
  int32_t retry_mode;
};

// Shared by a channel and its clones. The mutex guards both the appending and the copying, so a
// test may look while requests are still being sent.
class ReplicaCallLog {
 public:
  void Add(ReplicaCall call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  // Returns copies in the order of sending, so that position 0 of the quorum reads is the one sent
  // first.
  std::vector<ReplicaCall> Of(uint32_t proc_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ReplicaCall> found;
    for (const ReplicaCall& call : calls_) {
      if (call.proc_id == proc_id) found.push_back(call);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<ReplicaCall> calls_;
};

// The one spelling of a device's target. The nodes, the factory's targets and the channel must
// agree on it, or a request finds no node.
std::string TargetOf(int64_t device) { return "storage_device:" + std::to_string(device); }

// The storage channel of a stripe with three replicas. The stripe's channel reaches the device
// at position 0, its clone the one at position 1 and the clone's clone the one at position 2;
// each request is addressed to the device it reaches, as the file layer's request preparation
// does with the replica that a real channel resolved.
class ReplicaChannel : public RecordingRpcChannel {
 public:
  ReplicaChannel(InProcessRpcChannelFactory* factory, std::vector<int64_t> devices,
                 size_t position, std::shared_ptr<ReplicaCallLog> calls)
      : factory_(factory), devices_(std::move(devices)), position_(position), calls_(calls) {
    std::vector<std::string> targets;
    for (const int64_t device : devices_) targets.push_back(TargetOf(device));
    SetTargets(targets);
  }

  void SendRequest(const char* method_name, uint32_t interface_id, uint32_t proc_id,
                   const google::protobuf::Message* request, const std::vector<BufferView>* data,
                   RpcControl* control, uint32_t expected_response_data_size) override {
    // The modulo lets a channel cloned more than twice wrap around: position 3 reaches the device
    // at position 0 again.
    const int64_t device = devices_[position_ % devices_.size()];
    // Logged before sending, so a request counts even when its reply is an error.
    calls_->Add({device, proc_id, static_cast<int32_t>(control->options().retry_mode)});
    // The caller's request is const and is shared by the replicas' channels in content, so the
    // device id goes into a copy. CopyFrom needs the request to be a StorageServiceRequest.
    osd::StorageServiceRequest addressed;
    addressed.CopyFrom(*request);
    addressed.set_device_id(device);
    factory_->SendRequest(TargetOf(device), RPCOptions(), method_name, interface_id, proc_id,
                          &addressed, data, control);
  }
  RpcChannel* Clone() override {
    // Moves one position on but keeps the factory, the devices and the log, so the calls of all
    // clones land in one list.
    return new ReplicaChannel(factory_, devices_, position_ + 1, calls_);
  }

 private:
  InProcessRpcChannelFactory* const factory_;
  const std::vector<int64_t> devices_;
  const size_t position_;
  const std::shared_ptr<ReplicaCallLog> calls_;
};

// The stripe's common request fields with the three-replica set.
class ReplicaRequests : public StorageRequestContext {
 public:
  explicit ReplicaRequests(const osd::StorageServiceRequest& prototype) : prototype_(prototype) {
    // The prototype comes with the fixture's own replica set. Without clearing it, the three
    // devices would be appended to the old ones.
    prototype_.mutable_replica_set()->clear_device_id();
    for (const int64_t device : {11, 12, 13}) prototype_.mutable_replica_set()->add_device_id(device);
    prototype_.set_device_id(11);
  }
  void PrepareRequest(osd::StorageServiceRequest* request) override {
    // MergeFrom appends repeated fields, so a request that already had a replica set would end up
    // with more than three devices.
    request->MergeFrom(prototype_);
  }
  const osd::StorageServiceRequest& prototype() const { return prototype_; }

 private:
  osd::StorageServiceRequest prototype_;
};

// The positions [0, 3) of the stripe's channel and its two clones that every handler of this
// process uses as primary and secondary.
std::pair<size_t, size_t> ChosenPositions() {
  osd::StorageService* slots[3];
  // Encodes the positions 0 to 2 as the pointer values 1 to 3, so that no slot is null, and reads
  // them back after the shuffle. If the slots end up as 3, 1, 2, the result is {2, 0}. The
  // pointers refer to no object and must not be dereferenced.
  for (size_t i = 0; i < 3; ++i) slots[i] = reinterpret_cast<osd::StorageService*>(i + 1);
  QuorumReadHandler::ShuffleCandidates(slots, 3);
  return {reinterpret_cast<size_t>(slots[0]) - 1, reinterpret_cast<size_t>(slots[1]) - 1};
}

class QuorumReadTest : public StripeCacheTest {
 protected:
  explicit QuorumReadTest(ObjectSetup setup = ObjectSetup()) : StripeCacheTest(setup) {
    for (const int64_t device : {11, 12, 13}) {
      auto node = std::make_unique<ServiceNode>(TargetOf(device));
      // The doubles get the same store and differ in their device id, which is what tells the
      // replicas' contents apart.
      auto storage = std::make_shared<StorageDouble>(device, store_);
      node->AddService(storage);
      replica_channels_.AddTarget(TargetOf(device), node.get());
      replicas_.push_back(storage);
      replica_nodes_.push_back(std::move(node));
    }
  }
  ~QuorumReadTest() override {
    if (stripe_ != nullptr) {
      // Runs while the client, the channels and the nodes still exist, as members are destroyed
      // after this body. Tests that use the handler directly have no stripe, hence the null check.
      stripe_->DropEverything();
      stripe_.reset();
    }
  }

  // The stripe reaches `primary` through the handler's primary client and `secondary` through
  // its secondary client; the unused candidate reaches `other`.
  void Route(int64_t primary, int64_t secondary, int64_t other = 13) {
    const auto [p, s] = ChosenPositions();
    // With chosen positions {2, 0}, Route(11, 12) gives the devices {12, 13, 11}: the channel
    // itself reaches 12 and its second clone 11. Tests can thus name the primary without knowing
    // the shuffle.
    std::vector<int64_t> devices(3, other);
    devices[p] = primary;
    devices[s] = secondary;
    stripe_client_ = std::make_unique<osd::StorageService>(
        new ReplicaChannel(&replica_channels_, devices, 0, calls_));
  }

  std::shared_ptr<TestStripeCache> MakeStripe(int32_t stripe_no = 0) {
    // The arguments are mostly raw pointers to members of the fixture, so the stripe must not
    // outlive it, and the client must not be replaced while a stripe uses it.
    ObjectCacheIOArgs args;
    args.storage_service = stripe_client_.get();
    args.file_path = &file_id_;
    args.object_size = setup_.object_size;
    args.block_size = kObjBlock;
    args.stripe_no = stripe_no;
    args.config = config_.get();
    args.size_sink = &sink_;
    args.request_context = &replica_requests_;
    args.read_transfer = &read_processor_;
    args.write_transfer = &write_factory_;
    args.crypto = crypto_.get();
    args.update_segment_size = [](const pbrpc::UpdateFileSizeRequest_FileSizeRecord&) {};
    args.prepare_request_cb = [] { return true; };
    args.finish_request_cb = [](bool) {};
    args.pagecache_store_cb = [](int64_t, const char*, const Range&) {};
    args.allocator = budget_;
    return std::make_shared<TestStripeCache>(std::move(args));
  }

  // Writes `bytes` (of which `data_end` are valid, -1 for all) as object 0 on each of
  // `devices` only.
  void StoreOn(const std::vector<int64_t>& devices, const std::string& bytes,
               int64_t data_end = -1) {
    // Narrows the replica set to the given devices and addresses the first one, so the list must
    // not be empty.
    osd::StorageServiceRequest request = replica_requests_.prototype();
    request.mutable_replica_set()->clear_device_id();
    for (const int64_t device : devices) request.mutable_replica_set()->add_device_id(device);
    request.set_device_id(devices[0]);
    // A channel taken straight from the factory bypasses ReplicaChannel. The setup writes
    // therefore stay out of the call log, though the nodes record them.
    osd::StorageService client(replica_channels_.CreateChannel({TargetOf(devices[0])}).release());
    StoreThrough(&client, request, bytes, 0, data_end);
  }

  // Counts what arrived at the nodes, whichever device it was. The comparison adds 1 for a match
  // and 0 otherwise.
  size_t ReplicaCalls(uint32_t proc_id) {
    size_t calls = 0;
    for (const auto& node : replica_nodes_) {
      for (const RecordedRequest& call : node->requests()) calls += call.proc_id == proc_id;
    }
    return calls;
  }

  std::string ReadStripe(const Range& range) {
    // Prefilled with zeros and indexed from the start of the range, so bytes that the read does
    // not deliver show up as zeros in a comparison.
    std::string out(static_cast<size_t>(range.size()), '\0');
    ReadResultCollector collector(range.size(), out.data());
    stripe_->Read(0, range, collector.GetRootView(), false, 0, {}, AccessPattern::Sequential);
    return out;
  }

  ReplicaRequests replica_requests_{requests_.prototype()};
  std::vector<std::unique_ptr<ServiceNode>> replica_nodes_;
  std::vector<std::shared_ptr<StorageDouble>> replicas_;
  // After the nodes: it goes first.
  InProcessRpcChannelFactory replica_channels_{"quorum_read_test"};
  std::shared_ptr<ReplicaCallLog> calls_ = std::make_shared<ReplicaCallLog>();
  std::unique_ptr<osd::StorageService> stripe_client_;
  std::shared_ptr<TestStripeCache> stripe_;
};

bool Logged(const LoggedMessages& logged, const std::string& start) {
  for (const std::string& line : logged.Get()) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

TEST_F(QuorumReadTest, AgreeingReplicasGiveTheSizeAndFillTheCache) {
  const std::string stored = Pattern(10000, 'q');
  StoreOn({11, 12, 13}, stored);
  Route(11, 12);
  stripe_ = MakeStripe();
  // The counters belong to the process and not to the test, so the checks compare differences.
  const int64_t fast_reads = clientCacheFastRead.Get();
  const int64_t fallbacks = clientCacheFastReadFallback.Get();
  const auto size = stripe_->InitializeFileSize(10000);
  EXPECT_EQ(size.logical_size_in_bytes(), 10000);
  // The quorum's report carries no allocated size.
  EXPECT_EQ(size.allocated_size_record_size(), 0);
  EXPECT_EQ(clientCacheFastRead.Get(), fast_reads + 1);
  EXPECT_EQ(clientCacheFastReadFallback.Get(), fallbacks);
  EXPECT_EQ(ReplicaCalls(osd::StorageService::kGetFileSizeProcId), 0u);

  const auto reads = calls_->Of(osd::StorageService::kInconsistentReadProcId);
  ASSERT_EQ(reads.size(), 2u);
  // The primary request goes out before the secondary, and Route sent them to devices 11 and 12.
  EXPECT_EQ(reads[0].device, 11);
  EXPECT_EQ(reads[1].device, 12);
  for (const ReplicaCall& call : reads) EXPECT_EQ(call.retry_mode, 5);
  std::vector<osd::InconsistentReadRequest> sent;
  for (const auto& node : replica_nodes_) {
    for (const RecordedRequest& call : node->requests()) {
      // The nodes also recorded the writes of StoreOn, which have to be skipped here.
      if (call.proc_id != osd::StorageService::kInconsistentReadProcId) continue;
      osd::StorageServiceRequest message;
      message.ParseFromString(call.message);
      sent.push_back(message.inconsistent_read_request());
    }
  }
  ASSERT_EQ(sent.size(), 2u);
  // The nodes are visited by device and not by role, so the primary is recognised by its flag: it
  // asks for data, while the secondary asks for the object version alone.
  const auto primary = std::find_if(sent.begin(), sent.end(), [](const auto& r) {
    return !r.read_only_object_version();
  });
  ASSERT_NE(primary, sent.end());
  // The whole object below the limit, on stripe 0 of the first segment.
  EXPECT_EQ(primary->bytes_to_read(), kObjSize);

  // Object 0 came with the read: a read of it is served from the cache.
  EXPECT_TRUE(stripe_->Holds(0));
  // Equal bytes alone would not prove a cache hit. The absence of a read request on the nodes
  // does.
  EXPECT_EQ(ReadStripe(Range(0, 10000)), stored);
  EXPECT_EQ(ReplicaCalls(osd::StorageService::kReadProcId), 0u);
}

class QuorumFallbackTest : public QuorumReadTest {
 protected:
  // Runs the first size fetch when the primary's replica holds `primary_bytes` and the
  // secondary's `secondary_bytes` (the unused replica holds what the primary's does), and checks
  // the fall-back to getFileSize.
  void ExpectFallback(int64_t primary, int64_t secondary, int64_t primary_bytes,
                      int64_t secondary_bytes) {
    StoreOn({primary, 13}, Pattern(primary_bytes, 'a'));
    // With the same device in both roles a second write would replace what the primary is meant to
    // hold.
    if (secondary != primary) StoreOn({secondary}, Pattern(secondary_bytes, 'b'));
    Route(primary, secondary);
    stripe_ = MakeStripe();
    const int64_t fallbacks = clientCacheFastReadFallback.Get();
    LoggedMessages logged;
    // The size passed in is larger than either replica's, so the returned size is not compared
    // here.
    stripe_->InitializeFileSize(1 << 20);
    EXPECT_TRUE(Logged(logged, "Attempted fast read 4711, but falling back to normal read: "));
    EXPECT_EQ(clientCacheFastReadFallback.Get(), fallbacks + 1);
    // Both quorum requests were sent before the fallback, which then costs exactly one more
    // request.
    EXPECT_EQ(calls_->Of(osd::StorageService::kInconsistentReadProcId).size(), 2u);
    EXPECT_EQ(ReplicaCalls(osd::StorageService::kGetFileSizeProcId), 1u);
    EXPECT_FALSE(stripe_->Holds(0));
    for (const std::string& line : logged.Get()) {
      // The primary's block list is left out of the log line.
      if (line.rfind("Attempted fast read", 0) == 0) {
        EXPECT_EQ(line.find("block_metadata"), std::string::npos) << line;
      }
    }
  }
};

// The two replies agree on 4096 bytes but come from one device, and one replica counted twice is
// no quorum.
TEST_F(QuorumFallbackTest, TheSameDeviceTwiceFallsBack) { ExpectFallback(11, 11, 4096, 4096); }

// Two different devices answer, but 4096 against 8192 bytes leaves no agreed size.
TEST_F(QuorumFallbackTest, DifferentSizesFallBack) { ExpectFallback(11, 12, 4096, 8192); }

TEST_F(QuorumReadTest, OnlyTheFirstStripeReadsDataAndFastReadsCanBeOff) {
  StoreOn({11, 12, 13}, Pattern(5000, 'r'));
  Route(11, 12);
  // Stripe 1 still gets the size from the quorum, but it does not start with the file's first
  // object, so both requests ask for 0 bytes.
  stripe_ = MakeStripe(1);
  EXPECT_EQ(stripe_->InitializeFileSize(5000).logical_size_in_bytes(), 5000);
  for (const auto& node : replica_nodes_) {
    for (const RecordedRequest& call : node->requests()) {
      if (call.proc_id != osd::StorageService::kInconsistentReadProcId) continue;
      osd::StorageServiceRequest message;
      message.ParseFromString(call.message);
      EXPECT_EQ(message.inconsistent_read_request().bytes_to_read(), 0);
    }
  }
  // Without data nothing is cached.
  EXPECT_FALSE(stripe_->Holds(0));
  // Empties the old stripe before the assignment below replaces it.
  stripe_->DropEverything();

  config_->DisableFastReads();
  stripe_ = MakeStripe();
  stripe_->InitializeFileSize(5000);
  // The log covers both stripes. The two quorum reads are those of the first, and the single
  // getFileSize is that of the second, so the first needed no fallback and the second made no fast
  // attempt.
  EXPECT_EQ(calls_->Of(osd::StorageService::kInconsistentReadProcId).size(), 2u);
  EXPECT_EQ(calls_->Of(osd::StorageService::kGetFileSizeProcId).size(), 1u);
}

TEST_F(QuorumReadTest, ABadPrimaryReplyFallsBack) {
  StoreOn({11, 12, 13}, Pattern(3 * kObjBlock, 's'));
  Route(11, 12);
  // The replicas were added in the order 11, 12, 13, so index 0 is the primary's. The fault is
  // tied to the quorum read, which leaves getFileSize on the same device working.
  replicas_[0]->Script({osd::StorageService::kInconsistentReadProcId, "",
                        StorageFault::kCorruptCrc, Response(), 1});
  stripe_ = MakeStripe();
  LoggedMessages logged;
  // The right size still arrives, by way of getFileSize, while the data that failed its checksum
  // must not enter the cache.
  EXPECT_EQ(stripe_->InitializeFileSize(3 * kObjBlock).logical_size_in_bytes(), 3 * kObjBlock);
  EXPECT_TRUE(Logged(logged, "Quorum read on object 0"));
  EXPECT_TRUE(Logged(logged, "Error of primary RPC for fast open, waiting for second RPC and "
                             "falling back: Checksum mismatch: "));
  EXPECT_EQ(ReplicaCalls(osd::StorageService::kGetFileSizeProcId), 1u);
  EXPECT_FALSE(stripe_->Holds(0));
}

TEST_F(QuorumReadTest, AFailedSecondaryStillWaitsForThePrimary) {
  StoreOn({11, 12, 13}, Pattern(100, 't'));
  Route(11, 12);
  // Index 1 is device 12, the secondary. The primary's good reply is not enough on its own, so the
  // size has to come from the fallback.
  replicas_[1]->Script({osd::StorageService::kInconsistentReadProcId, "",
                        StorageFault::kAnswer,
                        Response::Error(pbrpc::ERRNO, "gone", pbrpc::POSIX_ERROR_EIO), 1});
  stripe_ = MakeStripe();
  LoggedMessages logged;
  EXPECT_EQ(stripe_->InitializeFileSize(100).logical_size_in_bytes(), 100);
  EXPECT_TRUE(Logged(logged, "Error during fast open, falling back: "));
  EXPECT_EQ(ReplicaCalls(osd::StorageService::kGetFileSizeProcId), 1u);
}

TEST_F(QuorumReadTest, ASmallUnencryptedReplyIsCopiedIntoAWholeBlock) {
  const std::string stored = Pattern(100, 'u');
  StoreOn({11, 12, 13}, stored);
  Route(11, 12);
  // Built without a stripe, so that the handler's own buffer and size report can be looked at.
  QuorumReadHandler handler("4711", stripe_client_.get(), &replica_requests_, kObjBlock,
                            config_.get(), &read_processor_, nullptr);
  ASSERT_TRUE(handler.DoRead(kObjSize, 100));
  EXPECT_EQ(handler.data_length(), 100);
  // The buffer covers a whole block although 100 bytes are valid. Users must take the length from
  // data_length() and not from the buffer's size.
  EXPECT_EQ(handler.data().size(), kObjBlock);
  EXPECT_EQ(std::string(handler.data().data(), 100), stored);
  EXPECT_EQ(handler.file_size_update().size_in_bytes(), 100);
  EXPECT_FALSE(handler.file_size_update().has_allocated_size_in_bytes());
}

class EncryptedQuorumReadTest : public QuorumReadTest {
 protected:
  EncryptedQuorumReadTest() : QuorumReadTest(Encrypted()) {}
  // Static because it runs to make the base class's argument, before any part of this object is
  // constructed.
  static ObjectSetup Encrypted() {
    ObjectSetup setup;
    setup.format = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
    setup.encrypted = true;
    return setup;
  }
  // The cipher text of `plain` (padded to whole blocks) as the storage service keeps it.
  std::string Encipher(const std::string& plain) {
    std::string padded = plain;
    // Rounds up to whole blocks: two blocks and 300 bytes become three blocks, the last one filled
    // with zeros.
    padded.resize((plain.size() + kObjBlock - 1) / kObjBlock * kObjBlock, '\0');
    std::string out(padded.size(), '\0');
    // Enciphers block by block under the block's number, counted from 0. That fits object 0 of the
    // file, the one object these tests store.
    for (size_t block = 0; block * kObjBlock < padded.size(); ++block) {
      crypto_->Encrypt(static_cast<int32_t>(block),
                       reinterpret_cast<unsigned char*>(&out[block * kObjBlock]),
                       reinterpret_cast<const unsigned char*>(&padded[block * kObjBlock]),
                       kObjBlock);
    }
    return out;
  }
};

TEST_F(EncryptedQuorumReadTest, CipherTextIsDecipheredIntoTheCache) {
  const std::string plain = Pattern(2 * kObjBlock + 300, 'e');
  const std::string cipher = Encipher(plain);
  // Three full blocks of cipher text are stored, but the valid end is given as the plain length.
  // The size to report is therefore the unpadded one.
  StoreOn({11, 12, 13}, cipher, static_cast<int64_t>(plain.size()));
  Route(11, 12);
  stripe_ = MakeStripe();
  EXPECT_EQ(stripe_->InitializeFileSize(static_cast<int64_t>(plain.size())).logical_size_in_bytes(),
            static_cast<int64_t>(plain.size()));
  ASSERT_TRUE(stripe_->Holds(0));
  // The plain text comes back without another read, so the bytes were deciphered on their way into
  // the cache.
  EXPECT_EQ(ReadStripe(Range(0, static_cast<int64_t>(plain.size()))), plain);
  EXPECT_EQ(ReplicaCalls(osd::StorageService::kReadProcId), 0u);
}

TEST_F(EncryptedQuorumReadTest, APartialBlockOfCipherTextFallsBackWithoutAnAssertion) {
  StoreOn({11, 12, 13}, Encipher(Pattern(kObjBlock, 'f')));
  Route(11, 12);
  // Surplus bytes leave a reply that does not fit the request. It must count as a failed primary
  // reply and end in the fallback, not in a crash.
  replicas_[0]->Script({osd::StorageService::kInconsistentReadProcId, "",
                        StorageFault::kMoreDataThanAsked, Response(), 1});
  stripe_ = MakeStripe();
  LoggedMessages logged;
  EXPECT_EQ(stripe_->InitializeFileSize(kObjBlock).logical_size_in_bytes(), kObjBlock);
  EXPECT_TRUE(Logged(logged, "Error of primary RPC for fast open"));
  EXPECT_EQ(ReplicaCalls(osd::StorageService::kGetFileSizeProcId), 1u);
  EXPECT_FALSE(stripe_->Holds(0));
}

}  // namespace
}  // namespace testing
}  // namespace norvane
