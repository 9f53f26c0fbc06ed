// ServiceEndpoint: one network endpoint of a service as target resolution delivers it: where to
// connect (IpPort), whether traffic must be encrypted, whether to use RDMA and the QoS marks of
// RDMA traffic. Resolvers build endpoints, the target cache stores them, the target selector
// keeps a channel's current and remaining ones, and the channel connects to the chosen one.
//
// An IpPort with an empty ip or port 0 stands for "no endpoint"; such endpoints are made and
// passed around like any other and only IsValid tells them apart. Endpoints compare by IpPort
// only: traffic encryption, RDMA and QoS never take part in a comparison.
//
// Thread-safety: value types without shared state.

#ifndef NORVANE_RPC_TARGET_SERVICE_ENDPOINT_H_
#define NORVANE_RPC_TARGET_SERVICE_ENDPOINT_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "client/rpc/wire/qos_settings.h"
#include "client/net/socket/value_or_error.h"

namespace norvane {

namespace resolver {
class NetworkEndpoint;
}  // namespace resolver

namespace rpc {
class TargetDescriptor;
}  // namespace rpc

// The address of an endpoint: a host name or address and a port.
struct IpPort {
  IpPort() = default;
  IpPort(std::string ip_text, uint16_t port_number) : ip(std::move(ip_text)), port(port_number) {}

  // "<ip>:<port>", the port in decimal.
  std::string ToString() const;
  // An ip that is not empty and a port that is not 0.
  bool IsValid() const { return !ip.empty() && port != 0; }
  void Clear() {
    ip.clear();
    port = 0;
  }

  bool operator==(const IpPort& other) const { return port == other.port && ip == other.ip; }
  bool operator!=(const IpPort& other) const { return !(*this == other); }

  std::string ip;
  uint16_t port = 0;
};

// 'E' gives true, 'P' false, '?' (not stated) `default_value`. Any other character is a
// programming error and ends the process ("Unsupported value: <c>"): endpoints are only ever
// given these three.
bool traffic_encryption_to_bool(char traffic_encryption, bool default_value);

class ServiceEndpoint {
 public:
  // ip "", port 0, traffic encryption '?', no RDMA, zero QoS.
  ServiceEndpoint() = default;
  // Zero QoS. `traffic_encryption` is 'E' (encrypted), 'P' (plain) or '?' (the channel decides).
  ServiceEndpoint(std::string ip, uint16_t port, char traffic_encryption, bool use_rdma);
  // Traffic encryption '?', no RDMA, zero QoS.
  ServiceEndpoint(std::string ip, uint16_t port);
  // The server, port, RDMA flag and QoS marks of `descriptor`; 'E' when it is encrypted, else 'P'.
  explicit ServiceEndpoint(const rpc::TargetDescriptor& descriptor);

  // An endpoint of "host:port" (traffic encryption '?', no RDMA, zero QoS), or the parser's error
  // text when `text` is not host:port. Never fails fatally: callers decide.
  static ValueOrError<ServiceEndpoint> FromString(const std::string& text);
  // An endpoint of the registry's resolver answer: ip (empty when absent), the low 16 bits of
  // the port, 'E' when encrypt_traffic is set else 'P', RDMA only for connection type RDMA, and
  // the QoS marks when given (a missing mark reads 0).
  static ServiceEndpoint FromNetworkEndpoint(const resolver::NetworkEndpoint& message);

  std::string ip() const { return ip_port_.ip; }
  uint16_t port() const { return ip_port_.port; }
  const IpPort& ip_port() const { return ip_port_; }
  char traffic_encryption() const { return traffic_encryption_; }
  bool use_rdma() const { return use_rdma_; }
  const QosSettings& qos_settings() const { return qos_settings_; }

  void set_ip(std::string ip) { ip_port_.ip = std::move(ip); }
  void set_port(uint16_t port) { ip_port_.port = port; }
  void set_traffic_encryption(char traffic_encryption) { traffic_encryption_ = traffic_encryption; }

  // Whether traffic to this endpoint is encrypted; `default_value` when it is not stated.
  bool UseEncryption(bool default_value) const {
    return traffic_encryption_to_bool(traffic_encryption_, default_value);
  }

  // By IpPort only.
  bool operator==(const ServiceEndpoint& other) const { return ip_port_ == other.ip_port_; }
  bool operator!=(const ServiceEndpoint& other) const { return !(*this == other); }

 private:
  IpPort ip_port_;
  char traffic_encryption_ = '?';
  bool use_rdma_ = false;
  QosSettings qos_settings_;
};

// "ServiceEndpoint{ip_port=<ip>:<port>, traffic_encryption=<c>, use_rdma=<0|1>,
// qos_settings=<QosSettings text>}" (the flag as the stream writes a bool).
std::ostream& operator<<(std::ostream& os, const ServiceEndpoint& endpoint);

// The "<ip>:<port>" texts of `endpoints` joined by `separator`.
std::string IpPortsToString(const std::vector<ServiceEndpoint>& endpoints,
                            const std::string& separator);

}  // namespace norvane

#endif  // NORVANE_RPC_TARGET_SERVICE_ENDPOINT_H_
