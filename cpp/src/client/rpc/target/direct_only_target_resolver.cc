/*
 * Turns a target that spells out its own host and port into endpoints within the calling thread.
 * The scheme prefix is checked and cut off, the rest is parsed and looked up, and the callback
 * gets the result. Each refusal calls back once with an empty list and returns.
 */
#include "client/rpc/target/direct_only_target_resolver.h"

#include <set>

#include "client/net/socket/net.h"
#include "client/log/logging.h"

namespace norvane {

void DirectOnlyTargetResolver::ResolveTarget(const std::string& target, ResolveTargetCallback cb) {
  CHECK(cb);
  const bool direct = target.starts_with(rpc::kDirectTargetPrefix);
  const bool rdma = target.starts_with(rpc::kRdmaTargetPrefix);
  if (!direct && !rdma) {
    LOG(ERROR) << "Can only resolve direct: and rdma: targets, but not " << target;
    // RESOLVED, not NO_ENTITY, goes with the empty list, so RpcTargetSelector hands on an invalid
    // endpoint without recording the target as unresolvable.
    cb(target, ResolveTargetResult::RESOLVED, {});
    return;
  }
  // sizeof also counts the terminating NUL, hence the minus 1: "direct:node1:80" leaves
  // "node1:80". This works only while the prefixes are char arrays, not pointers.
  const std::string host_port_text = target.substr(direct ? sizeof(rpc::kDirectTargetPrefix) - 1
                                                          : sizeof(rpc::kRdmaTargetPrefix) - 1);
  const ValueOrError<HostPort> host_port = ParseHostPort(host_port_text);
  if (!host_port.has_value()) {
    LOG(ERROR) << "Can only resolve host:port, but not " << host_port_text << ": "
               << host_port.error();
    cb(target, ResolveTargetResult::RESOLVED, {});
    return;
  }
  // Targets come from configuration and from peers' redirects; a missing host is refused here
  // rather than reaching the host lookup, which requires one.
  if (host_port.value().host.empty()) {
    LOG(ERROR) << "Can only resolve host:port, but not " << host_port_text << ": empty host";
    cb(target, ResolveTargetResult::RESOLVED, {});
    return;
  }
  std::vector<ServiceEndpoint> endpoints;
  for (const std::string& address : ResolveHostname(host_port.value().host)) {
    endpoints.emplace_back(address, host_port.value().port, '?', rdma);
  }
  cb(target, ResolveTargetResult::RESOLVED, endpoints);
}

std::vector<std::string> DirectOnlyTargetResolver::GetRegistryAddresses() {
  LOG(FATAL) << "Can only resolve direct targets, but not registry:";
  return {};
}

}  // namespace norvane
