#include "testing/main/beside_program.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace norvane::testing {
namespace {

// Runs the test body with the working directory somewhere else than the program's folder (ctest
// runs the programs from their own folder, which would hide a path taken from the working
// directory), and restores it.
class OtherWorkingDirectory {
 public:
  OtherWorkingDirectory() : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path("/");
  }
  ~OtherWorkingDirectory() { std::filesystem::current_path(saved_); }
  OtherWorkingDirectory(const OtherWorkingDirectory&) = delete;
  OtherWorkingDirectory& operator=(const OtherWorkingDirectory&) = delete;

 private:
  std::filesystem::path saved_;
};

TEST(BesideProgramTest, ResolvesFromTheProgramsFolderNotTheWorkingDirectory) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string folder = self.parent_path().string();
  const std::string name = self.filename().string();
  const std::string parent = self.parent_path().parent_path().string();
  OtherWorkingDirectory elsewhere;
  EXPECT_EQ(ProgramFolder(), self.parent_path());
  struct Case {
    std::string relative;
    std::string absolute;
  };
  const std::vector<Case> cases = {
      {name, self.string()},
      {"./" + name, self.string()},
      {"../" + self.parent_path().filename().string() + "/" + name, self.string()},
      {"..", parent},
      {"sub/../other.so", folder + "/other.so"},
      {"/usr/lib/x.so", "/usr/lib/x.so"},
  };
  for (const Case& c : cases) EXPECT_EQ(BesideProgram(c.relative), c.absolute) << c.relative;
  EXPECT_TRUE(std::filesystem::is_regular_file(BesideProgram(NORVANE_WATCHDOG_TARGET)))
      << BesideProgram(NORVANE_WATCHDOG_TARGET);
}

TEST(BesideProgramTest, WithProgramFolderReplacesEveryMark) {
  const std::string folder = ProgramFolder().string();
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"no mark", "no mark"},
      {"{program_folder}", folder},
      {"LD_PRELOAD={program_folder}/a.so:/lib/b.so|OPT=x:s={program_folder}/../s.supp",
       "LD_PRELOAD=" + folder + "/a.so:/lib/b.so|OPT=x:s=" + folder + "/../s.supp"},
      {"{program_folder}{program_folder}", folder + folder},
      {"{program_folder", "{program_folder"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithProgramFolder(c.text), c.expected) << c.text;
}

// The compiler cache serves a clone in another folder only when the compiles are the same text
// there: a compile definition that names the clone's own path (a program's absolute path, the
// source tree's) makes every file of its target miss the cache in every other clone. Such paths
// are written relative to the program (norvane_program_paths).
TEST(BesideProgramTest, NoCompileDefinitionNamesTheClonesPath) {
  const std::string commands_file = BesideProgram(NORVANE_COMPILE_COMMANDS);
  // The build tree may lie outside the source tree.
  const std::vector<std::string> roots = {
      BesideProgram(NORVANE_SOURCE_ROOT),
      std::filesystem::path(commands_file).parent_path().string()};
  std::ifstream in(commands_file);
  ASSERT_TRUE(in) << commands_file;
  const nlohmann::json commands = nlohmann::json::parse(in);
  ASSERT_FALSE(commands.empty());
  int definitions = 0;
  for (const nlohmann::json& entry : commands) {
    const std::string command = entry.value("command", "");
    // Each argument that starts "-D", up to the next argument (a definition's quoted value may
    // hold spaces, never " -").
    for (size_t at = command.find(" -D"); at != std::string::npos;
         at = command.find(" -D", at + 1)) {
      const size_t end = command.find(" -", at + 1);
      const std::string definition = command.substr(at + 1, end - at - 1);
      ++definitions;
      const bool names_a_root = std::any_of(
          roots.begin(), roots.end(),
          [&](const std::string& root) { return definition.find(root) != std::string::npos; });
      EXPECT_FALSE(names_a_root) << entry.value("file", "") << ": " << definition;
    }
  }
  EXPECT_GT(definitions, 0);
}

}  // namespace
}  // namespace norvane::testing
