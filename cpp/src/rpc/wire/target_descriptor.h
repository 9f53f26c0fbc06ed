// rpc::TargetDescriptor: the identity of one RPC target as the connection layer sees it: the RPC
// target name a request addresses, host and port of the serving endpoint, whether the connection
// must be encrypted, whether it runs over RDMA, and the QoS marks of its traffic. The RPC channel
// builds one per resolved target; connection pools and connections are keyed by it.
//
// Two descriptors are the same connection key only when every one of these agrees: a request
// that needs encryption must never share a plaintext connection, nor an RDMA target a socket
// connection, and connections carry their QoS marks.
//
// Thread-safety: a plain value; not synchronised.

#ifndef NORVANE_RPC_WIRE_TARGET_DESCRIPTOR_H_
#define NORVANE_RPC_WIRE_TARGET_DESCRIPTOR_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "net/socket/net.h"
#include "rpc/wire/qos_settings.h"
#include "net/socket/value_or_error.h"

namespace norvane {
namespace rpc {

class TargetDescriptor {
 public:
  // Empty target and server, port 0, neither encrypted nor RDMA, zero QoS.
  TargetDescriptor() = default;
  TargetDescriptor(std::string server, uint16_t port, std::string target, bool encrypted, bool rdma,
                   QosSettings qos_settings = QosSettings());
  // Host and port from a ParseHostPort result.
  TargetDescriptor(HostPort&& host_port, std::string target, bool encrypted, bool rdma,
                   QosSettings qos_settings = QosSettings());

  // The descriptor of "host:port" (no RDMA, zero QoS), or ParseHostPort's error text.
  static ValueOrError<TargetDescriptor> FromHostPort(const std::string& host_port,
                                                     std::string target, bool encrypted);

  const std::string& target() const { return target_; }
  const std::string& server() const { return server_; }
  uint16_t port() const { return port_; }
  bool encrypted() const { return encrypted_; }
  bool rdma() const { return rdma_; }
  const QosSettings& qos_settings() const { return qos_settings_; }

  // Target and server not empty, port not 0.
  bool IsValid() const;
  // "<server>:<port>".
  std::string GetAddress() const;
  // "<target>@<server>:<port>(E" or "(P", then ", RDMA" for an RDMA target, then ")".
  std::string ToString() const;

  bool operator==(const TargetDescriptor& other) const;

 private:
  std::string target_;
  std::string server_;
  uint16_t port_ = 0;
  bool encrypted_ = false;
  bool rdma_ = false;
  QosSettings qos_settings_;
};

std::ostream& operator<<(std::ostream& os, const TargetDescriptor& descriptor);

}  // namespace rpc
}  // namespace norvane

// Consistent with operator==: every member is mixed in, with Boost's 64-bit hash-combine step.
template <>
struct std::hash<norvane::QosSettings> {
  size_t operator()(const norvane::QosSettings& qos) const;
};
template <>
struct std::hash<norvane::rpc::TargetDescriptor> {
  size_t operator()(const norvane::rpc::TargetDescriptor& descriptor) const;
};

#endif  // NORVANE_RPC_WIRE_TARGET_DESCRIPTOR_H_
