// Canned kernel answers for the tests of the netlink TCP statistics: socket records, end and
// error messages built from the kernel's own structures, and a fake kernel socket that hands
// them out.

#ifndef NORVANE_TEST_NET_SOCKET_NETLINK_TEST_SUPPORT_H_
#define NORVANE_TEST_NET_SOCKET_NETLINK_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/net/socket/netlink_service.h"
#include "gtest/gtest.h"

namespace norvane::testing::netlink {

// A tcp_info whose every field the service reads is set, each to a value of its own.
inline tcp_info FullTcpInfo() {
  tcp_info info{};
  info.tcpi_retransmits = 3;
  info.tcpi_rto = 204000;
  info.tcpi_rtt = 1500;
  info.tcpi_rttvar = 700;
  info.tcpi_retrans = 2;
  info.tcpi_total_retrans = 17;
  info.tcpi_reordering = 5;
  info.tcpi_bytes_acked = 123456789;
  info.tcpi_bytes_received = 987654321;
  info.tcpi_delivery_rate = 1000000000;
  info.tcpi_delivery_rate_app_limited = 1;
  info.tcpi_busy_time = 4000;
  info.tcpi_rwnd_limited = 50;
  info.tcpi_sndbuf_limited = 60;
  return info;
}

inline void Append(std::string* out, const void* bytes, size_t size) {
  out->append(static_cast<const char*>(bytes), size);
}

inline void PadTo4(std::string* out) {
  while (out->size() % 4 != 0) out->push_back('\0');
}

inline void SetLength(std::string* message) {
  const uint32_t length = static_cast<uint32_t>(message->size());
  std::memcpy(message->data(), &length, sizeof(length));
}

inline std::string NetlinkHeader(uint16_t type) {
  nlmsghdr header{};
  header.nlmsg_type = type;
  std::string bytes;
  Append(&bytes, &header, sizeof(header));
  return bytes;
}

// One SOCK_DIAG_BY_FAMILY message; `info_length` bytes of `info` as its INET_DIAG_INFO attribute
// (none when 0).
inline std::string Record(int family, const std::string& source, uint16_t source_port,
                          const std::string& destination, uint16_t destination_port,
                          const tcp_info& info = FullTcpInfo(),
                          size_t info_length = sizeof(tcp_info)) {
  std::string message = NetlinkHeader(SOCK_DIAG_BY_FAMILY);
  inet_diag_msg record{};
  record.idiag_family = static_cast<uint8_t>(family);
  record.idiag_state = 1;
  record.id.idiag_sport = htons(source_port);
  record.id.idiag_dport = htons(destination_port);
  EXPECT_EQ(inet_pton(family, source.c_str(), record.id.idiag_src), 1);
  EXPECT_EQ(inet_pton(family, destination.c_str(), record.id.idiag_dst), 1);
  Append(&message, &record, sizeof(record));
  if (info_length > 0) {
    rtattr attribute{};
    attribute.rta_len = static_cast<uint16_t>(sizeof(attribute) + info_length);
    attribute.rta_type = INET_DIAG_INFO;
    Append(&message, &attribute, sizeof(attribute));
    Append(&message, &info, info_length);
    PadTo4(&message);
  }
  SetLength(&message);
  return message;
}

inline std::string Done() {
  std::string message = NetlinkHeader(NLMSG_DONE);
  const int32_t zero = 0;
  Append(&message, &zero, sizeof(zero));
  SetLength(&message);
  return message;
}

inline std::string Error(int error_number) {
  std::string message = NetlinkHeader(NLMSG_ERROR);
  nlmsgerr error{};
  error.error = -error_number;
  Append(&message, &error, sizeof(error));
  SetLength(&message);
  return message;
}

// The kernel side of a refresh, fed by the test: the requests it was sent, the datagrams it
// hands out one per Receive (blocking while there are none), and the shutdown that ends a
// blocked Receive unless the test makes it hang.
struct FakeKernel {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> requests;
  std::deque<std::string> datagrams;
  int send_errno = 0;
  bool shut_down = false;
  bool ignore_shutdown = false;
  bool released = false;
  bool receiving = false;
  std::atomic<bool> socket_destroyed{false};
  bool auto_answer = false;
  std::string ipv4_answer;
  std::string ipv6_answer;

  // From now on every dump request is answered at once: with `ipv4_records` or
  // `ipv6_records` (by the requested family) followed by the end of the dump.
  void AnswerEveryDump(std::string ipv4_records, std::string ipv6_records) {
    std::lock_guard<std::mutex> lock(mutex);
    auto_answer = true;
    ipv4_answer = std::move(ipv4_records);
    ipv6_answer = std::move(ipv6_records);
  }
  size_t RequestCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests.size();
  }
  void Push(const std::string& datagram) {
    std::lock_guard<std::mutex> lock(mutex);
    datagrams.push_back(datagram);
    changed.notify_all();
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool WaitForSocketDestroyed() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return socket_destroyed.load(); });
  }
  bool WaitUntilReceiving() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return receiving; });
  }
  std::vector<int> RequestedFamilies() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> families;
    for (const std::vector<uint8_t>& request : requests) families.push_back(request[16]);
    return families;
  }
};

class FakeNetlinkSocket : public rpc::NetlinkSocket {
 public:
  explicit FakeNetlinkSocket(std::shared_ptr<FakeKernel> kernel) : kernel_(std::move(kernel)) {}
  ~FakeNetlinkSocket() override {
    std::lock_guard<std::mutex> lock(kernel_->mutex);
    kernel_->socket_destroyed.store(true);
    kernel_->changed.notify_all();
  }

  ssize_t Send(const void* request, size_t size) override {
    std::lock_guard<std::mutex> lock(kernel_->mutex);
    if (kernel_->send_errno != 0) {
      errno = kernel_->send_errno;
      return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(request);
    kernel_->requests.emplace_back(bytes, bytes + size);
    if (kernel_->auto_answer) {
      kernel_->datagrams.push_back(
          (bytes[16] == AF_INET ? kernel_->ipv4_answer : kernel_->ipv6_answer) + Done());
      kernel_->changed.notify_all();
    }
    return static_cast<ssize_t>(size);
  }

  ssize_t Receive(void* buffer, size_t size) override {
    std::unique_lock<std::mutex> lock(kernel_->mutex);
    kernel_->receiving = true;
    kernel_->changed.notify_all();
    kernel_->changed.wait(lock, [&] {
      return !kernel_->datagrams.empty() || kernel_->released ||
             (kernel_->shut_down && !kernel_->ignore_shutdown);
    });
    kernel_->receiving = false;
    if (kernel_->datagrams.empty()) return 0;
    const std::string datagram = kernel_->datagrams.front();
    kernel_->datagrams.pop_front();
    const size_t length = std::min(size, datagram.size());
    std::memcpy(buffer, datagram.data(), length);
    return static_cast<ssize_t>(length);
  }

  void Shutdown() override {
    std::lock_guard<std::mutex> lock(kernel_->mutex);
    kernel_->shut_down = true;
    kernel_->changed.notify_all();
  }

  int descriptor() const override { return 42; }

 private:
  std::shared_ptr<FakeKernel> kernel_;
};

}  // namespace norvane::testing::netlink

#endif  // NORVANE_TEST_NET_SOCKET_NETLINK_TEST_SUPPORT_H_
