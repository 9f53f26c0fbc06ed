// NestedStatusServer: a status page that stands for a whole second status server. Every request
// below the page's URI is answered by that server, and absolute links ("href=\"/...") and form
// targets ("action=\"/...") in its HTML answers are moved below the page's URI, so that an
// embedding component can hang all pages of one client below a path of its own status server. The
// page is hidden: it is listed only where hidden pages are.
//
// Thread-safety: no state changes after construction; requests run on the caller's thread under
// the rules of the nested StatusServer.

#ifndef NORVANE_STATUS_NESTED_STATUS_SERVER_H_
#define NORVANE_STATUS_NESTED_STATUS_SERVER_H_

#include <string>

#include "client/status/status_server_page.h"

namespace norvane {

class StatusServer;

class NestedStatusServer : public StatusServerPage {
 public:
  // REQUIRES: `nested_server` outlives the page.
  NestedStatusServer(StatusServer* nested_server, std::string uri, std::string title);
  ~NestedStatusServer() override;

  bool UseDispatchRequest() const noexcept override { return true; }
  // The nested server's answer to `sub_path`, its links moved below GetUri() when it is HTML.
  // A page of the nested server that fails is answered with the error as "text/plain".
  std::string DispatchRequest(const std::string& sub_path,
                              std::string* content_type) const noexcept override;
  bool IsHidden() const override { return true; }

 private:
  StatusServer* const nested_server_;
};

}  // namespace norvane

#endif  // NORVANE_STATUS_NESTED_STATUS_SERVER_H_
