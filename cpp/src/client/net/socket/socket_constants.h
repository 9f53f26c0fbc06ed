// The configuration constants of client/net/socket/, defined once here for every unit that reads
// them. Each is also an option of the same name (see client/base/global_constant.h).

#ifndef NORVANE_NET_SOCKET_SOCKET_CONSTANTS_H_
#define NORVANE_NET_SOCKET_SOCKET_CONSTANTS_H_

#include <string>

#include "client/base/global_constant.h"

namespace norvane {

// TCP keep-alive.
// "net-tcp-keepalive"
extern GlobalConstant<bool> netTcpKeepalive;
// "net-tcp-keepcnt"
extern GlobalConstant<int> netTcpKeepcnt;
// "net-tcp-keepidle"
extern GlobalConstant<int> netTcpKeepidle;
// "net-tcp-keepintvl"
extern GlobalConstant<int> netTcpKeepintvl;
// "net.simulate.rpc_ping_drop"
extern GlobalConstant<float> netSimulateRpcPingDrop;
// "net.simulate.rpc_send_drop"
extern GlobalConstant<float> netSimulateRpcSendDrop;
// "net.simulate.rpc_receive_drop"
extern GlobalConstant<float> netSimulateRpcReceiveDrop;

}  // namespace norvane

#endif  // NORVANE_NET_SOCKET_SOCKET_CONSTANTS_H_
