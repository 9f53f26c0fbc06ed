#include "client/status/status_server.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>
#include <random>
#include <utility>

#include "client/base/clock.h"
#include "client/base/hex_dump.h"
#include "client/base/html.h"
#include "client/base/string.h"
#include "client/status/http_answer.h"
#include "client/log/logging.h"
#include "client/status/status_server_page.h"

namespace norvane {
namespace {

// libcurl is set up once for the process, with all its features, while the library loads, and
// released at process exit.
class CurlGlobalInit {
 public:
  CurlGlobalInit() {
    const CURLcode result = curl_global_init(CURL_GLOBAL_ALL);
    if (result != CURLE_OK) {
      LOG(ERROR) << "curl_global_init failed: " << curl_easy_strerror(result);
    }
  }
  ~CurlGlobalInit() { curl_global_cleanup(); }
  CurlGlobalInit(const CurlGlobalInit&) = delete;
  CurlGlobalInit& operator=(const CurlGlobalInit&) = delete;
};

CurlGlobalInit g_curl_global_init;

// Whether `a` and `b` are equal, in a time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// The form that a GET of a path that changes state shows: its button sends the path as a POST
// with the page's token.
std::string ConfirmationForm(const std::string& path, const std::string& token) {
  return "<form method=\"post\" action=\"" + EscapeHtml(path) +
         "\"><p>This changes the state of the client: " + EscapeHtml(path) +
         "</p><input type=\"hidden\" name=\"token\" value=\"" + EscapeHtml(token) +
         "\"><input type=\"submit\" value=\"Confirm\"></form>";
}

}  // namespace

std::string StatusServer::IssueFormToken(const std::string& path) const {
  std::random_device random;
  uint32_t words[4];
  for (uint32_t& word : words) word = random();
  FormToken issued{BytesToHex(words, sizeof(words)), path, GetClock()->GetSteadyCoarseTimeS()};
  MutexLock lock(&mutex_);
  if (form_tokens_.size() >= kMaxFormTokens) form_tokens_.pop_front();
  form_tokens_.push_back(issued);
  return issued.token;
}

bool StatusServer::TakeFormToken(const std::string& path, const std::string& token) const {
  const int64_t now_s = GetClock()->GetSteadyCoarseTimeS();
  MutexLock lock(&mutex_);
  while (!form_tokens_.empty() && now_s - form_tokens_.front().issued_s >= kFormTokenLifetimeS) {
    form_tokens_.pop_front();
  }
  // Every token is compared in full, whichever matches.
  auto taken = form_tokens_.end();
  for (auto it = form_tokens_.begin(); it != form_tokens_.end(); ++it) {
    if (SameSecret(token, it->token) && it->path == path) taken = it;
  }
  if (taken == form_tokens_.end()) return false;
  form_tokens_.erase(taken);
  return true;
}

StatusServer::StatusServer() = default;

StatusServer::~StatusServer() = default;

bool StatusServer::Insert(StatusServerPage* page, bool allow_taken) {
  CHECK(page != nullptr);
  const std::string uri = page->GetUri();
  CHECK(uri[0] == '/') << "URI needs to start with /: " << uri;
  MutexLock lock(&mutex_);
  const auto item = pages_.emplace(uri, page);
  if (!allow_taken) {
    CHECK(item.second || item.first->second == page)
        << "StatusServerPage URI already registered:" << uri;
  }
  return item.second;
}

void StatusServer::Register(StatusServerPage* page) {
  Insert(page, false);
}

bool StatusServer::RegisterIfNotAlreadyRegistered(StatusServerPage* page) {
  return Insert(page, true);
}

void StatusServer::Unregister(StatusServerPage* page) {
  CHECK(page != nullptr);
  const std::string uri = page->GetUri();
  size_t erased = 0;
  {
    MutexLock lock(&mutex_);
    erased = pages_.erase(uri);
  }
  if (erased == 0) {
    LOG(ERROR) << "StatusServerPage URI is not registered: " << uri;
  }
}

void StatusServer::RegisterAll(const std::vector<StatusServerPage*>& pages) {
  for (StatusServerPage* page : pages) {
    if (page != nullptr) {
      Register(page);
    }
  }
}

void StatusServer::UnregisterAll(const std::vector<StatusServerPage*>& pages) {
  for (StatusServerPage* page : pages) {
    if (page != nullptr) {
      Unregister(page);
    }
  }
}

std::string StatusServer::HandleRequest(const std::string& path, std::string* content_type) const {
  const size_t slash = path.find('/', 1);
  const std::string key = slash == std::string::npos ? path : path.substr(0, slash);
  const std::string sub_path = slash == std::string::npos ? "" : path.substr(slash);

  StatusServerPage* page = nullptr;
  {
    MutexLock lock(&mutex_);
    if (pages_.empty()) {
      SetHttpAnswerStatus(HttpAnswerStatus::kNotFound);
      return "No pages registered";
    }
    const auto it = pages_.find(key);
    if (it == pages_.end()) {
      SetHttpAnswerStatus(HttpAnswerStatus::kNotFound);
      // The key comes from the request; a browser may read the answer as HTML.
      return EscapeHtml(key) + " not found";
    }
    page = it->second;
  }

  // A request that changes state is a command: neither a remote caller nor a page of another
  // site that makes the operator's own browser send it may give it.
  const bool changes_state = page->ChangesState(sub_path);
  if (page->IsRestrictedToLoopback() || changes_state) {
    if (IsAnsweringRemoteHttpCaller()) {
      LOG(WARNING) << "Refused status page " << path << " to a caller that is not local";
      SetHttpAnswerStatus(HttpAnswerStatus::kForbidden);
      return EscapeHtml(key) + " is only served to local callers";
    }
    if (IsAnsweringCrossSiteHttpRequest()) {
      LOG(WARNING) << "Refused status page " << path << " to a request made by another site";
      SetHttpAnswerStatus(HttpAnswerStatus::kForbidden);
      return EscapeHtml(key) + " is not served to requests made by another site";
    }
  }
  // Over HTTP a command is a POST with the token of a form that a GET of the same path showed;
  // the token serves that one POST. A page of another site can neither read a token nor send the
  // form without one, and a token seen once (in a log, a history) is of no further use.
  // In-process callers give commands directly.
  if (changes_state && IsAnsweringHttpRequest()) {
    if (!IsAnsweringHttpPost()) {
      *content_type = ContentTypeToString(StatusPageContentType::HTML);
      return page->GetHtmlHeader() + ConfirmationForm(path, IssueFormToken(path)) +
             page->GetHtmlFooter();
    }
    if (!TakeFormToken(path, HttpPostField("token"))) {
      LOG(WARNING) << "Refused status page " << path << " to a request without the page's token";
      SetHttpAnswerStatus(HttpAnswerStatus::kForbidden);
      return EscapeHtml(key) + " takes commands only from its own form";
    }
  }
  if (page->UseDispatchRequest()) {
    return page->DispatchRequest(sub_path.empty() ? "/" : sub_path, content_type);
  }
  const StatusPageContentType type = page->GetContentType(sub_path);
  *content_type = ContentTypeToString(type);
  switch (type) {
    case StatusPageContentType::HTML:
      return page->GetHtmlHeader() + page->GenerateStatusPage(sub_path) + page->GetHtmlFooter();
    case StatusPageContentType::TEXT:
      return page->GenerateText(sub_path);
    case StatusPageContentType::JSON:
      return page->GenerateJson(sub_path);
    case StatusPageContentType::BINARY:
      return page->GenerateBinary(sub_path);
  }
  return "";
}

std::vector<StatusServerPage*> StatusServer::GetPages() const {
  std::vector<StatusServerPage*> pages;
  MutexLock lock(&mutex_);
  pages.reserve(pages_.size());
  for (const auto& [uri, page] : pages_) {
    pages.push_back(page);
  }
  return pages;
}

std::string StatusServer::RenderMenu(bool show_hidden) const {
  std::string menu = "<table>";
  for (const StatusServerPage* page : GetPages()) {
    if (!show_hidden && page->IsHidden()) {
      continue;
    }
    menu += "<tr><td class='landing_menu_item'><a class='inverted' href=\"";
    menu += EscapeHtml(page->GetUri());
    menu += "\">";
    menu += ReplaceAll(EscapeHtml(page->GetTitle()), " ", "&nbsp;");
    menu += "</a></td></tr>";
  }
  return menu + "</table>";
}

nlohmann::json StatusServer::ListPagesJson(bool show_hidden, bool only_listable) const {
  nlohmann::json list = nlohmann::json::array();
  for (const StatusServerPage* page : GetPages()) {
    if ((show_hidden || !page->IsHidden()) && (!only_listable || page->IncludeInJsonListing())) {
      nlohmann::json entry = nlohmann::json::object();
      entry["path"] = page->GetUri();
      list.push_back(std::move(entry));
    }
  }
  return list;
}

}  // namespace norvane
