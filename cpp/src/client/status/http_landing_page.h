// HttpLandingPage: the entry page of a client's status server ("Client Status"). Its HTML view
// shows the menu of the registered pages beside a table of facts about the client (mount point,
// client UUID, open volumes, global time, release, start time, host name, process id, kernel
// version, status page URL), read from the client's metrics; its JSON view (sub-path "/json")
// lists the paths of the pages for tools.
//
// Two instances belong to each client object, registered with its own status server: the public
// page "/", which leaves hidden pages out, and "/internal", which shows every page. The pages are
// themselves hidden.
//
// Thread-safety: no mutable state; facts are computed anew on every request from a snapshot of
// the metric registry.

#ifndef NORVANE_STATUS_HTTP_LANDING_PAGE_H_
#define NORVANE_STATUS_HTTP_LANDING_PAGE_H_

#include <string>
#include <utility>
#include <vector>

#include "client/status/status_server_page.h"

namespace norvane {

class MetricSnapshot;
class StatusServer;

// A client fact: label and value, as HTML in which every inserted text is escaped.
using ClientFact = std::pair<std::string, std::string>;

class HttpLandingPage : public StatusServerPage {
 public:
  // REQUIRES: `status_server` outlives the page.
  HttpLandingPage(StatusServer* status_server, std::string uri, std::string client_uuid,
                  bool show_all_pages);
  ~HttpLandingPage() override;

  // JSON for the sub-path "/json", HTML otherwise.
  StatusPageContentType GetContentType(const std::string& sub_path) const override;
  std::string GenerateStatusPage(const std::string& sub_path) const override;
  // {"status_page_paths":[{"path":...},...]} in compact form.
  std::string GenerateJson(const std::string& sub_path) const override;
  bool IsHidden() const override { return true; }

  const std::string& client_uuid() const { return client_uuid_; }
  bool show_all_pages() const { return show_all_pages_; }

 private:
  StatusServer* const status_server_;
  const std::string client_uuid_;
  const bool show_all_pages_;
};

// The values of the key/value pairs of metric `name` in `metrics`, joined with blanks; "unknown"
// when there is no such metric.
std::string GetMetricText(const MetricSnapshot& metrics, const std::string& name);

// The facts that `page` shows, in display order.
std::vector<ClientFact> CollectClientFacts(const HttpLandingPage& page);

}  // namespace norvane

#endif  // NORVANE_STATUS_HTTP_LANDING_PAGE_H_
