// Network utilities: host:port texts, the local host name (with a process-wide override) and
// domain, host-name and DNS SRV lookups, the addresses of the local interfaces, TCP keep-alive
// options, network membership of an address and the text of a socket address.
//
// Lookups never throw: they log at Error and give empty or partial results. ParseHostPort reports
// failures in its result.
//
// Thread-safety: every function may be called from any thread. The lookups block while the
// system resolver works.

#ifndef NORVANE_NET_SOCKET_NET_H_
#define NORVANE_NET_SOCKET_NET_H_

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "client/net/socket/value_or_error.h"

struct sockaddr;

namespace norvane {

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// Splits "host:port", "[v6-address]:port" or "v6-address:port" at the last ':'. The port is read
// as std::stoul reads it (leading blanks and a sign are accepted) and must be at most 65535 and
// use the whole rest of the text; a host in square brackets loses them; the host may be empty.
// Error texts:
//   "host"       -> "host doesn't contain a ':'"
//   "host:"      -> "Failed to parse host::Could not parse invalid value : stoul"
//   "host:65536" -> "Failed to parse host:65536:max: 65535 value: 65536"
//   "host:80x"   -> "Failed to parse host:80x:Could only parse value 80x up to position 2"
//   "[::1:80"    -> "Failed to parse [::1:80: Not a valid IPv6 (missing ])"
ValueOrError<HostPort> ParseHostPort(const std::string& text);

// Makes GetLocalHostname answer `name`; an empty name removes the override. Logged at Info.
// REQUIRES: logging is initialised.
void SetLocalHostnameOverride(const std::string& name);
// The override; empty when none is set.
std::string GetLocalHostnameOverride();
// The override when set, else this host's canonical name; empty (and logged) when the resolver
// cannot give it.
std::string GetLocalHostname();
// What follows the first '.' of GetLocalHostname(); empty without a dot.
std::string GetLocalDomainName();

// The numeric addresses of `hostname`, sorted and without duplicates. A dotted-decimal IPv4
// address is its own result without a lookup. A failed lookup gives the empty set.
// REQUIRES: `hostname` is not empty.
std::set<std::string> ResolveHostname(const std::string& hostname);

// "target:port" of every SRV record of the DNS name `name` (class IN), in answer order. A failed
// query gives the empty list.
std::vector<std::string> LookupSrvRecords(const std::string& name);
// The answer parsing of LookupSrvRecords over the `length` bytes of a DNS answer message. Reads
// nothing outside them whatever the message says.
std::vector<std::string> ParseSrvAnswer(const unsigned char* answer, size_t length);

// The numeric texts of every IPv4 and IPv6 address of the host's interfaces.
std::set<std::string> GetLocalInterfaceAddresses();

// Applies the keep-alive options ("net-tcp-keepalive", "net-tcp-keepcnt", "net-tcp-keepidle",
// "net-tcp-keepintvl", read once per process) to the TCP socket with descriptor `socket_fd`.
// Failures are logged at Info and otherwise ignored.
void SetTcpKeepAlive(int socket_fd);

// Whether `address` (IPv4 or IPv6) lies in `network`, an address text optionally followed by "/"
// and a prefix length. An IPv4 network also contains the IPv4-mapped and IPv4-compatible IPv6
// forms of its addresses. A text that is no address is logged and contains nothing; a prefix
// length that is no number throws std::invalid_argument or std::out_of_range.
// REQUIRES: `address` is not null.
bool NetworkContainsIp(const std::string& network, const sockaddr* address);

// The numeric address of an IPv4 or IPv6 socket address, without port; empty (and logged) for
// another family.
std::string SocketAddressToString(const sockaddr* address);

}  // namespace norvane

#endif  // NORVANE_NET_SOCKET_NET_H_
