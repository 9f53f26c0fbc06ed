// A raw HTTP client for the status server tests: plain sockets, so that tests see the exact bytes
// the server writes. Every read gives up after 10 s, so that a server fault fails the test
// instead of hanging it.

#ifndef NORVANE_TEST_HTTP_HTTP_TEST_CLIENT_H_
#define NORVANE_TEST_HTTP_HTTP_TEST_CLIENT_H_

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace norvane::testing {

// One TCP connection to the server.
class HttpTestConnection {
 public:
  // Connects to `port` of `ipv4_address`, from `source_ipv4_address` when given (any address of
  // 127.0.0.0/8 is one of this host's).
  explicit HttpTestConnection(int port, const std::string& ipv4_address = "127.0.0.1",
                              const std::string& source_ipv4_address = "") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if (!source_ipv4_address.empty()) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      inet_pton(AF_INET, source_ipv4_address.c_str(), &source.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0) return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ipv4_address.c_str(), &address.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~HttpTestConnection() { close(fd_); }
  HttpTestConnection(const HttpTestConnection&) = delete;
  HttpTestConnection& operator=(const HttpTestConnection&) = delete;

  bool connected() const { return connected_; }

  bool Send(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // No more data from this side; the server sees the end of the stream.
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }

  // Everything the server sends until it closes the connection (or an error or the time-out).
  std::string ReadUntilClosed() {
    std::string data = pending_;
    pending_.clear();
    char buffer[4096];
    while (true) {
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        return data;
      }
      data.append(buffer, static_cast<size_t>(n));
    }
  }

  // Whether the server closed the connection (end of stream or reset) before the time-out,
  // discarding what it sent before.
  bool WaitForClose() {
    pending_.clear();
    char buffer[4096];
    while (true) {
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n == 0) {
        return true;
      }
      if (n < 0) {
        return errno != EAGAIN && errno != EWOULDBLOCK;
      }
    }
  }

  // One whole response (head and a body of its Content-Length); empty on error.
  std::string ReadResponse() {
    std::string data = pending_;
    pending_.clear();
    char buffer[4096];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        return "";
      }
      data.append(buffer, static_cast<size_t>(n));
    }
    size_t length = 0;
    const size_t field = data.find("Content-Length: ");
    if (field != std::string::npos && field < head_end) {
      length = std::strtoul(data.c_str() + field + 16, nullptr, 10);
    }
    const size_t total = head_end + 4 + length;
    while (data.size() < total) {
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        return "";
      }
      data.append(buffer, static_cast<size_t>(n));
    }
    pending_ = data.substr(total);
    return data.substr(0, total);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Bytes read beyond the last response.
  std::string pending_;
};

// Sends `request` on a new connection, ends the stream and returns everything the server sent.
inline std::string Exchange(int port, const std::string& request) {
  HttpTestConnection connection(port);
  if (!connection.connected() || !connection.Send(request)) {
    return "";
  }
  connection.ShutdownWrite();
  return connection.ReadUntilClosed();
}

// A GET of `target` with the headers of a plain HTTP/1.1 client.
inline std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// The token in the form of a status page's answer; empty without one.
inline std::string TokenOf(const std::string& answer) {
  const std::string mark = "name=\"token\" value=\"";
  const size_t start = answer.find(mark);
  if (start == std::string::npos) return "";
  const size_t value = start + mark.size();
  return answer.substr(value, answer.find('"', value) - value);
}

// A POST of `form` to `path`, with `headers` after the Host header.
inline std::string Post(const std::string& path, const std::string& host, const std::string& form,
                        const std::string& headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(form.size()) + "\r\n\r\n" + form;
}

// An IPv4 address of this host that is not a loopback address; empty when it has none.
inline std::string OwnNonLoopbackAddress() {
  std::string own_address;
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) {
    return "";
  }
  for (ifaddrs* i = interfaces; i != nullptr && own_address.empty(); i = i->ifa_next) {
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET) {
      const in_addr address = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
      if ((ntohl(address.s_addr) >> 24) != 127) {
        char text[INET_ADDRSTRLEN];
        own_address = inet_ntop(AF_INET, &address, text, sizeof(text));
      }
    }
  }
  freeifaddrs(interfaces);
  return own_address;
}

}  // namespace norvane::testing

#endif  // NORVANE_TEST_HTTP_HTTP_TEST_CLIENT_H_
