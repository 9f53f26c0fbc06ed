// The configuration constants of the transport and the client connections, defined once here
// for every unit of net/ that reads them. Each is also an option of the same name (see
// base/global_constant.h).

#ifndef NORVANE_NET_NET_CONSTANTS_H_
#define NORVANE_NET_NET_CONSTANTS_H_

#include <string>

#include "base/global_constant.h"

namespace norvane {

// TLS.
// "rpc.forceEncryptConnections"
extern GlobalConstant<bool> rpcForceEncryptConnections;
// "rpc.tls.cipher_suites"
extern GlobalConstant<std::string> rpcTlsCipherSuites;
// "rpc.tls.cipher_suites_tls13"
extern GlobalConstant<std::string> rpcTlsCipherSuitesTls13;
// "rpc.tls.negotiate_all_cipher_suites"
extern GlobalConstant<std::string> rpcTlsNegotiateAllCipherSuites;

// Socket transport.
// "transport_asio_high_throughput_ns"
extern GlobalConstant<long> transportAsioHighThroughputNs;
// "transport_asio_chunk_read_size"
extern GlobalConstant<unsigned int> transportAsioChunkReadSize;

// Clients and connections.
// "multiclient_nr_clients"
extern GlobalConstant<int> multiclientNrClients;
// "multiclient_refresh_ms"
extern GlobalConstant<int> multiclientRefreshMs;
// "enable_latency_log_rpc_connection_handle"
extern GlobalConstant<bool> enableLatencyLogRpcConnectionHandle;
// "connection_batch_send"
extern GlobalConstant<int> connectionBatchSend;

// TCP keep-alive.
// "net-tcp-keepalive"
extern GlobalConstant<bool> netTcpKeepalive;
// "net-tcp-keepcnt"
extern GlobalConstant<int> netTcpKeepcnt;
// "net-tcp-keepidle"
extern GlobalConstant<int> netTcpKeepidle;
// "net-tcp-keepintvl"
extern GlobalConstant<int> netTcpKeepintvl;

// Buffer pool.
// "disable-buffer-pool"
extern GlobalConstant<bool> disableBufferPool;
// "buffer-pool-gc-period-millis"
extern GlobalConstant<int> bufferPoolGcPeriodMillis;

// Accepted and listed; they have no effect.
// "net.simulate.rpc_ping_drop"
extern GlobalConstant<float> netSimulateRpcPingDrop;
// "net.simulate.rpc_send_drop"
extern GlobalConstant<float> netSimulateRpcSendDrop;
// "net.simulate.rpc_receive_drop"
extern GlobalConstant<float> netSimulateRpcReceiveDrop;

}  // namespace norvane

#endif  // NORVANE_NET_NET_CONSTANTS_H_
