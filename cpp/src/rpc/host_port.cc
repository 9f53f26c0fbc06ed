#include "rpc/host_port.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include "base/process.h"
#include "util/logging.h"

namespace norvane::rpc::internal {
namespace {

constexpr unsigned long kMaxPort = 65535;

// Reads the port of `port_text`; false with the reason in `error` when it is not one.
bool ParsePort(const std::string& port_text, uint16_t* port, std::string* error) {
  size_t consumed = 0;
  unsigned long value = 0;
  try {
    value = std::stoul(port_text, &consumed, 10);
  } catch (const std::invalid_argument& e) {
    *error = "Could not parse invalid value " + port_text + ": " + e.what();
    return false;
  } catch (const std::out_of_range& e) {
    *error = "Could not parse value " + port_text + ": " + e.what();
    return false;
  }
  if (value > kMaxPort) {
    *error = "max: " + std::to_string(kMaxPort) + " value: " + port_text;
    return false;
  }
  if (consumed != port_text.size()) {
    *error = "Could only parse value " + port_text + " up to position " + std::to_string(consumed);
    return false;
  }
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

HostPort ParseHostPort(const std::string& text) {
  HostPort result;
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    result.error = text + " doesn't contain a ':'";
    return result;
  }
  std::string port_error;
  if (!ParsePort(text.substr(colon + 1), &result.port, &port_error)) {
    result.port = 0;
    result.error = "Failed to parse " + text + ":" + port_error;
    return result;
  }
  if (!text.empty() && text[0] == '[') {
    if (colon == 0 || text[colon - 1] != ']') {
      result.port = 0;
      result.error = "Failed to parse " + text + ": Not a valid IPv6 (missing ])";
      return result;
    }
    result.host = text.substr(1, colon - 2);
  } else {
    result.host = text.substr(0, colon);
  }
  result.ok = true;
  return result;
}

std::set<std::string> ResolveHostname(const std::string& hostname) {
  CHECK(!hostname.empty());
  in_addr ipv4;
  if (inet_pton(AF_INET, hostname.c_str(), &ipv4) == 1) {
    return {hostname};
  }
  addrinfo* results = nullptr;
  const int rc = getaddrinfo(hostname.c_str(), nullptr, nullptr, &results);
  if (rc != 0) {
    LOG(ERROR) << "Could not resolve " << hostname << ": " << gai_strerror(rc);
    return {};
  }
  std::set<std::string> addresses;
  for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* address =
        entry->ai_family == AF_INET
            ? static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr)
            : static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr);
    if (inet_ntop(entry->ai_family, address, text, sizeof(text)) == nullptr) {
      LOG(ERROR) << "Could not resolve " << hostname << ": " << ErrnoToString(errno);
      continue;
    }
    addresses.insert(text);
  }
  freeaddrinfo(results);
  return addresses;
}

}  // namespace norvane::rpc::internal
