#include "client/status/nested_status_server.h"

#include <boost/regex.hpp>
#include <exception>
#include <utility>

#include "client/log/logging.h"
#include "client/status/status_server.h"

namespace norvane {
namespace {

// Shared by every nested server; compiled on first use.
const boost::regex& AbsoluteLinkPattern() {
  static const boost::regex pattern("href=\"/");
  return pattern;
}
// The targets of forms, which the pages that change state show.
const boost::regex& AbsoluteFormPattern() {
  static const boost::regex pattern("action=\"/");
  return pattern;
}

}  // namespace

NestedStatusServer::NestedStatusServer(StatusServer* nested_server, std::string uri,
                                       std::string title)
    : StatusServerPage(std::move(uri), std::move(title)), nested_server_(nested_server) {}

NestedStatusServer::~NestedStatusServer() = default;

std::string NestedStatusServer::DispatchRequest(const std::string& sub_path,
                                                std::string* content_type) const noexcept {
  try {
    const boost::regex& pattern = AbsoluteLinkPattern();
    std::string answer = nested_server_->HandleRequest(sub_path, content_type);
    if (*content_type != "text/html") {
      return answer;
    }
    // The URI goes in literally: "$" or "\" in it are characters, not format references.
    answer = boost::regex_replace(answer, pattern, "href=\"" + GetUri() + "/",
                                  boost::regex_constants::format_literal);
    return boost::regex_replace(answer, AbsoluteFormPattern(), "action=\"" + GetUri() + "/",
                                boost::regex_constants::format_literal);
  } catch (const std::exception& e) {
    LOG(ERROR) << "Nested status page " << GetUri() << sub_path << " failed: " << e.what();
    *content_type = "text/plain";
    return "Status page " + GetUri() + sub_path + " failed: " + e.what();
  } catch (...) {
    LOG(ERROR) << "Nested status page " << GetUri() << sub_path << " failed";
    *content_type = "text/plain";
    return "Status page " + GetUri() + sub_path + " failed";
  }
}

}  // namespace norvane
