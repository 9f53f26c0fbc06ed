// Built on its own, not in a unity batch: its kRegistryTarget
// shares its name with that of target_resolver.cc.

// How TargetResolver finds the registry: configured addresses, DNS SRV records, the address
// records of the registry host, and the last good answers it remembers.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/net/socket/net.h"
#include "client/rpc/channel/rpc_metrics.h"
#include "client/rpc/factory/target_resolver.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

constexpr char kRegistryTarget[] = "registry:";

}  // namespace

std::vector<ServiceEndpoint> TargetResolver::ResolveRegistryEndpoints() {
  if (registry_addresses_.size() > 1) {
    return MaybeReorderEndpointsByPreference(ParseHostPortList(registry_addresses_));
  }
  const std::string& address = registry_addresses_.front();
  std::string host = address;
  uint16_t port = kDefaultRegistryPort;
  const ValueOrError<HostPort> host_port = ParseHostPort(address);
  if (host_port.has_value()) {
    host = host_port.value().host;
    port = host_port.value().port;
  }
  const std::vector<ServiceEndpoint> found =
      MaybeReorderEndpointsByPreference(ParseHostPortList(LookupRegistrySrvRecords(host, false)));
  {
    MutexLock lock(&mutex_);
    if (!found.empty()) {
      srv_registry_endpoints_ = found;
      target_cache_.Store(kRegistryTarget, ResolveTargetResult::RESOLVED, found);
      return found;
    }
    // The last SRV answer stays in use while SRV lookups come back empty.
    if (!srv_registry_endpoints_.empty()) {
      return srv_registry_endpoints_;
    }
  }
  std::vector<ServiceEndpoint> resolved;
  for (const std::string& ip : ResolveHostname(host)) {
    resolved.emplace_back(ip, port);
  }
  resolved = MaybeReorderEndpointsByPreference(resolved);
  MutexLock lock(&mutex_);
  if (resolved.empty()) {
    return dns_registry_endpoints_;
  }
  dns_registry_endpoints_ = resolved;
  target_cache_.Store(kRegistryTarget, ResolveTargetResult::RESOLVED, resolved);
  return resolved;
}

std::vector<ServiceEndpoint> TargetResolver::ParseHostPortList(
    const std::vector<std::string>& addresses) {
  std::vector<ServiceEndpoint> endpoints;
  for (const std::string& text : addresses) {
    // Registry addresses come from configuration and from DNS answers: one that is no
    // host:port is left out rather than trusted.
    ValueOrError<ServiceEndpoint> endpoint = ServiceEndpoint::FromString(text);
    if (!endpoint.has_value() || endpoint.value().ip().empty()) {
      LOG(ERROR) << "Could not parse registry address " << text << ": "
                 << (endpoint.has_value() ? std::string("empty host") : endpoint.error())
                 << ", ignoring";
      continue;
    }
    const std::set<std::string> ips = ::norvane::ResolveHostname(endpoint.value().ip());
    if (ips.empty()) {
      LOG(ERROR) << "Could not resolve registry address " << endpoint.value().ip() << ", ignoring";
      continue;
    }
    endpoint.value().set_ip(*ips.begin());
    endpoints.push_back(std::move(endpoint.value()));
  }
  return endpoints;
}

std::vector<std::string> TargetResolver::LookupRegistrySrvRecords(const std::string& name,
                                                                  bool log) {
  std::vector<std::string> candidates = {kRegistrySrvPrefix + name};
  if (name.find('.') != std::string::npos) {
    candidates.push_back(name);
  }
  const std::string domain = GetLocalDomainName();
  if (!domain.empty()) {
    candidates.push_back(kRegistrySrvPrefix + name + "." + domain);
    candidates.push_back(kRegistrySrvPrefix + domain);
  }
  std::vector<std::string> records;
  for (const std::string& candidate : candidates) {
    records = QuerySrvRecords(candidate);
    if (!records.empty()) {
      if (log) {
        std::string joined;
        for (const std::string& record : records) {
          joined += (joined.empty() ? "" : ",") + record;
        }
        LOG(INFO) << "Found SRV record for " << candidate << " with " << joined;
      }
      break;
    }
  }
  return records;
}

std::vector<std::string> TargetResolver::QuerySrvRecords(const std::string& name) {
  return LookupSrvRecords(name);
}

std::set<std::string> TargetResolver::ResolveHostname(const std::string& host) {
  if (host.empty()) {
    LOG(ERROR) << "Could not resolve registry address " << host << ", ignoring";
    return {};
  }
  return ::norvane::ResolveHostname(host);
}

std::vector<std::string> TargetResolver::GetRegistryAddresses() {
  std::vector<ServiceEndpoint> endpoints;
  TargetCache::Resolution cached;
  // Only a RESOLVED entry answers: a refresh may have stored what the resolver service says of
  // the name "registry:", which is no statement about the configured registry.
  if (target_cache_.Lookup(kRegistryTarget, &cached) &&
      cached.second == ResolveTargetResult::RESOLVED) {
    resolverCacheHit.Increment();
    endpoints = std::move(cached.first);
  } else {
    endpoints = ResolveRegistryEndpoints();
  }
  std::vector<std::string> addresses;
  addresses.reserve(endpoints.size());
  for (const ServiceEndpoint& endpoint : endpoints) {
    addresses.push_back(endpoint.ip_port().ToString());
  }
  return addresses;
}

}  // namespace norvane
