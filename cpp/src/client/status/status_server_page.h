// StatusServerPage: the base class of every page of the HTTP status server.
//
// A page has a URI (its path, beginning with "/") and a title, both fixed at construction. The
// status server (client/status/status_server.h) asks it for content through the virtual operations
// below, for a sub-path: the rest of the request path behind the page's own first component
// ("/reset" for "/metrics/reset"), or empty when the request named the page alone. GetContentType
// chooses the kind of answer; the matching Generate* operation produces the body. The status server
// frames an HTML body with GetHtmlHeader() and GetHtmlFooter(). A page that answers every request
// itself (a nested status server) returns true from UseDispatchRequest and overrides
// DispatchRequest instead.
//
// Pages override only what they need. Constructing a page registers it nowhere: its owner
// registers it with a status server and unregisters it before destroying it.
//
// Every text a page inserts into HTML is escaped (client/base/html.h); text, JSON and binary
// answers carry raw text.
//
// Thread-safety: URI and title never change, so the base operations need no lock. Pages are asked
// for content on the HTTP server's thread and while a crash report is written; a page that shows
// changing state protects it itself.

#ifndef NORVANE_STATUS_STATUS_SERVER_PAGE_H_
#define NORVANE_STATUS_STATUS_SERVER_PAGE_H_

#include <cstdint>
#include <string>

namespace norvane {

enum class StatusPageContentType : int32_t {
  HTML = 0,    // "text/html"
  TEXT = 1,    // "text/plain"
  JSON = 2,    // "application/json"
  BINARY = 3,  // "application/octet-stream"
};

// The content-type text of `type`.
std::string ContentTypeToString(StatusPageContentType type);

class StatusServerPage {
 public:
  StatusServerPage(std::string uri, std::string title);
  // Does not unregister the page.
  virtual ~StatusServerPage();
  StatusServerPage(const StatusServerPage&) = delete;
  StatusServerPage& operator=(const StatusServerPage&) = delete;

  // True: every request goes unprocessed to DispatchRequest, and none of the operations from
  // GetContentType on is used. Default false.
  virtual bool UseDispatchRequest() const noexcept;
  // The answer to a request when UseDispatchRequest(); sets `content_type` to its content-type
  // text. `sub_path` is "/" when the request named the page alone. Must not throw. Default:
  // "DispatchRequest used but not implemented" as "text/plain".
  virtual std::string DispatchRequest(const std::string& sub_path,
                                      std::string* content_type) const noexcept;
  // The opening of every HTML answer: head with title and style sheet, and the heading. Calls
  // GetTitle() and GetStyleSheet() once each, so that their overrides take effect.
  virtual std::string GetHtmlHeader() const;
  // "</body></html>".
  virtual std::string GetHtmlFooter() const;
  virtual std::string GetTitle() const;
  virtual std::string GetUri() const;
  // The style sheet shared by all pages; an override returns it followed by its own rules.
  virtual std::string GetStyleSheet() const;
  // Default: HTML for every sub-path.
  virtual StatusPageContentType GetContentType(const std::string& sub_path) const;
  // The body that goes between GetHtmlHeader() and GetHtmlFooter(). Default empty.
  virtual std::string GenerateStatusPage(const std::string& sub_path) const;
  // The "text/plain", "application/json" and "application/octet-stream" answers (bytes held in a
  // string). Default empty; the HTTP server answers an empty body as not found.
  virtual std::string GenerateText(const std::string& sub_path) const;
  virtual std::string GenerateJson(const std::string& sub_path) const;
  virtual std::string GenerateBinary(const std::string& sub_path) const;
  // A hidden page is served but left out of the public landing page's menu and listing.
  // Default false.
  virtual bool IsHidden() const;
  // False leaves the page out of the landing pages' JSON listing, hidden or not. Default true.
  virtual bool IncludeInJsonListing() const;
  // True: the page answers only callers on the loopback interface (and in-process callers such
  // as the crash reporter); an HTTP request from elsewhere, or one that a page of another site
  // made a browser send, is refused before the page is asked. For pages that reveal secrets or
  // do work, such as a dump of process memory. Default false.
  virtual bool IsRestrictedToLoopback() const;
  // True: a request for `sub_path` changes state or does work (resets counters, switches a mode,
  // writes a dump), so it is refused as requests for the pages restricted to loopback are, and
  // over HTTP it is done only on a POST with the token of the form that a GET shows. Default
  // false.
  virtual bool ChangesState(const std::string& sub_path) const;

 private:
  const std::string uri_;
  const std::string title_;
};

}  // namespace norvane

#endif  // NORVANE_STATUS_STATUS_SERVER_PAGE_H_
