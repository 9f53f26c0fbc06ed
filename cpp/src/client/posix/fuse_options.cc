/*
 * Parses the arguments of a mount in layers and turns the result into FUSE arguments. The client's
 * parser takes what it knows first; the words it leaves are read as mount flags, volume URL and
 * mount point, and then the comma-separated `-o` entries go through both parsers once more. What
 * nobody recognises ends up in `fuse_options_`, which Validate() cleans, so validation has to
 * follow parsing. The mount parses share one variables map, and each notify writes its values into
 * the bound fields again. The free functions at the end work on the finished options or on the
 * system's FUSE configuration.
 */
#include "client/posix/fuse_options.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/program_options.hpp>

#include "client/base/exceptions.h"
#include "client/base/process.h"
#include "client/base/string.h"
#include "client/log/logging.h"
#include "client/options/program_options_helpers.h"

namespace po = boost::program_options;

namespace norvane {

namespace {

constexpr char kUsage[] =
    "mount.norvane: Mounts a Norvane volume.\n\nUsage: \n\tmount.norvane [options] "
    "[[<dir-host>[:port]/]<volume-name> [<mount point>]]\n\n  Example: mount.norvane "
    "localhost/myVolume ~/mnt\n";

}  // namespace

// The options registered here are bound to the addresses of this object's fields, so a parse
// writes straight into them and the groups are usable only as long as the object lives.
FuseOptions::FuseOptions()
    : mount_variables_(std::make_unique<po::variables_map>()),
      options_group_(MakeGroup("Options")),
      advanced_group_(MakeGroup("Advanced Fuse Options")),
      usage_(kUsage) {
  // Assigned in the body because both fields belong to the base class, which a member initializer
  // list cannot name.
  max_attempts_ = 0;
  interactive_ = false;
  // clang-format off
  options_group_->add_options()
      ("foreground,f", Switch(&foreground_), "Do not fork into background.")
      ("options,o", po::value<std::vector<std::string>>(&fuse_options_)->composing(),
       "Passes '-o <option>' to Fuse.")
      ("no-default-permissions", Switch(&no_default_permissions_),
       "Do not pass -o default_permissions to Fuse. (default_permissions is set by default).")
      ("auto-invalidate-data", Switch(&auto_invalidate_data_),
       "Configure fuse to rely less on cached metadata.")
      ("private", Switch(&private_),
       "Don't allow other users to access the mount point (i.e. don't set -o allow_other)")
      ("no-fsname-prefix", Switch(&no_fsname_prefix_),
       "Do not prefix the filesystem name with 'norvane@'. Required for oVirt compatibility. "
       "Will be default in future releases.")
      ("disable-xattrs", Switch(&disable_xattrs_),
       "Completely disable extended attributes for maximum IOPS performance.")
      ("verbose,v", Switch(&verbose_), "Verbose logging. This is the same as '--log-level INFO'.")
      (",s", Switch(&sloppy_),
       "Sloppy mount options. For mount compatibility. Unknown options are passed to Fuse.")
      ("no-mtab,n", Switch(&no_mtab_), "Do not change mtab. For mount compatibility. Currently "
                                       "ignored.")
      ("fake,F", Switch(&fake_), "Do everything but do not execute the mount itself.");
  // A caption without options: it only shows in the help text.
  options_group_->add(po::options_description(
      "ACL and extended attributes Support:\n  -o user_xattr   Enable user defined extended "
      "attributes."));
  advanced_group_->add_options()
      ("highlevel", Switch(&highlevel_), "Use FUSE's highlevel API (worse concurrency).");
  // clang-format on
}

// Defined here, where the Boost types are complete, because the unique_ptr members need complete
// types to delete what they hold.
FuseOptions::~FuseOptions() = default;

// The advanced group is left out of this text, although its options are parsed like the others.
std::string FuseOptions::GetHelpText() {
  std::ostringstream text;
  text << usage_ << "\n" << *options_group_;
  return text.str() + Options::GetHelpText();
}

std::vector<std::string> FuseOptions::ParseCommandLine(int argc, const char* const* argv) {
  ParseMountArguments(Options::ParseCommandLine(argc, argv));
  return {};
}

std::vector<std::string> FuseOptions::ParseArguments(const std::vector<std::string>& arguments) {
  ParseMountArguments(Options::ParseArguments(arguments));
  return {};
}

// The first group that knows the name wins, with the client's options ahead of the mount groups.
// The `false` arguments demand the full name, so an abbreviation is not found; null means that no
// group has it.
const po::option_description* FuseOptions::FindOption(const std::string& name) const {
  if (const po::option_description* known = Options::FindOption(name)) return known;
  if (const po::option_description* known = options_group_->find_nothrow(name, false)) {
    return known;
  }
  return advanced_group_->find_nothrow(name, false);
}

void FuseOptions::ParseMountArguments(const std::vector<std::string>& arguments) {
  po::positional_options_description positional;
  // The first bare word becomes the volume URL and the second the mount point, so
  // "localhost/myVolume ~/mnt" fills both. A third one is a parse error.
  positional.add("volume_url", 1).add("mount_point", 1);
  po::options_description mount_options("Mount options");
  // clang-format off
  mount_options.add_options()
      ("volume_url", po::value<std::string>(&volume_url_), "volume to mount")
      ("mount_point", po::value<std::string>(&mount_point_), "where to mount the volume");
  // clang-format on
  po::options_description all;
  all.add(mount_options).add(*options_group_).add(*advanced_group_);
  try {
    // Unregistered options are not allowed here, so a word that neither the client nor this set
    // knows ends in ThrowOptionsError instead of being passed on.
    po::store(po::command_line_parser(arguments)
                  .options(all)
                  .positional(positional)
                  .style(kCommandLineStyle)
                  .run(),
              *mount_variables_);
    po::notify(*mount_variables_);
  } catch (const std::exception& e) {
    ThrowOptionsError(e);
  }
  // The pieces need a vector of their own: ProcessFuseOptionList notifies the shared map again,
  // which rewrites `fuse_options_` with the raw entries. For the same reason its result is
  // assigned only after the call returns.
  std::vector<std::string> pieces;
  for (const std::string& entry : fuse_options_) {
    for (std::string& piece : SplitString(entry, ",", true)) pieces.push_back(std::move(piece));
  }
  fuse_options_ = ProcessFuseOptionList(pieces);
  // The volume URL may have come in as a positional argument only now (and each notify of the
  // mount options writes it again).
  ApplyDoubleSlashRule();
}

// For the pieces "log-level=DEBUG" and "user_xattr", the parsers see "--log-level=DEBUG" and
// "--user_xattr". The client consumes the first; the second is unknown to both parsers and comes
// back as "user_xattr".
std::vector<std::string> FuseOptions::ProcessFuseOptionList(
    const std::vector<std::string>& pieces) {
  std::vector<std::string> prefixed;
  prefixed.reserve(pieces.size());
  for (const std::string& piece : pieces) prefixed.push_back("--" + piece);
  // The qualified call is essential: a plain ParseArguments would dispatch to the override of this
  // class and lead back into ParseMountArguments.
  const std::vector<std::string> rest = Options::ParseArguments(prefixed);
  po::options_description mount_options;
  mount_options.add(*options_group_).add(*advanced_group_);
  std::vector<std::string> unknown;
  try {
    po::parsed_options parsed = po::command_line_parser(rest)
                                    .options(mount_options)
                                    .style(kCommandLineStyle)
                                    .allow_unregistered()
                                    .run();
    // Storing into the map of the first parse replaces values that are only defaults, while a
    // non-composing option already given explicitly keeps its value.
    po::store(parsed, *mount_variables_);
    po::notify(*mount_variables_);
    unknown = po::collect_unrecognized(parsed.options, po::include_positional);
  } catch (const std::exception& e) {
    ThrowOptionsError(e);
  }
  std::vector<std::string> result;
  for (const std::string& token : unknown) {
    // Removes the prefix added above, since FUSE options are written without dashes after `-o`.
    result.push_back(token.starts_with("--") ? token.substr(2) : token);
  }
  return result;
}

void FuseOptions::Validate() {
  if (help_ || version_ || no_arguments_) return;
  Options::Validate();
  if (mount_point_.empty()) throw InvalidCommandLineParametersException("missing mount point.");
  // erase() returns the next element, so only the branch that keeps an entry advances the
  // iterator.
  for (auto it = fuse_options_.begin(); it != fuse_options_.end();) {
    if (*it == "user_xattr") {
      user_xattr_ = true;
      it = fuse_options_.erase(it);
    } else if (*it == "_netdev" || *it == "user" || *it == "users") {
      it = fuse_options_.erase(it);
    } else if (*it == "intr") {
      // The entry is removed before the throw, so a caller that catches the exception and
      // validates again is not stopped by the same entry.
      fuse_options_.erase(it);
      throw InvalidCommandLineParametersException(
          "The option -o intr will be ignored as command line parameter and not passed through "
          "to Fuse. Use --interrupt-signal instead.");
    } else if (it->compare(0, 12, "intr_signal=") == 0) {
      fuse_options_.erase(it);
      throw InvalidCommandLineParametersException(
          "The option -o intr_signal will be ignored as command line parameter and not passed "
          "through to Fuse. Use --interrupt-signal instead.");
    } else {
      ++it;
    }
  }
  // Reached only when the list held no refused option, so `default_permissions_` keeps its value
  // if validation throws earlier.
  if (no_default_permissions_) {
    LOG(WARNING) << "The kernel metadata cache has been disabled (mount option "
                    "default_permissions not set). This has a performance impact and is only "
                    "necessary if explicitly advised for specific use cases.";
    default_permissions_ = false;
  }
}

int CanonicalizeMountPoint(Options* options) {
  // realpath() needs a buffer of PATH_MAX bytes, which is 4096 on Linux. It also fails for a path
  // that does not exist.
  char resolved[4096];
  if (realpath(options->mount_point_.c_str(), resolved) == nullptr) {
    // Saved first because the logging below may change errno.
    const int error = errno;
    LOG(ERROR) << "Cannot use mount point: " << ErrnoToString(error);
    return error;
  }
  options->mount_point_ = resolved;
  return 0;
}

bool FuseConfAllowsOtherUsers(const std::string& path) {
  std::ifstream file(path);
  if (!file.is_open()) {
    LOG(WARNING) << "Could not check " << path << ": " << ErrnoToString(errno)
                 << ". The mount point may be inaccessible for other users";
    return false;
  }
  std::string line;
  while (std::getline(file, line)) {
    const size_t position = line.find("user_allow_other");
    if (position == std::string::npos) continue;
    // Compares positions within the line: "user_allow_other # note" has the option at 0 and the
    // comment at 17 and counts, whereas "#user_allow_other" has them at 1 and 0 and is skipped.
    const size_t comment = line.find('#');
    if (comment == std::string::npos || comment > position) return true;
  }
  LOG(WARNING) << path
               << " does not contain option user_allow_other. Other users won't be able to "
                  "access the mount point.";
  return false;
}

void AddFuseDefaultOptions(const FuseOptions& options, std::list<std::string>* arguments) {
  if (options.cache_mappings_) {
    LOG(INFO) << "Caching mappings from uid/gid to user/group name and group membership "
                 "temporarily.";
  }
  arguments->push_back("-onoatime");
  // A zero timeout keeps the kernel from answering from cached attributes under the high-level
  // API.
  if (options.highlevel_) arguments->push_back("-oattr_timeout=0");
}

std::list<std::string> BuildFuseArguments(const FuseOptions& options) {
  std::list<std::string> arguments;
  AddFuseDefaultOptions(options, &arguments);
  std::string url = options.volume_url_;
  // FUSE splits `-o` values at commas, so a URL with several hosts would break into separate
  // options. "host1,host2/vol" becomes "norvane@host1|host2/vol", or the same without the prefix
  // when `no_fsname_prefix_` is set.
  for (char& c : url) {
    if (c == ',') c = '|';
  }
  arguments.push_back(options.no_fsname_prefix_ ? "-ofsname=" + url : "-ofsname=norvane@" + url);
  arguments.push_back("-osubtype=norvane");
  return arguments;
}

}  // namespace norvane
