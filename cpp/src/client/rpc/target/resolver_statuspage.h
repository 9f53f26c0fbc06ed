// ResolverStatuspage: the "/resolver" status page. It shows the target cache of the resolver that
// started last: one row per cached RPC target with its result, endpoints and accessed flag, and
// below the table the last registry resolution text. One page exists per process
// (GetResolverStatuspage); the client registers it with its status server.
//
// Thread-safety: internal synchronisation. The page renders on the status server's thread while
// resolvers point it at their caches and take them back when they go away; `mutex_` makes a
// cache that is being destroyed wait for a rendering in progress. Lock order: `mutex_` before the
// cache's lock.

#ifndef NORVANE_RPC_TARGET_RESOLVER_STATUSPAGE_H_
#define NORVANE_RPC_TARGET_RESOLVER_STATUSPAGE_H_

#include <string>

#include "client/sync/mutex.h"
#include "client/status/status_server_page.h"

namespace norvane {

class TargetCache;

class ResolverStatuspage : public StatusServerPage {
 public:
  ResolverStatuspage();
  ~ResolverStatuspage() override;

  // Shows `cache` from now on; not owned.
  void SetTargetCache(TargetCache* cache);
  // Shows nothing any more when the page shows `cache`. Called by a cache that is destroyed.
  void ClearTargetCache(TargetCache* cache);

  // The cache's table and registry text; empty while no cache is set. Renders copies: the
  // cache's lock is held only while they are taken, and no entry is marked accessed.
  std::string GenerateStatusPage(const std::string& sub_path) const override;

 private:
  mutable Mutex mutex_;
  TargetCache* cache_ GUARDED_BY(mutex_) = nullptr;
};

// The process-wide page, made on first use. It is never destroyed, so that caches may take
// themselves off it at any time, static destruction included.
ResolverStatuspage* GetResolverStatuspage();

}  // namespace norvane

#endif  // NORVANE_RPC_TARGET_RESOLVER_STATUSPAGE_H_
