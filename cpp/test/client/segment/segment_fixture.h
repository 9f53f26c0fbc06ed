// Segments in tests: a file "vol:42" whose stripes live on the in-process storage double, one
// device (or one replica set of devices) per stripe, with the file's capability and layout in a
// real CredentialsHolder, real stripe files and real stripe caches.

#ifndef NORVANE_TEST_SEGMENT_SEGMENT_FIXTURE_H_
#define NORVANE_TEST_SEGMENT_SEGMENT_FIXTURE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/cache/crypto/crypto.h"
#include "client/cache/crypto/key_manager.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "client/io/credentials_holder.h"
#include "client/io/file_size_sink.h"
#include "client/io/osd_client_factory.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "client/segment/base_file.h"
#include "client/segment/striped_segment.h"
#include "test/client/cache/cache_test_util.h"
#include "testing/doubles/capability_signer.h"
#include "testing/doubles/in_process_channel_factory.h"
#include "testing/doubles/service_node.h"
#include "testing/doubles/storage_double.h"
#include "testing/recording_timer_executor.h"
#include "client/threads/timer_wheel_executor.h"

namespace norvane {
namespace testing {

// Capability, stripe file ids and segments use this same id, so that they belong to one file.
constexpr char kSegmentFileId[] = "vol:42";
constexpr int64_t kMiB = 1048576;

// What a test varies about its segment. The constructor of SegmentTest reads it once and keeps a
// const copy, so changes have to be made before the fixture is built.
struct SegmentSetup {
  int32_t data_stripes = 4;
  int32_t coding_stripes = 0;
  int64_t object_size = 64 * 1024;
  int32_t block_size = 4096;
  // Absent: the schema has no striping_method.
  std::optional<pbrpc::DistributionSchema::StripingMethod> striping;
  pbrpc::DistributionSchema::CodingMethod coding = pbrpc::DistributionSchema::NONE;
  int64_t start = 0;
  int64_t length = 1024 * kMiB;
  // Devices in each stripe's replica set.
  int32_t replicas = 1;
  // Independent of `replicas`: this number goes into the layout and the segment, but adds no
  // devices. A test can set 3 here and still run one device per stripe.
  int32_t replication_factor = 1;
  pbrpc::PersistentFormat format = pbrpc::V2_METADATA_HEADER_4K;
  // File data enciphered with AES-XTS-128 under a random system key.
  bool encrypted = false;
};

// A size sink that keeps what reaches it.
class RecordingSizeSink : public FileSizeSink {
 public:
  void MarkModified() override { ++modified; }
  void HandleNewFileSizeRecord(const pbrpc::UpdateFileSizeRequest_FileSizeRecord& r) override {
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(r);
  }
  std::vector<pbrpc::UpdateFileSizeRequest_FileSizeRecord> Records() {
    // Returns a copy made under the lock, so a test can walk through it while further records
    // arrive.
    std::lock_guard<std::mutex> lock(mutex);
    return records;
  }
  std::atomic<int> modified{0};
  std::mutex mutex;
  std::vector<pbrpc::UpdateFileSizeRequest_FileSizeRecord> records;
};

// Waits for one asynchronous completion and keeps its value.
class Completion {
 public:
  // The callback captures `this`, so the Completion must outlive the operation it was given to.
  std::function<void(int64_t)> Callback() {
    return [this](int64_t value) {
      std::lock_guard<std::mutex> lock(mutex_);
      values_.push_back(value);
      // Notified with the mutex held: a waiter can't get out of Wait, and perhaps destroy this
      // object, in the middle of the notification.
      done_.notify_all();
    };
  }
  // Returns at once if the completion has already run, and gives the first value even when there
  // were more. Use calls() to find out whether it ran more than once.
  int64_t Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return !values_.empty(); });
    return values_.front();
  }
  size_t calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<int64_t> values_;
};

class SegmentTest : public ::testing::Test {
 protected:
  // Builds from the bottom up: devices, on-disk format, cache configuration, optional key, schema,
  // credentials, factory. Each step uses what the earlier ones filled in, so the order matters.
  explicit SegmentTest(SegmentSetup setup = SegmentSetup()) : setup_(setup) {
    const int32_t stripes = setup_.data_stripes + setup_.coding_stripes;
    store_ = std::make_shared<StorageStore>();
    AddDevices(1, stripes * setup_.replicas);
    format_.set_persistent_format(setup_.format);
    format_.set_crc_method(pbrpc::OnDiskFormat::CRC_32C);
    format_.set_block_size_bytes(setup_.block_size);
    format_.set_object_size_bytes(static_cast<int32_t>(setup_.object_size));
    config_ = FileConfig(setup_.format, pbrpc::OnDiskFormat::CRC_32C, setup_.encrypted);
    config_->SetOnDiskFormat(format_);
    if (setup_.encrypted) {
      pbrpc::FileEncryptionContext context;
      context.set_key_owner(pbrpc::FileEncryptionContext_FileKeyOwner_SYSTEM);
      context.set_file_encryption_method(pbrpc::AES_XTS_128);
      key_manager_ = std::make_unique<FileKeyManager>(context, &key_file_id_);
      pbrpc::SegmentEncryptionKey key;
      // 32 bytes because XTS takes two AES-128 keys of 16 bytes each.
      key.set_segment_key(GenerateRandomKeyForTesting(32));
      key.set_key_version(1);
      // The key is filed under the segment's start offset, so a segment made with another start
      // would not match this entry.
      key_manager_->SetSegmentKey(setup_.start, key);
    }
    schema_.set_data_stripe_count(setup_.data_stripes);
    schema_.set_code_stripe_count(setup_.coding_stripes);
    schema_.set_coding_method(setup_.coding);
    if (setup_.striping.has_value()) schema_.set_striping_method(*setup_.striping);
    // Descriptor copies `format_` and `schema_` into the layout. Called any earlier, it would give
    // the holder a layout without them.
    holder_.UpdateCredentials(Descriptor(1));
    // The factory gets raw pointers to members of the fixture. The key manager's is null unless
    // the setup asks for encryption.
    factory_ = std::make_unique<BaseFileFactory>(&osd_factory_, &holder_, format_, config_.get(),
                                                 key_manager_.get());
  }

  // Closes all segments first, then destroys them, while holder, factory and storage still exist.
  // Renewals are ended last, which also covers those asked for during closing.
  ~SegmentTest() override {
    for (auto& segment : segments_) segment->Close();
    segments_.clear();
    EndRenewals();
  }

  // Ends the renewals the tests triggered as a failed renewal would, so that the holder starts
  // new ones and does not wait for them when it goes.
  void EndRenewals() {
    // The mutex is held across FinishRenewal, and the holder's callback takes the same one.
    // Finishing a renewal must therefore not start a new one on this thread.
    std::lock_guard<std::mutex> lock(renewals_mutex_);
    // The index is a member, so a test may call this repeatedly and each token is still finished
    // only once.
    for (; ended_renewals_ < renewals_.size(); ++ended_renewals_) {
      holder_.FinishRenewal(renewal_tokens_[ended_renewals_]);
    }
  }

  // Devices `first` to `last` in the store, each served by a storage double of its own.
  // REQUIRES: they follow the devices there are.
  void AddDevices(int32_t first, int32_t last) {
    for (int32_t device = first; device <= last; ++device) {
      store_->AddDevice(device);
      auto storage = std::make_shared<StorageDouble>(device, store_);
      auto node = std::make_unique<ServiceNode>("storage_device:" + std::to_string(device));
      node->AddService(storage);
      channels_.AddTarget("storage_device:" + std::to_string(device), node.get());
      // Appended in the order of the device ids, as NodeOf and DoubleOf look for device d at index
      // d - 1. A gap in the ids would shift all later ones.
      doubles_.push_back(storage);
      nodes_.push_back(std::move(node));
    }
  }

  // Only the version of the replica sets varies, which lets a test hand out the same stripes under
  // a newer version.
  pbrpc::FileLayout Layout(int64_t replica_set_version) {
    pbrpc::FileLayout layout;
    layout.set_version(1);
    pbrpc::Segment* segment = layout.add_segment();
    segment->set_start_offset(setup_.start);
    segment->set_length(setup_.length);
    *segment->mutable_on_disk_format() = format_;
    *segment->mutable_distribution() = schema_;
    segment->set_replication_factor(setup_.replication_factor);
    const int32_t stripes = setup_.data_stripes + setup_.coding_stripes;
    // Data stripes come first and coding stripes after them, so a stripe's number tells its kind.
    for (int32_t i = 0; i < stripes; ++i) {
      pbrpc::ReplicaSet* replica_set = segment->add_stripe();
      replica_set->set_version(replica_set_version);
      for (int32_t r = 0; r < setup_.replicas; ++r) replica_set->add_device_id(Device(i, r));
    }
    return layout;
  }

  pbrpc::FileStorageDescriptor Descriptor(int64_t replica_set_version) {
    pbrpc::FileStorageDescriptor descriptor;
    pbrpc::FileAccessCapability* capability = descriptor.mutable_access_capability();
    capability->set_global_file_id(kSegmentFileId);
    capability->set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
    // Far in the future, with room left for adding to it without overflow.
    capability->set_global_expiration_timestamp_ms(std::numeric_limits<int64_t>::max() / 2);
    // Signed after the fields above are set, since the signature has to cover their final values.
    SignCapability(kDefaultCapabilityKey, capability);
    *descriptor.mutable_file_layout() = Layout(replica_set_version);
    return descriptor;
  }

  // The device of replica `replica` of stripe `stripe`.
  int64_t Device(int32_t stripe, int32_t replica = 0) const {
    // Ids start at 1 and run through the replicas of one stripe before the next. With 3 replicas,
    // replica 1 of stripe 2 is device 2 * 3 + 1 + 1 = 8.
    return int64_t{stripe} * setup_.replicas + replica + 1;
  }
  std::string StripeFileId(int32_t stripe) const {
    return MakeStorageFileId(kSegmentFileId, setup_.start, stripe);
  }
  ServiceNode& NodeOf(int32_t stripe, int32_t replica = 0) {
    return *nodes_[static_cast<size_t>(Device(stripe, replica) - 1)];
  }
  StorageDouble& DoubleOf(int32_t stripe, int32_t replica = 0) {
    return *doubles_[static_cast<size_t>(Device(stripe, replica) - 1)];
  }

  // From now on Requests sees only later calls.
  void ForgetRequests() {
    marks_.clear();
    // Stores how many requests each node has had so far; the nodes' own lists stay complete.
    for (const auto& node : nodes_) marks_.push_back(node->requests().size());
  }
  // The requests of one method that the stripe's (first) device received.
  std::vector<osd::StorageServiceRequest> Requests(int32_t stripe, uint32_t proc_id) {
    std::vector<osd::StorageServiceRequest> requests;
    const std::vector<RecordedRequest> calls = NodeOf(stripe).requests();
    const size_t index = static_cast<size_t>(Device(stripe) - 1);
    // Before the first ForgetRequests, or for a device added after it, there is no mark and all
    // requests count.
    const size_t first = index < marks_.size() ? marks_[index] : 0;
    for (size_t i = first; i < calls.size(); ++i) {
      const RecordedRequest& call = calls[i];
      if (call.proc_id != proc_id) continue;
      osd::StorageServiceRequest message;
      message.ParseFromString(call.message);
      requests.push_back(message);
    }
    return requests;
  }

  // A striped segment of the setup; closed by the fixture.
  StripedSegment* MakeSegment(bool writeable = true,
                              StripedSegment::ObjectEvictedCallback evicted = nullptr) {
    StripedSegment* segment = Adopt(std::make_unique<StripedSegment>(
        *factory_, kSegmentFileId, setup_.start, setup_.length, setup_.object_size,
        setup_.block_size, setup_.replication_factor, schema_, writeable, std::move(evicted),
        [](int64_t, const char*, const Range&) {}));
    // Skips the size initialisation of an open, so the segment can be used at once. Tests of that
    // initialisation make their segments themselves.
    segment->MarkFileSizeInitialized();
    return segment;
  }
  // Takes over a segment object made by the test.
  template <typename Segment>
  Segment* Adopt(std::unique_ptr<Segment> segment) {
    Segment* raw = segment.get();
    segments_.push_back(std::move(segment));
    return raw;
  }

  // The first member, so it is built before and destroyed after all others that may hold buffers.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  RecordingTimerExecutor timers_;
  // Declared after `timers_`, so the default timer is withdrawn before the executor it points to
  // goes away.
  ScopedDefaultTimer scoped_timer_{&timers_};
  const SegmentSetup setup_;
  std::shared_ptr<StorageStore> store_;
  std::vector<std::shared_ptr<StorageDouble>> doubles_;
  std::vector<std::unique_ptr<ServiceNode>> nodes_;
  std::vector<size_t> marks_;
  InProcessRpcChannelFactory channels_{"segment_test"};
  OsdClientFactory osd_factory_{&channels_};
  std::mutex renewals_mutex_;
  std::vector<pbrpc::FileAccessCapability> renewals_;
  std::vector<RenewalToken> renewal_tokens_;
  size_t ended_renewals_ = 0;
  // Renewals are only noted, never answered, until EndRenewals runs. The two lists grow together,
  // so a token has the index of its capability. The mutex and the lists are declared earlier
  // because this callback uses them for as long as the holder lives.
  CredentialsHolder holder_{
      [this](const pbrpc::FileAccessCapability& capability, RenewalToken renewal) {
        std::lock_guard<std::mutex> lock(renewals_mutex_);
        renewals_.push_back(capability);
        renewal_tokens_.push_back(renewal);
      }};
  pbrpc::OnDiskFormat format_;
  pbrpc::DistributionSchema schema_;
  std::unique_ptr<CacheConfiguration> config_;
  // A member because the key manager is given its address; declared before the manager so that it
  // outlives it.
  const std::string key_file_id_ = kSegmentFileId;
  std::unique_ptr<FileKeyManager> key_manager_;
  std::unique_ptr<BaseFileFactory> factory_;
  std::vector<std::unique_ptr<BaseSegment>> segments_;
};

}  // namespace testing
}  // namespace norvane

#endif  // NORVANE_TEST_SEGMENT_SEGMENT_FIXTURE_H_
