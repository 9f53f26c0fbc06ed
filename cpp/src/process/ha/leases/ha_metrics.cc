/*
 * Defines the lease metrics in two path families, /nfs_ha and /vip_manager, so that NfsHa and
 * VipManager count the same kinds of event without mixing their numbers.
 */
#include "process/ha/leases/ha_metrics.h"

namespace norvane {

CounterMetric nfsHaAcquiredLeases("/nfs_ha/acquired_leases", "Number of acquired leases");
CounterMetric nfsHaSuccessfulDbusGraceCalls(
    "/nfs_ha/successful_dbus_grace_calls",
    "Number of successful dbus calls to initiate grace period");
// Any failed activation is worth an operator's look.
CounterMetric nfsHaIpActivationErrorCount("/nfs_ha/ip_activation_error_count",
                                          "Number of errors while activating a virtual ip address",
                                          NotesAbove(kLogError, 0));

CounterMetric vipManagerIpActivationErrorCount(
    "/vip_manager/ip_activation_error_count",
    "Number of errors while activating a virtual ip address", NotesAbove(kLogError, 0));
CounterMetric vipManagerAcquiredLeases("/vip_manager/acquired_leases", "Number of acquired leases");
// Unlike the counters this value also falls: VipManager adds one for a newly activated address and
// takes one off when a lease is released or times out.
GaugeMetric vipManagerActiveLeases("/vip_manager/active_leases", "Number of active leases");
CounterMetric vipManagerSuccessfulDbusGraceCalls(
    "/vip_manager/successful_dbus_grace_calls",
    "Number of successful dbus calls to initiate grace period");

}  // namespace norvane
