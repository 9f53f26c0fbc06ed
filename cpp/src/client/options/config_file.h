// The client configuration file: one option per line, turned into option arguments that are then
// parsed exactly like a command line.
//
//   # a comment (only when "#" is the very first character)
//   registry = 10.0.0.1:7861,10.0.0.2:7861      ->  --registry=10.0.0.1:7861,10.0.0.2:7861
//   nofscheck                                   ->  --nofscheck
//   <ca>                                        ->  --ca=<the lines in between, joined>
//   -----BEGIN CERTIFICATE-----
//   ...
//   </ca>
//
// Keys and values are trimmed of blanks, tabs and newlines (a carriage return stays). Inside a
// tagged section every line is taken verbatim, without separators, until the matching closing
// tag.
//
// Thread-safety: plain functions without state.

#ifndef NORVANE_OPTIONS_CONFIG_FILE_H_
#define NORVANE_OPTIONS_CONFIG_FILE_H_

#include <cstddef>
#include <string>
#include <vector>

namespace norvane {

// The default configuration file of the client.
inline constexpr char kDefaultConfigFile[] = "/etc/norvane/client.cfg";

// Files larger than this are refused: configuration files hold a few options and certificates.
inline constexpr size_t kMaxConfigFileSize = 1 << 20;

// The option arguments of the file at `path`, in file order. Throws
// InvalidCommandLineParametersException ("Configuration file '<path>' is not readable.") when the
// file cannot be read or is larger than kMaxConfigFileSize, and whatever ParseTaggedConfig throws.
std::vector<std::string> ParseTaggedConfigFile(const std::string& path);

// The option arguments of the file contents `text` (lines end at "\n"). Throws
// std::invalid_argument for a line that begins with "=" ("No key found in: <line>") or a tag with
// text behind it, and InvalidCommandLineParametersException for a closing tag that does not
// match the open section or a section still open at the end.
std::vector<std::string> ParseTaggedConfig(const std::string& text);

// The name of the opening tag "<name>" that the trimmed `line` is, or "" when it is none. The
// name does not begin with "/", and holds no blank and no "<". Throws std::invalid_argument
// ("No text after tag '<name>' allowed: <text>") when text follows the tag.
std::string MatchOpeningTag(const std::string& line);

// The same for a closing tag "</name>".
std::string MatchClosingTag(const std::string& line);

}  // namespace norvane

#endif  // NORVANE_OPTIONS_CONFIG_FILE_H_
