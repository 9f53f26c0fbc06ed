// StatusServer: the registry of the status pages of one client and the dispatcher that turns a
// request path into an answer.
//
// Pages (client/status/status_server_page.h) are registered under their URI; a request path is
// split at the first "/" after its first character into the key, which names the page, and the
// sub-path, the rest (so "/metrics/reset" reaches the page "/metrics" with "/reset"). The page
// chooses the content type and produces the body; HTML bodies are framed with the page's header
// and footer. The registry owns no page: the owner of a page unregisters it before destroying it.
//
// Callers: the embedded HTTP server (client/http/http_server.h), which binds HandleRequest as its
// handler, the crash reporter, which copies pages into crash reports, and NestedStatusServer,
// which forwards the requests below its URI. Each client object owns one status server.
//
// Thread-safety: internal synchronisation. The map sits under a mutex that HandleRequest holds
// only while it finds the page; the page is then asked without the lock, so a page must stay
// alive until every request that found it has been answered (owners stop the HTTP server before
// they unregister their pages). Registration may run while requests are answered.

#ifndef NORVANE_STATUS_STATUS_SERVER_H_
#define NORVANE_STATUS_STATUS_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/sync/mutex.h"

namespace norvane {

class StatusServerPage;

class StatusServer {
 public:
  // How long the token of a form stays good, and how many forms may wait for their POST at once
  // (a new form makes the oldest one's token go).
  static constexpr int64_t kFormTokenLifetimeS = 300;
  static constexpr size_t kMaxFormTokens = 64;

  StatusServer();
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Registers `page` under its GetUri(); registering the same page again changes nothing.
  // REQUIRES: `page` is not null, its URI begins with "/" and is not taken by another page
  // (each fatal otherwise).
  void Register(StatusServerPage* page);
  // Registers `page` unless its URI is taken (by this page or another one); true when it did.
  // REQUIRES: as Register, except that a taken URI is allowed.
  bool RegisterIfNotAlreadyRegistered(StatusServerPage* page);
  // Removes the entry under the URI of `page`, whichever page it holds. A URI without an entry is
  // logged at level Error. REQUIRES: `page` is not null.
  void Unregister(StatusServerPage* page);
  // Register or Unregister of every page in order; null entries are skipped.
  void RegisterAll(const std::vector<StatusServerPage*>& pages);
  void UnregisterAll(const std::vector<StatusServerPage*>& pages);

  // The answer to `path` (a request path without its query string). Sets `content_type` to the
  // content-type text of the answer; the not-found answers (" not found" behind the key, "No
  // pages registered") and the refusal to a remote HTTP caller (of a loopback-only page, or of a
  // request that changes state) leave it as it was, and mark the HTTP answer as not found or
  // forbidden (SetHttpAnswerStatus). Over HTTP, a path that changes state (the page's
  // ChangesState) is a command only as a POST whose form carries a token that a GET of the same
  // path gave: a GET is answered with the form that sends it, with a token of its own; a POST
  // without such a token is refused as forbidden. A token serves one POST of its path, within
  // kFormTokenLifetimeS. Errors thrown by the page pass to the caller.
  std::string HandleRequest(const std::string& path, std::string* content_type) const;
  // The landing-page menu: a table with one link per page in URI order, hidden pages only when
  // `show_hidden`.
  std::string RenderMenu(bool show_hidden) const;
  // A JSON array of {"path": URI} for every page in URI order that is not hidden (or
  // `show_hidden`) and is included in the listing (or not `only_listable`).
  nlohmann::json ListPagesJson(bool show_hidden, bool only_listable) const;

 private:
  // A new random token for one form of `path`.
  std::string IssueFormToken(const std::string& path) const;
  // Whether `token` is a token that a form of `path` was given and that is neither used nor
  // expired; a token found is used up.
  bool TakeFormToken(const std::string& path, const std::string& token) const;
  // A copy of the registered pages in URI order.
  std::vector<StatusServerPage*> GetPages() const;
  // Inserts `page`; true when its URI was free. Fatal checks as Register.
  bool Insert(StatusServerPage* page, bool allow_taken);

  mutable Mutex mutex_;
  // Byte-wise URI order: the order of the menu and the listing.
  std::map<std::string, StatusServerPage*> pages_ GUARDED_BY(mutex_);
  // The tokens of the forms given out and not used yet, oldest first.
  struct FormToken {
    std::string token;
    std::string path;
    int64_t issued_s;  // steady coarse clock
  };
  mutable std::deque<FormToken> form_tokens_ GUARDED_BY(mutex_);
};

}  // namespace norvane

#endif  // NORVANE_STATUS_STATUS_SERVER_H_
