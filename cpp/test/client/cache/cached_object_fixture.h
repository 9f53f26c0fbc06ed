// The surroundings of a cached object in tests: one storage device of the in-process storage
// double behind the generated storage client, the request fields a stripe fills in, and fakes of
// the stripe's size holder, the memory budget and the stripe cache.

#ifndef NORVANE_TEST_CACHE_CACHED_OBJECT_FIXTURE_H_
#define NORVANE_TEST_CACHE_CACHED_OBJECT_FIXTURE_H_

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "client/buffer/buffer_view.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/cache/block_marker.h"
#include "client/cache/cached_object.h"
#include "client/cache/crypto/aes.h"
#include "client/cache/crypto/crypto.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/cache/storage/storage_io.h"
#include "client/io/block_data.h"
#include "client/io/read_result.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/sync/mutex.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "test/client/cache/cache_test_util.h"
#include "testing/doubles/capability_signer.h"
#include "testing/doubles/in_process_channel_factory.h"
#include "testing/doubles/service_node.h"
#include "testing/doubles/storage_double.h"

namespace norvane {
namespace testing {

// Wires a cached object to an in-process storage device, so that tests can drive its reads and
// writes without a network and then look at its state and at the requests that arrived. The
// fixture builds the device, a node and a channel around it and the client on top; Args() hands
// that client, the fakes and counting callbacks to the object under test. Test data can go to the
// device directly through Store(), past the object, and come back through ReadThrough(). The
// object keeps pointers into the fixture, so it must be released and destroyed before the fixture
// is.
constexpr int32_t kObjBlock = 4096;
constexpr int64_t kObjSize = 16 * kObjBlock;
constexpr int64_t kDevice = 1;

// The stripe's size: one logical size, write commits recorded.
class FakeSizeHolder : public FileSizeHolderInterface {
 public:
  // The size starts at 0, so every object counts as empty until a commit, a report or set_size()
  // raises it.
  explicit FakeSizeHolder(int64_t object_size) : object_size_(object_size) {}

  // Returns the valid bytes before the write and counts the call. No lock outlasts the call and
  // the deadline is ignored, so several writes may be prepared at the same time.
  int64_t PrepareWriteAndMaybeLockEofObject(int64_t object_no, int64_t /*deadline_ms*/) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++prepared_;
    return ValidUnlocked(object_no);
  }
  // A negative length still counts as a commit, which keeps Balanced() true, but leaves the size
  // alone. Otherwise the size only grows: object 1 with offset 4096 and length 100 gives at least
  // 65536 + 4096 + 100 = 69732 for objects of kObjSize.
  void CommitWrite(int64_t object_no, int64_t offset, int64_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++committed_;
    if (length >= 0) size_ = std::max(size_, object_no * object_size_ + offset + length);
  }
  int64_t ValidBytesOfObject(int64_t object_no) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return ValidUnlocked(object_no);
  }
  pbrpc::UpdateFileSizeRequest_FileSizeRecord GetFileSize() override {
    std::lock_guard<std::mutex> lock(mutex_);
    pbrpc::UpdateFileSizeRequest_FileSizeRecord record;
    record.set_logical_size_in_bytes(size_);
    return record;
  }
  // Keeps every report in order of arrival for reports(), including those that carry no size.
  // Neither flag is looked at, and the maximum means that a report cannot lower the size; only
  // set_size() can.
  void Update(const pbrpc::OSDWriteResponse& report, bool truncating, bool applied) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(report);
    if (report.has_size_in_bytes()) size_ = std::max(size_, report.size_in_bytes());
  }
  // Takes no lock itself, because Update() locks the same non-recursive mutex.
  void UpdateAndNotify(const pbrpc::OSDWriteResponse& report) override {
    Update(report, false, false);
  }
  void ReportModification() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++modifications_;
  }
  std::vector<pbrpc::OSDWriteResponse> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  int modifications() {
    std::lock_guard<std::mutex> lock(mutex_);
    return modifications_;
  }

  // Overwrites the size, also with a smaller one, and touches none of the counters.
  void set_size(int64_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_ = size;
  }
  int64_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
  }
  // Every prepare was committed.
  bool Balanced() {
    // Compares totals only, without matching objects or ranges, so it is also true before the
    // first write.
    std::lock_guard<std::mutex> lock(mutex_);
    return prepared_ == committed_;
  }

 private:
  // The caller holds mutex_. With a size of 70000 and objects of 65536 bytes, object 0 is full
  // (65536), object 1 holds 4464 and object 2 holds 0. If the size is exactly 65536, object 1 is
  // the last one by division and the remainder gives 0.
  int64_t ValidUnlocked(int64_t object_no) const {
    if (object_no > size_ / object_size_) return 0;
    if (object_no == size_ / object_size_) return size_ % object_size_;
    return object_size_;
  }

  const int64_t object_size_;
  // Guards all fields below; object_size_ is constant and read without it.
  std::mutex mutex_;
  int64_t size_ = 0;
  int prepared_ = 0;
  int committed_ = 0;
  int modifications_ = 0;
  std::vector<pbrpc::OSDWriteResponse> reports_;
};

// Keeps one running balance without a limit: Allocate() neither waits nor refuses, just like
// ForceAllocate(). The balance is back at 0 once everything charged has been given back.
class FakeAllocator : public ObjectCacheAllocatorInterface {
 public:
  void ForceAllocate(int64_t bytes) override { charged_ += bytes; }
  void Allocate(int64_t bytes) override { charged_ += bytes; }
  void Deallocate(int64_t bytes) override { charged_ -= bytes; }
  int64_t charged() const { return charged_; }

 private:
  std::atomic<int64_t> charged_{0};
};

// Records which objects were offered for dropping and always answers false. The tests own their
// objects through unique_ptr, so nothing is destroyed here.
class FakeOwner : public CachedObjectOwner {
 public:
  bool TryDropIfCleanByNumber(int64_t object_no, bool holding_reference) override {
    std::lock_guard<std::mutex> lock(mutex_);
    drops_.push_back(object_no);
    return false;
  }
  std::vector<int64_t> drops() {
    std::lock_guard<std::mutex> lock(mutex_);
    return drops_;
  }

 private:
  std::mutex mutex_;
  std::vector<int64_t> drops_;
};

// The fields a stripe fills into its requests: stripe 0 of segment 0 of file "4711" on device 1.
class StripeRequests : public StorageRequestContext {
 public:
  StripeRequests(pbrpc::PersistentFormat format, int32_t crc_method, int64_t object_size) {
    prototype_.set_device_id(kDevice);
    pbrpc::FileAccessCapability* capability = prototype_.mutable_access_capability();
    capability->set_global_file_id("4711");
    capability->set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
    // Half of the range is far in the future, yet leaves room for adding to the timestamp without
    // overflow.
    capability->set_global_expiration_timestamp_ms(std::numeric_limits<int64_t>::max() / 2);
    // Comes after the file id, access mode and expiration are set, because signing can only take
    // in what the capability holds at this point.
    SignCapability(kDefaultCapabilityKey, capability);
    prototype_.mutable_replica_set()->add_device_id(kDevice);
    pbrpc::OnDiskFormat* on_disk = prototype_.mutable_on_disk_format();
    on_disk->set_persistent_format(format);
    on_disk->set_crc_method(static_cast<pbrpc::OnDiskFormat::CrcMethod>(crc_method));
    on_disk->set_block_size_bytes(kObjBlock);
    on_disk->set_object_size_bytes(static_cast<int32_t>(object_size));
    prototype_.set_storage_file_id("4711#0,0");
  }
  // Merging keeps fields the caller set and the prototype lacks, but appends repeated ones:
  // preparing the same request twice would list the device twice in the replica set.
  void PrepareRequest(osd::StorageServiceRequest* request) override {
    request->MergeFrom(prototype_);
  }
  const osd::StorageServiceRequest& prototype() const { return prototype_; }

 private:
  osd::StorageServiceRequest prototype_;
};

// Exposes the state of the two kinds to the tests: the mutex, and copies of what it guards,
// taken under it.
class TestFullObject : public CachedFullObject {
 public:
  using CachedFullObject::CachedFullObject;
  using CachedFullObject::mutex_;
  // The caller must not hold mutex_, here and in the getters below. Each getter locks on its own,
  // so the results of two calls may come from different moments if another thread changes the
  // object in between.
  BufferView data() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return data_;
  }
  int64_t initialized_offset() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return initialized_offset_;
  }
  BlockMarker present_blocks() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return present_blocks_;
  }
  BlockMarker dirty_blocks() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return dirty_blocks_;
  }
  BlockMarker padding_blocks() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return padding_blocks_;
  }
  std::list<Range> unaligned_writes() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return unaligned_writes_;
  }
};

class TestBlockedObject : public CachedBlockedObject {
 public:
  using CachedBlockedObject::CachedBlockedObject;
  using CachedBlockedObject::mutex_;
  std::unordered_map<int32_t, BufferView> data() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return data_;
  }
  BlockMarker dirty_blocks() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return dirty_blocks_;
  }
  BlockMarker padding_blocks() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return padding_blocks_;
  }
};

// Chosen per test class and passed to the fixture's constructor; the same values go into the
// configuration, the request prototype and the object's arguments, so that client and device agree
// on the format.
struct ObjectSetup {
  pbrpc::PersistentFormat format = pbrpc::V2_METADATA_HEADER_4K;
  int32_t crc_method = pbrpc::OnDiskFormat::CRC_32C;
  bool encrypted = false;
  bool is_ec_file = false;
  int64_t object_size = kObjSize;
  // The stripe of the segment a stripe cache serves.
  int32_t stripe_no = 0;
};

class CachedObjectTest : public ::testing::Test {
 protected:
  CachedObjectTest() : CachedObjectTest(ObjectSetup()) {}
  // Members are initialized in the order of their declaration, not of this list: config_ has to
  // exist before read_processor_ and write_factory_, which take its raw pointer.
  explicit CachedObjectTest(ObjectSetup setup)
      : setup_(setup),
        config_(FileConfig(setup.format, setup.crc_method, setup.encrypted)),
        requests_(setup.format, setup.crc_method, setup.object_size),
        read_processor_(kObjBlock, config_.get()),
        write_factory_(kObjBlock, config_.get()),
        store_(std::make_shared<StorageStore>()),
        node_("storage_device:1"),
        channels_("cached_object_test") {
    store_->AddDevice(kDevice);
    storage_ = std::make_shared<StorageDouble>(kDevice, store_);
    node_.AddService(storage_);
    channels_.AddTarget("storage_device:1", &node_);
    // release() gives up the fixture's ownership of the channel, which passes to the client as a
    // raw pointer.
    client_ = std::make_unique<osd::StorageService>(
        channels_.CreateChannel({"storage_device:1"}).release());
    if (setup.encrypted) {
      // AES-XTS with 128-bit strength takes two 128-bit keys, hence 32 bytes. Without encryption
      // crypto_ stays null, and Args() passes that null on.
      key_ = GenerateRandomKeyForTesting(32);
      crypto_ = std::make_unique<OpenSslAesCrypt>(
          reinterpret_cast<const unsigned char*>(key_.data()), pbrpc::AES_XTS_128);
    }
  }

  // Apart from the owner, the pointers and callbacks refer to members of the fixture, so an object
  // built from them must not outlive it. Objects made from separate calls share the size holder,
  // the allocator balance and the request counters.
  CachedObjectArgs Args(int64_t object_no = 0) {
    CachedObjectArgs args;
    args.owner = owner_;
    args.storage_service = client_.get();
    args.file_id = &file_id_;
    args.object_no = object_no;
    args.object_size = setup_.object_size;
    args.block_size = kObjBlock;
    args.request_context = &requests_;
    args.is_ec_file = setup_.is_ec_file;
    args.config = config_.get();
    args.file_size_holder = &size_;
    args.read_processor = &read_processor_;
    args.write_factory = &write_factory_;
    args.crypto = crypto_.get();
    // Always lets the request go ahead. As finish_request_cb counts only requests that were
    // prepared, the two counters are equal once each prepared request has finished.
    args.prepare_request_cb = [this] {
      ++prepared_requests_;
      return true;
    };
    args.finish_request_cb = [this](bool prepared) {
      if (prepared) ++finished_requests_;
    };
    args.allocator = &allocator_;
    // Copies the bytes, so that a test can compare them after the call, when `data` may no longer
    // be valid. To wait for a push, hold pagecache_mutex_ and wait on pagecache_pushed_.
    args.pagecache_store_cb = [this](int64_t object_no, const char* data, const Range& range) {
      std::lock_guard<std::mutex> lock(pagecache_mutex_);
      pagecache_.push_back(
          {object_no, range, std::string(data, static_cast<size_t>(range.size()))});
      pagecache_pushed_.notify_all();
    };
    return args;
  }

  // A full object charged with its memory, in the cache (one reference).
  std::unique_ptr<TestFullObject> FullObject(int64_t object_no = 0) {
    auto object = std::make_unique<TestFullObject>(Args(object_no));
    object->AllocateMemoryForRange(0, setup_.object_size);
    object->AddReference();
    return object;
  }
  // A blocked object in the cache (one reference) with the blocks of `charged` charged.
  std::unique_ptr<TestBlockedObject> BlockedObject(Range charged = Range(0, kObjSize)) {
    auto object = std::make_unique<TestBlockedObject>(Args());
    object->AllocateMemoryForRange(charged.Begin(), charged.size());
    object->AddReference();
    return object;
  }

  // Stores `bytes` as object `object_no` on the device (from block 0) and sets the stripe size.
  void Store(const std::string& bytes, int64_t object_no = 0) {
    StoreThrough(client_.get(), requests_.prototype(), bytes, object_no);
    size_.set_size(std::max(size_.size(),
                            object_no * setup_.object_size + static_cast<int64_t>(bytes.size())));
  }
  // Writes `bytes` as object `object_no` (from block 0) through `client`, with the common
  // fields of `request`. `data_end` (at most bytes.size(); -1 for bytes.size()) ends the data;
  // in the block-length format whole blocks travel beyond it (cipher text of encrypted files).
  void StoreThrough(osd::StorageService* client, osd::StorageServiceRequest request,
                    const std::string& bytes, int64_t object_no = 0, int64_t data_end = -1) {
    osd::WriteRequest* write = request.mutable_write_request();
    write->set_object_number(object_no);
    WriteBlockLayout layout;
    layout.block_size = kObjBlock;
    // Only a negative value selects the default; 0 is a real end and means no data.
    layout.data_end = data_end >= 0 ? data_end : static_cast<int64_t>(bytes.size());
    layout.block_length_format = setup_.format == pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
    layout.crc_method = static_cast<pbrpc::OnDiskFormat::CrcMethod>(setup_.crc_method);
    std::string padded = bytes;
    // Rounds up to whole blocks, so that the source below can point at a full block even for the
    // last one: 5000 bytes become (5000 + 4095) / 4096 * 4096 = 8192. data_end still says where
    // the data stops.
    padded.resize((bytes.size() + kObjBlock - 1) / kObjBlock * kObjBlock, '\0');
    WriteBlockSource source;
    // Hands out pointers into `padded`, which must not be resized from here on.
    source.bytes = [&](int32_t block) { return padded.data() + int64_t{block} * kObjBlock; };
    const WriteBlockList list = BuildWriteBlockList(layout, source, write);
    std::string data;
    // Only the ranges the block list names travel, packed one after the other in list order; the
    // list may be empty, hence the check before CopyIn().
    for (const ObjectByteRange& range : list.data) {
      data.append(padded, static_cast<size_t>(range.offset), static_cast<size_t>(range.length));
    }
    BufferView view = BufferView::AllocateUnpooled(static_cast<int64_t>(data.size()));
    if (!data.empty()) view.CopyIn(Range(0, static_cast<int64_t>(data.size())), data.data());
    std::vector<BufferView> views{view};
    RpcControl control;
    osd::StorageServiceResponse response;
    client->write(&control, &request, &response, &views);
    // The call works on locals of this method, so it has to complete before they go out of scope.
    control.Wait();
  }

  // The answer of the service to a read of [offset, offset + bytes) of an object (by default the
  // whole object), as it went out.
  Response ReadAnswer(int64_t object_no = 0, int64_t offset = 0, int64_t bytes = kObjSize) {
    osd::StorageServiceRequest request = requests_.prototype();
    osd::ReadRequest* read = request.mutable_read_request();
    read->set_object_number(object_no);
    read->set_offset_in_object(static_cast<int32_t>(offset));
    read->set_bytes_to_read(static_cast<int32_t>(bytes));
    RpcControl control;
    osd::StorageServiceResponse response;
    client_->read(&control, &request, &response, static_cast<uint32_t>(bytes));
    control.Wait();
    const BufferView data = control.data();
    return Response::Success(response, Bytes(data));
  }

  // The read requests the device received so far.
  std::vector<osd::ReadRequest> Reads() {
    std::vector<osd::ReadRequest> reads;
    for (const RecordedRequest& call : node_.requests()) {
      if (call.proc_id != osd::StorageService::kReadProcId) continue;
      osd::StorageServiceRequest message;
      message.ParseFromString(call.message);
      reads.push_back(message.read_request());
    }
    return reads;
  }

  // Reads `range` through the object into a string.
  std::string ReadThrough(CachedObject* object, const Range& range, int64_t* read = nullptr) {
    std::string out(static_cast<size_t>(range.size()), '\0');
    {
      // The inner scope ends the collector before `out` is returned, as it writes into that
      // string's memory.
      ReadResultCollector collector(range.size(), out.data());
      const int64_t n = object->Read(range, collector.GetRootView(), false);
      if (read != nullptr) *read = n;
      // Fills up a short read so that the collector gets the full range: if 5000 of 8192 bytes
      // come back, 3192 zeros follow at offset 5000.
      if (n < range.size()) collector.GetRootView()->AddZeros(n, range.size() - n);
    }
    return out;
  }

  // Declared first, so the pool exists before any other member is built and goes only after all of
  // them, including those that may still hold buffers.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  const ObjectSetup setup_;
  const std::string file_id_ = "4711";
  std::unique_ptr<CacheConfiguration> config_;
  StripeRequests requests_;
  ReadDataProcessor read_processor_;
  WriteDataContextFactory write_factory_;
  // Declared before crypto_, which was given a pointer to these bytes, so the key outlives it.
  std::string key_;
  std::unique_ptr<OpenSslAesCrypt> crypto_;
  FakeSizeHolder size_{setup_.object_size};
  FakeAllocator allocator_;
  std::shared_ptr<FakeOwner> owner_ = std::make_shared<FakeOwner>();
  std::shared_ptr<StorageStore> store_;
  std::shared_ptr<StorageDouble> storage_;
  // Declared before channels_ and client_, so that the node is destroyed only after the client and
  // the channel factory that reach it.
  ServiceNode node_;
  InProcessRpcChannelFactory channels_;
  std::unique_ptr<osd::StorageService> client_;
  struct PagecachePush {
    int64_t object_no;
    Range range;
    std::string bytes;
  };
  // Guards pagecache_, which the object's callback may fill from another thread than the test's.
  std::mutex pagecache_mutex_;
  std::condition_variable pagecache_pushed_;
  std::vector<PagecachePush> pagecache_;
  std::atomic<int> prepared_requests_{0};
  std::atomic<int> finished_requests_{0};
};

// Releases the cache's reference before the object goes.
template <typename T>
void Release(const std::unique_ptr<T>& object) {
  while (object->HasReferences()) object->ReleaseReference();
}

}  // namespace testing
}  // namespace norvane

#endif  // NORVANE_TEST_CACHE_CACHED_OBJECT_FIXTURE_H_
