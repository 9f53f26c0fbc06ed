// The rewrites of the end-of-file block of encrypted files after a truncate, against the storage
// double with real AES-XTS.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/cache/block_mutex.h"
#include "client/cache/settings/cache_metrics.h"
#include "client/cache/ec_object_commit_ids.h"
#include "client/cache/object_cache_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "client/io/read_result.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "test/client/cache/stripe_cache_fixture.h"
#include "testing/feature_flag_restorer.h"
#include "client/util/feature_flag.h"

namespace norvane {
namespace testing {
namespace {

// Opens the rewrites and the locks their callers hold.
class RewritingCache : public TestStripeCache {
 public:
  using TestStripeCache::TestStripeCache;
  using ObjectCacheIO::block_locking_lock_;
  using ObjectCacheIO::block_mutex_;
  using ObjectCacheIO::io_lock_;
  using ObjectCacheIO::RewriteBlock;
  using ObjectCacheIO::RewriteBlockPiggybacked;

  // Runs a rewrite as TruncateEncrypted does: with block_locking_lock_ shared and an exclusive
  // operation on the object, and no lock of the cache.
  template <typename Body>
  void UnderTruncateLocks(int64_t object_no, Body body) {
    ReaderMutexLock block_locking(&block_locking_lock_);
    StartExclusiveOperation(object_no);
    try {
      body();
    } catch (...) {
      EndExclusiveOperation(object_no);
      throw;
    }
    EndExclusiveOperation(object_no);
  }
};

ObjectSetup EncryptedSetup(bool is_ec_file = false) {
  ObjectSetup setup;
  setup.format = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
  setup.encrypted = true;
  setup.is_ec_file = is_ec_file;
  return setup;
}

class EncryptedRewriteTest : public StripeCacheTest {
 protected:
  explicit EncryptedRewriteTest(ObjectSetup setup = EncryptedSetup()) : StripeCacheTest(setup) {
    Rebuild();
  }
  // A new stripe cache that reads the piggy-back flag as it is now.
  void Rebuild() {
    cache_->DropEverything();
    cache_ = rewriting_ = MakeCacheOf<RewritingCache>(budget_);
  }

  // Writes `plain` from the start of object 0 through the cache and writes it back.
  void WriteAndSync(const std::string& plain) {
    cache_->Write(0, Range(0, static_cast<int64_t>(plain.size())), plain.data(), false, false, {},
                  false, AccessPattern::Sequential);
    cache_->Sync();
  }
  std::string ReadCached(const Range& range) {
    std::string out(static_cast<size_t>(range.size()), '\0');
    ReadResultCollector collector(range.size(), out.data());
    const int64_t n =
        cache_->Read(0, range, collector.GetRootView(), false, 0, {}, AccessPattern::Sequential);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  // One block read directly with its version.
  std::string ReadBlockWithVersion(int64_t offset_in_object, int64_t* version) {
    std::string out(kObjBlock, '\0');
    ReadResultCollector collector(kObjBlock, out.data());
    cache_->ReadDirectlyFromDataService(0, offset_in_object, kObjBlock, collector.GetRootView(), 0,
                                        version, {}, 1);
    return out;
  }
  std::vector<osd::StorageServiceRequest> RequestsOf(uint32_t proc_id) {
    std::vector<osd::StorageServiceRequest> found;
    for (const RecordedRequest& call : node_.requests()) {
      if (call.proc_id != proc_id) continue;
      osd::StorageServiceRequest message;
      message.ParseFromString(call.message);
      found.push_back(message);
    }
    return found;
  }

  // Object 0 whole and a part of object 1 written back, then a truncate into object 1 whose
  // request `proc_id` (the first that `hold` accepts) is held at the device while another thread
  // reads object 0 through the cache: the rewrite keeps object 1 to itself and holds no lock of
  // the cache across its requests, so the read completes meanwhile. Both objects read back.
  void ExpectAReadOfAnotherObjectGoesOnDuringTheRewrite(
      uint32_t proc_id, const std::function<bool(const osd::StorageServiceRequest&)>& hold) {
    const std::string first = Pattern(kObjSize, 'f');
    const std::string second = Pattern(3 * kObjBlock + 500, 's');
    cache_->Write(0, Range(0, kObjSize), first.data(), false, false, {}, false,
                  AccessPattern::Sequential);
    cache_->Write(1, Range(0, static_cast<int64_t>(second.size())), second.data(), false, false,
                  {}, false, AccessPattern::Sequential);
    cache_->Sync();
    const int64_t kept = 2 * kObjBlock + 100;
    std::string read;
    const HeldRequest out = HoldRequestAndLookAtTheCache(
        proc_id, hold, [&] { cache_->Truncate(kObjSize + kept, 1); },
        [&] {
          read = ReadCached(Range(0, kObjBlock));
          return static_cast<int32_t>(read.size());
        });
    ASSERT_TRUE(out.held);
    EXPECT_TRUE(out.cache_was_free) << "the read of object 0 waited for the rewrite";
    EXPECT_TRUE(read == first.substr(0, kObjBlock));
    EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), kObjSize + kept);
    std::string tail(static_cast<size_t>(kept), '\0');
    ReadResultCollector collector(kept, tail.data());
    EXPECT_EQ(cache_->Read(1, Range(0, kept), collector.GetRootView(), false, 0, {},
                           AccessPattern::Sequential),
              kept);
    EXPECT_TRUE(tail == second.substr(0, static_cast<size_t>(kept)));
    EXPECT_TRUE(ReadCached(Range(0, kObjSize)) == first);
  }

  std::shared_ptr<RewritingCache> rewriting_;
};

TEST_F(EncryptedRewriteTest, PiggybackedTruncateRewritesTheLastBlockInPlainText) {
  const std::string plain = Pattern(3 * kObjBlock + 500, 'p');
  WriteAndSync(plain);
  int64_t old_version = -1;
  EXPECT_EQ(ReadBlockWithVersion(2 * kObjBlock, &old_version), plain.substr(2 * kObjBlock, kObjBlock));
  EXPECT_GT(old_version, 0);
  const size_t writes_before = Writes().size();

  const int64_t new_size = 2 * kObjBlock + 100;
  cache_->Truncate(new_size, 1);

  // One write that carries the truncate, expecting the version read.
  const std::vector<osd::StorageServiceRequest> writes = Writes();
  ASSERT_EQ(writes.size(), writes_before + 1);
  const osd::WriteRequest& write = writes.back().write_request();
  EXPECT_EQ(write.piggy_backed_truncate().new_file_size(), new_size);
  EXPECT_EQ(write.piggy_backed_truncate().truncate_epoch(), 1);
  ASSERT_EQ(write.block_metadata_size(), 1);
  EXPECT_EQ(write.block_metadata(0).block_number(), 2);
  EXPECT_EQ(write.block_metadata(0).block_length(), 100);
  EXPECT_EQ(write.block_metadata(0).expected_block_version(), old_version);
  EXPECT_EQ(Calls(osd::StorageService::kTruncateProcId), 0u);

  // Size and sink follow the answer.
  EXPECT_FALSE(cache_->Holds(0));
  const auto local = cache_->GetCurrentLocalFileSize();
  EXPECT_EQ(local.logical_size_in_bytes(), new_size);
  EXPECT_EQ(local.truncate_epoch(), 1);
  ASSERT_FALSE(sink_.sizes.empty());
  EXPECT_EQ(sink_.sizes.back(), new_size);

  // The stored block is cipher text; read back with its version it is the kept plain text
  // followed by zeros, and so it is through the cache.
  EXPECT_NE(Stored(0).substr(2 * kObjBlock, 100), plain.substr(2 * kObjBlock, 100));
  int64_t new_version = -1;
  std::string expected = plain.substr(2 * kObjBlock, 100) + std::string(kObjBlock - 100, '\0');
  EXPECT_EQ(ReadBlockWithVersion(2 * kObjBlock, &new_version), expected);
  EXPECT_GT(new_version, old_version);
  EXPECT_EQ(ReadCached(Range(0, new_size)), plain.substr(0, static_cast<size_t>(new_size)));
}

TEST_F(EncryptedRewriteTest, PiggybackedRewriteOfABlockNotHeldExpectsVersionZero) {
  cache_->Truncate(kObjBlock + 10, 1);
  const std::vector<osd::StorageServiceRequest> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes[0].write_request().block_metadata_size(), 1);
  EXPECT_EQ(writes[0].write_request().block_metadata(0).expected_block_version(), 0);
  EXPECT_EQ(ReadCached(Range(0, kObjBlock + 10)), std::string(kObjBlock + 10, '\0'));
}

TEST_F(EncryptedRewriteTest, PiggybackedRewriteWritesBackADirtyObjectFirst) {
  const std::string plain = Pattern(2 * kObjBlock, 'd');
  cache_->Write(0, Range(0, 2 * kObjBlock), plain.data(), false, false, {}, false,
                AccessPattern::Sequential);
  ASSERT_TRUE(cache_->Holds(0));
  cache_->Truncate(kObjBlock + 7, 1);
  EXPECT_FALSE(cache_->Holds(0));
  EXPECT_EQ(dropped_, std::vector<int64_t>{0});
  EXPECT_EQ(ReadCached(Range(0, kObjBlock + 7)), plain.substr(0, kObjBlock + 7));
}

class UnpiggybackedRewriteTest : public EncryptedRewriteTest {
 protected:
  UnpiggybackedRewriteTest() {
    FeatureFlag::DisableFeature("encryption_piggyback_truncate_on_write");
    Rebuild();
  }
  FeatureFlagRestorer flags_;
};

TEST_F(UnpiggybackedRewriteTest, TruncateThenRewriteThroughTheCache) {
  const std::string plain = Pattern(3 * kObjBlock + 500, 'u');
  WriteAndSync(plain);
  cache_->DropEverything();
  const size_t writes_before = Writes().size();

  const int64_t new_size = 2 * kObjBlock + 100;
  cache_->Truncate(new_size, 1);

  // The truncate keeps one byte of the block, then the rewritten block is written back.
  const auto truncates = RequestsOf(osd::StorageService::kTruncateProcId);
  ASSERT_EQ(truncates.size(), 1u);
  EXPECT_EQ(truncates[0].truncate_request().new_file_size(), 2 * kObjBlock + 1);
  EXPECT_EQ(truncates[0].truncate_request().truncate_epoch(), 1);
  EXPECT_FALSE(truncates[0].has_lock_owner_id());
  const std::vector<osd::StorageServiceRequest> writes = Writes();
  ASSERT_EQ(writes.size(), writes_before + 1);
  EXPECT_FALSE(writes.back().write_request().has_piggy_backed_truncate());
  EXPECT_FALSE(cache_->Holds(0));
  EXPECT_EQ(dropped_, std::vector<int64_t>{0});
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), new_size);
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().truncate_epoch(), 1);
  EXPECT_EQ(store_->FileSize(kDevice, "4711#0,0"), new_size);
  int64_t version = -1;
  EXPECT_EQ(ReadBlockWithVersion(2 * kObjBlock, &version),
            plain.substr(2 * kObjBlock, 100) + std::string(kObjBlock - 100, '\0'));
  EXPECT_EQ(ReadCached(Range(0, new_size)), plain.substr(0, static_cast<size_t>(new_size)));
}

// The truncate request of the rewrite through the cache is out while object 0 is read.
TEST_F(UnpiggybackedRewriteTest, AReadOfAnotherObjectGoesOnWhileTheTruncateIsOut) {
  ExpectAReadOfAnotherObjectGoesOnDuringTheRewrite(osd::StorageService::kTruncateProcId, {});
}

// The write that carries the truncate is out while object 0 is read.
TEST_F(EncryptedRewriteTest, AReadOfAnotherObjectGoesOnWhileThePiggybackedWriteIsOut) {
  ExpectAReadOfAnotherObjectGoesOnDuringTheRewrite(
      osd::StorageService::kWriteProcId, [](const osd::StorageServiceRequest& request) {
        return request.write_request().has_piggy_backed_truncate();
      });
}

TEST_F(UnpiggybackedRewriteTest, WithoutReadLengthOrTruncateOnlyTheBlockIsWritten) {
  const std::string plain = Pattern(kObjBlock, 'v');
  WriteAndSync(plain);
  cache_->DropEverything();
  // read_length 0: the old block is not taken over, write_length zero bytes are written; a
  // negative size and epoch send no truncate.
  rewriting_->UnderTruncateLocks(0, [&] {
    rewriting_->RewriteBlock(0, 0, 0, 100, -1, -1, 0, nullptr, nullptr);
  });
  EXPECT_FALSE(cache_->Holds(0));
  EXPECT_EQ(Calls(osd::StorageService::kTruncateProcId), 0u);
  EXPECT_EQ(ReadCached(Range(0, kObjBlock)),
            std::string(100, '\0') + plain.substr(100, kObjBlock - 100));
}

TEST_F(UnpiggybackedRewriteTest, ATruncateAnswerMustConfirmTheTruncate) {
  const std::string plain = Pattern(2 * kObjBlock, 'w');
  WriteAndSync(plain);
  cache_->DropEverything();
  struct Case {
    const char* name;
    bool with_update;
    int64_t epoch;
    int64_t size;
    bool accepted;
  };
  int64_t epoch = 0;
  for (const Case& c : {Case{"no size update", false, 0, 0, false},
                        Case{"same epoch, smaller size", true, 0, kObjBlock, false},
                        Case{"newer epoch, any size", true, 1, kObjBlock + 5, true}}) {
    SCOPED_TRACE(c.name);
    ++epoch;
    osd::StorageServiceResponse answer;
    answer.mutable_truncate_response();
    if (c.with_update) {
      answer.mutable_file_size_update()->set_truncate_epoch(epoch + c.epoch);
      answer.mutable_file_size_update()->set_size_in_bytes(c.size);
    }
    storage_->Script({osd::StorageService::kTruncateProcId, "", StorageFault::kAnswer,
                      Response::Success(answer), 1});
    const auto before = cache_->GetCurrentLocalFileSize();
    const int64_t truncate_to = kObjBlock + 1;
    try {
      rewriting_->UnderTruncateLocks(0, [&] {
        rewriting_->RewriteBlock(0, kObjBlock, kObjBlock, 10, truncate_to, epoch, 0,
                                          nullptr, nullptr);
      });
      EXPECT_TRUE(c.accepted);
      EXPECT_EQ(cache_->GetCurrentLocalFileSize().truncate_epoch(), epoch + c.epoch);
    } catch (const NorvaneException& e) {
      EXPECT_FALSE(c.accepted);
      EXPECT_EQ(std::string(e.what()).rfind(
                    "IsValidTruncateResponse(response, truncate_epoch, truncate_to_size) has "
                    "failed: Truncate (f:4711) response is missing a valid file size update. "
                    "request:",
                    0),
                0u)
          << e.what();
      const auto after = cache_->GetCurrentLocalFileSize();
      EXPECT_EQ(after.logical_size_in_bytes(), before.logical_size_in_bytes());
      EXPECT_EQ(after.truncate_epoch(), before.truncate_epoch());
    }
  }
  cache_->DropEverything();
}

class EcRewriteTest : public EncryptedRewriteTest {
 protected:
  EcRewriteTest() : EncryptedRewriteTest(EncryptedSetup(true)) {
    storage_->HoldLease("4711#0,0", "lease-1", 3600 * 1000);
  }
};

TEST_F(EcRewriteTest, WithoutCommitIdTheOldBlockIsNotReadAndTheTruncateCarriesTheEcOptions) {
  osd::TruncateEcOptions options;
  options.set_ec_commit_id(9);
  const size_t reads_before = Reads().size();
  rewriting_->UnderTruncateLocks(0, [&] {
    rewriting_->RewriteBlock(0, 0, kObjBlock, 20, 1, 1, 0, &options, "lease-1");
  });
  EXPECT_EQ(Reads().size(), reads_before);
  const auto truncates = RequestsOf(osd::StorageService::kTruncateProcId);
  ASSERT_EQ(truncates.size(), 1u);
  EXPECT_EQ(truncates[0].lock_owner_id(), "lease-1");
  EXPECT_EQ(truncates[0].truncate_request().truncate_ec_options().ec_commit_id(), 9);
  const std::vector<osd::StorageServiceRequest> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].lock_owner_id(), "lease-1");
  EXPECT_EQ(writes[0].write_request().write_ec_options().object_commit_id(), 9);
  EXPECT_TRUE(writes[0].write_request().write_ec_options().repair_overwrite());
  EXPECT_FALSE(cache_->Holds(0));
}

TEST_F(EcRewriteTest, PiggybackedRewriteReadsWithVersionAndWritesUnderTheCommitId) {
  osd::TruncateEcOptions options;
  options.set_ec_commit_id(5);
  rewriting_->UnderTruncateLocks(0, [&] {
    rewriting_->RewriteBlockPiggybacked(0, 1, kObjBlock, 10, kObjBlock + 10, 2, 0,
                                                 &options, "lease-1");
  });
  const std::vector<osd::ReadRequest> reads = Reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_TRUE(reads[0].include_block_versions());
  EXPECT_EQ(reads[0].offset_in_object(), kObjBlock);
  EXPECT_FALSE(reads[0].has_read_ec_options());
  const std::vector<osd::StorageServiceRequest> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].lock_owner_id(), "lease-1");
  EXPECT_EQ(writes[0].write_request().write_ec_options().object_commit_id(), 5);
  EXPECT_EQ(writes[0].write_request().piggy_backed_truncate().new_file_size(), kObjBlock + 10);
  ASSERT_EQ(writes[0].write_request().block_metadata_size(), 1);
  // Erasure-coded stripes are guarded by commit ids, not block versions.
  EXPECT_FALSE(writes[0].write_request().block_metadata(0).has_expected_block_version());
  const auto local = cache_->GetCurrentLocalFileSize();
  EXPECT_EQ(local.logical_size_in_bytes(), kObjBlock + 10);
  EXPECT_EQ(local.truncate_epoch(), 2);
}

// The segment's EC state: one known commit id for every object; records the writes.
class FakeCommitIds : public EcObjectCommitIds {
 public:
  int64_t GetObjectCommitId(int, int64_t) const override { return known; }
  void ReflectWrite(int, int64_t object, int64_t commit_id) override {
    reflected.push_back({object, commit_id});
  }
  int64_t known = 0;
  std::vector<std::pair<int64_t, int64_t>> reflected;
};

TEST_F(EcRewriteTest, AnEncryptedEcTruncateRewritesUnderTheLeaseAndRecordsTheWrite) {
  FakeCommitIds ids;
  cache_->TruncateEcStripe(kObjSize + 10, 1, 6, false, &ids, "lease-1");
  const std::vector<osd::StorageServiceRequest> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].lock_owner_id(), "lease-1");
  EXPECT_EQ(writes[0].write_request().object_number(), 1);
  EXPECT_EQ(writes[0].write_request().write_ec_options().object_commit_id(), 6);
  EXPECT_EQ(writes[0].write_request().piggy_backed_truncate().new_file_size(), kObjSize + 10);
  EXPECT_EQ(Calls(osd::StorageService::kTruncateProcId), 0u);
  EXPECT_EQ(ids.reflected, (std::vector<std::pair<int64_t, int64_t>>{{1, 6}}));
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), kObjSize + 10);
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().truncate_epoch(), 1);
}

TEST_F(EcRewriteTest, WriteTruncateEncryptedEcSendsTheBlockAndTruncatesTheCache) {
  // Object 0 holds three blocks in the cache (present, not dirty).
  const std::string plain = Pattern(3 * kObjBlock, 'c');
  cache_->WriteVolatile(0, Range(0, 3 * kObjBlock), plain.data(), false);
  ASSERT_TRUE(cache_->Holds(0));

  const std::string cipher = Pattern(kObjBlock, 'x');
  BufferView block = BufferView::AllocateUnpooled(kObjBlock);
  block.CopyIn(Range(0, kObjBlock), cipher.data());
  osd::TruncateEcOptions options;
  options.set_ec_commit_id(4);
  cache_->WriteTruncateEncryptedEc(0, 1, &block, 2 * kObjBlock, 3, -1, &options, "lease-1");

  const std::vector<osd::StorageServiceRequest> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].lock_owner_id(), "lease-1");
  EXPECT_EQ(writes[0].write_request().piggy_backed_truncate().new_file_size(), 2 * kObjBlock);
  EXPECT_EQ(writes[0].write_request().piggy_backed_truncate().truncate_epoch(), 3);
  EXPECT_EQ(writes[0].write_request().write_ec_options().object_commit_id(), 4);
  // Sent as the caller enciphered it.
  EXPECT_EQ(Stored(0).substr(kObjBlock, kObjBlock), cipher);
  const auto local = cache_->GetCurrentLocalFileSize();
  EXPECT_EQ(local.logical_size_in_bytes(), 2 * kObjBlock);
  EXPECT_EQ(local.truncate_epoch(), 3);
  ASSERT_FALSE(sink_.sizes.empty());
  EXPECT_EQ(sink_.sizes.back(), 2 * kObjBlock);
  EXPECT_TRUE(cache_->Holds(0));
}

// An encrypted truncate starts its cached operation on the end-of-file object before it takes
// io_lock_; a whole-stripe operation (Sync) that blocks the stripe meanwhile waits for io_lock_.
// The rewrite's own start on that object must then not wait for the block to end.
TEST_F(EncryptedRewriteTest, ANestedCachedStartGoesOnWhileTheStripeIsBlocked) {
  cache_->StartCachedOperation(0);
  cache_->StartCachedOperationOnAllObjects();
  cache_->StartCachedOperation(0);
  cache_->EndCachedOperation(0);
  cache_->EndCachedOperationOnAllObjects();
  cache_->EndCachedOperation(0);
  // Direct operations are possible again.
  EXPECT_TRUE(cache_->MaybeStartBypassOperationAndMaybeWait(0));
  cache_->EndBypassOperation(0);
}

// With block locking on, a read holds its block range and then waits for io_lock_ shared. An
// encrypted truncate whose end-of-file block is in that range waits for the range before it
// takes io_lock_, so the read (here: the test thread, which holds the range and then reads)
// goes on and the truncate follows.
TEST_F(UnpiggybackedRewriteTest, ATruncateWaitsForTheEndOfFileBlockBeforeTakingIoLock) {
  const std::string plain = Pattern(3 * kObjBlock + 500, 'l');
  WriteAndSync(plain);
  cache_->EnableBlockLocking();
  const int64_t new_size = 2 * kObjBlock + 100;
  const int64_t waiting_before = clientCacheBlockedWaitingForSameBlockDirectIo.Get();

  std::optional<BlockMutex::ScopedLock> reader_block;
  reader_block.emplace(&rewriting_->block_mutex_, 2, 2);
  std::future<void> truncate =
      std::async(std::launch::async, [&] { cache_->Truncate(new_size, 1); });
  while (clientCacheBlockedWaitingForSameBlockDirectIo.Get() == waiting_before) {
    std::this_thread::yield();
  }
  // The reader's next step: io_lock_ shared, which a truncate holding it exclusively would keep
  // from it for good.
  std::future<std::string> read =
      std::async(std::launch::async, [&] { return ReadCached(Range(0, kObjBlock)); });
  const bool read_went_on = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(read_went_on);
  reader_block.reset();
  truncate.get();
  EXPECT_EQ(read.get(), plain.substr(0, kObjBlock));
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), new_size);
  EXPECT_EQ(ReadCached(Range(0, new_size)), plain.substr(0, static_cast<size_t>(new_size)));
}

// Reads and writes take block_locking_lock_ and then io_lock_; a truncate of an encrypted file
// and the switch to block locking run beside them, in the same order (the thread checker reports
// any other).
TEST_F(EncryptedRewriteTest, TruncatesReadsWritesAndTheSwitchToBlockLockingInterleave) {
  const std::string plain = Pattern(4 * kObjBlock, 'i');
  WriteAndSync(plain);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) ReadCached(Range(0, kObjBlock));
  });
  std::thread writer([&] {
    while (!stop.load()) {
      cache_->Write(0, Range(kObjBlock, 10), plain.data(), false, false, {}, false,
                    AccessPattern::Sequential);
    }
  });
  for (int64_t epoch = 1; epoch <= 20; ++epoch) {
    cache_->Truncate(3 * kObjBlock + epoch, epoch);
    if (epoch == 10) cache_->EnableBlockLocking();
  }
  stop = true;
  reader.join();
  writer.join();
  EXPECT_TRUE(cache_->block_locking_enabled());
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), 3 * kObjBlock + 20);
}

TEST_F(StripeCacheTest, WriteTruncateEncryptedEcOnAPlainFileIsFatal) {
  BufferView block = BufferView::AllocateUnpooled(kObjBlock);
  EXPECT_DEATH(cache_->WriteTruncateEncryptedEc(0, 0, &block, kObjBlock, 1, -1, nullptr, nullptr),
               "config_->is_file_encrypted\\(\\) 4711");
}

}  // namespace
}  // namespace testing
}  // namespace norvane
