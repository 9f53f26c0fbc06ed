/*
 * Exercises the helpers that sit directly on OpenSSL: reading times and names, loading
 * certificates, keys and bundles, and describing ciphers and sessions. Inputs are mostly
 * credentials issued on the spot by a throwaway CA, and results are compared with what OpenSSL
 * itself reports or with a real handshake. Several loaders come in two forms, one filling a
 * std::error_code and one throwing std::system_error with the function's name in front, while the
 * file and text readers throw NorvaneException. Loading a CA also updates a process-wide metric,
 * which therefore reflects the latest one added.
 */
#include "client/net/tls/ssl_helper.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/ssl/error.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "client/base/base64.h"
#include "client/base/exceptions.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "client/net/tls/tls_metrics.h"
#include "client/net/tls/ssl_context.h"
#include "testing/tls_test_material.h"

namespace norvane {
namespace {

using testing::CertificateRequest;
using ::testing::HasSubstr;
using testing::RunHandshake;
using testing::ServerOptions;
using testing::SslCtxPtr;
using ::testing::StartsWith;
using testing::TestCertificateAuthority;
using testing::TestCredentials;

// Verification has to be switched on, as an OpenSSL client otherwise completes the handshake even
// with an untrusted server. No CA is loaded, so each server is refused until a test adds one.
SslCtxPtr NewClientContext() {
  SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  return context;
}

X509Ptr Certificate(const std::string& pem) {
  return ReadX509FromText(pem);
}

// Shared by the whole process, so read it right after the call whose effect is being checked.
std::string KnownCa() {
  return certificateKnownCa.ToKeyValue().at(0).second;
}

// An ASN.1 string type, its raw content and the expected seconds since 1970.
struct AsnTimeCase {
  int type;
  std::string text;
  int64_t seconds;
};

// In the two-digit form, 70 is read as 1970 and 69 as 2069, which gives 3155759999. Fractions of a
// second are dropped: 20240229123456.75Z is midnight, 1709164800, plus 45296 seconds, or
// 1709210096. The date in 2106 gives 4294967296, one more than 32 bits can hold, so the result
// must stay 64 bits wide. The 0 for unreadable input is also the true value of 1970-01-01, so
// callers cannot tell the two apart.
TEST(AsnTimeToEpochSecondsTest, ReadsUtcAndGeneralizedTime) {
  const AsnTimeCase cases[] = {
      {V_ASN1_UTCTIME, "700101000000Z", 0},
      {V_ASN1_UTCTIME, "691231235959Z", 3155759999},
      {V_ASN1_UTCTIME, "491231235959Z", 2524607999},
      {V_ASN1_UTCTIME, "500101000000Z", 2524608000},
      {V_ASN1_UTCTIME, "991231235959Z", 946684799},
      {V_ASN1_UTCTIME, "240229123456+0100", 1709210096},
      {V_ASN1_GENERALIZEDTIME, "19700101000000Z", 0},
      {V_ASN1_GENERALIZEDTIME, "20240229123456.75Z", 1709210096},
      {V_ASN1_GENERALIZEDTIME, "20500101000000Z", 2524608000},
      {V_ASN1_GENERALIZEDTIME, "21060207062816Z", 4294967296},
      // Unreadable times give 0.
      {V_ASN1_UTCTIME, "7001010000Z", 0},
      {V_ASN1_UTCTIME, "7a0101000000Z", 0},
      {V_ASN1_GENERALIZEDTIME, "700101000000Z", 0},
      {V_ASN1_OCTET_STRING, "700101000000Z", 0},
  };
  for (const AsnTimeCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Built as a raw string because malformed content and a wrong type are wanted here; OpenSSL's
    // checked setters for times would reject them.
    ASN1_STRING* time = ASN1_STRING_type_new(c.type);
    ASSERT_EQ(ASN1_STRING_set(time, c.text.data(), static_cast<int>(c.text.size())), 1);
    EXPECT_EQ(AsnTimeToEpochSeconds(time), c.seconds);
    ASN1_STRING_free(time);
  }
}

TEST(AsnTimeToEpochSecondsTest, ReadsTheNotAfterOfACertificate) {
  TestCertificateAuthority ca;
  // X.509 writes dates up to 2049 as UTCTime and later ones as GeneralizedTime. The first value
  // lies in 2023 and the second in 2052, one on each side of that border.
  for (const int64_t not_after : {int64_t{1700000000}, int64_t{2600000000}}) {
    CertificateRequest request;
    request.not_after_epoch_s = not_after;
    X509Ptr certificate = Certificate(ca.Issue(request).certificate_pem);
    // The pointer belongs to the certificate, so it is not freed and is valid only while the
    // certificate lives.
    EXPECT_EQ(AsnTimeToEpochSeconds(X509_get0_notAfter(certificate.get())), not_after);
  }
}

// Besides a number above the known range, 0 has to be covered, because OpenSSL reports it for a
// bound that was never set.
TEST(ProtocolVersionNameTest, NamesTheKnownVersions) {
  const std::pair<int, std::string> cases[] = {
      {0x0300, "SSL3"},   {0x0301, "TLS1"},    {0x0302, "TLS1.1"}, {0x0303, "TLS1.2"},
      {0x0304, "TLS1.3"}, {0x0305, "UNKNOWN"}, {0, "UNKNOWN"},
  };
  for (const auto& [version, name] : cases) EXPECT_EQ(ProtocolVersionName(version), name);
}

// The range shows the configured bounds, not the versions the library could really use. Setting
// only the minimum therefore changes only the left half.
TEST(DescribeProtocolRangeTest, UnsetBoundsAreUnknown) {
  SslCtxPtr context(SSL_CTX_new(TLS_method()));
  EXPECT_EQ(DescribeProtocolRange(context.get()), "UNKNOWN-UNKNOWN");
  SSL_CTX_set_min_proto_version(context.get(), TLS1_1_VERSION);
  EXPECT_EQ(DescribeProtocolRange(context.get()), "TLS1.1-UNKNOWN");
}

TEST(DescribeCipherListTest, NamesSeparatedByOneBlank) {
  SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  // TLS 1.3 suites are kept apart from the cipher list and are on by default. Without clearing
  // them they would appear in front of the two names expected below.
  ASSERT_EQ(SSL_CTX_set_ciphersuites(context.get(), ""), 1);
  ASSERT_EQ(SSL_CTX_set_cipher_list(context.get(),
                                    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256"),
            1);
  EXPECT_EQ(DescribeCipherList(context.get()),
            "ECDHE-ECDSA-AES128-GCM-SHA256 ECDHE-RSA-AES128-GCM-SHA256");
  // Set after the TLS 1.2 list and yet expected first: the order of the calls does not decide the
  // order of the output.
  ASSERT_EQ(SSL_CTX_set_ciphersuites(context.get(), "TLS_AES_128_GCM_SHA256"), 1);
  EXPECT_EQ(DescribeCipherList(context.get()),
            "TLS_AES_128_GCM_SHA256 ECDHE-ECDSA-AES128-GCM-SHA256 ECDHE-RSA-AES128-GCM-SHA256");

  // This helper works on a session rather than a context, and its text ends with a blank, unlike
  // that of DescribeCipherList.
  testing::SslPtr ssl(SSL_new(context.get()));
  EXPECT_EQ(DescribeCipherPreferences(ssl.get()),
            "TLS_AES_128_GCM_SHA256 ECDHE-ECDSA-AES128-GCM-SHA256 ECDHE-RSA-AES128-GCM-SHA256 ");
}

// The cipher of `name`, from a context that enables it.
const SSL_CIPHER* FindCipher(SSL_CTX* context, const std::string& name) {
  // NULL suites are usable only at level 0, so the level is lowered first. This changes the
  // caller's context for good, as does the cipher list set next.
  SSL_CTX_set_security_level(context, 0);
  if (SSL_CTX_set_cipher_list(context, name.c_str()) != 1) return nullptr;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
  // The list may also hold TLS 1.3 suites, so the entry is searched by name instead of taking the
  // first one. The cipher found belongs to OpenSSL and must not be freed.
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    if (name == SSL_CIPHER_get_name(cipher)) return cipher;
  }
  return nullptr;
}

TEST(IsEncryptingCipherTest, NullSuitesDoNotEncrypt) {
  const std::pair<std::string, bool> cases[] = {
      {"NULL-SHA256", false},
      {"ECDHE-ECDSA-NULL-SHA", false},
      {"ECDHE-RSA-NULL-SHA", false},
      {"ECDHE-RSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
  };
  for (const auto& [name, encrypting] : cases) {
    SCOPED_TRACE(name);
    SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    const SSL_CIPHER* cipher = FindCipher(context.get(), name);
    // Separates a suite that this OpenSSL build lacks from a wrong answer of the function under
    // test.
    ASSERT_NE(cipher, nullptr);
    EXPECT_EQ(IsEncryptingCipher(cipher), encrypting);
  }
}

// The digest covers the public key and not the whole certificate, so a renewed certificate with
// the same key keeps it. The expected value is computed independently through OpenSSL.
TEST(DescribeCertificateTest, SubjectAndPublicKeyDigest) {
  TestCertificateAuthority ca;
  CertificateRequest request;
  request.subject = {{"CN", "storage-7"}, {"O", "Norvane"}};
  X509Ptr certificate = Certificate(ca.Issue(request).certificate_pem);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_EQ(X509_pubkey_digest(certificate.get(), EVP_sha256(), digest, &length), 1);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // Two hex digits and the terminating zero. The fixed width keeps leading zeros: a byte of 10
    // becomes "0a".
    char byte[3];
    std::snprintf(byte, sizeof(byte), "%02x", digest[i]);
    hex += byte;
  }
  EXPECT_EQ(DescribeCertificate(certificate.get()),
            "\"CN = storage-7, O = Norvane\":SHA-256/" + hex);
  EXPECT_EQ(X509NameToString(X509_get_subject_name(certificate.get())),
            "CN = storage-7, O = Norvane");
}

// Further certificates in the text are ignored without an error. The metric has to name the first
// CA, a server of the first CA is accepted, and one of the second is refused although its CA was
// in the text.
TEST(AddCertificateAuthorityTest, TrustsOnlyTheFirstCertificateOfTheText) {
  TestCertificateAuthority first("first CA");
  TestCertificateAuthority second("second CA");
  TestCertificateAuthority third("third CA");
  SslCtxPtr client = NewClientContext();
  AddCertificateAuthority(client.get(), first.credentials().certificate_pem +
                                            second.credentials().certificate_pem +
                                            third.credentials().certificate_pem);
  X509Ptr first_certificate = Certificate(first.credentials().certificate_pem);
  EXPECT_EQ(KnownCa(), DescribeCertificate(first_certificate.get()));

  SslCtxPtr trusted_server = MakeServerContext(first.Issue({}), ServerOptions());
  EXPECT_EQ(RunHandshake(client.get(), trusted_server.get()).error, "");
  SslCtxPtr untrusted_server = MakeServerContext(second.Issue({}), ServerOptions());
  EXPECT_THAT(RunHandshake(client.get(), untrusted_server.get()).error,
              HasSubstr("certificate verify failed"));
}

// The error_code form must return normally and the other form must throw for the same kind of
// input. Errors left in OpenSSL's per-thread queue could be blamed on a later, unrelated call,
// hence the final check.
TEST(AddCertificateAuthorityTest, UnreadableTextFailsInTheSslCategory) {
  SslCtxPtr context = NewClientContext();
  std::error_code ec;
  AddCertificateAuthority(context.get(), "", ec);
  EXPECT_EQ(ec.category(), asio::error::get_ssl_category());
  // The pair in front is library and reason number, as in the test of SslErrorToString.
  EXPECT_THAT(SslErrorToString(ec), StartsWith("(9,108) error:"));
  try {
    AddCertificateAuthority(context.get(), "no certificate here");
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), StartsWith("AddCertificateAuthority: "));
    EXPECT_THAT(e.what(), HasSubstr("no start line"));
  }
  EXPECT_THROW(AddCertificateAuthorityFile(context.get(), "/nonexistent/ca.pem"),
               std::system_error);
  // Nothing of a failed call is left in the thread's error queue.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// A null certificate is accepted without an error. The second call uses the throwing form, so a
// failure there would end the test.
TEST(AddCertificateAuthorityTest, ParsedCertificate) {
  TestCertificateAuthority ca("parsed CA");
  X509Ptr certificate = Certificate(ca.credentials().certificate_pem);
  SslCtxPtr context = NewClientContext();
  std::error_code ec;
  AddCertificateAuthorityOpenSSL(context.get(), nullptr, ec);
  EXPECT_FALSE(ec);
  AddCertificateAuthorityOpenSSL(context.get(), certificate.get());
  EXPECT_EQ(KnownCa(), DescribeCertificate(certificate.get()));
}

// The leaf has to come first in the text, followed by its issuers.
TEST(UseCertificateTest, InstallsTheLeafOfAChain) {
  TestCertificateAuthority ca;
  const TestCredentials leaf = ca.Issue({});
  SslCtxPtr context = NewClientContext();
  UseCertificate(context.get(), leaf.certificate_pem + ca.credentials().certificate_pem);
  X509Ptr expected = Certificate(leaf.certificate_pem);
  // X509_cmp returns 0 for equal certificates. The one read from the context is borrowed, so it is
  // not released here.
  EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(context.get()), expected.get()), 0);
}

TEST(UseCertificateTest, DerAndUnsupportedFormats) {
  TestCertificateAuthority ca;
  X509Ptr certificate = Certificate(ca.Issue({}).certificate_pem);
  // Starting from null makes i2d_X509 allocate the buffer, which then has to be released with
  // OPENSSL_free. The bytes are copied into a string before that.
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate.get(), &der);
  ASSERT_GT(length, 0);
  const std::string der_text(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);

  SslCtxPtr context = NewClientContext();
  std::error_code ec;
  UseCertificate(context.get(), der_text, CertificateFormat::kAsn1, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(context.get()), certificate.get()), 0);

  // The cast produces a value the function does not support. It is reported as a plain invalid
  // argument, whereas DER bytes passed off as PEM below get as far as OpenSSL and fail in its
  // category.
  UseCertificate(context.get(), der_text, static_cast<CertificateFormat>(7), ec);
  EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
  UseCertificate(context.get(), der_text, CertificateFormat::kPem, ec);
  EXPECT_EQ(ec.category(), asio::error::get_ssl_category());
}

// OpenSSL calls this when it needs a pass phrase and uses the returned length, so no terminating
// zero is written. A phrase longer than the buffer is cut: with size 4, "s3cret" yields "s3cr" and
// 4. The user data must point to a std::string that still exists at that moment.
extern "C" int AnswerPassphrase(char* buffer, int size, int, void* userdata) {
  const std::string& passphrase = *static_cast<const std::string*>(userdata);
  const int length = std::min(size, static_cast<int>(passphrase.size()));
  std::copy(passphrase.begin(), passphrase.begin() + length, buffer);
  return length;
}

TEST(UsePrivateKeyTest, DecryptsWithThePasswordCallback) {
  TestCertificateAuthority ca;
  const TestCredentials credentials = ca.Issue({});
  const std::string encrypted = testing::EncryptPrivateKeyPem(credentials.key_pem, "s3cret");
  for (const std::string passphrase : {"s3cret", "wrong"}) {
    SCOPED_TRACE(passphrase);
    SslCtxPtr context = NewClientContext();
    // The callback has to be in place before the key is loaded, because decryption asks for the
    // phrase during that call. The context keeps only a pointer to the string, which lives until
    // the end of this round.
    SSL_CTX_set_default_passwd_cb(context.get(), &AnswerPassphrase);
    SSL_CTX_set_default_passwd_cb_userdata(context.get(), const_cast<std::string*>(&passphrase));
    UseCertificate(context.get(), credentials.certificate_pem);
    std::error_code ec;
    UsePrivateKey(context.get(), encrypted, CertificateFormat::kPem, ec);
    // One check for both rounds: the right phrase must leave no error, the wrong one must leave
    // one.
    EXPECT_EQ(!ec, passphrase == "s3cret") << SslErrorToString(ec);
  }
}

// OpenSSL compares a new key with the certificate already installed, so the certificate goes in
// first. Each Issue call makes a separate key, which is why the second one does not fit.
TEST(UsePrivateKeyTest, KeyOfAnotherCertificateIsRefused) {
  TestCertificateAuthority ca;
  SslCtxPtr context = NewClientContext();
  UseCertificate(context.get(), ca.Issue({}).certificate_pem);
  try {
    UsePrivateKey(context.get(), ca.Issue({}).key_pem);
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), StartsWith("UsePrivateKey: "));
    EXPECT_THAT(e.what(), HasSubstr("key values mismatch"));
  }
}

// Null counts as nothing to do and not as a failure, and the context is left without a
// certificate.
TEST(UseOpenSslObjectsTest, NullInstallsNothing) {
  SslCtxPtr context = NewClientContext();
  std::error_code ec;
  UseCertificateOpenSSL(context.get(), nullptr, ec);
  EXPECT_FALSE(ec);
  UsePrivateKeyOpenSSL(context.get(), nullptr, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(SSL_CTX_get0_certificate(context.get()), nullptr);
}

TEST(ReadPkcs12Test, Base64TextOnOneLine) {
  TestCertificateAuthority ca;
  const std::string der = testing::MakePkcs12(ca.Issue({}), {}, "pw");
  std::error_code ec;
  // The helper has to decode the complete text although it has no line breaks, which OpenSSL's
  // Base64 reader does not accept by default for long input.
  EXPECT_NE(ReadPkcs12Base64(Base64Encode(der.data(), der.size()), ec), nullptr);
  EXPECT_FALSE(ec);
  EXPECT_EQ(ReadPkcs12Base64("bm90IGEgYnVuZGxl", ec), nullptr);
  EXPECT_EQ(ec.category(), asio::error::get_ssl_category());
  // The form without an error_code reports through an exception that starts with its own name.
  try {
    ReadPkcs12Base64("");
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), StartsWith("ReadPkcs12Base64: "));
  }
}

TEST(ReadersTest, MissingFilesAndUnreadableTexts) {
  // The call to make and the start of its message. The rest is left open, as it contains text from
  // OpenSSL.
  struct Case {
    std::function<void()> read;
    std::string message_start;
  };
  // A missing path fails while opening, with error number 2 and the system's text for it.
  // /dev/null opens without trouble but has no bytes, so it reaches the separate message for
  // reading. The last text has proper PEM markers around content that is no certificate.
  const Case cases[] = {
      {[] { ReadPkcs12File("/nonexistent/client.p12"); },
       "Error opening PKCS#12 file '/nonexistent/client.p12' :2: No such file or directory"},
      {[] { ReadPkcs12File("/dev/null"); },
       "Error reading PKCS#12 certificate (no access rights?): "},
      {[] { ReadX509FromFile("/nonexistent/client.pem"); },
       "Unable to open certificate file '/nonexistent/client.pem': 2: No such file or "
       "directory"},
      {[] { ReadX509FromFile("/dev/null"); }, "Error reading X.509 certificate from file: ("},
      {[] { ReadX509FromText("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"); },
       "Error reading X.509 certificate from configuration: ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message_start);
    try {
      c.read();
      ADD_FAILURE() << "no exception";
    } catch (const NorvaneException& e) {
      EXPECT_THAT(e.what(), StartsWith(c.message_start));
    }
  }
}

TEST(SslErrorToStringTest, LibraryAndReasonOfTheCode) {
  // The reason texts are loaded by the library initialisation, which a test run alone has not done yet.
  InitializeOpenSsl();
  // Library 20 is shifted left by 23 bits, giving 0A000000 in hex, and reason 134 is 86 in hex.
  // Together they form the 0A000086 expected below, with both numbers in decimal in front.
  const unsigned long error = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED);
  const std::error_code ec(static_cast<int>(error), asio::error::get_ssl_category());
  EXPECT_THAT(SslErrorToString(ec), StartsWith("(20,134) error:0A000086:"));
  EXPECT_THAT(SslErrorToString(ec), HasSubstr("certificate verify failed"));
  // An error of another category has no library or reason, so just its ordinary message is
  // returned.
  EXPECT_EQ(SslErrorToString(std::make_error_code(std::errc::invalid_argument)),
            "Invalid argument");
}

// The domain is optional, so a tag with an empty value differs from no tag at all. The common name
// has no such distinction: an empty text stands for not found.
struct TagCase {
  std::vector<std::pair<std::string, std::string>> subject;
  std::optional<std::string> domain;
  std::string common_name;
};

// The value runs from the first semicolon to the next one or to the end, so "D;x;y" gives "x".
// "D;" yields an empty value, while "D" without a semicolon is no tag. Entries without the tag are
// skipped and the first match counts, so "X;y", "D;z", "D;later" gives "z". The D tag counts only
// in OU and the C tag only in CN.
TEST(SubjectTagTest, FirstTaggedEntryWins) {
  const TagCase cases[] = {
      {{{"OU", "D;tenant.example"}}, "tenant.example", ""},
      {{{"OU", "D;"}}, "", ""},
      {{{"OU", "D"}}, std::nullopt, ""},
      {{{"OU", "D;x;y"}}, "x", ""},
      {{{"OU", "X;y"}, {"OU", "D;z"}, {"OU", "D;later"}}, "z", ""},
      {{{"CN", "D;not-an-ou"}}, std::nullopt, ""},
      {{{"CN", "plain"}, {"CN", "C;tagged;rest"}}, std::nullopt, "tagged"},
      {{{"OU", "C;x"}}, std::nullopt, ""},
  };
  TestCertificateAuthority ca;
  for (const TagCase& c : cases) {
    CertificateRequest request;
    request.subject = c.subject;
    X509Ptr certificate = Certificate(ca.Issue(request).certificate_pem);
    SCOPED_TRACE(X509NameToString(X509_get_subject_name(certificate.get())));
    EXPECT_EQ(FindOrganizationalUnitTagValue(certificate.get()), c.domain);
    EXPECT_EQ(FindCommonNameTagValue(certificate.get()), c.common_name);
  }
}

// The cipher name is taken from the session instead of being fixed here, so a change in suite
// preference does not break the test. The version is fixed: both sides have to settle on TLS 1.3.
TEST(SessionDescriptionTest, CipherAndPeerOfAnEstablishedSession) {
  TestCertificateAuthority ca;
  const TestCredentials server_credentials = ca.Issue({});
  SslCtxPtr client = NewClientContext();
  AddCertificateAuthority(client.get(), ca.credentials().certificate_pem);
  SslCtxPtr server = MakeServerContext(server_credentials, ServerOptions());
  testing::HandshakeResult result = RunHandshake(client.get(), server.get());
  ASSERT_EQ(result.error, "");
  const std::string cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(result.client.get()));
  EXPECT_EQ(DescribeCipher(result.client.get()), cipher + " (TLSv1.3)");
  X509Ptr server_certificate = Certificate(server_credentials.certificate_pem);
  // Describing the peer through the session must give the same text as describing the issued
  // certificate directly.
  EXPECT_EQ(DescribePeerCertificate(result.client.get()),
            DescribeCertificate(server_certificate.get()));
}

// Before the handshake OpenSSL has neither a cipher nor a peer certificate to return. Both helpers
// must turn that into an empty text, so they can be called on a connection at any stage.
TEST(SessionDescriptionTest, SessionBeforeHandshakeHasNoCipherOrPeer) {
  SslCtxPtr context = NewClientContext();
  testing::SslPtr ssl(SSL_new(context.get()));
  EXPECT_EQ(DescribeCipher(ssl.get()), "");
  EXPECT_EQ(DescribePeerCertificate(ssl.get()), "");
}

}  // namespace
}  // namespace norvane
