/*
 * Moves requests from any thread to connections that one worker thread serves. A request is either
 * written at once by its caller or pushed onto an atomic list, which a posted drain hands to the
 * connections in order of arrival. A timer that re-arms itself drives the periodic checks and also
 * keeps the I/O context running. Stop first marks the list as stopped, then has the worker close
 * the connections and cancel the timer, so that the context runs out of work, the worker aborts
 * what is still queued and the thread can be joined.
 */
#include "client/rpc/client/client.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "client/base/alternate_signal_stack.h"
#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/rpc/client/client_connection.h"
#include "client/rpc/health/endpoint_monitor.h"
#include "client/rpc/client/multi_client.h"
#include "client/rpc/client/client_metrics.h"
#include "pbrpc/RPC.pb.h"
#include "client/threads/request_deadline.h"
#include "client/threads/system.h"
#include "client/log/logging.h"

namespace norvane::rpc {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;

}  // namespace

struct Client::CheckTimer {
  explicit CheckTimer(asio::io_context& io_context) : timer(io_context) {}
  asio::steady_timer timer;
};

// The timer is built on the context, so io_context_ must stay declared before check_timer_:
// members are initialized in the order of declaration, whatever the order here.
Client::Client(int connect_timeout_s, int check_period_s, int linger_timeout_s,
               const SSLOptions& ssl_options, const std::string& thread_name,
               std::shared_ptr<EndpointMonitor> endpoint_monitor, MultiClient* multi_client)
    : multi_client_(multi_client),
      io_context_(std::make_shared<asio::io_context>(1)),
      check_timer_(std::make_unique<CheckTimer>(*io_context_)),
      check_period_ns_(check_period_s * kNsPerSecond),
      connect_timeout_ns_(connect_timeout_s * kNsPerSecond),
      linger_timeout_ns_(linger_timeout_s * kNsPerSecond),
      ssl_options_(ssl_options),
      thread_name_(thread_name),
      endpoint_monitor_(std::move(endpoint_monitor)) {}

Client::Client(int connect_timeout_s, int check_period_s, int linger_timeout_s,
               const SSLOptions& ssl_options, std::shared_ptr<EndpointMonitor> endpoint_monitor,
               MultiClient* multi_client)
    : Client(connect_timeout_s, check_period_s, linger_timeout_s, ssl_options, "N-rpc-wrk",
             std::move(endpoint_monitor), multi_client) {}

Client::~Client() {
  // A running worker would outlive the I/O context it runs.
  CHECK(!worker_.joinable()) << "RPC client " << thread_name_ << " destroyed while running";
}

void Client::sendRequest(const std::shared_ptr<ClientRequest>& request) {
  request->TraceEvent("Client::sendRequest");
  ClientRequest* const item = request.get();
  if (SendOnCallerThread(item)) return;
  // A failed exchange reloads head, so each try checks the stopped bit again and links to the
  // current head. The list holds raw pointers, which keep no request alive.
  uintptr_t head = pending_requests_.load();
  do {
    if ((head & kStoppedBit) != 0) {
      throw ClientStoppedException("RPC client stopped");
    }
    item->set_queue_next(reinterpret_cast<ClientRequest*>(head));
  } while (!pending_requests_.compare_exchange_weak(head, reinterpret_cast<uintptr_t>(item)));
  // The first request of an empty queue posts the drain; later ones ride with it. A Stop
  // meanwhile aborts what is queued; the drain then lands in a context that no longer runs (kept
  // alive by this reference even when the client is gone) and is dropped with it.
  if (head == 0) {
    std::shared_ptr<asio::io_context> drain_context = io_context_;
    asio::post(*drain_context, [this] { sendInternalRequest(); });
  }
}

bool Client::SendOnCallerThread(ClientRequest* request) {
  // Only an existing connection, found without waiting: a new one is made by the worker.
  if (!connections_mutex_.try_lock()) return false;
  // Held until the send attempt returns, so that the worker cannot erase the connection meanwhile.
  AdoptedMutexLock lock(&connections_mutex_);
  const auto it = connections_.find(ConnectionKey{request->target(), request->priority()});
  if (it == connections_.end()) return false;
  // Checked under the connection's lock: with nothing queued for the worker and the worker not
  // handing taken requests to connections, no request sent before this one can still be on its
  // way to this connection, and the client is not stopped.
  return it->second->TrySendOnCallerThread(
      request, [this] { return pending_requests_.load() == 0 && !handing_out_.load(); });
}

void Client::TakePendingRequests() {
  // One atomic step empties the list and keeps the stopped bit, so a push lands either in this
  // batch or in the next.
  const uintptr_t head = pending_requests_.fetch_and(kStoppedBit);
  taken_requests_.clear();
  for (auto* request = reinterpret_cast<ClientRequest*>(head & ~kStoppedBit); request != nullptr;
       request = request->queue_next()) {
    taken_requests_.push_back(request);
  }
  // Pushes of A, B and C link C to B to A; reversed, they go out as A, B, C.
  std::reverse(taken_requests_.begin(), taken_requests_.end());
}

void Client::sendInternalRequest() {
  if (shutting_down_) {
    // Run aborts what is queued.
    return;
  }
  // Everything queued so far; a request queued after this posts the next run. Until they are
  // all with their connections, no caller sends on its own thread (they could overtake them).
  handing_out_.store(true);
  // Taken only after handing_out_ is set: otherwise a caller could see an empty queue and no
  // hand-out while these requests are still under way, and send ahead of them.
  TakePendingRequests();
  for (ClientRequest* request : taken_requests_) {
    CHECK(request != nullptr) << "rq != nullptr";
    request->set_queue_next(nullptr);
    request->TraceEvent("rpc::Client::sendInternalRequest");
    request->RequestSent();

    const ConnectionKey key{request->target(), request->priority()};
    auto it = connections_.find(key);
    if (it != connections_.end()) {
      it->second->EnqueueRequest(request);
      continue;
    }
    // Checked before a connection is made, so a refused request leaves no entry in the table and
    // the rest of the batch goes on.
    if (request->target().encrypted() && !ssl_options_.enabled()) {
      pbrpc::RPCHeader_ErrorResponse error;
      error.set_error_type(pbrpc::ACCESS_DENIED);
      error.set_error_message("Target " + request->target().ToString() +
                              " requires encryption-in-transit, but " +
                              " this client does not have a TLS setup. " +
                              "Provide at least a CA when starting this client.");
      request->callback()->RequestFailed(error, false);
      continue;
    }
    auto connection = std::make_shared<ClientConnection>(request->target(), io_context_,
                                                         connect_timeout_ns_, connect_timeout_ns_,
                                                         ssl_options_, endpoint_monitor_, this);
    {
      // Callers may find the connection from here on, but handing_out_ keeps them from writing to
      // it before the request that made it.
      MutexLock lock(&connections_mutex_);
      connections_.emplace(key, connection);
    }
    connection->EnqueueRequest(request);
  }
  taken_requests_.clear();
  handing_out_.store(false);
}

void Client::CheckConnections(const std::error_code& error) {
  // Returning without arming the timer again is what lets the context run out of work during a
  // shutdown.
  if (error == asio::error::operation_aborted || shutting_down_) {
    return;
  }
  const int64_t now = GetClock()->SteadyCoarseNowNs();
  try {
    for (auto it = connections_.begin(); it != connections_.end();) {
      // This reference outlives the lock below: if it is the last one after the erase, the
      // connection is destroyed with the table unlocked.
      const std::shared_ptr<ClientConnection> connection = it->second;
      if (multi_client_ != nullptr) {
        connection->FailUnknownResponses(multi_client_->GetUnknownResponseCallIds());
      }
      if (connection->CanBeGarbageCollected(now - linger_timeout_ns_)) {
        MutexLock lock(&connections_mutex_);
        it = connections_.erase(it);
        continue;
      }
      connection->CheckKeepAlive();
      connection->CheckRequestTimeouts();
      ++it;
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "An exception occurred while checking for timed out requests and connections: "
               << e.what();
  }
  // Reached after an exception too: the connections not yet visited wait for the next round. The
  // period counts from the end of a check, so checks never overlap.
  ArmCheckTimer();
}

void Client::ArmCheckTimer() {
  check_timer_->timer.expires_after(std::chrono::nanoseconds(check_period_ns_));
  check_timer_->timer.async_wait([this](const std::error_code& error) { CheckConnections(error); });
}

void Client::ShutdownConnections() {
  for (const auto& [key, connection] : connections_) {
    connection->Close(pbrpc::CANCELLED, "Cancelled during shutdown");
  }
  // Cancelling cannot recall a timer handler that is already queued to run without an error; the
  // flag makes it return instead of arming the timer again.
  shutting_down_ = true;
  check_timer_->timer.cancel();
}

void Client::Run() {
  const ScopedClientThread client_thread("an RPC client's worker");
  const ScopedBackgroundWork background("an RPC client's worker");
  EnsureAlternateSignalStack();
  SetCurrentThreadName(thread_name_);
  // Pending work for the context, without which run() could return at once. Stop waits for the
  // count lowered next, so it goes on only after this.
  ArmCheckTimer();
  started_.Decrease();
  io_context_->run();
  // Stop marked the queue stopped before the worker ended: nothing is queued after this.
  TakePendingRequests();
  for (ClientRequest* request : taken_requests_) {
    request->set_queue_next(nullptr);
    AbortRequest(request, "Request aborted since RPC client was stopped.");
  }
  taken_requests_.clear();
}

void Client::AbortRequest(ClientRequest* request, const std::string& reason) {
  LOG(ERROR) << "Request aborted call_id=" << request->call_id();
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(pbrpc::CANCELLED);
  error.set_posix_errno(pbrpc::POSIX_ERROR_NONE);
  error.set_error_message(reason);
  request->callback()->RequestFailed(error, false);
}

void Client::Start() {
  {
    MutexLock lock(&start_mutex_);
    CHECK(!ever_started_) << "RPC client " << thread_name_ << " can be started only once";
    ever_started_ = true;
  }
  // Raised before the thread exists, as the worker lowers it. If no thread can be made, it is
  // lowered here, so that Stop does not wait for ever.
  started_.Increase();
  try {
    worker_ = std::thread([this] { Run(); });
  } catch (...) {
    started_.Decrease();
    throw;
  }
  // Nothing can be queued while stopped: the queue is empty.
  pending_requests_.store(0);
}

void Client::Stop() {
  started_.WaitForNoReferences();
  // Yields the former value, so only the first Stop of a started client sees the bit clear and
  // goes on to the join.
  const uintptr_t head = pending_requests_.fetch_or(kStoppedBit);
  if ((head & kStoppedBit) != 0) {
    LOG(WARNING) << "Tried to stop the RPC client although it was already stopped.";
    return;
  }
  asio::post(*io_context_, [this] { ShutdownConnections(); });
  worker_.join();
  MutexLock lock(&connections_mutex_);
  // ShutdownConnections closes connections but leaves them in the table; they are dropped here,
  // when no worker reads it any more.
  for (const auto& [key, connection] : connections_) {
    connection->Close(pbrpc::NETWORK_ERROR, "Shutdown");
  }
  connections_.clear();
}

std::shared_ptr<RpcTargetConnectionPool> Client::GetConnection(const TargetDescriptor& target) {
  return nullptr;
}

std::shared_ptr<EndpointMonitor> Client::GetEndpointMonitor() {
  LOG(FATAL) << "No implemented";
  return nullptr;
}

bool Client::IsEndpointDead(const std::string& host, uint16_t port) {
  CHECK(endpoint_monitor_ != nullptr) << "endpoint_monitor_ != nullptr";
  return endpoint_monitor_->IsDead(host, port);
}

void Client::RefreshLoad() {
  MutexLock lock(&connections_mutex_);
  const int64_t count = static_cast<int64_t>(connections_.size());
  int64_t sum = 0;
  for (const auto& [key, connection] : connections_) {
    const int64_t utilization = connection->GetUtilization();
    sum += utilization;
    rpcConnectionLoad.Add((utilization * 100) >> 10, 1);
  }
  // A utilization of 1024 counts as 100 percent: 512 and 1024 sum to 1536, and 153600 / 2 >> 10
  // gives 75. With no connection the divisor is 1 and the load 0.
  load_percent_.store(static_cast<int32_t>(((sum * 100) / std::max<int64_t>(count, 1)) >> 10));
}

void Client::RegisterUnknownResponse(uint32_t call_id, std::string connection,
                                     std::string connection_details, std::string response) {
  // Required here, while CheckConnections also runs without a multi-client.
  CHECK(multi_client_ != nullptr) << "multi_client_";
  multi_client_->RegisterUnknownResponse(call_id, std::move(connection),
                                         std::move(connection_details), std::move(response));
}

void Client::FoundUnknownResponse(ClientRequest* request, std::string connection,
                                  std::string connection_details) {
  CHECK(multi_client_ != nullptr) << "multi_client_";
  multi_client_->FoundUnknownResponse(request, std::move(connection),
                                      std::move(connection_details));
}

}  // namespace norvane::rpc
