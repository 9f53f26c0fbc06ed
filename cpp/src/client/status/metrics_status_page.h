// MetricsStatusPage: the status page "/metrics" ("Monitoring Metrics"), one table of every
// registered metric in name order with its description as tooltip, its unit, its values and the
// notes its limits raise. Development builds colour rows by the severity of their notes and
// repeat metrics with notes in a "Highlighted Metrics" table on top. The sub-path "/reset" resets
// every metric.
//
// Thread-safety: no state of its own; every request reads the metrics through a registry
// snapshot, without the registry lock.

#ifndef NORVANE_STATUS_METRICS_STATUS_PAGE_H_
#define NORVANE_STATUS_METRICS_STATUS_PAGE_H_

#include <string>

#include "client/status/status_server_page.h"

namespace norvane {

class MetricsStatusPage : public StatusServerPage {
 public:
  // The process-wide page, created on first use.
  static MetricsStatusPage* GetInstance();

  ~MetricsStatusPage() override;

  // The shared style sheet with the rules for note lists and row colours of the build kind.
  std::string GetStyleSheet() const override;
  std::string GenerateStatusPage(const std::string& sub_path) const override;
  // "/reset" resets every metric.
  bool ChangesState(const std::string& sub_path) const override;

 private:
  // Publishes in "/time/coarse_clock" whether the process clock reads the coarse clocks.
  MetricsStatusPage();
};

}  // namespace norvane

#endif  // NORVANE_STATUS_METRICS_STATUS_PAGE_H_
