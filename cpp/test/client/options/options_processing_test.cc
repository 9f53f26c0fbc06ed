/*
 * Checks how values from arguments, the environment variable and a configuration file are merged
 * and then applied. Most tests call ParseArguments first and ProcessConfiguration second. The
 * second call reads the file, resolves the registry addresses and switches the feature flags.
 * Earlier sources win, because a later parse does not replace a value that was given explicitly.
 * The last tests drive the entry points that run the whole sequence on an argument vector and zero
 * a passphrase in it. Flags and environment belong to the process, so the fixture and scoped
 * helpers put them back.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/program_options.hpp>

#include "client/base/exceptions.h"
#include "client/util/feature_flag.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "client/options/options.h"
#include "test/client/options/options_test_util.h"
#include "test/client/log/logged_messages.h"

namespace norvane {
namespace {

namespace po = boost::program_options;

using testing::AdapterLikeOptions;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::ExpectOptionsError;
using testing::FeatureFlagRestorer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MutableArgv;
using ::testing::Not;
using testing::ScopedEnvironmentVariable;
using testing::TemporaryDirectory;

// Every test runs without the environment variable and restores the feature flags.
class OptionsProcessingTest : public ::testing::Test {
 protected:
  // Unset is not the same as empty here: an unset variable causes no parse at all, an empty one
  // causes a parse of no words. A test that needs a value declares its own scoped variable, which
  // ends before this member does.
  ScopedEnvironmentVariable no_environment_{kClientOptionsEnvironmentVariable, std::nullopt};
  // ProcessConfiguration switches process-wide flags, both from --features and for multi-tenant
  // mode. Without the restore, a test's outcome would depend on which tests ran before it.
  FeatureFlagRestorer restore_flags_;
  TemporaryDirectory dir_;
};

// log-level stands in both sources and keeps the argument's INFO, as the arguments are parsed
// first. registry stands in the file alone and is taken from there, and the spaces around its "="
// do not become part of the value.
TEST_F(OptionsProcessingTest, ArgumentsWinOverTheConfigurationFile) {
  const std::string cfg = dir_.Write("client.cfg", "log-level=DEBUG\nregistry = r1:7000\n");
  Options options;
  options.ParseArguments({"--log-level", "INFO", "--cfg=" + cfg});
  options.ProcessConfiguration(false);
  EXPECT_EQ(options.log_level_, "INFO");
  EXPECT_THAT(options.registry_addresses_, ElementsAre("r1:7000"));
}

// The tag's name is the option's name, and the lines between the tags are joined without a
// separator into one value. Sections and key=value lines can be mixed in one file.
TEST_F(OptionsProcessingTest, SectionBecomesOneOption) {
  const std::string cfg = dir_.Write("client.cfg",
                                     "registry=r1\n<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n"
                                     "-----END CERTIFICATE-----\n</ca>\n");
  Options options;
  options.ReadConfigFile(cfg, true);
  EXPECT_EQ(options.ca_, "-----BEGIN CERTIFICATE-----MIIB-----END CERTIFICATE-----");
  // The TLS record breaks the joined lines up again.
  options.ProcessConfiguration(false);
  // Line breaks come back after the BEGIN marker and before the END marker, with none after the
  // last line.
  EXPECT_EQ(options.CreateSSLOptions().ca(),
            "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----");
}

TEST_F(OptionsProcessingTest, UnknownKeysAreLoggedByTheirLineWithoutTheirValues) {
  // A key that has no option name's form (a line of a password file) is told by its line alone.
  const std::string cfg = dir_.Write(
      "client.cfg",
      "key-pasphrase=hunter2\n  # note\nregistry=r1\nroot:$6$hunter2:19000:0:99999:7:::\n");
  Options options;
  // Declared before the read, because the messages checked below are logged during it.
  const testing::LoggedMessages logged;
  options.ReadConfigFile(cfg, true);
  const std::vector<std::string> messages = logged.Get();
  EXPECT_THAT(messages,
              Contains("Unrecognized option key-pasphrase in line 1 of config file " + cfg));
  EXPECT_THAT(messages, Contains("Unrecognized option in line 2 of config file " + cfg));
  EXPECT_THAT(messages, Contains("Unrecognized option in line 4 of config file " + cfg));
  EXPECT_THAT(messages, Contains("Reading configuration file: " + cfg));
  for (const std::string& message : messages) EXPECT_THAT(message, Not(HasSubstr("hunter2")));
  EXPECT_EQ(options.registry_, "r1");
}

TEST_F(OptionsProcessingTest, FileFailuresNameTheFile) {
  struct Case {
    std::string contents;
    std::string error;
  };
  // Each error names the line and at most the option's name: the values here are secrets.
  const std::vector<Case> cases = {
      {"<ca>x\n", "No text after tag 'ca' allowed in line 1"},
      {"<ca>\nA\n</cert>\n", "Closing tag 'cert' in line 3 does not match opening tag 'ca' of line 1"},
      {"<key>\nA\n", "No closing tag found in config file for the tag 'key' of line 1"},
      {"=x\n", "No key found in line 1"},
      {"nofscheck=hunter2\n", "option 'nofscheck' in line 1 takes no value"},
      {"<ca>\n</ca>\n", "option 'ca' in line 1 needs a value"},
      {"registry=\n", "option 'registry' in line 1 needs a value"},
      {"registry=r1\nretry-delay=hunter2\n", "the value of option 'retry-delay' in line 2 is invalid"},
      {"cache-mappings=hunter2\n", "the value of option 'cache-mappings' in line 1 is invalid"},
      {"log-level=INFO\n\nlog-level=hunter2\n",
       "option 'log-level' in line 3 is given before, in line 1"},
  };
  for (const Case& c : cases) {
    const std::string cfg = dir_.Write("bad.cfg", c.contents);
    // Each case needs a fresh set, since a value taken from one case's file would stay in place
    // for the next.
    Options options;
    const testing::LoggedMessages logged;
    try {
      options.ReadConfigFile(cfg, true);
      // This records the failure without leaving the test, so the log is still checked and the
      // remaining cases still run.
      ADD_FAILURE() << "no exception for " << c.contents;
    } catch (const InvalidCommandLineParametersException& e) {
      EXPECT_EQ(e.what(), "Failed to parse config file: " + cfg + " Error: " + c.error);
    }
    // The log is checked apart from the exception, because a secret could get out by either way.
    for (const std::string& message : logged.Get()) {
      EXPECT_THAT(message, Not(HasSubstr("hunter2"))) << c.contents;
    }
  }
}

// An option set that parses a group of its own on what the client's parse leaves, as an
// adapter's does, and so finds that group's options too.
class OptionsWithAGroupOfTheirOwn : public Options {
 public:
  // The option is bound to the address of mount_tag_, which po::notify writes to.
  OptionsWithAGroupOfTheirOwn() {
    own_->add_options()("mount-tag", po::value<std::string>(&mount_tag_), "A tag.");
  }
  // The base parse goes first and returns what it does not know, and only that remainder meets the
  // own group. The own parser does not allow unregistered options, so a word that neither group
  // knows throws. The empty result tells the caller that nothing is left over.
  std::vector<std::string> ParseArguments(const std::vector<std::string>& arguments) override {
    const std::vector<std::string> rest = Options::ParseArguments(arguments);
    // own_variables_ is kept across calls, and po::store leaves a value alone that an earlier call
    // stored explicitly. A repeat in a later parse therefore raises no error here and has to be
    // noticed by the file reader.
    po::store(po::command_line_parser(rest).options(*own_).run(), own_variables_);
    po::notify(own_variables_);
    return {};
  }
  // The file reader can learn of mount-tag only through this override. The false turns off
  // matching by abbreviation, so "mount" does not find "mount-tag". The pointer belongs to the
  // group that holds the option and must not be deleted.
  const po::option_description* FindOption(const std::string& name) const override {
    if (const po::option_description* known = Options::FindOption(name)) return known;
    return own_->find_nothrow(name, false);
  }

  std::string mount_tag_;

 private:
  std::unique_ptr<po::options_description> own_ = std::make_unique<po::options_description>();
  po::variables_map own_variables_;
};

// The file is parsed a line at a time, so the two mount-tag lines never meet in one parse where
// the library would refuse them. The error names both lines, 3 and 1, but neither value.
TEST_F(OptionsProcessingTest, AnOptionOfTheSetsOwnGroupGivenTwiceInAFileIsRefused) {
  const std::string cfg =
      dir_.Write("client.cfg", "mount-tag=hunter2\nregistry=r1\nmount-tag=hunter3\n");
  OptionsWithAGroupOfTheirOwn options;
  ExpectOptionsError([&] { options.ReadConfigFile(cfg, true); },
                     "Failed to parse config file: " + cfg +
                         " Error: option 'mount-tag' in line 3 is given before, in line 1");
  // Once in the file, it is read.
  OptionsWithAGroupOfTheirOwn once;
  // A second set is used so that nothing from the refused file can be left in it.
  once.ReadConfigFile(dir_.Write("once.cfg", "mount-tag=t1\nregistry=r1\n"), true);
  EXPECT_EQ(once.mount_tag_, "t1");
}

TEST_F(OptionsProcessingTest, MissingFileFailsOnlyWhenItMustExist) {
  const std::string missing = dir_.path() + "/missing.cfg";
  Options options;
  // The second argument tells whether the file must exist. With false, a missing file is passed
  // over without an error.
  EXPECT_NO_THROW(options.ReadConfigFile(missing, false));
  ExpectOptionsError([&] { options.ReadConfigFile(missing, true); },
                     "Failed to parse config file: " + missing + " Error: Configuration file '" +
                         missing + "' is not readable.");
  // ParseArguments only stores the path. The error comes from ProcessConfiguration, and as a
  // registry is given, the missing file is the only cause left.
  options.ParseArguments({"--cfg=" + missing, "--registry=r1"});
  EXPECT_THROW(options.ProcessConfiguration(false), InvalidCommandLineParametersException);

  // The default file is optional.
  Options defaults;
  defaults.ParseArguments({"--registry=r1"});
  EXPECT_NO_THROW(defaults.ProcessConfiguration(true));
}

// The port staying 0 shows that second.cfg was not opened. config_file_ keeps the path from the
// arguments, since the file's cfg line comes later.
TEST_F(OptionsProcessingTest, FileNamedInsideTheConfigurationFileIsNotRead) {
  const std::string second = dir_.Write("second.cfg", "http-port=2\n");
  const std::string first = dir_.Write("first.cfg", "cfg=" + second + "\nregistry=r1\n");
  Options options;
  options.ParseArguments({"--cfg=" + first});
  options.ProcessConfiguration(false);
  EXPECT_EQ(options.config_file_, first);
  EXPECT_EQ(options.http_port_, 0);
}

// The list is split at ":", and a leading "no" switches the named flag off. The flags change in
// ProcessConfiguration.
TEST_F(OptionsProcessingTest, FeatureList) {
  {
    Options options;
    options.ParseArguments({"--registry=r1", "--features=nonegotiate_encryption:new_net_client"});
    options.ProcessConfiguration(false);
    EXPECT_FALSE(features::negotiate_encryption.IsEnabled());
    EXPECT_TRUE(features::new_net_client.IsEnabled());
  }
  {
    Options options;
    options.ParseArguments({"--registry=r1", "--features=all:nonew_net_client"});
    // "all" has its special meaning only as the whole value. Inside a list it is looked up as a
    // flag's name and refused.
    ExpectOptionsError([&] { options.ProcessConfiguration(false); }, "Unknown feature all");
  }
  {
    // Switched off first, so that only the list can have switched it on again. The two colons
    // enclose an empty name, which is why the error ends in a space. Names before the bad one have
    // already been applied when the error is thrown.
    FeatureFlag::DisableFeature("pattern_detector_ng");
    Options options;
    options.ParseArguments({"--registry=r1", "--features=pattern_detector_ng::new_net_client"});
    ExpectOptionsError([&] { options.ProcessConfiguration(false); }, "Unknown feature ");
    EXPECT_TRUE(features::pattern_detector_ng.IsEnabled());
  }
  {
    FeatureFlag::DisableFeature("streaming_volume_list");
    Options options;
    options.ParseArguments({"--registry=r1", "--features=all"});
    options.ProcessConfiguration(false);
    EXPECT_TRUE(features::streaming_volume_list.IsEnabled());
  }
}

TEST_F(OptionsProcessingTest, EnabledFeaturesAreListedInTheMetric) {
  Options options;
  options.ParseArguments({"--registry=r1", "--features=oft-job-id-aggregation"});
  options.ProcessConfiguration(false);
  MetricSnapshot metrics = MetricRegistry::GetInstance()->GetMetrics();
  const auto metric = metrics.find("/client/features");
  // An assertion, because the iterator is dereferenced below.
  ASSERT_NE(metric, metrics.end());
  std::string listed;
  // Keys and values are joined into one text, so the check does not depend on which of them holds
  // the flag's name.
  for (const auto& [key, value] : metric->second->ToKeyValue()) listed += key + "=" + value + ";";
  EXPECT_THAT(listed, HasSubstr("oft-job-id-aggregation"));
}

// The switch stands only in the file, so this error can appear only if the certificate check runs
// after the file is read and its flags are applied.
TEST_F(OptionsProcessingTest, NegotiationSwitchedOffInTheFileMakesCaFileAloneFail) {
  const std::string cfg = dir_.Write("client.cfg", "features=nonegotiate_encryption\n");
  Options options;
  options.ParseArguments({"--registry=r1", "--ca-file=ca.pem", "--cfg=" + cfg});
  ExpectOptionsError([&] { options.ProcessConfiguration(false); },
                     "If you use certificate files, you have to specify all three options "
                     "--ca-file, --cert-file and --key-file.");
}

// Parsing keeps both switches as given. The conflict is settled in ProcessConfiguration, which
// clears the allowing one.
TEST_F(OptionsProcessingTest, DisallowedMinidumpUploadWins) {
  Options options;
  options.ParseArguments(
      {"--registry=r1", "--allow-minidump-upload", "--disallow-minidump-upload"});
  options.ProcessConfiguration(false);
  EXPECT_FALSE(options.allow_minidump_upload_);
}

TEST_F(OptionsProcessingTest, UmaskFlagFollowsTheConstant) {
  Options options;
  options.ParseArguments({"--registry=r1", "--apply-umask-at-metadata-service=false"});
  options.ProcessConfiguration(false);
  EXPECT_FALSE(options.ApplyUmaskAtMetadataService());

  // The false given above does not carry over to a set that is parsed later without the option.
  Options defaults;
  defaults.ParseArguments({"--registry=r1"});
  defaults.ProcessConfiguration(false);
  EXPECT_TRUE(defaults.ApplyUmaskAtMetadataService());
}

// log-level is in both sources and keeps the argument's value, while the other two options come
// from the variable alone. The unknown word and the extra spaces cause no error.
TEST_F(OptionsProcessingTest, EnvironmentWordsComeAfterTheArguments) {
  ScopedEnvironmentVariable variable(kClientOptionsEnvironmentVariable,
                                     "--log-level DEBUG  --nofscheck --http-port=3 --unknown ");
  Options options;
  options.ParseArgumentsAndEnvironment({"--log-level", "INFO", "--registry=r1"}, false);
  EXPECT_EQ(options.log_level_, "INFO");
  EXPECT_TRUE(options.nofscheck_);
  EXPECT_EQ(options.http_port_, 3);
}

// Words are split at spaces only. Quotes stay in the text as ordinary characters and a tab does
// not separate, so this value gives two words.
TEST_F(OptionsProcessingTest, EnvironmentHasNoQuoting) {
  ScopedEnvironmentVariable variable(kClientOptionsEnvironmentVariable, "--hostname=\"a b\"\t--x");
  AdapterLikeOptions options;
  options.ParseEnvironmentOptions();
  ASSERT_EQ(options.parse_calls_.size(), 1u);
  EXPECT_THAT(options.parse_calls_[0], ElementsAre("--hostname=\"a", "b\"\t--x"));
  EXPECT_EQ(options.hostname_, "\"a");
  EXPECT_EQ(options.volume_url_, "b\"\t--x");  // the adapter's positional argument
}

TEST_F(OptionsProcessingTest, EmptyEnvironmentStillParses) {
  {
    AdapterLikeOptions options;
    options.ParseEnvironmentOptions();
    EXPECT_TRUE(options.parse_calls_.empty());  // unset: nothing to parse
  }
  ScopedEnvironmentVariable variable(kClientOptionsEnvironmentVariable, "");
  AdapterLikeOptions options;
  options.ParseArguments({"--registry=r1"});
  // Set after the first parse, as an adapter does with its positional argument. The "//" rule is
  // applied inside a parse, so the empty environment has to cause one more parse to turn this into
  // "r1/tenant/vol".
  options.volume_url_ = "//tenant/vol";
  options.ParseEnvironmentOptions();
  EXPECT_THAT(options.parse_calls_, ElementsAre(ElementsAre("--registry=r1"), IsEmpty()));
  EXPECT_TRUE(options.multi_tenant_);
  EXPECT_EQ(options.volume_url_, "r1/tenant/vol");
}

TEST_F(OptionsProcessingTest, ParseClientOptionsRunsTheWholeSequence) {
  const std::string cfg = dir_.Write("client.cfg", "readdir-chunk-size=5\nlog-level=DEBUG\n");
  // The vector has to be writable, because the call overwrites the passphrase in place. That
  // argument has index 6, as "--log-level" and "INFO" take one index each.
  MutableArgv argv({"norvane", "--registry=r1:7000,r2", "--log-level", "INFO", "//tenant/vol",
                    "--cfg=" + cfg, "--key-passphrase=s3cr3t", "--unknown"});
  AdapterLikeOptions options;
  const std::vector<std::string> rest =
      ParseClientOptions(&options, argv.argc(), argv.argv(), false);
  EXPECT_THAT(rest, ElementsAre("--unknown"));
  EXPECT_EQ(options.readdir_chunk_size_, 5);
  EXPECT_EQ(options.log_level_, "INFO");
  // The adapter stored the volume URL after the first parse; the file's parse applied "//".
  EXPECT_TRUE(options.multi_tenant_);
  EXPECT_EQ(options.volume_url_, "r1:7000,r2/tenant/vol");
  // A host without a port gets 7861, and r1 keeps the port it was given.
  EXPECT_THAT(options.registry_addresses_, ElementsAre("r1:7000", "r2:7861"));
  EXPECT_EQ(options.volume_, "");
  // In multi-tenant mode the volume stays empty, and tenant and volume together form the path,
  // without a leading slash.
  EXPECT_EQ(options.path_in_volume_, "tenant/vol");
  EXPECT_EQ(options.validate_calls_, 1);
  EXPECT_TRUE(features::tenant_hierarchy.IsEnabled());
  // The file's arguments went through the adapter's parser too, a line at a time.
  ASSERT_EQ(options.parse_calls_.size(), 3u);
  EXPECT_THAT(options.parse_calls_[1], ElementsAre("--readdir-chunk-size=5"));
  EXPECT_THAT(options.parse_calls_[2], ElementsAre("--log-level=DEBUG"));
  EXPECT_TRUE(argv.IsZeroed(6));
  EXPECT_EQ(argv.Get(0), "norvane");
  EXPECT_EQ(argv.Get(1), "--registry=r1:7000,r2");
}

// Without a registry the processing throws before the arguments are zeroed, so the vector is left
// as it was passed.
TEST_F(OptionsProcessingTest, FailedProcessingScrubsNothing) {
  MutableArgv argv({"norvane", "--key-passphrase=s3cr3t"});
  Options options;
  EXPECT_THROW(ParseClientOptions(&options, argv.argc(), argv.argv(), false),
               InvalidCommandLineParametersException);
  EXPECT_EQ(argv.Get(1), "--key-passphrase=s3cr3t");
}

TEST_F(OptionsProcessingTest, WithEnvironmentEntryPoint) {
  ScopedEnvironmentVariable variable(kClientOptionsEnvironmentVariable, "--registry=env");
  MutableArgv argv({"norvane", "--pkcs12-passphrase=pp", "--notls", "--key-passphrase=kp"});
  Options options;
  ParseClientOptionsWithEnvironment(&options, argv.argc(), argv.argv(), false);
  // The arguments name no registry, so the address can only come from the variable, completed by
  // the default port.
  EXPECT_THAT(options.registry_addresses_, ElementsAre("env:7861"));
  EXPECT_TRUE(argv.IsZeroed(1));
  EXPECT_EQ(argv.Get(3), "--key-passphrase=kp");
}

}  // namespace
}  // namespace norvane
