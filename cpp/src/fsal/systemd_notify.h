// Service readiness for systemd: a state text such as "READY=1" sent as one datagram to the
// socket that systemd names in the environment variable NOTIFY_SOCKET (a path, or an abstract
// socket when it begins with "@"). The variable stays set. Safe from any thread.

#ifndef NORVANE_FSAL_SYSTEMD_NOTIFY_H_
#define NORVANE_FSAL_SYSTEMD_NOTIFY_H_

namespace norvane {

// 1 when the state was sent, 0 when no notification socket is set, a negated errno otherwise.
int NotifySystemd(const char* state);

}  // namespace norvane

#endif  // NORVANE_FSAL_SYSTEMD_NOTIFY_H_
