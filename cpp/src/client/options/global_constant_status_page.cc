#include "client/options/global_constant_status_page.h"

#include "client/base/global_constant.h"
#include "client/base/html.h"

namespace norvane {

GlobalConstantStatusPage::GlobalConstantStatusPage()
    : StatusServerPage("/constants", "Constants") {}

GlobalConstantStatusPage::~GlobalConstantStatusPage() = default;

std::string GlobalConstantStatusPage::GenerateStatusPage(const std::string& /*sub_path*/) const {
  std::string html = "<h2>Constants</h2><table class='mainTable'>\n";
  html +=
      "<tr class='mainTable' style='font-weight: bold'><td>Constant</td><td>Default value</td>"
      "<td>Current value</td></tr>\n";
  for (const GlobalConstantInterface* constant : *GetGlobalConstants()) {
    const char* style = constant->IsDefault() ? "" : "font-weight: bold;";
    html += "<tr class='mainTable' style='";
    html += style;
    html += "'><td>" + EscapeHtml(constant->GetName()) + "</td><td>" +
            EscapeHtml(constant->GetDefaultAsString()) + "</td><td>" +
            EscapeHtml(constant->GetValueAsString()) + "</td></tr>\n";
  }
  html += "</table>";
  return html;
}

bool GlobalConstantStatusPage::IsHidden() const {
  return true;
}

}  // namespace norvane
