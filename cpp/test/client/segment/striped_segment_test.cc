/*
 * Drives striped segments through writes, reads, truncates and prefetches, and checks what reaches
 * the individual stripes. A test builds a segment through the fixture, calls it with object
 * numbers counted over the segment, and then inspects the requests recorded per stripe, the stored
 * bytes, the callbacks, the metrics or the log. Most expectations rest on one mapping: units are
 * dealt round robin over the stripes, so with four stripes and object-sized units, segment object
 * 5 is object 1 of stripe 1. Work may finish on other threads, so tests sync, wait on a completion
 * or wait for the prefetch queue before they look at results. Metrics and the stripes pool are
 * shared by the whole process, so metrics are compared as differences and the pool is shut down
 * before its threads are counted.
 */
#include "client/segment/striped_segment.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/cache/object_cache_io.h"
#include "client/cache/prefetch_operation.h"
#include "client/cache/settings/cache_metrics.h"
#include "client/io/osd_client_factory.h"
#include "client/io/read_result.h"
#include "client/io/storage_io_settings.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/segment/base_file.h"
#include "client/segment/file_stripe.h"
#include "client/threads/request_deadline.h"
#include "metadata/GlobalTypes.pb.h"
#include "test/client/log/logged_messages.h"
#include "test/client/sync/thread_state.h"
#include "test/client/segment/segment_fixture.h"
#include "testing/doubles/service_double.h"

namespace norvane {
namespace testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Piece = std::tuple<int32_t, int64_t, int64_t>;  // stripe, range begin, range size

// Scripts on the storage nodes are keyed by this interface number together with a procedure id.
constexpr uint32_t kStorageInterface = 30004;

// An empty method leaves striping_method unset in the message instead of writing a default, so
// tests can tell an absent field from an explicit OBJECT_LEVEL. The two behave differently in
// Prefetch.
pbrpc::DistributionSchema Schema(int32_t stripes,
                                 std::optional<pbrpc::DistributionSchema::StripingMethod> method) {
  pbrpc::DistributionSchema schema;
  schema.set_data_stripe_count(stripes);
  schema.set_code_stripe_count(0);
  schema.set_coding_method(pbrpc::DistributionSchema::NONE);
  if (method.has_value()) schema.set_striping_method(*method);
  return schema;
}

// The pieces into which the segment cuts (begin, size) of segment object b.
std::vector<Piece> Pieces(const BaseSegment& segment, int64_t b, int64_t begin, int64_t size) {
  // Walks the range as a caller of the segment would: begin and size stay those of the whole
  // request, and only done moves on by the length of the piece just returned. The loop ends only
  // because each piece is non-empty; a piece of length zero would make it run for ever.
  std::vector<Piece> pieces;
  for (int64_t done = 0; done < size;) {
    int32_t stripe = -1;
    Range range;
    segment.CalculateOperationParameters(b, begin, size, done, &stripe, &range, 4);
    pieces.emplace_back(stripe, range.Begin(), range.size());
    done += range.size();
  }
  return pieces;
}

// Adds segments with a chosen object size, block size, striping method and stripe count to the
// fixture. Unless a test asks otherwise there are four stripes, which is what the stripe numbers
// in the expectations assume.
class StripedSegmentTest : public SegmentTest {
 protected:
  StripedSegment* MakeSegmentOf(int64_t object_size, int32_t block_size,
                                std::optional<pbrpc::DistributionSchema::StripingMethod> method,
                                int32_t stripes = 4) {
    // Adopt takes over the unique_ptr, so the pointer returned here is borrowed and tests must not
    // delete it. The segment starts at file offset 0, so offsets in the segment and in the file
    // agree.
    StripedSegment* segment = Adopt(std::make_unique<StripedSegment>(
        *factory_, kSegmentFileId, 0, setup_.length, object_size, block_size, 1,
        Schema(stripes, method), true, nullptr, [](int64_t, const char*, const Range&) {}));
    segment->MarkFileSizeInitialized();
    return segment;
  }

  // The read requests the stripe's device received, as (stripe object, offset, length).
  std::vector<Piece> ReadsOf(int32_t stripe) {
    std::vector<Piece> reads;
    for (const auto& request : Requests(stripe, osd::StorageService::kReadProcId)) {
      reads.emplace_back(static_cast<int32_t>(request.read_request().object_number()),
                         request.read_request().offset_in_object(),
                         request.read_request().bytes_to_read());
    }
    return reads;
  }
};

// Each expected piece is (stripe, offset in the stripe object, length). In the first case object 6
// goes to stripe 6 mod 4 = 2 with its offset unchanged. In the second, object 5 consists of units
// 10 and 11, which lie in row 2 on stripes 2 and 3; row 2 begins at stripe offset 8192, the start
// of stripe object 1, hence offset 0.
TEST_F(StripedSegmentTest, SplitsARangeOntoStripes) {
  // Object-sized chunks: the whole range on stripe b mod N.
  EXPECT_THAT(Pieces(*MakeSegmentOf(kMiB, 4096, pbrpc::DistributionSchema::OBJECT_LEVEL), 6, 100,
                     4096),
              ElementsAre(Piece{2, 100, 4096}));
  // Chunks smaller than an object, objects smaller than a row.
  EXPECT_THAT(Pieces(*MakeSegmentOf(8192, 4096, pbrpc::DistributionSchema::BLOCK_LEVEL), 5, 0,
                     8192),
              ElementsAre(Piece{2, 0, 4096}, Piece{3, 0, 4096}));
  // Objects of several rows.
  const StripedSegment* rows = MakeSegmentOf(65536, 4096, pbrpc::DistributionSchema::BLOCK_LEVEL);
  // Object 5 at 8192 is segment byte 335872, which is unit 82: stripe 82 mod 4 = 2, row 20. Row 20
  // begins at stripe offset 81920, that is 16384 into stripe object 1.
  EXPECT_THAT(Pieces(*rows, 5, 8192, 8192),
              ElementsAre(Piece{2, 16384, 4096}, Piece{3, 16384, 4096}));
  // The range crosses a unit boundary at 4096. The first 96 bytes end unit 80 on stripe 0, at
  // 16384 + 4000 = 20384, and the other 104 begin unit 81 on stripe 1.
  EXPECT_THAT(Pieces(*rows, 5, 4000, 200), ElementsAre(Piece{0, 20384, 96}, Piece{1, 16384, 104}));
  // Without striping_method the chunks are object sized.
  EXPECT_THAT(Pieces(*MakeSegmentOf(65536, 4096, std::nullopt), 5, 4000, 200),
              ElementsAre(Piece{1, 4000, 200}));
}

TEST_F(StripedSegmentTest, WritesAndReadsRoundTripThroughTheStripes) {
  // Block-level striping: 4 KiB units over 4 stripes, 64 KiB objects.
  StripedSegment* segment = MakeSegmentOf(setup_.object_size, 4096,
                                          pbrpc::DistributionSchema::BLOCK_LEVEL);
  // The pattern spans three objects, so the data also covers stripe offsets beyond the first
  // object's share.
  const std::string data = Pattern(3 * setup_.object_size, 'a');
  for (int64_t b = 0; b < 3; ++b) {
    segment->Write(b, 0, setup_.object_size, data.data() + b * setup_.object_size, true, false,
                   nullptr, false, AccessPattern::Sequential);
  }
  segment->Sync();
  // Unit 1 of object 0 lies on stripe 1 at the start of its stripe object 0; unit 0 of object 1
  // lies on stripe 0 after object 0's quarter.
  EXPECT_EQ(store_->ObjectData(Device(1), StripeFileId(1), 0).substr(0, 4096),
            data.substr(4096, 4096));
  EXPECT_EQ(store_->ObjectData(Device(0), StripeFileId(0), 0).substr(16384, 4096),
            data.substr(65536, 4096));

  // Without this the read below could be answered from the cache and would prove nothing about the
  // way back from the stripes.
  segment->DropCache();
  std::string out(3000, '\0');
  ReadResultCollector collector(3000, out.data());
  Completion done;
  // The 3000 bytes start 3000 into unit 16 and cross into unit 17: 1096 bytes come from stripe 0
  // and 1904 from stripe 1. The callback must report the sum of both pieces, and the pieces must
  // land in the buffer in segment order.
  segment->Read(1, 3000, 3000, collector.GetRootView(), false, done.Callback(),
                AccessPattern::Random);
  EXPECT_EQ(done.Wait(), 3000);
  EXPECT_EQ(out, data.substr(setup_.object_size + 3000, 3000));
}

// The threads of the process whose name begins with `prefix`.
int CountThreadsNamed(const std::string& prefix) {
  const std::vector<std::string> names = testing::ThreadNames();
  return static_cast<int>(std::count_if(names.begin(), names.end(), [&](const std::string& name) {
    // A reverse search that starts at position 0 can match only there, so this is a prefix test; a
    // name with the prefix further in is not counted.
    return name.rfind(prefix, 0) == 0;
  }));
}

// A segment of one stripe syncs and flushes on the caller's thread and starts no pool: the
// process-wide stripes pool (100 threads) starts when a segment of several stripes first hands it
// work. Before, the first COMMIT or CLOSE of any file started it on the NFS request's own thread,
// which on a loaded machine took the request past its bound.
TEST_F(StripedSegmentTest, OnlyASegmentOfSeveralStripesStartsTheStripesPool) {
  // The pool belongs to the process, so an earlier test may have started it. Without this shutdown
  // the zero counts below would depend on the order of the tests.
  ShutdownStripesExecutor();
  // Fatal on purpose: with pool threads still alive, the later counts could not show which segment
  // started them.
  ASSERT_EQ(CountThreadsNamed("N-tp-stripes"), 0);
  const std::string data = Pattern(setup_.object_size, 'o');
  StripedSegment* one =
      MakeSegmentOf(setup_.object_size, 4096, pbrpc::DistributionSchema::OBJECT_LEVEL, 1);
  one->Write(0, 0, setup_.object_size, data.data(), true, false, nullptr, false,
             AccessPattern::Sequential);
  one->Sync();
  one->Flush();
  EXPECT_EQ(store_->ObjectData(Device(0), StripeFileId(0), 0), data);
  // Counted after the write, the sync and the flush, so that none of the three may have started
  // the pool.
  EXPECT_EQ(CountThreadsNamed("N-tp-stripes"), 0);

  // With 4 KiB units the 64 KiB object puts data on all four stripes, so the sync has several
  // stripes to deal with.
  StripedSegment* four =
      MakeSegmentOf(setup_.object_size, 4096, pbrpc::DistributionSchema::BLOCK_LEVEL);
  four->Write(0, 0, setup_.object_size, data.data(), true, false, nullptr, false,
              AccessPattern::Sequential);
  four->Sync();
  EXPECT_GT(CountThreadsNamed("N-tp-stripes"), 0);
}

// Storage holds just 100 bytes while 4096 are asked for. The count returned is the smaller of the
// request and the distance to the recorded end of file: 1000 for a size of 1000, 4096 for 10000,
// and 0 for a size of 0, even though bytes are stored there.
TEST_F(StripedSegmentTest, ShortReadsCountUpToTheSegmentsEndOfFile) {
  StripedSegment* segment = MakeSegmentOf(setup_.object_size, 4096,
                                          pbrpc::DistributionSchema::OBJECT_LEVEL);
  const std::string data(100, 'z');
  segment->Write(0, 0, 100, data.data(), true, false, nullptr, false, AccessPattern::Sequential);
  for (auto [logical_size, counted] : {std::pair<int64_t, int64_t>{1000, 1000},
                                       {10000, 4096},
                                       {0, 0}}) {
    pbrpc::UpdateFileSizeRequest_FileSizeRecord record;
    record.set_logical_size_in_bytes(logical_size);
    // The epoch stays the same while the size goes from 10000 down to 0, so the case also needs
    // SetFileSizeRecord to replace the record and not keep the larger size.
    record.set_truncate_epoch(0);
    segment->SetFileSizeRecord(record);
    std::string out(4096, '\0');
    ReadResultCollector collector(4096, out.data());
    // With a null callback the read completes before it returns, and the return value is the
    // count.
    EXPECT_EQ(segment->Read(0, 0, 4096, collector.GetRootView(), false, nullptr,
                            AccessPattern::Random),
              counted)
        << logical_size;
  }
}

// A joiner of asynchronous pieces may complete after the segment has gone: the size record it
// reads short reads against outlives the segment.
TEST_F(StripedSegmentTest, TheSizeRecordOfLateCompletionsOutlivesTheSegment) {
  // Held here and not adopted by the fixture, because the test has to destroy the segment itself
  // while the getter lives on.
  auto segment = std::make_unique<StripedSegment>(
      *factory_, kSegmentFileId, setup_.start, setup_.length, setup_.object_size,
      setup_.block_size, setup_.replication_factor, schema_, true, nullptr,
      [](int64_t, const char*, const Range&) {});
  // Taken before the record is set. The getter must therefore look at the live record on each call
  // and not hold a copy from the time it was made.
  const std::function<pbrpc::UpdateFileSizeRequest_FileSizeRecord()> getter =
      segment->SizeRecordGetterForCompletions();
  pbrpc::UpdateFileSizeRequest_FileSizeRecord record;
  record.set_logical_size_in_bytes(1000);
  record.set_truncate_epoch(3);
  segment->SetFileSizeRecord(record);
  EXPECT_EQ(getter().logical_size_in_bytes(), 1000);
  segment->Close();
  segment.reset();
  // The segment is gone by now, so the getter may not reach the record through it; it needs its
  // own share of the record's ownership.
  EXPECT_EQ(getter().logical_size_in_bytes(), 1000);
  EXPECT_EQ(getter().truncate_epoch(), 3);
}

// Zero-length writes and reads differ, and callers depend on which is which. A write of nothing
// does not call its callback, so whoever waited for it would wait for ever; a read of nothing
// calls its callback exactly once, with 0, before returning.
TEST_F(StripedSegmentTest, EmptyRequestsCompleteAtOnceOrNotAtAll) {
  StripedSegment* segment = MakeSegment();
  Completion write_done;
  segment->Write(0, 0, 0, "", false, false, write_done.Callback(), false,
                 AccessPattern::Sequential);
  EXPECT_EQ(write_done.calls(), 0u);
  Completion read_done;
  EXPECT_EQ(segment->Read(0, 0, 0, nullptr, false, read_done.Callback(), AccessPattern::Random),
            0);
  EXPECT_EQ(read_done.calls(), 1u);
  EXPECT_EQ(read_done.Wait(), 0);
}

// Prefetch returns how many segment objects it covers, which need not equal the number of stripes
// read. Four segment objects share one row of stripe objects. With block-level striping, object 5
// covers the rest of row 4 to 7, three objects, yet touches all four stripes. With no method set,
// object 4 starts the row and covers four. With OBJECT_LEVEL only the object itself is loaded.
TEST_F(StripedSegmentTest, PrefetchCoversTheRestOfTheRowOrOneObject) {
  struct Case {
    std::optional<pbrpc::DistributionSchema::StripingMethod> method;
    int64_t object;
    int32_t covered;
    std::vector<int32_t> stripes_read;
  };
  const Case cases[] = {
      {pbrpc::DistributionSchema::BLOCK_LEVEL, 5, 3, {0, 1, 2, 3}},
      {std::nullopt, 4, 4, {0, 1, 2, 3}},
      {pbrpc::DistributionSchema::OBJECT_LEVEL, 5, 1, {1}},
  };
  for (const Case& c : cases) {
    // Drops the requests of the previous case, which would otherwise count as reads of this one.
    ForgetRequests();
    StripedSegment* segment = MakeSegmentOf(setup_.object_size, 4096, c.method);
    Completion done;
    // The counter goes up by stripe objects, not segment objects: the first case covers 3 objects
    // but adds 4. It is shared, so only the difference is compared.
    const int64_t before = clientFileObjectsPrefetched.Get();
    EXPECT_EQ(segment->Prefetch(c.object, done.Callback()), c.covered) << c.object;
    // Failures are reported as a negative number, so any count from zero up means the load
    // succeeded.
    EXPECT_GE(done.Wait(), 0);
    // Closing waits for the segment's prefetch tasks, so the counter is settled when it is
    // compared.
    segment->Close();
    EXPECT_EQ(clientFileObjectsPrefetched.Get() - before,
              static_cast<int64_t>(c.stripes_read.size()));
    for (int32_t stripe = 0; stripe < 4; ++stripe) {
      const bool expected = std::find(c.stripes_read.begin(), c.stripes_read.end(), stripe) !=
                            c.stripes_read.end();
      const auto reads = ReadsOf(stripe);
      EXPECT_EQ(!reads.empty(), expected) << "object " << c.object << " stripe " << stripe;
      for (const Piece& read : reads) EXPECT_EQ(std::get<0>(read), 1);  // stripe object 1
    }
  }
}

TEST_F(StripedSegmentTest, PrefetchesOfASegmentMadeDuringAPastRequestAreBoundByNoDeadline) {
  // The segment and its stripes are made while a request is served (the open or first access of
  // the file). The loads their prefetches send later are bound by no request, also once that
  // request's time is long past (the RPC layer would refuse them at once): through the segment's
  // tasks and through the stripes' queue alike. The device sees the deadline of the thread that
  // sends the load, which the in-process channel answers on.
  enum class Path { kSegmentTasks, kStripeQueue };
  for (const Path path : {Path::kSegmentTasks, Path::kStripeQueue}) {
    const char* name = path == Path::kSegmentTasks ? "segment tasks" : "stripe queue";
    StripedSegment* segment = nullptr;
    const int64_t past_ms = GetClock()->GetSteadyCoarseTimeMs() - 1000;
    // The past deadline has to differ from the value for no deadline, or the final check could not
    // tell a leaked deadline from none.
    ASSERT_GT(past_ms, kNoDeadline);
    {
      // In force only while the segment is built; it ends with the block, before a prefetch is
      // asked for. If a deadline shows up later, it was captured during construction.
      const ScopedRequestDeadline passed(past_ms);
      segment = MakeSegmentOf(setup_.object_size, 4096, pbrpc::DistributionSchema::OBJECT_LEVEL);
    }
    // The script below runs on the thread that sends the load, so the list it fills needs a lock.
    std::mutex mutex;
    std::vector<int64_t> deadlines;
    // Scripted on node 1 because segment object 5 lies on stripe 5 mod 4 = 1. The script captures
    // locals of this loop by reference and is therefore cleared before they go out of scope.
    NodeOf(1).ScriptRewrite(kStorageInterface, osd::StorageService::kReadProcId,
                            [&](const RecordedRequest&, Response*) {
                              std::lock_guard<std::mutex> lock(mutex);
                              deadlines.push_back(CurrentRequestDeadlineMs());
                            });
    if (path == Path::kSegmentTasks) {
      Completion done;
      EXPECT_EQ(segment->Prefetch(5, done.Callback()), 1) << name;
      EXPECT_GE(done.Wait(), 0) << name;
    } else {
      // The range is exactly object 5, so both paths load the same stripe object.
      auto operation = std::make_shared<PrefetchOperation>(
          Range(5 * setup_.object_size, setup_.object_size));
      segment->PrefetchRange(operation->CreateRange());
      for (const auto& stripe : segment->stripes()) {
        // PrefetchRange takes no callback here, so the end of the work is found by waiting on each
        // stripe's queue.
        stripe->GetObjectCacheIO()->WaitForPrefetchTasks();
      }
    }
    segment->Close();
    NodeOf(1).ClearScripts();
    std::lock_guard<std::mutex> lock(mutex);
    // Exactly one entry: the load was sent once, and its thread had no deadline.
    EXPECT_THAT(deadlines, ElementsAre(kNoDeadline)) << name;
  }
}

TEST_F(StripedSegmentTest, FailedPrefetchCompletesWithMinusFive) {
  StripedSegment* segment = MakeSegmentOf(setup_.object_size, 4096,
                                          pbrpc::DistributionSchema::OBJECT_LEVEL);
  NodeOf(1).Script(kStorageInterface, osd::StorageService::kReadProcId,
                   ErrnoResponse(pbrpc::POSIX_ERROR_EIO, "disk gone"), 0);
  // The gauge must return to this value after a failure too, which shows that the error path also
  // undoes the increment.
  const int64_t in_flight = clientFilePrefetchesInFlight.Get();
  LoggedMessages logged;
  Completion done;
  // The call still reports one object covered. The failure happens later and is visible only
  // through the completion.
  EXPECT_EQ(segment->Prefetch(5, done.Callback()), 1);
  EXPECT_EQ(done.Wait(), -5);
  segment->Close();
  EXPECT_EQ(clientFilePrefetchesInFlight.Get(), in_flight);
  bool warned = false;
  for (const std::string& line : logged.GetWithLevels()) {
    warned |= line.rfind("W Exception caught during prefetch: ", 0) == 0;
  }
  EXPECT_TRUE(warned);
  NodeOf(1).ClearScripts();
}

// Storage clients whose reads throw what the test arms them with, on the reading thread, as a
// client whose memory runs out (or any library call below it) would.
class ThrowingReadsClientFactory : public OsdClientFactory {
 public:
  // The created clients keep a raw pointer to the factory and read its thrower on each call, so
  // the factory must outlive the segments that use them.
  explicit ThrowingReadsClientFactory(rpc::RpcChannelFactory* channels)
      : OsdClientFactory(channels), channels_(channels) {}

  std::unique_ptr<osd::StorageService> CreateClient() override {
    return std::make_unique<Client>(channels_->CreateChannel({}).release(), this);
  }
  // Every read from now on calls `thrower` with its request before it is sent.
  using Thrower = std::function<void(const osd::StorageServiceRequest&)>;
  // Takes effect for clients that already exist, since they look the thrower up at each read.
  // Passing null disarms it.
  void ThrowOnReads(Thrower thrower) {
    std::lock_guard<std::mutex> lock(mutex_);
    thrower_ = std::move(thrower);
  }

 private:
  class Client : public osd::StorageService {
   public:
    Client(RpcChannel* channel, ThrowingReadsClientFactory* factory)
        : osd::StorageService(channel), factory_(factory) {}
    void read(RpcControl* control, const osd::StorageServiceRequest* request,
              osd::StorageServiceResponse* response, uint32_t expected_size) override {
      // Copied under the lock and called after the lock is released, so reads on several threads
      // do not wait for one another's thrower, and a thrower may itself call ThrowOnReads without
      // a deadlock.
      Thrower thrower;
      {
        std::lock_guard<std::mutex> lock(factory_->mutex_);
        thrower = factory_->thrower_;
      }
      // A throw here skips the base call, so the request is not sent and does not appear among the
      // requests a device recorded.
      if (thrower) thrower(*request);
      osd::StorageService::read(control, request, response, expected_size);
    }

   private:
    ThrowingReadsClientFactory* const factory_;
  };

  rpc::RpcChannelFactory* const channels_;
  std::mutex mutex_;
  Thrower thrower_;
};

// A prefetch that fails with an exception foreign to the client still ends with its completion
// (-5), so that whoever waits on it is woken, and the failure is logged like any other.
TEST_F(StripedSegmentTest, PrefetchFailingWithAForeignExceptionStillCompletes) {
  struct Case {
    const char* name;
    ThrowingReadsClientFactory::Thrower thrower;
    const char* logged;
  };
  const Case cases[] = {
      {"runtime_error",
       [](const osd::StorageServiceRequest&) {
         throw std::runtime_error("no route to the allocator");
       },
       "W Exception caught during prefetch: no route to the allocator"},
      {"bad_alloc", [](const osd::StorageServiceRequest&) { throw std::bad_alloc(); },
       "W Exception caught during prefetch: std::bad_alloc"},
  };
  // Clients and files are declared outside the loop so that they outlive the segment of each case.
  ThrowingReadsClientFactory clients(&channels_);
  BaseFileFactory files(&clients, &holder_, format_, config_.get(), key_manager_.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a unique_ptr rather than adopted, because the branch for a completion that never
    // comes has to give the segment up without closing it.
    auto segment = std::make_unique<StripedSegment>(
        files, kSegmentFileId, 0, setup_.length, setup_.object_size, 4096, 1,
        Schema(4, pbrpc::DistributionSchema::OBJECT_LEVEL), true, nullptr,
        [](int64_t, const char*, const Range&) {});
    segment->MarkFileSizeInitialized();
    clients.ThrowOnReads(c.thrower);
    const int64_t in_flight = clientFilePrefetchesInFlight.Get();
    LoggedMessages logged;
    // Shared with the callback, so that a completion arriving after the test has given up still
    // finds a valid promise.
    auto done = std::make_shared<std::promise<int64_t>>();
    std::future<int64_t> result = done->get_future();
    EXPECT_EQ(segment->Prefetch(5, [done](int64_t bytes) { done->set_value(bytes); }), 1);
    // The wait is bounded: a lost completion is the very failure tested for, and it should end in
    // a failed test and not in a hang.
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the prefetch never called its completion";
      // Its task never ended: closing the segment would wait for it for ever.
      static_cast<void>(segment.release());
      return;
    }
    EXPECT_EQ(result.get(), -5);
    // Disarmed before closing, so that closing cannot run into the armed exception.
    clients.ThrowOnReads(nullptr);
    segment->Close();
    EXPECT_EQ(clientFilePrefetchesInFlight.Get(), in_flight);
    EXPECT_THAT(logged.GetWithLevels(), Contains(StartsWith(c.logged)));
  }
}

// The stripe evicts by its own object number, and the segment must translate it back. Object 14 is
// object 14 / 4 = 3 on stripe 14 mod 4 = 2, so evicting object 3 there is reported as 3 * 4 + 2 =
// 14.
TEST_F(StripedSegmentTest, EvictedObjectsAreReportedBySegmentObjectNumber) {
  std::vector<int64_t> evicted;
  StripedSegment* segment = Adopt(std::make_unique<StripedSegment>(
      *factory_, kSegmentFileId, 0, setup_.length, setup_.object_size, 4096, 1,
      Schema(4, pbrpc::DistributionSchema::OBJECT_LEVEL), true,
      [&evicted](int64_t object) { evicted.push_back(object); },
      [](int64_t, const char*, const Range&) {}));
  segment->MarkFileSizeInitialized();
  const std::string data(10, 'e');
  // Written into the cache, not yet back: the object is cached until it is evicted.
  segment->Write(14, 0, 10, data.data(), false, false, nullptr, false, AccessPattern::Sequential);
  segment->stripes()[2]->GetObjectCacheIO()->EvictObject(3);
  EXPECT_THAT(evicted, ElementsAre(14));
}

TEST_F(StripedSegmentTest, StatusAndSmallOperations) {
  StripedSegment* segment = Adopt(std::make_unique<StripedSegment>(
      *factory_, kSegmentFileId, 0, kMiB, setup_.object_size, 4096, 1,
      Schema(4, std::nullopt), false, nullptr, [](int64_t, const char*, const Range&) {}));
  // The result is the one block that holds the first byte, whatever the size. A request of 200
  // bytes at 4000 reaches into the second block but still gives [0, 4096), and one of 8192 at the
  // end of the 1 MiB segment gives its last block.
  EXPECT_EQ(segment->GetBlockAlignedRange(5000, 100), Range(4096, 4096));
  EXPECT_EQ(segment->GetBlockAlignedRange(4000, 200), Range(0, 4096));
  EXPECT_EQ(segment->GetBlockAlignedRange(kMiB - 100, 8192), Range(kMiB - 4096, 4096));
  EXPECT_EQ(segment->GetHealth(), "N/A");
  EXPECT_FALSE(segment->IsErasureCoded());
  EXPECT_EQ(segment->GetNumStripes(), 4);
  // The return value is the state before the call: false for this segment, built as not writable,
  // then true.
  EXPECT_FALSE(segment->SetWritable());
  EXPECT_TRUE(segment->SetWritable());
  EXPECT_TRUE(segment->is_writeable());
  // Caught by hand because the text matters too: it must name the file.
  try {
    segment->CatchUp({});
    ADD_FAILURE() << "CatchUp was accepted";
  } catch (const NorvaneException& e) {
    EXPECT_STREQ(e.what(), "Calling CatchUp on a file that does not support it:vol:42");
  }
  // Without erasure coding the reset throws, while the update that follows is accepted.
  EXPECT_THROW(segment->ResetEcStateForReading(), NorvaneException);
  segment->UpdateEcState();

  // Describes the segment that the fixture's MakeSegment builds, not the 1 MiB one above, hence
  // the length of 1 GiB.
  const nlohmann::json expected = {{"redundancy", "Replicated"},
                                   {"segment_start_offset", 0},
                                   {"segment_length", 1073741824},
                                   {"status", "OK"},
                                   {"details", ""}};
  EXPECT_EQ(MakeSegment()->ToJson(), expected);
}

// The flag is kept per stripe and used up by that stripe's first synchronous write. Objects 0 and
// 4 both lie on stripe 0, so only the first of them carries it, while object 1 is the first on
// stripe 1 and carries it again.
TEST_F(StripedSegmentTest, FirstRequestAfterCreationIsFlaggedOnEachStripe) {
  StripedSegment* segment = MakeSegmentOf(setup_.object_size, 4096,
                                          pbrpc::DistributionSchema::OBJECT_LEVEL);
  // Has to come before the writes, since the flag goes out with the first request.
  segment->SetFileHasJustBeenCreated();
  const std::string data(10, 'n');
  for (int64_t b : {0, 4, 1}) {  // stripes 0, 0, 1
    segment->Write(b, 0, 10, data.data(), true, false, nullptr, false, AccessPattern::Sequential);
  }
  // An asynchronous write is never held back as the initial request.
  Completion done;
  segment->Write(2, 0, 10, data.data(), true, false, done.Callback(), false,
                 AccessPattern::Sequential);
  // Waits until the write is done, so that its request has been recorded when the flags are
  // collected.
  EXPECT_EQ(done.Wait(), 10);
  auto flags = [this](int32_t stripe) {
    std::vector<bool> flags;
    for (const auto& request : Requests(stripe, osd::StorageService::kWriteProcId)) {
      flags.push_back(request.initial_rpc_after_creation());
    }
    return flags;
  };
  EXPECT_THAT(flags(0), ElementsAre(true, false));
  EXPECT_THAT(flags(1), ElementsAre(true));
  EXPECT_THAT(flags(2), ElementsAre(false));
}

TEST_F(StripedSegmentTest, MinimumTruncateEpochOfTheStripes) {
  StripedSegment* segment = MakeSegment();
  // The smallest epoch is neither first nor last, so taking that of either end stripe would be
  // noticed.
  const int64_t epochs[4] = {5, 3, 4, 6};
  for (size_t i = 0; i < 4; ++i) {
    pbrpc::OSDWriteResponse report;
    report.set_size_in_bytes(0);
    report.set_truncate_epoch(epochs[i]);
    segment->stripes()[i]->GetObjectCacheIO()->ApplyStorageFileSize(report);
  }
  EXPECT_EQ(segment->GetMinimumTruncateEpochForSanityCheck(), 3);
}

TEST_F(StripedSegmentTest, AsynchronousWritesReachStorageOnSync) {
  StripedSegment* segment = MakeSegmentOf(setup_.object_size, 4096,
                                          pbrpc::DistributionSchema::BLOCK_LEVEL);
  const std::string data = Pattern(20000, 'w');
  Completion done;
  // Bytes 100 to 20099 touch five units, the fifth back on stripe 0. The pieces are joined into
  // one completion with the full 20000 bytes.
  segment->Write(0, 100, 20000, data.data(), false, false, done.Callback(), false,
                 AccessPattern::Sequential);
  EXPECT_EQ(done.Wait(), 20000);
  segment->Sync();
  // Segment bytes [4096, 8192) are unit 1: stripe 1, offset 0.
  EXPECT_EQ(store_->ObjectData(Device(1), StripeFileId(1), 0).substr(0, 4096),
            data.substr(4096 - 100, 4096));
}

// Stripes of 1 MiB units, object-level striping, as the truncate and prefetch-range cases ask.
class MiBSegmentTest : public SegmentTest {
 protected:
  // The setup is built by a static function because it is needed before the base class, and so the
  // object, exists.
  MiBSegmentTest() : SegmentTest(MakeSetup()) {}
  static SegmentSetup MakeSetup() {
    SegmentSetup setup;
    setup.object_size = kMiB;
    setup.striping = pbrpc::DistributionSchema::OBJECT_LEVEL;
    return setup;
  }
  // The truncates the stripe's device received, as (new size, epoch).
  std::vector<std::pair<int64_t, int64_t>> TruncatesOf(int32_t stripe) {
    std::vector<std::pair<int64_t, int64_t>> truncates;
    for (const auto& request : Requests(stripe, osd::StorageService::kTruncateProcId)) {
      truncates.emplace_back(request.truncate_request().new_file_size(),
                             request.truncate_request().truncate_epoch());
    }
    return truncates;
  }
  std::vector<int64_t> ReadObjectsOf(int32_t stripe) {
    std::vector<int64_t> objects;
    for (const auto& request : Requests(stripe, osd::StorageService::kReadProcId)) {
      objects.push_back(request.read_request().object_number());
    }
    return objects;
  }
};

TEST_F(MiBSegmentTest, TruncateGivesEveryStripeItsShare) {
  StripedSegment* segment = MakeSegment();
  // 9.5 MiB are nine full units and a half one. Stripe 0 holds units 0, 4 and 8, so 3 MiB; stripe
  // 1 holds 1, 5 and half of 9, so 2.5 MiB; stripes 2 and 3 hold two units each, so 2 MiB. The
  // epoch goes to all of them unchanged.
  segment->Truncate(9 * kMiB + kMiB / 2, 1);
  EXPECT_THAT(TruncatesOf(0), ElementsAre(std::pair<int64_t, int64_t>{3145728, 1}));
  EXPECT_THAT(TruncatesOf(1), ElementsAre(std::pair<int64_t, int64_t>{2621440, 1}));
  EXPECT_THAT(TruncatesOf(2), ElementsAre(std::pair<int64_t, int64_t>{2097152, 1}));
  EXPECT_THAT(TruncatesOf(3), ElementsAre(std::pair<int64_t, int64_t>{2097152, 1}));
}

TEST_F(MiBSegmentTest, AppliedSegmentSizeGivesEveryStripeItsShare) {
  StripedSegment* segment = MakeSegment();
  // Splits the size just as Truncate does, but here the result is looked up in each stripe's local
  // size record.
  segment->ApplyFileSizeToStripes(9 * kMiB + kMiB / 2, 4);
  const int64_t expected[4] = {3145728, 2621440, 2097152, 2097152};
  for (size_t i = 0; i < 4; ++i) {
    const auto size = segment->stripes()[i]->GetObjectCacheIO()->GetCurrentLocalFileSize();
    EXPECT_EQ(size.logical_size_in_bytes(), expected[i]) << i;
    EXPECT_EQ(size.truncate_epoch(), 4) << i;
  }
}

TEST_F(MiBSegmentTest, TruncateStartsWithTheStripeOfTheNewLastByte) {
  // The stripe that holds the new last byte goes first, on the calling thread: when it fails, no
  // other stripe is touched.
  struct Case {
    int64_t size;
    int32_t first;
  };
  int64_t epoch = 1;
  // The stripe follows from the last byte, not from the size. At 4 MiB the last byte lies in unit
  // 3, so stripe 3 goes first, although 4 mod 4 is 0. At 9.5 MiB it lies in unit 9 on stripe 1. An
  // empty file has no last byte and starts with stripe 0.
  for (const Case& c : {Case{9 * kMiB + kMiB / 2, 1}, Case{0, 0}, Case{4 * kMiB, 3}}) {
    StripedSegment* segment = MakeSegment();
    ForgetRequests();
    NodeOf(c.first).Script(kStorageInterface, osd::StorageService::kTruncateProcId,
                           ErrnoResponse(pbrpc::POSIX_ERROR_EIO, "disk gone"));
    EXPECT_THROW(segment->Truncate(c.size, ++epoch), PosixErrorException) << c.size;
    for (int32_t stripe = 0; stripe < 4; ++stripe) {
      // A count of one also shows that the failed truncate was not sent again.
      EXPECT_EQ(TruncatesOf(stripe).size(), stripe == c.first ? 1u : 0u)
          << "size " << c.size << " stripe " << stripe;
    }
  }
}

TEST_F(MiBSegmentTest, PrefetchRangeQueuesEachStripesShare) {
  struct Case {
    std::optional<pbrpc::DistributionSchema::StripingMethod> method;
    std::vector<int32_t> stripes;
  };
  for (const Case& c : {Case{pbrpc::DistributionSchema::OBJECT_LEVEL, {1, 2}},
                        Case{pbrpc::DistributionSchema::BLOCK_LEVEL, {0, 1, 2, 3}}}) {
    ForgetRequests();
    StripedSegment* segment = Adopt(std::make_unique<StripedSegment>(
        *factory_, kSegmentFileId, 0, setup_.length, kMiB, 4096, 1, Schema(4, c.method), true,
        nullptr, [](int64_t, const char*, const Range&) {}));
    segment->MarkFileSizeInitialized();
    // Covers segment bytes from 1 MiB up to 3 MiB. With object-sized units these are objects 1 and
    // 2, on stripes 1 and 2. With 4 KiB units each stripe gets 512 KiB, all of it inside its
    // stripe object 0, so one object is read on every stripe.
    auto operation = std::make_shared<PrefetchOperation>(Range(kMiB, 2 * kMiB));
    segment->PrefetchRange(operation->CreateRange());
    for (const auto& stripe : segment->stripes()) stripe->GetObjectCacheIO()->WaitForPrefetchTasks();
    for (int32_t stripe = 0; stripe < 4; ++stripe) {
      const bool expected =
          std::find(c.stripes.begin(), c.stripes.end(), stripe) != c.stripes.end();
      EXPECT_EQ(ReadObjectsOf(stripe), expected ? std::vector<int64_t>{0} : std::vector<int64_t>{})
          << "stripe " << stripe;
    }
    segment->Close();
  }
}

// A queued prefetch whose read throws an exception foreign to the client is logged like any
// failure, and the stripe's queue goes on with its next entry.
TEST_F(MiBSegmentTest, AQueuedPrefetchFailingWithAForeignExceptionLeavesTheQueueGoingOn) {
  ThrowingReadsClientFactory clients(&channels_);
  BaseFileFactory files(&clients, &holder_, format_, config_.get(), key_manager_.get());
  StripedSegment* segment = Adopt(
      std::make_unique<StripedSegment>(files, kSegmentFileId, 0, setup_.length, kMiB, 4096, 1,
                                       Schema(4, pbrpc::DistributionSchema::OBJECT_LEVEL), true,
                                       nullptr, [](int64_t, const char*, const Range&) {}));
  segment->MarkFileSizeInitialized();
  // Stripe object 0 of every stripe fails on the reading thread; stripe object 1 is read.
  clients.ThrowOnReads([](const osd::StorageServiceRequest& request) {
    // Called from several reading threads, which needs no lock because it looks only at its own
    // request.
    if (request.read_request().object_number() == 0) throw std::bad_alloc();
  });
  LoggedMessages logged;
  // Eight objects give each stripe two, its stripe objects 0 and 1, so each queue has an entry
  // left after the one that fails.
  auto operation = std::make_shared<PrefetchOperation>(Range(0, 8 * kMiB));
  segment->PrefetchRange(operation->CreateRange());
  for (const auto& stripe : segment->stripes()) stripe->GetObjectCacheIO()->WaitForPrefetchTasks();
  for (int32_t stripe = 0; stripe < 4; ++stripe) {
    // Object 0 is missing because its read threw before it was sent. Object 1 shows that the queue
    // went on.
    EXPECT_EQ(ReadObjectsOf(stripe), std::vector<int64_t>{1}) << "stripe " << stripe;
  }
  EXPECT_THAT(logged.GetWithLevels(),
              Contains(StartsWith("W Exception caught during prefetch: std::bad_alloc")));
  // The stripes' clients point at `clients`.
  segment->Close();
}

}  // namespace
}  // namespace testing
}  // namespace norvane
