// The metrics of client/net/tls/, defined once here for every unit that reads them. They are
// registered while the library loads.

#ifndef NORVANE_NET_TLS_TLS_METRICS_H_
#define NORVANE_NET_TLS_TLS_METRICS_H_

#include <string>

#include "client/metrics/metric.h"

namespace norvane {

// TLS and certificates.
// "/certificate/known_ca"
extern StringMetric certificateKnownCa;
// "/certificate/expiration_timestamp"
extern GaugeMetric certificateExpirationTimestamp;
// "/rpc_client/tls_cipher_suites_plaintext"
extern StringMetric rpcClientTlsCipherSuitesPlaintext;
// "/rpc_client/tls_cipher_suites_encrypted"
extern StringMetric rpcClientTlsCipherSuitesEncrypted;
// "/rpc_client/tls_protocols"
extern StringMetric rpcClientTlsProtocols;
// "/rpc_client/connections_encrypted"
extern GaugeMetric rpcClientConnectionsEncrypted;

}  // namespace norvane

#endif  // NORVANE_NET_TLS_TLS_METRICS_H_
