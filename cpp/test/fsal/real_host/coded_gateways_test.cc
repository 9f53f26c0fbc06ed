// Two gateways in front of one cluster whose volume is erasure-coded (4+2 over six storage
// devices): a stable WRITE that one gateway left running beside a slow device, and that ended
// after its request was answered "later", keeps its outcome for the WRITE sent again only while
// nothing changed the range. Once the other gateway wrote other bytes there, the same WRITE sent
// again through the first gateway writes again instead of answering for bytes no longer there.
//
// A lease that is not in use goes back at the next tick of the coding rows' timer (every second),
// so that the gateways take the file's lease in turn within a test.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/main/test_watchdog.h"
#include "testing/process/cluster_process.h"
#include "testing/real_host/host_test_main.h"
#include "testing/real_host/nfs4_client.h"
#include "testing/real_host/real_host.h"

namespace norvane::testing {
namespace {

bool private_namespace = false;

constexpr int kDevices = 6;

class CodedGatewaysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    ASSERT_TRUE(StartGatewaysWithOneVolume(
        "/tmp/norvane-coded-gateways.XXXXXX", BuiltPrograms(), kDevices, 2, private_namespace,
        &cluster_, &gateways_, &why,
        {.client_options =
             "ec.release_unused_lease_after_s = 0\nec_max_idle_secs_before_writeback = 1\n",
         .export_items = {"max_request_wait_s = " + std::to_string(kShortRequestWaitS) + ";"},
         .cluster_arguments = {"--erasure-coding", "4+2@volume"}}))
        << why;
  }

  static void TearDownTestSuite() { StopGatewaysAndCluster(&gateways_, &cluster_, nullptr); }

  void TearDown() override {
    if (cluster_ != nullptr) EXPECT_EQ(cluster_->Command("clear-scripts"), "ok");
  }

  // An NFSv4.1 client of gateway `n` (0 or 1); null, with a failure, when it cannot connect.
  static std::unique_ptr<Nfs4Client> Connect(size_t n) {
    return ConnectNfs41Client(*gateways_.at(n).host);
  }

  // A FILE_SYNC WRITE sent again after each NFS4ERR_DELAY, as a client does, a few minutes at
  // most; the last status.
  static uint32_t WriteUntilAnswered(Nfs4Client* client, const Nfs4Client::File& file,
                                     const std::string& data, int* sent) {
    const auto start = std::chrono::steady_clock::now();
    uint32_t status = Nfs4Client::kDelay;
    while (status == Nfs4Client::kDelay &&
           std::chrono::steady_clock::now() - start < std::chrono::minutes(3)) {
      uint32_t written = 0;
      status = client->Write(file, 0, data, &written, /*file_sync=*/true);
      ++*sent;
      if (status == Nfs4Client::kOk) EXPECT_EQ(written, data.size());
    }
    return status;
  }

  // `length` bytes of `file` from 0, read in pieces.
  static std::string ReadAll(Nfs4Client* client, const Nfs4Client::File& file, uint64_t length) {
    std::string data;
    while (data.size() < length) {
      std::string piece;
      bool eof = false;
      const uint32_t status = client->Read(
          file, data.size(), static_cast<uint32_t>(std::min<uint64_t>(kPiece, length - data.size())),
          &piece, &eof);
      EXPECT_EQ(status, Nfs4Client::kOk);
      if (status != Nfs4Client::kOk || piece.empty()) break;
      data += piece;
    }
    return data;
  }

  static constexpr uint64_t kPiece = 1 << 20;

  static inline TestClusterProcess* cluster_ = nullptr;
  static inline std::vector<Gateway> gateways_;
};

TEST_F(CodedGatewaysTest, TheSameWriteSentAgainAfterTheOtherGatewayWroteOverItWritesAgain) {
  constexpr size_t kSize = 16u << 20;
  constexpr int kSlowAnswerMs = 3000;
  std::unique_ptr<Nfs4Client> first = Connect(0);
  std::unique_ptr<Nfs4Client> second = Connect(1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  Nfs4Client::File mine;
  ASSERT_EQ(first->Open("/volume/kept-outcome", true, &mine), Nfs4Client::kOk) << first->error();
  const std::string ours = Pattern(kSize, 1);
  const std::string theirs = Pattern(kSize, 2);

  // The first gateway's WRITE outlasts its bound behind a slow device: answered "later", its run
  // goes on and ends once the device is fast again, with nobody waiting for its outcome.
  const std::string device = cluster_->devices().at(1);
  ASSERT_EQ(cluster_->Command("delay storage:" + device + " " + std::to_string(kStorageService) +
                              " " + std::to_string(kStorageWrite) + " " +
                              std::to_string(kSlowAnswerMs) + " 1000000"),
            "ok");
  uint32_t written = 0;
  const uint32_t status = first->Write(mine, 0, ours, &written, /*file_sync=*/true);
  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
  ASSERT_EQ(status, Nfs4Client::kDelay) << "the write-back did not outlast the bound";

  // The other gateway writes other bytes over the range once the first gateway's run has ended
  // and its lease has gone back.
  Nfs4Client::File theirs_file;
  ASSERT_EQ(second->Open("/volume/kept-outcome", false, &theirs_file), Nfs4Client::kOk)
      << second->error();
  int sent = 0;
  ASSERT_EQ(WriteUntilAnswered(second.get(), theirs_file, theirs, &sent), Nfs4Client::kOk)
      << second->error();
  printf("the other gateway's WRITE: sent %d times\n", sent);

  // The same WRITE sent again through the first gateway: the range holds other bytes now.
  sent = 0;
  ASSERT_EQ(WriteUntilAnswered(first.get(), mine, ours, &sent), Nfs4Client::kOk) << first->error();
  printf("the WRITE sent again: sent %d times\n", sent);

  // Read under a lock through the other gateway, whose cache the LOCK drops.
  uint32_t lock = Nfs4Client::kDelay;
  for (int tries = 0; lock != Nfs4Client::kOk && tries < 20; ++tries) {
    lock = second->Lock(&theirs_file, 0, kSize);
  }
  ASSERT_EQ(lock, Nfs4Client::kOk) << second->error();
  const std::string back = ReadAll(second.get(), theirs_file, kSize);
  EXPECT_EQ(second->Unlock(&theirs_file, 0, kSize), Nfs4Client::kOk);
  ASSERT_EQ(back.size(), kSize);
  EXPECT_TRUE(back == ours) << "the WRITE sent again answered for bytes the other gateway wrote "
                            << "over, and wrote nothing";
  EXPECT_EQ(second->CloseFile(&theirs_file), Nfs4Client::kOk);
  EXPECT_EQ(first->CloseFile(&mine), Nfs4Client::kOk);
}

}  // namespace
}  // namespace norvane::testing

int main(int argc, char** argv) {
  return norvane::testing::RunRealHostTestProgram(argc, argv, &norvane::testing::private_namespace);
}
