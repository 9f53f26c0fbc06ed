#include "client/options/config_file.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "client/base/exceptions.h"
#include "client/base/string.h"

namespace norvane {
namespace {

// Matches the trimmed `line` as "<" + `prefix` + name + ">" + rest, where the name's first
// character is none of `first_excluded` and its others are neither blanks nor "<". Like a greedy
// regular expression, the name runs to the last ">" that such a name can reach. Returns the name
// ("" when the line is no such tag) and throws when a rest follows.
std::string MatchTag(const std::string& line, const std::string& prefix,
                     const char* first_excluded) {
  const std::string text = Trim(line);
  const size_t name_begin = 1 + prefix.size();
  if (text.size() <= name_begin || text[0] != '<' || text.compare(1, prefix.size(), prefix) != 0) {
    return "";
  }
  if (std::string(first_excluded).find(text[name_begin]) != std::string::npos) return "";
  size_t name_limit = text.find_first_of(" <", name_begin + 1);
  if (name_limit == std::string::npos) name_limit = text.size();
  const size_t close = text.rfind('>', name_limit - 1);
  if (close == std::string::npos || close <= name_begin) return "";
  const std::string name = text.substr(name_begin, close - name_begin);
  const std::string rest = text.substr(close + 1);
  if (!rest.empty()) {
    throw std::invalid_argument("No text after tag '" + name + "' allowed: " + rest);
  }
  return name;
}

}  // namespace

std::string MatchOpeningTag(const std::string& line) {
  return MatchTag(line, "", "/ <");
}

std::string MatchClosingTag(const std::string& line) {
  return MatchTag(line, "/", " <");
}

std::vector<std::string> ParseTaggedConfig(const std::string& text) {
  std::vector<std::string> arguments;
  std::string section;       // "--" + name + "=" + the lines so far, while a section is open
  std::string section_name;  // the name of the open section
  bool in_section = false;

  size_t line_begin = 0;
  while (line_begin < text.size()) {
    size_t line_end = text.find('\n', line_begin);
    if (line_end == std::string::npos) line_end = text.size();
    const std::string line = text.substr(line_begin, line_end - line_begin);
    line_begin = line_end + 1;

    const auto [key, value] = SplitKeyValue(line);
    if (in_section) {
      const std::string closing = MatchClosingTag(line);
      if (closing.empty()) {
        section += line;
        continue;
      }
      if (!section.starts_with("--" + closing + "=")) {
        throw InvalidCommandLineParametersException(
            "Closing tag '" + closing + "' does not match opening tag: " + section_name);
      }
      arguments.push_back(std::move(section));
      section.clear();
      in_section = false;
      continue;
    }
    if (!line.empty() && line[0] == '#') continue;
    const std::string opening = MatchOpeningTag(line);
    if (!opening.empty()) {
      section = "--" + opening + "=";
      section_name = opening;
      in_section = true;
    } else if (!key.empty()) {
      arguments.push_back(value.empty() ? "--" + key : "--" + key + "=" + value);
    }
  }
  if (in_section) {
    const size_t equals = section.find('=', 2);
    throw InvalidCommandLineParametersException("No closing tag found in config file for: " +
                                                section.substr(2, equals - 2));
  }
  return arguments;
}

std::vector<std::string> ParseTaggedConfigFile(const std::string& path) {
  const std::string not_readable = "Configuration file '" + path + "' is not readable.";
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    throw InvalidCommandLineParametersException(not_readable);
  }
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) throw InvalidCommandLineParametersException(not_readable);
  std::string contents;
  std::vector<char> chunk(65536);
  while (file.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || file.gcount() > 0) {
    contents.append(chunk.data(), static_cast<size_t>(file.gcount()));
    if (contents.size() > kMaxConfigFileSize) {
      throw InvalidCommandLineParametersException("Configuration file '" + path +
                                                  "' is larger than " +
                                                  std::to_string(kMaxConfigFileSize) + " bytes.");
    }
  }
  if (file.bad()) throw InvalidCommandLineParametersException(not_readable);
  return ParseTaggedConfig(contents);
}

}  // namespace norvane
