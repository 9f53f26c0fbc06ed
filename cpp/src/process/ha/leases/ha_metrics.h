// The metrics of the virtual-IP leases, registered once per process at load time.

#ifndef NORVANE_PROCESS_HA_LEASES_HA_METRICS_H_
#define NORVANE_PROCESS_HA_LEASES_HA_METRICS_H_

#include "client/metrics/metric.h"

namespace norvane {

// The lease service of the configured address (NfsHa).
extern CounterMetric nfsHaAcquiredLeases;
extern CounterMetric nfsHaSuccessfulDbusGraceCalls;
extern CounterMetric nfsHaIpActivationErrorCount;

// The manager of registry-assigned addresses (VipManager).
extern CounterMetric vipManagerIpActivationErrorCount;
extern CounterMetric vipManagerAcquiredLeases;
extern GaugeMetric vipManagerActiveLeases;
extern CounterMetric vipManagerSuccessfulDbusGraceCalls;

}  // namespace norvane

#endif  // NORVANE_PROCESS_HA_LEASES_HA_METRICS_H_
