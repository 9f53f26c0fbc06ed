// DirectOnlyTargetResolver: the resolver of channel factories that work without a registry. It
// accepts only targets that carry their own address, "direct:<host>:<port>" and
// "rdma:<host>:<port>", and answers every other target with an empty endpoint list. Nothing is
// cached and nothing is reordered.
//
// Thread-safety: stateless; any number of threads may call it at once. Callbacks run on the
// calling thread before ResolveTarget returns.

#ifndef NORVANE_RPC_TARGET_DIRECT_ONLY_TARGET_RESOLVER_H_
#define NORVANE_RPC_TARGET_DIRECT_ONLY_TARGET_RESOLVER_H_

#include <string>
#include <vector>

#include "client/rpc/target/target_resolver_interface.h"

namespace norvane {

class DirectOnlyTargetResolver : public TargetResolverInterface {
 public:
  DirectOnlyTargetResolver() = default;
  ~DirectOnlyTargetResolver() override = default;

  // One endpoint per address of the host (traffic encryption '?', RDMA for "rdma:"), always with
  // RESOLVED. A target of another scheme, a text after the scheme that is not host:port (or has
  // an empty host) and a host that does not resolve give an empty list; the first two are logged
  // at Error.
  void ResolveTarget(const std::string& target, ResolveTargetCallback callback) override;
  // There is no registry: calling this is a programming error and ends the process.
  std::vector<std::string> GetRegistryAddresses() override;
  void SetFailureDomain(const std::string& failure_domain_path) override {}
  std::vector<std::string> MaybeReorderTargets(const std::vector<std::string>& targets) override {
    return targets;
  }
  void InvalidateTarget(const std::string& target) override {}
  void Start() override {}
  void Shutdown() override {}
};

}  // namespace norvane

#endif  // NORVANE_RPC_TARGET_DIRECT_ONLY_TARGET_RESOLVER_H_
