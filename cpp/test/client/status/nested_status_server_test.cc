/*
 * Checks a status page that passes its requests to another status server and moves the absolute
 * links of HTML answers below its own uri. A request enters at the parent, which picks the page by
 * uri and hands it the rest of the path; the nested server looks up that rest among its own pages,
 * and the answer is adjusted on its way back. Servers take pages by pointer, so the tests keep the
 * pages alive as locals for as long as requests are made.
 */
#include "client/status/nested_status_server.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/status/http_landing_page.h"
#include "client/status/status_server.h"
#include "client/status/status_server_page.h"

namespace norvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A page that answers a fixed body with a fixed content type.
class FixedPage : public StatusServerPage {
 public:
  FixedPage(std::string uri, StatusPageContentType type, std::string body)
      : StatusServerPage(std::move(uri), "Fixed"), type_(type), body_(std::move(body)) {}
  StatusPageContentType GetContentType(const std::string&) const override { return type_; }
  // Echoes the sub-path after the body, which shows what part of the URL reached the page. The
  // text and JSON forms leave it out, so their answers can be compared whole.
  std::string GenerateStatusPage(const std::string& sub_path) const override {
    return body_ + sub_path;
  }
  std::string GenerateText(const std::string&) const override { return body_; }
  std::string GenerateJson(const std::string&) const override { return body_; }

 private:
  const StatusPageContentType type_;
  const std::string body_;
};

class ThrowingPage : public StatusServerPage {
 public:
  ThrowingPage() : StatusServerPage("/broken", "Broken") {}
  std::string GenerateStatusPage(const std::string&) const override {
    // Raised inside the nested server's page, so the failure has to travel out through the nesting
    // page to the parent.
    throw std::runtime_error("no data");
  }
};

// The first two links have the one form that is rewritten, a lower-case href with a double quote
// and a leading slash. The other three each miss one of these points and must come back unchanged.
constexpr char kLinks[] =
    "<a href=\"/metrics\">m</a><a href=\"/\">root</a><a href='/single'>s</a>"
    "<a HREF=\"/caps\">c</a><a href=\"relative\">r</a>";

TEST(NestedStatusServerTest, MovesAbsoluteLinksOfHtmlAnswersBelowItsUri) {
  StatusServer parent;
  StatusServer nested;
  FixedPage links("/links", StatusPageContentType::HTML, kLinks);
  nested.Register(&links);
  NestedStatusServer page(&nested, "/child", "Child");
  parent.Register(&page);

  std::string content_type;
  // The parent uses up "/child" and the nested server "/links"; the page receives "/sub" and
  // echoes it at the end of the body.
  const std::string answer = parent.HandleRequest("/child/links/sub", &content_type);
  EXPECT_EQ(content_type, "text/html");
  EXPECT_THAT(answer, HasSubstr("<a href=\"/child/metrics\">m</a><a href=\"/child/\">root</a>"
                                "<a href='/single'>s</a><a HREF=\"/caps\">c</a>"
                                "<a href=\"relative\">r</a>/sub"));
  EXPECT_THAT(answer, Not(HasSubstr("href=\"/metrics")));
}

TEST(NestedStatusServerTest, OtherContentTypesAndNotFoundAnswersAreNotRewritten) {
  StatusServer parent;
  StatusServer nested;
  // The body holds the very text that would be rewritten in an HTML answer, so a rewrite that
  // ignored the content type would show.
  FixedPage text("/text", StatusPageContentType::TEXT, "href=\"/x");
  FixedPage json("/json_page", StatusPageContentType::JSON, "{\"href=\\\"/x\":1}");
  nested.RegisterAll({&text, &json});
  NestedStatusServer page(&nested, "/child", "Child");
  parent.Register(&page);

  std::string content_type;
  EXPECT_EQ(parent.HandleRequest("/child/text", &content_type), "href=\"/x");
  EXPECT_EQ(content_type, "text/plain");
  EXPECT_EQ(parent.HandleRequest("/child/json_page", &content_type), "{\"href=\\\"/x\":1}");
  EXPECT_EQ(content_type, "application/json");
  // Emptied so that the check below can tell that a not-found answer leaves the content type
  // alone; otherwise the JSON type of the request before would still be there.
  content_type = "";
  // The message names the path as the nested server saw it, without "/child".
  EXPECT_EQ(parent.HandleRequest("/child/nothing", &content_type), "/nothing not found");
  EXPECT_EQ(content_type, "");

  StatusServer empty;
  NestedStatusServer empty_page(&empty, "/empty", "Empty");
  parent.Register(&empty_page);
  EXPECT_EQ(parent.HandleRequest("/empty/x", &content_type), "No pages registered");
}

TEST(NestedStatusServerTest, TheNestedRootIsReachedWithAndWithoutSlash) {
  StatusServer parent;
  StatusServer nested;
  FixedPage root("/", StatusPageContentType::TEXT, "nested root");
  nested.Register(&root);
  NestedStatusServer page(&nested, "/child", "Child");
  parent.Register(&page);
  std::string content_type;
  // "/child" leaves an empty rest and "/child/" leaves a slash; both must lead to the page
  // registered at "/".
  EXPECT_EQ(parent.HandleRequest("/child", &content_type), "nested root");
  EXPECT_EQ(parent.HandleRequest("/child/", &content_type), "nested root");
}

TEST(NestedStatusServerTest, EachLevelMovesLinksBelowItsOwnUri) {
  StatusServer outer;
  StatusServer middle;
  StatusServer inner;
  FixedPage links("/links", StatusPageContentType::HTML, "<a href=\"/x\">x</a>");
  inner.Register(&links);
  NestedStatusServer b(&inner, "/b", "B");
  middle.Register(&b);
  NestedStatusServer a(&middle, "/a", "A");
  outer.Register(&a);
  std::string content_type;
  // The rewrites add up from the inside out: "/x" becomes "/b/x" in the middle server's answer and
  // "/a/b/x" in the outer one. Neither level has to know where the other is mounted.
  EXPECT_THAT(outer.HandleRequest("/a/b/links", &content_type),
              HasSubstr("<a href=\"/a/b/x\">x</a>"));
}

TEST(NestedStatusServerTest, TheUriIsInsertedLiterally) {
  StatusServer parent;
  StatusServer nested;
  FixedPage links("/links", StatusPageContentType::HTML, "<a href=\"/x\">x</a>");
  nested.Register(&links);
  // In a regex replacement "$1" would stand for a capture group, so this uri shows whether it is
  // inserted as plain text. The C++ literal ends in a backslash and the letter n, not in a line
  // break.
  NestedStatusServer page(&nested, "/c$1\\n", "Odd");
  parent.Register(&page);
  std::string content_type;
  EXPECT_THAT(parent.HandleRequest("/c$1\\n/links", &content_type),
              HasSubstr("<a href=\"/c$1\\n/x\">x</a>"));
}

TEST(NestedStatusServerTest, AFailingNestedPageIsAnsweredWithItsError) {
  StatusServer parent;
  StatusServer nested;
  ThrowingPage broken;
  nested.Register(&broken);
  NestedStatusServer page(&nested, "/child", "Child");
  parent.Register(&page);
  std::string content_type;
  // The error carries the full path that the parent was asked for, not the nested "/broken", and
  // is sent as plain text.
  EXPECT_EQ(parent.HandleRequest("/child/broken", &content_type),
            "Status page /child/broken failed: no data");
  EXPECT_EQ(content_type, "text/plain");
}

TEST(NestedStatusServerTest, NestedLandingPageLinksAreMovedButItsListingIsNot) {
  StatusServer parent;
  StatusServer client;
  FixedPage metrics("/metrics", StatusPageContentType::HTML, "values");
  // The last argument decides whether hidden pages are listed: false for the public landing page,
  // true for the internal one.
  HttpLandingPage public_landing(&client, "/", "uuid", false);
  HttpLandingPage internal_landing(&client, "/internal", "uuid", true);
  client.RegisterAll({&metrics, &public_landing, &internal_landing});
  NestedStatusServer page(&client, "/child", "Child Client");
  parent.Register(&page);

  std::string content_type;
  // The link is moved because the landing page writes this href with double quotes, though it uses
  // single quotes for the class.
  EXPECT_THAT(parent.HandleRequest("/child", &content_type),
              HasSubstr("<a class='inverted' href=\"/child/metrics\">"));
  // The paths in the JSON listing stay relative to the nested server, so a reader has to put
  // "/child" in front of them.
  EXPECT_EQ(parent.HandleRequest("/child/internal/json", &content_type),
            R"({"status_page_paths":[{"path":"/"},{"path":"/internal"},{"path":"/metrics"}]})");
  EXPECT_EQ(content_type, "application/json");

  // In the parent, the nested page is hidden.
  HttpLandingPage parent_public(&parent, "/", "parent", false);
  HttpLandingPage parent_internal(&parent, "/internal", "parent", true);
  parent.RegisterAll({&parent_public, &parent_internal});
  // The address is the landing page's uri "/" followed by its sub-path "/json". The list is empty
  // because the landing pages are hidden too, not just the nested page.
  EXPECT_EQ(parent.HandleRequest("//json", &content_type), R"({"status_page_paths":[]})");
  EXPECT_EQ(parent.HandleRequest("/internal/json", &content_type),
            R"({"status_page_paths":[{"path":"/"},{"path":"/child"},{"path":"/internal"}]})");
  // Spaces in a title become non-breaking ones in the link text.
  EXPECT_THAT(parent.HandleRequest("/internal", &content_type), HasSubstr("Child&nbsp;Client"));
  EXPECT_THAT(parent.HandleRequest("/", &content_type), Not(HasSubstr("Child&nbsp;Client")));
}

}  // namespace
}  // namespace norvane
