/*
 * Spreads requests over a fixed set of socket clients and runs the bookkeeping they share. A
 * request goes to one client by its call id, while responses that a connection cannot match come
 * back through RegisterUnknownResponse and wait in a deque ordered by arrival.
 * FoundUnknownResponse takes out the records whose request turns up later, and the metrics timer
 * expires the rest. The client vector is filled before the timer is armed and emptied only after
 * it is cancelled, which is why it is read without a lock.
 */
#include "client/rpc/client/multi_client.h"

#include <algorithm>
#include <utility>

#include "client/base/clock.h"
#include "client/rpc/transport/asio_service.h"
#include "client/rpc/client/client.h"
#include "client/rpc/wire/client_request.h"
#include "client/rpc/health/endpoint_monitor.h"
#include "client/rpc/client/client_constants.h"
#include "client/rpc/client/client_metrics.h"
#include "client/rpc/wire/rpc_client_metrics.h"
#include "client/options/ssl_options.h"
#include "client/threads/registered_timer.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/log/logging.h"

namespace norvane::rpc {
namespace {

// An unknown response that no request claimed within this time is counted and forgotten.
constexpr int64_t kUnknownResponseLifetimeNs = 60000000000;

}  // namespace

// The timer callback and the clients all keep a raw pointer to this object, so it must stay at one
// address and outlive them.
MultiClient::MultiClient(int connect_timeout_s, int check_period_s, int linger_timeout_s,
                         const SSLOptions& ssl_options)
    : metrics_timer_(std::make_shared<RegisteredTimer>("MultiClient::RefreshMetrics",
                                                       [this] { RefreshMetrics(); })),
      // Refreshed every 20 s, pings forgotten after 15 s; the monitor keeps the one-thread
      // service its pings run on.
      endpoint_monitor_(
          std::make_shared<EndpointMonitor>(std::make_shared<AsioService>(SSLOptions(), 1))) {
  // Requests are spread by call id modulo the number of clients: there must be one.
  int nr_clients = multiclientNrClients.Get();
  // Zero would make the modulo in sendRequest and the average in RefreshMetrics divide by zero; a
  // negative count would also create no client.
  if (nr_clients < 1) {
    LOG(WARNING) << "multiclient_nr_clients is " << nr_clients << ", using 1 client";
    nr_clients = 1;
  }
  for (int i = 0; i < nr_clients; ++i) {
    clients_.push_back(std::make_unique<Client>(connect_timeout_s, check_period_s, linger_timeout_s,
                                                ssl_options, "N-rpc-wrk" + std::to_string(i),
                                                endpoint_monitor_, this));
  }
  // Armed last, because RefreshMetrics walks clients_ and divides by its size.
  GetDefaultTimer()->ScheduleWithDefaultJitter(metrics_timer_, multiclientRefreshMs.Get());
}

MultiClient::~MultiClient() {
  // Comes before the clients are deleted, since the callback uses them.
  metrics_timer_->Cancel();
  // Cleared by hand because members are destroyed in reverse order of declaration: clients_ is
  // declared first and would otherwise outlive the mutex and the records that its workers use
  // through the raw pointer.
  clients_.clear();
}

void MultiClient::sendRequest(const std::shared_ptr<ClientRequest>& request) {
  // With 4 clients, call id 10 goes to client 10 % 4 = 2. The same id selects the same client
  // every time.
  clients_[request->call_id() % clients_.size()]->sendRequest(request);
}

std::shared_ptr<RpcTargetConnectionPool> MultiClient::GetConnection(
    const TargetDescriptor& target) {
  // Null for every target, so callers have to handle the absence of a pool.
  return nullptr;
}

bool MultiClient::IsEndpointDead(const std::string& host, uint16_t port) {
  return endpoint_monitor_->IsDead(host, port);
}

void MultiClient::Start() {
  for (const std::unique_ptr<Client>& client : clients_) {
    client->Start();
  }
}

void MultiClient::Stop() {
  for (const std::unique_ptr<Client>& client : clients_) {
    client->Stop();
  }
}

void MultiClient::RegisterUnknownResponse(uint32_t call_id, std::string connection,
                                          std::string connection_details, std::string response) {
  // The time is read under the lock, so records are appended in time order; the expiry in
  // RefreshMetrics depends on that.
  MutexLock lock(&unknown_responses_mutex_);
  unknown_responses_.push_back(UnknownResponse{GetClock()->SteadyCoarseNowNs(), call_id,
                                               std::move(connection), std::move(connection_details),
                                               std::move(response)});
}

void MultiClient::FoundUnknownResponse(ClientRequest* request, std::string connection,
                                       std::string connection_details) {
  MutexLock lock(&unknown_responses_mutex_);
  // Goes on after a match, because several records can carry the same call id. erase returns the
  // next element, so the iterator advances only on a mismatch.
  for (auto it = unknown_responses_.begin(); it != unknown_responses_.end();) {
    if (it->call_id != request->call_id()) {
      ++it;
      continue;
    }
    rpcClientUnknownRequestDifferentConnection.Increment();
    AppendUnknownRequestDifferentConnectionInstance(
        std::to_string(it->call_id) + ": Sent on " + connection + "; Received on " +
        it->connection + "\n");
    LOG(ERROR) << "Network Problems! Found request " << it->call_id << " in connection "
               << connection << "(" << connection_details << ")"
               << " for unknown response on " << it->connection << "(" << it->connection_details
               << ")"
               << " Response: " << it->response << "\n"
               << "Request: " << request->GetRPCHeaderAsString();
    it = unknown_responses_.erase(it);
  }
}

std::vector<uint32_t> MultiClient::GetUnknownResponseCallIds() {
  MutexLock lock(&unknown_responses_mutex_);
  std::vector<uint32_t> call_ids;
  call_ids.reserve(unknown_responses_.size());
  for (const UnknownResponse& record : unknown_responses_) {
    call_ids.push_back(record.call_id);
  }
  return call_ids;
}

void MultiClient::RefreshMetrics() {
  // Both histograms are emptied before the loop so that samples of the previous round do not add
  // up with the new ones.
  rpcWorkerLoad.Reset();
  rpcConnectionLoad.Reset();
  int64_t max_load = 0;
  int64_t sum = 0;
  for (const std::unique_ptr<Client>& client : clients_) {
    // The load is refreshed first, so that load() reads this round's value.
    client->RefreshLoad();
    const int64_t load = client->load();
    rpcWorkerLoad.Add(load, 1);
    max_load = std::max(max_load, load);
    sum += load;
  }
  // The cast keeps the division signed. Loads of 30, 50, 10 and 45 sum to 135 and give 33.
  rpcWorkerLoadAverage.Set(sum / static_cast<int64_t>(clients_.size()));
  rpcWorkerLoadMax.Set(max_load);
  {
    MutexLock lock(&unknown_responses_mutex_);
    const int64_t now = GetClock()->SteadyCoarseNowNs();
    // The oldest record is in front, so the scan ends at the first one still young enough. A
    // record aged exactly 60 s stays until a later round.
    while (!unknown_responses_.empty() &&
           now - unknown_responses_.front().received_ns > kUnknownResponseLifetimeNs) {
      rpcClientUnknownRequest.Increment();
      unknown_responses_.pop_front();
    }
  }
  // Each round arms the next one, so a path that returned early would end the refreshing. The
  // interval is read anew here, and a changed option applies from the next round.
  metrics_timer_->RescheduleWithDefaultJitter(multiclientRefreshMs.Get());
}

}  // namespace norvane::rpc
