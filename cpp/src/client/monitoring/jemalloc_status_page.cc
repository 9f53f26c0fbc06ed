/*
 * Serves the ring's messages together with statistics gathered anew for each request.
 */
#include "client/monitoring/jemalloc_status_page.h"

namespace norvane {

JemallocStatusPage::JemallocStatusPage() : StatusServerPage("/jemalloc", "Jemalloc Statistics") {
  SetJemallocMessageRing(&messages_);
}

JemallocStatusPage::~JemallocStatusPage() {
  // Runs before messages_ is destroyed, so the hook's pointer to it is withdrawn first.
  ClearJemallocMessageRing(&messages_);
}

StatusPageContentType JemallocStatusPage::GetContentType(const std::string& /*sub_path*/) const {
  return StatusPageContentType::TEXT;
}

std::string JemallocStatusPage::GenerateText(const std::string& /*sub_path*/) const {
  return JemallocReport(messages_);
}

}  // namespace norvane
