/*
 * Routes each RPC request either to a sockets client or, for targets marked rdma, to a client
 * queue pair kept per connection key and created by the first request for that key. A live queue
 * pair is held by the table and by the repository, and its connection accounts for one user in
 * `num_users_`. A timer closes idle connections, drops their queue pairs once nobody else holds
 * them, and drives keep-alives and timeouts. Stop must run before destruction: it bars new queue
 * pairs, closes the existing ones, waits for the user count to reach zero, and only then stops the
 * completion handler and empties both containers.
 */
#include "client/rpc/rdma/queue_pair_client.h"

#include <utility>

#include "client/base/clock.h"
#include "client/log/logging.h"
#include "client/rpc/multicore/connection_handle.h"
#include "client/rpc/rdma/completion_handler.h"
#include "client/rpc/rdma/queue_pair.h"
#include "client/rpc/rdma/queue_pair_repository.h"
#include "client/rpc/rdma/queue_pair_status_page.h"
#include "client/rpc/rdma/queue_pair_transport.h"
#include "client/sync/concurrent_hashmap-inl.h"
#include "client/threads/registered_timer.h"
#include "client/threads/thread_pool_executor.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/util/system_probes.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

// The timer is only built here; Start schedules it. Its callback holds a bare `this`, so it must
// be cancelled through Stop before the client goes away.
QueuePairClient::QueuePairClient(VerbsContext* verbs_context, CompletionHandler* completion_handler,
                                 QueuePairRepository* queue_pair_repository,
                                 std::shared_ptr<rpc::RpcClient>&& sockets_client,
                                 std::shared_ptr<rpc::EndpointMonitor> endpoint_monitor,
                                 QueuePairConnectService* connect_service)
    : verbs_context_(verbs_context),
      completion_handler_(completion_handler),
      endpoint_monitor_(std::move(endpoint_monitor)),
      timer_(std::make_shared<RegisteredTimer>(
          "QueuePairClient::RunPeriodicChecks", [this] { RunPeriodicChecks(); }, true)),
      connect_service_(connect_service),
      sockets_client_(std::move(sockets_client)),
      qp_by_target_(QueuePairRepository::LockStripesFor(GetNumberOfCpus())),
      queue_pair_repository_(queue_pair_repository) {
  QueuePairStatusPage::GetInstance()->RegisterRepository(queue_pair_repository_);
}

QueuePairClient::~QueuePairClient() {
  CHECK(qp_by_target_.size() == 0);
  // Only compares the pointer: the repository may be gone already.
  QueuePairStatusPage::GetInstance()->UnregisterRepository(queue_pair_repository_);
}

void QueuePairClient::sendRequest(const std::shared_ptr<rpc::ClientRequest>& request) {
  if (!request->target().rdma()) {
    sockets_client_->sendRequest(request);
    return;
  }
  SendRequestUsingQueuePair(request);
}

// An RDMA target gets null, since its connection lives in `qp_by_target_` and not in a pool of the
// sockets client.
std::shared_ptr<rpc::RpcTargetConnectionPool> QueuePairClient::GetConnection(
    const rpc::TargetDescriptor& target) {
  if (target.rdma()) return nullptr;
  return sockets_client_->GetConnection(target);
}

bool QueuePairClient::IsEndpointDead(const std::string& host, uint16_t port) {
  return sockets_client_->IsEndpointDead(host, port);
}

void QueuePairClient::Start() {
  sockets_client_->Start();
  GetDefaultTimer()->ScheduleWithDefaultJitter(timer_, kCheckPeriodS * 1000);
}

void QueuePairClient::SendRequestUsingQueuePair(
    const std::shared_ptr<rpc::ClientRequest>& request) {
  request->TraceEvent("QueuePairClient::SendRequestUsingQueuePair::begin");
  const rpc::ConnectionKey& key = request->connection_key();
  std::shared_ptr<QueuePair> queue_pair;
  // The copy taken here keeps the queue pair alive while the request is handed over: it raises the
  // use count above 2, so CheckIfIdleAndMaybeErase leaves the entry in place.
  qp_by_target_.CreateAndOrUpdateAndCopy(
      key,
      [this, &key](std::shared_ptr<QueuePair>* entry, bool /*created*/) {
        CreateQueuePairIfMissing(key, entry);
      },
      &queue_pair);
  if (queue_pair != nullptr) {
    request->RequestSent();
    queue_pair->GetTransport()->SendRequest(request);
  } else {
    // No empty entry stays behind: after Stop no check would erase it, and the destructor
    // requires an empty table.
    qp_by_target_.UpdateAndMaybeErase(
        key, [](std::shared_ptr<QueuePair>* entry) { return *entry == nullptr; });
    pbrpc::RPCHeader_ErrorResponse error;
    error.set_error_type(pbrpc::NETWORK_ERROR);
    error.set_posix_errno(pbrpc::POSIX_ERROR_NONE);
    error.set_error_message("Could not connect to " + key.target_descriptor_.ToString());
    request->callback()->RequestFailed(error, false);
  }
  request->TraceEvent("QueuePairClient::SendRequestUsingQueuePair::end");
}

// Leaves an existing queue pair as it is. On failure `*entry` stays null, which the caller turns
// into a NETWORK_ERROR for the request.
void QueuePairClient::CreateQueuePairIfMissing(const rpc::ConnectionKey& key,
                                               std::shared_ptr<QueuePair>* entry) {
  if (*entry != nullptr) return;
  // Registering comes first so that Stop cannot finish waiting while a queue pair is still being
  // built. Until the connection below takes over the duty to unregister, a failing path has to do
  // it itself.
  if (!RegisterUser()) {
    LOG(WARNING) << "not creating connection on client that is currently closing";
    return;
  }
  ibv_qp* const verbs_qp = completion_handler_->CreateQueuePair(nullptr);
  if (verbs_qp == nullptr) {
    LOG(ERROR) << "Could not create qp";
    UnregisterUser();
    return;
  }
  const rpc::TargetDescriptor& descriptor = key.target_descriptor_;
  std::shared_ptr<QueuePair> queue_pair = QueuePair::CreateForClient(
      verbs_context_, verbs_qp, descriptor.target(), key.is_fifo_, descriptor.qos_settings());
  auto transport = std::make_shared<QueuePairTransport>(connect_service_, queue_pair, key);
  QueuePairTransport* const transport_pointer = transport.get();
  std::shared_ptr<rpc::EndpointMonitor> monitor = endpoint_monitor_;
  auto connection = std::make_shared<rpc::ConnectionHandle>(
      descriptor, std::move(monitor), std::move(transport), kMaxReconnectDelayS, kSendBatchSize,
      /*complete_inline=*/false, /*client=*/nullptr, [this] { UnregisterUser(); });
  // The raw pointer was taken before `transport` was moved into the connection. Both must be set
  // before Connect, because the queue pair reports its failures through them.
  queue_pair->SetTransport(connection, transport_pointer);
  connection->Connect();
  queue_pair_repository_->Add(queue_pair);
  *entry = std::move(queue_pair);
}

// The reader lock spans the test and the increment, so Stop, which sets `closing_` under the
// writer lock, sees a user either fully counted or refused. The count therefore cannot rise again
// after reaching zero.
bool QueuePairClient::RegisterUser() {
  ReaderMutexLock lock(&lock_);
  if (closing_) return false;
  const int32_t previous_num_users = num_users_.fetch_add(1);
  CHECK(previous_num_users > 0) << previous_num_users;
  return true;
}

// The client itself accounts for one user, given back by Stop. With two connections the count is
// 3: Stop lowers it to 2, the first connection to 1, and the second finds 1 as the previous value
// and posts the semaphore. Reaching zero before `closing_` is set means an unbalanced call and is
// fatal.
void QueuePairClient::UnregisterUser() {
  const int32_t previous_num_users = num_users_.fetch_sub(1);
  CHECK(previous_num_users >= 1) << previous_num_users;
  if (previous_num_users != 1) return;
  {
    ReaderMutexLock lock(&lock_);
    CHECK(closing_);
  }
  stop_semaphore_.Post();
}

void QueuePairClient::RunPeriodicChecks() {
  CheckConnections();
  // Rearmed only after the checks are done, so a slow round delays the next one instead of
  // overlapping it.
  timer_->Reschedule(kCheckPeriodS * 1000);
}

void QueuePairClient::CheckConnections() {
  // The multiplication is done in 64 bits because a timeout of 3 seconds, 3000000000 ns, already
  // exceeds a signed 32-bit integer.
  const int64_t threshold_ns =
      GetClock()->SteadyCoarseNowNs() - int64_t{kIdleTimeoutS} * 1000000000;
  qp_by_target_.IterateAndMaybeErase(
      [this, threshold_ns](std::shared_ptr<QueuePair>* entry, const rpc::ConnectionKey& /*key*/) {
        return CheckIfIdleAndMaybeErase(entry, threshold_ns);
      });
  for (const auto& [key, queue_pair] : qp_by_target_.Items()) {
    if (queue_pair == nullptr) continue;
    const std::shared_ptr<rpc::ConnectionHandle>& connection = queue_pair->GetTransport();
    connection->CheckKeepAlive();
    connection->CheckTimeouts();
  }
}

// Returns true to have the table erase the entry. An entry whose connection is closed may stay for
// several rounds until its other holders let go.
bool QueuePairClient::CheckIfIdleAndMaybeErase(std::shared_ptr<QueuePair>* entry,
                                               int64_t threshold_ns) {
  if (*entry == nullptr) return true;
  if (!(*entry)->GetTransport()->CloseIfInactive(threshold_ns)) return false;
  // Others than the table and the repository hold it (a request on its way, a handshake answer
  // being handled): look again at the next check.
  const long use_count = entry->use_count();
  if (use_count > 2) return false;
  CHECK(use_count >= 2) << use_count;
  // Must precede the erase: the number is read through the entry, and the repository would
  // otherwise keep the queue pair alive.
  queue_pair_repository_->Remove((*entry)->GetQpNum());
  return true;
}

// Null when the key has no queue pair; none is created. The returned reference delays the idle
// erase for as long as it is held.
std::shared_ptr<QueuePair> QueuePairClient::FindQueuePair(const rpc::ConnectionKey& key) {
  std::shared_ptr<QueuePair> queue_pair;
  qp_by_target_.Get(key, &queue_pair);
  return queue_pair;
}

// May run only once, as a second UnregisterUser would find the count at 0 and be fatal. `closing_`
// must be set before that call, which may drop the last user. The completion handler keeps running
// until the wait is over, since draining queue pairs need their flushed completions, and the
// containers are cleared last because a queue pair must be CLOSED when its last reference goes.
void QueuePairClient::Stop() {
  timer_->Cancel();
  {
    WriterMutexLock lock(&lock_);
    closing_ = true;
  }
  UnregisterUser();
  CloseAllAndWait();
  completion_handler_->Stop();
  queue_pair_repository_->Clear();
  qp_by_target_.Clear();
  sockets_client_->Stop();
}

void QueuePairClient::CloseAllAndWait() {
  qp_by_target_.Iterate(
      [](const std::shared_ptr<QueuePair>* entry, const rpc::ConnectionKey& /*key*/) {
        if (*entry == nullptr) return;
        (*entry)->GetTransport()->Close(pbrpc::NETWORK_ERROR, "QueuePairClient was stopped");
      });
  LOG(INFO) << "QueuePairClient waiting for stop semaphore";
  // With no connections left, the semaphore was already posted by the UnregisterUser call in Stop,
  // and this returns at once.
  stop_semaphore_.Wait();
  LOG(INFO) << "QueuePairClient got stop semaphore";
}

// RdmaClientResources.

RdmaClientResources::RdmaClientResources() = default;

RdmaClientResources::~RdmaClientResources() {
  Shutdown();
  if (completion_handler_ != nullptr) completion_handler_->Shutdown();
}

// Does nothing when no executor was set up. The destructor calls it again after an explicit call,
// so stopping the handler and waiting for the executor must both bear repetition.
void RdmaClientResources::Shutdown() {
  if (executor_ == nullptr) return;
  CHECK(completion_handler_ != nullptr);
  completion_handler_->Stop();
  executor_->WaitUntilIdle();
}

}  // namespace norvane
