// UsersStatusPage: the status page "/users" (title "Users"). It shows with which access keys the
// client's RPCs are signed, in the three scopes of the access-key repository: keys bound to
// local users, keys bound to access contexts of mount handles, and the one key of the whole
// client. Only key ids are shown, never a secret. HTML only; the other views stay empty.
//
// Thread safety: the page is built on the status server's thread from copies that the
// repository hands out under its own lock, one scope after the other.

#ifndef NORVANE_VOLUME_USERS_USERS_STATUS_PAGE_H_
#define NORVANE_VOLUME_USERS_USERS_STATUS_PAGE_H_

#include <string>

#include "client/status/status_server_page.h"

namespace norvane {

class AccessKeyRepository;

class UsersStatusPage : public StatusServerPage {
 public:
  // Reads `repository` (not owned; the process-wide one when null), which outlives the page.
  explicit UsersStatusPage(const AccessKeyRepository* repository = nullptr);
  ~UsersStatusPage() override;

  std::string GenerateStatusPage(const std::string& sub_path) const override;
  bool IsHidden() const override { return false; }

 private:
  const AccessKeyRepository* const repository_;
};

}  // namespace norvane

#endif  // NORVANE_VOLUME_USERS_USERS_STATUS_PAGE_H_
