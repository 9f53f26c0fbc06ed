/*
 * Tracks which remote endpoints answer and what the kernel reports about the TCP connections to
 * them. A timer drives EndpointMonitor::Refresh, which lets each MonitoredEndpoint judge itself by
 * the responses and pings since the last round, erases those no longer needed, and then delivers
 * the collected state changes to subscribers. Netlink data takes a second path: a refresh calls
 * back with connection data, which goes to the matching endpoint and into the metrics. State
 * changes are returned as Notification objects so that subscribers can be called without the
 * endpoint's mutex.
 */
#include "client/rpc/health/endpoint_monitor.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/base/clock.h"
#include "client/base/format.h"
#include "client/base/html.h"
#include "client/util/system_probes.h"
#include "client/metrics/metric.h"
#include "client/rpc/health/endpoint_monitor_status_page.h"
#include "client/rpc/health/health_metrics.h"
#include "client/rpc/health/ping_service_client.h"
#include "client/rpc/health/global_clock.h"
#include "client/sync/concurrent_hashmap-inl.h"
#include "client/threads/registered_timer.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/log/logging.h"

namespace norvane::rpc {
namespace {

// Inserts the text as it is, so text from outside must go through EscapeHtml first.
std::string Cell(const std::string& text) {
  return "<td>" + text + "</td>";
}

// FormatDuration of a kernel time in microseconds.
std::string Microseconds(uint64_t us) {
  return FormatDuration(static_cast<int64_t>(us) * 1000);
}

std::string SecurityModeName(ChannelSecurityMode mode) {
  std::ostringstream text;
  text << mode;
  return text.str();
}

}  // namespace

// Must be called without the endpoint's mutex. The shared pointers keep each subscriber alive
// during its call, and a Notification without subscribers, as ChangeAlive returns when nothing
// changed, does nothing.
void MonitoredEndpoint::Notification::Deliver() const {
  for (const std::shared_ptr<EndpointSubscriber>& subscriber : subscribers) {
    subscriber->OnEndpointEvent(alive, restarted);
  }
}

// The start time is provisional: the server's real one is unknown until a ping answer brings it,
// and ChangeAlive then moves this value back.
MonitoredEndpoint::MonitoredEndpoint(PingServiceClient* ping_client, std::string host,
                                     uint16_t port)
    : host_(std::move(host)),
      port_(port),
      ping_client_(ping_client),
      service_start_ms_(GlobalClock::GetInstance()->GetGlobalTimeMillis()) {}

void MonitoredEndpoint::Subscribe(const void* key, std::weak_ptr<EndpointSubscriber> subscriber) {
  MutexLock lock(&mutex_);
  subscribers_.emplace(key, std::move(subscriber));
}

// Works in two locked steps with the question to the subscriber between them. `subscriber` is
// declared before the second lock and so destroyed after it is released; should it be the last
// reference, the subscriber's destructor runs without the mutex.
void MonitoredEndpoint::Unsubscribe(const void* key) {
  std::shared_ptr<EndpointSubscriber> subscriber;
  {
    MutexLock lock(&mutex_);
    const auto it = subscribers_.find(key);
    if (it == subscribers_.end()) {
      return;
    }
    subscriber = it->second.lock();
  }
  // The subscriber is asked without the endpoint's mutex: it may hold its own lock and take it
  // again to answer.
  std::optional<uint16_t> local_port;
  if (subscriber != nullptr) {
    const ValueOrError<uint16_t> port = subscriber->GetLocalPort();
    if (port.has_value()) {
      local_port = port.value();
    }
  }
  MutexLock lock(&mutex_);
  if (local_port.has_value()) {
    connections_.erase(*local_port);
  }
  subscribers_.erase(key);
}

// A new connection shows that the server is alive; 0 stands for an unreported start time. The TCP
// data stays empty until a netlink round reports this local port to UpdateTcpStatistics.
void MonitoredEndpoint::AddConnection(const void* /*key*/, uint16_t local_port, std::string target,
                                      ChannelSecurityInformation security) {
  SetAlive(true, 0);
  MutexLock lock(&mutex_);
  connections_.emplace(local_port, ConnectionStatistics{NetlinkTargetData(), std::move(target),
                                                        std::move(security)});
}

// Each response counts as a sign of life for the next Refresh, but only the last one of a request
// lowers the in-flight count.
void MonitoredEndpoint::ResponseReceived(bool more_to_come) {
  responses_since_refresh_.fetch_add(1);
  if (!more_to_come) {
    requests_in_flight_.fetch_sub(1);
  }
}

void MonitoredEndpoint::MarkDead() {
  SetAlive(false, 0);
}

int64_t MonitoredEndpoint::service_start_ms() {
  MutexLock lock(&mutex_);
  return service_start_ms_;
}

// Applies a reported state under the mutex and returns whom to tell, so that the caller can
// deliver after the mutex is released. The result is empty when neither the state changed nor a
// restart was seen. A `service_start_ms` of 0 means that no start time was reported.
MonitoredEndpoint::Notification MonitoredEndpoint::ChangeAlive(bool alive,
                                                               int64_t service_start_ms) {
  Notification notification;
  MutexLock lock(&mutex_);
  bool restarted = false;
  if (service_start_ms != 0) {
    // A later start time means a restart, an earlier one just corrects the stored value. With a
    // provisional 5000, a reported 2000 is stored without a notice; a reported 9000 after that is
    // a restart.
    if (service_start_ms_ < service_start_ms) {
      LOG(INFO) << "Server " << host_ << ":" << port_ << " has been restarted. Previous start time "
                << service_start_ms_ << ", current start time " << service_start_ms;
      service_start_ms_ = service_start_ms;
      restarted = true;
    } else if (service_start_ms_ > service_start_ms) {
      service_start_ms_ = service_start_ms;
    }
  }
  if (alive == alive_.load() && !restarted) {
    return notification;
  }
  if (alive != alive_.load()) {
    if (alive) {
      // For an endpoint that was dead, the return to life is the news, so subscribers get `alive`
      // without `restarted`.
      restarted = false;
      if (service_start_ms == 0) {
        // Provisional again, as in the constructor; the next ping answer corrects it.
        service_start_ms_ = GlobalClock::GetInstance()->GetGlobalTimeMillis();
      }
    } else {
      LOG(WARNING) << "Server " << host_ << ":" << port_
                   << " did not respond to requests or pings, considering dead. Notifying "
                   << subscribers_.size() << " connections with " << requests_in_flight_.load()
                   << " requests in flight.";
    }
  }
  for (const auto& [key, weak_subscriber] : subscribers_) {
    if (std::shared_ptr<EndpointSubscriber> subscriber = weak_subscriber.lock()) {
      notification.subscribers.push_back(std::move(subscriber));
    }
  }
  alive_.store(alive);
  notification.alive = alive;
  notification.restarted = restarted;
  return notification;
}

// Returns true when the endpoint can be erased from the map. Example with one open request and no
// answers: the first round finds no open ping, raises the count to 1 and sends one; the second
// sees 1, reports the endpoint dead, raises the count to 2 and pings again. Pings go on while the
// count is above 0, so a dead endpoint can be found alive again, whereas an idle one is not
// pinged.
bool MonitoredEndpoint::Refresh(std::vector<Notification>* notifications) {
  {
    MutexLock lock(&mutex_);
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
      it = it->second.expired() ? subscribers_.erase(it) : std::next(it);
    }
    // A dead endpoint without subscribers is kept for a number of pings, so that IsDead can still
    // answer for it.
    if (subscribers_.empty() &&
        (alive_.load() || unanswered_pings_.load() > kForgetAfterUnansweredPings)) {
      return true;
    }
  }
  // Read and reset in one step, so a response that arrives meanwhile is counted for the next
  // round. Any response outweighs an open ping.
  if (responses_since_refresh_.exchange(0) != 0) {
    unanswered_pings_.store(0);
    notifications->push_back(ChangeAlive(true, 0));
    return false;
  }
  if (unanswered_pings_.load() > 0) {
    rpcClientLostPings.Increment();
    notifications->push_back(ChangeAlive(false, 0));
  }
  if (unanswered_pings_.load() > 0 || requests_in_flight_.load() != 0) {
    // Counted before sending: an answer sets the count to 0, and an increment after it would make
    // an answered ping look lost.
    unanswered_pings_.fetch_add(1);
    if (ping_client_ == nullptr) {
      LOG(INFO) << "No ping service registered";
      return false;
    }
    // The ping may be answered after the endpoint was forgotten and released.
    std::weak_ptr<MonitoredEndpoint> endpoint = weak_from_this();
    try {
      ping_client_->SendPing(host_, port_,
                             [endpoint](int64_t send_stamp_ms, int64_t service_start_ms) {
                               if (std::shared_ptr<MonitoredEndpoint> alive = endpoint.lock()) {
                                 alive->OnPingResponse(send_stamp_ms, service_start_ms);
                               }
                             });
    } catch (const std::system_error& e) {
      // Only numeric addresses are pinged; the period counts as unanswered all the same.
      LOG(WARNING) << "Cannot ping " << host_ << ":" << port_ << ": " << e.what();
    }
  }
  return false;
}

// Carries the server's own start time, which is how a restart between two rounds shows even if the
// endpoint never seemed dead.
void MonitoredEndpoint::OnPingResponse(int64_t /*send_stamp_ms*/, int64_t service_start_ms) {
  unanswered_pings_.store(0);
  SetAlive(true, service_start_ms);
}

// The thresholds are checked at intervals for the endpoint as a whole, to limit the log output,
// while the data is stored on each call for a known connection.
void MonitoredEndpoint::UpdateTcpStatistics(const NetlinkTargetData& data, int64_t now_s) {
  if (now_s >= last_tcp_warning_s_ + kTcpWarningIntervalSeconds) {
    if (data.rtt_us > kHighRttUs) {
      LOG(WARNING) << "TCP RoundTripTime to " << host_ << ":" << port_
                   << " is higher than usual with " << Microseconds(data.rtt_us)
                   << ". Please check your network for optimal performance.";
    }
    if (data.retransmits > kManyRetransmits) {
      LOG(WARNING) << "TCP retransmit timeouts (" << static_cast<int>(data.retransmits)
                   << ") occurred on a connection to " << host_ << ":" << port_
                   << ". Please check your network for optimal performance.";
    }
    last_tcp_warning_s_ = now_s;
  }
  MutexLock lock(&mutex_);
  const auto it = connections_.find(data.local_port);
  // Sockets that were not announced through AddConnection are ignored.
  if (it != connections_.end()) {
    it->second.tcp = data;
  }
}

// Measurements of 0 are left out of the text. A `local_port` outside 0 to 65535, such as -1, gives
// the short form with address and state.
std::string MonitoredEndpoint::Describe(int32_t local_port) {
  std::string text = host_ + ":" + std::to_string(port_) + " " + (IsAlive() ? "alive " : "dead ");
  // Checked before the cast below, which would turn 65536 into port 0.
  if (local_port < 0 || local_port > 65535) {
    return text;
  }
  MutexLock lock(&mutex_);
  text += "#connections: " + std::to_string(subscribers_.size()) + " ";
  const auto it = connections_.find(static_cast<uint16_t>(local_port));
  if (it == connections_.end()) {
    return text + "No detailed information for local port " + std::to_string(local_port);
  }
  const NetlinkTargetData& tcp = it->second.tcp;
  text += "Local port: " + std::to_string(local_port) + " ";
  const auto add = [&text](const char* label, uint64_t value, const std::string& shown) {
    if (value != 0) {
      text += label + shown + " ";
    }
  };
  add("Retrans: ", tcp.retransmits, std::to_string(tcp.retransmits));
  add("Tot retrans: ", tcp.total_retrans, std::to_string(tcp.total_retrans));
  add("Retrans out: ", tcp.retrans, std::to_string(tcp.retrans));
  add("RTO: ", tcp.rto_us, Microseconds(tcp.rto_us));
  if (tcp.rtt_us != 0) {
    text += "RTT: " + Microseconds(tcp.rtt_us);
    if (tcp.rttvar_us != 0) {
      text += "+-" + Microseconds(tcp.rttvar_us);
    }
    text += " ";
  }
  add("Delivery Rate: ", tcp.delivery_rate, HumanReadableBytes(tcp.delivery_rate, 2));
  add("App limited: ", tcp.delivery_rate_app_limited, "1");
  add("Reorders: ", tcp.reordering, std::to_string(tcp.reordering));
  add("Busy Sending: ", tcp.busy_time_us, Microseconds(tcp.busy_time_us));
  add("Recv Win Limit: ", tcp.rwnd_limited_us, Microseconds(tcp.rwnd_limited_us));
  add("Send Buf Limit: ", tcp.sndbuf_limited_us, Microseconds(tcp.sndbuf_limited_us));
  add("Recv: ", tcp.bytes_received, HumanReadableBytes(tcp.bytes_received, 2));
  add("Acked: ", tcp.bytes_acked, HumanReadableBytes(tcp.bytes_acked, 2));
  return text;
}

// Builds one row for the endpoint and one below it per connection. Both kinds must span the same
// 25 columns: the endpoint row has 6 cells and a filler of 19, a connection row a filler of 6 and
// 19 cells.
std::string MonitoredEndpoint::GenerateHtml() {
  const bool alive = IsAlive();
  const std::string host = EscapeHtml(host_);
  const int64_t now_ms = GlobalClock::GetInstance()->GetGlobalTimeMillis();
  MutexLock lock(&mutex_);
  std::string html = "<tr class=\"mainTable\" style=\"";
  html += alive ? "background: rgb(230,230,230);" : "background: rgb(255,100,100);";
  html += "\">";
  html += "<td style=\"background: white\"></td>";
  html += "<td><a href=\"http://" + host + ":" + std::to_string(port_ + 10) + "\">" +
          std::to_string(port_) + "</a></td>";
  html += Cell(alive ? "Alive" : "Dead");
  html += Cell(FormatDurationMilliseconds(now_ms - service_start_ms_) + " ago");
  html += Cell(std::to_string(requests_in_flight_.load()));
  html += Cell(std::to_string(connections_.size()));
  html += "<td colspan=\"19\" style=\"background: white;\"></td></tr>";

  for (const auto& [local_port, connection] : connections_) {
    const NetlinkTargetData& tcp = connection.tcp;
    html += "<tr class=\"mainTable\" ";
    if (!alive) {
      html += "style=\"background: rgb(255,100,100);\"";
    }
    html += ">";
    html += "<td colspan=\"6\" style=\"background: white\"></td>";
    html += Cell(EscapeHtml(tcp.local_address) + ":" + std::to_string(tcp.local_port));
    html += Cell(EscapeHtml(connection.target));
    html += "<td";
    if (tcp.retransmits > kManyRetransmits) {
      html += " style=\"background:rgb(255,100,100);\"";
    }
    html += ">" + std::to_string(tcp.retransmits) + "</td>";
    html += Cell(std::to_string(tcp.retrans));
    html += Cell(std::to_string(tcp.total_retrans));
    html += Cell(std::to_string(tcp.reordering));
    html += Cell(Microseconds(tcp.rto_us));
    html += "<td ";
    if (tcp.rtt_us > kHighRttUs) {
      html += "style=\"background:rgb(255,150,150);\"";
    } else if (tcp.rtt_us > 100000) {
      html += "style=\"background:rgb(255,255,150);\"";
    }
    html += ">" + Microseconds(tcp.rtt_us) + "</td>";
    html += "<td>&#x0b1; " +
            Microseconds(static_cast<uint64_t>(std::sqrt(static_cast<double>(tcp.rttvar_us)))) +
            "</td>";
    html += Cell((tcp.delivery_rate_app_limited ? "" : "(NL)") +
                 HumanReadableBytes(tcp.delivery_rate, 2) + "/s");
    html += Cell(Microseconds(tcp.busy_time_us));
    html += Cell(FormatBytes(static_cast<int64_t>(tcp.bytes_received), 2));
    html += Cell(FormatBytes(static_cast<int64_t>(tcp.bytes_acked), 2));
    html += Cell(Microseconds(tcp.rwnd_limited_us));
    html += Cell(Microseconds(tcp.sndbuf_limited_us));
    html += Cell(SecurityModeName(connection.security.mode));
    html += Cell(connection.security.data_encryption ? "yes" : "no");
    html += Cell(EscapeHtml(connection.security.transport_security.cipher));
    html += Cell(EscapeHtml(connection.security.transport_security.peer_cert));
    html += "</tr>";
  }
  return html;
}

// Gives raw numbers in microseconds and bytes, where GenerateHtml formats them for reading.
nlohmann::json MonitoredEndpoint::GenerateJson() {
  nlohmann::json endpoint = nlohmann::json::object();
  endpoint["target"] = {{"ip", host_}, {"port", port_}};
  endpoint["alive"] = IsAlive();
  endpoint["stats"] = {{"requests_in_flight", requests_in_flight_.load()}};
  nlohmann::json connections = nlohmann::json::array();
  MutexLock lock(&mutex_);
  for (const auto& [local_port, connection] : connections_) {
    const NetlinkTargetData& tcp = connection.tcp;
    connections.push_back({
        {"source", {{"ip", tcp.local_address}, {"port", tcp.local_port}}},
        {"target", connection.target},
        {"stats",
         {
             {"retransmits", tcp.retransmits},
             {"retrans_out", tcp.retrans},
             {"total_retransmits", tcp.total_retrans},
             {"rto_us", tcp.rto_us},
             {"rtt_us", tcp.rtt_us},
             {"rtt_variance_us", tcp.rttvar_us},
             {"delivery_rate", tcp.delivery_rate},
             {"delivery_rate_app_limited", tcp.delivery_rate_app_limited},
             {"reorderings", tcp.reordering},
             {"busy_sending_data_us", tcp.busy_time_us},
             {"receive_window_limited_us", tcp.rwnd_limited_us},
             {"send_buffer_limited_us", tcp.sndbuf_limited_us},
             {"received_bytes", tcp.bytes_received},
             {"acked_bytes", tcp.bytes_acked},
         }},
    });
  }
  endpoint["connections"] = std::move(connections);
  // As in Describe, this is the number of subscribers, which can differ from the length of the
  // array above.
  endpoint["nr_connections"] = subscribers_.size();
  return endpoint;
}

size_t EndpointMonitor::KeyHash::operator()(const Key& key) const {
  return std::hash<std::string>()(key.first) * 31 + key.second;
}

// Builds a passive monitor without timer, ping client or netlink callback: nothing refreshes it on
// its own, and its endpoints get a null ping client, which MonitoredEndpoint::Refresh allows for.
EndpointMonitor::EndpointMonitor()
    : refresh_period_ms_(kDefaultRefreshPeriodMs),
      ping_timeout_ms_(kDefaultPingTimeoutMs),
      endpoints_(DynamicQualifiedCounterMetric::LockStripesFor(GetNumberOfCpus())),
      netlink_(std::make_unique<NetlinkService>(nullptr, nullptr)) {
  EndpointMonitorStatusPage::Get()->AddMonitor(this);
}

EndpointMonitor::EndpointMonitor(std::shared_ptr<AsioService> asio_service)
    : EndpointMonitor(std::move(asio_service), kDefaultRefreshPeriodMs, kDefaultPingTimeoutMs) {}

EndpointMonitor::EndpointMonitor(std::shared_ptr<AsioService> asio_service,
                                 int64_t refresh_period_ms, int64_t ping_timeout_ms)
    : EndpointMonitor(std::move(asio_service), refresh_period_ms, ping_timeout_ms, std::nullopt) {}

EndpointMonitor::EndpointMonitor(std::shared_ptr<AsioService> asio_service,
                                 int64_t refresh_period_ms, int64_t ping_timeout_ms,
                                 std::unique_ptr<NetlinkSocket> netlink_socket,
                                 const std::vector<int32_t>& kernel_version)
    : EndpointMonitor(std::move(asio_service), refresh_period_ms, ping_timeout_ms,
                      NetlinkSource{std::move(netlink_socket), kernel_version}) {}

// The timer's callback uses this object, so the timer is scheduled in the body, by Register, when
// every member exists.
EndpointMonitor::EndpointMonitor(std::shared_ptr<AsioService> asio_service,
                                 int64_t refresh_period_ms, int64_t ping_timeout_ms,
                                 std::optional<NetlinkSource> netlink_source)
    : refresh_period_ms_(refresh_period_ms),
      ping_timeout_ms_(ping_timeout_ms),
      endpoints_(DynamicQualifiedCounterMetric::LockStripesFor(GetNumberOfCpus())),
      refresh_timer_(std::make_shared<RegisteredTimer>(
          "EndpointMonitor::Refresh", [this] { Refresh(); },
          /*non_blocking=*/false)),
      ping_client_(std::make_unique<PingServiceClient>(std::move(asio_service))),
      netlink_(MakeNetlinkService(std::move(netlink_source))) {
  Register();
}

std::unique_ptr<NetlinkService> EndpointMonitor::MakeNetlinkService(
    std::optional<NetlinkSource> source) {
  NetlinkService::Callback callback = [this](const NetlinkService::Key& remote,
                                             const NetlinkTargetData& data) {
    NetlinkCallback(remote, data);
  };
  if (!source.has_value()) return std::make_unique<NetlinkService>(std::move(callback), nullptr);
  return std::make_unique<NetlinkService>(std::move(callback), nullptr, std::move(source->socket),
                                          source->kernel_version);
}

void EndpointMonitor::Register() {
  GetDefaultTimer()->ScheduleWithDefaultJitter(refresh_timer_, refresh_period_ms_);
  EndpointMonitorStatusPage::Get()->AddMonitor(this);
}

// What calls into this object is cut off before what it uses is released: the timer and the status
// page, then the netlink service, whose callback uses `endpoints_`, then the ping client.
// Endpoints hold a raw pointer to that client, so one still shared elsewhere must not be refreshed
// after this.
EndpointMonitor::~EndpointMonitor() {
  if (refresh_timer_ != nullptr) {
    refresh_timer_->Cancel();
  }
  EndpointMonitorStatusPage::Get()->RemoveMonitor(this);
  netlink_.reset();
  ping_client_.reset();
  refresh_timer_.reset();
}

// Subscribes inside the map's update callback, for new and existing endpoints alike. Refresh thus
// cannot see the endpoint without its subscriber and erase it between the lookup and the
// subscription.
std::shared_ptr<MonitoredEndpoint> EndpointMonitor::GetAndSubscribe(
    const std::string& host, uint16_t port, const void* key,
    std::weak_ptr<EndpointSubscriber> subscriber) {
  std::shared_ptr<MonitoredEndpoint> endpoint;
  endpoints_.CreateAndOrUpdateWithShared(
      Key(host, port),
      [&](std::shared_ptr<MonitoredEndpoint>* value, bool /*created*/) {
        (*value)->Subscribe(key, std::move(subscriber));
      },
      &endpoint, ping_client_.get(), host, port);
  return endpoint;
}

// An endpoint the map does not hold counts as not dead.
bool EndpointMonitor::IsDead(const std::string& host, uint16_t port) const {
  std::shared_ptr<MonitoredEndpoint> endpoint;
  return endpoints_.Get(Key(host, port), &endpoint) && !endpoint->IsAlive();
}

void EndpointMonitor::Refresh() {
  if (ping_client_ != nullptr) {
    ping_client_->RemoveExpiredPings(ping_timeout_ms_);
  }
  // Subscribers take their own locks when told; they hear after the map's stripes are released.
  std::vector<MonitoredEndpoint::Notification> notifications;
  endpoints_.IterateAndMaybeErase(
      [&notifications](std::shared_ptr<MonitoredEndpoint>* endpoint, const Key& /*key*/) {
        return (*endpoint)->Refresh(&notifications);
      });
  for (const MonitoredEndpoint::Notification& notification : notifications) {
    notification.Deliver();
  }
  // Drops the references now, so subscribers are not kept alive through the netlink refresh below,
  // which waits.
  notifications.clear();

  // Consumed before the time check, so a request made when the interval has also run out leads to
  // one refresh, not two.
  const bool requested = tcp_refresh_requested_.exchange(false);
  if (requested || GetClock()->GetSteadyCoarseTimeS() >
                       last_netlink_refresh_s_.load() + kNetlinkRefreshIntervalSeconds) {
    RefreshTcpStatistics();
  }
  // Rescheduled last, so the period counts from the end of a round and a slow round is not
  // overlapped by the next. A passive monitor has no timer.
  if (refresh_timer_ != nullptr) {
    refresh_timer_->RescheduleWithDefaultJitter(refresh_period_ms_);
  }
}

// The reset comes first because the callbacks refill the histograms during the wait; they then
// describe the latest round only. The time stamp is taken at the end, so the interval counts from
// the finished refresh.
void EndpointMonitor::RefreshTcpStatistics() {
  tcp_statistics_refreshes_.fetch_add(1);
  ResetTcpHistograms();
  netlink_->RefreshAndWait();
  last_netlink_refresh_s_.store(GetClock()->GetSteadyCoarseTimeS());
}

// Data for remote addresses that no endpoint stands for is dropped, so the metrics cover monitored
// endpoints only.
void EndpointMonitor::NetlinkCallback(const NetlinkService::Key& remote,
                                      const NetlinkTargetData& data) {
  const int64_t now_s = GetClock()->GetSteadyCoarseTimeS();
  const bool known = endpoints_.Find(Key(remote.first, static_cast<uint16_t>(remote.second)),
                                     [&](std::shared_ptr<MonitoredEndpoint>* endpoint) {
                                       (*endpoint)->UpdateTcpStatistics(data, now_s);
                                     });
  if (known) {
    RecordTcpMetrics(remote, data);
  }
}

void EndpointMonitor::GenerateHtml(HtmlRows* rows) {
  endpoints_.Iterate([rows](const std::shared_ptr<MonitoredEndpoint>* endpoint, const Key& key) {
    (*rows)[key.first][key.second].push_back((*endpoint)->GenerateHtml());
  });
}

void EndpointMonitor::GenerateJson(nlohmann::json* object) {
  endpoints_.Iterate([object](const std::shared_ptr<MonitoredEndpoint>* endpoint, const Key& key) {
    // Caught per endpoint, so that one failure leaves the output of the others intact.
    try {
      (*object)[key.first][std::to_string(key.second)] = (*endpoint)->GenerateJson();
    } catch (const std::exception& e) {
      LOG(WARNING) << "Failed to generate json for endpoint " << key.first << ":" << key.second;
    }
  });
}

// Clears the per-round histograms; the sets of conspicuous targets and the high-RTT counter, which
// RecordTcpMetrics also feeds, are not touched here.
void EndpointMonitor::ResetTcpHistograms() {
  rpcClientConnectionRtts.Reset();
  rpcClientConnectionRto.Reset();
  rpcClientConnectionDeliveryRate.Reset();
  rpcClientConnectionRetransmitTimeouts.Reset();
  rpcClientConnectionTotalRetransmits.Reset();
}

void EndpointMonitor::RecordTcpMetrics(const NetlinkService::Key& remote,
                                       const NetlinkTargetData& data) {
  const std::string target = remote.first + ":" + std::to_string(remote.second);
  rpcClientConnectionRtts.Add(static_cast<int64_t>(data.rtt_us) * 1000, 1);
  rpcClientConnectionRto.Add(static_cast<int64_t>(data.rto_us) * 1000, 1);
  // Capped before the cast, as a rate above the int64 maximum would turn negative.
  rpcClientConnectionDeliveryRate.Add(static_cast<int64_t>(std::min<uint64_t>(
                                          data.delivery_rate, std::numeric_limits<int64_t>::max())),
                                      1);
  rpcClientConnectionRetransmitTimeouts.Add(data.retransmits, 1);
  if (data.retransmits >= MonitoredEndpoint::kManyRetransmits) {
    rpcClientTargetsWithRetransmitTimeouts.Insert(target);
  }
  if (data.rtt_us >= MonitoredEndpoint::kHighRttUs) {
    rpcClientTargetsWithHighRtt.Insert(target);
    rpcClientTargetsWithHighRttCount.Increment();
  }
  rpcClientConnectionTotalRetransmits.Add(data.total_retrans, 1);
}

}  // namespace norvane::rpc
