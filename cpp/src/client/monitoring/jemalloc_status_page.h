// JemallocStatusPage: the hidden plain-text page "/jemalloc" ("Jemalloc Statistics"): the
// allocator's diagnostic messages since the page was made and its statistics report (see
// client/monitoring/jemalloc_hooks.h; without jemalloc the report says "jemalloc is not linked").
//
// The client object owns one and registers it when it starts. The most recently constructed page
// receives the allocator's messages until it is destroyed; messages arriving while no page exists
// are dropped.
//
// Thread-safety: the allocator writes messages on any thread and the page is read on the status
// server's thread without a lock between them (a read may show a message half written).

#ifndef NORVANE_MONITORING_JEMALLOC_STATUS_PAGE_H_
#define NORVANE_MONITORING_JEMALLOC_STATUS_PAGE_H_

#include <cstdint>
#include <string>

#include "client/monitoring/jemalloc_hooks.h"
#include "client/status/status_server_page.h"

namespace norvane {

class JemallocStatusPage : public StatusServerPage {
 public:
  static constexpr size_t kMessageBufferSize = JemallocMessageRing::kSize;

  // Becomes the page that receives the allocator's messages.
  JemallocStatusPage();
  // Stops receiving messages when it is still the receiving page; the hook stays installed.
  ~JemallocStatusPage() override;

  StatusPageContentType GetContentType(const std::string& sub_path) const override;
  std::string GenerateText(const std::string& sub_path) const override;
  bool IsHidden() const override { return true; }

  void AppendMessage(const char* text) { messages_.Append(text); }
  uint64_t message_offset() const { return messages_.offset(); }

 private:
  JemallocMessageRing messages_;
};

}  // namespace norvane

#endif  // NORVANE_MONITORING_JEMALLOC_STATUS_PAGE_H_
