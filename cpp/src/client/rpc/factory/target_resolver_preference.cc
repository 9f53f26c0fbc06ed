// The ordering of endpoint lists and target lists by the preferred networks of TargetResolver.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "client/rpc/channel/rpc_channel.h"
#include "client/rpc/channel/rpc_metrics.h"
#include "client/rpc/factory/target_resolver.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

// An endpoint while MaybeReorderEndpointsByPreference places it.
struct EndpointCandidate {
  // Set once a preferred network has claimed the endpoint, so that an overlapping later network
  // does not add it a second time.
  bool taken = false;
  IpNetwork address;
  // Points into the caller's list, which outlives the candidates.
  const ServiceEndpoint* endpoint = nullptr;
};

size_t ColonCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), ':'));
}

}  // namespace

bool TargetResolver::IsEndpointDead(const std::string& ip, uint16_t port) {
  // Before the resolver has its channel there is no RPC client to ask.
  return rpc_channel_ != nullptr && rpc_channel_->IsEndpointDead(ip, port);
}

// Returns a permutation of the input: live endpoints inside a preferred network first, by network
// and then by input order, then the other live ones, then the dead. With networks N1, N2 and
// endpoints a (in N2), b (in none), c (in N1) and d (in N1, dead), the result is c, a, b, d.
std::vector<ServiceEndpoint> TargetResolver::MaybeReorderEndpointsByPreference(
    const std::vector<ServiceEndpoint>& endpoints) {
  if (endpoints.size() < 2) {
    return endpoints;
  }
  std::vector<EndpointCandidate> candidates;
  std::vector<ServiceEndpoint> dead;
  candidates.reserve(endpoints.size());
  for (const ServiceEndpoint& endpoint : endpoints) {
    try {
      IpNetwork address(endpoint.ip(), endpoint.port());
      if (IsEndpointDead(endpoint.ip(), endpoint.port())) {
        dead.push_back(endpoint);
      } else {
        candidates.push_back({false, std::move(address), &endpoint});
      }
    } catch (const std::exception&) {
      // A host name (from a direct target, say) cannot be compared with networks.
      return endpoints;
    }
  }

  std::vector<ServiceEndpoint> result;
  result.reserve(endpoints.size());
  bool matched = false;
  for (const IpNetwork& network : preferred_networks_) {
    for (EndpointCandidate& candidate : candidates) {
      if (!candidate.taken && IpNetwork::IsWithin(candidate.address, network)) {
        result.push_back(*candidate.endpoint);
        candidate.taken = true;
        matched = true;
      }
    }
    // Reached only when no endpoint is dead, as the dead are appended later; otherwise the
    // remaining networks are still tried.
    if (result.size() == endpoints.size()) {
      break;
    }
  }
  for (const EndpointCandidate& candidate : candidates) {
    if (!candidate.taken) {
      result.push_back(*candidate.endpoint);
    }
  }
  result.insert(result.end(), dead.begin(), dead.end());
  if (matched) {
    resolverReorderingEndpoints.Increment();
  }
  CHECK(endpoints.size() == result.size());
  return result;
}

// Turns the callback of ResolveTarget into a blocking call. The callback writes to locals of this
// frame, so the wait has no timeout and must not run on the thread that would deliver the answer.
// The result code is dropped; callers see just the endpoints handed over.
std::vector<ServiceEndpoint> TargetResolver::ResolveAndWait(const std::string& target) {
  Mutex mutex;
  ConditionVariable answered;
  bool done = false;
  std::vector<ServiceEndpoint> endpoints;
  ResolveTarget(target, [&](const std::string&, const ResolveTargetResult&,
                            const std::vector<ServiceEndpoint>& resolved) {
    MutexLock lock(&mutex);
    endpoints = resolved;
    done = true;
    answered.NotifyAll();
  });
  // Taken only after ResolveTarget has returned, so a callback that runs inside that call can lock
  // the mutex itself.
  MutexLock lock(&mutex);
  while (!done) {
    answered.Wait(&lock);
  }
  return endpoints;
}

// Ranks fall into bands. With 3 targets and 2 networks, a match gives 6 for the first network and
// 3 for the second, live targets without a match keep 2, 1 or 0 by position, and targets without a
// live endpoint fall to -1, -2 or -3. `matched` is only ever set to true, so one flag can serve a
// whole list.
int64_t TargetResolver::RankTarget(const std::string& target, int64_t position, int64_t count,
                                   bool* matched) {
  // Targets that carry host and port are not resolved.
  if (ColonCount(target) >= 2) {
    return 0;
  }
  const int64_t networks = static_cast<int64_t>(preferred_networks_.size());
  int64_t rank = count - 1 - position;
  bool live_endpoint_seen = false;
  for (const ServiceEndpoint& endpoint : ResolveAndWait(target)) {
    std::optional<IpNetwork> address;
    try {
      address.emplace(endpoint.ip(), endpoint.port());
    } catch (const std::exception&) {
      LOG(INFO) << "Failed to parse address " << endpoint;
      break;
    }
    if (IsEndpointDead(endpoint.ip(), endpoint.port())) {
      // A dead endpoint neither earns a network match nor counts as live.
      continue;
    }
    live_endpoint_seen = true;
    for (int64_t j = 0; j < networks; ++j) {
      if (IpNetwork::IsWithin(*address, preferred_networks_[static_cast<size_t>(j)])) {
        rank = count * (networks - j);
        *matched = true;
        break;
      }
    }
  }
  if (!live_endpoint_seen) {
    rank -= count;
  }
  return rank;
}

std::vector<std::string> TargetResolver::MaybeReorderTargets(
    const std::vector<std::string>& targets) {
  if (targets.size() < 2) {
    return targets;
  }
  PrefetchTargets(targets);
  const int64_t count = static_cast<int64_t>(targets.size());
  bool matched = false;
  std::vector<std::pair<int64_t, std::string>> ranked;
  ranked.reserve(targets.size());
  for (int64_t i = 0; i < count; ++i) {
    const std::string& target = targets[static_cast<size_t>(i)];
    ranked.emplace_back(RankTarget(target, i, count, &matched), target);
  }
  // Higher rank first, equal ranks by descending text. The sort is stable so that a target
  // listed twice keeps both places.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a > b; });
  if (matched) {
    resolverReorderingTargets.Increment();
  }
  std::vector<std::string> result;
  result.reserve(ranked.size());
  for (auto& [rank, target] : ranked) {
    result.push_back(std::move(target));
  }
  CHECK(result.size() == targets.size());
  return result;
}

}  // namespace norvane
