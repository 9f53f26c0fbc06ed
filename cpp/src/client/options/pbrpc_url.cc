/*
 * Cuts address lists and volume URLs apart with plain string searches. ParseUrl divides its text
 * at the first slash behind the last "://", gives the front to ParseAddresses and keeps the back
 * as volume and path. ParseAddresses appends to two parallel vectors, which GetAddresses joins
 * again. Hosts are not cleared between calls, so a second parse on the same object adds to the
 * first.
 */
#include "client/options/pbrpc_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "client/base/exceptions.h"
#include "client/base/string.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

constexpr char kSchemeSeparator[] = "://";
constexpr size_t kSchemeSeparatorLength = sizeof(kSchemeSeparator) - 1;

bool IsKnownScheme(const std::string& scheme) {
  return scheme == kSchemePbrpc || scheme == kSchemePbrpcs || scheme == kSchemePbrpcg ||
         scheme == kSchemePbrpcu;
}

// Reads a port as std::stoi reads an int (leading white space and a sign accepted, reading
// stops at the first character that is not a digit). Empty when no digit is read or the value
// is no port number.
std::optional<uint16_t> ParsePort(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r'))) {
    ++pos;
  }
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  const size_t digits_begin = pos;
  int64_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    // Testing after every digit keeps `value` at or below 65535 before the next multiplication, so
    // a digit string of any length cannot overflow.
    if (value > std::numeric_limits<uint16_t>::max()) return std::nullopt;
    ++pos;
  }
  // An empty port text, as in "host:", ends here; it does not fall back to the default port.
  if (pos == digits_begin) return std::nullopt;
  // "-0" passes as port 0, while "-1" is refused.
  if (negative && value != 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// True when `host` up to an optional "%" scope suffix is an IPv6 address text.
bool IsIpv6Address(const std::string& host) {
  // Without a "%", find gives npos and the whole host is tested. "fe80::1%eth0" is tested as
  // "fe80::1"; the caller still stores it with its suffix.
  const std::string address = host.substr(0, host.find('%'));
  in6_addr parsed;
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

}  // namespace

PbrpcUrl::PbrpcUrl() = default;

void PbrpcUrl::ParseAddresses(const std::string& text, const std::string& default_scheme,
                              uint16_t default_port) {
  const std::vector<std::string> items = SplitString(Trim(text), ",", /*skip_empty=*/false);
  scheme_ = default_scheme;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& item = items[i];
    std::string scheme = default_scheme;
    std::string host_port = item;
    const size_t separator = item.find(kSchemeSeparator);
    if (separator != std::string::npos) {
      scheme = item.substr(0, separator);
      host_port = item.substr(separator + kSchemeSeparatorLength);
    }
    if (!IsKnownScheme(scheme)) {
      throw InvalidURLException(scheme + " is not a valid scheme");
    }
    if (i == 0) {
      scheme_ = scheme;
    } else if (scheme != scheme_) {
      throw InvalidURLException(
          "The current client does not support to connect to replicas with different "
          "protocols. Different protocols seen are: " +
          scheme_ + " and: " + scheme);
    }

    std::string host;
    uint16_t port = default_port;
    auto parse_port = [&host_port](const std::string& port_text) {
      const std::optional<uint16_t> parsed = ParsePort(port_text);
      if (!parsed.has_value()) throw InvalidURLException("Invalid port: " + host_port);
      return *parsed;
    };
    // A host name with a port has at most one colon, so two or more mean an IPv6 text.
    if (std::count(host_port.begin(), host_port.end(), ':') >= 2) {
      const size_t last_colon = host_port.rfind(':');
      // For "[::1]:7861" the last colon is at 5 and "]" at 4: the port text starts at 6 and the
      // host is the 3 characters from 1, "::1".
      if (host_port[0] == '[' && last_colon > 1 && host_port[last_colon - 1] == ']') {
        port = parse_port(host_port.substr(last_colon + 1));
        host = host_port.substr(1, last_colon - 2);
      } else {
        // Brackets without a port end up here too, so "[::1]" fails the address check below.
        host = host_port;
      }
      if (!IsIpv6Address(host)) throw InvalidURLException("Invalid address: " + host);
    } else {
      const size_t colon = host_port.find(':');
      host = host_port.substr(0, colon);
      if (colon != std::string::npos) port = parse_port(host_port.substr(colon + 1));
    }
    // Host and port are added together, which keeps the vectors the same length. The port has been
    // parsed by now, so a bad one throws even when the host is empty.
    if (!host.empty()) {
      servers_.push_back(host);
      ports_.push_back(port);
    }
  }
}

void PbrpcUrl::ParseUrl(const std::string& url, const std::string& default_scheme,
                        uint16_t default_port) {
  const size_t separator = url.rfind(kSchemeSeparator);
  const size_t slash =
      url.find('/', separator == std::string::npos ? 0 : separator + kSchemeSeparatorLength);
  if (slash == 1) {
    throw InvalidURLException("URL must not start with '/': " + url);
  }
  if (separator == std::string::npos && slash == std::string::npos) {
    volume_ = url;
  } else {
    if (slash != std::string::npos) volume_ = url.substr(slash + 1);
    ParseAddresses(url.substr(0, slash), default_scheme, default_port);
  }
  // A volume still holding its path, such as "vol/a/b", is split at 3 into "vol" and "/a/b". The
  // path has to be copied before resize drops it.
  const size_t path_begin = volume_.find('/');
  if (path_begin != std::string::npos) {
    path_ = volume_.substr(path_begin);
    volume_.resize(path_begin);
  }
}

std::vector<std::string> PbrpcUrl::GetAddresses() const {
  CHECK(servers_.size() == ports_.size());
  std::vector<std::string> addresses;
  addresses.reserve(servers_.size());
  for (size_t i = 0; i < servers_.size(); ++i) {
    addresses.push_back(servers_[i] + ":" + std::to_string(ports_[i]));
  }
  return addresses;
}

}  // namespace norvane
