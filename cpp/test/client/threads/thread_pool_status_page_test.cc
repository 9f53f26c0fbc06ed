/*
 * Checks the HTML that the status page singleton renders for live thread pools. Each test builds
 * its own pools under distinct names, renders the page through Page, and either searches the whole
 * page or cuts out one pool's table with PoolBlock, so other pools in the process do not disturb
 * it. The busy-pool test holds a worker at an ArrivalGate to keep the rows steady while it reads
 * them.
 */
#include "client/threads/thread_pool_status_page.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/format.h"
#include "client/threads/thread_pool_executor.h"
#include "test/client/threads/threads_test_support.h"

namespace norvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ArrivalGate;

// The block of pool `name` on the page.
std::string PoolBlock(const std::string& html, const std::string& name) {
  const std::string heading = "<h2>Pool \"" + name + "\"</h2>";
  // The search includes the closing quote and tag, so a pool whose name merely starts with this
  // one does not match. An absent pool gives an empty string.
  const size_t begin = html.find(heading);
  if (begin == std::string::npos) {
    return "";
  }
  // The 8 is the length of the closing table tag, which keeps that tag in the block.
  return html.substr(begin, html.find("</table>", begin) + 8 - begin);
}

std::string Page() {
  return ThreadPoolStatusPage::GetInstance()->GenerateStatusPage("");
}

TEST(ThreadPoolStatusPageTest, Identity) {
  ThreadPoolStatusPage* page = ThreadPoolStatusPage::GetInstance();
  EXPECT_EQ(page->GetUri(), "/pools");
  EXPECT_EQ(page->GetTitle(), "Thread Pools");
  EXPECT_TRUE(page->IsHidden());
  EXPECT_EQ(page->GenerateJson(""), "");
  EXPECT_EQ(page->GenerateText(""), "");
}

TEST(ThreadPoolStatusPageTest, IdlePoolShowsNoTasks) {
  ThreadPoolExecutor pool("page_idle_pool", 2);
  pool.WaitUntilIdle();
  EXPECT_EQ(PoolBlock(Page(), "page_idle_pool"),
            "<h2>Pool \"page_idle_pool\"</h2><table class=\"mainTable\">\n"
            "<tr><td>No tasks.</td></tr></table>");
}

TEST(ThreadPoolStatusPageTest, RunningAndQueuedTasks) {
  ThreadPoolExecutor pool("page_busy_pool", 1);
  ArrivalGate gate;
  pool.Add("<running>", [&] { gate.Pass(); }, 0);
  // Without this wait the first task might still be queued when the page is rendered, and its
  // thread cell would be empty. Held at the gate, it occupies the only worker, so both later tasks
  // stay queued.
  gate.WaitForArrivals(1);
  pool.Add("queued_no_timeout", [] {}, -1);
  pool.Add("queued_default", [] {}, 0);
  const std::string block = PoolBlock(Page(), "page_busy_pool");
  EXPECT_THAT(block,
              HasSubstr("<tr><td style='font-weight: bold'>#</td><td style='font-weight: "
                        "bold'>Thread ID</td><td style='font-weight: bold'>Queued for</td><td "
                        "style='font-weight: bold'>Running for</td><td style='font-weight: "
                        "bold'>Timeout</td><td style='font-weight: bold'>Task</td></tr>\n"));
  // The running task: worker 0, escaped name, the default time-out.
  EXPECT_THAT(block, HasSubstr("<tr class=\"mainTable\"><td>0</td><td>0</td><td>"));
  // The queued and running times vary between runs, so the checks match only the cells around
  // them. A time-out of 0 is shown as 60000 ms.
  EXPECT_THAT(block, HasSubstr("<td>" + FormatDurationMilliseconds(60000) +
                               "</td><td>&lt;running&gt;</td></tr>"));
  // Queued tasks have no worker and no running time.
  EXPECT_THAT(block, HasSubstr("<tr class=\"mainTable\"><td>1</td><td></td><td>"));
  // A time-out of -1 is shown as the infinity sign.
  EXPECT_THAT(block, HasSubstr("</td><td></td><td>&#x221e;</td><td>queued_no_timeout</td></tr>"));
  EXPECT_THAT(block, HasSubstr("<tr class=\"mainTable\"><td>2</td><td></td><td>"));
  EXPECT_THAT(block, HasSubstr("</td><td></td><td>" + FormatDurationMilliseconds(60000) +
                               "</td><td>queued_default</td></tr>"));
  // The gate must open before the wait, or the worker would never finish. The wait then keeps the
  // gate alive until the task has left it, as the gate is destroyed before the pool.
  gate.Open();
  pool.WaitUntilIdle();
}

TEST(ThreadPoolStatusPageTest, ShutDownPoolIsNotListed) {
  ThreadPoolExecutor pool("page_gone_pool", 1);
  EXPECT_THAT(Page(), HasSubstr("page_gone_pool"));
  // The pool object still exists at the second check, so it is Shutdown, not destruction, that
  // removes the entry.
  pool.Shutdown();
  EXPECT_THAT(Page(), Not(HasSubstr("page_gone_pool")));
}

TEST(ThreadPoolStatusPageTest, RenderedDocumentFramesTheBody) {
  ThreadPoolExecutor pool("page_frame_pool", 1);
  const std::string document = ThreadPoolStatusPage::GetInstance()->GetHtmlHeader() + Page() +
                               ThreadPoolStatusPage::GetInstance()->GetHtmlFooter();
  EXPECT_THAT(document, HasSubstr("<title>Thread Pools &middot; Norvane</title>"));
  EXPECT_THAT(document, HasSubstr("page_frame_pool"));
}

}  // namespace
}  // namespace norvane
