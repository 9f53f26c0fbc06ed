/*
 * Assembles the pooled RPC client: the factory builds one I/O service and one endpoint monitor
 * that its connections share, and the client sets a repository of pools on top, handing it the
 * factory. Requests pass through the repository, and a timer that re-arms itself drives the
 * repository's periodic checks. The stopped flag gates new requests, pool look-ups and checks.
 * Teardown runs from the users down to what they use: timer, repository, factory, monitor, I/O
 * service.
 */
#include "client/rpc/multicore/multi_core_client.h"

#include <utility>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/util/system_probes.h"
#include "client/rpc/transport/asio_service.h"
#include "client/rpc/wire/client_request.h"
#include "client/rpc/multicore/connection_handle.h"
#include "client/rpc/health/endpoint_monitor.h"
#include "client/rpc/multicore/multicore_constants.h"
#include "client/rpc/multicore/target_connection_pool.h"
#include "client/rpc/wire/target_descriptor.h"
#include "client/rpc/transport/transport_asio_implementation.h"
#include "client/options/ssl_options.h"
#include "client/threads/registered_timer.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/log/logging.h"

namespace norvane::rpc {
// The factory.

ConnectionHandleFactory::ConnectionHandleFactory(const SSLOptions& ssl_options,
                                                 MultiCoreClient* client,
                                                 int32_t connect_timeout_s,
                                                 const std::string& backend_name)
    : asio_service_(
          std::make_shared<AsioService>(ssl_options, 2 * std::max(GetNumberOfCpus(), 1))),
      endpoint_monitor_(std::make_shared<EndpointMonitor>(
          asio_service_, EndpointMonitor::kDefaultRefreshPeriodMs,
          EndpointMonitor::kDefaultPingTimeoutMs)),
      client_(client),
      connect_timeout_s_(connect_timeout_s),
      has_tls_setup_(ssl_options.enabled()),
      backend_(backend_name == "dummy" ? DUMMY : ASIO) {}

ConnectionHandleFactory::~ConnectionHandleFactory() {
  // The monitor was built on the I/O service, so this reference to it is dropped while the service
  // is still running.
  endpoint_monitor_.reset();
  // Completions still running on the service's threads may hold the last transports for a
  // moment: the workers are joined here (or, when the factory goes on one of them, by the
  // service's reaper), whoever releases the service last.
  asio_service_->Stop();
  asio_service_.reset();
}

std::shared_ptr<TargetConnection> ConnectionHandleFactory::CreateConnection(
    const TargetDescriptor& descriptor, std::function<void()>&& release_callback) {
  std::shared_ptr<TransportInterface> transport;
  // A transport constructor may throw; the exception ends here and the caller sees a null
  // connection, which it must expect.
  try {
    switch (backend_) {
      case ASIO:
        transport = std::make_shared<TransportAsioImplementation>(asio_service_, descriptor,
                                                                  connect_timeout_s_);
        break;
      case DUMMY:
        transport = std::make_shared<TransportDummyImplementation>(asio_service_, descriptor,
                                                                   connect_timeout_s_);
        break;
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "Cannot create a transport to " << descriptor << ": " << e.what();
    return nullptr;
  }
  // The two cases cover both values the constructor can store, so this catches only a backend
  // value added without a case of its own.
  if (transport == nullptr) {
    LOG(ERROR) << "Unknown backend preference detected.";
    return nullptr;
  }
  // The connect timeout doubles as the cap on the reconnect back-off: a value of 10 allows no wait
  // above 10 s. With a batch minimum of 1, a batch stops taking queued requests as soon as it
  // holds that much. `connectionBatchSend` has no part in the batch size here; it becomes
  // `complete_inline`, which the handle passes on to the request callbacks.
  auto handle = std::make_shared<ConnectionHandle>(
      descriptor, std::shared_ptr<EndpointMonitor>(endpoint_monitor_), std::move(transport),
      connect_timeout_s_, 1, connectionBatchSend.Get() != 0, client_, std::move(release_callback));
  // Started only now that a shared_ptr owns the handle, because shared_from_this does not work
  // inside a constructor.
  handle->Connect();
  return handle;
}

// The client.

MultiCoreClient::MultiCoreClient(int32_t connect_timeout_s, int32_t check_interval_s,
                                 int32_t linger_timeout_s, const SSLOptions& ssl_options,
                                 const std::string& backend_name)
    : timer_(std::make_shared<RegisteredTimer>("MultiCoreClient::RunPeriodicChecks",
                                               [this] { RunPeriodicChecks(); }, true)),
      check_interval_s_(check_interval_s),
      factory_(std::make_shared<ConnectionHandleFactory>(ssl_options, this, connect_timeout_s,
                                                         backend_name)),
      repository_(std::make_unique<ConnectionRepository>(linger_timeout_s, factory_)) {
  // Armed last, when the repository that the callback uses exists. The interval is widened to 64
  // bits before the multiplication, so a long one does not overflow int32_t.
  GetDefaultTimer()->ScheduleWithDefaultJitter(timer_,
                                               int64_t{check_interval_s_} * kSecondsInMilliseconds);
}

MultiCoreClient::MultiCoreClient(int32_t connect_timeout_s, int32_t check_interval_s,
                                 int32_t linger_timeout_s, const SSLOptions& ssl_options)
    : MultiCoreClient(connect_timeout_s, check_interval_s, linger_timeout_s, ssl_options, "asio") {}

MultiCoreClient::~MultiCoreClient() {
  // The timer's callback holds a bare `this`, so it is cancelled before the members it uses go
  // away. The repository then goes before the factory it was given.
  timer_->Cancel();
  repository_.reset();
  factory_.reset();
}

void MultiCoreClient::sendRequest(const std::shared_ptr<ClientRequest>& request) {
  // Refusal is by exception and the request's callback is not run. The flag is read without a
  // lock, so a call racing with Stop may still reach the repository.
  if (stopped_.load()) throw ClientStoppedException("RPC client stopped");
  repository_->SendRequest(request);
}

std::shared_ptr<RpcTargetConnectionPool> MultiCoreClient::GetConnection(
    const TargetDescriptor& target) {
  // Unlike sendRequest, this reports a stopped client through a null result, which callers have to
  // test for.
  if (stopped_.load()) return nullptr;
  return repository_->GetPool(target);
}

std::shared_ptr<EndpointMonitor> MultiCoreClient::GetEndpointMonitor() {
  return factory_->GetEndpointMonitor();
}

bool MultiCoreClient::IsEndpointDead(const std::string& host, uint16_t port) {
  return factory_->GetEndpointMonitor()->IsDead(host, port);
}

void MultiCoreClient::Stop() {
  // Set before the other steps, so that new requests are refused while the pools close, and a
  // periodic check that starts from here on returns at once without re-arming the timer.
  stopped_.store(true);
  timer_->Cancel();
  repository_->Stop();
}

void MultiCoreClient::RunPeriodicChecks() {
  if (stopped_.load()) return;
  repository_->RunPeriodicChecks();
  // Re-armed only at the end of a pass, so a slow pass delays the next one instead of overlapping
  // with it.
  timer_->Reschedule(int64_t{check_interval_s_} * kSecondsInMilliseconds);
}

// Serves the connection handles, which got this client from the factory: a call id unknown to the
// receiving handle may belong to a request in flight on another connection.
bool MultiCoreClient::MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                                         const std::string& received_on_details,
                                         const std::string& response) {
  return repository_->MaybeCancelRequest(call_id, received_on, received_on_details, response);
}

}  // namespace norvane::rpc
