/*
 * Builds endpoints from the forms in which addresses arrive: separate values, a wire descriptor, a
 * "host:port" text or a registry message. The sources that state encryption yield 'E' or 'P',
 * while a text leaves '?' for UseEncryption to settle with the caller's default. The text
 * functions serve logs, the status page and the selector's ToString.
 */
#include "client/rpc/target/service_endpoint.h"

#include <ostream>

#include "foundation/RESOLVER.pb.h"
#include "client/net/socket/net.h"
#include "client/rpc/wire/target_descriptor.h"
#include "client/log/logging.h"

namespace norvane {

std::string IpPort::ToString() const {
  // An endpoint that was cleared prints as ":0".
  return ip + ":" + std::to_string(port);
}

bool traffic_encryption_to_bool(char traffic_encryption, bool default_value) {
  switch (traffic_encryption) {
    case 'E':
      return true;
    case 'P':
      return false;
    case '?':
      return default_value;
  }
  // Reached only by a character outside the three cases. LOG(FATAL) ends the process, so the
  // return merely satisfies the signature.
  LOG(FATAL) << "Unsupported value: " << traffic_encryption;
  return default_value;
}

ServiceEndpoint::ServiceEndpoint(std::string ip, uint16_t port, char traffic_encryption,
                                 bool use_rdma)
    : ip_port_(std::move(ip), port), traffic_encryption_(traffic_encryption), use_rdma_(use_rdma) {}

ServiceEndpoint::ServiceEndpoint(std::string ip, uint16_t port) : ip_port_(std::move(ip), port) {}

ServiceEndpoint::ServiceEndpoint(const rpc::TargetDescriptor& descriptor)
    : ip_port_(descriptor.server(), descriptor.port()),
      traffic_encryption_(descriptor.encrypted() ? 'E' : 'P'),
      use_rdma_(descriptor.rdma()),
      qos_settings_(descriptor.qos_settings()) {}

ValueOrError<ServiceEndpoint> ServiceEndpoint::FromString(const std::string& text) {
  ValueOrError<HostPort> host_port = ParseHostPort(text);
  // Success means only that the text parsed. Callers still check IsValid, as AbsorbRedirect does,
  // before they use the endpoint.
  if (!host_port.has_value()) {
    return ValueOrError<ServiceEndpoint>::Error(host_port.error());
  }
  HostPort& parsed = host_port.value();
  return ValueOrError<ServiceEndpoint>::Value(ServiceEndpoint(std::move(parsed.host), parsed.port));
}

ServiceEndpoint ServiceEndpoint::FromNetworkEndpoint(const resolver::NetworkEndpoint& message) {
  // The cast keeps the low 16 bits, so 65616 would become 80. An absent connection type counts as
  // no RDMA, whatever default the field reads as.
  ServiceEndpoint endpoint(
      message.ip(), static_cast<uint16_t>(message.port()), message.encrypt_traffic() ? 'E' : 'P',
      message.has_connection_type() && message.connection_type() == resolver::RDMA);
  // Without this field the endpoint keeps its default QoS marks.
  if (message.has_qos_settings()) {
    endpoint.qos_settings_ = QosSettings::FromRpc(message.qos_settings());
  }
  return endpoint;
}

std::ostream& operator<<(std::ostream& os, const ServiceEndpoint& endpoint) {
  return os << "ServiceEndpoint{ip_port=" << endpoint.ip_port().ToString()
            << ", traffic_encryption=" << endpoint.traffic_encryption()
            << ", use_rdma=" << endpoint.use_rdma()
            << ", qos_settings=" << endpoint.qos_settings().ToString() << "}";
}

std::string IpPortsToString(const std::vector<ServiceEndpoint>& endpoints,
                            const std::string& separator) {
  std::string text;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    // The separator goes before every element except the first, so an empty list gives an empty
    // text and a single endpoint has no separator.
    if (i > 0) {
      text += separator;
    }
    text += endpoints[i].ip_port().ToString();
  }
  return text;
}

}  // namespace norvane
