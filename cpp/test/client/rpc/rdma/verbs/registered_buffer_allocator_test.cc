/*
 * Covers how pool buffers are registered for RDMA, once with a protection domain of fake devices
 * and once with a null one. Tests allocate views through a BufferPool that owns the allocator,
 * then compare the registrations recorded by the fake, the metric registeredBufferAllocations and
 * the keys read back through static lookups. The metric is process-wide, so a test measures it
 * against a value taken beforehand. The null case gives its warning once per process and therefore
 * runs in a child.
 */
#include "client/rpc/rdma/verbs/registered_buffer_allocator.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/base/exceptions.h"
#include "client/buffer/buffer_pool.h"
#include "client/buffer/buffer_view.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/metrics/metric.h"
#include "client/rpc/rdma/verbs/ib_verbs.h"
#include "client/rpc/rdma/verbs/rdma_constants.h"
#include "test/client/log/logged_messages.h"
#include "testing/verbs/fake_verbs_devices.h"
#include "testing/verbs/mock_ibverbs.h"

namespace norvane {
namespace {

using testing::LoggedMessages;

TEST(RegisteredBufferAllocatorTest, ReservationIsTheSmallestCacheLineMultipleAboveTheRecord) {
  // Arguments are record size and line width. The result is strictly larger than the record: 64
  // bytes with 64-byte lines gives 128, not 64, and with 32-byte lines gives 96, so an exact
  // multiple still gains a whole line.
  EXPECT_EQ(RegisteredBufferAllocator::ComputeStructureReservation(64, 64), 128);
  EXPECT_EQ(RegisteredBufferAllocator::ComputeStructureReservation(64, 128), 128);
  EXPECT_EQ(RegisteredBufferAllocator::ComputeStructureReservation(64, 32), 96);
  EXPECT_EQ(RegisteredBufferAllocator::ComputeStructureReservation(65, 64), 128);
  const int64_t line = RegisteredBufferAllocator::GetCacheLineWidth();
  EXPECT_GT(line, 0);
  EXPECT_EQ(RegisteredBufferAllocator::GetStructureReservation(),
            RegisteredBufferAllocator::ComputeStructureReservation(sizeof(RegisteredBuffer), line));
}

// A pool whose allocator registers with a PD of described devices.
class RegisteredPoolTest : public ::testing::Test {
 protected:
  RegisteredPoolTest() : fake_({}) {
    // The table must be installed first, because ibv_alloc_pd below is called through
    // IbVerbs::Get().
    IbVerbs::Set(fake_.CreateTable());
    mock_context_ = testing::CreateMockContext();
    pd_ = IbVerbs::Get()->ibv_alloc_pd(mock_context_.get());
  }
  // The body runs before the members are destroyed, so the PD is released while the fake and the
  // mock context still exist. Pools are locals of the tests and are gone by then.
  ~RegisteredPoolTest() override { IbVerbs::Get()->ibv_dealloc_pd(pd_); }

  testing::FakeVerbsDevices fake_;
  testing::MockContext mock_context_;
  ibv_pd* pd_ = nullptr;
};

TEST_F(RegisteredPoolTest, APoolBufferIsRegisteredOnceOverItsAlignedData) {
  const int64_t before = registeredBufferAllocations.Get();
  {
    BufferPool pool(std::make_unique<RegisteredBufferAllocator>(pd_));
    for (int round = 0; round < 2; ++round) {
      // The view dies at the end of the round and gives its buffer back, so the second round has
      // to be served from the pool without a new registration.
      BufferView view = BufferView::Allocate(&pool, 512);
      ASSERT_EQ(fake_.registrations().size(), 1u);  // reuse registers nothing
      const testing::FakeVerbsDevices::Registration r = fake_.registrations()[0];
      EXPECT_EQ(r.pd, pd_);
      EXPECT_EQ(r.length, 512u);
      EXPECT_EQ(r.access, 5);
      EXPECT_EQ(r.addr, view.buffer()->get());
      EXPECT_EQ(reinterpret_cast<uintptr_t>(r.addr) %
                    static_cast<uintptr_t>(RegisteredBufferAllocator::GetCacheLineWidth()),
                0u);
      auto* const registered = static_cast<RegisteredBuffer*>(view.buffer());
      EXPECT_EQ(RegisteredBufferAllocator::GetLocalKey(view), registered->mr_->lkey);
      EXPECT_EQ(RegisteredBufferAllocator::GetRemoteKey(view), registered->mr_->rkey);
      EXPECT_EQ(RegisteredBufferAllocator::GetRegisteredBuffer(view.buffer()->get()), registered);
    }
    EXPECT_EQ(registeredBufferAllocations.Get(), before + 1);
  }
  // Checked after the block, since the registration is expected to last until the pool is
  // destroyed, not until a view is.
  ASSERT_EQ(fake_.deregistrations().size(), 1u);
}

TEST_F(RegisteredPoolTest, AFailedRegistrationFailsOnlyThatAllocation) {
  BufferPool pool(std::make_unique<RegisteredBufferAllocator>(pd_));
  fake_.FailRegistrations(1, ENOMEM);
  LoggedMessages logged;
  try {
    BufferView::Allocate(&pool, 4096);
    FAIL() << "the allocation should fail";
  } catch (const PosixErrorException& error) {
    EXPECT_EQ(error.GetErrno(), ENOMEM);
  }
  const std::vector<std::string> lines = logged.GetWithLevels();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 matches at the start only. The text between this prefix and the size
  // varies by run, so the line is checked in two parts.
  EXPECT_EQ(lines[0].rfind("E Could not register ", 0), 0u);
  EXPECT_NE(lines[0].find(" size 4096 error 12: Cannot allocate memory"), std::string::npos)
      << lines[0];
  // The next allocation succeeds.
  BufferView view = BufferView::Allocate(&pool, 4096);
  // The count is 2 because the refused attempt is listed along with this successful one.
  EXPECT_EQ(fake_.registrations().size(), 2u);
}

// Run in a child process, where no unregistered buffer was made before: the Warning is given
// once per process.
void AllocateTenUnregisteredBuffers() {
  const int64_t before = registeredBufferAllocations.Get();
  LoggedMessages logged;
  std::vector<BufferView> views;
  bool keys_ok = true;
  {
    BufferPool pool(std::make_unique<RegisteredBufferAllocator>(nullptr));
    // All ten views are held at once, so no buffer can be reused and the metric must rise by
    // exactly ten.
    for (int i = 0; i < 10; ++i) views.push_back(BufferView::Allocate(&pool, 100));
    for (const BufferView& view : views) {
      // Without a PD there is no memory region to take keys from, so every buffer reports the same
      // fixed pair, 42 and 43.
      keys_ok = keys_ok && RegisteredBufferAllocator::GetLocalKey(view) == 42u &&
                RegisteredBufferAllocator::GetRemoteKey(view) == 43u;
    }
    // The views refer to buffers of the pool, so they go before the pool does at the end of this
    // block.
    views.clear();
  }
  int warnings = 0;
  for (const std::string& line : logged.GetWithLevels()) {
    if (line.rfind("W Configured for test, not registering buffer for RDMA: 0x", 0) == 0) {
      ++warnings;
    }
  }
  const bool counted = registeredBufferAllocations.Get() == before + 10;
  // A failed EXPECT in a child process would not reach the parent, so all conditions are folded
  // into the exit status.
  std::exit(warnings == 1 && counted && keys_ok ? 0 : 1);
}

TEST(RegisteredBufferAllocatorNoPdTest, BuffersAreUnregisteredWithOneWarning) {
  // The threadsafe style runs the test binary again for the child, so the once-per-process warning
  // has not been used up by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(AllocateTenUnregisteredBuffers(), ::testing::ExitedWithCode(0), "");
}

TEST(RegisteredBufferAllocatorNoPdTest, WrapCopiesCallerMemoryIntoAPoolBuffer) {
  ScopedGlobalBufferPool scoped(std::make_unique<RegisteredBufferAllocator>(nullptr));
  char caller[64];
  std::memset(caller, 'x', sizeof(caller));
  BufferView view = BufferView::Wrap(GetBufferPool(), caller, sizeof(caller));
  ASSERT_NE(view.buffer(), nullptr);
  EXPECT_NE(view.buffer()->get(), caller);
  EXPECT_EQ(view.buffer()->pool(), GetBufferPool());
  EXPECT_EQ(std::memcmp(view.buffer()->get(), caller, sizeof(caller)), 0);
}

TEST(RegisteredBufferAllocatorLookupTest, AnAddressThatIsNotABufferDataStartGivesNull) {
  RegisteredBufferAllocator allocator(nullptr);
  // Allocated without a pool, so the test itself must hand the buffer back to the allocator at the
  // end.
  Buffer* buffer = allocator.Allocate(nullptr, 256);
  LoggedMessages logged;
  // One byte into the data: the record before it does not point back here.
  EXPECT_EQ(RegisteredBufferAllocator::GetRegisteredBuffer(buffer->get() + 64), nullptr);
  ASSERT_EQ(logged.GetWithLevels().size(), 1u);
  EXPECT_EQ(logged.GetWithLevels()[0].rfind("E Could not get handle, not an RDMA buffer: 0x", 0),
            0u);
  allocator.Free(buffer);
}

}  // namespace
}  // namespace norvane
