/*
 * Builds the access-key page's HTML as one string, from top to bottom, on every call.
 * GenerateStatusPage writes a fixed heading and explanation for each scope and then asks the
 * repository for that scope alone, so a key changed between two calls can show up in one section
 * and not in another. The user and context scopes share KeyTable, while the single client key
 * becomes a plain paragraph. Nothing is cached between calls.
 */
#include "client/volume/users/users_status_page.h"

#include <cstdint>
#include <map>

#include "client/base/html.h"
#include "client/rpc/access/access_key_repository.h"

namespace norvane {
namespace {

constexpr char kNoneRegistered[] = "<p><i>None registered</i></p>";

// The table of one scope: a header row with `first_column` and "access key id", one row per
// binding. Keys and ids are outside text and are escaped.
template <typename Key>
std::string KeyTable(const char* first_column, const std::map<Key, AccessKey>& keys) {
  // An empty map gives the notice instead of a table with nothing but its header row.
  if (keys.empty()) return kNoneRegistered;
  std::string html = "<table class='mainTable'>\n";
  html += "<tr class='mainTable' style='font-weight: bold'><td>";
  html += first_column;
  html += "</td><td>access key id</td></tr>\n";
  for (const auto& [key, access_key] : keys) {
    html += "<tr class='mainTable' style=''><td>";
    // Decided at compile time, since std::to_string does not accept a text key. The number 1000 is
    // written as its digits and needs no escaping, but a text key such as a<b would otherwise be
    // read as markup.
    if constexpr (std::is_same_v<Key, uint64_t>) {
      html += std::to_string(key);
    } else {
      html += EscapeHtml(key);
    }
    html += "</td><td>" + EscapeHtml(access_key.key_id) + "</td></tr>\n";
  }
  html += "</table>\n";
  return html;
}

}  // namespace

UsersStatusPage::UsersStatusPage(const AccessKeyRepository* repository)
    : StatusServerPage("/users", "Users"),
      repository_(repository != nullptr ? repository : &AccessKeyRepository::Instance()) {}

UsersStatusPage::~UsersStatusPage() = default;

std::string UsersStatusPage::GenerateStatusPage(const std::string& /*sub_path*/) const {
  std::string html = "<h2>Access keys</h2>";

  html +=
      "<h3>Users bound to access key (<i>user</i> scope)</h3>"
      "<p>The following local users are bound to an access key and "
      "will act as the associated user. Users can check their effective "
      "identity with the client's information tool (<code>norvane-info whoami</code>). "
      "All other users are subject to IP-based or certificate-based "
      "authentication, if configured."
      "</p>";
  html += KeyTable("uid", repository_->GetUserAccessKeys());

  html +=
      "<h3>Access contexts bound to access key (<i>context</i> scope)</h3>"
      "<p>The following mount handles exist and are bound to access keys. "
      "They are effective when accessing the mount point as "
      " <handle>@<volume-uuid>. "
      "This should only be used if all users are trusted."
      "</p>";
  html += KeyTable("handle", repository_->GetContextAccessKeys());

  html +=
      "<h3>Global access key (<i>client</i> scope)</h3>"
      "<p>"
      "All access from this machine on this client is bound to the "
      "following access key (if no other user-specific key is set). "
      "This should only be used if all users on this machine are trusted, if"
      " other users are allowed to access this mount point "
      "(<i>allow_other</i>)."
      "</p>";
  // Read once, so the test for empty and the id shown agree even if the key changes meanwhile. An
  // empty id counts as no client key.
  const std::string client_key_id = repository_->GetClientAccessKeyId();
  if (client_key_id.empty()) {
    html += kNoneRegistered;
  } else {
    html += "<p>Access key id for all uids:" + EscapeHtml(client_key_id) + "</p>";
  }
  return html;
}

}  // namespace norvane
