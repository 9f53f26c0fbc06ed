/*
 * Turns RDMA completions into calls on the queue pairs they belong to. Initialize creates an event
 * channel and a completion queue bound to it, and CreateQueuePair attaches queue pairs to that
 * queue. Run, or a caller's own loop through PollOnce, waits with epoll for the channel, drains
 * the queue and hands completions of known queue pairs to dispatch_. Stop only lowers a flag that
 * these loops read, so polling must have ended before Shutdown destroys the queue and the channel.
 */
#include "client/rpc/rdma/completion_handler.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "client/base/process.h"
#include "client/log/logging.h"
#include "client/rpc/rdma/queue_pair.h"
#include "client/rpc/rdma/queue_pair_message_path.h"
#include "client/rpc/rdma/queue_pair_repository.h"
#include "client/rpc/rdma/verbs/ib_verbs.h"
#include "client/rpc/rdma/verbs/rdma_constants.h"
#include "client/rpc/rdma/verbs/verbs_context.h"

namespace norvane {

// Used for log text only; a value without a case keeps its number, so 9 becomes "unknown (9)".
std::string WcOpcodeToString(uint32_t opcode) {
  switch (opcode) {
    case 0:
      return "IBV_WC_SEND";
    case 1:
      return "IBV_RDMA_WRITE";
    case 2:
      return "IBV_WC_RDMA_READ";
    case 3:
      return "IBV_WC_COMP_SWAP";
    case 4:
      return "IBV_WC_FETCH_ADD";
    case 5:
      return "IBV_WC_BIND_MW";
    case 6:
      return "IBV_WC_LOCAL_INV";
    case 7:
      return "IBV_WC_TSO";
    case 128:
      return "IBV_WC_RECV";
    case 129:
      return "IBV_WC_RECV_RDMA_WITH_IMM";
    default:
      return "unknown (" + std::to_string(opcode) + ")";
  }
}

CompletionHandler::CompletionHandler(VerbsContext* verbs_context,
                                     QueuePairRepository* queue_pair_repository)
    : verbs_context_(verbs_context),
      qp_repo_(queue_pair_repository),
      dispatch_(HandleQueuePairCompletion) {}

CompletionHandler::~CompletionHandler() = default;

int CompletionHandler::BatchSize() {
  const unsigned long configured = rdmaCompletionBatchSize.Get();
  // The upper bound keeps a poll within the array of kMaxBatchSize entries in HandleCompletions.
  // The lower bound matters too: with a batch of 0, the test polled < batch_size would never hold
  // and the drain loop would not end.
  return static_cast<int>(std::clamp<unsigned long>(configured, 1, kMaxBatchSize));
}

// A failure returns at once and leaves what was created in the members, where Shutdown finds it by
// its non-null pointer.
bool CompletionHandler::Initialize() {
  IbVerbs* const verbs = IbVerbs::Get();
  channel_ = verbs->ibv_create_comp_channel(verbs_context_->context());
  if (channel_ == nullptr) {
    LOG(ERROR) << "Could not create event channel";
    return false;
  }
  cq_ = verbs->ibv_create_cq(verbs_context_->context(), kCompletionQueueEntries, nullptr, channel_,
                             0);
  if (cq_ == nullptr) {
    LOG(ERROR) << "Could not allocate CQ";
    return false;
  }
  // The queue raises no event until it is armed. The 0 asks for an event on any completion, not
  // only on solicited ones.
  if (ibv_req_notify_cq(cq_, 0) != 0) {
    LOG(ERROR) << "Couldn't request CQ notification";
    return false;
  }
  if (channel_->fd != -1) {
    const int flags = fcntl(channel_->fd, F_GETFL);
    // Lets ibv_get_cq_event return instead of blocking when epoll timed out or no event is left.
    if (fcntl(channel_->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      LOG(ERROR) << "Could not set fd to non-blocking";
      return false;
    }
  }
  return true;
}

ibv_qp* CompletionHandler::CreateQueuePair(ibv_srq* srq) {
  return CreateVerbsQueuePair(verbs_context_, cq_, srq);
}

void CompletionHandler::Run() {
  const int epoll_fd = epoll_create1(0);
  CHECK(epoll_fd >= 0) << "Failed to create EPoll File Descriptor: " << ErrnoToString(errno);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;
  const int result =
      epoll_ctl(epoll_fd, EPOLL_CTL_ADD, GetCompletionChannelFileDescriptor(), &event);
  CHECK(result == 0) << "Failed add Completion Channel File Descriptor to EPoll set: "
                     << ErrnoToString(errno);
  int taken = 0;
  while (true) {
    if (!running_.load()) {
      // ibv_destroy_cq waits until every event taken has been acknowledged, so the remainder must
      // be settled before the loop ends.
      if (taken > 0) IbVerbs::Get()->ibv_ack_cq_events(cq_, static_cast<unsigned int>(taken));
      close(epoll_fd);
      return;
    }
    taken += HandleCompletions(epoll_fd);
    // Acknowledging takes a lock inside the verbs library, so events are counted and acknowledged
    // in groups.
    if (taken >= kAcknowledgeEvery) {
      IbVerbs::Get()->ibv_ack_cq_events(cq_, static_cast<unsigned int>(taken));
      taken = 0;
    }
  }
}

// Returns the number of channel events taken, 0 or 1, not the number of completions; the caller
// owes an acknowledgement for it, also after an error.
int CompletionHandler::HandleCompletions(int epoll_fd) {
  CHECK(qp_repo_ != nullptr);
  const int batch_size = BatchSize();
  epoll_event event;
  const int epoll_result = epoll_wait(epoll_fd, &event, 1, kEpollTimeoutMs);
  CHECK(epoll_result >= 0 || errno == EINTR)
      << "Failed to poll for new events: " << ErrnoToString(errno);

  IbVerbs* const verbs = IbVerbs::Get();
  ibv_cq* ev_cq = nullptr;
  void* ev_context = nullptr;
  // The channel is non-blocking: nothing pending, or another thread took the event.
  if (verbs->ibv_get_cq_event(channel_, &ev_cq, &ev_context) != 0) return 0;
  CHECK(ev_cq == cq_);
  // Armed again before draining: a completion that arrives after the last poll then raises a new
  // event. In the opposite order it could sit in the queue unnoticed.
  if (ibv_req_notify_cq(cq_, 0) != 0) {
    LOG(ERROR) << "Couldn't request next CQ notification";
    return 1;
  }

  ibv_wc completions[kMaxBatchSize];
  while (true) {
    const int polled = ibv_poll_cq(cq_, batch_size, completions);
    if (polled < 0) {
      LOG(ERROR) << "Failed to poll completions from the CQ: ret = " << polled;
      return 1;
    }
    std::shared_ptr<QueuePair> queue_pair;
    uint32_t cached_qp_num = 0;
    for (int i = 0; i < polled; ++i) {
      const ibv_wc& wc = completions[i];
      // Neighbouring completions of one queue pair share a single lookup. After an unknown number
      // the pointer is null, so the next completion is looked up again.
      if (queue_pair == nullptr || wc.qp_num != cached_qp_num) {
        queue_pair = qp_repo_->Find(wc.qp_num);
      }
      if (queue_pair == nullptr) {
        LOG(ERROR) << "Received completion for unknown qp=" << wc.qp_num << " opcode "
                   << WcOpcodeToString(static_cast<uint32_t>(wc.opcode)) << " status "
                   << static_cast<int>(wc.status);
        continue;
      }
      cached_qp_num = wc.qp_num;
      // All 64 bits set means no immediate data; a real value has at most 32 bits and cannot
      // collide with it.
      const uint64_t immediate =
          (wc.wc_flags & IBV_WC_WITH_IMM) != 0 ? static_cast<uint64_t>(wc.imm_data) : ~uint64_t{0};
      dispatch_(queue_pair.get(), WorkRequestId(wc.wr_id), wc.status, wc.opcode, immediate,
                wc.byte_len);
    }
    queue_pair.reset();
    // A short batch means the queue is drained. With a batch size of 16, 40 completions take polls
    // of 16, 16 and 8, while 32 need a third poll that returns 0.
    if (polled < batch_size) return 1;
  }
}

// The epoll set belongs to the caller, who must have added the channel's descriptor. The event is
// acknowledged at once because no count is kept between calls.
int CompletionHandler::PollOnce(int epoll_fd) {
  if (!running_.load()) return 0;
  const int taken = HandleCompletions(epoll_fd);
  if (taken != 0) IbVerbs::Get()->ibv_ack_cq_events(cq_, static_cast<unsigned int>(taken));
  return taken;
}

// Does not wait: an idle Run notices the flag only after its epoll_wait times out.
void CompletionHandler::Stop() {
  running_.exchange(false);
}

void CompletionHandler::Shutdown() {
  IbVerbs* const verbs = IbVerbs::Get();
  // The queue goes first, since a channel cannot be destroyed while a completion queue still uses
  // it. Clearing the pointers makes a second call harmless.
  if (cq_ != nullptr) {
    const int result = verbs->ibv_destroy_cq(cq_);
    if (result != 0) LOG(WARNING) << "ibv_destroy_cq returned " << result;
    cq_ = nullptr;
  }
  if (channel_ != nullptr) {
    const int result = verbs->ibv_destroy_comp_channel(channel_);
    if (result != 0) LOG(WARNING) << "ibv_destroy_comp_channel returned " << result;
    channel_ = nullptr;
  }
}

int CompletionHandler::GetCompletionChannelFileDescriptor() const {
  CHECK(channel_ != nullptr);
  return channel_->fd;
}

}  // namespace norvane
