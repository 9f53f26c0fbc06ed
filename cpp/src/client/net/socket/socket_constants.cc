/*
 * Defines the keep-alive and drop-simulation settings, each with its option name, default and help
 * text, and the numeric ones with their lowest and highest value.
 */
#include "client/net/socket/socket_constants.h"

namespace norvane {

GlobalConstant<bool> netTcpKeepalive("net-tcp-keepalive", false, "Activate TCP-Keep-Alive.");
// Linux refuses a probe count outside 1 to 127.
GlobalConstant<int> netTcpKeepcnt(
    "net-tcp-keepcnt", 7,
    "TCP_KEEPCNT option, number of probes that TCP should send before dropping the connection.", 1,
    127);
GlobalConstant<int> netTcpKeepidle(
    "net-tcp-keepidle", 60,
    "TCP_KEEPIDLE option, number of seconds the connection needs to idle before sending probes.", 1,
    32767);
// With the three defaults applied to a socket, a silent peer is given up after about 60 + 7 * 30 =
// 270 seconds.
GlobalConstant<int> netTcpKeepintvl(
    "net-tcp-keepintvl", 30, "TCP_KEEPINTVL option, number of seconds between keepalive probes.", 1,
    32767);
// The default of 0 drops nothing.
GlobalConstant<float> netSimulateRpcPingDrop(
    "net.simulate.rpc_ping_drop", 0,
    "Simulate dropping pings during send. This is the drop rate, should be between 0 and 1.", 0.0f,
    1.0f);
GlobalConstant<float> netSimulateRpcSendDrop(
    "net.simulate.rpc_send_drop", 0,
    "Simulate dropping rpcs during send. This is the drop rate, should be between 0 and 1.", 0.0f,
    1.0f);
GlobalConstant<float> netSimulateRpcReceiveDrop(
    "net.simulate.rpc_receive_drop", 0,
    "Simulate dropping rpcs during receive. This is the drop rate, should be between 0 and 1.",
    0.0f, 1.0f);

}  // namespace norvane
