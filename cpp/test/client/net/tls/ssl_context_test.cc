/*
 * Builds client TLS contexts from sets of options and checks them in two ways: by reading the
 * settings back from OpenSSL, and by running handshakes against servers made for the test. Each
 * test runs in a fresh fixture with its own CA, credentials and scratch directory, and options
 * come from a builder with named fields. Process-wide configuration constants also steer the
 * outcome, so tests change them through a scope guard that puts the old value back. Order matters
 * there: cipher constants are set before the context is built, while the peer name switch changes
 * between handshakes of one finished context.
 */
#include "client/net/tls/ssl_context.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <asio/ssl/context.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "client/base/base64.h"
#include "client/base/exceptions.h"
#include "client/net/tls/tls_constants.h"
#include "client/net/tls/tls_metrics.h"
#include "client/options/ssl_options.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/tls_test_material.h"

namespace norvane {
namespace {

using testing::CertificateRequest;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunHandshake;
using testing::ServerOptions;
using testing::SslCtxPtr;
using ::testing::StartsWith;
using testing::TestCertificateAuthority;
using testing::TestCredentials;

// The fields of an rpc::SSLOptions, all empty or off unless set.
struct OptionFields {
  // Unlike the other flag this one starts on, so a test that wants TLS disabled has to say so.
  bool enabled = true;
  std::string ca_file, cert_file, key_file, key_passphrase, pkcs12_file, pkcs12_passphrase;
  std::string ca, cert, key, pkcs12;
  bool negotiate = false;

  // The constructor takes ten strings in a row, so the compiler would not notice two of them
  // swapped. Keep this order in step with the constructor; the tests set fields by name and rely
  // on it.
  rpc::SSLOptions Build() const {
    return rpc::SSLOptions(enabled, ca_file, cert_file, key_file, key_passphrase, pkcs12_file,
                           pkcs12_passphrase, ca, cert, key, pkcs12, negotiate);
  }
};

// Sets a configuration constant for the rest of the scope.
template <typename T>
class ScopedConstant {
 public:
  // The old value is read in the initialiser list, before the body overwrites it.
  ScopedConstant(GlobalConstant<T>* constant, T value)
      : constant_(constant), previous_(constant->Get()) {
    constant_->Set(std::move(value));
  }
  // Restoring here also covers a test that leaves early through a failed ASSERT or an exception.
  // Without it, later tests in the same process would run with the changed constant.
  ~ScopedConstant() { constant_->Set(previous_); }

 private:
  // Not owned; the constant has to outlive this object.
  GlobalConstant<T>* constant_;
  T previous_;
};

// Takes the value of the first key/value pair. A metric that yields no pair makes at() throw,
// which fails the test.
std::string MetricText(const Metric& metric) {
  return metric.ToKeyValue().at(0).second;
}

// A CA, a server certificate for "localhost" and 127.0.0.1, and a client certificate; files of
// them in a directory of the test's own, removed at the end.
class SslContextTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so OpenSSL is set up before any fixture is
  // constructed.
  static void SetUpTestSuite() { InitializeOpenSsl(); }

  SslContextTest() {
    CertificateRequest server_request;
    // The common name is deliberately absent from the alternative names below. The peer name test
    // relies on this to show that a name found only in the subject is refused.
    server_request.subject = {{"CN", "storage-1"}};
    server_request.dns_names = {"localhost"};
    server_request.ip_addresses = {"127.0.0.1"};
    server_ = ca_.Issue(server_request);
    CertificateRequest client_request;
    // The values carry a tag before the semicolon. Lookups strip it, so the tests expect
    // "gateway-7" and "tenant.example".
    client_request.subject = {{"CN", "C;gateway-7"}, {"OU", "D;tenant.example"}};
    // A fixed expiry, so that the expiration metric can be compared with an exact number.
    client_request.not_after_epoch_s = 2000000000;
    client_ = ca_.Issue(client_request);

    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/norvane_ssl_test.XXXXXX";
    directory_ = mkdtemp(pattern);
  }
  ~SslContextTest() override { std::system(("rm -rf " + directory_).c_str()); }

  // The temporary stream is destroyed at the end of its statement, so the contents are flushed and
  // the file is closed before the path is returned. A second call with the same name replaces the
  // file. Binary mode matters for PKCS#12 bundles, which are not text.
  std::string WriteFile(const std::string& name, const std::string& contents) {
    const std::string path = directory_ + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  // A server that demands a client certificate of our CA.
  SslCtxPtr MutualServer() {
    ServerOptions options;
    // Naming a client CA is what makes this server ask for a certificate; servers built from
    // default options accept a client without one.
    options.client_ca_pem = ca_.credentials().certificate_pem;
    return MakeServerContext(server_, options);
  }

  // The subject of the client certificate the server saw; the handshake error when it failed.
  std::string ClientSeenByServer(asio::ssl::context* client_context) {
    // Returns one of three kinds of text: the handshake error, a fixed phrase when the handshake
    // passed without a client certificate, or the tagged common name. Comparing the result with
    // "gateway-7" therefore checks the handshake and the identity at once.
    SslCtxPtr server = MutualServer();
    testing::HandshakeResult result = RunHandshake(client_context->native_handle(), server.get());
    if (!result.error.empty()) return result.error;
    // SSL_get1_peer_certificate hands over a reference of its own, which the smart pointer
    // releases.
    X509Ptr peer(SSL_get1_peer_certificate(result.server.get()));
    return peer == nullptr ? "no client certificate" : FindCommonNameTagValue(peer.get());
  }

  TestCertificateAuthority ca_;
  TestCredentials server_;
  TestCredentials client_;
  std::string directory_;
};

TEST_F(SslContextTest, DisabledOptionsMakeNoContext) {
  OptionFields fields;
  fields.enabled = false;
  // With a CA set, the options would be usable if enabled. The null result thus comes from the
  // flag; enabled options without any credentials throw instead.
  fields.ca = ca_.credentials().certificate_pem;
  EXPECT_EQ(CreateSSLContextFromOptions(fields.Build(), true), nullptr);
}

// Checks the settings that every context starts from, before options or credentials are applied.
TEST_F(SslContextTest, BaseContextPolicy) {
  std::unique_ptr<asio::ssl::context> context = CreateSSLContext();
  SSL_CTX* native = context->native_handle();
  EXPECT_EQ(DescribeProtocolRange(native), "TLS1.2-TLS1.3");
  // A lower bound rather than equality, since an OpenSSL build may come with a stricter default.
  EXPECT_GE(SSL_CTX_get_security_level(native), 2);
  EXPECT_NE(SSL_CTX_get_options(native) & SSL_OP_NO_RENEGOTIATION, 0u);
  // Compared as a whole, so a missing flag and an extra one both fail. OpenSSL heeds the second
  // flag only on the server side of a connection.
  EXPECT_EQ(SSL_CTX_get_verify_mode(native), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
}

// Three inputs and the expected outcome. A client goes without encryption only if negotiate is on
// and both traffic_encryption and force are off. The first row {true, false, false, true} is that
// case; turning on force, as in {true, false, true, false}, brings encryption back.
struct CipherChoiceCase {
  bool negotiate;
  bool traffic_encryption;
  bool force;
  bool plaintext_client;
};

TEST_F(SslContextTest, CipherChoicePerConnection) {
  const CipherChoiceCase cases[] = {
      {true, false, false, true},   {true, true, false, false},  {true, false, true, false},
      {false, false, false, false}, {false, true, false, false},
  };
  for (const CipherChoiceCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "negotiate " << c.negotiate << " encryption "
                                      << c.traffic_encryption << " force " << c.force);
    // Lives for one round of the loop, so the next case starts from the original constant. It has
    // to exist before the context is created, because the cipher choice is made there.
    ScopedConstant<bool> force(&rpcForceEncryptConnections, c.force);
    OptionFields fields;
    fields.ca = ca_.credentials().certificate_pem;
    fields.negotiate = c.negotiate;
    auto context = CreateSSLContextFromOptions(fields.Build(), c.traffic_encryption);
    SSL_CTX* native = context->native_handle();
    if (c.plaintext_client) {
      // The three settings depend on each other. These suites do not exist in TLS 1.3, so the
      // range has to end at 1.2, or a newer handshake would encrypt after all. They also offer no
      // encryption strength, which OpenSSL accepts only at security level 0.
      EXPECT_EQ(DescribeCipherList(native), "NULL-SHA256 ECDHE-RSA-NULL-SHA ECDHE-ECDSA-NULL-SHA");
      EXPECT_EQ(DescribeProtocolRange(native), "TLS1.2-TLS1.2");
      EXPECT_EQ(SSL_CTX_get_security_level(native), 0);
    } else {
      // Only the start of the list is pinned, which leaves the later TLS 1.2 suites free to
      // change. The next check covers the whole list, so no NULL suite can slip in behind the
      // prefix.
      EXPECT_THAT(DescribeCipherList(native),
                  StartsWith("TLS_AES_256_GCM_SHA384 TLS_CHACHA20_POLY1305_SHA256 "
                             "TLS_AES_128_GCM_SHA256 ECDHE-ECDSA-CHACHA20-POLY1305 "));
      EXPECT_THAT(DescribeCipherList(native), Not(HasSubstr("NULL")));
      EXPECT_EQ(DescribeProtocolRange(native), "TLS1.2-TLS1.3");
      EXPECT_GE(SSL_CTX_get_security_level(native), 2);
    }
  }
}

TEST_F(SslContextTest, EmptyTls13SuitesLimitToTls12) {
  ScopedConstant<std::string> suites(&rpcTlsCipherSuitesTls13, "");
  OptionFields fields;
  fields.ca = ca_.credentials().certificate_pem;
  auto context = CreateSSLContextFromOptions(fields.Build(), true);
  EXPECT_EQ(DescribeProtocolRange(context->native_handle()), "TLS1.2-TLS1.2");
  EXPECT_THAT(DescribeCipherList(context->native_handle()), StartsWith("ECDHE-ECDSA-CHACHA20"));
}

// The same options serve both rounds, and only the second argument differs. With false the client
// offers just NULL suites and shares ECDHE-ECDSA-NULL-SHA with the server; with true it has to end
// up on an encrypting cipher. The server certificate is verified against the CA in both rounds.
TEST_F(SslContextTest, NegotiateModeAuthenticatesWithoutEncrypting) {
  ServerOptions server_options;
  // The server needs level 0 as well, otherwise OpenSSL would drop the NULL suite from its side
  // and the first round would find no common cipher.
  server_options.security_level = 0;
  server_options.cipher_list = "ECDHE-ECDSA-NULL-SHA:ECDHE-ECDSA-AES128-GCM-SHA256";
  SslCtxPtr server = MakeServerContext(server_, server_options);
  OptionFields fields;
  fields.ca = ca_.credentials().certificate_pem;
  fields.negotiate = true;
  for (const bool traffic_encryption : {false, true}) {
    SCOPED_TRACE(traffic_encryption);
    auto client = CreateSSLContextFromOptions(fields.Build(), traffic_encryption);
    testing::HandshakeResult result = RunHandshake(client->native_handle(), server.get());
    // Fatal on purpose: after a failed handshake there may be no current cipher to look at.
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(IsEncryptingCipher(SSL_get_current_cipher(result.client.get())), traffic_encryption);
  }
}

TEST_F(SslContextTest, EncryptingClientRefusesAnIntegrityOnlyServer) {
  ServerOptions server_options;
  server_options.security_level = 0;
  // Capping the server at TLS 1.2 matters. With TLS 1.3 available, both sides could agree on an
  // encrypting suite regardless of the cipher list, and the handshake would pass.
  server_options.max_version = TLS1_2_VERSION;
  server_options.cipher_list = "ECDHE-ECDSA-NULL-SHA:NULL-SHA256";
  SslCtxPtr server = MakeServerContext(server_, server_options);
  OptionFields fields;
  fields.ca = ca_.credentials().certificate_pem;
  fields.negotiate = true;
  {
    // Configured with NULL suites anyway: the security level still keeps them out.
    ScopedConstant<std::string> suites(&rpcTlsCipherSuites,
                                       "ECDHE-ECDSA-NULL-SHA:ECDHE-ECDSA-AES128-SHA");
    // With the NULL suite held back, the client still offers ECDHE-ECDSA-AES128-SHA, but the
    // server's list has only NULL suites. No common cipher is left. Just the failure is checked,
    // not its text.
    auto client = CreateSSLContextFromOptions(fields.Build(), true);
    EXPECT_NE(RunHandshake(client->native_handle(), server.get()).error, "");
  }
}

TEST_F(SslContextTest, ServerOfAnotherCaIsRefused) {
  TestCertificateAuthority other_ca("other CA");
  CertificateRequest request;
  // The name is one the client could accept, so the refusal can only be about the issuer.
  request.dns_names = {"localhost"};
  SslCtxPtr server = MakeServerContext(other_ca.Issue(request), ServerOptions());
  OptionFields fields;
  fields.ca = ca_.credentials().certificate_pem;
  auto client = CreateSSLContextFromOptions(fields.Build(), true);
  EXPECT_THAT(RunHandshake(client->native_handle(), server.get()).error,
              HasSubstr("certificate verify failed"));
}

// One expected server name, the setting of the verification switch, and whether the handshake
// should pass.
struct PeerNameCase {
  std::string server;
  bool verify;
  bool accepted;
};

// The certificate lists "localhost" and 127.0.0.1. Host names match without regard to case, so
// "LOCALHOST" passes. "storage-1" is only the subject's common name and fails, and "::1" fails
// because just the IPv4 address is listed. With the switch off, even "other.example" is accepted.
TEST_F(SslContextTest, ServerCertificateMustNameTheServer) {
  const PeerNameCase cases[] = {
      {"localhost", true, true},  {"LOCALHOST", true, true},      {"127.0.0.1", true, true},
      {"storage-1", true, false}, {"other.example", true, false}, {"10.0.0.9", true, false},
      {"::1", true, false},       {"other.example", false, true}, {"10.0.0.9", false, true},
  };
  SslCtxPtr server = MakeServerContext(server_, ServerOptions());
  OptionFields fields;
  fields.ca = ca_.credentials().certificate_pem;
  // One context serves all cases although the switch changes afterwards. The switch must therefore
  // be read per connection; reading it while the context is built would break this test.
  auto client = CreateSSLContextFromOptions(fields.Build(), true);
  for (const PeerNameCase& c : cases) {
    SCOPED_TRACE(c.server + (c.verify ? " verified" : " not verified"));
    ScopedConstant<bool> verify(&rpcTlsVerifyPeerName, c.verify);
    // Setting the name succeeds in each case, including those to be refused. A wrong name only
    // shows later, as a handshake error.
    testing::HandshakeResult result =
        RunHandshake(client->native_handle(), server.get(),
                     [&](SSL* ssl) { EXPECT_FALSE(SetExpectedPeerName(ssl, c.server)); });
    if (c.accepted) {
      EXPECT_EQ(result.error, "");
    } else {
      // This word occurs in OpenSSL's texts for a wrong host name and for a wrong IP address, so
      // one check fits both.
      EXPECT_THAT(result.error, HasSubstr("mismatch"));
    }
  }
}

// OpenSSL takes an empty host name as a request to skip the name check. The helper has to reject
// it up front, or a missing name would quietly disable verification.
TEST_F(SslContextTest, EmptyPeerNameIsRefused) {
  OptionFields fields;
  fields.ca = ca_.credentials().certificate_pem;
  auto client = CreateSSLContextFromOptions(fields.Build(), true);
  testing::SslPtr ssl(SSL_new(client->native_handle()));
  EXPECT_EQ(SetExpectedPeerName(ssl.get(), ""), std::make_error_code(std::errc::invalid_argument));
}

// Four ways to supply the same CA, certificate and key have to give the same client. Reaching
// "gateway-7" proves both directions: the CA was loaded, since the client accepted the server, and
// the certificate and its key were loaded, since the server accepted the client.
TEST_F(SslContextTest, ClientCredentialsFromEverySource) {
  const std::string encrypted_key = testing::EncryptPrivateKeyPem(client_.key_pem, "key pass");
  // The bundle also carries the CA certificate, so the two PKCS#12 variants need no separate CA
  // option.
  const std::string bundle =
      testing::MakePkcs12(client_, {ca_.credentials().certificate_pem}, "bundle pass");
  const std::string ca_file = WriteFile("ca.pem", ca_.credentials().certificate_pem);
  // The client's own certificate has to come first in a chain file; OpenSSL takes the first one as
  // the leaf and the rest as its chain.
  const std::string chain_file =
      WriteFile("chain.pem", client_.certificate_pem + ca_.credentials().certificate_pem);
  const std::string key_file = WriteFile("key.pem", encrypted_key);
  const std::string bundle_file = WriteFile("client.p12", bundle);

  OptionFields pkcs12_file;
  pkcs12_file.pkcs12_file = bundle_file;
  pkcs12_file.pkcs12_passphrase = "bundle pass";
  // The bundle wins over PEM files that do not even exist.
  pkcs12_file.ca_file = "/nonexistent/ca.pem";
  pkcs12_file.cert_file = "/nonexistent/cert.pem";
  pkcs12_file.key_file = "/nonexistent/key.pem";

  OptionFields pkcs12_text;
  // The bundle is binary, so the text option carries it in Base64.
  pkcs12_text.pkcs12 = Base64Encode(bundle.data(), bundle.size());
  pkcs12_text.pkcs12_passphrase = "bundle pass";

  OptionFields pem_texts;
  pem_texts.ca = ca_.credentials().certificate_pem;
  pem_texts.cert = client_.certificate_pem;
  pem_texts.key = encrypted_key;
  pem_texts.key_passphrase = "key pass";

  OptionFields pem_files;
  pem_files.ca_file = ca_file;
  pem_files.cert_file = chain_file;
  pem_files.key_file = key_file;
  pem_files.key_passphrase = "key pass";

  for (const OptionFields* fields : {&pkcs12_file, &pkcs12_text, &pem_texts, &pem_files}) {
    auto context = CreateSSLContextFromOptions(fields->Build(), true);
    EXPECT_EQ(ClientSeenByServer(context.get()), "gateway-7");
  }

  // A certificate text without its key: only the CA applies, the client presents nothing.
  OptionFields cert_without_key;
  cert_without_key.ca = ca_.credentials().certificate_pem;
  cert_without_key.cert = client_.certificate_pem;
  auto context = CreateSSLContextFromOptions(cert_without_key.Build(), true);
  // This server does not ask for a client certificate, so the handshake passes. The mutual server
  // below does ask, and the same context then fails.
  SslCtxPtr server = MakeServerContext(server_, ServerOptions());
  testing::HandshakeResult result = RunHandshake(context->native_handle(), server.get());
  EXPECT_EQ(result.error, "");
  EXPECT_THAT(ClientSeenByServer(context.get()), HasSubstr("server:"));
}

// The message is checked at both ends only. The middle holds text from OpenSSL or the system,
// which may vary; an empty suffix matches anything.
struct LoadErrorCase {
  std::string name;
  std::function<void(OptionFields*)> configure;
  std::string prefix;
  std::string suffix;
};

// Each case breaks one thing and expects a message that points to the option at fault. Loading
// stops at the first error, so a case for the key has to supply a working CA and certificate
// first.
TEST_F(SslContextTest, CredentialErrorsNameTheirSource) {
  const std::string bundle = testing::MakePkcs12(client_, {}, "bundle pass");
  const std::string bundle_file = WriteFile("client.p12", bundle);
  const std::string bundle_text = Base64Encode(bundle.data(), bundle.size());
  const std::string encrypted_key = testing::EncryptPrivateKeyPem(client_.key_pem, "key pass");
  const std::string key_file = WriteFile("key.pem", encrypted_key);
  const std::string cert_file = WriteFile("cert.pem", client_.certificate_pem);
  const std::string ca_file = WriteFile("ca.pem", ca_.credentials().certificate_pem);
  const std::string ca = ca_.credentials().certificate_pem;

  const LoadErrorCase cases[] = {
      {"wrong bundle pass phrase (file)",
       [&](OptionFields* f) {
         f->pkcs12_file = bundle_file;
         f->pkcs12_passphrase = "wrong";
       },
       "Error parsing PKCS#12 certificate. Please check if the supplied certificate password is "
       "correct.(",
       ""},
      {"wrong bundle pass phrase (text)",
       [&](OptionFields* f) {
         f->pkcs12 = bundle_text;
         f->pkcs12_passphrase = "wrong";
       },
       "Error parsing PKCS#12 certificate. Please check if the supplied certificate password is "
       "correct.(",
       ""},
      {"bundle text is no bundle", [&](OptionFields* f) { f->pkcs12 = "bm90IGEgYnVuZGxl"; },
       "Error reading PKCS#12 string ('pkcs12' option). (", ""},
      {"missing bundle file", [&](OptionFields* f) { f->pkcs12_file = "/nonexistent/x.p12"; },
       "Error opening PKCS#12 file '/nonexistent/x.p12' :2: ", ""},
      {"PEM texts without CA",
       [&](OptionFields* f) {
         // A certificate and key alone are not enough. The missing CA is reported as an error
         // rather than replaced by some default set of trusted certificates.
         f->cert = client_.certificate_pem;
         f->key = client_.key_pem;
       },
       "Failed to load certificates: 'AddCertificateAuthority: ",
       "' Please check your private key and certificate."},
      {"PEM texts with wrong key pass phrase",
       [&](OptionFields* f) {
         f->ca = ca;
         f->cert = client_.certificate_pem;
         f->key = encrypted_key;
         f->key_passphrase = "wrong";
       },
       "Failed to load certificates: 'UsePrivateKey: ",
       "' Please check your private key and certificate."},
      {"PEM files with wrong key pass phrase",
       [&](OptionFields* f) {
         // Key files are loaded through Asio's own method, so its name appears in the message
         // where the text variant has UsePrivateKey.
         f->ca_file = ca_file;
         f->cert_file = cert_file;
         f->key_file = key_file;
         f->key_passphrase = "wrong";
       },
       "Failed to load certificates: 'use_private_key_file: ",
       "' Please check your private key and certificate file."},
      {"missing CA file", [&](OptionFields* f) { f->ca_file = "/nonexistent/ca.pem"; },
       "Failed to load certificates: 'AddCertificateAuthority: ", "' Please check your CA file."},
      {"CA text is no certificate", [&](OptionFields* f) { f->ca = "not a certificate"; },
       "Failed to load certificates: 'AddCertificateAuthority: ",
       "' Please check your CA configuration."},
      {"nothing configured", [](OptionFields*) {},
       "SSL enabled but no valid SSL configuration found.", ""},
  };
  for (const LoadErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts blank for each case, so that no setting of an earlier case carries over.
    OptionFields fields;
    c.configure(&fields);
    try {
      CreateSSLContextFromOptions(fields.Build(), true);
      // Reached only if nothing was thrown. It does not end the test, so the remaining cases still
      // run.
      ADD_FAILURE() << "no exception";
    } catch (const NorvaneException& e) {
      EXPECT_THAT(e.what(), StartsWith(c.prefix));
      EXPECT_THAT(e.what(), EndsWith(c.suffix));
      // Pass phrases never appear in messages.
      EXPECT_THAT(e.what(), Not(HasSubstr("key pass")));
      EXPECT_THAT(e.what(), Not(HasSubstr("bundle pass")));
    }
  }
}

// Reads the client's own certificate back from a text, a file and a bundle. No CA is given in any
// of them, since nothing is verified here.
TEST_F(SslContextTest, OwnCertificateAndItsTags) {
  const std::string bundle = testing::MakePkcs12(client_, {}, "bundle pass");
  OptionFields from_text;
  from_text.cert = client_.certificate_pem;
  OptionFields from_file;
  from_file.cert_file = WriteFile("cert.pem", client_.certificate_pem);
  OptionFields from_bundle;
  from_bundle.pkcs12 = Base64Encode(bundle.data(), bundle.size());
  from_bundle.pkcs12_passphrase = "bundle pass";
  from_bundle.enabled = false;  // Not looked at.
  for (const OptionFields* fields : {&from_text, &from_file, &from_bundle}) {
    // Reading the certificate also sets this metric. Clearing it first keeps a value left by the
    // previous source from satisfying the check.
    certificateExpirationTimestamp.Set(0);
    const rpc::SSLOptions options = fields->Build();
    X509Ptr certificate = GetX509Cert(options);
    ASSERT_NE(certificate, nullptr);
    EXPECT_EQ(certificateExpirationTimestamp.Get(), 2000000000);
    EXPECT_EQ(GetTenantDomain(options), "tenant.example");
    EXPECT_EQ(GetTaggedCommonName(options), "gateway-7");
  }
}

// The wording differs from the one used when a context is built: here "Details: (" follows the
// hint about the password.
TEST_F(SslContextTest, OwnCertificateErrors) {
  const std::string bundle = testing::MakePkcs12(client_, {}, "bundle pass");
  OptionFields wrong_pass;
  wrong_pass.pkcs12 = Base64Encode(bundle.data(), bundle.size());
  wrong_pass.pkcs12_passphrase = "wrong";
  EXPECT_THROW(
      {
        try {
          GetX509Cert(wrong_pass.Build());
        } catch (const NorvaneException& e) {
          EXPECT_THAT(e.what(), StartsWith("Error parsing PKCS#12 certificate. Please check if "
                                           "the supplied certificate password is correct. "
                                           "Details: ("));
          // Rethrown so that the surrounding EXPECT_THROW sees the exception; swallowing it would
          // make that check fail.
          throw;
        }
      },
      NorvaneException);
  // A CA is not the client's own certificate, so this throws instead of returning null.
  OptionFields only_ca;
  only_ca.ca = ca_.credentials().certificate_pem;
  EXPECT_THROW(GetX509Cert(only_ca.Build()), NorvaneException);
}

// Comparing the complete text guards against leaks: if a path or pass phrase were ever added to
// the output, this would fail. The second round swaps both flags, so that each is seen as 0 and as
// 1.
TEST_F(SslContextTest, PrintedOptionsShowOnlyTheFlags) {
  OptionFields fields;
  fields.ca_file = "/etc/norvane/ca.pem";
  fields.key_passphrase = "key pass";
  fields.pkcs12_passphrase = "bundle pass";
  fields.negotiate = false;
  std::ostringstream text;
  text << fields.Build();
  EXPECT_EQ(text.str(), "SSLOptions{enabled=1, negotiate_mode=0}");
  fields.enabled = false;
  fields.negotiate = true;
  text.str("");
  text << fields.Build();
  EXPECT_EQ(text.str(), "SSLOptions{enabled=0, negotiate_mode=1}");
}

// No credentials are set, so publishing has to work from the configuration alone. The two cipher
// metrics describe both possible outcomes of negotiation, whatever a later connection picks.
TEST_F(SslContextTest, PublishedTlsMetrics) {
  OptionFields fields;
  fields.negotiate = true;
  PublishTlsMetrics(fields.Build());
  EXPECT_EQ(MetricText(rpcClientTlsProtocols), "TLS1.2-TLS1.3");
  const std::string encrypted = MetricText(rpcClientTlsCipherSuitesEncrypted);
  const std::string plaintext = MetricText(rpcClientTlsCipherSuitesPlaintext);
  EXPECT_THAT(encrypted, StartsWith("TLS_AES_256_GCM_SHA384 TLS_CHACHA20_POLY1305_SHA256 "
                                    "TLS_AES_128_GCM_SHA256 ECDHE-ECDSA-CHACHA20-POLY1305"));
  EXPECT_THAT(encrypted, Not(HasSubstr("NULL")));
  // Unlike the list of a finished plaintext context, this text begins with the TLS 1.3 suites, so
  // the two expectations are not interchangeable.
  EXPECT_EQ(plaintext,
            "TLS_AES_256_GCM_SHA384 TLS_CHACHA20_POLY1305_SHA256 TLS_AES_128_GCM_SHA256 "
            "NULL-SHA256 ECDHE-RSA-NULL-SHA ECDHE-ECDSA-NULL-SHA");
}

}  // namespace
}  // namespace norvane
