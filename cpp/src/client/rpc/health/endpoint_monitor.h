// rpc::EndpointMonitor keeps one rpc::MonitoredEndpoint per server endpoint (host text and port)
// to which a client's connections are open, and decides whether the service behind it is alive
// from three signals: the responses the connections count, UDP service pings sent when requests
// are outstanding but nothing came back, and explicit MarkDead calls of the connections. It
// detects service restarts (a ping answer carries the service's start time), tells every
// connection subscribed to the endpoint (rpc::EndpointSubscriber) when the endpoint is declared
// dead or restarted, answers IsDead for callers about to connect, and gathers the kernel's TCP
// statistics of each connection (rpc::NetlinkService) for warnings, metrics and the status page
// "/connections".
//
// A monitor built with an I/O service runs its Refresh every refresh period on the timer
// "EndpointMonitor::Refresh"; one built without is the bookkeeping alone: no timer, no pings.
//
// Ownership: the monitor and its endpoints are shared. An endpoint lives on while connections
// hold it, also after the monitor forgot it. Subscribers are held by weak reference and
// identified by a key (the address of the subscribing connection).
//
// Thread-safety: internally synchronised; every operation may be called from any thread. Lock
// order: the status page's mutex, a stripe of the monitor's endpoint map, an endpoint's mutex.
// Subscribers are called (OnEndpointEvent, GetLocalPort) only while the monitor holds none of its
// locks, so a connection may hold its own mutex while it calls GetAndSubscribe, Unsubscribe or
// AddConnection. OnEndpointEvent runs on the thread that changed the endpoint's state: the
// monitor's timer, a ping answer's I/O thread, or a caller of AddConnection or MarkDead; a
// subscriber must not block there on a lock that such a caller may hold.

#ifndef NORVANE_RPC_HEALTH_ENDPOINT_MONITOR_H_
#define NORVANE_RPC_HEALTH_ENDPOINT_MONITOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/net/socket/channel_security.h"
#include "client/net/socket/netlink_service.h"
#include "client/net/socket/value_or_error.h"
#include "client/sync/concurrent_hashmap.h"
#include "client/sync/mutex.h"

namespace norvane {
class PingServiceClient;
class RegisteredTimer;
}  // namespace norvane

namespace norvane::rpc {

class AsioService;

// A connection that wants to hear about its endpoint.
class EndpointSubscriber {
 public:
  virtual ~EndpointSubscriber() = default;
  // The endpoint became alive or dead (`alive`), or the service behind it restarted
  // (`restarted`, with `alive` true). Implementations only hand the event on.
  virtual void OnEndpointEvent(bool alive, bool restarted) = 0;
  // The local TCP port of the subscriber's connection, or an error text without a socket.
  virtual ValueOrError<uint16_t> GetLocalPort() = 0;
};

class MonitoredEndpoint : public std::enable_shared_from_this<MonitoredEndpoint> {
 public:
  // What the monitor knows of one connection to the endpoint.
  struct ConnectionStatistics {
    // The last TCP statistics of the connection's socket; zero until the first sample.
    NetlinkTargetData tcp;
    std::string target;
    ChannelSecurityInformation security;
  };

  // The subscribers to tell of one change of the endpoint, and what to tell them. Made under the
  // endpoint's mutex, delivered after the caller released all of the monitor's locks.
  struct Notification {
    std::vector<std::shared_ptr<EndpointSubscriber>> subscribers;
    bool alive = true;
    bool restarted = false;

    void Deliver() const;
  };

  // Endpoints forgotten with no subscriber and this many periods without an answer.
  static constexpr int32_t kForgetAfterUnansweredPings = 100;
  static constexpr int64_t kTcpWarningIntervalSeconds = 850;
  // Warnings above these values; metrics from these values on.
  static constexpr uint32_t kHighRttUs = 500000;
  static constexpr uint8_t kManyRetransmits = 10;

  // Alive, no subscriber, nothing in flight; the service's start time is the global time now.
  // `ping_client` (not owned, may be null) pings the endpoint from Refresh.
  MonitoredEndpoint(PingServiceClient* ping_client, std::string host, uint16_t port);
  MonitoredEndpoint(const MonitoredEndpoint&) = delete;
  MonitoredEndpoint& operator=(const MonitoredEndpoint&) = delete;

  // Adds `subscriber` under `key`; an existing key keeps its first subscriber.
  void Subscribe(const void* key, std::weak_ptr<EndpointSubscriber> subscriber) EXCLUDES(mutex_);
  // Forgets the subscriber of `key` and the connection entry of its local port (when it can
  // still tell its port). A key that is not subscribed changes nothing.
  void Unsubscribe(const void* key) EXCLUDES(mutex_);
  // A connection to the endpoint was set up, which proves it alive: the endpoint becomes alive
  // (subscribers told when it was dead), and the connection of `local_port` is recorded (a second
  // record for the same port keeps the first). `key` is not used.
  void AddConnection(const void* key, uint16_t local_port, std::string target,
                     ChannelSecurityInformation security) EXCLUDES(mutex_);

  // The request path: atomic counters only.
  void RequestsSent(int32_t n) { requests_in_flight_.fetch_add(n); }
  // One response; unless `more_to_come` (an interim response or a keep-alive) it ends a request.
  void ResponseReceived(bool more_to_come);
  // A request failed, timed out or was cancelled without a final response.
  void RequestDropped() { requests_in_flight_.fetch_sub(1); }

  bool IsAlive() const { return alive_.load(); }
  // Declares the endpoint dead; when it was alive, every subscriber hears (false, false).
  void MarkDead() EXCLUDES(mutex_);

  // "<host>:<port> alive " or "... dead "; for a local port from 0 to 65535 followed by
  // "#connections: <subscribers> " and, when that connection is recorded, "Local port: <port> "
  // and its non-zero TCP statistics, else "No detailed information for local port <port>".
  // Used in the connections' log lines.
  std::string Describe(int32_t local_port) EXCLUDES(mutex_);

  // One refresh period of the monitor. Forgets expired subscribers; answers true when the
  // endpoint is to be forgotten (no subscriber left, and alive or more than
  // kForgetAfterUnansweredPings periods without an answer). Otherwise: responses in the period
  // make it alive; a ping still unanswered counts in "/rpc_client/lost_pings" and makes it dead;
  // with a ping unanswered or requests in flight it is pinged. Changes are appended to
  // `notifications` for the caller to deliver.
  bool Refresh(std::vector<Notification>* notifications) EXCLUDES(mutex_);
  // The ping callback: a ping was answered by a service started at `service_start_ms`.
  void OnPingResponse(int64_t send_stamp_ms, int64_t service_start_ms) EXCLUDES(mutex_);
  // A TCP statistics sample of a socket to this endpoint, at monotonic second `now_s`: warns of
  // a high round trip or many retransmit timeouts (at most every kTcpWarningIntervalSeconds) and
  // keeps the sample for the connection of its local port.
  // REQUIRES: the caller holds the endpoint's stripe lock (samples are taken one at a time).
  void UpdateTcpStatistics(const NetlinkTargetData& data, int64_t now_s) EXCLUDES(mutex_);

  // The status page's endpoint row and one row per connection.
  std::string GenerateHtml() EXCLUDES(mutex_);
  nlohmann::json GenerateJson() EXCLUDES(mutex_);

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  int32_t requests_in_flight() const { return requests_in_flight_.load(); }
  int64_t service_start_ms() EXCLUDES(mutex_);

 private:
  // Applies a change of state and start time (0: unknown); answers whom to tell.
  Notification ChangeAlive(bool alive, int64_t service_start_ms) EXCLUDES(mutex_);
  void SetAlive(bool alive, int64_t service_start_ms) EXCLUDES(mutex_) {
    ChangeAlive(alive, service_start_ms).Deliver();
  }

  Mutex mutex_;
  std::atomic<int32_t> requests_in_flight_{0};
  std::atomic<int32_t> responses_since_refresh_{0};
  std::unordered_map<const void*, std::weak_ptr<EndpointSubscriber>> subscribers_
      GUARDED_BY(mutex_);
  // Written under mutex_ only.
  std::atomic<bool> alive_{true};
  // Refresh periods that ended with a ping outstanding.
  std::atomic<int32_t> unanswered_pings_{0};
  const std::string host_;
  const uint16_t port_;
  PingServiceClient* const ping_client_;
  // Monotonic seconds of the last TCP warning check; under the endpoint's stripe lock.
  int64_t last_tcp_warning_s_ = 0;
  int64_t service_start_ms_ GUARDED_BY(mutex_);
  std::map<uint16_t, ConnectionStatistics> connections_ GUARDED_BY(mutex_);
};

class EndpointMonitor {
 public:
  static constexpr int64_t kDefaultRefreshPeriodMs = 20000;
  static constexpr int64_t kDefaultPingTimeoutMs = 15000;
  // Least monotonic seconds between two netlink dumps started by Refresh.
  static constexpr int64_t kNetlinkRefreshIntervalSeconds = 300;

  // The status page's rows, by host (byte order), then port.
  using HtmlRows = std::map<std::string, std::map<uint16_t, std::vector<std::string>>>;

  // Bookkeeping only: no refresh timer, no ping client, and a netlink service without
  // callbacks (TCP statistics are never refreshed).
  EndpointMonitor();
  // With the default periods.
  explicit EndpointMonitor(std::shared_ptr<AsioService> asio_service);
  // Pings through `asio_service`, refreshes every `refresh_period_ms` and forgets pings after
  // `ping_timeout_ms`. Throws std::system_error when the ping socket cannot be set up.
  // REQUIRES: `asio_service` is not empty (fatal otherwise).
  EndpointMonitor(std::shared_ptr<AsioService> asio_service, int64_t refresh_period_ms,
                  int64_t ping_timeout_ms);
  // The same, with the TCP statistics read through `netlink_socket` for the given kernel version.
  EndpointMonitor(std::shared_ptr<AsioService> asio_service, int64_t refresh_period_ms,
                  int64_t ping_timeout_ms, std::unique_ptr<NetlinkSocket> netlink_socket,
                  const std::vector<int32_t>& kernel_version);
  // Cancels the timer, leaves the status page, then waits for the netlink service and the ping
  // client.
  ~EndpointMonitor();
  EndpointMonitor(const EndpointMonitor&) = delete;
  EndpointMonitor& operator=(const EndpointMonitor&) = delete;

  // The endpoint of (host, port), made alive when it is not monitored yet, with `subscriber`
  // added under `key`.
  std::shared_ptr<MonitoredEndpoint> GetAndSubscribe(const std::string& host, uint16_t port,
                                                     const void* key,
                                                     std::weak_ptr<EndpointSubscriber> subscriber);
  // True only for a monitored endpoint that is not alive.
  bool IsDead(const std::string& host, uint16_t port) const;

  // The timer's body: forgets old pings, refreshes every endpoint (delivering their changes
  // after the map's locks are released), takes a netlink dump at most every
  // kNetlinkRefreshIntervalSeconds or when one was requested since the last pass, and re-arms
  // the timer.
  void Refresh();
  // Asks for a netlink dump at the next periodic pass. Cheap and callable from any thread (an
  // I/O thread that met a response nobody waits for): requests until then make one dump.
  void RequestTcpStatisticsRefresh() { tcp_refresh_requested_.store(true); }
  // Netlink dumps taken so far (for tests and diagnostics).
  int64_t tcp_statistics_refreshes() const { return tcp_statistics_refreshes_.load(); }
  // Resets the five TCP histograms, takes a netlink dump and waits until its records were
  // handed to NetlinkCallback. Used by Refresh, the status page and the connections.
  void RefreshTcpStatistics();
  // The netlink service's record callback: the sample goes to the endpoint of (address, port)
  // and into the TCP metrics; samples of endpoints not monitored are dropped.
  void NetlinkCallback(const NetlinkService::Key& remote, const NetlinkTargetData& data);

  // Appends each endpoint's rows at rows[host][port].
  void GenerateHtml(HtmlRows* rows);
  // Sets (*object)[host][decimal port] for each endpoint; leaves a monitor without endpoints
  // null.
  void GenerateJson(nlohmann::json* object);

 private:
  using Key = std::pair<std::string, uint16_t>;
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };

  // The five histograms hold the samples since the last reset.
  static void ResetTcpHistograms();
  static void RecordTcpMetrics(const NetlinkService::Key& remote, const NetlinkTargetData& data);
  // Where the TCP statistics come from: a given socket for a given kernel version.
  struct NetlinkSource {
    std::unique_ptr<NetlinkSocket> socket;
    std::vector<int32_t> kernel_version;
  };
  // The monitoring constructors' common body; without `netlink_source` the netlink service opens
  // the kernel's socket and reads the running kernel's version.
  EndpointMonitor(std::shared_ptr<AsioService> asio_service, int64_t refresh_period_ms,
                  int64_t ping_timeout_ms, std::optional<NetlinkSource> netlink_source);
  // The netlink service that reports each target's statistics to NetlinkCallback.
  std::unique_ptr<NetlinkService> MakeNetlinkService(std::optional<NetlinkSource> source);
  // The parts that every monitoring constructor shares, after the members are built.
  void Register();

  const int64_t refresh_period_ms_;
  const int64_t ping_timeout_ms_;
  ConcurrentHashmap<Key, std::shared_ptr<MonitoredEndpoint>, KeyHash> endpoints_;
  std::shared_ptr<RegisteredTimer> refresh_timer_;
  std::unique_ptr<PingServiceClient> ping_client_;
  std::atomic<int64_t> last_netlink_refresh_s_{0};
  std::atomic<bool> tcp_refresh_requested_{false};
  std::atomic<int64_t> tcp_statistics_refreshes_{0};
  std::unique_ptr<NetlinkService> netlink_;
};

}  // namespace norvane::rpc

#endif  // NORVANE_RPC_HEALTH_ENDPOINT_MONITOR_H_
