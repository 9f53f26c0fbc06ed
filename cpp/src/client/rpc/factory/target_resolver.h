// TargetResolver: the client's target resolver. It turns the RPC target texts of channels into
// the ServiceEndpoints to try:
//   - "direct:<host>:<port>" (at least two ':') becomes that one endpoint, without lookup or cache;
//   - "registry:" and "registry-client:" become the registry's endpoints, found from the
//     configured registry addresses, DNS SRV records and the registry host's address records
//     (with a single configured address the answer is cached under "registry:";
//     "registry-client:" never uses the cache);
//   - every other text comes from the target cache, else from the registry's resolver service
//     (interface 12001) through the resolver's own channel to "registry-client:".
// Answers are cached in a TargetCache and refreshed in batches on two timers: entries with
// endpoints every half "rpc-target-cache-ttl-s", entries without every half
// "rpc-negative-target-cache-ttl-s"; only entries used since the last pass are asked again.
//
// Every endpoint list it produces is ordered by preference: endpoints on this host first, then
// those in the preferred subnets (in the order given), then the other live endpoints, then those
// the RPC client considers dead. Target lists are ordered the same way by their endpoints.
//
// The remote and DNS steps are virtual (ResolveWithRegistry, LookupRegistrySrvRecords,
// QuerySrvRecords, ResolveHostname), so that a subclass can replace them; the resolver always
// calls them through the object.
//
// Lifecycle: constructed → (SetChannelMaker by the channel factory's builder) → Start (which
// makes the channel to "registry-client:" with the maker) → Shutdown → destroyed. Before Start,
// direct targets, cache hits and the registry targets resolve; other targets get RESOLVED with no
// endpoints.
//
// Thread-safety: every operation may be called from any thread. `mutex_` guards only the
// remembered registry lists; the cache has its own lock; no lock of the resolver is held while a
// callback, a send or a DNS lookup runs. ResolveTarget's callback runs on the caller's thread
// (direct, cached and registry targets) or on an RPC callback thread.

#ifndef NORVANE_RPC_FACTORY_TARGET_RESOLVER_H_
#define NORVANE_RPC_FACTORY_TARGET_RESOLVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/rpc/target/ip_network.h"
#include "client/rpc/target/service_endpoint.h"
#include "client/rpc/target/target_cache.h"
#include "client/rpc/target/target_resolver_interface.h"
#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"

namespace norvane {

class RegisteredTimer;
class RpcChannel;
class RpcControl;

namespace resolver {
class ResolveTargetBatchRequest;
class ResolveTargetBatchResponse;
class ResolveTargetRequest;
class ResolveTargetResponse;
class TargetResolver;
}  // namespace resolver

class TargetResolver : public TargetResolverInterface {
 public:
  // The port of a single configured registry address that names none.
  static constexpr uint16_t kDefaultRegistryPort = 7861;
  // The prefix of the DNS SRV names under which the registry is published.
  static constexpr char kRegistrySrvPrefix[] = "_norvane._tcp.";

  // `registry_addresses_from_config` ("host" or "host:port", in configuration order) must not be
  // empty (fatal otherwise). `resolve_for_client` is sent with every resolver request.
  // `preferred_subnets` are the operator's preferred networks in order; together with the local
  // interface addresses (which come first) they order every endpoint list. An address or subnet
  // that does not parse is logged at Error and left out.
  TargetResolver(const std::vector<std::string>& registry_addresses_from_config,
                 bool resolve_for_client, const std::vector<std::string>& preferred_subnets);
  // REQUIRES: Shutdown was called after Start (fatal otherwise).
  ~TargetResolver() override;
  TargetResolver(const TargetResolver&) = delete;
  TargetResolver& operator=(const TargetResolver&) = delete;

  // ---- TargetResolverInterface.

  // See the header comment. REQUIRES: `target` is not empty and `callback` is set (fatal
  // otherwise). A "direct:" target whose address does not parse is refused with an Error log
  // line and answered RESOLVED with no endpoints.
  void ResolveTarget(const std::string& target, ResolveTargetCallback callback) override;
  // The registry's endpoints as "ip:port" texts: the cached "registry:" entry when there is one
  // (a cache hit), else ResolveRegistryEndpoints().
  std::vector<std::string> GetRegistryAddresses() override;
  void SetFailureDomain(const std::string& failure_domain_path) override;
  // `targets` in preference order; resolves the uncached ones first in one synchronous batch and
  // then each target that does not carry its own address, so it blocks until those answers came.
  // Every target is kept, also one that occurs twice.
  std::vector<std::string> MaybeReorderTargets(const std::vector<std::string>& targets) override;
  // Forgets the cached answer for `target`; the next resolution asks the resolver service.
  void InvalidateTarget(const std::string& target) override;
  // Creates and schedules the two refresh timers, makes the channel of the resolver's remote
  // calls (to "registry-client:") with the channel maker, if one was set, and shows the registry
  // addresses on the resolver status page. Without a maker the channel is left to SetRpcChannel;
  // without a channel remote calls are answered locally with no endpoints. REQUIRES: called
  // once, and with a maker only when no channel was set (fatal otherwise).
  void Start() override;
  // Cancels the refresh timers and waits until every resolver RPC in flight has completed and its
  // handler has stored its answer. REQUIRES: Start ran (fatal otherwise).
  void Shutdown() override;

  // ---- Remote and DNS steps, replaceable by subclasses.

  // Brings the uncached targets of `targets` (except "direct" ones and "registry:") into the
  // cache with one resolveTargetBatch, and waits for it. Does nothing without a channel.
  virtual void PrefetchTargets(const std::vector<std::string>& targets);
  // Asks the resolver service for `target` and stores the answer; `callback` runs on the RPC
  // callback thread (at once, with no endpoints, without a channel).
  virtual void ResolveWithRegistry(const std::string& target, ResolveTargetCallback callback);
  // "host:port" texts of the SRV records of the first candidate name that has any:
  // "_norvane._tcp." + name, the name itself when it contains a '.', and with a local domain
  // "_norvane._tcp." + name + "." + domain and "_norvane._tcp." + domain. With `log`, a found
  // record is logged at Info.
  virtual std::vector<std::string> LookupRegistrySrvRecords(const std::string& name, bool log);
  // The numeric addresses of `host`; by default the system resolver.
  virtual std::set<std::string> ResolveHostname(const std::string& host);

  // ---- Used by the channel factory and by the resolver itself.

  // Makes a channel to `target` for the resolver's own calls; the resolver takes ownership.
  using ChannelMaker = std::function<RpcChannel*(const std::string& target)>;
  // Start makes the channel of the resolver's own calls with `maker` (called once, on the thread
  // of Start, then dropped); the channel factory that owns the resolver sets it when it is built.
  // REQUIRES: called before Start.
  void SetChannelMaker(ChannelMaker maker);

  // The channel of the resolver's own calls (to "registry-client:"); the resolver's client class
  // takes ownership. Start sets it with the channel maker; tests that start the resolver without
  // a maker set it themselves. REQUIRES: no channel was set before (fatal otherwise).
  void SetRpcChannel(RpcChannel* channel);

  // `endpoints` in preference order (see the header comment). Lists of fewer than two, and lists
  // with an address that does not parse, come back unchanged.
  std::vector<ServiceEndpoint> MaybeReorderEndpointsByPreference(
      const std::vector<ServiceEndpoint>& endpoints);

  // The registry's endpoints in preference order. With several configured addresses: each
  // address whose host resolves, nothing remembered or stored. With one: the SRV answer, else the
  // last non-empty SRV answer, else the host's addresses (on the configured port or 7861), else
  // the last non-empty such answer; a new non-empty answer is remembered and stored under
  // "registry:".
  std::vector<ServiceEndpoint> ResolveRegistryEndpoints();

  // One endpoint per text that parses as host:port and whose host resolves (the smallest
  // address text of the host); the others are logged at Error and left out.
  std::vector<ServiceEndpoint> ParseHostPortList(const std::vector<std::string>& addresses);

 protected:
  // The SRV records of one DNS name as "target:port" texts; by default a DNS query.
  virtual std::vector<std::string> QuerySrvRecords(const std::string& name);

 private:
  // Whether the RPC client considers ip:port dead; nothing is dead without a channel.
  bool IsEndpointDead(const std::string& ip, uint16_t port);
  // The rank of one target for MaybeReorderTargets (see there): resolves it synchronously.
  int64_t RankTarget(const std::string& target, int64_t position, int64_t count, bool* matched);
  // The endpoints ResolveTarget gives for `target`, after waiting for its callback.
  std::vector<ServiceEndpoint> ResolveAndWait(const std::string& target);

  void HandleResponse(RpcControl* control, resolver::ResolveTargetRequest* request,
                      resolver::ResolveTargetResponse* response,
                      const ResolveTargetCallback& callback, int64_t start_ns);
  // Timer body: one batch resolution of the entries of that kind used since the last pass.
  void RefreshCache(bool negative);
  void RefreshFinished(RpcControl* control, resolver::ResolveTargetBatchRequest* request,
                       resolver::ResolveTargetBatchResponse* response, bool negative,
                       int64_t start_ns);
  // Stores a batch answer; frees the call's objects in every case. The caller releases the
  // call's count in `pending_rpcs_` afterwards.
  void HandleBatchResponse(RpcControl* control, resolver::ResolveTargetBatchRequest* request,
                           resolver::ResolveTargetBatchResponse* response, int64_t start_ns);

  std::vector<IpNetwork> preferred_networks_;
  Mutex mutex_;
  ReferenceCount pending_rpcs_;
  const bool resolve_for_client_;
  std::string failure_domain_;
  std::unique_ptr<resolver::TargetResolver> resolver_client_;
  TargetCache target_cache_;
  std::shared_ptr<RegisteredTimer> positive_cache_refresh_timer_;
  std::shared_ptr<RegisteredTimer> negative_cache_refresh_timer_;
  std::vector<std::string> registry_addresses_;
  std::vector<ServiceEndpoint> srv_registry_endpoints_ GUARDED_BY(mutex_);
  std::vector<ServiceEndpoint> dns_registry_endpoints_ GUARDED_BY(mutex_);
  // Set before Start, used and dropped by it.
  ChannelMaker channel_maker_;
  RpcChannel* rpc_channel_ = nullptr;
};

}  // namespace norvane

#endif  // NORVANE_RPC_FACTORY_TARGET_RESOLVER_H_
