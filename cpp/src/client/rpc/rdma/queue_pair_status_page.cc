/*
 * Renders an HTML page from a list of registered queue-pair repositories. Registration, removal
 * and rendering share that list under one mutex, and rendering asks each repository in turn to
 * walk its queue pairs through a callback that appends table rows.
 */
#include "client/rpc/rdma/queue_pair_status_page.h"

#include <algorithm>
#include <memory>
#include <sstream>

#include "client/base/html.h"
#include "client/rpc/rdma/queue_pair.h"
#include "client/rpc/rdma/queue_pair_peers.h"
#include "client/rpc/rdma/verbs/verbs_context.h"

namespace norvane {

QueuePairStatusPage* QueuePairStatusPage::GetInstance() {
  static QueuePairStatusPage page;
  return &page;
}

QueuePairStatusPage::QueuePairStatusPage() : StatusServerPage("/verbs", "RDMA Queue Pairs") {}

QueuePairStatusPage::~QueuePairStatusPage() = default;

void QueuePairStatusPage::RegisterRepository(QueuePairRepositoryInterface* repository) {
  MutexLock lock(&mutex_);
  repositories_.push_back(repository);
}

// A repository registered twice stays listed once after one call, so registrations and removals
// must be paired.
void QueuePairStatusPage::UnregisterRepository(QueuePairRepositoryInterface* repository) {
  MutexLock lock(&mutex_);
  auto it = std::find(repositories_.begin(), repositories_.end(), repository);
  if (it != repositories_.end()) repositories_.erase(it);
}

std::string QueuePairStatusPage::GenerateStatusPage(const std::string& /*sub_path*/) const {
  // Held until the page is complete: an UnregisterRepository call waits for a running render, so
  // no listed repository is withdrawn while its queue pairs are being walked.
  MutexLock lock(&mutex_);
  if (repositories_.empty()) return "No RDMA RPC client registered";
  std::ostringstream out;
  out << "<h2>Queue Pairs</h2>\n";
  for (QueuePairRepositoryInterface* repository : repositories_) {
    out << "\n<p>\n<table class=\"mainTable\">\n";
    repository->ForEachQueuePair(
        [&out](const std::shared_ptr<QueuePair>* queue_pair, uint32_t qp_num) {
          out << "<tr class=\"mainTable\"><td>" << qp_num << "</td><td>"
              << EscapeHtml((*queue_pair)->DebugString()) << "</td></tr>";
        });
    out << "</table>\n";
  }
  return out.str();
}

bool QueuePairStatusPage::IsHidden() const {
  return VerbsContext::GetGlobal() != nullptr;
}

}  // namespace norvane
