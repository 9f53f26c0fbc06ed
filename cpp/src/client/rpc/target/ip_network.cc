/*
 * Brings IPv4 and IPv6 texts into one IPv6 form, so that a single prefix comparison serves both
 * families. The constructor parses once and stores plain bytes, scope id and prefix length;
 * IsWithin rebuilds asio networks from them for the comparison.
 */
#include "client/rpc/target/ip_network.h"

#include <algorithm>
#include <stdexcept>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/ip/network_v4.hpp>
#include <asio/ip/network_v6.hpp>

namespace norvane {
namespace {

constexpr uint16_t kIpv4MappedPrefixOffset = 96;
constexpr uint16_t kSingleAddressPrefix = 128;

// The network parsers read the prefix with atoi; a prefix of more digits than any valid one is
// refused before it gets there.
bool PrefixTextTooLong(const std::string& text) {
  const size_t slash = text.find('/');
  return slash != std::string::npos && text.size() - slash - 1 > 3;
}

asio::ip::network_v6 ParseNetwork(const std::string& text) {
  if (PrefixTextTooLong(text)) {
    throw std::invalid_argument("prefix length too long: " + text);
  }
  asio::error_code error;
  if (std::count(text.begin(), text.end(), ':') > 1) {
    const asio::ip::network_v6 network = asio::ip::make_network_v6(text, error);
    if (!error) {
      return network;
    }
    // A bad prefix such as "::1/129" also lands here, and the address parser throws on the slash.
    return asio::ip::network_v6(asio::ip::make_address_v6(text), kSingleAddressPrefix);
  }
  const asio::ip::network_v4 network = asio::ip::make_network_v4(text, error);
  if (!error) {
    return asio::ip::network_v6(
        asio::ip::make_address_v6(asio::ip::v4_mapped, network.address()),
        static_cast<unsigned short>(network.prefix_length() + kIpv4MappedPrefixOffset));
  }
  return asio::ip::network_v6(
      asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::make_address_v4(text)),
      kSingleAddressPrefix);
}

asio::ip::network_v6 ToAsio(const IpNetwork& network) {
  return asio::ip::network_v6(
      asio::ip::address_v6(network.bytes(), static_cast<asio::ip::scope_id_type>(network.scope_id())),
      network.prefix_length());
}

}  // namespace

IpNetwork::IpNetwork(const std::string& text, uint16_t port) : text_(text), port_(port) {
  const asio::ip::network_v6 network = ParseNetwork(text);
  bytes_ = network.address().to_bytes();
  scope_id_ = network.address().scope_id();
  prefix_length_ = network.prefix_length();
}

bool IpNetwork::IsWithin(const IpNetwork& address, const IpNetwork& network) {
  if (address.bytes_ == network.bytes_ && address.scope_id_ == network.scope_id_ &&
      address.prefix_length_ == network.prefix_length_) {
    return true;
  }
  return ToAsio(address).is_subnet_of(ToAsio(network));
}

}  // namespace norvane
