// rpc::TargetDescriptor: the identity of one RPC target as the connection layer sees it: the RPC
// target name a request addresses, host and port of the serving endpoint, whether the connection
// must be encrypted, whether it runs over RDMA, and the QoS marks of its traffic. The RPC channel
// builds one per resolved target; connection pools and connections are keyed by it.
//
// Two descriptors are the same connection key only when every one of these agrees: a request
// that needs encryption must never share a plaintext connection, nor an RDMA target a socket
// connection, and connections carry their QoS marks.
//
// A descriptor is an immutable value: its fields, hash and text are made once and shared by every
// copy, so that copying one (into each request, each connection key) costs a reference count,
// not the strings.
//
// Thread-safety: a plain value; copies may be used on any thread at the same time.

#ifndef NORVANE_RPC_WIRE_TARGET_DESCRIPTOR_H_
#define NORVANE_RPC_WIRE_TARGET_DESCRIPTOR_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "client/net/socket/net.h"
#include "client/rpc/wire/qos_settings.h"
#include "client/net/socket/value_or_error.h"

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

  const std::string& target() const { return fields().target; }
  const std::string& server() const { return fields().server; }
  uint16_t port() const { return fields().port; }
  bool encrypted() const { return fields().encrypted; }
  bool rdma() const { return fields().rdma; }
  const QosSettings& qos_settings() const { return fields().qos_settings; }

  // Target and server not empty, port not 0.
  bool IsValid() const;
  // "<server>:<port>".
  std::string GetAddress() const;
  // "<target>@<server>:<port>(E" or "(P", then ", RDMA" for an RDMA target, then ")".
  std::string ToString() const { return fields().text; }
  // The same text, without a copy; valid as long as this descriptor or a copy of it.
  const std::string& text() const { return fields().text; }
  // The hash of std::hash<TargetDescriptor>, computed once.
  size_t hash() const { return fields().hash; }

  bool operator==(const TargetDescriptor& other) const;

 private:
  struct Fields {
    std::string target;
    std::string server;
    uint16_t port = 0;
    bool encrypted = false;
    bool rdma = false;
    QosSettings qos_settings;
    std::string text;
    size_t hash = 0;
  };

  // The fields of the default descriptor when none were given.
  const Fields& fields() const { return fields_ != nullptr ? *fields_ : Empty(); }
  static const Fields& Empty();
  static void Complete(Fields* fields);

  std::shared_ptr<const Fields> fields_;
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
