// The in-process verbs provider: fills the IbVerbs table (client/rpc/rdma/verbs/ib_verbs.h) with
// functions that run in memory, so that the RDMA code runs without hardware or the verbs library.
// It supports exactly one completion channel, one completion queue and one shared receive queue,
// any number of queue-pair records, one fixed GID ("ABCDEFGHIJLMNOPQ" at port 1, index 3), and
// completions that the process injects with AddCompletionEvent; they arrive through the same
// channel, notification, event and poll calls as from a device. It transfers no data.
//
// Every misuse (a second channel, queue or SRQ, a foreign handle, an unknown queue pair, another
// port or GID index, solicited-only notification, more acknowledgements than events) is fatal.
//
// Thread-safety: the completion list, the counters, the queue-pair map, queue-pair states and the
// completion queue are guarded by one mutex; channel and SRQ creation and destruction, DoQueryGid
// and the port and PD functions take no lock.

#ifndef NORVANE_TESTING_VERBS_MOCK_IBVERBS_H_
#define NORVANE_TESTING_VERBS_MOCK_IBVERBS_H_

#include <memory>
#include <vector>

#include "client/rpc/rdma/verbs/ib_verbs.h"

namespace norvane {

class VerbsContext;

namespace testing {

// The provider's GID: 41 42 43 44 45 46 47 48 49 4a 4c 4d 4e 4f 50 51 (there is no "K").
inline constexpr char kMockGid[] = "ABCDEFGHIJLMNOPQ";

int DoGetCqEvent(ibv_comp_channel* channel, ibv_cq** cq, void** cq_context);
void DoAckCqEvents(ibv_cq* cq, unsigned int nevents);
int DoModifyQp(ibv_qp* qp, ibv_qp_attr* attr, int attr_mask);
int DoQueryGid(ibv_context* context, uint8_t port_num, int index, ibv_gid* gid);
ibv_comp_channel* DoCreateCompChannel(ibv_context* context);
int DoDestroyCompChannel(ibv_comp_channel* channel);
ibv_pd* DoAllocPd(ibv_context* context);
// Releases a PD made by DoAllocPd (not an entry of the plain provider table).
int DoDeallocPd(ibv_pd* pd);
ibv_cq* DoCreateCq(ibv_context* context, int cqe, void* cq_context, ibv_comp_channel* channel,
                   int comp_vector);
int DoDestroyCq(ibv_cq* cq);
ibv_qp* DoCreateQp(ibv_pd* pd, ibv_qp_init_attr* qp_init_attr);
int DoQueryQp(ibv_qp* qp, ibv_qp_attr* attr, int attr_mask, ibv_qp_init_attr* init_attr);
int DoDestroyQp(ibv_qp* qp);
int DoQueryPort(ibv_context* context, uint8_t port_num, ibv_port_attr* port_attr);
ibv_srq* DoCreateSrq(ibv_pd* pd, ibv_srq_init_attr* srq_init_attr);
int DoDestroySrq(ibv_srq* srq);
// Posting to the shared receive queue: recorded like DoPostRecv (qp_num 0, shared_receive set),
// or the error set by SetPostError.
int DoPostSrqRecv(ibv_srq* srq, ibv_recv_wr* wr, ibv_recv_wr** bad_wr);
// Makes the next DoCreateSrq calls fail (return null) while `fail` is true.
void FailCreateSrq(bool fail);
// The counts of the ibv_ack_cq_events calls since the last call, in order.
std::vector<unsigned int> TakeAckCqEventsCalls();
const char* DoWcStatusStr(ibv_wc_status status);
// The two operations of the provider's device context.
int DoPollCq(ibv_cq* cq, int num_entries, ibv_wc* wc);
int DoReqNotifyCq(ibv_cq* cq, int solicited_only);

// The two posting operations of the provider's device context: each work request of the chain
// is recorded (see TakePostedWorkRequests) and 0 returned, or the error set by SetPostError.
int DoPostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad_wr);
int DoPostRecv(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr** bad_wr);

// One posted work request as the provider saw it.
struct PostedWorkRequest {
  uint32_t qp_num = 0;
  bool is_receive = false;
  // A receive posted to the shared receive queue.
  bool shared_receive = false;
  uint64_t wr_id = 0;
  // Sends only.
  ibv_wr_opcode opcode = IBV_WR_SEND;
  unsigned int send_flags = 0;
  uint32_t imm_data = 0;
  uint64_t remote_addr = 0;
  uint32_t rkey = 0;
  std::vector<ibv_sge> sg_list;
};
// The work requests posted since the last call, in posting order.
std::vector<PostedWorkRequest> TakePostedWorkRequests();
// Makes every post fail with `error` (0: posts succeed again); nothing is recorded meanwhile.
void SetPostError(int error);

// One ibv_modify_qp call.
struct ModifyQpCall {
  uint32_t qp_num = 0;
  ibv_qp_attr attr{};
  int attr_mask = 0;
};
// The modify calls since the last call, in order (failed ones included).
std::vector<ModifyQpCall> TakeModifyQpCalls();
// Makes moves to `state` fail with `error` and leave the queue pair's state (0: they succeed).
void FailModifyQpTo(ibv_qp_state state, int error);

// The creation attributes of queue pair `qp_num`. REQUIRES: it exists (fatal otherwise).
ibv_qp_init_attr GetCreationAttributes(uint32_t qp_num);
// Makes the next DoCreateQp calls fail (return null) while `fail` is true.
void FailCreateQp(bool fail);

// What DoQueryPort reports as the port's link layer and LID (InfiniBand and 1234 at first).
void SetPortAttributes(uint8_t link_layer, uint16_t lid);

// Queues a completion and wakes whoever waits on the channel.
// REQUIRES: a completion channel exists.
void AddCompletionEvent(uint32_t qp_num, uint64_t wr_id, ibv_wc_status status, ibv_wc_opcode opcode,
                        uint32_t byte_len, bool with_imm, uint32_t imm_data);

// Fills the provider's 16 entries; the device list, device open, close and query, PD release and
// memory registration stay empty, and the table has no library.
void FillMockIbVerbs(IbVerbs* verbs);

struct MockContextDeleter {
  void operator()(ibv_context* context) const;
};
using MockContext = std::unique_ptr<ibv_context, MockContextDeleter>;

// A zero-filled device context without a device whose operation table has only poll_cq =
// DoPollCq, req_notify_cq = DoReqNotifyCq, post_send = DoPostSend, post_recv = DoPostRecv and
// post_srq_recv = DoPostSrqRecv.
MockContext CreateMockContext();

// Sets `context` up over the provider (VerbsContext::InitializeForTest with a filled table) and
// returns the provider's device context, which must outlive `context`.
MockContext InitializeForTest(VerbsContext* context);

}  // namespace testing
}  // namespace norvane

#endif  // NORVANE_TESTING_VERBS_MOCK_IBVERBS_H_
