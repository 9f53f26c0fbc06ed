#include "client/cache/file_size_holder.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/io/file_size_sink.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "test/client/log/logged_messages.h"

namespace norvane {
namespace {

constexpr int64_t kHolderObject = 65536;

class RecordingSizeSink : public FileSizeSink {
 public:
  void MarkModified() override { ++modified; }
  void HandleNewFileSizeRecord(const pbrpc::UpdateFileSizeRequest_FileSizeRecord& r) override {
    records.push_back(r);
  }
  int modified = 0;
  std::vector<pbrpc::UpdateFileSizeRequest_FileSizeRecord> records;
};

pbrpc::OSDWriteResponse SizeReport(int64_t size, int64_t epoch,
                                   std::optional<int64_t> allocated = std::nullopt) {
  pbrpc::OSDWriteResponse report;
  report.set_size_in_bytes(size);
  report.set_truncate_epoch(epoch);
  if (allocated) report.set_allocated_size_in_bytes(*allocated);
  return report;
}

// Prepares a write to `object` and tells whether it took the end-of-file token: a write far
// beyond the end waits for it until the first write commits. `expect_token` only chooses how long
// to look: a probe that should pass gets seconds (a loaded machine may start it late), one that
// should wait is given 50 ms to pass wrongly.
bool TakesEofToken(FileSizeHolder* holder, int64_t object, int64_t* below_eof,
                   bool expect_token) {
  *below_eof = holder->PrepareWriteAndMaybeLockEofObject(object);
  auto other = std::async(std::launch::async,
                          [holder] { return holder->PrepareWriteAndMaybeLockEofObject(1000); });
  const auto look = expect_token ? std::chrono::milliseconds(50) : std::chrono::milliseconds(10000);
  const bool waited = other.wait_for(look) == std::future_status::timeout;
  // A negative length gives the token back without changing the size.
  holder->CommitWrite(object, 0, -1);
  other.get();
  holder->CommitWrite(1000, 0, -1);
  return waited;
}

TEST(FileSizeHolderTest, EndOfFileTokenAndBytesBelowTheEnd) {
  struct Case {
    int64_t size;
    int64_t object;
    bool token;
    int64_t below_eof;
  };
  const Case cases[] = {
      {0, 0, false, 0},
      {0, 1, true, 0},
      {2 * kHolderObject, 1, false, kHolderObject},
      {2 * kHolderObject, 2, true, 0},
      {kHolderObject + 100, 1, true, 100},
      {kHolderObject + 100, 0, false, kHolderObject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " object " << c.object);
    FileSizeHolder holder(kHolderObject, "/f", false, nullptr);
    holder.Replace(SizeReport(c.size, 0));
    int64_t below_eof = -1;
    EXPECT_EQ(TakesEofToken(&holder, c.object, &below_eof, c.token), c.token);
    EXPECT_EQ(below_eof, c.below_eof);
    EXPECT_EQ(holder.GetFileSize().logical_size_in_bytes(), c.size);
  }
}

TEST(FileSizeHolderTest, WritesBeyondTheEndRunOneAtATimeAndRaiseTheSize) {
  FileSizeHolder holder(kHolderObject, "/f", false, nullptr);
  holder.Update(pbrpc::OSDWriteResponse(), false, false);
  ASSERT_TRUE(holder.file_size_initialized());
  EXPECT_EQ(holder.PrepareWriteAndMaybeLockEofObject(1), 0);
  auto second = std::async(std::launch::async,
                           [&] { return holder.PrepareWriteAndMaybeLockEofObject(3); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  holder.CommitWrite(1, 0, 100);
  EXPECT_EQ(second.get(), 0);
  EXPECT_EQ(holder.GetFileSize().logical_size_in_bytes(), kHolderObject + 100);
  holder.CommitWrite(3, 10, 20);
  EXPECT_EQ(holder.GetFileSize().logical_size_in_bytes(), 3 * kHolderObject + 30);
  // A write inside the file never lowers the size.
  holder.PrepareWriteAndMaybeLockEofObject(0);
  holder.CommitWrite(0, 0, 10);
  EXPECT_EQ(holder.GetFileSize().logical_size_in_bytes(), 3 * kHolderObject + 30);
  holder.CommitTruncate(5, 7);
  EXPECT_EQ(holder.GetFileSize().logical_size_in_bytes(), 5);
  EXPECT_EQ(holder.GetFileSize().truncate_epoch(), 7);
}

TEST(FileSizeHolderTest, StorageReportsReplaceOnlyNewerRecords) {
  RecordingSizeSink sink;
  FileSizeHolder holder(kHolderObject, "/f", false, &sink);
  testing::LoggedMessages logged;
  struct Step {
    const char* name;
    pbrpc::OSDWriteResponse report;
    bool truncating;
    int64_t size;
    int64_t epoch;
  };
  // The first report is taken, an empty one too.
  pbrpc::OSDWriteResponse empty;
  holder.Update(empty, false, false);
  holder.NotifySink(empty);
  EXPECT_TRUE(holder.file_size_initialized());
  EXPECT_EQ(holder.GetFileSize().logical_size_in_bytes(), 0);
  // The metadata service gives a size and epoch above every report below.
  holder.AllowSize(9000, 4);
  const Step steps[] = {
      {"larger size", SizeReport(5000, 2), false, 5000, 2},
      {"smaller size, greater epoch", SizeReport(100, 3), true, 100, 3},
      {"smaller size, same epoch", SizeReport(50, 3), false, 100, 3},
      {"older epoch", SizeReport(9000, 1), false, 100, 3},
      {"same size and epoch with allocation", SizeReport(100, 3, 4096), false, 100, 3},
      {"negative size", SizeReport(-1, 9), false, 100, 3},
      {"negative epoch", SizeReport(200, -4), false, 100, 3},
      {"other epoch, not expected", SizeReport(10, 4), false, 10, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    holder.Update(step.report, step.truncating, false);
    holder.NotifySink(step.report);
    EXPECT_EQ(holder.GetFileSize().logical_size_in_bytes(), step.size);
    EXPECT_EQ(holder.GetFileSize().truncate_epoch(), step.epoch);
  }
  EXPECT_EQ(holder.GetFileSize().allocated_size_record_size(), 0);
  // The allocation came with size 100 and went with the newer record of size 10.
  // A report without allocation never replaces an equal one that has some.
  holder.Update(SizeReport(10, 4, 8192), false, false);
  holder.Update(SizeReport(10, 4), false, false);
  ASSERT_EQ(holder.GetFileSize().allocated_size_record_size(), 1);
  EXPECT_EQ(holder.GetFileSize().allocated_size_record(0).allocated_size_in_bytes(), 8192);

  // The sink hears every usable report, taken or not, and nothing of the broken ones.
  EXPECT_EQ(sink.records.size(), 7u);
  holder.ReportModification();
  EXPECT_EQ(sink.modified, 1);

  int ignored = 0;
  int truncated = 0;
  for (const std::string& line : logged.Get()) {
    if (line.find("Ignoring size report with a negative size or epoch for file /f") == 0) {
      ++ignored;
    }
    if (line.find("File /f was truncated concurrently! Old size ") == 0) ++truncated;
  }
  // Two broken reports, each seen by Update and NotifySink; one unexpected epoch change (the
  // smaller size came as the stripe's own truncate).
  EXPECT_EQ(ignored, 4);
  EXPECT_EQ(truncated, 1);
}

// After the size taken first, a storage report may tell no more than the stripe's own writes,
// its truncates and the sizes the metadata service gives: a larger size or a later epoch is cut
// to them (for the holder and the sink alike) and logged once; the answer to the stripe's own
// truncate and a size the file's open took are taken as they come.
TEST(FileSizeHolderTest, ReportsBeyondTheWritesAndTheMetadataServiceAreCutToThem) {
  RecordingSizeSink sink;
  FileSizeHolder holder(kHolderObject, "/f", false, &sink);
  testing::LoggedMessages logged;
  holder.Update(SizeReport(4, 1), false, false);  // at the open
  struct Step {
    const char* name;
    std::function<void()> before;  // what the client did first (may be empty)
    pbrpc::OSDWriteResponse report;
    bool truncating;
    int64_t size;  // of the holder and of what the sink hears
    int64_t epoch;
  };
  const std::vector<Step> steps = {
      {"a size no write reached", nullptr, SizeReport(int64_t{1} << 62, 1), false, 4, 1},
      {"a size one byte past the open's", nullptr, SizeReport(5, 1), false, 4, 1},
      {"an epoch no truncate gave", nullptr, SizeReport(4, int64_t{1} << 62), false, 4, 1},
      {"the end of a write", [&] { holder.CommitWrite(1, 0, 10); },
       SizeReport(kHolderObject + 10, 1), false, kHolderObject + 10, 1},
      {"the end of a direct write still out", [&] { holder.ExpectWriteEnd(3 * kHolderObject); },
       SizeReport(3 * kHolderObject, 1), false, 3 * kHolderObject, 1},
      {"the metadata service's size and epoch", [&] { holder.AllowSize(5 * kHolderObject, 2); },
       SizeReport(6 * kHolderObject, 3), false, 5 * kHolderObject, 2},
      {"past the size a truncate left", [&] { holder.CommitTruncate(100, 3); },
       SizeReport(101, 3), false, 100, 3},
      {"the answer to the stripe's own truncate", nullptr, SizeReport(200, 5), true, 200, 5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.before) step.before();
    holder.Update(step.report, step.truncating, false);
    holder.NotifySink(step.report);
    EXPECT_EQ(holder.GetFileSize().logical_size_in_bytes(), step.size);
    EXPECT_EQ(holder.GetFileSize().truncate_epoch(), step.epoch);
    ASSERT_FALSE(sink.records.empty());
    EXPECT_EQ(sink.records.back().logical_size_in_bytes(), step.size);
    EXPECT_EQ(sink.records.back().truncate_epoch(), step.epoch);
  }
  // A size the file's open took from the storage service is taken, and so are reports up to it.
  holder.Adopt(SizeReport(7 * kHolderObject, 6), false);
  holder.Update(SizeReport(7 * kHolderObject, 6), false, false);
  EXPECT_EQ(holder.GetFileSize().logical_size_in_bytes(), 7 * kHolderObject);
  int cuts = 0;
  for (const std::string& line : logged.Get()) {
    if (line.find("Refusing the storage service's size report for file /f") == 0) ++cuts;
  }
  EXPECT_EQ(cuts, 1);
}

}  // namespace
}  // namespace norvane
