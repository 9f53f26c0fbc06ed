// Test helpers for TargetResolver: a resolver whose DNS steps (SRV records, host addresses) and,
// on request, whose resolver-service step answer from tables instead of the network; a timer
// service that only keeps what it is asked to schedule; and a synchronous wrapper around
// ResolveTarget with a bounded wait.

#ifndef NORVANE_TEST_RPC_FACTORY_TARGET_RESOLVER_TEST_UTIL_H_
#define NORVANE_TEST_RPC_FACTORY_TARGET_RESOLVER_TEST_UTIL_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/rpc/target/service_endpoint.h"
#include "client/rpc/factory/target_resolver.h"
#include "testing/recording_timer_executor.h"
#include "client/threads/registered_timer.h"

namespace norvane::testing {

class TableTargetResolver : public TargetResolver {
 public:
  using TargetResolver::TargetResolver;

  // SRV name -> "host:port" records; a name that is not listed has none.
  void SetSrv(const std::string& name, std::vector<std::string> records) {
    std::lock_guard<std::mutex> lock(mutex_);
    srv_[name] = std::move(records);
  }
  // Host -> addresses; a host that is not listed does not resolve.
  void SetHost(const std::string& host, std::set<std::string> addresses) {
    std::lock_guard<std::mutex> lock(mutex_);
    hosts_[host] = std::move(addresses);
  }
  // Makes ResolveWithRegistry answer on the calling thread from `table` (target -> endpoints,
  // RESOLVED; a target that is not listed gets RESOLVED with no endpoints) instead of calling
  // the resolver service; PrefetchTargets then does nothing.
  void AnswerRemotelyFrom(std::map<std::string, std::vector<ServiceEndpoint>> table) {
    std::lock_guard<std::mutex> lock(mutex_);
    remote_ = std::move(table);
  }

  std::vector<std::string> srv_queries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return srv_queries_;
  }
  std::vector<std::string> host_lookups() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return host_lookups_;
  }
  std::vector<std::string> remote_queries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remote_queries_;
  }

  std::set<std::string> ResolveHostname(const std::string& host) override {
    std::lock_guard<std::mutex> lock(mutex_);
    host_lookups_.push_back(host);
    const auto found = hosts_.find(host);
    return found == hosts_.end() ? std::set<std::string>() : found->second;
  }

  void PrefetchTargets(const std::vector<std::string>& targets) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (remote_.has_value()) return;
    }
    TargetResolver::PrefetchTargets(targets);
  }

  void ResolveWithRegistry(const std::string& target, ResolveTargetCallback callback) override {
    std::vector<ServiceEndpoint> endpoints;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!remote_.has_value()) {
        lock.unlock();
        TargetResolver::ResolveWithRegistry(target, std::move(callback));
        return;
      }
      remote_queries_.push_back(target);
      const auto found = remote_->find(target);
      if (found != remote_->end()) endpoints = found->second;
    }
    callback(target, ResolveTargetResult::RESOLVED, endpoints);
  }

 protected:
  std::vector<std::string> QuerySrvRecords(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    srv_queries_.push_back(name);
    const auto found = srv_.find(name);
    return found == srv_.end() ? std::vector<std::string>() : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> srv_;
  std::map<std::string, std::set<std::string>> hosts_;
  std::optional<std::map<std::string, std::vector<ServiceEndpoint>>> remote_;
  std::vector<std::string> srv_queries_;
  std::vector<std::string> host_lookups_;
  std::vector<std::string> remote_queries_;
};


// What one resolution gave.
struct Resolution {
  bool answered = false;
  std::string target;
  ResolveTargetResult result = ResolveTargetResult::NO_ENTITY;
  std::vector<ServiceEndpoint> endpoints;
  // The callback ran before ResolveTarget returned.
  bool synchronous = false;
};

// An answer that arrives on any thread, waited for with a bound.
class PendingResolution {
 public:
  ResolveTargetCallback Callback() {
    return [this](const std::string& target, const ResolveTargetResult& result,
                  const std::vector<ServiceEndpoint>& endpoints) {
      std::lock_guard<std::mutex> lock(mutex_);
      resolution_.answered = true;
      resolution_.target = target;
      resolution_.result = result;
      resolution_.endpoints = endpoints;
      ++calls_;
      changed_.notify_all();
    };
  }
  // False when no answer came within `timeout_ms`.
  bool Wait(int64_t timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return resolution_.answered; });
  }
  bool answered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resolution_.answered;
  }
  Resolution Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resolution_;
  }
  int calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Resolution resolution_;
  int calls_ = 0;
};

// Resolves `target` and waits (bounded) for the answer.
inline Resolution Resolve(TargetResolverInterface* resolver, const std::string& target) {
  PendingResolution pending;
  resolver->ResolveTarget(target, pending.Callback());
  const bool synchronous = pending.answered();
  EXPECT_TRUE(pending.Wait()) << "no answer for " << target;
  Resolution resolution = pending.Get();
  resolution.synchronous = synchronous;
  return resolution;
}

// The "ip:port" texts of `endpoints`.
inline std::vector<std::string> IpPorts(const std::vector<ServiceEndpoint>& endpoints) {
  std::vector<std::string> texts;
  for (const ServiceEndpoint& endpoint : endpoints) texts.push_back(endpoint.ip_port().ToString());
  return texts;
}

// Endpoints on port `port` for the given addresses.
inline std::vector<ServiceEndpoint> Endpoints(const std::vector<std::string>& ips,
                                              uint16_t port = 7861) {
  std::vector<ServiceEndpoint> endpoints;
  for (const std::string& ip : ips) endpoints.emplace_back(ip, port);
  return endpoints;
}

}  // namespace norvane::testing

#endif  // NORVANE_TEST_RPC_FACTORY_TARGET_RESOLVER_TEST_UTIL_H_
