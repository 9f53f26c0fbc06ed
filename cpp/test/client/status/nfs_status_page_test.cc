/*
 * Checks the NFS status page and ReadFileTail beneath it, which returns a header with path and
 * size, a blank line and at most the given number of bytes from the file's end. The helper is
 * tested on files in a temporary directory. The page reads fixed default paths, so its test builds
 * the expected text with the same helper and holds whether or not those files exist.
 */
#include "client/status/nfs_status_page.h"

#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/html.h"
#include "test/client/log/log_capture.h"
#include "client/status/status_server.h"

namespace norvane {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

std::string WriteFile(const TempDir& dir, const std::string& name, const std::string& content) {
  const std::string path = dir.path() + "/" + name;
  // Binary mode keeps line ends as given. The stream is a temporary that closes at the end of the
  // statement, so the content is written out before the path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(NfsStatusPageTest, ShortFilesAreShownWhole) {
  TempDir dir;
  const std::string path = WriteFile(dir, "nfs.cfg", "EXPORT {\r\n  Path = /;\n}");
  // The header counts the 23 bytes on disk, carriage return included. The text below drops that
  // character and gains a final newline.
  EXPECT_EQ(ReadFileTail(path, 51200),
            "\"" + path + "\", 23 bytes:\n\nEXPORT {\r\n  Path = /;\n}\n");
  const std::string empty = WriteFile(dir, "empty", "");
  EXPECT_EQ(ReadFileTail(empty, 51200), "\"" + empty + "\", 0 bytes:\n\n");
}

TEST(NfsStatusPageTest, LongFilesShowTheirLastBytes) {
  TempDir dir;
  // With the newline this makes 51200 bytes, exactly the limit, and the header does not say
  // "last". One byte more changes the header and pushes out the leading "b".
  std::string content(51199, 'a');
  content += "\n";
  const std::string exact = WriteFile(dir, "exact", content);
  EXPECT_EQ(ReadFileTail(exact, 51200),
            "\"" + exact + "\", 51200 bytes:\n\n" + std::string(51199, 'a') + "\n");

  const std::string longer = WriteFile(dir, "longer", "b" + content);
  EXPECT_EQ(ReadFileTail(longer, 51200),
            "\"" + longer + "\", last 51200 of 51201 bytes:\n\n" + std::string(51199, 'a') + "\n");

  // The tail starts inside a line: the rest of that line comes first.
  const std::string lines = WriteFile(dir, "lines", "first line\nsecond\nthird");
  // The last 10 of 23 bytes begin at offset 13, two letters into "second", which starts at offset
  // 11.
  EXPECT_EQ(ReadFileTail(lines, 10), "\"" + lines + "\", last 10 of 23 bytes:\n\ncond\nthird\n");
}

TEST(NfsStatusPageTest, UnreadableFilesAreReported) {
  TempDir dir;
  EXPECT_EQ(ReadFileTail(dir.path() + "/missing", 51200),
            "Could not open file \"" + dir.path() + "/missing\"");
  // A directory opens, but reading it fails: the error follows what was written before.
  EXPECT_THAT(ReadFileTail(dir.path(), 51200),
              HasSubstr("\n\nFailed to read from file \"" + dir.path() + "\": "));
}

TEST(NfsStatusPageTest, PageShowsBothFilesEscaped) {
  NfsStatusPage page;
  EXPECT_EQ(page.GetUri(), "/nfs");
  EXPECT_EQ(page.GetTitle(), "NFS");
  EXPECT_TRUE(page.IsHidden());
  EXPECT_TRUE(page.IsRestrictedToLoopback());
  const std::string body = page.GenerateStatusPage("/x");
  const std::string config = ReadFileTail("/etc/norvane/nfs.cfg", 51200);
  const std::string log = ReadFileTail("/var/log/norvane/nfs.log", 51200);
  EXPECT_EQ(body,
            "<h2>NFS Gateway - Ganesha Config and Log</h2><p><b>Note: </b>This status page only "
            "reads files from default paths. The files shown may not be the ones used by this "
            "actual instance  of the NFS gateway.</p><h3>Configuration file:</h3>\n<pre>" +
                EscapeHtml(config) + "</pre>\n\n<h3>Log file:</h3>\n<pre>" + EscapeHtml(log) +
                "</pre>");
}

}  // namespace
}  // namespace norvane
