// IpNetwork: one IPv4 or IPv6 address or network as the target resolver compares them when it
// orders endpoints and targets by the operator's preferred networks. Every value is held as an
// IPv6 network: IPv4 texts become IPv4-mapped addresses (::ffff:a.b.c.d) with their prefix length
// plus 96, and single addresses have prefix length 128. The address bits beyond the prefix stay
// as written (10.1.2.3/8 keeps 10.1.2.3).
//
// Thread-safety: a value type without shared state.

#ifndef NORVANE_RPC_TARGET_IP_NETWORK_H_
#define NORVANE_RPC_TARGET_IP_NETWORK_H_

#include <array>
#include <cstdint>
#include <string>

namespace norvane {

class IpNetwork {
 public:
  // Parses `text`: with more than one ':' as an IPv6 network "address/prefix" (prefix at most
  // 128), else as one IPv6 address (a "%" scope suffix, an interface name or a number, is kept);
  // otherwise as an IPv4 network "a.b.c.d/prefix" (prefix at most 32), else as one IPv4 address.
  // Throws an exception derived from std::exception when the text is none of these (a host name,
  // a prefix out of range). `port` is kept as given: 0 for networks, the port of an endpoint.
  IpNetwork(const std::string& text, uint16_t port);

  // Whether `address` lies within `network`: both are equal (bytes, scope id and prefix length),
  // or `network` has the shorter prefix and the first prefix-length bits of both agree with equal
  // scope ids.
  static bool IsWithin(const IpNetwork& address, const IpNetwork& network);

  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  uint64_t scope_id() const { return scope_id_; }
  uint16_t prefix_length() const { return prefix_length_; }
  const std::string& text() const { return text_; }
  uint16_t port() const { return port_; }

 private:
  std::array<uint8_t, 16> bytes_{};
  uint64_t scope_id_ = 0;
  uint16_t prefix_length_ = 0;
  std::string text_;
  uint16_t port_ = 0;
};

}  // namespace norvane

#endif  // NORVANE_RPC_TARGET_IP_NETWORK_H_
