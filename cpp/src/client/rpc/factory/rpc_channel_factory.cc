/*
 * Builds and owns what RPC channels need: a target resolver, an RPC client and, when a verbs
 * context exists, the RDMA resources. The free functions at the end choose the resolver, copy the
 * options and then call SetUpRpcClient, which builds a sockets client and wraps it in an RDMA
 * client if the completion handler initializes. Channels share the client but borrow the resolver
 * by raw pointer. Start brings up the resolver and then the client; Stop ends the client first,
 * since handshake calls and completion loops depend on what is torn down after it.
 */
#include "client/rpc/factory/rpc_channel_factory.h"

#include <algorithm>
#include <utility>

#include "client/log/logging.h"
#include "client/net/tls/ssl_context.h"
#include "client/options/ssl_options.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/channel/rpc_metrics.h"
#include "client/rpc/channel/rpc_statuspage.h"
#include "client/rpc/client/multi_client.h"
#include "client/rpc/factory/target_resolver.h"
#include "client/rpc/factory/verbs_connect_service.h"
#include "client/rpc/multicore/multi_core_client.h"
#include "client/rpc/rdma/completion_handler.h"
#include "client/rpc/rdma/queue_pair_client.h"
#include "client/rpc/rdma/queue_pair_repository.h"
#include "client/rpc/rdma/verbs/rdma_constants.h"
#include "client/rpc/rdma/verbs/verbs_context.h"
#include "client/rpc/target/direct_only_target_resolver.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/thread_pool_executor.h"
#include "client/util/feature_flag.h"

namespace norvane::rpc {
// Sets only the name. Resolver, options and client are filled in by
// CreateRpcChannelFactoryWithResolver, and Start dereferences the first and last unchecked.
RpcChannelFactory::RpcChannelFactory(const std::string& name) : name_(name) {}

RpcChannelFactory::~RpcChannelFactory() {
  // Stop also shuts the holder down, so this can be the second call on the same holder. The reset
  // in the body releases the RDMA resources before the factory's remaining members are destroyed.
  if (qp_client_holder_ != nullptr) qp_client_holder_->Shutdown();
  qp_client_holder_.reset();
}

// Aborts when RDMA was not set up, so call it only on a factory whose handler initialized.
CompletionHandler* RpcChannelFactory::completion_handler() const {
  CHECK(qp_client_holder_ != nullptr);
  CHECK(qp_client_holder_->completion_handler_ != nullptr);
  return qp_client_holder_->completion_handler_.get();
}

QueuePairRepository* RpcChannelFactory::queue_pair_repository() const {
  CHECK(qp_client_holder_ != nullptr);
  return qp_client_holder_->queue_pair_repository_.get();
}

// Unlike the two accessors above, it accepts a factory without RDMA. Null can also mean that RDMA
// is on but no executor was created, as with the Java factory.
ThreadPoolExecutor* RpcChannelFactory::completion_handler_executor() const {
  return qp_client_holder_ != nullptr ? qp_client_holder_->executor_.get() : nullptr;
}

std::unique_ptr<RpcChannelImpl> RpcChannelFactory::CreateChannel(
    const std::vector<std::string>& rpc_targets) {
  // Uses the factory's stored options, which have use_tls switched on when the SSL options are
  // enabled. The overload below takes the caller's options unchanged, without that adjustment.
  return CreateChannel(rpc_targets, options_);
}

std::unique_ptr<RpcChannelImpl> RpcChannelFactory::CreateChannel(
    const std::vector<std::string>& rpc_targets, const RPCOptions& options) {
  // The channel gets the resolver as a raw pointer, so the resolver must outlive its use there;
  // the client is shared.
  return std::make_unique<RpcChannelImpl>(rpc_targets, target_resolver_.get(), options,
                                          rpc_client_);
}

void RpcChannelFactory::Start() {
  // The retry mode is set for the process, not for this factory alone. An undefined mode leaves
  // the current setting as it is.
  if (options_.retry_mode != kRpcRetryUndefined) {
    SetProcessRpcRetryMode(options_.retry_mode);
  }
  target_resolver_->Start();
  rpc_client_->Start();
}

void RpcChannelFactory::Stop() {
  // Goes first because the steps below rely on a stopped client: the wait needs the handshake
  // calls ended, and the RDMA cleanup needs the handler stopped.
  rpc_client_->Stop();
  // The stopped client has ended every handshake call; their channels go before the resolver.
  if (connect_service_ != nullptr) connect_service_->WaitForCalls();
  target_resolver_->Shutdown();
  RpcStatusPage::GetInstance()->Clear();
  if (qp_client_holder_ != nullptr) {
    // The client stopped the handler; the queue and channel go once no loop uses them.
    qp_client_holder_->Shutdown();
    qp_client_holder_->completion_handler_->Shutdown();
  }
}

std::vector<std::string> RpcChannelFactory::GetRegistryAddresses() {
  return target_resolver_->GetRegistryAddresses();
}

void RpcChannelFactory::SetFailureDomain(const std::string& failure_domain_path) {
  target_resolver_->SetFailureDomain(failure_domain_path);
}

// Needs options_ to be set already, because the backend choice is read from it. Leaves rpc_client_
// usable on each path: the RDMA part either wraps the sockets client or returns without touching
// it. A granularity of 0 or below is raised to 1 second.
void RpcChannelFactory::SetUpRpcClient(const RpcConnectionTimeouts& timeouts,
                                       const SSLOptions& ssl_options) {
  // How often the sockets client looks for requests that timed out, in seconds.
  const int32_t granularity_s = std::max(timeouts.request_timeout_granularity_s, 1);
  LOG(INFO) << "Setting up sockets network client,"
            << " connect timeout (s): " << timeouts.connect_timeout_s
            << " linger timeout (s): " << timeouts.linger_timeout_s
            << " request timeout granularity (s): " << granularity_s;
  InitializeOpenSsl();
  PublishTlsMetrics(ssl_options);
  // Fetched in each branch through the concrete client, before the move empties that pointer; the
  // RDMA client takes it over further down.
  std::shared_ptr<EndpointMonitor> endpoint_monitor;
  if (features::new_net_client.IsEnabled()) {
    auto client = std::make_shared<MultiCoreClient>(timeouts.connect_timeout_s, granularity_s,
                                                    timeouts.linger_timeout_s, ssl_options,
                                                    options_.net_backend);
    endpoint_monitor = client->GetEndpointMonitor();
    rpc_client_ = std::move(client);
  } else {
    auto client = std::make_shared<MultiClient>(timeouts.connect_timeout_s, granularity_s,
                                                timeouts.linger_timeout_s, ssl_options);
    endpoint_monitor = client->GetEndpointMonitor();
    rpc_client_ = std::move(client);
  }
  VerbsContext* const verbs_context = VerbsContext::GetGlobal();
  // Without a verbs context the sockets client stays in place, and the null holder marks RDMA as
  // off for the other methods.
  if (verbs_context == nullptr) return;
  qp_client_holder_ = std::make_unique<RdmaClientResources>();
  RdmaClientResources* const holder = qp_client_holder_.get();
  holder->verbs_context_ = verbs_context;
  // Created before the completion handler, which receives a raw pointer to it.
  holder->queue_pair_repository_ = std::make_unique<QueuePairRepository>();
  holder->completion_handler_ = std::make_unique<CompletionHandler>(
      verbs_context, holder->queue_pair_repository_.get());
  if (!holder->completion_handler_->Initialize()) {
    LOG(ERROR) << "RDMA Completion Handler initialization failed. Falling back to Sockets client";
    // Releases what the failed initialisation created.
    holder->completion_handler_->Shutdown();
    // A null holder makes the executor setup a no-op and lets Stop skip its RDMA steps.
    qp_client_holder_.reset();
    return;
  }
  // Made only once the handler has initialized, so it is null whenever the sockets client is used
  // directly, which Stop checks for.
  connect_service_ = std::make_unique<VerbsConnectService>(this);
  // The sockets client is moved into the new RDMA client before the result is assigned, so from
  // here Start and Stop call the RDMA client only. The handler, repository and connect service are
  // passed as raw pointers and stay owned by the factory.
  rpc_client_ = std::make_shared<QueuePairClient>(
      verbs_context, holder->completion_handler_.get(), holder->queue_pair_repository_.get(),
      std::move(rpc_client_), std::move(endpoint_monitor), connect_service_.get());
  rpcClientRdmaEnabled.Set(1);
  LOG(INFO) << "Configured RPC over RDMA";
}

// Does nothing without RDMA and may run only once per factory, as the check enforces. Must follow
// SetUpRpcClient, which creates the holder.
void RpcChannelFactory::CreateCompletionHandlerExecutor() {
  if (qp_client_holder_ == nullptr) return;
  CHECK(qp_client_holder_->executor_ == nullptr);
  // A configured count below 1 would leave every completion unhandled.
  const int threads = std::max(rdmaClientHandlerThreads.Get(), 1);
  qp_client_holder_->executor_ =
      std::make_unique<ThreadPoolExecutor>(name_ + "_rdma_completion_handler", threads, -1);
  CompletionHandler* const handler = qp_client_holder_->completion_handler_.get();
  // Queues one Run loop per thread: a setting of 4 gives 4 threads and 4 loops, while 0 still
  // gives one of each. The loops capture the raw handler, so it must stay alive until they have
  // ended.
  for (int i = 0; i < threads; ++i) {
    qp_client_holder_->executor_->Add("CompletionHandler::Run", [handler] { handler->Run(); }, 0);
  }
}

std::unique_ptr<RpcChannelFactory> CreateRpcChannelFactory(
    const std::string& name, const std::vector<std::string>& registry_addresses,
    const RpcConnectionTimeouts& timeouts, const RPCOptions& options,
    const SSLOptions& ssl_options, bool resolve_for_client) {
  auto resolver = std::make_shared<TargetResolver>(registry_addresses, resolve_for_client,
                                                   options.preferred_subnets);
  // Kept because the shared pointer is moved into the factory below; the factory's ownership keeps
  // the object alive.
  TargetResolver* const target_resolver = resolver.get();
  std::unique_ptr<RpcChannelFactory> factory = CreateRpcChannelFactoryWithResolver(
      name, timeouts, options, ssl_options, std::move(resolver),
      /*create_completion_handler_executor=*/true);
  // The resolver's own calls go through a channel of the factory that owns it, made when the
  // factory starts it.
  RpcChannelFactory* const owner = factory.get();
  // Set afterwards because the resolver and the factory need each other. Capturing the raw factory
  // pointer works since returning the unique_ptr does not move the object. release() hands
  // ownership of the new channel to the resolver's side.
  target_resolver->SetChannelMaker(
      [owner](const std::string& target) { return owner->CreateChannel({target}).release(); });
  return factory;
}

std::unique_ptr<RpcChannelFactory> CreateRpcChannelFactoryWithResolver(
    const std::string& name, const RpcConnectionTimeouts& timeouts, const RPCOptions& options,
    const SSLOptions& ssl_options, std::shared_ptr<TargetResolverInterface> resolver,
    bool create_completion_handler_executor) {
  auto factory = std::make_unique<RpcChannelFactory>(name);
  factory->options_ = options;
  // Enabled SSL options override a false use_tls; disabled ones leave the caller's value alone.
  if (ssl_options.enabled()) {
    factory->options_.use_tls = true;
  }
  factory->target_resolver_ = std::move(resolver);
  // Follows the options and comes before the executor, which needs the holder made here.
  factory->SetUpRpcClient(timeouts, ssl_options);
  if (create_completion_handler_executor) factory->CreateCompletionHandlerExecutor();
  return factory;
}

// Uses a direct-only resolver, so it takes no registry addresses.
std::unique_ptr<RpcChannelFactory> CreateStandaloneRpcChannelFactory(
    const RpcConnectionTimeouts& timeouts, const RPCOptions& options,
    const SSLOptions& ssl_options) {
  return CreateRpcChannelFactoryWithResolver("standalone_client", timeouts, options, ssl_options,
                                             std::make_shared<DirectOnlyTargetResolver>(),
                                             /*create_completion_handler_executor=*/true);
}

// Differs from the standalone factory in its name and in creating no executor: with RDMA on,
// nothing here runs the completion loops, so the caller has to drive the handler itself.
std::unique_ptr<RpcChannelFactory> CreateJavaRpcChannelFactory(
    const RpcConnectionTimeouts& timeouts, const RPCOptions& options,
    const SSLOptions& ssl_options) {
  return CreateRpcChannelFactoryWithResolver("java_rpc_client", timeouts, options, ssl_options,
                                             std::make_shared<DirectOnlyTargetResolver>(),
                                             /*create_completion_handler_executor=*/false);
}

}  // namespace norvane::rpc
