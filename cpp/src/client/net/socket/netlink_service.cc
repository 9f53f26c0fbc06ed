#include "client/net/socket/netlink_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "client/base/exceptions.h"
#include "client/base/kernel_version.h"
#include "client/base/process.h"
#include "client/net/socket/socket_metrics.h"
#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"
#include "client/threads/thread_pool_executor.h"
#include "client/log/logging.h"

namespace norvane::rpc {
namespace {

constexpr size_t kReceiveBufferSize = 8192;
// A netlink header and a struct nlmsgerr (error code and the header of the failed request).
constexpr size_t kErrorMessageSize = sizeof(nlmsghdr) + sizeof(nlmsgerr);
constexpr size_t kAttributeHeaderSize = 4;
// The kernel's state number of an established TCP socket (netinet/tcp.h, which clashes with
// linux/tcp.h).
constexpr int kTcpEstablished = 1;

static_assert(sizeof(nlmsghdr) == netlink_internal::kNetlinkHeaderSize);
static_assert(sizeof(nlmsghdr) + sizeof(inet_diag_req_v2) == netlink_internal::kRequestSize);
static_assert(sizeof(nlmsghdr) + sizeof(inet_diag_msg) == netlink_internal::kMinimumRecordSize);
static_assert(kErrorMessageSize == 36);

size_t AlignTo4(size_t length) {
  return (length + 3) & ~static_cast<size_t>(3);
}

// Received bytes carry no alignment promise: every structure is copied out of them.
template <typename T>
T ReadAt(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

class KernelNetlinkSocket : public NetlinkSocket {
 public:
  explicit KernelNetlinkSocket(int fd) : fd_(fd) {}
  ~KernelNetlinkSocket() override {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  KernelNetlinkSocket(const KernelNetlinkSocket&) = delete;
  KernelNetlinkSocket& operator=(const KernelNetlinkSocket&) = delete;

  ssize_t Send(const void* request, size_t size) override {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    iovec vector{const_cast<void*>(request), size};
    msghdr message{};
    message.msg_name = &kernel;
    message.msg_namelen = sizeof(kernel);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    return sendmsg(fd_, &message, 0);
  }

  ssize_t Receive(void* buffer, size_t size) override {
    sockaddr_nl sender{};
    iovec vector{buffer, size};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof(sender);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    return recvmsg(fd_, &message, 0);
  }

  void Shutdown() override {
    if (fd_ >= 0) {
      shutdown(fd_, SHUT_RDWR);
    }
  }

  int descriptor() const override { return fd_; }

 private:
  const int fd_;
};

// The uint field `field` of tcp_info, when it lies within the `length` bytes at `info`.
#define NORVANE_READ_TCP_INFO(field, target)                                          \
  do {                                                                                \
    if (offsetof(tcp_info, field) + sizeof(tcp_info::field) <= length) {              \
      (target) = ReadAt<decltype(tcp_info::field)>(info + offsetof(tcp_info, field)); \
    }                                                                                 \
  } while (false)

}  // namespace

std::unique_ptr<NetlinkSocket> OpenKernelNetlinkSocket() {
  const int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_INET_DIAG);
  if (fd < 0) {
    const int error = errno;
    LOG(ERROR) << "Failed to open netlink socket: " << ErrnoToString(error);
  }
  return std::make_unique<KernelNetlinkSocket>(fd);
}

namespace netlink_internal {

int KernelLevel(const std::vector<int32_t>& version) {
  if (version.size() < 2) {
    return 0;
  }
  const int32_t major = version[0];
  const int32_t minor = version[1];
  if (major != 4) {
    return major > 4 ? 3 : 0;
  }
  if (minor < 2) {
    return 0;
  }
  if (minor <= 8) {
    return 1;
  }
  return minor == 9 ? 2 : 3;
}

std::vector<uint8_t> BuildRequest(bool ipv6) {
  nlmsghdr header{};
  header.nlmsg_len = kRequestSize;
  header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  inet_diag_req_v2 request{};
  request.sdiag_family = ipv6 ? AF_INET6 : AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
  request.idiag_states = 1 << kTcpEstablished;
  std::vector<uint8_t> bytes(kRequestSize);
  std::memcpy(bytes.data(), &header, sizeof(header));
  std::memcpy(bytes.data() + sizeof(header), &request, sizeof(request));
  return bytes;
}

void ReadTcpInfo(const uint8_t* info, size_t length, int kernel_level, NetlinkTargetData* data) {
  NORVANE_READ_TCP_INFO(tcpi_retransmits, data->retransmits);
  NORVANE_READ_TCP_INFO(tcpi_rto, data->rto_us);
  NORVANE_READ_TCP_INFO(tcpi_rtt, data->rtt_us);
  NORVANE_READ_TCP_INFO(tcpi_rttvar, data->rttvar_us);
  NORVANE_READ_TCP_INFO(tcpi_retrans, data->retrans);
  NORVANE_READ_TCP_INFO(tcpi_total_retrans, data->total_retrans);
  NORVANE_READ_TCP_INFO(tcpi_reordering, data->reordering);
  if (kernel_level >= 1) {
    NORVANE_READ_TCP_INFO(tcpi_bytes_acked, data->bytes_acked);
    NORVANE_READ_TCP_INFO(tcpi_bytes_received, data->bytes_received);
  }
  if (kernel_level >= 2) {
    NORVANE_READ_TCP_INFO(tcpi_delivery_rate, data->delivery_rate);
    // A bit field, the lowest bit of the byte in front of tcpi_rto (shared with
    // tcpi_fastopen_client_fail).
    constexpr size_t kAppLimitedByte = offsetof(tcp_info, tcpi_rto) - 1;
    if (kAppLimitedByte < length) {
      data->delivery_rate_app_limited = (info[kAppLimitedByte] & 1) != 0;
    }
  }
  if (kernel_level >= 3) {
    NORVANE_READ_TCP_INFO(tcpi_busy_time, data->busy_time_us);
    NORVANE_READ_TCP_INFO(tcpi_rwnd_limited, data->rwnd_limited_us);
    NORVANE_READ_TCP_INFO(tcpi_sndbuf_limited, data->sndbuf_limited_us);
  }
}

#undef NORVANE_READ_TCP_INFO

bool ParseRecord(const uint8_t* message, size_t length, int kernel_level,
                 const NetlinkService::Callback& callback) {
  if (length < kMinimumRecordSize) {
    LOG(WARNING) << "NetlinkService received short response of length " << length << " < "
                 << kMinimumRecordSize;
    return false;
  }
  const inet_diag_msg record = ReadAt<inet_diag_msg>(message + sizeof(nlmsghdr));
  if (record.idiag_family != AF_INET && record.idiag_family != AF_INET6) {
    LOG(WARNING) << "NetlinkService received an unexpected inet family "
                 << static_cast<int>(record.idiag_family);
    return false;
  }
  NetlinkTargetData data;
  size_t offset = kMinimumRecordSize;
  while (length - offset >= kAttributeHeaderSize) {
    const rtattr attribute = ReadAt<rtattr>(message + offset);
    if (attribute.rta_len < kAttributeHeaderSize || attribute.rta_len > length - offset) {
      break;
    }
    if (attribute.rta_type == INET_DIAG_INFO) {
      ReadTcpInfo(message + offset + kAttributeHeaderSize, attribute.rta_len - kAttributeHeaderSize,
                  kernel_level, &data);
    }
    offset += std::min(AlignTo4(attribute.rta_len), length - offset);
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(record.idiag_family, record.id.idiag_src, text, sizeof(text));
  data.local_address = text;
  data.local_port = ntohs(record.id.idiag_sport);
  std::memset(text, 0, sizeof(text));
  inet_ntop(record.idiag_family, record.id.idiag_dst, text, sizeof(text));
  callback(NetlinkService::Key(text, ntohs(record.id.idiag_dport)), data);
  return true;
}

DatagramResult ParseDatagram(const uint8_t* data, size_t length, int kernel_level,
                             const NetlinkService::Callback& callback) {
  if (length < kNetlinkHeaderSize || ReadAt<nlmsghdr>(data).nlmsg_len < kNetlinkHeaderSize ||
      ReadAt<nlmsghdr>(data).nlmsg_len > length) {
    LOG(WARNING) << "NetlinkService received garbage, aborting";
    return DatagramResult::kDumpEnded;
  }
  size_t offset = 0;
  while (length - offset >= kNetlinkHeaderSize) {
    const nlmsghdr header = ReadAt<nlmsghdr>(data + offset);
    if (header.nlmsg_len < kNetlinkHeaderSize || header.nlmsg_len > length - offset) {
      break;
    }
    switch (header.nlmsg_type) {
      case NLMSG_DONE:
        return DatagramResult::kDumpEnded;
      case NLMSG_ERROR:
        if (header.nlmsg_len < kErrorMessageSize) {
          LOG(WARNING) << "NetlinkService received a too short message: " << header.nlmsg_len
                       << " < " << kErrorMessageSize;
        } else {
          const nlmsgerr error = ReadAt<nlmsgerr>(data + offset + sizeof(nlmsghdr));
          LOG(WARNING) << "NetlinkService received an error: " << ErrnoToString(-error.error);
        }
        return DatagramResult::kDumpEnded;
      case SOCK_DIAG_BY_FAMILY:
        if (!ParseRecord(data + offset, header.nlmsg_len, kernel_level, callback)) {
          return DatagramResult::kReceiveMore;
        }
        offset += std::min(AlignTo4(header.nlmsg_len), length - offset);
        break;
      default:
        LOG(WARNING) << "NetlinkService received an unexpected family: " << header.nlmsg_type;
        return DatagramResult::kReceiveMore;
    }
  }
  return DatagramResult::kReceiveMore;
}

}  // namespace netlink_internal

struct NetlinkService::State {
  State(std::unique_ptr<NetlinkSocket> socket, int kernel_level, int64_t max_wait_on_shutdown_ms)
      : socket(std::move(socket)),
        kernel_level(kernel_level),
        max_wait_on_shutdown_ms(max_wait_on_shutdown_ms) {}

  // Closed when the last refresh that may use it has ended.
  const std::unique_ptr<NetlinkSocket> socket;
  const int kernel_level;
  const int64_t max_wait_on_shutdown_ms;
  // 1 while a refresh runs.
  ReferenceCount request_in_flight;
  std::atomic<bool> shutting_down{false};
  // Held while a callback runs; set when the service gave up waiting for the refresh, whose
  // callbacks then refer to objects that may be gone.
  Mutex callback_mutex;
  bool abandoned GUARDED_BY(callback_mutex) = false;
};

// One refresh from its start to its end, with the callables it delivers to. It ends exactly once:
// explicitly when its last dump finishes or cannot start, or when its last holder lets it go (a
// receiver task that never ran). Ending lets go of the callables and the state at once, so that
// a task object that the pool keeps for a while holds neither the owner's callables nor the
// socket.
class NetlinkService::Refresh {
 public:
  Refresh(std::shared_ptr<State> state, Callback callback, DoneCallback done_callback)
      : state_(std::move(state)),
        callback_(std::move(callback)),
        done_callback_(std::move(done_callback)) {}
  ~Refresh() { End(); }
  Refresh(const Refresh&) = delete;
  Refresh& operator=(const Refresh&) = delete;

  // REQUIRES: the refresh has not ended.
  State& state() const { return *state_; }

  void Deliver(const Key& key, const NetlinkTargetData& data) {
    MutexLock lock(&state_->callback_mutex);
    if (!state_->abandoned) {
      callback_(key, data);
    }
  }

  void Done() {
    MutexLock lock(&state_->callback_mutex);
    if (done_callback_ && !state_->abandoned) {
      done_callback_();
    }
  }

  // Called by the one thread that runs the refresh, or by the last holder.
  void End() {
    if (state_ == nullptr) {
      return;
    }
    callback_ = nullptr;
    done_callback_ = nullptr;
    const std::shared_ptr<State> state = std::move(state_);
    rpcClientNetlinkRefreshInFlight.DecrementBy(1);
    state->request_in_flight.Decrease();
  }

 private:
  std::shared_ptr<State> state_;
  Callback callback_;
  DoneCallback done_callback_;
};

NetlinkService::NetlinkService(Callback callback, DoneCallback done_callback)
    : callback_(std::move(callback)), done_callback_(std::move(done_callback)) {
  std::unique_ptr<NetlinkSocket> socket = OpenKernelNetlinkSocket();
  int kernel_level = 0;
  if (socket->descriptor() >= 0) {
    const std::vector<int32_t> version = GetKernelVersion();
    if (version.size() < 2) {
      LOG(ERROR) << "Failed to get system version.";
    }
    kernel_level = netlink_internal::KernelLevel(version);
  }
  state_ = std::make_shared<State>(std::move(socket), kernel_level, kMaxTimeWaitOnShutdownMs);
}

NetlinkService::NetlinkService(Callback callback, DoneCallback done_callback,
                               std::unique_ptr<NetlinkSocket> socket,
                               const std::vector<int32_t>& kernel_version,
                               int64_t max_wait_on_shutdown_ms)
    : callback_(std::move(callback)),
      done_callback_(std::move(done_callback)),
      state_(std::make_shared<State>(std::move(socket),
                                     netlink_internal::KernelLevel(kernel_version),
                                     max_wait_on_shutdown_ms)) {}

NetlinkService::~NetlinkService() {
  state_->shutting_down.store(true);
  state_->socket->Shutdown();
  if (!state_->request_in_flight.WaitForNoReferencesFor(state_->max_wait_on_shutdown_ms)) {
    // The refresh keeps the socket and its state alive until it ends, and calls nothing of the
    // owner any more.
    LOG(ERROR) << "Netlink data collection did not return within "
               << state_->max_wait_on_shutdown_ms << "ms on service shutdown. "
               << "This may happen if the service is about to terminate itself. Abandoning it.";
    MutexLock lock(&state_->callback_mutex);
    state_->abandoned = true;
  }
}

int NetlinkService::kernel_level() const {
  return state_->kernel_level;
}

bool NetlinkService::TriggerRefresh(Callback callback, DoneCallback done_callback, bool ipv6_only) {
  if (!callback) {
    // Nobody to hand the records to.
    return false;
  }
  if (state_->request_in_flight.Increase() > 1) {
    state_->request_in_flight.Decrease();
    return false;
  }
  rpcClientNetlinkRefreshInFlight.IncrementBy(1);
  TriggerInternalRefresh(
      std::make_shared<Refresh>(state_, std::move(callback), std::move(done_callback)), ipv6_only);
  return true;
}

bool NetlinkService::TriggerRefresh(bool ipv6_only) {
  return TriggerRefresh(callback_, done_callback_, ipv6_only);
}

void NetlinkService::RefreshAndWait() {
  TriggerRefresh(false);
  state_->request_in_flight.WaitForNoReferences();
}

void NetlinkService::TriggerInternalRefresh(const std::shared_ptr<Refresh>& refresh, bool ipv6) {
  State& state = refresh->state();
  if (state.shutting_down.load()) {
    refresh->Done();
    refresh->End();
    return;
  }
  const std::vector<uint8_t> request = netlink_internal::BuildRequest(ipv6);
  ssize_t sent;
  do {
    sent = state.socket->Send(request.data(), request.size());
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    const int error = errno;
    LOG(ERROR) << "NetlinkService failed to sendmsg: " << ErrnoToString(error);
    refresh->End();
    return;
  }
  try {
    GetDefaultThreadPool()->Add(
        "NetlinkService::Receiver", [refresh, ipv6] { Receiver(refresh, ipv6); }, 0);
  } catch (const RejectedExecutionException& e) {
    // The refresh ends when the refused task lets it go.
    LOG(WARNING) << "NetlinkService could not start its receiver: " << e.what();
  }
}

void NetlinkService::Receiver(const std::shared_ptr<Refresh>& refresh, bool ipv6) {
  State& state = refresh->state();
  const NetlinkService::Callback deliver =
      [&refresh](const Key& key, const NetlinkTargetData& data) { refresh->Deliver(key, data); };
  std::vector<uint8_t> buffer(kReceiveBufferSize);
  for (;;) {
    const ssize_t received = state.socket->Receive(buffer.data(), buffer.size());
    if (received < 0) {
      const int error = errno;
      if (error == EINTR) {
        LOG(INFO) << "recvmsg interrupted";
        continue;
      }
      if (!state.shutting_down.load()) {
        LOG(ERROR) << "NetlinkService recvmsg failed with " << ErrnoToString(error)
                   << ". socket << " << state.socket->descriptor();
      }
      break;
    }
    if (received == 0 || netlink_internal::ParseDatagram(
                             buffer.data(), static_cast<size_t>(received), state.kernel_level,
                             deliver) == netlink_internal::DatagramResult::kDumpEnded) {
      break;
    }
  }
  if (!ipv6) {
    TriggerInternalRefresh(refresh, true);
    return;
  }
  refresh->Done();
  refresh->End();
}

}  // namespace norvane::rpc
