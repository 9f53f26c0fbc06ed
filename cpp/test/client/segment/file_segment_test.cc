/*
 * Checks how a FileSegment translates between file offsets and the object numbers and offsets of
 * the segment object it owns. Calls go down through the FileSegment into a recording object, which
 * shows how each range was cut, while size records go up through it into a recording file, which
 * shows whether the segment's start was added. Sizes known locally take a third path, a callback
 * given at construction. A second fixture puts a real striped segment underneath, so that bytes
 * and size records pass through stripe caches and storage doubles. Each FileSegment must be closed
 * before it is destroyed, which both fixtures do in their destructors.
 */
#include "client/segment/file_segment.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/segment/base_segment.h"
#include "client/segment/striped_segment.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "test/client/log/logged_messages.h"
#include "test/client/segment/segment_fixture.h"

namespace norvane {
namespace testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Record = pbrpc::UpdateFileSizeRequest_FileSizeRecord;
using Call = std::tuple<int64_t, int64_t, int64_t>;  // object, begin, size

// With objects of 1 MiB, an offset in MiB is also the object's number in the file: offset 128 MiB
// is object 128.
constexpr int64_t kObject = kMiB;
// As a segment length this stands for "no end". Adding a start to it would overflow int64_t, so
// the end of such a segment has to saturate.
constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();

// A segment object that records the calls it gets. Reads fill their window with 'a' + object
// number; completions run at once, or are kept for the test when `defer_` is set.
class RecordingSegment : public BaseSegment {
 public:
  // The zeros go in whatever start the FileSegment above has. The object numbers and offsets
  // recorded here are therefore exactly what the file segment computed.
  RecordingSegment(const BaseFileFactory& factory, const pbrpc::DistributionSchema& schema)
      : BaseSegment(factory, kSegmentFileId, 0, 0, kObject, 4096, 1, schema, true, nullptr,
                    [](int64_t, int32_t, const char*, const Range&) {}, nullptr) {}

  int64_t Read(int64_t b, int64_t begin, int64_t size, ReadResultView* destination, bool,
               IoCallback completion, AccessPattern) override {
    calls.emplace_back(b, begin, size);
    // Filling starts at 0 of the view and not at `begin`, so the caller has to pass each object a
    // view of its own part of the destination. Object 0 shows as 'a', object 1 as 'b'.
    destination->AddRangeOfByte(0, size, 'a' + static_cast<int>(b));
    Complete(std::move(completion), size);
    return size;
  }
  void Write(int64_t b, int64_t begin, int64_t size, const char* data, bool, bool,
             IoCallback completion, bool, AccessPattern) override {
    calls.emplace_back(b, begin, size);
    // Keeps the address and not the bytes, so a test can check that each object got a pointer into
    // the caller's buffer at the right distance.
    written.push_back(data);
    Complete(std::move(completion), size);
  }
  // The two results have different units: the return value counts objects, the completion gets
  // bytes. With `covered` at 3 the call returns 3 and completes with 3 MiB.
  int32_t Prefetch(int64_t b, IoCallback completion) override {
    calls.emplace_back(b, 0, 0);
    Complete(std::move(completion), covered * kObject);
    return covered;
  }
  void InitializeFileSize(int64_t, int64_t, bool, bool*, bool*) override {}
  void UpdateFileSizeFromStorage() override {}
  void Sync() override {}
  void Flush() override {}
  void Truncate(int64_t new_size, int64_t epoch) override { truncates.emplace_back(new_size, epoch); }
  std::string GetHealth() override { return "N/A"; }
  nlohmann::json ToJson() override { return nlohmann::json::object(); }
  // Rounds only the offset down to a 4096 border and leaves the length alone: (5000, 100) becomes
  // (4096, 100).
  Range GetBlockAlignedRange(int64_t offset, int64_t length) override {
    return Range(offset / 4096 * 4096, length);
  }
  bool IsErasureCoded() override { return false; }
  void ValidateFileSize() override {}
  // Leaves the output arrays untouched, which lets a test pass null for them.
  void GetChangedObjects(int64_t first_object, const int64_t*, int64_t*, uint8_t*,
                         int64_t) override {
    changed_first_object = first_object;
  }

  void Complete(IoCallback completion, int64_t value) {
    // An absent completion adds nothing to `deferred` either, so the entries there match the calls
    // that had a callback.
    if (!completion) return;
    if (defer) {
      // The closure holds its own copy of the completion, which stays alive until the test clears
      // the entry.
      deferred.push_back([completion, value] { completion(value); });
    } else {
      completion(value);
    }
  }

  bool defer = false;
  int32_t covered = 1;
  std::vector<Call> calls;
  std::vector<const char*> written;
  std::vector<std::pair<int64_t, int64_t>> truncates;
  std::vector<std::function<void()>> deferred;
  // -1 means not called yet, as 0 is a valid first object.
  int64_t changed_first_object = -1;
};

// The file above the segments.
class RecordingFile : public FileSizeSinkWithSource {
 public:
  void MarkModified() override { ++modified; }
  void HandleNewFileSizeRecord(int64_t source, const Record& record) override {
    // The storage tests take this mutex before they read `records`. The tests over
    // RecordingSegment read without it, because they make the reporting calls themselves on the
    // test's thread.
    std::lock_guard<std::mutex> lock(mutex);
    records.emplace_back(source, record.logical_size_in_bytes());
  }
  void HandleNewCodingStripeFileSizeRecord(int64_t, const Record&) override {}
  std::mutex mutex;
  int modified = 0;
  std::vector<std::pair<int64_t, int64_t>> records;
};

// The truncate epoch is 1 in each record made here, so records differ by size alone and no test in
// this file depends on one epoch beating another.
Record SizeOf(int64_t size) {
  Record record;
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(1);
  return record;
}

class FileSegmentTest : public SegmentTest {
 protected:
  FileSegmentTest() : SegmentTest(MakeSetup()) {}
  // Static because it runs as an argument of the base constructor, before any member of this
  // fixture exists.
  static SegmentSetup MakeSetup() {
    SegmentSetup setup;
    setup.data_stripes = 1;
    setup.object_size = kObject;
    return setup;
  }

  // A file segment at `start` over a recording segment object.
  FileSegment& Segment(int64_t start, int64_t length = 64 * kMiB) {
    auto recording = std::make_unique<RecordingSegment>(*factory_, schema_);
    // Taken before the move below empties the pointer. After a second call `recording_` refers to
    // the newer segment's object, and the older one can no longer be reached through it.
    recording_ = recording.get();
    file_segments_.push_back(std::make_unique<FileSegment>(
        "segment@" + std::to_string(start), start, length, kObject, 4096, std::move(recording),
        &file_, [this](const Record& record) { local_sizes_.push_back(record.logical_size_in_bytes()); }));
    // The reference survives later calls: growth of the vector moves the unique_ptrs, not the
    // segments they own. Tests with two segments rely on this.
    return *file_segments_.back();
  }

  // Runs before the base fixture tears down the factory and the storage doubles, so the segments
  // close while everything below them still exists.
  ~FileSegmentTest() override {
    for (auto& segment : file_segments_) segment->Close();
  }

  RecordingFile file_;
  RecordingSegment* recording_ = nullptr;
  std::vector<int64_t> local_sizes_;
  // Declared last and so destroyed first: the segments hold a pointer to `file_` and a callback
  // that appends to `local_sizes_`.
  std::vector<std::unique_ptr<FileSegment>> file_segments_;
};

TEST_F(FileSegmentTest, ReadsAreCutAtObjectBorders) {
  FileSegment& segment = Segment(0);
  std::string out(300, '\0');
  ReadResultCollector collector(300, out.data());
  // The range covers the last 100 bytes of object 0 and the first 200 of object 1, so it must
  // become two calls whose second starts at offset 0.
  EXPECT_EQ(segment.Read(Range(kObject - 100, 300), *collector.GetRootView(), false, nullptr,
                         AccessPattern::Random),
            300);
  EXPECT_THAT(recording_->calls, ElementsAre(Call{0, kObject - 100, 100}, Call{1, 0, 200}));
  EXPECT_EQ(out, std::string(100, 'a') + std::string(200, 'b'));

  recording_->calls.clear();
  std::string whole(kObject, '\0');
  ReadResultCollector whole_collector(kObject, whole.data());
  // Starts and ends on a border. It must give one call for object 2 and no empty call for object
  // 3, which begins where the range ends.
  segment.Read(Range(2 * kObject, kObject), *whole_collector.GetRootView(), false, nullptr,
               AccessPattern::Random);
  EXPECT_THAT(recording_->calls, ElementsAre(Call{2, 0, kObject}));
}

TEST_F(FileSegmentTest, WritesUseSegmentOffsets) {
  FileSegment& segment = Segment(64 * kMiB);
  const std::string data(kObject + 10, 'w');
  // Offset 64 MiB + 5 is byte 5 of the segment's object 0. That object takes kObject - 5 bytes,
  // and the remaining 15 of the kObject + 10 go to object 1.
  segment.Write(Range(64 * kMiB + 5, kObject + 10), data.data(), true, false, nullptr, false,
                AccessPattern::Sequential);
  EXPECT_THAT(recording_->calls, ElementsAre(Call{0, 5, kObject - 5}, Call{1, 0, 15}));
  // The second pointer advances by the bytes the first object took, kObject - 5, and not by a
  // whole object.
  EXPECT_THAT(recording_->written, ElementsAre(data.data(), data.data() + kObject - 5));
}

TEST_F(FileSegmentTest, CallbackGetsTheSumOnceEveryObjectFinished) {
  FileSegment& segment = Segment(0);
  std::string out(3 * kObject, '\0');
  ReadResultCollector collector(3 * kObject, out.data());
  // Every object finished before the read returned: the callback ran on the calling thread.
  std::thread::id callback_thread;
  // -1 can't be a sum of sizes, so it shows that the callback has not run. The default thread id
  // above serves the same end, as it equals no running thread's id.
  int64_t sum = -1;
  segment.Read(Range(0, 3 * kObject), *collector.GetRootView(), false,
               [&](int64_t bytes) {
                 callback_thread = std::this_thread::get_id();
                 sum = bytes;
               },
               AccessPattern::Random);
  EXPECT_EQ(callback_thread, std::this_thread::get_id());
  EXPECT_EQ(sum, 3 * kObject);

  // Completions that arrive later: the callback runs with the last one.
  recording_->defer = true;
  // Reset, or the sum of the read above would hide a callback that ran too early.
  sum = -1;
  const std::string data(2 * kObject, 'x');
  segment.Write(Range(0, 2 * kObject), data.data(), false, false, [&](int64_t bytes) { sum = bytes; },
                false, AccessPattern::Sequential);
  // An assertion and not an expectation, because `finish` indexes into this vector.
  ASSERT_EQ(recording_->deferred.size(), 2u);
  // Each object's completion is called once and then released, as a segment object does.
  auto finish = [this](size_t object) {
    // Moved out and then cleared, since a moved-from std::function has an unspecified value. The
    // completion is destroyed when this lambda returns, so whatever the callback needs must not
    // depend on the entry staying in `deferred`.
    std::function<void()> completion = std::move(recording_->deferred[object]);
    recording_->deferred[object] = nullptr;
    completion();
  };
  // Finishes the objects in reverse order. The sum must wait for object 0 although object 1, the
  // end of the range, is done.
  finish(1);
  EXPECT_EQ(sum, -1);
  finish(0);
  EXPECT_EQ(sum, 2 * kObject);
}

TEST_F(FileSegmentTest, PrefetchCountsWholeObjects) {
  FileSegment& segment = Segment(0);
  int64_t reported = -1;
  // Ten bytes inside object 1 count as the whole object, so both the return value and the callback
  // give 1 MiB.
  EXPECT_EQ(segment.Prefetch(Range(kObject + 10, 10), [&](int64_t bytes) { reported = bytes; }),
            kObject);
  EXPECT_THAT(recording_->calls, ElementsAre(Call{1, 0, 0}));
  EXPECT_EQ(reported, kObject);

  recording_->calls.clear();
  // The segment object now claims three objects per call. The file segment must advance by that
  // number and count all of it, 3 MiB, even though the range asked for lies within one object.
  recording_->covered = 3;
  EXPECT_EQ(segment.Prefetch(Range(kObject + 10, 10), [&](int64_t bytes) { reported = bytes; }),
            3 * kObject);
  // One call covered the objects up to the end of the range and beyond.
  EXPECT_THAT(recording_->calls, ElementsAre(Call{1, 0, 0}));
}

TEST_F(FileSegmentTest, TruncateClampsTheFileSizeToTheSegment) {
  FileSegment& segment = Segment(64 * kMiB, 64 * kMiB);
  // The new file size minus the segment's start is limited to 0 up to the segment's length. Size
  // 10 lies before the segment and gives 0, 64 MiB + 7 gives 7, and 512 MiB gives the full 64 MiB.
  // The epochs pass through unchanged.
  segment.Truncate(10, 1);
  segment.Truncate(64 * kMiB + 7, 2);
  segment.Truncate(512 * kMiB, 3);
  EXPECT_THAT(recording_->truncates,
              ElementsAre(std::pair<int64_t, int64_t>{0, 1}, std::pair<int64_t, int64_t>{7, 2},
                          std::pair<int64_t, int64_t>{64 * kMiB, 3}));
}

TEST_F(FileSegmentTest, SizeRecordsReachTheFileInFileCoordinates) {
  FileSegment& first = Segment(0);
  FileSegment& later = Segment(128 * kMiB);
  LoggedMessages logged;
  later.HandleNewFileSizeRecord(SizeOf(0));   // an empty later segment says nothing
  // Zero counts in the segment at offset 0, because it says that the file is empty. From the later
  // segment it would turn into a file size of 128 MiB that no write reached.
  first.HandleNewFileSizeRecord(SizeOf(0));
  later.HandleNewFileSizeRecord(SizeOf(10));
  // A size beyond the segment comes from a wrong storage answer: dropped, not fatal.
  later.HandleNewFileSizeRecord(SizeOf(64 * kMiB + 1));
  // The source of a record is the start offset of its segment, and the size has that start added:
  // 10 becomes 128 MiB + 10.
  EXPECT_THAT(file_.records, ElementsAre(std::pair<int64_t, int64_t>{0, 0},
                                         std::pair<int64_t, int64_t>{128 * kMiB, 128 * kMiB + 10}));
  bool logged_growth = false;
  for (const std::string& line : logged.GetWithLevels()) {
    logged_growth |= line.find("grew above its configured size") != std::string::npos;
  }
  EXPECT_TRUE(logged_growth);

  // Local sizes follow the same rule for zero: the later segment's is skipped, the first segment's
  // is passed on. They go to the callback and leave `file_` alone.
  later.UpdateLocalFileSize(SizeOf(0));
  later.UpdateLocalFileSize(SizeOf(10));
  first.UpdateLocalFileSize(SizeOf(0));
  EXPECT_THAT(local_sizes_, ElementsAre(128 * kMiB + 10, 0));
  later.MarkModified();
  EXPECT_EQ(file_.modified, 1);
}

TEST_F(FileSegmentTest, SizeRecordAndQueriesConvertCoordinates) {
  FileSegment& segment = Segment(128 * kMiB);
  segment.SetFileSizeRecord(SizeOf(128 * kMiB + 4096));
  EXPECT_EQ(segment.GetSegmentFileSizeRecord().logical_size_in_bytes(), 4096);
  EXPECT_EQ(segment.GetFileSizeRecord().logical_size_in_bytes(), 128 * kMiB + 4096);
  // A file that ends before this segment gives it size 0, not a negative one. The record replaces
  // the former one although its epoch is equal and its size smaller.
  segment.SetFileSizeRecord(SizeOf(5));
  EXPECT_EQ(segment.GetSegmentFileSizeRecord().logical_size_in_bytes(), 0);

  EXPECT_TRUE(segment.ContainsOffset(128 * kMiB));
  EXPECT_TRUE(segment.ContainsOffset(192 * kMiB - 1));
  // The range is half open: the end, 192 MiB, already belongs to whatever follows.
  EXPECT_FALSE(segment.ContainsOffset(192 * kMiB));
  EXPECT_FALSE(segment.ContainsOffset(128 * kMiB - 1));
  // The start is taken off before the segment object aligns and added again after: 5000 becomes
  // 4096, then 128 MiB + 4096.
  EXPECT_EQ(segment.GetBlockAlignedRange(128 * kMiB + 5000, 100), Range(128 * kMiB + 4096, 100));
  segment.GetChangedObjects(nullptr, nullptr, nullptr, 0);
  // The object number is file-wide: start divided by object size, 128 MiB / 1 MiB.
  EXPECT_EQ(recording_->changed_first_object, 128);

  pbrpc::Segment layout;
  layout.set_start_offset(128 * kMiB);
  layout.set_length(64 * kMiB);
  EXPECT_TRUE(segment.MatchesLayoutSegment(layout));
  // An unset length means a segment without an end, which this bounded one is not.
  layout.clear_length();
  EXPECT_FALSE(segment.MatchesLayoutSegment(layout));
}

TEST_F(FileSegmentTest, UnboundedLastSegmentReachesTheLargestOffset) {
  FileSegment& segment = Segment(128 * kMiB, kUnbounded);
  // Start plus length would exceed int64_t, so the end stays at the largest value.
  EXPECT_EQ(segment.GetRange().End(), kUnbounded);
  EXPECT_TRUE(segment.ContainsOffset(kUnbounded - 1));
  pbrpc::Segment layout;
  layout.set_start_offset(128 * kMiB);
  EXPECT_TRUE(segment.MatchesLayoutSegment(layout));
  segment.Truncate(kUnbounded, 1);
  // The limit here is what is left between the start and the largest offset, not the nominal
  // length.
  EXPECT_EQ(recording_->truncates.back().first, kUnbounded - 128 * kMiB);
}

// The file segment over a real striped segment and its stripe cache.
class FileSegmentStorageTest : public SegmentTest {
 protected:
  FileSegmentStorageTest() : SegmentTest(MakeSetup()) {}
  static SegmentSetup MakeSetup() {
    SegmentSetup setup;
    setup.data_stripes = 1;
    setup.start = 64 * kMiB;
    setup.length = kMiB;
    return setup;
  }
  ~FileSegmentStorageTest() override {
    // A test that never called Make leaves the pointer null. Closing happens here, while the base
    // fixture's factory and storage are still there.
    if (segment_ != nullptr) segment_->Close();
  }
  FileSegment* Make() {
    auto striped = std::make_unique<StripedSegment>(
        *factory_, kSegmentFileId, setup_.start, setup_.length, setup_.object_size,
        setup_.block_size, 1, schema_, true, nullptr, [](int64_t, const char*, const Range&) {});
    // Kept because the striped segment can be wired to its sink only after the FileSegment, which
    // takes ownership of it, exists.
    StripedSegment* raw = striped.get();
    segment_ = std::make_unique<FileSegment>("segment", setup_.start, setup_.length,
                                             setup_.object_size, setup_.block_size,
                                             std::move(striped), &file_,
                                             [](const Record&) {});
    raw->file_size_sink(segment_.get());
    raw->SetFileSizeCallback(
        [segment = segment_.get()](const Record& record) { segment->UpdateLocalFileSize(record); });
    // No size is read from storage in these tests, so the sizes are declared known here.
    segment_->MarkFileSizeInitialized();
    return segment_.get();
  }
  RecordingFile file_;
  std::unique_ptr<FileSegment> segment_;
};

TEST_F(FileSegmentStorageTest, DataTravelsInFileCoordinates) {
  FileSegment* segment = Make();
  const std::string data = Pattern(100000, 'f');
  segment->Write(Range(setup_.start + 1000, 100000), data.data(), true, false, nullptr, false,
                 AccessPattern::Sequential);
  segment->Sync();
  // Objects have 64 KiB here and the write starts at byte 1000, so object 0 takes 65536 - 1000 =
  // 64536 bytes. Object 1 must therefore begin with the byte at 64536 of the data.
  EXPECT_EQ(store_->ObjectData(Device(0), StripeFileId(0), 1).substr(0, 1000),
            data.substr(setup_.object_size - 1000, 1000));
  // Without this the read could be answered from the cache and would not show what was stored.
  segment->DropCache();
  std::string out(100000, '\0');
  ReadResultCollector collector(100000, out.data());
  EXPECT_EQ(segment->Read(Range(setup_.start + 1000, 100000), *collector.GetRootView(), false,
                          nullptr, AccessPattern::Random),
            100000);
  EXPECT_EQ(out, data);
  // The stripe's sizes reached the file with the segment's start added.
  std::lock_guard<std::mutex> lock(file_.mutex);
  ASSERT_FALSE(file_.records.empty());
  EXPECT_EQ(file_.records.back().first, setup_.start);
  EXPECT_EQ(file_.records.back().second, setup_.start + 101000);
}

TEST_F(FileSegmentStorageTest, StorageSizeBeyondTheSegmentIsDroppedNotFatal) {
  FileSegment* segment = Make();
  DoubleOf(0).Script({osd::StorageService::kWriteProcId, "", StorageFault::kSizeBeyondSegment,
                      Response(), 0});
  LoggedMessages logged;
  const std::string data(100, 's');
  segment->Write(Range(setup_.start, 100), data.data(), true, false, nullptr, false,
                 AccessPattern::Sequential);
  segment->Sync();
  {
    std::lock_guard<std::mutex> lock(file_.mutex);
    // A size equal to the segment's end is still valid. The loop also holds when no record came
    // through at all.
    for (const auto& [source, size] : file_.records) EXPECT_LE(size, setup_.start + setup_.length);
  }
  // The stripe refuses the report: no write of the file reached that size.
  bool refused = false;
  for (const std::string& line : logged.Get()) {
    refused |= line.find("Refusing the storage service's size report") != std::string::npos;
  }
  EXPECT_TRUE(refused);
  // Leaves no scripted answer behind for calls made while the fixture closes the segment.
  DoubleOf(0).ClearScripts();
}

}  // namespace
}  // namespace testing
}  // namespace norvane
