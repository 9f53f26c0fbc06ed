/*
 * Checks how a manager of streamed virtual IP leases turns each response of the registry into host
 * actions, renewals, counters and a renew interval. The registry double sends the address list set
 * for the manager's name down the stream, and keeps the renewals that come back. Start blocks
 * until the first response has been applied, so a test sets the first list before it starts the
 * manager. Later lists are usually sent through Stream, which waits for the resulting host
 * actions, and periodic renewals go out only when a test runs Tick. Whether a lease has lapsed is
 * decided by the fake wall clock.
 */
#include "process/ha/leases/vip_manager.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/threads/timer_wheel_executor.h"
#include "process/ha/leases/ha_metrics.h"
#include "registry/VIRTUALIP.client.h"
#include "test/client/log/logged_messages.h"
#include "test/process/ha/leases/host_action_log.h"
#include "testing/doubles/in_process_channel_factory.h"
#include "testing/doubles/registry_double.h"
#include "testing/doubles/service_node.h"
#include "testing/recording_timer_executor.h"

namespace norvane::testing {
namespace vip_manager_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using VirtualIp = RegistryDouble::VirtualIp;

// Ties the two sides together: the manager is built with it, the double's leases are set under it,
// and renewals carry it as the requestor.
constexpr char kName[] = "gateway-uuid";
constexpr char kTimer[] = "UpdateActiveLeases";
constexpr uint32_t kInterface = registry::VirtualIpService::kInterfaceId;
constexpr uint32_t kRenewProc = registry::VirtualIpService::kRenewVirtualIpsProcId;
constexpr uint32_t kStreamProc = registry::VirtualIpService::kStreamVirtualIpLeasesProcId;
constexpr int64_t kStartMs = 1000000000;

using TestVipManager = WithRecordedHostActions<VipManager>;

// `validity_ms` is a duration although the field it fills is named like a point in time. The
// manager adds its own clock: 7000 received at kStartMs is kept as kStartMs + 7000. The prefix
// length is 64 bits wide so that tests can send values no 32-bit field could hold.
VirtualIp Lease(const std::string& ip, int64_t validity_ms, const std::string& interface = "ve0",
                int64_t prefix_length = 24) {
  VirtualIp lease;
  lease.set_ip(ip);
  lease.set_interface_name(interface);
  lease.set_subnet_mask_length(prefix_length);
  lease.set_valid_until_ms(validity_ms);
  return lease;
}

int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  int count = 0;
  for (const std::string& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// Copies the addresses in the order sent, so that ElementsAre can also check the order.
std::vector<std::string> Ips(const registry::RenewVirtualIpsRequest& renewal) {
  return {renewal.virtual_ips().begin(), renewal.virtual_ips().end()};
}

// A registry double reached in-process as "registry:", a timer service that only records, and a
// fake wall clock. The manager's host actions are recorded.
class VipManagerTest : public ::testing::Test {
 protected:
  // The node and the "registry:" target must be in place before a manager is created, as its Start
  // subscribes through this factory.
  VipManagerTest() {
    UseFakeClock();
    SetFakeTimeMs(kStartMs);
    node_.AddService(registry_);
    factory_ = std::make_unique<InProcessRpcChannelFactory>("vip_manager_test");
    factory_->AddTarget("registry:", &node_);
  }
  // Destroying the manager also shuts it down, which still needs the factory, the node and the
  // fake clock; hence it goes first. This also covers tests that an ASSERT ended early.
  ~VipManagerTest() override {
    manager_.reset();
    factory_.reset();
    UseRealClock();
  }

  // Starts a manager; returns when Start returned.
  void StartManager() {
    // Kept apart from the fixture's constructor because the leases, scripts and failures of a test
    // must be set before Start asks for the first response.
    manager_ = std::make_unique<TestVipManager>(&actions_, kName, factory_.get());
    manager_->Start();
  }
  int Renewals() { return node_.CallCount(kInterface, kRenewProc); }
  // The `count`th renewal the registry kept, once it is there.
  registry::RenewVirtualIpsRequest WaitForRenewal(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<registry::RenewVirtualIpsRequest> renewals;
    // Fetches a fresh copy in each round, and the last copy is the one the result is taken from.
    while ((renewals = registry_->virtual_ips_renewals()).size() < static_cast<size_t>(count)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no renewal " << count;
        // The empty request avoids indexing past the end; the test goes on with the failure
        // already recorded.
        return registry::RenewVirtualIpsRequest();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return renewals[count - 1];
  }
  // Streams `ips` and waits until the manager has applied them (its host actions are there).
  void Stream(std::vector<VirtualIp> ips, size_t actions, const std::string& message_id = "") {
    // Entries not yet taken stay in the log, so the wait has to build on the present size, read
    // before the list is sent.
    const size_t before = actions_.entries().size();
    registry_->SetVirtualIpLeases(kName, std::move(ips), message_id);
    ASSERT_TRUE(actions_.WaitForEntries(before + actions));
  }
  // Needs a manager whose first response has arrived, as the timer is not registered before that.
  // The renewal it triggers is awaited with WaitForRenewal.
  void Tick() { RunTimerNow(timers_.Find(kTimer).get()); }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  RecordingTimerExecutor timers_;
  ScopedDefaultTimer still_wheel_{&timers_};
  std::shared_ptr<RegistryDouble> registry_ = std::make_shared<RegistryDouble>();
  ServiceNode node_{"registry"};
  std::unique_ptr<InProcessRpcChannelFactory> factory_;
  HostActionLog actions_;
  // Declared last because it holds raw pointers to the action log and the factory above.
  std::unique_ptr<TestVipManager> manager_;
};

// The first response takes over three addresses with different validities; the same list and then
// a changed one follow, to show that held addresses are refreshed and not acquired again.
TEST_F(VipManagerTest, NewAddressesAreTakenOverAndTheShortestValidityGivesTheInterval) {
  registry_->SetVirtualIpLeases(
      kName,
      {Lease("10.0.0.1", 60000), Lease("10.0.0.2", 7000, "ve1", 16), Lease("10.0.0.3", 30000)},
      "m-1");
  // These counters are global, so only the differences from here on are checked.
  const int64_t acquired = vipManagerAcquiredLeases.Get();
  const int64_t active = vipManagerActiveLeases.Get();
  LoggedMessages logged;
  StartManager();
  // Start returned after the first response was applied.
  EXPECT_THAT(
      actions_.Take(),
      ElementsAre("grace 5:10.0.0.1", "activate 10.0.0.1/24 ve0 60000", "announce 10.0.0.1 ve0",
                  "grace 5:10.0.0.2", "activate 10.0.0.2/16 ve1 7000", "announce 10.0.0.2 ve1",
                  "grace 5:10.0.0.3", "activate 10.0.0.3/24 ve0 30000", "announce 10.0.0.3 ve0"));
  // Half of the shortest validity: 7000 / 2 = 3500. The validities of 60000 and 30000 play no
  // part.
  EXPECT_EQ(manager_->renew_interval_ms(), 3500);
  EXPECT_EQ(vipManagerAcquiredLeases.Get(), acquired + 3);
  EXPECT_EQ(vipManagerActiveLeases.Get(), active + 3);
  EXPECT_EQ(manager_->leases().at("10.0.0.2").valid_until_ms, kStartMs + 7000);
  EXPECT_EQ(CountContaining(logged.Get(),
                            "VipManager: Received lease for virtual ip 10.0.0.2/16, "
                            "activating on interface ve1"),
            1);
  // The first update has a fixed delay of its own; the interval of 3500 applies from the next
  // arming on.
  ASSERT_THAT(timers_.Get(kTimer), SizeIs(1));
  EXPECT_EQ(timers_.Get(kTimer)[0].delay_ms, VipManager::kFirstUpdateDelayMs);
  EXPECT_EQ(Renewals(), 0);

  // A tick renews every held address with the last message id and re-arms with the interval.
  Tick();
  const registry::RenewVirtualIpsRequest renewal = WaitForRenewal(1);
  EXPECT_THAT(Ips(renewal), ElementsAre("10.0.0.1", "10.0.0.2", "10.0.0.3"));
  EXPECT_EQ(renewal.last_processed_message_id(), "m-1");
  EXPECT_EQ(renewal.requestor_service_uuid(), kName);
  EXPECT_FALSE(renewal.shutdown());
  EXPECT_EQ(timers_.Find(kTimer)->GetDueTimeMs() - GetClock()->GetSteadyCoarseTimeMs(), 3500);

  // A listed address is refreshed only; one validity of 60000 gives the longest interval.
  Stream({Lease("10.0.0.1", 60000), Lease("10.0.0.2", 7000, "ve1", 16), Lease("10.0.0.3", 30000)},
         3);
  actions_.Take();
  // The first address moves from ve0 to ve1. This still counts as a refresh: it is activated on
  // the new interface with no grace call, announcement or removal, and the stored lease takes over
  // the new name.
  Stream({Lease("10.0.0.1", 60000, "ve1", 24), Lease("10.0.0.2", 7000, "ve1", 16),
          Lease("10.0.0.3", 30000)},
         3);
  EXPECT_THAT(actions_.Take(),
              ElementsAre("activate 10.0.0.1/24 ve1 60000", "activate 10.0.0.2/16 ve1 7000",
                          "activate 10.0.0.3/24 ve0 30000"));
  EXPECT_EQ(manager_->leases().at("10.0.0.1").interface_name, "ve1");
  EXPECT_EQ(vipManagerAcquiredLeases.Get(), acquired + 3);
  manager_->Shutdown();
}

// An empty list is a valid response that takes everything away, not a sign that nothing changed.
TEST_F(VipManagerTest, EmptyResponseWithdrawsEveryAddressAndRenewsAtOnce) {
  registry_->SetVirtualIpLeases(
      kName, {Lease("10.0.0.1", 60000), Lease("10.0.0.2", 60000), Lease("10.0.0.3", 60000)});
  StartManager();
  actions_.Take();
  // Half of 60000 would be 30000, but the interval is capped at 10000.
  EXPECT_EQ(manager_->renew_interval_ms(), 10000);
  const int64_t active = vipManagerActiveLeases.Get();
  LoggedMessages logged;
  // Three addresses with a grace call and a deactivation each make 6 entries.
  Stream({}, 6, "m-9");
  // No Tick was run: the manager sends this renewal by itself, with the id of the message it has
  // just applied.
  const registry::RenewVirtualIpsRequest renewal = WaitForRenewal(1);
  EXPECT_THAT(Ips(renewal), IsEmpty());
  EXPECT_EQ(renewal.last_processed_message_id(), "m-9");
  EXPECT_FALSE(renewal.shutdown());
  // The order in which the addresses are withdrawn is left open.
  EXPECT_THAT(actions_.Take(),
              UnorderedElementsAre("grace 2:10.0.0.1", "deactivate 10.0.0.1/24 ve0",
                                   "grace 2:10.0.0.2", "deactivate 10.0.0.2/24 ve0",
                                   "grace 2:10.0.0.3", "deactivate 10.0.0.3/24 ve0"));
  EXPECT_EQ(CountContaining(logged.Get(), "VipManager: Lost lease for virtual ip "), 3);
  EXPECT_EQ(vipManagerActiveLeases.Get(), active - 3);
  EXPECT_THAT(manager_->leases(), IsEmpty());
  // With no lease left there is no shortest validity, and the interval stays at its upper limit.
  EXPECT_EQ(manager_->renew_interval_ms(), 10000);
  manager_->Shutdown();
}

TEST_F(VipManagerTest, RegistryWithoutTheStreamGetsOnlyTheShutdownRenewal) {
  // This error says that the procedure does not exist, so subscribing again would be pointless.
  // Start has to return instead of waiting for a first response, and no update timer may be armed.
  node_.Script(kInterface, kStreamProc, Response::Error(pbrpc::INVALID_PROC_ID, "no such"), 0);
  LoggedMessages logged;
  StartManager();
  EXPECT_THAT(logged.GetWithLevels(),
              Contains("E VipManager: Registry doesn't implement this feature. Update registry "
                       "and restart nfs-gateway"));
  EXPECT_THAT(timers_.Get(kTimer), IsEmpty());
  // The renewal is read without waiting, as it has been sent by the time Start returns. It carries
  // no message id because no response was ever processed.
  const auto renewals = registry_->virtual_ips_renewals();
  ASSERT_THAT(renewals, SizeIs(1));
  EXPECT_TRUE(renewals[0].shutdown());
  EXPECT_THAT(Ips(renewals[0]), IsEmpty());
  EXPECT_FALSE(renewals[0].has_last_processed_message_id());
  // The destructor's Shutdown has nothing left to do.
  manager_.reset();
  EXPECT_EQ(Renewals(), 1);
}

// Any error other than the missing procedure is taken as temporary: Start keeps waiting while the
// stream is set up again.
TEST_F(VipManagerTest, StartWaitsThroughFailedStreamsForTheFirstAnswer) {
  // Only the first subscription fails; the second one gets the list set below.
  node_.Script(kInterface, kStreamProc, Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "down"), 1);
  registry_->SetVirtualIpLeases(kName, {Lease("10.0.0.1", 60000)});
  // StartManager would block this thread, which is needed to run the resubscribe timer, so Start
  // gets a thread of its own. The manager is created here so that both threads may use the
  // pointer.
  manager_ = std::make_unique<TestVipManager>(&actions_, kName, factory_.get());
  std::atomic<bool> started{false};
  std::thread start([&] {
    manager_->Start();
    started = true;
  });
  // The failed stream is subscribed again after 5000 ms +- 500 ms; Start waits meanwhile.
  ASSERT_TRUE(timers_.WaitFor("Subscription::DelayedResubscribe", 1));
  const auto resubscribe = timers_.Get("Subscription::DelayedResubscribe")[0];
  EXPECT_GE(resubscribe.timer->GetDueTimeMs() - GetClock()->GetSteadyCoarseTimeMs(), 4500);
  EXPECT_LE(resubscribe.timer->GetDueTimeMs() - GetClock()->GetSteadyCoarseTimeMs(), 5500);
  // Cannot be true yet, since nothing but the next line runs the timer that leads to the second
  // subscription.
  EXPECT_FALSE(started.load());
  RunTimerNow(resubscribe.timer.get());
  start.join();
  EXPECT_THAT(manager_->leases(), SizeIs(1));
  // The update timer is armed once the first response has arrived, not when Start is called.
  EXPECT_THAT(timers_.Get(kTimer), SizeIs(1));
  manager_->Shutdown();
}

// An address that could not be activated is left out of the held set, so the registry learns from
// the next renewal that this manager does not have it.
TEST_F(VipManagerTest, FailedActivationOfANewAddressIsNotClaimed) {
  actions_.FailActivation("10.0.0.2");
  registry_->SetVirtualIpLeases(kName, {Lease("10.0.0.1", 60000), Lease("10.0.0.2", 60000)});
  const int64_t errors = vipManagerIpActivationErrorCount.Get();
  StartManager();
  EXPECT_EQ(vipManagerIpActivationErrorCount.Get(), errors + 1);
  // The grace call came first; no announcement followed the failure.
  EXPECT_THAT(actions_.Take(), ElementsAre("grace 5:10.0.0.1", "activate 10.0.0.1/24 ve0 60000",
                                           "announce 10.0.0.1 ve0", "grace 5:10.0.0.2",
                                           "activate 10.0.0.2/24 ve0 60000"));
  // The stream listed two addresses and one is held. This difference triggers a renewal without a
  // tick.
  EXPECT_THAT(Ips(WaitForRenewal(1)), ElementsAre("10.0.0.1"));
  EXPECT_EQ(manager_->leases().count("10.0.0.2"), 0u);
  manager_->Shutdown();
}

// Sends one bad address after the other next to a good one. The bad one must be refused before any
// host action and counted as an activation error, while the good one is refreshed as usual.
TEST_F(VipManagerTest, StreamedValuesThatCannotMakeAnAddressAreRefused) {
  struct Case {
    const char* name;
    VirtualIp lease;
    std::string why;
  };
  // The prefix of 1 << 32 has only zeros in its low 32 bits: a check made after narrowing would
  // see 0 and accept it, so the full value must be checked.
  const std::vector<Case> cases = {
      {"not an address", Lease("-V", 60000), "\"-V\" is not an IPv4 or IPv6 address"},
      {"negative prefix", Lease("10.0.0.9", 60000, "ve0", -1), "prefix length -1"},
      {"prefix too long", Lease("10.0.0.9", 60000, "ve0", 33), "prefix length 33"},
      {"prefix beyond 32 bits", Lease("10.0.0.9", 60000, "ve0", int64_t{1} << 32),
       "prefix length 4294967296"},
      {"empty interface", Lease("10.0.0.9", 60000, ""), "interface \"\""},
      {"interface path", Lease("10.0.0.9", 60000, "../ve0"), "interface \"../ve0\""},
      {"zero validity", Lease("10.0.0.9", 0), "validity 0 ms"},
      {"negative validity", Lease("10.0.0.9", -5), "validity -5 ms"},
  };
  registry_->SetVirtualIpLeases(kName, {Lease("10.0.0.1", 60000)});
  StartManager();
  actions_.Take();
  // The double keeps the renewals of all cases, so the number grows across the loop: the first
  // case waits for renewal 1, the second for renewal 2.
  int renewals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t errors = vipManagerIpActivationErrorCount.Get();
    LoggedMessages logged;
    // Sent without Stream, because the renewal that follows already shows that the list has been
    // applied.
    registry_->SetVirtualIpLeases(kName, {Lease("10.0.0.1", 60000), c.lease});
    // The refused address makes the held set differ from the stream: a renewal follows at once.
    const registry::RenewVirtualIpsRequest renewal = WaitForRenewal(++renewals);
    EXPECT_THAT(Ips(renewal), ElementsAre("10.0.0.1"));
    EXPECT_EQ(vipManagerIpActivationErrorCount.Get(), errors + 1);
    EXPECT_THAT(logged.GetWithLevels(),
                Contains(AllOf(HasSubstr("W VipManager: Refusing lease for virtual ip: "),
                               HasSubstr(c.why))));
    EXPECT_THAT(actions_.Take(), ElementsAre("activate 10.0.0.1/24 ve0 60000"));
    // A refused lease has no say in the interval. Otherwise the validities of 0 and -5 would pull
    // it down from the 10000 that the good address gives.
    EXPECT_EQ(manager_->renew_interval_ms(), 10000);
  }
  // A validity of 1 ms keeps the interval at its floor.
  Stream({Lease("10.0.0.1", 1)}, 1);
  // Half of 1 ms is 0 in whole milliseconds, which would renew without pause; the lower limit
  // prevents this.
  EXPECT_EQ(manager_->renew_interval_ms(), VipManager::kMinRenewIntervalMs);
  manager_->Shutdown();
}

TEST_F(VipManagerTest, LapsedLeaseIsDroppedWithoutRemovingTheAddress) {
  registry_->SetVirtualIpLeases(kName, {Lease("10.0.0.1", 60000), Lease("10.0.0.2", 7000)});
  StartManager();
  actions_.Take();
  const int64_t active = vipManagerActiveLeases.Get();
  LoggedMessages logged;
  // Exactly at the end of its validity the second lease still counts as held and is renewed; one
  // millisecond later it has lapsed.
  SetFakeTimeMs(kStartMs + 7000);
  Tick();
  EXPECT_THAT(Ips(WaitForRenewal(1)), ElementsAre("10.0.0.1", "10.0.0.2"));
  SetFakeTimeMs(kStartMs + 7001);
  Tick();
  EXPECT_THAT(Ips(WaitForRenewal(2)), ElementsAre("10.0.0.1"));
  // A lapsed lease gets the grace call but no deactivation, unlike an address that a response
  // withdraws.
  EXPECT_THAT(actions_.Take(), ElementsAre("grace 2:10.0.0.2"));
  EXPECT_EQ(CountContaining(logged.Get(),
                            "VipManager: Timed out lease for virtual ip: 10.0.0.2/24 on interface "
                            "ve0"),
            1);
  EXPECT_EQ(vipManagerActiveLeases.Get(), active - 1);

  // Listed again later, it is new once more.
  Stream({Lease("10.0.0.1", 60000), Lease("10.0.0.2", 7000)}, 4);
  EXPECT_THAT(actions_.Take(),
              ElementsAre("activate 10.0.0.1/24 ve0 60000", "grace 5:10.0.0.2",
                          "activate 10.0.0.2/24 ve0 7000", "announce 10.0.0.2 ve0"));
  manager_->Shutdown();
}

// Two threads shut the manager down at the same time, and one of the addresses cannot be removed.
// The addresses must still be withdrawn once each, and the registry told once.
TEST_F(VipManagerTest, ShutdownWithdrawsAndTellsTheRegistryOnce) {
  actions_.FailDeactivation("10.0.0.2");
  registry_->SetVirtualIpLeases(kName, {Lease("10.0.0.1", 60000), Lease("10.0.0.2", 60000)});
  StartManager();
  actions_.Take();
  LoggedMessages logged;
  std::thread second([&] { manager_->Shutdown(); });
  manager_->Shutdown();
  second.join();
  EXPECT_THAT(actions_.Take(),
              UnorderedElementsAre("grace 2:10.0.0.1", "deactivate 10.0.0.1/24 ve0",
                                   "grace 2:10.0.0.2", "deactivate 10.0.0.2/24 ve0"));
  EXPECT_EQ(CountContaining(logged.Get(), "VipManager: Deactivating virtual ips on shutdown."), 2);
  EXPECT_THAT(logged.GetWithLevels(),
              Contains("W VipManager: Failed to deactivate virtual IP 10.0.0.2 on interface ve0"));
  const auto renewals = registry_->virtual_ips_renewals();
  ASSERT_THAT(renewals, SizeIs(1));
  // The flag and the empty list tell the registry that the manager is leaving and holds no address
  // any more.
  EXPECT_TRUE(renewals[0].shutdown());
  EXPECT_THAT(Ips(renewals[0]), IsEmpty());
  // Later responses and ticks do nothing.
  registry_->SetVirtualIpLeases(kName, {Lease("10.0.0.3", 60000)});
  Tick();
  manager_.reset();
  EXPECT_THAT(actions_.Take(), IsEmpty());
  // Still the one shutdown renewal: neither the new list, nor the tick, nor the Shutdown in the
  // destructor has sent another.
  EXPECT_EQ(Renewals(), 1);
}

}  // namespace
}  // namespace vip_manager_test
}  // namespace norvane::testing
