/*
 * Defines the metric objects through which the client reports its certificates, TLS configuration
 * and encrypted connections. Lists such as cipher suites are text metrics, single numbers are
 * gauges. There is no logic here: other units set the values through the extern declarations in
 * the header.
 */
#include "client/net/tls/tls_metrics.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "client/metrics/metric-inl.h"
#include "client/log/logging.h"

namespace norvane {

StringMetric certificateKnownCa("/certificate/known_ca", "Configured CA Certificates");
// The declared unit is seconds, so a time held in milliseconds has to be divided by 1000 first.
GaugeMetric certificateExpirationTimestamp("/certificate/expiration_timestamp",
                                           "Timestamp of X509 certificate expiration",
                                           kUnitSeconds);
StringMetric rpcClientTlsCipherSuitesPlaintext("/rpc_client/tls_cipher_suites_plaintext",
                                               "Enabled TLS cipher suites - plaintext client");
StringMetric rpcClientTlsCipherSuitesEncrypted("/rpc_client/tls_cipher_suites_encrypted",
                                               "Enabled TLS cipher suites - encrypted client");
StringMetric rpcClientTlsProtocols("/rpc_client/tls_protocols", "Enabled TLS Protocols");
GaugeMetric rpcClientConnectionsEncrypted("/rpc_client/connections_encrypted",
                                          "Number of encrypted connections established");

}  // namespace norvane
