// Coding rows in tests: a 4+2 Reed-Solomon segment (block size 4096, 16 block rows per object)
// whose stripes are real stripe caches on the storage doubles, seen by the rows through a fake
// coded segment that records retry waits instead of sleeping them.

#ifndef NORVANE_TEST_EC_ROWS_CODING_ROW_FIXTURE_H_
#define NORVANE_TEST_EC_ROWS_CODING_ROW_FIXTURE_H_

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/base/range.h"
#include "client/cache/cached_object.h"
#include "client/cache/object_cache_allocator.h"
#include "client/cache/object_cache_io.h"
#include "client/ec/ec_state_holder.h"
#include "client/ec/rows/coding_row.h"
#include "client/ec/rows/coding_row_segment.h"
#include "client/ec/stripe_state.h"
#include "client/segment/file_stripe.h"
#include "client/sync/deadline.h"
#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"
#include "client/threads/rpc_mode.h"
#include "data/STORAGESERVICE.client.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "test/client/segment/segment_fixture.h"

namespace norvane {
namespace testing {

constexpr char kOwner[] = "rows/1:1";
constexpr int32_t kBlockSize = 4096;
constexpr int32_t kBlockRows = 16;
constexpr int64_t kObject = kBlockRows * kBlockSize;
constexpr int kStripes = 6;

inline SegmentSetup RowSetup(bool encrypted = false) {
  SegmentSetup setup;
  setup.data_stripes = 4;
  setup.coding_stripes = 2;
  setup.coding = pbrpc::DistributionSchema::REED_SOLOMON;
  setup.object_size = kObject;
  setup.block_size = kBlockSize;
  setup.length = 8 * 4 * kObject;
  setup.encrypted = encrypted;
  // The rows lay their data out block by block, and so do the stripes' sizes.
  setup.striping = pbrpc::DistributionSchema::BLOCK_LEVEL;
  if (encrypted) setup.format = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
  return setup;
}

// The coded segment as the rows see it.
class FakeCodedSegment : public CodingRowSegment {
 public:
  explicit FakeCodedSegment(StripedSegment* segment) : segment_(segment) {}
  std::string GetFilePath() const override { return "/vol/ec"; }
  ObjectCacheIO* GetObjectCacheIO(int32_t stripe) const override {
    return segment_->stripes()[stripe]->GetObjectCacheIO();
  }
  void RecordEcStateChange(const std::function<void()>& change) override { change(); }
  int32_t GetRequiredCodeStripeWrites() const override { return 1; }
  void FetchEcState() override { ++ec_state_updates; }
  void HandleStripeReadError(int32_t stripe, const ErrorResponseException& error) override {
    read_errors.push_back({stripe, error.GetErrorType()});
  }
  void RenewLeaseForStripe(int32_t stripe) override { renewals.push_back(stripe); }
  void PushFileSizeRecord() override { ++size_pushes; }
  int32_t GetEcWriteBackRetryLimit(int32_t attempt, bool storage_full, bool quota) override {
    switch (GetCurrentRpcRetryMode()) {
      case kRpcRetryForeverUnlessFull:
        return quota ? EDQUOT : storage_full ? ENOSPC : 9999;
      case kRpcRetryInteractive:
        return attempt >= 4 ? EIO : 9999;
      default:
        return 9999;
    }
  }
  float WaitBeforeEcRetry(const std::string&, bool, float delay) override {
    // As the real wait does once the bound of the work it serves has passed.
    if (out_of_time) ThrowRequestDeadlineExceeded("devices of /vol/ec to come back");
    waits.push_back(static_cast<int>(delay));
    return std::min(delay * 1.5f, 60.0f);
  }
  bool IsFlushAndCommitRunning() override { return false; }
  bool WaitWhileFlushAndCommitRuns(int64_t) override { return true; }
  void FlushAndCommit(int64_t) override {}
  ReferenceCount* GetAsyncReferences() override { return &async_references; }
  void AsyncFlushAndCommit() override { async_references.Decrease(); }
  void ReleaseUnusedLeases() override { ++lease_releases; }
  bool HasUnusedLeasesToRelease() override { return unused_leases; }
  void AcquireLeaseReference() override {}
  void ReleaseLeaseReference() override {}
  int64_t GetFileSize() override { return file_size; }
  int64_t GetSegmentMaxLength() const override { return max_length; }
  bool IsBlockLevelStriping() const override { return true; }

  ReferenceCount async_references;
  int64_t max_length = 0;
  int64_t file_size = 0;

  std::atomic<bool> unused_leases{false};
  std::atomic<bool> out_of_time{false};
  std::atomic<int> lease_releases{0};
  int ec_state_updates = 0;
  int size_pushes = 0;
  std::vector<int32_t> renewals;
  std::vector<std::pair<int32_t, int32_t>> read_errors;  // (stripe, error type)
  std::vector<int> waits;

 private:
  StripedSegment* segment_;
};

class CodingRowFixture : public SegmentTest {
 protected:
  explicit CodingRowFixture(bool encrypted = false)
      : SegmentTest(RowSetup(encrypted)),
        holder_("/vol/ec", 0, 8 * 4 * kObject, 4, 2, kBlockSize, kObject, 1, 8, true, nullptr) {
    segment_ = MakeSegment();
    fake_ = std::make_unique<FakeCodedSegment>(segment_);
    for (int i = 0; i < kStripes; ++i) DoubleOf(i).HoldLease(StripeFileId(i), kOwner, 600000);
    auto states = std::make_unique<std::vector<StripeState>>(kStripes);
    for (StripeState& state : *states) state.state = StripeState::UNUSED;
    holder_.Update(std::move(states));
    row_ = NewRow();
  }
  // The reserved memory now belongs to the cached objects, which give it back when dropped.
  ~CodingRowFixture() override { row_.reset(); }

  std::unique_ptr<CodingRow> NewRow(bool block_level = true, int64_t row_no = 0) {
    auto row = std::make_unique<CodingRow>(nullptr, &holder_, fake_.get(), row_no, kBlockRows, 4,
                                           2, kBlockSize, block_level, kOwner);
    // The manager reserves the objects' memory before it creates a row.
    ObjectCacheAllocator::GetInstance()->ForceAllocate(kStripes * kObject);
    row->AcquireObjects(kObject, true, AccessPattern::Sequential);
    return row;
  }

  // A fresh row of the same number whose objects hold nothing: the old row's clean objects are
  // dropped, so every block comes from the storage services again.
  void ReplaceRowWithEmptyOne(bool block_level = true) {
    row_->ReleaseObjects(1);
    row_.reset();
    row_ = NewRow(block_level);
  }

  // Writes random bytes into block `block_row` of data stripe `stripe` and marks it.
  void WriteBlock(int32_t stripe, int32_t block_row) {
    std::string data(kBlockSize, '\0');
    for (char& c : data) c = static_cast<char>(gen_());
    row_->object(stripe)->Write(Range(int64_t{block_row} * kBlockSize, kBlockSize), data.data(),
                                false);
    row_->MarkBlockInRow(stripe, block_row, block_row, true);
  }

  // Every data stripe written in block row 0, so that every stripe has data to send.
  void WriteBlockRow0() {
    for (int32_t s = 0; s < 4; ++s) WriteBlock(s, 0);
  }

  // Writes `data` at row offset 0 in the block-level layout (block row i holds row offsets
  // i*4*B .. (i+1)*4*B - 1, data stripe s the B bytes at s*B of them), stores the row and makes
  // the data the segment's size.
  void StoreRowBytes(const std::string& data) {
    for (int64_t at = 0; at < static_cast<int64_t>(data.size()); at += kBlockSize) {
      const int32_t block_row = static_cast<int32_t>(at / (4 * kBlockSize));
      const int32_t stripe = static_cast<int32_t>((at / kBlockSize) % 4);
      const int64_t n = std::min<int64_t>(kBlockSize, static_cast<int64_t>(data.size()) - at);
      row_->object(stripe)->Write(Range(int64_t{block_row} * kBlockSize, n), data.data() + at,
                                  false);
      row_->MarkBlockInRow(stripe, block_row, block_row, n == kBlockSize);
    }
    WriteBack();
    ASSERT_FALSE(row_->HasAsyncError());
    fake_->file_size = static_cast<int64_t>(data.size());
  }

  // The B bytes of block `block_row` of data stripe `stripe` in `data` laid out as above.
  static std::string DataBlock(const std::string& data, int32_t stripe, int32_t block_row) {
    const size_t at = (static_cast<size_t>(block_row) * 4 + stripe) * kBlockSize;
    std::string block = at < data.size() ? data.substr(at, kBlockSize) : std::string();
    block.resize(kBlockSize, '\0');
    return block;
  }

  void WriteBack() {
    row_->Lock();
    row_->EncodeAndWritebackUnLocked();
    row_->Unlock();
  }

  std::string Stored(int32_t stripe) {
    return store_->ObjectData(stripe + 1, StripeFileId(stripe), 0);
  }

  // The parity raw ISA-L computes for four data blocks.
  static std::vector<std::string> RawEncode(std::vector<std::string> data) {
    std::vector<unsigned char> matrix(6 * 4), tables(32 * 4 * 2);
    gf_gen_cauchy1_matrix(matrix.data(), 6, 4);
    ec_init_tables(4, 2, matrix.data() + 16, tables.data());
    std::vector<std::string> parity(2, std::string(kBlockSize, '\0'));
    std::vector<unsigned char*> data_ptrs, parity_ptrs;
    for (std::string& block : data) {
      block.resize(kBlockSize, '\0');
      data_ptrs.push_back(reinterpret_cast<unsigned char*>(block.data()));
    }
    for (auto& p : parity) parity_ptrs.push_back(reinterpret_cast<unsigned char*>(p.data()));
    ec_encode_data(kBlockSize, 4, 2, tables.data(), data_ptrs.data(), parity_ptrs.data());
    return parity;
  }

  // The parity that raw ISA-L computes for block row `block_row` of the stored data objects.
  std::vector<std::string> RawParity(int32_t block_row) {
    std::vector<std::string> data(4);
    for (int s = 0; s < 4; ++s) {
      data[s] = Stored(s);
      data[s].resize(kObject, '\0');
      data[s] = data[s].substr(static_cast<size_t>(block_row) * kBlockSize, kBlockSize);
    }
    return RawEncode(data);
  }

  void Script(int32_t stripe, pbrpc::ErrorType error, int times,
              uint32_t proc_id = osd::StorageService::kWriteProcId) {
    DoubleOf(stripe).Script(
        {proc_id, "", StorageFault::kAnswer, Response::Error(error, "scripted"), times});
  }

  std::vector<int64_t> CommitIds() {
    std::vector<int64_t> ids;
    for (int s = 0; s < kStripes; ++s) ids.push_back(holder_.GetObjectCommitId(s, 0));
    return ids;
  }

  // The stripes answer as after a commit of everything written so far: HEALTHY at the highest
  // commit id with the objects they hold, except those listed as OUTDATED.
  void SetStripesCurrent(const std::vector<int32_t>& outdated = {}) {
    const int64_t commit_id = holder_.GetMaxCommitId();
    auto states = std::make_unique<std::vector<StripeState>>(kStripes);
    for (int32_t s = 0; s < kStripes; ++s) {
      StripeState& state = (*states)[s];
      state.state = std::count(outdated.begin(), outdated.end(), s) != 0 ? StripeState::OUTDATED
                                                                          : StripeState::HEALTHY;
      state.ec_state.set_commit_id(commit_id);
      for (int64_t id : holder_.GetObjectCommitIdsForStripe(s)) {
        state.ec_state.add_object_commit_ids(id);
      }
    }
    holder_.Update(std::move(states));
  }

  EcStateHolder holder_;
  StripedSegment* segment_ = nullptr;
  std::unique_ptr<FakeCodedSegment> fake_;
  std::unique_ptr<CodingRow> row_;
  std::mt19937 gen_{42};
};

}  // namespace testing
}  // namespace norvane

#endif  // NORVANE_TEST_EC_ROWS_CODING_ROW_FIXTURE_H_
