/*
 * Checks how a tagged configuration text turns into command-line arguments, from single lines up
 * to files on disk. A table pairs texts with the arguments or the error message they must give,
 * and a second test compares the two tag matchers with regular expressions on thousands of
 * generated lines. The file tests write into a temporary directory of their own and also check
 * line numbers, which the table leaves out because Texts drops them. Messages are compared in
 * full, so a change of wording in the parser has to be repeated here.
 */
#include "client/options/config_file.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
// libstdc++'s regex compiler trips GCC's -Wmaybe-uninitialized.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#pragma GCC diagnostic pop
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"

namespace norvane {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// One row of the table. A filled `error` makes the test ignore `arguments`. The name ends up in
// the name of the generated test, so it has to be unique and made of letters, digits or
// underscores.
struct ConfigCase {
  std::string name;
  std::string text;
  std::vector<std::string> arguments;  // expected when `error` is empty
  std::string error;                   // expected message
};

class ConfigFileParseTest : public ::testing::TestWithParam<ConfigCase> {};

// The texts of `arguments`.
std::vector<std::string> Texts(const std::vector<ConfigArgument>& arguments) {
  std::vector<std::string> texts;
  for (const ConfigArgument& argument : arguments) texts.push_back(argument.text);
  return texts;
}

TEST_P(ConfigFileParseTest, ConvertsToArguments) {
  const ConfigCase& c = GetParam();
  if (c.error.empty()) {
    EXPECT_THAT(Texts(ParseTaggedConfig(c.text)), ElementsAreArray(c.arguments));
    return;
  }
  // Any standard exception is accepted here, so a row pins the message but not the exception type.
  try {
    ParseTaggedConfig(c.text);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_EQ(e.what(), c.error);
  }
}

// Outside a section, lines are trimmed of blanks, and a key without a value becomes a bare switch:
// "nofscheck=" gives "--nofscheck". A section always carries its equals sign, so an empty one
// gives "--ca=". Lines inside a section are joined with nothing between them and keep their blanks
// and "#": "line one", "# kept" and "  line three " become "line one# kept  line three ". An inner
// line that starts with "=" is still an error.
INSTANTIATE_TEST_SUITE_P(
    Format, ConfigFileParseTest,
    ::testing::Values(
        ConfigCase{"Empty", "", {}, ""},
        ConfigCase{"KeyValue",
                   "registry=10.0.0.1:7861,10.0.0.2:7861\n",
                   {"--registry=10.0.0.1:7861,10.0.0.2:7861"},
                   ""},
        ConfigCase{"BlanksAroundEquals", "cache-size = 512M", {"--cache-size=512M"}, ""},
        ConfigCase{"SwitchAlone", "nofscheck\n", {"--nofscheck"}, ""},
        ConfigCase{"EmptyValueIsSwitch", "nofscheck=", {"--nofscheck"}, ""},
        ConfigCase{"ValueKeepsLaterEquals", "a=b=c", {"--a=b=c"}, ""},
        ConfigCase{"Comment", "# comment\nx=1\n#y=2", {"--x=1"}, ""},
        // A "#" after blanks is no comment.
        ConfigCase{"IndentedHashIsOption", "  # note", {"--# note"}, ""},
        ConfigCase{"BlankLines", "\n   \n\t\nx=1\n\n", {"--x=1"}, ""},
        ConfigCase{"BlankKeyIgnored", " =x\n", {}, ""},
        ConfigCase{"CarriageReturnsStay",
                   "log-level=DEBUG\r\nnofscheck\r\n",
                   {"--log-level=DEBUG\r", "--nofscheck\r"},
                   ""},
        ConfigCase{"Section",
                   "a=1\n<ca>\nline one\n# kept\n  line three \n</ca>\nb=2\n",
                   {"--a=1", "--ca=line one# kept  line three ", "--b=2"},
                   ""},
        ConfigCase{"SectionTagsTrimmed", "  <key>  \nK\n\t</key>\t", {"--key=K"}, ""},
        ConfigCase{"EmptySection", "<ca>\n</ca>", {"--ca="}, ""},
        ConfigCase{"SectionKeepsEqualsInside", "<ca>\nab=cd\n</ca>", {"--ca=ab=cd"}, ""},
        ConfigCase{"TwoSections", "<ca>\nA\n</ca>\n<cert>\nB\n</cert>", {"--ca=A", "--cert=B"}, ""},
        ConfigCase{"StrayClosingTagIsOption", "</ca>", {"--</ca>"}, ""},
        // Errors name the line by its number, and the tags by their names, never a line's text.
        ConfigCase{"MismatchedClosingTag",
                   "<ca>\nx\n</cert>\n",
                   {},
                   "Closing tag 'cert' in line 3 does not match opening tag 'ca' of line 1"},
        ConfigCase{"ClosingTagPrefixOfOpening",
                   "\n<cab>\nx\n</ca>\n",
                   {},
                   "Closing tag 'ca' in line 4 does not match opening tag 'cab' of line 2"},
        ConfigCase{"TextAfterOpeningTag", "<ca>x\n", {}, "No text after tag 'ca' allowed in line 1"},
        ConfigCase{"TextAfterClosingTag",
                   "<ca>\nx\n</ca> y\n",
                   {},
                   "No text after tag 'ca' allowed in line 3"},
        ConfigCase{"OpenAtEnd",
                   "a=1\n<key>\nsecret line\n",
                   {},
                   "No closing tag found in config file for the tag 'key' of line 2"},
        ConfigCase{"LineStartingWithEquals", "a=1\n=x\n", {}, "No key found in line 2"},
        ConfigCase{"EqualsLineInsideSection", "<ca>\n=x\n</ca>", {}, "No key found in line 2"},
        // A tag that is no option's name (a line of another kind of file) is not shown.
        ConfigCase{"UnshownTagWithText",
                   "<root:$6$hash>:0:\n",
                   {},
                   "No text after tag allowed in line 1"},
        ConfigCase{"UnshownOpenTag",
                   "<$6$hash>\n",
                   {},
                   "No closing tag found in config file for the tag of line 1"},
        ConfigCase{"UnshownClosingTag",
                   "<ca>\n</$6$hash>\n",
                   {},
                   "Closing tag in line 2 does not match opening tag 'ca' of line 1"}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

// The tag grammar, as regular expressions over the trimmed line: opening
// "^<([^/ <][^ <]*)>(.*)$", closing "^</([^ <]+)>(.*)$". The matchers must agree with them on
// every short line over the characters that matter.
TEST(ConfigFileTagTest, MatchersAgreeWithTheTagGrammar) {
  // The name may hold ">" but neither a blank nor "<", and it is matched greedily. It therefore
  // runs to the last ">" that can be reached: "<a>>" has the name "a>" and no rest, while "<a> >"
  // has the name "a" and the rest " >". As the first character cannot be "/", no line is both an
  // opening and a closing tag.
  const std::regex opening("^<([^/ <][^ <]*)>(.*)$");
  const std::regex closing("^</([^ <]+)>(.*)$");
  // The letter stands for ordinary characters; the other four are those the grammar treats
  // specially.
  const std::string alphabet = "<>/ a";
  // Fills `name` and `rest` only on a match. Otherwise they keep their earlier contents, which
  // `check` does not read in that case.
  auto expected = [](const std::regex& pattern, const std::string& line, std::string* name,
                     std::string* rest) {
    std::smatch match;
    // Trimming as the parser does: blanks only occur in this alphabet.
    const size_t first = line.find_first_not_of(' ');
    // A line of blanks has no first character to start from, and substr would throw for that
    // position. For "  <a> " the first index is 2 and the last 4, which gives three characters.
    const std::string trimmed = first == std::string::npos
                                    ? ""
                                    : line.substr(first, line.find_last_not_of(' ') - first + 1);
    if (!std::regex_match(trimmed, match, pattern)) return false;
    *name = match[1];
    *rest = match[2];
    return true;
  };
  // A matcher has three outcomes: "" for no tag, the name for a tag standing alone, and an
  // exception for a tag with text behind it. A name has at least one character, so "" cannot be
  // mistaken for one. The matcher gets the untrimmed line, which puts its own trimming to the test
  // as well.
  auto check = [](auto matcher, bool matches, const std::string& name, const std::string& rest,
                  const std::string& line) {
    if (!matches) {
      EXPECT_EQ(matcher(line), "") << "line '" << line << "'";
    } else if (rest.empty()) {
      EXPECT_EQ(matcher(line), name) << "line '" << line << "'";
    } else {
      try {
        matcher(line);
        ADD_FAILURE() << "no exception for '" << line << "'";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), "No text after tag '" + name + "' allowed: " + rest);
      }
    }
  };
  // Builds every line of up to six characters, starting from the empty one: 1 + 5 + 25 + 125 + 625
  // + 3125 + 15625 = 19531 lines.
  std::vector<std::string> lines = {""};
  for (size_t length = 1; length <= 6; ++length) {
    std::vector<std::string> longer;
    for (const std::string& line : lines) {
      // Only lines of the previous length are extended; extending shorter ones again would produce
      // duplicates. The new lines are collected apart because growing `lines` inside this loop
      // would invalidate its iterators.
      if (line.size() != length - 1) continue;
      for (char c : alphabet) longer.push_back(line + c);
    }
    lines.insert(lines.end(), longer.begin(), longer.end());
  }
  for (const std::string& line : lines) {
    std::string name, rest;
    bool matches = expected(opening, line, &name, &rest);
    check(MatchOpeningTag, matches, name, rest, line);
    matches = expected(closing, line, &name, &rest);
    check(MatchClosingTag, matches, name, rest, line);
  }
}

class ConfigFileReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "norvane_cfg.XXXXXX";
    // mkdtemp replaces the X characters in place, so `pattern` holds the real directory name only
    // after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& contents) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned. Binary mode keeps line ends as given.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  std::string dir_;
};

TEST_F(ConfigFileReadTest, ReadsAFileWithTheLineOfEachArgument) {
  const std::string path =
      Write("client.cfg", "registry=r1\n# note\n\n<ca>\nA\nB\nC\n</ca>\nnofscheck\n");
  const std::vector<ConfigArgument> arguments = ParseTaggedConfigFile(path);
  EXPECT_THAT(Texts(arguments), ElementsAre("--registry=r1", "--ca=ABC", "--nofscheck"));
  std::vector<size_t> lines;
  for (const ConfigArgument& argument : arguments) lines.push_back(argument.line);
  EXPECT_THAT(lines, ElementsAre(1u, 4u, 9u));
}

TEST(ConfigFileNameTest, ShowsOnlyNamesOfTheFormOfAnOptionName) {
  // The limit is 80 characters, with 81 refused below. A digit may come first, but a dash or a dot
  // may not.
  for (const std::string& name :
       std::vector<std::string>{"retry-delay", "threads.default", "rdma.hop_limit", "x",
                                "key-pasphrase", "9lives", std::string(80, 'a')}) {
    EXPECT_TRUE(IsShowableOptionName(name)) << name;
    // The quoted form brings its own leading blank, so a message can append it directly and still
    // read well when the name is withheld and the result is "".
    EXPECT_EQ(QuotedOptionName(name), " '" + name + "'");
  }
  for (const std::string& name : std::vector<std::string>{
           "", "root:$6$salt$hash:19000:0:99999:7:::", "# note", "nofscheck\r", "-x", ".x", "a b",
           "p@ss", "name=value", std::string(81, 'a')}) {
    EXPECT_FALSE(IsShowableOptionName(name)) << name;
    EXPECT_EQ(QuotedOptionName(name), "");
  }
}

TEST_F(ConfigFileReadTest, RefusesWhatIsNoReadableFile) {
  // The second path is an existing directory, which must be refused with the same message as a
  // missing file.
  for (const std::string& path : {dir_ + "/missing.cfg", dir_}) {
    try {
      ParseTaggedConfigFile(path);
      ADD_FAILURE() << "no exception for " << path;
    } catch (const InvalidCommandLineParametersException& e) {
      EXPECT_EQ(e.what(), "Configuration file '" + path + "' is not readable.");
    }
  }
}

TEST_F(ConfigFileReadTest, RefusesFilesBeyondTheSizeLimit) {
  // With the "#" the file has exactly kMaxConfigFileSize bytes. Being one long comment, it yields
  // no arguments, so the exception for the file one byte longer can only come from its size.
  const std::string at_limit = Write("limit.cfg", "#" + std::string(kMaxConfigFileSize - 1, 'x'));
  EXPECT_THAT(ParseTaggedConfigFile(at_limit), IsEmpty());
  const std::string path = Write("big.cfg", "#" + std::string(kMaxConfigFileSize, 'x'));
  try {
    ParseTaggedConfigFile(path);
    FAIL() << "no exception";
  } catch (const InvalidCommandLineParametersException& e) {
    // The limit is spelled out as a number here, so changing the constant means changing this text
    // too.
    EXPECT_EQ(e.what(), "Configuration file '" + path + "' is larger than 1048576 bytes.");
  }
}

}  // namespace
}  // namespace norvane
