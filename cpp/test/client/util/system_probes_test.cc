#include "client/util/system_probes.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/process.h"
#include "test/client/log/log_capture.h"
#include "test/client/log/logged_messages.h"
#include "testing/child_process.h"

namespace norvane {
namespace {

using system_probes_internal::CgroupMemoryFiles;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LoggedMessages;

void WriteFile(const std::string& path, const std::string& contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << contents;
}

// A cgroup tree in a temporary directory: the membership file, the v2 hierarchy and the v1 file.
class CgroupMemoryLimitTest : public ::testing::Test {
 protected:
  CgroupMemoryLimitTest() {
    files_.self_cgroup = dir_.path() + "/self_cgroup";
    files_.v2_root = dir_.path() + "/v2";
    files_.v1_limit = dir_.path() + "/v1/memory.limit_in_bytes";
    std::filesystem::create_directories(files_.v2_root);
  }
  void SetMembership(const std::string& v2_path) {
    WriteFile(files_.self_cgroup, "4:memory:/elsewhere\n0::" + v2_path + "\n");
  }
  void SetV2(const std::string& cgroup, const std::string& contents) {
    WriteFile(files_.v2_root + cgroup + "/memory.max", contents);
  }
  void SetV1(const std::string& contents) { WriteFile(files_.v1_limit, contents); }

  testing::TempDir dir_;
  CgroupMemoryFiles files_;
};

TEST_F(CgroupMemoryLimitTest, V1FileContents) {
  struct Case {
    std::string contents;
    int64_t limit;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"67108864\n",
       67108864,
       {"The cgroup this program belongs to has 64.00 MiB of memory configured. Please make sure "
        "to configure at least 80 MiB"}},
      {"83886080\n", 83886080, {}},
      {"9223372036854771712\n", 9223372036854771712, {}},
      {"  4294967296\n", 4294967296, {}},
      {"67108864", kNoMemoryLimit, {}},  // no newline: not a complete value
      {"", kNoMemoryLimit, {}},
      {"max\n", kNoMemoryLimit, {"Cannot convert cgroup memory limit max\n"}},
      {"99999999999999999999\n",
       kNoMemoryLimit,
       {"Cannot convert cgroup memory limit 99999999999999999999\n"}},
  };
  SetMembership("/");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    SetV1(c.contents);
    LoggedMessages logged;
    EXPECT_EQ(system_probes_internal::CgroupMemoryLimitBytes(files_), c.limit);
    EXPECT_EQ(logged.Get(), c.messages);
  }
}

TEST_F(CgroupMemoryLimitTest, MissingFilesMeanNoLimitSilently) {
  LoggedMessages logged;
  EXPECT_EQ(system_probes_internal::CgroupMemoryLimitBytes(files_), kNoMemoryLimit);
  EXPECT_THAT(logged.Get(), IsEmpty());
}

TEST_F(CgroupMemoryLimitTest, V2IsReadBeforeV1) {
  SetMembership("/");
  SetV1("1073741824\n");
  SetV2("", "67108864\n");
  LoggedMessages logged;
  EXPECT_EQ(system_probes_internal::CgroupMemoryLimitBytes(files_), 67108864);
  EXPECT_THAT(logged.Get(), ElementsAre("The cgroup this program belongs to has 64.00 MiB of "
                                        "memory configured. Please make sure to configure at "
                                        "least 80 MiB"));
}

TEST_F(CgroupMemoryLimitTest, V2MaxMeansNoLimitAndHidesV1) {
  SetMembership("/");
  SetV1("1073741824\n");
  SetV2("", "max\n");
  LoggedMessages logged;
  EXPECT_EQ(system_probes_internal::CgroupMemoryLimitBytes(files_), kNoMemoryLimit);
  EXPECT_THAT(logged.Get(), IsEmpty());
}

TEST_F(CgroupMemoryLimitTest, V2TakesTheSmallestLimitOfTheCgroupAndItsAncestors) {
  SetMembership("/system.slice/nfs.service");
  SetV2("/system.slice/nfs.service", "max\n");
  SetV2("/system.slice", "2147483648\n");
  EXPECT_EQ(system_probes_internal::CgroupMemoryLimitBytes(files_), 2147483648);
  SetV2("/system.slice/nfs.service", "1073741824\n");
  EXPECT_EQ(system_probes_internal::CgroupMemoryLimitBytes(files_), 1073741824);
}

TEST_F(CgroupMemoryLimitTest, V2WithoutMembershipLineReadsTheRoot) {
  WriteFile(files_.self_cgroup, "4:memory:/docker/abc\n");
  SetV2("", "536870912\n");
  EXPECT_EQ(system_probes_internal::CgroupMemoryLimitBytes(files_), 536870912);
}

TEST_F(CgroupMemoryLimitTest, V2MembershipOutsideTheVisibleTreeReadsTheRoot) {
  SetMembership("/../../outside");
  SetV2("", "536870912\n");
  EXPECT_EQ(system_probes_internal::CgroupMemoryLimitBytes(files_), 536870912);
}

TEST_F(CgroupMemoryLimitTest, MalformedV2FileMeansNoLimitAtThatLevel) {
  SetMembership("/a");
  SetV2("/a", "lots\n");
  SetV2("", "536870912\n");
  LoggedMessages logged;
  EXPECT_EQ(system_probes_internal::CgroupMemoryLimitBytes(files_), 536870912);
  EXPECT_THAT(logged.Get(), ElementsAre("Cannot convert cgroup memory limit lots\n"));
}

TEST(AvailableMemoryTest, IsTheSmallerOfCgroupLimitAndPhysicalMemory) {
  const int64_t physical =
      static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(GetAvailableMemoryBytes(), std::min(GetCgroupMemoryLimitBytes(), physical));
  EXPECT_GT(GetAvailableMemoryBytes(), 0);
}

TEST(ProcessEnvironmentTest, ValuesInTheOrderAskedLastEntryWins) {
  testing::ChildProcess process("/bin/sleep", {"A=1", "B=x=y", "A=2", "AB=3", "C"});
  EXPECT_THAT(GetProcessEnvironment({"A", "B", "C", "AB"}, process.pid()),
              ElementsAre("2", "x=y", "", "3"));
  EXPECT_THAT(GetProcessEnvironment({"", "ABC", "x"}, process.pid()), ElementsAre("", "", ""));
  EXPECT_THAT(GetProcessEnvironment({}, process.pid()), IsEmpty());
}

TEST(ProcessEnvironmentTest, UnreadableEnvironmentGivesAnEmptyList) {
  LoggedMessages logged;
  EXPECT_THAT(GetProcessEnvironment({"A", "B"}, 0), IsEmpty());
  EXPECT_THAT(logged.Get(), ElementsAre("Unable to open /proc/0/environ"));
}

TEST(KillProcessTest, OwnProcessIsRefusedWithoutSignal) {
  EXPECT_EQ(KillProcess(getpid()), EOPNOTSUPP);
}

TEST(KillProcessTest, ProcessGroupsAndEveryProcessAreRefused) {
  for (int pid : {0, -1, -getpgrp()}) {
    LoggedMessages logged;
    EXPECT_EQ(KillProcess(pid), -1);
    EXPECT_THAT(logged.Get(), ElementsAre("Could not kill process " + std::to_string(pid) + ": " +
                                          ErrnoToString(EINVAL)));
  }
}

TEST(KillProcessTest, SendsSigtermToAnotherProcess) {
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  EXPECT_EQ(KillProcess(child), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(KillProcessTest, MissingProcessIsAnError) {
  LoggedMessages logged;
  // Above every possible pid_max.
  EXPECT_EQ(KillProcess(0x7ffffff0), -1);
  EXPECT_THAT(logged.Get(),
              ElementsAre("Could not kill process 2147483632: " + ErrnoToString(ESRCH)));
}

TEST(OsReleaseTest, PrettyNameAndFallbacks) {
  struct Case {
    std::string contents;
    std::string name;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)",
       {}},
      {"PRETTY_NAME=\"\"\n", "", {}},
      {"PRETTY_NAME=Plain\n",
       "fallback",
       {"Unexpected format of /etc/os-release: PRETTY_NAME=Plain"}},
      {"PRETTY_NAME=\"a\"b\"\n",
       "fallback",
       {"Unexpected format of /etc/os-release: PRETTY_NAME=\"a\"b\""}},
      // Only the first matching line counts.
      {"PRETTY_NAME=bad\nPRETTY_NAME=\"Good\"\n",
       "fallback",
       {"Unexpected format of /etc/os-release: PRETTY_NAME=bad"}},
      {"NAME=\"Debian\"\n", "fallback", {}},
  };
  testing::TempDir dir;
  const std::string path = dir.path() + "/os-release";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    WriteFile(path, c.contents);
    LoggedMessages logged;
    EXPECT_EQ(system_probes_internal::ReadOsReleasePrettyNameFrom(path, "fallback"), c.name);
    EXPECT_EQ(logged.Get(), c.messages);
  }
  LoggedMessages logged;
  EXPECT_EQ(system_probes_internal::ReadOsReleasePrettyNameFrom(dir.path() + "/missing", "fb"),
            "fb");
  EXPECT_THAT(logged.Get(), IsEmpty());
}

TEST(OsReleaseTest, DistributionOfThisHost) {
  const std::string name = GetLinuxDistribution();
  EXPECT_EQ(name, ReadOsReleasePrettyName("Linux"));
  EXPECT_FALSE(name.empty());
}

std::vector<int> AffinityOfThisThread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

TEST(CpuTest, SetSizeCoversTheOnlineCpus) {
  EXPECT_EQ(GetCpuSetSize(), DetermineCpuSetSize());
  EXPECT_GE(GetCpuSetSize(), 1);
  EXPECT_EQ(DetermineCpuSetSize(), sysconf(_SC_NPROCESSORS_ONLN));
}

TEST(CpuTest, AllowedCpusAreTheThreadsAffinity) {
  EXPECT_EQ(GetAllowedCpus(), AffinityOfThisThread());
  EXPECT_EQ(GetNumberOfCpus(), static_cast<int>(AffinityOfThisThread().size()));
}

// Affinity changes run on a thread of their own so that the test process keeps its CPUs.
TEST(CpuTest, SetCpuAffinityBindsTheCallingThread) {
  const std::vector<int> all = GetAllowedCpus();
  ASSERT_FALSE(all.empty());
  std::thread worker([&all] {
    EXPECT_TRUE(SetCpuAffinity(all.back()));
    EXPECT_THAT(GetAllowedCpus(), ElementsAre(all.back()));
    EXPECT_EQ(GetNumberOfCpus(), 1);

    std::vector<int> every_other;
    for (size_t i = 0; i < all.size(); i += 2) every_other.push_back(all[i]);
    EXPECT_TRUE(SetCpuAffinity(every_other));
    EXPECT_EQ(GetAllowedCpus(), every_other);

    // Ids beyond the set are ignored; with only such ids the mask is empty and refused.
    const int beyond = GetCpuSetSize() + 64;
    EXPECT_TRUE(SetCpuAffinity({all.front(), beyond, -1}));
    EXPECT_THAT(GetAllowedCpus(), ElementsAre(all.front()));
    EXPECT_FALSE(SetCpuAffinity(beyond));
    EXPECT_FALSE(SetCpuAffinity(std::vector<int>{}));
    EXPECT_THAT(GetAllowedCpus(), ElementsAre(all.front()));
  });
  worker.join();
  EXPECT_EQ(GetAllowedCpus(), all);
}

}  // namespace
}  // namespace norvane
