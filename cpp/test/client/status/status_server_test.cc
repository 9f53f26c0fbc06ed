/*
 * Checks how a status server picks a page for a path, frames its answer, lists its pages and
 * guards the commands that change a page's state. Small page classes answer with short known texts
 * and record or count what reached them, so a test can compare both the answer and its effect.
 * Tests call HandleRequest directly, which counts as an in-process caller, or put an HttpServer in
 * front whose handler forwards to it, so that caller address, request headers and form tokens come
 * into play. Pages are registered by pointer and stay owned by the test, and a command over HTTP
 * needs a GET for its token before the POST.
 */
#include "client/status/status_server.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/client/http/http_test_client.h"
#include "test/client/log/logged_messages.h"
#include "client/base/clock.h"
#include "client/http/http_server.h"
#include "client/status/http_answer.h"
#include "client/status/status_server_page.h"

namespace norvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Post;
using testing::TokenOf;

// Exact size in bytes of the style sheet that StatusServerPage supplies by default.
// PlainPageAnswersTheFrameAroundAnEmptyBody cuts the answer at this length, so adding or removing
// one byte of that style sheet means changing this number too.
constexpr size_t kStyleSheetLength = 1301;

// A page that answers by a fixed content type and records the sub-paths it was asked for.
class RecordingPage : public StatusServerPage {
 public:
  // The defaults make a visible, listable HTML page. The two flags sit side by side and are easy
  // to swap: a lone fourth argument of true hides the page, while "false, false" leaves it visible
  // but out of the filtered JSON listing.
  RecordingPage(std::string uri, std::string title,
                StatusPageContentType type = StatusPageContentType::HTML, bool hidden = false,
                bool listable = true)
      : StatusServerPage(std::move(uri), std::move(title)),
        type_(type),
        hidden_(hidden),
        listable_(listable) {}

  // The server asks for the content type once per request it hands to this page, which makes this
  // the place to record the sub-path. Asking twice would double the entries and break the
  // ElementsAre checks.
  StatusPageContentType GetContentType(const std::string& sub_path) const override {
    sub_paths_.push_back(sub_path);
    return type_;
  }
  // Echoes the sub-path into the body, so the answer itself shows how the path was split:
  // "/metrics/reset" yields "html/reset" from the page at "/metrics".
  std::string GenerateStatusPage(const std::string& sub_path) const override {
    return "html" + sub_path;
  }
  std::string GenerateText(const std::string& sub_path) const override { return "abc"; }
  // The length is passed explicitly because the first byte is a NUL. Built from the literal alone,
  // the string would stop there and be empty.
  std::string GenerateBinary(const std::string& sub_path) const override {
    return std::string("\0\1", 2);
  }
  bool IsHidden() const override { return hidden_; }
  bool IncludeInJsonListing() const override { return listable_; }

  const std::vector<std::string>& sub_paths() const { return sub_paths_; }

 private:
  const StatusPageContentType type_;
  const bool hidden_;
  const bool listable_;
  // Mutable because GetContentType is const. It has no lock, so the test that reads it makes its
  // requests directly on its own thread.
  mutable std::vector<std::string> sub_paths_;
};

// A page that takes every request itself.
class DispatchingPage : public StatusServerPage {
 public:
  explicit DispatchingPage(std::string uri) : StatusServerPage(std::move(uri), "Dispatching") {}
  bool UseDispatchRequest() const noexcept override { return true; }
  // The page sets the content type itself and its text goes out without the HTML header and
  // footer, which is how the tests tell this route from the Generate methods.
  std::string DispatchRequest(const std::string& sub_path,
                              std::string* content_type) const noexcept override {
    *content_type = "application/json";
    return "dispatched " + sub_path;
  }
};

// Answers as BINARY so that the body is exactly "memory" with no HTML frame around it, which lets
// the test compare a whole HTTP response.
class LoopbackOnlyPage : public StatusServerPage {
 public:
  LoopbackOnlyPage() : StatusServerPage("/secret", "Secret") {}
  StatusPageContentType GetContentType(const std::string&) const override {
    return StatusPageContentType::BINARY;
  }
  std::string GenerateBinary(const std::string&) const override { return "memory"; }
  bool IsRestrictedToLoopback() const override { return true; }
};

struct DispatchCase {
  std::string path;
  std::string answer;
  // Expected value of the caller's string after the call; "unchanged" means the server must not
  // have written to it.
  std::string content_type;
};

// The text up to the second slash selects the page, and the rest, with its leading slash, is the
// sub-path. "/metrics/reset/" goes to "/metrics" with "/reset/", the trailing slash kept.
TEST(StatusServerTest, DispatchesByTheFirstPathComponent) {
  StatusServer server;
  RecordingPage root("/", "Root");
  RecordingPage metrics("/metrics", "Metrics");
  RecordingPage internal("/internal", "Internal", StatusPageContentType::TEXT);
  DispatchingPage child("/child");
  // A null entry in the list is skipped here, while Register(nullptr) ends the process.
  server.RegisterAll({&root, &metrics, nullptr, &internal, &child});

  const std::string header = root.GetHtmlHeader();
  // "//json" has an empty first component, so it reaches the root page with sub-path "/json",
  // whereas "/json" names a page that is not registered: the root page is no fallback. A
  // dispatching page gets "/" for a bare "/child", where a generating page gets an empty sub-path.
  // Percent escapes are not decoded, so "/child%2Fx" is one component and does not match "/child".
  const std::vector<DispatchCase> cases = {
      {"/", header + "html</body></html>", "text/html"},
      {"//json", header + "html/json</body></html>", "text/html"},
      {"/metrics", metrics.GetHtmlHeader() + "html</body></html>", "text/html"},
      {"/metrics/reset", metrics.GetHtmlHeader() + "html/reset</body></html>", "text/html"},
      {"/metrics/reset/", metrics.GetHtmlHeader() + "html/reset/</body></html>", "text/html"},
      {"/internal/json", "abc", "text/plain"},
      {"/json", "/json not found", "unchanged"},
      {"/foo/bar", "/foo not found", "unchanged"},
      {"", " not found", "unchanged"},
      {"/child", "dispatched /", "application/json"},
      {"/child/", "dispatched /", "application/json"},
      {"/child/x/y", "dispatched /x/y", "application/json"},
      {"/child%2Fx", "/child%2Fx not found", "unchanged"},
  };
  for (const DispatchCase& c : cases) {
    // Set afresh for each case, so a not-found answer that wrote a content type, or one left over
    // from the case before, would show.
    std::string content_type = "unchanged";
    EXPECT_EQ(server.HandleRequest(c.path, &content_type), c.answer) << c.path;
    EXPECT_EQ(content_type, c.content_type) << c.path;
  }
  // These lists also prove that the not-found paths reached none of the recording pages: "/json"
  // left no entry at the root.
  EXPECT_THAT(root.sub_paths(), ElementsAre("", "/json"));
  EXPECT_THAT(metrics.sub_paths(), ElementsAre("", "/reset", "/reset/"));
  EXPECT_THAT(internal.sub_paths(), ElementsAre("/json"));
}

TEST(StatusServerTest, AnswersByContentType) {
  StatusServer server;
  RecordingPage text("/text", "Text", StatusPageContentType::TEXT);
  RecordingPage json("/json", "Json", StatusPageContentType::JSON);
  RecordingPage binary("/binary", "Binary", StatusPageContentType::BINARY);
  server.RegisterAll({&text, &json, &binary});
  std::string content_type;
  EXPECT_EQ(server.HandleRequest("/text", &content_type), "abc");
  EXPECT_EQ(content_type, "text/plain");
  // A JSON page without a JSON generator answers with an empty body.
  EXPECT_EQ(server.HandleRequest("/json", &content_type), "");
  EXPECT_EQ(content_type, "application/json");
  EXPECT_EQ(server.HandleRequest("/binary", &content_type), std::string("\0\1", 2));
  EXPECT_EQ(content_type, "application/octet-stream");
}

// With no page at all the answer differs from "not found" and is the same for whatever path is
// tried, the empty one included. The content type is left alone.
TEST(StatusServerTest, EmptyRegistryAnswersNoPagesRegistered) {
  StatusServer server;
  for (const char* path : {"/", "/metrics", ""}) {
    std::string content_type;
    EXPECT_EQ(server.HandleRequest(path, &content_type), "No pages registered");
    EXPECT_EQ(content_type, "");
  }
}

TEST(StatusServerTest, RegistrationRules) {
  StatusServer server;
  RecordingPage first("/page", "First");
  RecordingPage second("/page", "Second");
  // Collects log messages from here to the end of the test. Registering the same page twice must
  // be silent, which the empty check after the lookups confirms.
  testing::LoggedMessages logged;
  server.Register(&first);
  server.Register(&first);
  // Returns false whether the URI is held by another page or by this very page. The holder stays
  // in place, as the title "First" in the next answer shows.
  EXPECT_FALSE(server.RegisterIfNotAlreadyRegistered(&second));
  EXPECT_FALSE(server.RegisterIfNotAlreadyRegistered(&first));
  std::string content_type;
  EXPECT_THAT(server.HandleRequest("/page", &content_type), HasSubstr("<title>First "));
  EXPECT_TRUE(logged.Get().empty());

  // Unregistering a page removes whatever page holds its URI.
  server.Unregister(&second);
  // The registry held one URI, so removing it leaves the server empty and the answer is not "/page
  // not found".
  EXPECT_EQ(server.HandleRequest("/page", &content_type), "No pages registered");
  EXPECT_TRUE(server.RegisterIfNotAlreadyRegistered(&second));
  EXPECT_THAT(server.HandleRequest("/page", &content_type), HasSubstr("<title>Second "));
  // Null entries are skipped here as in RegisterAll. The log check below expects exactly one
  // message, so neither this call nor the earlier Unregister of a registered URI may log.
  server.UnregisterAll({nullptr, &second});

  RecordingPage stranger("/stranger", "Stranger");
  server.Unregister(&stranger);
  EXPECT_THAT(logged.Get(),
              ElementsAre(HasSubstr("StatusServerPage URI is not registered: /stranger")));
}

// EXPECT_DEATH runs its statement in a child process and matches the pattern as a regular
// expression against what the child writes to stderr. The servers are built inside the statements,
// so no registration carries over from one case to the next.
TEST(StatusServerDeathTest, InvalidRegistrationsEndTheProcess) {
  RecordingPage first("/page", "First");
  RecordingPage second("/page", "Second");
  // A page with a bad URI can be constructed without harm; the leading slash is checked when the
  // page is registered.
  RecordingPage no_slash("metrics", "Metrics");
  RecordingPage empty("", "Empty");
  EXPECT_DEATH(
      {
        StatusServer server;
        server.Register(&first);
        server.Register(&second);
      },
      "StatusServerPage URI already registered:/page");
  // The brackets are escaped because the expected text is a regular expression, in which a bare
  // [0] would match the single character 0.
  EXPECT_DEATH(
      {
        StatusServer server;
        server.Register(&no_slash);
      },
      "uri\\[0\\] == '/'.*URI needs to start with /: metrics");
  // An empty URI has no first character to compare, yet must end in the same message. It goes
  // through RegisterIfNotAlreadyRegistered to show that this call checks the URI too, instead of
  // returning false.
  EXPECT_DEATH(
      {
        StatusServer server;
        server.RegisterIfNotAlreadyRegistered(&empty);
      },
      "URI needs to start with /: ");
  EXPECT_DEATH(
      {
        StatusServer server;
        server.Register(nullptr);
      },
      "page != nullptr");
}

// Rows follow the URI, not the order of registration: "/b" is registered first but "/a" is listed
// first. An empty registry still gives a complete table.
TEST(StatusServerTest, MenuListsPagesInUriOrderWithEscapedTitles) {
  StatusServer server;
  EXPECT_EQ(server.RenderMenu(true), "<table></table>");
  RecordingPage bee("/b", "Bee Page");
  RecordingPage a("/a", "A");
  RecordingPage hidden("/h", "Hidden <Page>", StatusPageContentType::HTML, true);
  server.RegisterAll({&bee, &a, &hidden});
  const std::string row_start = "<tr><td class='landing_menu_item'><a class='inverted' href=\"";
  // Passing false leaves hidden pages out. Spaces in a title become "&nbsp;", so "Bee Page" stays
  // on one line of the menu.
  EXPECT_EQ(server.RenderMenu(false), "<table>" + row_start + "/a\">A</a></td></tr>" + row_start +
                                          "/b\">Bee&nbsp;Page</a></td></tr></table>");
  // The match includes the closing table tag, so it also proves that the hidden page is the last
  // row, "/h" sorting after "/b".
  EXPECT_THAT(server.RenderMenu(true),
              HasSubstr(row_start + "/h\">Hidden&nbsp;&lt;Page&gt;</a></td></tr></table>"));
}

// The first argument adds hidden pages and the second keeps to those whose IncludeInJsonListing is
// true. With (false, true) only "/open" is left; (true, true) adds "/hidden"; (false, false) adds
// "/unlisted" instead. The entries are sorted by path.
TEST(StatusServerTest, JsonListingByHiddenAndListable) {
  StatusServer server;
  RecordingPage open("/open", "Open");
  RecordingPage hidden("/hidden", "Hidden", StatusPageContentType::HTML, true);
  RecordingPage unlisted("/unlisted", "Unlisted", StatusPageContentType::HTML, false, false);
  server.RegisterAll({&open, &hidden, &unlisted});
  EXPECT_EQ(server.ListPagesJson(false, true).dump(), R"([{"path":"/open"}])");
  EXPECT_EQ(server.ListPagesJson(true, true).dump(), R"([{"path":"/hidden"},{"path":"/open"}])");
  EXPECT_EQ(server.ListPagesJson(false, false).dump(),
            R"([{"path":"/open"},{"path":"/unlisted"}])");
  // An empty listing must still be an array: a default-constructed nlohmann json value would dump
  // as "null".
  StatusServer empty;
  EXPECT_EQ(empty.ListPagesJson(true, false).dump(), "[]");
}

TEST(StatusServerTest, LoopbackOnlyPageIsServedToLocalCallersOnly) {
  StatusServer server;
  LoopbackOnlyPage secret;
  server.Register(&secret);
  // In-process callers such as the crash reporter get it.
  std::string content_type;
  EXPECT_EQ(server.HandleRequest("/secret", &content_type), "memory");

  // Declared after the server and the page, so it is destroyed before them. Its handler holds a
  // reference to the server and must not outlive it.
  HttpServer http;
  // Listening on all IPv4 interfaces is what lets the last part of the test connect through a
  // non-loopback address. Port 0 has the system choose a free port, which GetPort then reports.
  http.Start("0.0.0.0", 0, [&server](const std::string& path, std::string* type) {
    return server.HandleRequest(path, type);
  });
  ASSERT_TRUE(http.IsStarted());
  EXPECT_EQ(testing::Exchange(http.GetPort(), testing::Get("/secret")),
            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: "
            "application/octet-stream\r\n\r\nmemory");
  // A page of another site that makes the operator's browser ask for it gets nothing.
  EXPECT_THAT(testing::Exchange(http.GetPort(),
                                "GET /secret HTTP/1.1\r\nHost: localhost\r\n"
                                "Sec-Fetch-Site: cross-site\r\n\r\n"),
              HasSubstr("403 Forbidden"));

  const std::string own_address = testing::OwnNonLoopbackAddress();
  // The skip returns from the test at once, so the checks that need no second address come first
  // and have already run.
  if (own_address.empty()) {
    GTEST_SKIP() << "The host has no IPv4 address besides the loopback addresses";
  }
  testing::LoggedMessages logged;
  // Connecting to the machine's own outer address makes the request count as not local, without
  // needing a second machine.
  testing::HttpTestConnection remote(http.GetPort(), own_address);
  ASSERT_TRUE(remote.Send(testing::Get("/secret")));
  // The body is 39 bytes: 7 for "/secret" and 32 for the rest. The refusal names the page but
  // carries nothing of its content.
  EXPECT_EQ(remote.ReadResponse(),
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 39\r\nContent-Type: text/plain\r\n\r\n"
            "/secret is only served to local callers");
  EXPECT_THAT(logged.Get(),
              Contains(HasSubstr("Refused status page /secret to a caller that is not local")));
}

// A page whose sub-path "/reset" changes state, as the metrics page's does.
class ResettablePage : public StatusServerPage {
 public:
  ResettablePage() : StatusServerPage("/counters", "Counters") {}
  StatusPageContentType GetContentType(const std::string&) const override {
    return StatusPageContentType::TEXT;
  }
  // Counts before it builds the text, so the answer includes the reset just made: the first one
  // says "resets 1".
  std::string GenerateText(const std::string& sub_path) const override {
    if (sub_path == "/reset") ++resets;
    return "resets " + std::to_string(resets);
  }
  // Must name the same sub-paths that GenerateText acts on, because the server goes by this answer
  // when it decides whether a request needs the form and its token. "/counters" itself returns
  // false and stays open to remote callers.
  bool ChangesState(const std::string& sub_path) const override { return sub_path == "/reset"; }
  // Mutable because GenerateText is const, and atomic because a request over HTTP can be handled
  // on another thread than the one on which the test reads the count.
  mutable std::atomic<int> resets{0};
};

// Follows one command through its callers: a GET that shows the form, a POST that carries the
// form's token, a direct call, and then the requests that must be refused. After each group the
// counter is checked, since a refusal text alone would not prove that the command did not run.
TEST(StatusServerTest, RequestsThatChangeStateAreTakenFromLocalCallersOnly) {
  StatusServer server;
  ResettablePage page;
  server.Register(&page);
  HttpServer http;
  http.Start("0.0.0.0", 0, [&server](const std::string& path, std::string* type) {
    return server.HandleRequest(path, type);
  });
  ASSERT_TRUE(http.IsStarted());
  // A GET shows the form that gives the command, and changes nothing.
  const std::string form_page = testing::Exchange(http.GetPort(), testing::Get("/counters/reset"));
  EXPECT_THAT(form_page, HasSubstr("200 OK"));
  EXPECT_THAT(form_page, HasSubstr("<form method=\"post\" action=\"/counters/reset\">"));
  const std::string token = TokenOf(form_page);
  // Stops the test if the form had no proper token. The cases below cut the token with substr(1),
  // which would throw on an empty string.
  ASSERT_EQ(token.size(), 32U) << form_page;
  EXPECT_EQ(page.resets, 0);
  // The form, sent back, gives it.
  EXPECT_THAT(testing::Exchange(http.GetPort(), Post("/counters/reset", "localhost", "token=" + token)),
              HasSubstr("resets 1"));
  EXPECT_EQ(page.resets, 1);
  // In-process callers give it directly.
  std::string content_type;
  EXPECT_EQ(server.HandleRequest("/counters/reset", &content_type), "resets 2");
  // Takes back the reset made by the direct call, so the count is again that of the commands
  // accepted over HTTP, and the next one must bring it to 2.
  page.resets = 1;

  // From this machine's browser: the operator's own click is taken, a request that a page of
  // another site makes is not.
  const std::string host = "127.0.0.1:" + std::to_string(http.GetPort());
  const std::string own_page = "Referer: http://" + host + "/counters/reset\r\n";
  // The first token was used up by its POST, so the second command needs a form of its own.
  const std::string second_token =
      TokenOf(testing::Exchange(http.GetPort(), testing::Get("/counters/reset")));
  // The headers are those a browser sends for a form on the same site. Origin and Referer carry
  // the same host and port as the Host header.
  EXPECT_THAT(testing::Exchange(http.GetPort(),
                                Post("/counters/reset", host, "token=" + second_token,
                                     "Sec-Fetch-Site: same-origin\r\nOrigin: http://" + host +
                                         "\r\n" + own_page)),
              HasSubstr("200 OK"));
  EXPECT_EQ(page.resets, 2);
  {
    // Without the page's token, even from this machine, nothing changes.
    testing::LoggedMessages logged;
    // An empty body, an empty token, a token one character short (31), one character long (33),
    // and a full token under another field name.
    for (const std::string& form :
         {std::string(""), std::string("token="), std::string("token=") + token.substr(1),
          std::string("token=") + token + "0", std::string("other=") + token}) {
      SCOPED_TRACE(form);
      // The answer names the page, "/counters", without the sub-path, while the log message gives
      // the full path. The 47 bytes are 9 for the name and 38 for the rest.
      EXPECT_EQ(testing::Exchange(http.GetPort(), Post("/counters/reset", host, form)),
                "HTTP/1.1 403 Forbidden\r\nContent-Length: 47\r\nContent-Type: text/plain\r\n"
                "\r\n/counters takes commands only from its own form");
    }
    EXPECT_EQ(page.resets, 2);
    EXPECT_THAT(logged.Get(), Contains(HasSubstr("Refused status page /counters/reset to a "
                                                 "request without the page's token")));
  }
  // The token is the page's own: another server's form does not carry it.
  {
    // The same page class under the same path on a second server. The tokens must still differ, so
    // a token cannot be a function of the path alone.
    StatusServer other;
    ResettablePage other_page;
    other.Register(&other_page);
    HttpServer other_http;
    other_http.Start("127.0.0.1", 0, [&other](const std::string& path, std::string* type) {
      return other.HandleRequest(path, type);
    });
    ASSERT_TRUE(other_http.IsStarted());
    EXPECT_NE(TokenOf(testing::Exchange(other_http.GetPort(), testing::Get("/counters/reset"))),
              token);
  }
  {
    // A page of another site cannot send the form either, token or not.
    testing::LoggedMessages logged;
    EXPECT_THAT(testing::Exchange(http.GetPort(),
                                  Post("/counters/reset", host, "token=" + token,
                                       "Origin: http://attacker.example\r\n")),
                HasSubstr("403 Forbidden"));
    EXPECT_EQ(page.resets, 2);
  }
  {
    testing::LoggedMessages logged;
    // One header at a time, to show that each of the three is enough to mark the request as coming
    // from another site. These are GETs, so even the form is withheld, though showing it would
    // change nothing.
    for (const std::string& headers :
         {std::string("Sec-Fetch-Site: cross-site\r\n"),
          std::string("Referer: http://attacker.example/\r\n"),
          std::string("Origin: http://attacker.example\r\n")}) {
      SCOPED_TRACE(headers);
      EXPECT_EQ(testing::Exchange(http.GetPort(), "GET /counters/reset HTTP/1.1\r\nHost: " +
                                                      host + "\r\n" + headers + "\r\n"),
                "HTTP/1.1 403 Forbidden\r\nContent-Length: 56\r\nContent-Type: text/plain\r\n"
                "\r\n/counters is not served to requests made by another site");
    }
    EXPECT_EQ(page.resets, 2);
    EXPECT_THAT(logged.Get(), Contains(HasSubstr("Refused status page /counters/reset to a "
                                                 "request made by another site")));
    // Reading the page changes nothing: another site may link to it.
    EXPECT_THAT(testing::Exchange(http.GetPort(), "GET /counters HTTP/1.1\r\nHost: " + host +
                                                      "\r\nSec-Fetch-Site: cross-site\r\n\r\n"),
                HasSubstr("200 OK"));
  }

  const std::string own_address = testing::OwnNonLoopbackAddress();
  if (own_address.empty()) {
    GTEST_SKIP() << "The host has no IPv4 address besides the loopback addresses";
  }
  testing::LoggedMessages logged;
  // The connection carries two requests one after the other, so the 403 to the first must leave it
  // open for the second.
  testing::HttpTestConnection remote(http.GetPort(), own_address);
  ASSERT_TRUE(remote.Send(testing::Get("/counters/reset")));
  EXPECT_EQ(remote.ReadResponse(),
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 41\r\nContent-Type: text/plain\r\n\r\n"
            "/counters is only served to local callers");
  EXPECT_EQ(page.resets, 2);
  EXPECT_THAT(logged.Get(), Contains(HasSubstr(
                                "Refused status page /counters/reset to a caller that is not local")));
  // Reading the page changes nothing: a remote caller gets it.
  ASSERT_TRUE(remote.Send(testing::Get("/counters")));
  EXPECT_THAT(remote.ReadResponse(), HasSubstr("200 OK"));
}

// A page with two commands, as the RPC page's recording switches are.
class SwitchPage : public StatusServerPage {
 public:
  SwitchPage() : StatusServerPage("/switch", "Switch") {}
  StatusPageContentType GetContentType(const std::string&) const override {
    return StatusPageContentType::TEXT;
  }
  // Echoes the sub-path so that the answer tells which of the two commands was run.
  std::string GenerateText(const std::string& sub_path) const override {
    return "switched " + sub_path;
  }
  // Two commands on one page make it possible to try the token of one form on the path of the
  // other.
  bool ChangesState(const std::string& sub_path) const override {
    return sub_path == "/on" || sub_path == "/off";
  }
};

// The token of a form serves one POST of the path whose form it is: not the page's other
// command, not a second POST; forms shown at once each have their own, and a form shown long
// before a great many others has lost its token.
TEST(StatusServerTest, AFormTokenServesOnePostOfItsOwnPath) {
  StatusServer server;
  SwitchPage page;
  server.Register(&page);
  HttpServer http;
  http.Start("127.0.0.1", 0, [&server](const std::string& path, std::string* type) {
    return server.HandleRequest(path, type);
  });
  ASSERT_TRUE(http.IsStarted());
  const int port = http.GetPort();
  // Each call is a new GET and so has the server issue a new token, which also counts towards
  // kMaxFormTokens.
  const auto form_token = [port](const std::string& path) {
    return TokenOf(testing::Exchange(port, testing::Get(path)));
  };
  const auto post = [port](const std::string& path, const std::string& token) {
    return testing::Exchange(port, Post(path, "localhost", "token=" + token));
  };
  // The whole response, so one comparison serves for a wrong path, a used token and a dropped one
  // alike.
  const std::string refused =
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 45\r\nContent-Type: text/plain\r\n\r\n"
      "/switch takes commands only from its own form";

  const std::string on = form_token("/switch/on");
  ASSERT_EQ(on.size(), 32U);
  // A POST to the wrong path is refused without using up the token: the next line still succeeds
  // with it.
  EXPECT_EQ(post("/switch/off", on), refused);
  EXPECT_THAT(post("/switch/on", on), HasSubstr("switched /on"));
  EXPECT_EQ(post("/switch/on", on), refused);

  // Two forms of the same path are open at once. They are sent back in reverse order, so showing
  // or using the second must not cancel the first.
  const std::string first = form_token("/switch/off");
  const std::string second = form_token("/switch/off");
  EXPECT_NE(first, second);
  EXPECT_THAT(post("/switch/off", second), HasSubstr("switched /off"));
  EXPECT_THAT(post("/switch/off", first), HasSubstr("switched /off"));
  EXPECT_EQ(post("/switch/off", first), refused);

  // The loop issues kMaxFormTokens more tokens after this one, which is one more than the server
  // keeps, so the oldest is dropped and the newest still works.
  const std::string oldest = form_token("/switch/on");
  std::string newest;
  for (size_t i = 0; i < StatusServer::kMaxFormTokens; ++i) newest = form_token("/switch/on");
  EXPECT_EQ(post("/switch/on", oldest), refused);
  EXPECT_THAT(post("/switch/on", newest), HasSubstr("switched /on"));
}

// A form's token serves its POST for kFormTokenLifetimeS after the form was shown.
TEST(StatusServerTest, AFormTokenExpires) {
  StatusServer server;
  SwitchPage page;
  server.Register(&page);
  // The ScopedHttpAnswer makes the direct call count as an HTTP request for as long as it lives;
  // without it the command would run at once and show no form. A null form stands for a GET, and
  // no HttpServer is needed.
  const auto form_token = [&server] {
    const ScopedHttpAnswer get(false, false, nullptr);
    std::string content_type;
    return TokenOf(server.HandleRequest("/switch/on", &content_type));
  };
  const auto post = [&server](const std::string& token) {
    // Declared before the ScopedHttpAnswer that is given its address, so the string is destroyed
    // after it.
    const std::string form = "token=" + token;
    const ScopedHttpAnswer answer(false, false, &form);
    std::string content_type;
    return server.HandleRequest("/switch/on", &content_type);
  };
  // Must come before the first form is shown, so that issue and use are measured on the same
  // clock.
  UseFakeClock();
  SetFakeTimeS(1000);
  const std::string in_time = form_token();
  // The first token is then lifetime - 1 seconds old and is accepted. The second is issued at this
  // moment and posted exactly one lifetime later, when it is refused: a token's age must stay
  // below the lifetime.
  SetFakeTimeS(1000 + StatusServer::kFormTokenLifetimeS - 1);
  EXPECT_EQ(post(in_time), "switched /on");
  const std::string late = form_token();
  SetFakeTimeS(1000 + 2 * StatusServer::kFormTokenLifetimeS - 1);
  EXPECT_EQ(post(late), "/switch takes commands only from its own form");
  // The clock is switched by free functions, not by an object of this test, so the fake time would
  // otherwise carry over into later tests. The checks above are EXPECTs, which do not return
  // early, so this line is reached after a failed one too.
  UseRealClock();
}

// Over HTTP, with the status server as handler, the not-found answers go out as text under
// "404 Not Found".
TEST(StatusServerTest, NotFoundAnswersGoOutOverHttpAsTextUnder404) {
  StatusServer server;
  RecordingPage page("/page", "Page");
  server.Register(&page);
  HttpServer http;
  http.Start("", 0, [&server](const std::string& path, std::string* type) {
    return server.HandleRequest(path, type);
  });
  ASSERT_TRUE(http.IsStarted());
  // The query is cut off before the lookup and does not appear in the answer: "/nothing not found"
  // is 18 bytes.
  EXPECT_EQ(testing::Exchange(http.GetPort(), testing::Get("/nothing?x")),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 18\r\nContent-Type: text/plain\r\n\r\n"
            "/nothing not found");
}

// StatusServerPage can be used without deriving from it; the answer is then the header and footer
// with nothing between them.
TEST(StatusServerPageTest, PlainPageAnswersTheFrameAroundAnEmptyBody) {
  StatusServer server;
  StatusServerPage page("/oft", "Open File Table");
  server.Register(&page);
  std::string content_type;
  const std::string answer = server.HandleRequest("/oft", &content_type);
  EXPECT_EQ(content_type, "text/html");
  const std::string start = "<html><head><title>Open File Table &middot; Norvane</title><style>";
  const std::string end =
      "</style></head><body><h1>Norvane &middot; Client &middot; Open File Table</h1>\n"
      "</body></html>";
  // An ASSERT, because the substr calls below throw when their start lies past the end of a
  // shorter answer.
  ASSERT_EQ(answer.size(), start.size() + kStyleSheetLength + end.size());
  EXPECT_EQ(answer.substr(0, start.size()), start);
  EXPECT_EQ(answer.substr(start.size(), kStyleSheetLength), page.GetStyleSheet());
  EXPECT_EQ(answer.substr(start.size() + kStyleSheetLength), end);
  EXPECT_THAT(page.GetStyleSheet(), HasSubstr("pre { font-family: Courir, monospace }"));
  // What a derived page inherits unless it overrides it: HTML, visible, listed and open to remote
  // callers.
  EXPECT_EQ(page.GetContentType("/json"), StatusPageContentType::HTML);
  EXPECT_FALSE(page.IsHidden());
  EXPECT_TRUE(page.IncludeInJsonListing());
  EXPECT_FALSE(page.IsRestrictedToLoopback());
  EXPECT_EQ(page.GenerateJson(""), "");
}

// A page that claims its requests but has no DispatchRequest of its own gets the base class's
// fixed text, marked as plain text instead of the default HTML.
TEST(StatusServerPageTest, DispatchWithoutOverrideAnswersNotImplemented) {
  class Claims : public StatusServerPage {
   public:
    Claims() : StatusServerPage("/claims", "Claims") {}
    bool UseDispatchRequest() const noexcept override { return true; }
  } page;
  StatusServer server;
  server.Register(&page);
  std::string content_type;
  EXPECT_EQ(server.HandleRequest("/claims/x", &content_type),
            "DispatchRequest used but not implemented");
  EXPECT_EQ(content_type, "text/plain");
}

// The header is built through the virtual getters, so the title given to the constructor appears
// nowhere in it. The title is escaped in both places it is used, the title element and the
// heading.
TEST(StatusServerPageTest, HeaderUsesTheOverriddenTitleAndStyleSheetAndEscapesTheTitle) {
  class Custom : public StatusServerPage {
   public:
    Custom() : StatusServerPage("/custom", "Base title") {}
    std::string GetTitle() const override { return "Mine & <Yours>"; }
    std::string GetStyleSheet() const override { return "p {}"; }
  } page;
  EXPECT_EQ(page.GetHtmlHeader(),
            "<html><head><title>Mine &amp; &lt;Yours&gt; &middot; Norvane</title><style>p {}"
            "</style></head><body><h1>Norvane &middot; Client &middot; Mine &amp; "
            "&lt;Yours&gt;</h1>\n");
  EXPECT_EQ(page.GetHtmlFooter(), "</body></html>");
}

// These texts reach the client as the Content-Type header, so changing one changes what is sent
// over HTTP.
TEST(StatusServerPageTest, ContentTypeTexts) {
  EXPECT_EQ(ContentTypeToString(StatusPageContentType::HTML), "text/html");
  EXPECT_EQ(ContentTypeToString(StatusPageContentType::TEXT), "text/plain");
  EXPECT_EQ(ContentTypeToString(StatusPageContentType::JSON), "application/json");
  EXPECT_EQ(ContentTypeToString(StatusPageContentType::BINARY), "application/octet-stream");
}

}  // namespace
}  // namespace norvane
