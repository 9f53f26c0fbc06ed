// BufferPoolStatusPage: the status page "/buffers" ("Buffer Pools"), one table row per size
// class of the process-wide BufferPool and one for its unpooled allocations. Listed in the
// landing page's menu; HTML only.
//
// Thread-safety: renders on any thread; the pool's counters are read without a lock, so the
// numbers of one row are not taken at one instant.

#ifndef NORVANE_BUFFER_BUFFER_POOL_STATUS_PAGE_H_
#define NORVANE_BUFFER_BUFFER_POOL_STATUS_PAGE_H_

#include <string>

#include "client/status/status_server_page.h"

namespace norvane {

class BufferPoolStatusPage : public StatusServerPage {
 public:
  // The process-wide page, created on first use.
  static BufferPoolStatusPage* GetInstance();

  // The table of the pool that GetBufferPool() returns; the sub-path is ignored.
  // REQUIRES: a pool is active (fatal otherwise).
  std::string GenerateStatusPage(const std::string& sub_path) const override;
  bool IsHidden() const override { return false; }

 private:
  BufferPoolStatusPage();
};

}  // namespace norvane

#endif  // NORVANE_BUFFER_BUFFER_POOL_STATUS_PAGE_H_
