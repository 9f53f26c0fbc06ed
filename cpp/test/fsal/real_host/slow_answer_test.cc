// An honest answer that comes slowly and steadily through the real NFS-Ganesha: the metadata
// service sends the extended attributes of a file, 8 MB of them, at 500 kB/s, as over a slow
// link. The answer is alive as long as its bytes keep coming: the NFSv4.2 LISTXATTRS that waits
// for it is served within its bound (30 s, the default), instead of the connection's keep-alive
// check cutting the answer as a frame that stopped in the middle, the attempts after it cut the
// same way and the request ending with NFS4ERR_DELAY and NFS4ERR_IO.
//
// The program runs norvane-testcluster (volume "volume", one storage device) and the real host
// with the module exporting it, in namespaces of its own where the machine allows it. The
// module's socket client checks its connections every second (request-timeout-granularity), so
// that a check falls in the stretch of the answer past the keep-alive limit of 15 s in every run.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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

bool private_namespace = false;

// The metadata service's POSIX interface and its listXattr call.
constexpr uint32_t kPosixInterface = 22001;
constexpr uint32_t kListXattrProc = 15;
// 1024 attributes (the most names the host puts in one LISTXATTRS reply) of 8000 bytes (about the
// largest value NFSv4.2 carries through the host): an answer of 8.2 MB, which takes 16.4 s at the
// pace below.
constexpr int kAttributes = 1024;
constexpr size_t kValueBytes = 8000;
constexpr int64_t kPaceBytesPerS = 500000;
// The export's bound (the default max_request_wait_s).
constexpr int64_t kBoundMs = 30000;

class SlowAnswerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    ASSERT_TRUE(StartHostWithOneVolume("/tmp/norvane-slow-answer.XXXXXX", BuiltPrograms(), 1,
                                       private_namespace, &run_dir_, &cluster_, &host_, &why,
                                       {.client_options = "request-timeout-granularity = 1\n"}))
        << why;
  }

  static void TearDownTestSuite() { StopHostAndCluster(&host_, &cluster_, nullptr); }

  void TearDown() override {
    if (cluster_ != nullptr) EXPECT_EQ(cluster_->Command("clear-scripts"), "ok");
  }

  static inline std::string run_dir_;
  static inline TestClusterProcess* cluster_ = nullptr;
  static inline RealHost* host_ = nullptr;
};

std::string AttributeName(int i) {
  char name[32];
  snprintf(name, sizeof(name), "slow-%04d", i);
  return name;
}

TEST_F(SlowAnswerTest, ALargeAnswerThatComesSteadilyOverASlowLinkIsServedWithinTheBound) {
  std::unique_ptr<Nfs4Client> client = ConnectNfs41Client(*host_, 2);
  ASSERT_NE(client, nullptr);
  const std::string path = "/volume/many-attributes";
  Nfs4Client::File file;
  ASSERT_EQ(client->Open(path, true, &file), Nfs4Client::kOk) << client->error();
  ASSERT_EQ(client->CloseFile(&file), Nfs4Client::kOk) << client->error();
  std::vector<std::string> expected;
  for (int i = 0; i < kAttributes; ++i) {
    expected.push_back(AttributeName(i));
    const std::string value(kValueBytes, static_cast<char>('a' + i % 26));
    ASSERT_EQ(client->SetXattr(path, expected.back(), value), Nfs4Client::kOk)
        << expected.back() << ": " << client->error();
  }

  // Every listing the metadata service answers from now on goes out at 500 kB/s. The client
  // sends the request again while the host answers "later", as an NFS client does.
  ASSERT_EQ(cluster_->Command("pace metadata:volume " + std::to_string(kPosixInterface) + " " +
                              std::to_string(kListXattrProc) + " " +
                              std::to_string(kPaceBytesPerS) + " 1000"),
            "ok");
  std::vector<std::string> names;
  uint32_t status = Nfs4Client::kDelay;
  std::vector<int64_t> rounds_ms;
  for (int round = 0; round < 8 && status == Nfs4Client::kDelay; ++round) {
    const Clock::time_point start = Clock::now();
    status = client->ListXattrs(path, &names);
    rounds_ms.push_back(MillisecondsSince(start));
    printf("LISTXATTRS round %d: %s after %lld ms\n", round, Nfs4Client::StatusName(status).c_str(),
           static_cast<long long>(rounds_ms.back()));
    fflush(stdout);
  }
  // Not from the gateway's cache: the answer came at its pace.
  int64_t total_ms = 0;
  for (const int64_t ms : rounds_ms) total_ms += ms;
  EXPECT_GE(total_ms,
            int64_t{kAttributes} * static_cast<int64_t>(kValueBytes) * 1000 / kPaceBytesPerS);
  ASSERT_EQ(status, Nfs4Client::kOk) << Nfs4Client::StatusName(status) << " " << client->error();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);
  for (const int64_t ms : rounds_ms) EXPECT_LE(ms, kBoundMs);
  // The connection that carried the answer serves on.
  std::string value;
  EXPECT_EQ(client->GetXattr(path, AttributeName(7), &value), Nfs4Client::kOk) << client->error();
  EXPECT_EQ(value, std::string(kValueBytes, 'h'));
}

}  // namespace
}  // namespace norvane::testing

int main(int argc, char** argv) {
  return norvane::testing::RunRealHostTestProgram(argc, argv, &norvane::testing::private_namespace);
}
