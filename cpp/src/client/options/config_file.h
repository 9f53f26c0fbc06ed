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
// The file may be one nobody meant as options (a file of another kind named by mistake), and its
// lines may hold secrets: errors name the line by its number and show at most the option's name
// (IsShowableOptionName), never a value or the text of a line.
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

// One option argument of a configuration file ("--key=value", "--key") and the number of the
// line it comes from (from 1; for a tagged section, the line of its opening tag).
struct ConfigArgument {
  std::string text;
  size_t line = 0;
};

// The option arguments of the file at `path`, in file order. Throws
// InvalidCommandLineParametersException ("Configuration file '<path>' is not readable.") when the
// file cannot be read or is larger than kMaxConfigFileSize, and whatever ParseTaggedConfig throws.
std::vector<ConfigArgument> ParseTaggedConfigFile(const std::string& path);

// The option arguments of the file contents `text` (lines end at "\n"). Throws
// std::invalid_argument for a line that begins with "=" ("No key found in line <n>") or a tag with
// text behind it ("No text after tag '<name>' allowed in line <n>"), and
// InvalidCommandLineParametersException for a closing tag that does not match the open section
// ("Closing tag '<name>' in line <n> does not match opening tag '<name>' of line <m>") or a
// section still open at the end ("No closing tag found in config file for the tag '<name>' of line
// <m>").
// A name that IsShowableOptionName refuses is left out of these texts.
std::vector<ConfigArgument> ParseTaggedConfig(const std::string& text);

// Whether `name` has the form of an option name, so that a message may show it: 1 to 80
// letters, digits, "-", "_" and ".", beginning with a letter or a digit. Every option and
// configuration constant has such a name; a line of another kind of file, which may hold a
// secret, seldom has.
bool IsShowableOptionName(const std::string& name);

// " '<name>'" when IsShowableOptionName(name), else "": the name as a message may show it.
std::string QuotedOptionName(const std::string& name);

// The name of the opening tag "<name>" that the trimmed `line` is, or "" when it is none. The
// name does not begin with "/", and holds no blank and no "<". Throws std::invalid_argument
// ("No text after tag '<name>' allowed: <text>") when text follows the tag; ParseTaggedConfig
// reports that without the text.
std::string MatchOpeningTag(const std::string& line);

// The same for a closing tag "</name>".
std::string MatchClosingTag(const std::string& line);

}  // namespace norvane

#endif  // NORVANE_OPTIONS_CONFIG_FILE_H_
