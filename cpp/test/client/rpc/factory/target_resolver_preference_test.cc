// The ordering of endpoint lists and target lists by local addresses, preferred subnets and dead
// endpoints.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/string.h"
#include "client/rpc/channel/rpc_metrics.h"
#include "client/rpc/factory/target_resolver.h"
#include "test/client/rpc/factory/target_resolver_test_util.h"
#include "test/client/log/logged_messages.h"
#include "testing/recording_rpc_channel.h"

namespace norvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::Endpoints;
using testing::IpPorts;
using testing::LoggedMessages;
using testing::TableTargetResolver;

// A channel that completes nothing and reports the endpoints it was told are dead.
class DeadEndpointChannel : public testing::RecordingRpcChannel {
 public:
  // Marks accumulate and are not removed, so a test checks the live order before it marks an
  // endpoint. The port is part of the match: a mark has to use 7861, the port the endpoints built
  // by Order carry.
  void MarkDead(const std::string& ip, uint16_t port) { dead_.push_back(IpPort(ip, port)); }
  bool IsEndpointDead(const std::string& host, uint16_t port) override {
    // Counted before the search, so questions about live endpoints count too, which lets a test
    // prove that no question was asked.
    ++dead_checks_;
    for (const IpPort& dead : dead_) {
      if (dead == IpPort(host, port)) return true;
    }
    return false;
  }
  int dead_checks() const { return dead_checks_; }

 private:
  std::vector<IpPort> dead_;
  int dead_checks_ = 0;
};

// The position of a subnet in the list is its rank: with the default, 10.10.x.x goes before
// 192.168.0.x, and the 172.16.0.x addresses of the tests match neither. The default argument also
// lets derived fixtures be built without naming subnets.
class SubnetPreferenceTest : public ::testing::Test {
 protected:
  // The option "prefer-ip-subnets" as the factory splits it.
  explicit SubnetPreferenceTest(const std::string& subnets = "10.10.0.0/16,192.168.0.0/24")
      : resolver_({"registry.invalid"}, true, SplitString(subnets, ",")) {
    channel_ = new DeadEndpointChannel();
    resolver_.SetRpcChannel(channel_);  // owned by the resolver
  }

  // Runs the addresses through the resolver and gives the result as "ip:port" text, so
  // expectations compare plain strings in order.
  std::vector<std::string> Order(const std::vector<std::string>& ips) {
    return IpPorts(resolver_.MaybeReorderEndpointsByPreference(Endpoints(ips)));
  }

  TableTargetResolver resolver_;
  // Not deleted here. The pointer is kept so that tests can mark endpoints and read the number of
  // checks after the resolver has taken the channel, and it is valid only as long as resolver_
  // holds it.
  DeadEndpointChannel* channel_;
};

TEST_F(SubnetPreferenceTest, PreferredSubnetsComeFirstInTheirOrderAndDeadEndpointsLast) {
  // The counter is shared by all tests of the process, so only its growth from this reading is
  // compared.
  const int64_t reorderings = resolverReorderingEndpoints.Get();
  EXPECT_THAT(Order({"192.168.0.5", "10.10.1.1", "172.16.0.1"}),
              ElementsAre("10.10.1.1:7861", "192.168.0.5:7861", "172.16.0.1:7861"));
  EXPECT_EQ(resolverReorderingEndpoints.Get(), reorderings + 1);

  channel_->MarkDead("10.10.1.1", 7861);
  EXPECT_THAT(Order({"192.168.0.5", "10.10.1.1", "172.16.0.1"}),
              ElementsAre("192.168.0.5:7861", "172.16.0.1:7861", "10.10.1.1:7861"));
  EXPECT_EQ(resolverReorderingEndpoints.Get(), reorderings + 2);
}

TEST_F(SubnetPreferenceTest, GroupsKeepInputOrderAndUnmatchedListsOnlyMoveDeadEndpoints) {
  EXPECT_THAT(Order({"172.16.0.1", "192.168.0.9", "10.10.2.2", "192.168.0.5", "10.10.1.1"}),
              ElementsAre("10.10.2.2:7861", "10.10.1.1:7861", "192.168.0.9:7861",
                          "192.168.0.5:7861", "172.16.0.1:7861"));
  const int64_t reorderings = resolverReorderingEndpoints.Get();
  // The dead endpoint moves from first to last here, but the counter stands still, as it follows
  // preference matches and not changes of order.
  channel_->MarkDead("172.16.0.1", 7861);
  EXPECT_THAT(Order({"172.16.0.1", "172.16.0.2", "172.16.0.3"}),
              ElementsAre("172.16.0.2:7861", "172.16.0.3:7861", "172.16.0.1:7861"));
  EXPECT_EQ(resolverReorderingEndpoints.Get(), reorderings);  // nothing matched
}

TEST_F(SubnetPreferenceTest, LocalAddressComesBeforeEverySubnetMatch) {
  EXPECT_THAT(Order({"10.10.1.1", "127.0.0.1", "192.168.0.5"}),
              ElementsAre("127.0.0.1:7861", "10.10.1.1:7861", "192.168.0.5:7861"));
  // IPv4-mapped IPv6 endpoints match IPv4 subnets.
  EXPECT_THAT(Order({"172.16.0.1", "::ffff:10.10.1.1"}),
              ElementsAre("::ffff:10.10.1.1:7861", "172.16.0.1:7861"));
}

TEST_F(SubnetPreferenceTest, ShortListsAndHostNamesComeBackUnchanged) {
  EXPECT_THAT(Order({"172.16.0.1"}), ElementsAre("172.16.0.1:7861"));
  EXPECT_TRUE(Order({}).empty());
  EXPECT_EQ(channel_->dead_checks(), 0);  // one endpoint is not asked about
  channel_->MarkDead("10.10.1.1", 7861);
  EXPECT_THAT(Order({"10.10.1.1", "registry.example", "192.168.0.5"}),
              ElementsAre("10.10.1.1:7861", "registry.example:7861", "192.168.0.5:7861"));
}

TEST(SubnetPreferenceParsingTest, UnparsableSubnetIsLoggedAndLeftOut) {
  // Capturing has to begin before the resolver is built, since the subnets are parsed, and the bad
  // ones logged, in its constructor.
  LoggedMessages logs;
  TableTargetResolver resolver({"registry.invalid"}, true,
                               {"10.0.0.0/33", "fd00::/129", "192.168.0.0/24"});
  const std::vector<std::string> lines = logs.Get();
  EXPECT_THAT(lines, Contains(HasSubstr("Failed parsing subnet 10.0.0.0/33: ")));
  EXPECT_THAT(lines, Contains(HasSubstr("Failed parsing subnet fd00::/129: ")));
  resolver.SetRpcChannel(new DeadEndpointChannel());
  EXPECT_THAT(IpPorts(resolver.MaybeReorderEndpointsByPreference(
                  Endpoints({"10.0.0.1", "192.168.0.1"}))),
              ElementsAre("192.168.0.1:7861", "10.0.0.1:7861"));
}

TEST(SubnetPreferenceParsingTest, WithoutChannelNothingCountsAsDead) {
  // Before the factory gives the resolver its channel there is no RPC client to ask; ordering
  // still works instead of ending the process.
  TableTargetResolver resolver({"registry.invalid"}, true, {"192.168.0.0/24"});
  // Two endpoints are needed, because a single one comes back without any question about dead
  // endpoints.
  EXPECT_THAT(IpPorts(resolver.MaybeReorderEndpointsByPreference(
                  Endpoints({"10.0.0.1", "192.168.0.1"}))),
              ElementsAre("192.168.0.1:7861", "10.0.0.1:7861"));
}

class TargetOrderTest : public SubnetPreferenceTest {
 protected:
  // The resolver looks up the endpoints of the targets itself, so a test sets the answers with
  // AnswerRemotelyFrom before it calls this.
  std::vector<std::string> OrderTargets(const std::vector<std::string>& targets) {
    return resolver_.MaybeReorderTargets(targets);
  }
};

TEST_F(TargetOrderTest, RanksTargetsByTheirLiveEndpoints) {
  struct Case {
    const char* name;
    std::vector<std::string> targets;
    std::vector<std::string> expected;
  };
  resolver_.AnswerRemotelyFrom({
      {"a", Endpoints({"172.16.0.1"})},
      {"b", Endpoints({"172.16.0.2"})},
      {"c", Endpoints({"172.16.0.3"})},
      {"nothing", {}},
      {"in-first", Endpoints({"10.10.2.2"})},
      {"in-second", Endpoints({"192.168.0.7"})},
      // The later matching endpoint decides: the second subnet.
      {"first-then-second", Endpoints({"10.10.1.1", "192.168.0.5"})},
      {"dead-only", Endpoints({"10.10.9.9"})},
      {"name", {ServiceEndpoint("registry.example", 1)}},
  });
  channel_->MarkDead("10.10.9.9", 7861);
  const Case cases[] = {
      {"unmatched keep their order", {"a", "b", "c"}, {"a", "b", "c"}},
      {"no endpoints go last", {"a", "nothing", "c"}, {"a", "c", "nothing"}},
      {"preferred networks first",
       {"a", "in-second", "in-first"},
       {"in-first", "in-second", "a"}},
      {"later match overrides", {"first-then-second", "in-first"}, {"in-first",
                                                                    "first-then-second"}},
      {"direct before unresolvable", {"direct:host1:1", "nothing"}, {"direct:host1:1",
                                                                     "nothing"}},
      {"directs by descending text", {"direct:a:1", "direct:b:1"}, {"direct:b:1", "direct:a:1"}},
      {"only dead endpoints go last", {"dead-only", "a"}, {"a", "dead-only"}},
      {"unparsable address ends the scan", {"name", "a"}, {"a", "name"}},
  };
  for (const Case& c : cases) {
    // The name identifies the failing row, and a failed expectation does not stop the remaining
    // rows.
    EXPECT_THAT(OrderTargets(c.targets), ElementsAreArray(c.expected)) << c.name;
  }
}

TEST_F(TargetOrderTest, CountsMatchesAndKeepsDuplicateTargets) {
  resolver_.AnswerRemotelyFrom({{"a", Endpoints({"172.16.0.1"})},
                                {"in-first", Endpoints({"10.10.2.2"})}});
  const int64_t reorderings = resolverReorderingTargets.Get();
  // "b" has no entry in the answers and "a" matches no subnet, so the order stays and the counter
  // must not move.
  EXPECT_THAT(OrderTargets({"a", "b"}), ElementsAre("a", "b"));
  EXPECT_EQ(resolverReorderingTargets.Get(), reorderings);
  EXPECT_THAT(OrderTargets({"a", "in-first"}), ElementsAre("in-first", "a"));
  EXPECT_EQ(resolverReorderingTargets.Get(), reorderings + 1);

  // A target listed twice keeps both places instead of ending the process.
  EXPECT_THAT(OrderTargets({"a", "a", "in-first"}), ElementsAre("in-first", "a", "a"));
  // Direct targets are ordered by their text, so two equal ones are a tie, and both must survive
  // it.
  EXPECT_THAT(OrderTargets({"direct:h:1", "direct:h:1"}), ElementsAre("direct:h:1", "direct:h:1"));
  // One target is returned as it is, unresolved.
  const size_t queries = resolver_.remote_queries().size();
  EXPECT_THAT(OrderTargets({"x"}), ElementsAre("x"));
  EXPECT_EQ(resolver_.remote_queries().size(), queries);
}

}  // namespace
}  // namespace norvane
