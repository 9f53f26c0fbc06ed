/*
 * Builds, compares and hashes the immutable key that names an RPC endpoint. A constructor fills a
 * private Fields object, Complete derives the text and hash from it, and only then is it published
 * as a shared constant. A default-constructed descriptor holds no object and reads from one shared
 * empty instance instead. Equality and both std::hash specialisations must cover the same fields,
 * or hashed containers would miss equal keys.
 */
#include "client/rpc/wire/target_descriptor.h"

#include <ostream>
#include <utility>

#include "client/base/strong_type.h"

namespace norvane {
namespace rpc {

namespace {

// The text of ToString.
std::string DescriptorText(const std::string& target, const std::string& server, uint16_t port,
                           bool encrypted, bool rdma) {
  // Target "a" on server "host", port 7000, encrypted with RDMA, gives "a@host:7000(E, RDMA)". The
  // QoS marks are left out, so unequal descriptors can print the same text.
  std::string text = target + "@" + server + ":" + std::to_string(port) + (encrypted ? "(E" : "(P");
  if (rdma) text += ", RDMA";
  return text + ")";
}

// A field that operator== ignores must not be mixed in here, since equal descriptors need equal
// hashes.
size_t DescriptorHash(const std::string& target, const std::string& server, uint16_t port,
                      bool encrypted, bool rdma, const QosSettings& qos) {
  uint64_t seed = 0;
  HashCombine(seed, std::hash<std::string>()(server));
  HashCombine(seed, port);
  HashCombine(seed, std::hash<std::string>()(target));
  HashCombine(seed, std::hash<QosSettings>()(qos));
  HashCombine(seed, encrypted);
  HashCombine(seed, rdma);
  return seed;
}

}  // namespace

// Must run after all the other fields are set, because nothing recomputes the text or hash later.
void TargetDescriptor::Complete(Fields* fields) {
  fields->text =
      DescriptorText(fields->target, fields->server, fields->port, fields->encrypted, fields->rdma);
  fields->hash = DescriptorHash(fields->target, fields->server, fields->port, fields->encrypted,
                                fields->rdma, fields->qos_settings);
}

const TargetDescriptor::Fields& TargetDescriptor::Empty() {
  // Initialised once, even with concurrent first calls, and never deleted, so descriptors used
  // during static destruction still find it. Running Complete makes a default descriptor equal to
  // one built explicitly from the same empty values.
  static const Fields* const empty = [] {
    auto* fields = new Fields();
    Complete(fields);
    return fields;
  }();
  return *empty;
}

TargetDescriptor::TargetDescriptor(std::string server, uint16_t port, std::string target,
                                   bool encrypted, bool rdma, QosSettings qos_settings) {
  auto fields = std::make_shared<Fields>();
  fields->target = std::move(target);
  fields->server = std::move(server);
  fields->port = port;
  fields->encrypted = encrypted;
  fields->rdma = rdma;
  fields->qos_settings = qos_settings;
  Complete(fields.get());
  // From here the fields are reachable only as const, which lets copies share them without a lock.
  fields_ = std::move(fields);
}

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
  return !target().empty() && !server().empty() && port() != 0;
}

std::string TargetDescriptor::GetAddress() const {
  return server() + ":" + std::to_string(port());
}

bool TargetDescriptor::operator==(const TargetDescriptor& other) const {
  const Fields& a = fields();
  const Fields& b = other.fields();
  if (&a == &b) return true;
  // The hash comparison rejects most unequal descriptors before any string is compared. Equal
  // hashes prove nothing, so each field is still checked.
  return a.hash == b.hash && a.port == b.port && a.target == b.target && a.server == b.server &&
         a.encrypted == b.encrypted && a.rdma == b.rdma &&
         a.qos_settings.ib_traffic_class == b.qos_settings.ib_traffic_class &&
         a.qos_settings.ib_service_level == b.qos_settings.ib_service_level &&
         a.qos_settings.roce_dscp == b.qos_settings.roce_dscp;
}

std::ostream& operator<<(std::ostream& os, const TargetDescriptor& descriptor) {
  return os << descriptor.text();
}

}  // namespace rpc
}  // namespace norvane

size_t std::hash<norvane::QosSettings>::operator()(const norvane::QosSettings& qos) const {
  uint64_t seed = 0;
  // Widening through int64_t sign-extends, so a value of -1 is mixed in as 64 set bits.
  norvane::HashCombine(seed, static_cast<uint64_t>(static_cast<int64_t>(qos.ib_traffic_class)));
  norvane::HashCombine(seed, static_cast<uint64_t>(static_cast<int64_t>(qos.ib_service_level)));
  norvane::HashCombine(seed, static_cast<uint64_t>(static_cast<int64_t>(qos.roce_dscp)));
  return seed;
}

size_t std::hash<norvane::rpc::TargetDescriptor>::operator()(
    const norvane::rpc::TargetDescriptor& descriptor) const {
  return descriptor.hash();
}
