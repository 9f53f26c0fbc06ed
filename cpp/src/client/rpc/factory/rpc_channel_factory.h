// RpcChannelFactory: the client side of the RPC stack of one adapter instance. It owns the
// rpc::RpcClient that carries every request (the sockets multi-client, or the multi-core client
// when the feature "new_net_client" is on; with an RDMA device the queue-pair client wraps it,
// with its completion handler, repository and completion loops) and the target resolver that
// turns RPC targets into endpoints, and it hands every component that talks to a service an
// rpc::RpcChannelImpl bound to a list of targets. All channels of one factory share its client and
// its resolver.
//
// Lifecycle: built by one of the Create* functions below → Start → Stop → destroyed. Start
// brings up the client and the resolver (the registry-backed resolver takes the channel of its
// own calls from this factory); Stop takes them down and forgets the RPC status page's records.
// A started resolver must be stopped before it is destroyed, so a factory that was started must
// be stopped before it is destroyed.
//
// Thread-safety: the factory is built, started and stopped on its owner's thread. CreateChannel
// may be called from any thread once the factory is built: it only reads the client, the
// resolver and the options, which do not change afterwards.

#ifndef NORVANE_RPC_FACTORY_RPC_CHANNEL_FACTORY_H_
#define NORVANE_RPC_FACTORY_RPC_CHANNEL_FACTORY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/options/rpc_options.h"

namespace norvane {

class CompletionHandler;
class QueuePairRepository;
class ThreadPoolExecutor;
class TargetResolverInterface;
struct RdmaClientResources;

namespace rpc {

class RpcChannelImpl;
class RpcClient;
class SSLOptions;
class VerbsConnectService;

// The connection time-outs of the client, in seconds: how long a connect may take, and how long
// an idle connection is kept before it is closed.
struct RpcConnectionTimeouts {
  int32_t connect_timeout_s = 0;
  int32_t linger_timeout_s = 0;
  // How often the socket client checks its connections for timed-out requests and failures.
  int32_t request_timeout_granularity_s = 10;
};

class RpcChannelFactory {
 public:
  // A factory without client and resolver and with default options; the Create* functions
  // complete it.
  explicit RpcChannelFactory(const std::string& name);
  // Waits for the RDMA completion loops (when there are any) and releases the RDMA resources,
  // then the factory's references to client and resolver; either lives on while a channel or
  // another owner still holds it.
  virtual ~RpcChannelFactory();
  RpcChannelFactory(const RpcChannelFactory&) = delete;
  RpcChannelFactory& operator=(const RpcChannelFactory&) = delete;

  // A new channel to `rpc_targets` over the factory's client and resolver, with a copy of the
  // factory's options, no callbacks and nothing resolved yet. The caller owns it.
  // REQUIRES: the channel is destroyed before the resolver, which it only points to: before the
  // factory, unless another owner keeps the resolver.
  virtual std::unique_ptr<RpcChannelImpl> CreateChannel(
      const std::vector<std::string>& rpc_targets);
  // The same with `options` instead of the factory's.
  std::unique_ptr<RpcChannelImpl> CreateChannel(const std::vector<std::string>& rpc_targets,
                                                const RPCOptions& options);

  // Tells the client its factory; makes a retry mode set in the options the process-wide one
  // (an undefined mode leaves the process's mode as it is); starts the resolver, then the client.
  // REQUIRES: called once.
  void Start();
  // Stops the client (what is outstanding fails), then the resolver (waiting for its calls in
  // flight), and forgets every RPC on the process's RPC status page. With RPC over RDMA it then
  // waits until every completion loop has returned and releases the completion queue and
  // channel. REQUIRES: Start ran.
  void Stop();

  // The registry's endpoints as "ip:port" texts, as the resolver finds them.
  std::vector<std::string> GetRegistryAddresses();
  // Hands the client's failure domain to the resolver.
  void SetFailureDomain(const std::string& failure_domain_path);

  const std::string& name() const { return name_; }
  std::shared_ptr<RpcClient> GetRpcClient() const { return rpc_client_; }
  // The completion handler of RPC over RDMA. REQUIRES: RDMA is configured (fatal otherwise).
  CompletionHandler* completion_handler() const;
  // The queue pairs the completion loops serve. REQUIRES: RDMA is configured (fatal otherwise).
  QueuePairRepository* queue_pair_repository() const;
  // The pool of the completion loops; null without RDMA or without loops.
  ThreadPoolExecutor* completion_handler_executor() const;

 private:
  friend std::unique_ptr<RpcChannelFactory> CreateRpcChannelFactory(
      const std::string& name, const std::vector<std::string>& registry_addresses,
      const RpcConnectionTimeouts& timeouts, const RPCOptions& options,
      const SSLOptions& ssl_options, bool resolve_for_client);
  friend std::unique_ptr<RpcChannelFactory> CreateRpcChannelFactoryWithResolver(
      const std::string& name, const RpcConnectionTimeouts& timeouts, const RPCOptions& options,
      const SSLOptions& ssl_options, std::shared_ptr<TargetResolverInterface> resolver,
      bool create_completion_handler_executor);

  // Builds the sockets client and makes it the factory's client; with a global verbs context
  // whose completion handler initialises, wraps it in the RDMA queue-pair client.
  void SetUpRpcClient(const RpcConnectionTimeouts& timeouts, const SSLOptions& ssl_options);
  // With RPC over RDMA: the pool "<name>_rdma_completion_handler" running one completion loop
  // per thread.
  void CreateCompletionHandlerExecutor();

  const std::string name_;
  std::shared_ptr<RpcClient> rpc_client_;
  // Shared with the target selector of every channel, which holds a plain pointer to it.
  std::shared_ptr<TargetResolverInterface> target_resolver_;
  RPCOptions options_;
  // Makes the handshake calls of the queue-pair client through this factory's channels.
  std::unique_ptr<VerbsConnectService> connect_service_;
  // Present only while RPC over RDMA is configured.
  std::unique_ptr<RdmaClientResources> qp_client_holder_;
};

// The factory of an adapter: a registry-backed TargetResolver over `registry_addresses` ("host"
// or "host:port"; must not be empty), which sends `resolve_for_client` with its requests and
// prefers the options' preferred subnets, and the sockets client with `timeouts` and
// `ssl_options`. Enabled TLS options mark every channel's options encrypted. Exceptions thrown
// while the client is built reach the caller.
std::unique_ptr<RpcChannelFactory> CreateRpcChannelFactory(
    const std::string& name, const std::vector<std::string>& registry_addresses,
    const RpcConnectionTimeouts& timeouts, const RPCOptions& options,
    const SSLOptions& ssl_options, bool resolve_for_client);

// The same stack over `resolver`. `create_completion_handler_executor` asks for the completion
// loops of RPC over RDMA (without them no completion is handled).
std::unique_ptr<RpcChannelFactory> CreateRpcChannelFactoryWithResolver(
    const std::string& name, const RpcConnectionTimeouts& timeouts, const RPCOptions& options,
    const SSLOptions& ssl_options, std::shared_ptr<TargetResolverInterface> resolver,
    bool create_completion_handler_executor);

// Factories that work without a registry, over a DirectOnlyTargetResolver: channels reach only
// "direct:" and "rdma:" targets. The standalone client's factory is named "standalone_client",
// the Java binding's "java_rpc_client".
std::unique_ptr<RpcChannelFactory> CreateStandaloneRpcChannelFactory(
    const RpcConnectionTimeouts& timeouts, const RPCOptions& options,
    const SSLOptions& ssl_options);
std::unique_ptr<RpcChannelFactory> CreateJavaRpcChannelFactory(
    const RpcConnectionTimeouts& timeouts, const RPCOptions& options,
    const SSLOptions& ssl_options);

}  // namespace rpc
}  // namespace norvane

#endif  // NORVANE_RPC_FACTORY_RPC_CHANNEL_FACTORY_H_
