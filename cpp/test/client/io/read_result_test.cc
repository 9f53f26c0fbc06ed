/*
 * Checks how a ReadResultCollector turns bytes added at offsets into an ordered list of address
 * and length pairs that covers the requested range. The tests fill pool buffers with one letter
 * each, add them through the root view or a nested window, and then compare the joined bytes or
 * the addresses themselves. A collector made with a null pointer refers to the added buffers,
 * while one given memory has the bytes placed there. Gaps in the coverage and additions beyond a
 * window end the process, which the death tests at the end expect.
 */
#include "client/io/read_result.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/range.h"
#include "client/buffer/buffer.h"
#include "client/buffer/buffer_pool.h"
#include "client/buffer/scoped_global_buffer_pool.h"

namespace norvane {
namespace {

// Copies out with every byte incremented, as a decrypting buffer delivers other bytes than it
// holds.
class IncrementingOperations : public MemoryCopyBufferOperations {
 public:
  // The result differs from the stored bytes on purpose: 'a' in the buffer is delivered as 'b', so
  // a test can tell whether the bytes went through this method or were taken straight from memory.
  void CopyOut(void* destination, const char* memory, int64_t offset, int64_t length) override {
    auto* out = static_cast<char*>(destination);
    for (int64_t i = 0; i < length; ++i) out[i] = static_cast<char>(memory[offset + i] + 1);
  }
  // Says that the stored bytes are not the final ones, so handing out their address would deliver
  // the wrong data.
  bool IsPlainCopy() const override { return false; }
};

class ReadResultTest : public ::testing::Test {
 protected:
  // A pool buffer of `size` bytes, all `fill`.
  BufferView Filled(int64_t size, char fill) {
    BufferView view = BufferView::Allocate(BufferPool::Global(), size);
    std::memset(view.data(), fill, size);
    return view;
  }

  // The pieces' bytes joined, and their lengths.
  static std::string Joined(const std::vector<ReadResultCollector::Piece>& pieces) {
    std::string joined;
    for (const auto& [address, length] : pieces) joined.append(address, length);
    return joined;
  }

  // Lives in the fixture, so it exists before the test body starts and goes away only after the
  // body's buffers and collectors have been destroyed.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
};

// The second argument is a size, not an end. An empty range at 5 still lies within the five bytes
// from 0, but one byte at 5 would reach 6. Alignment concerns the size too: 4096 is an aligned
// start, yet a size of 100 is not.
TEST(ReadResultRangeTest, PrintsAndContains) {
  std::ostringstream text;
  text << Range(4096, 8192);
  EXPECT_EQ(text.str(), "Range{4096,8192}");
  EXPECT_TRUE(Range(0, 5).contains(Range(5, 0)));
  EXPECT_FALSE(Range(0, 5).contains(Range(5, 1)));
  EXPECT_EQ(Range(0, 4096).last(), 4095);
  EXPECT_FALSE(Range(4096, 100).IsAligned(4096));
}

TEST_F(ReadResultTest, EmptyCollectorHasNoPieces) {
  ReadResultCollector collector(0, nullptr);
  EXPECT_TRUE(collector.GetPieces().empty());
}

TEST_F(ReadResultTest, PiecesAddedFrontToBackAreKeptAsTheyAre) {
  ReadResultCollector collector(30, nullptr);
  std::vector<BufferView> items = {Filled(10, 'a'), Filled(10, 'b'), Filled(10, 'c')};
  for (int i = 0; i < 3; ++i) collector.GetRootView()->Add(10 * i, items[i]);
  const auto pieces = collector.GetPieces();
  ASSERT_EQ(pieces.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pieces[i].first, items[i].data()) << "kept by reference, not copied";
    EXPECT_EQ(pieces[i].second, 10);
  }
}

TEST_F(ReadResultTest, LaterAdditionsWinWhereItemsOverlap) {
  struct Case {
    const char* name;
    Range first;
    Range second;
    std::string expected;  // bytes of the first item are 'o', of the second 'n'
  };
  // In the last case the first item covers 0 to 20 and the second 15 to 30, so the older one is
  // cut back to 15 bytes. In the second case nothing of the older item remains.
  const std::vector<Case> cases = {
      {"inner after outer", Range(0, 30), Range(10, 10),
       std::string(10, 'o') + std::string(10, 'n') + std::string(10, 'o')},
      {"outer after inner", Range(10, 10), Range(0, 30), std::string(30, 'n')},
      {"prefix after whole", Range(0, 30), Range(0, 10),
       std::string(10, 'n') + std::string(20, 'o')},
      {"tail after head", Range(0, 20), Range(15, 15), std::string(15, 'o') + std::string(15, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResultCollector collector(30, nullptr);
    BufferView older = Filled(c.first.size(), 'o');
    BufferView newer = Filled(c.second.size(), 'n');
    collector.GetRootView()->Add(c.first.Begin(), older);
    collector.GetRootView()->Add(c.second.Begin(), newer);
    const auto pieces = collector.GetPieces();
    EXPECT_EQ(Joined(pieces), c.expected);
    int64_t position = 0;
    for (const auto& [address, length] : pieces) {
      EXPECT_GE(length, 0);
      position += length;
    }
    // Together the pieces must make up exactly the 30 requested bytes, so an overlap may be
    // neither counted twice nor dropped.
    EXPECT_EQ(position, 30);
  }
}

TEST_F(ReadResultTest, InnerItemSplitsOuterIntoThreePieces) {
  ReadResultCollector collector(30, nullptr);
  BufferView outer = Filled(30, 'o');
  BufferView inner = Filled(10, 'n');
  collector.GetRootView()->Add(0, outer);
  collector.GetRootView()->Add(10, inner);
  const auto pieces = collector.GetPieces();
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], ReadResultCollector::Piece(outer.data(), 10));
  EXPECT_EQ(pieces[1], ReadResultCollector::Piece(inner.data(), 10));
  // The remainder behind the inner item starts at 10 + 10 = 20, so its address has to move along
  // with its offset; shortening the length alone would repeat the outer buffer's first bytes.
  EXPECT_EQ(pieces[2], ReadResultCollector::Piece(outer.data() + 20, 10));

  // In the opposite order the outer item hides the inner one completely, and no empty piece may be
  // left where it was.
  ReadResultCollector covered(30, nullptr);
  covered.GetRootView()->Add(10, inner);
  covered.GetRootView()->Add(0, outer);
  const auto one = covered.GetPieces();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], ReadResultCollector::Piece(outer.data(), 30));
}

TEST_F(ReadResultTest, ByteRunsAndTransformingBuffersKeepFinalBytes) {
  ReadResultCollector collector(12, nullptr);
  BufferView transformed = BufferView::AllocateWithOperations(
      BufferPool::Global(), 4, std::make_unique<IncrementingOperations>());
  // Writes the stored bytes directly, without a transformation; only delivery turns them into 'b'.
  std::memset(transformed.data(), 'a', 4);
  collector.GetRootView()->Add(0, transformed);
  collector.GetRootView()->AddZeros(4, 4);
  collector.GetRootView()->AddRangeOfByte(8, 4, 'x');
  collector.GetRootView()->AddRangeOfByte(8, 0, 'y');  // nothing
  collector.GetRootView()->Add(8, BufferView());       // nothing
  EXPECT_EQ(Joined(collector.GetPieces()), std::string("bbbb") + std::string(4, '\0') + "xxxx");
}

TEST_F(ReadResultTest, CallerMemoryIsWrittenInPlaceAndThroughNestedViews) {
  std::vector<char> memory(64, '-');
  ReadResultCollector collector(64, memory.data());
  // The windows add up: outer starts at byte 16 of the memory and inner 8 bytes into outer, so
  // inner covers bytes 24 to 32.
  ReadResultView outer(collector.GetRootView(), 16, 32);
  ReadResultView inner(&outer, 8, 8);

  // A reader receives into the view it was handed: already in place, so Add copies nothing (a
  // copy onto itself would fail the overlap check).
  BufferView received = inner.AllocateOrGetRange(0, 8);
  EXPECT_EQ(received.data(), memory.data() + 24);
  std::memcpy(received.data(), "in-place", 8);
  inner.Add(0, received);

  // This buffer lies outside the caller's memory, so here Add really has to copy, to bytes 16 to
  // 20.
  BufferView pooled = Filled(4, 'p');
  outer.Add(0, pooled);
  outer.AddZeros(4, 4);
  collector.GetRootView()->MemsetRangeForDebugIfBufferBacked(60, 4, '#');

  const std::string result(memory.begin(), memory.end());
  EXPECT_EQ(result.substr(16, 16), std::string("pppp") + std::string(4, '\0') + "in-place");
  EXPECT_EQ(result.substr(60), "####");
  // However many additions were made, caller memory comes back as a single piece over its whole
  // length.
  const auto pieces = collector.GetPieces();
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], ReadResultCollector::Piece(memory.data(), 64));
}

TEST_F(ReadResultTest, WithoutCallerMemoryAllocateGivesPoolBuffersToAdd) {
  ReadResultCollector collector(8, nullptr);
  BufferView received = collector.GetRootView()->AllocateOrGetRange(0, 8);
  std::memcpy(received.data(), "12345678", 8);
  collector.GetRootView()->Add(0, received);
  EXPECT_EQ(Joined(collector.GetPieces()), "12345678");
}

using ReadResultDeathTest = ReadResultTest;

TEST_F(ReadResultDeathTest, UncoveredBytesAndOutOfRangeWindowsAreFatal) {
  // This style runs the test binary anew for each death test instead of continuing in a plain
  // fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ReadResultCollector collector(30, nullptr);
        collector.GetRootView()->Add(0, Filled(10, 'a'));
        collector.GetRootView()->Add(20, Filled(10, 'b'));
        collector.GetPieces();
      },
      "Uninitialized output range between initialized data: \\(10, 20\\)");
  EXPECT_DEATH(
      {
        ReadResultCollector collector(30, nullptr);
        collector.GetRootView()->Add(0, Filled(20, 'a'));
        collector.GetPieces();
      },
      "Uninitialized output range at end of collector: \\(20, 30\\)");
  // The bytes would end at 10 + 5 + 6 = 21, well inside the collector's 30, so it is the window's
  // own size of 10 that must stop them.
  EXPECT_DEATH(
      {
        ReadResultCollector collector(30, nullptr);
        ReadResultView view(collector.GetRootView(), 10, 10);
        view.AddZeros(5, 6);
      },
      "5 \\+ 6 <= 10");
}

}  // namespace
}  // namespace norvane
