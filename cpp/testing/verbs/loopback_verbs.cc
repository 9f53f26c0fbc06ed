/*
 * Simulates reliable-connection queue pairs within one process by replacing verbs table entries
 * and context operations with functions over one shared state. Posting a send copies its bytes to
 * the peer's inbound queue; DeliverInbound pairs waiting sends with posted receives and queues
 * completions for both sides. RDMA reads are copied at once after their keys and ranges are
 * checked. Completions wait in a single queue until Poll or the poll_cq replacement takes them,
 * and DispatchCompletions hands them to the queue pairs. Errors move a queue pair to ERR and flush
 * its work. The internal helpers expect the state's mutex to be held, while the replaced functions
 * and public methods take it themselves.
 */
#include "testing/verbs/loopback_verbs.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "client/log/logging.h"
#include "client/rpc/rdma/messages/work_request_id.h"
#include "client/rpc/rdma/queue_pair.h"
#include "client/rpc/rdma/verbs/ib_verbs.h"
#include "client/rpc/rdma/verbs/verbs_context.h"
#include "testing/verbs/mock_ibverbs.h"

namespace norvane::testing {
namespace {

// Checked per queue pair: with 16 reads not yet polled, the next one is refused with ENOMEM.
constexpr uint32_t kMaxReadsOutstanding = 16;

// Holds a copy of the request's id and scatter list. The memory the entries point to still belongs
// to the poster and must stay valid until delivery.
struct PostedReceive {
  uint64_t wr_id = 0;
  std::vector<ibv_sge> sg_list;
};

// A send on its way: copied at post time, waiting for a receive of its destination.
struct InFlightSend {
  uint32_t from_qp = 0;  // 0: injected, no sender completion
  uint64_t wr_id = 0;
  std::string bytes;
  bool with_imm = false;
  uint32_t imm_data = 0;
};

// The double's own view of a queue pair, kept beside the ibv_qp. A peer of 0 means it is not
// connected.
struct LoopQueuePair {
  ibv_qp* qp = nullptr;
  ibv_srq* srq = nullptr;
  ibv_qp_state state = IBV_QPS_RESET;
  uint32_t peer = 0;
  uint32_t max_send_wr = 0;
  uint32_t capacity = 0;  // 0: max_send_wr
  // Goes up when a request is accepted and down when its completion is polled, not when that
  // completion is queued. Unpolled completions therefore still take up send-queue room.
  uint32_t send_outstanding = 0;
  uint32_t reads_outstanding = 0;
  ibv_wc_status next_send_status = IBV_WC_SUCCESS;
  std::deque<PostedReceive> receives;
  // Sends from the peer, or injected ones, that wait here for a receive, in order of arrival.
  std::deque<InFlightSend> inbound;
};

struct Region {
  char* addr;
  size_t length;
  uint32_t lkey;
};

struct Completion {
  ibv_wc wc;
  bool send_queue;
  bool read;
};

// Outlives each LoopbackVerbs, so what the constructor and destructor do not clear, such as
// registrations and the key counter, carries over to the next one.
struct LoopState {
  mutable std::mutex mutex;
  std::condition_variable completions_ready;
  bool installed = false;
  ibv_context* context = nullptr;
  IbVerbs saved_table;
  ibv_context_ops saved_ops{};
  std::map<uint32_t, LoopQueuePair> queue_pairs;
  std::map<ibv_srq*, std::deque<PostedReceive>> shared_receives;
  std::map<uint32_t, Region> regions;  // by rkey
  // Regions are stored by rkey, so a local key takes two steps: lkey to rkey, then rkey to region.
  std::map<uint32_t, uint32_t> rkeys_by_lkey;
  std::map<ibv_mr*, std::unique_ptr<ibv_mr>> mrs;
  uint32_t next_key = 70000;
  std::deque<Completion> completions;
  bool reorder = false;
  int lose_acks = 0;
  int double_acks = 0;
  int64_t bytes_read = 0;
  // The completion queue created while the double was set up, and whether its notification is
  // armed: its channel then gets one event for the next completion.
  ibv_cq* cq = nullptr;
  bool cq_armed = false;
  int cq_events_got = 0;
};

// Allocated once and never freed, so functions left in the table can still use it late in process
// shutdown.
LoopState& State() {
  static auto* state = new LoopState();
  return *state;
}

// The immediate is in network byte order, so it is converted before the test. A value of 5 counts
// as an acknowledgement, while 0 and 0x80000005 do not.
bool IsAck(const InFlightSend& send) {
  if (!send.with_imm) return false;
  const uint32_t value = ntohl(send.imm_data);
  return value != 0 && (value & 0x80000000u) == 0;
}

// REQUIRES: state.mutex held.
LoopQueuePair* Find(LoopState& state, uint32_t qp_num) {
  auto it = state.queue_pairs.find(qp_num);
  return it == state.queue_pairs.end() ? nullptr : &it->second;
}

// REQUIRES: state.mutex held. The record of a queue pair, made on first sight.
LoopQueuePair& Record(LoopState& state, ibv_qp* qp) {
  LoopQueuePair& record = state.queue_pairs[qp->qp_num];
  // A null qp marks an entry the map has just created. Only then are the shared receive queue and
  // the send limit read from the creation attributes.
  if (record.qp == nullptr) {
    record.qp = qp;
    const ibv_qp_init_attr init = GetCreationAttributes(qp->qp_num);
    record.srq = init.srq;
    record.max_send_wr = init.cap.max_send_wr;
  }
  return record;
}

// REQUIRES: state.mutex held. The send_queue and read flags are not part of the ibv_wc; they tell
// TakeCompletions which counters to lower later.
void AddCompletion(LoopState& state, uint32_t qp_num, uint64_t wr_id, ibv_wc_status status,
                   ibv_wc_opcode opcode, uint32_t byte_len, bool with_imm, uint32_t imm_data,
                   bool send_queue, bool read) {
  Completion completion;
  std::memset(&completion.wc, 0, sizeof(completion.wc));
  completion.wc.wr_id = wr_id;
  completion.wc.status = status;
  completion.wc.opcode = opcode;
  completion.wc.byte_len = byte_len;
  completion.wc.qp_num = qp_num;
  completion.wc.imm_data = imm_data;
  completion.wc.wc_flags = with_imm ? IBV_WC_WITH_IMM : 0;
  completion.send_queue = send_queue;
  completion.read = read;
  state.completions.push_back(completion);
  state.completions_ready.notify_all();
  if (state.cq != nullptr && state.cq_armed) {
    // Disarmed before the write, so three completions after one request for notification produce a
    // single event. The consumer has to arm again to get another.
    state.cq_armed = false;
    const uint64_t one = 1;
    CHECK(write(state.cq->channel->fd, &one, sizeof(one)) == sizeof(one));
  }
}

// REQUIRES: state.mutex held. Takes up to `max` completions, releasing their send-queue room.
size_t TakeCompletions(LoopState& state, size_t max, ibv_wc* out) {
  size_t taken = 0;
  while (taken < max && !state.completions.empty()) {
    const Completion completion = state.completions.front();
    state.completions.pop_front();
    if (completion.send_queue) {
      auto it = state.queue_pairs.find(completion.wc.qp_num);
      // The queue pair may have been destroyed with completions still queued. They are handed out
      // all the same, without any counter to lower.
      if (it != state.queue_pairs.end()) {
        --it->second.send_outstanding;
        if (completion.read) --it->second.reads_outstanding;
      }
    }
    out[taken++] = completion.wc;
  }
  // Reverses within one batch only: completions 1, 2, 3 polled together come out as 3, 2, 1, but
  // polled one at a time they keep their order.
  if (state.reorder) std::reverse(out, out + taken);
  return taken;
}

// Declared ahead because FailSender and MoveToError call each other.
void MoveToError(LoopState& state, LoopQueuePair& record);

// Fails `send` at its sender (when it has one) with `status`.
void FailSender(LoopState& state, const InFlightSend& send, ibv_wc_status status) {
  if (send.from_qp == 0) return;
  AddCompletion(state, send.from_qp, send.wr_id, status, IBV_WC_SEND, 0, false, 0, true, false);
  LoopQueuePair* sender = Find(state, send.from_qp);
  // A real error also brings down the sender's queue pair, while a flush is only a consequence of
  // an earlier one and changes no state.
  if (sender != nullptr && status != IBV_WC_WR_FLUSH_ERR) MoveToError(state, *sender);
}

// Puts `send` into `receive` of `to`; false when it does not fit.
bool Scatter(const InFlightSend& send, const PostedReceive& receive) {
  size_t room = 0;
  for (const ibv_sge& sge : receive.sg_list) room += sge.length;
  // A message is placed whole or not at all: 100 bytes against entries of 64 and 32 do not fit in
  // 96, and nothing is written.
  if (send.bytes.size() > room) return false;
  size_t done = 0;
  for (const ibv_sge& sge : receive.sg_list) {
    const size_t n = std::min<size_t>(sge.length, send.bytes.size() - done);
    if (n == 0) break;
    std::memcpy(reinterpret_cast<void*>(sge.addr), send.bytes.data() + done, n);
    done += n;
  }
  return true;
}

// Delivers the waiting sends of `to` while it has receives.
void DeliverInbound(LoopState& state, uint32_t to_qp) {
  LoopQueuePair* to = Find(state, to_qp);
  if (to == nullptr) return;
  std::deque<PostedReceive>& receives =
      to->srq != nullptr ? state.shared_receives[to->srq] : to->receives;
  // Each send uses up one whole receive, however small the message, and both queues are taken from
  // the front. If either runs out, the rest waits for the next call.
  while (!to->inbound.empty() && !receives.empty()) {
    InFlightSend send = std::move(to->inbound.front());
    to->inbound.pop_front();
    PostedReceive receive = std::move(receives.front());
    receives.pop_front();
    // A message that is too long breaks both ends: the receiver sees a local length error and the
    // sender an invalid request.
    if (!Scatter(send, receive)) {
      AddCompletion(state, to_qp, receive.wr_id, IBV_WC_LOC_LEN_ERR, IBV_WC_RECV, 0, false, 0,
                    false, false);
      // The sender fails first, so its other sends waiting here are flushed. In the opposite order
      // they would end with a retry error from MoveToError below.
      FailSender(state, send, IBV_WC_REM_INV_REQ_ERR);
      MoveToError(state, *to);
      return;
    }
    AddCompletion(state, to_qp, receive.wr_id, IBV_WC_SUCCESS, IBV_WC_RECV,
                  static_cast<uint32_t>(send.bytes.size()), send.with_imm, send.imm_data, false,
                  false);
    // Injected packets have no sender, so only the receiver gets a completion for them.
    if (send.from_qp != 0) {
      AddCompletion(state, send.from_qp, send.wr_id, IBV_WC_SUCCESS, IBV_WC_SEND, 0, false, 0,
                    true, false);
    }
  }
}

// Flushes everything outstanding on `record` and keeps it in ERR.
void MoveToError(LoopState& state, LoopQueuePair& record) {
  // Makes a second call harmless and ends the recursion through FailSender when two connected
  // queue pairs bring each other down.
  if (record.state == IBV_QPS_ERR) return;
  record.state = IBV_QPS_ERR;
  record.qp->state = IBV_QPS_ERR;
  const uint32_t qp_num = record.qp->qp_num;
  // Only the queue pair's own receives are flushed. Those on a shared receive queue stay there for
  // the other queue pairs that use it.
  for (const PostedReceive& receive : record.receives) {
    AddCompletion(state, qp_num, receive.wr_id, IBV_WC_WR_FLUSH_ERR, IBV_WC_RECV, 0, false, 0,
                  false, false);
  }
  record.receives.clear();
  // Sends waiting at this queue pair's peer for a receive are flushed at this side.
  LoopQueuePair* peer = Find(state, record.peer);
  if (peer != nullptr) {
    std::deque<InFlightSend> kept;
    for (InFlightSend& send : peer->inbound) {
      if (send.from_qp == qp_num) {
        AddCompletion(state, qp_num, send.wr_id, IBV_WC_WR_FLUSH_ERR, IBV_WC_SEND, 0, false, 0,
                      true, false);
      } else {
        // Sends that came from elsewhere, such as injected packets, stay in the peer's queue in
        // their old order.
        kept.push_back(std::move(send));
      }
    }
    peer->inbound = std::move(kept);
  }
  // Sends that arrived here and found no receive never get one: their senders give up.
  std::deque<InFlightSend> inbound = std::move(record.inbound);
  // The queue is emptied before any sender fails, because FailSender may move the peer to ERR, and
  // that call searches this same queue. With two sends waiting, each is then completed once, both
  // with the retry error.
  record.inbound.clear();
  for (const InFlightSend& send : inbound) FailSender(state, send, IBV_WC_RETRY_EXC_ERR);
}

// REQUIRES: state.mutex held. Returns null both for an unknown key and for a range that is not
// wholly inside the region.
const Region* FindRegion(const LoopState& state, uint32_t key, bool remote, uint64_t addr,
                         uint64_t length) {
  uint32_t rkey = key;
  if (!remote) {
    auto local = state.rkeys_by_lkey.find(key);
    if (local == state.rkeys_by_lkey.end()) return nullptr;
    rkey = local->second;
  }
  auto it = state.regions.find(rkey);
  if (it == state.regions.end()) return nullptr;
  const Region& region = it->second;
  const uint64_t start = reinterpret_cast<uint64_t>(region.addr);
  // Written with subtractions so that no sum can overflow. In a 100-byte region starting at 1000,
  // address 1060 with length 40 passes (60 <= 60), and with length 41 it fails (60 <= 59).
  if (addr >= start && length <= region.length && addr - start <= region.length - length) {
    return &region;
  }
  return nullptr;
}

// A non-zero result means the request was not accepted and gets no completion. Once accepted the
// result is 0, even when the request fails, and the error arrives in its completion.
int PostOneSend(LoopState& state, LoopQueuePair& record, const ibv_send_wr* wr) {
  const uint32_t qp_num = record.qp->qp_num;
  const bool read = wr->opcode == IBV_WR_RDMA_READ;
  const ibv_wc_opcode opcode = read ? IBV_WC_RDMA_READ : IBV_WC_SEND;
  if (record.state == IBV_QPS_ERR) {
    // Counted although the request is flushed at once, because TakeCompletions lowers the same
    // counters when this completion is polled.
    ++record.send_outstanding;
    if (read) ++record.reads_outstanding;
    AddCompletion(state, qp_num, wr->wr_id, IBV_WC_WR_FLUSH_ERR, opcode, 0, false, 0, true, read);
    return 0;
  }
  if (record.state != IBV_QPS_RTS) return EINVAL;
  // A capacity set by the test replaces the limit from creation. With a capacity of 2, a third
  // send fails with ENOMEM until a completion is polled.
  const uint32_t capacity = record.capacity != 0 ? record.capacity : record.max_send_wr;
  if (record.send_outstanding >= capacity) return ENOMEM;
  if (read && record.reads_outstanding >= kMaxReadsOutstanding) return ENOMEM;
  ++record.send_outstanding;
  if (read) ++record.reads_outstanding;

  if (record.next_send_status != IBV_WC_SUCCESS) {
    // The exchange resets the status, so only one request fails with it. Requests posted later are
    // flushed because the queue pair is then in ERR.
    const ibv_wc_status status = std::exchange(record.next_send_status, IBV_WC_SUCCESS);
    AddCompletion(state, qp_num, wr->wr_id, status, opcode, 0, false, 0, true, read);
    // Called after the request's own completion is queued, so the true cause comes out ahead of
    // the flushes it sets off.
    MoveToError(state, record);
    return 0;
  }
  LoopQueuePair* peer = Find(state, record.peer);
  // A reliable-connection queue pair takes packets only from the queue pair it is connected to:
  // a peer that moved on to another one (reset and reconnected) never acknowledges.
  const bool peer_listens = peer != nullptr && peer->peer == qp_num &&
                            (peer->state == IBV_QPS_RTR || peer->state == IBV_QPS_RTS);
  if (!peer_listens) {
    AddCompletion(state, qp_num, wr->wr_id, IBV_WC_RETRY_EXC_ERR, opcode, 0, false, 0, true, read);
    MoveToError(state, record);
    return 0;
  }
  if (read) {
    CHECK(wr->num_sge == 1) << wr->num_sge;
    const ibv_sge& local = wr->sg_list[0];
    // The remote range is checked before the local one, so a read that is wrong at both ends
    // reports the remote access error.
    const Region* source =
        FindRegion(state, wr->wr.rdma.rkey, true, wr->wr.rdma.remote_addr, local.length);
    if (source == nullptr) {
      AddCompletion(state, qp_num, wr->wr_id, IBV_WC_REM_ACCESS_ERR, opcode, 0, false, 0, true,
                    true);
      MoveToError(state, record);
      return 0;
    }
    if (FindRegion(state, local.lkey, false, local.addr, local.length) == nullptr) {
      AddCompletion(state, qp_num, wr->wr_id, IBV_WC_LOC_PROT_ERR, opcode, 0, false, 0, true,
                    true);
      MoveToError(state, record);
      return 0;
    }
    // Both sides share one address space, so the remote address can be used directly. The copy
    // happens during the post and needs no receive or action from the peer.
    std::memcpy(reinterpret_cast<void*>(local.addr),
                 reinterpret_cast<const void*>(wr->wr.rdma.remote_addr), local.length);
    state.bytes_read += local.length;
    AddCompletion(state, qp_num, wr->wr_id, IBV_WC_SUCCESS, opcode, local.length, false, 0, true,
                  true);
    return 0;
  }
  InFlightSend send;
  send.from_qp = qp_num;
  send.wr_id = wr->wr_id;
  // Any opcode other than a read travels as a send; only the one with an immediate sets the flag
  // that the receiver's completion carries.
  send.with_imm = wr->opcode == IBV_WR_SEND_WITH_IMM;
  send.imm_data = wr->imm_data;
  size_t length = 0;
  for (int i = 0; i < wr->num_sge; ++i) length += wr->sg_list[i].length;
  send.bytes.reserve(length);
  for (int i = 0; i < wr->num_sge; ++i) {
    send.bytes.append(reinterpret_cast<const char*>(wr->sg_list[i].addr), wr->sg_list[i].length);
  }
  // The sender sees success while the peer never gets the message. Tested ahead of doubling, so
  // with both counts at 1 the first acknowledgement is lost and the second is doubled.
  if (IsAck(send) && state.lose_acks > 0) {
    --state.lose_acks;
    AddCompletion(state, qp_num, wr->wr_id, IBV_WC_SUCCESS, opcode, 0, false, 0, true, false);
    return 0;
  }
  if (IsAck(send) && state.double_acks > 0) {
    --state.double_acks;
    InFlightSend copy = send;
    // With no sender on the copy, the original alone completes at the sender, while the peer uses
    // up two receives.
    copy.from_qp = 0;
    peer->inbound.push_back(std::move(send));
    peer->inbound.push_back(std::move(copy));
  } else {
    peer->inbound.push_back(std::move(send));
  }
  DeliverInbound(state, record.peer);
  return 0;
}

int LoopPostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad_wr) {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  LoopQueuePair& record = Record(state, qp);
  for (; wr != nullptr; wr = wr->next) {
    // Requests ahead of a refused one stay posted. With room for one in a list of three, the first
    // is accepted, bad_wr points at the second and the third is not looked at.
    const int error = PostOneSend(state, record, wr);
    if (error != 0) {
      *bad_wr = wr;
      return error;
    }
  }
  return 0;
}

int LoopPostRecv(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr** bad_wr) {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  LoopQueuePair& record = Record(state, qp);
  for (; wr != nullptr; wr = wr->next) {
    if (record.state == IBV_QPS_RESET) {
      *bad_wr = wr;
      return EINVAL;
    }
    PostedReceive receive;
    receive.wr_id = wr->wr_id;
    receive.sg_list.assign(wr->sg_list, wr->sg_list + wr->num_sge);
    // In ERR the post still succeeds, but each receive completes at once as flushed and is not
    // kept.
    if (record.state == IBV_QPS_ERR) {
      AddCompletion(state, qp->qp_num, wr->wr_id, IBV_WC_WR_FLUSH_ERR, IBV_WC_RECV, 0, false, 0,
                    false, false);
      continue;
    }
    record.receives.push_back(std::move(receive));
  }
  // Sends may have arrived before any receive was posted, so they are matched now.
  DeliverInbound(state, qp->qp_num);
  return 0;
}

int LoopPostSrqRecv(ibv_srq* srq, ibv_recv_wr* wr, ibv_recv_wr** /*bad_wr*/) {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  for (; wr != nullptr; wr = wr->next) {
    PostedReceive receive;
    receive.wr_id = wr->wr_id;
    receive.sg_list.assign(wr->sg_list, wr->sg_list + wr->num_sge);
    state.shared_receives[srq].push_back(std::move(receive));
  }
  // A shared receive belongs to no particular queue pair, so each one using this queue is tried.
  // They are visited in order of number, so the lowest with waiting sends is served first.
  for (auto& [qp_num, record] : state.queue_pairs) {
    if (record.srq == srq) DeliverInbound(state, qp_num);
  }
  return 0;
}

int LoopModifyQp(ibv_qp* qp, ibv_qp_attr* attr, int attr_mask) {
  LoopState& state = State();
  // The saved function decides first whether the change is allowed. The double follows only
  // successful calls that include a state.
  const int result = state.saved_table.ibv_modify_qp(qp, attr, attr_mask);
  if (result != 0 || (attr_mask & IBV_QP_STATE) == 0) return result;
  std::lock_guard<std::mutex> lock(state.mutex);
  LoopQueuePair& record = Record(state, qp);
  switch (attr->qp_state) {
    case IBV_QPS_ERR:
      MoveToError(state, record);
      break;
    case IBV_QPS_RESET:
      record.state = IBV_QPS_RESET;
      // A reset discards receives and arrived sends without completions, whereas ERR flushes them.
      // Completions already queued can still be polled.
      record.receives.clear();
      record.inbound.clear();
      record.peer = 0;
      break;
    case IBV_QPS_RTR:
      // The destination arrives with the move to RTR. Until the peer names this queue pair as its
      // own destination, sends to it end with a retry error.
      if ((attr_mask & IBV_QP_DEST_QPN) != 0) record.peer = attr->dest_qp_num;
      record.state = IBV_QPS_RTR;
      break;
    default:
      record.state = attr->qp_state;
      break;
  }
  return 0;
}

// A failing peer moves a queue pair to ERR under the loopback's lock, so a query reads the state
// under it too.
int LoopQueryQp(ibv_qp* qp, ibv_qp_attr* attr, int attr_mask, ibv_qp_init_attr* init_attr) {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.saved_table.ibv_query_qp(qp, attr, attr_mask, init_attr);
}

int LoopDestroyQp(ibv_qp* qp) {
  LoopState& state = State();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // The record holds a pointer to the queue pair, so it is removed before the saved function
    // destroys it.
    state.queue_pairs.erase(qp->qp_num);
  }
  return state.saved_table.ibv_destroy_qp(qp);
}

ibv_mr* LoopRegMr(ibv_pd* pd, void* addr, size_t length, int access) {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto mr = std::make_unique<ibv_mr>();
  std::memset(static_cast<void*>(mr.get()), 0, sizeof(ibv_mr));
  mr->context = pd->context;
  mr->pd = pd;
  mr->addr = addr;
  mr->length = length;
  // One counter supplies both keys, so an lkey never equals an rkey: the first region gets 70000
  // and 70001.
  mr->lkey = state.next_key++;
  mr->rkey = state.next_key++;
  (void)access;
  state.regions[mr->rkey] = Region{static_cast<char*>(addr), length, mr->lkey};
  state.rkeys_by_lkey[mr->lkey] = mr->rkey;
  ibv_mr* const result = mr.get();
  state.mrs[result] = std::move(mr);
  return result;
}

int LoopDeregMr(ibv_mr* mr) {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto it = state.mrs.find(mr);
  CHECK(it != state.mrs.end()) << "Deregistering an unknown loopback memory region";
  // The two key entries go first, because they are found through mr, which erasing from mrs frees.
  state.regions.erase(mr->rkey);
  state.rkeys_by_lkey.erase(mr->lkey);
  state.mrs.erase(it);
  return 0;
}


ibv_cq* LoopCreateCq(ibv_context* context, int cqe, void* cq_context, ibv_comp_channel* channel,
                     int comp_vector) {
  LoopState& state = State();
  ibv_cq* const cq = state.saved_table.ibv_create_cq(context, cqe, cq_context, channel, comp_vector);
  // Only a completion queue with an event channel is taken over by the double. One without a
  // channel keeps working through the saved functions.
  if (cq == nullptr || channel == nullptr) return cq;
  std::lock_guard<std::mutex> lock(state.mutex);
  CHECK(state.cq == nullptr) << "One completion queue on the loopback double";
  state.cq = cq;
  state.cq_armed = false;
  state.cq_events_got = 0;
  return cq;
}

int LoopDestroyCq(ibv_cq* cq) {
  LoopState& state = State();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (cq == state.cq) {
      // Verbs requires that events taken from the channel are acknowledged before the queue is
      // destroyed; here a missing acknowledgement fails at once.
      CHECK(state.cq_events_got == 0) << "Completion queue destroyed with unacknowledged events";
      state.cq = nullptr;
    }
  }
  return state.saved_table.ibv_destroy_cq(cq);
}

int LoopReqNotifyCq(ibv_cq* cq, int solicited_only) {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (cq != state.cq) return state.saved_ops.req_notify_cq(cq, solicited_only);
  CHECK(solicited_only == 0) << "solicited_only is not implemented";
  // Completions already queued raise no event; only the next one added does. A consumer must
  // therefore poll once more after arming, or it could wait with work pending.
  state.cq_armed = true;
  return 0;
}

int LoopPollCq(ibv_cq* cq, int num_entries, ibv_wc* wc) {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (cq != state.cq) return state.saved_ops.poll_cq(cq, num_entries, wc);
  // A negative count is raised to 0 before the cast, which would otherwise turn it into a huge
  // size.
  return static_cast<int>(TakeCompletions(state, static_cast<size_t>(std::max(num_entries, 0)), wc));
}

// The channel's descriptor is an eventfd written once per armed notification.
int LoopGetCqEvent(ibv_comp_channel* channel, ibv_cq** cq, void** cq_context) {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.cq == nullptr || channel != state.cq->channel) {
    return state.saved_table.ibv_get_cq_event(channel, cq, cq_context);
  }
  uint64_t counter = 0;
  // Reading an eventfd normally returns the whole count and sets it to zero, so notifications that
  // piled up are taken as one event.
  if (read(channel->fd, &counter, sizeof(counter)) != sizeof(counter)) return -1;
  state.cq_events_got += 1;
  *cq = state.cq;
  *cq_context = state.cq->cq_context;
  return 0;
}

void LoopAckCqEvents(ibv_cq* cq, unsigned int nevents) {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (cq != state.cq) {
    state.saved_table.ibv_ack_cq_events(cq, nevents);
    return;
  }
  state.cq_events_got -= static_cast<int>(nevents);
  CHECK(state.cq_events_got >= 0) << "More events acknowledged than taken";
}

}  // namespace

// Saves each table entry before replacing it, because the replacements call the saved ones. The
// context must outlive this object, since the destructor writes its operations back.
LoopbackVerbs::LoopbackVerbs(VerbsContext* context) {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  CHECK(!state.installed) << "One LoopbackVerbs at a time";
  state.installed = true;
  state.context = context->context();
  IbVerbs* const table = IbVerbs::Get();
  state.saved_table.ibv_modify_qp = table->ibv_modify_qp;
  state.saved_table.ibv_destroy_qp = table->ibv_destroy_qp;
  state.saved_table.ibv_query_qp = table->ibv_query_qp;
  state.saved_table.ibv_reg_mr = table->ibv_reg_mr;
  state.saved_table.ibv_dereg_mr = table->ibv_dereg_mr;
  table->ibv_modify_qp = LoopModifyQp;
  table->ibv_destroy_qp = LoopDestroyQp;
  table->ibv_query_qp = LoopQueryQp;
  table->ibv_reg_mr = LoopRegMr;
  table->ibv_dereg_mr = LoopDeregMr;
  state.saved_table.ibv_create_cq = table->ibv_create_cq;
  state.saved_table.ibv_destroy_cq = table->ibv_destroy_cq;
  state.saved_table.ibv_get_cq_event = table->ibv_get_cq_event;
  state.saved_table.ibv_ack_cq_events = table->ibv_ack_cq_events;
  table->ibv_create_cq = LoopCreateCq;
  table->ibv_destroy_cq = LoopDestroyCq;
  table->ibv_get_cq_event = LoopGetCqEvent;
  table->ibv_ack_cq_events = LoopAckCqEvents;
  // Posting and polling are inline verbs calls that go through the context's operations and not
  // the table, so both places have to be changed.
  state.saved_ops = state.context->ops;
  state.context->ops.post_send = LoopPostSend;
  state.context->ops.post_recv = LoopPostRecv;
  state.context->ops.post_srq_recv = LoopPostSrqRecv;
  state.context->ops.poll_cq = LoopPollCq;
  state.context->ops.req_notify_cq = LoopReqNotifyCq;
  // Clears what a previous instance may have left behind, so that test settings do not leak from
  // one to the next.
  state.completions.clear();
  state.reorder = false;
  state.lose_acks = 0;
  state.double_acks = 0;
  state.bytes_read = 0;
}

// An entry is restored only if it still holds the double's function, so a replacement installed
// later by someone else is kept.
LoopbackVerbs::~LoopbackVerbs() {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  IbVerbs* const table = IbVerbs::Get();
  // Registrations made meanwhile are released through the double even afterwards.
  if (table->ibv_modify_qp == LoopModifyQp) table->ibv_modify_qp = state.saved_table.ibv_modify_qp;
  if (table->ibv_destroy_qp == LoopDestroyQp) {
    table->ibv_destroy_qp = state.saved_table.ibv_destroy_qp;
  }
  if (table->ibv_query_qp == LoopQueryQp) table->ibv_query_qp = state.saved_table.ibv_query_qp;
  if (table->ibv_create_cq == LoopCreateCq) table->ibv_create_cq = state.saved_table.ibv_create_cq;
  if (table->ibv_destroy_cq == LoopDestroyCq) {
    table->ibv_destroy_cq = state.saved_table.ibv_destroy_cq;
  }
  if (table->ibv_get_cq_event == LoopGetCqEvent) {
    table->ibv_get_cq_event = state.saved_table.ibv_get_cq_event;
  }
  if (table->ibv_ack_cq_events == LoopAckCqEvents) {
    table->ibv_ack_cq_events = state.saved_table.ibv_ack_cq_events;
  }
  // The completion queue must be destroyed while the double's functions are still installed, as
  // LoopDestroyCq is what clears this pointer.
  CHECK(state.cq == nullptr) << "The loopback's completion queue outlives the double";
  state.context->ops = state.saved_ops;
  state.queue_pairs.clear();
  state.shared_receives.clear();
  state.completions.clear();
  state.installed = false;
}

std::vector<ibv_wc> LoopbackVerbs::Poll(size_t max) {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Sized under the same lock that takes the completions, so a large max costs no memory beyond
  // what is actually pending.
  std::vector<ibv_wc> result(std::min(max, state.completions.size()));
  result.resize(TakeCompletions(state, result.size(), result.data()));
  return result;
}

std::vector<ibv_wc> LoopbackVerbs::WaitAndPoll(std::chrono::milliseconds timeout, size_t max) {
  {
    LoopState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    state.completions_ready.wait_for(lock, timeout, [&] { return !state.completions.empty(); });
  }
  // The lock is free between the wait and this call, so another thread may take the completions
  // first. An empty result therefore does not prove that the timeout passed.
  return Poll(max);
}

size_t LoopbackVerbs::PendingCompletions() const {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.completions.size();
}

void LoopbackVerbs::FailNextSendQueueRequest(uint32_t qp_num, ibv_wc_status status) {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // A queue pair is known from its first state change or post on, so calling this right after
  // creation fails the check.
  LoopQueuePair* record = Find(state, qp_num);
  CHECK(record != nullptr) << "Unknown loopback queue pair " << qp_num;
  record->next_send_status = status;
}

void LoopbackVerbs::SetReorderCompletions(bool reorder) {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.reorder = reorder;
}

void LoopbackVerbs::LoseAcknowledgements(int count) {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.lose_acks = count;
}

void LoopbackVerbs::DoubleAcknowledgements(int count) {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.double_acks = count;
}

void LoopbackVerbs::SetSendQueueCapacity(uint32_t qp_num, uint32_t capacity) {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  LoopQueuePair* record = Find(state, qp_num);
  CHECK(record != nullptr) << "Unknown loopback queue pair " << qp_num;
  // A value of 0 goes back to the limit given at creation.
  record->capacity = capacity;
}

void LoopbackVerbs::InjectPacket(uint32_t qp_num, const std::string& bytes, bool with_imm,
                                 uint32_t imm_data) {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  LoopQueuePair* record = Find(state, qp_num);
  CHECK(record != nullptr) << "Unknown loopback queue pair " << qp_num;
  // The sender number stays 0, so no queue pair gets a send completion. Without a posted receive
  // the packet waits like any other.
  InFlightSend send;
  send.bytes = bytes;
  send.with_imm = with_imm;
  send.imm_data = imm_data;
  record->inbound.push_back(std::move(send));
  DeliverInbound(state, qp_num);
}

int64_t LoopbackVerbs::bytes_read() const {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.bytes_read;
}

size_t LoopbackVerbs::PostedReceives(uint32_t qp_num) const {
  LoopState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  const LoopQueuePair* record = Find(state, qp_num);
  // Counts the queue pair's own receives, not those on a shared receive queue. An unknown number
  // gives 0.
  return record == nullptr ? 0 : record->receives.size();
}

void DispatchCompletions(const std::vector<ibv_wc>& completions, const QueuePairLookup& lookup) {
  for (const ibv_wc& wc : completions) {
    QueuePair* const queue_pair = lookup(wc.qp_num);
    // A completion can outlast its queue pair, so one with no match is skipped.
    if (queue_pair == nullptr) continue;
    // The flag decides, not the value, so an immediate of 0 is still reported as present. Widening
    // from unsigned keeps large values positive.
    const int64_t immediate_data = (wc.wc_flags & IBV_WC_WITH_IMM) != 0
                                       ? static_cast<int64_t>(wc.imm_data)
                                       : QueuePair::NO_IMMEDIATE_DATA;
    queue_pair->HandleMessageCompletion(WorkRequestId(wc.wr_id), wc.status, wc.opcode,
                                        immediate_data, wc.byte_len);
  }
}

int RunUntilIdle(LoopbackVerbs* verbs, const QueuePairLookup& lookup) {
  int handled = 0;
  for (;;) {
    // Handling a batch may post new work that completes at once, so polling goes on until a batch
    // is empty. The double's lock is not held while handlers run, which lets them post.
    const std::vector<ibv_wc> batch = verbs->Poll();
    if (batch.empty()) return handled;
    DispatchCompletions(batch, lookup);
    handled += static_cast<int>(batch.size());
  }
}

LoopbackPoller::LoopbackPoller(LoopbackVerbs* verbs, QueuePairLookup lookup)
    : thread_([this, verbs, lookup = std::move(lookup)] {
        while (!stop_.load()) {
          // The wait ends after 20 ms even without completions, so an idle thread notices the stop
          // flag soon. The verbs object and the queue pairs behind lookup must outlive this
          // thread.
          DispatchCompletions(verbs->WaitAndPoll(std::chrono::milliseconds(20)), lookup);
        }
      }) {}

LoopbackPoller::~LoopbackPoller() {
  stop_.store(true);
  // A batch being handled is finished first, so no handler runs on this thread once the destructor
  // returns.
  thread_.join();
}

}  // namespace norvane::testing
