// ThreadPoolStatusPage: the status page "/pools" ("Thread Pools"), which lists every live
// ThreadPoolExecutor with its running and queued tasks, and the registry of live pools behind it.
// Hidden from the landing page's menu; HTML only.
//
// Thread-safety: internal synchronisation. The registry lock is held for a whole rendering, so
// Register and Unregister wait for a rendering in progress; a pool's queue lock is taken briefly
// for its snapshot.

#ifndef NORVANE_THREADS_THREAD_POOL_STATUS_PAGE_H_
#define NORVANE_THREADS_THREAD_POOL_STATUS_PAGE_H_

#include <set>
#include <string>

#include "client/sync/mutex.h"
#include "client/status/status_server_page.h"

namespace norvane {

class ThreadPoolExecutor;

class ThreadPoolStatusPage : public StatusServerPage {
 public:
  // The process-wide page, created on first use.
  static ThreadPoolStatusPage* GetInstance();

  // Adds `pool` to the page; a pool already listed stays listed once.
  void Register(ThreadPoolExecutor* pool);
  // Removes `pool` from the page.
  void Unregister(ThreadPoolExecutor* pool);

  std::string GenerateStatusPage(const std::string& sub_path) const override;
  bool IsHidden() const override { return true; }

 private:
  ThreadPoolStatusPage();

  mutable Mutex mutex_;
  // Ordered by address: stable while the process runs, otherwise arbitrary.
  std::set<ThreadPoolExecutor*> pools_ GUARDED_BY(mutex_);
};

}  // namespace norvane

#endif  // NORVANE_THREADS_THREAD_POOL_STATUS_PAGE_H_
