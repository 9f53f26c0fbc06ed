// The allocator page: its text without jemalloc, the message ring, the page's place on the
// status server, and (in a program built without sanitizers, run with Debian's jemalloc
// preloaded) the allocator's own report and messages.

#include "client/monitoring/jemalloc_status_page.h"

#include <linux/limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/status/http_landing_page.h"
#include "client/status/status_server.h"

namespace norvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kHeadings[] = "Jemalloc diagnostic messages:\n=============================\n\n";
constexpr char kStatisticsHeading[] = "\n\n\nJemalloc Statistics:\n====================\n\n";

TEST(JemallocStatusPageTest, WithoutJemallocBothHeadingsAndTheFallbackReport) {
  JemallocStatusPage page;
  EXPECT_EQ(page.GenerateText(""),
            std::string(kHeadings) + kStatisticsHeading + "jemalloc is not linked");
  EXPECT_EQ(page.GetContentType(""), StatusPageContentType::TEXT);
  EXPECT_EQ(page.GetContentType("/anything"), StatusPageContentType::TEXT);
  EXPECT_TRUE(page.IsHidden());
  EXPECT_EQ(page.GetUri(), "/jemalloc");
  EXPECT_EQ(page.GetTitle(), "Jemalloc Statistics");
}

TEST(JemallocStatusPageTest, TheRingKeepsTheLastBytesOldestFirst) {
  auto page = std::make_unique<JemallocStatusPage>();
  const std::string first = std::string(99999, 'a') + "A";
  const std::string second = "B" + std::string(49999, 'b');
  malloc_message(nullptr, first.c_str());
  malloc_message(nullptr, second.c_str());
  EXPECT_EQ(page->message_offset(), 18928u);

  const std::string written = first + second;
  const std::string expected =
      written.substr(written.size() - JemallocStatusPage::kMessageBufferSize);
  EXPECT_EQ(page->GenerateText(""),
            kHeadings + expected + kStatisticsHeading + "jemalloc is not linked");
}

TEST(JemallocStatusPageTest, EmptyMessagesAndMessagesWithoutAPageAreDropped) {
  auto page = std::make_unique<JemallocStatusPage>();
  malloc_message(nullptr, "");
  EXPECT_EQ(page->message_offset(), 0u);
  malloc_message(nullptr, "<jemalloc>: one\n");
  EXPECT_THAT(page->GenerateText(""), HasSubstr("<jemalloc>: one\n"));

  page.reset();
  malloc_message(nullptr, "<jemalloc>: into the void\n");
  JemallocStatusPage next;
  EXPECT_EQ(next.message_offset(), 0u);
  EXPECT_THAT(next.GenerateText(""), Not(HasSubstr("into the void")));
}

TEST(JemallocStatusPageTest, ServedAsPlainTextAndLeftOutOfTheMenu) {
  StatusServer server;
  JemallocStatusPage page;
  server.Register(&page);
  std::string content_type;
  const std::string body = server.HandleRequest("/jemalloc", &content_type);
  EXPECT_EQ(content_type, "text/plain");
  EXPECT_THAT(body, HasSubstr("jemalloc is not linked"));

  HttpLandingPage landing(&server, "/", "client-1", false);
  server.Register(&landing);
  const std::string menu = server.HandleRequest("/", &content_type);
  EXPECT_THAT(menu, HasSubstr("<html"));
  EXPECT_THAT(menu, Not(HasSubstr("/jemalloc")));
  server.Unregister(&landing);
  server.Unregister(&page);
}

// Runs `program` with `preload` and returns what it wrote to standard output.
std::string RunWithPreload(const std::string& program, const std::string& preload, int* status) {
  int out[2];
  if (pipe(out) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    const std::string variable = "LD_PRELOAD=" + preload;
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    char* const envp[] = {const_cast<char*>(variable.c_str()), nullptr};
    execve(program.c_str(), argv, envp);
    _exit(127);
  }
  close(out[1]);
  std::string output;
  char buffer[4096];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof(buffer))) > 0) output.append(buffer, got);
  close(out[0]);
  waitpid(pid, status, 0);
  return output;
}

std::string ProgramBesideThisOne(const std::string& name) {
  char self[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string path(self, length > 0 ? length : 0);
  return path.substr(0, path.rfind('/') + 1) + name;
}

TEST(JemallocPreloadedTest, TheAllocatorsOwnReportAndMessagesReplaceTheFallbacks) {
  const std::string jemalloc = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2";
  ASSERT_EQ(access(jemalloc.c_str(), R_OK), 0)
      << jemalloc << " is missing: scripts/install-deps installs libjemalloc2";
  int status = 0;
  const std::string report =
      RunWithPreload(ProgramBesideThisOne("jemalloc_report_probe"), jemalloc, &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const size_t statistics = report.find(kStatisticsHeading);
  ASSERT_NE(statistics, std::string::npos) << report;
  EXPECT_EQ(report.find(kHeadings), 0u);
  // The report that jemalloc wrote through its message hook, among the messages...
  EXPECT_THAT(report.substr(0, statistics), HasSubstr("Begin jemalloc statistics"));
  // ... and the one it wrote to the page's callback.
  EXPECT_THAT(report.substr(statistics), HasSubstr("Begin jemalloc statistics"));
  EXPECT_THAT(report, Not(HasSubstr("jemalloc is not linked")));
}

}  // namespace
}  // namespace norvane::testing
