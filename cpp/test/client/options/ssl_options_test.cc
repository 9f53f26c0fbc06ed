#include "client/options/ssl_options.h"

#include <random>
#include <string>
#include <vector>

// libstdc++'s regex compiler trips GCC's -Wmaybe-uninitialized.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#pragma GCC diagnostic pop

#include <gtest/gtest.h>

namespace norvane::rpc {
namespace {

const std::string kBody64 = std::string(64, 'A');

struct RewrapCase {
  std::string name;
  std::string text;
  std::string expected;
};

class RewrapPemTest : public ::testing::TestWithParam<RewrapCase> {};

TEST_P(RewrapPemTest, Rewraps) {
  EXPECT_EQ(RewrapPem(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RewrapPemTest,
    ::testing::Values(
        RewrapCase{"ShortBody", "-----BEGIN CERTIFICATE-----MIIB-----END CERTIFICATE-----",
                   "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
        RewrapCase{"ExactlyOneLine", "-----BEGIN X-----" + kBody64 + "-----END X-----",
                   "-----BEGIN X-----\n" + kBody64 + "\n-----END X-----"},
        RewrapCase{"LongerBody",
                   "-----BEGIN RSA PRIVATE KEY-----" + kBody64 + kBody64 +
                       "xyz=" + "-----END RSA PRIVATE KEY-----",
                   "-----BEGIN RSA PRIVATE KEY-----\n" + kBody64 + "\n" + kBody64 + "\nxyz=\n" +
                       "-----END RSA PRIVATE KEY-----"},
        RewrapCase{"EmptyBody", "-----BEGIN A----------END A-----",
                   "-----BEGIN A-----\n-----END A-----"},
        RewrapCase{"DifferentLabels", "-----BEGIN A-----b-----END C-----",
                   "-----BEGIN A-----\nb\n-----END C-----"},
        RewrapCase{"AlreadyWrapped", "-----BEGIN X-----\nMIIB\n-----END X-----",
                   "-----BEGIN X-----\nMIIB\n-----END X-----"},
        RewrapCase{"TrailingNewline", "-----BEGIN X-----MIIB-----END X-----\n",
                   "-----BEGIN X-----MIIB-----END X-----\n"},
        RewrapCase{"TextBefore", " -----BEGIN X-----MIIB-----END X-----",
                   " -----BEGIN X-----MIIB-----END X-----"},
        RewrapCase{"LabelWithDash", "-----BEGIN X-Y-----MIIB-----END X-Y-----",
                   "-----BEGIN X-Y-----MIIB-----END X-Y-----"},
        RewrapCase{"HeaderOnly", "-----BEGIN X-----", "-----BEGIN X-----"},
        RewrapCase{"Empty", "", ""}, RewrapCase{"Base64Only", "TUlJQg==", "TUlJQg=="}),
    [](const ::testing::TestParamInfo<RewrapCase>& info) { return info.param.name; });

// The definition of the re-wrap: a whole-text match of
// "(-----BEGIN [A-Za-z0-9 ]*-----)([^\n]*)(-----END [A-Za-z0-9 ]*-----)" whose middle group is
// cut into lines of 64 characters.
std::string ReferenceRewrap(const std::string& text) {
  static const std::regex pem(
      "(-----BEGIN [A-Za-z0-9 ]*-----)([^\n]*)(-----END [A-Za-z0-9 ]*-----)");
  std::smatch match;
  if (!std::regex_match(text, match, pem)) return text;
  std::string result = match.str(1) + "\n";
  const std::string body = match.str(2);
  for (size_t pos = 0; pos < body.size(); pos += 64) result += body.substr(pos, 64) + "\n";
  return result + match.str(3);
}

TEST(RewrapPemDefinitionTest, AgreesWithTheRegularExpression) {
  const std::vector<std::string> pieces = {"-----BEGIN ", "-----END ", "-----", "-", "A",
                                           " ",           "b9",        "\n",    "=", "END "};
  std::mt19937 random(20240611);
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
  std::bernoulli_distribution coin(0.8);
  auto some_pieces = [&](int most) {
    std::string text;
    for (int n = std::uniform_int_distribution<int>(0, most)(random); n > 0; --n) {
      text += pieces[piece(random)];
    }
    return text;
  };
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    // Mostly shaped like a PEM block, with random parts in between.
    std::string text = coin(random) ? "-----BEGIN " : "";
    text += some_pieces(6);
    text += coin(random) ? "-----END " : "";
    text += some_pieces(2);
    text += coin(random) ? "-----" : "";
    const std::string expected = ReferenceRewrap(text);
    ASSERT_EQ(RewrapPem(text), expected) << "text '" << text << "'";
    matched += expected != text;
  }
  EXPECT_GT(matched, 100);  // the pieces do form PEM blocks often enough
}

TEST(SSLOptionsTest, StoresTheFieldsAndRewrapsThePemTexts) {
  const std::string one_line = "-----BEGIN C-----MIIB-----END C-----";
  const std::string wrapped = "-----BEGIN C-----\nMIIB\n-----END C-----";
  const SSLOptions options(true, "ca.pem", "cert.pem", "key.pem", "kp", "b.p12", "pp", one_line,
                           one_line, one_line, one_line, true);
  EXPECT_TRUE(options.enabled());
  EXPECT_EQ(options.ca_file(), "ca.pem");
  EXPECT_EQ(options.cert_file(), "cert.pem");
  EXPECT_EQ(options.key_file(), "key.pem");
  EXPECT_EQ(options.key_passphrase(), "kp");
  EXPECT_EQ(options.pkcs12_file(), "b.p12");
  EXPECT_EQ(options.pkcs12_passphrase(), "pp");
  EXPECT_EQ(options.ca(), wrapped);
  EXPECT_EQ(options.cert(), wrapped);
  EXPECT_EQ(options.key(), wrapped);
  EXPECT_EQ(options.pkcs12(), one_line);  // Base64, not PEM: left as it is
  EXPECT_TRUE(options.negotiate_encryption());

  const SSLOptions copy = options;
  EXPECT_EQ(copy.key(), wrapped);
}

TEST(SSLOptionsTest, DefaultIsDisabled) {
  const SSLOptions options;
  EXPECT_FALSE(options.enabled());
  EXPECT_FALSE(options.negotiate_encryption());
  EXPECT_EQ(options.ca_file() + options.cert_file() + options.key_file() +
                options.key_passphrase() + options.pkcs12_file() + options.pkcs12_passphrase() +
                options.ca() + options.cert() + options.key() + options.pkcs12(),
            "");
}

}  // namespace
}  // namespace norvane::rpc
