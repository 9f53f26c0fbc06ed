#include "client/http/http_server.h"

#include <limits.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "client/base/exceptions.h"
#include "client/base/string.h"
#include "client/status/http_answer.h"
#include "client/metrics/metric.h"
#include "client/threads/thread_pool_executor.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

StringMetric statusUrl("/client/status_url", "URL on which the client web server is listening");

// The status pages show logs, RPC dumps, user and file names: without an address configured,
// only callers on this machine reach them.
constexpr char kDefaultBindAddress[] = "127.0.0.1";
constexpr int kListenBacklog = 4096;
constexpr int32_t kFirstAutomaticPort = 55000;
constexpr int32_t kAutomaticPorts = 100;
constexpr int32_t kRandomPorts = 5;
constexpr int32_t kMaxPort = 65535;
constexpr char kRunnerName[] = "httprunner";
// Delay before accepting again after the system refused a connection (out of descriptors).
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
constexpr size_t kReadChunkBytes = 4096;
// The largest form a POST may carry: the status pages' forms hold a token and little else.
constexpr size_t kMaxFormBytes = 4096;
// Refused requests and shed callers are logged at most once per this interval, with a count.
constexpr std::chrono::seconds kRefusalLogInterval{10};

constexpr char kMethodNotAllowed[] = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
constexpr char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
constexpr char kPayloadTooLarge[] = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n";
constexpr char kHeaderTooLarge[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n\r\n";
constexpr char kInternalError[] = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
constexpr char kMisdirectedBody[] =
    "This server answers only requests addressed to its own address or its configured names";

std::string DefaultLocalHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) {
    return "";
  }
  return name;
}

bool ProbePort(int32_t port) {
  asio::io_context io_context;
  asio::ip::tcp::socket socket(io_context);
  asio::error_code error;
  socket.connect(
      asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)),
      error);
  asio::error_code ignored;
  socket.close(ignored);
  return !error;
}

// The IPv4 address of an IPv4-mapped IPv6 address; any other address as it is.
asio::ip::address Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// `text` with every byte that is not printable ASCII shown as "?", for log lines.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return text;
}

bool IsLoopback(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

// The names of the live server pools: a second server in the process (a second client object)
// gets a pool of its own name, since pool names are part of metric names.
class RunnerNames {
 public:
  static RunnerNames* Get() {
    static RunnerNames* const names = new RunnerNames();
    return names;
  }

  std::string Acquire() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    std::string name = kRunnerName;
    for (int i = 2; names_.count(name) != 0; ++i) {
      name = std::string(kRunnerName) + "_" + std::to_string(i);
    }
    names_.insert(name);
    return name;
  }

  void Release(const std::string& name) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    names_.erase(name);
  }

 private:
  Mutex mutex_;
  std::set<std::string> names_ GUARDED_BY(mutex_);
};

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

// Whether the comma-separated header value `value` holds `token` (case-insensitive).
bool HasToken(const std::string& value, const char* token) {
  for (const std::string& piece : SplitString(value, ",")) {
    if (EqualsIgnoringCase(Trim(piece), token)) {
      return true;
    }
  }
  return false;
}

bool IsDecimal(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A request target may hold no blanks and no control characters.
bool IsValidTarget(const std::string& target) {
  if (target.empty()) {
    return false;
  }
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) {
      return false;
    }
  }
  return true;
}

// The parts of a request head that the server acts on.
struct RequestHead {
  std::string method;
  std::string target;
  bool keep_alive = false;
  bool has_body = false;
  // The Content-Length (0 without one); a chunked body has no length known here.
  size_t content_length = 0;
  bool has_length = false;
  bool chunked = false;
  // The Host header; `has_host` false without one.
  bool has_host = false;
  std::string host;
  // Whether a page of another origin made the browser send the request.
  bool cross_site = false;
};

std::string Lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// A host name as Host headers are compared: lower-cased, without a trailing dot.
std::string HostName(const std::string& name) {
  std::string lowered = Lowered(name);
  if (!lowered.empty() && lowered.back() == '.') lowered.pop_back();
  return lowered;
}

// "scheme://authority" of an absolute URL, lower-cased; empty when `url` has none.
std::string OriginOf(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return "";
  return Lowered(url.substr(0, url.find_first_of("/?#", scheme_end + 3)));
}

// Whether the headers show a request made by a page of another origin: the browser's own
// statement (Sec-Fetch-Site other than "same-origin" or "none", the latter for what the user
// typed or bookmarked), or an Origin or Referer that is not this server as the Host header
// names it.
bool IsCrossSite(const std::string& fetch_site, const std::string& host,
                 const std::vector<std::string>& origins) {
  if (!fetch_site.empty() && !EqualsIgnoringCase(fetch_site, "same-origin") &&
      !EqualsIgnoringCase(fetch_site, "none")) {
    return true;
  }
  const std::string own = Lowered("http://" + host);
  for (const std::string& origin : origins) {
    if (host.empty() || OriginOf(origin) != own) return true;
  }
  return false;
}

// Parses the request line and headers (`head` ends with the empty line). False when malformed.
bool ParseRequestHead(const std::string& head, RequestHead* request) {
  const std::vector<std::string> lines = SplitString(head, "\r\n", false);
  if (lines.empty()) {
    return false;
  }
  const std::vector<std::string> request_line = SplitString(lines[0], " ", false);
  if (request_line.size() != 3 || request_line[0].empty() || !IsValidTarget(request_line[1])) {
    return false;
  }
  const std::string& version = request_line[2];
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return false;
  }
  request->method = request_line[0];
  request->target = request_line[1];
  std::string connection;
  std::string fetch_site;
  std::string host;
  // The origins named by Origin and Referer headers.
  std::vector<std::string> origins;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) {
      continue;
    }
    const size_t colon = lines[i].find(':');
    const std::string name = lines[i].substr(0, colon);
    if (colon == std::string::npos || name.empty() ||
        name.find_first_of(" \t") != std::string::npos) {
      return false;
    }
    const std::string value = Trim(lines[i].substr(colon + 1));
    if (EqualsIgnoringCase(name, "Content-Length")) {
      if (!IsDecimal(value)) {
        return false;
      }
      const std::string digits = value.substr(std::min(value.find_first_not_of('0'), value.size()));
      // Longer than any body this server takes: counted as too large, never overflowing.
      const size_t length = digits.size() > 9 ? SIZE_MAX : std::strtoull(digits.c_str(), nullptr, 10);
      // Two lengths that differ leave open where the next request begins.
      if (request->has_length && length != request->content_length) {
        return false;
      }
      request->has_length = true;
      request->content_length = length;
      request->has_body = request->has_body || length != 0;
    } else if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
      request->has_body = true;
      request->chunked = true;
    } else if (EqualsIgnoringCase(name, "Connection")) {
      connection += "," + value;
    } else if (EqualsIgnoringCase(name, "Sec-Fetch-Site")) {
      fetch_site = value;
    } else if (EqualsIgnoringCase(name, "Host")) {
      // Two Host headers leave open which one names the server.
      if (request->has_host) {
        return false;
      }
      request->has_host = true;
      host = value;
    } else if (EqualsIgnoringCase(name, "Origin") || EqualsIgnoringCase(name, "Referer")) {
      origins.push_back(value);
    }
  }
  request->host = host;
  request->cross_site = IsCrossSite(fetch_site, host, origins);
  request->keep_alive =
      version == "HTTP/1.1" ? !HasToken(connection, "close") : HasToken(connection, "keep-alive");
  return true;
}

// The response to a GET of `path`: the handler's body as "200 OK", or "404 Not Found" when the
// body is empty. A body the handler marked as not found or forbidden goes as text under that
// status.
std::string WriteResponse(const HttpRequestHandler& handler, const std::string& path,
                          const ScopedHttpAnswer& answer) {
  std::string content_type;
  const std::string body = handler(path, &content_type);
  const HttpAnswerStatus status = answer.status();
  if (body.empty()) {
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  }
  std::string status_line = "HTTP/1.1 200 OK";
  if (status == HttpAnswerStatus::kNotFound) {
    status_line = "HTTP/1.1 404 Not Found";
    content_type = "text/plain";
  } else if (status == HttpAnswerStatus::kForbidden) {
    status_line = "HTTP/1.1 403 Forbidden";
    content_type = "text/plain";
  }
  std::string response = status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nContent-Type: " + content_type + "\r\n\r\n";
  response += body;
  return response;
}

}  // namespace

namespace http_internal {

class Connection;

// The listening socket, the open connections and the I/O loop of one start attempt. Everything
// but Stop runs on the loop's thread.
class Listener {
 public:
  Listener(const HttpServerOptions& options, HttpRequestHandler handler)
      : options_(options),
        handler_(std::move(handler)),
        acceptor_(io_context_),
        accept_retry_timer_(io_context_) {
    host_names_.insert(
        HostName(options_.local_hostname ? options_.local_hostname() : DefaultLocalHostname()));
    for (const std::string& name : options_.host_names) host_names_.insert(HostName(name));
    host_names_.erase("");
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens the listening socket for `address` and binds it to `port` with address reuse; returns
  // the bound port. Throws std::system_error.
  int32_t Bind(const std::string& address, int32_t port);
  // Listens and starts accepting. Throws std::system_error.
  void Listen();
  // Runs the loop until Stop has closed everything.
  void Run() { io_context_.run(); }
  // Closes the listening socket and every connection, on the loop's thread. Any thread.
  void Stop();

  asio::io_context& io_context() { return io_context_; }
  const HttpServerOptions& options() const { return options_; }
  // The next number of the order in which connections began what they do now.
  uint64_t NextSequence() { return ++sequence_; }
  // The whole response to a GET of `path`, or to a POST of it with `post_form` (null for a GET);
  // a handler error gives "500 Internal Server Error".
  std::string Answer(const std::string& path, bool remote_caller, bool cross_site,
                     const std::string* post_form);
  // Whether the Host header `host` of a request that reached the server at `local_address`
  // names this server: that address (with or without the server's port), "localhost", the
  // local host name or a name the operator configured. Requests made through another name,
  // such as a page of another site whose name was made to resolve to this machine, are not
  // answered.
  bool IsOwnHost(const std::string& host, const asio::ip::address& local_address) const;
  // Logs a request refused for naming another host, at most once per interval.
  void LogMisdirected(const std::string& peer, const std::string& host);
  void Remove(const std::shared_ptr<Connection>& connection) { connections_.erase(connection); }

 private:
  void Accept();
  void OnAccept(const asio::error_code& error, asio::ip::tcp::socket socket);

  // Counts events of one kind and says whether a log line is due (at most one per interval).
  struct Throttle {
    std::chrono::steady_clock::time_point last{};
    bool logged = false;
    int64_t count = 0;
    bool Due() {
      ++count;
      const auto now = std::chrono::steady_clock::now();
      if (logged && now - last < kRefusalLogInterval) return false;
      logged = true;
      last = now;
      return true;
    }
  };

  const HttpServerOptions& options_;
  const HttpRequestHandler handler_;
  // The port bound and the names that Host headers may carry besides the server's address,
  // lower-cased.
  int32_t port_ = 0;
  std::set<std::string> host_names_;
  Throttle misdirected_;
  Throttle shed_;
  asio::io_context io_context_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer accept_retry_timer_;
  // Closes the connection of `peer` (of any peer when empty) that gives way first: the kept-alive
  // one idle longest between requests, else the one accepted longest ago that has sent nothing,
  // else the one that has been receiving its request longest, else the one whose response has
  // been going out longest. A kept-alive connection closed while idle loses no request (clients
  // send it again on a new connection), while a just-accepted one may carry a request that is
  // still on its way. Logs that callers are shed (at most once per interval). False when there
  // is none.
  bool CloseFirstToGiveWay(const std::string& peer);
  size_t ConnectionsOf(const std::string& peer) const;

  std::set<std::shared_ptr<Connection>> connections_;
  uint64_t sequence_ = 0;
  bool stopping_ = false;
};

// One accepted connection: reads requests one after the other and writes their responses.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // What the connection does; a new caller takes the place of one in the earliest phase: idle
  // after an answer, accepted without a byte received yet, receiving a request, responding.
  enum class Phase { kIdle = 0, kFresh = 1, kReceiving = 2, kResponding = 3 };

  Connection(Listener* listener, asio::ip::tcp::socket socket, std::string peer,
             asio::ip::address local_address, bool remote_caller)
      : listener_(listener),
        socket_(std::move(socket)),
        timer_(listener->io_context()),
        peer_(std::move(peer)),
        local_address_(std::move(local_address)),
        remote_caller_(remote_caller) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start() { WaitForRequest(); }
  // Closes the socket and leaves the listener. Idempotent.
  void Close();
  const std::string& peer() const { return peer_; }
  // The phase, and since when (a sequence number of the listener: lower is longer).
  Phase phase() const { return phase_; }
  uint64_t phase_since() const { return phase_since_; }

 private:
  // Gives the client the request time-out for its next request.
  void WaitForRequest();
  // Answers a complete request head in the buffer, or reads more.
  void ProcessBuffer();
  void ReadMore();
  // Answers the request whose head is the buffer's first `head_length` bytes; false when the
  // request's form has not arrived whole yet.
  bool Answer(size_t head_length);
  void Respond(std::string response, bool keep_open);
  // Closes the connection after `ms` unless the timer is armed again first.
  void ArmTimer(int64_t ms);
  void EnterPhase(Phase phase);

  Listener* const listener_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  uint64_t timer_generation_ = 0;
  // The caller's address: connections are counted per address.
  const std::string peer_;
  // The address of this machine that the caller reached.
  const asio::ip::address local_address_;
  const bool remote_caller_;
  bool closed_ = false;
  Phase phase_ = Phase::kResponding;
  uint64_t phase_since_ = 0;
  int32_t requests_answered_ = 0;
  // Received bytes not yet answered: a partial request head, or pipelined requests.
  std::string buffer_;
  std::array<char, kReadChunkBytes> chunk_;
};

int32_t Listener::Bind(const std::string& address, int32_t port) {
  if (options_.bind_fault) {
    const int error = options_.bind_fault(address, port);
    if (error != 0) {
      throw std::system_error(error, std::system_category());
    }
  }
  asio::error_code error;
  const asio::ip::address ip = asio::ip::make_address(address, error);
  if (error) {
    throw std::system_error(error);
  }
  const asio::ip::tcp::endpoint endpoint(ip, static_cast<uint16_t>(port));
  acceptor_.open(endpoint.protocol(), error);
  if (!error) {
    acceptor_.set_option(asio::socket_base::reuse_address(true), error);
  }
  if (!error) {
    acceptor_.bind(endpoint, error);
  }
  if (error) {
    throw std::system_error(error);
  }
  const asio::ip::tcp::endpoint bound = acceptor_.local_endpoint(error);
  if (error) {
    throw std::system_error(error);
  }
  port_ = bound.port();
  return bound.port();
}

void Listener::Listen() {
  asio::error_code error;
  acceptor_.listen(kListenBacklog, error);
  if (error) {
    throw std::system_error(error);
  }
  Accept();
}

void Listener::Stop() {
  asio::post(io_context_, [this] {
    stopping_ = true;
    asio::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_timer_.cancel();
    const std::set<std::shared_ptr<Connection>> connections = connections_;
    for (const std::shared_ptr<Connection>& connection : connections) {
      connection->Close();
    }
  });
}

void Listener::Accept() {
  acceptor_.async_accept([this](const asio::error_code& error, asio::ip::tcp::socket socket) {
    OnAccept(error, std::move(socket));
  });
}

void Listener::OnAccept(const asio::error_code& error, asio::ip::tcp::socket socket) {
  if (stopping_ || !acceptor_.is_open()) {
    return;
  }
  if (error) {
    LOG(WARNING) << "HTTP server could not accept a connection: " << error.message();
    accept_retry_timer_.expires_after(kAcceptRetryDelay);
    accept_retry_timer_.async_wait([this](const asio::error_code& wait_error) {
      if (!wait_error && !stopping_) {
        Accept();
      }
    });
    return;
  }
  asio::error_code peer_error;
  const asio::ip::tcp::endpoint peer_endpoint = socket.remote_endpoint(peer_error);
  const std::string peer = peer_error ? "" : peer_endpoint.address().to_string();
  const bool remote = peer_error || !IsLoopback(peer_endpoint.address());
  asio::error_code local_error;
  const asio::ip::tcp::endpoint local_endpoint = socket.local_endpoint(local_error);
  // A new caller always gets a place: slow or idle callers, one address's first, give way.
  if (!peer.empty() &&
      ConnectionsOf(peer) >= static_cast<size_t>(std::max(options_.max_connections_per_peer, 1))) {
    CloseFirstToGiveWay(peer);
  }
  if (connections_.size() >= static_cast<size_t>(std::max(options_.max_connections, 1))) {
    CloseFirstToGiveWay("");
  }
  auto connection = std::make_shared<Connection>(
      this, std::move(socket), peer,
      local_error ? asio::ip::address() : Unmapped(local_endpoint.address()), remote);
  connections_.insert(connection);
  connection->Start();
  Accept();
}

size_t Listener::ConnectionsOf(const std::string& peer) const {
  return static_cast<size_t>(std::count_if(
      connections_.begin(), connections_.end(),
      [&peer](const std::shared_ptr<Connection>& connection) {
        return connection->peer() == peer;
      }));
}

bool Listener::CloseFirstToGiveWay(const std::string& peer) {
  std::shared_ptr<Connection> first;
  for (const std::shared_ptr<Connection>& connection : connections_) {
    if (!peer.empty() && connection->peer() != peer) continue;
    if (first == nullptr ||
        std::make_pair(connection->phase(), connection->phase_since()) <
            std::make_pair(first->phase(), first->phase_since())) {
      first = connection;
    }
  }
  if (first == nullptr) {
    return false;
  }
  if (shed_.Due()) {
    LOG(WARNING) << "HTTP server shed " << shed_.count << " caller(s) to make room for new ones ("
                 << options_.max_connections << " connections at most, "
                 << options_.max_connections_per_peer << " per address); the last of "
                 << (first->peer().empty() ? "an unknown address" : first->peer());
    shed_.count = 0;
  }
  first->Close();
  return true;
}

bool Listener::IsOwnHost(const std::string& host, const asio::ip::address& local_address) const {
  std::string name = host;
  std::string port;
  if (!name.empty() && name[0] == '[') {
    const size_t close = name.find(']');
    if (close == std::string::npos) return false;
    port = name.substr(close + 1);
    name = name.substr(1, close - 1);
    if (!port.empty() && port[0] != ':') return false;
    if (!port.empty()) port.erase(0, 1);
  } else {
    const size_t colon = name.find(':');
    if (colon != std::string::npos) {
      port = name.substr(colon + 1);
      name.erase(colon);
    }
  }
  if (!port.empty() && (!IsDecimal(port) || port.size() > 5 || std::stoi(port) != port_)) {
    return false;
  }
  name = HostName(name);
  if (name.empty()) return false;
  asio::error_code error;
  const asio::ip::address address = asio::ip::make_address(name, error);
  if (!error) {
    return !local_address.is_unspecified() && Unmapped(address) == local_address;
  }
  return name == "localhost" || host_names_.count(name) != 0;
}

void Listener::LogMisdirected(const std::string& peer, const std::string& host) {
  if (!misdirected_.Due()) return;
  LOG(WARNING) << "HTTP server refused " << misdirected_.count
               << " request(s) addressed to a host that is not this server; the last from "
               << (peer.empty() ? "an unknown address" : peer) << " for host \""
               << Printable(host.substr(0, 256)) << "\"";
  misdirected_.count = 0;
}

std::string Listener::Answer(const std::string& path, bool remote_caller, bool cross_site,
                             const std::string* post_form) {
  ScopedHttpAnswer answer(remote_caller, cross_site, post_form);
  try {
    return WriteResponse(handler_, path, answer);
  } catch (const std::exception& e) {
    LOG(ERROR) << "HTTP request for " << path << " failed: " << e.what();
  } catch (...) {
    LOG(ERROR) << "HTTP request for " << path << " failed with an unknown error";
  }
  return kInternalError;
}

void Connection::Close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  timer_.cancel();
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  listener_->Remove(shared_from_this());
}

void Connection::ArmTimer(int64_t ms) {
  const uint64_t generation = ++timer_generation_;
  timer_.expires_after(std::chrono::milliseconds(ms));
  timer_.async_wait([self = shared_from_this(), generation](const asio::error_code& error) {
    if (!error && generation == self->timer_generation_) {
      self->Close();
    }
  });
}

void Connection::EnterPhase(Phase phase) {
  if (phase_ != phase) {
    phase_ = phase;
    phase_since_ = listener_->NextSequence();
  }
}

void Connection::WaitForRequest() {
  const HttpServerOptions& options = listener_->options();
  ArmTimer(requests_answered_ == 0
               ? options.request_timeout_ms
               : std::min(options.request_timeout_ms, options.keep_alive_idle_ms));
  ProcessBuffer();
}

void Connection::ProcessBuffer() {
  EnterPhase(!buffer_.empty()          ? Phase::kReceiving
             : requests_answered_ == 0 ? Phase::kFresh
                                       : Phase::kIdle);
  const size_t limit = listener_->options().max_request_header_bytes;
  const size_t end = buffer_.find("\r\n\r\n");
  if (end != std::string::npos && end + 4 <= limit) {
    if (!Answer(end + 4)) ReadMore();
  } else if (end != std::string::npos || buffer_.size() >= limit) {
    Respond(kHeaderTooLarge, false);
  } else {
    ReadMore();
  }
}

void Connection::ReadMore() {
  socket_.async_read_some(asio::buffer(chunk_),
                          [self = shared_from_this()](const asio::error_code& error, size_t n) {
                            if (self->closed_) {
                              return;
                            }
                            if (error) {
                              self->Close();
                              return;
                            }
                            self->buffer_.append(self->chunk_.data(), n);
                            self->ProcessBuffer();
                          });
}

bool Connection::Answer(size_t head_length) {
  RequestHead request;
  if (!ParseRequestHead(buffer_.substr(0, head_length), &request)) {
    buffer_.clear();
    Respond(kBadRequest, false);
    return true;
  }
  const bool post = request.method == "POST";
  if (request.chunked || (request.has_body && (!post || request.content_length > kMaxFormBytes))) {
    // Where such a body ends decides where the next request begins: the connection cannot go on.
    buffer_.clear();
    Respond(kPayloadTooLarge, false);
    return true;
  }
  if (post && buffer_.size() - head_length < request.content_length) {
    return false;
  }
  const std::string form = post ? buffer_.substr(head_length, request.content_length) : "";
  buffer_.erase(0, head_length + (post ? request.content_length : 0));
  // A request without a Host header comes from a tool, not from a browser: browsers always name
  // the host, and that name is what a page of another site cannot choose.
  if (request.has_host && !listener_->IsOwnHost(request.host, local_address_)) {
    listener_->LogMisdirected(peer_, request.host);
    Respond(std::string("HTTP/1.1 421 Misdirected Request\r\nContent-Length: ") +
                std::to_string(sizeof(kMisdirectedBody) - 1) +
                "\r\nContent-Type: text/plain\r\n\r\n" + kMisdirectedBody,
            request.keep_alive);
  } else if (request.method != "GET" && !post) {
    Respond(kMethodNotAllowed, request.keep_alive);
  } else {
    const std::string path = request.target.substr(0, request.target.find('?'));
    Respond(listener_->Answer(path, remote_caller_, request.cross_site, post ? &form : nullptr),
            request.keep_alive);
  }
  return true;
}

void Connection::Respond(std::string response, bool keep_open) {
  EnterPhase(Phase::kResponding);
  ++requests_answered_;
  keep_open = keep_open && requests_answered_ < listener_->options().max_requests_per_connection;
  ArmTimer(listener_->options().response_timeout_ms);
  auto data = std::make_shared<std::string>(std::move(response));
  asio::async_write(
      socket_, asio::buffer(*data),
      [self = shared_from_this(), data, keep_open](const asio::error_code& error, size_t) {
        if (self->closed_) {
          return;
        }
        if (error || !keep_open) {
          self->Close();
          return;
        }
        self->WaitForRequest();
      });
}

}  // namespace http_internal

HttpServer::HttpServer() : HttpServer(HttpServerOptions()) {}

HttpServer::HttpServer(HttpServerOptions options) : options_(std::move(options)) {}

HttpServer::~HttpServer() {
  Stop();
  executor_.reset();
  if (!executor_name_.empty()) {
    RunnerNames::Get()->Release(executor_name_);
  }
}

std::string HttpServer::GetAddress() const {
  MutexLock lock(&address_mutex_);
  return address_;
}

bool HttpServer::IsPortInUse(int32_t port) const {
  return options_.is_port_in_use ? options_.is_port_in_use(port) : ProbePort(port);
}

void HttpServer::Start(const std::string& address, int32_t port, HttpRequestHandler handler) {
  if (port > kMaxPort) {
    throw NorvaneException("Port " + std::to_string(port) + " is not a valid port number.");
  }
  if (port > 0 && IsPortInUse(port)) {
    throw NorvaneException("Port " + std::to_string(port) + " already in use.");
  }
  CHECK(server_ == nullptr) << "HTTP server started while it serves";
  // The pool of an earlier start goes first, so that its name is free again.
  executor_.reset();
  if (!executor_name_.empty()) {
    RunnerNames::Get()->Release(executor_name_);
  }
  executor_name_ = RunnerNames::Get()->Acquire();
  executor_ = std::make_unique<ThreadPoolExecutor>(executor_name_, 1, 0);
  handler_ = std::move(handler);
  startup_released_ = false;
  startup_references_.Increase();
  executor_->Add(
      "SimpleWeb::HTTP", [this, address, port] { Serve(address, port); }, 0);
  startup_references_.WaitForNoReferences();
}

void HttpServer::Stop() {
  if (server_ == nullptr) {
    return;
  }
  server_->Stop();
  executor_->WaitUntilIdle();
  server_.reset();
}

void HttpServer::ReleaseStart() {
  if (!startup_released_) {
    startup_released_ = true;
    startup_references_.Decrease();
  }
}

void HttpServer::Serve(const std::string& address, int32_t port) {
  const std::string effective_address = address.empty() ? kDefaultBindAddress : address;
  if (port > 0) {
    try {
      RunOnPort(effective_address, port);
    } catch (const std::system_error& e) {
      server_.reset();
      // The server lives inside the NFS server: a port lost to a race must not end the process.
      LOG(ERROR) << "HTTP server start failed on port " << port << ": " << e.what()
                 << ". Status pages are not served";
      ReleaseStart();
    }
    return;
  }

  for (int32_t i = 0; i < kAutomaticPorts + kRandomPorts; ++i) {
    const int32_t candidate =
        i < kAutomaticPorts ? kFirstAutomaticPort + i : std::rand() % (kMaxPort + 1 - 1024) + 1024;
    if (IsPortInUse(candidate)) {
      continue;
    }
    try {
      RunOnPort(effective_address, candidate);
      return;
    } catch (const std::system_error& e) {
      server_.reset();
      LOG(INFO) << "HTTP server start failed on port " << candidate << ": " << e.what()
                << ". Trying a different port";
    }
  }
  LOG(ERROR) << "Could not start HTTP server.";
  ReleaseStart();
}

void HttpServer::RunOnPort(const std::string& address, int32_t port) {
  CHECK(server_ == nullptr);
  const std::string hostname =
      options_.local_hostname ? options_.local_hostname() : DefaultLocalHostname();
  statusUrl.Set("http://" + hostname + ":" + std::to_string(port) + "/");
  {
    MutexLock lock(&address_mutex_);
    address_ = address;
  }
  port_ = port;
  server_ = std::make_unique<http_internal::Listener>(options_, handler_);
  const int32_t used_port = server_->Bind(address, port);
  CHECK(used_port == port_);
  server_->Listen();
  LOG(INFO) << "HTTP server started on port " << port;
  started_ = true;
  ReleaseStart();
  try {
    server_->Run();
  } catch (const std::exception& e) {
    LOG(ERROR) << "HTTP server on port " << port << " stopped serving: " << e.what();
  }
}

}  // namespace norvane
