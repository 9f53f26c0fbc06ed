/*
 * Builds an HTML table afresh for each request from the name and due-time pairs that the default
 * timer service returns.
 */
#include "client/threads/timer_status_page.h"

#include "client/base/clock.h"
#include "client/base/format.h"
#include "client/base/html.h"
#include "client/threads/timer_wheel_executor.h"

namespace norvane {

TimerStatusPage::TimerStatusPage() : StatusServerPage("/timer", "Timers") {}

TimerStatusPage* TimerStatusPage::GetInstance() {
  // Never destroyed: it may be asked for while the process exits.
  static TimerStatusPage* const page = new TimerStatusPage();
  return page;
}

std::string TimerStatusPage::GenerateStatusPage(const std::string& sub_path) const {
  // Due times count on this steady clock too; one reading serves all rows.
  const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();
  std::string html =
      "<h2>Registered Timers</h2><table class=\"mainTable\">\n<tr><td style='font-weight: "
      "bold'>Timer</td><td style='font-weight: bold'>next execution in</td></tr>\n";
  for (const auto& [name, due_ms] : GetDefaultTimer()->GetTimers()) {
    // Zero marks a running or cancelled timer, or a busy-lock row, so it is tested before
    // subtracting. With now_ms 5000, a due_ms of 65000 shows 60000 ms.
    html += "<tr class=\"mainTable\"><td>" + EscapeHtml(name) + "</td><td>" +
            (due_ms == 0 ? std::string("currently running or aborted")
                         : FormatDurationMilliseconds(due_ms - now_ms)) +
            "</td></tr>\n";
  }
  // The default wheel reads minute slots from index 0: at minute 58, a timer due at minute 2
  // precedes one due at minute 59.
  return html +
         "</table><p>Please note, that timers are not strictly sorted due to the way they are "
         "stored internally.</p>";
}

}  // namespace norvane
