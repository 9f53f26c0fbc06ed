// NFSv4.1 byte-range locks across a restart of the real NFS-Ganesha: a client that held a lock
// when the host restarted, or crashed, reclaims its open and its lock in the host's grace period,
// and holds the lock again: another client is denied it, and gets it once the first unlocks.
//
// The program runs norvane-testcluster (volume "volume") and the real host with the module
// exporting it, with a short lease and a grace period, in namespaces of its own where the machine
// allows it. The crash is a SIGKILL of the host: the locks its module held at the storage devices
// stay there until their lifetime ends, since no one releases or renews them.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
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

bool private_namespace = false;

constexpr int kLeaseS = 10;
constexpr int kGraceS = 60;
constexpr uint32_t kDelay = 10008;  // NFS4ERR_DELAY
constexpr uint32_t kGrace = 10013;  // NFS4ERR_GRACE

int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class LockReclaimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    ASSERT_TRUE(StartHostWithOneVolume("/tmp/norvane-lock-reclaim.XXXXXX", BuiltPrograms(), 1,
                                       private_namespace, &run_dir_, &cluster_, &host_, &why,
                                       {kLeaseS, kGraceS}))
        << why;
  }

  static void TearDownTestSuite() { StopHostAndCluster(&host_, &cluster_); }

  // A client of its own; with `owner`, the same client instance on every call.
  static std::unique_ptr<Nfs4Client> Client(const std::string& owner = "") {
    auto client = std::make_unique<Nfs4Client>(1, 0, 0);
    if (!owner.empty()) client->set_owner(owner, 0x5eed);
    return client;
  }

  // `call` sent again while the host answers NFS4ERR_DELAY or, in its grace period,
  // NFS4ERR_GRACE, as NFS clients do, for at most two minutes; its last status.
  static uint32_t UntilAnswered(const std::function<uint32_t()>& call) {
    const auto give_up = Clock::now() + std::chrono::minutes(2);
    uint32_t status = call();
    while ((status == kDelay || status == kGrace) && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      status = call();
    }
    return status;
  }

  static inline std::string run_dir_;
  static inline TestClusterProcess* cluster_ = nullptr;
  static inline RealHost* host_ = nullptr;
};

TEST_F(LockReclaimTest, ALockHeldAcrossARestartOrACrashOfTheHostIsReclaimed) {
  ASSERT_NE(host_, nullptr);
  struct Case {
    const char* what;
    bool crash;
  };
  for (const Case& c : {Case{"a restart", false}, Case{"a crash", true}}) {
    SCOPED_TRACE(c.what);
    const std::string path = std::string("/volume/reclaimed-") + (c.crash ? "crash" : "restart");
    const std::string owner = std::string("norvane-reclaimer-") + (c.crash ? "crash" : "restart");
    std::unique_ptr<Nfs4Client> holder = Client(owner);
    ASSERT_EQ(UntilAnswered([&] { return holder->Connect(host_->nfs_port()); }), Nfs4Client::kOk)
        << holder->error();
    Nfs4Client::File file;
    ASSERT_EQ(UntilAnswered([&] { return holder->Open(path, true, &file); }), Nfs4Client::kOk)
        << holder->error();
    uint32_t written = 0;
    ASSERT_EQ(holder->Write(file, 0, std::string(4096, 'r'), &written), Nfs4Client::kOk);
    ASSERT_EQ(holder->Commit(file), Nfs4Client::kOk);
    ASSERT_EQ(holder->Lock(&file, 0, 4096), Nfs4Client::kOk) << holder->error();

    std::string why;
    if (c.crash) {
      ASSERT_TRUE(host_->Kill());
    } else {
      ASSERT_TRUE(host_->Stop(&why)) << why;
    }
    holder->Abandon();
    ASSERT_TRUE(host_->Start(&why)) << why;

    // The same client instance comes back: a new session, its open and its lock reclaimed, then
    // RECLAIM_COMPLETE.
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(UntilAnswered([&] { return holder->Connect(host_->nfs_port(), true); }),
              Nfs4Client::kOk)
        << holder->error();
    const uint32_t reopened = UntilAnswered([&] { return holder->ReclaimOpen(&file); });
    ASSERT_EQ(reopened, Nfs4Client::kOk)
        << Nfs4Client::StatusName(reopened) << " " << holder->error();
    const uint32_t relocked = UntilAnswered([&] { return holder->Lock(&file, 0, 4096, true); });
    printf("%s: the lock reclaimed %s after %lld ms\n", c.what,
           Nfs4Client::StatusName(relocked).c_str(),
           static_cast<long long>(MillisecondsSince(start)));
    EXPECT_EQ(relocked, Nfs4Client::kOk)
        << Nfs4Client::StatusName(relocked) << " " << holder->error();
    ASSERT_EQ(holder->ReclaimComplete(), Nfs4Client::kOk) << holder->error();

    // Another client: denied the range while the holder has it (the grace period ends when the
    // only client the host knew has reclaimed), granted it once the holder lets it go.
    std::unique_ptr<Nfs4Client> other = Client();
    ASSERT_EQ(UntilAnswered([&] { return other->Connect(host_->nfs_port()); }), Nfs4Client::kOk)
        << other->error();
    Nfs4Client::File other_file;
    ASSERT_EQ(UntilAnswered([&] { return other->Open(path, false, &other_file); }),
              Nfs4Client::kOk)
        << other->error();
    const uint32_t denied = UntilAnswered([&] { return other->Lock(&other_file, 0, 4096); });
    EXPECT_EQ(denied, Nfs4Client::kDenied) << Nfs4Client::StatusName(denied);
    if (relocked == Nfs4Client::kOk) {
      EXPECT_EQ(holder->Unlock(&file, 0, 4096), Nfs4Client::kOk) << holder->error();
    }
    const uint32_t granted = UntilAnswered([&] { return other->Lock(&other_file, 0, 4096); });
    EXPECT_EQ(granted, Nfs4Client::kOk) << Nfs4Client::StatusName(granted);
    if (granted == Nfs4Client::kOk) EXPECT_EQ(other->Unlock(&other_file, 0, 4096), Nfs4Client::kOk);
    EXPECT_EQ(other->CloseFile(&other_file), Nfs4Client::kOk);
    EXPECT_EQ(holder->CloseFile(&file), Nfs4Client::kOk);
    other->Close();
    holder->Close();
  }
}

}  // namespace
}  // namespace norvane::testing

int main(int argc, char** argv) {
  return norvane::testing::RunRealHostTestProgram(argc, argv, &norvane::testing::private_namespace);
}
