// rpc::MultiCoreClient: the RPC client that sends requests over pooled connection handles: one
// connection pool per target descriptor (client/rpc/multicore/target_connection_pool.h),
// connections made by a rpc::ConnectionHandleFactory, all sockets served by one shared I/O service
// with two threads per CPU, endpoint health watched by one endpoint monitor, and the periodic timer
// "MultiCoreClient::RunPeriodicChecks" that drives the pools' keep-alive, time-out and idle checks.
// The RPC channel factory builds it instead of the multi-client when the feature "new_net_client"
// is enabled; the channel may keep a target's pool (GetConnection) and send to it directly.
//
// rpc::ConnectionHandleFactory: the multi-core client's maker of connections. It owns the I/O
// service and the endpoint monitor and makes, for a target descriptor, a socket transport and a
// connection handle over it that starts connecting at once.
//
// Lifecycle: usable right after construction (Start does nothing); Stop closes every connection
// and must precede destruction. After Stop, sendRequest throws ClientStoppedException and
// GetConnection offers no pool.
//
// Thread-safety: sendRequest, GetConnection, IsEndpointDead and MaybeCancelRequest may be called
// from any thread; Stop from an owner's thread, never from a request callback or an I/O thread of
// the client.

#ifndef NORVANE_RPC_MULTICORE_MULTI_CORE_CLIENT_H_
#define NORVANE_RPC_MULTICORE_MULTI_CORE_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "client/rpc/wire/rpc_client.h"
#include "client/rpc/multicore/target_connection.h"

namespace norvane {

class RegisteredTimer;

namespace rpc {

class AsioService;
class ConnectionRepository;
class EndpointMonitor;
class MultiCoreClient;
class SSLOptions;

class ConnectionHandleFactory : public TargetConnectionFactory {
 public:
  enum BackendPreference { ASIO = 0, DUMMY = 1 };

  // Starts an I/O service with 2 x CPUs threads and an endpoint monitor on it. `backend_name`
  // "dummy" makes connections over the dummy transport, any other name over the socket
  // transport. Throws std::system_error when the monitor's ping socket cannot be set up.
  ConnectionHandleFactory(const SSLOptions& ssl_options, MultiCoreClient* client,
                          int32_t connect_timeout_s, const std::string& backend_name);
  // Releases the endpoint monitor, then the I/O service.
  ~ConnectionHandleFactory() override;
  ConnectionHandleFactory(const ConnectionHandleFactory&) = delete;
  ConnectionHandleFactory& operator=(const ConnectionHandleFactory&) = delete;

  // A connection handle that has started connecting; none (logged) when the transport cannot be
  // made (TLS material that cannot be loaded).
  std::shared_ptr<TargetConnection> CreateConnection(
      const TargetDescriptor& descriptor, std::function<void()>&& release_callback) override;
  bool HasTlsSetup() override { return has_tls_setup_; }

  const std::shared_ptr<EndpointMonitor>& GetEndpointMonitor() const { return endpoint_monitor_; }
  BackendPreference backend() const { return backend_; }

 private:
  std::shared_ptr<AsioService> asio_service_;
  std::shared_ptr<EndpointMonitor> endpoint_monitor_;
  MultiCoreClient* const client_;
  const int32_t connect_timeout_s_;
  const bool has_tls_setup_;
  const BackendPreference backend_;
};

class MultiCoreClient : public RpcClient {
 public:
  // The durations are in seconds. Schedules the periodic checks every `check_interval_s`.
  MultiCoreClient(int32_t connect_timeout_s, int32_t check_interval_s, int32_t linger_timeout_s,
                  const SSLOptions& ssl_options, const std::string& backend_name);
  MultiCoreClient(int32_t connect_timeout_s, int32_t check_interval_s, int32_t linger_timeout_s,
                  const SSLOptions& ssl_options);
  // Cancels the timer and releases the pools. REQUIRES: Stop was called (fatal otherwise, when
  // any pool exists).
  ~MultiCoreClient() override;
  MultiCoreClient(const MultiCoreClient&) = delete;
  MultiCoreClient& operator=(const MultiCoreClient&) = delete;

  // Refuses encrypted targets without TLS set-up (ACCESS_DENIED through the callback), else
  // sends through the target's pool. Throws ClientStoppedException ("RPC client stopped") after
  // Stop.
  void sendRequest(const std::shared_ptr<ClientRequest>& request) override;
  // The target's pool, created when missing; none after Stop.
  std::shared_ptr<RpcTargetConnectionPool> GetConnection(const TargetDescriptor& target) override;
  std::shared_ptr<EndpointMonitor> GetEndpointMonitor();
  bool IsEndpointDead(const std::string& host, uint16_t port) override;
  void Start() override {}
  // Cancels the timer, then stops every pool (closing its connections and waiting for them).
  void Stop() override;

  // The timer body: one maintenance pass of the pools, then re-arms the timer.
  void RunPeriodicChecks();
  // Offers a response with an unknown call id to every connection of the client.
  bool MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                          const std::string& received_on_details, const std::string& response);

  ConnectionRepository& repository() { return *repository_; }
  ConnectionHandleFactory& factory() { return *factory_; }

 private:
  std::shared_ptr<RegisteredTimer> timer_;
  const int32_t check_interval_s_;
  std::shared_ptr<ConnectionHandleFactory> factory_;
  std::unique_ptr<ConnectionRepository> repository_;
  std::atomic<bool> stopped_{false};
};

}  // namespace rpc
}  // namespace norvane

#endif  // NORVANE_RPC_MULTICORE_MULTI_CORE_CLIENT_H_
