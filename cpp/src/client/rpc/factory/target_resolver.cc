/*
 * Answers an RPC target text with a list of endpoints, trying the nearest source first: the text
 * itself, the cache, the registry configuration, and last an asynchronous call to the registry.
 * Single look-ups, timed refresh passes and prefetches all store their successful answers in
 * target_cache_, already in preference order, so later resolutions need no call. pending_rpcs_
 * ties calls and object together: it is raised before a send and lowered once the handler is done
 * with the members, and both Shutdown and the destructor wait for it to reach zero. Start makes
 * the timers and Shutdown must remove them before destruction.
 */
#include "client/rpc/factory/target_resolver.h"

#include <cstdlib>
#include <ctime>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "client/base/clock.h"
#include "client/base/scope_guard.h"
#include "foundation/RESOLVER.pb.h"
#include "client/net/socket/net.h"
#include "pbrpc/RPC.pb.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/rpc/channel/rpc_channel.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/channel/rpc_constants.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/channel/rpc_metrics.h"
#include "client/rpc/factory/target_resolver_client.h"
#include "client/threads/registered_timer.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

// Both registry targets are compared as whole texts, ':' included; "registry:x" is an ordinary
// target that goes to the cache and the registry.
constexpr char kRegistryTarget[] = "registry:";
constexpr char kRegistryClientTarget[] = "registry-client:";
constexpr char kDirectScheme[] = "direct";
// Half a TTL in milliseconds: the period of the refresh passes.
constexpr int64_t kHalfTtlMs = 500;
// The spread of the first refresh passes, in seconds.
constexpr int kFirstRefreshSpreadS = 60;
// Resolutions through the registry nested on one thread. A resolution's registry call resolves
// its own target; that takes the registry again only when the registry redirected its own
// channel to a name only it knows, which would otherwise recurse without end.
constexpr int kMaxNestedRegistryResolutions = 8;
// Counts per thread because the nesting to be caught happens on one call stack: a send that has to
// resolve a target before it returns.
thread_local int nested_registry_resolutions = 0;

// Without a ':' find gives npos and the whole text is the scheme. The view points into `target`
// and must not outlive it.
std::string_view SchemeOf(const std::string& target) {
  return std::string_view(target).substr(0, target.find(':'));
}

// "direct:<host>:<port>": the direct scheme and a second ':' after the first.
bool IsDirectForm(const std::string& target) {
  return SchemeOf(target) == kDirectScheme && target.find(':') != target.rfind(':');
}

std::vector<ServiceEndpoint> ToServiceEndpoints(
    const google::protobuf::RepeatedPtrField<resolver::NetworkEndpoint>& addresses) {
  std::vector<ServiceEndpoint> endpoints;
  endpoints.reserve(static_cast<size_t>(addresses.size()));
  for (const resolver::NetworkEndpoint& address : addresses) {
    endpoints.push_back(ServiceEndpoint::FromNetworkEndpoint(address));
  }
  return endpoints;
}

int64_t SteadyNowNs() {
  return GetClock()->SteadyNowNs();
}

}  // namespace

TargetResolver::TargetResolver(const std::vector<std::string>& registry_addresses_from_config,
                               bool resolve_for_client,
                               const std::vector<std::string>& preferred_subnets)
    : resolve_for_client_(resolve_for_client),
      registry_addresses_(registry_addresses_from_config) {
  // Start takes front() of this list without a further check, so an empty one has to stop here.
  CHECK(!registry_addresses_from_config.empty()) << "Empty registry address configuration";
  // The order of insertion is the order of preference: local addresses go in before the configured
  // subnets. Each entry has its own try block, so one bad text costs only that entry.
  for (const std::string& address : GetLocalInterfaceAddresses()) {
    try {
      preferred_networks_.emplace_back(address, 0);
    } catch (const std::exception& e) {
      LOG(ERROR) << "Failed parsing local address " << address << ": " << e.what();
    }
  }
  for (const std::string& subnet : preferred_subnets) {
    if (subnet.empty()) {
      continue;
    }
    try {
      preferred_networks_.emplace_back(subnet, 0);
    } catch (const std::exception& e) {
      LOG(ERROR) << "Failed parsing subnet " << subnet << ": " << e.what();
    }
  }
}

TargetResolver::~TargetResolver() {
  // Start creates the timers and only Shutdown clears them, so this also passes for a resolver
  // that was never started.
  CHECK(positive_cache_refresh_timer_ == nullptr)
      << "TargetResolver destroyed without calling shutdown";
  CHECK(negative_cache_refresh_timer_ == nullptr);
  // Calls can be in flight without a Start, through a channel given to SetRpcChannel, and their
  // handlers use this object.
  pending_rpcs_.WaitForNoReferences();
}

void TargetResolver::SetRpcChannel(RpcChannel* channel) {
  CHECK(resolver_client_.get() == nullptr);
  // A second, plain pointer to the channel that resolver_client_ owns; it is usable only as long
  // as resolver_client_ lives.
  rpc_channel_ = channel;
  resolver_client_ = std::make_unique<resolver::TargetResolver>(channel);
}

void TargetResolver::SetChannelMaker(ChannelMaker maker) { channel_maker_ = std::move(maker); }

void TargetResolver::Start() {
  CHECK(positive_cache_refresh_timer_ == nullptr && negative_cache_refresh_timer_ == nullptr)
      << "TargetResolver started twice";
  positive_cache_refresh_timer_ = std::make_shared<RegisteredTimer>(
      "TargetResolver::RefreshPositiveCache", [this] { RefreshCache(false); },
      /*non_blocking=*/true);
  negative_cache_refresh_timer_ = std::make_shared<RegisteredTimer>(
      "TargetResolver::RefreshNegativeCache", [this] { RefreshCache(true); },
      /*non_blocking=*/true);
  // The resolver's own calls go to "registry-client:", which this resolver answers locally from
  // the registry configuration, so they never need the resolver service to find the registry.
  if (channel_maker_ != nullptr) {
    // Done before the timers are scheduled below, so that the first refresh pass already finds a
    // client.
    SetRpcChannel(channel_maker_(kRegistryClientTarget));
    channel_maker_ = nullptr;
  }

  // Resolvers of many clients started together spread their first refreshes over a minute.
  srand(static_cast<unsigned>(time(nullptr)));
  // Gives 0 to 59 seconds, one value shared by both timers. With a spread of 17 and a TTL of 60
  // the first pass is due after 17 + 30 = 47 seconds, before jitter.
  const int64_t spread_s = rand() % kFirstRefreshSpreadS;
  GetDefaultTimer()->ScheduleWithDefaultJitter(
      positive_cache_refresh_timer_,
      (spread_s + rpcTargetCacheTtlS.Get() / 2) * kSecondsInMilliseconds);
  GetDefaultTimer()->ScheduleWithDefaultJitter(
      negative_cache_refresh_timer_,
      (spread_s + rpcNegativeTargetCacheTtlS.Get() / 2) * kSecondsInMilliseconds);

  std::string addresses;
  for (const std::string& address : registry_addresses_) {
    addresses += (addresses.empty() ? "" : ",") + address;
  }
  target_cache_.SetRegistryAddresses(addresses);

  // Only for the Info line of a found SRV record at start.
  if (!ParseHostPort(registry_addresses_.front()).has_value()) {
    // The returned list is dropped, and the look-up runs on the thread of Start, which waits for
    // it. An address that already parses as host and port skips it.
    LookupRegistrySrvRecords(registry_addresses_.front(), true);
  }
}

void TargetResolver::Shutdown() {
  CHECK(positive_cache_refresh_timer_ != nullptr);
  CHECK(negative_cache_refresh_timer_ != nullptr);
  // Cancelling comes before the wait below, because a later pass could start another batch call
  // after the count had reached zero.
  positive_cache_refresh_timer_->Cancel();
  negative_cache_refresh_timer_->Cancel();
  positive_cache_refresh_timer_.reset();
  negative_cache_refresh_timer_.reset();
  pending_rpcs_.WaitForNoReferences();
}

void TargetResolver::SetFailureDomain(const std::string& failure_domain_path) {
  failure_domain_ = failure_domain_path;
}

void TargetResolver::InvalidateTarget(const std::string& target) {
  target_cache_.Remove(target);
}

void TargetResolver::ResolveTarget(const std::string& target, ResolveTargetCallback cb) {
  CHECK(!target.empty());
  CHECK(cb);
  // Checked before the cache, so direct targets neither take up an entry nor move the hit and miss
  // counters.
  if (IsDirectForm(target)) {
    const ValueOrError<ServiceEndpoint> endpoint =
        ServiceEndpoint::FromString(target.substr(target.find(':') + 1));
    // Direct targets come from configuration and from peers' redirects: one that names no usable
    // address is refused rather than handed on.
    if (!endpoint.has_value() || !endpoint.value().ip_port().IsValid()) {
      LOG(ERROR) << "Refusing target " << target << ": "
                 << (endpoint.has_value() ? std::string("no host or port") : endpoint.error());
      // The refusal is reported as RESOLVED, not as NO_ENTITY, so a callback has to look at the
      // list and cannot rely on the result alone.
      cb(target, ResolveTargetResult::RESOLVED, {});
      return;
    }
    cb(target, ResolveTargetResult::RESOLVED, {endpoint.value()});
    return;
  }
  TargetCache::Resolution cached;
  // Asked before the registry targets are handled, since a remembered registry answer is kept
  // under "registry:". The pair holds the endpoints first and the result second.
  if (target_cache_.Lookup(target, &cached)) {
    resolverCacheHit.Increment();
    cb(target, cached.second, cached.first);
    return;
  }
  // Answered on the caller's thread without a remote call. That ends the chain when the resolver's
  // own channel asks for its target while sending a look-up. Neither counter moves here.
  if (target == kRegistryTarget || target == kRegistryClientTarget) {
    const std::vector<ServiceEndpoint> endpoints = ResolveRegistryEndpoints();
    LOG(INFO) << "Resolving 'registry:' with default " << IpPortsToString(endpoints, ",");
    cb(target, ResolveTargetResult::RESOLVED, endpoints);
    return;
  }
  resolverCacheMiss.Increment();
  ResolveWithRegistry(target, cb);
}

void TargetResolver::ResolveWithRegistry(const std::string& target,
                                         ResolveTargetCallback callback) {
  // Every way out has to lower this again: the two early returns do it themselves, a sent call
  // leaves it to HandleResponse.
  pending_rpcs_.Increase();
  // Nothing is cached for this answer, so the same target is asked for properly once a channel is
  // set.
  if (resolver_client_ == nullptr) {
    pending_rpcs_.Decrease();
    callback(target, ResolveTargetResult::RESOLVED, {});
    return;
  }
  // The counter holds the resolutions already open on this thread. Those that find 0 to 7 go on,
  // and the ninth finds 8 and is refused.
  if (nested_registry_resolutions >= kMaxNestedRegistryResolutions) {
    LOG(ERROR) << "Resolver: refusing to resolve target " << target
               << " through the registry: the call to the registry needs a resolution itself "
                  "(the registry redirected it to a target only it knows)";
    pending_rpcs_.Decrease();
    callback(target, ResolveTargetResult::NO_ENTITY, {});
    return;
  }
  ++nested_registry_resolutions;
  // Lowers the counter when this function returns, so it covers the send and what the send
  // resolves on this thread, not the wait for the answer. The lambda needs no capture because the
  // counter is a thread_local variable.
  const ScopeGuard nested([] { --nested_registry_resolutions; });
  // Request, response and control are handed to HandleResponse, which deletes them. None of them
  // may be touched after the send, as the callback may already have run by then.
  auto* request = new resolver::ResolveTargetRequest();
  request->set_target(target);
  request->set_resolve_for_client(resolve_for_client_);
  auto* response = new resolver::ResolveTargetResponse();
  auto* control = new RpcControl();
  const int64_t start_ns = SteadyNowNs();
  control->SetCallback(
      [this, control, request, response, callback, start_ns] {
        HandleResponse(control, request, response, callback, start_ns);
      },
      "TargetResolver::HandleResponse");
  control->SetRetryMode(kRpcRetryOnlyRedirect);
  resolver_client_->resolveTarget(control, request, response);
}

void TargetResolver::HandleResponse(RpcControl* control, resolver::ResolveTargetRequest* request,
                                    resolver::ResolveTargetResponse* response,
                                    const ResolveTargetCallback& callback, int64_t start_ns) {
  resolverResolveLatencyRegistry.Add(SteadyNowNs() - start_ns, 1);
  const std::string& target = request->target();
  // This start value is also the answer for an ordinary failed call: RESOLVED with no endpoints.
  ResolveTargetResult result = ResolveTargetResult::RESOLVED;
  std::vector<ServiceEndpoint> endpoints;
  if (!control->GetResponse(response)) {
    const pbrpc::ErrorType type = control->error().error_type();
    if (type == pbrpc::REDIRECT || type == pbrpc::ENTITY_NOT_FOUND) {
      // The registry sent its own look-up on past the redirects one call follows, or to a name
      // that only it could resolve: asking again gets the same answer. The target counts as
      // not known for this resolution (nothing is cached), which ends the calls waiting for it
      // with an error instead of retrying them for as long as the registry answers so.
      LOG(ERROR) << "Resolver: the registry redirected the look-up of target " << target
                 << " without end: " << rpc::MessageToStringWithoutSecrets(control->error(), true);
      result = ResolveTargetResult::NO_ENTITY;
    } else {
      // The cache is left as it was, so a passing failure is not remembered and the next
      // resolution asks again.
      LOG(WARNING) << "Resolver: RPC for resolving target " << target
                   << " failed: " << rpc::MessageToStringWithoutSecrets(control->error(), true);
    }
  } else {
    if (response->address_size() > 0) {
      // Sorted before storing, so cache hits return the list in preference order without sorting
      // again. That order is as of this answer and changes only when the entry is stored anew.
      endpoints = MaybeReorderEndpointsByPreference(ToServiceEndpoints(response->address()));
    } else if (response->result() == resolver::RESOLVED) {
      LOG(WARNING) << "Resolver: target " << target
                   << " has currently no registered network endpoints";
    } else if (response->result() == resolver::NO_ENTITY) {
      LOG(WARNING) << "Resolver: target " << target << " does no longer exist";
    } else {
      LOG(WARNING) << "Resolver: target " << target
                   << " has currently no registered network endpoints ("
                   << static_cast<int>(response->result()) << ")";
    }
    result = ConvertResolveTargetResult(response->result());
    // Empty answers are stored as well; otherwise each resolution of a target without endpoints
    // would cost a call to the registry.
    target_cache_.Store(target, result, endpoints);
  }
  // `target` refers into the request, which is deleted next, while the callback still needs the
  // text.
  const std::string target_copy = target;
  delete request;
  delete response;
  delete control;
  // From here on Shutdown may return and the resolver may be destroyed, so no member may be used
  // below.
  pending_rpcs_.Decrease();
  callback(target_copy, result, endpoints);
}

void TargetResolver::RefreshCache(bool negative) {
  const std::vector<std::string> targets = target_cache_.GetTargetsToRefresh(negative);
  // With nothing to refresh no call is made, but the timer is still set again below.
  if (!targets.empty() && resolver_client_ != nullptr) {
    pending_rpcs_.Increase();
    auto* request = new resolver::ResolveTargetBatchRequest();
    for (const std::string& target : targets) {
      request->add_target(target);
    }
    request->set_resolve_for_client(resolve_for_client_);
    auto* response = new resolver::ResolveTargetBatchResponse();
    auto* control = new RpcControl();
    const int64_t start_ns = SteadyNowNs();
    control->SetCallback(
        [this, control, request, response, negative, start_ns] {
          RefreshFinished(control, request, response, negative, start_ns);
        },
        "TargetResolver::RefreshFinished");
    control->SetRetryMode(kRpcRetryOnlyRedirect);
    resolver_client_->resolveTargetBatch(control, request, response);
  }
  // The next pass is scheduled without waiting for the answer of this one, so a slow registry does
  // not stretch the period. After Shutdown the pointer is null and the chain of passes ends.
  const std::shared_ptr<RegisteredTimer>& timer =
      negative ? negative_cache_refresh_timer_ : positive_cache_refresh_timer_;
  const int64_t ttl_s = negative ? rpcNegativeTargetCacheTtlS.Get() : rpcTargetCacheTtlS.Get();
  if (timer != nullptr) {
    // The TTL is read anew on each pass. Multiplying by 500 keeps the half second that the
    // division in Start drops: a TTL of 5 gives 2500 ms here, but 2 seconds there.
    timer->RescheduleWithDefaultJitter(ttl_s * kHalfTtlMs);
  }
}

void TargetResolver::RefreshFinished(RpcControl* control,
                                     resolver::ResolveTargetBatchRequest* request,
                                     resolver::ResolveTargetBatchResponse* response,
                                     bool negative, int64_t start_ns) {
  // The call counts as in flight until the pass is recorded: Shutdown may destroy the cache as
  // soon as the count drops.
  const ScopeGuard finished([this] { pending_rpcs_.Decrease(); });
  HandleBatchResponse(control, request, response, start_ns);
  // Runs after a failed call too, since HandleBatchResponse then simply returns: the pass counts
  // as done whatever its outcome.
  target_cache_.SetRefreshTime(negative);
}

void TargetResolver::PrefetchTargets(const std::vector<std::string>& targets) {
  if (resolver_client_ == nullptr) {
    return;
  }
  std::vector<std::string> uncached;
  target_cache_.GetUncachedTargets(targets, &uncached);
  // Tests only the scheme, so "direct:host" with its single ':' is dropped here as well, although
  // ResolveTarget does not treat it as a direct target.
  std::erase_if(uncached, [](const std::string& target) {
    return SchemeOf(target) == kDirectScheme || target == kRegistryTarget;
  });
  if (uncached.empty()) {
    return;
  }
  auto* request = new resolver::ResolveTargetBatchRequest();
  for (const std::string& target : uncached) {
    request->add_target(target);
  }
  request->set_resolve_for_client(resolve_for_client_);
  auto* response = new resolver::ResolveTargetBatchResponse();
  auto* control = new RpcControl();
  // The call is waited for here, but its error is not raised: the callback only wakes this
  // thread, which then handles the answer as a refresh would.
  Mutex mutex;
  ConditionVariable completed;
  bool done = false;
  // The captured references are to locals of this function, which stay valid because it does not
  // return before `done` is set. Notifying with the lock held keeps the waiter from seeing `done`
  // and destroying `completed` while NotifyAll still uses it.
  control->SetCallback(
      [&mutex, &completed, &done] {
        MutexLock lock(&mutex);
        done = true;
        completed.NotifyAll();
      },
      "TargetResolver::PrefetchTargets");
  pending_rpcs_.Increase();
  const int64_t start_ns = SteadyNowNs();
  resolver_client_->resolveTargetBatch(control, request, response);
  {
    MutexLock lock(&mutex);
    // The flag, not the wake-up, decides: the callback may have run before this thread gets here,
    // and a wait may end without a notification. This must not run on the thread that has to
    // deliver the callback, which could then never set the flag.
    while (!done) {
      completed.Wait(&lock);
    }
  }
  // Lowered only after the answer is stored, as for a refresh. The refresh time is not set, so a
  // prefetch does not count as a pass.
  const ScopeGuard finished([this] { pending_rpcs_.Decrease(); });
  HandleBatchResponse(control, request, response, start_ns);
}

void TargetResolver::HandleBatchResponse(RpcControl* control,
                                         resolver::ResolveTargetBatchRequest* request,
                                         resolver::ResolveTargetBatchResponse* response,
                                         int64_t start_ns) {
  // Frees the three objects on the early return for a failed call too. The set below holds copies
  // of the names, not references into the request.
  const ScopeGuard release([control, request, response] {
    delete request;
    delete response;
    delete control;
  });
  resolverResolveLatencyRegistry.Add(SteadyNowNs() - start_ns, 1);
  if (!control->GetResponse(response)) {
    LOG(ERROR) << "Resolver: Batch resolve failed with "
               << rpc::MessageToStringWithoutSecrets(control->error(), true);
    // Entries already cached stay as they are, so targets keep their last known endpoints while
    // the registry cannot be reached.
    return;
  }
  // Names leave this set as their answers are stored; what remains at the end got no answer.
  std::unordered_set<std::string> requested(request->target().begin(), request->target().end());
  for (const resolver::ResolveTargetBatchResponse::ResolvedTarget& resolved :
       response->resolved_target()) {
    // Only what was asked for is stored: an answer cannot grow the cache with other names.
    if (requested.erase(resolved.target()) == 0) {
      LOG(WARNING) << "Resolver: ignoring answer for target " << resolved.target()
                   << " that was not requested";
      continue;
    }
    target_cache_.Store(resolved.target(), ConvertResolveTargetResult(resolved.result()),
                        MaybeReorderEndpointsByPreference(ToServiceEndpoints(resolved.endpoints())));
  }
  // Asked for a, b and c and answered with a, x and a again, the loop above stores a once and
  // skips the rest; b and c are stored here with no endpoints. Erasing each name makes one that
  // was requested twice be stored once.
  for (const std::string& target : request->target()) {
    if (requested.erase(target) == 1) {
      target_cache_.Store(target, ResolveTargetResult::RESOLVED, {});
    }
  }
}

}  // namespace norvane
