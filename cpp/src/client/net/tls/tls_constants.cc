/*
 * Defines the TLS settings that the rest of the client reads through the extern declarations in
 * the header. Each object couples an option name with its default value and help text; nothing is
 * computed here.
 */
#include "client/net/tls/tls_constants.h"

namespace norvane {

GlobalConstant<bool> rpcForceEncryptConnections(
    "rpc.forceEncryptConnections", false,
    "(negotiate_encryption feature) Force encrypted connections");
GlobalConstant<std::string> rpcTlsCipherSuites(
    "rpc.tls.cipher_suites",
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA",
    "Enabled OpenSSL Cipher Suites");
// OpenSSL configures TLS 1.3 suites separately from the older cipher list, so they need a setting
// of their own.
GlobalConstant<std::string> rpcTlsCipherSuitesTls13(
    "rpc.tls.cipher_suites_tls13",
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256",
    "Enabled OpenSSL TLS 1.3 Cipher Suites");
// NULL suites still authenticate the peer and protect integrity, but the payload travels
// unencrypted.
GlobalConstant<std::string> rpcTlsNegotiateAllCipherSuites(
    "rpc.tls.negotiate_all_cipher_suites", "NULL-SHA256:ECDHE-RSA-NULL-SHA:ECDHE-ECDSA-NULL-SHA",
    "Enabled OpenSSL Cipher Suites without encryption encryption");

}  // namespace norvane
