#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/cache/settings/cache_constants.h"
#include "client/cache/settings/cache_metrics.h"
#include "client/cache/object_cache_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "client/io/read_result.h"
#include "client/sync/deadline.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "test/client/cache/stripe_cache_fixture.h"
#include "test/client/log/logged_messages.h"

namespace norvane {
namespace testing {

// The completions an asynchronous operation reported, waited for as events.
class Completions {
 public:
  ObjectCacheIO::IoCallback Callback() {
    return [this](int64_t value) {
      std::lock_guard<std::mutex> lock(mutex_);
      values_.push_back(value);
      changed_.notify_all();
    };
  }
  std::vector<int64_t> WaitForOne() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return !values_.empty(); });
    return values_;
  }
  std::vector<int64_t> values() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int64_t> values_;
};

class StripePathsTest : public StripeCacheTest {
 protected:
  ~StripePathsTest() override { cache_->WaitAndDropAllObjects(); }

  // A new cache over a configuration made from `policy` (the old configuration stays alive for
  // the stripe's block helpers).
  void Reconfigure(const pbrpc::IoPolicy& policy, bool direct_requested = false) {
    cache_->DropEverything();
    cache_.reset();
    auto config = std::make_unique<CacheConfiguration>(policy, direct_requested, 0, false);
    pbrpc::OnDiskFormat format;
    format.set_persistent_format(setup_.format);
    format.set_crc_method(static_cast<pbrpc::OnDiskFormat::CrcMethod>(setup_.crc_method));
    config->SetOnDiskFormat(format);
    retired_.push_back(std::move(config_));
    config_ = std::move(config);
    cache_ = MakeCache(budget_);
  }

  std::string ReadStripe(int64_t object_no, const Range& range, bool direct,
                         AccessPattern pattern = AccessPattern::Sequential,
                         int64_t* read = nullptr) {
    std::string out(static_cast<size_t>(range.size()), '\0');
    ReadResultCollector collector(range.size(), out.data());
    const int64_t n =
        cache_->Read(object_no, range, collector.GetRootView(), direct, 0, {}, pattern);
    if (read != nullptr) *read = n;
    return out;
  }

  // Stores `bytes` as object 0 and lets the stripe learn the size from the device (the size the
  // metadata service gives the file, as another writer left it).
  std::string StoreAndLearn(int64_t length) {
    const std::string stored = Pattern(length, 'd');
    Store(stored);
    cache_->AllowFileSize(length, 0);
    cache_->GetCurrentFileSizeFromStorage();
    return stored;
  }

  std::vector<std::unique_ptr<CacheConfiguration>> retired_;
};

TEST_F(StripePathsTest, DirectReadAsksForWholeBlocksAndReturnsTheRange) {
  const std::string stored = StoreAndLearn(kObjSize);
  struct Case {
    int64_t offset;
    int32_t asked_offset;
  };
  for (const Case c : {Case{100, 0}, Case{4196, 4096}}) {
    SCOPED_TRACE(c.offset);
    const size_t before = Reads().size();
    int64_t n = 0;
    EXPECT_EQ(ReadStripe(0, Range(c.offset, 100), true, AccessPattern::Sequential, &n),
              stored.substr(static_cast<size_t>(c.offset), 100));
    EXPECT_EQ(n, 100);
    const std::vector<osd::ReadRequest> reads = Reads();
    ASSERT_EQ(reads.size(), before + 1);
    EXPECT_EQ(reads.back().offset_in_object(), c.asked_offset);
    EXPECT_EQ(reads.back().bytes_to_read(), 4096);
    EXPECT_FALSE(reads.back().verify_crc());
  }
  // Nothing was cached.
  EXPECT_EQ(cache_->GetNumberOfCachedObjects(), 0);
}

TEST_F(StripePathsTest, DirectReadRetriesChecksumMismatchesWithVerification) {
  const std::string stored = StoreAndLearn(kObjSize);
  Response corrupted = ReadAnswer(0, 0, 4096);
  osd::StorageServiceResponse message;
  ASSERT_TRUE(message.ParseFromString(corrupted.final_part.message));
  for (osd::BlockMetadata& block : *message.mutable_read_response()->mutable_block_metadata()) {
    block.set_crc(block.crc() ^ 0x1234);
  }
  corrupted = Response::Success(message, corrupted.final_part.data);
  storage_->Script({osd::StorageService::kReadProcId, "", StorageFault::kAnswer, corrupted, 2});
  const int64_t errors = clientCacheReadCrcErrors.Get();
  const size_t before = Reads().size();
  EXPECT_EQ(ReadStripe(0, Range(0, 4096), true), stored.substr(0, 4096));
  const std::vector<osd::ReadRequest> reads = Reads();
  ASSERT_EQ(reads.size(), before + 3);
  EXPECT_FALSE(reads[before].verify_crc());
  EXPECT_TRUE(reads[before + 1].verify_crc());
  EXPECT_TRUE(reads[before + 2].verify_crc());
  EXPECT_EQ(clientCacheReadCrcErrors.Get(), errors + 2);

  // A third mismatch fails the read.
  storage_->Script({osd::StorageService::kReadProcId, "", StorageFault::kAnswer, corrupted, 3});
  const int64_t fatal = clientCacheReadCrcErrorsFatal.Get();
  try {
    ReadStripe(0, Range(0, 4096), true);
    ADD_FAILURE() << "no exception";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(e.GetErrorType(), pbrpc::OBJECT_CHECKSUM_MISMATCH);
    EXPECT_STREQ(e.what(), "Persistent checksum error while reading object.");
  }
  EXPECT_EQ(clientCacheReadCrcErrorsFatal.Get(), fatal + 1);
}

TEST_F(StripePathsTest, AsynchronousDirectReadsCompleteExactlyOnce) {
  const std::string stored = StoreAndLearn(kObjSize);
  std::string out(200, '\0');
  {
    // Zero bytes: nothing is sent, the completion still runs.
    ReadResultCollector collector(0, out.data());
    Completions done;
    EXPECT_EQ(cache_->ReadDirectlyFromDataService(0, 0, 0, collector.GetRootView(), 0, nullptr,
                                                  done.Callback(), 1),
              0);
    EXPECT_EQ(done.values(), std::vector<int64_t>{0});
  }
  {
    ReadResultCollector collector(200, out.data());
    Completions done;
    cache_->Read(0, Range(300, 200), collector.GetRootView(), true, 0, done.Callback(),
                 AccessPattern::Sequential);
    EXPECT_EQ(done.WaitForOne(), std::vector<int64_t>{200});
    cache_->WaitAndDropAllObjects();
    EXPECT_EQ(out, stored.substr(300, 200));
  }
  {
    LoggedMessages logged;
    storage_->Script({osd::StorageService::kReadProcId, "", StorageFault::kAnswer,
                      Response::Error(pbrpc::ERRNO, "disk", pbrpc::POSIX_ERROR_EIO), 1});
    ReadResultCollector collector(200, out.data());
    Completions done;
    cache_->Read(0, Range(0, 200), collector.GetRootView(), true, 0, done.Callback(),
                 AccessPattern::Sequential);
    EXPECT_EQ(done.WaitForOne(), std::vector<int64_t>{-5});
    cache_->WaitAndDropAllObjects();
    EXPECT_EQ(done.values(), std::vector<int64_t>{-5});
    bool line = false;
    for (const std::string& message : logged.Get()) {
      line |= message.find("Direct async read of file 4711 has failed ") == 0;
    }
    EXPECT_TRUE(line);
  }
}

TEST_F(StripePathsTest, DirectReadDuringACachedOperationIsServedByTheCache) {
  StoreAndLearn(kObjSize);
  // Dirty data only the cache knows.
  WriteObject(0, std::string(100, 'c'));
  cache_->StartCachedOperation(0);
  EXPECT_FALSE(cache_->MaybeStartBypassOperationAndMaybeWait(0));
  const size_t writes = Writes().size();
  EXPECT_EQ(ReadStripe(0, Range(0, 100), true), std::string(100, 'c'));
  EXPECT_EQ(Writes().size(), writes);
  cache_->EndCachedOperation(0);

  // Free again: the next direct operation evicts the object, writing its dirty data first.
  EXPECT_TRUE(cache_->MaybeStartBypassOperationAndMaybeWait(0));
  EXPECT_FALSE(cache_->Holds(0));
  EXPECT_EQ(Stored(0).substr(0, 100), std::string(100, 'c'));
  cache_->EndBypassOperation(0);
}

TEST_F(StripePathsTest, SecondDirectWriteWaitsForTheFirstOnesEviction) {
  StoreAndLearn(kObjSize);
  WriteObject(0, std::string(4096, 'c'));
  // The eviction's write-back is answered late.
  Response late;
  late.delay_ms = 300;
  storage_->Script({osd::StorageService::kWriteProcId, "", StorageFault::kDelivery, late, 1});
  std::thread first([&] {
    EXPECT_TRUE(cache_->MaybeStartBypassOperationAndMaybeWait(0));
  });
  while (Writes().empty()) std::this_thread::yield();
  EXPECT_TRUE(cache_->MaybeStartBypassOperationAndMaybeWait(0));
  // Admitted only after the switch: the object was written back and dropped.
  EXPECT_FALSE(cache_->Holds(0));
  EXPECT_EQ(Stored(0).substr(0, 4096), std::string(4096, 'c'));
  first.join();
  cache_->EndBypassOperation(0);
  cache_->EndBypassOperation(0);

  // A whole direct write through Write: sent as is, nothing cached.
  const std::string data(8192, 'w');
  Completions done;
  cache_->Write(0, Range(8192, 8192), data.data(), false, true, done.Callback(), false,
                AccessPattern::Sequential);
  EXPECT_EQ(done.WaitForOne(), std::vector<int64_t>{8192});
  cache_->WaitAndDropAllObjects();
  EXPECT_EQ(Stored(0).substr(8192, 8192), data);
  EXPECT_FALSE(cache_->Holds(0));
}

TEST_F(StripePathsTest, DeallocationAtOrBeyondTheEndOfFileDoesNothing) {
  StoreAndLearn(2 * kObjBlock);
  const size_t requests = node_.requests().size();
  for (const Range range : {Range(2 * kObjBlock, kObjBlock), Range(3 * kObjBlock, kObjBlock)}) {
    Completions done;
    cache_->Write(0, range, nullptr, false, true, done.Callback(), true,
                  AccessPattern::Sequential);
    EXPECT_EQ(done.values(), std::vector<int64_t>{0});
  }
  EXPECT_EQ(node_.requests().size(), requests);
  EXPECT_EQ(cache_->GetNumberOfCachedObjects(), 0);
}

TEST_F(StripePathsTest, FailedDeallocateOfAnAsynchronousWriteReportsMinusFive) {
  StoreAndLearn(kObjSize);
  storage_->Script({osd::StorageService::kWriteProcId, "", StorageFault::kAnswer,
                    Response::Error(pbrpc::INVALID_ARGUMENTS, "Deallocate behind EoF"), 0});
  LoggedMessages logged;
  Completions done;
  cache_->Write(0, Range(0, kObjBlock), nullptr, false, true, done.Callback(), true,
                AccessPattern::Sequential);
  EXPECT_EQ(done.WaitForOne(), std::vector<int64_t>{-5});
  cache_->WaitAndDropAllObjects();
  EXPECT_EQ(done.values(), std::vector<int64_t>{-5});
  bool failed_line = false;
  for (const std::string& message : logged.Get()) {
    failed_line |= message.find("Failed to deallocate 4711 with ") == 0;
  }
  EXPECT_TRUE(failed_line);
  storage_->ClearScripts();
}

TEST_F(StripePathsTest, TruncateFollowsTheEpochAndTheAnswer) {
  WriteObject(0, std::string(10, 'a'));
  const int64_t replayed = clientCacheReplayedTruncateOperations.Get();
  const int64_t reordered = clientCacheReorderedTruncateOperations.Get();
  const int64_t known_size = cache_->GetCurrentLocalFileSize().logical_size_in_bytes();
  const int64_t known_epoch = cache_->GetCurrentLocalFileSize().truncate_epoch();
  cache_->Truncate(known_size, known_epoch);
  EXPECT_EQ(clientCacheReplayedTruncateOperations.Get(), replayed + 1);
  cache_->Truncate(known_size + 1, known_epoch);
  EXPECT_EQ(clientCacheReorderedTruncateOperations.Get(), reordered + 1);
  EXPECT_EQ(Calls(osd::StorageService::kTruncateProcId), 0u);

  // The requested epoch with a smaller size: rejected, the cache left alone.
  osd::StorageServiceResponse smaller;
  smaller.mutable_file_size_update()->set_size_in_bytes(5);
  smaller.mutable_file_size_update()->set_truncate_epoch(known_epoch + 1);
  storage_->Script({osd::StorageService::kTruncateProcId, "", StorageFault::kAnswer,
                    Response::Success(smaller), 1});
  try {
    cache_->Truncate(2 * kObjSize + 5, known_epoch + 1);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EIO);
    EXPECT_EQ(std::string(e.what()).find("Truncate (f:4711) response is missing a valid file "
                                         "size update. request:"),
              0u)
        << e.what();
  }
  EXPECT_TRUE(cache_->Holds(0));
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), known_size);

  // The device's own answer: the stripe grows to 2 objects + 5 bytes; object 0 is filled up.
  for (int64_t object_no = 1; object_no < 3; ++object_no) {
    cache_->GetOrCreateObject(object_no, 0, 10, false, false, false, AccessPattern::Sequential)
        ->ReleaseReference();
  }
  cache_->Truncate(2 * kObjSize + 5, known_epoch + 1);
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), 2 * kObjSize + 5);
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().truncate_epoch(), known_epoch + 1);
  EXPECT_TRUE(cache_->Holds(0) && cache_->Holds(1) && cache_->Holds(2));
  EXPECT_EQ(ReadStripe(0, Range(0, kObjSize), false),
            std::string(10, 'a') + std::string(kObjSize - 10, '\0'));

  // A later epoch in the answer: the cache follows the answer's size.
  osd::StorageServiceResponse later;
  later.mutable_file_size_update()->set_size_in_bytes(kObjSize);
  later.mutable_file_size_update()->set_truncate_epoch(known_epoch + 5);
  storage_->Script({osd::StorageService::kTruncateProcId, "", StorageFault::kAnswer,
                    Response::Success(later), 1});
  cache_->Truncate(7, known_epoch + 2);
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), kObjSize);
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().truncate_epoch(), known_epoch + 5);
  EXPECT_TRUE(cache_->Holds(0));
  EXPECT_FALSE(cache_->Holds(1));
  EXPECT_FALSE(cache_->Holds(2));
}

TEST_F(StripePathsTest, SyncOfAWrittenStripeWithAnEmptyCacheSendsSyncFile) {
  const std::string data(100, 's');
  cache_->Write(0, Range(0, 100), data.data(), true, false, {}, false,
                AccessPattern::Sequential);
  EXPECT_EQ(cache_->GetNumberOfCachedObjects(), 0);
  const int64_t syncs = clientStorageSyncOperations.Get();
  cache_->Sync();
  EXPECT_EQ(Calls(osd::StorageService::kSyncFileProcId), 1u);
  EXPECT_EQ(clientStorageSyncOperations.Get(), syncs + 1);
}

// While an eviction, a flush or a writer held back by an old dirty object has a request out (a
// victim's write-back, a close notice), the cache's mutex is free: a look at the cache from
// another thread completes meanwhile, and the evicted or flushed data reach the device.
TEST_F(StripePathsTest, EvictionFlushAndBackPressureLetTheCacheGoWhileTheirRequestsAreOut) {
  pbrpc::IoPolicy policy;
  policy.set_notify_dataservice_on_close(true);
  Reconfigure(policy);
  const std::string written = Pattern(100, 'w');
  struct Case {
    const char* name;
    uint32_t held_proc_id;
    // Leaves the data to evict or flush; then the operation, which sends the held request.
    std::function<void()> prepare;
    std::function<void()> operation;
  };
  const auto write_dirty = [&] { WriteObject(1, written); };
  const auto write_through = [&] {
    cache_->Write(1, Range(0, 100), written.data(), true, false, {}, false,
                  AccessPattern::Sequential);
  };
  const Case cases[] = {
      {"a new object evicts a dirty one", osd::StorageService::kWriteProcId, write_dirty,
       [&] {
         budget_->SetTotalCacheSize(kObjSize);
         CachedObject* other = cache_->GetOrCreateObject(2, 0, kObjSize, false, false, false,
                                                         AccessPattern::Sequential);
         other->ReleaseReference();
         budget_->SetTotalCacheSize(int64_t{1} << 30);
       }},
      {"one object evicted before direct access", osd::StorageService::kWriteProcId, write_dirty,
       [&] { cache_->EvictObject(1); }},
      {"flush: a write-back", osd::StorageService::kWriteProcId, write_dirty,
       [&] { cache_->Flush(); }},
      {"flush: the close notice", osd::StorageService::kNotifyCloseProcId, write_through,
       [&] { cache_->Flush(); }},
      // Older than "cache-max-writeback-delay-ms": a writer of a new object writes it back first.
      {"back-pressure on a writer", osd::StorageService::kWriteProcId, write_dirty,
       [&] {
         SetFakeTimeMs(kStripeNow + 2 * cacheMaxWritebackDelayMs.Get());
         cache_->GetOrCreateObject(2, 0, 100, false, false, true, AccessPattern::Sequential)
             ->ReleaseReference();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const HeldRequest out = HoldRequestAndLookAtTheCache(c.held_proc_id, {}, c.operation);
    ASSERT_TRUE(out.held);
    EXPECT_TRUE(out.cache_was_free);
    EXPECT_EQ(Stored(1).substr(0, written.size()), written);
    EXPECT_FALSE(cache_->Holds(1));
    cache_->DropAllObjects(kNoDeadline);
  }
}

// While a truncate, a sync, a flush or a deallocation of the stripe has a request out, a read of
// another object of the stripe (a load included) completes: none of them holds a lock of the
// cache, shared readers' locks included, across its requests. Every operation still does its
// work.
TEST_F(StripePathsTest, ReadsGoOnWhileWholeStripeRequestsAreOut) {
  pbrpc::IoPolicy policy;
  policy.set_notify_dataservice_on_close(true);
  Reconfigure(policy);
  const std::string stored = StoreAndLearn(kObjSize);
  const std::string written = Pattern(100, 'w');
  const int64_t epoch = cache_->GetCurrentLocalFileSize().truncate_epoch();
  struct Case {
    const char* name;
    uint32_t held_proc_id;
    std::function<void()> prepare;
    std::function<void()> operation;
    // What the device holds of object 2 afterwards, and the stripe's size (-1: not looked at).
    std::string object_2;
    int64_t size = -1;
  };
  const auto write_dirty = [&] { WriteObject(2, written); };
  const auto write_through = [&] {
    cache_->Write(2, Range(0, 100), written.data(), true, false, {}, false,
                  AccessPattern::Sequential);
  };
  const Case cases[] = {
      // Object 2's dirty data lies beyond the new end of file: written back before the
      // truncate, so that it cannot reach the device after it, and cut by it.
      {"truncate", osd::StorageService::kTruncateProcId, write_dirty,
       [&] { cache_->Truncate(kObjSize + 10, epoch + 1); }, "", kObjSize + 10},
      {"sync: a write-back", osd::StorageService::kWriteProcId, write_dirty,
       [&] { cache_->Sync(); }, written},
      {"sync: the sync of the file", osd::StorageService::kSyncFileProcId, write_dirty,
       [&] { cache_->Sync(); }, written},
      {"flush: a write-back", osd::StorageService::kWriteProcId, write_dirty,
       [&] { cache_->Flush(); }, written},
      {"flush: the close notice", osd::StorageService::kNotifyCloseProcId, write_through,
       [&] { cache_->Flush(); }, written},
      {"deallocation", osd::StorageService::kWriteProcId, [] {},
       [&] { cache_->DeallocateCached(0, kObjSize - kObjBlock, kObjBlock, nullptr); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    std::string read;
    const HeldRequest out = HoldRequestAndLookAtTheCache(
        c.held_proc_id, {}, c.operation, [&] {
          read = ReadStripe(0, Range(0, 2 * kObjBlock), false);
          return static_cast<int32_t>(read.size());
        });
    ASSERT_TRUE(out.held);
    EXPECT_TRUE(out.cache_was_free);
    EXPECT_TRUE(read == stored.substr(0, 2 * kObjBlock));
    EXPECT_TRUE(Stored(2).substr(0, c.object_2.size()) == c.object_2);
    if (c.object_2.empty()) EXPECT_FALSE(cache_->Holds(2));
    if (c.size >= 0) {
      EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), c.size);
    }
    cache_->DropAllObjects(kNoDeadline);
  }
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().truncate_epoch(), epoch + 1);
}

// A read that loaded the end-of-file object while a shrinking truncate's request was out holds
// the object's old bytes beyond the new end of file: the truncate cuts them when the answer
// comes, so that a later write past the end of file reads zeros between.
TEST_F(StripePathsTest, ATruncateCutsWhatAReadLoadedWhileItsRequestWasOut) {
  const std::string stored = StoreAndLearn(kObjSize);
  const int64_t epoch = cache_->GetCurrentLocalFileSize().truncate_epoch();
  const int64_t cut = 2 * kObjBlock + 10;
  std::string read;
  const HeldRequest out = HoldRequestAndLookAtTheCache(
      osd::StorageService::kTruncateProcId, {}, [&] { cache_->Truncate(cut, epoch + 1); },
      [&] {
        read = ReadStripe(0, Range(0, kObjBlock), false);
        return static_cast<int32_t>(read.size());
      });
  ASSERT_TRUE(out.held);
  EXPECT_TRUE(out.cache_was_free);
  EXPECT_TRUE(read == stored.substr(0, kObjBlock));
  const std::string tail(10, 't');
  cache_->Write(0, Range(4 * kObjBlock, 10), tail.data(), false, false, {}, false,
                AccessPattern::Sequential);
  std::string expected = stored.substr(0, cut);
  expected.resize(4 * kObjBlock, '\0');
  EXPECT_TRUE(ReadStripe(0, Range(0, 4 * kObjBlock + 10), false) == expected + tail);
}

// A truncate whose cache change touches only objects nobody uses makes it without waiting for
// readers of other objects: it completes while a reader's load of object 0 is out, and the
// idle object beyond the new end of file is gone.
TEST_F(StripePathsTest, ATruncateDoesNotWaitForReadersOfObjectsItLeavesAlone) {
  const std::string stored = Pattern(kObjSize, 's');
  for (int64_t object_no = 0; object_no < 4; ++object_no) Store(stored, object_no);
  cache_->AllowFileSize(4 * kObjSize, 0);
  cache_->GetCurrentFileSizeFromStorage();
  // The stripe's first small read drops its per-block object; the second keeps its object.
  ReadStripe(3, Range(0, kObjBlock), false);
  ReadStripe(3, Range(0, kObjBlock), false);
  ASSERT_TRUE(cache_->Holds(3));
  const int64_t epoch = cache_->GetCurrentLocalFileSize().truncate_epoch();
  std::string read;
  const HeldRequest out = HoldRequestAndLookAtTheCache(
      osd::StorageService::kReadProcId,
      [](const osd::StorageServiceRequest& sent) {
        return sent.read_request().object_number() == 0;
      },
      [&] { read = ReadStripe(0, Range(0, kObjBlock), false); },
      [&] {
        cache_->Truncate(2 * kObjSize, epoch + 1);
        return cache_->GetNumberOfCachedObjects();
      });
  ASSERT_TRUE(out.held);
  EXPECT_TRUE(out.cache_was_free);
  EXPECT_TRUE(read == stored.substr(0, kObjBlock));
  EXPECT_FALSE(cache_->Holds(3));
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), 2 * kObjSize);
}

// A migration sync asks for the size with no lock of the cache held.
TEST_F(StripePathsTest, ReadsGoOnWhileAMigrationSyncAsksForTheSize) {
  Reconfigure(pbrpc::IoPolicy(), true);
  const std::string stored = StoreAndLearn(kObjSize);
  std::string read;
  const HeldRequest out = HoldRequestAndLookAtTheCache(
      osd::StorageService::kGetFileSizeProcId, {}, [&] { cache_->Sync(); },
      [&] {
        read = ReadStripe(0, Range(0, kObjBlock), false);
        return static_cast<int32_t>(read.size());
      });
  ASSERT_TRUE(out.held);
  EXPECT_TRUE(out.cache_was_free);
  EXPECT_TRUE(read == stored.substr(0, kObjBlock));
  EXPECT_EQ(Calls(osd::StorageService::kSyncFileProcId), 0u);
}

TEST_F(StripePathsTest, FlushSendsTheCloseNotificationOnce) {
  pbrpc::IoPolicy policy;
  policy.set_notify_dataservice_on_close(true);
  Reconfigure(policy);
  const std::string data(100, 'f');
  // A synchronous write leaves nothing cached.
  cache_->Write(0, Range(0, 100), data.data(), true, false, {}, false,
                AccessPattern::Sequential);
  ASSERT_EQ(cache_->GetNumberOfCachedObjects(), 0);
  cache_->Flush();
  EXPECT_EQ(Calls(osd::StorageService::kNotifyCloseProcId), 1u);
  EXPECT_FALSE(cache_->close_notified());

  // Dirty data in the last object: the notification rides on its write-back.
  cache_->Write(1, Range(0, 100), data.data(), false, false, {}, false,
                AccessPattern::Sequential);
  ASSERT_TRUE(cache_->Holds(1));
  const size_t writes = Writes().size();
  cache_->Flush();
  const std::vector<osd::StorageServiceRequest> sent = Writes();
  ASSERT_EQ(sent.size(), writes + 1);
  EXPECT_TRUE(sent.back().write_request().notifyclose());
  EXPECT_EQ(Calls(osd::StorageService::kNotifyCloseProcId), 1u);
  EXPECT_TRUE(cache_->close_notified());
  EXPECT_FALSE(cache_->Holds(1));

  // Written since open, the last visited object clean: its write-back sends nothing, so the
  // notification goes as a request of its own.
  cache_->Write(2, Range(0, 100), data.data(), true, false, {}, false,
                AccessPattern::Sequential);
  // The stripe's first, small read uses a per-block object and drops it; the second keeps the
  // whole object.
  EXPECT_EQ(ReadStripe(2, Range(0, 100), false), data);
  EXPECT_FALSE(cache_->Holds(2));
  EXPECT_EQ(ReadStripe(2, Range(0, 100), false), data);
  ASSERT_TRUE(cache_->Holds(2));
  cache_->Flush();
  EXPECT_EQ(Calls(osd::StorageService::kNotifyCloseProcId), 2u);
  EXPECT_FALSE(cache_->close_notified());
  EXPECT_TRUE(cache_->Holds(2));
}

TEST_F(StripePathsTest, CachedWriteAndReadRoundTripThroughTheStripe) {
  const std::string data = Pattern(3 * kObjBlock + 17, 'r');
  cache_->Write(1, Range(5, static_cast<int64_t>(data.size())), data.data(), false, false, {},
                false, AccessPattern::Sequential);
  int64_t n = 0;
  EXPECT_EQ(ReadStripe(1, Range(5, static_cast<int64_t>(data.size())), false,
                       AccessPattern::Sequential, &n),
            data);
  EXPECT_EQ(n, static_cast<int64_t>(data.size()));
  cache_->Sync();
  EXPECT_EQ(Stored(1).substr(5, data.size()), data);
  // A random read of a replicated stripe goes direct and caches nothing new.
  cache_->DropAllObjects(kNoDeadline);
  EXPECT_EQ(ReadStripe(1, Range(5, 100), false, AccessPattern::Random), data.substr(0, 100));
  EXPECT_FALSE(cache_->Holds(1));
}

// Records the end-of-file rewrites an encrypted truncate asks for; refuses the first
// `mismatches` of them for an outdated block version.
class RewriteRecordingCache : public TestStripeCache {
 public:
  using TestStripeCache::TestStripeCache;
  struct Rewrite {
    int64_t object_no;
    int64_t block_no;
    int64_t offset_in_object;
    int64_t write_length;
    int64_t truncate_to_size;
  };
  int mismatches = 0;
  std::vector<Rewrite> rewrites;

 protected:
  void RewriteBlockPiggybacked(int64_t object_no, int64_t block_no,
                                        int64_t offset_in_object, int64_t write_length,
                                        int64_t truncate_to_size, int64_t, int64_t,
                                        const osd::TruncateEcOptions*, const char*) override {
    rewrites.push_back({object_no, block_no, offset_in_object, write_length, truncate_to_size});
    if (mismatches > 0) {
      --mismatches;
      throw ErrorResponseException("outdated", pbrpc::BLOCK_VERSION_MISMATCH);
    }
  }
};

class EncryptedStripeTest : public StripeCacheTest {
 protected:
  EncryptedStripeTest()
      : StripeCacheTest(
            ObjectSetup{.format = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH, .encrypted = true}) {
    cache_->DropEverything();
    cache_ = rewriting_ = MakeCacheOf<RewriteRecordingCache>(budget_);
  }
  std::shared_ptr<RewriteRecordingCache> rewriting_;
};

TEST_F(EncryptedStripeTest, TruncateRewritesTheEndOfFileBlockAndGivesUpAfter100Mismatches) {
  struct Case {
    int64_t size;
    int64_t block_no;
    int64_t offset_in_object;
    int64_t write_length;
  };
  int64_t epoch = 0;
  for (const Case c : {Case{3 * kObjBlock, 2, 2 * kObjBlock, kObjBlock},
                       Case{3 * kObjBlock + 1, 3, 3 * kObjBlock, 1},
                       Case{kObjSize + 10, 16, 0, 10}}) {
    SCOPED_TRACE(c.size);
    rewriting_->rewrites.clear();
    cache_->Truncate(c.size, ++epoch);
    ASSERT_EQ(rewriting_->rewrites.size(), 1u);
    EXPECT_EQ(rewriting_->rewrites[0].block_no, c.block_no);
    EXPECT_EQ(rewriting_->rewrites[0].object_no, c.size > kObjSize ? 1 : 0);
    EXPECT_EQ(rewriting_->rewrites[0].offset_in_object, c.offset_in_object);
    EXPECT_EQ(rewriting_->rewrites[0].write_length, c.write_length);
    EXPECT_EQ(rewriting_->rewrites[0].truncate_to_size, c.size);
  }
  EXPECT_EQ(Calls(osd::StorageService::kTruncateProcId), 0u);

  // Outdated block versions: retried, and after the 100th the truncate fails.
  rewriting_->rewrites.clear();
  rewriting_->mismatches = 3;
  cache_->Truncate(5 * kObjBlock, ++epoch);
  EXPECT_EQ(rewriting_->rewrites.size(), 4u);
  rewriting_->rewrites.clear();
  rewriting_->mismatches = 1000;
  try {
    cache_->Truncate(6 * kObjBlock, ++epoch);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EIO);
    EXPECT_NE(std::string(e.what()).find("outdated"), std::string::npos) << e.what();
  }
  EXPECT_EQ(rewriting_->rewrites.size(), 100u);

  // To 0 no block is rewritten: a plain truncate request.
  rewriting_->rewrites.clear();
  cache_->Truncate(0, ++epoch);
  EXPECT_TRUE(rewriting_->rewrites.empty());
  EXPECT_EQ(Calls(osd::StorageService::kTruncateProcId), 1u);
}

TEST_F(EncryptedStripeTest, WriteWithPiggyBackedTruncateNeedsAConfirmingAnswer) {
  BufferView block = BufferView::AllocateUnpooled(kObjBlock);
  const std::string bytes = Pattern(kObjBlock, 'z');
  block.CopyIn(Range(0, kObjBlock), bytes.data());
  const pbrpc::OSDWriteResponse answer = cache_->WriteTruncateDirectlyToDataService(
      1, 1, 10, block, kObjSize + kObjBlock + 10, 1, -1, nullptr, nullptr);
  EXPECT_EQ(answer.size_in_bytes(), kObjSize + kObjBlock + 10);
  EXPECT_EQ(answer.truncate_epoch(), 1);
  const std::vector<osd::StorageServiceRequest> sent = Writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].write_request().piggy_backed_truncate().new_file_size(),
            kObjSize + kObjBlock + 10);
  ASSERT_EQ(sent[0].write_request().block_metadata_size(), 1);
  EXPECT_EQ(sent[0].write_request().block_metadata(0).block_length(), 10);
  EXPECT_FALSE(sent[0].write_request().block_metadata(0).has_expected_block_version());
  // The holder is the caller's business.
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), 0);

  // An answer without a size record fails the operation, not the process.
  storage_->Script({osd::StorageService::kWriteProcId, "", StorageFault::kAnswer,
                    Response::Success(osd::StorageServiceResponse()), 1});
  try {
    cache_->WriteTruncateDirectlyToDataService(1, 1, 10, block, kObjSize + kObjBlock + 10, 2, 7,
                                               nullptr, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EIO);
    EXPECT_EQ(std::string(e.what()).find("Truncate (f:4711) response is missing a valid file "
                                         "size update."),
              0u);
  }
}

TEST_F(EncryptedStripeTest, DirectWritesAndReadsEncipherLikeTheCache) {
  const std::string plain = Pattern(2 * kObjBlock, 'p');
  cache_->Write(1, Range(3 * kObjBlock, 2 * kObjBlock), plain.data(), false, true, {}, false,
                AccessPattern::Sequential);
  const std::string stored = Stored(1).substr(3 * kObjBlock, 2 * kObjBlock);
  EXPECT_EQ(stored.size(), plain.size());
  EXPECT_NE(stored, plain);
  std::string out(100, '\0');
  {
    ReadResultCollector collector(100, out.data());
    cache_->Read(1, Range(3 * kObjBlock + 50, 100), collector.GetRootView(), true, 0, {},
                 AccessPattern::Sequential);
  }
  EXPECT_EQ(out, plain.substr(50, 100));
  // The cache deciphers the same bytes with the same block numbers.
  std::string cached(2 * kObjBlock, '\0');
  {
    ReadResultCollector collector(2 * kObjBlock, cached.data());
    cache_->Read(1, Range(3 * kObjBlock, 2 * kObjBlock), collector.GetRootView(), false, 0, {},
                 AccessPattern::Sequential);
  }
  EXPECT_EQ(cached, plain);
}

TEST_F(StripePathsTest, DropsKeepDirtyObjectsAndSayWhy) {
  WriteObject(0, std::string(10, 'd'));
  WriteObject(1, std::string(10, 'e'));
  cache_->Flush();  // the dirty objects are written and dropped
  EXPECT_EQ(cache_->GetNumberOfCachedObjects(), 0);

  WriteObject(2, std::string(10, 'x'));
  {
    LoggedMessages logged;
    cache_->DropAllObjects(kNoDeadline);
    EXPECT_TRUE(cache_->Holds(2));
    const std::vector<std::string> lines = logged.Get();
    bool dirty = false, kept = false;
    for (const std::string& line : lines) {
      dirty |= line == "4711 Object 2 is still dirty on close.";
      kept |= line == "Object 2 was not dropped. Object pinned: 0 has references: 1";
    }
    EXPECT_TRUE(dirty);
    EXPECT_TRUE(kept);
  }
  {
    LoggedMessages logged;
    cache_->DiscardDirtyDataDueToLostLock();
    EXPECT_EQ(cache_->GetNumberOfCachedObjects(), 0);
    bool discarded = false;
    for (const std::string& line : logged.Get()) {
      discarded |= line == "Discarding unwritten data of file 4711 due to a lost lock";
    }
    EXPECT_TRUE(discarded);
  }

  // A busy cache mutex: the try form answers at once.
  WriteObject(3, std::string(10, 'y'));
  cache_->Sync();
  {
    MutexLock busy(&cache_->cache_mutex_);
    EXPECT_FALSE(cache_->TryDropIfCleanByNumber(3, false));
  }
  EXPECT_TRUE(cache_->TryDropIfCleanByNumber(3, false));
}

// A drop of the cache for a request (a LOCK's) behind a write-back in flight ends at the
// request's deadline, having dropped nothing, instead of waiting for the device's answer; without
// a deadline it waits and drops.
TEST_F(StripePathsTest, ADropPastItsDeadlineBehindAWriteBackInFlightDropsNothing) {
  const std::string written = Pattern(100, 'w');
  WriteObject(1, written);
  bool ran_out = false;
  const HeldRequest out = HoldRequestAndLookAtTheCache(
      osd::StorageService::kWriteProcId, {}, [&] { cache_->Sync(); },
      [&] {
        try {
          cache_->DropAllObjects(GetClock()->GetSteadyCoarseTimeMs());
        } catch (const RequestDeadlineExceededException&) {
          ran_out = true;
        }
        return cache_->GetNumberOfCachedObjects();
      });
  ASSERT_TRUE(out.held);
  EXPECT_TRUE(out.cache_was_free);
  EXPECT_TRUE(ran_out);
  EXPECT_EQ(out.cached_objects, 1);
  cache_->DropAllObjects(kNoDeadline);
  EXPECT_EQ(cache_->GetNumberOfCachedObjects(), 0);
  EXPECT_EQ(Stored(1).substr(0, written.size()), written);
}

TEST_F(StripePathsTest, MigrationSyncEmptiesTheCacheWithoutSyncFile) {
  Reconfigure(pbrpc::IoPolicy(), true);
  StoreAndLearn(kObjSize);
  // A cached read of a stripe opened for direct I/O (the policy keeps the caller's choice).
  cache_->GetOrCreateObject(0, 0, 100, false, false, false, AccessPattern::Sequential)
      ->ReleaseReference();
  const int64_t migrations = clientQemuMigrationSync.Get();
  LoggedMessages logged;
  cache_->Sync();
  EXPECT_EQ(clientQemuMigrationSync.Get(), migrations + 1);
  EXPECT_EQ(cache_->GetNumberOfCachedObjects(), 0);
  EXPECT_EQ(Calls(osd::StorageService::kSyncFileProcId), 0u);
  EXPECT_EQ(Calls(osd::StorageService::kGetFileSizeProcId), 2u);
  bool info = false;
  for (const std::string& line : logged.Get()) info |= line == "Invalidating Cache for file 4711";
  EXPECT_TRUE(info);
}

TEST_F(StripePathsTest, ReadsWaitWhileASyncHoldsTheStripe) {
  StoreAndLearn(kObjSize);
  cache_->StartCachedOperationOnAllObjects();
  std::atomic<bool> read_done{false};
  std::thread reader([&] {
    ReadStripe(0, Range(0, 100), false);
    read_done = true;
  });
  // The reader cannot pass the block; give it the chance to try.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(read_done.load());
  cache_->EndCachedOperationOnAllObjects();
  reader.join();
  EXPECT_TRUE(read_done.load());
}

TEST_F(StripePathsTest, UnalignedDirectWriteSwitchesBlockLockingOnAndRefreshesTheSize) {
  StoreAndLearn(2 * kObjBlock);
  const int64_t appends = clientCacheUnalignedDirectAppends.Get();
  const std::string data(100, 'u');
  cache_->Write(0, Range(2 * kObjBlock - 50, 100), data.data(), false, true, {}, false,
                AccessPattern::Sequential);
  EXPECT_TRUE(cache_->block_locking_enabled());
  EXPECT_EQ(clientCacheUnalignedDirectAppends.Get(), appends + 1);
  EXPECT_EQ(Calls(osd::StorageService::kGetFileSizeProcId), 2u);
  EXPECT_EQ(ReadStripe(0, Range(2 * kObjBlock - 50, 100), false), data);
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), 2 * kObjBlock + 50);
}

TEST_F(StripePathsTest, TooLongReadAnswersFailWithEio) {
  StoreAndLearn(kObjSize);
  struct Case {
    const char* name;
    bool direct;
  };
  for (const Case c : {Case{"cached", false}, Case{"direct", true}}) {
    SCOPED_TRACE(c.name);
    storage_->Script({osd::StorageService::kReadProcId, "", StorageFault::kMoreDataThanAsked, {},
                      1});
    try {
      ReadStripe(0, Range(0, 100), c.direct);
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EIO);
    }
  }
}

class EcStripeTest : public StripeCacheTest {
 protected:
  EcStripeTest() : StripeCacheTest(ObjectSetup{.is_ec_file = true}) {}

  // Stores a whole object 0 of pattern 'e' and gives the stripe its size.
  std::string StoreObjectOfKnownSize() {
    const std::string stored = Pattern(kObjSize, 'e');
    Store(stored);
    pbrpc::OSDWriteResponse size;
    size.set_size_in_bytes(kObjSize);
    size.set_truncate_epoch(0);
    cache_->ApplyStorageFileSize(size);
    return stored;
  }
};

TEST_F(EcStripeTest, RepairTruncateDemandsTheExactAnswer) {
  osd::StorageServiceResponse larger;
  larger.mutable_file_size_update()->set_size_in_bytes(200);
  larger.mutable_file_size_update()->set_truncate_epoch(1);
  storage_->Script({osd::StorageService::kTruncateProcId, "", StorageFault::kAnswer,
                    Response::Success(larger), 2});
  // Without repair a larger size is a valid answer.
  cache_->TruncateEcStripe(100, 1, 5, false, nullptr, "owner-1");
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), 200);
  osd::StorageServiceRequest sent;
  for (const RecordedRequest& call : node_.requests()) {
    if (call.proc_id == osd::StorageService::kTruncateProcId) sent.ParseFromString(call.message);
  }
  EXPECT_EQ(sent.lock_owner_id(), "owner-1");
  EXPECT_EQ(sent.truncate_request().truncate_ec_options().ec_commit_id(), 5);
  EXPECT_FALSE(sent.truncate_request().truncate_ec_options().repair_overwrite());

  try {
    cache_->TruncateEcStripe(100, 1, 6, true, nullptr, "owner-1");
    ADD_FAILURE() << "no exception";
  } catch (const NorvaneException& e) {
    EXPECT_NE(std::string(e.what()).find("Data service rejected truncate 4711 to 100 "
                                         "truncate_epoch: 1. File size on storage: "),
              std::string::npos)
        << e.what();
  }
}

// While an erasure-coded stripe's truncate or reset for a rebuild has its request out, a read of
// the stripe completes; the truncate has truncated the cache before its request, the reset
// empties it after its own. (The device has served the held request: the read of a reset stripe
// finds it empty.)
TEST_F(EcStripeTest, ReadsGoOnWhileATruncateOrAResetIsOut) {
  struct Case {
    const char* name;
    uint32_t held_proc_id;
    std::function<void()> operation;
    bool reads_stored_data;
  };
  const Case cases[] = {
      {"truncate", osd::StorageService::kTruncateProcId,
       [&] { cache_->TruncateEcStripe(kObjSize, 1, 5, false, nullptr, "owner-1"); }, true},
      {"reset for a rebuild", osd::StorageService::kResetFileForEcRebuildProcId,
       [&] { cache_->ResetStripeForRebuild("owner-1", 2); }, false},
  };
  storage_->HoldLease("4711#0,0", "owner-1", 3600 * 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stored = StoreObjectOfKnownSize();
    std::string out(kObjBlock, '\0');
    const HeldRequest held = HoldRequestAndLookAtTheCache(c.held_proc_id, {}, c.operation, [&] {
      ReadResultCollector collector(kObjBlock, out.data());
      return static_cast<int32_t>(cache_->Read(0, Range(0, kObjBlock), collector.GetRootView(),
                                               false, 0, {}, AccessPattern::Sequential));
    });
    ASSERT_TRUE(held.held);
    EXPECT_TRUE(held.cache_was_free);
    EXPECT_TRUE(out == (c.reads_stored_data ? stored.substr(0, kObjBlock)
                                             : std::string(kObjBlock, '\0')));
    // What the read loaded during the reset is dropped with the rest.
    if (!c.reads_stored_data) EXPECT_EQ(cache_->GetNumberOfCachedObjects(), 0);
    cache_->DropAllObjects(kNoDeadline);
  }
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), 0);
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().truncate_epoch(), 2);
}

TEST_F(EcStripeTest, ALookupOfAnObjectBeingLoadedLeavesTheStripeFree) {
  // A load of an erasure-coded object keeps the object's mutex for its whole request. A second
  // reader's lookup of that object must not wait for it with the cache's mutex held: the
  // stripe's other objects would wait for the round trip too.
  const std::string stored = StoreObjectOfKnownSize();
  std::string out(kObjBlock, '\0');
  const HeldRequest held = HoldRequestAndLookAtTheCache(
      osd::StorageService::kReadProcId, {},
      [&] {
        ReadResultCollector collector(kObjBlock, out.data());
        cache_->Read(0, Range(0, kObjBlock), collector.GetRootView(), false, 0, {},
                     AccessPattern::Sequential);
      },
      [&] {
        CachedObject* object = cache_->GetOrCreateEcObject(0, false, kObjSize, false, false,
                                                           false, AccessPattern::Sequential);
        object->ReleaseReference();
        return cache_->GetNumberOfCachedObjects();
      });
  ASSERT_TRUE(held.held);
  EXPECT_TRUE(held.cache_was_free);
  EXPECT_EQ(held.cached_objects, 1);
  EXPECT_EQ(out, stored.substr(0, kObjBlock));
}

TEST_F(EcStripeTest, AWritersBackPressureLeavesTheStripeFreeWhileAListedObjectIsBusy) {
  // Ten dirty objects fill the dirty list, object 1 the oldest; the next new object makes its
  // writer prune the list under the cache's mutex. Object 0 is listed and busy: its load holds
  // the object's mutex for the whole request. The prune must not wait for it with the cache's
  // mutex held.
  const std::string stored = StoreObjectOfKnownSize();
  const std::string written(kObjBlock, 'w');
  int64_t ms = kStripeNow;
  for (const int64_t object_no : {1, 0, 2, 3, 4, 5, 6, 7, 8, 9}) {
    SetFakeTimeMs(++ms);
    WriteObject(object_no, written);
  }
  ASSERT_EQ(cache_->dirty_object_limit(), 10);
  std::string out(kObjBlock, '\0');
  const HeldRequest held = HoldRequestAndLookAtTheCache(
      osd::StorageService::kReadProcId, {},
      [&] {
        ReadResultCollector collector(kObjBlock, out.data());
        cache_->Read(0, Range(kObjBlock, kObjBlock), collector.GetRootView(), false, 0, {},
                     AccessPattern::Sequential);
      },
      [&] {
        WriteObject(10, written);
        return cache_->GetNumberOfCachedObjects();
      });
  ASSERT_TRUE(held.held);
  EXPECT_TRUE(held.cache_was_free);
  EXPECT_EQ(held.cached_objects, 11);
  EXPECT_EQ(out, stored.substr(kObjBlock, kObjBlock));
}

TEST_F(StripePathsTest, FailedSyncAndFlushReleaseTheStripe) {
  StoreAndLearn(kObjSize);
  WriteObject(1, std::string(10, 'a'));
  storage_->Script({osd::StorageService::kSyncFileProcId, "", StorageFault::kAnswer,
                    Response::Error(pbrpc::ERRNO, "disk", pbrpc::POSIX_ERROR_EIO), 1});
  EXPECT_THROW(cache_->Sync(), NorvaneException);
  // Written before the failure, and the stripe is usable again.
  EXPECT_EQ(Stored(1).substr(0, 10), std::string(10, 'a'));
  EXPECT_EQ(ReadStripe(0, Range(0, 100), false), Pattern(kObjSize, 'd').substr(0, 100));

  // A failed write-back at close discards every cached object and says so per dirty one.
  WriteObject(2, std::string(10, 'b'));
  storage_->Script({osd::StorageService::kWriteProcId, "", StorageFault::kAnswer,
                    Response::Error(pbrpc::ERRNO, "disk", pbrpc::POSIX_ERROR_EIO), 0});
  const int64_t dropped = clientCacheDroppedDataDueToCloseError.Get();
  LoggedMessages logged;
  EXPECT_THROW(cache_->Flush(), NorvaneException);
  storage_->ClearScripts();
  EXPECT_EQ(cache_->GetNumberOfCachedObjects(), 0);
  EXPECT_EQ(clientCacheDroppedDataDueToCloseError.Get(), dropped + 1);
  bool closing = false, unwritten = false;
  for (const std::string& line : logged.Get()) {
    closing |= line.find("Error while closing file 4711: ") == 0;
    unwritten |= line == "Dropping unwritten data from 4711";
  }
  EXPECT_TRUE(closing);
  EXPECT_TRUE(unwritten);
}

}  // namespace testing
}  // namespace norvane
