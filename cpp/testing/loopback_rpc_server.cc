/*
 * Plays the server side of a protobuf RPC protocol on a loopback TCP port, with scripted answers,
 * delays, damaged frames and closed connections. An acceptor thread gives each accepted socket a
 * serving thread, which does the TLS handshake if one is configured, reads frames, records the
 * requests and chooses a response from the rules, the resolver table or the handler, in that
 * order. Answers leave on the serving thread, on the scheduler thread when delayed or spaced, or
 * on the thread that calls ReleaseHeld. mutex_ guards the server's lists and changed_ announces
 * changes to them, while socket writes run outside mutex_ under each connection's own write lock.
 * Stop keeps the port and the recorded requests, so a later Start listens at the same address.
 */
#include "testing/loopback_rpc_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <google/protobuf/message_lite.h>

#include "testing/tls_test_material.h"

namespace norvane::testing {
namespace {

// Three big-endian 32-bit words: the version in the top byte with the header length in the low 24
// bits, then the message length, then the data length.
constexpr size_t kMarkerSize = 12;
// Two tag bytes and four CRC bytes. The record stands before the header and before the message and
// counts in their marker lengths; the data section has none.
constexpr size_t kChecksumRecordSize = 6;
// The tag of RPCHeaderChecksum.crc_iscsi (field 666, fixed32).
constexpr uint8_t kChecksumTag0 = 0xD5;
// Field 666 with wire type 5 gives 666 * 8 + 5 = 5333 = 0x14D5. As a varint the low seven bits
// come first with the continuation bit set, 0xD5, and then 5333 >> 7 = 0x29.
constexpr uint8_t kChecksumTag1 = 0x29;
// Poll period of a blocked write, so that closing a connection ends it.
constexpr int kWritePollMs = 50;
// The interval between the pieces of a paced frame.
constexpr int64_t kPacePieceMs = 50;
// The largest receive buffer a connection keeps between frames, and the slack below which a
// buffer is reused for a section of any shorter length.
constexpr size_t kKeptReceiveBytes = size_t{8} << 20;
constexpr size_t kMinKeptReceiveBytes = 4096;
// The registry's target-resolution service and its procedures.
constexpr uint32_t kResolverInterfaceId = 12001;
constexpr uint32_t kResolveTargetProcId = 1;
constexpr uint32_t kResolveTargetBatchProcId = 2;

// Due times and receive times share this monotonic clock, so a change of the wall clock neither
// fires nor delays a scheduled task.
int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Each byte is widened before its shift: a promoted int would overflow for a first byte of 0x80 or
// more. The bytes 00 00 01 02 give 258.
uint32_t ReadBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void AppendBigEndian32(std::string* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(value >> shift));
}

// The header length is cut to 24 bits so that it cannot run into the version byte. Version 0 with
// lengths 20, 8 and 0 gives 00000014 00000008 00000000 in hex.
std::string Marker(uint8_t version, uint32_t header_len, uint32_t message_len, uint32_t data_len) {
  std::string marker;
  AppendBigEndian32(&marker, (uint32_t{version} << 24) | (header_len & 0xffffff));
  AppendBigEndian32(&marker, message_len);
  AppendBigEndian32(&marker, data_len);
  return marker;
}

// A checksum record followed by `payload`.
std::string Segment(const std::string& payload, bool corrupt_checksum) {
  // The CRC covers the payload without the record itself. An empty payload still yields a segment
  // of 6 bytes.
  uint32_t crc = LoopbackCrc32c(payload.data(), payload.size());
  // Flipping one bit is sure to cause a mismatch while all lengths stay right, so the reader meets
  // a checksum error and not a framing error.
  if (corrupt_checksum) crc ^= 1;
  std::string segment;
  segment.push_back(static_cast<char>(kChecksumTag0));
  segment.push_back(static_cast<char>(kChecksumTag1));
  // Low byte first, as protobuf encodes a fixed32.
  for (int i = 0; i < 4; ++i) segment.push_back(static_cast<char>(crc >> (8 * i)));
  return segment + payload;
}

// Whether the segment's checksum record is well-formed and matches the bytes behind it.
bool SegmentChecksumMatches(const std::string& segment) {
  // Guards the six byte reads below. It also means that a section of length zero counts as a
  // mismatch, since it has no record at all.
  if (segment.size() < kChecksumRecordSize) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(segment.data());
  if (bytes[0] != kChecksumTag0 || bytes[1] != kChecksumTag1) return false;
  const uint32_t recorded = uint32_t{bytes[2]} | (uint32_t{bytes[3]} << 8) |
                            (uint32_t{bytes[4]} << 16) | (uint32_t{bytes[5]} << 24);
  return recorded ==
         LoopbackCrc32c(bytes + kChecksumRecordSize, segment.size() - kChecksumRecordSize);
}

// Drops the record without checking it; a segment too short to hold one gives an empty payload.
std::string PayloadOf(const std::string& segment) {
  return segment.size() <= kChecksumRecordSize ? std::string()
                                               : segment.substr(kChecksumRecordSize);
}

// Builds a whole frame and applies the faults that concern the version, header or message segment;
// other fault values leave the frame intact here and are handled by SendResponseFrames. The marker
// is computed after the damage, so its lengths match the bytes that follow.
std::string Frame(const pbrpc::RPCHeader& header, const ResponsePart& part, ResponseFault fault) {
  // The partial form also serializes a header whose required fields are not all set, which a test
  // may want to send.
  const std::string serialized_header = header.SerializePartialAsString();
  // Four 0xff bytes are a varint that does not end, so parsing fails although the checksum over
  // them is right.
  std::string header_segment =
      fault == ResponseFault::kUnparsableHeader
          ? Segment(std::string("\xff\xff\xff\xff", 4), false)
          : Segment(serialized_header, fault == ResponseFault::kBadHeaderChecksum);
  std::string message_segment = Segment(part.message, fault == ResponseFault::kBadMessageChecksum);
  if (fault == ResponseFault::kShortSegments) {
    // Both lengths are below the 6 bytes of a checksum record, so the reader cannot even find the
    // CRC.
    header_segment.resize(3);
    message_segment.resize(2);
  }
  const uint8_t version = fault == ResponseFault::kMarkerVersion ? 1 : 0;
  // Built in one allocation: the data part may be a large read's, copied once.
  std::string frame = Marker(version, static_cast<uint32_t>(header_segment.size()),
                             static_cast<uint32_t>(message_segment.size()),
                             static_cast<uint32_t>(part.data.size()));
  frame.reserve(frame.size() + header_segment.size() + message_segment.size() + part.data.size());
  frame += header_segment;
  frame += message_segment;
  frame += part.data;
  return frame;
}

// Tells whether the negotiated suite encrypts, by looking for "Enc=None" in OpenSSL's description
// of it. Without a cipher the answer is false; when the description cannot be had it is true, so
// the connection stays with TLS records.
bool CipherEncrypts(const SSL* ssl) {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (cipher == nullptr) return false;
  char description[256];
  if (SSL_CIPHER_description(cipher, description, sizeof(description)) == nullptr) return true;
  return std::strstr(description, "Enc=None") == nullptr;
}

// Recomputes the SipHash-2-4 of the header as it was before signing and compares it with the
// signature carried. The result is a verdict for the recorded request; HandleRequest answers the
// call whatever it is.
SignatureCheck CheckSignature(const pbrpc::RPCHeader& header,
                              const std::map<std::string, std::string>& keys) {
  if (!header.has_request_header_signature()) return SignatureCheck::kUnsigned;
  const std::string& key_id = header.request_header().delegation_credentials().access_key_id();
  const auto key = keys.find(key_id);
  // The hash reads 16 key bytes without knowing the string's length, so a key of another size must
  // be turned away here.
  if (key == keys.end() || key->second.size() != 16) return SignatureCheck::kUnknownKey;
  pbrpc::RPCHeader unsigned_header = header;
  // Both fields are taken out because the signature covers neither itself nor the checksum.
  unsigned_header.clear_request_header_signature();
  unsigned_header.clear_crc_iscsi();
  const std::string serialized = unsigned_header.SerializePartialAsString();
  const uint64_t hash = LoopbackSipHash24(serialized.data(), serialized.size(),
                                          reinterpret_cast<const uint8_t*>(key->second.data()));
  std::string expected;
  // The signature is the 64-bit hash as eight bytes, lowest first.
  for (int i = 0; i < 8; ++i) expected.push_back(static_cast<char>(hash >> (8 * i)));
  return header.request_header_signature().signature() == expected ? SignatureCheck::kValid
                                                                   : SignatureCheck::kInvalid;
}

}  // namespace

// One accepted socket. The thread that serves it owns the descriptor and closes it (Finish);
// other threads write frames (under write_mutex_) and close it logically (Close), which only
// shuts the socket down so that the serving thread's reads end.
class LoopbackRpcServer::Connection {
 public:
  Connection(uint64_t id, int fd) : id_(id), fd_(fd) {}
  ~Connection() { Finish(); }

  uint64_t id() const { return id_; }
  // True from the first Close on, while the descriptor may stay open until the serving thread
  // reaches Finish.
  bool closed() const { return closed_.load(); }
  // Set once the connection may carry frames (after its TLS handshake): a frame written before
  // would not go out as TLS records. Set and waited for under the server's mutex.
  bool set_up() const { return set_up_.load(); }
  void MarkSetUp() { set_up_.store(true); }

  // Takes ownership of `ssl`, which Finish frees. With `records` the socket becomes non-blocking,
  // because reads and writes share ssl_mutex_: a read that blocked inside SSL_read would keep all
  // writers out. Without `records` the SSL object is merely kept and the bytes travel in
  // plaintext. It must come before MarkSetUp, since other threads may write from then on.
  void SetTls(SSL* ssl, bool records) {
    ssl_ = ssl;
    tls_records_ = records;
    if (records) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  int fd() const { return fd_; }

  // Reads exactly `size` bytes; false at end of stream or on an error.
  bool ReadExact(char* destination, size_t size) {
    // TCP may deliver a section in pieces. A size of 0 succeeds without touching the socket, which
    // frames with an empty section rely on.
    while (size > 0) {
      const ssize_t got = ReadSome(destination, size);
      if (got <= 0) return false;
      destination += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  }

  // Writes all of `bytes` as one unit among the frames of this connection.
  bool Write(const std::string& bytes) {
    // Held until the last byte is out, so that frames written by other threads cannot mix with
    // this one.
    std::lock_guard<std::mutex> lock(write_mutex_);
    return WriteLocked(bytes.data(), bytes.size());
  }

  // Writes `bytes` as Write does, at `bytes_per_s`: a piece every kPacePieceMs, each piece due at
  // the time the rate gives it from the start, so that the pace holds however long the pieces take
  // to go out. False when the connection closed or failed before the end.
  bool WritePaced(const std::string& bytes, int64_t bytes_per_s) {
    // The lock spans the waits between the pieces as well, so another frame for this connection, a
    // keep-alive included, waits until the paced one is complete.
    std::lock_guard<std::mutex> lock(write_mutex_);
    // At 1,000,000 bytes per second a piece is 50,000 bytes. Below 20 bytes per second the
    // division gives 0, and the minimum of one byte keeps the loop moving.
    const size_t piece =
        static_cast<size_t>(std::max<int64_t>(1, bytes_per_s * kPacePieceMs / 1000));
    const auto start = std::chrono::steady_clock::now();
    for (size_t done = 0; done < bytes.size();) {
      // Counted from the start and not from the last piece: at 1,000,000 bytes per second the
      // piece after the first 50,000 bytes is due at 50 ms, even if the first took 30 ms to send.
      // The first piece is due at once.
      const auto due = start + std::chrono::microseconds(static_cast<int64_t>(
                                   static_cast<double>(done) * 1e6 / bytes_per_s));
      {
        std::unique_lock<std::mutex> fd_lock(fd_mutex_);
        // Waiting on the condition instead of sleeping lets Close end a slow frame at once. A due
        // time already past just tests the flag.
        if (closed_changed_.wait_until(fd_lock, due, [this] { return closed_.load(); })) {
          return false;
        }
      }
      const size_t size = std::min(piece, bytes.size() - done);
      if (!WriteLocked(bytes.data() + done, size)) return false;
      done += size;
    }
    return true;
  }

  // Ends the connection the given way; the serving thread then stops reading. Only the first
  // call acts.
  void Close(CloseMode mode) {
    // kNone is tested first, since the exchange would otherwise mark a connection closed that
    // should stay open.
    if (mode == CloseMode::kNone || closed_.exchange(true)) return;
    // Keeps Finish from closing the descriptor between the check and the shutdown, when its number
    // could already belong to another socket. Taking the lock also ensures that a waiter which has
    // just read closed_ as false is asleep before the notification. write_mutex_ is not taken, so
    // Close can cut short a write that is stuck.
    std::lock_guard<std::mutex> lock(fd_mutex_);
    if (fd_ < 0) return;
    if (mode == CloseMode::kReset) {
      // With a zero linger time the close of the descriptor sends an RST; SHUT_RD wakes the
      // serving thread without sending anything.
      linger option = {1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
      shutdown(fd_, SHUT_RD);
    } else {
      // Ends both directions: the client sees the end of the stream, and the serving thread's
      // blocked read returns.
      shutdown(fd_, SHUT_RDWR);
    }
    closed_changed_.notify_all();
  }

  // Blocks until Close.
  void WaitUntilClosed() {
    std::unique_lock<std::mutex> lock(fd_mutex_);
    closed_changed_.wait(lock, [this] { return closed_.load(); });
  }

  // Closes the descriptor; called by the serving thread when it is done.
  void Finish() {
    // Set before waiting for write_mutex_: a writer stuck on a full socket notices the flag after
    // at most one poll period and lets go of the lock.
    closed_.store(true);
    // write_mutex_ is taken before fd_mutex_, the same order as in WritePaced; the reverse could
    // deadlock. With both held, no write or shutdown is using the descriptor or the SSL object
    // while they go away.
    std::lock_guard<std::mutex> write_lock(write_mutex_);
    std::lock_guard<std::mutex> lock(fd_mutex_);
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
      // Clearing the pointer here and the descriptor below makes a second call harmless, as the
      // destructor calls Finish again.
      ssl_ = nullptr;
    }
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
    closed_changed_.notify_all();
  }

  // Stop joins it while it still holds a reference to the connection. The thread's closure holds a
  // reference too, and destroying a std::thread that is still joinable ends the process.
  std::thread thread;

 private:
  // REQUIRES: write_mutex_ is held.
  bool WriteLocked(const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      // Tested before each attempt, so a Close during a poll ends the write with the frame
      // incomplete.
      if (fd_ < 0 || closed_.load()) return false;
      ssize_t wrote;
      bool want_write = false;
      if (tls_records_) {
        // Held for one SSL_write and not for the poll below, so that the serving thread can read
        // meanwhile.
        std::lock_guard<std::mutex> ssl_lock(ssl_mutex_);
        // SSL_get_error also looks at the thread's error queue; an old entry would turn a plain
        // "try again" into a failure.
        ERR_clear_error();
        const int n = SSL_write(ssl_, data + done, static_cast<int>(size - done));
        wrote = n;
        if (n <= 0) {
          const int error = SSL_get_error(ssl_, n);
          if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return false;
          want_write = true;
        }
      } else {
        // The plaintext socket is a blocking one, and MSG_DONTWAIT makes this call return when the
        // send buffer is full so that closed_ is looked at again. MSG_NOSIGNAL turns a broken pipe
        // into an error result instead of SIGPIPE.
        wrote = send(fd_, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
          want_write = true;
        }
      }
      if (want_write) {
        pollfd p = {fd_, POLLOUT, 0};
        // A time-out is no error: the loop checks closed_ and tries again with the bytes not yet
        // sent.
        poll(&p, 1, kWritePollMs);
        continue;
      }
      done += static_cast<size_t>(wrote);
    }
    return true;
  }

  // Returns at least one byte's count, or zero or less when the stream ended or failed. It blocks
  // without a time limit; the shutdown in Close is what wakes it.
  ssize_t ReadSome(char* destination, size_t size) {
    if (!tls_records_) {
      while (true) {
        const ssize_t got = recv(fd_, destination, size, 0);
        if (got >= 0 || errno != EINTR) return got;
      }
    }
    while (true) {
      {
        std::lock_guard<std::mutex> lock(ssl_mutex_);
        ERR_clear_error();
        // The cap keeps a section length, which can be up to 32 bits, within the int that SSL_read
        // takes; ReadExact asks again for the rest.
        const int got =
            SSL_read(ssl_, destination, static_cast<int>(std::min<size_t>(size, 1 << 30)));
        if (got > 0) return got;
        if (SSL_get_error(ssl_, got) != SSL_ERROR_WANT_READ) return -1;
      }
      // Reached with ssl_mutex_ released, so writers go on while the connection has nothing to
      // read.
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
    }
  }

  const uint64_t id_;
  int fd_;
  SSL* ssl_ = nullptr;
  bool tls_records_ = false;
  std::atomic<bool> set_up_{false};
  std::atomic<bool> closed_{false};
  // Held for a complete frame, waits included.
  std::mutex write_mutex_;
  // Serializes calls on the one SSL object, which two threads may not use at once; held for a
  // single call.
  std::mutex ssl_mutex_;
  // Protects the descriptor against being closed during Close, and is the mutex of
  // closed_changed_. When both are needed it is taken after write_mutex_.
  std::mutex fd_mutex_;
  std::condition_variable closed_changed_;
};

// A task for the scheduler thread; `sequence` puts tasks with the same due time in the order they
// were scheduled.
struct LoopbackRpcServer::Scheduled {
  int64_t due_ms;
  uint64_t sequence;
  std::function<void()> task;
};

// An answer kept back until ReleaseHeld. The weak reference does not keep a connection alive that
// Stop has let go.
struct LoopbackRpcServer::Held {
  std::weak_ptr<Connection> connection;
  uint32_t call_id;
  Response response;
};

// A call kept open by Response::stream: frames go to its connection as long as it is open.
class LoopbackRpcServer::WireStream : public ResponseStream {
 public:
  WireStream(std::weak_ptr<Connection> connection, uint32_t call_id)
      : connection_(std::move(connection)), call_id_(call_id) {}

  // Sends one interim frame, which leaves the call open at the client. The result is false once
  // the stream was finished or abandoned or the connection closed.
  bool Send(const ResponsePart& part) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto connection = connection_.lock();
    if (finished_ || connection == nullptr || connection->closed()) return false;
    pbrpc::RPCHeader header;
    header.set_call_id(call_id_);
    header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
    header.set_interim_response(true);
    return connection->Write(Frame(header, part, ResponseFault::kNone));
  }

  // Sends the closing frame from the response's error or final part; its other settings, such as
  // delay or fault, have no effect here.
  bool Finish(const Response& response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto connection = connection_.lock();
    if (finished_ || connection == nullptr || connection->closed()) return false;
    // Set before the write, so the stream counts as finished even when the write fails and no
    // second closing frame can follow.
    finished_ = true;
    pbrpc::RPCHeader header;
    header.set_call_id(call_id_);
    header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
    if (response.error.has_value()) {
      header.set_message_type(pbrpc::RPC_RESPONSE_ERROR);
      *header.mutable_error_response() = *response.error;
    }
    return connection->Write(Frame(header, response.final_part, ResponseFault::kNone));
  }

  // Ends the stream without a closing frame by closing the whole connection, so other calls open
  // on it are cut off too.
  void Abandon() override {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    if (auto connection = connection_.lock()) connection->Close(CloseMode::kEof);
  }

 private:
  const std::weak_ptr<Connection> connection_;
  const uint32_t call_id_;
  // Keeps the frames of the stream in order and ends it once.
  std::mutex mutex_;
  bool finished_ = false;
};

Response Response::Success(std::string message, std::string data) {
  Response response;
  response.final_part = {std::move(message), std::move(data)};
  return response;
}

Response Response::Success(const google::protobuf::MessageLite& message, std::string data) {
  return Success(message.SerializePartialAsString(), std::move(data));
}

Response Response::Error(pbrpc::ErrorType type, std::string text, pbrpc::POSIXErrno posix_errno) {
  Response response;
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(type);
  error.set_posix_errno(posix_errno);
  // An empty text leaves the field unset, so the client sees a response without a message rather
  // than an empty one.
  if (!text.empty()) error.set_error_message(std::move(text));
  response.error = std::move(error);
  return response;
}

Response Response::Redirect(std::string target) {
  Response response = Error(pbrpc::REDIRECT);
  response.error->set_redirect_target(std::move(target));
  return response;
}

// The call gets no answer while its connection stays open and goes on serving others.
Response Response::Never() {
  Response response;
  response.never = true;
  return response;
}

Response Response::Fault(ResponseFault fault) {
  Response response;
  response.fault = fault;
  return response;
}

// Closes the connection in place of answering. With kNone nothing is closed and the response is an
// ordinary empty success.
Response Response::CloseConnection(CloseMode mode) {
  Response response;
  response.close_before = mode;
  return response;
}

LoopbackRpcServer::LoopbackRpcServer(LoopbackRpcServerOptions options)
    : options_(std::move(options)) {
  // The CA and the server certificate are made once per object, so a client that was given
  // ca_pem() can still verify the server after a Stop and Start.
  if (options_.tls == TlsMode::kOff) return;
  ca_ = std::make_unique<TestCertificateAuthority>("Loopback RPC Test CA");
  CertificateRequest request;
  request.subject = {{"CN", "loopback rpc server"}};
  request.dns_names = {"localhost"};
  request.ip_addresses = {"127.0.0.1"};
  ServerOptions server_options;
  if (options_.tls == TlsMode::kNegotiate) {
    // Integrity-only suites need security level 0; TLS 1.3 stays for clients that encrypt.
    server_options.cipher_list = "ALL:eNULL";
    server_options.security_level = 0;
  }
  SslCtxPtr context = MakeServerContext(ca_->Issue(request), server_options);
  // No session tickets: after a handshake that continues in plaintext, a ticket record would
  // arrive where the client expects frames.
  SSL_CTX_set_num_tickets(context.get(), 0);
  // Partial writes let SSL_write return before all bytes are taken, which WriteLocked continues
  // from; a retry may then also pass a different buffer address.
  SSL_CTX_set_mode(context.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  tls_context_ = context.release();
}

LoopbackRpcServer::~LoopbackRpcServer() {
  // Comes before the context is freed, because the serving threads make their SSL objects from it
  // and Stop joins them.
  Stop(CloseMode::kEof);
  if (tls_context_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

// Binds the port, then starts the scheduler and either the acceptor or the queue fillers. A second
// call without a Stop between throws, as do failures to open or bind the socket.
void LoopbackRpcServer::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) throw std::logic_error("LoopbackRpcServer already running");
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  // Lets a restarted server bind its former port while old connections still linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int backlog = options_.accept_mode == AcceptMode::kNeverAccept ? 0 : 128;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, backlog) != 0) {
    const std::string error = std::strerror(errno);
    close(fd);
    throw std::runtime_error("bind/listen 127.0.0.1:" + std::to_string(port_) + ": " + error);
  }
  socklen_t length = sizeof(address);
  // With port_ at 0 the kernel has picked a free port; storing it makes address() right and a
  // later Start use it again.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  listen_fd_ = fd;
  // Lets Stop wake the acceptor, which polls without a time-out.
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  // Must be set before the scheduler runs, as SchedulerLoop returns when it finds running_ false.
  running_ = true;
  scheduler_ = std::thread([this] { SchedulerLoop(); });
  if (options_.accept_mode == AcceptMode::kNeverAccept) {
    FillListenQueue();
  } else {
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
}

void LoopbackRpcServer::FillListenQueue() {
  // A listen queue of length 0 holds one established connection and one more in progress;
  // further SYNs are dropped, so the client's connect waits until its own time-out.
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, since a connect that finds the queue full would otherwise hang Start.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // The descriptors stay open until Stop: closing one could free its place in the queue.
    filler_fds_.push_back(fd);
  }
  // Give the kernel time to queue the fillers before the test connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Shuts down in a fixed order: the acceptor, the connections, the scheduler, then the serving
// threads. It returns at once when the server is not running. A handler must not call it, because
// a handler runs on a serving thread, which would then join itself.
void LoopbackRpcServer::Stop(CloseMode mode) {
  // Connections left open would keep their serving threads reading, and the joins below would not
  // end.
  if (mode == CloseMode::kNone) mode = CloseMode::kEof;
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    running_ = false;
    const uint64_t wake = 1;
    if (write(wake_fd_, &wake, sizeof(wake)) < 0) {
      // The acceptor also polls the listener, whose close below ends it as well.
    }
    changed_.notify_all();
  }
  // After this join no connection can be added, so the list taken below is complete. The join is
  // outside mutex_, which AcceptLoop needs to get to its end.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    close(listen_fd_);
    close(wake_fd_);
    listen_fd_ = wake_fd_ = -1;
    for (int fd : filler_fds_) close(fd);
    filler_fds_.clear();
    connections.swap(connections_);
  }
  // Closing first ends writes that wait for a client that does not read, on every thread.
  for (const auto& connection : connections) connection->Close(mode);
  if (scheduler_.joinable()) scheduler_.join();
  for (const auto& connection : connections) {
    // Also joined without mutex_, as ServeConnection takes it last of all.
    if (connection->thread.joinable()) connection->thread.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The threads that add entries have ended by now. Tasks not yet due and answers still held are
  // dropped unsent.
  scheduled_.clear();
  held_.clear();
  changed_.notify_all();
}

bool LoopbackRpcServer::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

std::string LoopbackRpcServer::address() const {
  // The port is known once Start has returned, and it stays the same after Stop.
  return "127.0.0.1:" + std::to_string(port_);
}

std::string LoopbackRpcServer::ca_pem() const {
  // Empty when TLS is off, since no CA is made then.
  return ca_ == nullptr ? std::string() : ca_->credentials().certificate_pem;
}

// Attempts count from 1 for each interface and procedure, across all connections. Attempt 0 stands
// for any attempt without a rule of its own: with rules for 1 and 0, the first call gets the
// former and later calls the latter. A rule for the same key replaces the earlier one.
void LoopbackRpcServer::AddRule(uint32_t interface_id, uint32_t proc_id, int attempt,
                                Response response) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_[{interface_id, proc_id, attempt}] = std::move(response);
}

void LoopbackRpcServer::SetHandler(Handler handler) {
  // An empty handler clears the setting. Wrapped in the lambda it would look like a real one and
  // throw when called.
  if (!handler) {
    SetTakingHandler(nullptr);
    return;
  }
  SetTakingHandler(
      [handler = std::move(handler)](RecordedRequest* request) { return handler(*request); });
}

// Unlike SetHandler's, this handler gets the request itself and may move its data section out,
// which spares a copy of a large write.
void LoopbackRpcServer::SetTakingHandler(TakingHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void LoopbackRpcServer::EnableResolver() {
  std::lock_guard<std::mutex> lock(mutex_);
  resolver_enabled_ = true;
}

void LoopbackRpcServer::SetResolverEntry(const std::string& target, ResolverEntry entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  resolver_entries_[target] = std::move(entry);
}

void LoopbackRpcServer::RemoveResolverEntry(const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  resolver_entries_.erase(target);
}

// Sets the template for resolver answers: its delay, hold, fault and the like are kept, and its
// message is replaced by the resolved one.
void LoopbackRpcServer::SetResolverResponseShape(Response shape) {
  std::lock_guard<std::mutex> lock(mutex_);
  resolver_shape_ = std::move(shape);
}

// Answers a resolver request from the table. The caller holds mutex_, as ChooseResponse does. A
// request that does not parse gets an error that ignores the configured shape.
Response LoopbackRpcServer::ResolverResponseUnmutexed(const RecordedRequest& request) {
  Response response = resolver_shape_;
  if (request.proc_id == kResolveTargetProcId) {
    resolver::ResolveTargetRequest question;
    resolver::ResolveTargetResponse answer;
    if (!question.ParseFromString(request.message)) {
      return Response::Error(pbrpc::INVALID_ARGUMENTS, "unparsable ResolveTargetRequest");
    }
    const auto entry = resolver_entries_.find(question.target());
    if (entry == resolver_entries_.end()) {
      // A single lookup must say something about an unknown target, while an entry marked `omit`
      // yields an answer with neither addresses nor a result set.
      answer.set_result(resolver::NO_ENTITY);
    } else if (!entry->second.omit) {
      for (const resolver::NetworkEndpoint& endpoint : entry->second.endpoints) {
        *answer.add_address() = endpoint;
      }
      answer.set_result(entry->second.result);
    }
    response.final_part.message = answer.SerializePartialAsString();
    return response;
  }
  resolver::ResolveTargetBatchRequest question;
  resolver::ResolveTargetBatchResponse answer;
  if (!question.ParseFromString(request.message)) {
    return Response::Error(pbrpc::INVALID_ARGUMENTS, "unparsable ResolveTargetBatchRequest");
  }
  for (const std::string& target : question.target()) {
    const auto entry = resolver_entries_.find(target);
    // In a batch, unknown and omitted targets are left out of the answer. The others keep the
    // order asked, and a target named twice is answered twice.
    if (entry == resolver_entries_.end() || entry->second.omit) continue;
    resolver::ResolveTargetBatchResponse::ResolvedTarget* resolved = answer.add_resolved_target();
    resolved->set_target(target);
    for (const resolver::NetworkEndpoint& endpoint : entry->second.endpoints) {
      *resolved->add_endpoints() = endpoint;
    }
    resolved->set_result(entry->second.result);
  }
  response.final_part.message = answer.SerializePartialAsString();
  return response;
}

void LoopbackRpcServer::SetAccessKeys(std::map<std::string, std::string> keys) {
  std::lock_guard<std::mutex> lock(mutex_);
  access_keys_ = std::move(keys);
}

std::vector<RecordedRequest> LoopbackRpcServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, because serving threads may append at any moment. The list stays empty when
  // recording is off.
  return requests_;
}

// Counts the answers held at this moment, so it can miss a number reached before a ReleaseHeld
// took them. The result is false on time-out.
bool LoopbackRpcServer::WaitForHeld(size_t count, int64_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return held_.size() >= count; });
}

// Counts recorded requests, so with recording off it times out for any count above zero.
bool LoopbackRpcServer::WaitForRequests(size_t count, int64_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return requests_.size() >= count; });
}

uint64_t LoopbackRpcServer::accepted_connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

bool LoopbackRpcServer::WaitForConnections(uint64_t count, int64_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts accepted connections over the object's whole life, closed ones and those before a
  // restart included.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return accepted_ >= count; });
}

size_t LoopbackRpcServer::open_connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Closed connections remain in the list until Stop, so they have to be filtered out here.
  return std::count_if(connections_.begin(), connections_.end(),
                       [](const auto& connection) { return !connection->closed(); });
}

size_t LoopbackRpcServer::held_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

// Sends the held answers in the order they were held, or the reverse, which lets a test see
// responses overtake each other. A response's delay starts at its release.
void LoopbackRpcServer::ReleaseHeld(bool reverse) {
  std::vector<Held> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out under the lock and answered without it: Answer may lock mutex_ itself to schedule
    // a delayed response, and its writes can block.
    held.swap(held_);
  }
  if (reverse) std::reverse(held.begin(), held.end());
  for (Held& entry : held) {
    if (auto connection = entry.connection.lock()) {
      Answer(connection, entry.call_id, entry.response);
    }
  }
}

void LoopbackRpcServer::CloseConnections(CloseMode mode) {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Works on a copy, so that mutex_ is free during the shutdowns. The server goes on accepting
    // new connections.
    connections = connections_;
  }
  for (const auto& connection : connections) connection->Close(mode);
}

void LoopbackRpcServer::MarkSetUp(Connection* connection) {
  // The flag changes under mutex_ so that SendRaw cannot test it, miss the notification and then
  // sleep.
  std::lock_guard<std::mutex> lock(mutex_);
  connection->MarkSetUp();
  changed_.notify_all();
}

bool LoopbackRpcServer::SendRaw(uint64_t connection_id, const std::string& bytes) {
  std::shared_ptr<Connection> connection;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    for (const auto& candidate : connections_) {
      if (candidate->id() == connection_id) connection = candidate;
    }
    // A connection accepted a moment ago may still be in its TLS handshake, which the client can
    // have finished before the server.
    if (connection == nullptr ||
        !changed_.wait_for(lock, std::chrono::seconds(10),
                           [&] { return connection->set_up() || connection->closed(); }) ||
        !connection->set_up()) {
      return false;
    }
  }
  // Written after mutex_ is released, since a client that does not read can block the write for
  // long.
  return connection->Write(bytes);
}

void LoopbackRpcServer::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so a stopping server leaves even when clients are waiting to
    // be accepted.
    if (fds[1].revents != 0) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    // Sends small frames at once instead of letting Nagle's algorithm hold them back, which would
    // blur the timing of answers.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard<std::mutex> lock(mutex_);
    // Stop may have run between the poll and this lock; a connection added now would belong to a
    // server already stopping.
    if (!running_) {
      close(fd);
      return;
    }
    // The identifier is the running count of accepted connections, so the first one is 1 and
    // numbers are not reused after a restart.
    auto connection = std::make_shared<Connection>(++accepted_, fd);
    connections_.push_back(connection);
    connection->thread = std::thread([this, connection] { ServeConnection(connection); });
    changed_.notify_all();
  }
}

void LoopbackRpcServer::ServeConnection(const std::shared_ptr<Connection>& connection) {
  if (options_.close_on_accept != CloseMode::kNone) {
    connection->Close(options_.close_on_accept);
  } else if (options_.accept_mode == AcceptMode::kAcceptNeverRead) {
    // With TLS configured the handshake never takes place in this mode, so the connection stays
    // unready and SendRaw fails on it.
    if (options_.tls == TlsMode::kOff) MarkSetUp(connection.get());
    connection->WaitUntilClosed();
  } else if (options_.tls == TlsMode::kOff || SetUpTls(connection.get())) {
    MarkSetUp(connection.get());
    if (options_.keep_alive_interval_ms > 0) ScheduleKeepAlive(connection);
    ReadFrames(connection);
  }
  connection->Finish();
  std::lock_guard<std::mutex> lock(mutex_);
  // Wakes a SendRaw that waits for set-up, as the connection may have closed in its handshake
  // instead.
  changed_.notify_all();
}

bool LoopbackRpcServer::SetUpTls(Connection* connection) {
  // OpenSSL writes to the socket with write(), so a client that hangs up mid-handshake or
  // mid-write would end the test process with SIGPIPE; a broken pipe is an error result instead.
  static const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tls_context_));
  if (ssl == nullptr) return false;
  SSL_set_fd(ssl, connection->fd());
  ERR_clear_error();
  // Runs while the socket is still blocking; SetTls changes that afterwards. On failure the object
  // is freed here, because the connection does not own it yet.
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    return false;
  }
  // kAuthenticate uses TLS for the handshake and goes on in plaintext, kNegotiate does so when the
  // suite does not encrypt, and other modes keep TLS records.
  bool records = true;
  if (options_.tls == TlsMode::kAuthenticate) records = false;
  if (options_.tls == TlsMode::kNegotiate) records = CipherEncrypts(ssl);
  connection->SetTls(ssl, records);
  return true;
}

void LoopbackRpcServer::ReadFrames(const std::shared_ptr<Connection>& connection) {
  // The data sections of a connection's frames are read into one buffer that keeps its length
  // from frame to frame, so that only bytes past the section before are zero-filled before the
  // socket's bytes overwrite them; a handler that takes a section (a storage write's, which
  // becomes the stored blocks) leaves a new buffer for the next one.
  std::string data;
  while (true) {
    uint8_t marker[kMarkerSize];
    if (!connection->ReadExact(reinterpret_cast<char*>(marker), kMarkerSize)) return;
    const uint32_t first = ReadBigEndian32(marker);
    const uint64_t header_len = first & 0xffffff;
    const uint64_t message_len = ReadBigEndian32(marker + 4);
    const uint64_t data_len = ReadBigEndian32(marker + 8);
    // Three zero lengths are a keep-alive: nothing follows the marker, and it is counted without
    // an answer.
    if (header_len + message_len + data_len == 0) {
      empty_frames_.fetch_add(1);
      continue;
    }
    // Checked before any buffer is allocated. The lengths are held in 64 bits, so the sum of three
    // 32-bit values cannot wrap round and slip under the limit.
    if (header_len + message_len + data_len > options_.max_frame_bytes) {
      protocol_errors_.fetch_add(1);
      connection->Close(CloseMode::kEof);
      return;
    }
    std::string header_segment(header_len, '\0');
    std::string message_segment(message_len, '\0');
    // A buffer too short, or more than twice as long as the section, is not reused: a handler
    // that takes a short section keeps no long buffer alive with it.
    if (data_len > data.capacity() || data.capacity() > 2 * data_len + kMinKeptReceiveBytes) {
      // After a section of 1 MiB, one of 100 bytes drops the buffer, since 1,048,576 exceeds 2 *
      // 100 + 4096; a buffer of 4096 bytes would be kept.
      data = std::string();
    }
    data.resize(data_len);
    if (!connection->ReadExact(header_segment.data(), header_len) ||
        !connection->ReadExact(message_segment.data(), message_len) ||
        !connection->ReadExact(data.data(), data_len)) {
      return;
    }
    RecordedRequest request =
        ParseRequestSegments(header_segment, message_segment, std::move(data));
    request.connection = connection->id();
    request.received_ms = SteadyNowMs();
    request.marker_version = static_cast<int>(first >> 24);
    // A wrong checksum is counted and noted in the request, but the request is still handled if
    // its header parsed.
    if (!request.header_checksum_ok || !request.message_checksum_ok) checksum_errors_.fetch_add(1);
    HandleRequest(connection, &request);
    if (connection->closed()) return;
    // The buffer, unless the handler took it; one of a frame much longer than usual goes, so
    // that an idle connection holds no more than kKeptReceiveBytes.
    data = std::move(request.data);
    if (data.capacity() > kKeptReceiveBytes) data = std::string();
  }
}

// Numbers and records a request, then answers it. The request is recorded before its answer goes
// out, so a test that has the response finds the request in requests().
void LoopbackRpcServer::HandleRequest(const std::shared_ptr<Connection>& connection,
                                      RecordedRequest* request_in) {
  RecordedRequest& request = *request_in;
  const bool parsed = request.header_parsed;
  const uint32_t call_id = request.call_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (parsed) {
      request.signature = CheckSignature(request.header, access_keys_);
      request.attempt = ++attempts_[{request.interface_id, request.proc_id}];
    }
    if (options_.record_requests) {
      // A copy made before the handler runs, so the record keeps the data section even when a
      // handler takes it.
      requests_.push_back(request);
      changed_.notify_all();
    }
  }
  if (!parsed) {
    // Without a header there is no call id to answer to, so the connection is closed; the request
    // has been recorded all the same.
    protocol_errors_.fetch_add(1);
    connection->Close(CloseMode::kEof);
    return;
  }
  if (options_.accept_mode == AcceptMode::kReadNeverAnswer) return;
  Answer(connection, call_id, ChooseResponse(&request));
}

Response LoopbackRpcServer::ChooseResponse(RecordedRequest* request_in) {
  const RecordedRequest& request = *request_in;
  TakingHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A rule for this very attempt wins over the one for any attempt.
    for (int attempt : {request.attempt, 0}) {
      const auto rule = rules_.find({request.interface_id, request.proc_id, attempt});
      if (rule != rules_.end()) return rule->second;
    }
    if (resolver_enabled_ && request.interface_id == kResolverInterfaceId &&
        (request.proc_id == kResolveTargetProcId || request.proc_id == kResolveTargetBatchProcId)) {
      return ResolverResponseUnmutexed(request);
    }
    // Copied under the lock and called without it, so that a handler may take its time and call
    // back into the server, for example to add a rule.
    handler = handler_;
  }
  // Without a rule, resolver or handler the call succeeds with an empty message.
  return handler ? handler(request_in) : Response::Success();
}

// Applies the response's settings in order of precedence: closing beats staying silent, which
// beats holding, which beats delaying.
void LoopbackRpcServer::Answer(const std::shared_ptr<Connection>& connection, uint32_t call_id,
                               const Response& response) {
  if (response.close_before != CloseMode::kNone) {
    connection->Close(response.close_before);
    return;
  }
  if (response.never) return;
  if (response.hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    Response released = response;
    // Otherwise ReleaseHeld, which passes the answer through here again, would just put it back in
    // the list.
    released.hold = false;
    held_.push_back({connection, call_id, std::move(released)});
    changed_.notify_all();
    return;
  }
  if (response.delay_ms > 0) {
    // The pending task does not keep the connection alive, and the answer is dropped if the
    // connection is gone when it falls due.
    std::weak_ptr<Connection> weak = connection;
    Schedule(SteadyNowMs() + response.delay_ms, [this, weak, call_id, response] {
      if (auto c = weak.lock()) SendResponseFrames(c, call_id, response, 0);
    });
    return;
  }
  SendResponseFrames(connection, call_id, response, 0);
}

// Sends the frames from `first_frame` on: the interim ones, then the final one. With a spacing it
// sends one frame and schedules itself for the next: two interim frames and 100 ms spacing make
// three runs, starting at frames 0, 1 and 2.
void LoopbackRpcServer::SendResponseFrames(const std::shared_ptr<Connection>& connection,
                                           uint32_t call_id, const Response& response,
                                           size_t first_frame) {
  const size_t frames = response.interim.size() + 1;
  const auto send = [&](const std::string& bytes) {
    return response.pace_bytes_per_s > 0 ? connection->WritePaced(bytes, response.pace_bytes_per_s)
                                         : connection->Write(bytes);
  };
  for (size_t i = first_frame; i < frames; ++i) {
    // The frame a run starts with goes out without a wait, as its spacing has passed already;
    // testing just the spacing would reschedule it for ever.
    if (i > first_frame && response.spacing_ms > 0) {
      std::weak_ptr<Connection> weak = connection;
      Schedule(SteadyNowMs() + response.spacing_ms, [this, weak, call_id, response, i] {
        if (auto c = weak.lock()) SendResponseFrames(c, call_id, response, i);
      });
      return;
    }
    pbrpc::RPCHeader header;
    header.set_call_id(call_id);
    header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
    const bool final_frame = i + 1 == frames;
    if (!final_frame) {
      header.set_interim_response(true);
      if (!send(Frame(header, response.interim[i], ResponseFault::kNone))) return;
      continue;
    }
    // A stream takes the place of the final frame: the call stays open, and its owner ends it
    // through WireStream.
    if (response.stream) {
      response.stream(std::make_shared<WireStream>(connection, call_id));
      return;
    }
    if (response.error.has_value()) {
      header.set_message_type(pbrpc::RPC_RESPONSE_ERROR);
      *header.mutable_error_response() = *response.error;
    }
    std::string bytes;
    switch (response.fault) {
      case ResponseFault::kHttp400:
        bytes = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        break;
      case ResponseFault::kOversizedMarker:
        // Each length is the largest its field can hold, and no bytes follow.
        bytes = Marker(0, 0xffffff, 0xffffffff, 0xffffffff);
        break;
      case ResponseFault::kUnknownCallId:
        // One flipped bit is certain to give an id other than the call's own.
        header.set_call_id(call_id ^ 0x40000000u);
        bytes = Frame(header, response.final_part, ResponseFault::kNone);
        break;
      case ResponseFault::kStallMidFrame:
        bytes = Frame(header, response.final_part, ResponseFault::kNone);
        // The marker promises twice what arrives, so the client is left waiting in the middle of a
        // frame unless close_after ends the connection.
        bytes.resize(bytes.size() / 2);
        break;
      case ResponseFault::kErrorWithoutErrorResponse:
        header.set_message_type(pbrpc::RPC_RESPONSE_ERROR);
        header.clear_error_response();
        bytes = Frame(header, response.final_part, ResponseFault::kNone);
        break;
      case ResponseFault::kRequestMessageType:
        header.set_message_type(pbrpc::RPC_REQUEST);
        bytes = Frame(header, response.final_part, ResponseFault::kNone);
        break;
      case ResponseFault::kHeaderlessMessage: {
        const std::string message = Segment(response.final_part.message, false);
        // A header length of 0 beside a real message segment; Frame cannot make this, as its
        // header always has a checksum record.
        bytes = Marker(0, 0, static_cast<uint32_t>(message.size()), 0) + message;
        break;
      }
      default:
        // Covers the undamaged frame as well as the faults that Frame applies itself.
        bytes = Frame(header, response.final_part, response.fault);
        break;
    }
    if (!send(bytes)) return;
    // With kNone this does nothing and the connection serves further calls.
    connection->Close(response.close_after);
  }
}

void LoopbackRpcServer::Schedule(int64_t due_ms, std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A task given after Stop has begun is dropped, so nothing is left behind for a later Start.
  if (!running_) return;
  scheduled_.push_back({due_ms, scheduled_sequence_++, std::move(task)});
  changed_.notify_all();
}

// Runs tasks one at a time in order of due time, so a task that blocks in a write delays those
// behind it. Stop closes the connections before joining this thread to end such a write.
void LoopbackRpcServer::SchedulerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_) {
    if (scheduled_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto next = std::min_element(
        scheduled_.begin(), scheduled_.end(), [](const Scheduled& a, const Scheduled& b) {
          return std::tie(a.due_ms, a.sequence) < std::tie(b.due_ms, b.sequence);
        });
    const int64_t wait_ms = next->due_ms - SteadyNowMs();
    if (wait_ms > 0) {
      // A new task or a Stop wakes it early, and the loop then chooses again, because the new task
      // may be due sooner.
      changed_.wait_for(lock, std::chrono::milliseconds(wait_ms));
      continue;
    }
    // Moved out before the erase destroys the entry; the list may also change once the lock is
    // released.
    std::function<void()> task = std::move(next->task);
    scheduled_.erase(next);
    // Tasks call Schedule, which locks mutex_, and write to sockets, which may block.
    lock.unlock();
    task();
    lock.lock();
  }
}

void LoopbackRpcServer::ScheduleKeepAlive(const std::weak_ptr<Connection>& connection) {
  Schedule(SteadyNowMs() + options_.keep_alive_interval_ms, [this, connection] {
    auto c = connection.lock();
    if (c == nullptr || c->closed()) return;
    // Each keep-alive schedules the next after it is written, so the chain ends by itself when the
    // connection closes or a write fails.
    if (c->Write(Marker(0, 0, 0, 0))) ScheduleKeepAlive(connection);
  });
}

// Turns the three sections of a frame into a request. Checksum results are reported and not
// enforced, and the fields copied from the header keep their defaults when it did not parse.
RecordedRequest ParseRequestSegments(const std::string& header_segment,
                                     const std::string& message_segment, std::string data) {
  RecordedRequest request;
  request.data = std::move(data);
  request.header_checksum_ok = SegmentChecksumMatches(header_segment);
  request.message_checksum_ok = SegmentChecksumMatches(message_segment);
  request.message = PayloadOf(message_segment);
  const std::string header_bytes = PayloadOf(header_segment);
  // The length is tested separately because a missing payload would parse as a valid empty header.
  request.header_parsed = header_segment.size() >= kChecksumRecordSize &&
                          request.header.ParseFromString(header_bytes);
  if (request.header_parsed) {
    const pbrpc::RPCHeader& header = request.header;
    const pbrpc::RPCHeader_RequestHeader& request_header = header.request_header();
    request.call_id = header.call_id();
    request.interface_id = request_header.interface_id();
    request.proc_id = request_header.proc_id();
    request.request_id = request_header.request_id();
    request.priority = request_header.priority();
    request.target = request_header.rpc_target();
    request.has_credentials = request_header.has_delegation_credentials();
    request.credentials = request_header.delegation_credentials();
    request.access_key_id = request.credentials.access_key_id();
    request.timestamp_s = request_header.timestamp_s();
    request.expected_response_size = request_header.estimated_response_data_size_bytes();
  }
  return request;
}

// Returns the bytes of a final frame without sending them, using the error and final part and
// ignoring fault, delay and interim frames.
std::string FinalResponseFrame(uint32_t call_id, const Response& response) {
  pbrpc::RPCHeader header;
  header.set_call_id(call_id);
  header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
  if (response.error.has_value()) {
    header.set_message_type(pbrpc::RPC_RESPONSE_ERROR);
    *header.mutable_error_response() = *response.error;
  }
  return Frame(header, response.final_part, ResponseFault::kNone);
}

resolver::NetworkEndpoint MakeNetworkEndpoint(const std::string& ip, int32_t port) {
  resolver::NetworkEndpoint endpoint;
  endpoint.set_ip(ip);
  endpoint.set_port(port);
  return endpoint;
}

// CRC-32C, one table lookup per byte. The text "123456789" gives 0xE3069283, and empty input gives
// 0, as the final complement undoes the initial ones.
uint32_t LoopbackCrc32c(const void* data, size_t size) {
  static const auto table = [] {
    std::array<uint32_t, 256> entries{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t value = i;
      // Steps one bit at a time from the lowest, which is why the polynomial is written in its
      // bit-reversed form.
      for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) ? 0x82F63B78u : 0);
      entries[i] = value;
    }
    return entries;
  }();
  uint32_t crc = 0xffffffffu;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// SipHash-2-4: two rounds for each 8-byte block and four at the end. `key` must point to 16
// readable bytes.
uint64_t LoopbackSipHash24(const void* data, size_t size, const uint8_t key[16]) {
  // Assembles the bytes lowest first by shifting, so the result does not depend on the host's byte
  // order or on alignment.
  const auto load64 = [](const uint8_t* p) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
  };
  const auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  const uint64_t k0 = load64(key);
  const uint64_t k1 = load64(key + 8);
  uint64_t v0 = 0x736f6d6570736575ull ^ k0;
  uint64_t v1 = 0x646f72616e646f6dull ^ k1;
  uint64_t v2 = 0x6c7967656e657261ull ^ k0;
  uint64_t v3 = 0x7465646279746573ull ^ k1;
  const auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const auto* bytes = static_cast<const uint8_t*>(data);
  // For 13 bytes this is 8: one full block is hashed here, and the other five bytes go into the
  // last block.
  const size_t full = size - size % 8;
  for (size_t i = 0; i < full; i += 8) {
    const uint64_t m = load64(bytes + i);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  // The top byte holds the length modulo 256, and the up to seven bytes left over fill the places
  // below it. An input whose size is a multiple of 8 still gets this block, with just the length
  // in it.
  uint64_t last = static_cast<uint64_t>(size) << 56;
  for (size_t i = 0; i < size % 8; ++i) last |= uint64_t{bytes[full + i]} << (8 * i);
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace norvane::testing
