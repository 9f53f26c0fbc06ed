// The configuration constants of client/net/tls/, defined once here for every unit that reads them.
// Each is also an option of the same name (see client/base/global_constant.h).

#ifndef NORVANE_NET_TLS_TLS_CONSTANTS_H_
#define NORVANE_NET_TLS_TLS_CONSTANTS_H_

#include <string>

#include "client/base/global_constant.h"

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

}  // namespace norvane

#endif  // NORVANE_NET_TLS_TLS_CONSTANTS_H_
