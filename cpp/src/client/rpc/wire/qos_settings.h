// QosSettings: the three quality-of-service marks that RDMA traffic to a target carries
// (InfiniBand traffic class and service level, RoCE DSCP). A plain value; all zero when a target
// states none.
//
// Thread-safety: a value type without shared state.

#ifndef NORVANE_RPC_WIRE_QOS_SETTINGS_H_
#define NORVANE_RPC_WIRE_QOS_SETTINGS_H_

#include <cstdint>
#include <string>

namespace norvane {

struct QosSettings {
  QosSettings() = default;
  QosSettings(int32_t traffic_class, int32_t service_level, int32_t dscp)
      : ib_traffic_class(traffic_class), ib_service_level(service_level), roce_dscp(dscp) {}

  // Builds the marks from a schema QoS record: any message with the optional int32 fields
  // ib_traffic_class, ib_service_level and roce_dscp (the resolver's, the verbs set-up's and the
  // registry database's). The records come from peers; a field a peer left out reads 0, its
  // schema default, rather than failing the resolution of the whole target.
  template <typename QosRecord>
  static QosSettings FromRpc(const QosRecord& record) {
    return QosSettings(record.ib_traffic_class(), record.ib_service_level(), record.roce_dscp());
  }

  // "QosSettings(ib_traffic_class: 1, ib_service_level: 2, roce_dscp: -3)".
  std::string ToString() const {
    return "QosSettings(ib_traffic_class: " + std::to_string(ib_traffic_class) +
           ", ib_service_level: " + std::to_string(ib_service_level) +
           ", roce_dscp: " + std::to_string(roce_dscp) + ")";
  }

  int32_t ib_traffic_class = 0;
  int32_t ib_service_level = 0;
  int32_t roce_dscp = 0;
};

}  // namespace norvane

#endif  // NORVANE_RPC_WIRE_QOS_SETTINGS_H_
