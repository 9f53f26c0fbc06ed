// A failover between two gateways in front of one cluster, as a high-availability deployment
// runs them: each gateway's export names the same virtual IP ("ha_virtual_ip") on a network
// interface of its own, one end each of a veth pair in the test's private network namespace, and
// holds it under the registry's lease while it renews it. When the holder dies (SIGKILL), its
// lease lapses, the other gateway takes the address over within one lease and renewal period, and
// its host goes into grace; a client that comes back through the address finds the data that was
// written and committed through the dead gateway. Its opens and locks are not carried over: each
// host keeps the clients it knows in a recovery directory of its own, so the survivor refuses the
// reclaim, and the storage devices hold the dead gateway's lock until its lifetime ends.
//
// The program runs norvane-testcluster (volume "volume" on three storage devices, locks that hold
// 15 s) and both hosts in namespaces of their own, each with a system bus of its own for the
// module's grace call; traffic to the virtual IP stays in the namespace. A machine that does not
// allow the namespaces skips the test (the address would otherwise go on the machine's network).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/main/test_watchdog.h"
#include "testing/process/cluster_process.h"
#include "testing/real_host/host_test_main.h"
#include "testing/real_host/nfs4_client.h"
#include "testing/real_host/real_host.h"
#include "testing/real_host/virtual_ip_network.h"

namespace norvane::testing {
namespace {

bool private_namespace = false;

using Clock = std::chrono::steady_clock;

constexpr char kVirtualIp[] = "10.99.0.1";
// Gateway n's interface is kInterfaces[n - 1].
const char* const kInterfaces[] = {"nvha1", "nvha2"};
constexpr int64_t kLeaseMs = 6000;
constexpr int64_t kRenewMs = 1000;
// How long the storage devices' locks hold without a renewal (30 s by default).
constexpr int64_t kLockLifetimeMs = 15000;
// The hosts' NFSv4 lease and grace period: a grace period at all (the survivor's host starts one
// when the module takes the address over), and a short one, which the host ends at its next
// check once no client it knew is left to reclaim (checks come every half lease).
constexpr int kHostLeaseS = 10;
// What a timer may be late on a loaded machine, beside the periods it waits: the renew tick that
// asks for the lapsed lease, the grace call (its reply comes within 1 s), the address command.
#if defined(NORVANE_THREAD_SANITIZER)
constexpr int64_t kLatenessMs = 5000;
#else
constexpr int64_t kLatenessMs = 2000;
#endif

class FailoverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!private_namespace) return;
    std::string why;
    ASSERT_TRUE(AddVethPair(kInterfaces[0], kInterfaces[1], &why)) << why;
    OneVolumeSetup setup;
    setup.gateway_options = [](int n, RealHostOptions* options) {
      options->system_bus = true;
      options->lease_seconds = kHostLeaseS;
      options->grace_seconds = kHostLeaseS;
      std::vector<std::string>& items = options->exports.back().fsal_items;
      items.push_back("ha_virtual_ip = \"" + std::string(kVirtualIp) + "\";");
      items.push_back("ha_interface = \"" + std::string(kInterfaces[n - 1]) + "\";");
      items.push_back("ha_subnet_mask = 24;");
      items.push_back("ha_lease_period_ms = " + std::to_string(kLeaseMs) + ";");
      items.push_back("ha_lease_renew_period_ms = " + std::to_string(kRenewMs) + ";");
    };
    ASSERT_TRUE(StartGatewaysWithOneVolume("/tmp/norvane-failover.XXXXXX", BuiltPrograms(), 3, 2,
                                           private_namespace, &cluster_, &gateways_, &why, setup))
        << why;
    ASSERT_EQ(cluster_->Command("lock-lifetime " + std::to_string(kLockLifetimeMs)), "ok");
  }

  static void TearDownTestSuite() { StopGatewaysAndCluster(&gateways_, &cluster_); }

  void SetUp() override {
    if (!private_namespace) {
      GTEST_SKIP() << "the machine allows no private network namespace for the virtual IP";
    }
    ASSERT_EQ(gateways_.size(), 2u);
  }

  // The gateway (0 or 1) whose client UUID holds the registry's lease of the virtual IP; -1 for
  // none.
  static int Holder() {
    const std::string answer = cluster_->Command(std::string("virtual-ip-holder ") + kVirtualIp);
    for (size_t n = 0; n < gateways_.size(); ++n) {
      if (answer == "ok " + gateways_[n].uuid) return static_cast<int>(n);
    }
    return -1;
  }

  // Waits, polling every 100 ms, until `done` holds; false after `limit`.
  static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto give_up = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // Whether the text of the file `path` from byte `from` on has a line that holds `text`.
  static bool LoggedSince(const std::string& path, size_t from, const std::string& text) {
    const std::string log = ReadWholeFile(path);
    return log.size() > from && log.find(text, from) != std::string::npos;
  }

  static inline TestClusterProcess* cluster_ = nullptr;
  static inline std::vector<Gateway> gateways_;
};

// The holder is the gateway that asked first, its address is on its interface alone, and the
// other gateway is denied the lease while the holder renews it. After SIGKILL of the holder: the
// survivor holds the lease within one lease and renewal period and puts the address on its own
// interface, its host logs "IN GRACE", the dead gateway's address leaves its interface when its
// kernel lifetime (one lease period) ends, and the 64 KiB written and committed through the dead
// gateway read back byte-identical through the address. The dead gateway's client cannot reclaim
// its open there (NFS4ERR_NO_GRACE: the survivor's host never knew it), and the range it locked
// is refused to the survivor's clients until the storage devices' lock lifetime ends; then it is
// free, and the client's new LOCK through the address is granted.
TEST_F(FailoverTest, TheSurvivorTakesTheAddressOverWithTheDataButNotTheOpensAndLocks) {
  // Who holds the address.
  int holder = -1;
  ASSERT_TRUE(WaitUntil([&] { return (holder = Holder()) >= 0; }, std::chrono::seconds(60)))
      << "no gateway holds " << kVirtualIp;
  const int survivor = 1 - holder;
  printf("gateway %d holds %s\n", holder + 1, kVirtualIp);
  ASSERT_TRUE(WaitUntil([&] { return InterfaceHasAddress(kInterfaces[holder], kVirtualIp); },
                        std::chrono::seconds(30)))
      << kVirtualIp << " is not on " << kInterfaces[holder];
  EXPECT_FALSE(InterfaceHasAddress(kInterfaces[survivor], kVirtualIp));
  RealHost& dead = *gateways_[holder].host;
  RealHost& alive = *gateways_[survivor].host;

  // A client of the holder, through the address, writes and commits 64 KiB and locks a range;
  // a client of the other gateway opens the same file and is refused the range.
  const std::string data = Pattern(64 * 1024, 7);
  Nfs4Client owner(1, 0, 0);
  owner.set_owner("norvane-failover-client", 0x5eed);
  ASSERT_EQ(UntilAnswered([&] { return owner.Connect(kVirtualIp, dead.nfs_port()); }),
            Nfs4Client::kOk)
      << owner.error();
  Nfs4Client::File held;
  ASSERT_EQ(UntilAnswered([&] { return owner.Open("/volume/failover", true, &held); }),
            Nfs4Client::kOk)
      << owner.error();
  uint32_t written = 0;
  ASSERT_EQ(owner.Write(held, 0, data, &written), Nfs4Client::kOk) << owner.error();
  ASSERT_EQ(written, data.size());
  ASSERT_EQ(owner.Commit(held), Nfs4Client::kOk) << owner.error();
  // The storage devices hold the lock a whole lifetime from its grant at least.
  const auto locked = Clock::now();
  ASSERT_EQ(owner.Lock(&held, 0, 4096), Nfs4Client::kOk) << owner.error();
  std::unique_ptr<Nfs4Client> asker = ConnectNfs41Client(alive);
  ASSERT_NE(asker, nullptr);
  Nfs4Client::File asked;
  ASSERT_EQ(UntilAnswered([&] { return asker->Open("/volume/failover", false, &asked); }),
            Nfs4Client::kOk)
      << asker->error();
  EXPECT_EQ(asker->Lock(&asked, 0, 4096), Nfs4Client::kDenied);
  EXPECT_EQ(Holder(), holder) << "the lease went to the other gateway while the holder renewed it";

  // The holder dies.
  const size_t host_log_from = alive.LogSize();
  const std::string module_log = gateways_[survivor].run_dir + "/norvane.log";
  const size_t module_log_from = ReadWholeFile(module_log).size();
  ASSERT_TRUE(dead.Kill());
  const auto killed = Clock::now();
  owner.Abandon();
  EXPECT_EQ(asker->Lock(&asked, 0, 4096), Nfs4Client::kDenied)
      << "the storage devices hold the dead gateway's lock";

  // Until the address has moved and the range is free: the survivor's client asks for the range
  // all along (refused, or in the survivor's grace period not answered yet).
  int64_t leased_ms = -1;
  int64_t moved_ms = -1;
  int64_t left_ms = -1;
  int64_t granted_ms = -1;
  int64_t granted_after_lock_ms = -1;
  const auto give_up =
      killed + std::chrono::milliseconds(kLockLifetimeMs) + std::chrono::minutes(1);
  while ((moved_ms < 0 || left_ms < 0 || granted_ms < 0) && Clock::now() < give_up) {
    if (leased_ms < 0 && Holder() == survivor) leased_ms = MillisecondsSince(killed);
    if (moved_ms < 0 && InterfaceHasAddress(kInterfaces[survivor], kVirtualIp)) {
      moved_ms = MillisecondsSince(killed);
    }
    if (left_ms < 0 && !InterfaceHasAddress(kInterfaces[holder], kVirtualIp)) {
      left_ms = MillisecondsSince(killed);
    }
    if (granted_ms < 0) {
      const uint32_t lock = asker->Lock(&asked, 0, 4096);
      if (lock == Nfs4Client::kOk) {
        granted_ms = MillisecondsSince(killed);
        granted_after_lock_ms = MillisecondsSince(locked);
      } else if (lock != Nfs4Client::kDenied && lock != Nfs4Client::kGrace) {
        ADD_FAILURE() << "LOCK of the survivor's client: " << Nfs4Client::StatusName(lock) << " "
                      << asker->error();
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  printf(
      "after the kill: leased to the survivor %lld ms, on its interface %lld ms, off the dead "
      "gateway's %lld ms, the range granted %lld ms (%lld ms after the dead gateway's LOCK)\n",
      static_cast<long long>(leased_ms), static_cast<long long>(moved_ms),
      static_cast<long long>(left_ms), static_cast<long long>(granted_ms),
      static_cast<long long>(granted_after_lock_ms));
  ASSERT_GE(leased_ms, 0) << "the survivor never got the lease of " << kVirtualIp;
  EXPECT_LE(leased_ms, kLeaseMs + kRenewMs + kLatenessMs);
  ASSERT_GE(moved_ms, 0) << kVirtualIp << " never went onto " << kInterfaces[survivor];
  EXPECT_LE(moved_ms, kLeaseMs + kRenewMs + kLatenessMs);
  ASSERT_GE(left_ms, 0) << kVirtualIp << " stayed on " << kInterfaces[holder];
  EXPECT_LE(left_ms, kLeaseMs + kLatenessMs) << "the kernel lifetime is one lease period";
  // Free once the dead gateway's lock lapsed at the storage devices, a lifetime after its grant
  // or its last renewal, which came before the kill.
  ASSERT_GE(granted_ms, 0) << "the range stayed refused";
  EXPECT_GE(granted_after_lock_ms, kLockLifetimeMs)
      << "the range was free before the dead gateway's lock could have lapsed";
  EXPECT_LE(granted_ms, kLockLifetimeMs + kLatenessMs);
  EXPECT_EQ(asker->Unlock(&asked, 0, 4096), Nfs4Client::kOk);
  EXPECT_EQ(asker->CloseFile(&asked), Nfs4Client::kOk);

  // The survivor's host went into grace at the module's call.
  EXPECT_TRUE(WaitUntil([&] { return LoggedSince(alive.log_path(), host_log_from, "IN GRACE"); },
                        std::chrono::seconds(30)))
      << "the survivor's host did not log IN GRACE";
  // The module writes its log out every 10 s.
  EXPECT_TRUE(WaitUntil(
      [&] { return LoggedSince(module_log, module_log_from, "NFS DBus: Grace call finished 1"); },
      std::chrono::seconds(30)))
      << "the survivor's module did not log a successful grace call";

  // The data, through the address.
  Nfs4Client reader(1, 0, 0);
  ASSERT_EQ(UntilAnswered([&] { return reader.Connect(kVirtualIp, alive.nfs_port()); }),
            Nfs4Client::kOk)
      << reader.error();
  Nfs4Client::File read;
  ASSERT_EQ(UntilAnswered([&] { return reader.Open("/volume/failover", false, &read); }),
            Nfs4Client::kOk)
      << reader.error();
  std::string back;
  bool eof = false;
  ASSERT_EQ(UntilAnswered([&] { return reader.Read(read, 0, 2 * data.size(), &back, &eof); }),
            Nfs4Client::kOk)
      << reader.error();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "the data read back through " << kVirtualIp << " differs";
  EXPECT_EQ(reader.CloseFile(&read), Nfs4Client::kOk);

  // The dead gateway's client comes back through the address: its open cannot be reclaimed, and
  // its new LOCK of the range, now free, is granted.
  ASSERT_EQ(UntilAnswered([&] { return owner.Connect(kVirtualIp, alive.nfs_port(), true); }),
            Nfs4Client::kOk)
      << owner.error();
  const uint32_t reclaimed = owner.ReclaimOpen(&held);
  EXPECT_EQ(reclaimed, Nfs4Client::kNoGrace)
      << Nfs4Client::StatusName(reclaimed) << " " << owner.error();
  ASSERT_EQ(owner.ReclaimComplete(), Nfs4Client::kOk) << owner.error();
  Nfs4Client::File again;
  ASSERT_EQ(UntilAnswered([&] { return owner.Open("/volume/failover", false, &again); }),
            Nfs4Client::kOk)
      << owner.error();
  EXPECT_EQ(UntilAnswered([&] { return owner.Lock(&again, 0, 4096); }), Nfs4Client::kOk)
      << owner.error();
  EXPECT_EQ(owner.Unlock(&again, 0, 4096), Nfs4Client::kOk);
  EXPECT_EQ(owner.CloseFile(&again), Nfs4Client::kOk);
}

}  // namespace
}  // namespace norvane::testing

int main(int argc, char** argv) {
  return norvane::testing::RunRealHostTestProgram(argc, argv, &norvane::testing::private_namespace);
}
