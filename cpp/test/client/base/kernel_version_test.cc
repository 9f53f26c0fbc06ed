/*
 * Checks how a kernel release text becomes a list of 32-bit numbers, first with fixed texts and
 * then with the running kernel's own release from uname.
 */
#include "client/base/kernel_version.h"

#include <sys/utsname.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvane {
namespace {

TEST(KernelVersionTest, ParsesLeadingNumbers) {
  // Empty pieces between dots are skipped, and the list ends at the first piece that does not
  // begin with a number: 5.14.0-362.el9.x86_64 gives 5, 14 and, from 0-362, 0, then stops at el9.
  const struct {
    std::string release;
    std::vector<int32_t> expected;
  } cases[] = {
      {"5.14.0-362.el9.x86_64", {5, 14, 0}},
      {"6.8.12", {6, 8, 12}},
      {"4.18", {4, 18}},
      {"4.18.", {4, 18}},
      {"4..18", {4, 18}},
      {".4.18", {4, 18}},
      {"linux-6.1", {}},
      {"", {}},
      {"6.1.0-13-amd64", {6, 1, 0}},
      {" 6.+1.-2", {6, 1, -2}},
      {"6.99999999999.1", {6}},  // does not fit into 32 bits: the list ends there
      {"6.2147483647.1", {6, 2147483647, 1}},
      {"6.x.1", {6}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseKernelVersion(c.release), c.expected) << c.release;
}

TEST(KernelVersionTest, RunningKernelMatchesUname) {
  struct utsname name;
  ASSERT_EQ(uname(&name), 0);
  const std::vector<int32_t> version = GetKernelVersion();
  EXPECT_EQ(version, ParseKernelVersion(name.release));
  // Every Linux release starts with major and minor numbers.
  ASSERT_GE(version.size(), 2u);
  EXPECT_GE(version[0], 2);
}

}  // namespace
}  // namespace norvane
