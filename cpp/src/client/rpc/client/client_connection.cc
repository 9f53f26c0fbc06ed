#include "client/rpc/client/client_connection.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "client/base/clock.h"
#include "client/buffer/buffer_pool.h"
#include "client/rpc/client/client.h"
#include "client/rpc/wire/client_request.h"
#include "client/rpc/wire/client_request_data.h"
#include "client/rpc/client/client_metrics.h"
#include "client/rpc/transport/transport_metrics.h"
#include "client/rpc/wire/rpc_client_metrics.h"
#include "client/rpc/wire/record_marker.h"
#include "client/rpc/wire/response_header_arena.h"
#include "client/net/tls/ssl_helper.h"
#include "client/net/tls/ssl_socket_channel.h"
#include "client/net/socket/tcp_socket_channel.h"
#include "client/rpc/transport/transport_asio_implementation.h"
#include "pbrpc/RPC.pb.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/log/logging.h"
#include "client/buffer/memory_bandwidth_monitor.h"

namespace norvane::rpc {
namespace {

constexpr int64_t kInitialBackoffNs = 1000000000;
// More than this without any byte received while requests are in flight resets.
constexpr int64_t kKeepAliveLimitNs = 15000000000;

int64_t CoarseNowNs() {
  return GetClock()->SteadyCoarseNowNs();
}

std::string Join(const std::vector<uint32_t>& ids) {
  std::string text;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(ids[i]);
  }
  return text;
}

bool IsEndOfStream(const std::error_code& error) {
  return error == asio::error::eof;
}

bool IsAborted(const std::error_code& error) {
  return error == asio::error::operation_aborted;
}

// Drops the first `bytes` bytes of `buffers`; all of them leaves no buffer. REQUIRES: `buffers`
// hold at least `bytes` bytes.
template <typename Buffer>
void ConsumeFront(size_t bytes, std::vector<Buffer>* buffers) {
  size_t skipped = 0;
  while (skipped < buffers->size() && bytes >= (*buffers)[skipped].size()) {
    bytes -= (*buffers)[skipped].size();
    ++skipped;
  }
  buffers->erase(buffers->begin(), buffers->begin() + static_cast<std::ptrdiff_t>(skipped));
  if (!buffers->empty()) (*buffers)[0] += bytes;
}

}  // namespace

struct ClientConnection::AsioState {
  explicit AsioState(asio::io_context& io_context)
      : resolver(io_context), connect_timer(io_context) {}

  asio::ip::tcp::resolver resolver;
  asio::steady_timer connect_timer;
  // The address being connected to or connected to.
  std::optional<asio::ip::tcp::endpoint> resolved_endpoint;
};

struct ClientConnection::Resolution {
  asio::ip::tcp::resolver::results_type results;
  asio::ip::tcp::resolver::results_type::const_iterator position;
};

ClientConnection::ClientConnection(const TargetDescriptor& target,
                                   std::shared_ptr<asio::io_context> io_context,
                                   int64_t connect_timeout_ns, int64_t max_backoff_ns,
                                   const SSLOptions& ssl_options,
                                   std::shared_ptr<EndpointMonitor> endpoint_monitor,
                                   Client* client)
    : io_context_(std::move(io_context)),
      client_(client),
      target_(target.target()),
      server_(target.server()),
      port_text_(std::to_string(target.port())),
      connect_timeout_ns_(connect_timeout_ns),
      max_backoff_ns_(max_backoff_ns),
      ssl_options_(ssl_options),
      traffic_encryption_(target.encrypted()),
      endpoint_monitor_(std::move(endpoint_monitor)),
      asio_(std::make_unique<AsioState>(*io_context_)),
      reconnect_backoff_ns_(kInitialBackoffNs),
      last_activity_time_ns_(CoarseNowNs()),
      last_receive_time_ns_(last_activity_time_ns_),
      local_address_(ValueOrError<std::string>::Value("")),
      local_port_(ValueOrError<uint16_t>::Value(0)),
      remote_address_(ValueOrError<std::string>::Value("")),
      remote_port_(ValueOrError<uint16_t>::Value(0)),
      file_handle_(ValueOrError<std::string>::Value("")) {
  rpcClientConnectionState.IncrementBy(IDLE, 1);
  CreateChannel();
  rpcNoConnections.IncrementBy(1);
}

ClientConnection::~ClientConnection() {
  CHECK(requests_to_send_.empty()) << requests_to_send_.size();
  CHECK(calls_.on_socket_count() == 0) << calls_.on_socket_count();
  CHECK(requests_being_written_.empty()) << BeingWrittenText();
  ReleaseReadBuffers();
  if (channel_ != nullptr) {
    channel_->close();
  }
  rpcNoConnections.DecrementBy(1);
  rpcClientConnectionState.IncrementBy(state_.load(), -1);
}

void ClientConnection::SetState(State state) {
  const State old_state = state_.exchange(state);
  if (old_state != state) {
    rpcClientConnectionState.IncrementBy(old_state, -1);
    rpcClientConnectionState.IncrementBy(state, 1);
  }
}

bool ClientConnection::CreateChannel() {
  if (channel_ != nullptr) {
    asio_->connect_timer.cancel();
    channel_->close();
    channel_.reset();
  }
  marker_filled_ = 0;
  armed_wait_.reset();
  reading_body_ = false;
  frame_pending_ = false;
  bool created = true;
  if (ssl_options_.enabled()) {
    try {
      channel_ = std::make_shared<SSLSocketChannel>(*io_context_, ssl_options_, traffic_encryption_,
                                                    server_);
    } catch (const std::exception& e) {
      LOG(ERROR) << "Could not set up a TLS channel to " << RemoteAddressText() << ": " << e.what();
      created = false;
    }
  } else {
    CHECK(!traffic_encryption_) << "Target requires encryption, but TLS setup";
    channel_ = std::make_shared<TCPSocketChannel>(*io_context_);
  }
  WriterMutexLock lock(&text_mutex_);
  SetEndpointTextsUnmutexed("Not connected");
  return created;
}

void ClientConnection::SetEndpointTextsUnmutexed(const std::string& error) {
  local_address_ = ValueOrError<std::string>::Error(error);
  local_port_ = ValueOrError<uint16_t>::Error(error);
  remote_address_ = ValueOrError<std::string>::Error(error);
  remote_port_ = ValueOrError<uint16_t>::Error(error);
  file_handle_ = ValueOrError<std::string>::Error(error);
}

bool ClientConnection::CompletionPreCheck(const std::error_code& error, const ChannelPtr& channel) {
  // A completion of a channel that a reset or close replaced belongs to an earlier connection.
  if (channel != channel_) {
    return false;
  }
  if (IsEndOfStream(error)) {
    SetState(FAILED);
    return false;
  }
  if (IsAborted(error)) {
    return false;
  }
  const State state = state_.load();
  return state != CLOSED && state != FAILED;
}

// Connecting.

void ClientConnection::Connect() {
  utilization_.BeginBusy();
  rpcClientConnectionAttempts.Increment();
  SetState(CONNECTING);
  connect_start_time_ns_ = CoarseNowNs();
  if (channel_ == nullptr && !CreateChannel()) {
    utilization_.EndBusy();
    ResetConnectionUnmutexed(pbrpc::AUTH_FAILED,
                             "Could not set up TLS for host '" + RemoteAddressText() + "'");
    return;
  }
  std::shared_ptr<ClientConnection> self = shared_from_this();
  const ChannelPtr channel = channel_;
  const int64_t start_ns = connect_start_time_ns_;
  asio_->resolver.async_resolve(
      server_, port_text_, asio::ip::tcp::resolver::flags(),
      [self, channel, start_ns](const std::error_code& error,
                                asio::ip::tcp::resolver::results_type results) {
        MutexLock lock(&self->mutex_);
        auto resolution = std::make_shared<Resolution>();
        resolution->results = std::move(results);
        resolution->position = resolution->results.begin();
        self->PostResolve(error, channel, resolution, start_ns);
      });
}

void ClientConnection::PostResolve(const std::error_code& error, const ChannelPtr& channel,
                                   const std::shared_ptr<Resolution>& resolution,
                                   int64_t start_ns) {
  UtilizationMonitor::ScopedBusy busy;
  busy.Adopt(&utilization_);
  rpcClientDnsResolveLatency.Add(CoarseNowNs() - start_ns, 1);
  if (!CompletionPreCheck(error, channel)) {
    return;
  }
  if (error) {
    ResetAfterConnectError(error);
    if (monitored_endpoint_ != nullptr) {
      monitored_endpoint_->MarkDead();
    }
    return;
  }
  if (resolution->results.empty()) {
    ResetConnectionUnmutexed(pbrpc::NETWORK_ERROR,
                             "Cannot resolve hostname: '" + RemoteAddressText() + "'");
    return;
  }
  busy.Release();
  ConnectToCurrentAddress(resolution);
}

void ClientConnection::ConnectToCurrentAddress(const std::shared_ptr<Resolution>& resolution) {
  // The caller handed its busy span over; the connect completion takes it.
  const asio::ip::tcp::endpoint endpoint = resolution->position->endpoint();
  asio_->resolved_endpoint = endpoint;
  const std::string address = endpoint.address().to_string();
  monitored_endpoint_ =
      endpoint_monitor_->GetAndSubscribe(address, endpoint.port(), this, weak_from_this());
  if (!monitored_endpoint_->IsAlive()) {
    FailAllRequestsUnmutexed(pbrpc::NETWORK_ERROR,
                             "Endpoint " + address + ":" + std::to_string(endpoint.port()) +
                                 " is probably dead, aborting to avoid connect timeout");
  }

  std::shared_ptr<ClientConnection> self = shared_from_this();
  const ChannelPtr channel = channel_;
  const auto now = std::chrono::steady_clock::now();
  const int64_t headroom_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::time_point::max() - now)
                                  .count();
  asio_->connect_timer.expires_at(
      now + std::chrono::nanoseconds(std::min(connect_timeout_ns_, headroom_ns)));
  asio_->connect_timer.async_wait([self, channel](const std::error_code& error) {
    MutexLock lock(&self->mutex_);
    self->PostConnectTimeout(error, channel);
  });

  const int64_t start_ns = CoarseNowNs();
  channel_->async_connect(endpoint,
                          [self, channel, resolution, start_ns](const std::error_code& error) {
                            MutexLock lock(&self->mutex_);
                            self->PostConnect(error, channel, resolution, start_ns);
                          });
}

void ClientConnection::PostConnect(const std::error_code& error, const ChannelPtr& channel,
                                   const std::shared_ptr<Resolution>& resolution,
                                   int64_t start_ns) {
  UtilizationMonitor::ScopedBusy busy;
  busy.Adopt(&utilization_);
  rpcClientTcpConnectLatency.Add(CoarseNowNs() - start_ns, 1);
  if (channel != channel_) {
    // The timer belongs to the current channel's attempt.
    return;
  }
  asio_->connect_timer.cancel();
  if (!CompletionPreCheck(error, channel)) {
    return;
  }
  if (error) {
    asio_->resolved_endpoint.reset();
    ++resolution->position;
    if (resolution->position != resolution->results.end()) {
      if (!CreateChannel()) {
        ResetConnectionUnmutexed(pbrpc::AUTH_FAILED,
                                 "Could not set up TLS for host '" + RemoteAddressText() + "'");
        return;
      }
      busy.Release();
      ConnectToCurrentAddress(resolution);
      return;
    }
    ResetAfterConnectError(error);
    return;
  }

  rpcClientConnectionEstablished.Increment();
  last_receive_time_ns_.store(CoarseNowNs());
  ValueOrError<uint16_t> local_port = channel_->local_port();
  {
    WriterMutexLock lock(&text_mutex_);
    local_port_ = local_port;
    local_address_ = channel_->local_address();
    remote_port_ = channel_->remote_port();
    remote_address_ = channel_->remote_address();
    file_handle_ = channel_->native_handle_text();
  }
  if (local_port.has_value()) {
    ValueOrError<ChannelSecurityInformation> security = channel_->security_information();
    monitored_endpoint_->AddConnection(
        this, local_port.value(), target_,
        security.has_value() ? security.value() : ChannelSecurityInformation());
  }
  const ValueOrError<void> announced = SendEmptyRpc();
  if (!announced.has_value()) {
    ResetConnectionUnmutexed(pbrpc::NETWORK_ERROR,
                             "Failed to enable connection monitoring to host '" +
                                 RemoteAddressText() + "': " + announced.error());
    return;
  }
  reconnect_backoff_ns_ = kInitialBackoffNs;
  next_connect_time_ns_ = 0;
  if (requests_being_written_.empty()) {
    SetState(IDLE);
    CHECK(requests_being_written_.empty());
    if (!requests_to_send_.empty()) {
      SendRequest();
    }
  } else {
    SetState(ACTIVE);
  }
  ReadRecordMarker();
}

void ClientConnection::PostConnectTimeout(const std::error_code& error, const ChannelPtr& channel) {
  // A timer that expired while the connect completed runs without error: only a connect still
  // in progress on the same channel has timed out.
  if (!CompletionPreCheck(error, channel) || state_.load() != CONNECTING) {
    return;
  }
  rpcClientTimedOutConnecting.Increment();
  ResetConnectionUnmutexed(pbrpc::NETWORK_ERROR,
                           "connecting to '" + RemoteAddressText() + "' timed out");
  if (monitored_endpoint_ != nullptr) {
    monitored_endpoint_->MarkDead();
  }
}

void ClientConnection::ResetAfterConnectError(const std::error_code& error) {
  if (IsTlsError(error)) {
    ResetConnectionUnmutexed(pbrpc::AUTH_FAILED, "Could not connect to host '" +
                                                     RemoteAddressText() +
                                                     "' due to an SSL error: " + error.message() +
                                                     " " + LastSslErrorToString());
  } else {
    ResetConnectionUnmutexed(
        pbrpc::NETWORK_ERROR,
        "Could not connect to host '" + RemoteAddressText() + "': " + error.message());
  }
}

ValueOrError<void> ClientConnection::SendEmptyRpc() {
  if (channel_ == nullptr) {
    return ValueOrError<void>::Error("No socket");
  }
  std::array<uint8_t, RecordMarker::get_size()> marker{};
  RecordMarker(0, 0, 0).Serialize(marker.data());
  std::error_code error;
  channel_->write({asio::const_buffer(marker.data(), marker.size())}, error);
  if (error) {
    return ValueOrError<void>::Error(error.message());
  }
  return ValueOrError<void>::Value();
}

// Resets and failures.

void ClientConnection::ResetConnectionUnmutexed(pbrpc::ErrorType type, const std::string& text) {
  if (calls_.on_socket_count() != 0 || !requests_to_send_.empty() ||
      !requests_being_written_.empty()) {
    LOG(INFO) << "Resetting connection with " << calls_.on_socket_count() << " in-flight, "
              << requests_to_send_.size() << " pending, calls " << BeingWrittenText()
              << " on socket. Connection: " << DebugString() << ": " << pbrpc::ErrorType_Name(type)
              << " " << text;
  }
  CreateChannel();
  asio_->resolved_endpoint.reset();
  SetState(WAIT_FOR_RECONNECT);
  FailAllRequestsUnmutexed(type, text);

  // The back-off counts from the start of the last connect attempt.
  const int64_t now = CoarseNowNs();
  if (connect_start_time_ns_ == 0) {
    next_connect_time_ns_ = now + reconnect_backoff_ns_;
  } else {
    const int64_t elapsed = now - connect_start_time_ns_;
    if (elapsed >= 0 && elapsed <= reconnect_backoff_ns_) {
      next_connect_time_ns_ = connect_start_time_ns_ + reconnect_backoff_ns_;
    } else {
      next_connect_time_ns_ = now;
    }
  }
  rpcClientConnectionRetryBackoff.Increment();
  reconnect_backoff_ns_ =
      reconnect_backoff_ns_ > max_backoff_ns_ / 2 ? max_backoff_ns_ : 2 * reconnect_backoff_ns_;
}

void ClientConnection::ResetForBrokenFrameUnmutexed(pbrpc::ErrorType type,
                                                    const std::string& text) {
  broken_frames_.fetch_add(1);
  failing_on_broken_frame_ = true;
  ResetConnectionUnmutexed(type, text);
  failing_on_broken_frame_ = false;
}

void ClientConnection::CloseUnmutexed(pbrpc::ErrorType type, const std::string& text) {
  if (text.find("inactive for too long") == std::string::npos) {
    LOG(INFO) << "Closing connection " << DebugString() << pbrpc::ErrorType_Name(type) << " "
              << text;
  }
  asio_->resolver.cancel();
  asio_->connect_timer.cancel();
  if (monitored_endpoint_ != nullptr) {
    monitored_endpoint_->Unsubscribe(this);
  }
  if (channel_ != nullptr) {
    channel_->close();
    channel_.reset();
  }
  marker_filled_ = 0;
  armed_wait_.reset();
  reading_body_ = false;
  frame_pending_ = false;
  {
    WriterMutexLock lock(&text_mutex_);
    SetEndpointTextsUnmutexed("closed");
  }
  SetState(CLOSED);
  FailAllRequestsUnmutexed(type, text);
}

void ClientConnection::FailRequestUnmutexed(uint32_t call_id, pbrpc::ErrorType type,
                                            const std::string& text) {
  ClientRequest* const request = calls_.TakeRequest(call_id);
  if (request == nullptr) {
    LOG(INFO) << "Could not fail request " << call_id;
    return;
  }
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(type);
  error.set_posix_errno(pbrpc::POSIX_ERROR_NONE);
  error.set_error_message(text);
  if (request->interim_response_received()) {
    rpcClientStreamingRpcsInFlight.DecrementBy(1);
  }
  if (failing_on_broken_frame_) request->SetFailedOnBrokenFrame();
  request->callback()->RequestFailed(error, false);
}

void ClientConnection::FailAllRequestsUnmutexed(pbrpc::ErrorType type, const std::string& text) {
  while (!requests_to_send_.empty()) {
    const uint32_t call_id = requests_to_send_.front();
    requests_to_send_.pop_front();
    rpcClientRpcsReadyForSend.DecrementBy(1);
    FailRequestUnmutexed(call_id, type, text);
  }
  for (const uint32_t call_id : calls_.OnSocketCallIds()) {
    if (std::find(requests_being_written_.begin(), requests_being_written_.end(), call_id) !=
        requests_being_written_.end()) {
      // The write's completion fails it.
      continue;
    }
    calls_.ClearOnSocket(call_id);
    rpcClientRpcsInFlight.DecrementBy(1);
    FailRequestUnmutexed(call_id, type, text);
    if (monitored_endpoint_ != nullptr) {
      monitored_endpoint_->RequestDropped();
    }
  }
}

// The entries of the socket client's worker: each takes the connection's lock.

void ClientConnection::EnqueueRequest(ClientRequest* request) {
  MutexLock lock(&mutex_);
  EnqueueRequestUnmutexed(request);
}

void ClientConnection::ResetConnection(pbrpc::ErrorType type, const std::string& text) {
  MutexLock lock(&mutex_);
  ResetConnectionUnmutexed(type, text);
}

void ClientConnection::ResetForBrokenFrame(pbrpc::ErrorType type, const std::string& text) {
  MutexLock lock(&mutex_);
  ResetForBrokenFrameUnmutexed(type, text);
}

void ClientConnection::Close(pbrpc::ErrorType type, const std::string& text) {
  MutexLock lock(&mutex_);
  CloseUnmutexed(type, text);
}

void ClientConnection::FailRequest(uint32_t call_id, pbrpc::ErrorType type,
                                   const std::string& text) {
  MutexLock lock(&mutex_);
  FailRequestUnmutexed(call_id, type, text);
}

void ClientConnection::FailAllRequests(pbrpc::ErrorType type, const std::string& text) {
  MutexLock lock(&mutex_);
  FailAllRequestsUnmutexed(type, text);
}

void ClientConnection::FailUnknownResponses(const std::vector<uint32_t>& call_ids) {
  MutexLock lock(&mutex_);
  FailUnknownResponsesUnmutexed(call_ids);
}

bool ClientConnection::CanBeGarbageCollected(int64_t cutoff_ns) {
  MutexLock lock(&mutex_);
  return CanBeGarbageCollectedUnmutexed(cutoff_ns);
}

void ClientConnection::CheckKeepAlive() {
  MutexLock lock(&mutex_);
  CheckKeepAliveUnmutexed();
}

void ClientConnection::CheckRequestTimeouts() {
  MutexLock lock(&mutex_);
  CheckRequestTimeoutsUnmutexed();
}

// Sending.

bool ClientConnection::TrySendOnCallerThread(ClientRequest* request,
                                             const std::function<bool()>& nothing_ahead) {
  // A worker that holds the lock is busy with the connection: the request goes its way instead
  // of waiting here.
  if (!mutex_.try_lock()) return false;
  AdoptedMutexLock lock(&mutex_);
  // Only a standing plain TCP connection whose write path is empty sends here: anything queued
  // or being written would be overtaken, a connect or reset needs the worker, and a TLS stream
  // is driven by the worker's reads as well.
  if (state_.load() != IDLE || !asio_->resolved_endpoint.has_value() || ssl_options_.enabled() ||
      channel_ == nullptr || cancel_hook_ == nullptr || !requests_to_send_.empty() ||
      !requests_being_written_.empty() || !nothing_ahead()) {
    return false;
  }
  request->TraceEvent("rpc::ClientConnection::TrySendOnCallerThread");
  // Its waiter may read the answer itself (ReceiveOnCallerThread).
  if (channel_->supports_readiness_wait()) request->SetCallerReceiver(weak_from_this());
  request->RequestSent();
  // IDLE with an endpoint: straight to SendRequest, which runs no callback of a request. What
  // the socket does not take at once goes out asynchronously, completed on the worker.
  EnqueueRequestUnmutexed(request);
  return true;
}

void ClientConnection::EnqueueRequestUnmutexed(ClientRequest* request) {
  // A cancelled request fails at once, not at the next periodic check (seconds later): whoever
  // cancels a long call (a subscription going away with its export) waits for its end.
  if (cancel_hook_ == nullptr) {
    // Made once and shared by every request of the connection.
    cancel_hook_ = std::make_shared<const std::function<void()>>(
        [weak = weak_from_this(), io_context = io_context_] {
          asio::post(*io_context, [weak] {
            if (std::shared_ptr<ClientConnection> self = weak.lock()) self->CheckRequestTimeouts();
          });
        });
  }
  request->SetCancelHook(cancel_hook_);
  const uint32_t call_id = request->call_id();
  requests_to_send_.push_back(call_id);
  calls_.SetRequest(call_id, request);
  rpcClientRpcsReadyForSend.IncrementBy(1);
  ProcessRequests();
}

void ClientConnection::ProcessRequests() {
  // Only a failure needs the text: built then, not on every request.
  const auto address = [this] { return "Connection to '" + RemoteAddressText(); };
  switch (state_.load()) {
    case CONNECTING:
      if (monitored_endpoint_ != nullptr && !monitored_endpoint_->IsAlive()) {
        FailAllRequestsUnmutexed(
            pbrpc::NETWORK_ERROR,
            "Endpoint " + DebugString() +
                " is currently trying to connect but is probably dead, aborting "
                "requests to avoid connect timeout");
      }
      break;
    case IDLE:
      if (asio_->resolved_endpoint.has_value()) {
        SendRequest();
      } else {
        Connect();
      }
      break;
    case ACTIVE:
      // The write's completion sends what was queued meanwhile.
      break;
    case CLOSED:
      FailAllRequestsUnmutexed(pbrpc::NETWORK_ERROR, address() + "' closed");
      break;
    case FAILED:
      FailAllRequestsUnmutexed(pbrpc::NETWORK_ERROR, address() + "' failed");
      break;
    case WAIT_FOR_RECONNECT:
      if (CoarseNowNs() >= next_connect_time_ns_) {
        next_connect_time_ns_ = 0;
        Connect();
      } else {
        FailAllRequestsUnmutexed(pbrpc::NETWORK_ERROR,
                                 address() + "' failed. Waiting for reconnect");
      }
      break;
  }
}

void ClientConnection::SendRequest() {
  UtilizationMonitor::ScopedBusy busy(&utilization_);
  CHECK(requests_to_send_.empty() || requests_being_written_.empty())
      << " " << RemoteAddressText() << " with " << calls_.on_socket_count() << " in-flight, "
      << requests_to_send_.size() << " pending, calls " << BeingWrittenText()
      << " on socket in state " << state_.load();
  if (requests_to_send_.empty()) {
    SetState(IDLE);
    return;
  }
  // The channel copies the list into its operation: the connection's own list serves every
  // write.
  std::vector<asio::const_buffer>& buffers = write_list_;
  buffers.clear();
  buffers.reserve(2 * requests_to_send_.size());
  // The write keeps its own references to the bytes it sends: the peer may answer a request of
  // this batch (and its owner release the request) before the whole batch is written.
  // The views of the previous write, emptied, keep their capacity for this one.
  std::vector<BufferView> views = std::move(spare_write_views_);
  views.clear();
  views.reserve(2 * requests_to_send_.size());
  uint64_t bytes = 0;
  int64_t count = 0;
  while (!requests_to_send_.empty()) {
    const uint32_t call_id = requests_to_send_.front();
    requests_to_send_.pop_front();
    ClientRequest* const request = calls_.FindRequest(call_id);
    if (request == nullptr) {
      // Failed or cancelled while queued.
      continue;
    }
    request->TraceEvent("rpc::ClientConnection::SendRequest");
    for (const BufferView& view : request->GetBuffers()) {
      buffers.emplace_back(view.data(), static_cast<size_t>(view.size()));
      bytes += static_cast<uint64_t>(view.size());
      views.push_back(view);
    }
    requests_being_written_.push_back(call_id);
    if (calls_.on_socket_count() == 0) {
      // The keep-alive window starts when the first call goes on the socket.
      last_receive_time_ns_.store(CoarseNowNs());
    }
    calls_.SetOnSocket(call_id);
    if (monitored_endpoint_ != nullptr) {
      monitored_endpoint_->RequestsSent(1);
    }
    ++count;
  }
  if (buffers.empty()) {
    SetState(IDLE);
    return;
  }
  SetState(ACTIVE);
  rpcClientRpcSent.IncrementBy(count);
  busy.Release();
  // A batch that the socket takes at once is complete here, without an asynchronous write and
  // the trip of its completion through the I/O context; the rest of one it takes in part goes
  // out asynchronously.
  std::error_code try_error;
  const size_t written = channel_->try_write(buffers, try_error);
  if (!try_error && written == bytes) {
    views.clear();
    spare_write_views_ = std::move(views);
    const ChannelPtr channel = channel_;
    PostWrite(std::error_code(), channel, count, bytes);
    return;
  }
  if (!try_error && written > 0) ConsumeFront(written, &buffers);
  std::shared_ptr<ClientConnection> self = shared_from_this();
  const ChannelPtr channel = channel_;
  channel_->async_write(buffers, [self, channel, count, bytes, views = std::move(views)](
                                     const std::error_code& error, size_t /*written*/) mutable {
    // On the worker thread, like every completion of the connection.
    MutexLock lock(&self->mutex_);
    views.clear();
    self->spare_write_views_ = std::move(views);
    self->PostWrite(error, channel, count, bytes);
  });
}

void ClientConnection::PostWrite(const std::error_code& error, const ChannelPtr& channel,
                                 int64_t count, uint64_t bytes) {
  UtilizationMonitor::ScopedBusy busy;
  busy.Adopt(&utilization_);
  CHECK(!requests_being_written_.empty()) << error.message();
  rpcClientBytesTx.IncrementBy(static_cast<int64_t>(bytes));
  rpcClientRpcsReadyForSend.DecrementBy(count);
  rpcClientRpcsInFlight.IncrementBy(count);

  const bool current_channel = channel == channel_;
  if (current_channel && IsEndOfStream(error)) {
    LOG(INFO) << "Connection lost while sending request " << BeingWrittenText();
    rpcClientDroppedConnections.Increment();
    SetState(FAILED);
    // The calls stay in flight and fail when the connection is closed.
    requests_being_written_.clear();
    return;
  }
  const State state = state_.load();
  if (current_channel && !IsAborted(error) && (state == IDLE || state == ACTIVE)) {
    requests_being_written_.clear();
    if (error) {
      ResetConnectionUnmutexed(
          pbrpc::NETWORK_ERROR,
          "Could not send request to '" + RemoteAddressText() + "': " + error.message());
      return;
    }
    last_activity_time_ns_ = CoarseNowNs();
    SendRequest();
    return;
  }
  // The channel was reset or closed while the write ran.
  LOG(INFO) << "Connection " << DebugString() << " failed while sending requests "
            << BeingWrittenText();
  rpcClientDroppedConnections.Increment();
  const std::vector<uint32_t> written = std::move(requests_being_written_);
  requests_being_written_.clear();
  for (const uint32_t call_id : written) {
    if (calls_.ClearOnSocket(call_id)) {
      rpcClientRpcsInFlight.DecrementBy(1);
    }
    FailRequestUnmutexed(call_id, pbrpc::NETWORK_ERROR, "Failed during send");
  }
}

// Receiving.

void ClientConnection::ReadRecordMarker() {
  if (!asio_->resolved_endpoint.has_value()) {
    // The connection was reset.
    return;
  }
  if (channel_ != nullptr && channel_->supports_readiness_wait()) {
    // A read loop running now reads the next marker itself.
    if (!receiving_) ReceiveFrames(nullptr);
    return;
  }
  MemoryBandwidthMonitor::AddBytesWritten(marker_buffer_.size());
  std::shared_ptr<ClientConnection> self = shared_from_this();
  const ChannelPtr channel = channel_;
  channel_->async_read(asio::mutable_buffer(marker_buffer_.data(), marker_buffer_.size()),
                       [self, channel](const std::error_code& error, size_t /*read*/) {
                         MutexLock lock(&self->mutex_);
                         if (!error && channel == self->channel_) self->NoteBytesReceived();
                         self->PostReadRecordMarker(error, channel);
                       });
}

void ClientConnection::PostReadRecordMarker(const std::error_code& error,
                                            const ChannelPtr& channel) {
  UtilizationMonitor::ScopedBusy busy(&utilization_);
  if (!CompletionPreCheck(error, channel)) {
    return;
  }
  // Only a failure needs the text: built then, not on every frame.
  const auto read_error_prefix = [this] {
    return "could not read record marker in response from '" + RemoteAddressText() + "': ";
  };
  if (error) {
    ResetConnectionUnmutexed(pbrpc::NETWORK_ERROR, read_error_prefix() + error.message());
    return;
  }
  const RecordMarker marker(marker_buffer_.data());
  if (marker.version() != RecordMarker::kRpcVersionLegacy) {
    std::string text = "Invalid record marker received, closing connection to server.";
    std::string reason = marker.UnsupportedVersionText();
    if (std::equal(marker_buffer_.begin(), marker_buffer_.begin() + 4, "HTTP")) {
      text += " HTTP protocol detected: probably talking to wrong port.";
      reason += ", HTTP protocol detected";
    }
    LOG(ERROR) << text;
    rpcClientDroppedConnections.Increment();
    ResetForBrokenFrameUnmutexed(pbrpc::NETWORK_ERROR, read_error_prefix() + reason);
    return;
  }

  const uint64_t total =
      static_cast<uint64_t>(marker.header_len()) + marker.message_len() + marker.data_len();
  if (total == 0) {
    // A keep-alive (its bytes were noted as they came).
    if (monitored_endpoint_ != nullptr) {
      monitored_endpoint_->ResponseReceived(true);
    }
    rpcClientKeepAliveReceived.Increment();
    ReadRecordMarker();
    return;
  }
  // The lengths come from the peer: nothing is allocated for a frame beyond the limit.
  const uint64_t max_frame_size = transportAsioMaxFrameSize.Get();
  if (total > max_frame_size) {
    const std::string text = "frame of " + std::to_string(total) + " bytes " + marker.ToString() +
                             " exceeds the maximum frame size of " +
                             std::to_string(max_frame_size) + " bytes";
    LOG(ERROR) << "Invalid record marker received from '" << RemoteAddressText() << "': " << text;
    ResetForBrokenFrameUnmutexed(pbrpc::NETWORK_ERROR, "could not read response from '" +
                                                           RemoteAddressText() + "': " + text);
    return;
  }

  frame_pending_ = true;
  BufferPool* pool = GetBufferPool();
  // The channel copies the list into its operation: the connection's own list serves every read.
  std::vector<asio::mutable_buffer>& read_list = read_list_;
  read_list.clear();
  header_view_.Reset();
  message_view_.Reset();
  data_view_.Reset();
  // Header and message share one buffer; the data gets its own, where the caller keeps it.
  const int64_t segments_size = int64_t{marker.header_len()} + marker.message_len();
  if (segments_size > 0) {
    const BufferView segments = BufferView::Allocate(pool, segments_size);
    if (marker.header_len() > 0) {
      header_view_ = segments.CreateView(Range(0, marker.header_len()));
    }
    if (marker.message_len() > 0) {
      message_view_ = segments.CreateView(Range(marker.header_len(), marker.message_len()));
    }
    read_list.emplace_back(segments.data(), static_cast<size_t>(segments_size));
  }
  if (marker.data_len() > 0) {
    data_view_ = BufferView::Allocate(pool, marker.data_len());
    read_list.emplace_back(data_view_.data(), static_cast<size_t>(data_view_.size()));
  }
  rpcClientBytesRx.IncrementBy(static_cast<int64_t>(total));
  MemoryBandwidthMonitor::AddBytesWritten(total);

  busy.Release();
  if (channel_->supports_readiness_wait()) {
    // The read loop takes the rest as it arrives, with the readiness wait between.
    reading_body_ = true;
    return;
  }
  // A TLS stream, which only reads asynchronously: each piece of the frame that arrives is noted
  // as it comes, without the lock.
  std::shared_ptr<ClientConnection> self = shared_from_this();
  channel_->async_read(
      read_list, [self] { self->NoteBytesReceived(); },
      [self, channel](const std::error_code& read_error, size_t /*read*/) {
        MutexLock lock(&self->mutex_);
        if (!read_error && channel == self->channel_) self->NoteBytesReceived();
        self->PostReadMessage(read_error, channel);
      });
}

void ClientConnection::ReceiveFrames(const uint32_t* caller_call) {
  const ChannelPtr channel = channel_;
  receiving_ = true;
  while (channel != nullptr && channel_ == channel) {
    const State state = state_.load();
    if (state == CLOSED || state == FAILED || !asio_->resolved_endpoint.has_value()) break;
    if (caller_call != nullptr ? !calls_.IsOnSocket(*caller_call) : caller_reading_ == channel) {
      // Answered; or a caller's thread reads, and hands the socket back when it is done.
      break;
    }
    std::error_code error;
    // Nothing but the readiness wait is ever pending on the socket: an asynchronous read queued
    // behind it would not try the bytes already there, and wait for more that may never come.
    const size_t read =
        reading_body_
            ? channel->try_read(read_list_, error)
            : channel->try_read({asio::mutable_buffer(marker_buffer_.data() + marker_filled_,
                                                      marker_buffer_.size() - marker_filled_)},
                                error);
    if (error == asio::error::would_block) {
      if (caller_call != nullptr || armed_wait_ != nullptr) break;
      // Bytes that came before the wait was placed do not complete it: read once more.
      ArmReadinessWait(channel);
      continue;
    }
    if (error) {
      // The worker reports it (the caller's hand-back passes it on).
      if (caller_call == nullptr) {
        if (reading_body_) {
          reading_body_ = false;
          PostReadMessage(error, channel);
        } else {
          PostReadRecordMarker(error, channel);
        }
      }
      break;
    }
    if (read > 0) NoteBytesReceived();
    if (reading_body_) {
      ConsumeFront(read, &read_list_);
      if (!read_list_.empty()) continue;
      reading_body_ = false;
      PostReadMessage(std::error_code(), channel);
      continue;
    }
    marker_filled_ += read;
    if (marker_filled_ < marker_buffer_.size()) continue;
    marker_filled_ = 0;
    MemoryBandwidthMonitor::AddBytesWritten(marker_buffer_.size());
    PostReadRecordMarker(std::error_code(), channel);
  }
  receiving_ = false;
}

void ClientConnection::ArmReadinessWait(const ChannelPtr& channel) {
  auto wait = std::make_shared<ReadinessWait>();
  armed_wait_ = wait;
  std::shared_ptr<ClientConnection> self = shared_from_this();
  channel->async_wait_readable([self, channel, wait](const std::error_code& error) {
    if (!error) {
      // A caller's thread that reads the socket finds the wait fired when it hands the socket
      // back and places another: the worker does not queue for the lock it holds meanwhile.
      wait->fired.store(true);
      if (self->caller_reads_.load()) return;
    }
    MutexLock lock(&self->mutex_);
    // Replaced meanwhile: by a reset, or by a caller that found it fired.
    if (self->armed_wait_ != wait) return;
    self->armed_wait_.reset();
    self->PostReadinessWait(error, channel);
  });
}

void ClientConnection::PostReadinessWait(const std::error_code& error, const ChannelPtr& channel) {
  if (channel != channel_) return;
  if (!CompletionPreCheck(error, channel)) return;
  if (error) {
    ResetConnectionUnmutexed(pbrpc::NETWORK_ERROR,
                             "could not read record marker in response from '" +
                                 RemoteAddressText() + "': " + error.message());
    return;
  }
  // A caller's thread reading, or the rest of a response on its way: each goes on from where it
  // stands and places the wait again when it is done.
  if (caller_reading_ == channel || receiving_) return;
  ReceiveFrames(nullptr);
}

bool ClientConnection::ReceiveOnCallerThread(uint32_t call_id, int64_t timeout_ms) {
  ChannelPtr channel;
  int descriptor = -1;
  {
    MutexLock lock(&mutex_);
    const State state = state_.load();
    if (channel_ == nullptr || !channel_->supports_readiness_wait() || caller_reading_ != nullptr ||
        receiving_ || (state != IDLE && state != ACTIVE) || !asio_->resolved_endpoint.has_value() ||
        calls_.on_socket_count() != 1 || !calls_.IsOnSocket(call_id)) {
      return false;
    }
    descriptor = channel_->descriptor();
    if (descriptor < 0) return false;
    channel = channel_;
    caller_reading_ = channel;
    caller_reads_.store(true);
  }
  // The channel held here keeps its descriptor open, even across a reset of the connection.
  pollfd readable{descriptor, POLLIN, 0};
  ::poll(&readable, 1, static_cast<int>(std::clamp<int64_t>(timeout_ms, 0, 60'000)));
  MutexLock lock(&mutex_);
  caller_reading_.reset();
  if (channel != channel_) {
    caller_reads_.store(false);
    return true;
  }
  ReceiveFrames(&call_id);
  // Only now may a readiness wait that fires queue for the lock: one that fired while this thread
  // read (with the answer it reads, usually) left the socket to it and is placed again below.
  // The flag is cleared before the wait's mark is read, and the wait marks itself before it reads
  // the flag, so that one of the two always sees the other.
  caller_reads_.store(false);
  if (channel == channel_) {
    // The socket goes back to the worker: its wait placed (again, when it fired while this
    // thread read), and what arrived meanwhile (more frames, an error, the end of the stream)
    // handed to it.
    if (armed_wait_ != nullptr && armed_wait_->fired.load()) armed_wait_.reset();
    if (armed_wait_ == nullptr) ArmReadinessWait(channel);
    pollfd again{descriptor, POLLIN, 0};
    if (::poll(&again, 1, 0) > 0) {
      asio::post(*io_context_, [self = shared_from_this(), channel] {
        MutexLock lock(&self->mutex_);
        if (channel == self->channel_ && self->caller_reading_ != channel && !self->receiving_) {
          self->ReceiveFrames(nullptr);
        }
      });
    }
  }
  return true;
}

void ClientConnection::PostReadMessage(const std::error_code& error, const ChannelPtr& channel) {
  UtilizationMonitor::ScopedBusy busy;
  busy.Adopt(&utilization_);
  if (channel != channel_) {
    // The views may already belong to a read of the new channel.
    return;
  }
  frame_pending_ = false;
  if (!CompletionPreCheck(error, channel)) {
    ReleaseReadBuffers();
    return;
  }
  if (error) {
    ReleaseReadBuffers();
    ResetConnectionUnmutexed(
        pbrpc::NETWORK_ERROR,
        "could not read response from '" + RemoteAddressText() + "': " + error.message());
    return;
  }
  const int64_t now_ns = GetClock()->SteadyNowNs();

  ResponseHeaderArena arena;
  pbrpc::RPCHeader* header = arena.NewHeader();
  std::string error_text;
  const int32_t check =
      ParseAndVerifyResponse(header_view_, message_view_, server_, header, &error_text);
  if (check != 0) {
    ReleaseReadBuffers();
    ResetForBrokenFrameUnmutexed(static_cast<pbrpc::ErrorType>(check), error_text);
    return;
  }
  header_view_.Reset();
  const uint32_t call_id = header->call_id();
  // A response of the wrong message type ends its call with a protocol error, even one marked
  // interim.
  pbrpc::RPCHeader_ErrorResponse type_error;
  const bool wrong_type = header->message_type() != pbrpc::RPC_RESPONSE_SUCCESS &&
                          IsResponseOfWrongMessageType(*header, RemoteAddressText(), &type_error);
  const bool interim = header->interim_response() && !wrong_type;

  // The call id comes from the peer. Only a request that went on the socket of this connection
  // can be answered on it; a request queued here but not yet handed to a write is not. A request
  // of the batch still being written may be answered: the server has read all of it, and the
  // write holds its own references to the bytes.
  const bool in_flight = calls_.IsOnSocket(call_id);
  ClientRequest* const request = in_flight ? calls_.FindRequest(call_id) : nullptr;
  if (request != nullptr) {
    request->TraceEvent("rpc::ClientConnection::PostReadMessage");
    if (monitored_endpoint_ != nullptr) {
      monitored_endpoint_->ResponseReceived(interim);
    }
    if (interim) {
      rpcClientInterimResponses.Increment();
      const BufferView message = std::move(message_view_);
      const BufferView data = std::move(data_view_);
      request->callback()->InterimResponse(header_view_, message, data, false);
      if (!request->interim_response_received()) {
        rpcClientStreamingRpcsInFlight.IncrementBy(1);
        request->SetInterimResponseReceived();
      }
    } else {
      rpcClientRpcsInFlight.DecrementBy(1);
      rpcClientRequestRoundtripLatency.Add(now_ns - request->send_time_ns(), 1);
      if (request->interim_response_received()) {
        rpcClientStreamingRpcsInFlight.DecrementBy(1);
      }
      // The request is done with the callback: forget it first.
      CHECK(calls_.ClearOnSocket(call_id));
      CHECK(calls_.TakeRequest(call_id) == request);
      if (wrong_type) {
        broken_frames_.fetch_add(1);
        request->SetFailedOnBrokenFrame();
        request->callback()->RequestFailed(type_error, false);
      } else if (header->has_error_response()) {
        request->callback()->RequestFailed(header->error_response(), false);
      } else {
        const BufferView message = std::move(message_view_);
        const BufferView data = std::move(data_view_);
        request->callback()->Finish(header_view_, message, data, false);
      }
    }
  } else {
    const std::string description = DebugString();
    CHECK(endpoint_monitor_);
    // A peer can send such responses at will: the dump of the host's sockets is only
    // requested, and taken once at the monitor's next pass, off the I/O threads.
    endpoint_monitor_->RequestTcpStatisticsRefresh();
    std::string details;
    const ValueOrError<uint16_t> local_port = GetLocalPort();
    if (local_port.has_value() && monitored_endpoint_ != nullptr) {
      details = "(" + monitored_endpoint_->Describe(local_port.value()) + ")";
    }
    const std::string header_text = MessageToStringWithoutSecrets(*header, true);
    const std::string tail = "' (call id = " + std::to_string(call_id) +
                             "). in-flight: " + std::to_string(calls_.on_socket_count()) +
                             " pending: " + std::to_string(requests_to_send_.size()) +
                             " on-socket: " + BeingWrittenText() + " " + description + details +
                             " response: " + header_text;
    if (in_flight) {
      // Failed or cancelled while its response travelled.
      LOG(INFO) << "Received response for probably cancelled request from '" << RemoteAddressText()
                << tail;
      rpcClientUnknownRequestProbablyCancelled.Increment();
      calls_.ClearOnSocket(call_id);
      if (monitored_endpoint_ != nullptr) {
        monitored_endpoint_->RequestDropped();
      }
      rpcClientRpcsInFlight.DecrementBy(1);
    } else {
      LOG(WARNING) << "Received response for unknown request from '" << RemoteAddressText() << tail;
      CHECK(client_ != nullptr) << "client_";
      client_->RegisterUnknownResponse(call_id, description, details, header_text);
      ReleaseReadBuffers();
      ResetForBrokenFrameUnmutexed(pbrpc::NETWORK_ERROR,
                                   "Received response " + std::to_string(call_id) +
                                       " for unknown request from " + description);
      return;
    }
  }
  ReleaseReadBuffers();
  ReadRecordMarker();
}

void ClientConnection::ReleaseReadBuffers() {
  if (!header_view_.empty()) header_view_.Reset();
  if (!message_view_.empty()) message_view_.Reset();
  if (!data_view_.empty()) data_view_.Reset();
}

// Health checks.

void ClientConnection::OnEndpointEvent(bool alive, bool restarted) {
  std::weak_ptr<ClientConnection> weak = weak_from_this();
  if (weak.expired()) {
    LOG(ERROR) << "Could not trigger connection reset of " << DebugString() << " state "
               << static_cast<int>(state_.load()) << " alive " << (alive ? 1 : 0)
               << " service restarted " << (restarted ? 1 : 0);
    return;
  }
  if (!alive) {
    rpcClientCloseDueToEndpointMonitor.Increment();
    asio::post(*io_context_, [weak] {
      if (std::shared_ptr<ClientConnection> self = weak.lock()) {
        self->ResetConnection(pbrpc::NETWORK_ERROR, "Endpoint is not available");
      }
    });
  } else if (restarted) {
    asio::post(*io_context_, [weak] {
      rpcClientCloseDueToServerRestart.Increment();
      if (std::shared_ptr<ClientConnection> self = weak.lock()) {
        self->ResetConnection(pbrpc::NETWORK_ERROR,
                              "Server " + self->RemoteAddressText() + " has been restarted");
      }
    });
  }
}

void ClientConnection::FailUnknownResponsesUnmutexed(const std::vector<uint32_t>& call_ids) {
  if (call_ids.empty()) {
    return;
  }
  // Reporting runs callbacks of the client: collect first.
  std::vector<ClientRequest*> found;
  for (const uint32_t call_id : call_ids) {
    if (ClientRequest* request = calls_.FindRequest(call_id)) {
      found.push_back(request);
    }
  }
  if (found.empty()) {
    return;
  }
  std::string list;
  for (ClientRequest* request : found) {
    CHECK(client_ != nullptr) << "client_";
    std::string details = "No debug info";
    const ValueOrError<uint16_t> local_port = GetLocalPort();
    if (local_port.has_value() && monitored_endpoint_ != nullptr) {
      details = monitored_endpoint_->Describe(local_port.value());
    }
    client_->FoundUnknownResponse(request, DebugString(), details);
    list += std::to_string(request->call_id()) + ", ";
  }
  ResetConnectionUnmutexed(pbrpc::NETWORK_ERROR,
                           "Requests " + list + " were received on different connections.");
}

bool ClientConnection::CanBeGarbageCollectedUnmutexed(int64_t cutoff_ns) {
  utilization_.Refresh();
  std::string reason;
  const State state = state_.load();
  if (state == FAILED) {
    reason = "Connection has failed";
  } else if (state == CLOSED) {
    reason = "Connection has been closed";
  } else if (last_activity_time_ns_ < cutoff_ns && calls_.on_socket_count() == 0 &&
             requests_to_send_.empty()) {
    reason = "Connection was inactive for too long";
  } else {
    return false;
  }
  CloseUnmutexed(pbrpc::NETWORK_ERROR, reason);
  return true;
}

void ClientConnection::NoteBytesReceived() {
  last_receive_time_ns_.store(CoarseNowNs(), std::memory_order_relaxed);
}

bool ClientConnection::FramePendingUnmutexed() const {
  return frame_pending_ || marker_filled_ > 0;
}

void ClientConnection::CheckKeepAliveUnmutexed() {
  if (calls_.on_socket_count() == 0 ||
      CoarseNowNs() - last_receive_time_ns_.load(std::memory_order_relaxed) <= kKeepAliveLimitNs) {
    return;
  }
  rpcClientCloseDueToMissingKeepAlive.Increment();
  if (monitored_endpoint_ != nullptr) {
    monitored_endpoint_->MarkDead();
  }
  // A peer that stopped in the middle of a frame is one whose frames cannot be read: its calls
  // move on and end as on any broken frame, instead of waiting for it again on every retry. (A
  // frame whose bytes keep coming never gets here: they are life.)
  if (FramePendingUnmutexed()) {
    ResetForBrokenFrameUnmutexed(pbrpc::NETWORK_ERROR,
                                 "Connection timed out in the middle of a response frame from '" +
                                     RemoteAddressText() + "'");
    return;
  }
  ResetConnectionUnmutexed(pbrpc::NETWORK_ERROR,
                           "Connection timed out, no responses or keep-alives");
}

void ClientConnection::CheckRequestTimeoutsUnmutexed() {
  // Failing a request runs its callback: walk a copy of the call ids.
  for (const uint32_t call_id : calls_.RequestCallIds()) {
    ClientRequest* const request = calls_.FindRequest(call_id);
    if (request == nullptr) {
      continue;
    }
    if (request->IsTimedOut()) {
      if (request->priority() < 0) {
        rpcClientLowPrioTimedOutRequests.IncrementBy(request->target().target(), 1);
      } else {
        rpcClientTimedOutRequests.IncrementBy(request->target().target(), 1);
      }
      // Its answer (or the one before it on the socket) stopped in the middle of its frame: a
      // frame this client cannot read, as at the keep-alive check. A frame stopped when none of
      // it came for the keep-alive limit, or for half the attempt's time-out when that is
      // shorter: one that stopped right after its first bytes has been silent for little less
      // than the whole time-out when the time-out is noticed. A frame whose bytes still come is
      // an answer slower than the attempt's time-out allows: a plain time-out.
      const int64_t limit_ns =
          std::min(kKeepAliveLimitNs, int64_t{request->request_timeout_ms()} * 1000000 / 2);
      if (FramePendingUnmutexed() &&
          CoarseNowNs() - last_receive_time_ns_.load(std::memory_order_relaxed) > limit_ns) {
        ResetForBrokenFrameUnmutexed(pbrpc::NETWORK_ERROR,
                                     "Request timed out in the middle of a response frame from '" +
                                         RemoteAddressText() + "'");
      } else {
        ResetConnectionUnmutexed(pbrpc::NETWORK_ERROR, "Request timed out");
      }
      return;
    }
    if (request->IsCancelled()) {
      if (std::find(requests_being_written_.begin(), requests_being_written_.end(), call_id) ==
          requests_being_written_.end()) {
        rpcClientCancelledRequests.Increment();
        FailRequestUnmutexed(call_id, pbrpc::CANCELLED, "Request was canceled by user");
        LOG(INFO) << "Request call_id=" << call_id << " failed with: "
                  << "Request was canceled by user";
      } else {
        LOG(INFO) << "Skipping request currently being sent call_id=" << call_id;
      }
    }
  }
}

// Texts.

std::string ClientConnection::RemoteAddressText() const {
  return server_ + ":" + port_text_;
}

std::string ClientConnection::DebugString() const {
  std::string text = target_ + "(remote{" + RemoteAddressText() + "}";
  ReaderMutexLock lock(&text_mutex_);
  if (local_address_.has_value() && local_port_.has_value()) {
    text += " local{" + local_address_.value() + ":" + std::to_string(local_port_.value()) + "}";
  } else {
    text += " local{unavailable}";
  }
  if (remote_address_.has_value() && remote_port_.has_value()) {
    text += " real_remote{" + remote_address_.value() + ":" + std::to_string(remote_port_.value()) +
            "}";
  } else {
    text += " real_remote{unavailable}";
  }
  if (file_handle_.has_value()) {
    text += " filehandle{" + file_handle_.value() + "}";
  }
  return text + ")";
}

ValueOrError<uint16_t> ClientConnection::GetLocalPort() {
  ReaderMutexLock lock(&text_mutex_);
  return local_port_;
}

std::string ClientConnection::BeingWrittenText() const {
  return Join(requests_being_written_);
}

}  // namespace norvane::rpc
