// rpc::TargetConnectionPool: the connections of the multi-core client to one target descriptor,
// kept apart by request priority. A request goes to the first connection of its priority that
// carries fewer than 100 requests; when there is none, the pool opens another one through its
// rpc::TargetConnectionFactory. The pool counts its users (itself and each connection until the
// connection has closed) so that Stop can close the connections and wait for all of them, and its
// periodic pass drops connections that idleness has closed; an empty pool stops itself.
//
// rpc::ConnectionRepository: the pools of one client by descriptor. It finds or creates the pool
// of a descriptor, sends requests through it (refusing encrypted targets when the client has no
// TLS set-up), offers a response with an unknown call id to every connection of the client, runs
// the periodic pass of every pool and erases the pools that stopped themselves, and stops every
// pool at shut-down.
//
// A pool that was stopped (by its periodic pass or by the client's Stop) fails every request sent
// to it with NETWORK_ERROR, so that a holder of the pool (an RPC channel) resolves its target
// again; it never opens a connection again.
//
// Thread-safety: internally synchronised. A pool's `mutex_` guards its connection table; request
// callbacks (which may send again through the same pool or repository) never run while a pool's
// mutex or a stripe of the repository's map is held: the checks, the stop sequence and the
// cross-connection search run on snapshots. Lock order: a stripe of the repository's map, then a
// pool's mutex.

#ifndef NORVANE_RPC_MULTICORE_TARGET_CONNECTION_POOL_H_
#define NORVANE_RPC_MULTICORE_TARGET_CONNECTION_POOL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/rpc/wire/rpc_client.h"
#include "client/rpc/multicore/target_connection.h"
#include "client/rpc/wire/target_descriptor.h"
#include "client/sync/concurrent_hashmap.h"
#include "client/sync/mutex.h"
#include "client/sync/semaphore.h"

namespace norvane::rpc {

class TargetConnectionPool : public RpcTargetConnectionPool {
 public:
  TargetConnectionPool(const TargetDescriptor& descriptor,
                       std::shared_ptr<TargetConnectionFactory> factory);
  // REQUIRES: stopped (fatal "TargetConnectionPool needs to be stopped before being deleted").
  ~TargetConnectionPool() override;
  TargetConnectionPool(const TargetConnectionPool&) = delete;
  TargetConnectionPool& operator=(const TargetConnectionPool&) = delete;

  // Stamps the request (ClientRequest::RequestSent) and hands it to a connection of its
  // priority. A stopped pool, or one whose factory could make no connection, fails the request
  // with NETWORK_ERROR through its callback.
  void sendRequest(const std::shared_ptr<ClientRequest>& request) override;

  // The connection for `priority`, created when every one of that priority is busy; none when
  // the pool is stopped or the factory made none.
  std::shared_ptr<TargetConnection> GetConnection(int32_t priority);

  // REQUIRES: not stopped (fatal "previous_num_users_ > 0").
  void RegisterUser();
  void UnregisterUser();

  // Closes every connection with NETWORK_ERROR "Shutdown" and waits until all have closed. A
  // second Stop does nothing. Must not run on a thread that a connection's completion needs (an
  // I/O thread of the connections).
  void Stop();

  // The keep-alive and time-out checks of every connection.
  void CheckConnections();
  // Removes connections that are CLOSED and held by nobody else, closes idle ones (no activity
  // since `deadline_ns`; without the pool's mutex, since a close waits for its transport); the
  // pool stops itself when it became empty (see stopped()).
  void RunPeriodicChecks(int64_t deadline_ns);

  // Asks the connections whether one holds `call_id` (see
  // TargetConnection::ResponseOnWrongConnection); true at the first that does.
  bool MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                          const std::string& received_on_details, const std::string& response);

  const TargetDescriptor& target() const { return target_; }
  int32_t num_users() const { return num_users_.load(); }
  size_t connection_count();
  // The pool stopped itself (RunPeriodicChecks) or was stopped.
  bool stopped();

 private:
  using Connections = std::unordered_multimap<int32_t, std::shared_ptr<TargetConnection>>;

  std::vector<std::shared_ptr<TargetConnection>> SnapshotConnections();
  // Replaces the pool's sample in "/rpc/connections_per_service" by the current count.
  void UpdateSampleUnmutexed() REQUIRES(mutex_);

  const TargetDescriptor target_;
  const std::shared_ptr<TargetConnectionFactory> factory_;
  Mutex mutex_;
  Connections connections_ GUARDED_BY(mutex_);
  bool stopped_ GUARDED_BY(mutex_) = false;
  // The count this pool contributes to "/rpc/connections_per_service"; 0 for none.
  size_t sample_ GUARDED_BY(mutex_) = 0;
  std::atomic<int32_t> num_users_{1};
  Semaphore users_gone_{0};
};

class ConnectionRepository {
 public:
  ConnectionRepository(int32_t linger_timeout_s, std::shared_ptr<TargetConnectionFactory> factory);
  ~ConnectionRepository();
  ConnectionRepository(const ConnectionRepository&) = delete;
  ConnectionRepository& operator=(const ConnectionRepository&) = delete;

  // The pool of `descriptor`, created when missing; concurrent callers get the same pool.
  std::shared_ptr<TargetConnectionPool> GetPool(const TargetDescriptor& descriptor);
  // Refuses a request to an encrypted target without TLS set-up (ACCESS_DENIED through its
  // callback, completed off the calling thread); otherwise sends it through the target's pool.
  void SendRequest(const std::shared_ptr<ClientRequest>& request);
  // Offers a response with an unknown call id to every connection of every pool; true once one
  // held the call id.
  bool MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                          const std::string& received_on_details, const std::string& response);
  // One maintenance pass over all pools; pools that became empty are erased.
  void RunPeriodicChecks();
  // Stops every pool; the pools stay in the map.
  void Stop();

  int64_t pool_count() const { return pools_.size(); }

 private:
  using Pools = ConcurrentHashmap<TargetDescriptor, std::shared_ptr<TargetConnectionPool>>;

  std::vector<std::shared_ptr<TargetConnectionPool>> SnapshotPools() const;

  const int32_t linger_timeout_s_;
  Pools pools_;
  const std::shared_ptr<TargetConnectionFactory> factory_;
};

}  // namespace norvane::rpc

#endif  // NORVANE_RPC_MULTICORE_TARGET_CONNECTION_POOL_H_
