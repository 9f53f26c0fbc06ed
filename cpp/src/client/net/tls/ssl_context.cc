/*
 * Builds the TLS client context for a connection and reads identity data out of the client's own
 * certificate. CreateSSLContext sets the base policy; CreateSSLContextFromOptions starts from it,
 * chooses the cipher suites and only then lets LoadCredentials fill in CA, certificate and key
 * from the first usable source. SetExpectedPeerName works later, on a single session, and must run
 * before its handshake. GetX509Cert reads the certificate again from the options, not from a
 * context, and the two tag getters build on it. The functions share OpenSSL's error queue of the
 * calling thread, so it is cleared where a stale entry could be taken for a new failure.
 */
#include "client/net/tls/ssl_context.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <asio/ssl/context.hpp>
#include <ostream>
#include <stdexcept>

#include "client/base/exceptions.h"
#include "client/net/tls/tls_constants.h"
#include "client/net/tls/tls_metrics.h"
#include "client/options/ssl_options.h"
#include "client/log/logging.h"

namespace norvane {

// SetExpectedPeerName reads this on each call and keeps no copy; a context holds nothing of it.
GlobalConstant<bool> rpcTlsVerifyPeerName(
    "rpc.tls.verify_peer_name", true,
    "Verify that the server certificate of a TLS connection names the host or IP address "
    "connected to. Switch off only for clusters whose certificates carry no host names.");

namespace rpc {

std::ostream& operator<<(std::ostream& os, const SSLOptions& options) {
  return os << "SSLOptions{"
            << "enabled=" << (options.enabled() ? 1 : 0) << ", "
            << "negotiate_mode=" << (options.negotiate_encryption() ? 1 : 0) << "}";
}

}  // namespace rpc

namespace {

// Encrypting contexts never go below this security level.
constexpr int kEncryptingSecurityLevel = 2;

// Only logs: callers carry on with the context as the failed call left it. `detail` names the
// call, since the text before it is the same for each failure.
void LogTlsFailure(const char* detail) {
  LOG(ERROR) << "TLS initialization failed. Connections to Norvane Services may fail with "
                "TLS/SSL errors. Please check your OpenSSL installation. If you see this message "
                "again please file a bug report. "
             << detail;
}

// Frees the stack together with the certificates in it; sk_X509_free alone would release just the
// container.
struct StackOfX509Free {
  void operator()(STACK_OF(X509) * certificates) const {
    sk_X509_pop_free(certificates, X509_free);
  }
};

// The parts of a PKCS#12 bundle.
struct Pkcs12Content {
  // Each of the three may be null after a successful parse, because a bundle need not contain a
  // key, a certificate or CA certificates.
  EvpPkeyPtr key;
  X509Ptr certificate;
  std::unique_ptr<STACK_OF(X509), StackOfX509Free> ca_certificates;
};

// Parses `bundle` with `passphrase`; on failure throws NorvaneException with `message` followed by
// the library's error.
Pkcs12Content ParsePkcs12(PKCS12* bundle, const std::string& passphrase,
                          const std::string& message) {
  // Without this, an older entry in the thread's error queue would be reported as the reason for a
  // failed parse.
  ERR_clear_error();
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* ca_certificates = nullptr;
  if (PKCS12_parse(bundle, passphrase.c_str(), &key, &certificate, &ca_certificates) != 1) {
    throw NorvaneException(message + LastSslErrorToString());
  }
  // From here on the smart pointers own what PKCS12_parse allocated, so the callers need no
  // cleanup of their own.
  Pkcs12Content content;
  content.key.reset(key);
  content.certificate.reset(certificate);
  content.ca_certificates.reset(ca_certificates);
  return content;
}

// The file wins when both file and text are configured. The text is read through the overload with
// an error code, so that a failure becomes a NorvaneException naming the option; the other
// overload would throw std::system_error.
Pkcs12Ptr ReadConfiguredPkcs12(const rpc::SSLOptions& options) {
  if (!options.pkcs12_file().empty()) return ReadPkcs12File(options.pkcs12_file());
  std::error_code ec;
  Pkcs12Ptr bundle = ReadPkcs12Base64(options.pkcs12(), ec);
  if (ec) {
    throw NorvaneException("Error reading PKCS#12 string ('pkcs12' option). " +
                           SslErrorToString(ec));
  }
  return bundle;
}

// The lambda holds its own copy of the passphrase, because the context may ask for it after
// `options` is gone. It has to be set before an encrypted PEM key is loaded.
void SetPassphrase(asio::ssl::context* context, const std::string& passphrase) {
  context->set_password_callback(
      [passphrase](std::size_t, asio::ssl::context::password_purpose) { return passphrase; });
}

// Unlike the PEM branches of LoadCredentials, this runs without LoadRewordingErrors, so a
// std::system_error from the three OpenSSL loaders below reaches the caller unchanged.
void LoadPkcs12(asio::ssl::context* context, const rpc::SSLOptions& options) {
  Pkcs12Ptr bundle = ReadConfiguredPkcs12(options);
  Pkcs12Content content = ParsePkcs12(
      bundle.get(), options.pkcs12_passphrase(),
      "Error parsing PKCS#12 certificate. Please check if the supplied certificate password is "
      "correct.");
  SetPassphrase(context, options.pkcs12_passphrase());
  SSL_CTX* native = context->native_handle();
  // sk_X509_num returns -1 for a null stack, so a bundle without CA certificates skips the loop.
  // The store takes its own reference to each certificate, which lets `content` free its
  // references at the end.
  for (int i = 0; i < sk_X509_num(content.ca_certificates.get()); ++i) {
    AddCertificateAuthorityOpenSSL(native, sk_X509_value(content.ca_certificates.get(), i));
  }
  // Certificate before key: OpenSSL checks a new key against the certificate already in the
  // context and reports a mismatch as an error. Either may be null, which the helpers accept as
  // nothing to load.
  UseCertificateOpenSSL(native, content.certificate.get());
  UsePrivateKeyOpenSSL(native, content.key.get());
}

// Runs `load` and rewords what it throws: "<prefix>'<what>' <suffix>".
template <typename Load>
void LoadRewordingErrors(Load load, const char* suffix) {
  // The prefixes open a quote that `suffix` has to close, so each suffix starts with one. A
  // system_error with the text "X" and the CA file suffix gives "Failed to load certificates: 'X'
  // Please check your CA file." Exceptions of other types pass through unchanged.
  try {
    load();
  } catch (const std::invalid_argument& e) {
    throw NorvaneException(std::string("Invalid argument: '") + e.what() + suffix);
  } catch (const std::system_error& e) {
    throw NorvaneException(std::string("Failed to load certificates: '") + e.what() + suffix);
  }
}

// A source counts only when its branch condition holds in full, and later ones are then not looked
// at. With ca_file and cert_file but no key_file, for example, the PEM file branch is passed over
// and the CA file branch runs, so no client certificate is loaded.
void LoadCredentials(asio::ssl::context* context, const rpc::SSLOptions& options) {
  SSL_CTX* native = context->native_handle();
  if (!options.pkcs12_file().empty() || !options.pkcs12().empty()) {
    LoadPkcs12(context, options);
  } else if (!options.cert().empty() && !options.key().empty()) {
    LoadRewordingErrors(
        [&] {
          // The passphrase comes first because UsePrivateKey fetches the callback from the
          // context. The condition above does not test the CA text, but an empty one still ends in
          // an exception, as no certificate can be parsed from it.
          SetPassphrase(context, options.key_passphrase());
          AddCertificateAuthority(native, options.ca());
          UseCertificate(native, options.cert());
          UsePrivateKey(native, options.key());
        },
        "' Please check your private key and certificate.");
  } else if (!options.ca_file().empty() && !options.cert_file().empty() &&
             !options.key_file().empty()) {
    LoadRewordingErrors(
        [&] {
          SetPassphrase(context, options.key_passphrase());
          AddCertificateAuthorityFile(native, options.ca_file());
          // Loads the client certificate and any intermediate certificates that follow it in the
          // file, whereas UseCertificate in the text branch reads a single certificate.
          context->use_certificate_chain_file(options.cert_file());
          context->use_private_key_file(options.key_file(), asio::ssl::context::pem);
        },
        "' Please check your private key and certificate file.");
  } else if (!options.ca_file().empty()) {
    LoadRewordingErrors([&] { AddCertificateAuthorityFile(native, options.ca_file()); },
                        "' Please check your CA file.");
  } else if (!options.ca().empty()) {
    LoadRewordingErrors([&] { AddCertificateAuthority(native, options.ca()); },
                        "' Please check your CA configuration.");
  } else {
    throw NorvaneException("SSL enabled but no valid SSL configuration found.");
  }
}

}  // namespace

std::unique_ptr<asio::ssl::context> CreateSSLContext() {
  std::unique_ptr<asio::ssl::context> context;
  // asio reports a failed creation as std::system_error, which derives from std::runtime_error.
  try {
    context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const std::runtime_error& e) {
    throw NorvaneException(std::string("Could not initialize SSL context: ") + e.what());
  }
  SSL_CTX* native = context->native_handle();
  CHECK(native != nullptr);
  // Raises the level but never lowers it: a library default of 1 becomes 2, a configured 3 stays
  // 3.
  SSL_CTX_set_security_level(
      native, std::max(SSL_CTX_get_security_level(native), kEncryptingSecurityLevel));
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    LogTlsFailure("(SSL_CTX_set_min_proto_version(TLS1_2_VERSION) failed)");
  }
  if (SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    LogTlsFailure("(SSL_CTX_set_max_proto_version(TLS1_3_VERSION) failed)");
  }
  // Turns verification on and passes the current callback back in, because SSL_CTX_set_verify
  // replaces mode and callback together.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     SSL_CTX_get_verify_callback(native));
  return context;
}

std::unique_ptr<asio::ssl::context> CreateSSLContextFromOptions(const rpc::SSLOptions& options,
                                                                bool traffic_encryption) {
  if (!options.enabled()) return nullptr;
  std::unique_ptr<asio::ssl::context> context = CreateSSLContext();
  SSL_CTX* native = context->native_handle();

  // All three conditions must hold for a connection without encryption: negotiate mode, a caller
  // that needs no encryption, and no global setting that forces it. With `traffic_encryption` true
  // the result is false whatever the options say.
  const bool plaintext_client =
      options.negotiate_encryption() && !traffic_encryption && !rpcForceEncryptConnections.Get();
  if (plaintext_client) {
    // The integrity-only suites have no security bits at all.
    SSL_CTX_set_security_level(native, 0);
  }
  const std::string cipher_list =
      plaintext_client ? rpcTlsNegotiateAllCipherSuites.Get() : rpcTlsCipherSuites.Get();
  if (SSL_CTX_set_cipher_list(native, cipher_list.c_str()) != 1) {
    LogTlsFailure("(SSL_CTX_set_cipher_list(cipher_list) failed)");
  }
  // TLS 1.3 suites are kept apart from the older ones in OpenSSL: SSL_CTX_set_cipher_list does not
  // touch them, hence the second call.
  const std::string cipher_list_tls13 = plaintext_client ? "" : rpcTlsCipherSuitesTls13.Get();
  if (SSL_CTX_set_ciphersuites(native, cipher_list_tls13.c_str()) != 1) {
    LogTlsFailure("(SSL_CTX_set_ciphersuites(cipher_list_tls13) failed)");
  }
  // With no TLS 1.3 suite to offer, a context that still allowed TLS 1.3 could not complete a
  // handshake, so the maximum drops to TLS 1.2.
  if (cipher_list_tls13.empty() && SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION) != 1) {
    LogTlsFailure("(eNULL: SSL_CTX_set_max_proto_version(TLS1_2_VERSION) failed)");
  }
  // The calls above may have left entries in the error queue that were already logged; they must
  // not surface as a credential error.
  ERR_clear_error();

  LoadCredentials(context.get(), options);
  return context;
}

std::error_code SetExpectedPeerName(SSL* ssl, const std::string& server) {
  // This test comes before the one for an empty name, so with the check switched off even an empty
  // `server` succeeds.
  if (!rpcTlsVerifyPeerName.Get()) return {};
  if (server.empty()) return std::make_error_code(std::errc::invalid_argument);
  ERR_clear_error();
  X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl);
  in_addr ipv4;
  in6_addr ipv6;
  const bool is_address = inet_pton(AF_INET, server.c_str(), &ipv4) == 1 ||
                          inet_pton(AF_INET6, server.c_str(), &ipv6) == 1;
  int ok = 0;
  if (is_address) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(parameters, server.c_str());
  } else {
    // A wildcard must fill a whole label: "*.example" can match "db1.example", "db*.example"
    // cannot.
    X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(parameters, server.c_str(), server.size());
  }
  // OpenSSL copies the name, so `server` need not outlive the call. On failure TakeSslError yields
  // an error code even if the library queued nothing.
  if (ok == 1) return {};
  return TakeSslError();
}

// Looks at sources in the same order as LoadCredentials, but needs just the certificate, so a PEM
// certificate counts without its key. A configuration with nothing but a CA has no client
// certificate and throws.
X509Ptr GetX509Cert(const rpc::SSLOptions& options) {
  X509Ptr certificate;
  if (!options.pkcs12_file().empty() || !options.pkcs12().empty()) {
    Pkcs12Ptr bundle = !options.pkcs12_file().empty() ? ReadPkcs12File(options.pkcs12_file())
                                                      : ReadPkcs12Base64(options.pkcs12());
    // Moves the certificate out of the temporary; the key and CA certificates parsed with it are
    // freed at the end of the statement.
    certificate = std::move(ParsePkcs12(bundle.get(), options.pkcs12_passphrase(),
                                        "Error parsing PKCS#12 certificate. Please check if the "
                                        "supplied certificate password is correct. Details: ")
                                .certificate);
  } else if (!options.cert().empty()) {
    certificate = ReadX509FromText(options.cert());
  } else if (!options.cert_file().empty()) {
    certificate = ReadX509FromFile(options.cert_file());
  } else {
    throw NorvaneException("SSL enabled but no valid SSL configuration found.");
  }
  // A bundle need not hold a certificate.
  if (certificate == nullptr) {
    throw NorvaneException("The configured PKCS#12 bundle holds no certificate.");
  }
  // A side effect of each successful call, so GetTenantDomain and GetTaggedCommonName update the
  // gauge too. An expiry that cannot be read is published as 0.
  certificateExpirationTimestamp.Set(AsnTimeToEpochSeconds(X509_get0_notAfter(certificate.get())));
  return certificate;
}

// The returned text is a copy, which is why the certificate can be released on return. Nothing is
// cached: each call reads and parses the source again.
std::optional<std::string> GetTenantDomain(const rpc::SSLOptions& options) {
  X509Ptr certificate = GetX509Cert(options);
  return FindOrganizationalUnitTagValue(certificate.get());
}

std::string GetTaggedCommonName(const rpc::SSLOptions& options) {
  X509Ptr certificate = GetX509Cert(options);
  return FindCommonNameTagValue(certificate.get());
}

// A failure is logged and not reported to the caller.
void InitializeOpenSsl() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                           OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                       nullptr) != 1) {
    LogTlsFailure("(OPENSSL_init_ssl failed)");
  }
}

// Works on a context of its own that no connection uses, so it can change suites and security
// level freely. Failure to create it is logged and leaves the metrics unset.
void PublishTlsMetrics(const rpc::SSLOptions& options) {
  std::unique_ptr<asio::ssl::context> context;
  try {
    context = CreateSSLContext();
  } catch (const std::exception& e) {
    LOG(ERROR) << "Could not publish the TLS settings: " << e.what();
    return;
  }
  SSL_CTX* native = context->native_handle();
  rpcClientTlsProtocols.Set(DescribeProtocolRange(native));
  if (!options.negotiate_encryption()) return;

  // Set before the list is described, because SSL_CTX_get_ciphers returns the TLS 1.3 suites along
  // with the older ones.
  if (SSL_CTX_set_ciphersuites(native, rpcTlsCipherSuitesTls13.Get().c_str()) != 1) {
    LogTlsFailure("(SSL_CTX_set_ciphersuites(tls13) failed)");
  }
  if (SSL_CTX_set_cipher_list(native, rpcTlsCipherSuites.Get().c_str()) != 1) {
    LogTlsFailure("(SSL_CTX_set_cipher_list(encrypted) failed)");
  }
  rpcClientTlsCipherSuitesEncrypted.Set(DescribeCipherList(native));
  // Follows the step that CreateSSLContextFromOptions takes for integrity-only suites. It must
  // stay below the description of the encrypting suites, which belongs to the higher level.
  SSL_CTX_set_security_level(native, 0);
  if (SSL_CTX_set_cipher_list(native, rpcTlsNegotiateAllCipherSuites.Get().c_str()) != 1) {
    LogTlsFailure("(SSL_CTX_set_cipher_list(null) failed)");
  }
  rpcClientTlsCipherSuitesPlaintext.Set(DescribeCipherList(native));
  ERR_clear_error();
}

}  // namespace norvane
