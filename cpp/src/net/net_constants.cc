/*
 * Defines the network options as objects at namespace scope, each built from its option name, its
 * default and its help text. The types must agree with the extern declarations of the included
 * header, or the build fails. Construction follows the order below, but C++ fixes no order against
 * dynamically initialised objects of other source files, so a static initialiser elsewhere must
 * not count on reading a value from here.
 */
#include "net/net_constants.h"

namespace norvane {

GlobalConstant<bool> rpcForceEncryptConnections(
    "rpc.forceEncryptConnections", false,
    "(negotiate_encryption feature) Force encrypted connections");
// OpenSSL's colon-separated list for TLS 1.2 and below. The adjacent literals join into one
// string, so each piece but the last has to end in a colon; without it two suite names fuse into
// one unknown name. Every suite uses ECDHE, so a later leak of the certificate key does not open
// recorded sessions.
GlobalConstant<std::string> rpcTlsCipherSuites(
    "rpc.tls.cipher_suites",
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA",
    "Enabled OpenSSL Cipher Suites");
// OpenSSL takes the TLS 1.3 suites through a call of their own, so they cannot be merged into the
// list above.
GlobalConstant<std::string> rpcTlsCipherSuitesTls13(
    "rpc.tls.cipher_suites_tls13",
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256",
    "Enabled OpenSSL TLS 1.3 Cipher Suites");
// NULL suites still authenticate the peer and protect integrity, but the payload travels readable.
GlobalConstant<std::string> rpcTlsNegotiateAllCipherSuites(
    "rpc.tls.negotiate_all_cipher_suites", "NULL-SHA256:ECDHE-RSA-NULL-SHA:ECDHE-ECDSA-NULL-SHA",
    "Enabled OpenSSL Cipher Suites without encryption encryption");
// The default is one second.
GlobalConstant<long> transportAsioHighThroughputNs(
    "transport_asio_high_throughput_ns", 1000000000,
    "Nanoseconds the connection has to be busy before we switch into high throughput mode. High "
    "throughput mode will parse and process messages asynchronously while low throughput mode "
    "will process them synchronously (lower latencies).");
GlobalConstant<unsigned int> transportAsioChunkReadSize(
    "transport_asio_chunk_read_size", 4000,
    "Size of a chunk read buffer. This will be used to read multiple messages at once if "
    "possible.");
GlobalConstant<int> multiclientNrClients(
    "multiclient_nr_clients", 4,
    "Number of client objects in the old network client. This is roughly the number of "
    "connections opened to one target");
GlobalConstant<int> multiclientRefreshMs(
    "multiclient_refresh_ms", 5000,
    "Refresh time in ms. Mainly used for refreshing metrics currently.");
GlobalConstant<bool> enableLatencyLogRpcConnectionHandle(
    "enable_latency_log_rpc_connection_handle", false,
    "Enable latency log for component rpc_connection_handle");
GlobalConstant<int> connectionBatchSend(
    "connection_batch_send", 20,
    "Maximum number of synchronously executed sends before the worker stops.");
GlobalConstant<bool> netTcpKeepalive("net-tcp-keepalive", false, "Activate TCP-Keep-Alive.");
// With the defaults a silent peer is given up after about 60 + 7 * 30 = 270 seconds. On Linux
// these three values act only on sockets that have SO_KEEPALIVE on.
GlobalConstant<int> netTcpKeepcnt(
    "net-tcp-keepcnt", 7,
    "TCP_KEEPCNT option, number of probes that TCP should send before dropping the connection.");
GlobalConstant<int> netTcpKeepidle(
    "net-tcp-keepidle", 60,
    "TCP_KEEPIDLE option, number of seconds the connection needs to idle before sending probes.");
GlobalConstant<int> netTcpKeepintvl(
    "net-tcp-keepintvl", 30, "TCP_KEEPINTVL option, number of seconds between keepalive probes.");
GlobalConstant<float> netSimulateRpcPingDrop(
    "net.simulate.rpc_ping_drop", 0,
    "Simulate dropping pings during send. This is the drop rate, should be between 0 and 1.");
GlobalConstant<bool> disableBufferPool("disable-buffer-pool", false, "Disable global buffer pool");
GlobalConstant<int> bufferPoolGcPeriodMillis(
    "buffer-pool-gc-period-millis", 60000,
    "Period in millis for how often to check for unused buffers");
GlobalConstant<float> netSimulateRpcSendDrop(
    "net.simulate.rpc_send_drop", 0,
    "Simulate dropping rpcs during send. This is the drop rate, should be between 0 and 1.");
GlobalConstant<float> netSimulateRpcReceiveDrop(
    "net.simulate.rpc_receive_drop", 0,
    "Simulate dropping rpcs during receive. This is the drop rate, should be between 0 and 1.");

}  // namespace norvane
