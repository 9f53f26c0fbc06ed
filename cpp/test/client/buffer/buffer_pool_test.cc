/*
 * Checks how the pool sorts sizes into classes, reuses released buffers, gives idle ones back in
 * two passes and serves larger sizes unpooled. Many tests give the pool a CountingAllocator and
 * compare its live count with GetStatistics, whose rows 0 to 6 are the size classes and row 7 the
 * unpooled buffers. The maintenance tests put in a recording timer and a fake clock, then run the
 * timer by hand. Metrics and settings outlive a single pool, so tests compare metrics with an
 * earlier reading and put settings back. The rest covers the process-wide pool, fatal misuse, and
 * the lock-free stack.
 */
#include "client/buffer/buffer_pool.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/buffer/buffer.h"
#include "client/buffer/buffer_view.h"
#include "client/sync/lock_free_stack.h"
#include "client/buffer/malloc_buffer_pool_allocator.h"
#include "client/buffer/buffer_constants.h"
#include "client/buffer/buffer_metrics.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "testing/recording_timer_executor.h"
#include "client/threads/registered_timer.h"
#include "client/threads/timer_wheel_executor.h"

namespace norvane {
namespace {

// Counts what the pool gives back to the allocator, and how often it asks for the freed memory to
// go back to the system.
class CountingAllocator : public MallocBufferPoolAllocator {
 public:
  // Both counters are borrowed and must outlive the allocator, which updates them on each call. A
  // null returns means that ReturnFreedMemory is not counted.
  explicit CountingAllocator(std::atomic<int64_t>* live, std::atomic<int>* returns = nullptr)
      : live_(live), returns_(returns) {}
  Buffer* Allocate(BufferPool* pool, int64_t size) override {
    live_->fetch_add(1);
    return MallocBufferPoolAllocator::Allocate(pool, size);
  }
  void Free(Buffer* buffer) override {
    live_->fetch_sub(1);
    MallocBufferPoolAllocator::Free(buffer);
  }
  void ReturnFreedMemory() override {
    if (returns_ != nullptr) returns_->fetch_add(1);
    MallocBufferPoolAllocator::ReturnFreedMemory();
  }

 private:
  std::atomic<int64_t>* live_;
  std::atomic<int>* returns_;
};

class BufferPoolTest : public ::testing::Test {
 protected:
  // Declared before pool_ and so destroyed after it: the allocator inside the pool keeps a pointer
  // to this counter.
  std::atomic<int64_t> live_buffers_{0};
  BufferPool pool_{std::make_unique<CountingAllocator>(&live_buffers_)};
};

TEST_F(BufferPoolTest, SizeClasses) {
  struct Case {
    int64_t size;
    int cls;
  };
  // Each class limit appears together with the next larger size, so 512 still belongs to class 0
  // and 513 starts class 1. Sizes of zero or less map to class 0 here, although Allocate refuses a
  // negative size. 8519681 is the first size too large for a class.
  const Case cases[] = {
      {0, 0},
      {-1, 0},
      {1, 0},
      {512, 0},
      {513, 1},
      {4096, 1},
      {4097, 2},
      {10240, 2},
      {10241, 3},
      {32768, 3},
      {32769, 4},
      {524288, 4},
      {524289, 5},
      {8388608, 5},
      {8388609, 6},
      {8519680, 6},
      {8519681, BufferPool::kUseDirectAllocation},
      {INT64_MAX, BufferPool::kUseDirectAllocation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(pool_.GetQueueNumberOrDirect(c.size), c.cls);
  }
}

TEST_F(BufferPoolTest, PooledBuffersHaveTheirClassSize) {
  // The request is rounded up to its class, so 100 bytes take 512 physical ones, while
  // allocated_size keeps the number asked for.
  Buffer* const small = pool_.Allocate(100);
  EXPECT_EQ(small->physical_size(), 512);
  EXPECT_EQ(small->allocated_size(), 100);
  EXPECT_EQ(small->pool(), &pool_);
  // One byte above the largest class. Such a buffer is made to measure, without rounding.
  Buffer* const large = pool_.Allocate(8519681);
  EXPECT_EQ(large->physical_size(), 8519681);
  EXPECT_EQ(pool_.GetBuffersInUse(), 1);  // unpooled buffers do not count
  pool_.Free(small);
  pool_.Free(large);
  EXPECT_EQ(pool_.GetBuffersInUse(), 0);
  EXPECT_EQ(live_buffers_, 1);  // the unpooled one is gone, the pooled one is kept
}

TEST_F(BufferPoolTest, ReleasedBufferIsReusedWithoutCreation) {
  // The metric is shared by the pools of the process, so the test compares with a starting value
  // instead of zero. It rises when a request finds no free buffer in its class.
  const int64_t waits = rpcBufferPoolWaitForBuffer.Get();
  Buffer* const first = pool_.Allocate(4000);
  EXPECT_EQ(rpcBufferPoolWaitForBuffer.Get(), waits + 1);
  pool_.Free(first);

  // 3000 and 4000 both lie between 513 and 4096, so the buffer just released fits. It comes back
  // with its allocated size set to the new request.
  Buffer* const second = pool_.Allocate(3000);
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->allocated_size(), 3000);
  EXPECT_EQ(rpcBufferPoolWaitForBuffer.Get(), waits + 1);
  // Row 1 is the 4096 class. Two requests with one creation show that the second request was met
  // from the free buffers.
  const BufferPool::SizeClassStatistics row = pool_.GetStatistics()[1];
  EXPECT_EQ(row.requests, 2);
  EXPECT_EQ(row.creates, 1);
  EXPECT_EQ(row.free, 0);
  EXPECT_EQ(row.in_use, 1);
  pool_.Free(second);
}

TEST_F(BufferPoolTest, AllocatedBytesReturnToTheirPreviousValue) {
  // Zero and 100 use class 0, 4097 uses class 2, and 9000000 is unpooled. The metric counts
  // requested bytes, so 100 adds 100 and not the 512 of its class.
  for (int64_t size : {int64_t{0}, int64_t{100}, int64_t{4097}, int64_t{9000000}}) {
    SCOPED_TRACE(size);
    const int64_t before = rpcBufferPoolAllocatedBytes.Get();
    Buffer* const buffer = pool_.Allocate(size);
    EXPECT_EQ(rpcBufferPoolAllocatedBytes.Get(), before + size);
    pool_.Free(buffer);
    EXPECT_EQ(rpcBufferPoolAllocatedBytes.Get(), before);
  }
}

// An allocator whose memory registration is refused.
class RefusingAllocator : public MallocBufferPoolAllocator {
 public:
  // Throws for pooled and direct requests alike, so the pool never gets a buffer from it.
  Buffer* Allocate(BufferPool*, int64_t) override {
    throw std::runtime_error("memory registration refused");
  }
};

TEST(BufferPoolFailureTest, RefusedAllocationCountsNoBytes) {
  BufferPool pool(std::make_unique<RefusingAllocator>());
  // A pooled class with no free buffer, and a direct allocation.
  for (int64_t size : {int64_t{100}, int64_t{9000000}}) {
    SCOPED_TRACE(size);
    const int64_t before = rpcBufferPoolAllocatedBytes.Get();
    // The exception must reach the caller with the accounting undone. Otherwise the byte metric
    // and the in-use count would stay too high after each refused request, as no buffer exists
    // whose release could lower them.
    EXPECT_THROW(pool.Allocate(size), std::runtime_error);
    EXPECT_EQ(rpcBufferPoolAllocatedBytes.Get(), before);
    EXPECT_EQ(pool.GetBuffersInUse(), 0);
  }
}

TEST_F(BufferPoolTest, UnusedBufferIsGivenBackOnTheSecondPass) {
  // A buffer that has just been used carries a recently-used mark. It takes one pass to clear the
  // mark and a second, with no use in between, to give the buffer back.
  pool_.Free(pool_.Allocate(100));
  EXPECT_EQ(pool_.FreeUnusedBuffers(), 0);  // only clears the recently-used mark
  EXPECT_EQ(pool_.GetStatistics()[0].free, 1);
  EXPECT_EQ(pool_.FreeUnusedBuffers(), 1);
  const BufferPool::SizeClassStatistics row = pool_.GetStatistics()[0];
  EXPECT_EQ(row.free, 0);
  EXPECT_EQ(row.deletes, 1);
  EXPECT_EQ(row.in_use, 0);
  EXPECT_EQ(live_buffers_, 0);

  // The class still works afterwards.
  pool_.Free(pool_.Allocate(100));
  EXPECT_EQ(pool_.GetStatistics()[0].creates, 2);
}

TEST_F(BufferPoolTest, BufferUsedBetweenPassesIsKept) {
  Buffer* const buffer = pool_.Allocate(100);
  pool_.Free(buffer);
  EXPECT_EQ(pool_.FreeUnusedBuffers(), 0);
  // Finds the free buffer of the class and marks it as used again. The next pass can therefore
  // only clear the mark, and the buffer goes on the pass after that.
  pool_.Free(pool_.Allocate(100));  // handed out and returned again
  EXPECT_EQ(pool_.FreeUnusedBuffers(), 0);
  EXPECT_EQ(pool_.GetStatistics()[0].free, 1);
  EXPECT_EQ(pool_.FreeUnusedBuffers(), 1);
}

TEST_F(BufferPoolTest, BuffersInUseAreNeverGivenBack) {
  // Both are allocated before either is released, so they are two different buffers.
  Buffer* const held = pool_.Allocate(100);
  Buffer* const idle = pool_.Allocate(100);
  pool_.Free(idle);
  pool_.FreeUnusedBuffers();
  held->ClearRecentlyUsed();  // even without its mark, a buffer in use stays
  // Takes idle, whose mark the pass above cleared. Both buffers are now unmarked, so being in use
  // is all that keeps held.
  EXPECT_EQ(pool_.FreeUnusedBuffers(), 1);
  EXPECT_EQ(pool_.FreeUnusedBuffers(), 0);
  EXPECT_EQ(live_buffers_, 1);
  const BufferPool::SizeClassStatistics row = pool_.GetStatistics()[0];
  EXPECT_EQ(row.creates, 2);
  EXPECT_EQ(row.deletes, 1);
  EXPECT_EQ(row.in_use, 1);
  pool_.Free(held);
}

TEST_F(BufferPoolTest, GivesBackAsManyAsFoundUnusedPerClass) {
  std::vector<Buffer*> buffers;
  // The buffers are held together until the loop below, which forces five separate ones in the
  // 4096 class and two in the 10240 class.
  for (int i = 0; i < 5; ++i) buffers.push_back(pool_.Allocate(1000));
  for (int i = 0; i < 2; ++i) buffers.push_back(pool_.Allocate(10000));
  for (Buffer* buffer : buffers) pool_.Free(buffer);
  pool_.FreeUnusedBuffers();
  // Three of the 4096 buffers are used again; two stay idle.
  std::vector<Buffer*> again;
  for (int i = 0; i < 3; ++i) again.push_back(pool_.Allocate(1000));
  for (Buffer* buffer : again) pool_.Free(buffer);
  // Four is the sum over classes: two idle 4096 buffers and two idle 10240 buffers. The three used
  // again got their marks back, and 7 created less 4 given back leaves 3 live.
  EXPECT_EQ(pool_.FreeUnusedBuffers(), 4);
  const std::vector<BufferPool::SizeClassStatistics> rows = pool_.GetStatistics();
  EXPECT_EQ(rows[1].free, 3);
  EXPECT_EQ(rows[1].deletes, 2);
  EXPECT_EQ(rows[2].free, 0);
  EXPECT_EQ(rows[2].deletes, 2);
  EXPECT_EQ(live_buffers_, 3);
}

TEST_F(BufferPoolTest, StatisticsRows) {
  // Kept until the end so that the unpooled row has one buffer in use besides the one already
  // deleted.
  Buffer* const held = pool_.Allocate(9000000);
  pool_.Free(pool_.Allocate(9000000));
  // A size of zero is an ordinary pooled request and counts in the 512 row.
  pool_.Free(pool_.Allocate(0));
  const std::vector<BufferPool::SizeClassStatistics> rows = pool_.GetStatistics();
  ASSERT_EQ(rows.size(), 8u);
  const char* const labels[] = {"512",    "4096",    "10240",   "32768",
                                "524288", "8388608", "8519680", ">8519680"};
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].label, labels[i]);
  EXPECT_EQ(rows[0].requests, 1);
  EXPECT_EQ(rows[0].free, 1);
  const BufferPool::SizeClassStatistics& unpooled = rows[7];
  // Unpooled buffers are not kept for reuse, so there is no free count, and -1 marks that.
  EXPECT_EQ(unpooled.free, -1);
  EXPECT_EQ(unpooled.requests, 2);
  EXPECT_EQ(unpooled.creates, 2);
  EXPECT_EQ(unpooled.deletes, 1);
  EXPECT_EQ(unpooled.in_use, 1);
  pool_.Free(held);
}

TEST_F(BufferPoolTest, ShutdownGivesEveryFreeBufferBack) {
  // Three buffers are created in three classes. Shutdown gives back the two free ones without
  // waiting for a second pass, and this one stays live with its user.
  Buffer* const held = pool_.Allocate(100);
  pool_.Free(pool_.Allocate(5000));
  pool_.Free(pool_.Allocate(5000000));
  pool_.Shutdown();
  EXPECT_EQ(live_buffers_, 1);
  EXPECT_EQ(pool_.GetStatistics()[2].free, 0);
  EXPECT_EQ(pool_.FreeUnusedBuffers(), 0);
  // A buffer still out at shutdown may be released afterwards.
  pool_.Free(held);
}

using ::norvane::testing::RecordingTimerExecutor;
using ::norvane::testing::RunTimerNow;

// Milliseconds from now until the timer is due.
int64_t DueInMs(const RegisteredTimer& timer) {
  return timer.GetDueTimeMs() - GetClock()->GetSteadyCoarseTimeMs();
}

// Runs on the fake clock, so that due times are exact whatever the load of the machine.
class BufferPoolMaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests in this fixture create their pool in the body, after this call, so the first timer is
    // already set by the fake clock. The clock is process-wide, which is why TearDown brings the
    // real one back.
    UseFakeClock();
    SetFakeTimeMs(1000000);
  }
  void TearDown() override { UseRealClock(); }
};

TEST_F(BufferPoolMaintenanceTest, RunsOnTheProcessTimerEveryConfiguredPeriod) {
  // The pool schedules its maintenance while it is constructed, so the recording executor must be
  // installed first. Declared earlier, it also outlives the pool.
  RecordingTimerExecutor timers;
  ScopedDefaultTimer scoped_timers(&timers);
  std::atomic<int64_t> live{0};
  BufferPool pool(std::make_unique<CountingAllocator>(&live));
  ASSERT_EQ(timers.scheduled().size(), 1u);
  RegisteredTimer* const timer = timers.scheduled()[0].timer.get();
  EXPECT_STREQ(timer->name(), "BufferPoolMaintenance");
  EXPECT_EQ(timers.scheduled()[0].delay_ms, 60000);

  pool.Free(pool.Allocate(100));
  bufferPoolGcPeriodMillis.Set(1234);  // read anew at every run
  // The first run clears the mark of the released buffer and leaves it live; the second run gives
  // it back. Each run also schedules the next one, with the period read at that moment.
  RunTimerNow(timer);
  EXPECT_EQ(DueInMs(*timer), 1234);
  EXPECT_EQ(live, 1);
  RunTimerNow(timer);
  EXPECT_EQ(live, 0);
  EXPECT_EQ(pool.GetStatistics()[0].deletes, 1);

  // A period that is no usable timer delay falls back to the default.
  for (int period : {0, -5, 86400000}) {
    bufferPoolGcPeriodMillis.Set(period);
    RunTimerNow(timer);
    EXPECT_EQ(DueInMs(*timer), 60000) << period;
  }
  // The setting outlives this pool, so it is put back for later tests.
  bufferPoolGcPeriodMillis.Set(bufferPoolGcPeriodMillis.GetDefault());

  // A pool that is gone runs no more maintenance.
  pool.Shutdown();
  EXPECT_TRUE(timer->IsUnscheduled());
}

// After a pass that gave back the buffers of a burst, the memory goes back to the system; the
// few buffers a steady load lets go stay with the allocator.
TEST_F(BufferPoolMaintenanceTest, APassThatGivesBackMuchReturnsTheMemoryToTheSystem) {
  RecordingTimerExecutor timers;
  ScopedDefaultTimer scoped_timers(&timers);
  std::atomic<int64_t> live{0};
  std::atomic<int> returns{0};
  BufferPool pool(std::make_unique<CountingAllocator>(&live, &returns));
  ASSERT_EQ(timers.scheduled().size(), 1u);
  RegisteredTimer* const timer = timers.scheduled()[0].timer.get();
  constexpr int64_t kLarge = 524288;
  // Holds all buffers before releasing the first one, so count separate buffers exist. Releasing
  // each at once would reuse a single buffer and never give back enough bytes to matter.
  const auto burst = [&](int64_t count) {
    std::vector<Buffer*> buffers;
    for (int64_t i = 0; i < count; ++i) buffers.push_back(pool.Allocate(kLarge));
    for (Buffer* buffer : buffers) pool.Free(buffer);
  };

  // One buffer fewer than the threshold holds. The first run clears marks and the second gives all
  // of them back, yet the allocator is not asked to return memory.
  burst(BufferPool::kReturnToSystemBytes / kLarge - 1);
  RunTimerNow(timer);
  RunTimerNow(timer);
  EXPECT_EQ(live, 0);
  EXPECT_EQ(returns, 0) << "less than the threshold was given back";

  // The pool is empty again by now, so this burst creates its buffers anew, one more than before.
  // That one buffer makes the difference between keeping the memory and returning it.
  burst(BufferPool::kReturnToSystemBytes / kLarge);
  RunTimerNow(timer);
  EXPECT_EQ(returns, 0) << "the first pass only clears the marks";
  RunTimerNow(timer);
  EXPECT_EQ(live, 0);
  EXPECT_EQ(returns, 1);
  // The amount is judged pass by pass and not added up, so an idle pass after a large one asks for
  // nothing.
  RunTimerNow(timer);
  EXPECT_EQ(returns, 1) << "a pass that gave back nothing";
  pool.Shutdown();
}

TEST_F(BufferPoolMaintenanceTest, DisabledPoolSchedulesNothing) {
  RecordingTimerExecutor timers;
  ScopedDefaultTimer scoped_timers(&timers);
  // The switch counts only while the pool is constructed, so it is turned off again right after
  // and later tests get normal pools.
  disableBufferPool.Set(true);
  BufferPool pool(std::make_unique<MallocBufferPoolAllocator>());
  disableBufferPool.Set(false);
  EXPECT_TRUE(timers.scheduled().empty());
}

TEST(DisabledBufferPoolTest, EveryAllocationIsUnpooledAndExact) {
  disableBufferPool.Set(true);
  std::atomic<int64_t> live{0};
  {
    BufferPool pool(std::make_unique<CountingAllocator>(&live));
    disableBufferPool.Set(false);  // read once, when the pool was made
    EXPECT_TRUE(pool.disabled());
    const int64_t unpooled = rpcBufferPoolUnpooledAllocation.Get();
    // 512 matches a class exactly and still goes direct, because a disabled pool uses no classes
    // at all.
    for (int64_t size : {int64_t{0}, int64_t{100}, int64_t{512}, int64_t{9000000}}) {
      EXPECT_EQ(pool.GetQueueNumberOrDirect(size), BufferPool::kUseDirectAllocation);
      Buffer* const buffer = pool.Allocate(size);
      EXPECT_EQ(buffer->physical_size(), size);
      // Zero even while the buffer is held, because this count covers pooled buffers only. Free
      // then hands the memory straight back to the allocator.
      EXPECT_EQ(pool.GetBuffersInUse(), 0);
      pool.Free(buffer);
      EXPECT_EQ(live, 0);
    }
    // One for each of the four sizes, which are also the four requests and deletes in row 7.
    EXPECT_EQ(rpcBufferPoolUnpooledAllocation.Get(), unpooled + 4);
    EXPECT_EQ(pool.FreeUnusedBuffers(), 0);
    const std::vector<BufferPool::SizeClassStatistics> rows = pool.GetStatistics();
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[0].requests, 0);
    EXPECT_EQ(rows[7].requests, 4);
    EXPECT_EQ(rows[7].deletes, 4);
  }
  EXPECT_EQ(live, 0);
}

TEST(ScopedGlobalBufferPoolTest, InstallsAndRemovesTheProcessWidePool) {
  EXPECT_FALSE(ScopedGlobalBufferPool::IsActive());
  {
    ScopedGlobalBufferPool scoped(ScopedGlobalBufferPool::kMallocAllocator);
    EXPECT_TRUE(ScopedGlobalBufferPool::IsActive());
    EXPECT_EQ(GetBufferPool(), scoped.pool());
    EXPECT_EQ(BufferPool::Global(), scoped.pool());
    EXPECT_TRUE(GetBufferPool()->allocator()->CanUseForeignMemory());

    BufferView view = BufferView::Allocate(BufferPool::Global(), 10000);
    // Stack 2 holds the free buffers of the 10240 class, which serves 10000 bytes. The view has
    // the only buffer, so the stack stays empty until Reset puts it back.
    EXPECT_EQ(BufferPool::GetCurrentStackSize(2), 0);
    view.Reset();
    EXPECT_EQ(BufferPool::GetCurrentStackSize(2), 1);
  }
  EXPECT_FALSE(ScopedGlobalBufferPool::IsActive());
}

TEST(ScopedGlobalBufferPoolTest, RegisteredKindWithoutRdmaServesAlignedPlainMemory) {
  {
    ScopedGlobalBufferPool scoped(ScopedGlobalBufferPool::kRegisteredAllocator);
    ASSERT_TRUE(ScopedGlobalBufferPool::IsActive());
    // Views copy caller memory into pool buffers, as registered memory requires.
    EXPECT_FALSE(GetBufferPool()->allocator()->CanUseForeignMemory());
    // Covers two pooled classes and an unpooled size, since both paths have to keep the 64-byte
    // alignment.
    for (int64_t size : {int64_t{1}, int64_t{4097}, int64_t{9000000}}) {
      BufferView view = BufferView::Allocate(GetBufferPool(), size);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(view.data()) % 64, 0u) << size;
      view.data()[size - 1] = 'z';  // the whole size is usable
    }
  }
  EXPECT_FALSE(ScopedGlobalBufferPool::IsActive());
}

TEST(ScopedGlobalBufferPoolDeathTest, OnePoolAtATime) {
  // This style runs the test binary again for each death check instead of continuing in a forked
  // child, which matters where other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetBufferPool(),
               "Assertion has failed IsActive\\(\\): BufferPool was not initialized");
  // The statement runs in a child process, so the first pool never becomes active in this one and
  // the next check starts without a pool.
  EXPECT_DEATH(
      {
        ScopedGlobalBufferPool first(ScopedGlobalBufferPool::kMallocAllocator);
        ScopedGlobalBufferPool second(ScopedGlobalBufferPool::kMallocAllocator);
      },
      "Assertion has failed !IsActive\\(\\): Buffer Pool already initialized");
  // Valid stack ids end at kNumberOfStacks - 1, so this is the first one out of range.
  EXPECT_DEATH(
      {
        ScopedGlobalBufferPool scoped(ScopedGlobalBufferPool::kMallocAllocator);
        BufferPool::GetCurrentStackSize(BufferPool::kNumberOfStacks);
      },
      "Assertion has failed id < kNumberOfStacks");
}

TEST(BufferPoolDeathTest, ForeignBuffersAndUnpooledEntriesAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BufferPool pool(std::make_unique<MallocBufferPoolAllocator>());
  BufferPool other(std::make_unique<MallocBufferPoolAllocator>());
  // A buffer remembers the pool that made it. Taking it into another pool would upset the free
  // lists and counters of both.
  EXPECT_DEATH(pool.Free(other.Allocate(10)), "Assertion has failed buffer->pool_ == this");
  // GetQueueNumberOrDirect would place -1 in class 0, so Allocate has to check the sign itself.
  EXPECT_DEATH(pool.Allocate(-1), "Assertion has failed size >= 0");
}

// Counters stay consistent while eight threads allocate and release buffers of every class (and
// unpooled ones), pass views to each other, and maintenance runs at the same time.
TEST(BufferPoolConcurrencyTest, CountersStayConsistentUnderLoad) {
  constexpr int kThreads = 8;
  constexpr int kIterations = 2000;
  // Mostly sizes of the smaller classes; now and then one of the largest class or an unpooled one.
  const int64_t kSizes[] = {1, 512, 600, 4096, 9000, 20000, 100000, 600000};
  // 8400000 falls into class 6, and 8600000 is above the largest class. About one draw in 256
  // takes one of these, which limits the memory in use.
  const int64_t kLargeSizes[] = {8400000, 8600000};
  std::atomic<int64_t> live{0};
  BufferPool pool(std::make_unique<CountingAllocator>(&live));
  const int64_t allocated_bytes = rpcBufferPoolAllocatedBytes.Get();

  std::atomic<bool> stop{false};
  std::atomic<int64_t> given_back{0};
  std::thread maintenance([&] {
    while (!stop.load()) given_back += pool.FreeUnusedBuffers();
  });

  // Each thread hands a view to its neighbour through a slot; the neighbour drops it.
  std::vector<BufferView> slots(kThreads);
  std::vector<std::unique_ptr<Mutex>> slot_mutexes;
  for (int i = 0; i < kThreads; ++i) slot_mutexes.push_back(std::make_unique<Mutex>());
  std::atomic<int64_t> pooled_requests{0};
  std::atomic<int64_t> unpooled_requests{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread number, so each thread draws the same sequence on every run, though
      // the interleaving still varies.
      std::mt19937 random(t);
      std::vector<BufferView> held;
      for (int i = 0; i < kIterations; ++i) {
        const int64_t size = random() % 256 == 0 ? kLargeSizes[random() % std::size(kLargeSizes)]
                                                 : kSizes[random() % std::size(kSizes)];
        (size > BufferPool::kLargestPooledSize ? unpooled_requests : pooled_requests)++;
        BufferView view = BufferView::Allocate(&pool, size);
        // Writes at most 64 bytes, and fewer for a smaller view, because a range beyond the view
        // is fatal.
        view.FillRange(Range(0, std::min<int64_t>(size, 64)), static_cast<uint8_t>(t));
        if (random() % 4 == 0) {
          MutexLock lock(slot_mutexes[(t + 1) % kThreads].get());
          // Adds a reference for the neighbour and drops the view the slot held before. The last
          // release of a buffer can thus happen on a thread that did not allocate it.
          slots[(t + 1) % kThreads] = view;
        }
        held.push_back(std::move(view));
        // Keeps at most four views and drops a random one, so buffers are not released in the
        // order they were allocated. The rest go when the thread function ends.
        if (held.size() > 4) held.erase(held.begin() + random() % held.size());
        if (random() % 8 == 0) {
          MutexLock lock(slot_mutexes[t].get());
          slots[t].Reset();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Maintenance runs until the workers are done, and it is joined before given_back is read, so
  // the total is final.
  stop = true;
  maintenance.join();
  // Views left in the slots would still count as in use, so they go before the checks.
  slots.clear();

  EXPECT_EQ(pool.GetBuffersInUse(), 0);
  EXPECT_EQ(rpcBufferPoolAllocatedBytes.Get(), allocated_bytes);
  std::vector<BufferPool::SizeClassStatistics> rows = pool.GetStatistics();
  int64_t requests = 0;
  int64_t creates = 0;
  int64_t deletes = 0;
  int64_t free = 0;
  for (int cls = 0; cls < BufferPool::kNumberOfStacks; ++cls) {
    SCOPED_TRACE(rows[cls].label);
    EXPECT_EQ(rows[cls].in_use, 0);
    EXPECT_GE(rows[cls].free, 0);
    requests += rows[cls].requests;
    creates += rows[cls].creates;
    deletes += rows[cls].deletes;
    free += rows[cls].free;
  }
  EXPECT_EQ(requests, pooled_requests);
  // Maintenance is the one source of deletes in the pooled classes, so its return values must add
  // up to their delete counters.
  EXPECT_EQ(deletes, given_back) << "given back concurrently: " << given_back;
  // The unpooled buffers are all gone by now, so the live ones are pooled buffers that were
  // created and not deleted.
  EXPECT_EQ(live, creates - deletes);
  EXPECT_EQ(rows[7].requests, unpooled_requests);
  EXPECT_EQ(rows[7].deletes, unpooled_requests);

  // Two quiet passes give back every free buffer, which shows that the list of all buffers held
  // each of them.
  const int64_t first_pass = pool.FreeUnusedBuffers();
  EXPECT_EQ(first_pass + pool.FreeUnusedBuffers(), free);
  EXPECT_EQ(live, 0);
  rows = pool.GetStatistics();
  for (int cls = 0; cls < BufferPool::kNumberOfStacks; ++cls) {
    EXPECT_EQ(rows[cls].creates, rows[cls].deletes);
  }
}

TEST(LockFreeStackTest, LastInFirstOutAndGrowsBeyondItsReserve) {
  // Room for two is set aside and five are pushed, so the stack has to grow without losing the
  // order.
  LockFreeStack<int> stack(2);
  EXPECT_TRUE(stack.empty());
  int value;
  EXPECT_FALSE(stack.Pop(&value));
  for (int i = 0; i < 5; ++i) stack.Push(i);
  EXPECT_FALSE(stack.empty());
  for (int i = 4; i >= 0; --i) {
    ASSERT_TRUE(stack.Pop(&value));
    EXPECT_EQ(value, i);
  }
  EXPECT_FALSE(stack.Pop(&value));
}

TEST(LockFreeStackTest, ConcurrentPushesAndPopsLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  LockFreeStack<int64_t> stack(16);
  std::vector<std::vector<int64_t>> popped(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Gives each thread its own range of values, for example 60000 to 79999 for thread 3, so a
        // value seen twice proves a double pop.
        stack.Push(int64_t{t} * kPerThread + i);
        int64_t value;
        // Pops after every second push and may get a value from another thread. Each thread
        // appends only to its own vector, so popped needs no lock.
        if (i % 2 == 0 && stack.Pop(&value)) popped[t].push_back(value);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Gathers what the threads popped and then what is left on the stack. A failed insert means a
  // duplicate, and a final size below 160000 means a lost value.
  std::set<int64_t> seen;
  for (const auto& values : popped) {
    for (int64_t value : values) EXPECT_TRUE(seen.insert(value).second) << value;
  }
  int64_t value;
  while (stack.Pop(&value)) EXPECT_TRUE(seen.insert(value).second) << value;
  EXPECT_EQ(seen.size(), size_t{kThreads} * kPerThread);
}

}  // namespace
}  // namespace norvane
