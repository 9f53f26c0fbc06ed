// rpc::Client: a socket RPC client with one worker thread and an I/O context of its own. Callers on
// any thread queue requests; the worker takes them out, finds or makes one rpc::ClientConnection
// (client/rpc/client/client_connection.h) per target descriptor and request priority, and hands
// each request to it. All socket I/O of the connections runs on the same worker, except that a
// request for a standing connection with an empty write path is written on its caller's thread,
// sparing the hand-off to the worker and back to the socket (see sendRequest). Every check period
// the worker garbage-collects idle or failed connections, lets each connection time out its
// requests and check its keep-alives, and cross-checks requests against responses that arrived on a
// wrong connection of the multi-client.
//
// A client always belongs to a multi-client (client/rpc/client/multi_client.h), which makes
// several, spreads requests over them, keeps the record of unknown responses and refreshes their
// load metrics.
//
// Lifecycle: constructed stopped; Start once; Stop once before destruction (unless never
// started). A request accepted before Stop ends in one of three ways: its connection completes
// it; the shutdown closes its connection with CANCELLED "Cancelled during shutdown"; or, still
// queued when the worker shut down, it fails with CANCELLED "Request aborted since RPC client was
// stopped.".
//
// Thread-safety: sendRequest, IsEndpointDead and RefreshLoad may be called from any thread;
// Start and Stop from an owner's thread, never from the worker (a request callback). The queue of
// requests not yet taken by the worker is a lock-free list: callers push onto its head, the
// worker takes the whole list at once, and the head's lowest bit marks the client stopped (a
// push then fails), so that a request is never queued behind the worker's final abort.
// connections_mutex_ guards changes of the connection table, which only the worker makes, and a
// caller's look-up in it (by try-lock) when it sends on its own thread.

#ifndef NORVANE_RPC_CLIENT_CLIENT_H_
#define NORVANE_RPC_CLIENT_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client/rpc/wire/client_request.h"
#include "client/rpc/wire/rpc_client.h"
#include "client/options/ssl_options.h"
#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"

namespace asio {
class io_context;
}  // namespace asio

namespace norvane::rpc {

class ClientConnection;
class EndpointMonitor;
class MultiClient;

class Client : public RpcClient {
 public:
  // The three durations are in seconds. `multi_client` receives the unknown responses and must
  // outlive the client.
  Client(int connect_timeout_s, int check_period_s, int linger_timeout_s,
         const SSLOptions& ssl_options, const std::string& thread_name,
         std::shared_ptr<EndpointMonitor> endpoint_monitor, MultiClient* multi_client);
  // The worker is named "N-rpc-wrk".
  Client(int connect_timeout_s, int check_period_s, int linger_timeout_s,
         const SSLOptions& ssl_options, std::shared_ptr<EndpointMonitor> endpoint_monitor,
         MultiClient* multi_client);
  // REQUIRES: Stop has completed, or Start was never called (fatal otherwise).
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Writes the request on the calling thread when its connection stands with nothing queued or
  // being written and nothing is queued for the worker (ClientConnection::TrySendOnCallerThread);
  // otherwise queues it for the worker. Throws ClientStoppedException ("RPC client stopped")
  // while stopped.
  void sendRequest(const std::shared_ptr<ClientRequest>& request) override;
  // Offers no direct path: an empty pointer.
  std::shared_ptr<RpcTargetConnectionPool> GetConnection(const TargetDescriptor& target) override;
  // Not offered by this class (callers ask the multi-client): a fatal error "No implemented".
  std::shared_ptr<EndpointMonitor> GetEndpointMonitor();
  bool IsEndpointDead(const std::string& host, uint16_t port) override;
  // Starts the worker thread. Throws std::system_error when the thread cannot be made.
  // REQUIRES: not started before (fatal otherwise): the I/O context runs once.
  void Start() override EXCLUDES(start_mutex_);
  // Closes every connection with CANCELLED, aborts the queued requests and joins the worker.
  // A second Stop logs a warning and does nothing else.
  void Stop() override EXCLUDES(connections_mutex_);

  // Recomputes the client's load, the average utilization of its connections in percent, and
  // records each connection's load in "/rpc/connection_load". On the multi-client's timer.
  void RefreshLoad() EXCLUDES(connections_mutex_);
  int32_t load() const { return load_percent_.load(); }

  // Called by a connection (worker thread) that received a response whose call id matches none
  // of its requests; handed to the multi-client.
  void RegisterUnknownResponse(uint32_t call_id, std::string connection,
                               std::string connection_details, std::string response);
  // Called by a connection that holds `request`, whose response was registered as unknown by
  // another connection.
  void FoundUnknownResponse(ClientRequest* request, std::string connection,
                            std::string connection_details);

 private:
  struct CheckTimer;

  void Run();
  // The caller's path of sendRequest; false when the request must be queued for the worker.
  // Not EXCLUDES(connections_mutex_): a request callback that Stop's closing of the connections
  // runs may send again; the try-lock then fails and the request is queued.
  bool SendOnCallerThread(ClientRequest* request);
  // Drains the queue into the connections (worker).
  void sendInternalRequest() EXCLUDES(connections_mutex_);
  // The periodic check (worker).
  void CheckConnections(const std::error_code& error) EXCLUDES(connections_mutex_);
  void ArmCheckTimer();
  // Closes every connection with CANCELLED at the start of Stop (worker).
  void ShutdownConnections();
  void AbortRequest(ClientRequest* request, const std::string& reason);

  MultiClient* const multi_client_;
  std::thread worker_;
  const std::shared_ptr<asio::io_context> io_context_;

  Mutex connections_mutex_;
  // Not GUARDED_BY(connections_mutex_): the worker, which alone changes it (under the lock),
  // reads it without the lock.
  std::unordered_map<ConnectionKey, std::shared_ptr<ClientConnection>> connections_;

  // The requests queued for the worker, newest first, linked through ClientRequest::queue_next;
  // with kStoppedBit set while the client does not run (before Start and from Stop on).
  static constexpr uintptr_t kStoppedBit = 1;
  std::atomic<uintptr_t> pending_requests_{kStoppedBit};
  // Takes the queued requests in the order they were queued and leaves the queue empty, keeping
  // its stopped mark.
  void TakePendingRequests();
  // The requests TakePendingRequests took, oldest first; the worker thread only (Stop's caller
  // after the join).
  std::vector<ClientRequest*> taken_requests_;
  // True while the worker hands taken requests to their connections (set before it takes them).
  std::atomic<bool> handing_out_{false};
  Mutex start_mutex_;
  bool ever_started_ GUARDED_BY(start_mutex_) = false;
  // Worker only.
  bool shutting_down_ = false;

  std::unique_ptr<CheckTimer> check_timer_;
  const int64_t check_period_ns_;
  const int64_t connect_timeout_ns_;
  const int64_t linger_timeout_ns_;
  const SSLOptions ssl_options_;
  // Counts Start calls whose worker has not armed its first check yet.
  ReferenceCount started_;
  const std::string thread_name_;
  std::atomic<int32_t> load_percent_{0};
  const std::shared_ptr<EndpointMonitor> endpoint_monitor_;
};

}  // namespace norvane::rpc

#endif  // NORVANE_RPC_CLIENT_CLIENT_H_
