/*
 * Sends pings as single UDP datagrams and matches the answers to them, with at most one send and
 * one receive outstanding. SendPing registers a ping under its token, queues it and wakes
 * SendNextPing, which owns the send buffer while sending_ is set; OnPingSent releases the flag and
 * goes on with the queue. The receive loop runs from StartReceive through OnReceive and
 * HandleReceive and back until the socket closes. pending_pings_ joins the two halves: an accepted
 * answer takes its entry out and runs the callback, and RemoveExpiredPings drops entries that got
 * none.
 */
#include "client/rpc/health/ping_service_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>

#include "client/base/clock.h"
#include "client/base/range.h"
#include "client/base/string.h"
#include "client/util/system_probes.h"
#include "foundation/SERVICEPING.pb.h"
#include "client/metrics/metric.h"
#include "client/rpc/transport/asio_service.h"
#include "client/buffer/buffer_view.h"
#include "client/rpc/wire/client_request_data.h"
#include "client/rpc/health/health_metrics.h"
#include "client/rpc/wire/record_marker.h"
#include "client/sync/sharded_queue.h"
#include "pbrpc/RPC.pb.h"
#include "client/sync/concurrent_hashmap-inl.h"
#include "client/sync/mutex.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

using asio::ip::udp;

constexpr uint32_t kServicePingInterfaceId = 10001;
constexpr uint32_t kServicePingProcId = 1;
constexpr int64_t kPendingPingsTableSize = 1024;
constexpr int64_t kSendQueueLanesPerCpu = 10;

// The address and port of `endpoint`, an IPv4 address mapped into IPv6 written as IPv4, so that
// the destination of a ping and the sender of its answer compare equal whatever the socket's
// family.
std::string EndpointKey(const udp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::ostringstream text;
  text << udp::endpoint(address, endpoint.port());
  return text.str();
}

asio::io_context& IoContextOf(const std::shared_ptr<rpc::AsioService>& asio_service) {
  CHECK(asio_service != nullptr) << "PingServiceClient needs an I/O service";
  return asio_service->GetIoContext();
}

}  // namespace

struct PingServiceClient::Io {
  // The queue gets 10 lanes per CPU: 80 on 8 CPUs, and still 10 should the CPU count come back as
  // 0.
  explicit Io(asio::io_context& io_context)
      : socket(io_context), send_queue(kSendQueueLanesPerCpu * std::max(GetNumberOfCpus(), 1)) {}

  // Held to start operations on the socket and to close it, so that nothing starts once the
  // client is closing.
  Mutex socket_mutex;
  udp::socket socket GUARDED_BY(socket_mutex);
  // Set once, by the destructor. SendNextPing and StartReceive read it under the same lock before
  // they start an operation.
  bool closing GUARDED_BY(socket_mutex) = false;
  // The socket is IPv6 (dual stack): IPv4 destinations are mapped into IPv6.
  bool ipv6 = true;
  // The source of the datagram being received; one receive is outstanding at a time.
  udp::endpoint sender_endpoint;
  StripedQueue<std::pair<udp::endpoint, std::string>> send_queue;
};

PingServiceClient::PingServiceClient(std::shared_ptr<rpc::AsioService> asio_service)
    : asio_service_(std::move(asio_service)),
      io_(std::make_unique<Io>(IoContextOf(asio_service_))),
      send_buffer_(std::make_unique<char[]>(kPingBufferSize)),
      receive_buffer_(std::make_unique<char[]>(kPingBufferSize)),
      pending_pings_(DynamicQualifiedCounterMetric::LockStripesFor(GetNumberOfCpus()),
                     kPendingPingsTableSize) {
  std::error_code error;
  io_->socket.open(udp::v6(), error);
  if (!error) {
    std::error_code ignored;
    io_->socket.set_option(asio::ip::v6_only(false), ignored);
    io_->socket.bind(udp::endpoint(udp::v6(), 0), error);
  }
  // The error is that of open or, when open worked, of bind, so missing IPv6 is noticed at either
  // step. The IPv4 calls below take no error code and throw std::system_error themselves.
  if (error == asio::error::address_family_not_supported) {
    LOG(WARNING) << "IPv6 disabled on this host. Using IPv4 fallback.";
    std::error_code ignored;
    io_->socket.close(ignored);
    io_->ipv6 = false;
    io_->socket.open(udp::v4());
    io_->socket.bind(udp::endpoint(udp::v4(), 0));
  } else if (error) {
    throw std::system_error(error, "Cannot set up the ping socket");
  }
  // Taken before the first receive starts, because its completion may run on an I/O thread at once
  // and gives the reference back when the loop ends.
  receive_references_.Increase();
  StartReceive();
}

PingServiceClient::~PingServiceClient() {
  {
    MutexLock lock(&io_->socket_mutex);
    // Set under the lock before the socket closes: an operation has either started already, and is
    // cancelled and waited for below, or it sees the flag and does not start.
    io_->closing = true;
    std::error_code ignored;
    io_->socket.cancel(ignored);
    io_->socket.close(ignored);
  }
  // The completions use this object's buffers and members, so both waits must end before the
  // members are destroyed. An I/O thread has to be running to deliver the cancelled completions.
  receive_references_.WaitForNoReferences();
  // A completion clears sending_ before it looks for the next ping: it is waited for as a whole.
  send_references_.WaitForNoReferences();
}

void PingServiceClient::SendPing(const std::string& host, uint16_t port, Callback cb) {
  CHECK(cb);
  const std::string token = host + "-" + std::to_string(port) + "#" +
                            std::to_string(ping_count_.fetch_add(1) + 1) + ";" +
                            std::to_string(GetClock()->GetSteadyTimeNs());
  // Registered before the ping is queued, so that even the fastest answer finds its entry.
  pending_pings_.CreateAndOrUpdate(token, [&](PingRequest* request, bool /*created*/) {
    request->created_ms = GetClock()->GetSystemCoarseTimeMs();
    request->callback = std::move(cb);
    request->destination.clear();
  });

  std::error_code error;
  asio::ip::address address = asio::ip::make_address_v6(host, error);
  if (error) {
    address = asio::ip::make_address_v4(host, error);
  }
  if (error) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "Cannot ping " + host + ", not a numeric address");
  }
  if (io_->ipv6 && address.is_v4()) {
    address = asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4());
  }
  const udp::endpoint destination(address, port);
  // Stored before the push, since an answer compared with an empty destination would count as
  // coming from elsewhere.
  pending_pings_.Find(
      token, [&](PingRequest* request) { request->destination = EndpointKey(destination); });

  bool was_empty = false;
  io_->send_queue.Push({destination, token}, &was_empty);
  // Only a push that found the queue empty starts a send; for the others OnPingSent looks at the
  // queue again.
  if (was_empty) {
    SendNextPing();
  }
}

void PingServiceClient::SendNextPing() {
  std::pair<udp::endpoint, std::string> next;
  for (;;) {
    if (io_->send_queue.Size() == 0) {
      return;
    }
    bool idle = false;
    if (!sending_.compare_exchange_strong(idle, true)) {
      // The send in flight calls again when it completes.
      return;
    }
    if (io_->send_queue.Pop(&next)) {
      break;
    }
    // Another sender took it; look again, since a push may have come meanwhile and found the
    // sender busy.
    sending_.store(false);
  }

  const size_t size = SerializePing(next.second);
  udpClientPingsSent.Increment();
  std::ostringstream destination;
  destination << next.first;
  // Taken after the datagram is built, so the lock covers little more than the closing check and
  // the start of the send.
  MutexLock lock(&io_->socket_mutex);
  if (io_->closing) {
    sending_.store(false);
    return;
  }
  // Counted under the lock and after the closing check, so that the destructor, which sets closing
  // under this lock before it waits, cannot miss a send.
  send_references_.Increase();
  io_->socket.async_send_to(
      asio::buffer(send_buffer_.get(), size), next.first,
      [this, destination = destination.str()](const std::error_code& error, size_t bytes) {
        OnPingSent(destination, error, bytes);
      });
}

size_t PingServiceClient::SerializePing(const std::string& token) {
  pbrpc::ServicePingRequest request;
  request.set_token(token);
  request.set_local_timestamp_ms(0);
  // The first datagram carries 2, as the field starts at 1. Answers are matched by token, not by
  // this id.
  ++call_id_;
  rpc::ClientRequestData client_request(kServicePingInterfaceId, kServicePingProcId, call_id_,
                                        /*request_id=*/0, /*credentials=*/nullptr, &request,
                                        /*data=*/{}, /*priority=*/0, /*trace=*/false,
                                        /*estimated_response_size=*/0);
  CHECK(client_request.SerializeToInternalBuffer());
  const std::vector<BufferView> buffers_to_send = client_request.CopyBuffers();
  // The request becomes one datagram copied from one buffer, so a request split over several is
  // fatal here.
  CHECK(buffers_to_send.size() == 1) << buffers_to_send.size();
  CHECK(buffers_to_send[0].size() < static_cast<int64_t>(kPingBufferSize))
      << buffers_to_send[0].size();
  const int64_t size = buffers_to_send[0].size();
  buffers_to_send[0].CopyOut(Range(0, size), send_buffer_.get());
  return static_cast<size_t>(size);
}

void PingServiceClient::OnPingSent(const std::string& destination, const std::error_code& error,
                                   size_t bytes) {
  // Cleared first, because SendNextPing has to win the flag itself; with the flag still set it
  // would return and the queue would stall.
  sending_.store(false);
  if (error) {
    LOG(ERROR) << "Ping to " << destination << " had error " << error.category().name() << ":"
               << error.value() << " bytes transferred " << bytes;
    udpClientPingSendErrors.Increment();
  }
  // Goes on after a failed send too. The failed ping stays in pending_pings_ until it expires.
  SendNextPing();
  // Given back last: once the count is zero, the destructor may finish and the object be gone.
  send_references_.Decrease();
}

bool PingServiceClient::StartReceive() {
  MutexLock lock(&io_->socket_mutex);
  if (io_->closing) {
    return false;
  }
  io_->socket.async_receive_from(
      asio::buffer(receive_buffer_.get(), kPingBufferSize), io_->sender_endpoint,
      [this](const std::error_code& error, size_t bytes) { OnReceive(error, bytes); });
  return true;
}

void PingServiceClient::OnReceive(const std::error_code& error, size_t bytes) {
  // The next receive reuses the buffer and sender_endpoint, so this datagram is handled
  // completely, callback included, before StartReceive. A slow callback therefore delays the
  // answers behind it.
  if (!HandleReceive(error, bytes) || !StartReceive()) {
    receive_references_.Decrease();
  }
}

bool PingServiceClient::HandleReceive(const std::error_code& error, size_t bytes) {
  if (error == asio::error::eof || error == asio::error::operation_aborted) {
    return false;
  }
  // Other errors and datagrams shorter than a record marker are dropped, while true keeps the loop
  // running.
  if (error || bytes < RecordMarker::get_size()) {
    return true;
  }
  udpClientPingResponsesReceived.Increment();

  // The marker's lengths come from the network: only bytes that arrived are parsed.
  const char* datagram = receive_buffer_.get();
  const RecordMarker marker(datagram);
  const uint64_t header_len = marker.header_len();
  const uint64_t message_len = marker.message_len();
  // A marker that claims 20 header and 30 message bytes is dropped unless at least get_size() + 50
  // bytes arrived.
  if (RecordMarker::get_size() + header_len + message_len > bytes) {
    return true;
  }
  pbrpc::RPCHeader header;
  if (!header.ParseFromArray(datagram + RecordMarker::get_size(), static_cast<int>(header_len)) ||
      header.message_type() != pbrpc::RPC_RESPONSE_SUCCESS) {
    return true;
  }
  pbrpc::ServicePingResponse response;
  if (!response.ParseFromArray(datagram + RecordMarker::get_size() + header_len,
                               static_cast<int>(message_len))) {
    return true;
  }

  // A ping is answered only by the endpoint it went to: an answer from anywhere else leaves the
  // ping pending.
  const std::string sender = EndpointKey(io_->sender_endpoint);
  const std::string& token = response.token();
  bool foreign = false;
  PingRequest request;
  // Comparing and erasing are one step on the map, so of two equal answers one finds the entry and
  // the callback runs at most once.
  const bool present = pending_pings_.UpdateAndMaybeErase(
      token,
      [&](PingRequest* pending) {
        foreign = pending->destination != sender;
        return !foreign;
      },
      &request);
  if (foreign) {
    LOG(WARNING) << "Dropping ping response from " << sender << " for a ping to "
                 << (request.destination.empty() ? "an unparsed address" : request.destination);
    return true;
  }

  const std::vector<std::string> pieces = SplitString(token, ";", false);
  if (pieces.size() != 2) {
    LOG(ERROR) << "Received ping response token that is invalid, dropping response: " << token;
    return true;
  }
  const char* time_text = pieces[1].c_str();
  char* end = nullptr;
  // strtoll reports overflow through errno and does not reset it, hence the zero beforehand.
  errno = 0;
  const long long sent_ns = std::strtoll(time_text, &end, 10);
  if (end == time_text || errno == ERANGE) {
    LOG(ERROR) << "Failed to parse ping response token time, dropping response: " << token;
    return true;
  }
  const int64_t rtt_ns = GetClock()->GetSteadyTimeNs() - static_cast<int64_t>(sent_ns);
  rpcClientPingRtt.Add(rtt_ns, 1);
  // A round trip of exactly 15 s still passes. The entry of a later answer is erased already, so
  // its callback does not run.
  if (rtt_ns > kMaxRoundTripNs) {
    rpcClientPingTooLate.Increment();
    return true;
  }
  if (!present) {
    LOG(ERROR) << "Received ping response with unknown token " << token;
    return true;
  }
  request.callback(request.created_ms, response.service_start_timestamp_ms());
  return true;
}

void PingServiceClient::RemoveExpiredPings(int64_t max_age_ms) {
  const int64_t cutoff = GetClock()->GetSystemCoarseTimeMs() - max_age_ms;
  pending_pings_.IterateAndMaybeErase([cutoff](PingRequest* request, const std::string& /*token*/) {
    // With max_age_ms 1000, a ping registered exactly 1000 ms ago stays and one of 1001 ms goes.
    return request->created_ms < cutoff;
  });
}

}  // namespace norvane
