/*
 * Renders a page with one table per live pool. Pools enter the set at the end of their constructor
 * and leave it once their workers are joined, so a pool that is shutting down still shows its
 * remaining tasks. Rendering works on copied task descriptions, so a pool's queue lock is not held
 * while HTML is built.
 */
#include "client/threads/thread_pool_status_page.h"

#include <vector>

#include "client/base/clock.h"
#include "client/base/format.h"
#include "client/base/html.h"
#include "client/threads/thread_pool_executor.h"

namespace norvane {
namespace {

// Inserts the value as raw HTML, so callers escape free text first.
std::string Cell(const std::string& value) {
  return "<td>" + value + "</td>";
}

std::string PoolBlock(ThreadPoolExecutor* pool) {
  std::string html = "<h2>Pool \"" + EscapeHtml(pool->name()) + "\"</h2><table class=\"mainTable\">\n";
  const std::vector<ThreadPoolExecutor::Task> tasks = pool->GetTasks();
  if (tasks.empty()) {
    return html + "<tr><td>No tasks.</td></tr></table>";
  }
  // Read after the snapshot, so no task's start lies later than now.
  const int64_t now_ns = GetClock()->GetSteadyTimeNs();
  html +=
      "<tr><td style='font-weight: bold'>#</td><td style='font-weight: bold'>Thread ID</td><td "
      "style='font-weight: bold'>Queued for</td><td style='font-weight: bold'>Running "
      "for</td><td style='font-weight: bold'>Timeout</td><td style='font-weight: "
      "bold'>Task</td></tr>\n";
  for (size_t i = 0; i < tasks.size(); ++i) {
    const ThreadPoolExecutor::Task& task = tasks[i];
    const bool queued = task.thread_index == -1;
    html += "<tr class=\"mainTable\">";
    html += Cell(std::to_string(i));
    html += Cell(queued ? "" : std::to_string(task.thread_index));
    // Queued at 100, started at 250, now 600: shows 150 here and 350 as running; still queued, it
    // shows 500.
    html += Cell(FormatDuration((queued ? now_ns : task.started_at_ns) - task.queued_at_ns));
    html += Cell(queued ? "" : FormatDuration(now_ns - task.started_at_ns));
    // Add() stores a time-out of -1 as 0, meaning none.
    html += Cell(task.timeout_ms == 0 ? "&#x221e;" : FormatDurationMilliseconds(task.timeout_ms));
    html += Cell(EscapeHtml(task.name));
    html += "</tr>";
  }
  return html + "</table>";
}

}  // namespace

ThreadPoolStatusPage::ThreadPoolStatusPage() : StatusServerPage("/pools", "Thread Pools") {}

ThreadPoolStatusPage* ThreadPoolStatusPage::GetInstance() {
  // Never destroyed: pools that end during process exit still leave it.
  static ThreadPoolStatusPage* const page = new ThreadPoolStatusPage();
  return page;
}

void ThreadPoolStatusPage::Register(ThreadPoolExecutor* pool) {
  MutexLock lock(&mutex_);
  pools_.insert(pool);
}

void ThreadPoolStatusPage::Unregister(ThreadPoolExecutor* pool) {
  MutexLock lock(&mutex_);
  // Shutdown() can run twice, so the pool may already be gone.
  pools_.erase(pool);
}

std::string ThreadPoolStatusPage::GenerateStatusPage(const std::string& sub_path) const {
  std::string html;
  // Held throughout, so Unregister() blocks and no listed pool is destroyed mid-render.
  MutexLock lock(&mutex_);
  for (ThreadPoolExecutor* pool : pools_) {
    html += PoolBlock(pool);
  }
  return html;
}

}  // namespace norvane
