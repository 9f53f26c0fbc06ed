// TLS client contexts built from the client's TLS options (rpc::SSLOptions): the base context with
// the protocol range and verification policy of the system, the cipher choice per connection,
// the loading of the credentials in a fixed order of precedence, the server name check of a
// session, the client's own certificate, the one-time initialisation of the TLS library and the
// TLS metrics.
//
// Every TLS channel builds its own context from the options; nothing is cached.
//
// Thread-safety: every function may run on any thread; a context and a session belong to one
// channel. The configuration constants are read while a context is built.

#ifndef NORVANE_NET_TLS_SSL_CONTEXT_H_
#define NORVANE_NET_TLS_SSL_CONTEXT_H_

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "client/base/global_constant.h"
#include "client/net/tls/ssl_helper.h"

namespace asio::ssl {
class context;
}  // namespace asio::ssl

namespace norvane {

namespace rpc {
class SSLOptions;

// "SSLOptions{enabled=1, negotiate_mode=0}": the two flags only, never paths or pass phrases.
std::ostream& operator<<(std::ostream& os, const SSLOptions& options);
}  // namespace rpc

// "rpc.tls.verify_peer_name": whether SetExpectedPeerName makes sessions check that the server
// certificate names the host or address connected to.
extern GlobalConstant<bool> rpcTlsVerifyPeerName;

// The base TLS client context: TLS 1.2 to 1.3, no renegotiation, security level 2 (or the
// configured higher one), and a server that must present a certificate whose chain ends in a CA
// added to the context. No default CA locations are loaded.
// Throws NorvaneException ("Could not initialize SSL context: ...") when the library cannot
// create one.
std::unique_ptr<asio::ssl::context> CreateSSLContext();

// The context of one TLS channel; empty when `options` is disabled. A connection that need not
// encrypt (`traffic_encryption` false) in negotiate mode, unless "rpc.forceEncryptConnections"
// is set, authenticates with the integrity-only suites of "rpc.tls.negotiate_all_cipher_suites"
// on TLS 1.2 (and security level 0, which those suites need); every other connection gets
// "rpc.tls.cipher_suites" and "rpc.tls.cipher_suites_tls13". Credentials come from the first
// source configured of: PKCS#12 file, PKCS#12 Base64 text, PEM certificate and key texts (with
// the CA text), PEM files (CA, certificate chain, key), CA file alone, CA text alone.
// Throws NorvaneException when the credentials cannot be loaded, and std::system_error
// from the loading of a PKCS#12 bundle's certificates.
std::unique_ptr<asio::ssl::context> CreateSSLContextFromOptions(const rpc::SSLOptions& options,
                                                                bool traffic_encryption);

// Makes the handshake of `ssl` fail unless the server certificate names `server`: an IP address
// text must be one of the certificate's IP addresses, any other text must match one of its DNS
// names (or, without those, its common name). Does nothing while "rpc.tls.verify_peer_name" is
// off. Call before the handshake. Fails (invalid argument or the library's error) for an empty
// or unusable name; the caller must then not connect.
std::error_code SetExpectedPeerName(SSL* ssl, const std::string& server);

// The client's own certificate from the PKCS#12 file or text, else the PEM text, else the PEM
// file; sets "/certificate/expiration_timestamp" to its expiry. Ignores `enabled`.
// Throws NorvaneException without a certificate source or when it cannot be read.
X509Ptr GetX509Cert(const rpc::SSLOptions& options);

// The tenant domain that the client certificate's subject carries in an organisational unit
// "D;<domain>". Throws as GetX509Cert.
std::optional<std::string> GetTenantDomain(const rpc::SSLOptions& options);
// The value of a subject common name "C;<value>"; empty without one. Throws as GetX509Cert.
std::string GetTaggedCommonName(const rpc::SSLOptions& options);

// Initialises the TLS library (ciphers, digests, error strings). Run before the first context.
void InitializeOpenSsl();

// Sets "/rpc_client/tls_protocols" and, in negotiate mode,
// "/rpc_client/tls_cipher_suites_encrypted" and "/rpc_client/tls_cipher_suites_plaintext". Never
// throws.
void PublishTlsMetrics(const rpc::SSLOptions& options);

}  // namespace norvane

#endif  // NORVANE_NET_TLS_SSL_CONTEXT_H_
