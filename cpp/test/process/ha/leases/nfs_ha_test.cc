/*
 * Drives the lease holder of an NFS gateway against three registry doubles over loopback RPC and
 * checks the host actions, log lines and counters that follow. A test first sets what the replicas
 * answer, then starts the service, then fires the recorded renew timer by hand, because the timer
 * service only records. Answers are handled on other threads, so their effects are awaited through
 * the action log, a counter or WaitUntil before they are checked. Lease expiry follows the fake
 * wall clock, which moves only through SetFakeTimeMs, while the waits use real time. A service has
 * to be shut down before it is destroyed, even one that was never started.
 */
#include "process/ha/leases/nfs_ha.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/options/ssl_options.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/threads/timer_wheel_executor.h"
#include "process/ha/leases/ha_metrics.h"
#include "registry/VIRTUALIP.client.h"
#include "test/client/log/logged_messages.h"
#include "test/process/ha/leases/host_action_log.h"
#include "testing/doubles/registry_double.h"
#include "testing/doubles/service_node.h"
#include "testing/doubles/wire_hosting.h"
#include "testing/recording_timer_executor.h"

namespace norvane::testing {
namespace nfs_ha_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// The name under which the renew timer is looked up in the recording timer service; Timer() and
// Tick depend on it.
constexpr char kTimer[] = "NfsRenewHaLease";
constexpr uint32_t kRenewProc = registry::VirtualIpService::kRenewVirtualIpProcId;
constexpr uint32_t kInterface = registry::VirtualIpService::kInterfaceId;
// Start of the fake wall clock. A grant at this time with a lease period of 20000 ms holds up to
// and including 1000020000.
constexpr int64_t kStartMs = 1000000000;

using TestNfsHa = WithRecordedHostActions<NfsHa>;

// Waits for what another thread brings about.
template <typename Condition>
bool WaitUntil(const Condition& condition) {
  // The deadline uses the standard steady clock, which the fake clock does not touch; with a clock
  // that stands still the wait could never give up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    // The condition is tested before the deadline, so one that already holds returns without
    // sleeping. Giving up returns false, which lets the caller's ASSERT_TRUE fail instead of
    // hanging the test.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Counts matching lines, not occurrences: a line that has the text twice adds 1. Tests use it to
// prove that a message was logged exactly once.
int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  int count = 0;
  for (const std::string& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// Three registry replicas on loopback ports, each with a registry double of its own, a channel
// factory that knows all three, a timer service that only records, and a fake wall clock.
class NfsHaTest : public ::testing::Test {
 protected:
  // The fake clock is installed before the replicas and the factory start. Each address is read
  // after its server's Start and collected first, as the factory takes the whole list when it is
  // created.
  NfsHaTest() {
    UseFakeClock();
    SetFakeTimeMs(kStartMs);
    std::vector<std::string> addresses;
    for (int i = 0; i < 3; ++i) {
      auto& replica = replicas_.emplace_back(std::make_unique<Replica>(i));
      replica->wire.Start();
      addresses.push_back(replica->wire.address());
    }
    factory_ = rpc::CreateRpcChannelFactory("nfs_ha_test", addresses, {5, 60}, RPCOptions(),
                                            rpc::SSLOptions(), /*resolve_for_client=*/false);
    factory_->Start();
  }
  // The factory is stopped and destroyed before the replicas its channels lead to. Services are
  // locals of the test bodies, so they are gone by now and their raw pointers to the factory and
  // the action log are no longer used. The clock is global and must be real again for the next
  // test.
  ~NfsHaTest() override {
    factory_->Stop();
    factory_.reset();
    replicas_.clear();
    UseRealClock();
  }

  // Member order matters: `wire` keeps a pointer to `node`, so the node has to be constructed
  // earlier and destroyed later. The fixture holds replicas by unique_ptr, which keeps that
  // pointer valid when the vector grows.
  struct Replica {
    explicit Replica(int i) : node("registry" + std::to_string(i)), wire(&node) {
      node.AddService(registry);
    }
    std::shared_ptr<RegistryDouble> registry = std::make_shared<RegistryDouble>();
    ServiceNode node;
    WireHosting wire;
  };

  // Only the periods and the activation command vary between tests; address, interface, prefix and
  // requestor are the ones the expected log entries spell out. The callback captures the fixture,
  // so the service must not outlive it.
  std::unique_ptr<TestNfsHa> NewService(uint32_t lease_period_ms, uint32_t renew_period_ms,
                                        const char* activation_command = nullptr) {
    return std::make_unique<TestNfsHa>(&actions_, "10.0.0.5", "ve0", 24, "gateway-uuid", 0,
                                       lease_period_ms, renew_period_ms, activation_command,
                                       factory_.get(), nullptr, [this] { ++deactivations_; });
  }

  // Fails every renewVirtualIp of replica `i`.
  void FailReplica(int i) {
    // The script wins over the answer set on the registry double. The time-out test relies on this
    // to turn a replica that has granted into one that fails.
    replicas_[i]->node.Script(kInterface, kRenewProc,
                              Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "replica fails"), 0);
  }
  // Sums over the replicas, so one cycle adds 3 and two cycles make 6.
  int RenewCalls() {
    int calls = 0;
    for (auto& replica : replicas_) calls += replica->node.CallCount(kInterface, kRenewProc);
    return calls;
  }
  std::shared_ptr<RegisteredTimer> Timer() { return timers_.Find(kTimer); }
  // Runs one renew tick and waits until every call it sent has been answered and handled.
  void Tick(int expected_calls) {
    // Read before the timer runs: taken afterwards, the count could already include calls of this
    // tick, and the wait would be for more calls than ever come.
    const int before = RenewCalls();
    RunTimerNow(Timer().get());
    // An ASSERT in a helper leaves only the helper. After a time-out here the failure is recorded,
    // but the calling test goes on.
    ASSERT_TRUE(WaitUntil([&] { return RenewCalls() >= before + expected_calls; }));
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  RecordingTimerExecutor timers_;
  // Takes the address of `timers_` and so is declared after it; it is also destroyed first, before
  // the executor it points to.
  ScopedDefaultTimer still_wheel_{&timers_};
  std::vector<std::unique_ptr<Replica>> replicas_;
  std::unique_ptr<rpc::RpcChannelFactory> factory_;
  HostActionLog actions_;
  // Atomic because the service may invoke the callback on a thread other than the one that reads
  // the count.
  std::atomic<int> deactivations_{0};
};

// One grant is enough to hold the lease while the two other replicas fail. The test follows a
// lease through its whole life: first grant, refresh by a second grant, and removal on shutdown.
TEST_F(NfsHaTest, OneReplicaGrantsTwoFail) {
  replicas_[0]->registry->SetVirtualIpAnswer(RegistryDouble::VirtualIpAnswer::kGrant);
  FailReplica(1);
  FailReplica(2);
  // The counter is global and keeps what earlier tests added, so checks compare with this starting
  // value.
  const int64_t acquired = nfsHaAcquiredLeases.Get();
  LoggedMessages logged;
  auto service = NewService(20000, 5000);
  service->Start();
  // Start only arms the timer. No request leaves before the first tick, hence the 0 calls below.
  ASSERT_THAT(timers_.Get(kTimer), SizeIs(1));
  EXPECT_EQ(timers_.Get(kTimer)[0].delay_ms, NfsHa::kFirstRenewDelayMs);
  EXPECT_EQ(RenewCalls(), 0);

  Tick(3);
  // The activation may still be running when Tick returns, so the entries are awaited. Take then
  // empties the log, and the next wait counts from zero again.
  ASSERT_TRUE(actions_.WaitForEntries(3));
  // One grace call with "0:" before the activation (with the lease period), then arping.
  EXPECT_THAT(actions_.Take(),
              ElementsAre("grace 0:", "activate 10.0.0.5/24 ve0 20000", "announce 10.0.0.5 ve0"));
  EXPECT_EQ(nfsHaAcquiredLeases.Get(), acquired + 1);
  EXPECT_TRUE(service->HasLease());
  // The three requests of the first cycle carried renew id 1, the one of the grant.
  EXPECT_EQ(service->CurrentRenewId(), 1u);
  // The tick has armed the timer again with the renew period, 5000 ms, not with the delay of the
  // first renewal.
  EXPECT_EQ(Timer()->GetDueTimeMs() - GetClock()->GetSteadyCoarseTimeMs(), 5000);
  for (auto& replica : replicas_) {
    EXPECT_EQ(replica->node.CallCount(kInterface, kRenewProc), 1);
  }
  const auto renewals = replicas_[0]->registry->virtual_ip_renewals();
  ASSERT_THAT(renewals, SizeIs(1));
  EXPECT_EQ(renewals[0].virtual_ip(), "10.0.0.5");
  EXPECT_EQ(renewals[0].requestor(), "gateway-uuid");
  EXPECT_EQ(renewals[0].valid_for_ms(), 20000);
  EXPECT_EQ(renewals[0].lease_subject(), "NfsHa/export/0");
  EXPECT_EQ(CountContaining(logged.Get(),
                            "NFS HA: Received lease for virtual ip 10.0.0.5/24, activating on "
                            "interface ve0"),
            1);

  // A further grant only refreshes the address.
  Tick(3);
  ASSERT_TRUE(actions_.WaitForEntries(1));
  EXPECT_THAT(actions_.Take(), ElementsAre("activate 10.0.0.5/24 ve0 20000"));
  // The second grant raises the renew id to 2 but not the counter: a lease that is already held is
  // not acquired again.
  EXPECT_EQ(nfsHaAcquiredLeases.Get(), acquired + 1);
  EXPECT_EQ(service->CurrentRenewId(), 2u);

  service->Shutdown();
  // No wait is needed here, since the address has been removed by the time Shutdown returns.
  EXPECT_THAT(actions_.Take(), ElementsAre("deactivate 10.0.0.5/24 ve0"));
}

// Each case spoils one aspect of an otherwise usable configuration. A refused service must log the
// reason as an error, and its Start must neither arm a timer nor send a request.
TEST_F(NfsHaTest, InvalidConfigurationNeverAsks) {
  // `ip` and `interface` may be null, which the messages show as an empty string. `prefix` is
  // signed so that -1 can be passed.
  struct Case {
    const char* name;
    uint32_t lease_period_ms;
    uint32_t renew_period_ms;
    const char* ip;
    int32_t prefix;
    const char* interface;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"equal periods", 20000, 20000, "10.0.0.5", 24, "ve0",
       "NFS HA: Invalid configuration, ha_lease_renew_period_ms (20000) needs to be smaller than "
       "ha_lease_period_ms (20000). Please review your /etc/norvane/nfs.cfg file."},
      {"renew period 0", 20000, 0, "10.0.0.5", 24, "ve0", "ha_lease_renew_period_ms needs to be"},
      // The address's lifetime would be 0 s, which `ip` refuses.
      {"lease period below a second", 999, 500, "10.0.0.5", 24, "ve0",
       "NFS HA: Invalid configuration, ha_lease_period_ms (999) needs to be at least 1000: the "
       "virtual IP lives on the interface for the lease period in whole seconds. Please review "
       "your /etc/norvane/nfs.cfg file."},
      {"not an address", 20000, 5000, "-V", 24, "ve0", "\"-V\" is not an IPv4 or IPv6 address"},
      {"no address", 20000, 5000, nullptr, 24, "ve0", "\"\" is not an IPv4 or IPv6 address"},
      {"prefix too long", 20000, 5000, "10.0.0.5", 33, "ve0", "prefix length 33"},
      {"negative prefix", 20000, 5000, "10.0.0.5", -1, "ve0", "prefix length -1"},
      {"no interface", 20000, 5000, "10.0.0.5", 24, nullptr, "interface \"\""},
      {"long interface", 20000, 5000, "10.0.0.5", 24, "abcdefghijklm",
       "interface \"abcdefghijklm\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedMessages logged;
    TestNfsHa service(&actions_, c.ip, c.interface, c.prefix, "gateway-uuid", 0, c.lease_period_ms,
                      c.renew_period_ms, nullptr, factory_.get(), nullptr, nullptr);
    // The verdict is there before Start is called.
    EXPECT_FALSE(service.IsConfigured());
    service.Start();
    // Needed although Start did nothing, because the destructor insists on an earlier Shutdown.
    service.Shutdown();
    const std::vector<std::string> lines = logged.GetWithLevels();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], HasSubstr("E NFS HA: Invalid configuration, "));
    EXPECT_THAT(lines[0], HasSubstr(c.message));
  }
  // Checked once after the loop, so it covers all the cases together.
  EXPECT_THAT(timers_.Get(kTimer), IsEmpty());
  EXPECT_EQ(RenewCalls(), 0);
  // One second is the shortest lease period: an address lifetime of 1 s.
  TestNfsHa shortest(&actions_, "10.0.0.5", "ve0", 24, "gateway-uuid", 0, 1000, 500, nullptr,
                     factory_.get(), nullptr, nullptr);
  EXPECT_TRUE(shortest.IsConfigured());
  shortest.Shutdown();
  actions_.Take();
}

// Two replicas grant the same request and the third denies it. The first grant handled takes the
// lease; the second is reported as an invalid state and must not activate the address or count a
// lease again.
TEST_F(NfsHaTest, TwoGrantsOfOneCycleAreAnInvalidState) {
  replicas_[0]->registry->SetVirtualIpAnswer(RegistryDouble::VirtualIpAnswer::kGrant);
  replicas_[1]->registry->SetVirtualIpAnswer(RegistryDouble::VirtualIpAnswer::kGrant);
  replicas_[2]->registry->SetVirtualIpAnswer(RegistryDouble::VirtualIpAnswer::kDeny);
  const int64_t acquired = nfsHaAcquiredLeases.Get();
  LoggedMessages logged;
  auto service = NewService(20000, 5000);
  service->Start();
  Tick(3);
  // Tick does not tell when the second grant has been handled, so its log line is awaited before
  // the service is shut down.
  ASSERT_TRUE(WaitUntil([&] {
    return CountContaining(logged.Get(),
                           "NFS HA: invalid state, got two granted messages for same request!") ==
           1;
  }));
  ASSERT_TRUE(actions_.WaitForEntries(3));
  service->Shutdown();
  EXPECT_EQ(nfsHaAcquiredLeases.Get(), acquired + 1);
  EXPECT_EQ(CountContaining(logged.Get(), "NFS HA: Received lease"), 1);
}

// When the address cannot be activated, the service pauses its requests instead of asking again on
// the next tick. The pause is counted in ticks: 10 ticks of 5000 ms give the 50 seconds in the
// message.
TEST_F(NfsHaTest, FailedActivationStopsRequestsForTenTicks) {
  replicas_[0]->registry->SetVirtualIpAnswer(RegistryDouble::VirtualIpAnswer::kGrant);
  actions_.FailActivation("10.0.0.5");
  const int64_t errors = nfsHaIpActivationErrorCount.Get();
  LoggedMessages logged;
  auto service = NewService(20000, 5000);
  service->Start();
  Tick(3);
  ASSERT_TRUE(WaitUntil([&] { return nfsHaIpActivationErrorCount.Get() == errors + 1; }));
  EXPECT_THAT(logged.GetWithLevels(),
              Contains("E This NFS gateway will stop trying to aquire the ha lease for 50 "
                       "seconds."));
  // The failed activation ends the sequence, so no announcement follows.
  EXPECT_THAT(actions_.Take(), ElementsAre("grace 0:", "activate 10.0.0.5/24 ve0 20000"));

  const int calls = RenewCalls();
  // The timer keeps running during the pause and is armed with the usual 5000 ms each time; only
  // the requests are left out. RunTimerNow is called directly because there are no calls to wait
  // for.
  for (int i = 0; i < NfsHa::kBackoffTicks; ++i) {
    RunTimerNow(Timer().get());
    EXPECT_EQ(Timer()->GetDueTimeMs() - GetClock()->GetSteadyCoarseTimeMs(), 5000);
  }
  EXPECT_EQ(RenewCalls(), calls);
  // The eleventh tick asks again.
  actions_.Heal();
  Tick(3);
  ASSERT_TRUE(actions_.WaitForEntries(1));
  service->Shutdown();
  // The grant after the pause brings neither a second grace call nor an announcement, just the
  // activation, and Shutdown then removes the address.
  EXPECT_THAT(actions_.Take(),
              ElementsAre("activate 10.0.0.5/24 ve0 20000", "deactivate 10.0.0.5/24 ve0"));
}

// Failed calls alone do not end a lease; it is lost when they go on past the lease period, counted
// from the last grant.
TEST_F(NfsHaTest, LeaseTimesOutAfterCallsFailPastTheLeasePeriod) {
  replicas_[0]->registry->SetVirtualIpAnswer(RegistryDouble::VirtualIpAnswer::kGrant);
  FailReplica(1);
  FailReplica(2);
  LoggedMessages logged;
  auto service = NewService(20000, 5000);
  service->Start();
  Tick(3);
  ASSERT_TRUE(actions_.WaitForEntries(3));
  ASSERT_TRUE(service->HasLease());

  // From here on all three replicas fail, so no answer can extend the grant made at kStartMs.
  FailReplica(0);
  // At grant time + lease period the lease still holds (equality is no time-out).
  SetFakeTimeMs(kStartMs + 20000);
  Tick(3);
  ASSERT_TRUE(WaitUntil([&] { return RenewCalls() == 6; }));
  // The completions ran once all three are counted; none of them may lose the lease.
  EXPECT_TRUE(service->HasLease());
  SetFakeTimeMs(kStartMs + 20001);
  Tick(3);
  ASSERT_TRUE(WaitUntil([&] { return !service->HasLease(); }));
  // A further failing cycle without a lease must not report the loss a second time.
  Tick(3);
  service->Shutdown();
  EXPECT_EQ(CountContaining(logged.Get(),
                            "NFS HA: Lost lease because of timeout, for virtual ip 10.0.0.5/24 on "
                            "interface ve0"),
            1);
  // Neither the extra cycle nor the shutdown has run the callback again.
  EXPECT_EQ(deactivations_.load(), 1);
}

// Covers two rules: a failing activation command does not cost the lease, and a denial ends a held
// lease at once, without waiting for the lease period to pass.
TEST_F(NfsHaTest, DenialLosesAHeldLeaseAndActivationCommandReplacesArping) {
  replicas_[0]->registry->SetVirtualIpAnswer(RegistryDouble::VirtualIpAnswer::kGrant);
  FailReplica(1);
  FailReplica(2);
  LoggedMessages logged;
  auto service = NewService(20000, 5000, "exit 3");
  service->Start();
  Tick(3);
  ASSERT_TRUE(WaitUntil([&] {
    return CountContaining(logged.Get(),
                           "NFS HA: failed to run custom ip activation command \"exit 3\"") == 1;
  }));
  // With a command configured there is no announce entry, even though the command failed.
  EXPECT_THAT(actions_.Take(), ElementsAre("grace 0:", "activate 10.0.0.5/24 ve0 20000"));
  EXPECT_TRUE(service->HasLease());

  // The other replicas still fail, so this single denial is what ends the lease.
  replicas_[0]->registry->SetVirtualIpAnswer(RegistryDouble::VirtualIpAnswer::kDeny);
  Tick(3);
  ASSERT_TRUE(WaitUntil([&] { return !service->HasLease(); }));
  // A denial while not held changes nothing.
  Tick(3);
  service->Shutdown();
  EXPECT_EQ(CountContaining(logged.Get(),
                            "NFS HA: Lost lease for virtual ip 10.0.0.5/24 on interface ve0"),
            1);
  EXPECT_EQ(deactivations_.load(), 1);
  // The denial has already removed the address, and Shutdown does not remove it again.
  EXPECT_THAT(actions_.Take(), ElementsAre("deactivate 10.0.0.5/24 ve0"));
}

TEST_F(NfsHaTest, AnswerOfAnOlderCycleIsIgnored) {
  replicas_[0]->registry->SetVirtualIpAnswer(RegistryDouble::VirtualIpAnswer::kGrant);
  FailReplica(1);
  FailReplica(2);
  // The grant of cycle 1 is kept back until cycle 2 has been granted.
  Response held;
  held.hold = true;
  replicas_[0]->node.ScriptDelivery(kInterface, kRenewProc, held, 1);
  LoggedMessages logged;
  auto service = NewService(20000, 5000);
  service->Start();
  // Cycle 2 may start only when the grant of cycle 1 is known to be held at the server, so the
  // timer is run directly and WaitForHeld does the waiting.
  RunTimerNow(Timer().get());
  ASSERT_TRUE(replicas_[0]->wire.server().WaitForHeld(1));
  Tick(3);
  ASSERT_TRUE(WaitUntil([&] { return service->CurrentRenewId() == 2; }));
  // The failing replicas' answers of cycle 1 may also come in only now, and are ignored alike.
  const auto ignored = [&] {
    return CountContaining(logged.Get(),
                           "NFS HA: ignored old out-of-place lease response, current=2, this "
                           "renew_id=1");
  };
  // Late failures of cycle 1 can log the same line, so the count is taken before the release and
  // compared with, not expected to be 1.
  const int ignored_before = ignored();
  replicas_[0]->wire.server().ReleaseHeld();
  ASSERT_TRUE(WaitUntil([&] { return ignored() > ignored_before; }));
  EXPECT_EQ(service->CurrentRenewId(), 2u);
  ASSERT_TRUE(actions_.WaitForEntries(3));
  service->Shutdown();
  // A single activation: the late grant of cycle 1 changed nothing on the host.
  EXPECT_THAT(actions_.Take(), ElementsAre("grace 0:", "activate 10.0.0.5/24 ve0 20000",
                                           "announce 10.0.0.5 ve0", "deactivate 10.0.0.5/24 ve0"));
}

TEST_F(NfsHaTest, ShutdownWaitsForOutstandingCalls) {
  replicas_[0]->registry->SetVirtualIpAnswer(RegistryDouble::VirtualIpAnswer::kGrant);
  // Every replica keeps its answer back until the test releases it.
  Response held;
  held.hold = true;
  // A last argument of 0 holds back every answer, where the 1 in the previous test holds back one.
  for (auto& replica : replicas_) replica->node.ScriptDelivery(kInterface, kRenewProc, held, 0);
  LoggedMessages logged;
  auto service = NewService(20000, 5000);
  service->Start();
  RunTimerNow(Timer().get());
  // All three calls must be out before Shutdown starts, or it might find nothing to wait for.
  for (auto& replica : replicas_) ASSERT_TRUE(replica->wire.server().WaitForHeld(1));

  std::atomic<bool> returned{false};
  std::thread shutdown([&] {
    service->Shutdown();
    returned = true;
  });
  // Shutdown cannot return while the calls are out; once they complete it does.
  EXPECT_FALSE(returned.load());
  for (auto& replica : replicas_) replica->wire.server().ReleaseHeld();
  shutdown.join();
  // The grant completed before or during the shutdown. Either way Shutdown has waited for its
  // completion and activation: destroying the service now leaves nothing running on it (the
  // sanitizer would see it), and the removal of the address comes last.
  service.reset();
  const std::vector<std::string> actions = actions_.Take();
  ASSERT_FALSE(actions.empty());
  // The entries before this one depend on when the grant was handled; only the last entry and its
  // number are fixed.
  EXPECT_EQ(actions.back(), "deactivate 10.0.0.5/24 ve0");
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "deactivate 10.0.0.5/24 ve0"), 1);
  EXPECT_EQ(CountContaining(logged.Get(), "NFS HA: Deactivating virtual ip 10.0.0.5 on shutdown."),
            1);
}

// Equal periods, a null factory and no Start: the destructor's check applies even to a service
// that could never have asked for a lease. The statement runs in a child process, whose error
// output must contain the name of the flag.
TEST(NfsHaDeathTest, DestructionWithoutShutdownIsFatal) {
  EXPECT_DEATH(
      {
        NfsHa service("10.0.0.5", "ve0", 24, "gateway-uuid", 0, 20000, 20000, nullptr, nullptr,
                      nullptr, nullptr);
      },
      "shutdown_initiated_");
}

}  // namespace
}  // namespace nfs_ha_test
}  // namespace norvane::testing
