// FuseOptions: the option set of one mount of the POSIX adapters. It extends the client options
// with the flags of a file-system mount, the "-o" list of mount options and two positional
// arguments, the volume URL and the mount point. A "-o" piece of the form name=value may carry
// any long option of the client or of this set ("-o log-level=DEBUG"); pieces that no option
// knows stay in `fuse_options_`.
//
// Like Options, the object is a record whose fields are read directly. The NFS module builds one
// per process before the adapter and destroys it after the adapter.
//
// Thread safety: parsed and validated once on one thread before any adapter operation; read-only
// from any thread afterwards.

#ifndef NORVANE_POSIX_FUSE_OPTIONS_H_
#define NORVANE_POSIX_FUSE_OPTIONS_H_

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "client/options/options.h"

namespace norvane {

class FuseOptions : public Options {
 public:
  // Sets "max-attempts" to 0 (retry without limit) and "interactive" off, and registers the
  // mount options.
  FuseOptions();
  ~FuseOptions() override;
  FuseOptions(const FuseOptions&) = delete;
  FuseOptions& operator=(const FuseOptions&) = delete;

  // The usage text, the "Options" group, then the client's help text.
  std::string GetHelpText() override;
  bool AreAclsEnabled() const override { return acls_enabled_; }
  // The client parse, then ParseMountArguments on what it left. Every argument is consumed or
  // rejected: the result is always empty. Throws InvalidCommandLineParametersException.
  std::vector<std::string> ParseCommandLine(int argc, const char* const* argv) override;
  std::vector<std::string> ParseArguments(const std::vector<std::string>& arguments) override;
  // The client's options, then the "Options" and "Advanced Fuse Options" groups.
  const boost::program_options::option_description* FindOption(
      const std::string& name) const override;
  // Nothing for help, version or a bare program name; else the client checks, a mount point is
  // required, and the "-o" list is cleaned: "user_xattr" sets `user_xattr_`, "_netdev", "user"
  // and "users" are dropped, "intr" and "intr_signal=..." are refused. Throws
  // InvalidCommandLineParametersException.
  void Validate() override;

  // The positional arguments and the mount options, then the "-o" pieces.
  void ParseMountArguments(const std::vector<std::string>& arguments);
  // Parses every piece as a long option; returns the pieces that no option knows, in order.
  std::vector<std::string> ProcessFuseOptionList(const std::vector<std::string>& pieces);

  const std::string& usage() const { return usage_; }

  bool user_xattr_ = false;
  bool no_default_permissions_ = false;
  bool default_permissions_ = true;
  bool foreground_ = false;
  bool private_ = false;
  bool no_fsname_prefix_ = false;
  std::vector<std::string> fuse_options_;
  bool highlevel_ = false;
  bool sloppy_ = false;
  bool no_mtab_ = false;
  bool fake_ = false;
  bool verbose_ = false;
  // -1: no umask is imposed.
  int32_t umask_ = -1;
  bool acls_enabled_ = false;
  bool auto_invalidate_data_ = false;
  bool disable_xattrs_ = false;

 private:
  std::unique_ptr<boost::program_options::variables_map> mount_variables_;
  std::unique_ptr<boost::program_options::options_description> options_group_;
  std::unique_ptr<boost::program_options::options_description> advanced_group_;
  std::string usage_;
};

// Resolves the mount point to its canonical path: 0, or the errno of a failed resolution (logged;
// the mount point is then unchanged).
int CanonicalizeMountPoint(Options* options);

// Whether "/etc/fuse.conf" (or `path`) allows other users on a mount: a line holding
// "user_allow_other" with no "#" before it. Logs a warning when it does not.
bool FuseConfAllowsOtherUsers(const std::string& path = "/etc/fuse.conf");

// The FUSE arguments every mount gets.
void AddFuseDefaultOptions(const FuseOptions& options, std::list<std::string>* arguments);
// The defaults, then the file-system name and subtype.
std::list<std::string> BuildFuseArguments(const FuseOptions& options);

}  // namespace norvane

#endif  // NORVANE_POSIX_FUSE_OPTIONS_H_
