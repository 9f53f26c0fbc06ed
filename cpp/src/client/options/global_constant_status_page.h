// GlobalConstantStatusPage: the "/constants" page of the status server, one table row per
// configuration constant with its default and current value; rows whose value differs from the
// default are bold. The page is hidden from the status server's menu but served at its URI. The
// client registers it with its status server; the crash report embeds its output.
//
// Thread-safety: GenerateStatusPage may run on any thread; the constants are read while other
// threads may override them.

#ifndef NORVANE_OPTIONS_GLOBAL_CONSTANT_STATUS_PAGE_H_
#define NORVANE_OPTIONS_GLOBAL_CONSTANT_STATUS_PAGE_H_

#include <string>

#include "client/status/status_server_page.h"

namespace norvane {

class GlobalConstantStatusPage : public StatusServerPage {
 public:
  GlobalConstantStatusPage();
  ~GlobalConstantStatusPage() override;

  std::string GenerateStatusPage(const std::string& sub_path) const override;
  bool IsHidden() const override;
};

}  // namespace norvane

#endif  // NORVANE_OPTIONS_GLOBAL_CONSTANT_STATUS_PAGE_H_
