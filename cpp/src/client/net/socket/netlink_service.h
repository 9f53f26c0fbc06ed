// rpc::NetlinkService collects the kernel's TCP statistics (struct tcp_info) of every established
// TCP connection of the host through the socket-diagnostics netlink interface. One refresh dumps
// the IPv4 sockets, then the IPv6 sockets, and hands each socket's record to a callback, keyed by
// the remote endpoint (address text, port). The endpoint monitor owns one service and matches the
// records to the endpoints it watches.
//
// A dump runs as the task "NetlinkService::Receiver" on the process's default thread pool, which
// blocks in recvmsg for the length of the dump; the callbacks of one refresh run there, one after
// the other. At most one refresh runs at a time.
//
// The kernel side is reached through rpc::NetlinkSocket, so that tests feed canned answers; the
// parsing of answers is exposed in netlink_internal for the same reason.
//
// Thread-safety: TriggerRefresh and RefreshAndWait may be called from any thread at any time.
// Destruction shuts the socket down, which ends a dump blocked in recvmsg, and waits up to
// kMaxTimeWaitOnShutdownMs for a running refresh; a refresh that does not end in time is
// abandoned: it calls no callback any more and closes the socket when it ends.

#ifndef NORVANE_NET_SOCKET_NETLINK_SERVICE_H_
#define NORVANE_NET_SOCKET_NETLINK_SERVICE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace norvane::rpc {

// One socket's TCP statistics; times in microseconds as the kernel reports them. Numbers that the
// running kernel does not provide stay 0.
struct NetlinkTargetData {
  std::string local_address;
  uint16_t local_port = 0;
  uint8_t retransmits = 0;
  bool delivery_rate_app_limited = false;
  uint32_t total_retrans = 0;
  uint32_t retrans = 0;
  uint32_t rto_us = 0;
  uint32_t rtt_us = 0;
  uint32_t rttvar_us = 0;
  uint64_t delivery_rate = 0;  // bytes per second
  uint32_t reordering = 0;
  uint64_t busy_time_us = 0;
  uint64_t rwnd_limited_us = 0;
  uint64_t sndbuf_limited_us = 0;
  uint64_t bytes_received = 0;
  uint64_t bytes_acked = 0;
};

// The kernel end of a NETLINK_INET_DIAG socket. The calls keep the system calls' conventions:
// a result of -1 sets errno.
class NetlinkSocket {
 public:
  virtual ~NetlinkSocket() = default;
  // sendmsg of one request to the kernel: bytes sent, or -1.
  virtual ssize_t Send(const void* request, size_t size) = 0;
  // recvmsg of one datagram of at most `size` bytes: bytes received, 0 when the socket was shut
  // down, or -1.
  virtual ssize_t Receive(void* buffer, size_t size) = 0;
  // Shuts the socket down in both directions, so that a blocked Receive returns.
  virtual void Shutdown() = 0;
  // The descriptor, for log lines (-1 when there is none).
  virtual int descriptor() const = 0;
};

// socket(AF_NETLINK, SOCK_RAW, NETLINK_INET_DIAG). When that fails, logs "Failed to open netlink
// socket: " and the error, and answers a socket whose every call fails with EBADF.
std::unique_ptr<NetlinkSocket> OpenKernelNetlinkSocket();

class NetlinkService {
 public:
  // The remote endpoint of a socket: (address text, port).
  using Key = std::pair<std::string, int>;
  using Callback = std::function<void(const Key&, const NetlinkTargetData&)>;
  using DoneCallback = std::function<void()>;

  static constexpr int64_t kMaxTimeWaitOnShutdownMs = 10000;

  // Opens the kernel's socket and reads the kernel version. Either callable may be empty; a
  // refresh needs a record callback.
  NetlinkService(Callback callback, DoneCallback done_callback);
  // Over `socket`, with the tcp_info fields of the given kernel version (as GetKernelVersion
  // answers it), waiting at most `max_wait_on_shutdown_ms` for a refresh at destruction.
  NetlinkService(Callback callback, DoneCallback done_callback,
                 std::unique_ptr<NetlinkSocket> socket, const std::vector<int32_t>& kernel_version,
                 int64_t max_wait_on_shutdown_ms = kMaxTimeWaitOnShutdownMs);
  ~NetlinkService();
  NetlinkService(const NetlinkService&) = delete;
  NetlinkService& operator=(const NetlinkService&) = delete;

  // Starts a refresh delivering to the given callables: IPv4 then IPv6, or only IPv6. False, and
  // nothing done, while a refresh is in flight or when `callback` is empty.
  bool TriggerRefresh(Callback callback, DoneCallback done_callback, bool ipv6_only);
  // The same with the callables given at construction.
  bool TriggerRefresh(bool ipv6_only);
  // TriggerRefresh(false), then waits until no refresh is in flight (also one it found running).
  void RefreshAndWait();

  // 0 to 3: which tcp_info fields the kernel provides.
  int kernel_level() const;

 private:
  struct State;
  class Refresh;

  // Sends the dump request of one address family and starts its receiver.
  static void TriggerInternalRefresh(const std::shared_ptr<Refresh>& refresh, bool ipv6);
  // Receives and parses the answers of one dump; runs as a task.
  static void Receiver(const std::shared_ptr<Refresh>& refresh, bool ipv6);

  Callback callback_;
  DoneCallback done_callback_;
  // Shared with the running refresh, which may outlive the service when it is abandoned.
  std::shared_ptr<State> state_;
};

namespace netlink_internal {

// Bytes of a netlink header and of the dump request that follows it.
inline constexpr size_t kNetlinkHeaderSize = 16;
inline constexpr size_t kRequestSize = 72;
// Netlink header and inet_diag_msg: the shortest socket record.
inline constexpr size_t kMinimumRecordSize = 88;

// The kernel level of a version: below 4.2 0, 4.2 to 4.8 1, 4.9 2, 4.10 or later 3; 0 with fewer
// than two numbers.
int KernelLevel(const std::vector<int32_t>& version);

// The dump request of one address family.
std::vector<uint8_t> BuildRequest(bool ipv6);

// What the receiver does after one datagram.
enum class DatagramResult {
  kReceiveMore,
  kDumpEnded,
};

// Walks the messages of one received datagram, handing each socket record to `callback`.
DatagramResult ParseDatagram(const uint8_t* data, size_t length, int kernel_level,
                             const NetlinkService::Callback& callback);

// Parses one SOCK_DIAG_BY_FAMILY message of `length` bytes (netlink header included) and hands
// its record to `callback`. False when it is too short or of another address family.
bool ParseRecord(const uint8_t* message, size_t length, int kernel_level,
                 const NetlinkService::Callback& callback);

// Fills the numbers of `data` that the kernel level provides and that lie within the `length`
// bytes of the tcp_info at `info`; the others are left alone.
void ReadTcpInfo(const uint8_t* info, size_t length, int kernel_level, NetlinkTargetData* data);

}  // namespace netlink_internal

}  // namespace norvane::rpc

#endif  // NORVANE_NET_SOCKET_NETLINK_SERVICE_H_
