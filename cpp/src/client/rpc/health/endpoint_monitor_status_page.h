// rpc::EndpointMonitorStatusPage: the status page "/connections" ("Connections"), one table of
// every endpoint of every rpc::EndpointMonitor of the process: liveness, the age of the service,
// the requests in flight, and per connection the kernel's TCP statistics and its security.
// "/connections/json" answers the same data as JSON. Each HTML rendering first takes a fresh
// netlink dump of every monitor, so the numbers are current.
//
// Monitors add themselves when they are built and remove themselves when they are destroyed.
//
// Thread-safety: renders on any thread. An HTML rendering holds `rendering_` alone, which
// RemoveMonitor takes too, while it waits for the monitors' netlink dumps without `mutex_`; the
// JSON renderings, AddMonitor and RemoveMonitor take `mutex_`. So renderings run one at a time,
// and a monitor being destroyed waits for a rendering in progress. Lock order: `rendering_`,
// `mutex_`, then a monitor's locks.

#ifndef NORVANE_RPC_HEALTH_ENDPOINT_MONITOR_STATUS_PAGE_H_
#define NORVANE_RPC_HEALTH_ENDPOINT_MONITOR_STATUS_PAGE_H_

#include <set>
#include <string>

#include "client/sync/gate.h"
#include "client/sync/mutex.h"
#include "client/status/status_server_page.h"

namespace norvane::rpc {

class EndpointMonitor;

class EndpointMonitorStatusPage : public StatusServerPage {
 public:
  // The process-wide page, made on first use.
  static EndpointMonitorStatusPage* Get();

  // Adding a monitor that is present changes nothing.
  void AddMonitor(EndpointMonitor* monitor) EXCLUDES(mutex_);
  void RemoveMonitor(EndpointMonitor* monitor) EXCLUDES(mutex_);

  std::string GetStyleSheet() const override;
  // JSON for the sub-path "/json", HTML for any other.
  StatusPageContentType GetContentType(const std::string& sub_path) const override;
  std::string GenerateStatusPage(const std::string& sub_path) const override EXCLUDES(mutex_);
  // An array with one element per monitor (null for one without endpoints); empty when the JSON
  // cannot be made.
  std::string GenerateJson(const std::string& sub_path) const override EXCLUDES(mutex_);

 private:
  EndpointMonitorStatusPage();

  mutable Gate rendering_;
  mutable Mutex mutex_;
  // Not owned; iterated in pointer order.
  std::set<EndpointMonitor*> monitors_ GUARDED_BY(mutex_);
};

}  // namespace norvane::rpc

#endif  // NORVANE_RPC_HEALTH_ENDPOINT_MONITOR_STATUS_PAGE_H_
