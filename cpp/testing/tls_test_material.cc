/*
 * Builds TLS material with OpenSSL and drives a handshake in memory. Credentials travel between
 * the functions as PEM text: the CA constructor and Issue each create a certificate, set its
 * issuer, add extensions, sign it last and write it out, while the bundle and context builders
 * parse that text back. OpenSSL objects sit in owning pointers, so they are released when a later
 * step throws. Require turns a failed setup call into an exception, whereas a failed handshake is
 * returned as text in its result.
 */
#include "testing/tls_test_material.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <ctime>
#include <stdexcept>
#include <tuple>

namespace norvane::testing {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// Reports the oldest error in this thread's OpenSSL queue, usually the one nearest the cause, then
// empties the queue so that a later failure does not show leftovers.
[[noreturn]] void Fail(const std::string& what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  ERR_clear_error();
  throw std::runtime_error(what + ": " + text);
}

void Require(bool ok, const char* what) {
  if (!ok) Fail(what);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the bytes are copied before the caller frees
  // it. The explicit length matters for PKCS#12 output, which is binary and may contain zero
  // bytes.
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

EvpPkeyPtr GenerateKey() {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  Require(key != nullptr, "EVP_EC_gen");
  return key;
}

// With a null `cipher` the key is written unencrypted and the passphrase plays no part. With a
// cipher, the passphrase passed here keeps OpenSSL from asking for one on the terminal.
std::string KeyPem(EVP_PKEY* key, const EVP_CIPHER* cipher, const std::string& passphrase) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Require(PEM_write_bio_PrivateKey(bio.get(), key, cipher,
                                   reinterpret_cast<const unsigned char*>(passphrase.data()),
                                   static_cast<int>(passphrase.size()), nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
  return BioText(bio.get());
}

std::string CertificatePem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Require(PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM_write_bio_X509");
  return BioText(bio.get());
}

// Reads the first certificate in `pem`; later ones in the same text are ignored. The memory BIO
// reads the string in place without copying, so `pem` must outlive it.
X509Ptr ParseCertificate(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  Require(certificate != nullptr, "PEM_read_bio_X509");
  return certificate;
}

// Expects an unencrypted key: no passphrase callback is given, so an encrypted one would make
// OpenSSL prompt on the terminal.
EvpPkeyPtr ParseKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  Require(key != nullptr, "PEM_read_bio_PrivateKey");
  return key;
}

// Adds one extension, with `value` in OpenSSL's configuration syntax. The context lets a value be
// computed from the certificates: "hash" needs the subject's public key already set, and "keyid"
// reads the issuer's subject key identifier.
void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  Require(extension != nullptr, "X509V3_EXT_conf_nid");
  const int added = X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a copy, so this one is freed whether or not adding worked, and before
  // Require can throw.
  X509_EXTENSION_free(extension);
  Require(added == 1, "X509_add_ext");
}

// An unsigned certificate for `key` with the request's subject, names and validity.
X509Ptr NewCertificate(EVP_PKEY* key, const CertificateRequest& request) {
  // Shared by all authorities in the process, so no two certificates made here get the same serial
  // number, even under different CAs.
  static std::atomic<long> serial{1};
  X509Ptr certificate(X509_new());
  Require(certificate != nullptr, "X509_new");
  // Versions count from zero: 2 means X.509 v3, the version that permits extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
  // Starting an hour ago keeps a new certificate valid for a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  // A time in the past is accepted and gives an expired certificate: 1 expires it one second into
  // 1970, while 0 means now plus 86400 seconds.
  const time_t not_after =
      request.not_after_epoch_s != 0 ? request.not_after_epoch_s : std::time(nullptr) + 86400;
  Require(ASN1_TIME_set(X509_getm_notAfter(certificate.get()), not_after) != nullptr,
          "ASN1_TIME_set");
  Require(X509_set_pubkey(certificate.get(), key) == 1, "X509_set_pubkey");
  // This points into the certificate, so entries added to it change the certificate directly and
  // it must not be freed.
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  for (const auto& [field, value] : request.subject) {
    // The first -1 takes the length up to the terminating zero, the second appends, and 0 puts
    // each entry in a name component of its own, which keeps the request's order. A field name
    // unknown to OpenSSL throws.
    Require(X509_NAME_add_entry_by_txt(subject, field.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                       -1, 0) == 1,
            "X509_NAME_add_entry_by_txt");
  }
  return certificate;
}

std::string AltNames(const CertificateRequest& request) {
  std::vector<std::string> names;
  for (const std::string& name : request.dns_names) names.push_back("DNS:" + name);
  for (const std::string& ip : request.ip_addresses) names.push_back("IP:" + ip);
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ",") + name;
  return joined;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::string& common_name) {
  EvpPkeyPtr key = GenerateKey();
  // The default expiry applies to the CA itself, so it lasts one day even if a certificate it
  // issues is given a later expiry.
  CertificateRequest request;
  request.subject = {{"CN", common_name}};
  X509Ptr certificate = NewCertificate(key.get(), request);
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
  AddExtension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(certificate.get(), certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issue depends on this identifier: its "keyid" extension copies it from the CA certificate.
  AddExtension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash");
  Require(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "X509_sign");
  credentials_.certificate_pem = CertificatePem(certificate.get());
  credentials_.key_pem = KeyPem(key.get(), nullptr, "");
  // Ownership moves to the raw members only after the last step that can throw, because the
  // destructor does not run for a constructor that fails.
  key_ = key.release();
  certificate_ = certificate.release();
}

TestCertificateAuthority::~TestCertificateAuthority() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
}

TestCredentials TestCertificateAuthority::Issue(const CertificateRequest& request) const {
  EvpPkeyPtr key = GenerateKey();
  X509Ptr certificate = NewCertificate(key.get(), request);
  // Must equal the CA's subject, since verifiers find the issuing certificate by this name.
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate_));
  AddExtension(certificate.get(), certificate_, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(certificate.get(), certificate_, NID_authority_key_identifier, "keyid");
  const std::string alt_names = AltNames(request);
  // Without names the extension is left out, as OpenSSL rejects an empty value.
  if (!alt_names.empty()) {
    AddExtension(certificate.get(), certificate_, NID_subject_alt_name, alt_names);
  }
  // The signature covers the names, validity and extensions, so nothing may change after this.
  Require(X509_sign(certificate.get(), key_, EVP_sha256()) > 0, "X509_sign");
  return TestCredentials{CertificatePem(certificate.get()), KeyPem(key.get(), nullptr, "")};
}

std::string EncryptPrivateKeyPem(const std::string& key_pem, const std::string& passphrase) {
  EvpPkeyPtr key = ParseKey(key_pem);
  return KeyPem(key.get(), EVP_aes_256_cbc(), passphrase);
}

std::string MakePkcs12(const TestCredentials& credentials,
                       const std::vector<std::string>& ca_certificate_pems,
                       const std::string& passphrase) {
  EvpPkeyPtr key = ParseKey(credentials.key_pem);
  X509Ptr certificate = ParseCertificate(credentials.certificate_pem);
  STACK_OF(X509)* ca_certificates = sk_X509_new_null();
  for (const std::string& pem : ca_certificate_pems) {
    // The stack takes over each certificate; sk_X509_pop_free below releases them together with
    // the stack.
    sk_X509_push(ca_certificates, ParseCertificate(pem).release());
  }
  // The key must belong to the certificate or creation fails. The zeros leave algorithms,
  // iteration counts and key type at OpenSSL's defaults.
  PKCS12* bundle = PKCS12_create(passphrase.c_str(), "norvane", key.get(), certificate.get(),
                                 ca_certificates, 0, 0, 0, 0, 0);
  sk_X509_pop_free(ca_certificates, X509_free);
  Require(bundle != nullptr, "PKCS12_create");
  BioPtr bio(BIO_new(BIO_s_mem()));
  const int written = i2d_PKCS12_bio(bio.get(), bundle);
  PKCS12_free(bundle);
  Require(written == 1, "i2d_PKCS12_bio");
  return BioText(bio.get());
}

SslCtxPtr MakeServerContext(const TestCredentials& credentials, const ServerOptions& options) {
  SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
  Require(context != nullptr, "SSL_CTX_new");
  // Set before the certificate is loaded, because OpenSSL checks keys and certificates against the
  // level at that point.
  SSL_CTX_set_security_level(context.get(), options.security_level);
  SSL_CTX_set_max_proto_version(context.get(), options.max_version);
  if (!options.cipher_list.empty()) {
    Require(SSL_CTX_set_cipher_list(context.get(), options.cipher_list.c_str()) == 1,
            "SSL_CTX_set_cipher_list");
  }
  X509Ptr certificate = ParseCertificate(credentials.certificate_pem);
  EvpPkeyPtr key = ParseKey(credentials.key_pem);
  // The certificate goes first so that loading the key also checks that the two match. The context
  // takes its own references, so the local pointers may release theirs.
  Require(SSL_CTX_use_certificate(context.get(), certificate.get()) == 1, "use_certificate");
  Require(SSL_CTX_use_PrivateKey(context.get(), key.get()) == 1, "use_PrivateKey");
  if (!options.client_ca_pem.empty()) {
    X509Ptr ca = ParseCertificate(options.client_ca_pem);
    Require(X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()), ca.get()) == 1,
            "X509_STORE_add_cert");
    // SSL_VERIFY_PEER alone would still admit a client that sends no certificate; the second flag
    // makes that a handshake failure.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return context;
}

HandshakeResult RunHandshake(SSL_CTX* client_context, SSL_CTX* server_context) {
  return RunHandshake(client_context, server_context, [](SSL*) {});
}

namespace tls_internal {

// Takes over both sessions and hands them back in the result, still connected, so a test can go on
// to exchange data through them.
HandshakeResult RunHandshakeOfSessions(SslPtr client, SslPtr server) {
  HandshakeResult result;
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  Require(BIO_new_bio_pair(&client_bio, 0, &server_bio, 0) == 1, "BIO_new_bio_pair");
  // One BIO serves for reading and writing, and the session now owns it, so it is not freed here.
  SSL_set_bio(client.get(), client_bio, client_bio);
  SSL_set_bio(server.get(), server_bio, server_bio);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());

  // SSL_get_error also looks at the error queue, so a leftover entry could make a normal wait look
  // like a failure.
  ERR_clear_error();
  bool client_done = false;
  bool server_done = false;
  // Each round lets either side run until it needs the other. Both must finish: in TLS 1.3 the
  // client completes before the server has checked the client's certificate. The limit ends an
  // exchange that makes no progress.
  for (int round = 0; round < 100 && !(client_done && server_done); ++round) {
    for (auto [ssl, done, side] : {std::tuple{client.get(), &client_done, "client"},
                                   std::tuple{server.get(), &server_done, "server"}}) {
      if (*done) continue;
      const int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
        continue;
      }
      const int error = SSL_get_error(ssl, rc);
      // Not a failure: this side waits for bytes from the peer or for room in the pipe, and
      // continues in the next round.
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
      char text[256] = {};
      ERR_error_string_n(ERR_get_error(), text, sizeof(text));
      ERR_clear_error();
      // The verify text is the client's view even when the server failed, so a rejected client
      // certificate can read "server: ... (verify: ok)". It must be read before `client` is moved
      // away.
      result.error = std::string(side) + ": " + text + " (verify: " +
                     X509_verify_cert_error_string(SSL_get_verify_result(client.get())) + ")";
      result.client = std::move(client);
      result.server = std::move(server);
      return result;
    }
  }
  if (!(client_done && server_done)) result.error = "handshake did not finish";
  result.client = std::move(client);
  result.server = std::move(server);
  return result;
}

}  // namespace tls_internal
}  // namespace norvane::testing
