// UdpPingResponder: the UDP side of the ServicePing service (interface 10001, procedure 1) on
// 127.0.0.1, for tests of the ping client and the endpoint monitor. Every datagram is recorded;
// a ping that parses is answered, while answering is switched on, with a success response that
// echoes its call id and token and carries the configured service start time. Like the loopback
// RPC server it frames with code of its own and shares only the schema messages with the client
// library.
//
// Tests can also send any bytes from the responder's socket (SendTo), to answer late, forge or
// corrupt answers.
//
// Thread-safety: every public operation may be called from any thread. One thread of the
// responder receives and answers.

#ifndef NORVANE_TESTING_UDP_PING_RESPONDER_H_
#define NORVANE_TESTING_UDP_PING_RESPONDER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace norvane::pbrpc {
class RPCHeader;
}  // namespace norvane::pbrpc

namespace norvane::testing {

// One datagram as the responder received it.
struct ReceivedPing {
  std::string bytes;
  // The sender's address text and port.
  std::string sender_address;
  uint16_t sender_port = 0;
  // Whether marker, header and ServicePingRequest parsed within the datagram.
  bool parsed = false;
  uint32_t call_id = 0;
  uint32_t interface_id = 0;
  uint32_t proc_id = 0;
  std::string token;
};

class UdpPingResponder {
 public:
  // Binds 127.0.0.1 on a free port and starts receiving; answering is on. Throws
  // std::runtime_error when the socket cannot be set up.
  UdpPingResponder();
  ~UdpPingResponder();
  UdpPingResponder(const UdpPingResponder&) = delete;
  UdpPingResponder& operator=(const UdpPingResponder&) = delete;

  uint16_t port() const { return port_; }

  // While off, pings are recorded but not answered.
  void SetAnswering(bool answering);
  // The service_start_timestamp_ms of the answers; 0 leaves the field out.
  void SetServiceStartMs(int64_t service_start_ms);

  std::vector<ReceivedPing> pings() const;
  // True once at least `count` datagrams arrived; false after `timeout_ms`.
  bool WaitForPings(size_t count, int64_t timeout_ms = 10000) const;
  int answers_sent() const { return answers_sent_.load(); }

  // Sends `bytes` as one datagram from the responder's socket to address:port.
  void SendTo(const std::string& address, uint16_t port, const std::string& bytes);

  // The answer frame of a ping: marker, checksummed RPCHeader (call id, RPC_RESPONSE_SUCCESS)
  // and checksummed ServicePingResponse (token, remote time, start time when not 0).
  static std::string Answer(uint32_t call_id, const std::string& token, int64_t service_start_ms);
  // A frame of any header and message, each behind its checksum record, without data.
  static std::string Frame(const pbrpc::RPCHeader& header,
                           const google::protobuf::MessageLite& message);
  // Parses a ping datagram into `ping` (bytes and sender are left alone).
  static void Parse(const std::string& datagram, ReceivedPing* ping);

 private:
  void Run();

  int fd_ = -1;
  // Written to wake the receiving thread at destruction.
  int wake_fds_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> answering_{true};
  std::atomic<int64_t> service_start_ms_{0};
  std::atomic<int> answers_sent_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedPing> pings_;
  std::thread thread_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_UDP_PING_RESPONDER_H_
