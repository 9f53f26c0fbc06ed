// TimerStatusPage: the status page "/timer" ("Timers"), which lists the timers of the process-wide
// timer service with the time until each runs. Hidden from the landing page's menu; HTML only.
//
// Thread-safety: no state of its own; the timer service reads its lists with bounded try-locks, so
// a busy wheel shows placeholder rows instead of blocking the page.

#ifndef NORVANE_THREADS_TIMER_STATUS_PAGE_H_
#define NORVANE_THREADS_TIMER_STATUS_PAGE_H_

#include <string>

#include "client/status/status_server_page.h"

namespace norvane {

class TimerStatusPage : public StatusServerPage {
 public:
  // The process-wide page, created on first use.
  static TimerStatusPage* GetInstance();

  // Lists GetDefaultTimer()'s timers, which creates and starts the default wheel when no timer
  // service is set yet.
  std::string GenerateStatusPage(const std::string& sub_path) const override;
  bool IsHidden() const override { return true; }

 private:
  TimerStatusPage();
};

}  // namespace norvane

#endif  // NORVANE_THREADS_TIMER_STATUS_PAGE_H_
