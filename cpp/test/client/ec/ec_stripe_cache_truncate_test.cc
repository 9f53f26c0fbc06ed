// The stripe cache of an encrypted erasure-coded stripe truncating through the segment's EC state
// holder: the end-of-file rewrite expects the object commit id the holder knows, asked again
// before every attempt, and the holder records the rewrite under the truncate's commit id.

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/ec/ec_state_holder.h"
#include "client/ec/stripe_state.h"
#include "client/util/feature_flag.h"
#include "pbrpc/RPC.pb.h"
#include "test/client/cache/stripe_cache_fixture.h"
#include "testing/feature_flag_restorer.h"

namespace norvane {
namespace testing {
namespace {

using ::testing::ElementsAre;

constexpr int kCachedStripe = 1;

// Records the end-of-file rewrites (both forms) with the commit ids they were asked to expect;
// `on_rewrite` runs inside each and may throw.
class CommitIdRecordingCache : public TestStripeCache {
 public:
  using TestStripeCache::TestStripeCache;
  struct Rewrite {
    int64_t object_no;
    int64_t expected_commit_id;
    int64_t ec_commit_id;
    std::string lock_owner_id;
  };
  std::vector<Rewrite> rewrites;
  std::function<void()> on_rewrite;

 protected:
  void RewriteBlockPiggybacked(int64_t object_no, int64_t, int64_t, int64_t, int64_t,
                                        int64_t, int64_t expected_commit_id,
                                        const osd::TruncateEcOptions* ec_options,
                                        const char* lock_owner_id) override {
    Record(object_no, expected_commit_id, ec_options, lock_owner_id);
  }
  void RewriteBlock(int64_t object_no, int64_t, int64_t, int64_t, int64_t, int64_t,
                             int64_t expected_commit_id, const osd::TruncateEcOptions* ec_options,
                             const char* lock_owner_id) override {
    Record(object_no, expected_commit_id, ec_options, lock_owner_id);
  }

 private:
  void Record(int64_t object_no, int64_t expected_commit_id,
              const osd::TruncateEcOptions* ec_options, const char* lock_owner_id) {
    rewrites.push_back(
        {object_no, expected_commit_id, ec_options->ec_commit_id(), std::string(lock_owner_id)});
    if (on_rewrite) on_rewrite();
  }
};

class EcStripeCacheTruncateTest : public StripeCacheTest {
 protected:
  EcStripeCacheTruncateTest()
      : StripeCacheTest(ObjectSetup{.format = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH,
                                    .encrypted = true,
                                    .is_ec_file = true,
                                    .stripe_no = kCachedStripe}),
        holder_("/vol/enc", 0, 4 * kObjSize, 4, 2, kObjBlock, kObjSize, 1, 1, true, nullptr) {
    // Segment commit id 5; object 1 of the cached stripe was last written at 4.
    std::vector<StripeState> records(6);
    for (StripeState& record : records) {
      record.state = StripeState::HEALTHY;
      record.ec_state.set_commit_id(5);
      record.ec_state.add_object_commit_ids(5);
      record.ec_state.add_object_commit_ids(5);
    }
    records[kCachedStripe].ec_state.set_object_commit_ids(1, 4);
    holder_.Update(std::make_unique<std::vector<StripeState>>(std::move(records)));
    UseRecordingCache();
  }
  // A fresh cache, made after the feature flags the test wants.
  void UseRecordingCache() {
    cache_->DropEverything();
    cache_ = recording_ = MakeCacheOf<CommitIdRecordingCache>(budget_);
  }

  FeatureFlagRestorer flags_;
  EcStateHolder holder_;
  std::shared_ptr<CommitIdRecordingCache> recording_;
};

TEST_F(EcStripeCacheTruncateTest, RewriteExpectsTheKnownCommitIdAndIsReflected) {
  for (const bool piggyback : {true, false}) {
    SCOPED_TRACE(piggyback);
    if (!piggyback) {
      FeatureFlag::DisableFeature("encryption_piggyback_truncate_on_write");
      UseRecordingCache();
    }
    const int64_t commit_id = piggyback ? 6 : 7;
    cache_->TruncateEcStripe(kObjSize + 10, commit_id, commit_id, false, &holder_, "lease-1");
    ASSERT_EQ(recording_->rewrites.size(), 1u);
    EXPECT_EQ(recording_->rewrites[0].object_no, 1);
    EXPECT_EQ(recording_->rewrites[0].expected_commit_id, piggyback ? 4 : 6);
    EXPECT_EQ(recording_->rewrites[0].ec_commit_id, commit_id);
    EXPECT_EQ(recording_->rewrites[0].lock_owner_id, "lease-1");
    EXPECT_THAT(holder_.GetObjectCommitIdsForStripe(kCachedStripe), ElementsAre(5, commit_id));
    EXPECT_TRUE(holder_.IsStripeDirty(kCachedStripe));
    EXPECT_TRUE(holder_.IsDirty());
    // The other stripes are untouched.
    EXPECT_THAT(holder_.GetObjectCommitIdsForStripe(0), ElementsAre(5, 5));
  }
  EXPECT_EQ(Calls(osd::StorageService::kTruncateProcId), 0u);
}

TEST_F(EcStripeCacheTruncateTest, EveryAttemptAsksTheHolderAgain) {
  // The first attempt is refused for an outdated block version while a write-back moved the
  // object to commit id 8.
  recording_->on_rewrite = [this] {
    if (recording_->rewrites.size() == 1) {
      holder_.ReflectWrite(kCachedStripe, 1, 8);
      throw ErrorResponseException("outdated", pbrpc::BLOCK_VERSION_MISMATCH);
    }
  };
  cache_->TruncateEcStripe(kObjSize + 10, 1, 9, false, &holder_, "lease-2");
  ASSERT_EQ(recording_->rewrites.size(), 2u);
  EXPECT_EQ(recording_->rewrites[0].expected_commit_id, 4);
  EXPECT_EQ(recording_->rewrites[1].expected_commit_id, 8);
  EXPECT_EQ(holder_.GetObjectCommitId(kCachedStripe, 1), 9);
}

TEST_F(EcStripeCacheTruncateTest, AFailedRewriteLeavesTheHolderAlone) {
  recording_->on_rewrite = [] { throw PosixErrorException("device gone", EIO); };
  EXPECT_THROW(cache_->TruncateEcStripe(kObjSize + 10, 1, 6, false, &holder_, "lease-3"),
               PosixErrorException);
  EXPECT_EQ(holder_.GetObjectCommitId(kCachedStripe, 1), 4);
  EXPECT_FALSE(holder_.IsStripeDirty(kCachedStripe));
  EXPECT_FALSE(holder_.IsDirty());
}

}  // namespace
}  // namespace testing
}  // namespace norvane
