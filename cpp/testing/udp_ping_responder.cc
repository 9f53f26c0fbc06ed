/*
 * Answers pings over a loopback UDP socket and keeps a record of what arrived. One thread waits on
 * the socket and on a wake pipe; it parses each datagram, stores it under the mutex, wakes waiting
 * tests and then sends the answer. Frame and Parse share one layout: a marker of three big-endian
 * lengths, then a header and a message segment, each led by a checksum record. The switches and
 * the answer counter are atomics, so tests can use them while the thread runs.
 */
#include "testing/udp_ping_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "foundation/SERVICEPING.pb.h"
#include "pbrpc/RPC.pb.h"
#include "testing/loopback_rpc_server.h"

namespace norvane::testing {
namespace {

// Three lengths of four bytes: header, message and data.
constexpr size_t kDatagramMarkerSize = 12;
// Two tag bytes and four CRC bytes.
constexpr size_t kDatagramChecksumRecordSize = 6;
// Larger than any UDP payload over IPv4, so a datagram is never cut short.
constexpr size_t kMaxDatagram = 65536;

void AppendUint32BigEndian(std::string* out, uint32_t value) {
  // The highest byte goes first: 258 becomes 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(value >> shift));
}

// The caller must make sure that four bytes exist at `offset`. Reading them as unsigned keeps a
// byte such as 0xFF from being sign-extended into the higher bits.
uint32_t ReadBigEndian32(const std::string& bytes, size_t offset) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + offset);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The checksum record (tag of field 666, CRC-32C little endian) followed by `payload`.
std::string Segment(const std::string& payload) {
  // The checksum covers the payload alone, not the record in front of it.
  const uint32_t crc = LoopbackCrc32c(payload.data(), payload.size());
  // The tag is (666 << 3) | 5 = 5333 for a fixed 32-bit field; as a varint its low seven bits with
  // the continuation bit give D5, and the remaining 41 gives 29.
  std::string segment("\xD5\x29", 2);
  for (int i = 0; i < 4; ++i) segment.push_back(static_cast<char>(crc >> (8 * i)));
  return segment + payload;
}

}  // namespace

UdpPingResponder::UdpPingResponder() {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0 || pipe(wake_fds_) != 0) {
    throw std::runtime_error(std::string("UdpPingResponder: ") + std::strerror(errno));
  }
  // The port stays zero, so the system picks a free one, and getsockname then reads back which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The text is taken first because close may change errno.
    const std::string error = std::strerror(errno);
    close(fd_);
    throw std::runtime_error("UdpPingResponder: cannot bind: " + error);
  }
  port_ = ntohs(address.sin_port);
  // Started last, since Run uses the socket and the pipe at once.
  thread_ = std::thread([this] { Run(); });
}

// The byte in the pipe ends a poll that has no timeout. The descriptors are closed only after the
// join, so the thread cannot touch one that is closed or already reused.
UdpPingResponder::~UdpPingResponder() {
  const char stop = 's';
  ssize_t ignored = write(wake_fds_[1], &stop, 1);
  (void)ignored;
  thread_.join();
  close(wake_fds_[0]);
  close(wake_fds_[1]);
  close(fd_);
}

void UdpPingResponder::SetAnswering(bool answering) {
  answering_.store(answering);
}

void UdpPingResponder::SetServiceStartMs(int64_t service_start_ms) {
  service_start_ms_.store(service_start_ms);
}

std::vector<ReceivedPing> UdpPingResponder::pings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pings_;
}

// Counts all datagrams since construction, including those that did not parse. The record never
// shrinks, so a test waiting for one more ping must ask for the earlier count plus one.
bool UdpPingResponder::WaitForPings(size_t count, int64_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return pings_.size() >= count; });
}

void UdpPingResponder::SendTo(const std::string& address, uint16_t port, const std::string& bytes) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  // Both pointers view the same storage; the branch that succeeds decides how it is filled.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(*v4);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1 &&
             IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    // The socket is IPv4: a mapped address is sent to as what it maps.
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, &v6->sin6_addr.s6_addr[12], 4);
    v4->sin_port = htons(port);
    length = sizeof(*v4);
  } else {
    throw std::runtime_error("UdpPingResponder: not an IPv4 address: " + address);
  }
  // Uses the receiving socket, so the datagram carries the same source port as a regular answer.
  if (sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&storage), length) <
      0) {
    throw std::runtime_error(std::string("UdpPingResponder: sendto: ") + std::strerror(errno));
  }
}

std::string UdpPingResponder::Answer(uint32_t call_id, const std::string& token,
                                     int64_t service_start_ms) {
  pbrpc::RPCHeader header;
  header.set_call_id(call_id);
  header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
  pbrpc::ServicePingResponse response;
  response.set_remote_timestamp_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  response.set_token(token);
  if (service_start_ms != 0) {
    response.set_service_start_timestamp_ms(service_start_ms);
  }
  return Frame(header, response);
}

std::string UdpPingResponder::Frame(const pbrpc::RPCHeader& header,
                                    const google::protobuf::MessageLite& message) {
  const std::string header_segment = Segment(header.SerializeAsString());
  const std::string message_segment = Segment(message.SerializeAsString());
  std::string frame;
  // The lengths include the checksum records. A 10-byte header and a 20-byte message give 16, 26
  // and 0, and a frame of 12 + 16 + 26 = 54 bytes.
  AppendUint32BigEndian(&frame, static_cast<uint32_t>(header_segment.size()));
  AppendUint32BigEndian(&frame, static_cast<uint32_t>(message_segment.size()));
  AppendUint32BigEndian(&frame, 0);
  return frame + header_segment + message_segment;
}

void UdpPingResponder::Parse(const std::string& datagram, ReceivedPing* ping) {
  // Cleared first, so each early return below reports failure; the other fields then keep the
  // values they had.
  ping->parsed = false;
  if (datagram.size() < kDatagramMarkerSize) return;
  // Only the low 24 bits count as length: 0x01000010 gives 16. The 64-bit type keeps the sum below
  // from wrapping when a datagram claims huge lengths.
  const uint64_t header_len = ReadBigEndian32(datagram, 0) & 0xffffff;
  const uint64_t message_len = ReadBigEndian32(datagram, 4);
  // A length under 6 would make the subtractions below wrap around. With lengths 16 and 26, a
  // datagram of 53 bytes is refused and one of 54 or more is accepted, so trailing bytes are
  // allowed.
  if (header_len < kDatagramChecksumRecordSize || message_len < kDatagramChecksumRecordSize ||
      kDatagramMarkerSize + header_len + message_len > datagram.size()) {
    return;
  }
  pbrpc::RPCHeader header;
  pbrpc::ServicePingRequest request;
  // Each payload starts behind its checksum record, which is skipped without being compared. With
  // lengths 16 and 26 the header is 10 bytes at offset 18 and the message 20 bytes at offset 34.
  if (!header.ParseFromString(datagram.substr(kDatagramMarkerSize + kDatagramChecksumRecordSize,
                                              header_len - kDatagramChecksumRecordSize)) ||
      !request.ParseFromString(
          datagram.substr(kDatagramMarkerSize + header_len + kDatagramChecksumRecordSize,
                          message_len - kDatagramChecksumRecordSize))) {
    return;
  }
  ping->parsed = true;
  ping->call_id = header.call_id();
  // Recorded for tests to check; the interface and procedure do not decide whether a ping is
  // answered.
  ping->interface_id = header.request_header().interface_id();
  ping->proc_id = header.request_header().proc_id();
  ping->token = request.token();
}

void UdpPingResponder::Run() {
  std::string buffer(kMaxDatagram, '\0');
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      // A signal interrupted the wait, so it starts again.
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so a stop request wins over datagrams still queued.
    if (fds[1].revents != 0) return;
    sockaddr_in sender{};
    socklen_t sender_length = sizeof(sender);
    const ssize_t received = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                      reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (received < 0) continue;
    ReceivedPing ping;
    // An empty datagram is recorded too, with `parsed` false.
    ping.bytes = buffer.substr(0, static_cast<size_t>(received));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sender.sin_addr, text, sizeof(text));
    ping.sender_address = text;
    ping.sender_port = ntohs(sender.sin_port);
    Parse(ping.bytes, &ping);
    // Recorded before it is answered, so that whoever sees the answer also sees the ping.
    const bool answer = ping.parsed && answering_.load();
    // Built before the ping is moved into the record, because it needs the call id and token.
    const std::string answer_bytes =
        answer ? Answer(ping.call_id, ping.token, service_start_ms_.load()) : std::string();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pings_.push_back(std::move(ping));
    }
    changed_.notify_all();
    // Sent without holding the mutex. The counter rises only after a successful send, so a client
    // may see the answer slightly before answers_sent() includes it.
    if (answer && sendto(fd_, answer_bytes.data(), answer_bytes.size(), 0,
                         reinterpret_cast<sockaddr*>(&sender), sender_length) >= 0) {
      answers_sent_.fetch_add(1);
    }
  }
}

}  // namespace norvane::testing
