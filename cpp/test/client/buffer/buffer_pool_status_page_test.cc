/*
 * Checks the HTML page that reports buffer pool statistics, both its listing data and the table it
 * renders. The fixture installs a new process-wide pool for each test, so counters start at zero,
 * and the page singleton is rendered against whatever that pool has done so far. Expected tables
 * are put together from a fixed head and one Row per size class.
 */
#include "client/buffer/buffer_pool_status_page.h"

#include <string>

#include <gtest/gtest.h>

#include "client/buffer/buffer_pool.h"
#include "client/buffer/buffer_view.h"
#include "client/buffer/scoped_global_buffer_pool.h"

namespace norvane {
namespace {

const char kTableHead[] =
    "<table style=\"width: 30%;text-align: right; white-space:nowrap; font-family: monospace\">"
    "<tr><td>buffer size</td><td>free in pool</td><td>numRequests</td><td>creates</td>"
    "<td>deletes</td><td>in use</td></tr>";

// Inserts label and free unescaped, so a caller passes "&gt;" where the page shows a greater-than
// sign. The free column is text because the unpooled row has a word there instead of a count.
std::string Row(const std::string& label, const std::string& free, int requests, int creates,
                int deletes, int in_use) {
  return "<tr><td>" + label + "</td><td>" + free + "</td><td>" + std::to_string(requests) +
         "</td><td>" + std::to_string(creates) + "</td><td>" + std::to_string(deletes) +
         "</td><td>" + std::to_string(in_use) + "</td></tr>";
}

class BufferPoolStatusPageTest : public ::testing::Test {
 protected:
  std::string Render() const { return BufferPoolStatusPage::GetInstance()->GenerateStatusPage(""); }

  ScopedGlobalBufferPool scoped_pool_{ScopedGlobalBufferPool::kMallocAllocator};
};

TEST_F(BufferPoolStatusPageTest, IsTheListedPageBuffers) {
  BufferPoolStatusPage* const page = BufferPoolStatusPage::GetInstance();
  EXPECT_EQ(page, BufferPoolStatusPage::GetInstance());
  EXPECT_EQ(page->GetUri(), "/buffers");
  EXPECT_EQ(page->GetTitle(), "Buffer Pools");
  EXPECT_FALSE(page->IsHidden());
  EXPECT_EQ(page->GetContentType(""), StatusPageContentType::HTML);
}

TEST_F(BufferPoolStatusPageTest, FreshPoolShowsZeros) {
  std::string expected = kTableHead;
  for (const char* size : {"512", "4096", "10240", "32768", "524288", "8388608", "8519680"}) {
    expected += Row(size, "0", 0, 0, 0, 0);
  }
  expected += Row("&gt;8519680", "unpooled", 0, 0, 0, 0) + "</table>";
  EXPECT_EQ(Render(), expected);
}

TEST_F(BufferPoolStatusPageTest, RowsFollowAllocations) {
  // 100 bytes fall into the 512 class. Reset returns the buffer at once, which leaves one free and
  // none in use.
  BufferView::Allocate(GetBufferPool(), 100).Reset();
  // Above 8519680, hence unpooled; it stays held so that the page shows it in use.
  BufferView held = BufferView::Allocate(GetBufferPool(), 9000000);
  const std::string html = Render();
  EXPECT_NE(html.find("<tr><td>512</td><td>1</td><td>1</td><td>1</td><td>0</td><td>0</td></tr>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find(Row("&gt;8519680", "unpooled", 1, 1, 0, 1)), std::string::npos) << html;
  // The sub-path changes nothing.
  EXPECT_EQ(BufferPoolStatusPage::GetInstance()->GenerateStatusPage("/anything"), html);
}

}  // namespace
}  // namespace norvane
