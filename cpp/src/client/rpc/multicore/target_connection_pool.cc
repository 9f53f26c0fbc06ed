/*
 * Spreads requests over connections that are shared by target and priority, and retires
 * connections once nobody uses them. A request enters at ConnectionRepository::SendRequest, which
 * looks up the target's pool; the pool picks or opens a connection under its mutex and sends after
 * releasing it. A user count, begun at one for the pool itself, ties the lifetimes together: a
 * connection's release callback points back at the pool, so the pool may go only when the count is
 * zero. The periodic pass relies on shared_ptr use counts to tell which connections are unused.
 */
#include "client/rpc/multicore/target_connection_pool.h"

#include <algorithm>
#include <utility>

#include "client/base/clock.h"
#include "client/util/system_probes.h"
#include "client/rpc/wire/client_request.h"
#include "client/rpc/multicore/multicore_metrics.h"
#include "client/rpc/wire/rpc_client_metrics.h"
#include "pbrpc/RPC.pb.h"
#include "client/sync/concurrent_hashmap-inl.h"
#include "client/log/logging.h"

namespace norvane::rpc {
namespace {

constexpr int64_t kPoolTableSize = 1024;
// The repository passes min(20 * CPUs, 1024) to its map, counting at least one CPU: 8 CPUs give
// 160, while 52 would give 1040 and are capped at 1024.
constexpr int64_t kPoolLocksPerCpu = 20;

// Completes a request that no connection has taken over. Callers return right after it, since a
// request's callback may get only one outcome.
void FailWith(const std::shared_ptr<ClientRequest>& request, pbrpc::ErrorType type,
              const std::string& message) {
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(type);
  error.set_posix_errno(pbrpc::POSIX_ERROR_NONE);
  error.set_error_message(message);
  // Completed off the calling thread: the caller may be sending from inside a callback.
  request->callback()->RequestFailed(error, false);
}

}  // namespace

// The pool.

TargetConnectionPool::TargetConnectionPool(const TargetDescriptor& descriptor,
                                           std::shared_ptr<TargetConnectionFactory> factory)
    : target_(descriptor), factory_(std::move(factory)) {
  connections_.max_load_factor(1.0);
}

TargetConnectionPool::~TargetConnectionPool() {
  // The count reaches zero only after the pool has dropped its own hold and every connection has
  // run its release callback. Those callbacks capture a raw pointer to the pool, so an earlier
  // destruction would leave them dangling.
  CHECK(num_users_.load() == 0)
      << "num_users_ == 0: TargetConnectionPool needs to be stopped before being deleted";
}

void TargetConnectionPool::sendRequest(const std::shared_ptr<ClientRequest>& request) {
  request->TraceEvent("TargetConnectionPool::sendRequest");
  request->RequestSent();
  std::shared_ptr<TargetConnection> connection = GetConnection(request->priority());
  if (connection == nullptr) {
    FailWith(request, pbrpc::NETWORK_ERROR,
             "No connection to " + target_.ToString() + ": the connection pool was stopped");
    return;
  }
  // Sent without the mutex, so the limit of 100 is a soft one: two threads may both find a
  // connection at 99 requests and bring it to 101.
  connection->SendRequest(request);
}

// The search and the creation share one critical section, so concurrent callers that find every
// connection busy do not each open another one: the second finds the first one's new connection.
std::shared_ptr<TargetConnection> TargetConnectionPool::GetConnection(int32_t priority) {
  MutexLock lock(&mutex_);
  if (stopped_) return nullptr;
  auto [begin, end] = connections_.equal_range(priority);
  for (auto it = begin; it != end; ++it) {
    if (!it->second->IsBusy()) return it->second;
  }
  // The factory runs under mutex_, so the release callback must never lock it; UnregisterUser
  // touches only the atomic count and the semaphore.
  std::shared_ptr<TargetConnection> connection =
      factory_->CreateConnection(target_, [this] { UnregisterUser(); });
  if (connection == nullptr) return nullptr;
  connections_.emplace(priority, connection);
  UpdateSampleUnmutexed();
  rpcNoConnections.IncrementBy(1);
  RegisterUser();
  return connection;
}

// The histogram holds one sample per pool, not one per change: going from 3 to 4 connections
// removes the sample 3 and adds a 4. A pool without connections contributes nothing.
void TargetConnectionPool::UpdateSampleUnmutexed() {
  if (sample_ == connections_.size()) return;
  if (sample_ > 0) rpcConnectionsPerService.Remove(static_cast<int64_t>(sample_), 1);
  sample_ = connections_.size();
  if (sample_ > 0) rpcConnectionsPerService.Add(static_cast<int64_t>(sample_), 1);
}

void TargetConnectionPool::RegisterUser() {
  const int32_t previous = num_users_.fetch_add(1);
  // A count that has reached zero may already have woken the waiter in Stop, so it must not rise
  // again.
  CHECK(previous > 0) << "previous_num_users_ > 0";
}

void TargetConnectionPool::UnregisterUser() {
  const int32_t previous = num_users_.fetch_sub(1);
  CHECK(previous >= 1) << "previous_num_users >= 1";
  // Only the step from 1 to 0 posts. With two connections the count is 3; Stop lowers it to 2, and
  // the second connection to close wakes the waiter.
  if (previous == 1) users_gone_.Post();
}

// The copied references keep the connections alive without the mutex. They also raise use_count
// above 1, so a concurrent RunPeriodicChecks leaves these connections in the table.
std::vector<std::shared_ptr<TargetConnection>> TargetConnectionPool::SnapshotConnections() {
  MutexLock lock(&mutex_);
  std::vector<std::shared_ptr<TargetConnection>> snapshot;
  snapshot.reserve(connections_.size());
  for (const auto& [priority, connection] : connections_) snapshot.push_back(connection);
  return snapshot;
}

size_t TargetConnectionPool::connection_count() {
  MutexLock lock(&mutex_);
  return connections_.size();
}

bool TargetConnectionPool::stopped() {
  MutexLock lock(&mutex_);
  return stopped_;
}

void TargetConnectionPool::Stop() {
  std::vector<std::shared_ptr<TargetConnection>> snapshot;
  {
    MutexLock lock(&mutex_);
    // A second caller returns at once, even while the first is still waiting for connections to
    // close.
    if (stopped_) return;
    CHECK(num_users_.load() > 0) << "num_users_ > 0: TargetConnectionPool has no users at Stop";
    // Set in the same critical section that copies the table, so GetConnection cannot add a
    // connection that the snapshot misses.
    stopped_ = true;
    // Gives up the pool's own hold. Without connections this already posts, and the wait below
    // returns immediately.
    UnregisterUser();
    for (const auto& [priority, connection] : connections_) snapshot.push_back(connection);
  }
  // Closing fails the connections' requests, whose callbacks may send again (and find the pool
  // stopped): no lock is held meanwhile.
  for (const std::shared_ptr<TargetConnection>& connection : snapshot) {
    connection->Close(pbrpc::NETWORK_ERROR, "Shutdown");
  }
  users_gone_.Wait();
  MutexLock lock(&mutex_);
  rpcNoConnections.IncrementBy(-static_cast<int64_t>(connections_.size()));
  // The snapshot still holds the connections, and it is destroyed after the lock, so no connection
  // ends under the mutex here.
  connections_.clear();
  UpdateSampleUnmutexed();
}

void TargetConnectionPool::CheckConnections() {
  for (const std::shared_ptr<TargetConnection>& connection : SnapshotConnections()) {
    connection->CheckKeepAlive();
    connection->CheckTimeouts();
  }
}

// Works in two locked steps with the closing in between: collect the unused connections, close or
// test them unlocked, then remove those that were already closed. A connection closed for
// inactivity by this pass answers false and stays in the table until a later one.
void TargetConnectionPool::RunPeriodicChecks(int64_t deadline_ns) {
  // A connection that nobody but the pool holds is idle: it holds no request, so closing it runs
  // no request callback. The closes wait for their transports: without the mutex.
  std::vector<std::shared_ptr<TargetConnection>> idle;
  {
    MutexLock lock(&mutex_);
    if (stopped_) return;
    for (const auto& [key, connection] : connections_) {
      // A use count of 1 is the table's own reference; a sender or a snapshot would add another.
      if (connection.use_count() == 1) idle.push_back(connection);
    }
  }
  std::vector<const TargetConnection*> closed;
  for (const std::shared_ptr<TargetConnection>& connection : idle) {
    if (connection->CloseIfInactive(deadline_ns)) closed.push_back(connection.get());
  }
  // These references must go before the second step, or each use count would be at least 2 and
  // nothing would be removed.
  idle.clear();
  // Declared before the lock, so that the removed connections go after it: a connection's end
  // waits for its transport's timer.
  std::vector<std::shared_ptr<TargetConnection>> removed_connections;
  MutexLock lock(&mutex_);
  if (stopped_) return;
  int64_t removed = 0;
  for (auto it = connections_.begin(); it != connections_.end();) {
    // The use count is tested again because a sender may have picked up the connection while the
    // mutex was free.
    if (it->second.use_count() == 1 &&
        std::find(closed.begin(), closed.end(), it->second.get()) != closed.end()) {
      removed_connections.push_back(std::move(it->second));
      it = connections_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  rpcNoConnections.IncrementBy(-removed);
  // Also true for a pool that has not opened a connection yet. Testing and setting stopped_ under
  // one lock keeps GetConnection from adding a connection in between.
  if (connections_.empty()) {
    CHECK(num_users_.load() > 0) << "num_users_ > 0: TargetConnectionPool has no users at Stop";
    stopped_ = true;
    UnregisterUser();
    // Waiting with the mutex held works because the release callbacks being waited for do not take
    // it.
    users_gone_.Wait();
  }
  UpdateSampleUnmutexed();
}

bool TargetConnectionPool::MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                                              const std::string& received_on_details,
                                              const std::string& response) {
  for (const std::shared_ptr<TargetConnection>& connection : SnapshotConnections()) {
    if (connection->ResponseOnWrongConnection(call_id, received_on, received_on_details,
                                              response)) {
      return true;
    }
  }
  return false;
}

// The repository.

ConnectionRepository::ConnectionRepository(int32_t linger_timeout_s,
                                           std::shared_ptr<TargetConnectionFactory> factory)
    : linger_timeout_s_(linger_timeout_s),
      pools_(std::min<int64_t>(kPoolLocksPerCpu * std::max(GetNumberOfCpus(), 1), kPoolTableSize),
             kPoolTableSize),
      factory_(std::move(factory)) {}

// Destroying the map drops its pools, and a pool's destructor is fatal while it has users, so Stop
// has to run first.
ConnectionRepository::~ConnectionRepository() = default;

// The caller shares ownership and may keep the pool after RunPeriodicChecks has erased it. Such a
// pool is stopped and fails its requests; asking here again creates a fresh one.
std::shared_ptr<TargetConnectionPool> ConnectionRepository::GetPool(
    const TargetDescriptor& descriptor) {
  std::shared_ptr<TargetConnectionPool> pool;
  pools_.CreateAndOrUpdateWithShared<TargetConnectionPool>(descriptor, nullptr, &pool, descriptor,
                                                           factory_);
  return pool;
}

void ConnectionRepository::SendRequest(const std::shared_ptr<ClientRequest>& request) {
  const TargetDescriptor& target = request->target();
  // Tested before GetPool, so a refused request does not leave an empty pool in the map.
  if (target.encrypted() && !factory_->HasTlsSetup()) {
    FailWith(request, pbrpc::ACCESS_DENIED,
             "Target " + target.ToString() + " requires encryption-in-transit, but " +
                 " this client does not have a TLS setup. " +
                 "Provide at least a CA when starting this client.");
    return;
  }
  request->TraceEvent("MultiCoreClient::sendRequest");
  GetPool(target)->sendRequest(request);
}

std::vector<std::shared_ptr<TargetConnectionPool>> ConnectionRepository::SnapshotPools() const {
  std::vector<std::shared_ptr<TargetConnectionPool>> snapshot;
  for (const auto& [descriptor, pool] : pools_.Items()) snapshot.push_back(pool);
  return snapshot;
}

bool ConnectionRepository::MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                                              const std::string& received_on_details,
                                              const std::string& response) {
  // The connection that holds the call id resets itself and fails its requests, whose
  // callbacks may send again: no stripe of the map is held meanwhile.
  for (const std::shared_ptr<TargetConnectionPool>& pool : SnapshotPools()) {
    if (pool->MaybeCancelRequest(call_id, received_on, received_on_details, response)) {
      return true;
    }
  }
  return false;
}

void ConnectionRepository::RunPeriodicChecks() {
  // Widened to 64 bits before multiplying, as 3 s in nanoseconds already exceeds an int32_t. With
  // a linger time of 60 s and a clock at 1000 s, connections without activity since 940 s count as
  // idle.
  const int64_t deadline_ns =
      GetClock()->SteadyCoarseNowNs() - int64_t{linger_timeout_s_} * 1000000000;
  const std::vector<std::shared_ptr<TargetConnectionPool>> pools = SnapshotPools();
  for (const std::shared_ptr<TargetConnectionPool>& pool : pools) pool->CheckConnections();
  // Without the table's locks: the pools' checks close connections, which waits.
  for (const std::shared_ptr<TargetConnectionPool>& pool : pools) pool->RunPeriodicChecks(deadline_ns);
  // Calling stopped() takes a pool's mutex under a stripe, which follows the lock order. Pools
  // that stopped in this pass are still referenced by the local vector, so their destructors run
  // after the stripes are released.
  pools_.IterateAndMaybeErase([](std::shared_ptr<TargetConnectionPool>* pool,
                                 const TargetDescriptor&) { return (*pool)->stopped(); });
}

void ConnectionRepository::Stop() {
  for (const std::shared_ptr<TargetConnectionPool>& pool : SnapshotPools()) pool->Stop();
}

}  // namespace norvane::rpc
