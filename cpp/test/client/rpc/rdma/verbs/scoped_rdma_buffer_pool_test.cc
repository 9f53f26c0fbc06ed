/*
 * Checks the order in which ScopedRdmaBufferPool obtains a device context, makes its pool the
 * process-wide one and takes both down again. A recording support object notes each request
 * together with whether a global pool was active at that moment, so comparing the event list also
 * proves the order. Both the support and the pool are process-wide state, which is why the pools
 * live in inner blocks and are checked again after them.
 */
#include "client/rpc/rdma/verbs/scoped_rdma_buffer_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/buffer/buffer_pool.h"
#include "client/buffer/malloc_buffer_pool_allocator.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/rpc/rdma/verbs/rdma_config.h"
#include "client/rpc/rdma/verbs/verbs_context.h"

namespace norvane {
namespace {

// Records what the pool asks of its support, and whether a process-wide pool was active then.
class RecordingSupport : public RdmaBufferPoolSupport {
 public:
  explicit RecordingSupport(bool device) : device_(device) {}
  VerbsContext* InitializeVerbsContext(const RdmaConfig&) override {
    Record("initialize");
    return device_ ? &context_ : nullptr;
  }
  std::unique_ptr<BufferPoolAllocator> CreateRegisteredAllocator(VerbsContext* context) override {
    Record(context == &context_ ? "allocator of the device" : "allocator without a device");
    // Plain malloc memory serves even for the device case, so these tests need no verbs library or
    // registration.
    return std::make_unique<MallocBufferPoolAllocator>();
  }
  void ShutdownVerbsContext(VerbsContext* context) override {
    Record(context == &context_ ? "shutdown of the device" : "shutdown of another context");
  }

  std::vector<std::string> events;

 private:
  void Record(const std::string& what) {
    // The suffix makes order visible: "shutdown of the device" without it means the global pool
    // was already gone when the context was shut down.
    events.push_back(what + (ScopedGlobalBufferPool::IsActive() ? " (pool active)" : ""));
  }

  const bool device_;
  VerbsContext context_;
};

class ScopedRdmaBufferPoolTest : public ::testing::Test {
 protected:
  ~ScopedRdmaBufferPoolTest() override { SetRdmaBufferPoolSupport(GetRdmaBufferPoolSupport()); }
};

TEST_F(ScopedRdmaBufferPoolTest, TheDeviceContextLivesExactlyAsLongAsThePool) {
  // Declared outside the block because the destructor of the scoped pool still calls the support
  // to shut the context down.
  RecordingSupport support(/*device=*/true);
  SetRdmaBufferPoolSupport(&support);
  {
    ScopedRdmaBufferPool scoped{RdmaConfig()};
    EXPECT_TRUE(ScopedGlobalBufferPool::IsActive());
    EXPECT_EQ(GetBufferPool(), scoped.pool());
    ASSERT_NE(ScopedRdmaBufferPool::GetVerbsContext(), nullptr);
    EXPECT_EQ(VerbsContext::GetGlobal(), ScopedRdmaBufferPool::GetVerbsContext());
  }
  EXPECT_FALSE(ScopedGlobalBufferPool::IsActive());
  EXPECT_EQ(ScopedRdmaBufferPool::GetVerbsContext(), nullptr);
  EXPECT_EQ(support.events, (std::vector<std::string>{"initialize", "allocator of the device",
                                                      "shutdown of the device"}));
}

TEST_F(ScopedRdmaBufferPoolTest, WithoutADevicePlainMemoryServesAndNothingIsShutDown) {
  RecordingSupport support(/*device=*/false);
  SetRdmaBufferPoolSupport(&support);
  {
    ScopedRdmaBufferPool scoped{RdmaConfig()};
    EXPECT_EQ(ScopedRdmaBufferPool::GetVerbsContext(), nullptr);
    EXPECT_EQ(VerbsContext::GetGlobal(), nullptr);
    // Plain memory: views may wrap caller memory.
    EXPECT_TRUE(GetBufferPool()->allocator()->CanUseForeignMemory());
  }
  EXPECT_FALSE(ScopedGlobalBufferPool::IsActive());
  // A single event shows that a null context leads to neither a registered allocator nor a
  // shutdown request.
  EXPECT_EQ(support.events, std::vector<std::string>{"initialize"});
}

TEST(ScopedRdmaBufferPoolDeathTest, NoDeviceIsTouchedWhileAnotherPoolIsActive) {
  ScopedGlobalBufferPool existing(ScopedGlobalBufferPool::kMallocAllocator);
  RecordingSupport support(/*device=*/true);
  // The statement runs in a child process, so the support set there does not replace the one in
  // the parent.
  EXPECT_DEATH(
      {
        SetRdmaBufferPoolSupport(&support);
        ScopedRdmaBufferPool second{RdmaConfig()};
      },
      "Buffer Pool already initialized");
}

}  // namespace
}  // namespace norvane
