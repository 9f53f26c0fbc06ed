// Host-and-port texts of RPC targets ("host:port", "[v6-address]:port") and the resolution of a
// host to its addresses, as far as target resolution needs them.
//
// TODO: replace with ParseHostPort and ResolveHostname of the network utilities once net/ has
// them; the texts and results here are meant to be the same, so callers change only their
// include.
//
// Thread-safety: stateless; any thread may call any function. ResolveHostname blocks while the
// system resolver works.

#ifndef NORVANE_RPC_HOST_PORT_H_
#define NORVANE_RPC_HOST_PORT_H_

#include <cstdint>
#include <set>
#include <string>

namespace norvane::rpc::internal {

// Either a host and a port (`ok`) or the error text of a text that is not host:port.
struct HostPort {
  bool ok = false;
  std::string host;
  uint16_t port = 0;
  std::string error;
};

// Splits at the last ':' into host and a decimal port 0..65535 (read as std::stoul reads it:
// leading blanks and a sign are accepted). A host in square brackets loses them. Errors:
//   "host" -> "host doesn't contain a ':'"
//   "host:" -> "Failed to parse host::Could not parse invalid value : stoul"
//   "host:65536" -> "Failed to parse host:65536:max: 65535 value: 65536"
//   "host:80x" -> "Failed to parse host:80x:Could only parse value 80x up to position 2"
//   "[::1:80" -> "Failed to parse [::1:80: Not a valid IPv6 (missing ])"
// The host may be empty (":80").
HostPort ParseHostPort(const std::string& text);

// The numeric address texts of `hostname`, sorted and without duplicates: the text itself when it
// is a dotted-decimal IPv4 address, else what getaddrinfo gives. A failed lookup is logged at
// Error ("Could not resolve <host>: <reason>") and gives the empty set.
// REQUIRES: `hostname` is not empty.
std::set<std::string> ResolveHostname(const std::string& hostname);

}  // namespace norvane::rpc::internal

#endif  // NORVANE_RPC_HOST_PORT_H_
