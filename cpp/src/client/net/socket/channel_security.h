// What a socket channel tells about the security of its connection: how it was set up (plain
// TCP, TLS that authenticates and encrypts, or TLS in negotiate mode), the TLS session's cipher
// and the peer's certificate, and whether the payload travels encrypted. Status pages and log
// lines print these records.
//
// Thread-safety: plain values; not synchronised.

#ifndef NORVANE_NET_SOCKET_CHANNEL_SECURITY_H_
#define NORVANE_NET_SOCKET_CHANNEL_SECURITY_H_

#include <iosfwd>
#include <string>

namespace norvane {

enum class ChannelSecurityMode : char {
  UNKNOWN = '?',
  PLAINTEXT = 'P',
  AUTHENTICATE = 'A',
  NEGOTIATE = 'N',
};

// The TLS side of a connection; both texts are empty for plain TCP.
struct TransportSecurity {
  // The session's cipher and protocol, "ECDHE-RSA-AES128-GCM-SHA256 (TLSv1.2)".
  std::string cipher;
  // The peer certificate's description (subject and public-key digest).
  std::string peer_cert;
};

struct ChannelSecurityInformation {
  ChannelSecurityMode mode = ChannelSecurityMode::UNKNOWN;
  TransportSecurity transport_security;
  bool data_encryption = false;
};

// "Unknown", "Plaintext", "Authenticate", "Negotiate"; nothing for a value outside the enumeration.
std::ostream& operator<<(std::ostream& os, ChannelSecurityMode mode);
// "TransportSecurity{}" when both texts are empty, else
// "TransportSecurity{cipher=<cipher>, peer_cert=\"<peer_cert>\"}".
std::ostream& operator<<(std::ostream& os, const TransportSecurity& security);
// "ChannelSecurityInformation{mode=<mode>, transport_security=<...>, data_encryption=0|1}".
std::ostream& operator<<(std::ostream& os, const ChannelSecurityInformation& information);

}  // namespace norvane

#endif  // NORVANE_NET_SOCKET_CHANNEL_SECURITY_H_
