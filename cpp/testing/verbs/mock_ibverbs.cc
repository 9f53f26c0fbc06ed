/*
 * Implements a process-wide fake of the verbs calls that records what it is asked to do and moves
 * no data. Create calls put their objects in one shared state, post and modify calls append to
 * logs that the Take functions empty, and switches there make chosen calls fail. Completions come
 * from the test: AddCompletionEvent queues one and signals the channel's eventfd, then the code
 * under test arms the queue, gets the event, polls and acknowledges. The channel must exist before
 * the completion queue and outlive it. InitializeForTest wires the fake into a VerbsContext but
 * resets nothing, so switches and logs carry over from one test to the next.
 */
#include "testing/verbs/mock_ibverbs.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "client/log/logging.h"
#include "client/rpc/rdma/verbs/verbs_context.h"

namespace norvane::testing {
namespace {

// The ibv_qp handed to callers is a member of this record, so erasing the record in DoDestroyQp
// ends the life of their pointer.
struct QueuePairRecord {
  ibv_qp qp;
  ibv_qp_attr attr;
  // Shallow copy of the creation request: the queue pointers in it are the caller's and are not
  // kept alive here.
  ibv_qp_init_attr init_attr;
};

// The provider's process-wide state; lives until the process ends.
struct MockState {
  // Not recursive: a function holding it must not call another one here that locks it.
  std::mutex mutex;
  ibv_comp_channel* completion_channel = nullptr;
  ibv_cq* completion_queue = nullptr;
  ibv_srq* shared_receive_queue = nullptr;
  std::map<uint32_t, std::unique_ptr<QueuePairRecord>> queue_pairs;
  // Not reset when queue pairs go away, so a test should read qp_num from its queue pair instead
  // of expecting 1.
  uint32_t next_qp_num = 1;
  std::vector<ibv_wc> completions;
  // Index of the first completion not yet polled. Polled entries stay in the vector until the next
  // completion queue is created.
  int next_poll = 0;
  // Armed notifications not yet used up: DoReqNotifyCq adds one, each event taken by DoGetCqEvent
  // removes one.
  int pending_notifications = 0;
  // Events taken and not yet acknowledged; it must never drop below zero.
  int num_events_got = 0;

  bool fail_create_qp = false;
  bool fail_create_srq = false;
  std::vector<unsigned int> ack_calls;
  std::vector<PostedWorkRequest> posted;
  int post_error = 0;
  std::vector<ModifyQpCall> modify_calls;
  // Target state to the error DoModifyQp returns for it; a state without an entry succeeds.
  std::map<int, int> modify_failures;
  uint8_t link_layer = IBV_LINK_LAYER_INFINIBAND;
  uint16_t lid = 1234;

  // Guards pds alone, so protection domain calls do not contend with the rest of the state.
  std::mutex pd_mutex;
  std::vector<std::unique_ptr<ibv_pd>> pds;
};

// Allocated once and never deleted, so threads or static destructors still running at process exit
// can use it.
MockState& State() {
  static auto* state = new MockState();
  return *state;
}

}  // namespace

ibv_comp_channel* DoCreateCompChannel(ibv_context* context) {
  MockState& state = State();
  CHECK(state.completion_channel == nullptr)
      << "More than one fake completion channel is not implemented";
  auto* channel = new ibv_comp_channel();
  channel->context = context;
  // Non-blocking, because DoGetCqEvent reads it while holding the state mutex: a blocking read on
  // a zero counter would keep AddCompletionEvent from ever writing the wake-up.
  channel->fd = eventfd(0, EFD_NONBLOCK);
  CHECK(channel->fd >= 0);
  channel->refcnt = 0;
  state.completion_channel = channel;
  return channel;
}

int DoDestroyCompChannel(ibv_comp_channel* channel) {
  MockState& state = State();
  CHECK(channel == state.completion_channel);
  // The count rises in DoCreateCq and falls in DoDestroyCq, so the completion queue has to be
  // destroyed first.
  CHECK(channel->refcnt == 0)
      << "Fake completion channel destroyed while reference count is non-zero";
  close(channel->fd);
  delete channel;
  state.completion_channel = nullptr;
  return 0;
}

ibv_cq* DoCreateCq(ibv_context* context, int cqe, void* cq_context, ibv_comp_channel* channel,
                   int /*comp_vector*/) {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  CHECK(state.completion_queue == nullptr)
      << "More than one fake completion queue is not implemented";
  CHECK(channel != nullptr && channel == state.completion_channel);
  auto* cq = new ibv_cq();
  cq->context = context;
  cq->channel = channel;
  cq->cq_context = cq_context;
  cq->cqe = cqe;
  channel->refcnt += 1;
  state.completion_queue = cq;
  // A new queue starts empty: completions added before this point are dropped, so script them
  // after the queue exists.
  state.completions.clear();
  state.next_poll = 0;
  state.pending_notifications = 0;
  state.num_events_got = 0;
  return cq;
}

int DoDestroyCq(ibv_cq* cq) {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  CHECK(cq != nullptr && cq == state.completion_queue);
  cq->channel->refcnt -= 1;
  delete cq;
  state.completion_queue = nullptr;
  return 0;
}

ibv_srq* DoCreateSrq(ibv_pd* pd, ibv_srq_init_attr* srq_init_attr) {
  MockState& state = State();
  if (state.fail_create_srq) {
    // Verbs create calls report failure as null plus errno, so both are set.
    errno = ENOMEM;
    return nullptr;
  }
  CHECK(state.shared_receive_queue == nullptr)
      << "More than one fake shared receive queue is not implemented";
  auto* srq = new ibv_srq();
  srq->context = pd->context;
  srq->srq_context = srq_init_attr->srq_context;
  srq->pd = pd;
  state.shared_receive_queue = srq;
  return srq;
}

int DoDestroySrq(ibv_srq* srq) {
  MockState& state = State();
  CHECK(srq != nullptr && srq == state.shared_receive_queue);
  delete srq;
  state.shared_receive_queue = nullptr;
  return 0;
}

int DoPostSrqRecv(ibv_srq* srq, ibv_recv_wr* wr, ibv_recv_wr** bad_wr) {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  CHECK(srq != nullptr && srq == state.shared_receive_queue);
  for (; wr != nullptr; wr = wr->next) {
    // post_error cannot change while the lock is held, so a chain is either recorded whole or
    // refused at its first request, which bad_wr then names.
    if (state.post_error != 0) {
      *bad_wr = wr;
      return state.post_error;
    }
    PostedWorkRequest posted;
    posted.is_receive = true;
    posted.shared_receive = true;
    posted.wr_id = wr->wr_id;
    // Copies the scatter/gather entries, not the memory they point to. The caller may reuse its
    // request structures after the call, while a test that follows the addresses sees the buffers
    // as they are at that later time.
    posted.sg_list.assign(wr->sg_list, wr->sg_list + wr->num_sge);
    state.posted.push_back(std::move(posted));
  }
  return 0;
}

void FailCreateSrq(bool fail) {
  State().fail_create_srq = fail;
}

std::vector<unsigned int> TakeAckCqEventsCalls() {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Hands over the log and leaves it empty, so a second call returns just what was added in
  // between.
  return std::exchange(state.ack_calls, {});
}

ibv_qp* DoCreateQp(ibv_pd* pd, ibv_qp_init_attr* qp_init_attr) {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.fail_create_qp) {
    errno = ENOMEM;
    return nullptr;
  }
  auto record = std::make_unique<QueuePairRecord>();
  std::memset(&record->qp, 0, sizeof(record->qp));
  std::memset(&record->attr, 0, sizeof(record->attr));
  record->init_attr = *qp_init_attr;
  // The inline verbs wrappers find their operation through the object's context, so this is what
  // leads ibv_post_send on this queue pair to DoPostSend.
  record->qp.context = pd->context;
  record->qp.pd = pd;
  record->qp.qp_num = state.next_qp_num++;
  // DoQueryQp reports this state until a first move succeeds.
  record->qp.state = IBV_QPS_UNKNOWN;
  // Taken before the move, which leaves record null; the object itself keeps its address.
  ibv_qp* const qp = &record->qp;
  state.queue_pairs[qp->qp_num] = std::move(record);
  return qp;
}

ibv_qp_init_attr GetCreationAttributes(uint32_t qp_num) {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto it = state.queue_pairs.find(qp_num);
  CHECK(it != state.queue_pairs.end()) << "Unknown fake queue pair " << qp_num;
  return it->second->init_attr;
}

void FailCreateQp(bool fail) {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.fail_create_qp = fail;
}

int DoDestroyQp(ibv_qp* qp) {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Found by number, not by address. Work requests already logged for this queue pair stay in the
  // log.
  auto it = state.queue_pairs.find(qp->qp_num);
  CHECK(it != state.queue_pairs.end()) << "Unknown fake queue pair " << qp->qp_num;
  state.queue_pairs.erase(it);
  return 0;
}

int DoModifyQp(ibv_qp* qp, ibv_qp_attr* attr, int attr_mask) {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  ModifyQpCall call;
  call.qp_num = qp->qp_num;
  call.attr = *attr;
  call.attr_mask = attr_mask;
  // Logged before the failure lookup, so TakeModifyQpCalls also shows moves that were refused.
  state.modify_calls.push_back(call);
  if ((attr_mask & IBV_QP_STATE) != 0) {
    auto failure = state.modify_failures.find(static_cast<int>(attr->qp_state));
    // A refused move leaves the state alone. After FailModifyQpTo(IBV_QPS_RTR, EINVAL), a queue
    // pair in INIT gets EINVAL from a move to RTR and stays in INIT.
    if (failure != state.modify_failures.end()) return failure->second;
    // Any state is accepted from any other; the order of moves is not checked here, so tests check
    // it from the logged calls.
    qp->state = attr->qp_state;
  }
  return 0;
}

std::vector<ModifyQpCall> TakeModifyQpCalls() {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return std::exchange(state.modify_calls, {});
}

void FailModifyQpTo(ibv_qp_state qp_state, int error) {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // A failure stays in force for each later move to that state until it is cleared with error 0.
  if (error == 0) {
    state.modify_failures.erase(static_cast<int>(qp_state));
  } else {
    state.modify_failures[static_cast<int>(qp_state)] = error;
  }
}

// Posting makes no completion; a test that wants one adds it with AddCompletionEvent, using the
// logged wr_id and qp_num.
int DoPostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad_wr) {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  for (; wr != nullptr; wr = wr->next) {
    if (state.post_error != 0) {
      *bad_wr = wr;
      return state.post_error;
    }
    PostedWorkRequest posted;
    posted.qp_num = qp->qp_num;
    posted.wr_id = wr->wr_id;
    posted.opcode = wr->opcode;
    posted.send_flags = wr->send_flags;
    posted.imm_data = wr->imm_data;
    // Copied whatever the opcode is; the address and rkey mean something for RDMA requests only.
    posted.remote_addr = wr->wr.rdma.remote_addr;
    posted.rkey = wr->wr.rdma.rkey;
    posted.sg_list.assign(wr->sg_list, wr->sg_list + wr->num_sge);
    state.posted.push_back(std::move(posted));
  }
  return 0;
}

int DoPostRecv(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr** bad_wr) {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  for (; wr != nullptr; wr = wr->next) {
    if (state.post_error != 0) {
      *bad_wr = wr;
      return state.post_error;
    }
    PostedWorkRequest posted;
    posted.qp_num = qp->qp_num;
    posted.is_receive = true;
    posted.wr_id = wr->wr_id;
    posted.sg_list.assign(wr->sg_list, wr->sg_list + wr->num_sge);
    state.posted.push_back(std::move(posted));
  }
  return 0;
}

std::vector<PostedWorkRequest> TakePostedWorkRequests() {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return std::exchange(state.posted, {});
}

// Applies to send, receive and shared receive posts alike, until set back to 0.
void SetPostError(int error) {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.post_error = error;
}

void SetPortAttributes(uint8_t link_layer, uint16_t lid) {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.link_layer = link_layer;
  state.lid = lid;
}

int DoQueryQp(ibv_qp* qp, ibv_qp_attr* attr, int attr_mask, ibv_qp_init_attr* init_attr) {
  // Both structures come back zeroed except for the state, and that is filled in only when the
  // mask asks for it. Creation attributes are available from GetCreationAttributes instead.
  std::memset(attr, 0, sizeof(*attr));
  std::memset(init_attr, 0, sizeof(*init_attr));
  if ((attr_mask & IBV_QP_STATE) != 0) {
    // A modify on another thread writes the state under the double's lock.
    MockState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    attr->qp_state = qp->state;
  }
  return 0;
}

int DoQueryGid(ibv_context* /*context*/, uint8_t port_num, int index, ibv_gid* gid) {
  CHECK(port_num == VerbsContext::TEST_PORT) << static_cast<int>(port_num);
  CHECK(index == VerbsContext::TEST_GID_INDEX) << index;
  // Copies the full size of the raw GID, so kMockGid must be at least that long.
  std::memcpy(gid->raw, kMockGid, sizeof(gid->raw));
  return 0;
}

// Answers the same for any port; SetPortAttributes changes what later queries see, not attributes
// already fetched.
int DoQueryPort(ibv_context* /*context*/, uint8_t /*port_num*/, ibv_port_attr* port_attr) {
  std::memset(port_attr, 0, sizeof(*port_attr));
  port_attr->state = IBV_PORT_ACTIVE;
  port_attr->gid_tbl_len = 3;
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  port_attr->lid = state.lid;
  port_attr->link_layer = state.link_layer;
  return 0;
}

ibv_pd* DoAllocPd(ibv_context* context) {
  MockState& state = State();
  auto pd = std::make_unique<ibv_pd>();
  pd->context = context;
  // Kept before the move into pds, which owns the domain until DoDeallocPd. Unlike the channel or
  // the completion queue, several domains may exist at once.
  ibv_pd* const result = pd.get();
  std::lock_guard<std::mutex> lock(state.pd_mutex);
  state.pds.push_back(std::move(pd));
  return result;
}

int DoDeallocPd(ibv_pd* pd) {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.pd_mutex);
  auto it = std::find_if(state.pds.begin(), state.pds.end(),
                         [pd](const std::unique_ptr<ibv_pd>& p) { return p.get() == pd; });
  CHECK(it != state.pds.end()) << "Unknown fake protection domain";
  state.pds.erase(it);
  return 0;
}

const char* DoWcStatusStr(ibv_wc_status status) {
  // Indexed by the numeric status, so the order must follow the ibv_wc_status enum:
  // IBV_WC_RETRY_EXC_ERR is 12 and sits at index 12.
  static const char* const kNames[] = {
      "IBV_WC_SUCCESS",           "IBV_WC_LOC_LEN_ERR",
      "IBV_WC_LOC_QP_OP_ERR",     "IBV_WC_LOC_EEC_OP_ERR",
      "IBV_WC_LOC_PROT_ERR",      "IBV_WC_WR_FLUSH_ERR",
      "IBV_WC_MW_BIND_ERR",       "IBV_WC_BAD_RESP_ERR",
      "IBV_WC_LOC_ACCESS_ERR",    "IBV_WC_REM_INV_REQ_ERR",
      "IBV_WC_REM_ACCESS_ERR",    "IBV_WC_REM_OP_ERR",
      "IBV_WC_RETRY_EXC_ERR",     "IBV_WC_RNR_RETRY_EXC_ERR",
      "IBV_WC_LOC_RDD_VIOL_ERR",  "IBV_WC_REM_INV_RD_REQ_ERR",
      "IBV_WC_REM_ABORT_ERR",     "IBV_WC_INV_EECN_ERR",
      "IBV_WC_INV_EEC_STATE_ERR", "IBV_WC_FATAL_ERR",
      "IBV_WC_RESP_TIMEOUT_ERR",  "IBV_WC_GENERAL_ERR",
  };
  const int value = static_cast<int>(status);
  // The table has 22 names, so 0 to 21 are looked up and 22 or a negative value gets the fallback
  // text.
  if (value < 0 || value >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) {
    return "<unknown ibv_wc_status value>";
  }
  return kNames[value];
}

int DoGetCqEvent(ibv_comp_channel* channel, ibv_cq** cq, void** cq_context) {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  CHECK(channel == state.completion_channel);
  CHECK(state.completion_queue != nullptr);
  // An event needs both an unpolled completion and an armed notification. Otherwise the call
  // returns -1 at once instead of blocking.
  if (state.next_poll < static_cast<int>(state.completions.size()) &&
      state.pending_notifications > 0) {
    // An event exists only for completions added since the last one was taken: after a re-arm
    // the completions still waiting to be polled raise none.
    uint64_t counter = 0;
    // Reading an eventfd returns the whole counter and zeroes it, so three completions added in a
    // row give one event, not three. With the counter at zero the read fails and the notification
    // stays armed.
    if (read(channel->fd, &counter, sizeof(counter)) != sizeof(counter)) return -1;
    state.num_events_got += 1;
    *cq = state.completion_queue;
    *cq_context = state.completion_queue->cq_context;
    state.pending_notifications -= 1;
    return 0;
  }
  return -1;
}

void DoAckCqEvents(ibv_cq* cq, unsigned int nevents) {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  CHECK(cq == state.completion_queue);
  // One call may acknowledge several events: with 5 taken, acknowledging 3 leaves 2, and
  // acknowledging 3 more gives -1 and fails the check below.
  state.num_events_got -= static_cast<int>(nevents);
  state.ack_calls.push_back(nevents);
  CHECK(state.num_events_got >= 0)
      << "More events acknowledged that the user got: " << state.num_events_got;
}

int DoReqNotifyCq(ibv_cq* cq, int solicited_only) {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  CHECK(cq == state.completion_queue);
  CHECK(solicited_only == 0) << "solicited_only is not implemented";
  // A count, not a flag: arming twice allows two events, provided new completions arrive between
  // them.
  state.pending_notifications += 1;
  return 0;
}

int DoPollCq(ibv_cq* cq, int num_entries, ibv_wc* wc) {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  CHECK(cq == state.completion_queue);
  const int available = static_cast<int>(state.completions.size()) - state.next_poll;
  // With 5 completions, next_poll at 3 and room for 16, n is 2. The lower bound of 0 turns a
  // negative num_entries into an empty poll.
  const int n = std::max(0, std::min(num_entries, available));
  for (int i = 0; i < n; ++i) {
    wc[i] = state.completions[state.next_poll + i];
  }
  state.next_poll += n;
  return n;
}

// The queue pair number is not looked up, so a test can also script completions for a queue pair
// that is unknown or already destroyed.
void AddCompletionEvent(uint32_t qp_num, uint64_t wr_id, ibv_wc_status status, ibv_wc_opcode opcode,
                        uint32_t byte_len, bool with_imm, uint32_t imm_data) {
  MockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  CHECK(state.completion_channel != nullptr);
  ibv_wc wc;
  std::memset(&wc, 0, sizeof(wc));
  wc.wr_id = wr_id;
  wc.status = status;
  wc.opcode = opcode;
  wc.byte_len = byte_len;
  // Stored as given, with no byte swapping, even when with_imm is false; readers must go by the
  // flag in wc_flags.
  wc.imm_data = imm_data;
  wc.qp_num = qp_num;
  wc.wc_flags = with_imm ? IBV_WC_WITH_IMM : 0;
  state.completions.push_back(wc);
  const uint64_t one = 1;
  // Written whether or not the queue is armed, so a completion added first and armed for
  // afterwards still yields its event. The mutex keeps DoGetCqEvent from running between the push
  // and this write.
  CHECK(write(state.completion_channel->fd, &one, sizeof(one)) == sizeof(one));
}

// Sets just the entries listed; others keep the value the caller's table had. Polling, arming and
// posting are not here because they go through the device context's ops.
void FillMockIbVerbs(IbVerbs* verbs) {
  verbs->ibv_get_cq_event = DoGetCqEvent;
  verbs->ibv_ack_cq_events = DoAckCqEvents;
  verbs->ibv_modify_qp = DoModifyQp;
  verbs->ibv_query_gid = DoQueryGid;
  verbs->ibv_create_comp_channel = DoCreateCompChannel;
  verbs->ibv_destroy_comp_channel = DoDestroyCompChannel;
  verbs->ibv_alloc_pd = DoAllocPd;
  verbs->ibv_create_cq = DoCreateCq;
  verbs->ibv_destroy_cq = DoDestroyCq;
  verbs->ibv_create_qp = DoCreateQp;
  verbs->ibv_query_qp = DoQueryQp;
  verbs->ibv_destroy_qp = DoDestroyQp;
  verbs->ibv_query_port = DoQueryPort;
  verbs->ibv_create_srq = DoCreateSrq;
  verbs->ibv_destroy_srq = DoDestroySrq;
  verbs->ibv_wc_status_str = DoWcStatusStr;
}

void MockContextDeleter::operator()(ibv_context* context) const {
  delete context;
}

MockContext CreateMockContext() {
  auto* context = new ibv_context();
  // Operations not assigned below stay null, so calling one of them through this context crashes.
  std::memset(static_cast<void*>(context), 0, sizeof(*context));
  context->ops.poll_cq = DoPollCq;
  context->ops.req_notify_cq = DoReqNotifyCq;
  context->ops.post_send = DoPostSend;
  context->ops.post_recv = DoPostRecv;
  context->ops.post_srq_recv = DoPostSrqRecv;
  return MockContext(context);
}

// The VerbsContext takes over the function table but gets a plain pointer to the device context.
// The caller owns that through the returned MockContext and must keep it for as long as the
// VerbsContext, or an object created on it, is in use.
MockContext InitializeForTest(VerbsContext* context) {
  auto verbs = std::make_unique<IbVerbs>();
  FillMockIbVerbs(verbs.get());
  MockContext mock_context = CreateMockContext();
  context->InitializeForTest(std::move(verbs), mock_context.get());
  return mock_context;
}

}  // namespace norvane::testing
