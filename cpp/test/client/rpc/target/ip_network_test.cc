/*
 * Tests how address and network texts become 16 address bytes with a prefix length and scope id,
 * and how IsWithin compares two of them. IPv4 is stored in its IPv6-mapped form, so both families
 * go through the same comparison. Text that is neither an address nor a network makes the
 * constructor throw.
 */
#include "client/rpc/target/ip_network.h"

#include <exception>
#include <string>

#include <gtest/gtest.h>

namespace norvane {
namespace {

TEST(IpNetworkTest, ParsesAddressesAndNetworksAsIpv6Networks) {
  struct Case {
    std::string text;
    uint16_t prefix_length;
    std::string first_bytes_hex;  // the address bytes 10..15 for IPv4, 0..1 for IPv6
  };
  // The mapped form puts 96 bits before an IPv4 address, so /16 becomes 112, /8 becomes 104 and /0
  // becomes 96. Without a prefix the whole address counts: 96 + 32 = 128.
  const Case cases[] = {
      {"10.10.0.0/16", 112, "ffff0a0a0000"},
      {"10.1.2.3/8", 104, "ffff0a010203"},  // the bits beyond the prefix stay as written
      {"192.168.0.5", 128, "ffffc0a80005"},
      {"0.0.0.0/0", 96, "ffff00000000"},
      {"fd00::/8", 8, "fd00"},
      {"fd00::1", 128, "fd00"},
      {"::ffff:10.10.1.1", 128, "0000"},
  };
  // Writes two digits per byte, high half first, so 10 gives "0a". The range excludes its end: 10
  // to 16 is six bytes.
  const auto hex = [](const IpNetwork& network, size_t from, size_t to) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = from; i < to; ++i) {
      text += digits[network.bytes()[i] >> 4];
      text += digits[network.bytes()[i] & 15];
    }
    return text;
  };
  for (const Case& c : cases) {
    const IpNetwork network(c.text, 0);
    EXPECT_EQ(network.prefix_length(), c.prefix_length) << c.text;
    EXPECT_EQ(network.text(), c.text);
    EXPECT_EQ(network.scope_id(), 0u) << c.text;
    const bool ipv4 = c.text.find(':') == std::string::npos;
    EXPECT_EQ(ipv4 ? hex(network, 10, 16) : hex(network, 0, 2), c.first_bytes_hex) << c.text;
  }
  EXPECT_EQ(IpNetwork("10.0.0.1", 7861).port(), 7861);
}

TEST(IpNetworkTest, LinkLocalAddressKeepsItsNumericScope) {
  const IpNetwork network("fe80::1%3", 0);
  EXPECT_EQ(network.scope_id(), 3u);
  EXPECT_EQ(network.prefix_length(), 128);
}

TEST(IpNetworkTest, RefusesWhatIsNeitherAddressNorNetwork) {
  // Prefixes are bounded by the family of the text, 32 for IPv4 and 128 for IPv6. The long one
  // does not fit in 64 bits and must be refused too, not wrapped to a small value.
  for (const char* text :
       {"10.0.0.0/33", "fd00::/129", "registry.example", "", "10.0.0.0/", "10.0.0.0/1x",
        "fd00::/-1", "10.0.0.0/99999999999999999999", "10.0.0", "1.2.3.4.5", "fd00::/8/8"}) {
    EXPECT_THROW(IpNetwork(text, 0), std::exception) << text;
  }
}

TEST(IpNetworkTest, IsWithin) {
  struct Case {
    std::string address;
    std::string network;
    bool within;
  };
  const Case cases[] = {
      {"10.10.1.1", "10.10.0.0/16", true},
      {"10.11.1.1", "10.10.0.0/16", false},
      {"::ffff:10.10.1.1", "10.10.0.0/16", true},  // IPv4-mapped IPv6 endpoints match too
      {"10.10.1.1", "fd00::/8", false},            // an IPv6 subnet never matches IPv4
      {"fd00::1", "fd00::/8", true},
      {"fd00::1", "fd00::1", true},  // equal single addresses
      {"10.10.1.1", "10.10.1.1", true},
      {"10.10.1.2", "10.10.1.1", false},
      // A network is not within itself unless equal, nor within a longer prefix.
      {"10.10.0.0/16", "10.10.0.0/16", true},
      {"10.10.0.0/16", "10.10.1.0/24", false},
      // Scope ids must agree.
      {"fe80::1%3", "fe80::%3/10", true},
      {"fe80::1%3", "fe80::/10", false},
      {"192.168.0.5", "192.168.0.0/24", true},
      {"192.168.1.5", "192.168.0.0/24", false},
  };
  for (const Case& c : cases) {
    // The ports differ on purpose, 1 and 0, and must play no part in the match.
    EXPECT_EQ(IpNetwork::IsWithin(IpNetwork(c.address, 1), IpNetwork(c.network, 0)), c.within)
        << c.address << " within " << c.network;
  }
}

}  // namespace
}  // namespace norvane
