// QueuePairStatusPage: the status page "/verbs" ("RDMA Queue Pairs"): one table per registered
// queue-pair repository (one per RDMA RPC client, in registration order) with one row per queue
// pair: its number and its one-line debug text. Listed in the main landing page only while RDMA
// is not active; "/internal" always lists it. HTML only.
//
// Thread-safety: registration, unregistration and rendering may run on any threads; a mutex of
// the page orders them. Rendering takes each repository's own locks and each queue pair's reader
// lock while it reads it.

#ifndef NORVANE_RPC_RDMA_QUEUE_PAIR_STATUS_PAGE_H_
#define NORVANE_RPC_RDMA_QUEUE_PAIR_STATUS_PAGE_H_

#include <string>
#include <vector>

#include "client/sync/mutex.h"
#include "client/status/status_server_page.h"

namespace norvane {

class QueuePairRepositoryInterface;

class QueuePairStatusPage : public StatusServerPage {
 public:
  // The process-wide page, created on first use. The client core registers it with its status
  // server; the page registers itself nowhere.
  static QueuePairStatusPage* GetInstance();

  QueuePairStatusPage();
  ~QueuePairStatusPage() override;

  // Appends `repository` (not owned; it must stay alive until unregistered).
  void RegisterRepository(QueuePairRepositoryInterface* repository);
  // Removes the first entry equal to `repository`; nothing when it is not listed.
  void UnregisterRepository(QueuePairRepositoryInterface* repository);

  // "No RDMA RPC client registered", or the heading and one table per repository.
  std::string GenerateStatusPage(const std::string& sub_path) const override;
  // True while the process has an active verbs context.
  bool IsHidden() const override;

 private:
  mutable Mutex mutex_;
  std::vector<QueuePairRepositoryInterface*> repositories_ GUARDED_BY(mutex_);
};

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_QUEUE_PAIR_STATUS_PAGE_H_
