// rpc::MultiClient: the default RPC client. It owns a fixed number of socket clients (rpc::Client,
// client/rpc/client/client.h), each with its own worker thread "N-rpc-wrk<i>" and connections, and
// sends every request to the client that its call id modulo their number selects; so the number of
// clients ("multiclient_nr_clients") is roughly the number of connections opened to one target.
//
// Around the clients it owns the endpoint monitor that all their connections share (it pings
// endpoints that stopped answering and tells the connections when one dies), keeps the
// record of unknown responses (responses whose call id matched no request on the connection that
// received them) for 60 seconds so that a request found later on another connection can be
// reported, and refreshes the worker-load and connection-load metrics on the timer
// "MultiClient::RefreshMetrics".
//
// Lifecycle: Start and Stop act on all clients together; the owner calls Stop before it
// destroys the multi-client. The metrics timer runs from construction to destruction.
//
// Thread-safety: sendRequest takes no lock (the clients do not change after construction);
// unknown_responses_mutex_ guards the records, which the clients' workers and the timer use.

#ifndef NORVANE_RPC_CLIENT_MULTI_CLIENT_H_
#define NORVANE_RPC_CLIENT_MULTI_CLIENT_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "client/rpc/wire/rpc_client.h"
#include "client/sync/mutex.h"

namespace norvane {

class RegisteredTimer;

namespace rpc {

class Client;
class EndpointMonitor;
class SSLOptions;

class MultiClient : public RpcClient {
 public:
  // The three durations are in seconds. Makes the endpoint monitor on an I/O service of its own,
  // "multiclient_nr_clients" socket clients (at least one) and schedules the metrics timer;
  // starts no client. Throws std::system_error when the monitor's ping socket cannot be set up.
  MultiClient(int connect_timeout_s, int check_period_s, int linger_timeout_s,
              const SSLOptions& ssl_options);
  // Cancels the metrics timer and deletes the clients. REQUIRES: Stop was called, or Start never.
  ~MultiClient() override;
  MultiClient(const MultiClient&) = delete;
  MultiClient& operator=(const MultiClient&) = delete;

  // Hands the request to client (call id modulo the number of clients); what that client throws
  // (ClientStoppedException) reaches the caller.
  void sendRequest(const std::shared_ptr<ClientRequest>& request) override;
  std::shared_ptr<RpcTargetConnectionPool> GetConnection(const TargetDescriptor& target) override;
  std::shared_ptr<EndpointMonitor> GetEndpointMonitor() { return endpoint_monitor_; }
  bool IsEndpointDead(const std::string& host, uint16_t port) override;
  void Start() override;
  void Stop() override;

  size_t client_count() const { return clients_.size(); }

  // Called by the clients' connections (worker threads).
  // Records a response whose call id matched no request of the connection that received it.
  void RegisterUnknownResponse(uint32_t call_id, std::string connection,
                               std::string connection_details, std::string response)
      EXCLUDES(unknown_responses_mutex_);
  // Reports and removes every record for `request`'s call id: the request was sent on
  // `connection` and its response arrived on the record's connection.
  void FoundUnknownResponse(ClientRequest* request, std::string connection,
                            std::string connection_details) EXCLUDES(unknown_responses_mutex_);
  // The call ids of all records, oldest first.
  std::vector<uint32_t> GetUnknownResponseCallIds() EXCLUDES(unknown_responses_mutex_);

  // The timer body: load metrics of workers and connections, expiry of records older than 60 s
  // (counted in "/rpc_client/unknown_request"); re-arms the timer.
  void RefreshMetrics() EXCLUDES(unknown_responses_mutex_);

 private:
  struct UnknownResponse {
    int64_t received_ns;
    uint32_t call_id;
    std::string connection;
    std::string connection_details;
    std::string response;
  };

  std::vector<std::unique_ptr<Client>> clients_;
  Mutex unknown_responses_mutex_;
  std::deque<UnknownResponse> unknown_responses_ GUARDED_BY(unknown_responses_mutex_);
  std::shared_ptr<RegisteredTimer> metrics_timer_;
  std::shared_ptr<EndpointMonitor> endpoint_monitor_;
};

}  // namespace rpc
}  // namespace norvane

#endif  // NORVANE_RPC_CLIENT_MULTI_CLIENT_H_
