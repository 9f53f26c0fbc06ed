// PingServiceClient checks that RPC services are alive without using their TCP connections: for
// a host and port it sends one UDP datagram carrying a ServicePingRequest (interface 10001,
// procedure 1), framed exactly like an RPC request on TCP, matches the answer to the ping by its
// token, records the round trip and hands the service's start time to the caller's callback.
//
// The token is "<host>-<port>#<n>;<monotonic ns at SendPing>", so the round trip is measured from
// the answer alone; n counts the client's pings from 1, so that pings sent in the same nanosecond
// (from several threads, or on a coarse clock) keep tokens of their own. All pings leave through one UDP socket, one datagram at a time, from a queue;
// answers arrive on the same socket. An answer is taken only when its record marker describes
// bytes that were received, and only from the address and port that its ping went to.
//
// Thread-safety: SendPing and RemoveExpiredPings may be called from any thread at any time. The
// socket's completions, and with them the callbacks, run on the I/O threads of the
// rpc::AsioService the client was built with. Destruction closes the socket and waits for the
// receive loop and a send in flight; the callbacks of pings still pending are never called.

#ifndef NORVANE_RPC_HEALTH_PING_SERVICE_CLIENT_H_
#define NORVANE_RPC_HEALTH_PING_SERVICE_CLIENT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "client/sync/concurrent_hashmap.h"
#include "client/sync/reference_count.h"

namespace norvane {

namespace rpc {
class AsioService;
}  // namespace rpc

class PingServiceClient {
 public:
  static constexpr size_t kPingBufferSize = 65536;
  // Answers whose round trip exceeds this are counted as too late and not passed on.
  static constexpr int64_t kMaxRoundTripNs = 15000000000;

  // Called with (the ping's registration time in coarse wall-clock ms, the service's start time
  // in ms, 0 when the answer does not say).
  using Callback = std::function<void(int64_t, int64_t)>;

  // Opens the socket on the service's I/O context, bound to the IPv6 wildcard address (the IPv4
  // one when the host has no IPv6) and any free port, and starts receiving. Throws
  // std::system_error when the socket cannot be opened or bound.
  // REQUIRES: `asio_service` is not empty (fatal otherwise).
  explicit PingServiceClient(std::shared_ptr<rpc::AsioService> asio_service);
  ~PingServiceClient();
  PingServiceClient(const PingServiceClient&) = delete;
  PingServiceClient& operator=(const PingServiceClient&) = delete;

  // Registers and queues one ping of `host`:`port`. `cb` runs at most once, on an I/O
  // thread, when a timely answer arrives. Throws std::system_error (invalid argument) when
  // `host` is not a numeric IPv4 or IPv6 address (which may carry "%" and a scope); the ping
  // then stays registered, unsent, until RemoveExpiredPings forgets it.
  // REQUIRES: `cb` is not empty (fatal otherwise).
  void SendPing(const std::string& host, uint16_t port, Callback cb);

  // Forgets every ping registered more than `max_age_ms` ago (coarse wall clock), without
  // calling its callback.
  void RemoveExpiredPings(int64_t max_age_ms);

 private:
  struct Io;
  struct PingRequest {
    int64_t created_ms = 0;
    Callback callback;
    // Where the ping went, as EndpointKey writes it; empty until the host has parsed.
    std::string destination;
  };

  void SendNextPing();
  // Builds the datagram of `token` in the send buffer; answers its size.
  size_t SerializePing(const std::string& token);
  // `destination` is the ping's endpoint as text, for the log line of a failed send.
  void OnPingSent(const std::string& destination, const std::error_code& error, size_t bytes);
  // Starts the next receive; false once the client is closing.
  bool StartReceive();
  void OnReceive(const std::error_code& error, size_t bytes);
  // False when the receive loop is to end.
  bool HandleReceive(const std::error_code& error, size_t bytes);

  const std::shared_ptr<rpc::AsioService> asio_service_;
  // The socket, the sender of the datagram being received and the queue of pings to send.
  const std::unique_ptr<Io> io_;
  // Used only while sending_ is set.
  const std::unique_ptr<char[]> send_buffer_;
  const std::unique_ptr<char[]> receive_buffer_;
  std::atomic<bool> sending_{false};
  // 1 while the receive loop runs.
  ReferenceCount receive_references_;
  // Sends started and not yet through their completion, which goes on to the next send.
  ReferenceCount send_references_;
  // Token -> ping, for pings neither answered nor forgotten.
  ConcurrentHashmap<std::string, PingRequest> pending_pings_;
  // The number of the last ping, which makes its token unique.
  std::atomic<uint64_t> ping_count_{0};
  // The call id of the last datagram; written only by the sender (sending_ set).
  uint32_t call_id_ = 1;
};

}  // namespace norvane

#endif  // NORVANE_RPC_HEALTH_PING_SERVICE_CLIENT_H_
