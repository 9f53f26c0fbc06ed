/*
 * Pins down what DirectOnlyTargetResolver reports for direct: and rdma: targets and for targets it
 * refuses. Resolve sends one target through a new resolver and copies the callback's arguments
 * into an Answer, which the tests then compare. A refusal is not visible in the result code, only
 * in the empty endpoint list and the log, so MessagesSince reads back the lines written after a
 * mark.
 */
#include "client/rpc/target/direct_only_target_resolver.h"

#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/net/socket/net.h"
#include "test/client/log/log_capture.h"

namespace norvane {
namespace {

// The defaults differ from a successful answer: zero calls and NO_ENTITY remain if the callback
// never runs.
struct Answer {
  int calls = 0;
  std::string target;
  ResolveTargetResult result = ResolveTargetResult::NO_ENTITY;
  std::vector<ServiceEndpoint> endpoints;
};

// Resolves `target` and returns what reached the callback (which must run before the return).
Answer Resolve(const std::string& target) {
  DirectOnlyTargetResolver resolver;
  Answer answer;
  // The lambda holds a reference to a local variable, so a callback made after Resolve returns
  // would write to a dead object.
  resolver.ResolveTarget(target, [&answer](const std::string& t, const ResolveTargetResult& r,
                                           const std::vector<ServiceEndpoint>& e) {
    ++answer.calls;
    answer.target = t;
    answer.result = r;
    answer.endpoints = e;
  });
  return answer;
}

// The messages of the lines logged since `mark`.
std::vector<std::string> MessagesSince(size_t mark) {
  std::vector<std::string> messages;
  for (const std::string& line : testing::CapturingHook::Installed().LinesSince(mark)) {
    const size_t end_of_prefix = line.find(" ] ");
    // The separator is three characters long, so adding 3 starts the message right behind it. A
    // line without the separator is kept whole.
    messages.push_back(end_of_prefix == std::string::npos ? line : line.substr(end_of_prefix + 3));
  }
  return messages;
}

TEST(DirectOnlyTargetResolverTest, DirectIpv4TargetGivesOneEndpoint) {
  const Answer answer = Resolve("direct:10.0.0.1:7861");
  EXPECT_EQ(answer.calls, 1);
  EXPECT_EQ(answer.target, "direct:10.0.0.1:7861");
  EXPECT_EQ(answer.result, ResolveTargetResult::RESOLVED);
  ASSERT_EQ(answer.endpoints.size(), 1u);
  EXPECT_EQ(answer.endpoints[0].ip_port(), IpPort("10.0.0.1", 7861));
  EXPECT_EQ(answer.endpoints[0].traffic_encryption(), '?');
  EXPECT_FALSE(answer.endpoints[0].use_rdma());
}

TEST(DirectOnlyTargetResolverTest, RdmaTargetGivesOneRdmaEndpointPerAddress) {
  // The number of addresses depends on the host, for example IPv4 alone or IPv4 and IPv6, so the
  // expectation comes from the same lookup instead of being fixed.
  const std::set<std::string> addresses = ResolveHostname("localhost");
  ASSERT_FALSE(addresses.empty());
  const Answer answer = Resolve("rdma:localhost:1");
  EXPECT_EQ(answer.result, ResolveTargetResult::RESOLVED);
  // Must be an ASSERT: the loop advances the address iterator once per endpoint and would run past
  // the end if there were more endpoints. Endpoints are expected in the sorted order of the set.
  ASSERT_EQ(answer.endpoints.size(), addresses.size());
  auto address = addresses.begin();
  for (const ServiceEndpoint& endpoint : answer.endpoints) {
    EXPECT_EQ(endpoint.ip(), *address++);
    EXPECT_EQ(endpoint.port(), 1);
    EXPECT_TRUE(endpoint.use_rdma());
    EXPECT_EQ(endpoint.traffic_encryption(), '?');
  }
}

TEST(DirectOnlyTargetResolverTest, RefusedTargetsAreResolvedWithoutEndpointsAndLogged) {
  struct Case {
    std::string target;
    std::string message;
  };
  // The prefix is stripped before host and port are split: "direct::80" leaves ":80", which has a
  // port but an empty host, and "rdma:h:x" leaves "h:x", whose port is not a number.
  const Case cases[] = {
      {"registry:", "Can only resolve direct: and rdma: targets, but not registry:"},
      {"storage-uuid", "Can only resolve direct: and rdma: targets, but not storage-uuid"},
      {"direct:host", "Can only resolve host:port, but not host: host doesn't contain a ':'"},
      {"rdma:h:x",
       "Can only resolve host:port, but not h:x: Failed to parse h:x:Could not parse "
       "invalid value x: stoul"},
      {"direct::80", "Can only resolve host:port, but not :80: empty host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Taken anew for each case, so a message logged for an earlier target cannot satisfy this one.
    const size_t mark = testing::CapturingHook::Installed().Mark();
    const Answer answer = Resolve(c.target);
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.target, c.target);
    EXPECT_EQ(answer.result, ResolveTargetResult::RESOLVED);
    EXPECT_TRUE(answer.endpoints.empty());
    EXPECT_THAT(MessagesSince(mark), ::testing::Contains(c.message));
  }
}

TEST(DirectOnlyTargetResolverTest, ReorderKeepsTheList) {
  DirectOnlyTargetResolver resolver;
  // Unsorted and with a duplicate, so sorting or removing repeats would show.
  const std::vector<std::string> targets = {"b", "a", "b"};
  EXPECT_EQ(resolver.MaybeReorderTargets(targets), targets);
}

TEST(DirectOnlyTargetResolverDeathTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DirectOnlyTargetResolver resolver;
  // Death tests match against stderr only. The dup2 sends stdout there as well, so a message
  // logged to either stream is found, and it affects just the child process.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        resolver.GetRegistryAddresses();
      },
      "Can only resolve direct targets, but not registry:");
  // The target is well formed, which leaves the null callback as the reason for the failure.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        resolver.ResolveTarget("direct:h:1", nullptr);
      },
      "Assertion has failed cb");
}

}  // namespace
}  // namespace norvane
