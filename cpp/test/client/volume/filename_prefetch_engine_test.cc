// The file-name prefetch engine: numbered-name sequences found by the volume's expression, the
// names handed to the prefetch callback when the detector asks, zero padding, the horizon
// histogram, collection of idle sequences, and expressions that cannot be used.

#include "client/volume/prefetch/filename_prefetch_engine_impl.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/metrics/metric.h"
#include "client/threads/timer_wheel_executor.h"
#include "registry/DIRTYPES.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "test/client/log/logged_messages.h"
#include "test/client/threads/threads_test_support.h"
#include "test/client/volume/volume_test_parts.h"
#include "testing/recording_timer_executor.h"

namespace norvane::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

using PrefetchNames = std::vector<std::pair<int32_t, std::string>>;

// One window that turns sequential at the second consecutive number and then keeps the next two
// numbers prefetched, as the read-ahead layer's window does with its defaults.
class StepDetector : public SequenceDetector {
 public:
  explicit StepDetector(WindowStateCallback window_changed)
      : window_changed_(std::move(window_changed)) {
    window_changed_(0, 0, 0);
  }
  void SetName(const std::string& name) override { name_ = name; }
  void SetFileSize(int64_t size) override { file_size_ = size; }
  void SetObjectSize(int64_t size) override { object_size_ = size; }
  void RecordReadWithCallback(int64_t offset, int64_t, const PrefetchCallback& callback) override {
    if (has_last_ && offset == last_ + 1) {
      if (!sequential_) {
        sequential_ = true;
        window_changed_(0, kSequentialAccessPattern, kHorizon);
      }
      const int64_t next = std::max(prefetched_up_to_ + 1, offset + 1);
      const int64_t end = offset + kHorizon;
      if (end >= next && callback(Range(next, end - next + 1)) > 0) prefetched_up_to_ = end;
    }
    has_last_ = true;
    last_ = offset;
  }
  void PrefetchFinished(int64_t offset, int64_t) override { finished.push_back(offset); }

  static constexpr int32_t kHorizon = 2;
  std::string name_;
  int64_t file_size_ = 0;
  int64_t object_size_ = 0;
  std::vector<int64_t> finished;

 private:
  WindowStateCallback window_changed_;
  bool has_last_ = false;
  bool sequential_ = false;
  int64_t last_ = 0;
  int64_t prefetched_up_to_ = 0;
};

class FilenamePrefetchEngineTest : public FakeClockTest {
 protected:
  SequenceDetectorFactory Detectors() {
    SequenceDetectorFactory factory;
    factory.number_of_windows = [] { return 1; };
    factory.make = [this](int32_t decision_count, int64_t too_early_ms, int64_t too_late_ms,
                          WindowStateCallback window_changed) {
      EXPECT_EQ(decision_count, 2);
      EXPECT_EQ(too_early_ms, 1500);
      EXPECT_EQ(too_late_ms, 500);
      auto detector = std::make_unique<StepDetector>(std::move(window_changed));
      detectors_.push_back(detector.get());
      return detector;
    };
    return factory;
  }
  static pbrpc::VolumePrefetchConfiguration Configuration(const std::string& regex,
                                                          int32_t index = 1) {
    pbrpc::VolumePrefetchConfiguration configuration;
    configuration.set_file_name_regex(regex);
    configuration.set_regex_match_index(index);
    return configuration;
  }
  std::unique_ptr<FilenamePrefetchEngineImpl> MakeEngine(const std::string& regex,
                                                         int32_t index = 1) {
    return std::make_unique<FilenamePrefetchEngineImpl>(Configuration(regex, index), Detectors());
  }
  // A prefetch callback that keeps what it is given.
  PrefetchCallback Recorder() {
    return [this](const PrefetchNames& files, file_id_t directory) {
      calls_.push_back(files);
      directories_.push_back(directory.get());
    };
  }
  static int64_t HorizonCount(int64_t horizon) {
    auto* histogram = FindMetric<HistogramMetric>("/file/file_prefetch_horizons");
    return histogram->GetBucketCount(histogram->BucketOf(horizon));
  }

  RecordingTimerExecutor timers_;
  ScopedDefaultTimer still_wheel_{&timers_};
  std::vector<StepDetector*> detectors_;
  std::vector<PrefetchNames> calls_;
  std::vector<int64_t> directories_;
};

TEST_F(FilenamePrefetchEngineTest, SequentialOpensNameTheNextFilesOfTheirSequence) {
  const int64_t triggered = MetricValueOf("/file/prefetches_triggered");
  const int64_t horizons = HorizonCount(2);
  {
    auto engine = MakeEngine(R"(img_(\d+)\.png)");
    for (const char* name : {"img_0001.png", "img_0002.png", "img_0003.png"}) {
      engine->RecordFileAccess(file_id_t(7), name, false, Recorder());
    }
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_THAT(calls_[0], ElementsAre(Pair(3, "img_0003.png"), Pair(4, "img_0004.png")));
    EXPECT_THAT(calls_[1], ElementsAre(Pair(5, "img_0005.png")));
    EXPECT_THAT(directories_, ElementsAre(7, 7));
    EXPECT_EQ(MetricValueOf("/file/prefetches_triggered"), triggered + 3);
    ASSERT_EQ(detectors_.size(), 1u);
    EXPECT_EQ(detectors_[0]->name_, "7:img_*.png");
    EXPECT_EQ(detectors_[0]->file_size_, -1);
    EXPECT_EQ(detectors_[0]->object_size_, 1);
    EXPECT_EQ(HorizonCount(2), horizons + 1);

    // A finished pre-open reaches the sequence's detector and counts.
    const int64_t successful = MetricValueOf("/file/prefetches_successful");
    engine->RecordFileAccess(file_id_t(7), "img_0004.png", true, nullptr);
    EXPECT_THAT(detectors_[0]->finished, ElementsAre(4));
    EXPECT_EQ(MetricValueOf("/file/prefetches_successful"), successful + 1);

    // Another directory, prefix or suffix is another sequence.
    engine->RecordFileAccess(file_id_t(8), "img_0001.png", false, Recorder());
    engine->RecordFileAccess(file_id_t(7), "img_0001.png.bak", false, Recorder());
    EXPECT_EQ(engine->sequence_count(), 2);  // the second name does not match at all
  }
  // The sequence's window leaves the histogram with its engine.
  EXPECT_EQ(HorizonCount(2), horizons);
}

TEST_F(FilenamePrefetchEngineTest, OpensThatAreNotRecordedLeaveNoTrace) {
  auto engine = MakeEngine(R"(img_(\d+)(x)?\.png)");
  engine->RecordFileAccess(file_id_t(7), "img_0001.png", false, nullptr);  // ignored caller
  engine->RecordFileAccess(file_id_t(7), "doc_0001.png", false, Recorder());
  EXPECT_EQ(engine->sequence_count(), 0);
  // A finished pre-open of an unknown sequence makes an entry without a detector.
  engine->RecordFileAccess(file_id_t(7), "img_0009.png", true, nullptr);
  EXPECT_EQ(engine->sequence_count(), 1);
  EXPECT_TRUE(detectors_.empty());
  // A sub-expression that took no part in the match names no number.
  auto second_group = MakeEngine(R"(img_(\d+)(x)?\.png)", 2);
  second_group->RecordFileAccess(file_id_t(7), "img_0001.png", false, Recorder());
  auto missing_group = MakeEngine(R"(img_(\d+)\.png)", 5);
  missing_group->RecordFileAccess(file_id_t(7), "img_0001.png", false, Recorder());
  EXPECT_EQ(second_group->sequence_count() + missing_group->sequence_count(), 0);
}

TEST_F(FilenamePrefetchEngineTest, GeneratedNamesFollowThePaddingOfTheLatestAccess) {
  SequenceDetectorFactory no_detector;
  struct Case {
    bool zero_padded;
    int32_t width;
    Range range;
    PrefetchNames names;
  };
  const Case cases[] = {
      {true, 4, Range(42, 1), {{42, "f_0042.dat"}}},
      {true, 4, Range(12345, 1), {{12345, "f_12345.dat"}}},
      {false, 4, Range(42, 2), {{42, "f_42.dat"}, {43, "f_43.dat"}}},
      {false, 1, Range(4294967301LL, 1), {{5, "f_4294967301.dat"}}},
  };
  for (const Case& c : cases) {
    DirectoryPrefetchEngine directory(file_id_t(3), "f_", ".dat", &no_detector);
    directory.RecordAccess(file_id_t(3), 1, c.zero_padded, c.width, Recorder());
    calls_.clear();
    EXPECT_EQ(directory.PrefetchSequenceNumber(file_id_t(3), c.range, Recorder()), c.range.size());
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0], c.names);
  }
  DirectoryPrefetchEngine directory(file_id_t(3), "f_", ".dat", &no_detector);
  const int64_t triggered = MetricValueOf("/file/prefetches_triggered");
  calls_.clear();
  EXPECT_EQ(directory.PrefetchSequenceNumber(file_id_t(3), Range(5, 0), Recorder()), 0);
  EXPECT_EQ(directory.PrefetchSequenceNumber(file_id_t(3), Range(5, -1), Recorder()), 0);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(MetricValueOf("/file/prefetches_triggered"), triggered);

  // A padded and an unpadded number of the same sequence share one entry.
  auto engine = MakeEngine(R"(f_(\d+)\.dat)");
  engine->RecordFileAccess(file_id_t(3), "f_0099.dat", false, Recorder());
  engine->RecordFileAccess(file_id_t(3), "f_100.dat", false, Recorder());
  EXPECT_EQ(engine->sequence_count(), 1);
  EXPECT_THAT(calls_.back(), ElementsAre(Pair(101, "f_101.dat"), Pair(102, "f_102.dat")));
}

TEST_F(FilenamePrefetchEngineTest, ASequenceIdleExactlyTheThresholdSurvivesOneSecondMoreDoesNot) {
  auto engine = MakeEngine(R"(img_(\d+)\.png)");
  RegisteredTimer* gc = timers_.Find("FilenamePrefetchEngine GC").get();
  ASSERT_NE(gc, nullptr);
  engine->RecordFileAccess(file_id_t(1), "img_1.png", false, Recorder());
  SetFakeTimeMs(kStartMs + 120000);
  RunTimerNow(gc);
  EXPECT_EQ(engine->sequence_count(), 1);
  EXPECT_GE(gc->GetDueTimeMs(), kStartMs + 120000 + 10000 - 25);
  SetFakeTimeMs(kStartMs + 121000);
  RunTimerNow(gc);
  EXPECT_EQ(engine->sequence_count(), 0);
}

TEST_F(FilenamePrefetchEngineTest, ExpressionsThatCannotBeUsedAreRefusedOrTurnTheEngineOff) {
  EXPECT_THROW(MakeEngine("img_(\\d+"), InvalidPrefetchConfiguration);

  // A refused update keeps the previous expression; a good one keeps the sequences.
  auto engine = MakeEngine(R"(img_(\d+)\.png)");
  engine->RecordFileAccess(file_id_t(1), "img_1.png", false, Recorder());
  EXPECT_THROW(engine->UpdateConfiguration(Configuration("(")), InvalidPrefetchConfiguration);
  engine->RecordFileAccess(file_id_t(1), "img_2.png", false, Recorder());
  EXPECT_EQ(calls_.size(), 1u);
  engine->UpdateConfiguration(Configuration(R"(doc_(\d+)\.txt)"));
  EXPECT_EQ(engine->sequence_count(), 1);
  engine->RecordFileAccess(file_id_t(1), "doc_1.txt", false, Recorder());
  EXPECT_EQ(engine->sequence_count(), 2);

  // An expression that needs exponential backtracking for a name turns prefetch off.
  LoggedMessages logged;
  auto complex = MakeEngine("((a+)+)+b(\\d)");
  complex->RecordFileAccess(file_id_t(1), std::string(64, 'a') + "c1", false, Recorder());
  EXPECT_FALSE(complex->enabled());
  EXPECT_THAT(logged.Get(), Contains(HasSubstr("File prefetching disabled because the regular "
                                               "expression '((a+)+)+b(\\d)' is too complex")));
  complex->RecordFileAccess(file_id_t(1), "aab1", false, Recorder());
  EXPECT_EQ(complex->sequence_count(), 0);
}

// Through an open volume: the configuration from the service makes the engine, and opens of
// existing files reach it with their prefetch callback.
class VolumePrefetchTest : public VolumeHandleFixture {};

TEST_F(VolumePrefetchTest, OpensThroughTheVolumeNameTheNextFilesAndABadExpressionIsDropped) {
  ClientImplementation client(cluster_client_->factory(), &options_, dir::NFS_PROXY);
  auto configuration = std::make_shared<pbrpc::VolumeConfiguration>();
  configuration->mutable_prefetch_configuration()->set_file_name_regex(R"(img_(\d+)\.png)");
  configuration->mutable_prefetch_configuration()->set_regex_match_index(1);
  metadata().SetConfiguration(configuration);
  SequenceDetectorFactory detectors;
  detectors.number_of_windows = [] { return 1; };
  detectors.make = [](int32_t, int64_t, int64_t, WindowStateCallback window_changed) {
    return std::make_unique<StepDetector>(std::move(window_changed));
  };
  VolumeFactories factories = parts_.Factories();
  factories.make_prefetch_engine = MakeFilenamePrefetchEngineFactory(detectors);
  std::shared_ptr<VolumeHandle> handle = MakeHandle(&client);
  handle->Start("vol", factories);
  ASSERT_TRUE(handle->HasPrefetchEngine());

  std::vector<PrefetchNames> calls;
  const PrefetchCallback callback = [&calls](const PrefetchNames& files, file_id_t) {
    calls.push_back(files);
  };
  for (int64_t id = 1; id <= 3; ++id) {
    handle->GetFileInfoOrCreate(GlobalId(id), file_id_t(2), nullptr, false,
                                "img_000" + std::to_string(id) + ".png", false, callback, false,
                                false, false);
  }
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0], ElementsAre(Pair(3, "img_0003.png"), Pair(4, "img_0004.png")));
  EXPECT_THAT(calls[1], ElementsAre(Pair(5, "img_0005.png")));

  // An expression that does not compile drops the engine with a warning.
  LoggedMessages logged;
  configuration->mutable_prefetch_configuration()->set_file_name_regex("img_(");
  metadata().SetConfiguration(configuration);
  SetFakeTimeMs(kStartMs + 60000);
  handle->UpdateEffectiveVolumeConfiguration();
  handle->WaitForRequestsInFlight();
  EXPECT_FALSE(handle->HasPrefetchEngine());
  EXPECT_THAT(logged.GetWithLevels(),
              Contains("W File prefetching disabled because of an invalid regular expression in "
                       "the volume configuration ('img_(')"));
}

}  // namespace
}  // namespace norvane::testing
