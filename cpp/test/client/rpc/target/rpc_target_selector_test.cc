/*
 * Drives a target selector through a scripted resolver and checks its position, mostly through
 * ToString, which shows the target list, the current target, the endpoints still waiting and the
 * one in use. A test asks for the current target, the selector's callback is queued in the
 * resolver, and AnswerOldest runs it later on the answering thread, so the test decides when
 * results arrive. Many tests start from ResolvedSelector, which leaves "a" current with E1 in use
 * and E2, E3 waiting. A queued resolution has to be answered before its selector goes out of
 * scope, because the selector's destructor waits for it.
 */
#include "client/rpc/target/rpc_target_selector.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/rpc/target/direct_only_target_resolver.h"
#include "client/threads/trace.h"
#include "test/client/log/log_capture.h"

namespace norvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const ServiceEndpoint kE1("10.0.0.1", 1);
const ServiceEndpoint kE2("10.0.0.2", 2);
const ServiceEndpoint kE3("10.0.0.3", 3);

// A resolver whose answers the test gives: resolutions wait until Answer, invalidations and
// reorderings are recorded.
class ScriptedResolver : public TargetResolverInterface {
 public:
  // Only queues the callback and never runs it here, so the selector's call returns with the
  // resolution still open.
  void ResolveTarget(const std::string& target, ResolveTargetCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back({target, std::move(callback)});
  }
  std::vector<std::string> GetRegistryAddresses() override { return {}; }
  void SetFailureDomain(const std::string& failure_domain_path) override {}
  // Sees the list the selector was given; with reversal on, ["a", "b", "c"] comes back as ["c",
  // "b", "a"].
  std::vector<std::string> MaybeReorderTargets(const std::vector<std::string>& targets) override {
    std::vector<std::string> ordered = targets;
    if (reverse_) {
      std::reverse(ordered.begin(), ordered.end());
    }
    return ordered;
  }
  // Keeps order and duplicates, so a check for exactly one "a" also proves that "a" was not
  // invalidated twice.
  void InvalidateTarget(const std::string& target) override {
    std::lock_guard<std::mutex> lock(mutex_);
    invalidated_.push_back(target);
  }
  void Start() override {}
  void Shutdown() override {}

  // The targets of the resolutions not yet answered, oldest first.
  std::vector<std::string> Pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> targets;
    for (const auto& [target, callback] : pending_) {
      targets.push_back(target);
    }
    return targets;
  }
  // Answers the oldest resolution, reporting `target` (normally the one asked for).
  void AnswerOldest(ResolveTargetResult result, const std::vector<ServiceEndpoint>& endpoints) {
    // Takes the entry out under the lock but runs the callback after releasing it. The callback
    // may lead back into this resolver, for example through MoveToNextEndpoint and
    // InvalidateTarget, which would lock the same non-recursive mutex again.
    std::pair<std::string, ResolveTargetCallback> oldest;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A fatal assertion leaves only this function; the calling test goes on.
      ASSERT_FALSE(pending_.empty());
      oldest = std::move(pending_.front());
      pending_.erase(pending_.begin());
    }
    oldest.second(oldest.first, result, endpoints);
  }
  std::vector<std::string> invalidated() {
    std::lock_guard<std::mutex> lock(mutex_);
    return invalidated_;
  }
  // The flag is read without the mutex, so set it before the selector is built and before other
  // threads use the resolver.
  void set_reverse(bool reverse) { reverse_ = reverse; }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, ResolveTargetCallback>> pending_;
  std::vector<std::string> invalidated_;
  bool reverse_ = false;
};

// What the channel's callback received.
struct Received {
  // Counts over all callbacks made from this object, while target and endpoint hold just the last
  // result.
  int calls = 0;
  std::string target;
  ServiceEndpoint endpoint;

  RpcTargetSelector::Callback Callback() {
    // Captures this, so the object must stay in place until each resolution started with the
    // callback has been answered.
    return [this](const std::string& t, const ServiceEndpoint& e) {
      ++calls;
      target = t;
      endpoint = e;
    };
  }
};

class RpcTargetSelectorTest : public ::testing::Test {
 protected:
  // A selector over ["a", "b"] whose current target "a" resolved to E1, E2, E3.
  std::unique_ptr<RpcTargetSelector> ResolvedSelector() {
    auto selector =
        std::make_unique<RpcTargetSelector>(&resolver_, std::vector<std::string>{"a", "b"});
    // May be local, because the resolution is answered before the function returns and nothing
    // keeps the callback's pointer in use.
    Received received;
    selector->ResolveCurrentTarget(received.Callback(), nullptr);
    EXPECT_THAT(resolver_.Pending(), ElementsAre("a"));
    resolver_.AnswerOldest(ResolveTargetResult::RESOLVED, {kE1, kE2, kE3});
    EXPECT_EQ(received.calls, 1);
    EXPECT_EQ(received.target, "a");
    EXPECT_EQ(received.endpoint.ip_port(), kE1.ip_port());
    return selector;
  }

  ScriptedResolver resolver_;
};

TEST_F(RpcTargetSelectorTest, FirstResolutionMakesTheFirstEndpointCurrent) {
  auto selector = ResolvedSelector();
  EXPECT_EQ(selector->GetNumberOfEndpoints(), 3u);
  EXPECT_EQ(selector->GetNumberOfTargets(), 2u);
  // Reads as: list "a,b", current target "a", waiting endpoints E2 and E3, endpoint in use E1. The
  // endpoint in use is not repeated among the waiting ones.
  EXPECT_EQ(selector->ToString(), "a,b[c: a; 10.0.0.2:2,10.0.0.3:3 c: 10.0.0.1:1]");

  // A known endpoint is handed on at once without asking the resolver.
  Received received;
  TraceLog trace;
  selector->ResolveCurrentTarget(received.Callback(), &trace);
  EXPECT_EQ(received.calls, 1);
  EXPECT_EQ(received.endpoint.ip_port(), kE1.ip_port());
  EXPECT_THAT(resolver_.Pending(), IsEmpty());
}

TEST_F(RpcTargetSelectorTest, FailureReportsMoveOnceAndStaleOnesAreIgnored) {
  auto selector = ResolvedSelector();
  // Both the target and the endpoint match the current ones, so E2 moves from the front of the
  // waiting list into use and E3 stays behind.
  selector->MoveToNextEndpoint("a", kE1.ip_port(), false);
  EXPECT_EQ(selector->ToString(), "a,b[c: a; 10.0.0.3:3 c: 10.0.0.2:2]");
  selector->MoveToNextEndpoint("a", kE1.ip_port(), false);  // E1 is no longer current
  selector->MoveToNextEndpoint("b", kE2.ip_port(), false);  // "b" is not current
  EXPECT_EQ(selector->ToString(), "a,b[c: a; 10.0.0.3:3 c: 10.0.0.2:2]");

  selector->MoveToNextEndpoint("a", kE2.ip_port(), false);
  EXPECT_EQ(selector->ToString(), "a,b[c: a;  c: 10.0.0.3:3]");
  EXPECT_THAT(resolver_.invalidated(), IsEmpty());

  // E3 was the last endpoint of "a", so the selector goes on to "b" with no endpoint, printed as
  // ":0". The true flag is what makes the resolver invalidate "a"; the reports above passed false
  // and invalidated nothing.
  selector->MoveToNextEndpoint("a", kE3.ip_port(), true);
  EXPECT_EQ(selector->ToString(), "a,b[c: b;  c: :0]");
  EXPECT_THAT(resolver_.invalidated(), ElementsAre("a"));
  // The count stays what the last resolution gave.
  EXPECT_EQ(selector->GetNumberOfEndpoints(), 3u);

  // With no endpoint in use or waiting, a move changes the target, and from the last one it wraps
  // to "a". The earlier endpoints of "a" are gone, so it has to be resolved again.
  selector->MoveToNextEndpoint();
  EXPECT_EQ(selector->ToString(), "a,b[c: a;  c: :0]");
  Received received;
  selector->ResolveCurrentTarget(received.Callback(), nullptr);
  EXPECT_THAT(resolver_.Pending(), ElementsAre("a"));
  // Answered only so that the selector's destructor does not wait forever.
  resolver_.AnswerOldest(ResolveTargetResult::RESOLVED, {});
}

TEST_F(RpcTargetSelectorTest, InvalidFailedEndpointCountsAsTheCurrentOne) {
  auto selector = ResolvedSelector();
  // An invalid address with the right target is accepted as a report about E1, so E2 takes over.
  // The true flag invalidates "a" even though other endpoints are still waiting.
  selector->MoveToNextEndpoint("a", IpPort(), true);
  EXPECT_EQ(selector->ToString(), "a,b[c: a; 10.0.0.3:3 c: 10.0.0.2:2]");
  EXPECT_THAT(resolver_.invalidated(), ElementsAre("a"));
}

TEST_F(RpcTargetSelectorTest, LateResultForAnotherTargetChangesNothing) {
  auto selector = ResolvedSelector();
  Received late;
  // The moves go from E1 to E2, from E2 to E3, and then to "b".
  selector->MoveToNextEndpoint();
  selector->MoveToNextEndpoint();
  selector->MoveToNextEndpoint();  // at "b" without endpoint
  selector->ResolveCurrentTarget(late.Callback(), nullptr);
  selector->AbsorbRedirect("c");  // the selector moves on while "b" resolves
  // The caller still gets its answer, the first endpoint listed for "b", but the selector is at
  // "c" by now and takes over neither the endpoints nor the count: it stays 3 although this result
  // has two.
  resolver_.AnswerOldest(ResolveTargetResult::RESOLVED, {kE3, kE2});
  EXPECT_EQ(late.calls, 1);
  EXPECT_EQ(late.target, "b");
  EXPECT_EQ(late.endpoint.ip_port(), kE3.ip_port());
  EXPECT_EQ(selector->ToString(), "a,b[c: c;  c: :0]");
  EXPECT_EQ(selector->GetNumberOfEndpoints(), 3u);
}

TEST_F(RpcTargetSelectorTest, ResultListingTheEndpointInUseKeepsIt) {
  auto selector = ResolvedSelector();
  selector->MoveToNextEndpoint();  // E2
  selector->MoveToNextEndpoint();  // E3
  selector->MoveToNextEndpoint();  // "b", no endpoint
  selector->MoveToNextEndpoint();  // "a", no endpoint
  // Two calls on the channel start two resolutions of the same target.
  Received received;
  selector->ResolveCurrentTarget(received.Callback(), nullptr);
  selector->ResolveCurrentTarget(received.Callback(), nullptr);
  ASSERT_THAT(resolver_.Pending(), ElementsAre("a", "a"));
  // No endpoint is in use yet, so the first of the result, E2, becomes current and E3 waits.
  resolver_.AnswerOldest(ResolveTargetResult::RESOLVED, {kE2, kE3});
  EXPECT_EQ(selector->ToString(), "a,b[c: a; 10.0.0.3:3 c: 10.0.0.2:2]");
  // E2 is in the new list, so it stays in use and is what the callback gets, although E1 comes
  // first. The others wait in the order of the result, and the count is 3: two waiting plus the
  // one in use.
  resolver_.AnswerOldest(ResolveTargetResult::RESOLVED, {kE1, kE2, kE3});
  EXPECT_EQ(received.endpoint.ip_port(), kE2.ip_port());
  EXPECT_EQ(selector->ToString(), "a,b[c: a; 10.0.0.1:1,10.0.0.3:3 c: 10.0.0.2:2]");
  EXPECT_EQ(selector->GetNumberOfEndpoints(), 3u);
}

TEST_F(RpcTargetSelectorTest, EmptyResultHandsOnAnEmptyEndpoint) {
  RpcTargetSelector selector(&resolver_, {"a"});
  Received received;
  selector.ResolveCurrentTarget(received.Callback(), nullptr);
  // A successful result without endpoints still completes the call, once, with an address that is
  // not valid.
  resolver_.AnswerOldest(ResolveTargetResult::RESOLVED, {});
  EXPECT_EQ(received.calls, 1);
  EXPECT_EQ(received.target, "a");
  EXPECT_FALSE(received.endpoint.ip_port().IsValid());
  EXPECT_EQ(selector.ToString(), "a[c: a;  c: :0]");
}

TEST_F(RpcTargetSelectorTest, UnresolvableTargetsAreTrackedPerListedTarget) {
  RpcTargetSelector selector(&resolver_, {"a", "b"});
  Received received;
  selector.ResolveCurrentTarget(received.Callback(), nullptr);
  resolver_.AnswerOldest(ResolveTargetResult::NO_ENTITY, {});
  // Only "a" is recorded so far, one of two listed targets.
  EXPECT_FALSE(selector.AllTargetsUnresolvable());
  // "a" has no endpoints, so a single move is enough to reach "b".
  selector.MoveToNextEndpoint();
  selector.ResolveCurrentTarget(received.Callback(), nullptr);
  resolver_.AnswerOldest(ResolveTargetResult::NO_ENTITY, {});
  EXPECT_TRUE(selector.AllTargetsUnresolvable());

  // Another status for a listed target takes it out again.
  selector.MoveToNextEndpoint();
  selector.ResolveCurrentTarget(received.Callback(), nullptr);
  // The status decides, not the endpoints: RESOLVED with an empty list removes "a", and "b" stays
  // recorded.
  resolver_.AnswerOldest(ResolveTargetResult::RESOLVED, {});
  EXPECT_FALSE(selector.AllTargetsUnresolvable());

  // NO_ENTITY for a text that is not listed is not recorded.
  selector.AbsorbRedirect("elsewhere");
  selector.ResolveCurrentTarget(received.Callback(), nullptr);
  resolver_.AnswerOldest(ResolveTargetResult::NO_ENTITY, {});
  selector.MoveToNextEndpoint();  // back to the first listed target, "a"
  selector.ResolveCurrentTarget(received.Callback(), nullptr);
  resolver_.AnswerOldest(ResolveTargetResult::NO_ENTITY, {});
  // "b" is still recorded from its earlier answer, so "a" completes the set.
  EXPECT_TRUE(selector.AllTargetsUnresolvable());

  // SetTargets forgets them.
  selector.SetTargets({"a", "b"});
  EXPECT_FALSE(selector.AllTargetsUnresolvable());
}

TEST_F(RpcTargetSelectorTest, SetTargetsKeepsOrRestartsThePosition) {
  auto selector = ResolvedSelector();
  selector->MoveToNextEndpoint();
  selector->MoveToNextEndpoint();
  selector->MoveToNextEndpoint();  // "b" without endpoint
  // A direct redirect puts its own address in use and leaves "b" as the current target.
  selector->AbsorbRedirect("direct:10.0.0.9:9");
  // "b" is in the new list, so the position and the redirected endpoint both survive, and the call
  // returns true.
  EXPECT_TRUE(selector->SetTargets({"b", "c"}));
  EXPECT_EQ(selector->ToString(), "b,c[c: b;  c: 10.0.0.9:9]");
  // "b" is not in this list, so the selector restarts at the first target, drops the endpoint and
  // returns false.
  EXPECT_FALSE(selector->SetTargets({"c"}));
  EXPECT_EQ(selector->ToString(), "c[c: c;  c: :0]");
  // An empty list is not taken over: the old list and position stay, and the call returns true.
  EXPECT_TRUE(selector->SetTargets({}));
  EXPECT_EQ(selector->ToString(), "c[c: c;  c: :0]");
}

TEST_F(RpcTargetSelectorTest, TargetListIsOrderedByTheResolver) {
  resolver_.set_reverse(true);
  // The order is asked for during construction, so the start is "c", the first target after
  // reordering, not "a".
  RpcTargetSelector selector(&resolver_, {"a", "b", "c"});
  EXPECT_EQ(selector.ToString(), "c,b,a[c: c;  c: :0]");
}

TEST_F(RpcTargetSelectorTest, ResetResolvedEndpointsMovesToTheNextTargetAndWraps) {
  auto selector = ResolvedSelector();
  // Unlike MoveToNextEndpoint, this gives up E2 and E3 at once and goes straight to the next
  // target.
  selector->ResetResolvedEndpoints();
  EXPECT_EQ(selector->ToString(), "a,b[c: b;  c: :0]");
  selector->ResetResolvedEndpoints();
  EXPECT_EQ(selector->ToString(), "a,b[c: a;  c: :0]");
}

TEST_F(RpcTargetSelectorTest, RedirectToAnotherTarget) {
  auto selector = ResolvedSelector();
  // The redirect becomes the current target without joining the list. E1 is no longer in use, but
  // E2 and E3 are still shown as waiting until the next result replaces them.
  EXPECT_FALSE(selector->AbsorbRedirect("registry:"));
  EXPECT_EQ(selector->ToString(), "a,b[c: registry:; 10.0.0.2:2,10.0.0.3:3 c: :0]");
  Received received;
  selector->ResolveCurrentTarget(received.Callback(), nullptr);
  EXPECT_THAT(resolver_.Pending(), ElementsAre("registry:"));
  resolver_.AnswerOldest(ResolveTargetResult::RESOLVED, {kE3});

  // True only when the redirect names the target of the last accepted failure report.
  selector->MoveToNextEndpoint("registry:", kE3.ip_port(), false);
  EXPECT_TRUE(selector->AbsorbRedirect("registry:"));
  // "rdma" is not special for redirects.
  EXPECT_FALSE(selector->AbsorbRedirect("rdma:h:1"));
  EXPECT_EQ(selector->ToString(), "a,b[c: rdma:h:1;  c: :0]");
}

TEST_F(RpcTargetSelectorTest, DirectRedirectPinsTheEndpoint) {
  auto selector = ResolvedSelector();
  // The address comes from the redirect itself, so "a" stays current and E2, E3 keep waiting
  // behind it.
  EXPECT_FALSE(selector->AbsorbRedirect("direct:10.9.9.9:99"));
  EXPECT_EQ(selector->ToString(), "a,b[c: a; 10.0.0.2:2,10.0.0.3:3 c: 10.9.9.9:99]");
  Received received;
  selector->ResolveCurrentTarget(received.Callback(), nullptr);
  EXPECT_EQ(received.endpoint.ip_port(), IpPort("10.9.9.9", 99));
  // The redirect text says nothing about encryption, so it stays '?', which leaves the choice to
  // the caller's default.
  EXPECT_EQ(received.endpoint.traffic_encryption(), '?');
  EXPECT_FALSE(received.endpoint.use_rdma());
}

TEST_F(RpcTargetSelectorTest, UnusableDirectRedirectsChangeNothing) {
  auto selector = ResolvedSelector();
  const std::string before = selector->ToString();
  struct Case {
    std::string redirect;
    std::string logged;  // empty: nothing is logged
  };
  // The first two have no port part and are dropped silently. The next two fail to parse and are
  // logged with the parser's reason. The last two parse, but an empty host or port 0 does not make
  // a valid endpoint.
  const Case cases[] = {
      {"direct", ""},
      {"direct:host", ""},
      {"direct:h:x",
       "Ignoring redirect to direct:h:x: Failed to parse h:x:Could not parse "
       "invalid value x: stoul"},
      {"direct:[::1:80",
       "Ignoring redirect to direct:[::1:80: Failed to parse [::1:80: Not a "
       "valid IPv6 (missing ])"},
      {"direct::80", "Ignoring redirect to direct::80: not a valid endpoint"},
      {"direct:h:0", "Ignoring redirect to direct:h:0: not a valid endpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect);
    // A fresh mark for each case keeps the lines of earlier cases out of the count.
    const size_t mark = testing::CapturingHook::Installed().Mark();
    EXPECT_FALSE(selector->AbsorbRedirect(c.redirect));
    EXPECT_EQ(selector->ToString(), before);
    const std::vector<std::string> lines = testing::CapturingHook::Installed().LinesSince(mark);
    if (c.logged.empty()) {
      EXPECT_THAT(lines, IsEmpty());
    } else {
      // Fatal, because the next line reads the first element.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    }
  }
}

TEST_F(RpcTargetSelectorTest, WithoutTargetsTheCallbackGetsNothing) {
  RpcTargetSelector selector(&resolver_, {});
  Received received;
  // With nothing to resolve, the callback runs at once with an empty target and the resolver is
  // not asked.
  selector.ResolveCurrentTarget(received.Callback(), nullptr);
  EXPECT_EQ(received.calls, 1);
  EXPECT_EQ(received.target, "");
  EXPECT_FALSE(received.endpoint.ip_port().IsValid());
  EXPECT_THAT(resolver_.Pending(), IsEmpty());
  // True for an empty list, as none of its targets is resolvable.
  EXPECT_TRUE(selector.AllTargetsUnresolvable());
  // Moving without targets keeps the (empty) position.
  selector.MoveToNextEndpoint();
  selector.ResetResolvedEndpoints();
  EXPECT_EQ(selector.ToString(), "[c: ;  c: :0]");

  // A default-constructed selector has neither targets nor a resolver passed in, yet it still
  // completes the call; the same Received is used, so the count goes to 2.
  RpcTargetSelector empty;
  empty.ResolveCurrentTarget(received.Callback(), nullptr);
  EXPECT_EQ(received.calls, 2);
  EXPECT_EQ(empty.GetNumberOfTargets(), 0u);
}

TEST_F(RpcTargetSelectorTest, CopyStartsAtTheSameTargetWithoutEndpoints) {
  auto selector = ResolvedSelector();
  selector->ResetResolvedEndpoints();  // "b"
  // The copy takes over the list, the position and the resolver, but no endpoints, so it has to
  // resolve "b" for itself.
  RpcTargetSelector copy(*selector);
  EXPECT_EQ(copy.ToString(), "a,b[c: b;  c: :0]");
  EXPECT_EQ(copy.GetNumberOfEndpoints(), 0u);
  Received received;
  copy.ResolveCurrentTarget(received.Callback(), nullptr);
  EXPECT_THAT(resolver_.Pending(), ElementsAre("b"));
  resolver_.AnswerOldest(ResolveTargetResult::RESOLVED, {kE2});
  EXPECT_EQ(received.endpoint.ip_port(), kE2.ip_port());
}

TEST_F(RpcTargetSelectorTest, WorksWithTheDirectOnlyResolverOnTheCallingThread) {
  // Declared before the selector so that it is destroyed after it.
  DirectOnlyTargetResolver direct;
  RpcTargetSelector selector(&direct, {"direct:10.0.0.1:7861", "direct:10.0.0.2:7862"});
  Received received;
  selector.ResolveCurrentTarget(received.Callback(), nullptr);
  // The callback has already run when ResolveCurrentTarget returns, so no answering step is
  // needed.
  EXPECT_EQ(received.calls, 1);
  EXPECT_EQ(received.endpoint.ip_port(), IpPort("10.0.0.1", 7861));
  // The target's only endpoint is reported as failed, so the selector goes on to the second
  // target.
  selector.MoveToNextEndpoint("direct:10.0.0.1:7861", IpPort("10.0.0.1", 7861), true);
  selector.ResolveCurrentTarget(received.Callback(), nullptr);
  EXPECT_EQ(received.target, "direct:10.0.0.2:7862");
  EXPECT_EQ(received.endpoint.ip_port(), IpPort("10.0.0.2", 7862));
}

TEST_F(RpcTargetSelectorTest, DestructionWaitsForOutstandingResolutions) {
  auto selector = std::make_unique<RpcTargetSelector>(&resolver_, std::vector<std::string>{"a"});
  Received received;
  selector->ResolveCurrentTarget(received.Callback(), nullptr);
  ASSERT_THAT(resolver_.Pending(), ElementsAre("a"));

  // Runs on another thread because the destructor blocks until the answer below, which this thread
  // has to give. Still running after 50 ms is taken as waiting.
  auto destroyed = std::async(std::launch::async, [&selector] { selector.reset(); });
  // The destructor cannot finish while the resolution is outstanding.
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  resolver_.AnswerOldest(ResolveTargetResult::RESOLVED, {kE1});
  // Returns once the destructor is through; the callback has received its result by then, even
  // though destruction had already begun.
  destroyed.get();
  EXPECT_EQ(received.calls, 1);
  EXPECT_EQ(received.endpoint.ip_port(), kE1.ip_port());
}

TEST_F(RpcTargetSelectorTest, ConcurrentCallsAndAnswersOnOtherThreads) {
  RpcTargetSelector selector(&resolver_, {"a", "b", "c"});
  std::atomic<int> answered{0};
  constexpr int kCallsPerThread = 200;
  auto caller = [&] {
    for (int i = 0; i < kCallsPerThread; ++i) {
      // The callback runs either on this thread, when an endpoint is known, or on the answering
      // thread, so both kinds of run overlap.
      selector.ResolveCurrentTarget(
          [&selector, &answered, i](const std::string& target, const ServiceEndpoint& endpoint) {
            if (endpoint.ip_port().IsValid()) {
              // Calls back into the selector from inside its own callback, which would deadlock if
              // the selector held a non-recursive lock there that this method also takes. Even
              // values of i also invalidate the target.
              selector.MoveToNextEndpoint(target, endpoint.ip_port(), i % 2 == 0);
            }
            ++answered;
          },
          nullptr);
    }
  };
  std::atomic<bool> stop{false};
  std::thread answerer([&] {
    // Goes on after stop until the queue is empty, because the callers do not wait for their
    // answers and may leave some open.
    while (!stop.load() || !resolver_.Pending().empty()) {
      // Only this thread removes entries, so the queue cannot become empty between this check and
      // AnswerOldest.
      if (!resolver_.Pending().empty()) {
        resolver_.AnswerOldest(ResolveTargetResult::RESOLVED, {kE1, kE2});
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::thread first(caller);
  std::thread second(caller);
  first.join();
  second.join();
  // Set only after both callers are done. Otherwise the answering thread could leave while the
  // queue is briefly empty, and later resolutions would stay open.
  stop = true;
  answerer.join();
  // Each call gets exactly one callback: 2 * 200 = 400.
  EXPECT_EQ(answered.load(), 2 * kCallsPerThread);
}

TEST(RpcTargetSelectorDeathTest, EmptyCallbackIsFatal) {
  // The child process runs the test binary anew instead of continuing from a bare fork, which
  // matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DirectOnlyTargetResolver direct;
  RpcTargetSelector selector(&direct, {"direct:10.0.0.1:1"});
  // EXPECT_DEATH matches the child's standard error only, so standard output is redirected there
  // first and the message is found on either stream.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        selector.ResolveCurrentTarget(nullptr, nullptr);
      },
      "Assertion has failed callback");
}

}  // namespace
}  // namespace norvane
