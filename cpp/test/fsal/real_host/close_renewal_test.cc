// The close of a file whose write-back waits for a storage device, through the real NFS-Ganesha
// with NFSv4.1 clients, while the volume renews its open files' capabilities every second: the
// renewal meets the file's record, kept open after the CLOSE (the module keeps every closed file
// staged here), while its I/O object is still being closed. The renewals go on and an OPEN that
// creates another file is answered within the export's bound (the renewal waited for that close
// holding the volume's list of open files, which every new file's open takes, and the volume's
// renewals stopped with it); once the device answers, the file reads back what was written.
//
// The program runs norvane-testcluster (volume "volume", three storage devices) and the real host
// with the module exporting it with a short request bound, in namespaces of their own where the
// machine allows it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/main/beside_program.h"
#include "testing/main/test_watchdog.h"
#include "testing/process/cluster_process.h"
#include "testing/real_host/host_test_main.h"
#include "testing/real_host/nfs4_client.h"
#include "testing/real_host/real_host.h"

namespace norvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The export's bound (its max_request_wait_s).
constexpr int64_t kBoundMs = kShortRequestWaitS * 1000;
// The metadata service's renewal of open files' capabilities, as the control commands name it.
constexpr uint32_t kMetadataService = 20001;
constexpr uint32_t kRenewCapabilities = 27;

bool private_namespace = false;

class CloseRenewalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    // Renewals of every open file each second; every closed file's record stays staged, so that
    // a renewal finds it while its I/O object is closed.
    ASSERT_TRUE(StartHostWithOneVolume(
        "/tmp/norvane-close-renewal.XXXXXX", BuiltPrograms(), 3, private_namespace, &run_dir_,
        &cluster_, &host_, &why,
        {.client_options = "periodic_volume_tasks_interval_s = 1\nforce_staged_files = 1\n",
         .export_items = {"max_request_wait_s = " + std::to_string(kShortRequestWaitS) + ";"}}))
        << why;
  }

  static void TearDownTestSuite() { StopHostAndCluster(&host_, &cluster_); }

  void SetUp() override {
    ASSERT_NE(host_, nullptr);
    ASSERT_TRUE(host_->running());
    ASSERT_EQ(client_.Connect(host_->nfs_port()), Nfs4Client::kOk) << client_.error();
  }

  // The hold is ended before its held answers go: a write sent again in between would be held
  // anew, for good.
  void TearDown() override {
    EXPECT_EQ(cluster_->Command("clear-scripts"), "ok");
    EXPECT_EQ(cluster_->Command("release-held"), "ok");
  }

  // Waits until the scripts of `node` are used up; false after `limit_ms`.
  static bool ScriptsUsedUp(const std::string& node, int64_t limit_ms) {
    const Clock::time_point start = Clock::now();
    while (cluster_->Command("scripts-left " + node) != "ok 0") {
      if (MillisecondsSince(start) > limit_ms) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  static std::string run_dir_;
  static TestClusterProcess* cluster_;
  static RealHost* host_;
  Nfs4Client client_{1, 0, 0};
};

std::string CloseRenewalTest::run_dir_;
TestClusterProcess* CloseRenewalTest::cluster_ = nullptr;
RealHost* CloseRenewalTest::host_ = nullptr;

TEST_F(CloseRenewalTest, AFileClosingBehindAHeldDeviceHoldsUpNeitherRenewalsNorOpens) {
  const std::string path = "/volume/closing";
  const std::string data = Pattern(4096, 5);
  Nfs4Client::File file;
  ASSERT_EQ(client_.Open(path, true, &file), Nfs4Client::kOk) << client_.error();
  // The file's write-backs wait for their device's answers until the test lets them go.
  for (const std::string& device : cluster_->devices()) {
    ASSERT_EQ(cluster_->Command("hold storage:" + device + " " + std::to_string(kStorageService) +
                                " " + std::to_string(kStorageWrite) + " 100"),
              "ok");
  }
  uint32_t written = 0;
  ASSERT_EQ(client_.Write(file, 0, data, &written), Nfs4Client::kOk) << client_.error();
  ASSERT_EQ(written, data.size());
  // The close writes the data back and waits for it only until the bound; the close of the
  // file's I/O object goes on behind the held answer.
  const Clock::time_point close_sent = Clock::now();
  const uint32_t closed = client_.CloseFile(&file);
  const int64_t close_ms = MillisecondsSince(close_sent);
  printf("CLOSE %s after %lld ms\n", Nfs4Client::StatusName(closed).c_str(),
         static_cast<long long>(close_ms));
  EXPECT_TRUE(closed == Nfs4Client::kOk || closed == Nfs4Client::kDelay) << closed;
  EXPECT_LE(close_ms, kBoundMs);
  // The close's own write was given up at the bound; the write-back of the I/O object's close
  // was sent again and waits.
  ASSERT_NE(cluster_->Command("held"), "ok 0") << "the close's write-back waits for no device";

  // Meanwhile the volume renews its files, three times over (a renewal that met the closing
  // file waited for its close: later ones never came), and then another client creates and opens
  // a file of the volume (it waited for that renewal).
  ASSERT_EQ(cluster_->Command("delay metadata:volume " + std::to_string(kMetadataService) + " " +
                              std::to_string(kRenewCapabilities) + " 0 3"),
            "ok");
  // Three periods, with room for a slow machine.
  const bool renewed = ScriptsUsedUp("metadata:volume", std::max<int64_t>(10000, 3 * kBoundMs));
  std::future<int64_t> other_open = std::async(std::launch::async, [] {
    Nfs4Client other(1, 0, 0);
    if (other.Connect(host_->nfs_port()) != Nfs4Client::kOk) return int64_t{-1};
    Nfs4Client::File created;
    const Clock::time_point sent = Clock::now();
    const uint32_t opened = other.Open("/volume/opened-meanwhile", true, &created);
    const int64_t ms = MillisecondsSince(sent);
    printf("OPEN of a new file meanwhile: %s after %lld ms\n",
           Nfs4Client::StatusName(opened).c_str(), static_cast<long long>(ms));
    if (opened != Nfs4Client::kOk) return int64_t{-1};
    other.CloseFile(&created);
    return ms;
  });
  const bool answered =
      other_open.wait_for(std::chrono::milliseconds(2 * kBoundMs)) == std::future_status::ready;
  // The devices answer again: the hold ends before the held answers go, or a write-back sent
  // again in between is held anew and the close waits for it until the storage call's time-out.
  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
  ASSERT_EQ(cluster_->Command("release-held"), "ok");
  EXPECT_TRUE(renewed) << "the volume's renewals stopped while the file's close waited";
  EXPECT_TRUE(answered) << "the open waited for the file's close";
  const int64_t open_ms = other_open.get();
  EXPECT_GE(open_ms, 0) << "the open of a new file failed";
  EXPECT_LE(open_ms, kBoundMs);

  // The client sends a CLOSE answered "later" again; the file then reads back what it wrote.
  for (int i = 0; i < 20 && closed == Nfs4Client::kDelay; ++i) {
    if (client_.CloseFile(&file) != Nfs4Client::kDelay) break;
  }
  Nfs4Client::OpenHow how;
  Nfs4Client::File reopened;
  ASSERT_EQ(client_.Open(path, how, &reopened), Nfs4Client::kOk) << client_.error();
  std::string read;
  bool eof = false;
  EXPECT_EQ(client_.Read(reopened, 0, static_cast<uint32_t>(data.size()), &read, &eof),
            Nfs4Client::kOk);
  EXPECT_TRUE(read == data) << read.size() << " bytes read back";
  EXPECT_EQ(client_.CloseFile(&reopened), Nfs4Client::kOk);
  EXPECT_TRUE(host_->running());
}

}  // namespace
}  // namespace norvane::testing

int main(int argc, char** argv) {
  return norvane::testing::RunRealHostTestProgram(argc, argv, &norvane::testing::private_namespace);
}
