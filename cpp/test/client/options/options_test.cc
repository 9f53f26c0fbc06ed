/*
 * Checks the option set step by step: initial values, parsing, ranges, help text, address
 * resolution, validation and the RPC options made from it. Many tests set fields directly and call
 * a single step, so that a result does not depend on the steps that normally run before. Parses
 * add up within one set: an explicit value stays, while a default gives way to a later explicit
 * value. Configuration constants and feature flags are shared by the whole process, so tests that
 * change them must put them back or rely on the next parse to do so.
 */
#include "client/options/options.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/program_options/options_description.hpp>

#include "client/base/exceptions.h"
#include "client/util/feature_flag.h"
#include "client/base/global_constant.h"
#include "client/util/system_probes.h"
#include "client/base/version.h"
#include "client/options/cache_size.h"
#include "test/client/options/options_test_util.h"
#include "test/client/log/logged_messages.h"

namespace norvane {
namespace {

using testing::AdapterLikeOptions;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::ExpectOptionsError;
using testing::FeatureFlagRestorer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::TemporaryDirectory;

// Being defined is enough to make the constant an option under its own name. The tests below rely
// on its default 7 and on the range 0 to 100.
GlobalConstant<int> testAnswer("options_test.answer", 7, "A constant of the option tests", 0, 100);
// The "featureManager" in its name keeps this constant from becoming an option.
GlobalConstant<int> testSwitchedByName("options_test.featureManager", 1,
                                       "A constant without option", 0, 10);

// The program's name alone counts as no arguments. The values below are the ones a user gets
// without any configuration.
TEST(OptionsTest, NoArgumentsKeepInitialValuesAndFailValidation) {
  Options options;
  const char* argv[] = {"mount.norvane"};
  EXPECT_THAT(options.ParseCommandLine(1, argv), IsEmpty());
  EXPECT_TRUE(options.no_arguments_);
  EXPECT_FALSE(options.help_);
  EXPECT_EQ(options.log_level_, "WARN");
  // The default depends on the machine's memory, so it is computed here and not written as a
  // number.
  EXPECT_EQ(options.cache_size_, CacheSizeToOptionText(GetDefaultObjectCacheSize()));
  EXPECT_EQ(options.metadata_cache_size_, -1);
  EXPECT_EQ(options.metadata_cache_ttl_s_, 10);
  EXPECT_EQ(options.readdir_chunk_size_, 1024);
  EXPECT_TRUE(options.cache_mappings_);
  EXPECT_EQ(options.http_port_, 0);
  EXPECT_EQ(options.max_attempts_, 0);
  EXPECT_EQ(options.retry_delay_s_, 10);
  EXPECT_EQ(options.connect_timeout_s_, 2);
  EXPECT_EQ(options.rpc_request_setting_, 600);
  EXPECT_EQ(options.linger_timeout_s_, 1200);
  EXPECT_EQ(options.request_timeout_granularity_s_, 10);
  EXPECT_EQ(options.rpc_retry_mode_, "undefined");
  // This default depends on the kind of build: on in release builds and off in others.
  EXPECT_EQ(options.allow_minidump_upload_, IsReleaseBuild());
  EXPECT_EQ(options.net_backend_, "asio");
  EXPECT_EQ(options.limit_nofile_, 0u);
  EXPECT_EQ(options.version_string_, GetFullVersion());
  EXPECT_FALSE(options.AreAclsEnabled());
  // registry_addresses_ is filled by ResolveRegistryAddresses, which has not run, so Validate
  // finds no address.
  ExpectOptionsError([&] { options.Validate(); }, "No registry address found in any configuration");
}

// Below the threshold the size is the fixed minimum, and from the threshold on it is a fifth of
// the memory. The two calls around kMinMemoryForScaledCache show that the threshold itself already
// scales.
TEST(OptionsTest, DefaultCacheSizeFollowsTheAvailableMemory) {
  EXPECT_EQ(DefaultObjectCacheSizeFor(0), kMinObjectCacheSize);
  EXPECT_EQ(DefaultObjectCacheSizeFor(kMinMemoryForScaledCache - 1), kMinObjectCacheSize);
  EXPECT_EQ(DefaultObjectCacheSizeFor(kMinMemoryForScaledCache), kMinMemoryForScaledCache / 5);
  // A fifth of 1 GiB is 204.8 MiB, and the text form drops the fraction.
  EXPECT_EQ(CacheSizeToOptionText(DefaultObjectCacheSizeFor(int64_t{1} << 30)), "204M");
  EXPECT_EQ(CacheSizeToOptionText(kMinObjectCacheSize), "128M");
}

// The arguments mix the accepted forms: a short option with its value attached (-dDEBUG) or in the
// next word (-l), two switches in one word (-hV), and long options with "=" or a separate value.
// The numbers differ from the defaults, so an option that does not reach its field is noticed.
TEST(OptionsTest, ParsesEveryKindOfValue) {
  Options options;
  const std::vector<std::string> unrecognized =
      options.ParseArguments({"-dDEBUG",
                              "-l",
                              "/tmp/log",
                              "--cfg=c.cfg",
                              "-hV",
                              "--hostname",
                              "gw1",
                              "--limit-nofile=4096",
                              "--multi-tenant",
                              "--no-atime",
                              "--cache-size",
                              "512M",
                              "--metadata-cache-size=0",
                              "--metadata-cache-ttl-s=3",
                              "--readdir-chunk-size=17",
                              "--cache-mappings=false",
                              "--no-volume-list",
                              "--no-statuspage-server",
                              "--no-metric-pushes",
                              "--no-timesync",
                              "--features=pattern_detector_ng",
                              "--http-bind-address=::1",
                              "--http-port=8080",
                              "-i",
                              "--rpc-retry-mode=never",
                              "--max-attempts=3",
                              "--retry-delay=4",
                              "--connect-timeout=5",
                              "--linger-timeout=6",
                              "--request-timeout-granularity=7",
                              "--nofscheck",
                              "--minidump-path=/md",
                              "--ca-file=ca.pem",
                              "--notls",
                              "--registry=r1",
                              "--volume_name=v",
                              "--mount_point=/mnt",
                              "--ca=C",
                              "--cert=X",
                              "--key=K",
                              "--pkcs12=P",
                              "-u",
                              "uuid-1",
                              "--enable-access-contexts",
                              "--as-user=u:g",
                              "--net-backend=dummy",
                              "--prefer-ip-subnets=10.0.0.0/8"});
  // An empty remainder also shows that separate values such as "gw1" and "512M" were consumed by
  // their options and not left over as positionals.
  EXPECT_THAT(unrecognized, IsEmpty());
  EXPECT_EQ(options.log_level_, "DEBUG");
  EXPECT_EQ(options.log_file_path_, "/tmp/log");
  EXPECT_EQ(options.config_file_, "c.cfg");
  EXPECT_TRUE(options.help_);
  EXPECT_TRUE(options.version_);
  EXPECT_FALSE(options.no_arguments_);
  EXPECT_EQ(options.hostname_, "gw1");
  EXPECT_EQ(options.limit_nofile_, 4096u);
  EXPECT_TRUE(options.multi_tenant_);
  EXPECT_TRUE(options.no_atime_);
  EXPECT_EQ(options.cache_size_, "512M");
  EXPECT_EQ(options.metadata_cache_size_, 0);
  EXPECT_EQ(options.metadata_cache_ttl_s_, 3);
  EXPECT_EQ(options.readdir_chunk_size_, 17);
  EXPECT_FALSE(options.cache_mappings_);
  EXPECT_TRUE(options.no_volume_list_ && options.no_statuspage_server_ &&
              options.no_metric_pushes_ && options.no_timesync_);
  EXPECT_EQ(options.features_, "pattern_detector_ng");
  EXPECT_EQ(options.http_bind_address_, "::1");
  EXPECT_EQ(options.http_port_, 8080);
  EXPECT_TRUE(options.interactive_);
  EXPECT_EQ(options.rpc_retry_mode_, "never");
  EXPECT_EQ(options.max_attempts_, 3);
  EXPECT_EQ(options.retry_delay_s_, 4);
  EXPECT_EQ(options.connect_timeout_s_, 5);
  EXPECT_EQ(options.linger_timeout_s_, 6);
  EXPECT_EQ(options.request_timeout_granularity_s_, 7);
  EXPECT_TRUE(options.nofscheck_);
  EXPECT_EQ(options.minidump_path_, "/md");
  EXPECT_EQ(options.ca_file_, "ca.pem");
  EXPECT_TRUE(options.notls_);
  EXPECT_EQ(options.registry_, "r1");
  // These two go into fields of their own. ResolveRegistryAddresses later uses them where no
  // volume URL or mount point is set.
  EXPECT_EQ(options.cfg_volume_name_, "v");
  EXPECT_EQ(options.cfg_mount_point_, "/mnt");
  // Each option got a different letter, so one comparison finds a missing value as well as two
  // swapped ones.
  EXPECT_EQ(options.ca_ + options.cert_ + options.key_ + options.pkcs12_, "CXKP");
  EXPECT_EQ(options.uuid_, "uuid-1");
  EXPECT_TRUE(options.enable_access_contexts_);
  EXPECT_EQ(options.as_user_, "u:g");
  EXPECT_EQ(options.net_backend_, "dummy");
  EXPECT_EQ(options.prefer_ip_subnets_, "10.0.0.0/8");
}

// What the set does not know comes back in its original order and spelling, so that an adapter can
// parse it in turn.
TEST(OptionsTest, ReturnsUnknownOptionsAndPositionalsAsGiven) {
  Options options;
  // "--cache" is no abbreviation of "cache-size", and names are case-sensitive.
  EXPECT_THAT(options.ParseArguments({"vol", "--cache=1G", "--log-level=INFO", "--Notls", "-Z",
                                      "/x", "--unknown", "mnt"}),
              ElementsAre("vol", "--cache=1G", "--Notls", "-Z", "/x", "--unknown", "mnt"));
  // A known option is picked out even when positionals and unknown options stand before it.
  EXPECT_EQ(options.log_level_, "INFO");
  EXPECT_FALSE(options.notls_);
  EXPECT_EQ(options.cache_size_, CacheSizeToOptionText(GetDefaultObjectCacheSize()));
}

// Whatever the parser finds wrong, callers see a single exception type.
TEST(OptionsTest, RejectsMalformedValues) {
  // The number for max-attempts does not fit into a 32-bit int. An empty value, as for registry,
  // is refused just like a missing one.
  const std::vector<std::vector<std::string>> cases = {
      {"--cache-mappings"},                             // the bool takes a value
      {"--log-level", "DEBUG", "--log-level", "INFO"},  // twice in one source
      {"--http-port=eighty"},
      {"--max-attempts=99999999999"},
      {"--nofscheck=true"},  // a switch takes no value
      {"--log-level"},
      {"--registry="},
  };
  for (const std::vector<std::string>& arguments : cases) {
    // A new set for each case keeps a value from one case out of the next.
    Options options;
    EXPECT_THROW(options.ParseArguments(arguments), InvalidCommandLineParametersException)
        << arguments[0];
  }
}

// A numeric option takes the values its meaning allows and refuses the first value past each
// end, from every source the client reads: its arguments, the words of NORVANE_CLIENT_OPTIONS
// and an options file. A value taken stands as given; a refusal names the option and the range.
// The options: a TCP port, a retry delay that arms a timer of at most an hour, the unsigned
// descriptor limit (whose conversion alone takes -1 for its largest value), and the option of a
// configuration constant (this test's, 0 to 100).
TEST(OptionsTest, NumericOptionsRefuseTheFirstValuePastEachEndFromEverySource) {
  // The limits are kept as text because they go unchanged into the arguments and into the expected
  // "min to max" of the error. Each refused value is the direct neighbour of a limit, such as
  // 65536 after 65535.
  struct Ends {
    std::string option;
    std::string min;
    std::string max;
    std::vector<std::string> refused;
    // The option's value after a parse, as text.
    std::function<std::string(const Options&)> value;
  };
  // The last entry ignores the set it is given, as a constant's value is stored in the constant
  // and not in the options.
  const std::vector<Ends> options = {
      {"http-port", "0", "65535", {"-1", "65536"},
       [](const Options& o) { return std::to_string(o.http_port_); }},
      {"retry-delay", "1", "3600", {"0", "3601"},
       [](const Options& o) { return std::to_string(o.retry_delay_s_); }},
      {"limit-nofile", "0", "2147483647", {"-1", "2147483648"},
       [](const Options& o) { return std::to_string(o.limit_nofile_); }},
      {"options_test.answer", "0", "100", {"-1", "101"},
       [](const Options&) { return std::to_string(testAnswer.Get()); }},
  };
  // One parse of `option` = `value` from a source; the file's error names its path and line.
  struct Source {
    // Each source brings its way to parse and its wording of the error. Arguments and environment
    // share one wording, with "--" before the name, while the file's wording has the bare name and
    // the line.
    std::string name;
    std::function<void(Options*, const std::string& option, const std::string& value)> parse;
    std::function<std::string(const std::string& option, const std::string& range)> error;
  };
  TemporaryDirectory dir;
  // The path is fixed before any file exists, because the file source writes to the same name each
  // time. The lambdas refer to dir and cfg, so both must be declared before the sources and
  // outlive them.
  const std::string cfg = dir.path() + "/in.cfg";
  const std::vector<Source> sources = {
      {"arguments",
       [](Options* o, const std::string& option, const std::string& value) {
         o->ParseArguments({"--" + option + "=" + value});
       },
       [](const std::string& option, const std::string& range) {
         return "option '--" + option + "' takes values from " + range;
       }},
      {"environment",
       [](Options* o, const std::string& option, const std::string& value) {
         // The variable is set for this one parse only and is restored when the lambda returns.
         const ScopedEnvironmentVariable words(kClientOptionsEnvironmentVariable,
                                               "--" + option + "=" + value);
         o->ParseEnvironmentOptions();
       },
       [](const std::string& option, const std::string& range) {
         return "option '--" + option + "' takes values from " + range;
       }},
      {"file",
       [&dir](Options* o, const std::string& option, const std::string& value) {
         // The spaces around "=" are deliberate: they must neither reach the number nor spoil the
         // match of the name.
         o->ReadConfigFile(dir.Write("in.cfg", option + " = " + value + "\n"), true);
       },
       [&cfg](const std::string& option, const std::string& range) {
         return "Failed to parse config file: " + cfg + " Error: option '" + option +
                "' in line 1 takes values from " + range;
       }},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    for (const Ends& ends : options) {
      SCOPED_TRACE(ends.option);
      for (const std::string& value : {ends.min, ends.max}) {
        // A set that already holds an explicit value would ignore the next one, so each value gets
        // its own set.
        Options parsed;
        EXPECT_NO_THROW(source.parse(&parsed, ends.option, value)) << value;
        EXPECT_EQ(ends.value(parsed), value);
        // The constant outlives the parsed set, so its default is put back by hand after each
        // accepted value.
        testAnswer.Set(7);
      }
      for (const std::string& value : ends.refused) {
        SCOPED_TRACE(value);
        Options parsed;
        // Read before the parse to show that a refused value changes nothing: after "65536" the
        // port must still be the "0" it was.
        const std::string before = ends.value(parsed);
        ExpectOptionsError([&] { source.parse(&parsed, ends.option, value); },
                           source.error(ends.option, ends.min + " to " + ends.max));
        EXPECT_EQ(ends.value(parsed), before);
      }
    }
  }
}

// The rule holds between parses only. The same option twice within one parse is an error, as
// RejectsMalformedValues shows.
TEST(OptionsTest, FirstExplicitValueWinsAcrossParses) {
  Options options;
  options.ParseArguments({"--log-level", "INFO"});
  options.ParseArguments({"--log-level=DEBUG", "--http-port=1"});
  EXPECT_EQ(options.log_level_, "INFO");
  EXPECT_EQ(options.http_port_, 1);

  // The empty parse fills in the default WARN, but a default does not count as given, so the next
  // parse can still set DEBUG.
  Options defaulted_first;
  defaulted_first.ParseArguments({});
  defaulted_first.ParseArguments({"--log-level=DEBUG"});
  EXPECT_EQ(defaulted_first.log_level_, "DEBUG");
}

TEST(OptionsTest, EveryConfigurationConstantIsAnOption) {
  Options options;
  // The parse writes straight into the global constant, so the effect reaches beyond this set of
  // options.
  EXPECT_THAT(options.ParseArguments({"--options_test.answer=42"}), IsEmpty());
  EXPECT_EQ(testAnswer.Get(), 42);
  // Constants named with "featureManager" are set by name only.
  EXPECT_THAT(options.ParseArguments({"--options_test.featureManager=5"}),
              ElementsAre("--options_test.featureManager=5"));
  EXPECT_EQ(testSwitchedByName.Get(), 1);

  // A new parse writes the default into a constant that it was not given.
  Options other;
  // The constant goes from 42 back to 7 although this is a different set: the most recent parse in
  // the process decides.
  other.ParseArguments({});
  EXPECT_EQ(testAnswer.Get(), 7);
}

TEST(OptionsTest, HelpTextShowsTheVisibleGroupsOnly) {
  Options options;
  const std::string help = options.GetHelpText();
  const size_t general = help.find("General options");
  const size_t optimizations = help.find("Optimizations");
  const size_t ssl = help.find("SSL options");
  const size_t error_handling = help.find("Error Handling options");
  // Checking the last position is enough. find returns the largest size_t for a missing title, so
  // a missing earlier group would fail one of the comparisons below.
  ASSERT_NE(error_handling, std::string::npos);
  EXPECT_LT(general, optimizations);
  EXPECT_LT(optimizations, ssl);
  EXPECT_LT(ssl, error_handling);
  EXPECT_THAT(help, HasSubstr("--log-level"));
  EXPECT_THAT(help, HasSubstr("--key-passphrase"));
  // The features' help lists every registered flag.
  std::vector<std::string> names = FeatureFlag::GetAllFeatureNames();
  // The help lists the names in sorted order, while the order of GetAllFeatureNames is not relied
  // on.
  std::sort(names.begin(), names.end());
  std::string listed;
  for (const std::string& name : names) listed += (listed.empty() ? "" : ",") + name;
  // The description is taken from the option itself, because the formatted help breaks long texts
  // into lines and would not contain it in one piece.
  EXPECT_EQ(options.optimization_options_->find("features", false).description(),
            "Enable new features seperated by ':', or 'all'. To disable a feature use "
            "'noFEATURE'. Currently available features: " +
                listed);
  // The space after "--ca" matters: without it the visible "--ca-file" would match.
  for (const char* hidden :
       {"--registry", "--ca ", "--uuid", "--net-backend", "options_test.answer", "(cfg)",
        "Hidden options", "Internal Options"}) {
    EXPECT_THAT(help, Not(HasSubstr(hidden))) << hidden;
  }
  // The help shows only the switch that changes the build's default: release builds upload unless
  // told not to, other builds only when told to.
  const char* shown = IsReleaseBuild() ? "--disallow-minidump-upload" : "--allow-minidump-upload";
  const char* other = IsReleaseBuild() ? "--allow-minidump-upload" : "--disallow-minidump-upload";
  EXPECT_THAT(help, HasSubstr(shown));
  EXPECT_THAT(help, Not(HasSubstr(other)));
}

// The switch that the help leaves out is still parsed. Both fields are set here, and the parse
// does not choose between them.
TEST(OptionsTest, BothMinidumpSwitchesAreAccepted) {
  Options options;
  EXPECT_THAT(options.ParseArguments({"--allow-minidump-upload", "--disallow-minidump-upload"}),
              IsEmpty());
  EXPECT_TRUE(options.allow_minidump_upload_);
  EXPECT_TRUE(options.disallow_minidump_upload_);
}

TEST(OptionsTest, DoubleSlashVolumeUrlSelectsMultiTenantMode) {
  Options options;
  options.ParseArguments({"--registry=10.0.0.1:7861"});
  options.volume_url_ = "//vol";
  // The rule runs in every parse, even one without arguments, so a URL that was stored after the
  // first parse is still rewritten.
  options.ParseArguments({});
  EXPECT_TRUE(options.multi_tenant_);
  EXPECT_EQ(options.volume_url_, "10.0.0.1:7861/vol");
  // Once rewritten, the rule does not apply again, and the switch stays on.
  options.ParseArguments({});
  EXPECT_EQ(options.volume_url_, "10.0.0.1:7861/vol");
  EXPECT_TRUE(options.multi_tenant_);
}

// The fields up to cfg_volume_name are the input and the rest is the expected result. The cases
// are written by position, so a new field must be added to each of them in the same place. The
// name becomes part of the test's name and has to be unique and made of letters, digits or
// underscores.
struct ResolveCase {
  std::string name;
  std::string registry;
  std::string volume_url;
  bool multi_tenant;
  std::string cfg_volume_name;
  std::vector<std::string> addresses;
  std::string volume;
  std::string path_in_volume;
  std::string final_volume_url;
};

class ResolveRegistryAddressesTest : public ::testing::TestWithParam<ResolveCase> {};

// The fields are set without a parse, so neither defaults nor the "//" rule can interfere with a
// case.
TEST_P(ResolveRegistryAddressesTest, Resolves) {
  const ResolveCase& c = GetParam();
  Options options;
  options.registry_ = c.registry;
  options.volume_url_ = c.volume_url;
  options.multi_tenant_ = c.multi_tenant;
  options.cfg_volume_name_ = c.cfg_volume_name;
  options.ResolveRegistryAddresses();
  EXPECT_EQ(options.registry_addresses_, c.addresses);
  EXPECT_EQ(options.volume_, c.volume);
  EXPECT_EQ(options.path_in_volume_, c.path_in_volume);
  // Resolving can change the URL too: with only a volume name configured, it ends up as the
  // registry text.
  EXPECT_EQ(options.volume_url_, c.final_volume_url);
}

// The registry option decides the addresses, and the hosts in the URL count only when it is empty.
// "r2/vol/a" splits into volume "vol" and path "/a", but in multi-tenant mode everything after the
// host is the path and the volume stays empty. A URL without a slash is a bare volume name when a
// registry is given. A configured volume name is used only if the URL names none. With no input at
// all, resolving succeeds with no addresses, and it is left to Validate to refuse that.
INSTANTIATE_TEST_SUITE_P(
    Sources, ResolveRegistryAddressesTest,
    ::testing::Values(
        ResolveCase{"RegistryWins", "r1", "r2/vol", false, "", {"r1:7861"}, "vol", "", "r2/vol"},
        ResolveCase{
            "HostsOfTheUrl", "", "r2/vol/a", false, "", {"r2:7861"}, "vol", "/a", "r2/vol/a"},
        ResolveCase{"MultiTenant",
                    "",
                    "r1/tenant/vol",
                    true,
                    "",
                    {"r1:7861"},
                    "",
                    "tenant/vol",
                    "r1/tenant/vol"},
        ResolveCase{
            "BareVolumeName", "r1,r2:1", "vol", false, "", {"r1:7861", "r2:1"}, "vol", "", "vol"},
        ResolveCase{"UrlOverridesVolumeName",
                    "r1",
                    "r1/vol",
                    false,
                    "cfgvol",
                    {"r1:7861"},
                    "vol",
                    "",
                    "r1/vol"},
        ResolveCase{
            "VolumeNameWithoutUrl", "r1", "", false, "cfgvol", {"r1:7861"}, "cfgvol", "", "r1"},
        ResolveCase{"NothingAtAll", "", "", false, "", {}, "", "", ""}),
    [](const ::testing::TestParamInfo<ResolveCase>& info) { return info.param.name; });

// The configured mount point only fills an empty mount_point_. The second call leaves the first
// value in place, so a mount point that is already set also survives repeated resolving.
TEST(OptionsTest, ResolveCopiesTheConfiguredMountPoint) {
  Options options;
  options.cfg_mount_point_ = "/mnt/cfg";
  options.ResolveRegistryAddresses();
  EXPECT_EQ(options.mount_point_, "/mnt/cfg");
  options.cfg_mount_point_ = "/mnt/other";
  options.ResolveRegistryAddresses();
  EXPECT_EQ(options.mount_point_, "/mnt/cfg");
}

// The port is above 65535. The error has the type of a bad URL and not that of a bad option, which
// matters to callers that catch by type.
TEST(OptionsTest, ResolveFailsOnBadAddresses) {
  Options options;
  options.registry_ = "r1:70000";
  EXPECT_THROW(options.ResolveRegistryAddresses(), InvalidURLException);
}

// Options that pass validation: a registry address and nothing else.
void MakeValid(Options* options) {
  // Set directly, so that these tests depend neither on a registry option nor on address
  // resolution.
  options->registry_addresses_ = {"r1:7861"};
}

// 100M is 104857600 bytes and lies below the minimum of 134217728, which is exactly 128M. The
// minimum itself is accepted.
TEST(OptionsValidateTest, RefusesTooSmallCacheSizes) {
  Options options;
  options.ParseArguments({"--cache-size=100M"});
  MakeValid(&options);
  const testing::LoggedMessages logged;
  ExpectOptionsError([&] { options.Validate(); },
                     "Configured object cache size is too small. Configure at least 134217728");
  // The logged text differs from the thrown one, so the two are checked separately.
  EXPECT_THAT(logged.Get(), Contains("Configured object cache size is lower than 134217728"));

  Options lowest;
  lowest.ParseArguments({"--cache-size=128M"});
  MakeValid(&lowest);
  EXPECT_NO_THROW(lowest.Validate());
}

TEST(OptionsValidateTest, RefusesCacheSizesBeyondTheMemory) {
  Options options;
  // About 10^17 bytes: far more than any machine's memory, yet still within 64 bits, so the size
  // check is reached and not an overflow.
  options.ParseArguments({"--cache-size=100000000G"});
  MakeValid(&options);
  // Asked at run time, as the limit in the message is this machine's memory.
  const std::string available = std::to_string(GetAvailableMemoryBytes());
  const testing::LoggedMessages logged;
  ExpectOptionsError([&] { options.Validate(); },
                     "Configured object cache size is too large. Configure at most " + available);
  EXPECT_THAT(logged.Get(),
              Contains("Configured object cache size 100000000Gis larger than total system "
                       "memory " +
                       available));
}

// The parse takes the size as plain text, and it becomes a number only in Validate. The
// conversion's own exception comes through unchanged there, not as
// InvalidCommandLineParametersException.
TEST(OptionsValidateTest, CacheSizeThatIsNoNumberThrowsTheParsersError) {
  Options options;
  options.ParseArguments({"--cache-size=lots"});
  MakeValid(&options);
  EXPECT_THROW(options.Validate(), std::invalid_argument);
}

TEST(OptionsValidateTest, CanonicalMountPoint) {
  TemporaryDirectory dir;
  std::filesystem::create_directory(dir.path() + "/real");
  std::filesystem::create_directory_symlink(dir.path() + "/real", dir.path() + "/link");
  // The expected path is made canonical too, because the temporary directory may itself be reached
  // through a symbolic link.
  const std::string canonical = std::filesystem::canonical(dir.path() + "/real").string();

  Options options;
  MakeValid(&options);
  // The path needs all parts of the clean-up: following the link, going up with ".." and dropping
  // the final ".".
  options.mount_point_ = dir.path() + "/link/../link/.";
  options.Validate();
  EXPECT_EQ(options.canonical_mount_point_, canonical);

  // A path that does not exist cannot be resolved. It is then taken over as given, and Validate
  // does not fail because of it. The second call also replaces the result of the first.
  options.mount_point_ = dir.path() + "/missing";
  options.Validate();
  EXPECT_EQ(options.canonical_mount_point_, options.mount_point_);
}

TEST(OptionsValidateTest, MultiTenantTurnsOnTheHierarchyFeatures) {
  // There is no fixture here that restores the flags, so the test does it itself.
  FeatureFlagRestorer restore;
  // Both flags start switched off, and the first Validate must leave them so. Only then does the
  // second call prove that multi-tenant mode is what turns them on.
  FeatureFlag::DisableFeature("hierarchical_volumes");
  FeatureFlag::DisableFeature("tenant_hierarchy");
  Options options;
  MakeValid(&options);
  options.Validate();
  EXPECT_FALSE(features::hierarchical_volumes.IsEnabled());
  options.multi_tenant_ = true;
  options.Validate();
  EXPECT_TRUE(features::hierarchical_volumes.IsEnabled());
  EXPECT_TRUE(features::tenant_hierarchy.IsEnabled());
}

// ElementsAre compares the whole log, so the order of the lines counts and an extra line fails the
// test. Several registries are numbered from 1, while a single one has no number. An empty UUID or
// volume gets no line.
TEST(OptionsTest, BannerNamesVersionUuidRegistriesAndVolume) {
  Options options;
  options.uuid_ = "u-1";
  options.registry_addresses_ = {"r1:7861", "r2:7861"};
  options.volume_ = "vol";
  const testing::LoggedMessages logged;
  options.LogBanner();
  EXPECT_THAT(logged.Get(),
              ElementsAre("mount.norvane " + GetFullVersion(), "Client UUID: u-1",
                          "Registry 1: r1:7861", "Registry 2: r2:7861", "Volume: vol"));

  Options single;
  single.registry_addresses_ = {"r1:7861"};
  // A second capture, so that the lines of the first banner are not part of this comparison.
  const testing::LoggedMessages logged_single;
  single.LogBanner();
  EXPECT_THAT(logged_single.Get(),
              ElementsAre("mount.norvane " + GetFullVersion(), "Registry: r1:7861"));
}

TEST(OptionsTest, RpcOptionsFromTheOptions) {
  Options options;
  RPCOptions rpc = options.GetRpcOptions();
  EXPECT_EQ(rpc.retry_mode, kRpcRetryUndefined);
  EXPECT_EQ(rpc.max_attempts, 0);
  EXPECT_EQ(rpc.retry_delay_s, 10);
  // The request timeout comes from rpc_request_setting_, whose initial value is 600.
  EXPECT_EQ(rpc.request_timeout_s, 600);
  EXPECT_FALSE(rpc.reserved_flag);
  EXPECT_FALSE(rpc.use_tls);
  EXPECT_EQ(rpc.net_backend, "asio");
  EXPECT_THAT(rpc.preferred_subnets, IsEmpty());

  options.ParseArguments({"--rpc-retry-mode=never", "--max-attempts=5", "--retry-delay=2",
                          "--net-backend=dummy", "--prefer-ip-subnets=10.0.0.0/8,,192.168.0.0/16"});
  // The RPC options are a snapshot, so they have to be fetched again after a parse to show the new
  // values.
  rpc = options.GetRpcOptions();
  // The word "never" still permits retries that follow a redirect.
  EXPECT_EQ(rpc.retry_mode, kRpcRetryOnlyRedirect);
  EXPECT_EQ(rpc.max_attempts, 5);
  EXPECT_EQ(rpc.retry_delay_s, 2);
  EXPECT_EQ(rpc.net_backend, "dummy");
  // The empty entry between the two commas is dropped.
  EXPECT_THAT(rpc.preferred_subnets, ElementsAre("10.0.0.0/8", "192.168.0.0/16"));

  // An unknown mode is not an error: it gives the same result as leaving the option out.
  Options bogus;
  bogus.ParseArguments({"--rpc-retry-mode=sometimes"});
  EXPECT_EQ(bogus.GetRpcOptions().retry_mode, kRpcRetryUndefined);
}

// The value -2 differs from what Options fills in by default (0 attempts, a delay of 10, a timeout
// of 600), so an untouched field can be told from a configured one.
TEST(OptionsTest, FreshRpcOptionsLeaveEverythingToTheChannel) {
  const RPCOptions fresh;
  EXPECT_EQ(fresh.retry_mode, kRpcRetryUndefined);
  EXPECT_EQ(fresh.max_attempts, -2);
  EXPECT_EQ(fresh.retry_delay_s, -2);
  EXPECT_EQ(fresh.request_timeout_s, -2);
  EXPECT_TRUE(fresh.net_backend.empty());
}

// All calls go through a base pointer, so the adapter's overrides are reached only if the methods
// are virtual. The base set alone would report no ACLs and would return "r1/vol" as unrecognized.
TEST(OptionsTest, AdapterSlotsAreReachedThroughTheBase) {
  AdapterLikeOptions options;
  Options* base = &options;
  EXPECT_TRUE(base->AreAclsEnabled());
  EXPECT_THAT(base->ParseArguments({"--registry=r1", "r1/vol", "--x"}), ElementsAre("--x"));
  EXPECT_EQ(options.volume_url_, "r1/vol");
  // No address has been resolved, which makes Validate fail for the plain set in the first test.
  // With help requested, the call passes.
  options.help_ = true;
  EXPECT_NO_THROW(base->Validate());
  EXPECT_EQ(options.validate_calls_, 1);
}

}  // namespace
}  // namespace norvane
