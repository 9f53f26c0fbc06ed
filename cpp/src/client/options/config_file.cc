#include "client/options/config_file.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "client/base/exceptions.h"
#include "client/base/string.h"

namespace norvane {
namespace {

constexpr size_t kLongestShownOptionName = 80;

// A tag that a trimmed line is: its name ("" when the line is no such tag) and the text after its
// ">".
struct Tag {
  std::string name;
  std::string rest;
};

// Matches the trimmed `line` as "<" + `prefix` + name + ">" + rest, where the name's first
// character is none of `first_excluded` and its others are neither blanks nor "<". Like a greedy
// regular expression, the name runs to the last ">" that such a name can reach.
Tag MatchTag(const std::string& line, const std::string& prefix, const char* first_excluded) {
  const std::string text = Trim(line);
  const size_t name_begin = 1 + prefix.size();
  if (text.size() <= name_begin || text[0] != '<' || text.compare(1, prefix.size(), prefix) != 0) {
    return {};
  }
  if (std::string(first_excluded).find(text[name_begin]) != std::string::npos) return {};
  size_t name_limit = text.find_first_of(" <", name_begin + 1);
  if (name_limit == std::string::npos) name_limit = text.size();
  const size_t close = text.rfind('>', name_limit - 1);
  if (close == std::string::npos || close <= name_begin) return {};
  return {text.substr(name_begin, close - name_begin), text.substr(close + 1)};
}

Tag MatchOpening(const std::string& line) { return MatchTag(line, "", "/ <"); }
Tag MatchClosing(const std::string& line) { return MatchTag(line, "/", " <"); }

// The tag's name; throws when a text follows it.
std::string NameOfTag(const Tag& tag) {
  if (!tag.rest.empty()) {
    throw std::invalid_argument("No text after tag '" + tag.name + "' allowed: " + tag.rest);
  }
  return tag.name;
}

// The name of the tag that line `number` is ("" when it is none); a tag with a text behind it is
// refused by the line's number, without the text.
std::string TagOfLine(const Tag& tag, size_t number) {
  if (!tag.rest.empty()) {
    throw std::invalid_argument("No text after tag" + QuotedOptionName(tag.name) +
                                " allowed in line " + std::to_string(number));
  }
  return tag.name;
}

}  // namespace

bool IsShowableOptionName(const std::string& name) {
  if (name.empty() || name.size() > kLongestShownOptionName) return false;
  if (!std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') {
      return false;
    }
  }
  return true;
}

std::string QuotedOptionName(const std::string& name) {
  return IsShowableOptionName(name) ? " '" + name + "'" : "";
}

std::string MatchOpeningTag(const std::string& line) {
  return NameOfTag(MatchOpening(line));
}

std::string MatchClosingTag(const std::string& line) {
  return NameOfTag(MatchClosing(line));
}

std::vector<ConfigArgument> ParseTaggedConfig(const std::string& text) {
  std::vector<ConfigArgument> arguments;
  // While a section is open: "--" + name + "=" + the lines so far, and the line of its tag.
  ConfigArgument section;
  std::string section_name;
  bool in_section = false;

  size_t line_begin = 0;
  size_t number = 0;
  while (line_begin < text.size()) {
    size_t line_end = text.find('\n', line_begin);
    if (line_end == std::string::npos) line_end = text.size();
    const std::string line = text.substr(line_begin, line_end - line_begin);
    line_begin = line_end + 1;
    ++number;

    if (!line.empty() && line[0] == '=') {
      throw std::invalid_argument("No key found in line " + std::to_string(number));
    }
    const auto [key, value] = SplitKeyValue(line);
    if (in_section) {
      const std::string closing = TagOfLine(MatchClosing(line), number);
      if (closing.empty()) {
        section.text += line;
        continue;
      }
      if (!section.text.starts_with("--" + closing + "=")) {
        throw InvalidCommandLineParametersException(
            "Closing tag" + QuotedOptionName(closing) + " in line " + std::to_string(number) +
            " does not match opening tag" + QuotedOptionName(section_name) + " of line " +
            std::to_string(section.line));
      }
      arguments.push_back(std::move(section));
      section = {};
      in_section = false;
      continue;
    }
    if (!line.empty() && line[0] == '#') continue;
    const std::string opening = TagOfLine(MatchOpening(line), number);
    if (!opening.empty()) {
      section = {"--" + opening + "=", number};
      section_name = opening;
      in_section = true;
    } else if (!key.empty()) {
      arguments.push_back({value.empty() ? "--" + key : "--" + key + "=" + value, number});
    }
  }
  if (in_section) {
    throw InvalidCommandLineParametersException("No closing tag found in config file for the tag" +
                                                QuotedOptionName(section_name) + " of line " +
                                                std::to_string(section.line));
  }
  return arguments;
}

std::vector<ConfigArgument> ParseTaggedConfigFile(const std::string& path) {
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
