// TLS material made at test time: a certificate authority that issues certificates with chosen
// subjects, host names, IP addresses and expiry; encrypted PEM keys; PKCS#12 bundles; server
// contexts; and a TLS handshake between two sessions over an in-memory pipe, so that tests run
// real TLS without sockets or files.
//
// Keys are EC P-256 (fast to generate). Everything throws std::runtime_error when OpenSSL fails.
//
// Thread-safety: objects belong to one test thread.

#ifndef NORVANE_TESTING_TLS_TEST_MATERIAL_H_
#define NORVANE_TESTING_TLS_TEST_MATERIAL_H_

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace norvane::testing {

// A certificate and its private key as PEM texts (the key unencrypted).
struct TestCredentials {
  std::string certificate_pem;
  std::string key_pem;
};

struct CertificateRequest {
  // Subject entries in order, e.g. {"CN", "server"}, {"OU", "D;tenant.example"}.
  std::vector<std::pair<std::string, std::string>> subject = {{"CN", "norvane test"}};
  // Subject alternative names.
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  // Seconds since the epoch; 0 means one day from now.
  int64_t not_after_epoch_s = 0;
};

class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& common_name = "Norvane Test CA");
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The CA's own certificate (self-signed) and key.
  const TestCredentials& credentials() const { return credentials_; }
  // A leaf certificate signed by this CA.
  TestCredentials Issue(const CertificateRequest& request) const;

 private:
  EVP_PKEY* key_ = nullptr;
  X509* certificate_ = nullptr;
  TestCredentials credentials_;
};

// `key_pem` encrypted with AES-256-CBC under `passphrase`.
std::string EncryptPrivateKeyPem(const std::string& key_pem, const std::string& passphrase);

// The DER bytes of a PKCS#12 bundle of the credentials and the CA certificates.
std::string MakePkcs12(const TestCredentials& credentials,
                       const std::vector<std::string>& ca_certificate_pems,
                       const std::string& passphrase);

struct SslCtxFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

struct ServerOptions {
  // TLS 1.2 and below; empty keeps OpenSSL's default.
  std::string cipher_list;
  int security_level = 1;
  int max_version = TLS1_3_VERSION;
  // When not empty, the server demands a client certificate issued by this CA.
  std::string client_ca_pem;
};

// A TLS server context presenting `credentials`.
SslCtxPtr MakeServerContext(const TestCredentials& credentials, const ServerOptions& options);

// Runs the handshake between a fresh client session of `client_context` and a fresh server
// session of `server_context` over an in-memory pipe; `prepare_client` may configure the client
// session first. Returns the client session (for inspection) and an error text, empty on success.
struct HandshakeResult {
  SslPtr client;
  SslPtr server;
  std::string error;
};
template <typename Prepare>
HandshakeResult RunHandshake(SSL_CTX* client_context, SSL_CTX* server_context,
                             Prepare prepare_client);
HandshakeResult RunHandshake(SSL_CTX* client_context, SSL_CTX* server_context);

namespace tls_internal {
HandshakeResult RunHandshakeOfSessions(SslPtr client, SslPtr server);
}  // namespace tls_internal

template <typename Prepare>
HandshakeResult RunHandshake(SSL_CTX* client_context, SSL_CTX* server_context,
                             Prepare prepare_client) {
  SslPtr client(SSL_new(client_context));
  SslPtr server(SSL_new(server_context));
  prepare_client(client.get());
  return tls_internal::RunHandshakeOfSessions(std::move(client), std::move(server));
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_TLS_TEST_MATERIAL_H_
