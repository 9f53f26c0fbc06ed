/*
 * Checks how a collector adds up the byte counts of several asynchronous answers and runs its
 * completion once, when as many answers have come as were announced. Answers and the announced
 * count may arrive in either order and on different threads. Each completion writes into a
 * Completion record on the test's stack, which the test then compares. The last two tests pin
 * defaults, names and log levels of the storage settings and metrics.
 */
#include "client/io/async_io_response_collector.h"

#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/io/storage_io_settings.h"
#include "client/log/logging.h"
#include "metadata/MRCHIGHLEVEL.pb.h"

namespace norvane {
namespace {

using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;

// What the completion saw.
struct Completion {
  int calls = 0;
  int64_t total = 0;
  std::thread::id thread;
};

// A negative logical_size leaves the getter empty, which is how a collector without end-of-file
// knowledge is built. The completion record must outlive the collector's last call, since the
// lambda keeps a bare pointer to it.
AsyncIoResponseCollector* NewCollector(Completion* completion, int64_t logical_size = -1) {
  AsyncIoResponseCollector::SizeRecordGetter getter;
  if (logical_size >= 0) {
    getter = [logical_size] {
      FileSizeRecord record;
      record.set_logical_size_in_bytes(logical_size);
      return record;
    };
  }
  return new AsyncIoResponseCollector(
      [completion](int64_t total) {
        ++completion->calls;
        completion->total = total;
        completion->thread = std::this_thread::get_id();
      },
      getter);
}

TEST(AsyncIoResponseCollectorTest, CountAnnouncedAfterTheFirstAnswerCompletesOnceWithTheSum) {
  Completion completion;
  AsyncIoResponseCollector* collector = NewCollector(&completion);
  collector->OnResponse(4096);
  collector->AddExpectedResponses(3);
  // Two of three answers are in now, so nothing may complete yet. The third brings the sum to 4096
  // + 4096 + 100 = 8292.
  collector->OnResponse(4096);
  EXPECT_EQ(completion.calls, 0);
  std::thread last([collector] { collector->OnResponse(100); });
  // The id has to be read before join(), after which the thread object no longer has one.
  const std::thread::id last_id = last.get_id();
  last.join();
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(completion.total, 8292);
  EXPECT_EQ(completion.thread, last_id);
}

TEST(AsyncIoResponseCollectorTest, CountAnnouncedLastCompletesOnTheAnnouncingCall) {
  Completion completion;
  AsyncIoResponseCollector* collector = NewCollector(&completion);
  collector->OnResponse(10);
  // A negative answer is summed like the others: 10 - 5 = 5.
  collector->OnResponse(-5);
  EXPECT_EQ(completion.calls, 0);
  collector->AddExpectedResponses(2);
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(completion.total, 5);

  Completion none;
  NewCollector(&none)->AddExpectedResponses(0);
  EXPECT_EQ(none.calls, 1);
  EXPECT_EQ(none.total, 0);
}

TEST(AsyncIoResponseCollectorTest, ShortReadsCountUpToTheEndOfFile) {
  struct Case {
    int64_t logical_size;  // -1: no size getter
    int64_t bytes;
    int64_t counted;
  };
  // The read covers 8192 to 12288. With the file ending at 10000, a short answer counts as 10000 -
  // 8192 = 1808; at 20000 the whole 4096 count; at 5000 the range lies past the end and counts 0.
  const std::vector<Case> cases = {
      {10000, 100, 1808}, {20000, 100, 4096},
      {5000, 100, 0},     {5000, 4096, 4096},  // a full read stays
      {5000, -5, -5},                          // an error stays
      {-1, 100, 100},                          // without a getter the bytes stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.logical_size << " " << c.bytes);
    Completion completion;
    AsyncIoResponseCollector* collector = NewCollector(&completion, c.logical_size);
    collector->AddExpectedResponses(1);
    collector->OnReadResponse(Range(8192, 4096), c.bytes);
    EXPECT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.total, c.counted);
  }
}

TEST(AsyncIoResponseCollectorTest, ConcurrentAnswersCompleteExactlyOnce) {
  for (int round = 0; round < 20; ++round) {
    Completion completion;
    AsyncIoResponseCollector* collector = NewCollector(&completion);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([collector] { collector->OnResponse(1); });
    // The count races with the answers, so any of the nine threads may run the completion. The
    // joins make reading the record free of races.
    collector->AddExpectedResponses(8);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.total, 8);
  }
}

TEST(StorageIoSettingsTest, Defaults) {
  EXPECT_EQ(threadsStripes.Get(), 100);
  EXPECT_EQ(deleteConcurrencyLimit.Get(), 100);
  EXPECT_EQ(deleteBacklogLimit.Get(), 200);
  EXPECT_EQ(clientFileDeletesInFlight.name(), "/client/file/deletes_in_flight");
  EXPECT_EQ(clientFileDroppedInvalidCapabilty.name(), "/client/file/dropped_invalid_capabilty");
}

TEST(StorageIoSettingsTest, NotesShowAboveZeroAtTheirLevels) {
  clientFilePrefetchesInFlight.IncrementBy(1);
  // The notes are taken while the gauge is raised, and the asserts follow the decrement, so a
  // failure can't leave the shared gauge raised.
  const std::vector<MetricNote> prefetch_notes = clientFilePrefetchesInFlight.GetNotes();
  clientFilePrefetchesInFlight.DecrementBy(1);
  ASSERT_EQ(prefetch_notes.size(), 1u);
  EXPECT_EQ(prefetch_notes[0].first, kLogDebug);

  clientFileDeletesFailed.Increment();
  const std::vector<MetricNote> failed_notes = clientFileDeletesFailed.GetNotes();
  ASSERT_EQ(failed_notes.size(), 1u);
  EXPECT_EQ(failed_notes[0].first, kLogInfo);
}

}  // namespace
}  // namespace norvane
