// The crash handler without a crash: the crash report, its basic_information.json, dumps written
// on request (into a directory or a descriptor), the set-up of the minidump directory and the
// on-demand minidump page. No signal handler is installed in the test process.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/http/http_server.h"
#include "client/status/status_server.h"
#include "client/status/status_server_page.h"
#include "process/crash/breakpad.h"
#include "process/crash/breakpad_status_page.h"
#include "process/crash/crash_report.h"
#include "test/client/http/http_test_client.h"
#include "test/client/log/log_capture.h"
#include "test/client/log/logged_messages.h"
#include "test/process/crash/minidump_reader.h"

namespace norvane::testing {
namespace {

// Each test drives a BreakPad directly over a temporary directory and reads back what it wrote:
// ReadMinidump tells where the dump part ends, and ParseReport splits the bytes behind it into
// named sections. The fixture first clears the environment variables that would change the output,
// and its ScopedEnvironment restores them afterwards. Tests that fix the time switch the shared
// clock to a fake one and switch back as their last step. A status server given to a handler, and
// pages registered with a server, are detached before they go out of scope.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// The iterator's order is unspecified, so a caller can rely on the count or on a sole entry, but
// not on positions among several. Subdirectories are listed, not entered.
std::vector<std::string> FilesIn(const std::string& directory) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    files.push_back(entry.path().string());
  }
  return files;
}

// Sets or clears environment variables for one test and puts them back.
class ScopedEnvironment {
 public:
  // A null value clears the variable. Every call appends a record of what it replaces, so one name
  // may be set several times in a test.
  void Set(const std::string& name, const char* value) {
    const char* old = getenv(name.c_str());
    // The old value is copied into a string before the change, because setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    if (value != nullptr) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~ScopedEnvironment() {
    // Undone newest first, so that the oldest record of a name wins. If JAVA_HOME was "/a", the
    // fixture's clearing saves "/a" and a later Set saves "unset"; going backwards unsets it and
    // then puts "/a" back, while going forwards would leave it unset.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->was_set) {
        setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    // Tells a variable that was absent from one that was set to an empty string; `value` is empty
    // in both cases.
    bool was_set;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// Answers every request with the same text, so a report section can be compared with a direct
// request to the server.
class TextPage : public StatusServerPage {
 public:
  TextPage(std::string uri, std::string text) : StatusServerPage(uri, "Text"), text_(text) {}
  std::string GenerateStatusPage(const std::string&) const override { return text_; }

 private:
  std::string text_;
};

// GoogleTest makes a new fixture for each test, so directory and environment start fresh. A
// handler made in a test body is destroyed before the members, while its directory still exists.
class BreakPadTest : public ::testing::Test {
 protected:
  BreakPadTest() {
    // Without this, Java variables from the developer's shell would show up in the report, and the
    // exact match on an empty "env" object would fail.
    for (const char* name : crash::kReportedEnvironmentVariables) environment_.Set(name, nullptr);
    environment_.Set("NORVANE_DISABLE_BREAKPAD", nullptr);
    // The uploader's timer stays out of these tests (some move the clock).
    environment_.Set("NORVANE_DISABLE_MINIDUMP_UPLOAD", "1");
  }

  // A crash handler that writes into `directory_` and installs no signal handler.
  std::unique_ptr<BreakPad> MakeBreakPad(std::function<void()> hook = {}) {
    // The last argument names a settings file that no test creates. It lies inside the temporary
    // directory, so settings elsewhere on the machine play no part.
    return std::make_unique<BreakPad>(directory_.path(), false, false, std::move(hook),
                                      directory_.path() + "/no-settings");
  }

  std::string BasicInformation(BreakPad* crash_handler) {
    std::ostringstream out;
    crash_handler->WriteBasicInformationJson(out);
    return out.str();
  }

  ScopedEnvironment environment_;
  TempDir directory_;
};

TEST_F(BreakPadTest, BasicInformationHoldsTheFactsThatAreSetInTheirOrder) {
  UseFakeClock();
  SetFakeTimeMs(1700000000123);
  auto crash_handler = MakeBreakPad();
  const std::string before = BasicInformation(crash_handler.get());
  // regex_match has to cover the whole text, so this also proves that facts not yet set, such as
  // the hostname, leave no empty field behind.
  EXPECT_TRUE(std::regex_match(
      before, std::regex("\\{\"version\": \"[^\"]+\",\"version-long\": \"[^\"]+\","
                         "\"crash-date-ms\": \"1700000000123\",\"env\": \\{\\}, "
                         "\"os_name\": \"[^\"]*\"\\}")))
      << before;

  // Set after the handler was made, yet expected in its next output: the environment is read when
  // the JSON is written, not at construction.
  environment_.Set("_JAVA_OPTIONS", "-Xmx1g");
  environment_.Set("JAVA_HOME", "/opt/java");
  crash_handler->SetHostname("gateway-1");
  crash_handler->SetClientUuid("client \"one\"");
  crash_handler->SetClusterUuid("back\\slash");
  crash_handler->SetMountPoint("NFS Proxy");
  const std::string after = BasicInformation(crash_handler.get());
  // The expected text stops at the opening quote of "os_name", because its value depends on the
  // machine.
  EXPECT_THAT(after, ::testing::HasSubstr(
                         "\"crash-date-ms\": \"1700000000123\",\"env\": {\"_JAVA_OPTIONS\": "
                         "\"-Xmx1g\",\"JAVA_HOME\": \"/opt/java\"},\"hostname\": \"gateway-1\","
                         "\"client-uuid\": \"client \\\"one\\\"\",\"cluster-uuid\": "
                         "\"back\\slash\",\"mount-point\": \"NFS Proxy\", \"os_name\": \""));
  UseRealClock();
}

TEST_F(BreakPadTest, ReportHasTheTwoFixedSectionsAloneOrAllFourteenWithAStatusServer) {
  auto crash_handler = MakeBreakPad();
  std::ostringstream alone;
  crash_handler->WriteCrashReport(alone);
  bool complete = false;
  std::vector<ReportSection> sections = ParseReport(alone.str(), &complete);
  EXPECT_TRUE(complete);
  EXPECT_EQ(SectionNames(sections),
            (std::vector<std::string>{"basic_information.json", "internal_stackdump.txt"}));

  StatusServer server;
  // The only page registered. The report still has all fourteen sections, since the server answers
  // for the other pages with its not-found text.
  TextPage oft("/oft", "open files");
  server.Register(&oft);
  crash_handler->SetStatusServer(&server);
  std::ostringstream full;
  crash_handler->WriteCrashReport(full);
  sections = ParseReport(full.str(), &complete);
  EXPECT_TRUE(complete);
  EXPECT_EQ(SectionNames(sections),
            (std::vector<std::string>{"basic_information.json", "log.json", "metrics.html",
                                      "metrics.prometheus", "constants.html", "threadpools.html",
                                      "internal_stackdump.txt", "rpc_statuspage.html",
                                      "oft.html", "resolver.html", "timer.html",
                                      "connections.html", "jemalloc.txt", "nfs.html"}));
  // A page section holds what the status server answers, the not-found text included.
  std::string content_type;
  // Counted from 0 in the list above, section 8 is "oft.html", which has a page, and section 9 is
  // "resolver.html", which has none.
  EXPECT_EQ(sections[8].content, server.HandleRequest("/oft", &content_type));
  EXPECT_THAT(sections[8].content, ::testing::HasSubstr("open files"));
  EXPECT_EQ(sections[9].content, server.HandleRequest("/resolver", &content_type));
  // The server is declared after the handler and so is destroyed first; clearing the pointer keeps
  // the handler from holding a dead server.
  crash_handler->SetStatusServer(nullptr);
  server.Unregister(&oft);
}

TEST_F(BreakPadTest, DumpIntoADescriptorGetsItsReportAtTheEnd) {
  // Declared before the handler, whose hook refers to it, so that it outlives the handler.
  int hooks = 0;
  auto crash_handler = MakeBreakPad([&hooks] { ++hooks; });
  const std::string path = directory_.path() + "/into-fd.dmp";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // Longer than any dump of this process (the thread checker's memory maps make it larger).
  const std::string old(size_t{4} << 20, 'x');
  ASSERT_EQ(write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
  // Leaves the descriptor in the middle of old data. A dump written from the current position
  // would start at byte 10, and the file would still begin with "xxxx" instead of "MDMP".
  ASSERT_EQ(lseek(fd, 10, SEEK_SET), 10);
  CreateDump(crash_handler.get(), "", fd);
  close(fd);

  const std::string bytes = ReadFile(path);
  const MinidumpFacts facts = ReadMinidump(bytes);
  ASSERT_EQ(facts.error, "");
  // No signal caused this dump, so the code is all ones rather than a signal number, and the
  // thread recorded is the one that called CreateDump.
  EXPECT_EQ(facts.exception_code, 0xFFFFFFFFu);
  EXPECT_EQ(facts.thread_id, static_cast<uint32_t>(syscall(SYS_gettid)));
  EXPECT_EQ(facts.exception_pc, facts.thread_pc);
  bool complete = false;
  EXPECT_EQ(SectionNames(ParseReport(bytes.substr(facts.end), &complete)),
            (std::vector<std::string>{"basic_information.json", "internal_stackdump.txt"}));
  EXPECT_TRUE(complete);
  // The dump starts the file, the report ends it, and the old contents are gone.
  EXPECT_EQ(bytes.substr(0, 4), "MDMP");
  // The old contents were 4 MiB, 4194304 bytes. Overwriting without truncating would keep at least
  // that size, so a smaller file shows that the tail was cut off.
  EXPECT_LT(bytes.size(), old.size());
  EXPECT_EQ(bytes.back(), '\n');
  EXPECT_EQ(hooks, 1);
}

TEST_F(BreakPadTest, DumpIntoTheDirectoryGetsOneReportPerFile) {
  int hooks = 0;
  auto crash_handler = MakeBreakPad([&hooks] { ++hooks; });
  crash_handler->WriteMinidumpNow();
  const std::vector<std::string> files = FilesIn(directory_.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(std::filesystem::path(files[0]).filename().string(),
                               std::regex("[0-9a-f]{32}\\.dmp")));
  struct stat status = {};
  ASSERT_EQ(stat(files[0].c_str(), &status), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const std::string first = ReadFile(files[0]);
  const MinidumpFacts facts = ReadMinidump(first);
  ASSERT_EQ(facts.error, "");
  bool complete = false;
  EXPECT_EQ(ParseReport(first.substr(facts.end), &complete).size(), 2u);
  EXPECT_TRUE(complete);

  // A second callback for the same file adds nothing.
  EXPECT_TRUE(BreakPad::MinidumpCallback({files[0], -1}, crash_handler.get(), true));
  EXPECT_EQ(ReadFile(files[0]), first);
  // Still one: the repeated callback returned true but did not run the hook again.
  EXPECT_EQ(hooks, 1);
  // A failed dump gets no report.
  EXPECT_FALSE(BreakPad::MinidumpCallback({directory_.path() + "/other.dmp", -1},
                                          crash_handler.get(), false));
  EXPECT_FALSE(std::filesystem::exists(directory_.path() + "/other.dmp"));
}

TEST_F(BreakPadTest, DumpWithoutDirectoryOrDescriptorIsFatal) {
  auto crash_handler = MakeBreakPad();
  // EXPECT_DEATH runs the call in a child process and matches its standard error, so the test
  // process survives. An empty path and -1 fail both halves of the condition.
  EXPECT_DEATH(CreateDump(crash_handler.get(), "", -1),
               "Assertion has failed !path.empty\\(\\) \\|\\| fd > 0: ");
}

TEST_F(BreakPadTest, MinidumpDirectoryIsMadePrivateOrRefusedWithAnError) {
  LoggedMessages logged;
  const std::string nested = directory_.path() + "/a/b/minidumps";
  {
    BreakPad crash_handler(nested, false, false, {}, directory_.path() + "/no-settings");
    EXPECT_EQ(crash_handler.minidump_directory(), nested);
    EXPECT_FALSE(crash_handler.handler_installed());
  }
  // Two parent levels were missing as well, and each directory created on the way must be as
  // private as the last.
  for (const std::string& made : {directory_.path() + "/a", directory_.path() + "/a/b", nested}) {
    struct stat status = {};
    ASSERT_EQ(stat(made.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u) << made;
  }
  // An existing directory is used as it is.
  { BreakPad again(nested, false, false, {}, directory_.path() + "/no-settings"); }
  // Below a regular file nothing can be made.
  std::ofstream(directory_.path() + "/file") << "x";
  { BreakPad refused(directory_.path() + "/file/dumps", false, true, {}, "/nonexistent"); }
  // IsSupersetOf allows further messages in between. "Not a directory" is the system's text for a
  // path that leads through a regular file.
  EXPECT_THAT(logged.Get(),
              ::testing::IsSupersetOf(
                  {"Breakpad initialized (dumping to " + nested + ") but not catching signals",
                   "The path " + directory_.path() +
                       "/file/dumps for storing minidump files could not be created: Not a "
                       "directory"}));
  environment_.Set("NORVANE_DISABLE_BREAKPAD", "1");
  { BreakPad disabled(nested, false, true, {}, "/nonexistent"); }
  EXPECT_THAT(logged.Get(),
              ::testing::Contains(
                  "Breakpad disabled by environment variable NORVANE_DISABLE_BREAKPAD"));
}

TEST_F(BreakPadTest, PageWritesAtMostOneDumpAMinuteIntoAPrivateDirectory) {
  // Set before the page is made, because the page's dump path lies under TMPDIR and not in the
  // handler's own directory.
  environment_.Set("TMPDIR", directory_.path().c_str());
  auto crash_handler = MakeBreakPad();
  BreakPadStatusPage page("uuid-1", crash_handler.get());
  EXPECT_TRUE(page.IsRestrictedToLoopback());
  EXPECT_FALSE(page.IncludeInJsonListing());
  EXPECT_FALSE(page.IsHidden());
  EXPECT_EQ(page.GetUri(), "/client-minidump.dmp");
  EXPECT_EQ(page.GetTitle(), "Generate Minidump");
  // The effective user id keeps users apart: for id 1000 the directory is
  // "norvane-minidumps-1000".
  const std::string private_directory =
      directory_.path() + "/norvane-minidumps-" + std::to_string(geteuid());
  EXPECT_EQ(page.dump_path(), private_directory + "/mount.norvane.uuid-1.dmp");

  UseFakeClock();
  const std::string refusal =
      "<h1>Not generated minidump, you can only use this once every 1m.</h1>";
  SetFakeTimeS(59);  // the first minute of the monotonic clock is refused
  EXPECT_EQ(page.GenerateStatusPage(""), refusal);
  SetFakeTimeS(1000);
  EXPECT_EQ(page.GenerateStatusPage(""), "Stored minidump to " + page.dump_path());
  struct stat status = {};
  ASSERT_EQ(stat(private_directory.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  const std::string first = ReadFile(page.dump_path());
  const MinidumpFacts facts = ReadMinidump(first);
  ASSERT_EQ(facts.error, "");
  bool complete = false;
  EXPECT_EQ(ParseReport(first.substr(facts.end), &complete).size(), 2u);

  SetFakeTimeS(1030);
  EXPECT_EQ(page.GenerateStatusPage(""), refusal);
  // Exactly 60 seconds after the dump at 1000, so the limit is inclusive. The refusal at 1030 did
  // not restart the minute, or this request would be refused too.
  SetFakeTimeS(1060);
  EXPECT_EQ(page.GenerateStatusPage(""), "Stored minidump to " + page.dump_path());
  EXPECT_EQ(ReadMinidump(ReadFile(page.dump_path())).error, "");

  // A directory that others may enter is not used.
  ASSERT_EQ(chmod(private_directory.c_str(), 0777), 0);
  // Well past the minute since 1060, so only the directory's permissions can cause the failure.
  SetFakeTimeS(2000);
  EXPECT_THAT(page.GenerateStatusPage(""),
              ::testing::StartsWith("Failed to create minidump at " + page.dump_path() + ": "));
  UseRealClock();
}

// Over HTTP a dump of the process's memory is written only for the POST of the page's form: a
// GET, from this machine too, shows the form and writes nothing, and the form's token serves one
// POST.
TEST_F(BreakPadTest, OverHttpThePageWritesADumpOnlyForThePostOfItsForm) {
  environment_.Set("TMPDIR", directory_.path().c_str());
  auto crash_handler = MakeBreakPad();
  BreakPadStatusPage page("uuid-2", crash_handler.get());
  StatusServer server;
  server.Register(&page);
  HttpServer http;
  // Port 0 lets the system pick a free port, which GetPort then reports; a fixed number could
  // collide with another process.
  http.Start("127.0.0.1", 0, [&server](const std::string& path, std::string* content_type) {
    return server.HandleRequest(path, content_type);
  });
  ASSERT_TRUE(http.IsStarted());
  const auto post = [&http](const std::string& token) {
    return Exchange(http.GetPort(), Post("/client-minidump.dmp", "localhost", "token=" + token));
  };

  const std::string form = Exchange(http.GetPort(), Get("/client-minidump.dmp"));
  EXPECT_THAT(form, ::testing::HasSubstr("<form method=\"post\" action=\"/client-minidump.dmp\">"));
  EXPECT_FALSE(std::filesystem::exists(page.dump_path()));
  const std::string token = TokenOf(form);
  ASSERT_FALSE(token.empty()) << form;
  // A wrong token is refused without using up the real one, which the next POST still spends
  // successfully.
  EXPECT_THAT(post("other"), ::testing::HasSubstr("403 Forbidden"));
  EXPECT_FALSE(std::filesystem::exists(page.dump_path()));

  EXPECT_THAT(post(token), ::testing::HasSubstr("Stored minidump to " + page.dump_path()));
  EXPECT_EQ(ReadMinidump(ReadFile(page.dump_path())).error, "");
  // Removes the first dump, so that the last existence check can tell whether the repeated POST
  // wrote a new one.
  ASSERT_EQ(unlink(page.dump_path().c_str()), 0);
  EXPECT_THAT(post(token), ::testing::HasSubstr("403 Forbidden"));
  EXPECT_FALSE(std::filesystem::exists(page.dump_path()));
  // Stopped before the page is unregistered, so that no request can reach the page or the server
  // while they are taken apart.
  http.Stop();
  server.Unregister(&page);
}

}  // namespace
}  // namespace norvane::testing
