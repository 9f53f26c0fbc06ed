// A stripe cache in tests: the cached-object surroundings (storage double, request fields) with
// a real ObjectCacheIO on a fake clock and a recording timer, and helpers to write objects and
// look at the requests the device received.

#ifndef NORVANE_TEST_CACHE_STRIPE_CACHE_FIXTURE_H_
#define NORVANE_TEST_CACHE_STRIPE_CACHE_FIXTURE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "client/base/scope_guard.h"
#include "client/cache/object_cache_allocator.h"
#include "client/cache/object_cache_io.h"
#include "client/cache/settings/cache_constants.h"
#include "client/io/file_size_sink.h"
#include "client/threads/timer_wheel_executor.h"
#include "test/client/cache/cached_object_fixture.h"
#include "testing/doubles/held_call.h"
#include "testing/recording_timer_executor.h"

namespace norvane {
namespace testing {

constexpr int64_t kStripeNow = 1000000;  // fake steady time at the start, in ms
constexpr char kEvictionTimer[] = "ObjectCacheIO::PerformPeriodicEviction";

// Write-backs' completions report from several threads at once; tests read the fields once the
// reporting operations have ended.
class StripeSizeSink : public FileSizeSink {
 public:
  void MarkModified() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++modified;
  }
  void HandleNewFileSizeRecord(const pbrpc::UpdateFileSizeRequest_FileSizeRecord& r) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sizes.push_back(r.logical_size_in_bytes());
  }
  int modified = 0;
  std::vector<int64_t> sizes;

 private:
  std::mutex mutex_;
};

// Exposes the cache mutex and empties the cache at the end of a test.
class TestStripeCache : public ObjectCacheIO {
 public:
  using ObjectCacheIO::cache_;
  using ObjectCacheIO::cache_mutex_;
  using ObjectCacheIO::ObjectCacheIO;

  void DropEverything() {
    MutexLock lock(&cache_mutex_);
    for (auto it = cache_.begin(); it != cache_.end();) {
      it->second->Unpin();
      DropForce(&it);
    }
  }
  bool Holds(int64_t object_no) {
    MutexLock lock(&cache_mutex_);
    return cache_.count(object_no) > 0;
  }
};

class StripeCacheTest : public CachedObjectTest {
 protected:
  explicit StripeCacheTest(ObjectSetup setup = ObjectSetup(), int64_t budget = int64_t{1} << 30)
      : CachedObjectTest(setup), budget_(std::make_shared<ObjectCacheAllocator>(budget)) {
    UseFakeClock();
    SetFakeTimeMs(kStripeNow);
    // The process-wide prefetch pool is made at its first use with this many threads: a few
    // serve these tests, and the default 192 wedge the thread checker's runtime under load.
    threadsPrefetch.Set(8);
    cache_ = MakeCache(budget_);
  }
  ~StripeCacheTest() override {
    cache_->WaitForPrefetchTasks();
    cache_->DropEverything();
    // A write-back's completion keeps the cache alive for a moment after its object became
    // clean: wait until it lets go, so that no buffer outlives the test's buffer pool.
    const std::weak_ptr<TestStripeCache> gone = cache_;
    cache_.reset();
    for (int i = 0; i < 10000 && !gone.expired(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    UseRealClock();
  }

  std::shared_ptr<TestStripeCache> MakeCache(std::shared_ptr<ObjectCacheAllocator> budget) {
    return MakeCacheOf<TestStripeCache>(std::move(budget));
  }
  template <typename Cache>
  std::shared_ptr<Cache> MakeCacheOf(std::shared_ptr<ObjectCacheAllocator> budget) {
    ObjectCacheIOArgs args;
    args.storage_service = client_.get();
    args.file_path = &file_id_;
    args.object_size = setup_.object_size;
    args.stripe_no = setup_.stripe_no;
    args.is_ec_file = setup_.is_ec_file;
    args.block_size = kObjBlock;
    args.config = config_.get();
    args.size_sink = &sink_;
    args.request_context = &requests_;
    args.read_transfer = &read_processor_;
    args.write_transfer = &write_factory_;
    args.crypto = crypto_.get();
    args.update_segment_size = [](const pbrpc::UpdateFileSizeRequest_FileSizeRecord&) {};
    args.prepare_request_cb = [] { return true; };
    args.finish_request_cb = [](bool) {};
    args.drop_object_cb = [this](int64_t object_no) { dropped_.push_back(object_no); };
    args.pagecache_store_cb = [](int64_t, const char*, const Range&) {};
    args.allocator = std::move(budget);
    auto cache = std::make_shared<Cache>(std::move(args));
    cache->MarkFileSizeInitialized();
    return cache;
  }

  // Object `object_no` written in [offset, offset + data.size()) and given back.
  void WriteObject(int64_t object_no, const std::string& data, int64_t offset = 0) {
    CachedObject* object =
        cache_->GetOrCreateObject(object_no, offset, static_cast<int64_t>(data.size()), false,
                                  false, true, AccessPattern::Sequential);
    object->Write(Range(offset, static_cast<int64_t>(data.size())), data.data(), false);
    cache_->UpdateDirtyObjectSet(object);
    object->ReleaseReference();
  }

  std::vector<osd::StorageServiceRequest> Writes() {
    std::vector<osd::StorageServiceRequest> writes;
    for (const RecordedRequest& call : node_.requests()) {
      if (call.proc_id != osd::StorageService::kWriteProcId) continue;
      osd::StorageServiceRequest message;
      message.ParseFromString(call.message);
      writes.push_back(message);
    }
    return writes;
  }
  // The calls of one method the device received so far.
  size_t Calls(uint32_t proc_id) {
    size_t calls = 0;
    for (const RecordedRequest& call : node_.requests()) calls += call.proc_id == proc_id ? 1 : 0;
    return calls;
  }
  std::string Stored(int64_t object_no) {
    return store_->ObjectData(kDevice, "4711#0,0", object_no);
  }

  // What a look at the cache from another thread saw while a request was held at the device.
  struct HeldRequest {
    bool held = false;            // a request was held
    bool cache_was_free = false;  // the look completed while it was out (within 10 s)
    int32_t cached_objects = -1;  // the objects the look counted
  };
  // Runs `operation`, holding the answer to the first request of `proc_id` that `hold` accepts
  // (every one when `hold` is empty) at the device while another thread runs `look`, which by
  // default counts the cached objects (that takes the cache's mutex); what it answers becomes
  // `cached_objects`.
  HeldRequest HoldRequestAndLookAtTheCache(
      uint32_t proc_id, const std::function<bool(const osd::StorageServiceRequest&)>& hold,
      const std::function<void()>& operation, std::function<int32_t()> look = {}) {
    if (!look) look = [this] { return cache_->GetNumberOfCachedObjects(); };
    HeldRequest result;
    const HeldCall held = RunWhileCallHeld(
        &node_, osd::StorageService::kInterfaceId, proc_id,
        [&](const RecordedRequest& request) {
          osd::StorageServiceRequest sent;
          return sent.ParseFromString(request.message) && (!hold || hold(sent));
        },
        operation, [&] { result.cached_objects = look(); });
    result.held = held.held;
    result.cache_was_free = held.meanwhile_ended;
    return result;
  }

  RecordingTimerExecutor timers_;
  ScopedDefaultTimer scoped_timer_{&timers_};
  std::shared_ptr<ObjectCacheAllocator> budget_;
  StripeSizeSink sink_;
  std::vector<int64_t> dropped_;
  std::shared_ptr<TestStripeCache> cache_;
};

}  // namespace testing
}  // namespace norvane

#endif  // NORVANE_TEST_CACHE_STRIPE_CACHE_FIXTURE_H_
