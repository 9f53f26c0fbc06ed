// Certificates, keys and trusted CA certificates for TLS contexts, the readers of the client's own
// certificate and of PKCS#12 bundles, the text of TLS library errors, and the texts that describe
// certificates, sessions, cipher lists and protocol ranges. Everything works on OpenSSL handles.
//
// Error codes: the error-code forms report success as 0 in the system category; a TLS library
// failure as the first error the library queued during the call (each call clears the calling
// thread's error queue first), in asio's SSL error category; an unsupported format as
// invalid-argument in the system category. A failure for which the library queued nothing is
// reported as invalid-argument too, so that no failure passes as success.
//
// Throwing forms throw std::system_error whose text is the operation's name (the function's
// name), ": " and the code's message, for example "AddCertificateAuthority: no start line".
// Readers throw NorvaneException.
//
// Thread-safety: stateless apart from the metric "/certificate/known_ca"; any thread may call any
// function, each on handles that it does not share with a concurrent call.

#ifndef NORVANE_NET_TLS_SSL_HELPER_H_
#define NORVANE_NET_TLS_SSL_HELPER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// The OpenSSL handle types, declared as OpenSSL declares them.
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct ssl_cipher_st SSL_CIPHER;
typedef struct x509_st X509;
typedef struct X509_name_st X509_NAME;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct PKCS12_st PKCS12;
typedef struct asn1_string_st ASN1_TIME;

namespace norvane {

struct X509Free {
  void operator()(X509* certificate) const;
};
struct Pkcs12Free {
  void operator()(PKCS12* bundle) const;
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// The encodings of a certificate or key buffer (the values of asio's file_format).
enum class CertificateFormat { kAsn1 = 0, kPem = 1 };

// Makes the first certificate of `buffer` the context's certificate.
void UseCertificate(SSL_CTX* context, std::string_view buffer, CertificateFormat format,
                    std::error_code& ec);
void UseCertificate(SSL_CTX* context, std::string_view pem);

// Makes the first private key of `buffer` the context's key. A PEM key is decrypted with the pass
// phrase that the context's password callback answers.
void UsePrivateKey(SSL_CTX* context, std::string_view buffer, CertificateFormat format,
                   std::error_code& ec);
void UsePrivateKey(SSL_CTX* context, std::string_view pem);

// Make a parsed certificate or key the context's. A null one installs nothing and is no error.
void UseCertificateOpenSSL(SSL_CTX* context, X509* certificate, std::error_code& ec);
void UseCertificateOpenSSL(SSL_CTX* context, X509* certificate);
void UsePrivateKeyOpenSSL(SSL_CTX* context, EVP_PKEY* key, std::error_code& ec);
void UsePrivateKeyOpenSSL(SSL_CTX* context, EVP_PKEY* key);

// Adds the first certificate of the PEM text (plain or trusted-certificate PEM) to the context's
// trust store and sets "/certificate/known_ca" to its description.
void AddCertificateAuthority(SSL_CTX* context, std::string_view pem, std::error_code& ec);
void AddCertificateAuthority(SSL_CTX* context, std::string_view pem);
// AddCertificateAuthority of the text of the file at `path`; a file that cannot be read counts as
// an empty text (and fails as such).
void AddCertificateAuthorityFile(SSL_CTX* context, const std::string& path);
// Adds a parsed certificate to the trust store and describes it in "/certificate/known_ca". A
// null one adds nothing and is no error.
void AddCertificateAuthorityOpenSSL(SSL_CTX* context, X509* certificate, std::error_code& ec);
void AddCertificateAuthorityOpenSSL(SSL_CTX* context, X509* certificate);

// The PKCS#12 bundle whose DER bytes `base64` holds on one line.
Pkcs12Ptr ReadPkcs12Base64(std::string_view base64, std::error_code& ec);
Pkcs12Ptr ReadPkcs12Base64(std::string_view base64);

// The first certificate of a PEM text or PEM file, and the DER PKCS#12 bundle of a file.
// Throw NorvaneException with a text that contains the library's or the system's error text.
X509Ptr ReadX509FromText(const std::string& text);
X509Ptr ReadX509FromFile(const std::string& path);
Pkcs12Ptr ReadPkcs12File(const std::string& path);

// The outcome of a failed library call: the first error queued on the calling thread (and the
// queue cleared), or invalid-argument when none is queued.
std::error_code TakeSslError();
// For a code of asio's SSL category "(<library>,<reason>) <library's error text>", else the
// category's message for the code.
std::string SslErrorToString(const std::error_code& ec);
// SslErrorToString of the first error queued on the calling thread; clears the queue.
std::string LastSslErrorToString();

// "\"<subject, one-line form>\":SHA-256/<64 hex digits of the public key's SHA-256>".
std::string DescribeCertificate(X509* certificate);
// DescribeCertificate of the session's peer certificate; empty when there is none.
std::string DescribePeerCertificate(SSL* ssl);
// "<cipher name> (<protocol version>)" of the session's current cipher.
std::string DescribeCipher(SSL* ssl);
// The names of the context's enabled ciphers, TLS 1.3 suites included, separated by blanks.
std::string DescribeCipherList(SSL_CTX* context);
// Every name of the session's cipher preference list, each followed by a blank.
std::string DescribeCipherPreferences(SSL* ssl);
// "SSL3", "TLS1", "TLS1.1", "TLS1.2", "TLS1.3" for 0x0300 .. 0x0304, else "UNKNOWN".
std::string ProtocolVersionName(int version);
// "<minimum>-<maximum>" by ProtocolVersionName; an unset bound prints "UNKNOWN".
std::string DescribeProtocolRange(SSL_CTX* context);
// The name in OpenSSL's one-line form.
std::string X509NameToString(X509_NAME* name);
// False when the cipher carries no encryption (integrity only, as the NULL suites).
bool IsEncryptingCipher(const SSL_CIPHER* cipher);
// A certificate time (UTCTime or GeneralizedTime) as seconds since the epoch, read as UTC;
// fractions and offsets are ignored. A UTCTime year above 69 is 19xx, else 20xx. Any other type
// or a text too short gives 0 (logged).
int64_t AsnTimeToEpochSeconds(const ASN1_TIME* time);

// The value of the first subject common name of the form "C;<value>[;...]"; empty without one.
std::string FindCommonNameTagValue(X509* certificate);
// The value of the first subject organisational unit of the form "D;<value>[;...]".
std::optional<std::string> FindOrganizationalUnitTagValue(X509* certificate);

}  // namespace norvane

#endif  // NORVANE_NET_TLS_SSL_HELPER_H_
