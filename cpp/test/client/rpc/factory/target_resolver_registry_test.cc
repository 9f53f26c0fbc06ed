// How the target resolver finds the registry: configured addresses, SRV records, the registry
// host's addresses and the remembered answers. DNS goes through the resolver's replaceable slots.

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/net/socket/net.h"
#include "client/rpc/channel/rpc_metrics.h"
#include "client/rpc/factory/target_resolver.h"
#include "test/client/rpc/factory/target_resolver_test_util.h"
#include "test/client/log/logged_messages.h"
#include "testing/recording_rpc_channel.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::IpPorts;
using testing::LoggedMessages;
using testing::Resolution;
using testing::TableTargetResolver;

// The SRV names tried for a registry host without a '.' on this machine, which may have a domain.
std::vector<std::string> SrvCandidates(const std::string& host) {
  std::vector<std::string> names = {"_norvane._tcp." + host};
  const std::string domain = GetLocalDomainName();
  if (!domain.empty()) {
    names.push_back("_norvane._tcp." + host + "." + domain);
    names.push_back("_norvane._tcp." + domain);
  }
  return names;
}

using RegistryDiscoveryTest = ::testing::Test;

TEST_F(RegistryDiscoveryTest, SingleRegistryUsesSrvRecordsAndCachesThem) {
  TableTargetResolver resolver({"reg"}, true, {});
  resolver.SetSrv("_norvane._tcp.reg", {"10.1.0.1:7000", "10.1.0.2:7001"});
  const int64_t hits = resolverCacheHit.Get();

  const Resolution first = testing::Resolve(&resolver, "registry:");
  EXPECT_TRUE(first.synchronous);
  EXPECT_EQ(first.result, ResolveTargetResult::RESOLVED);
  EXPECT_THAT(IpPorts(first.endpoints), ElementsAre("10.1.0.1:7000", "10.1.0.2:7001"));
  EXPECT_EQ(first.endpoints[0].traffic_encryption(), '?');
  EXPECT_FALSE(first.endpoints[0].use_rdma());
  EXPECT_THAT(resolver.srv_queries(), ElementsAre("_norvane._tcp.reg"));  // the first answers
  EXPECT_THAT(resolver.host_lookups(), IsEmpty());

  // Stored under "registry:": the next resolution and the registry addresses come from the cache.
  EXPECT_THAT(IpPorts(testing::Resolve(&resolver, "registry:").endpoints),
              ElementsAre("10.1.0.1:7000", "10.1.0.2:7001"));
  EXPECT_THAT(resolver.GetRegistryAddresses(), ElementsAre("10.1.0.1:7000", "10.1.0.2:7001"));
  EXPECT_EQ(resolverCacheHit.Get(), hits + 2);
  EXPECT_EQ(resolver.srv_queries().size(), 1u);
}

TEST_F(RegistryDiscoveryTest, WithoutSrvRecordsTheHostAddressesOnTheDefaultPortAreUsed) {
  TableTargetResolver resolver({"reg"}, true, {});
  resolver.SetHost("reg", {"10.2.0.2", "10.2.0.1"});
  EXPECT_THAT(IpPorts(testing::Resolve(&resolver, "registry:").endpoints),
              ElementsAre("10.2.0.1:7861", "10.2.0.2:7861"));
  EXPECT_THAT(resolver.host_lookups(), ElementsAre("reg"));
  // Stored: no further lookup.
  EXPECT_THAT(resolver.GetRegistryAddresses(), ElementsAre("10.2.0.1:7861", "10.2.0.2:7861"));
  EXPECT_EQ(resolver.host_lookups().size(), 1u);
}

// Run in a child process: 0 when every check holds, else a bit per failed check.
int CheckSrvCandidatesUnderLocalDomain() {
  GetLogging().InitStdoutIfNeeded(kLogWarning);
  SetLocalHostnameOverride("gateway.lab.test");
  TableTargetResolver resolver({"reg.example:9000"}, true, {});
  resolver.SetHost("reg.example", {"10.3.0.1"});
  const std::vector<std::string> expected_endpoints = {"10.3.0.1:9000"};
  const std::vector<std::string> expected_candidates = {
      "_norvane._tcp.reg.example", "reg.example", "_norvane._tcp.reg.example.lab.test",
      "_norvane._tcp.lab.test"};
  const bool port_kept =
      IpPorts(testing::Resolve(&resolver, "registry:").endpoints) == expected_endpoints;
  const bool all_candidates = resolver.srv_queries() == expected_candidates;
  // The first candidate that answers ends the search.
  TableTargetResolver second({"reg"}, true, {});
  second.SetSrv("_norvane._tcp.reg.lab.test", {"10.3.0.9:7861"});
  second.SetSrv("_norvane._tcp.lab.test", {"10.3.0.8:7861"});
  const std::vector<std::string> expected_first = {"10.3.0.9:7861"};
  const std::vector<std::string> expected_queries = {"_norvane._tcp.reg",
                                                     "_norvane._tcp.reg.lab.test"};
  const bool first_answer =
      IpPorts(testing::Resolve(&second, "registry-client:").endpoints) == expected_first &&
      second.srv_queries() == expected_queries;
  return (port_kept ? 0 : 1) | (all_candidates ? 0 : 2) | (first_answer ? 0 : 4);
}

TEST_F(RegistryDiscoveryTest, SrvCandidatesAreTriedInOrderAndTheConfiguredPortKept) {
  // The local domain comes from the host name override, which needs logging: in a child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(CheckSrvCandidatesUnderLocalDomain()), ::testing::ExitedWithCode(0), "");
}

TEST_F(RegistryDiscoveryTest, RememberedAnswersServeWhileLookupsComeBackEmpty) {
  TableTargetResolver resolver({"reg"}, true, {});
  resolver.SetSrv("_norvane._tcp.reg", {"10.4.0.1:7861"});
  EXPECT_THAT(IpPorts(testing::Resolve(&resolver, "registry-client:").endpoints),
              ElementsAre("10.4.0.1:7861"));
  // The SRV record disappears: the last SRV answer stays, without an address lookup.
  resolver.SetSrv("_norvane._tcp.reg", {});
  EXPECT_THAT(IpPorts(testing::Resolve(&resolver, "registry-client:").endpoints),
              ElementsAre("10.4.0.1:7861"));
  EXPECT_THAT(resolver.host_lookups(), IsEmpty());

  TableTargetResolver by_address({"reg"}, true, {});
  by_address.SetHost("reg", {"10.4.0.2"});
  EXPECT_THAT(IpPorts(testing::Resolve(&by_address, "registry-client:").endpoints),
              ElementsAre("10.4.0.2:7861"));
  by_address.SetHost("reg", {});
  EXPECT_THAT(IpPorts(testing::Resolve(&by_address, "registry-client:").endpoints),
              ElementsAre("10.4.0.2:7861"));
  EXPECT_EQ(by_address.host_lookups().size(), 2u);

  // Nothing ever found: RESOLVED with no endpoints.
  TableTargetResolver nothing({"reg"}, true, {});
  const Resolution none = testing::Resolve(&nothing, "registry:");
  EXPECT_EQ(none.result, ResolveTargetResult::RESOLVED);
  EXPECT_THAT(none.endpoints, IsEmpty());
  EXPECT_EQ(nothing.srv_queries(), SrvCandidates("reg"));
  EXPECT_THAT(nothing.host_lookups(), ElementsAre("reg"));
}

TEST_F(RegistryDiscoveryTest, RegistryClientNeverUsesTheCacheAndCountsNothing) {
  TableTargetResolver resolver({"reg"}, true, {});
  resolver.SetSrv("_norvane._tcp.reg", {"10.5.0.1:7861"});
  const int64_t hits = resolverCacheHit.Get();
  const int64_t misses = resolverCacheMiss.Get();
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(IpPorts(testing::Resolve(&resolver, "registry-client:").endpoints),
                ElementsAre("10.5.0.1:7861"));
  }
  EXPECT_EQ(resolver.srv_queries().size(), 3u);  // the first candidate answers each time
  EXPECT_EQ(resolverCacheHit.Get(), hits);
  EXPECT_EQ(resolverCacheMiss.Get(), misses);
}

TEST_F(RegistryDiscoveryTest, SeveralConfiguredAddressesAreUsedAsTheyAre) {
  LoggedMessages logs;
  TableTargetResolver resolver({"10.6.0.1:7861", "no-port", ":7000", "[fd00::6]:7862"}, true, {});
  resolver.SetSrv("_norvane._tcp.10.6.0.1", {"10.9.9.9:1"});
  EXPECT_THAT(IpPorts(testing::Resolve(&resolver, "registry:").endpoints),
              ElementsAre("10.6.0.1:7861", "fd00::6:7862"));
  EXPECT_THAT(resolver.srv_queries(), IsEmpty());
  // Nothing stored: the registry addresses resolve again without a cache hit.
  const int64_t hits = resolverCacheHit.Get();
  EXPECT_THAT(resolver.GetRegistryAddresses(), ElementsAre("10.6.0.1:7861", "fd00::6:7862"));
  EXPECT_EQ(resolverCacheHit.Get(), hits);
  // Addresses that are no host:port are refused with a log line instead of ending the process.
  const std::vector<std::string> lines = logs.Get();
  EXPECT_THAT(lines, Contains(HasSubstr("Could not parse registry address no-port: ")));
  EXPECT_THAT(lines, Contains(HasSubstr("Could not parse registry address :7000: empty host")));
}

TEST_F(RegistryDiscoveryTest, StartLogsTheSrvRecordOfARegistryWithoutPort) {
  testing::RecordingTimerExecutor timers;
  ScopedDefaultTimer scoped_timers(&timers);
  LoggedMessages logs;
  TableTargetResolver resolver({"reg"}, true, {});
  resolver.SetSrv("_norvane._tcp.reg", {"10.7.0.1:7861", "10.7.0.2:7861"});
  resolver.Start();
  EXPECT_THAT(logs.Get(), Contains(HasSubstr(
                              "Found SRV record for _norvane._tcp.reg with 10.7.0.1:7861,10.7.0.2:7861")));
  resolver.Shutdown();

  TableTargetResolver with_port({"reg:7861"}, true, {});
  with_port.Start();
  EXPECT_THAT(with_port.srv_queries(), IsEmpty());
  with_port.Shutdown();
}

// The channel of the resolver's own calls is made by the maker its owner set, at Start and only
// then, to the target the resolver answers locally from its configuration.
TEST_F(RegistryDiscoveryTest, StartMakesTheChannelOfItsOwnCallsWithTheMakerOnce) {
  testing::RecordingTimerExecutor timers;
  ScopedDefaultTimer scoped_timers(&timers);
  TableTargetResolver resolver({"10.9.0.1:7861"}, true, {});
  std::vector<std::string> made;
  auto log = std::make_shared<testing::RpcCallLog>();
  resolver.SetChannelMaker([&made, log](const std::string& target) {
    made.push_back(target);
    return new testing::RecordingRpcChannel(log);
  });
  EXPECT_THAT(made, IsEmpty());
  resolver.Start();
  EXPECT_THAT(made, ElementsAre("registry-client:"));
  resolver.Shutdown();
  EXPECT_THAT(made, ElementsAre("registry-client:"));
  EXPECT_THAT(log->calls(), IsEmpty());
}

// The life cycle's contract: each misuse ends the process with its check.
TEST(TargetResolverDeathTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::RecordingTimerExecutor timers;
  ScopedDefaultTimer scoped_timers(&timers);
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        TargetResolver resolver({}, true, {});
      },
      "Empty registry address configuration");
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        TargetResolver resolver({"reg:1"}, true, {});
        resolver.Start();
      },
      "TargetResolver destroyed without calling shutdown");
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        TargetResolver resolver({"reg:1"}, true, {});
        resolver.Shutdown();
      },
      "positive_cache_refresh_timer_ != nullptr");
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        TargetResolver resolver({"reg:1"}, true, {});
        resolver.Start();
        resolver.Start();
      },
      "TargetResolver started twice");
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        TargetResolver resolver({"reg:1"}, true, {});
        resolver.SetRpcChannel(new testing::RecordingRpcChannel());
        resolver.SetRpcChannel(new testing::RecordingRpcChannel());
      },
      "resolver_client_.get\\(\\) == nullptr");
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        TargetResolver resolver({"reg:1"}, true, {});
        resolver.ResolveTarget("", [](const std::string&, const ResolveTargetResult&,
                                      const std::vector<ServiceEndpoint>&) {});
      },
      "target.empty");
}

}  // namespace
}  // namespace norvane
