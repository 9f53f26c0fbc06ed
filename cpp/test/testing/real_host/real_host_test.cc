// The real host's launcher judges each stop of the host by what that instance did: a stand-in
// ganesha.nfsd (a shell script that logs as the host does) is started and stopped several times
// over one log, once ending cleanly with the module unloaded, once waiting at shutdown for a
// worker that never returns (as the host waits for a worker stuck in the module), once ending
// without unloading the module.

#include "testing/real_host/real_host.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The stand-in host: says it serves, then on SIGTERM does what the file "mode" beside it says.
constexpr char kStandIn[] = R"(#!/bin/sh
while [ $# -gt 0 ]; do
  if [ "$1" = -L ]; then log=$2; fi
  shift
done
mode=$(cat "$(dirname "$0")/mode")
case "$mode" in
  clean) trap 'echo "FSAL Norvane unloaded" >>"$log"; exit 0' TERM ;;
  stuck) trap 'echo "Shutting down RPC services" >>"$log"' TERM ;;
  no-unload) trap 'exit 0' TERM ;;
esac
echo "NFS SERVER INITIALIZED" >>"$log"
while :; do
  sleep 1 &
  wait $!
done
)";

class RealHostStopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Its own rpcbind then clashes with no other of the machine; elsewhere the machine's serves.
    std::string why;
    EnterPrivateNamespaces(&why);
  }

  void SetUp() override {
    char pattern[] = "/tmp/norvane-real-host-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(mkdir((dir_ + "/build").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/run").c_str(), 0755), 0);
    const std::string daemon = dir_ + "/build/ganesha.nfsd";
    std::ofstream(daemon) << kStandIn;
    ASSERT_EQ(chmod(daemon.c_str(), 0755), 0);
  }

  void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0); }

  void SetMode(const std::string& mode) { std::ofstream(dir_ + "/build/mode") << mode; }

  std::string dir_;
};

TEST_F(RealHostStopTest, EachStopIsJudgedByItsOwnInstance) {
  RealHostOptions options;
  options.host_dir = dir_;
  options.run_dir = dir_ + "/run";
  options.plugins_dir = dir_ + "/run";
  options.stop_timeout = std::chrono::seconds(1);
  RealHost host(options);
  std::string why;

  SetMode("clean");
  ASSERT_TRUE(host.Start(&why)) << why;
  std::ostringstream clean;
  EXPECT_TRUE(StopAndCheckHost(&host, true, "first stop", clean)) << clean.str();
  EXPECT_THAT(clean.str(), HasSubstr("first stop, module unloaded by the host: ok"));
  EXPECT_THAT(clean.str(), Not(HasSubstr("unexpected")));

  // A shutdown that waits for a worker stuck in the module: killed at the stop time-out, and a
  // failure although an earlier instance's unload is in the same log.
  SetMode("stuck");
  ASSERT_TRUE(host.Start(&why)) << why;
  std::ostringstream stuck;
  EXPECT_FALSE(StopAndCheckHost(&host, true, "second stop", stuck));
  EXPECT_THAT(stuck.str(), HasSubstr("second stop: unexpected ganesha.nfsd did not end within 1 s"));
  EXPECT_THAT(stuck.str(), HasSubstr("module unloaded by the host: unexpected"));
  EXPECT_THAT(host.InstanceLog(), Not(HasSubstr("FSAL Norvane unloaded")));

  // An instance that ends cleanly without unloading the module.
  SetMode("no-unload");
  ASSERT_TRUE(host.Start(&why)) << why;
  std::ostringstream no_unload;
  EXPECT_FALSE(StopAndCheckHost(&host, true, "third stop", no_unload));
  EXPECT_THAT(no_unload.str(),
              HasSubstr("third stop, module unloaded by the host: unexpected: not logged"));
  // Without the module nothing is asked of the unload.
  ASSERT_TRUE(host.Start(&why)) << why;
  std::ostringstream mem_only;
  EXPECT_TRUE(StopAndCheckHost(&host, false, "fourth stop", mem_only)) << mem_only.str();
}

// The configuration of a 6.x host turns off its keeping of lapsed clients' state (its reaper of
// them deadlocks the host when a blocked lock waits behind one's lock); 4.3 knows no such item
// and would refuse it.
TEST_F(RealHostStopTest, TheHostsOfSixAndLaterLetALapsedClientsStateGoAtLeaseEnd) {
  ASSERT_EQ(mkdir((dir_ + "/build/include").c_str(), 0755), 0);
  SetMode("clean");
  for (const int major : {6, 4}) {
    SCOPED_TRACE(major);
    std::ofstream(dir_ + "/build/include/config.h")
        << "#define GANESHA_VERSION_MAJOR " << major << "\n";
    RealHostOptions options;
    options.host_dir = dir_;
    options.run_dir = dir_ + "/run";
    options.plugins_dir = dir_ + "/run";
    options.lease_seconds = 20;
    RealHost host(options);
    std::string why;
    ASSERT_TRUE(host.Start(&why)) << why;
    const std::string config = ReadWholeFile(host.config_path());
    const size_t block = config.find("NFSV4 {\n");
    ASSERT_NE(block, std::string::npos) << config;
    const std::string nfsv4 = config.substr(block, config.find("}\n", block) - block);
    EXPECT_THAT(nfsv4, HasSubstr("Lease_Lifetime = 20;"));
    if (major == 4) {
      EXPECT_THAT(config, Not(HasSubstr("Expired_Client_Threshold")));
    } else {
      EXPECT_THAT(nfsv4, HasSubstr("Expired_Client_Threshold = 0;"));
    }
    host.Stop();
  }
}

// The launcher reads the severe lines of a part of the host's log (the lines of a session, and
// those after it), and tells the module's lines by the source file that the host's configuration
// has every line name.
TEST_F(RealHostStopTest, SevereLinesOfAPartOfTheLogAndTheModulesLines) {
  RealHostOptions options;
  options.host_dir = dir_;
  options.run_dir = dir_ + "/run";
  options.plugins_dir = dir_ + "/run";
  RealHost host(options);
  std::string why;
  SetMode("clean");
  ASSERT_TRUE(host.Start(&why)) << why;
  std::ifstream config_file(host.config_path());
  std::stringstream config;
  config << config_file.rdbuf();
  EXPECT_THAT(config.str(), HasSubstr("FILE_NAME = true;"));

  const std::string prefix = "28/12/2026 15:24:29 : epoch 6b327f23 : vm : ganesha.nfsd-5339";
  const std::string host_line =
      prefix + "[svc_10] ./Protocols/NFS/nfs4_Compound.c:1181 :nfs4_Compound :NFS4 :CRIT :Bad "
               "Minor Version 50";
  const std::string module_line =
      prefix + "[svc_11] cpp/src/fsal/FSAL_NORVANE/io_ops.cc:134 :IoRangeFits :FSAL :MAJ :I/O "
               "range out of bounds: offset 1, length 2";
  const std::string mem_line =
      prefix + "[svc_12] ./FSAL/default_methods.c:1234 :file_fallocate :FSAL :CRIT :Invoking "
               "unsupported FSAL operation";
  const std::string event_line =
      prefix + "[svc_13] cpp/src/fsal/FSAL_NORVANE/module.cc:260 :norvane_create_export :FSAL "
               ":EVENT :Successfully created export /volume";
  std::ofstream(host.log_path(), std::ios::app) << host_line << "\n";
  const size_t session_end = host.LogSize();
  std::ofstream(host.log_path(), std::ios::app)
      << host_line << "\n" << module_line << "\n" << mem_line << "\n" << event_line << "\n";
  EXPECT_THAT(host.SevereLogLines(0, session_end), ::testing::ElementsAre(host_line));
  EXPECT_THAT(host.SevereLogLines(session_end),
              ::testing::ElementsAre(host_line, module_line, mem_line));
  EXPECT_THAT(host.SevereLogLines(), ::testing::SizeIs(4));
  EXPECT_TRUE(IsModuleLogLine(module_line));
  EXPECT_TRUE(IsModuleLogLine(event_line));
  EXPECT_FALSE(IsModuleLogLine(host_line));
  EXPECT_FALSE(IsModuleLogLine(mem_line));
  // A message that names the module's file is no line of the module's.
  EXPECT_FALSE(IsModuleLogLine(prefix + "[main] ./FSAL/fsal_manager.c:300 :load_fsal :FSAL :CRIT "
                                        ":cpp/src/fsal/FSAL_NORVANE/x.cc"));
  host.Stop();
}

}  // namespace
}  // namespace norvane::testing
