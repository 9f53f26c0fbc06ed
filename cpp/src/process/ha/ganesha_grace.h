// The grace-period call to NFS-Ganesha: the method "grace" of its administration interface
// ("org.ganesha.nfsd", object "/org/ganesha/nfsd/admin", interface "org.ganesha.nfsd.admin") on
// the D-Bus system bus, through a private system-bus connection of the process (libdbus; the bus
// address comes from DBUS_SYSTEM_BUS_ADDRESS or the system default). The connection is made on
// the first call and made again by the first call after it was lost (the bus daemon restarted).
//
// Thread-safety: any number of threads may call at the same time; each call has its own pending
// call. The call reads the connection itself while it waits; nothing else dispatches it.

#ifndef NORVANE_PROCESS_HA_GANESHA_GRACE_H_
#define NORVANE_PROCESS_HA_GANESHA_GRACE_H_

#include <cstdint>
#include <string>

namespace norvane {

// How long NFS-Ganesha has to answer before libdbus completes the call with its time-out error.
inline constexpr int kGraceReplyTimeoutMs = 1000;

// Asks NFS-Ganesha to start its grace period for `event` and `address`: the one string argument
// is the event in decimal, ":" and the address ("0:" for an empty address). The reply carries a
// boolean and a message text; its receipt is logged at Info as
//   NFS DBus: Grace call finished <1 or 0> with msg: <text>
// True only when the reply arrived, could be read and its boolean was true. Every failure (no
// bus, no reply within kGraceReplyTimeoutMs, a reply of other types, an argument that is not
// valid UTF-8) gives false and one log line; nothing throws. Blocks the caller for at most about
// kGraceReplyTimeoutMs plus a second.
bool CallGaneshaGrace(const std::string& address, int32_t event);

}  // namespace norvane

#endif  // NORVANE_PROCESS_HA_GANESHA_GRACE_H_
