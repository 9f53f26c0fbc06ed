#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/util/feature_flag.h"
#include "client/options/options.h"
#include "test/client/options/options_test_util.h"
#include "test/client/log/logged_messages.h"

namespace norvane {
namespace {

using ::testing::Contains;
using testing::FeatureFlagRestorer;
using testing::MutableArgv;

const char kEitherFiles[] =
    "If you use certificate files, you have to specify either --ca-file, or all three options "
    "--ca-file, --cert-file and --key-file.";
const char kAllThreeFiles[] =
    "If you use certificate files, you have to specify all three options --ca-file, --cert-file "
    "and --key-file.";
const char kEitherSections[] =
    "If you use certificates from configuration files, you have to specify either <ca>...</ca>, "
    "or all three options <ca>...</ca>, <cert>...</cert> and <key>...</key>.";
const char kAllThreeSections[] =
    "If you use certificates from configuration files, you have to specify all three options "
    "<ca>...</ca>, <cert>...</cert> and <key>...</key>.";
const char kSeveralSources[] =
    "You must not specify certificates through multiple ways. Certificates are found through: ";
const char kBothPassphrases[] =
    "You can only use PEM files OR a PKCS#12 certificate. However, you specified the password "
    "option for both.";

const char kOneLinePem[] = "-----BEGIN CERTIFICATE-----MIIB-----END CERTIFICATE-----";
const char kWrappedPem[] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";

// The fields of the TLS record in one comparable value.
struct Record {
  bool enabled;
  std::vector<std::string> texts;  // ca_file, cert_file, key_file, key_passphrase, pkcs12_file,
                                   // pkcs12_passphrase, ca, cert, key, pkcs12
  bool negotiate;
  bool operator==(const Record&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
  os << "{" << r.enabled << ",";
  for (const std::string& t : r.texts) os << " '" << t << "'";
  return os << ", " << r.negotiate << "}";
}

Record FromOptions(const rpc::SSLOptions& s) {
  return {s.enabled(),
          {s.ca_file(), s.cert_file(), s.key_file(), s.key_passphrase(), s.pkcs12_file(),
           s.pkcs12_passphrase(), s.ca(), s.cert(), s.key(), s.pkcs12()},
          s.negotiate_encryption()};
}

const Record kDisabled{false, std::vector<std::string>(10), false};

struct TlsCase {
  std::string name;
  std::vector<std::string> arguments;
  bool negotiate;
  std::string error;  // expected validation error, or empty
  Record record;      // expected record when validation passes
};

class TlsOptionsTest : public ::testing::TestWithParam<TlsCase> {
 protected:
  FeatureFlagRestorer restore_;
};

TEST_P(TlsOptionsTest, ValidatesAndBuildsTheRecord) {
  const TlsCase& c = GetParam();
  if (!c.negotiate) FeatureFlag::DisableFeature("negotiate_encryption");
  Options options;
  options.ParseArguments(c.arguments);
  if (!c.error.empty()) {
    try {
      options.ValidateTlsOptions();
      FAIL() << "no exception";
    } catch (const InvalidCommandLineParametersException& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    return;
  }
  EXPECT_NO_THROW(options.ValidateTlsOptions());
  EXPECT_EQ(FromOptions(options.CreateSSLOptions()), c.record);
  EXPECT_EQ(options.IsTlsConfigured(), c.record.enabled);
}

Record Enabled(std::vector<std::string> texts) {
  return {true, std::move(texts), true};
}

INSTANTIATE_TEST_SUITE_P(
    Sources, TlsOptionsTest,
    ::testing::Values(
        TlsCase{"Nothing", {}, true, "", kDisabled},
        TlsCase{"NotlsIgnoresEverything",
                {"--notls", "--ca-file=a", "--key-file=k", "--key-passphrase=x",
                 "--pkcs12-passphrase=y", "--ca=C"},
                true,
                "",
                kDisabled},
        TlsCase{"CaFileAlone",
                {"--ca-file=ca.pem"},
                true,
                "",
                Enabled({"ca.pem", "", "", "", "", "", "", "", "", ""})},
        TlsCase{"CaFileAloneWithoutNegotiation", {"--ca-file=ca.pem"}, false, kAllThreeFiles, {}},
        TlsCase{"CaAndKeyFiles", {"--ca-file=a", "--key-file=k"}, true, kEitherFiles, {}},
        TlsCase{"CertFileAlone", {"--cert-file=c"}, true, kEitherFiles, {}},
        TlsCase{"PemFiles",
                {"--ca-file=a", "--cert-file=c", "--key-file=k", "--key-passphrase=kp"},
                true,
                "",
                Enabled({"a", "c", "k", "kp", "", "", "", "", "", ""})},
        TlsCase{"PemFilesWithoutNegotiation",
                {"--ca-file=a", "--cert-file=c", "--key-file=k"},
                false,
                "",
                {true, {"a", "c", "k", "", "", "", "", "", "", ""}, false}},
        TlsCase{"CaSectionAlone",
                {std::string("--ca=") + kOneLinePem},
                true,
                "",
                Enabled({"", "", "", "", "", "", kWrappedPem, "", "", ""})},
        TlsCase{"CaSectionWithoutNegotiation", {"--ca=C"}, false, kAllThreeSections, {}},
        TlsCase{"CaAndCertSections", {"--ca=C", "--cert=X"}, true, kEitherSections, {}},
        TlsCase{"KeySectionAlone", {"--key=K"}, true, kEitherSections, {}},
        TlsCase{"PemSections",
                {std::string("--ca=") + kOneLinePem, std::string("--cert=") + kOneLinePem,
                 std::string("--key=") + kOneLinePem, "--key-passphrase=kp"},
                true,
                "",
                Enabled({"", "", "", "kp", "", "", kWrappedPem, kWrappedPem, kWrappedPem, ""})},
        // Neither a complete set nor a CA-only file source: the CA text is used.
        TlsCase{"CertFileWithCaSection",
                {"--cert-file=c", "--ca=C"},
                true,
                "",
                Enabled({"", "", "", "", "", "", "C", "", "", ""})},
        TlsCase{"PemFilesAndPkcs12File",
                {"--ca-file=a", "--cert-file=c", "--key-file=k", "--pkcs12-file=b.p12"},
                true,
                std::string(kSeveralSources) +
                    "PEM certificate from file, PKCS#12 certificate from file",
                {}},
        TlsCase{"CaSectionAndCaFile",
                {"--ca=C", "--ca-file=a"},
                true,
                std::string(kSeveralSources) +
                    "PEM CA certificate from configuration file, PEM CA certificate from file",
                {}},
        TlsCase{"BothPassphrases",
                {"--key-passphrase=a", "--pkcs12-passphrase=b"},
                true,
                kBothPassphrases,
                {}},
        TlsCase{"Pkcs12File",
                {"--pkcs12-file=b.p12", "--pkcs12-passphrase=pp"},
                true,
                "",
                Enabled({"", "", "", "", "b.p12", "pp", "", "", "", ""})},
        TlsCase{"Pkcs12Text",
                {"--pkcs12=QUJD", "--pkcs12-passphrase=pp"},
                true,
                "",
                Enabled({"", "", "", "", "", "pp", "", "", "", "QUJD"})}),
    [](const ::testing::TestParamInfo<TlsCase>& info) { return info.param.name; });

TEST(TlsOptionsPredicatesTest, CaOnlyPredicates) {
  Options options;
  options.ca_ = "C";
  EXPECT_TRUE(options.HasCaOnlyFromConfig());
  options.cert_ = "X";
  EXPECT_TRUE(options.HasCaOnlyFromConfig());  // cert and key are not both given
  options.key_ = "K";
  EXPECT_FALSE(options.HasCaOnlyFromConfig());
  EXPECT_TRUE(options.HasPemFromConfig());

  Options files;
  files.ca_file_ = "a";
  files.key_file_ = "k";
  EXPECT_TRUE(files.HasCaFileOnly());
  files.pkcs12_ = "P";
  EXPECT_FALSE(files.HasCaFileOnly());
}

// Runs `body` with standard input read from /dev/null, as a daemon has it.
template <typename Fn>
void WithoutTerminal(Fn body) {
  const int saved = dup(STDIN_FILENO);
  const int null = open("/dev/null", O_RDONLY);
  ASSERT_GE(saved, 0);
  ASSERT_GE(null, 0);
  dup2(null, STDIN_FILENO);
  close(null);
  body();
  dup2(saved, STDIN_FILENO);
  close(saved);
}

TEST(TlsOptionsPromptTest, WithoutTerminalNothingIsAsked) {
  Options options;
  options.ParseArguments(
      {"--key-file=k.pem", "--key-passphrase=-", "--pkcs12-file=b.p12", "--pkcs12-passphrase=-"});
  const testing::LoggedMessages logged;
  WithoutTerminal([&] { options.PromptForPassphrases(); });
  EXPECT_EQ(options.key_passphrase_, "-");
  EXPECT_EQ(options.pkcs12_passphrase_, "-");
  const std::vector<std::string> messages = logged.Get();
  EXPECT_THAT(messages, Contains("Cannot ask for the PEM private key passphrase: standard input "
                                 "is not a terminal."));
  EXPECT_THAT(messages, Contains("Cannot ask for the PKCS#12 certificate passphrase: standard "
                                 "input is not a terminal."));
}

TEST(TlsOptionsPromptTest, NoPromptForKeysGivenAsText) {
  Options options;
  options.ParseArguments({"--key=K", "--key-passphrase=-", "--pkcs12=P", "--pkcs12-passphrase=-"});
  const testing::LoggedMessages logged;
  // Had it tried to ask, it would have logged that there is no terminal.
  WithoutTerminal([&] { options.PromptForPassphrases(); });
  EXPECT_EQ(options.key_passphrase_, "-");
  EXPECT_EQ(options.pkcs12_passphrase_, "-");
  EXPECT_TRUE(logged.Get().empty());
}

struct ScrubCase {
  std::string name;
  std::string key_passphrase;
  std::string pkcs12_passphrase;
  std::vector<std::string> argv;
  std::vector<int> zeroed;  // indexes of the arguments that must be zeroed
};

class ScrubPassphraseTest : public ::testing::TestWithParam<ScrubCase> {};

TEST_P(ScrubPassphraseTest, ZeroesTheArgumentsHoldingThePassphrase) {
  const ScrubCase& c = GetParam();
  Options options;
  options.key_passphrase_ = c.key_passphrase;
  options.pkcs12_passphrase_ = c.pkcs12_passphrase;
  MutableArgv argv(c.argv);
  options.ScrubPassphraseFromArguments(argv.argc(), argv.argv());
  for (int i = 0; i < argv.argc(); ++i) {
    const bool expect_zeroed = std::find(c.zeroed.begin(), c.zeroed.end(), i) != c.zeroed.end();
    EXPECT_EQ(argv.IsZeroed(i), expect_zeroed) << "argument " << i;
    if (!expect_zeroed) {
      EXPECT_EQ(argv.Get(i), c.argv[static_cast<size_t>(i)]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ScrubPassphraseTest,
    ::testing::Values(
        ScrubCase{"AttachedAndInsideOtherArguments",
                  "s3cret",
                  "",
                  {"s3cret-prog", "--key-passphrase=s3cret", "--cfg=/etc/s3cret.cfg", "--notls"},
                  {1, 2}},
        ScrubCase{
            "SeparateToken", "s3cret", "", {"prog", "--key-passphrase", "s3cret", "--x"}, {2}},
        ScrubCase{"Pkcs12PassphraseFirst",
                  "kp",
                  "pp",
                  {"prog", "--key-passphrase=kp", "--pkcs12-passphrase=pp"},
                  {2}},
        ScrubCase{"PromptMarkerIsNoPassphrase", "-", "-", {"prog", "--key-passphrase=-", "-x"}, {}},
        ScrubCase{"PromptedPkcs12FallsBackToKey",
                  "kp",
                  "-",
                  {"prog", "--key-passphrase=kp", "--pkcs12-passphrase=-"},
                  {1}},
        ScrubCase{"NoPassphrase", "", "", {"prog", "--x="}, {}},
        ScrubCase{"ProgramNameOnly", "prog", "", {"prog"}, {}}),
    [](const ::testing::TestParamInfo<ScrubCase>& info) { return info.param.name; });

}  // namespace
}  // namespace norvane
