#include "rpc/wire/target_descriptor.h"

#include <ostream>
#include <sstream>
#include <utility>

#include "base/strong_type.h"

namespace norvane {
namespace rpc {

TargetDescriptor::TargetDescriptor(std::string server, uint16_t port, std::string target,
                                   bool encrypted, bool rdma, QosSettings qos_settings)
    : target_(std::move(target)),
      server_(std::move(server)),
      port_(port),
      encrypted_(encrypted),
      rdma_(rdma),
      qos_settings_(qos_settings) {}

TargetDescriptor::TargetDescriptor(HostPort&& host_port, std::string target, bool encrypted,
                                   bool rdma, QosSettings qos_settings)
    : TargetDescriptor(std::move(host_port.host), host_port.port, std::move(target), encrypted,
                       rdma, qos_settings) {}

ValueOrError<TargetDescriptor> TargetDescriptor::FromHostPort(const std::string& host_port,
                                                              std::string target, bool encrypted) {
  ValueOrError<HostPort> parsed = ParseHostPort(host_port);
  if (!parsed.has_value()) return ValueOrError<TargetDescriptor>::Error(parsed.error());
  return ValueOrError<TargetDescriptor>::Value(
      TargetDescriptor(std::move(parsed).value(), std::move(target), encrypted, false));
}

bool TargetDescriptor::IsValid() const {
  return !target_.empty() && !server_.empty() && port_ != 0;
}

std::string TargetDescriptor::GetAddress() const {
  return server_ + ":" + std::to_string(port_);
}

std::string TargetDescriptor::ToString() const {
  std::ostringstream text;
  text << *this;
  return text.str();
}

bool TargetDescriptor::operator==(const TargetDescriptor& other) const {
  return port_ == other.port_ && target_ == other.target_ && server_ == other.server_ &&
         encrypted_ == other.encrypted_ && rdma_ == other.rdma_ &&
         qos_settings_.ib_traffic_class == other.qos_settings_.ib_traffic_class &&
         qos_settings_.ib_service_level == other.qos_settings_.ib_service_level &&
         qos_settings_.roce_dscp == other.qos_settings_.roce_dscp;
}

std::ostream& operator<<(std::ostream& os, const TargetDescriptor& descriptor) {
  os << descriptor.target() << "@" << descriptor.server() << ":" << descriptor.port()
     << (descriptor.encrypted() ? "(E" : "(P");
  if (descriptor.rdma()) os << ", RDMA";
  return os << ")";
}

}  // namespace rpc
}  // namespace norvane

size_t std::hash<norvane::QosSettings>::operator()(const norvane::QosSettings& qos) const {
  uint64_t seed = 0;
  norvane::HashCombine(seed, static_cast<uint64_t>(static_cast<int64_t>(qos.ib_traffic_class)));
  norvane::HashCombine(seed, static_cast<uint64_t>(static_cast<int64_t>(qos.ib_service_level)));
  norvane::HashCombine(seed, static_cast<uint64_t>(static_cast<int64_t>(qos.roce_dscp)));
  return seed;
}

size_t std::hash<norvane::rpc::TargetDescriptor>::operator()(
    const norvane::rpc::TargetDescriptor& descriptor) const {
  uint64_t seed = 0;
  norvane::HashCombine(seed, std::hash<std::string>()(descriptor.server()));
  norvane::HashCombine(seed, descriptor.port());
  norvane::HashCombine(seed, std::hash<std::string>()(descriptor.target()));
  norvane::HashCombine(seed, std::hash<norvane::QosSettings>()(descriptor.qos_settings()));
  norvane::HashCombine(seed, descriptor.encrypted());
  norvane::HashCombine(seed, descriptor.rdma());
  return seed;
}
