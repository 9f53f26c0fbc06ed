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

}  // namespace
}  // namespace norvane::testing
