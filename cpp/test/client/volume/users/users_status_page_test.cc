// The users page: the three scopes of the access-key repository, in order, with their keys'
// ids and never a secret.

#include "client/volume/users/users_status_page.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/rpc/access/access_key_repository.h"

namespace norvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Fills an in-memory access-key repository, renders the users page from it and examines the HTML
// as plain text, by counting fragments and comparing their positions. One test covers the empty
// repository, the other registers keys for users, for contexts and for the client as a whole. The
// two secrets serve only as text that must not turn up in the page.
constexpr char kSecretA[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA1";
constexpr char kSecretB[] = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB2";

// The search resumes one character after each match, so overlapping occurrences would count too.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(UsersStatusPageTest, EmptyRepositoryShowsNoneRegisteredInEveryScope) {
  AccessKeyRepository repository;
  UsersStatusPage page(&repository);
  EXPECT_EQ(page.GetUri(), "/users");
  EXPECT_EQ(page.GetTitle(), "Users");
  EXPECT_FALSE(page.IsHidden());
  const std::string html = page.GenerateStatusPage("");
  EXPECT_EQ(Count(html, "<p><i>None registered</i></p>"), 3u);
  // Position 0 means that the page's HTML begins with this heading.
  EXPECT_EQ(html.find("<h2>Access keys</h2>"), 0u);
  EXPECT_THAT(html, HasSubstr("accessing the mount point as  <handle>@<volume-uuid>. "));
  EXPECT_EQ(page.GenerateJson(""), "");
}

TEST(UsersStatusPageTest, KeysInOrderWithoutSecrets) {
  AccessKeyRepository repository;
  // Users and contexts are registered against the order expected on the page, so that order cannot
  // come from registration.
  repository.RegisterAccessKeyForUser(1000, "KEYUSER1000000000000", kSecretA);
  repository.RegisterAccessKeyForUser(7, "KEYUSER7000000000000", kSecretB);
  repository.RegisterAccessKeyForContext("zeta", "KEYZETA0000000000000", kSecretA);
  repository.RegisterAccessKeyForContext("al<b>pha", "KEYALPHA000000000000", kSecretB);
  repository.RegisterAccessKey("KEYCLIENT00000000000", kSecretA);
  repository.SetClientAccessKeyId("KEYCLIENT00000000000");

  const std::string html = UsersStatusPage(&repository).GenerateStatusPage("");
  EXPECT_EQ(Count(html, "None registered"), 0u);
  // The first secret belongs to a key in each scope, so a leak from any one of them would show
  // here.
  EXPECT_THAT(html, Not(HasSubstr(kSecretA)));
  EXPECT_THAT(html, Not(HasSubstr(kSecretB)));
  EXPECT_THAT(html, HasSubstr("<tr class='mainTable' style='font-weight: bold'><td>uid</td>"
                              "<td>access key id</td></tr>\n"));
  EXPECT_THAT(html, HasSubstr("<tr class='mainTable' style=''><td>7</td>"
                              "<td>KEYUSER7000000000000</td></tr>\n"));
  // Uids sort as numbers: 7 comes before 1000, whereas as text "1000" would come first.
  EXPECT_LT(html.find("KEYUSER7"), html.find("KEYUSER1000"));
  // Handles in byte order, escaped.
  EXPECT_THAT(html, HasSubstr("<td>@al&lt;b&gt;pha</td>"));
  EXPECT_LT(html.find("@al&lt;b&gt;pha"), html.find("@zeta"));
  EXPECT_THAT(html, HasSubstr("<p>Access key id for all uids:KEYCLIENT00000000000</p>"));
}

}  // namespace
}  // namespace norvane
