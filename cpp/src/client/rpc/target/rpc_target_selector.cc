/*
 * Tracks a position in a list of targets and in the endpoints of the current one.
 * ResolveCurrentTarget answers from that position or asks the resolver, whose answer
 * ResolverCallback stores before passing an endpoint on. Failure reports advance the position, and
 * redirects overwrite the target or just the endpoint. A cleared current endpoint is the signal
 * that the next ResolveCurrentTarget has to resolve again.
 */
#include "client/rpc/target/rpc_target_selector.h"

#include <algorithm>
#include <utility>

#include <boost/algorithm/string/join.hpp>

#include "client/threads/trace.h"
#include "client/log/logging.h"

namespace norvane {

// The redirect targets remembered as unknown to the resolver, at most.
constexpr size_t kMaxUnresolvableRedirects = 64;

RpcTargetSelector::RpcTargetSelector() : resolver_(nullptr) {}

RpcTargetSelector::RpcTargetSelector(TargetResolverInterface* resolver,
                                     const std::vector<std::string>& targets)
    : resolver_(resolver) {
  SetTargets(targets);
}

// The lock on `other` is released before SetTargets, which calls the resolver. The current target
// is copied first so that SetTargets keeps it if it is listed; a target that came from a redirect
// is not, and the copy starts at the first one.
RpcTargetSelector::RpcTargetSelector(const RpcTargetSelector& other) : resolver_(other.resolver_) {
  std::vector<std::string> targets;
  {
    MutexLock lock(&other.mutex_);
    targets = other.targets_;
    current_target_ = other.current_target_;
  }
  SetTargets(targets);
}

RpcTargetSelector::~RpcTargetSelector() {
  // The resolver's callbacks capture `this`, so the object must outlast them.
  pending_callbacks_.WaitForNoReferences();
}

bool RpcTargetSelector::SetTargets(const std::vector<std::string>& targets) {
  if (targets.empty()) {
    return true;
  }
  std::vector<std::string> ordered =
      resolver_ != nullptr ? resolver_->MaybeReorderTargets(targets) : targets;
  MutexLock lock(&mutex_);
  targets_ = std::move(ordered);
  // Earlier NO_ENTITY answers belong to the old list; leaving them would upset the size comparison
  // in AllTargetsUnresolvable.
  unresolvable_targets_.clear();
  if (current_target_.empty() ||
      std::find(targets_.begin(), targets_.end(), current_target_) == targets_.end()) {
    // A resolver that returned no targets leaves nothing to restart at.
    current_target_ = targets_.empty() ? std::string() : targets_.front();
    remaining_endpoints_.clear();
    ClearCurrentEndpointLocked();
    return false;
  }
  return true;
}

void RpcTargetSelector::ResolveCurrentTarget(const Callback& callback, TraceLog* trace) {
  CHECK(callback);
  std::string target;
  ServiceEndpoint endpoint;
  bool no_targets = false;
  {
    MutexLock lock(&mutex_);
    if (current_target_.empty() && !targets_.empty()) {
      current_target_ = targets_.front();
      ClearCurrentEndpointLocked();
    }
    // Copies are taken so that the callback and the resolver run without the lock; either may call
    // back into this selector.
    target = current_target_;
    endpoint = current_endpoint_;
    no_targets = targets_.empty();
  }
  if (no_targets) {
    callback("", ServiceEndpoint());
    return;
  }
  if (!target.empty() && endpoint.ip_port().IsValid()) {
    if (trace != nullptr) {
      trace->Annotate("RpcTargetSelector::ResolveCurrentTarget found target");
    }
    callback(target, endpoint);
    return;
  }
  if (trace != nullptr) {
    trace->Annotate("RpcTargetSelector::ResolveCurrentTarget resolving target");
  }
  CHECK(resolver_ != nullptr);
  // Counted before the call, because the resolver may answer inside ResolveTarget and the matching
  // Decrease would otherwise come first. The lambda holds its own copy of `callback`, as the
  // caller's reference may be gone by the time of a later answer.
  pending_callbacks_.Increase();
  resolver_->ResolveTarget(target, [this, callback](const std::string& resolved_target,
                                                    const ResolveTargetResult& result,
                                                    const std::vector<ServiceEndpoint>& endpoints) {
    ResolverCallback(resolved_target, result, endpoints, callback);
  });
}

void RpcTargetSelector::ResolverCallback(const std::string& target,
                                         const ResolveTargetResult& result,
                                         std::vector<ServiceEndpoint> endpoints,
                                         const Callback& callback) {
  CHECK(callback);
  {
    MutexLock lock(&mutex_);
    // Judged against the list at the time of the answer, which SetTargets may have replaced since
    // the resolution began.
    const bool listed = std::find(targets_.begin(), targets_.end(), target) != targets_.end();
    if (result == ResolveTargetResult::NO_ENTITY && listed) {
      unresolvable_targets_.insert(target);
    } else {
      unresolvable_targets_.erase(target);
    }
    if (result == ResolveTargetResult::NO_ENTITY && !listed) {
      // Bounded by the redirects followed: a redirect target goes in here only after one.
      if (unresolvable_redirects_.size() < kMaxUnresolvableRedirects) {
        unresolvable_redirects_.insert(target);
      }
    } else {
      unresolvable_redirects_.erase(target);
    }
  }
  // An empty answer leaves the position alone. The selector moves to another target only once a
  // failure is reported or it is told to move.
  if (endpoints.empty()) {
    pending_callbacks_.Decrease();
    callback(target, ServiceEndpoint());
    return;
  }
  ServiceEndpoint handed_on;
  {
    MutexLock lock(&mutex_);
    if (target != current_target_) {
      // The selector moved on while the resolution ran: answer this call, keep the position.
      handed_on = endpoints.front();
    } else {
      // A current endpoint that the new answer still contains is kept and taken out of the rest,
      // so it is not tried twice. With answer A, B, C and current B, the remaining ones are A, C;
      // with no current endpoint, A becomes current and B, C remain. Both give a count of 3.
      auto current = std::find(endpoints.begin(), endpoints.end(), current_endpoint_);
      if (current != endpoints.end()) {
        endpoints.erase(current);
      } else {
        current_endpoint_ = endpoints.front();
        endpoints.erase(endpoints.begin());
      }
      remaining_endpoints_ = std::move(endpoints);
      num_endpoints_ = static_cast<uint32_t>(remaining_endpoints_.size()) +
                       (current_endpoint_.ip_port().IsValid() ? 1 : 0);
      handed_on = current_endpoint_;
    }
  }
  // After this the destructor may run; nothing of the selector is touched any more.
  pending_callbacks_.Decrease();
  callback(target, handed_on);
}

void RpcTargetSelector::MoveToNextEndpoint(const std::string& target, const IpPort& failed,
                                           bool invalidate) {
  MutexLock lock(&mutex_);
  MoveToNextEndpointLocked(target, failed, invalidate);
}

void RpcTargetSelector::MoveToNextEndpoint() {
  MoveToNextEndpoint("", IpPort(), false);
}

void RpcTargetSelector::MoveToNextEndpointLocked(const std::string& target, const IpPort& failed,
                                                 bool invalidate) {
  if (!target.empty() && target != current_target_) {
    return;
  }
  last_failed_target_ = target;
  // Used-up endpoints mean a change of target, and the new one starts without an endpoint so that
  // it gets resolved.
  if (remaining_endpoints_.empty()) {
    // Without targets there is nothing to move to: the position stays and only the endpoint is
    // forgotten.
    if (!targets_.empty()) {
      if (current_target_.empty()) {
        current_target_ = targets_.front();
      }
      auto current = std::find(targets_.begin(), targets_.end(), current_target_);
      // With targets a, b, c the step goes from a to b and from c back to a. A current target
      // outside the list, set by a redirect, also leads to a.
      current_target_ = (current == targets_.end() || current + 1 == targets_.end())
                            ? targets_.front()
                            : *(current + 1);
    }
    ClearCurrentEndpointLocked();
    if (invalidate) {
      CHECK(resolver_ != nullptr);
      resolver_->InvalidateTarget(target);
    }
    return;
  }
  // With A current and B, C remaining, a first report on A makes B current; a second one on A no
  // longer matches and is dropped. An invalid `failed` skips this check, which the move without
  // arguments relies on.
  if (failed.IsValid() && failed != current_endpoint_.ip_port()) {
    return;
  }
  if (invalidate) {
    CHECK(resolver_ != nullptr);
    resolver_->InvalidateTarget(target);
  }
  current_endpoint_ = remaining_endpoints_.front();
  remaining_endpoints_.erase(remaining_endpoints_.begin());
}

void RpcTargetSelector::ResetResolvedEndpoints() {
  MutexLock lock(&mutex_);
  // Emptying the remaining endpoints first forces the move below into its branch that changes the
  // target.
  remaining_endpoints_.clear();
  ClearCurrentEndpointLocked();
  MoveToNextEndpointLocked("", IpPort(), false);
}

bool RpcTargetSelector::AbsorbRedirect(const std::string& redirect) {
  const size_t first_colon = redirect.find(':');
  // Without a colon, substr takes the whole text, so a bare "direct" passes this test and is
  // refused by the npos check below.
  if (redirect.substr(0, first_colon) != "direct") {
    MutexLock lock(&mutex_);
    current_target_ = redirect;
    ClearCurrentEndpointLocked();
    return redirect == last_failed_target_;
  }
  const size_t last_colon = redirect.rfind(':');
  if (first_colon == std::string::npos || first_colon == last_colon) {
    return false;
  }
  // The redirect comes from a peer: an address that does not parse, or names no endpoint, is
  // refused and the attempt goes on with what the selector had.
  ValueOrError<ServiceEndpoint> parsed =
      ServiceEndpoint::FromString(redirect.substr(first_colon + 1));
  if (!parsed.has_value()) {
    LOG(WARNING) << "Ignoring redirect to " << redirect << ": " << parsed.error();
    return false;
  }
  ServiceEndpoint& endpoint = parsed.value();
  if (!endpoint.ip_port().IsValid()) {
    LOG(WARNING) << "Ignoring redirect to " << redirect << ": not a valid endpoint";
    return false;
  }
  MutexLock lock(&mutex_);
  // Only the endpoint changes: the next ResolveCurrentTarget returns it without resolving if a
  // current target is set, and the remaining endpoints stay available for when it fails.
  current_endpoint_ = std::move(endpoint);
  return false;
}

size_t RpcTargetSelector::GetNumberOfTargets() {
  MutexLock lock(&mutex_);
  return targets_.size();
}

uint32_t RpcTargetSelector::GetNumberOfEndpoints() {
  MutexLock lock(&mutex_);
  return num_endpoints_;
}

bool RpcTargetSelector::IsUnresolvableRedirect(const std::string& target) {
  MutexLock lock(&mutex_);
  return unresolvable_redirects_.count(target) != 0;
}

bool RpcTargetSelector::AllTargetsUnresolvable() {
  MutexLock lock(&mutex_);
  // Comparing sizes works because ResolverCallback inserts listed targets only and SetTargets
  // empties the set.
  return targets_.size() == unresolvable_targets_.size();
}

std::string RpcTargetSelector::ToString() {
  MutexLock lock(&mutex_);
  return ToStringLocked();
}

std::string RpcTargetSelector::ToStringLocked() const {
  return boost::algorithm::join(targets_, ",") + "[c: " + current_target_ + "; " +
         IpPortsToString(remaining_endpoints_, ",") +
         " c: " + current_endpoint_.ip_port().ToString() + "]";
}

void RpcTargetSelector::ClearCurrentEndpointLocked() {
  // Empty ip and port 0 make IsValid false, which is what ResolveCurrentTarget tests before it
  // reuses an endpoint.
  current_endpoint_.set_ip("");
  current_endpoint_.set_port(0);
}

}  // namespace norvane
