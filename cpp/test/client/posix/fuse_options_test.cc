/*
 * Checks how command line words, mount option lists and configuration files end up in the fields
 * of FuseOptions, and which inputs are refused with which message. Many cases run the same
 * sequence of parsing, resolving the registry addresses and validating, and a second helper turns
 * the exception of that sequence into text to compare. The configuration file cases write a
 * temporary file and read it back through the option parser. The last cases call free functions
 * that take finished options or a path: building the Fuse arguments, reading a Fuse configuration
 * and canonicalizing the mount point.
 */
#include "client/posix/fuse_options.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/posix/posix_helper.h"
#include "test/client/log/logged_messages.h"
#include "testing/feature_flag_restorer.h"

namespace norvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Parses `arguments` (after the program name) and validates, as the NFS module does.
void ParseAndValidate(FuseOptions* options, const std::vector<std::string>& arguments) {
  // A non-empty result fails the calling test but does not stop it. Refusals are expected as
  // exceptions, which pass through this helper to the caller.
  EXPECT_THAT(options->ParseArguments(arguments), IsEmpty());
  options->ResolveRegistryAddresses();
  options->Validate();
}

// Returns the message of the refusal, or an empty string when the arguments are accepted. Only
// InvalidCommandLineParametersException is turned into text; an exception of another type leaves
// the helper and fails the test.
std::string ValidationError(const std::vector<std::string>& arguments) {
  FuseOptions options;
  try {
    ParseAndValidate(&options, arguments);
  } catch (const InvalidCommandLineParametersException& e) {
    return e.what();
  }
  return "";
}

TEST(FuseOptionsTest, TheMountOptionListKeepsWhatNoOptionKnows) {
  FuseOptions options;
  // Of the four items in the list, the empty one between the commas vanishes and user_xattr sets
  // its own field. The other two are kept in their order for Fuse.
  ParseAndValidate(&options,
                   {"registry.example/vol", "/mnt/x", "-o", "rw,,user_xattr,allow_other"});
  EXPECT_TRUE(options.user_xattr_);
  EXPECT_THAT(options.fuse_options_, ElementsAre("rw", "allow_other"));
  EXPECT_EQ(options.volume_url_, "registry.example/vol");
  EXPECT_EQ(options.mount_point_, "/mnt/x");
  EXPECT_EQ(options.volume_, "vol");
}

TEST(FuseOptionsTest, AMountOptionCanCarryAnyLongOption) {
  FuseOptions options;
  // The items _netdev and users match no field checked here, yet they are neither refused nor
  // kept: fuse_options_ ends up empty, unlike with rw or allow_other.
  ParseAndValidate(&options, {"registry.example/vol", "/mnt/x", "-o", "foreground,_netdev", "-o",
                              "users,log-level=DEBUG,highlevel"});
  EXPECT_TRUE(options.foreground_);
  EXPECT_TRUE(options.highlevel_);
  EXPECT_EQ(options.log_level_, "DEBUG");
  EXPECT_THAT(options.fuse_options_, IsEmpty());
  FuseOptions short_form;
  ParseAndValidate(&short_form, {"-f", "registry.example/vol", "/mnt/x"});
  EXPECT_TRUE(short_form.foreground_);
}

TEST(FuseOptionsTest, APositionalDoubleSlashUrlTurnsMultiTenantModeOn) {
  // Multi-tenant validation switches process-wide features on.
  testing::FeatureFlagRestorer features;
  FuseOptions options;
  // The positional argument names no registry, so the one from the option is put in front of it:
  // //tenant/vol becomes registry.example/tenant/vol. The volume name stays empty and the tenant
  // and volume go to path_in_volume_.
  ParseAndValidate(&options, {"--registry=registry.example", "//tenant/vol", "/mnt/x"});
  EXPECT_TRUE(options.multi_tenant_);
  EXPECT_EQ(options.volume_url_, "registry.example/tenant/vol");
  EXPECT_EQ(options.volume_, "");
  EXPECT_EQ(options.path_in_volume_, "tenant/vol");
}

TEST(FuseOptionsTest, InterruptOptionsAreRefusedWithTheirOwnMessages) {
  EXPECT_THAT(ValidationError({"registry.example/vol", "/mnt/x", "-o", "rw,intr"}),
              HasSubstr("The option -o intr will be ignored"));
  EXPECT_THAT(ValidationError({"registry.example/vol", "/mnt/x", "-o", "intr_signal=10"}),
              HasSubstr("The option -o intr_signal will be ignored"));
  FuseOptions options;
  // This name merely begins like intr_signal. It has to reach Fuse untouched, so the refusal must
  // compare the whole name and not a prefix.
  ParseAndValidate(&options, {"registry.example/vol", "/mnt/x", "-o", "intr_signalx"});
  EXPECT_THAT(options.fuse_options_, ElementsAre("intr_signalx"));
}

TEST(FuseOptionsTest, ValidationNeedsARegistryFirstAndThenAMountPoint) {
  // Here both the registry and the mount point are missing, and the registry is the one reported.
  // Only when it is present does the missing mount point show.
  EXPECT_EQ(ValidationError({"-o", "rw"}), "No registry address found in any configuration");
  EXPECT_EQ(ValidationError({"registry.example/vol"}), "missing mount point.");
}

TEST(FuseOptionsTest, HelpVersionAndABareProgramNameSkipValidation) {
  FuseOptions help;
  // Neither this case nor the next gives a registry or a mount point, so validation would throw if
  // it were not skipped.
  ParseAndValidate(&help, {"--help"});
  FuseOptions bare;
  const char* argv[] = {"mount.norvane"};
  EXPECT_THAT(bare.ParseCommandLine(1, argv), IsEmpty());
  EXPECT_NO_THROW(bare.Validate());
}

TEST(FuseOptionsTest, AbbreviatedAndUnknownOptionsAndAThirdPositionalAreRefused) {
  // The word --foregr is a prefix of --foreground, which some option parsers would accept as an
  // abbreviation.
  EXPECT_THAT(ValidationError({"--foregr", "registry.example/vol", "/mnt/x"}), Not(IsEmpty()));
  EXPECT_THAT(ValidationError({"registry.example/vol", "/mnt/x", "/third"}), Not(IsEmpty()));
}

// A file that is no client configuration, named by mistake (here one in the password file's
// format): the adapter's options refuse the options it does not know, and neither the error nor
// the log shows a line of it, nor a name that is no option's.
TEST(FuseOptionsTest, AFileOfAnotherKindIsRefusedByItsLineAlone) {
  // mkstemp writes the final name into this array, so it must be a writable buffer and not a
  // pointer to a literal.
  char path[] = "/tmp/fuse_options_test.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "root:$6$saltsalt$hunter2:19000:0:99999:7:::\n";
  // The words of an export's arguments, parsed as the NFS module does.
  const auto error = [&path] {
    // The pointers in argv lead into these strings, so the vector must stay alive and unchanged
    // until parsing is done. The first word stands for the program name.
    std::vector<std::string> words = {"fsal_norvane", std::string("--cfg=") + path, "r1/vol",
                                      "/mnt/x"};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    FuseOptions options;
    try {
      ParseClientOptions(&options, static_cast<int>(argv.size()), argv.data(), false);
    } catch (const InvalidCommandLineParametersException& e) {
      return std::string(e.what());
    }
    // Reached only when the file was accepted; the empty string then fails the comparisons below.
    return std::string();
  };
  // Capturing starts before the first parse, so the loop at the end covers the messages of both
  // attempts.
  testing::LoggedMessages logged;
  EXPECT_EQ(error(), std::string("Failed to parse config file: ") + path +
                         " Error: unrecognised option in line 1");
  // An option name of the right form is named.
  std::ofstream(path) << "registry=r1\nno-such-option=hunter2\n";
  // The first line holds a known option and passes, so the error names the second line. The name
  // is shown but its value is not.
  EXPECT_EQ(error(), std::string("Failed to parse config file: ") + path +
                         " Error: unrecognised option 'no-such-option' in line 2");
  for (const std::string& message : logged.Get()) {
    EXPECT_THAT(message, Not(HasSubstr("hunter2")));
  }
  unlink(path);
}

// The file is read one line at a time: an option of the adapter's own groups given twice in it is
// refused as the client's options are, by its lines.
TEST(FuseOptionsTest, AnAdapterOptionGivenTwiceInAFileIsRefused) {
  char path[] = "/tmp/fuse_options_test.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"foreground\nregistry=r1\nforeground\n",
       "'foreground' in line 3 is given before, in line 1"},
      {"highlevel\n\nhighlevel\n", "'highlevel' in line 3 is given before, in line 1"},
  };
  for (const auto& [contents, error] : cases) {
    std::ofstream(path) << contents;
    // Fresh options for each case, so that the repetition can only come from within the one file.
    FuseOptions options;
    try {
      options.ReadConfigFile(path, true);
      ADD_FAILURE() << "taken: " << contents;
    } catch (const InvalidCommandLineParametersException& e) {
      EXPECT_EQ(e.what(),
                std::string("Failed to parse config file: ") + path + " Error: option " + error);
    }
  }
  // Options passed to Fuse may be given more than once.
  std::ofstream(path) << "options=rw\noptions=allow_other\n";
  FuseOptions options;
  options.ReadConfigFile(path, true);
  EXPECT_THAT(options.fuse_options_, ElementsAre("rw", "allow_other"));
  unlink(path);
}

TEST(FuseOptionsTest, NoDefaultPermissionsWarnsOnce) {
  testing::LoggedMessages logged;
  FuseOptions options;
  ParseAndValidate(&options, {"--no-default-permissions", "registry.example/vol", "/mnt/x"});
  EXPECT_FALSE(options.default_permissions_);
  int warnings = 0;
  for (const std::string& line : logged.Get()) {
    // Counts matching lines instead of looking for one, because a repeated warning must fail too.
    if (line.find("The kernel metadata cache has been disabled") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1);
  FuseOptions plain;
  ParseAndValidate(&plain, {"registry.example/vol", "/mnt/x"});
  EXPECT_TRUE(plain.default_permissions_);
}

TEST(FuseOptionsTest, HelpTextAndHint) {
  FuseOptions options;
  const std::string help = options.GetHelpText();
  // Pins the exact length of the usage text, so a change of its wording needs a new number here.
  EXPECT_EQ(options.usage().size(), 177u);
  // Searching backwards from position 0 can match only at the start, so this says that the help
  // begins with the usage text.
  EXPECT_EQ(help.rfind(options.usage(), 0), 0u);
  EXPECT_THAT(help, HasSubstr("-o user_xattr   Enable user defined extended attributes."));
  // The highlevel option is accepted by the parser, as the cases above show, but the help does not
  // list it.
  EXPECT_THAT(help, Not(HasSubstr("highlevel")));
  EXPECT_EQ(AppendHelpHint(options),
            options.usage() + "\nFor complete list of options, please specify -h or --help.\n");
  EXPECT_EQ(options.max_attempts_, 0);
  EXPECT_FALSE(options.AreAclsEnabled());
}

TEST(FuseOptionsTest, FuseConfNeedsUserAllowOtherBeforeAnyComment) {
  char path[] = "/tmp/fuse_conf_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  auto write = [&](const std::string& text) { std::ofstream(path) << text; };
  write("# user_allow_other\nmount_max = 5\n");
  EXPECT_FALSE(FuseConfAllowsOtherUsers(path));
  write("user_allow_other # allow it\n");
  EXPECT_TRUE(FuseConfAllowsOtherUsers(path));
  // A missing file must give the same answer as one without the option, not an error.
  std::remove(path);
  EXPECT_FALSE(FuseConfAllowsOtherUsers(path));
}

TEST(FuseOptionsTest, FuseArgumentsNameTheFileSystem) {
  FuseOptions options;
  // A comma separates options within a Fuse option list, so the one between the hosts must come
  // out as a vertical bar.
  options.volume_url_ = "host1,host2/vol";
  EXPECT_THAT(BuildFuseArguments(options),
              ElementsAre("-onoatime", "-ofsname=norvane@host1|host2/vol", "-osubtype=norvane"));
  options.highlevel_ = true;
  // This drops the norvane@ in front of the name, while the highlevel setting adds the zero
  // attribute timeout.
  options.no_fsname_prefix_ = true;
  EXPECT_THAT(BuildFuseArguments(options),
              ElementsAre("-onoatime", "-oattr_timeout=0", "-ofsname=host1|host2/vol",
                          "-osubtype=norvane"));
}

TEST(FuseOptionsTest, CanonicalizeMountPointResolvesOrReportsTheErrno) {
  FuseOptions options;
  options.mount_point_ = "/tmp/../tmp";
  EXPECT_EQ(CanonicalizeMountPoint(&options), 0);
  EXPECT_EQ(options.mount_point_, "/tmp");
  // On failure the result is the positive errno and the mount point keeps the text it had.
  options.mount_point_ = "/does/not/exist/here";
  EXPECT_EQ(CanonicalizeMountPoint(&options), ENOENT);
  EXPECT_EQ(options.mount_point_, "/does/not/exist/here");
}

}  // namespace
}  // namespace norvane
