/*
 * Pins how a prefetch operation and the handles to its pieces affect each other. A handle carries
 * an absolute range, a relative range and a link to one sub-operation, found by id. Setting a
 * state through a handle changes the operation's view of whether it is finished, successful and
 * fully issued, and dropping the last handle settles a piece that was not completed. Handles do
 * not keep the operation alive, so the tests hold it in a shared_ptr for as long as they look at
 * its state.
 */
#include "client/cache/prefetch_operation.h"

#include <memory>
#include <sstream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace norvane {
namespace {

using Sub = PrefetchOperation::SubOperation;
using Handle = PrefetchOperation::Range;

// Copies the name out inside the callback, so the sub-operation pointer is not kept beyond it. The
// result stays empty if the callback does not run.
std::string StateOf(const std::shared_ptr<PrefetchOperation>& op, int32_t id) {
  std::string name;
  op->WithSubOperation(id, [&](Sub* s) { name = s->StateName(); });
  return name;
}

TEST(PrefetchOperationTest, CreateSubRangeMapsIntoTheAbsoluteRange) {
  auto op = std::make_shared<PrefetchOperation>(Range(1000000, 1048576));
  Handle handle(Range(1000000, 1048576), Range(0, 1048576), op);
  // A range is a begin and a size, so 4096 bytes at 4096 within a handle at 1000000 give the
  // absolute begin 1004096.
  auto sub = handle.CreateSubRange(Range(4096, 4096));
  ASSERT_TRUE(std::holds_alternative<Handle>(sub));
  EXPECT_EQ(std::get<Handle>(sub).GetAbsoluteRange(), Range(1004096, 4096));
  EXPECT_EQ(std::get<Handle>(sub).GetRelativeRange(), Range(4096, 4096));
  EXPECT_TRUE(std::get<Handle>(sub).HasSubOperation());

  // One byte more than the handle's 1048576. The error comes back as the string alternative of the
  // variant, not as an exception.
  auto too_big = handle.CreateSubRange(Range(0, 1048577));
  ASSERT_TRUE(std::holds_alternative<std::string>(too_big));
  EXPECT_EQ(std::get<std::string>(too_big), "sub_range is bigger than the absolute range");
  auto too_big_piece = handle.CreateSubRange(Range(0, 8192), Range(0, 4096));
  EXPECT_EQ(std::get<std::string>(too_big_piece),
            "sub_range is bigger than sub_range_in_this_range");
  // The second range places the piece in the handle, 1000000 + 8192 = 1008192, while the first
  // becomes the new handle's relative range.
  auto piece = handle.CreateSubRange(Range(0, 4096), Range(8192, 4096));
  EXPECT_EQ(std::get<Handle>(piece).GetAbsoluteRange(), Range(1008192, 4096));
  EXPECT_EQ(std::get<Handle>(piece).GetRelativeRange(), Range(0, 4096));
}

TEST(PrefetchOperationTest, AlignToWidensBothRangesAndTheOperation) {
  auto op = std::make_shared<PrefetchOperation>(Range(5000, 10000));
  Handle handle(Range(5000, 10000), Range(5000, 10000), op);
  ASSERT_TRUE(handle.AlignTo(1048576));
  EXPECT_EQ(handle.GetRelativeRange(), Range(0, 1048576));
  EXPECT_EQ(handle.GetAbsoluteRange(), Range(0, 1048576));
  EXPECT_EQ(op->GetAbsoluteRange(), Range(0, 1048576));
  // An aligned handle's sub-ranges carry the whole absolute range.
  Handle mismatched(Range(0, 100), Range(0, 200), op);
  // The sizes 100 and 200 differ, so the alignment is refused and must leave the ranges as they
  // were.
  EXPECT_FALSE(mismatched.AlignTo(4096));
  EXPECT_EQ(mismatched.GetRelativeRange(), Range(0, 200));
  auto sub = mismatched.CreateSubRange(Range(10, 50));
  EXPECT_EQ(std::get<Handle>(sub).GetAbsoluteRange(), Range(0, 100));
}

TEST(PrefetchOperationTest, AverageLatencyCountsOnlySentPieces) {
  auto op = std::make_shared<PrefetchOperation>(Range(0, 3));
  for (int i = 0; i < 3; ++i) op->AddSubOperation(Range(i, 1));
  // The two pieces take 2000000 and 4000000, which average to 3000000. Counting the third, with
  // its zero times, would give 2000000.
  op->WithSubOperation(0, [](Sub* s) { s->SetDone(); s->SetTimesForTesting(1000, 2001000); });
  op->WithSubOperation(1, [](Sub* s) { s->SetDone(); s->SetTimesForTesting(1000, 4001000); });
  op->WithSubOperation(2, [](Sub* s) { s->SetQueued(); s->Release(); s->SetTimesForTesting(0, 0); });
  EXPECT_EQ(StateOf(op, 2), "evicted");
  EXPECT_EQ(op->GetAverageLatency(), 3000000);
  // No pieces at all must give 0 and not a division by zero.
  EXPECT_EQ(std::make_shared<PrefetchOperation>(Range(0, 1))->GetAverageLatency(), 0);
}

TEST(PrefetchOperationTest, FinishedAndSuccessfulFollowTheStates) {
  auto op = std::make_shared<PrefetchOperation>(Range(0, 4));
  // With no sub-operations nothing is pending and nothing has failed.
  EXPECT_TRUE(op->IsFinished());
  EXPECT_TRUE(op->IsSuccessful());
  {
    Handle dropped = op->CreateRange();  // never issued: noop when it goes
  }
  EXPECT_EQ(StateOf(op, 0), "noop");
  EXPECT_TRUE(op->IsSuccessful());
  Handle done = op->CreateRange();
  done.SetQueued();
  EXPECT_FALSE(op->IsFinished());
  EXPECT_TRUE(op->AllSubOperationsIssued());
  done.SetSent();
  done.SetDone();
  EXPECT_TRUE(op->IsFinished());
  {
    // A queued piece whose last handle goes is evicted. That finishes it without counting as a
    // failure.
    Handle evicted = op->CreateRange();
    evicted.SetQueued();
  }
  EXPECT_EQ(StateOf(op, 2), "evicted");
  EXPECT_TRUE(op->IsFinished() && op->IsSuccessful());
  Handle failed = op->CreateRange();
  EXPECT_FALSE(op->AllSubOperationsIssued());
  failed.SetFailed("boom");
  EXPECT_TRUE(op->IsFinished());
  EXPECT_FALSE(op->IsSuccessful());
  // Failed is final: a release afterwards must not turn it into evicted.
  op->WithSubOperation(3, [](Sub* s) { s->Release(); });
  EXPECT_EQ(StateOf(op, 3), "failed");
}

TEST(PrefetchOperationTest, HandlesCopyMoveAndOutliveTheOperation) {
  auto op = std::make_shared<PrefetchOperation>(Range(0, 10));
  Handle a = op->CreateRange();
  a.SetQueued();
  Handle moved(std::move(a));
  // The moved-from handle no longer releases anything.
  a = Handle();
  // Had the old handle kept its claim, the assignment above would have evicted the piece.
  EXPECT_EQ(StateOf(op, 0), "queued");
  Handle copy = moved;
  EXPECT_EQ(copy.id(), moved.id());
  EXPECT_FALSE(copy.IsDiscarded());
  op.reset();
  EXPECT_TRUE(copy.IsDiscarded());
  copy.SetDone();  // skipped silently
  EXPECT_TRUE(Handle().IsDiscarded());
  EXPECT_FALSE(Handle().HasSubOperation());
  Handle orphan(Range(0, 1), Range(0, 1), std::weak_ptr<PrefetchOperation>());
  EXPECT_EQ(orphan.id(), -1);
}

TEST(PrefetchOperationTest, PrintingAndMisuse) {
  auto op = std::make_shared<PrefetchOperation>(Range(0, 4096));
  Handle handle = op->CreateRange();
  std::ostringstream h;
  h << handle;
  EXPECT_EQ(h.str(), "PrefetchRange{id=0, absolute=Range{0,4096}, relative=Range{0,4096}}");
  const std::string text = op->ToString();
  // The start time varies, so only the text before it and the last 12 characters are compared.
  EXPECT_EQ(text.rfind("PrefetchOperation{absolute_range=Range{0,4096}, issued_operations=1, "
                       "operations=[\n\tPrefetchOperation::SubOperation{state=created, error=, "
                       "started=",
                       0),
            0u);
  EXPECT_EQ(text.substr(text.size() - 12), ", ended=0}]}");
  PrefetchOperation unshared(Range(0, 1));
  // A handle needs a weak reference to its operation, which an object outside any shared_ptr
  // cannot give.
  EXPECT_THROW(unshared.CreateRange(), std::bad_weak_ptr);
  EXPECT_DEATH(op->MaybeUpdateAbsoluteRange(Range(-1, 5)), "range.Begin\\(\\) >= 0");
}

}  // namespace
}  // namespace norvane
