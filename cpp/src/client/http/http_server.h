// HttpServer: the client's embedded HTTP/1.1 server, through which it shows its status pages.
//
// It listens on one TCP port and answers every GET and POST request by handing the request path
// (without its query string, not decoded) to a handler, in practice StatusServer::HandleRequest
// (client/status/status_server.h). While the handler runs, its thread is marked as answering the
// request (client/status/http_answer.h): the handler reads there whether the caller is remote or
// another site, and a POST's form (HttpPostField). A non-empty body is answered "200 OK" with its
// length and the content type the handler chose, an empty body "404 Not Found". A handler that
// marks its answer as not found or forbidden (SetHttpAnswerStatus) has its body sent as
// "text/plain" under "404 Not Found" or "403 Forbidden". Nothing else goes into a response: no
// date, server or connection header. Connections stay open for further requests (HTTP/1.1
// keep-alive) unless the client asks to close them.
//
// Only requests whose Host header names this server reach the handler: the address the caller
// reached (with or without the server's port), "localhost", the local host name, or a name of
// HttpServerOptions::host_names. A page of another site whose name was made to resolve to this
// machine (DNS rebinding) sends its own name and is answered "421 Misdirected Request", logged
// at most once per 10 s. A request without a Host header (HTTP/1.0 tools; browsers always send
// one) is answered.
//
// Limits, so that no caller can make the process grow or hang: a request's line and headers must
// arrive within 5 s of the moment the server waits for them and must fit into 16 KiB; a POST's
// form body may hold at most 4 KiB, other requests with a body and other methods than GET and
// POST (HEAD too) never reach the handler; at most 64 connections are open at a time, at most 16
// of them from one address. So that no caller can hold the server or lock others out, a
// kept-alive connection is closed after 2 s without a request or after 100 requests, and a new
// caller always gets a place: above a limit it takes the place of a connection of the same
// address (for the address limit) or of any (for the total): the kept-alive one idle longest
// (its client sends its next request on a new connection), else the one accepted longest ago
// that has sent nothing yet, else the one that has been sending its request longest, else the
// one whose response has been going out longest. Shed callers are logged at most once per 10 s.
// A handler that throws gets its request answered "500 Internal Server Error"; the server goes
// on.
//
// Without a bind address the server listens on the loopback address 127.0.0.1 only; an address
// such as "0.0.0.0" or "::" opens it to other machines.
//
// The server runs on a one-thread pool of its own ("httprunner"), which answers every request one
// after the other. Start picks the port (a fixed one, or the first free one of 55000 to 55099,
// then five random ones) and returns once the server serves or has given up; the text metric
// "/client/status_url" names the server's URL.
//
// Thread-safety: Start and Stop are called by the owner, one at a time (Stop may run on another
// thread than Start); the getters may be called from any thread once Start has returned. The
// handler runs on the server's thread only.

#ifndef NORVANE_HTTP_HTTP_SERVER_H_
#define NORVANE_HTTP_HTTP_SERVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"

namespace norvane {

class ThreadPoolExecutor;

namespace http_internal {
class Listener;
}  // namespace http_internal

// Answers one request: takes the request path and returns the body, setting `content_type` to
// the content-type text of the body (it starts empty).
using HttpRequestHandler =
    std::function<std::string(const std::string& path, std::string* content_type)>;

// Seams and limits of the server. The defaults are those of the running system; tests replace
// the seams to reach the paths of busy ports and missing IPv6.
struct HttpServerOptions {
  // The host name in "/client/status_url". Default: the name gethostname() gives.
  std::function<std::string()> local_hostname;
  // Whether a listener answers on `port` of the IPv4 loopback address. Default: a blocking
  // connect to 127.0.0.1.
  std::function<bool(int32_t port)> is_port_in_use;
  // Asked before the listening socket is opened for `address` and `port`; an error number other
  // than 0 makes the attempt fail as if the system had refused it with that number.
  std::function<int(const std::string& address, int32_t port)> bind_fault;
  // Time a client has to send a whole request line and headers, from the moment the server waits
  // for it (also between requests on a kept-alive connection).
  int64_t request_timeout_ms = 5000;
  // Time a kept-alive connection may stay without a request after an answer; the shorter of this
  // and request_timeout_ms applies.
  int64_t keep_alive_idle_ms = 2000;
  // Requests answered on one connection; it is closed after the last of them.
  int32_t max_requests_per_connection = 100;
  // Time the server has to write one response.
  int64_t response_timeout_ms = 300000;
  // Request line and headers, with the empty line that ends them.
  size_t max_request_header_bytes = 16384;
  // Names besides the server's address, "localhost" and the local host name that a request's
  // Host header may carry: the names through which operators reach the pages.
  std::vector<std::string> host_names;
  // Open connections, and open connections from one address. A further one takes the place of
  // another (see above).
  int32_t max_connections = 64;
  int32_t max_connections_per_peer = 16;
};

class HttpServer {
 public:
  HttpServer();
  explicit HttpServer(HttpServerOptions options);
  // Stops the server when it still runs.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts serving on `address` (the loopback address 127.0.0.1 when empty) and `port` (a free one
  // is chosen when 0 or below), and returns once the server accepts connections or has given up.
  // Throws NorvaneException "Port <port> already in use." when `port` is above 0 and taken, and
  // "Port <port> is not a valid port number." when it is above 65535. When the port cannot be bound
  // for another reason (a race for it, an address that is not local or not valid), or no free port
  // is found, the error is logged and Start returns with IsStarted() false. REQUIRES: the server is
  // not serving.
  void Start(const std::string& address, int32_t port, HttpRequestHandler handler);
  // Closes the listening socket and every connection, and waits until the server's thread is
  // idle. Does nothing when the server does not serve.
  void Stop();

  // The port and address of the most recent start attempt (kept after Stop).
  int32_t GetPort() const { return port_.load(); }
  std::string GetAddress() const;
  // True once the server accepted connections; never cleared.
  bool IsStarted() const { return started_.load(); }

  // Whether something listens on `port` of 127.0.0.1.
  bool IsPortInUse(int32_t port) const;

 private:
  // The body of the serving task: chooses the port, then serves until Stop.
  void Serve(const std::string& address, int32_t port);
  // One attempt on one port: serves until Stop, or throws std::system_error when the port
  // cannot be bound or listened on.
  void RunOnPort(const std::string& address, int32_t port);
  // Releases the caller of Start.
  void ReleaseStart();

  const HttpServerOptions options_;
  std::unique_ptr<http_internal::Listener> server_;
  std::unique_ptr<ThreadPoolExecutor> executor_;
  // The name of executor_'s pool, which must be unique among the live pools of the process.
  std::string executor_name_;
  HttpRequestHandler handler_;
  ReferenceCount startup_references_;
  // Whether the serving task has released the caller of Start; the task's thread only.
  bool startup_released_ = false;
  mutable Mutex address_mutex_;
  std::string address_ GUARDED_BY(address_mutex_);
  std::atomic<int32_t> port_{0};
  std::atomic<bool> started_{false};
};

}  // namespace norvane

#endif  // NORVANE_HTTP_HTTP_SERVER_H_
