/*
 * Accepts RDMA connections, gives all queue pairs of one admission key a common shared receive
 * queue (SRQ), and passes requests to a handler. AcceptConnection finds or creates the key's
 * RequestLimiter, creates a queue pair on its SRQ, registers it in the repository and connects it.
 * Finished receive buffers return to the limiter, which posts the slot again or parks it while the
 * key is blocked. Shutdown has a fixed order: InitiateShutdown, then CheckShutdownComplete until
 * it returns true, then destruction.
 */
#include "client/rpc/rdma/queue_pair_server.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "client/base/process.h"
#include "client/buffer/buffer_pool.h"
#include "client/log/logging.h"
#include "client/rpc/rdma/completion_handler.h"
#include "client/rpc/rdma/messages/work_request_id.h"
#include "client/rpc/rdma/queue_pair.h"
#include "client/rpc/rdma/queue_pair_repository.h"
#include "client/rpc/rdma/verbs/ib_verbs.h"
#include "client/rpc/rdma/verbs/rdma_constants.h"
#include "client/rpc/rdma/verbs/registered_buffer_allocator.h"
#include "client/rpc/rdma/verbs/verbs_context.h"
#include "client/sync/concurrent_hashmap-inl.h"
#include "client/util/system_probes.h"
#include "pbrpc/VERBS.pb.h"

namespace norvane {

std::string AdmissionKey::ToString(const AdmissionKey& key) {
  return "AdmissionKey(target=" + key.target + ", priority=" + std::to_string(key.priority) +
         ", is_fifo=" + (key.is_fifo ? "true" : "false") + ")";
}

// Covers all three fields. Priority 1 without FIFO and priority 0 with it hash alike for one
// target, so the map's key comparison has to separate them.
size_t AdmissionKeyHash::operator()(const AdmissionKey& key) const {
  return static_cast<size_t>(key.priority) ^ static_cast<size_t>(key.is_fifo ? 1 : 0) ^
         std::hash<std::string>()(key.target);
}

// RequestLimiter.

RequestLimiter::RequestLimiter(int nr_receive_buffers, const AdmissionKey& key)
    : nr_receive_buffers_(nr_receive_buffers),
      key_(key),
      receive_buffers_(static_cast<size_t>(nr_receive_buffers)),
      blocked_slots_(static_cast<size_t>(nr_receive_buffers)) {}

std::shared_ptr<RequestLimiter> RequestLimiter::Create(ibv_pd* pd, int nr_receive_buffers,
                                                       const AdmissionKey& key) {
  std::shared_ptr<RequestLimiter> limiter(new RequestLimiter(nr_receive_buffers, key));
  ibv_srq_init_attr attr;
  std::memset(&attr, 0, sizeof(attr));
  attr.srq_context = nullptr;
  // Twice the slot count: 100 buffers give room for 200 work requests, though a slot has at most
  // one receive posted at a time.
  attr.attr.max_wr = static_cast<uint32_t>(2 * nr_receive_buffers);
  attr.attr.max_sge = 10;
  attr.attr.srq_limit = 0;
  limiter->srq_ = IbVerbs::Get()->ibv_create_srq(pd, &attr);
  if (limiter->srq_ == nullptr) {
    LOG(ERROR) << "Could not create SRQ for " << AdmissionKey::ToString(key) << ": "
               << ErrnoToString(errno);
    return nullptr;
  }
  // A single failed post abandons the limiter: returning drops its only reference, and the
  // destructor destroys the SRQ along with the receives already posted.
  for (int slot = 0; slot < nr_receive_buffers; ++slot) {
    if (!limiter->PostReceive(slot)) return nullptr;
  }
  return limiter;
}

// The body runs before the members are destroyed, so the SRQ is gone before receive_buffers_
// releases memory the device could still write to. Verbs refuses to destroy an SRQ that a queue
// pair still uses, which would be fatal here.
RequestLimiter::~RequestLimiter() {
  if (srq_ != nullptr) {
    CHECK(IbVerbs::Get()->ibv_destroy_srq(srq_) == 0) << ": " << ErrnoToString(errno);
  }
}

bool RequestLimiter::PostReceive(int slot) {
  // Counted before posting, because the completion may reach ReturnReceiveBuffer on another thread
  // before ibv_post_srq_recv returns.
  posted_receives_.fetch_add(1);
  BufferView view = BufferView::Allocate(GetBufferPool(), kReceiveBufferSize);
  ibv_sge sge;
  sge.addr = reinterpret_cast<uint64_t>(view.data());
  sge.length = static_cast<uint32_t>(view.size());
  sge.lkey = RegisteredBufferAllocator::LocalKeyOf(view);
  BufferView* const slot_view = &receive_buffers_[static_cast<size_t>(slot)];
  ibv_recv_wr wr;
  std::memset(&wr, 0, sizeof(wr));
  // The id carries the slot's address, so receive_buffers_ must never be resized. The slot is
  // filled before the post because a completion finds its data through this pointer.
  wr.wr_id = WorkRequestId::ForServerReceive(slot_view).GetValue();
  wr.next = nullptr;
  wr.sg_list = &sge;
  wr.num_sge = 1;
  *slot_view = std::move(view);
  ibv_recv_wr* bad_wr = nullptr;
  const int error = ibv_post_srq_recv(srq_, &wr, &bad_wr);
  if (error == 0) return true;
  // Not fatal: the slot stays empty and the key has one buffer less.
  LOG(ERROR) << "Could not post SRQ receive " << error << " " << ErrnoToString(error) << " for "
             << AdmissionKey::ToString(key_) << " slot " << slot;
  slot_view->Reset();
  posted_receives_.fetch_sub(1);
  return false;
}

// Turns the address back into an index, so the third element gives 2. The checks catch a view that
// belongs to another limiter.
int RequestLimiter::GetBufferViewSlotId(const BufferView* buffer_view) const {
  CHECK(buffer_view >= receive_buffers_.data());
  CHECK(buffer_view < receive_buffers_.data() + receive_buffers_.size());
  return static_cast<int>(buffer_view - receive_buffers_.data());
}

bool RequestLimiter::ReturnReceiveBuffer(BufferView* buffer_view) {
  posted_receives_.fetch_sub(1);
  // Shared mode lets threads return different slots in parallel. SetBlocked takes the lock
  // exclusively, so no slot can be parked behind its unblocking sweep and be left there.
  ReaderMutexLock lock(&lock_);
  const int slot = GetBufferViewSlotId(buffer_view);
  if (blocked_ <= 0) {
    PostReceive(slot);
  } else {
    blocked_slots_[static_cast<size_t>(slot)].store(true);
  }
  return true;
}

// Blocking nests, and calls must be paired: after two true calls, the first false leaves blocked_
// at 1 and only the second reposts the parked slots. Receives already posted stay posted, so a
// block takes effect gradually, as buffers come back.
void RequestLimiter::SetBlocked(bool block) {
  WriterMutexLock lock(&lock_);
  if (block) {
    blocked_ += 1;
    return;
  }
  blocked_ -= 1;
  if (blocked_ != 0) return;
  unblock_events_.fetch_add(1);
  for (int slot = 0; slot < nr_receive_buffers_; ++slot) {
    // The exchange clears the mark as it reads it, so a parked slot is posted once.
    if (blocked_slots_[static_cast<size_t>(slot)].exchange(false)) PostReceive(slot);
  }
}

std::string RequestLimiter::DebugString() const {
  ReaderMutexLock lock(&lock_);
  return AdmissionKey::ToString(key_) +
         " receive verbs posted: " + std::to_string(posted_receives_.load()) +
         ", currently blocked: " + std::to_string(blocked_) +
         ", unblock events: " + std::to_string(unblock_events_.load());
}

// QueuePairServer.

QueuePairServer::QueuePairServer(VerbsContext* verbs_context, QPFactory* qp_factory,
                                 QueuePairRepository* qp_repo, int64_t max_request_limiters)
    : verbs_context_(verbs_context),
      qp_factory_(qp_factory),
      qp_repo_(qp_repo),
      request_limiters_(QueuePairRepository::LockStripesFor(GetNumberOfCpus())),
      max_request_limiters_(max_request_limiters) {}

QueuePairServer::~QueuePairServer() {
  CHECK(state_ == State::SHUTDOWN_COMPLETE);
  qp_repo_->Clear();
  request_limiters_.Clear();
}

std::shared_ptr<RequestLimiter> QueuePairServer::GetOrCreateRequestLimiter(
    const AdmissionKey& key) {
  std::shared_ptr<RequestLimiter> limiter;
  // Read on every call but used only for a new limiter; existing ones keep their size.
  const int nr_receive_buffers = static_cast<int>(rdmaMaxReceiveVerbsPerTarget.Get());
  request_limiters_.CreateAndOrUpdateAndCopy(
      key,
      [this, &key, nr_receive_buffers](std::shared_ptr<RequestLimiter>* entry, bool /*created*/) {
        if (*entry != nullptr) return;
        // Reserves a place before creating, since other keys may be creating limiters
        // concurrently. With a maximum of 2, the first two calls see 0 and 1 and proceed; the
        // third sees 2, gives its place back and leaves the entry empty.
        if (num_request_limiters_.fetch_add(1) >= max_request_limiters_) {
          num_request_limiters_.fetch_sub(1);
          LOG(ERROR) << "Not creating a request limiter for " << AdmissionKey::ToString(key)
                     << ": the server already has " << max_request_limiters_;
          return;
        }
        *entry = RequestLimiter::Create(verbs_context_->pd(), nr_receive_buffers, key);
        if (*entry == nullptr) num_request_limiters_.fetch_sub(1);
      },
      &limiter);
  if (limiter == nullptr) {
    // An empty entry would count as a key; it goes unless another thread filled it meanwhile.
    request_limiters_.UpdateAndMaybeErase(
        key, [](std::shared_ptr<RequestLimiter>* entry) { return *entry == nullptr; });
  }
  return limiter;
}

pbrpc::QueuePairAddress QueuePairServer::AcceptConnection(const pbrpc::QueuePairAddress& remote,
                                                          const AdmissionKey& key,
                                                          const QosSettings& qos) {
  // Held in shared mode to the end, so InitiateShutdown waits for accepts in progress: a new queue
  // pair is either in the repository when all are closed, or refused. An empty address means
  // refusal.
  ReaderMutexLock lock(&lock_);
  if (state_ != State::ACTIVE) {
    LOG(INFO) << "not accepting connection from " << QueuePair::QueuePairAddressToString(remote)
              << " because server is no longer active";
    return pbrpc::QueuePairAddress();
  }
  std::shared_ptr<RequestLimiter> limiter = GetOrCreateRequestLimiter(key);
  if (limiter == nullptr) {
    LOG(ERROR) << "not accepting connection from " << QueuePair::QueuePairAddressToString(remote)
               << ": no request limiter for " << AdmissionKey::ToString(key);
    return pbrpc::QueuePairAddress();
  }
  ibv_qp* const verbs_qp = qp_factory_->CreateQueuePair(limiter->srq());
  if (verbs_qp == nullptr) return pbrpc::QueuePairAddress();
  std::shared_ptr<QueuePair> queue_pair = QueuePair::CreateForServer(
      this, verbs_context_, verbs_qp, key.target, key.is_fifo, qos, limiter);
  // Registered before connecting, because completions are matched to queue pairs through the
  // repository.
  qp_repo_->Add(queue_pair);
  const QueuePair::ConnectResult connect_result = queue_pair->Connect(remote, 0);
  if (connect_result != QueuePair::ConnectResult::FAILED) {
    pbrpc::QueuePairAddress address = queue_pair->GetAddress();
    if (address.ByteSizeLong() > 0) {
      CHECK(connect_result == QueuePair::ConnectResult::SUCCESS);
      return address;
    }
  }
  // The local reference keeps the queue pair alive for Close after the repository has let go of
  // it. The limiter stays in the table for the key's next attempt.
  qp_repo_->Remove(queue_pair->GetQpNum());
  queue_pair->Close(false);
  CHECK(queue_pair->IsFullyClosed());
  return pbrpc::QueuePairAddress();
}

void QueuePairServer::InitiateShutdown() {
  WriterMutexLock lock(&lock_);
  CHECK(state_ == State::ACTIVE);
  state_ = State::IN_SHUTDOWN;
  qp_repo_->CloseAllQueuePairs();
}

// Only looks whether the repository is empty; entries have to be removed elsewhere. Must not be
// called again after returning true, since the state check would then be fatal.
bool QueuePairServer::CheckShutdownComplete() {
  WriterMutexLock lock(&lock_);
  CHECK(state_ == State::IN_SHUTDOWN);
  if (!qp_repo_->empty()) return false;
  LOG(INFO) << "QueuePairServer has no more queue pairs, shutdown complete";
  state_ = State::SHUTDOWN_COMPLETE;
  return true;
}

// Does not look at state_, so requests arriving during shutdown still reach the handler.
void QueuePairServer::HandleRequest(QueuePair* queue_pair, const BufferView& header,
                                    const BufferView& message, const BufferView& data, int64_t size,
                                    bool has_shard_id, int64_t shard_id) {
  request_handler_(queue_pair, header, message, data, size, has_shard_id, shard_id);
}

std::string QueuePairServer::DescribeQueuePair(uint32_t qp_num) {
  // Holding a reference lets the text be built without the stripe lock, even if the entry is
  // removed meanwhile.
  std::shared_ptr<QueuePair> queue_pair = qp_repo_->Find(qp_num);
  if (queue_pair == nullptr) return "UNKNOWN/DELETED";
  return queue_pair->DebugString();
}

}  // namespace norvane
