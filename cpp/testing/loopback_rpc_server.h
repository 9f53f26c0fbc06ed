// LoopbackRpcServer: an RPC server on 127.0.0.1 for tests of the client's RPC stack. It speaks
// the server side of the framing (record marker, checksummed header and message segments, raw
// data segment) with framing code of its own: it shares only the generated schema messages with
// the client library, so that a fault on both sides cannot hide.
//
// What it does with each connection and request is set by the test:
//   - accept and serve, accept and never read, or never accept (the listen queue is kept full, so
//     connects hang);
//   - answer each request from rules keyed by (interface id, procedure id, attempt), else from a
//     handler, else with an empty success; an answer may be a success with message and data, any
//     error response, interim responses before the final one, late, held back and released in
//     another order, never, a fault (bad checksum, short segments, unparsable header, marker
//     version 1, an HTTP reply, an unknown call id, an oversized marker, a frame cut off in the
//     middle), sent at once or at a set pace (a slow link), and may close the connection with
//     EOF or RST before or after answering;
//   - keep a call open and answer it with a stream of later responses (Response::stream);
//   - send keep-alives (empty frames) every K ms;
//   - TLS with a certificate made at start, encrypting, following the negotiated cipher, or
//     continuing in plaintext after the handshake;
//   - resolver mode: the registry's TargetResolver service (interface 12001, resolveTarget and
//     resolveTargetBatch) answered from a table of targets that the test may change at any time,
//     with answers that can leave targets out, fail, come late or be held back.
// Every request is recorded (connection, header fields, credentials, bytes, whether both CRC-32C
// checksums matched and whether the SipHash signature verifies against the server's key table)
// in a list that tests can wait on. The server can stop and start again on the same port.
//
// Thread-safety: every public operation may be called from any thread; the handler runs on the
// connection's reading thread and must not call Stop().

#ifndef NORVANE_TESTING_LOOPBACK_RPC_SERVER_H_
#define NORVANE_TESTING_LOOPBACK_RPC_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/RESOLVER.pb.h"
#include "pbrpc/RPC.pb.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace norvane::testing {

class ResponseStream;
class TestCertificateAuthority;

// How the server ends a connection: not at all, with a FIN (the peer reads end of file) or with
// an RST (the peer reads "connection reset").
enum class CloseMode { kNone, kEof, kReset };

// What the server writes instead of a well-formed final response.
enum class ResponseFault {
  kNone,
  // The header's or the message's checksum record does not match its bytes.
  kBadHeaderChecksum,
  kBadMessageChecksum,
  // Header and message segments of 3 and 2 bytes, shorter than a checksum record.
  kShortSegments,
  // A header segment whose checksum matches but whose bytes are no RPCHeader.
  kUnparsableHeader,
  // A well-formed response whose record marker carries version 1.
  kMarkerVersion,
  // "HTTP/1.1 400 Bad Request" and an empty HTTP body instead of a frame.
  kHttp400,
  // A well-formed response for a call id that no request used.
  kUnknownCallId,
  // A record marker announcing 16,777,215 header bytes and 4,294,967,295 message and data bytes
  // each, and nothing after it.
  kOversizedMarker,
  // The first half of a well-formed response; the rest never comes.
  kStallMidFrame,
  // A well-formed response marked RPC_RESPONSE_ERROR that carries no error_response.
  kErrorWithoutErrorResponse,
  // A well-formed response marked RPC_REQUEST.
  kRequestMessageType,
  // A frame whose record marker announces no header, only the response's message segment.
  kHeaderlessMessage,
};

// One response frame's message and data segments.
struct ResponsePart {
  std::string message;  // the serialized response message
  std::string data;
};

// The answer to one request.
struct Response {
  // Sent with interim_response set, in order, before the final response.
  std::vector<ResponsePart> interim;
  ResponsePart final_part;
  // When set, the final response is this error (message type RPC_RESPONSE_ERROR).
  std::optional<pbrpc::RPCHeader_ErrorResponse> error;
  // Before the first frame, and between consecutive frames.
  int64_t delay_ms = 0;
  int64_t spacing_ms = 0;
  // Above 0: each frame of the answer goes out at this many bytes a second, in pieces spread
  // evenly over its time, as over a slow link (the connection sends nothing else meanwhile, and
  // the thread that sends it waits); 0 sends each frame at once.
  int64_t pace_bytes_per_s = 0;
  // No answer at all.
  bool never = false;
  // Parked until LoopbackRpcServer::ReleaseHeld.
  bool hold = false;
  ResponseFault fault = ResponseFault::kNone;
  // Close the connection instead of answering, or after the last frame.
  CloseMode close_before = CloseMode::kNone;
  CloseMode close_after = CloseMode::kNone;
  // When set, the call stays open after the interim parts and final_part, error and close_after
  // are not used: `stream` receives the ResponseStream through which the call's later responses
  // go. It runs where the final response would have been sent.
  std::function<void(const std::shared_ptr<ResponseStream>&)> stream;

  static Response Success(std::string message = "", std::string data = "");
  static Response Success(const google::protobuf::MessageLite& message, std::string data = "");
  static Response Error(pbrpc::ErrorType type, std::string text = "",
                        pbrpc::POSIXErrno posix_errno = pbrpc::POSIX_ERROR_NONE);
  // An error of type REDIRECT whose redirect_target is `target`.
  static Response Redirect(std::string target);
  static Response Never();
  static Response Fault(ResponseFault fault);
  static Response CloseConnection(CloseMode mode);
};

// The open end of a call answered with a stream (Response::stream).
//
// Thread safety: may be used from any thread.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Sends one interim response; false once the call cannot be answered any more (its connection
  // or caller is gone, or the stream was finished).
  virtual bool Send(const ResponsePart& part) = 0;
  // Ends the call with the final part or the error of `response` (its other fields do not
  // apply); false as for Send.
  virtual bool Finish(const Response& response) = 0;
  // The server goes away without ending the call: its connection closes.
  virtual void Abandon() = 0;
};

// What resolver mode answers for one target.
struct ResolverEntry {
  // In the order given; an empty list is a valid answer.
  std::vector<resolver::NetworkEndpoint> endpoints;
  resolver::ResolveTargetResult result = resolver::RESOLVED;
  // Left out of batch answers; resolveTarget then answers the empty default response (RESOLVED,
  // no address).
  bool omit = false;
};

enum class SignatureCheck {
  // The header carries no signature.
  kUnsigned,
  kValid,
  // A signature that does not match the header under the key's secret.
  kInvalid,
  // Signed with an access key id that is not in the server's key table.
  kUnknownKey,
};

// One request as the server received it.
struct RecordedRequest {
  // 1 for the first connection the server accepted, counting on across restarts.
  uint64_t connection = 0;
  // 1 for the first request of its (interface id, procedure id) at this server, and so on.
  int attempt = 0;
  // Steady clock (std::chrono::steady_clock) milliseconds at arrival.
  int64_t received_ms = 0;
  // The record marker's version byte.
  int marker_version = 0;

  // Parsed from the header segment behind its checksum record; false when it did not parse (the
  // server then closes the connection, as it cannot answer).
  bool header_parsed = false;
  pbrpc::RPCHeader header;
  uint32_t call_id = 0;
  uint32_t interface_id = 0;
  uint32_t proc_id = 0;
  int64_t request_id = 0;
  int32_t priority = 0;
  std::string target;
  bool has_credentials = false;
  pbrpc::UserCredentials credentials;
  std::string access_key_id;
  // The header's signing time stamp (request_header.timestamp_s).
  int64_t timestamp_s = 0;
  int64_t expected_response_size = 0;
  // The call's retry mode (RpcRetryMode), for calls through the in-process channel factory only:
  // it does not travel on the wire.
  int32_t retry_mode = 0;

  // The message and data segments, the message without its checksum record.
  std::string message;
  std::string data;
  bool header_checksum_ok = false;
  bool message_checksum_ok = false;
  SignatureCheck signature = SignatureCheck::kUnsigned;
};

// For hostings that carry the same frames over another transport (RPC over RDMA):
// A request parsed from its header and message segments (each behind its checksum record) and its
// data, as the server records it; `header_parsed` says whether the header parsed.
RecordedRequest ParseRequestSegments(const std::string& header_segment,
                                     const std::string& message_segment, std::string data);
// The frame of `response`'s final part or error for `call_id` (record marker, header and message
// segments, data); interim parts, streams, faults and delays are not used.
std::string FinalResponseFrame(uint32_t call_id, const Response& response);

// A plain TCP endpoint ip:port for resolver answers.
resolver::NetworkEndpoint MakeNetworkEndpoint(const std::string& ip, int32_t port);

enum class AcceptMode {
  kServe,
  // Connections are accepted but never read from.
  kAcceptNeverRead,
  // Requests are read and recorded but never answered.
  kReadNeverAnswer,
  // The listen queue is filled by the server itself and nothing is accepted: connects hang.
  kNeverAccept,
};

enum class TlsMode {
  kOff,
  // TLS; all traffic in TLS records; only encrypting cipher suites.
  kEncrypt,
  // TLS; also integrity-only suites (TLS 1.2); traffic in TLS records unless the agreed suite
  // does not encrypt, in which case the traffic continues in plaintext after the handshake.
  kNegotiate,
  // TLS handshake, then the traffic continues in plaintext.
  kAuthenticate,
};

struct LoopbackRpcServerOptions {
  AcceptMode accept_mode = AcceptMode::kServe;
  TlsMode tls = TlsMode::kOff;
  // An empty frame on every connection every so many milliseconds; 0 sends none.
  int64_t keep_alive_interval_ms = 0;
  // Closes each accepted connection at once.
  CloseMode close_on_accept = CloseMode::kNone;
  // Frames announcing more are a protocol error that closes the connection.
  uint64_t max_frame_bytes = 64ull << 20;
  // False: requests are answered but not kept in requests() (long benchmark runs).
  bool record_requests = true;
};

class LoopbackRpcServer {
 public:
  using Handler = std::function<Response(const RecordedRequest&)>;

  explicit LoopbackRpcServer(LoopbackRpcServerOptions options = {});
  // Stop(CloseMode::kEof).
  ~LoopbackRpcServer();
  LoopbackRpcServer(const LoopbackRpcServer&) = delete;
  LoopbackRpcServer& operator=(const LoopbackRpcServer&) = delete;

  // Listens on 127.0.0.1: on an ephemeral port the first time, on the same port afterwards.
  // Throws std::runtime_error when the port cannot be bound. REQUIRES: not running.
  void Start();
  // Closes the listener and every connection the given way and waits for the server's threads.
  // Requests recorded so far stay. Does nothing when not running.
  void Stop(CloseMode mode = CloseMode::kEof);
  bool running() const;

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const;
  // The PEM certificate of the CA that issued the server's certificate (for "127.0.0.1" and
  // "localhost"); empty without TLS.
  std::string ca_pem() const;

  // Rules take precedence over the handler; a rule with attempt 0 matches every attempt, one
  // with a number only that attempt. A later rule for the same key replaces the earlier one.
  void AddRule(uint32_t interface_id, uint32_t proc_id, int attempt, Response response);
  void SetHandler(Handler handler);
  // A handler that may take what it needs of the request (its data) instead of copying it; the
  // request is recorded before, and what the handler leaves of it is the server's again.
  using TakingHandler = std::function<Response(RecordedRequest* request)>;
  void SetTakingHandler(TakingHandler handler);
  // Resolver mode. Once enabled, requests of interface 12001 that no rule matches are answered
  // from the target table: resolveTarget (1) with the target's entry (NO_ENTITY without
  // addresses for a target not in the table), resolveTargetBatch (2) with one resolved target per
  // requested target that is in the table and not omitted, in request order. The handler is not
  // asked for them.
  void EnableResolver();
  // Adds or replaces the entry of `target`.
  void SetResolverEntry(const std::string& target, ResolverEntry entry);
  void RemoveResolverEntry(const std::string& target);
  // How resolver answers are sent: the table's answer becomes the final message of a copy of
  // `shape`, which contributes everything else (delay_ms, hold, never, an error that replaces the
  // answer, a fault, closing). The default is an immediate success.
  void SetResolverResponseShape(Response shape);

  // Access key id -> 16-byte secret, for the signature check.
  void SetAccessKeys(std::map<std::string, std::string> keys);

  std::vector<RecordedRequest> requests() const;
  // True once at least `count` requests were recorded; false after `timeout_ms`.
  bool WaitForRequests(size_t count, int64_t timeout_ms = 10000) const;
  // Connections accepted so far (all runs).
  uint64_t accepted_connections() const;
  bool WaitForConnections(uint64_t count, int64_t timeout_ms = 10000) const;
  // Connections open now.
  size_t open_connections() const;
  // Frames whose header or message checksum did not match.
  int checksum_errors() const { return checksum_errors_.load(); }
  // Connections closed because a frame could not be read as one (oversized, unparsable header).
  int protocol_errors() const { return protocol_errors_.load(); }
  // Empty frames received.
  int empty_frames() const { return empty_frames_.load(); }

  // Responses parked by Response::hold.
  size_t held_count() const;
  // Waits until at least `count` answers are held; false after `timeout_ms`.
  bool WaitForHeld(size_t count, int64_t timeout_ms = 10000) const;
  // Sends the parked responses, last parked first when `reverse`, and forgets them.
  void ReleaseHeld(bool reverse = true);
  // Closes every open connection now; the server keeps listening.
  void CloseConnections(CloseMode mode);
  // Writes `bytes` as they are on the given connection, once it is set up (its TLS handshake
  // done); false when it is not open.
  bool SendRaw(uint64_t connection, const std::string& bytes);

 private:
  class Connection;
  class WireStream;
  struct Scheduled;
  struct Held;

  void AcceptLoop();
  void ServeConnection(const std::shared_ptr<Connection>& connection);
  bool SetUpTls(Connection* connection);
  // The connection may carry frames from now on (SendRaw waits for it).
  void MarkSetUp(Connection* connection);
  // Reads and answers frames until the connection ends.
  void ReadFrames(const std::shared_ptr<Connection>& connection);
  // Records and answers `request`; its data stays with the caller, which reads the next frame
  // into the same buffer.
  void HandleRequest(const std::shared_ptr<Connection>& connection, RecordedRequest* request);
  Response ChooseResponse(RecordedRequest* request);
  // The resolver mode's answer. REQUIRES: mutex_ is held.
  Response ResolverResponseUnmutexed(const RecordedRequest& request);
  void Answer(const std::shared_ptr<Connection>& connection, uint32_t call_id,
              const Response& response);
  void SendResponseFrames(const std::shared_ptr<Connection>& connection, uint32_t call_id,
                          const Response& response, size_t first_frame);
  void Schedule(int64_t due_ms, std::function<void()> task);
  void SchedulerLoop();
  void ScheduleKeepAlive(const std::weak_ptr<Connection>& connection);
  void FillListenQueue();

  const LoopbackRpcServerOptions options_;
  uint16_t port_ = 0;
  std::unique_ptr<TestCertificateAuthority> ca_;
  // SSL_CTX of the TLS modes; owned, freed in the destructor.
  void* tls_context_ = nullptr;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool running_ = false;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::vector<int> filler_fds_;
  std::thread acceptor_;
  std::thread scheduler_;
  std::vector<std::shared_ptr<Connection>> connections_;
  uint64_t accepted_ = 0;
  std::vector<RecordedRequest> requests_;
  std::map<std::pair<uint32_t, uint32_t>, int> attempts_;
  std::map<std::tuple<uint32_t, uint32_t, int>, Response> rules_;
  TakingHandler handler_;
  bool resolver_enabled_ = false;
  std::map<std::string, ResolverEntry> resolver_entries_;
  Response resolver_shape_;
  std::map<std::string, std::string> access_keys_;
  std::vector<Held> held_;
  std::vector<Scheduled> scheduled_;
  uint64_t scheduled_sequence_ = 0;

  std::atomic<int> checksum_errors_{0};
  std::atomic<int> protocol_errors_{0};
  std::atomic<int> empty_frames_{0};
};

// The checks the server applies, exposed for its own tests: CRC-32C (Castagnoli, reflected,
// initial value and result inverted) and SipHash-2-4 with a 64-bit result.
uint32_t LoopbackCrc32c(const void* data, size_t size);
uint64_t LoopbackSipHash24(const void* data, size_t size, const uint8_t key[16]);

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_LOOPBACK_RPC_SERVER_H_
