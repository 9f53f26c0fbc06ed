/*
 * Calls the trace hooks directly and checks that no span becomes current, whether inside a scope,
 * after an annotation or on a second thread.
 */
#include "client/threads/trace.h"

#include <thread>

#include <gtest/gtest.h>

namespace norvane {
namespace {

TEST(TraceTest, HooksRecordNothing) {
  EXPECT_EQ(GetCurrentTraceSpan(), nullptr);
  {
    TraceScope scope("TraceTest::Body::begin", "TraceTest::Body::end");
    TraceAnnotate(&scope, "TraceTest::Point");
    EXPECT_EQ(GetCurrentTraceSpan(), nullptr);
    // With no current span, both calls must accept null.
    RetainTraceSpan(GetCurrentTraceSpan());
    ReleaseTraceSpan(GetCurrentTraceSpan());
  }
  TraceLog log(16);
  log.Annotate("rpc::ConnectionHandle::ReceiveHandler");
  std::thread other([] { EXPECT_EQ(GetCurrentTraceSpan(), nullptr); });
  other.join();
}

}  // namespace
}  // namespace norvane
