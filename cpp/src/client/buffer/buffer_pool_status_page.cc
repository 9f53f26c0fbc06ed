/*
 * Renders the statistics of the process-wide buffer pool as an HTML table. Each request takes
 * fresh rows from GetStatistics, and each value passes through Cell, which escapes it and wraps it
 * in a table cell.
 */
#include "client/buffer/buffer_pool_status_page.h"

#include "client/base/html.h"
#include "client/buffer/buffer_pool.h"

namespace norvane {
namespace {

// Escaping matters for the row labels: the unpooled row's label starts with ">", which is markup
// in HTML.
std::string Cell(const std::string& text) {
  return "<td>" + EscapeHtml(text) + "</td>";
}

}  // namespace

BufferPoolStatusPage* BufferPoolStatusPage::GetInstance() {
  static BufferPoolStatusPage page;
  return &page;
}

BufferPoolStatusPage::BufferPoolStatusPage() : StatusServerPage("/buffers", "Buffer Pools") {}

std::string BufferPoolStatusPage::GenerateStatusPage(const std::string& sub_path) const {
  std::string html =
      "<table style=\"width: 30%;text-align: right; white-space:nowrap; "
      "font-family: monospace\">"
      "<tr><td>buffer size</td><td>free in pool</td><td>numRequests</td>"
      "<td>creates</td><td>deletes</td><td>in use</td></tr>";
  for (const BufferPool::SizeClassStatistics& row : GetBufferPool()->GetStatistics()) {
    html += "<tr>";
    html += Cell(row.label);
    // A free count of -1 marks the unpooled row, which has no free list.
    html += Cell(row.free == -1 ? "unpooled" : std::to_string(row.free));
    html += Cell(std::to_string(row.requests));
    html += Cell(std::to_string(row.creates));
    html += Cell(std::to_string(row.deletes));
    html += Cell(std::to_string(row.in_use));
    html += "</tr>";
  }
  html += "</table>";
  return html;
}

}  // namespace norvane
