// TargetResolverInterface: turns the RPC target texts of channels into the ServiceEndpoints to
// try. The channel factory owns one resolver; every channel's target selector asks it to resolve
// its current target, to order a new target list and to forget a target whose endpoints failed.
//
// Target texts: the scheme is the text before the first ':'. "registry:", "registry-client:",
// "direct:<host>:<port>" and "rdma:<host>:<port>" have meanings of their own; each resolver says
// how it treats them.
//
// Thread-safety: implementations are safe to call from many threads at once.

#ifndef NORVANE_RPC_TARGET_TARGET_RESOLVER_INTERFACE_H_
#define NORVANE_RPC_TARGET_TARGET_RESOLVER_INTERFACE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/rpc/target/service_endpoint.h"

namespace norvane {

namespace rpc {

// Target names that carry their own address ("direct:<host>:<port>", "rdma:<host>:<port>") and
// need no resolution.
inline constexpr char kDirectTargetPrefix[] = "direct:";
inline constexpr char kRdmaTargetPrefix[] = "rdma:";
}  // namespace rpc

// The outcome of a resolution; the values are those of the resolver schema's enumeration.
enum class ResolveTargetResult : int32_t {
  // The target is known; its endpoints are listed (the list may be empty).
  RESOLVED = 0,
  // The target is not known (any more).
  NO_ENTITY = 1,
};

// Receives (target exactly as passed to ResolveTarget, result, endpoints in the order to try).
using ResolveTargetCallback =
    std::function<void(const std::string& target, const ResolveTargetResult& result,
                       const std::vector<ServiceEndpoint>& endpoints)>;

class TargetResolverInterface {
 public:
  virtual ~TargetResolverInterface() = default;

  // Calls `callback` exactly once, either before returning or later on another thread.
  // REQUIRES: `callback` is set.
  virtual void ResolveTarget(const std::string& target, ResolveTargetCallback callback) = 0;
  // The registry's endpoints as "ip:port" texts.
  virtual std::vector<std::string> GetRegistryAddresses() = 0;
  virtual void SetFailureDomain(const std::string& failure_domain_path) = 0;
  // The same targets in the order to try them. May block while the targets are resolved.
  virtual std::vector<std::string> MaybeReorderTargets(const std::vector<std::string>& targets) = 0;
  // Forgets whatever was cached for `target`.
  virtual void InvalidateTarget(const std::string& target) = 0;
  // Called once by the channel factory when it starts. A resolver that calls a service has been
  // given what makes its channel by whoever built it with the factory.
  virtual void Start() = 0;
  // Called by the channel factory when it stops.
  virtual void Shutdown() = 0;

 protected:
  TargetResolverInterface() = default;
  TargetResolverInterface(const TargetResolverInterface&) = delete;
  TargetResolverInterface& operator=(const TargetResolverInterface&) = delete;
};

}  // namespace norvane

#endif  // NORVANE_RPC_TARGET_TARGET_RESOLVER_INTERFACE_H_
