// RpcTargetSelector: which RPC target and which endpoint of it a channel's next attempt uses.
//
// Every channel owns one selector holding its ordered target list. The selector asks the target
// resolver to resolve the current target when no endpoint of it is known, keeps the endpoints of
// the last resolution (the current one and those not yet tried, in resolver order), moves on to
// the next endpoint, and when they are used up to the next target (wrapping from the last to the
// first), when the channel reports a failed attempt, and follows REDIRECT targets. It never
// connects or sends anything itself.
//
// Failure reports about a target or endpoint that is no longer current are ignored, so two calls
// failing on the same endpoint move the selector on only once.
//
// Thread-safety: any thread may call any operation; `mutex_` guards all state. No callback (the
// channel's or the resolver's) runs while `mutex_` is held, and the resolver's ResolveTarget and
// MaybeReorderTargets are called without it; InvalidateTarget is called with it held, so the
// resolver's cache lock comes after `mutex_`. Resolver answers may arrive on any thread, also
// inside ResolveTarget on the caller's thread. The destructor waits until every resolution it
// started has called back.

#ifndef NORVANE_RPC_TARGET_RPC_TARGET_SELECTOR_H_
#define NORVANE_RPC_TARGET_RPC_TARGET_SELECTOR_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "client/rpc/target/service_endpoint.h"
#include "client/rpc/target/target_resolver_interface.h"
#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"

namespace norvane {

class TraceLog;

class RpcTargetSelector {
 public:
  // Receives the target and the endpoint to use. An endpoint whose IpPort is not valid means that
  // the target did not resolve (or there is no target: "" and an empty endpoint).
  using Callback = std::function<void(const std::string& target, const ServiceEndpoint& endpoint)>;

  // No resolver and no targets. Target lists are then taken as given; operations that resolve or
  // invalidate need a resolver.
  RpcTargetSelector();
  // `resolver` is not owned and must outlive the selector.
  RpcTargetSelector(TargetResolverInterface* resolver, const std::vector<std::string>& targets);
  // The resolver, targets and current target of `other`; no endpoints are known yet.
  RpcTargetSelector(const RpcTargetSelector& other);
  RpcTargetSelector& operator=(const RpcTargetSelector&) = delete;
  // Blocks until every resolution started by this selector has called back.
  ~RpcTargetSelector();

  // Replaces the target list (as ordered by the resolver); forgets which targets were
  // unresolvable. True when the current target is still listed and kept with its endpoints;
  // false when the selector restarts at the first target without endpoint. An empty list changes
  // nothing and gives true. May block while the resolver orders the list.
  bool SetTargets(const std::vector<std::string>& targets);

  // Calls `callback` with the current target and endpoint: at once on the calling thread when an
  // endpoint is known, else after resolving the target (on whatever thread the resolver answers).
  // `trace` may be null. REQUIRES: `callback` is set.
  void ResolveCurrentTarget(const Callback& callback, TraceLog* trace);

  // The channel reports that an attempt on `failed` of `target` failed: the next remaining
  // endpoint becomes current, or when none remains the next target (without endpoint). A report
  // naming another target than the current one, or another valid endpoint than the current one
  // while endpoints remain, is stale and ignored. With `invalidate` the resolver forgets `target`.
  void MoveToNextEndpoint(const std::string& target, const IpPort& failed, bool invalidate);
  // Moves on unconditionally.
  void MoveToNextEndpoint();

  // Forgets all resolved endpoints and moves to the next target.
  void ResetResolvedEndpoints();

  // Follows a REDIRECT. A "direct:<host>:<port>" redirect pins that endpoint for the current
  // target (a text that is not host:port is refused with a Warning and changes nothing); any
  // other redirect becomes the current target, to be resolved. True when the redirect names the
  // target of the last accepted failure report.
  bool AbsorbRedirect(const std::string& redirect);

  size_t GetNumberOfTargets();
  // The number of endpoints the last resolution of the current target gave.
  uint32_t GetNumberOfEndpoints();
  // True when the resolver answered NO_ENTITY for every listed target (also for no targets).
  bool AllTargetsUnresolvable();
  // True when `target` is none of the listed targets (a peer's redirect named it) and the
  // resolver answered NO_ENTITY for it the last time: a redirect that leads nowhere.
  bool IsUnresolvableRedirect(const std::string& target);

  // "<targets joined by ','>[c: <current target>; <remaining ip:port joined by ','> c: <current
  // ip:port>]".
  std::string ToString();

 private:
  // Absorbs the resolver's answer for `target` and hands the endpoint to use to `callback`.
  void ResolverCallback(const std::string& target, const ResolveTargetResult& result,
                        std::vector<ServiceEndpoint> endpoints, const Callback& callback);
  void MoveToNextEndpointLocked(const std::string& target, const IpPort& failed, bool invalidate)
      REQUIRES(mutex_);
  std::string ToStringLocked() const REQUIRES(mutex_);
  // Empties ip and port of the current endpoint; its other fields stay.
  void ClearCurrentEndpointLocked() REQUIRES(mutex_);

  TargetResolverInterface* const resolver_;
  mutable Mutex mutex_;
  ReferenceCount pending_callbacks_;
  std::vector<std::string> targets_ GUARDED_BY(mutex_);
  std::unordered_set<std::string> unresolvable_targets_ GUARDED_BY(mutex_);
  // Targets that redirects named and the resolver did not know.
  std::unordered_set<std::string> unresolvable_redirects_ GUARDED_BY(mutex_);
  std::string current_target_ GUARDED_BY(mutex_);
  std::string last_failed_target_ GUARDED_BY(mutex_);
  uint32_t num_endpoints_ GUARDED_BY(mutex_) = 0;
  std::vector<ServiceEndpoint> remaining_endpoints_ GUARDED_BY(mutex_);
  ServiceEndpoint current_endpoint_ GUARDED_BY(mutex_);
};

}  // namespace norvane

#endif  // NORVANE_RPC_TARGET_RPC_TARGET_SELECTOR_H_
