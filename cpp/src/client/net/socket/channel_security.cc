/*
 * Writes the channel security records as text; the operator for ChannelSecurityInformation builds
 * its line from the two operators before it.
 */
#include "client/net/socket/channel_security.h"

#include <ostream>

namespace norvane {

std::ostream& operator<<(std::ostream& os, ChannelSecurityMode mode) {
  switch (mode) {
    case ChannelSecurityMode::UNKNOWN:
      return os << "Unknown";
    case ChannelSecurityMode::PLAINTEXT:
      return os << "Plaintext";
    case ChannelSecurityMode::AUTHENTICATE:
      return os << "Authenticate";
    case ChannelSecurityMode::NEGOTIATE:
      return os << "Negotiate";
  }
  return os;
}

std::ostream& operator<<(std::ostream& os, const TransportSecurity& security) {
  os << "TransportSecurity{";
  // One non-empty text is enough to print both fields, so a missing cipher shows as "cipher=, ".
  if (!security.cipher.empty() || !security.peer_cert.empty()) {
    os << "cipher=" << security.cipher << ", "
       << "peer_cert=\"" << security.peer_cert << "\"";
  }
  return os << "}";
}

std::ostream& operator<<(std::ostream& os, const ChannelSecurityInformation& information) {
  // The cast makes the flag print as 0 or 1 even on a stream that is set to boolalpha.
  return os << "ChannelSecurityInformation{"
            << "mode=" << information.mode << ", "
            << "transport_security=" << information.transport_security << ", "
            << "data_encryption=" << static_cast<unsigned>(information.data_encryption) << "}";
}

}  // namespace norvane
