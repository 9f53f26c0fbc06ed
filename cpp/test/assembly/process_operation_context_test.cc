#include "assembly/process_operation_context.h"

#include <unistd.h>

#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace norvane {
namespace {

void ExpectTheServerItself(OperationContext* context) {
  EXPECT_EQ(context->GetUid(), static_cast<int32_t>(getuid()));
  EXPECT_EQ(context->GetGid(), static_cast<int32_t>(getgid()));
  EXPECT_EQ(context->GetLocalPid(), static_cast<int32_t>(getpid()));
  EXPECT_EQ(context->GetClientName(), "");
  std::vector<unsigned int> groups;
  context->GetSupplementaryGroups(&groups);
  EXPECT_TRUE(groups.empty());
}

TEST(ProcessOperationContextTest, TheProcessContextIsTheServerItselfAndSurvivesAClone) {
  ProcessOperationContext context(nullptr);
  ExpectTheServerItself(&context);
  std::unique_ptr<OperationContext> clone(context.Clone());
  ASSERT_NE(dynamic_cast<ProcessOperationContext*>(clone.get()), nullptr);
  ExpectTheServerItself(clone.get());
}

TEST(ProcessOperationContextTest, TheContextIsCurrentOnTheThreadWhileTheBodyRuns) {
  EXPECT_EQ(OperationContext::Get(), nullptr);
  const int result = WithProcessContext(nullptr, [] {
    OperationContext* current = OperationContext::Get();
    EXPECT_NE(dynamic_cast<ProcessOperationContext*>(current), nullptr);
    return current != nullptr ? current->GetUid() : -1;
  });
  EXPECT_EQ(result, static_cast<int32_t>(getuid()));
  EXPECT_EQ(OperationContext::Get(), nullptr);
}

}  // namespace
}  // namespace norvane
