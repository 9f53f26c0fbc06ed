/*
 * Wraps the system's resolver, interface and socket calls, and parses the texts and DNS answers
 * that go with them. ParseHostPort returns its error text to the caller, while failed system calls
 * are mostly logged and show as an empty result. LookupSrvRecords fetches an answer and leaves the
 * decoding to ParseSrvAnswer, which works on plain bytes and needs no network. State kept between
 * calls is the hostname override, guarded by its own mutex, and the keep-alive settings, fixed at
 * first use.
 */
#include "client/net/socket/net.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "client/base/process.h"
#include "client/net/socket/socket_constants.h"
#include "client/net/socket/socket_metrics.h"
#include "client/sync/mutex.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

constexpr unsigned long kMaxPort = 65535;
constexpr size_t kDnsHeaderSize = 12;
constexpr size_t kDnsAnswerBufferSize = 1024;
constexpr int kDnsNameBufferSize = 256;
constexpr int kSrvRecordType = 33;

// Allocated once and never destroyed, like the name it guards, so threads still running at process
// exit can use both.
Mutex* HostnameOverrideMutex() {
  static Mutex* mutex = new Mutex();
  return mutex;
}

std::string* HostnameOverride() {
  static std::string* name = new std::string();
  return name;
}

// The port text of ParseHostPort; the error part of the message when it is no port.
ValueOrError<uint16_t> ParsePort(const std::string& port_text) {
  size_t consumed = 0;
  unsigned long value = 0;
  try {
    // An empty text, as in "host:", throws invalid_argument. A sign is accepted by stoul: "-1"
    // wraps to a huge number, which the range check below refuses.
    value = std::stoul(port_text, &consumed, 10);
  } catch (const std::invalid_argument& e) {
    return ValueOrError<uint16_t>::Error("Could not parse invalid value " + port_text + ": " +
                                         e.what());
  } catch (const std::out_of_range& e) {
    return ValueOrError<uint16_t>::Error("Could not parse value " + port_text + ": " + e.what());
  }
  if (value > kMaxPort) {
    return ValueOrError<uint16_t>::Error("max: " + std::to_string(kMaxPort) +
                                         " value: " + port_text);
  }
  // Catches text after the digits: "80x" stops at position 2 of 3 and is refused. The range is
  // checked first, so "70000x" reports the maximum instead.
  if (consumed != port_text.size()) {
    return ValueOrError<uint16_t>::Error("Could only parse value " + port_text +
                                         " up to position " + std::to_string(consumed));
  }
  return ValueOrError<uint16_t>::Value(static_cast<uint16_t>(value));
}

// Network byte order, high byte first: 0x01 0xbb gives 443. The caller must have made sure that
// two bytes are there.
uint16_t ReadUint16(const unsigned char* at) {
  return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

// The IPv4 mask of `prefix` leading one bits; a negative prefix covers no bit, one above 32
// every bit.
uint32_t Ipv4Mask(int prefix) {
  // The two early returns are also needed for the shift, since shifting a 32-bit value by 32 is
  // undefined. A prefix of 20 gives 0xfffff000, in host order.
  if (prefix <= 0) return 0;
  if (prefix >= 32) return 0xffffffffu;
  return 0xffffffffu << (32 - prefix);
}

// Compares whole bytes first, then the remaining high bits. A prefix of 20 compares 2 bytes and
// then 4 bits with mask 0xf0. `prefix` must not be negative, because it becomes a memcmp length;
// NetworkContainsIp handles that case before the call.
bool Ipv6PrefixEqual(const in6_addr& a, const in6_addr& b, int prefix) {
  if (prefix > 128) prefix = 128;
  const int whole_bytes = prefix / 8;
  if (std::memcmp(a.s6_addr, b.s6_addr, whole_bytes) != 0) return false;
  const int rest_bits = prefix % 8;
  // Also keeps a prefix of 128 from reading byte 16, one past the address.
  if (rest_bits == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest_bits));
  return (a.s6_addr[whole_bytes] & mask) == (b.s6_addr[whole_bytes] & mask);
}

// The IPv4 address that an IPv4-mapped (::ffff:a.b.c.d) or IPv4-compatible (::a.b.c.d other than
// :: and ::1) IPv6 address carries, in network order.
bool EmbeddedIpv4(const in6_addr& address, uint32_t* ipv4) {
  if (!IN6_IS_ADDR_V4MAPPED(&address) && !IN6_IS_ADDR_V4COMPAT(&address)) return false;
  // Both forms keep the IPv4 address in the last four bytes. They are copied without swapping, so
  // the result compares directly with an s_addr.
  std::memcpy(ipv4, address.s6_addr + 12, sizeof(*ipv4));
  return true;
}

}  // namespace

ValueOrError<HostPort> ParseHostPort(const std::string& text) {
  // The last colon separates the port, so the colons of an IPv6 address stay in the host: "::1:80"
  // gives host "::1" and port 80.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    return ValueOrError<HostPort>::Error(text + " doesn't contain a ':'");
  }
  ValueOrError<uint16_t> port = ParsePort(text.substr(colon + 1));
  if (!port.has_value()) {
    return ValueOrError<HostPort>::Error("Failed to parse " + text + ":" + port.error());
  }
  HostPort result;
  result.port = port.value();
  if (!text.empty() && text[0] == '[') {
    // For "[::1]:80" the colon is at 5 and "]" at 4, so the host is the 3 characters from index 1,
    // "::1". Requiring a colon at 2 or later keeps `colon - 2` from wrapping below zero, as it
    // would for "[:80".
    if (colon < 2 || text[colon - 1] != ']') {
      return ValueOrError<HostPort>::Error("Failed to parse " + text +
                                           ": Not a valid IPv6 (missing ])");
    }
    result.host = text.substr(1, colon - 2);
  } else {
    result.host = text.substr(0, colon);
  }
  return ValueOrError<HostPort>::Value(std::move(result));
}

// An empty name removes the override, because GetLocalHostname takes an empty text to mean that
// none is set.
void SetLocalHostnameOverride(const std::string& name) {
  CHECK(GetLogging().IsInitialized());
  LOG(INFO) << "Setting local hostname to " << name;
  MutexLock lock(HostnameOverrideMutex());
  *HostnameOverride() = name;
}

std::string GetLocalHostnameOverride() {
  MutexLock lock(HostnameOverrideMutex());
  return *HostnameOverride();
}

// Without an override each call asks the resolver again, so it can block; nothing is cached. An
// empty result means that the lookup failed or gave no canonical name.
std::string GetLocalHostname() {
  std::string name = GetLocalHostnameOverride();
  if (!name.empty()) return name;

  char hostname[1024] = {};
  // The buffer is zeroed and its last byte is held back, so the name is terminated even if
  // gethostname cuts it short.
  gethostname(hostname, sizeof(hostname) - 1);
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* results = nullptr;
  const int rc = getaddrinfo(hostname, nullptr, &hints, &results);
  if (rc != 0) {
    LOG(ERROR) << "Could not get local hostname: " << gai_strerror(rc);
    return "";
  }
  if (results != nullptr && results->ai_canonname != nullptr) {
    name = results->ai_canonname;
  }
  freeaddrinfo(results);
  return name;
}

std::string GetLocalDomainName() {
  const std::string hostname = GetLocalHostname();
  const size_t dot = hostname.find('.');
  // Everything after the first dot: "node1.rack.example" gives "rack.example". A name without a
  // dot has no domain and gives an empty text.
  return dot == std::string::npos ? "" : hostname.substr(dot + 1);
}

std::set<std::string> ResolveHostname(const std::string& hostname) {
  CHECK(!hostname.empty());
  LatencyHistogramMetric::ScopeTimer timer(&resolverResolveLatencyDns);
  in_addr ipv4;
  // An IPv4 literal is returned as it stands, without asking the resolver. An IPv6 literal takes
  // the path through getaddrinfo below.
  if (inet_pton(AF_INET, hostname.c_str(), &ipv4) == 1) {
    return {hostname};
  }
  addrinfo* results = nullptr;
  const int rc = getaddrinfo(hostname.c_str(), nullptr, nullptr, &results);
  if (rc != 0) {
    LOG(ERROR) << "Could not resolve " << hostname << ": " << gai_strerror(rc);
    return {};
  }
  // Without hints getaddrinfo lists an address once per socket type; the set reduces these to one
  // entry.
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

std::vector<std::string> LookupSrvRecords(const std::string& name) {
  LatencyHistogramMetric::ScopeTimer timer(&resolverResolveLatencyDns);
  unsigned char answer[kDnsAnswerBufferSize];
  const int length = res_query(name.c_str(), ns_c_in, ns_t_srv, answer, sizeof(answer));
  // A failed query and a name without records look the same to the caller, and neither is logged.
  if (length < 0) return {};
  // res_query reports the full length of a truncated answer; only the buffer holds bytes.
  return ParseSrvAnswer(answer, std::min(static_cast<size_t>(length), sizeof(answer)));
}

std::vector<std::string> ParseSrvAnswer(const unsigned char* answer, size_t length) {
  std::vector<std::string> records;
  if (length < kDnsHeaderSize) {
    LOG(ERROR) << "Invalid SRV response";
    return records;
  }
  const unsigned char* const end = answer + length;
  // The counts of questions and answers are at bytes 4 and 6 of the header. They come from the
  // answer itself, so the loops below also check the end of the buffer.
  const int question_count = ReadUint16(answer + 4);
  const int answer_count = ReadUint16(answer + 6);
  const unsigned char* at = answer + kDnsHeaderSize;

  for (int i = 0; i < question_count; ++i) {
    const int name_length = dn_skipname(at, end);
    // A question is a name followed by 4 bytes of type and class. Without stepping over it
    // exactly, the first answer would be read from the wrong place.
    if (name_length < 0 || end - (at + name_length) < 4) {
      LOG(ERROR) << "Invalid SRV response";
      return {};
    }
    at += name_length + 4;
  }

  for (int i = 0; i < answer_count && at < end; ++i) {
    char owner[kDnsNameBufferSize];
    const int owner_length = dn_expand(answer, end, at, owner, sizeof(owner));
    if (owner_length < 0) {
      LOG(ERROR) << "Could not expand (first) SRV record host";
      continue;
    }
    const unsigned char* fields = at + owner_length;
    // Type, class, time to live and data length.
    if (end - fields < 10) {
      LOG(ERROR) << "Invalid SRV response";
      return records;
    }
    const int type = ReadUint16(fields);
    const size_t data_length = ReadUint16(fields + 8);
    const unsigned char* data = fields + 10;
    // Must precede reads through `data`: the length is a claim of the record and may exceed the
    // bytes left. Records decoded before a broken one are still returned.
    if (static_cast<size_t>(end - data) < data_length) {
      LOG(ERROR) << "Invalid SRV response";
      return records;
    }
    if (type != kSrvRecordType) {
      LOG(ERROR) << "Found entry, but not of type SRV record " << owner << " " << type;
      // Other record types, such as a CNAME ahead of the SRV records, are stepped over by their
      // data length.
      at = data + data_length;
      continue;
    }
    // Priority, weight and port, then the target name.
    if (data_length < 6) {
      LOG(ERROR) << "Invalid SRV response";
      return records;
    }
    // Priority and weight, the first 4 bytes, are not used; the result keeps the order of the
    // answer.
    const uint16_t port = ReadUint16(data + 4);
    char target[kDnsNameBufferSize];
    // The whole answer is passed along because compressed names point to offsets from its start.
    // The return value is the number of bytes used at this place, not the length of the expanded
    // name; a bare pointer uses 2.
    const int target_length = dn_expand(answer, end, data + 6, target, sizeof(target));
    if (target_length < 0) {
      LOG(ERROR) << "Could not expand (second) SRV record host";
      return records;
    }
    records.push_back(std::string(target) + ":" + std::to_string(port));
    at = data + 6 + target_length;
  }
  return records;
}

std::set<std::string> GetLocalInterfaceAddresses() {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) {
    LOG(ERROR) << "Could not get local interface addresses";
    return {};
  }
  std::set<std::string> addresses;
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    // Interfaces without an address are listed with a null pointer, which must be skipped before
    // the family is read.
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char host[NI_MAXHOST] = {};
    const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // NI_NUMERICHOST keeps this from a reverse lookup. A link-local IPv6 address can carry its
    // interface, as in "fe80::1%eth0".
    if (getnameinfo(entry->ifa_addr, size, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) {
      LOG(ERROR) << "getnameinfo failed for " << entry->ifa_name;
      continue;
    }
    addresses.insert(host);
  }
  freeifaddrs(interfaces);
  return addresses;
}

void SetTcpKeepAlive(int socket_fd) {
  struct KeepAliveSettings {
    bool enabled;
    int count;
    int idle_s;
    int interval_s;
  };
  // Read once, by the first call in the process; option changes after that have no effect on later
  // sockets. With an idle time of 60, an interval of 5 and a count of 3, a silent peer is given up
  // after about 75 seconds.
  static const KeepAliveSettings settings{netTcpKeepalive.Get(), netTcpKeepcnt.Get(),
                                          netTcpKeepidle.Get(), netTcpKeepintvl.Get()};
  if (!settings.enabled) return;

  const struct {
    int level;
    int option;
    int value;
  } options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPCNT, settings.count},
      {IPPROTO_TCP, TCP_KEEPIDLE, settings.idle_s},
      {IPPROTO_TCP, TCP_KEEPINTVL, settings.interval_s},
  };
  for (const auto& option : options) {
    if (setsockopt(socket_fd, option.level, option.option, &option.value, sizeof(option.value)) !=
        0) {
      LOG(INFO) << "Setting up TCP Keep Alive Socket options failed: set_option: "
                << std::system_category().message(errno);
      // Stops at the first option that fails. Options set before it stay in force, and the caller
      // is not told.
      return;
    }
  }
}

// Without a prefix the address must match exactly. An IPv4 network also matches IPv6 addresses
// that embed an IPv4 address, but an IPv6 network never matches an IPv4 one.
bool NetworkContainsIp(const std::string& network, const sockaddr* address) {
  CHECK(address != nullptr);
  const size_t slash = network.find('/');
  const std::string network_address = network.substr(0, slash);
  bool has_prefix = false;
  int prefix = 0;
  if (slash != std::string::npos) {
    const size_t next_slash = network.find('/', slash + 1);
    // Only the text up to a second "/" is parsed. It has to start with a number, since std::stoi
    // throws otherwise.
    prefix = std::stoi(network.substr(
        slash + 1, next_slash == std::string::npos ? std::string::npos : next_slash - slash - 1));
    has_prefix = true;
  }

  in_addr ipv4_network;
  in6_addr ipv6_network;
  if (inet_pton(AF_INET, network_address.c_str(), &ipv4_network) == 1) {
    const uint32_t mask = htonl(has_prefix ? Ipv4Mask(prefix) : 0xffffffffu);
    uint32_t candidate = 0;
    if (address->sa_family == AF_INET) {
      candidate = reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
    } else if (address->sa_family == AF_INET6) {
      if (!EmbeddedIpv4(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, &candidate)) {
        return false;
      }
    } else {
      LOG(ERROR) << "Unsupported network address family: " << address->sa_family;
      return false;
    }
    return (candidate & mask) == (ipv4_network.s_addr & mask);
  }
  if (inet_pton(AF_INET6, network_address.c_str(), &ipv6_network) == 1) {
    if (address->sa_family != AF_INET6) return false;
    const in6_addr& candidate = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (!has_prefix) return std::memcmp(&candidate, &ipv6_network, sizeof(candidate)) == 0;
    // A negative prefix covers no bit, so each IPv6 address matches, just as the zero mask does
    // for IPv4.
    if (prefix < 0) return true;
    return Ipv6PrefixEqual(candidate, ipv6_network, prefix);
  }
  LOG(ERROR) << "Unknown network address family: " << network;
  return false;
}

// Gives the bare address, without port or brackets, so an IPv6 result needs brackets before a port
// is appended for ParseHostPort's bracketed form. An empty text means failure.
std::string SocketAddressToString(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (address->sa_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  } else if (address->sa_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  } else {
    LOG(ERROR) << "Error converting socket address: Unsupported protocol familiy "
               << address->sa_family;
    return "";
  }
  if (inet_ntop(address->sa_family, raw, text, sizeof(text)) == nullptr) {
    LOG(ERROR) << "Error converting socket address: " << ErrnoToString(errno);
    return "";
  }
  return text;
}

}  // namespace norvane
