/*
 * Wraps the OpenSSL calls that load certificates, keys and PKCS#12 bundles, and turns OpenSSL
 * objects and errors into text. A loader clears the thread's error queue, parses its input into an
 * owning pointer and hands the object to the SSL_CTX, which takes its own reference; on failure
 * TakeSslError converts the queued error. Most loaders come in pairs: one fills an error code, the
 * other calls it and throws std::system_error. The readers of X.509 text, X.509 files and PKCS#12
 * files throw NorvaneException instead. The remaining functions describe certificates, ciphers and
 * protocol ranges for logs and metrics, or extract expiry and tagged subject values.
 */
#include "client/net/tls/ssl_helper.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/ssl/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "client/base/exceptions.h"
#include "client/base/process.h"
#include "client/base/string.h"
#include "client/net/tls/tls_metrics.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

// Frees the whole chain, not just the first BIO: ReadPkcs12Base64 relies on this to release the
// source behind its decoder.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
// unique_ptr calls this only for a non-null pointer, so a failed fopen never reaches fclose.
struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using FilePtr = std::unique_ptr<FILE, FileClose>;

// A read-only memory stream over the caller's bytes; nothing is copied.
BioPtr MakeBufferBio(std::string_view buffer) {
  // The bytes must outlive the returned BIO. The length is passed explicitly, so the view needs no
  // terminating NUL.
  return BioPtr(BIO_new_mem_buf(buffer.data(), static_cast<int>(buffer.size())));
}

// `operation` becomes the start of the exception's what(), which tells the reader which loader
// failed.
void ThrowIfError(const std::error_code& ec, const char* operation) {
  if (ec) throw std::system_error(ec, operation);
}

// The BIO keeps ownership of `data`; the string is a copy that survives it.
std::string BioToString(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// Two decimal digits at `text`; -1 when either is no digit.
int TwoDigits(const unsigned char* text) {
  // Checks both characters before any arithmetic, so a sign, space or letter gives -1: "47" gives
  // 4 * 10 + 7 = 47, "4Z" gives -1.
  if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') return -1;
  return (text[0] - '0') * 10 + (text[1] - '0');
}

// The value of the first subject entry with attribute `attribute` whose value is `tag`, ";" and
// the value (further ";" pieces are ignored).
std::optional<std::string> FindSubjectTagValue(X509* certificate, const char* attribute,
                                               const std::string& tag) {
  // The name belongs to the certificate and must not be freed here.
  X509_NAME* subject = X509_get_subject_name(certificate);
  if (subject == nullptr) return std::nullopt;
  const int count = X509_NAME_entry_count(subject);
  for (int i = 0; i < count; ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    const char* short_name = OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
    // The string_view makes this a comparison of the text; two char pointers would be compared by
    // address.
    if (short_name == nullptr || std::string_view(short_name) != attribute) continue;
    std::string value;
    unsigned char* utf8 = nullptr;
    // Subject values come in several ASN.1 string types; converting to UTF-8 makes them comparable
    // with `tag`. On failure the length is negative, `value` stays empty, and freeing the null
    // buffer does nothing.
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (length >= 0) value.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    const std::vector<std::string> pieces = SplitString(value, ";", false);
    // An entry with another tag, or with no second piece, does not end the search. With tag "D",
    // the entries "sales" and "D;acme" give "acme".
    if (pieces.size() >= 2 && pieces[0] == tag) return pieces[1];
  }
  return std::nullopt;
}

}  // namespace

// Drops one reference. A certificate that was also given to an SSL_CTX or its store lives on
// there, since both count their own; the same holds for a key passed to SSL_CTX_use_PrivateKey.
void X509Free::operator()(X509* certificate) const {
  X509_free(certificate);
}
void Pkcs12Free::operator()(PKCS12* bundle) const {
  PKCS12_free(bundle);
}
void EvpPkeyFree::operator()(EVP_PKEY* key) const {
  EVP_PKEY_free(key);
}

// Returns the oldest queued error, normally the one closest to the cause, and discards the rest so
// that they cannot be blamed on a later call. An empty queue gives invalid_argument, never a zero
// code, because callers come here after a failure and a zero code would read as success.
std::error_code TakeSslError() {
  const unsigned long error = ERR_get_error();
  ERR_clear_error();
  if (error == 0) return std::make_error_code(std::errc::invalid_argument);
  return std::error_code(static_cast<int>(error), asio::error::get_ssl_category());
}

// Reads one certificate from DER or PEM and makes it the context's own. Any other format value is
// refused with invalid_argument before the context is touched.
void UseCertificate(SSL_CTX* context, std::string_view buffer, CertificateFormat format,
                    std::error_code& ec) {
  ERR_clear_error();
  ec.clear();
  BioPtr bio = MakeBufferBio(buffer);
  X509Ptr certificate;
  if (format == CertificateFormat::kAsn1) {
    certificate.reset(d2i_X509_bio(bio.get(), nullptr));
  } else if (format == CertificateFormat::kPem) {
    certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  } else {
    ec = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  // The first test covers input that does not parse, the second a certificate the context refuses;
  // in both cases the reason is in the error queue.
  if (certificate == nullptr || SSL_CTX_use_certificate(context, certificate.get()) != 1) {
    ec = TakeSslError();
  }
}

void UseCertificate(SSL_CTX* context, std::string_view pem) {
  std::error_code ec;
  UseCertificate(context, pem, CertificateFormat::kPem, ec);
  ThrowIfError(ec, "UseCertificate");
}

// As UseCertificate, with one more precondition: an encrypted PEM key is decrypted through the
// context's password callback, so that has to be set earlier. If a certificate is already loaded,
// a key that does not belong to it is an error.
void UsePrivateKey(SSL_CTX* context, std::string_view buffer, CertificateFormat format,
                   std::error_code& ec) {
  ERR_clear_error();
  ec.clear();
  BioPtr bio = MakeBufferBio(buffer);
  EvpPkeyPtr key;
  if (format == CertificateFormat::kAsn1) {
    key.reset(d2i_PrivateKey_bio(bio.get(), nullptr));
  } else if (format == CertificateFormat::kPem) {
    // Callback and user data go together: the callback finds its state through the user data, so
    // passing one without the other would break it.
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, SSL_CTX_get_default_passwd_cb(context),
                                      SSL_CTX_get_default_passwd_cb_userdata(context)));
  } else {
    ec = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  if (key == nullptr || SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
    ec = TakeSslError();
  }
}

void UsePrivateKey(SSL_CTX* context, std::string_view pem) {
  std::error_code ec;
  UsePrivateKey(context, pem, CertificateFormat::kPem, ec);
  ThrowIfError(ec, "UsePrivateKey");
}

// A null certificate is a success that changes nothing, which lets callers pass on the parts of a
// PKCS#12 bundle without testing each one. The caller keeps its reference.
void UseCertificateOpenSSL(SSL_CTX* context, X509* certificate, std::error_code& ec) {
  ERR_clear_error();
  ec.clear();
  if (certificate == nullptr) return;
  if (SSL_CTX_use_certificate(context, certificate) != 1) ec = TakeSslError();
}

void UseCertificateOpenSSL(SSL_CTX* context, X509* certificate) {
  std::error_code ec;
  UseCertificateOpenSSL(context, certificate, ec);
  ThrowIfError(ec, "UseCertificateOpenSSL");
}

// Null is accepted as in UseCertificateOpenSSL. The key is already decrypted here, so no password
// callback is involved.
void UsePrivateKeyOpenSSL(SSL_CTX* context, EVP_PKEY* key, std::error_code& ec) {
  ERR_clear_error();
  ec.clear();
  if (key == nullptr) return;
  if (SSL_CTX_use_PrivateKey(context, key) != 1) ec = TakeSslError();
}

void UsePrivateKeyOpenSSL(SSL_CTX* context, EVP_PKEY* key) {
  std::error_code ec;
  UsePrivateKeyOpenSSL(context, key, ec);
  ThrowIfError(ec, "UsePrivateKeyOpenSSL");
}

// Adds the first certificate of `pem` to the store that server certificates are verified against.
// Text without a certificate is an error, not an empty success.
void AddCertificateAuthority(SSL_CTX* context, std::string_view pem, std::error_code& ec) {
  ERR_clear_error();
  ec.clear();
  BioPtr bio = MakeBufferBio(pem);
  // The AUX reader also accepts OpenSSL's "TRUSTED CERTIFICATE" blocks, which PEM_read_bio_X509 is
  // used without elsewhere.
  X509Ptr certificate(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
  if (certificate == nullptr ||
      X509_STORE_add_cert(SSL_CTX_get_cert_store(context), certificate.get()) != 1) {
    ec = TakeSslError();
    return;
  }
  // Reached only after the store has accepted the certificate, so the metric never names a CA that
  // was refused.
  certificateKnownCa.Set(DescribeCertificate(certificate.get()));
}

void AddCertificateAuthority(SSL_CTX* context, std::string_view pem) {
  std::error_code ec;
  AddCertificateAuthority(context, pem, ec);
  ThrowIfError(ec, "AddCertificateAuthority");
}

// A file that cannot be opened leaves `text` empty. The parse then fails and the caller gets a
// std::system_error from AddCertificateAuthority, not an error about the file itself.
void AddCertificateAuthorityFile(SSL_CTX* context, const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  if (file) text << file.rdbuf();
  AddCertificateAuthority(context, text.str());
}

// Takes an already parsed certificate, as from a PKCS#12 bundle. Null is skipped without an error
// and without setting the metric.
void AddCertificateAuthorityOpenSSL(SSL_CTX* context, X509* certificate, std::error_code& ec) {
  ERR_clear_error();
  ec.clear();
  if (certificate == nullptr) return;
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(context), certificate) != 1) {
    ec = TakeSslError();
    return;
  }
  certificateKnownCa.Set(DescribeCertificate(certificate));
}

void AddCertificateAuthorityOpenSSL(SSL_CTX* context, X509* certificate) {
  std::error_code ec;
  AddCertificateAuthorityOpenSSL(context, certificate, ec);
  ThrowIfError(ec, "AddCertificateAuthorityOpenSSL");
}

Pkcs12Ptr ReadPkcs12Base64(std::string_view base64, std::error_code& ec) {
  ERR_clear_error();
  ec.clear();
  BioPtr decoder(BIO_new(BIO_f_base64()));
  BIO* source = BIO_new_mem_buf(base64.data(), static_cast<int>(base64.size()));
  // Until BIO_push nobody owns `source`, so it is freed by hand here; BIO_free accepts null.
  // `decoder` is released by its own pointer.
  if (decoder == nullptr || source == nullptr) {
    BIO_free(source);
    ec = TakeSslError();
    return nullptr;
  }
  // Makes the decoder expect the Base64 text on one line; by default it expects line breaks.
  BIO_set_flags(decoder.get(), BIO_FLAGS_BASE64_NO_NL);
  BIO_push(decoder.get(), source);  // `decoder` now owns `source`.
  Pkcs12Ptr bundle(d2i_PKCS12_bio(decoder.get(), nullptr));
  // Covers bad Base64 as well as bad DER: the decoder runs while d2i_PKCS12_bio pulls bytes
  // through it, so both show up as a missing bundle.
  if (bundle == nullptr) ec = TakeSslError();
  return bundle;
}

Pkcs12Ptr ReadPkcs12Base64(std::string_view base64) {
  std::error_code ec;
  Pkcs12Ptr bundle = ReadPkcs12Base64(base64, ec);
  ThrowIfError(ec, "ReadPkcs12Base64");
  return bundle;
}

// Cleared first because the exception text is taken from the error queue.
X509Ptr ReadX509FromText(const std::string& text) {
  ERR_clear_error();
  BioPtr bio = MakeBufferBio(text);
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (certificate == nullptr) {
    throw NorvaneException("Error reading X.509 certificate from configuration: " +
                           LastSslErrorToString());
  }
  return certificate;
}

// Two failures are told apart: a file that does not open is reported with errno, a file without a
// readable certificate with the OpenSSL error.
X509Ptr ReadX509FromFile(const std::string& path) {
  ERR_clear_error();
  FilePtr file(std::fopen(path.c_str(), "r"));
  if (file == nullptr) {
    throw NorvaneException("Unable to open certificate file '" + path +
                           "': " + ErrnoToString(errno));
  }
  X509Ptr certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
  if (certificate == nullptr) {
    throw NorvaneException("Error reading X.509 certificate from file: " + LastSslErrorToString());
  }
  return certificate;
}

// Only decodes the DER structure. No passphrase is needed here; a wrong one shows up later, when
// the bundle is parsed.
Pkcs12Ptr ReadPkcs12File(const std::string& path) {
  ERR_clear_error();
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (file == nullptr) {
    throw NorvaneException("Error opening PKCS#12 file '" + path + "' :" + ErrnoToString(errno));
  }
  Pkcs12Ptr bundle(d2i_PKCS12_fp(file.get(), nullptr));
  if (bundle == nullptr) {
    throw NorvaneException("Error reading PKCS#12 certificate (no access rights?): " +
                           LastSslErrorToString());
  }
  return bundle;
}

std::string SslErrorToString(const std::error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return ec.message();
  // TakeSslError stored the code as an int. Going through unsigned int restores codes with the top
  // bit set: 0x80000002 is held as -2147483646 and comes back unchanged, while a direct conversion
  // to a 64-bit unsigned long would fill the upper half with ones.
  const unsigned long error = static_cast<unsigned int>(ec.value());
  char text[128] = {};
  ERR_error_string_n(error, text, sizeof(text));
  // Gives library number, reason number and OpenSSL's text, as in "(20,134) error:..." for a
  // failed certificate verification. ERR_error_string_n cuts long text to fit and always
  // terminates it.
  return "(" + std::to_string(ERR_GET_LIB(error)) + "," + std::to_string(ERR_GET_REASON(error)) +
         ") " + text;
}

// Empties the error queue as a side effect, so a second call does not give the same text.
std::string LastSslErrorToString() {
  return SslErrorToString(TakeSslError());
}

std::string DescribeCertificate(X509* certificate) {
  std::string description = "\"" + X509NameToString(X509_get_subject_name(certificate)) + "\":";
  description += "SHA-256/";
  // The digest covers the public key bits, not the whole certificate, so a certificate renewed
  // with the same key keeps its digest. If there is no key or hashing fails, the description ends
  // after "SHA-256/".
  const ASN1_BIT_STRING* public_key = X509_get0_pubkey_bitstr(certificate);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (public_key != nullptr && EVP_Digest(public_key->data, static_cast<size_t>(public_key->length),
                                          digest, &digest_length, EVP_sha256(), nullptr) == 1) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < digest_length; ++i) {
      // High half first: the byte 0xaf adds "a", then "f". A SHA-256 digest of 32 bytes gives 64
      // characters.
      description += kHex[digest[i] >> 4];
      description += kHex[digest[i] & 0xf];
    }
  }
  return description;
}

std::string DescribePeerCertificate(SSL* ssl) {
  // The get1 call returns a new reference, which X509Ptr releases. It is null when the peer has
  // presented no certificate, and the result is then empty.
  X509Ptr peer(SSL_get1_peer_certificate(ssl));
  return peer == nullptr ? "" : DescribeCertificate(peer.get());
}

std::string DescribeCipher(SSL* ssl) {
  const char* name = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
  // OpenSSL names a missing cipher "(NONE)", which is what a session has before its handshake;
  // callers get an empty text instead.
  if (name == nullptr || std::string_view(name) == "(NONE)") return "";
  std::string description = name;
  const char* version = SSL_get_version(ssl);
  if (version != nullptr) description += std::string(" (") + version + ")";
  return description;
}

// Names in the context's order of preference, with a space between them only. A null list has the
// size -1 and gives an empty text.
std::string DescribeCipherList(SSL_CTX* context) {
  std::string list;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    if (i > 0) list += ' ';
    list += SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
  }
  return list;
}

// Takes the list of one session, which may differ from its context's. Each name is followed by a
// space, the last one too: "A B " where DescribeCipherList gives "A B".
std::string DescribeCipherPreferences(SSL* ssl) {
  std::string list;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    list += SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
    list += ' ';
  }
  return list;
}

// The cases are the protocol numbers TLS uses on the wire. OpenSSL reports 0 for a bound that was
// not set, which ends up as "UNKNOWN".
std::string ProtocolVersionName(int version) {
  switch (version) {
    case 0x0300:
      return "SSL3";
    case 0x0301:
      return "TLS1";
    case 0x0302:
      return "TLS1.1";
    case 0x0303:
      return "TLS1.2";
    case 0x0304:
      return "TLS1.3";
    default:
      return "UNKNOWN";
  }
}

// A context limited to TLS 1.2 and 1.3 gives "TLS1.2-TLS1.3".
std::string DescribeProtocolRange(SSL_CTX* context) {
  return ProtocolVersionName(static_cast<int>(SSL_CTX_get_min_proto_version(context))) + "-" +
         ProtocolVersionName(static_cast<int>(SSL_CTX_get_max_proto_version(context)));
}

std::string X509NameToString(X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || name == nullptr) return "";
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE);
  return BioToString(bio.get());
}

// Searches OpenSSL's one-line description, where a suite without encryption carries "Enc=None". A
// cipher that cannot be described counts as encrypting.
bool IsEncryptingCipher(const SSL_CIPHER* cipher) {
  char description[256] = {};
  if (SSL_CIPHER_description(cipher, description, sizeof(description)) == nullptr) return true;
  return std::string_view(description).find("Enc=None") == std::string_view::npos;
}

// Reads the digits by position. The minimum length is the year plus ten digits for month to
// second: 12 for UTCTime, 14 for GeneralizedTime. Anything shorter or of another type gives 0, as
// does a character that is no digit. Text after the seconds is not looked at, and the fields are
// taken as UTC.
int64_t AsnTimeToEpochSeconds(const ASN1_TIME* time) {
  const int type = ASN1_STRING_type(time);
  const unsigned char* text = ASN1_STRING_get0_data(time);
  const int length = ASN1_STRING_length(time);
  const int year_digits = type == V_ASN1_UTCTIME ? 2 : 4;
  if ((type != V_ASN1_UTCTIME && type != V_ASN1_GENERALIZEDTIME) || length < year_digits + 10) {
    LOG(WARNING) << "Unsupported certificate time of ASN.1 type " << type << " and length "
                 << length;
    return 0;
  }
  // Year, month, day, hour, minute, second; the year in one or two fields of two digits.
  int fields[7];
  // Six fields for UTCTime (2 / 2 + 5) and seven for GeneralizedTime (4 / 2 + 5), whose year fills
  // two; `fields` has room for the larger count.
  const int field_count = year_digits / 2 + 5;
  for (int i = 0; i < field_count; ++i) {
    fields[i] = TwoDigits(text + 2 * i);
    if (fields[i] < 0) {
      LOG(WARNING) << "Unreadable certificate time";
      return 0;
    }
  }
  int year = 0;
  // Skips the year, so that rest[0] is the month for both types.
  const int* rest = fields + year_digits / 2;
  if (type == V_ASN1_UTCTIME) {
    year = fields[0] > 69 ? 1900 + fields[0] : 2000 + fields[0];
  } else {
    year = fields[0] * 100 + fields[1];
  }
  // Calendar arithmetic in UTC, independent of the process's time zone. "20250102030405Z" gives
  // 2025-01-02, day 20090, so 20090 * 86400 + 3 * 3600 + 4 * 60 + 5 = 1735787045.
  const std::chrono::sys_days day{std::chrono::year(year) /
                                  std::chrono::month(static_cast<unsigned>(rest[0])) /
                                  std::chrono::day(static_cast<unsigned>(rest[1]))};
  return day.time_since_epoch().count() * 86400LL + rest[2] * 3600LL + rest[3] * 60LL + rest[4];
}

// A missing tag and a tag with an empty value both come back as an empty text.
std::string FindCommonNameTagValue(X509* certificate) {
  return FindSubjectTagValue(certificate, "CN", "C").value_or("");
}

// Keeps the optional, so a caller can tell a certificate without the tag from one whose value is
// empty.
std::optional<std::string> FindOrganizationalUnitTagValue(X509* certificate) {
  return FindSubjectTagValue(certificate, "OU", "D");
}

}  // namespace norvane
