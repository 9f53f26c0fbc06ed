/*
 * Checks buffer views: handles that share one reference-counted buffer and reach its bytes through
 * a replaceable copy strategy. The tests follow references through copies, moves and assignments,
 * and see the last release return the buffer to its pool. Small strategy classes record calls or
 * change bytes to show which operation reaches which slot, and with what offset. Others cover
 * wrapped caller memory, unpooled buffers, use from several threads, and the assertions that stop
 * access outside a view or beyond the allocated size.
 */
#include "client/buffer/buffer_view.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/hex_dump.h"
#include "client/buffer/buffer.h"
#include "client/buffer/buffer_pool.h"
#include "client/buffer/malloc_buffer_pool_allocator.h"
#include "client/buffer/scoped_global_buffer_pool.h"

namespace norvane {
namespace {

// Takes the length from the view, so zero bytes inside the data are kept.
std::string Bytes(const BufferView& view) {
  std::string out(view.size(), '\0');
  view.CopyOut(Range(0, view.size()), out.data());
  return out;
}

// Records which strategy slot ran, with what, and copies plainly.
class RecordingOperations : public MemoryCopyBufferOperations {
 public:
  // The list is borrowed and must outlive the buffer that owns this strategy.
  explicit RecordingOperations(std::vector<std::string>* calls) : calls_(calls) {}

  void Fill(char* memory, int64_t offset, int64_t length, uint8_t value) override {
    calls_->push_back("Fill " + std::to_string(offset) + " " + std::to_string(length) + " " +
                      std::to_string(value));
    MemoryCopyBufferOperations::Fill(memory, offset, length, value);
  }
  void CopyIn(char* memory, const void* source, int64_t offset, int64_t length) override {
    calls_->push_back("CopyIn " + std::to_string(offset) + " " + std::to_string(length));
    MemoryCopyBufferOperations::CopyIn(memory, source, offset, length);
  }
  void CopyRpcIn(char* memory, const void* source, int64_t offset, int64_t length) override {
    calls_->push_back("CopyRpcIn " + std::to_string(offset) + " " + std::to_string(length));
    MemoryCopyBufferOperations::CopyRpcIn(memory, source, offset, length);
  }
  void CopyOut(void* destination, const char* memory, int64_t offset, int64_t length) override {
    calls_->push_back("CopyOut " + std::to_string(offset) + " " + std::to_string(length));
    MemoryCopyBufferOperations::CopyOut(destination, memory, offset, length);
  }

 private:
  std::vector<std::string>* calls_;
};

// Stands in for a strategy that decrypts response bytes as they arrive: every byte copied in
// from an RPC is flipped, everything else is plain.
class FlippingRpcOperations : public MemoryCopyBufferOperations {
 public:
  void CopyRpcIn(char* memory, const void* source, int64_t offset, int64_t length) override {
    const char* bytes = static_cast<const char*>(source);
    // The offset applies to the buffer side only; the source is read from its start. Inverting
    // turns 0x0F into 0xF0.
    for (int64_t i = 0; i < length; ++i) memory[offset + i] = static_cast<char>(~bytes[i]);
  }
  // The base class answers true, which would be wrong here because bytes from an RPC do not arrive
  // unchanged.
  bool IsPlainCopy() const override { return false; }
};

// Malloc memory that views must not wrap, as with memory registered for RDMA.
class CopyingAllocator : public MallocBufferPoolAllocator {
 public:
  // Makes BufferView::Wrap copy into a pool buffer instead of pointing at the caller's memory.
  bool CanUseForeignMemory() override { return false; }
};

class BufferViewTest : public ::testing::Test {
 protected:
  BufferPool* pool() { return scoped_pool_.pool(); }

  // Destroyed after the test body, so views local to a test give their buffers back while the pool
  // still exists.
  ScopedGlobalBufferPool scoped_pool_{ScopedGlobalBufferPool::kMallocAllocator};
};

TEST_F(BufferViewTest, CopiesShareTheBufferAndTheLastReleaseReturnsIt) {
  BufferView view = BufferView::Allocate(pool(), 100);
  Buffer* const buffer = view.buffer();
  EXPECT_EQ(buffer->references(), 1);
  EXPECT_EQ(pool()->GetBuffersInUse(), 1);
  {
    BufferView copy(view);
    BufferView assigned;
    assigned = view;
    // One reference each for view, copy and assigned. The default-constructed view had none until
    // the assignment.
    EXPECT_EQ(buffer->references(), 3);
    EXPECT_EQ(copy.data(), view.data());
    EXPECT_EQ(assigned.size(), 100);

    // A move hands the reference over, so the count stays at 3 and the source is left empty.
    BufferView moved(std::move(copy));
    EXPECT_FALSE(copy.HasBuffer());
    EXPECT_EQ(copy.size(), 0);
    EXPECT_EQ(copy.data(), nullptr);
    EXPECT_EQ(buffer->references(), 3);
  }
  // The end of the block dropped moved and assigned; copy had nothing left to drop.
  EXPECT_EQ(buffer->references(), 1);
  view.Reset();
  EXPECT_FALSE(view.HasBuffer());
  EXPECT_TRUE(view.empty());
  EXPECT_EQ(pool()->GetBuffersInUse(), 0);
}

TEST_F(BufferViewTest, AssignmentReleasesWhatTheTargetHeld) {
  BufferView first = BufferView::Allocate(pool(), 10);
  BufferView second = BufferView::Allocate(pool(), 20);
  Buffer* const second_buffer = second.buffer();
  EXPECT_EQ(pool()->GetBuffersInUse(), 2);

  // second held the only reference to its buffer, so the assignment sends that buffer back to the
  // pool before second shares the one of first.
  second = first;
  EXPECT_EQ(first.buffer()->references(), 2);
  EXPECT_EQ(pool()->GetBuffersInUse(), 1);  // second's buffer went back

  // 10, 20 and 30 bytes all belong to the 512 class, so the buffer just returned serves this
  // request.
  BufferView third = BufferView::Allocate(pool(), 30);
  EXPECT_EQ(third.buffer(), second_buffer);  // the same class hands the same buffer out again
  // Releases second_buffer and takes over the reference of first. The count is 2 because second
  // still shares that buffer.
  third = std::move(first);
  EXPECT_FALSE(first.HasBuffer());
  EXPECT_EQ(third.buffer()->references(), 2);
  EXPECT_EQ(pool()->GetBuffersInUse(), 1);
}

TEST_F(BufferViewTest, SelfAssignmentKeepsTheReference) {
  BufferView view = BufferView::Allocate(pool(), 10);
  BufferView& alias = view;
  // The view holds the only reference. Releasing the old buffer before taking the new one, without
  // regard to both being the same, would return it to the pool while the view still points at it.
  view = alias;
  EXPECT_EQ(view.buffer()->references(), 1);
  view = std::move(alias);
  EXPECT_EQ(view.buffer()->references(), 1);
  EXPECT_EQ(view.size(), 10);
}

TEST_F(BufferViewTest, RangeOperationsStayInsideTheView) {
  BufferView whole = BufferView::Allocate(pool(), 16);
  whole.FillRange(Range(0, 16), 'x');
  // Covers bytes 4 to 11 of whole and takes a second reference. Ranges passed to middle count from
  // its own start, so its byte 0 is byte 4 of whole.
  BufferView middle = whole.CreateView(Range(4, 8));
  EXPECT_EQ(middle.data(), whole.data() + 4);
  EXPECT_EQ(middle.buffer()->references(), 2);

  middle.CopyIn(Range(0, 3), "abc");
  middle.CopyRpcIn(Range(5, 3), "XYZ");  // ends exactly at the view's end
  middle.ZeroRange(Range(3, 2));
  middle.CopyIn(Range(8, 0), "unused");  // empty, at the end
  // The length is given because the literal contains zero bytes, where a plain C string would end.
  EXPECT_EQ(Bytes(whole), std::string("xxxxabc\0\0XYZxxxx", 16));
  EXPECT_EQ(Bytes(middle), std::string("abc\0\0XYZ", 8));
  EXPECT_EQ(*middle[1], 'b');

  // Ranges nest: byte 1 of middle is byte 5 of whole, so inner covers bytes 5 and 6 there.
  BufferView inner = middle.CreateView(Range(1, 2));
  EXPECT_EQ(Bytes(inner), "bc");
  EXPECT_EQ(inner.CreateView(Range(2, 0)).size(), 0);
}

TEST_F(BufferViewTest, OperationsGoThroughTheStrategyWithAbsoluteOffsets) {
  std::vector<std::string> calls;
  BufferView whole =
      BufferView::AllocateWithOperations(pool(), 32, std::make_unique<RecordingOperations>(&calls));
  EXPECT_TRUE(whole.IsPlainCopy());
  // Starts at byte 10, so Range(1, 4) below reaches the strategy as offset 11. Strategies get
  // offsets from the start of the buffer, whichever view the call came through.
  BufferView view = whole.CreateView(Range(10, 20));
  char out[4];
  view.CopyIn(Range(1, 4), "abcd");
  view.CopyRpcIn(Range(2, 4), "efgh");
  view.CopyOut(Range(3, 4), out);
  view.ZeroRange(Range(4, 5));
  view.FillRange(Range(0, 1), 7);
  // ZeroRange has no slot of its own and arrives as a Fill with the value 0.
  EXPECT_EQ(calls, (std::vector<std::string>{"CopyIn 11 4", "CopyRpcIn 12 4", "CopyOut 13 4",
                                             "Fill 14 5 0", "Fill 10 1 7"}));
}

TEST_F(BufferViewTest, ARecycledBufferGetsAFreshPlainStrategy) {
  {
    BufferView flipping =
        BufferView::AllocateWithOperations(pool(), 8, std::make_unique<FlippingRpcOperations>());
    EXPECT_FALSE(flipping.IsPlainCopy());
  }
  BufferView again = BufferView::Allocate(pool(), 8);
  // One creation shows that the second view got the recycled buffer. If the strategy stayed with
  // the buffer, the bytes copied in below would come out inverted.
  EXPECT_EQ(pool()->GetStatistics()[0].creates, 1);
  EXPECT_TRUE(again.IsPlainCopy());
  again.CopyRpcIn(Range(0, 3), "abc");
  EXPECT_EQ(Bytes(again).substr(0, 3), "abc");
}

TEST_F(BufferViewTest, OnlyRpcBytesPassTheRpcStrategy) {
  BufferView view =
      BufferView::AllocateWithOperations(pool(), 4, std::make_unique<FlippingRpcOperations>());
  EXPECT_FALSE(view.IsPlainCopy());
  view.CopyIn(Range(0, 2), "ab");
  const char rpc[] = {0x0F, 0x70};
  view.CopyRpcIn(Range(2, 2), rpc);
  // The first two bytes came through CopyIn and are unchanged. The RPC bytes are inverted, 0x0F to
  // 0xF0 and 0x70 to 0x8F, and CopyOut does not turn them back.
  EXPECT_EQ(Bytes(view), std::string("ab") + static_cast<char>(0xF0) + static_cast<char>(0x8F));
}

TEST_F(BufferViewTest, TryExtendMergesOnlyAdjacentViewsOfOneBuffer) {
  BufferView whole = BufferView::Allocate(pool(), 64);
  BufferView other = BufferView::Allocate(pool(), 64);
  // Ends before byte 10, so only a view of the same buffer that starts at 10 can be joined on. A
  // refused view leaves head as it was.
  BufferView head = whole.CreateView(Range(0, 10));

  EXPECT_FALSE(head.TryExtend(whole.CreateView(Range(11, 5))));  // a gap of one byte
  EXPECT_FALSE(head.TryExtend(other.CreateView(Range(10, 5))));  // another buffer
  EXPECT_FALSE(head.TryExtend(BufferView()));
  EXPECT_EQ(head.size(), 10);

  EXPECT_TRUE(head.TryExtend(whole.CreateView(Range(10, 5))));
  EXPECT_EQ(head.size(), 15);
  EXPECT_EQ(head.data(), whole.data());
  // The temporary view has dropped its reference, which leaves whole and head. Extending takes no
  // further one.
  EXPECT_EQ(whole.buffer()->references(), 2);
  // An empty view that starts right at the end is accepted and adds nothing.
  EXPECT_TRUE(head.TryExtend(whole.CreateView(Range(15, 0))));
  EXPECT_EQ(head.size(), 15);
}

TEST_F(BufferViewTest, EmptyViewHasNoBuffer) {
  const BufferView empty;
  EXPECT_FALSE(empty.HasBuffer());
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(empty.IsPlainCopy());
  // An empty range of an empty view is allowed and gives another empty view, whereas CopyIn on a
  // view without memory is fatal even for an empty range.
  EXPECT_FALSE(empty.CreateView(Range(0, 0)).HasBuffer());
  EXPECT_EQ(HexDump(empty), "");
}

TEST_F(BufferViewTest, ForceWrapViewsCallerMemoryAndNeverFreesIt) {
  auto memory = std::make_unique<char[]>(8);
  std::memcpy(memory.get(), "abcdefgh", 8);
  {
    BufferView view = BufferView::ForceWrap(memory.get(), 8);
    EXPECT_EQ(view.data(), memory.get());
    // Wrapped memory belongs to no pool, so the last release deletes the Buffer object and leaves
    // the memory to the caller.
    EXPECT_EQ(view.buffer()->pool(), nullptr);
    EXPECT_EQ(view.buffer()->allocated_size(), 8);
    BufferView tail = view.CreateView(Range(4, 4));
    // Offset 0 of tail is byte 4 of the caller's memory, so the write shows up there directly as
    // "XY" in place of "ef".
    tail.CopyIn(Range(0, 2), "XY");
    EXPECT_EQ(std::string(memory.get(), 8), "abcdXYgh");
  }
  // The buffer is gone; the caller's memory is still there (AddressSanitizer would object).
  EXPECT_EQ(memory[0], 'a');
}

TEST_F(BufferViewTest, WrapCopiesOnlyWhenTheAllocatorCannotUseForeignMemory) {
  char memory[] = "payload";
  BufferView wrapped = BufferView::Wrap(pool(), memory, 7);
  EXPECT_EQ(wrapped.data(), memory);
  // Wrapping took no buffer from the pool, as the request count shows.
  EXPECT_EQ(pool()->GetStatistics()[0].requests, 0);

  BufferPool copying_pool(std::make_unique<CopyingAllocator>());
  // This allocator refuses foreign memory, so the view points at a pool buffer with a copy of the
  // seven bytes.
  BufferView copied = BufferView::Wrap(&copying_pool, memory, 7);
  EXPECT_NE(copied.data(), memory);
  EXPECT_EQ(copied.buffer()->pool(), &copying_pool);
  EXPECT_EQ(Bytes(copied), "payload");
  copied.Reset();
  EXPECT_EQ(copying_pool.GetBuffersInUse(), 0);
}

TEST_F(BufferViewTest, UnpooledViewOwnsItsMemory) {
  BufferView view = BufferView::AllocateUnpooled(1000);
  EXPECT_EQ(view.buffer()->pool(), nullptr);
  EXPECT_EQ(view.buffer()->physical_size(), 1000);
  EXPECT_EQ(view.buffer()->allocated_size(), 1000);
  view.FillRange(Range(0, 1000), 1);
  BufferView copy = view;
  // The copy still holds a reference, so the memory must survive this.
  view.Reset();
  EXPECT_EQ(Bytes(copy), std::string(1000, '\1'));
}

TEST_F(BufferViewTest, PrintsAsHexDump) {
  char memory[] = "AB";
  // The length of 3 includes the terminating zero, which the dump prints as 00 and as a dot in the
  // text column.
  const BufferView view = BufferView::ForceWrap(memory, 3);
  std::ostringstream os;
  os << view;
  EXPECT_EQ(os.str(), " 00000\t41 42 00\tAB.");
  EXPECT_EQ(HexDump(view), HexDump(memory, 3));
}

TEST_F(BufferViewTest, ViewsMoveBetweenThreadsSafely) {
  // Many copies of one buffer's view made and dropped on several threads at once; the last
  // release, wherever it happens, returns the buffer exactly once.
  for (int round = 0; round < 20; ++round) {
    BufferView view = BufferView::Allocate(pool(), 128);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // The capture copies the view, so each thread has its own reference and the Reset below may
      // run while the threads are still working.
      threads.emplace_back([copy = view] {
        for (int i = 0; i < 1000; ++i) {
          BufferView local = copy;
          BufferView moved = std::move(local);
        }
      });
    }
    view.Reset();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(pool()->GetBuffersInUse(), 0);
  }
  // Each round finds the buffer of the round before, so all 20 rounds use a single one. Returning
  // it twice would leave more than one free entry.
  EXPECT_EQ(pool()->GetStatistics()[0].free, 1);
}

using BufferViewDeathTest = BufferViewTest;

TEST_F(BufferViewDeathTest, RangeViolationsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BufferView view = BufferView::Allocate(pool(), 8);
  char out[16];
  EXPECT_DEATH(view.CopyIn(Range(0, 9), out),
               "Assertion has failed range.End\\(\\) <= size_: Range\\{0,9\\} !<= 8");
  // The range starts at the end of the view, which is allowed for an empty range but not for one
  // byte.
  EXPECT_DEATH(view.CopyOut(Range(8, 1), out), "range.End\\(\\) <= size_: Range\\{8,1\\} !<= 8");
  EXPECT_DEATH(view.FillRange(Range(-1, 2), 0),
               "range.Begin\\(\\) >= 0 && range.size\\(\\) >= 0: Range\\{-1,2\\}");
  EXPECT_DEATH(view.CopyRpcIn(Range(0, 1), nullptr), "Assertion has failed src != nullptr");
  EXPECT_DEATH(view.CopyOut(Range(0, 1), nullptr), "Assertion has failed dst != nullptr");
  EXPECT_DEATH(view.CreateView(Range(4, 5)),
               "Assertion has failed range.End\\(\\) <= size_: Range\\{4,5\\} <= 8");
  EXPECT_DEATH(view.CreateView(Range(-1, 1)), "Assertion has failed range.Begin\\(\\) >= 0");
  // The missing memory is fatal even though the range is empty.
  EXPECT_DEATH(BufferView().CopyIn(Range(0, 0), out), "Assertion has failed memory_ != nullptr");
  EXPECT_DEATH(BufferView()[0], "Assertion has failed memory_ != nullptr");
  EXPECT_DEATH(BufferView::ForceWrap(nullptr, 1), "Assertion has failed memory != nullptr");
  EXPECT_DEATH(BufferView::Wrap(pool(), nullptr, 1), "Assertion has failed memory != nullptr");
}

TEST_F(BufferViewDeathTest, AViewBeyondTheAllocatedSizeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BufferView view = BufferView::Allocate(pool(), 8);
  // A view made by hand past what was asked for (the physical size is 512).
  BufferView beyond(view.buffer(), view.data() + 4, 8);
  char out[8];
  EXPECT_DEATH(beyond.CopyOut(Range(0, 8), out),
               "absolute_range.End\\(\\) <= buffer_->allocated_size_: Range\\{4,8\\}!<=8");
  EXPECT_DEATH(beyond.CreateView(Range(0, 8)),
               "Range\\(0, allocated_size_\\).contains\\(range\\): allocated: 8 requested: "
               "Range\\{4,8\\}");
}

TEST(BufferDeathTest, ReleasingABufferWithoutReferencesIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A new Buffer starts with no references, so a Release without an earlier AddReference already
  // counts as a double free.
  EXPECT_DEATH(
      {
        auto* buffer = new Buffer(int64_t{16});
        buffer->Release();
      },
      "Assertion has failed previous_references > 0: Double free of Buffer 0x[0-9a-f]+: 0 "
      "references on Free");
  // Destroying a buffer that still has a reference is fatal, because its holder would be left with
  // a dangling pointer.
  EXPECT_DEATH(
      {
        Buffer buffer(int64_t{16});
        buffer.AddReference();
      },
      "Assertion has failed references_ == 0");
}

}  // namespace
}  // namespace norvane
