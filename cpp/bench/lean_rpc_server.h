// LeanRpcServer: the least server that answers RPC frames correctly, for benchmarks that compare
// the client stack with a raw socket ping-pong against the same peer. One thread per accepted
// connection reads each frame as a blocking reader does (the record marker, then exactly the
// announced bytes, into a buffer kept for the connection), parses its header for the call id and
// answers it with one success response: a header with its checksum record, then an empty message
// segment (or the request's message when echoing) and no data (or the request's data when
// echoing). Frames already waiting behind the first are read too and all answered in one gathered
// write, so that a client that pipelines calls on one connection is not held back by the
// server; but only while the batch stays small (64 KiB), and a large answer is written as soon as
// it is made: a large frame behind others is read after their answers are out, as a server that
// answers each call when it is done would. (Answers held behind the batch's later 1 MiB writes
// kept a pipelining client's threads waiting for every write of the batch.) Keep-alives (empty
// frames) get no answer. Nothing is recorded or checked beyond what the answer needs.
//
// So both sides of a comparison pay the same server cost: the number of server threads is the
// number of connections the client opens.
//
// With a handler, the handler makes each answer's message and data instead (see LeanAnswer); a
// false from it ends the connection, which is how a request the handler cannot answer shows.
//
// Thread-safety: Start and Stop from one thread; the port may be read from any.

#ifndef NORVANE_BENCH_LEAN_RPC_SERVER_H_
#define NORVANE_BENCH_LEAN_RPC_SERVER_H_

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/base/checksum.h"
#include "client/pbrpc/checksum_record.h"
#include "client/rpc/wire/record_marker.h"
#include "pbrpc/RPC.pb.h"

namespace norvane::bench {

// One request as a handler sees it, and the answer it fills in.
struct LeanRequest {
  const pbrpc::RPCHeader* header;
  const char* message;  // without its checksum record
  size_t message_size;
  const char* data;
  size_t data_size;
};
struct LeanAnswer {
  // The serialised response message (appended to; the server adds its checksum record).
  std::string message;
  // The response data; the handler owns these bytes until its next call on this connection
  // (each connection's thread keeps a batch's answers until they are written).
  std::string data;
};
// Called on the connection's thread; `answer` arrives emptied to the checksum record's room.
using LeanHandler = std::function<bool(const LeanRequest& request, LeanAnswer* answer)>;

class LeanRpcServer {
 public:
  // With `echo`, a response carries the request's message and data back.
  explicit LeanRpcServer(bool echo = false) : echo_(echo) {}
  explicit LeanRpcServer(LeanHandler handler) : echo_(false), handler_(std::move(handler)) {}
  ~LeanRpcServer() { Stop(); }
  LeanRpcServer(const LeanRpcServer&) = delete;
  LeanRpcServer& operator=(const LeanRpcServer&) = delete;

  // Listens on 127.0.0.1 at a port of the system's choice and starts accepting.
  void Start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("lean server");
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  // Closes the listener and every connection and joins all threads.
  void Stop() {
    if (!acceptor_.joinable()) return;
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) thread.join();
    for (int fd : connections_) ::close(fd);
    connections_.clear();
  }

  uint16_t port() const { return port_; }
  // Connections accepted so far, each served by a thread of its own.
  int connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(connections_.size());
  }

 private:
  void Accept() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  static bool WriteFully(int fd, iovec* pieces, int count) {
    while (count > 0) {
      ssize_t n = ::writev(fd, pieces, std::min(count, IOV_MAX));
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      while (count > 0 && static_cast<size_t>(n) >= pieces->iov_len) {
        n -= static_cast<ssize_t>(pieces->iov_len);
        ++pieces;
        --count;
      }
      if (count > 0) {
        pieces->iov_base = static_cast<char*>(pieces->iov_base) + n;
        pieces->iov_len -= static_cast<size_t>(n);
      }
    }
    return true;
  }

  // Reads `size` bytes; with `only_if_waiting`, nothing (false, errno EAGAIN) when no byte is
  // waiting yet.
  static bool Read(int fd, char* out, size_t size, bool only_if_waiting = false) {
    while (size > 0) {
      const ssize_t n = ::recv(fd, out, size, only_if_waiting ? MSG_DONTWAIT : 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      only_if_waiting = false;
      out += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // Reads frames as a blocking reader does (the marker, then exactly the announced bytes); after
  // the first, further frames only while they are already waiting and the batch stays within 64
  // frames and kMaxBatchBytes; a waiting frame that would make the batch larger starts the next
  // one. The answers go out in gathered writes of about kMaxBatchBytes, in call order.
  void Serve(int fd) {
    constexpr size_t kMarker = RecordMarker::get_size();
    constexpr size_t kRecord = rpc::kChecksumRecordSize;
    constexpr size_t kMaxBatch = 64;
    constexpr size_t kMaxBatchBytes = 64 * 1024;
    // Marker and header segment of a response: a call id and a message type.
    constexpr size_t kHeadSize = kMarker + 64;
    std::vector<char> input;
    std::vector<std::pair<size_t, RecordMarker>> frames;
    std::vector<char> heads(kMaxBatch * kHeadSize);
    std::vector<LeanAnswer> answers(handler_ ? kMaxBatch : 0);
    std::vector<iovec> pieces;
    char empty_message[kRecord];
    rpc::WriteChecksumRecord(0, reinterpret_cast<uint8_t*>(empty_message));
    pbrpc::RPCHeader header;
    pbrpc::RPCHeader response;
    response.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
    // The marker of a frame read for a batch that it did not join; it opens the next batch.
    char marker_bytes[kMarker];
    bool marker_held = false;
    while (true) {
      frames.clear();
      size_t end = 0;
      while (frames.size() < kMaxBatch) {
        if (marker_held) {
          marker_held = false;
        } else if (!Read(fd, marker_bytes, kMarker, !frames.empty())) {
          if (!frames.empty() && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          return;
        }
        const RecordMarker marker(marker_bytes);
        const size_t size = size_t{marker.header_len()} + marker.message_len() + marker.data_len();
        if (size == 0) continue;  // a keep-alive
        if (!frames.empty() && end + size > kMaxBatchBytes) {
          marker_held = true;
          break;
        }
        if (input.size() < end + size) input.resize(end + size);
        if (!Read(fd, input.data() + end, size)) return;
        frames.emplace_back(end, marker);
        end += size;
      }
      pieces.clear();
      size_t unsent = 0;
      for (size_t i = 0; i < frames.size(); ++i) {
        const auto& [offset, marker] = frames[i];
        const char* request = input.data() + offset;
        if (marker.header_len() < kRecord ||
            !header.ParseFromArray(request + kRecord,
                                   static_cast<int>(marker.header_len() - kRecord))) {
          return;
        }
        char* head = heads.data() + i * kHeadSize;
        response.set_call_id(header.call_id());
        const size_t header_size = response.ByteSizeLong();
        auto* header_bytes = reinterpret_cast<uint8_t*>(head + kMarker + kRecord);
        response.SerializeWithCachedSizesToArray(header_bytes);
        rpc::WriteChecksumRecord(Crc32c(header_bytes, header_size),
                                 reinterpret_cast<uint8_t*>(head + kMarker));
        uint32_t message_len = echo_ ? marker.message_len() : kRecord;
        uint32_t data_len = echo_ ? marker.data_len() : 0;
        LeanAnswer* answer = handler_ ? &answers[i] : nullptr;
        if (answer != nullptr) {
          if (marker.message_len() < kRecord) return;
          const char* message = request + marker.header_len() + kRecord;
          const LeanRequest call{&header, message, marker.message_len() - kRecord,
                                 message + marker.message_len() - kRecord, marker.data_len()};
          answer->message.assign(kRecord, '\0');
          answer->data.clear();
          if (!handler_(call, answer)) return;
          auto* bytes = reinterpret_cast<uint8_t*>(answer->message.data());
          rpc::WriteChecksumRecord(Crc32c(bytes + kRecord, answer->message.size() - kRecord),
                                   bytes);
          message_len = static_cast<uint32_t>(answer->message.size());
          data_len = static_cast<uint32_t>(answer->data.size());
        }
        RecordMarker(static_cast<uint32_t>(header_size + kRecord), message_len, data_len)
            .Serialize(head);
        pieces.push_back({head, kMarker + kRecord + header_size});
        if (answer != nullptr) {
          pieces.push_back({answer->message.data(), message_len});
          if (data_len > 0) pieces.push_back({answer->data.data(), data_len});
        } else if (echo_) {
          pieces.push_back({const_cast<char*>(request) + marker.header_len(), message_len});
          if (data_len > 0) {
            pieces.push_back(
                {const_cast<char*>(request) + marker.header_len() + message_len, data_len});
          }
        } else {
          pieces.push_back({empty_message, kRecord});
        }
        // A large answer goes out at once rather than after the batch's later calls.
        unsent += kMarker + kRecord + header_size + message_len + data_len;
        if (unsent >= kMaxBatchBytes || i + 1 == frames.size()) {
          if (!WriteFully(fd, pieces.data(), static_cast<int>(pieces.size()))) return;
          pieces.clear();
          unsent = 0;
        }
      }
    }
  }

  const bool echo_;
  const LeanHandler handler_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
};

}  // namespace norvane::bench

#endif  // NORVANE_BENCH_LEAN_RPC_SERVER_H_
