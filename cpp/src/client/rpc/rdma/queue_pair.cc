/*
 * Drives one reliable RDMA connection through connecting, sending, receiving, pulling the peer's
 * data, and draining for a reset or a close. Outgoing work passes through three verb queues, whose
 * slots come back from completion handlers or failed posts. Sends are posted with mutex_ held
 * shared, so state_ cannot change beneath them, while state changes hold it exclusively.
 * generation_ tracks outstanding work, and a drain begun by Reset or Close ends in
 * NotifyDrainComplete. Methods ending in Unmutexed expect the caller to hold mutex_; slots are
 * released without it, since a release can post the next verb on the same thread.
 */
#include "client/rpc/rdma/queue_pair.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>


#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/process.h"
#include "client/buffer/buffer_pool.h"
#include "client/log/logging.h"
#include "client/rpc/rdma/messages/message_format.h"
#include "client/rpc/rdma/messages/receive_message_context.h"
#include "client/rpc/rdma/messages/send_message_context.h"
#include "client/rpc/rdma/queue_pair_metrics.h"
#include "client/rpc/rdma/queue_pair_peers.h"
#include "client/rpc/rdma/verbs/gid.h"
#include "client/rpc/rdma/verbs/ib_verbs.h"
#include "client/rpc/rdma/verbs/rdma_constants.h"
#include "client/rpc/rdma/verbs/registered_buffer_allocator.h"
#include "client/rpc/rdma/verbs/verbs_context.h"
#include "client/rpc/wire/client_request_data.h"
#include "client/rpc/wire/record_marker.h"
#include "client/rpc/wire/response_header_arena.h"
#include "pbrpc/RPC.pb.h"
#include "pbrpc/VERBS.pb.h"

namespace norvane {

namespace {

// Names exactly the fields that FillInitAttributes sets. The two must change together, because the
// verbs library applies only the fields named in the mask.
constexpr int kInitMask = IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS;

// Shared by the first move to INIT in CreateVerbsQueuePair and by the one after a reset in
// NotifyDrainComplete. It clears the structure first, so a caller may reuse one that was filled
// for another transition.
void FillInitAttributes(VerbsContext* context, ibv_qp_attr* attr) {
  std::memset(attr, 0, sizeof(*attr));
  attr->qp_state = IBV_QPS_INIT;
  attr->pkey_index = 0;
  attr->port_num = static_cast<uint8_t>(context->ib_port());
  // Peers pull data; nothing is ever written into this side's memory.
  attr->qp_access_flags = IBV_ACCESS_REMOTE_READ;
}

// The names stand in the order of the ibv_qp_state values, so 3 gives "RTS" and 6 gives "ERR". A
// value outside 0 to 6 yields "unknown" instead of a read past the table.
const char* VerbsStateName(int state) {
  static const char* const kNames[] = {"RESET", "INIT", "RTR", "RTS", "SQD", "SQE", "ERR"};
  if (state < 0 || state >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) {
    return "unknown";
  }
  return kNames[state];
}

// Time base of last_message_sent_. Times compared with that field, such as the argument of
// SendKeepAliveIfIdle, have to come from the same steady clock.
int64_t NowNs() {
  return GetClock()->SteadyCoarseNowNs();
}

}  // namespace

// Returns a queue pair in INIT, or null after logging; on failure nothing is left for the caller
// to destroy. On success the caller holds it until it is handed to a QueuePair, whose destructor
// destroys it. One completion queue serves both directions, and with a non-null srq receives are
// taken from that shared queue.
ibv_qp* CreateVerbsQueuePair(VerbsContext* context, ibv_cq* cq, ibv_srq* srq) {
  ibv_qp_init_attr init_attr;
  std::memset(&init_attr, 0, sizeof(init_attr));
  init_attr.send_cq = cq;
  init_attr.recv_cq = cq;
  init_attr.srq = srq;
  // Sends and RDMA reads share the send queue: room for both admission limits at once.
  init_attr.cap.max_send_wr = kSendQueueDepth + kMaxRdmaReadsInFlight;
  init_attr.cap.max_recv_wr = static_cast<uint32_t>(rdmaRxDepth.Get());
  init_attr.cap.max_send_sge = static_cast<uint32_t>(kMaxSendScatterGatherElements);
  init_attr.cap.max_recv_sge = 1;
  init_attr.cap.max_inline_data = rdmaMaxInlineData.Get();
  init_attr.qp_type = IBV_QPT_RC;
  // With 0, a work request completes visibly only if it asks for it. The sends and reads built in
  // this file therefore set IBV_SEND_SIGNALED; without it no completion would come and the verb's
  // slot would never be given back.
  init_attr.sq_sig_all = 0;
  init_attr.qp_context = nullptr;
  IbVerbs* const verbs = IbVerbs::Get();
  ibv_qp* const qp = verbs->ibv_create_qp(context->pd(), &init_attr);
  if (qp == nullptr) {
    LOG(ERROR) << "Could not create QP: " << ErrnoToString(errno);
    return nullptr;
  }
  ibv_qp_attr attr;
  FillInitAttributes(context, &attr);
  const int result = verbs->ibv_modify_qp(qp, &attr, kInitMask);
  if (result != 0) {
    LOG(ERROR) << "qp=" << qp->qp_num << ": Failed to modify QP to INIT: " << ErrnoToString(result);
    // The number is copied because qp may no longer be read once it has been destroyed, and the
    // error message still needs it.
    const uint32_t qp_num = qp->qp_num;
    if (verbs->ibv_destroy_qp(qp) != 0) {
      LOG(ERROR) << "qp=" << qp_num << ": Failed to destroy qp in error path";
    }
    return nullptr;
  }
  return qp;
}

const char* QueuePair::StateToString(State state) {
  switch (state) {
    case State::INIT:
      return "INIT";
    case State::DRAIN_FOR_RESET:
      return "DRAIN_FOR_RESET";
    case State::DRAIN_FOR_CLOSE:
      return "DRAIN_FOR_CLOSE";
    case State::CLOSED:
      return "CLOSED";
    case State::CONNECTED:
      return "CONNECTED";
    case State::NOT_CONNECTED:
      return "NOT_CONNECTED";
  }
  return "unknown";
}

// The queue pair takes over qp and destroys it at the end. metrics_ is chosen by testing the
// member request_limiter_, not the parameter, which has been moved from by then; the member must
// therefore stay declared before metrics_. The verb queues and the generation keep a pointer to
// this object, so it cannot be moved or copied to another address.
QueuePair::QueuePair(VerbsContext* context, ibv_qp* qp, QueuePairServerInterface* server,
                     std::shared_ptr<RequestLimiterInterface> request_limiter,
                     std::string remote_name, std::string local_name, std::string peer_name,
                     bool is_fifo, const QosSettings& qos_settings)
    : qp_(qp),
      verbs_context_(context),
      last_message_sent_(NowNs()),
      server_(server),
      request_limiter_(std::move(request_limiter)),
      remote_address_(std::make_unique<pbrpc::QueuePairAddress>()),
      remote_name_(std::move(remote_name)),
      local_name_(std::move(local_name)),
      peer_name_(std::move(peer_name)),
      qos_settings_(qos_settings),
      is_fifo_(is_fifo),
      send_verb_queue_(this, kSendQueueDepth),
      rdma_read_verb_queue_(this, kMaxRdmaReadsInFlight),
      ack_id_verb_queue_(this, static_cast<int32_t>(kNumAckIds)),
      metrics_(request_limiter_ != nullptr ? &serverQueuePairMetrics : &clientQueuePairMetrics),
      generation_(this) {
  metrics_->queue_pairs.IncrementBy(1);
}

// A client has no server and no request limiter, which also selects the client metrics. The target
// serves both as the remote name shown in descriptions and as the peer name given to header
// parsing.
std::shared_ptr<QueuePair> QueuePair::CreateForClient(VerbsContext* context, ibv_qp* qp,
                                                      const std::string& rpc_target, bool is_fifo,
                                                      const QosSettings& qos_settings) {
  std::shared_ptr<QueuePair> queue_pair(new QueuePair(context, qp, nullptr, nullptr, rpc_target, "",
                                                      rpc_target, is_fifo, qos_settings));
  WriterMutexLock lock(&queue_pair->mutex_);
  return queue_pair;
}

// A request limiter is mandatory: receives come from its buffers and are returned to it in
// HandleServerReceiveCompletion. Its presence also selects the server metrics.
std::shared_ptr<QueuePair> QueuePair::CreateForServer(
    QueuePairServerInterface* server, VerbsContext* context, ibv_qp* qp,
    const std::string& local_name, bool is_fifo, const QosSettings& qos_settings,
    std::shared_ptr<RequestLimiterInterface> request_limiter) {
  CHECK(request_limiter != nullptr);
  std::shared_ptr<QueuePair> queue_pair(new QueuePair(context, qp, server,
                                                      std::move(request_limiter), "", local_name,
                                                      "TODO/clientsIporso", is_fifo, qos_settings));
  WriterMutexLock lock(&queue_pair->mutex_);
  // Packet sequence numbers have 24 bits, so the random start is cut to 0 to 16777215. GetAddress
  // announces this value and Connect uses it for sending, so it has to be set before either runs.
  queue_pair->psn_.store(static_cast<uint32_t>(lrand48() & 0xffffff));
  return queue_pair;
}

// Destroying a queue pair that is not CLOSED is fatal, so the owner has to call Close and wait for
// the drain to end first. The connection handle is dropped before the verbs object is destroyed.
QueuePair::~QueuePair() {
  metrics_->queue_pairs.IncrementBy(-1);
  CHECK(state_ == State::CLOSED);
  connection_.reset();
  const int result = IbVerbs::Get()->ibv_destroy_qp(qp_);
  CHECK(result == 0) << ": " << ErrnoToString(errno);
}

// For clients only. The two fields are written without mutex_, so this has to happen before other
// threads use the queue pair. Until transport_ is set, responses and connection failures can only
// be logged.
void QueuePair::SetTransport(std::shared_ptr<rpc::ConnectionHandle> connection,
                             QueuePairTransportInterface* transport) {
  CHECK(!IsServer());
  connection_ = std::move(connection);
  transport_ = transport;
}

bool QueuePair::IsFullyClosed() {
  ReaderMutexLock lock(&mutex_);
  return state_ == State::CLOSED;
}

QueuePair::State QueuePair::GetState() {
  ReaderMutexLock lock(&mutex_);
  return state_;
}

int64_t QueuePair::GetGenerationId() {
  ReaderMutexLock lock(&mutex_);
  return generation_.generation_id();
}

// Asks the device, whose state can run ahead of state_: the hardware moves to ERR by itself on a
// fatal error. A failed query is also reported as IBV_QPS_ERR, so callers cannot tell the two
// apart.
ibv_qp_state QueuePair::GetQueuePairState() {
  ibv_qp_attr attr;
  ibv_qp_init_attr init_attr;
  if (IbVerbs::Get()->ibv_query_qp(qp_, &attr, IBV_QP_STATE, &init_attr) != 0) {
    LOG(ERROR) << "qp=" << GetQpNum() << ": Failed to query QP: " << ErrnoToString(errno);
    return IBV_QPS_ERR;
  }
  return attr.qp_state;
}

std::string QueuePair::ShortDescription() const {
  return local_name_ + "->" + remote_name_ + "(qp=" + std::to_string(GetQpNum()) + ")";
}

// Builds what the peer needs for its own Connect. If the local port cannot be described, the
// result is an address with no field set, and the caller has to check for that.
pbrpc::QueuePairAddress QueuePair::GetAddress() {
  IbVerbs* const verbs = IbVerbs::Get();
  ibv_port_attr portinfo;
  CHECK(verbs->ibv_query_port(verbs_context_->context(),
                              static_cast<uint8_t>(verbs_context_->ib_port()), &portinfo) == 0);
  // On InfiniBand, LID 0 means that the port has not been given an address yet, so nothing could
  // reach it. Ethernet ports have no LID, and 0 is normal there.
  if (portinfo.link_layer != IBV_LINK_LAYER_ETHERNET && portinfo.lid == 0) {
    LOG(ERROR) << "qp=" << GetQpNum() << ": Couldn't get local LID";
    return pbrpc::QueuePairAddress();
  }
  ibv_gid gid;
  std::memset(&gid, 0, sizeof(gid));
  // With a negative index the GID stays all zero and is still sent as 16 bytes. The peer's
  // FillReadyToReceiveAttributes then finds no global address and routes by LID.
  if (verbs_context_->gid_index() >= 0) {
    if (verbs->ibv_query_gid(verbs_context_->context(),
                             static_cast<uint8_t>(verbs_context_->ib_port()),
                             verbs_context_->gid_index(), &gid) != 0) {
      LOG(ERROR) << "qp=" << GetQpNum() << ": Can't read sgid of index "
                 << verbs_context_->gid_index();
      return pbrpc::QueuePairAddress();
    }
  }
  pbrpc::QueuePairAddress address;
  address.set_gid(std::string(reinterpret_cast<const char*>(gid.raw), sizeof(gid.raw)));
  address.set_lid(portinfo.lid);
  address.set_qpn(GetQpNum());
  // The peer expects our first packet to carry this number, and Connect puts the same psn_ into
  // sq_psn. Changing psn_ between the two would leave the sides out of step.
  address.set_psn(psn_.load());
  return address;
}

// Prepares the move from INIT to RTR from the peer's address. It returns false with attr only
// partly filled when the GID has the wrong size, so the caller must not use attr then.
bool QueuePair::FillReadyToReceiveAttributes(const pbrpc::QueuePairAddress& remote,
                                             ibv_qp_attr* attr) {
  std::memset(attr, 0, sizeof(*attr));
  const bool ethernet = verbs_context_->link_layer() == IBV_LINK_LAYER_ETHERNET;
  attr->qp_state = IBV_QPS_RTR;
  attr->path_mtu = static_cast<ibv_mtu>(verbs_context_->active_mtu());
  attr->dest_qp_num = remote.qpn();
  attr->rq_psn = remote.psn();
  // The peer may have up to 16 reads outstanding against this side, which matches the limit of 16
  // that the read queue applies to outgoing reads.
  attr->max_dest_rd_atomic = 16;
  attr->min_rnr_timer = 15;
  attr->ah_attr.dlid = static_cast<uint16_t>(remote.lid());
  attr->ah_attr.sl = ethernet ? 0 : static_cast<uint8_t>(qos_settings_.ib_service_level);
  attr->ah_attr.src_path_bits = 0;
  attr->ah_attr.static_rate = 0;
  attr->ah_attr.port_num = static_cast<uint8_t>(verbs_context_->ib_port());
  // The GID comes from the peer: it is read only when it has exactly 16 bytes.
  const std::string& gid = remote.gid();
  if (gid.size() != kInfinibandGidSize) return false;
  // Only bytes 8 to 15, the interface id, decide. A GID with just the prefix in bytes 0 to 7
  // counts as not global, and the global routing header is then left out.
  bool is_global = false;
  for (size_t i = 8; i < kInfinibandGidSize; ++i) {
    if (gid[i] != 0) is_global = true;
  }
  attr->ah_attr.is_global = is_global ? 1 : 0;
  if (is_global) {
    std::memcpy(attr->ah_attr.grh.dgid.raw, gid.data(), kInfinibandGidSize);
    attr->ah_attr.grh.sgid_index = static_cast<uint8_t>(verbs_context_->gid_index());
    attr->ah_attr.grh.hop_limit = static_cast<uint8_t>(rdmaHopLimit.Get() & 0xff);
    // On Ethernet the DSCP occupies the upper six bits of the traffic class, above the two ECN
    // bits, hence the factor 4: DSCP 26 becomes 104. On InfiniBand the configured class is used as
    // it is.
    attr->ah_attr.grh.traffic_class = static_cast<uint8_t>(
        ethernet ? qos_settings_.roce_dscp * 4 : qos_settings_.ib_traffic_class);
    attr->ah_attr.grh.flow_label = 0;
  }
  return true;
}

// Takes the device from INIT through RTR to RTS under the exclusive lock. A failed step leaves
// NOT_CONNECTED, and calling Connect again from there is fatal; only Reset or Close leads out.
// SUPERSEDED means that a later reset has overtaken this attempt, and the state is left alone.
QueuePair::ConnectResult QueuePair::Connect(const pbrpc::QueuePairAddress& remote,
                                            int64_t connection_reset_generation) {
  WriterMutexLock lock(&mutex_);
  if (state_ == State::DRAIN_FOR_CLOSE || state_ == State::CLOSED) {
    LOG(INFO) << "qp=" << GetQpNum()
              << " failing QueuePair::Connect because the queue pair has been closed.";
    return ConnectResult::FAILED;
  }
  if (state_ == State::DRAIN_FOR_RESET) return ConnectResult::SUPERSEDED;
  CHECK(state_ == State::INIT);
  // The caller names the generation it negotiated for. With generation 3 current, a connect for 2
  // is SUPERSEDED, one for 3 goes on, and one for 4 is fatal, since nobody can have learned of a
  // generation that has not begun.
  CHECK(connection_reset_generation <= generation_.generation_id());
  if (connection_reset_generation < generation_.generation_id()) return ConnectResult::SUPERSEDED;

  IbVerbs* const verbs = IbVerbs::Get();
  ibv_qp_attr attr;
  if (!FillReadyToReceiveAttributes(remote, &attr)) {
    LOG(ERROR) << "qp=" << GetQpNum() << ": Could not connect queue pair: the remote gid has "
               << remote.gid().size() << " bytes instead of " << kInfinibandGidSize << " for ["
               << QueuePairAddressToString(remote) << "] " << DebugStringUnmutexed();
    // The device is still in INIT here, but the attempt counts as failed all the same, so that
    // messages posted from now on are refused.
    state_ = State::NOT_CONNECTED;
    return ConnectResult::FAILED;
  }
  int result =
      verbs->ibv_modify_qp(qp_, &attr,
                           IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
                               IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER);
  if (result != 0) {
    LOG(ERROR) << "qp=" << GetQpNum()
               << ": Could not connect queue pair: failed to modify QP to RTR: "
               << ErrnoToString(result) << " for [" << QueuePairAddressToString(remote) << "] "
               << DebugStringUnmutexed();
    state_ = State::NOT_CONNECTED;
    return ConnectResult::FAILED;
  }
  std::memset(&attr, 0, sizeof(attr));
  attr.qp_state = IBV_QPS_RTS;
  attr.sq_psn = psn_.load();
  // The wait for an acknowledgement is 4.096 microseconds times 2 to this power, so 12 gives about
  // 17 ms for each try. Together with retry_cnt it decides how soon a silent peer shows up as
  // IBV_WC_RETRY_EXC_ERR.
  attr.timeout = 12;
  attr.retry_cnt = static_cast<uint8_t>(rdmaNoAnswerRetries.Get() & 0xff);
  // The value 7 means retrying without limit when the peer has no receive posted, so a busy peer
  // slows the connection down but does not break it.
  attr.rnr_retry = 7;
  // Equal to kMaxRdmaReadsInFlight, so every read that holds a slot may be outstanding on the
  // wire.
  attr.max_rd_atomic = 16;
  result = verbs->ibv_modify_qp(qp_, &attr,
                                IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT |
                                    IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC);
  if (result != 0) {
    LOG(ERROR) << "qp=" << GetQpNum()
               << ": Could not connect queue pair: failed to modify QP to RTS: "
               << ErrnoToString(result);
    state_ = State::NOT_CONNECTED;
    return ConnectResult::FAILED;
  }
  *remote_address_ = remote;
  // Set before the receives are posted, because PostClientReceiveUnmutexed insists on CONNECTED.
  // The exclusive lock is still held, so no message of ours can go out and be answered before the
  // loop below has run.
  state_ = State::CONNECTED;
  if (!IsServer()) {
    for (ClientReceiveBuffer& record : generation_.GetClientReceiveBuffers()) {
      if (!PostClientReceiveUnmutexed(&record)) {
        LOG(ERROR) << "qp=" << GetQpNum() << ": could not post initial client-side receive";
      }
    }
  }
  return ConnectResult::SUCCESS;
}

// Starts a reset and returns at once; the transport hears of its end through NotifyResetComplete.
// After Close the call does nothing and leaves *next_generation unwritten. It is for clients: at
// the end of a drain for reset NotifyDrainComplete is fatal on a server.
void QueuePair::Reset(int64_t* next_generation) {
  if (GetLogging().IsEnabled(kLogInfo)) {
    // DebugString takes mutex_ itself, so the description is made before the exclusive lock is
    // taken.
    LOG(INFO) << "qp=" << GetQpNum() << ": Resetting Queue Pair " << DebugString();
  }
  {
    WriterMutexLock lock(&mutex_);
    if (state_ == State::DRAIN_FOR_CLOSE || state_ == State::CLOSED) {
      LOG(WARNING) << "qp=" << GetQpNum() << " Discarding Reset() after Close()";
      return;
    }
    *next_generation = generation_.GetNextGenerationNumber();
    CHECK(state_ == State::INIT || state_ == State::NOT_CONNECTED || state_ == State::CONNECTED)
        << "qp=" << GetQpNum() << ": Invalid state at Reset " << StateToString(state_);
    // From here new posts are refused, and the error state makes the device flush what is already
    // posted. Those flushed completions are what lets the generation drain.
    state_ = State::DRAIN_FOR_RESET;
    SetToErrorState();
  }
  // Called after the lock is released, because NotifyDrainComplete takes mutex_ exclusively and a
  // drain that ended inside this call could not get it.
  generation_.StartDrain();
}

// Starts the final drain; CLOSED is reached in NotifyDrainComplete, not here. A second Close is
// fatal unless the caller allows it, and then it does nothing.
void QueuePair::Close(bool allow_already_closed) {
  {
    WriterMutexLock lock(&mutex_);
    if (state_ == State::DRAIN_FOR_CLOSE || state_ == State::CLOSED) {
      CHECK(allow_already_closed) << "qp=" << GetQpNum()
                                  << ": Close() called on already closed queue pair";
      return;
    }
    // The device is already in ERR and the drain is already running, so only its goal changes.
    // NotifyDrainComplete reads state_ at the end and closes instead of resetting, and StartDrain
    // is not called a second time.
    if (state_ == State::DRAIN_FOR_RESET) {
      CHECK(!IsServer());
      LOG(INFO) << "qp=" << GetQpNum()
                << ": Closing queue pair that was already in DRAIN state for reset";
      state_ = State::DRAIN_FOR_CLOSE;
      return;
    }
    state_ = State::DRAIN_FOR_CLOSE;
    LOG(INFO) << "qp=" << GetQpNum() << ": closing (set to ERR) " << DebugStringUnmutexed();
    SetToErrorState();
  }
  generation_.StartDrain();
}

// In ERR the device completes every outstanding work request with IBV_WC_WR_FLUSH_ERR and takes no
// new work. Failure is fatal, because without the flush a drain would wait for completions that
// may not come.
void QueuePair::SetToErrorState() {
  ibv_qp_attr attr;
  std::memset(&attr, 0, sizeof(attr));
  attr.qp_state = IBV_QPS_ERR;
  const int result = IbVerbs::Get()->ibv_modify_qp(qp_, &attr, IBV_QP_STATE);
  CHECK(result == 0) << "qp=" << GetQpNum()
                     << ": Failed to modify QP to ERR: " << ErrnoToString(errno);
}

// The send queue goes first: cancelling a multi-part message there releases an acknowledgement-id
// slot, which can push a waiting message on into the send queue. As the connection is no longer
// CONNECTED, that message is failed when it is posted. The generation id is read once, so all
// cancelled messages report the generation that is ending.
void QueuePair::CancelBackloggedVerbs() {
  const int64_t generation_id = generation_.generation_id();
  send_verb_queue_.CancelBacklogged(generation_id);
  rdma_read_verb_queue_.CancelBacklogged(generation_id);
  ack_id_verb_queue_.CancelBacklogged(generation_id);
}

// Ends a drain: it fails what is still waiting, then either closes for good or brings the device
// back to INIT for the next generation. It must run after Reset or Close, as any other state is
// fatal.
void QueuePair::NotifyDrainComplete() {
  // No lock here: failure callbacks may call into the queue pair again.
  sending_multi_part_messages_.RemoveAndFailAll(&generation_);
  CancelBackloggedVerbs();

  // Locked and unlocked by hand because both outcomes call the transport after the unlock. The
  // transport may then use methods that take mutex_.
  mutex_.lock();
  CHECK(state_ == State::DRAIN_FOR_CLOSE || state_ == State::DRAIN_FOR_RESET)
      << "qp=" << GetQpNum() << ": Invalid state at NotifyDrainComplete:" << StateToString(state_);
  if (state_ == State::DRAIN_FOR_CLOSE) {
    // From this point the destructor accepts the queue pair, so members are not touched again
    // except to notify the transport.
    state_ = State::CLOSED;
    mutex_.unlock();
    if (!IsServer() && transport_ != nullptr) transport_->NotifyCloseComplete();
    return;
  }
  IbVerbs* const verbs = IbVerbs::Get();
  ibv_qp_attr attr;
  std::memset(&attr, 0, sizeof(attr));
  attr.qp_state = IBV_QPS_RESET;
  int result = verbs->ibv_modify_qp(qp_, &attr, IBV_QP_STATE);
  CHECK(result == 0) << "qp=" << GetQpNum() << ": "
                     << "Failed to modify QP to RESET: " << ErrnoToString(result);
  FillInitAttributes(verbs_context_, &attr);
  result = verbs->ibv_modify_qp(qp_, &attr, kInitMask);
  CHECK(result == 0) << "qp=" << GetQpNum() << ": "
                     << "Failed to modify QP to INIT: " << ErrnoToString(result);
  // The sorter, the generation number and the message ids start over together under the lock.
  // Numbering begins at 1 again for the new connection, so ids left over from the old one would
  // not fit the sequence.
  message_sorter_.Reset();
  generation_.StartNextGeneration();
  next_message_id_.exchange(1);
  // Registered before INIT becomes visible. Once the lock is released another thread may connect
  // or reset again, and this entry keeps the new generation from draining fully until the
  // transport has been notified.
  generation_.RegisterOwning(QueuePairGeneration::DRAIN_FROM_PREVIOUS_GENERATION_FINALIZING);
  state_ = State::INIT;
  mutex_.unlock();
  CHECK(!IsServer());
  if (transport_ != nullptr) transport_->NotifyResetComplete();
  generation_.UnregisterOwning(QueuePairGeneration::DRAIN_FROM_PREVIOUS_GENERATION_FINALIZING);
}

std::string QueuePair::DescribeFailedCompletion(ibv_wc_status status, WorkRequestId wr_id,
                                                uint32_t qp_num) {
  std::ostringstream text;
  text << "Received " << IbVerbs::Get()->ibv_wc_status_str(status) << " for wr " << wr_id
       << " qp=" << qp_num;
  return text.str();
}

// Sorts failed completions. Flushed work is only counted, since it is the normal result of the
// error state; an exhausted retry counter and any other status fail the connection. Passing a
// successful status is fatal. It does not release slots or registrations, which stays with the
// calling handler.
void QueuePair::HandleError(WorkRequestId wr_id, ibv_wc_status status, int64_t generation) {
  if (status == IBV_WC_WR_FLUSH_ERR) {
    metrics_->flushed_errors.Increment();
    return;
  }
  if (status == IBV_WC_RETRY_EXC_ERR) {
    LOG(WARNING) << "qp=" << GetQpNum() << ": Transport Retry Counter Exceeded ("
                 << rdmaNoAnswerRetries.Get() << " retries) for wr_id=" << wr_id
                 << ", closing queue pair " << DebugString();
    metrics_->closed_connection_transport_retry_counter_errors.Increment();
    FailConnection(DescribeFailedCompletion(status, wr_id, GetQpNum()), generation);
    return;
  }
  CHECK(status != IBV_WC_SUCCESS);
  metrics_->closed_connection_unknown_error.Increment();
  LOG(ERROR) << "qp=" << GetQpNum() << ": unexpected completion on wr_id=" << wr_id
             << " with status 0x" << std::hex << static_cast<int>(status) << std::dec << " ("
             << IbVerbs::Get()->ibv_wc_status_str(status) << ") for " << DebugString();
  FailConnection(DescribeFailedCompletion(status, wr_id, GetQpNum()), generation);
}

// A server puts the device into ERR, so its remaining work is flushed. A client only reports
// CONNECTION_FAILED with the generation concerned and leaves state_ and the device as they are;
// the transport decides what follows. Without a transport the failure is just logged.
void QueuePair::FailConnection(const std::string& reason, int64_t generation) {
  if (IsServer()) {
    SetToErrorState();
    return;
  }
  if (transport_ == nullptr) {
    LOG(ERROR) << "qp=" << GetQpNum() << ": no transport to fail the connection: " << reason;
    return;
  }
  transport_->HandleReceivedMessage(rpc::TransportInterface::CONNECTION_FAILED, reason,
                                    BufferView(), BufferView(), BufferView(), generation,
                                    rpc::TransportInterface::NO_RESPONSE_NUMBER);
}

// Judges a failed post while the caller holds mutex_. A full queue is logged and tolerated; any
// other error is accepted only if the device is in ERR, where refusals are expected, and is fatal
// otherwise because the work request itself must then be malformed.
void QueuePair::CheckFailedPostUnmutexed(int error, const char* queue_full_text) {
  if (error == ENOMEM) {
    LOG(WARNING) << "qp=" << GetQpNum() << ": " << queue_full_text
                 << QueuePairAddressToString(*remote_address_);
    return;
  }
  CHECK(GetQueuePairState() == IBV_QPS_ERR) << DebugStringUnmutexed();
}

// Called on successful completion of a send, not when it is posted, so messages stuck in the queue
// do not make the connection look active.
void QueuePair::MarkMessageSent() {
  last_message_sent_.store(NowNs());
}

// Gives the generation that a failing message should be blamed on. In INIT or NOT_CONNECTED the
// new generation has not carried anything yet, so with generation 3 the answer is 2; when
// CONNECTED or draining it is 3. Generation 0 has no predecessor and stays 0.
int64_t QueuePair::SendersGenerationUnmutexed() {
  const int64_t current = generation_.generation_id();
  if ((state_ == State::INIT || state_ == State::NOT_CONNECTED) && current > 0) {
    return current - 1;
  }
  return current;
}

// Checks and numbers a message, records its sizes and hands it to the right queue. The callback
// hears of a refusal on this thread, before the method returns; accepted messages report through
// their SendMessageContext.
void QueuePair::SendMessage(const std::vector<BufferView>& buffers, uint32_t call_id,
                            int32_t response_number,
                            rpc::TransportInterface::SendCallback callback) {
  uint32_t message_id = next_message_id_.fetch_add(1);
  // The 32-bit counter wraps after 4294967295, and 0 is skipped, so the message following that id
  // gets 1.
  if (message_id == 0) message_id = next_message_id_.fetch_add(1);
  const std::string refusal = SendMessageContext::CheckMessage(buffers);
  if (!refusal.empty()) {
    LOG(ERROR) << "qp=" << GetQpNum() << ": cannot send message packet_id=" << message_id << ": "
               << refusal;
    if (callback) {
      // The inner block ends the shared lock before the callback runs, so the callback may call
      // into the queue pair.
      int64_t generation_id;
      {
        ReaderMutexLock lock(&mutex_);
        generation_id = SendersGenerationUnmutexed();
      }
      callback({call_id}, rpc::TransportInterface::CONNECTION_FAILED, refusal, generation_id);
    }
    return;
  }
  auto message = std::make_unique<SendMessageContext>(
      message_id, call_id, response_number, std::move(callback), buffers,
      kMaxSendScatterGatherElements);
  const int64_t total_size = message->GetTotalSize();
  // Counts the bytes inside the packet plus those the peer will fetch by RDMA: 200 direct bytes
  // and 5000 in RDMA parts give 5200. A message counts as small if this sum would have fitted one
  // packet next to the packet header.
  const int64_t with_rdma = total_size + static_cast<int64_t>(message->GetTotalRdmaDataSize());
  const int64_t num_buffers = message->GetNumBuffers();
  metrics_->bytes_tx.IncrementBy(total_size);
  metrics_->message_size_direct.Add(total_size, 1);
  if (with_rdma <= kVerbsPacketSize - static_cast<int64_t>(sizeof(MessageFormat))) {
    metrics_->buffers_per_small_message.Add(num_buffers, 1);
  }
  metrics_->buffers_per_message.Add(num_buffers, 1);
  metrics_->message_size_including_rdma_parts.Add(with_rdma, 1);
  if (message->HasRdmaParts()) metrics_->messages_with_rdma.Increment();
  EnqueueMessage(std::move(message));
}

// A multi-part message needs two slots, first an acknowledgement id and then a send slot;
// AckIdLimitVerb::Post moves it from one queue to the other. The send slot returns when the send
// completes, the other one when the peer acknowledges.
void QueuePair::EnqueueMessage(std::unique_ptr<SendMessageContext> message) {
  if (message->HasRdmaParts()) {
    ack_id_verb_queue_.PostMessage(std::move(message));
  } else {
    send_verb_queue_.PostMessage(std::move(message));
  }
}

// now has to come from the same clock as NowNs. An idle time exactly equal to the limit does not
// send yet.
void QueuePair::SendKeepAliveIfIdle(int64_t now) {
  if (now - last_message_sent_.load() > kKeepAliveIdleNs) SendKeepAlive();
}

void QueuePair::SendKeepAlive() {
  // A server fails the connection over a keep-alive (only servers send them), so a client
  // queue pair never offers one.
  if (!IsServer()) return;
  send_verb_queue_.PostKeepAlive();
}

// Runs with a send slot held for the message, and an acknowledgement-id slot too if it has RDMA
// parts. It ends in one of three ways: posted, where the completion releases the send slot; put
// back into the backlog because the device is full; or failed, where both slots are released here.
void QueuePair::PostMessage(std::unique_ptr<SendMessageContext> message) {
  ibv_send_wr wr;
  std::memset(&wr, 0, sizeof(wr));
  const bool has_rdma_parts = message->HasRdmaParts();
  wr.wr_id = (has_rdma_parts ? WorkRequestId::ForSendMessageWithRdma(message.get())
                             : WorkRequestId::ForSendMessageWithoutRdma(message.get()))
                 .GetValue();
  wr.sg_list = message->GetScatterGatherList();
  wr.num_sge = static_cast<int>(message->GetScatterGatherListSize());
  wr.opcode = IBV_WR_SEND;
  wr.send_flags = IBV_SEND_SIGNALED;
  if (message->SendInline()) {
    wr.send_flags |= IBV_SEND_INLINE;
    metrics_->inline_messages.Increment();
  }
  int64_t failed_generation_id = -1;
  bool requeue = false;
  {
    // Held shared from the state check to the post. Reset and Close need it exclusively, so they
    // cannot move the device to ERR or start a drain between the two.
    ReaderMutexLock lock(&mutex_);
    failed_generation_id = SendersGenerationUnmutexed();
    if (state_ != State::CONNECTED) {
      LOG(INFO) << "qp=" << GetQpNum()
                << ": cancelling send message packet_id=" << message->GetMessageId()
                << " because queue pair is in state " << StateToString(state_);
    } else {
      message->SetQueuePairGeneration(&generation_);
      if (has_rdma_parts) {
        // Registered before the post, because the peer's acknowledgement can arrive on another
        // thread as soon as the message is out. The id travels in the immediate data and comes
        // back the same way.
        const AckId ack_id = sending_multi_part_messages_.Insert(message.get());
        message->SetAckId(ack_id);
        wr.opcode = IBV_WR_SEND_WITH_IMM;
        wr.imm_data = ack_id.ToImmediateData();
        generation_.RegisterNonOwning(QueuePairGeneration::SEND_WITH_RDMA_IN_PROGRESS);
      }
      // Counted before the post for the same reason: the completion may unregister it before
      // ibv_post_send has returned here.
      generation_.RegisterOwning(QueuePairGeneration::SEND_VERBS_POSTED);
      CHECK(wr.num_sge <= kMaxSendScatterGatherElements) << wr.num_sge;
      ibv_send_wr* bad_wr = nullptr;
      const int error = ibv_post_send(qp_, &wr, &bad_wr);
      if (error == 0) {
        // The completion of the send finishes the message; with RDMA parts the registry owns it.
        message.release();
        return;
      }
      CheckFailedPostUnmutexed(error, "Unexpected send queue full ");
      if (error != ENOMEM) {
        LOG(ERROR) << "qp=" << GetQpNum() << ": "
                   << "Could not post send WR (message): " << ErrnoToString(error) << " "
                   << DebugStringUnmutexed() << " "
                   << "when sending packet id=" << message->GetMessageId();
      }
      // No completion will come for a refused post, so the registrations are undone here. Leaving
      // one behind would keep the generation from ever draining.
      generation_.UnregisterOwning(QueuePairGeneration::SEND_VERBS_POSTED);
      if (has_rdma_parts) {
        // The registry gives the message back; this call still owns it.
        (void)sending_multi_part_messages_.Remove(message->GetAckId());
        generation_.UnregisterNonOwning(QueuePairGeneration::SEND_WITH_RDMA_IN_PROGRESS);
      }
      if (error == ENOMEM) {
        // A full send queue is back-pressure: the message waits for the next completion.
        message->ClearQueuePairGeneration();
        // The message gives up its place in the registry but keeps its acknowledgement-id slot.
        // The next attempt runs this method again from the start and registers it anew, possibly
        // under another id.
        requeue = true;
      }
    }
  }
  if (requeue) {
    send_verb_queue_.Requeue(PostSendVerb(std::move(message)));
    return;
  }
  // Reached when the connection was not CONNECTED or the post failed for a reason other than a
  // full queue. The generation was taken under the lock, so it matches the state that caused the
  // failure.
  CHECK(failed_generation_id >= 0);
  message->Fail("Could not post send", failed_generation_id);
  // Done outside the lock, since each release can post the next waiting message through this same
  // method, which locks mutex_ again.
  send_verb_queue_.Release();
  if (has_rdma_parts) ack_id_verb_queue_.Release();
}

// Sends an empty packet whose whole content is the immediate data. The receiver reads 0 as a
// keep-alive, so no acknowledgement may encode to 0. The caller holds mutex_ in state CONNECTED
// and a send slot; on an error the registration is undone but the slot remains the caller's
// business.
int QueuePair::PostSendWithImmediateUnmutexed(uint32_t imm_data) {
  ibv_send_wr wr;
  std::memset(&wr, 0, sizeof(wr));
  wr.wr_id = WorkRequestId::ForSendAckOrKeepAlive(&generation_).GetValue();
  wr.opcode = IBV_WR_SEND_WITH_IMM;
  wr.imm_data = imm_data;
  wr.send_flags = IBV_SEND_SIGNALED;
  generation_.RegisterOwning(QueuePairGeneration::SEND_VERBS_POSTED);
  ibv_send_wr* bad_wr = nullptr;
  const int error = ibv_post_send(qp_, &wr, &bad_wr);
  if (error != 0) {
    generation_.UnregisterOwning(QueuePairGeneration::SEND_VERBS_POSTED);
    CheckFailedPostUnmutexed(error, "Unexpected send queue full ");
  }
  return error;
}

// Sends an acknowledgement while holding a send slot. Unless the post succeeds, in which case the
// completion releases the slot, it is given back here through Release or Requeue.
void QueuePair::PostAck(AckId ack, int64_t generation_id) {
  bool release = true;
  bool requeue = false;
  {
    ReaderMutexLock lock(&mutex_);
    if (state_ != State::CONNECTED) {
      LOG(INFO) << "qp=" << GetQpNum() << ": discarding RDMA ACK " << ack.GetId()
                << " for generation " << generation_id << " because is in state "
                << StateToString(state_);
    } else if (generation_id != generation_.generation_id()) {
      // An acknowledgement id means something only on the connection that delivered the message.
      // With generation 3 current, an acknowledgement for 2 is dropped, since after the reset the
      // peer could match it to a different message.
      CHECK(generation_.generation_id() > generation_id);
      LOG(INFO) << "qp=" << GetQpNum() << ": discarding RDMA ACK " << ack.GetId()
                << " for generation " << generation_id << " because QueuePair is now in generation "
                << generation_.generation_id();
    } else {
      const int error = PostSendWithImmediateUnmutexed(ack.ToImmediateData());
      if (error == 0) {
        release = false;
      } else {
        if (error == ENOMEM) {
          requeue = true;
        } else {
          LOG(ERROR) << "qp=" << GetQpNum()
                     << ": Could not post send WR (for ack): " << ErrnoToString(error) << " "
                     << DebugStringUnmutexed();
        }
      }
    }
  }
  if (requeue) {
    // A full send queue is back-pressure: the acknowledgement waits for the next completion.
    send_verb_queue_.Requeue(PostSendVerb(ack, generation_id));
  } else if (release) {
    send_verb_queue_.Release();
  }
}

// Unlike a message or an acknowledgement, a keep-alive is not queued again when the device is
// full: it is dropped and its slot released. A queue that is full already holds traffic, so
// nothing depends on it.
void QueuePair::PostKeepAlive() {
  bool release = true;
  {
    ReaderMutexLock lock(&mutex_);
    if (state_ != State::CONNECTED) {
      LOG(INFO) << "qp=" << GetQpNum() << ": dropping RDMA keep-alive because "
                << "queue pair is in state " << StateToString(state_);
    } else {
      const int error = PostSendWithImmediateUnmutexed(0);
      if (error == 0) {
        release = false;
      } else {
        LOG(ERROR) << "qp=" << GetQpNum()
                   << ": Could not post send WR (for keep-alive): " << ErrnoToString(error) << " "
                   << DebugStringUnmutexed();
      }
    }
  }
  if (release) send_verb_queue_.Release();
}

// Posts one read that holds a read slot. It takes no lock on the way to the device; mutex_ is
// needed only to describe a failure, so callers must not hold it. When the post fails for good,
// the message's context is told, so that it does not wait for a read that was never issued.
void QueuePair::PostRdmaRead(ibv_send_wr* work_request) {
  CHECK(work_request->num_sge <= kMaxSendScatterGatherElements) << work_request->num_sge;
  ibv_send_wr* bad_wr = nullptr;
  const int error = ibv_post_send(qp_, work_request, &bad_wr);
  if (error == 0) return;
  if (error == ENOMEM) {
    // The reads share the send queue; a full one is back-pressure: the read waits for the next
    // completion.
    LOG(WARNING) << "qp=" << GetQpNum() << ": Unexpected rdma queue full " << DebugString();
    // RdmaReadVerb copies the request and its element, so nothing points into the verb that is now
    // being posted and will be destroyed.
    rdma_read_verb_queue_.Requeue(RdmaReadVerb(work_request, work_request->sg_list));
    return;
  }
  // Released before the lock below is taken, as this may post another read on this thread and that
  // one may need the lock itself.
  rdma_read_verb_queue_.Release();
  {
    ReaderMutexLock lock(&mutex_);
    CheckFailedPostUnmutexed(error, "Unexpected rdma queue full ");
    LOG(ERROR) << "qp=" << GetQpNum() << ": Could not post RDMA READ WR: " << ErrnoToString(error)
               << " " << DebugStringUnmutexed();
  }
  const WorkRequestId work_request_id(work_request->wr_id);
  CHECK(work_request_id.GetType() == WorkRequestId::Type::RDMA_DATA_READ ||
        work_request_id.GetType() == WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ);
  // The flag tells the context whether the lost read was the extended parts table or a data part.
  work_request_id.GetReceiveMessageContext()->RecordReadFailure(
      work_request_id.GetType() == WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ);
}

// Allocates a packet buffer and posts it as a receive. The caller holds mutex_ and the state is
// CONNECTED. On false the record is empty again and no registration remains.
bool QueuePair::PostClientReceiveUnmutexed(ClientReceiveBuffer* record) {
  CHECK(!IsServer()) << "Server uses RequestLimiter on a SRQ";
  CHECK(state_ == State::CONNECTED);
  BufferView buffer = BufferView::Allocate(GetBufferPool(), kVerbsPacketSize);
  ibv_sge sge;
  sge.addr = reinterpret_cast<uint64_t>(buffer.data());
  sge.length = static_cast<uint32_t>(buffer.size());
  // Looked up before the buffer is moved into the record below, where the local view would no
  // longer describe the memory.
  sge.lkey = RegisteredBufferAllocator::LocalKeyOf(buffer);
  ibv_recv_wr wr;
  std::memset(&wr, 0, sizeof(wr));
  wr.wr_id = WorkRequestId::ForClientReceive(record).GetValue();
  wr.sg_list = &sge;
  wr.num_sge = 1;
  generation_.RegisterOwning(QueuePairGeneration::RECEIVE_VERBS_POSTED);
  // Stored before the post, since the completion handler takes the buffer from the record and may
  // run on another thread at once. The record also keeps the memory alive while the device writes
  // to it.
  record->buffer = std::move(buffer);
  ibv_recv_wr* bad_wr = nullptr;
  const int error = ibv_post_recv(qp_, &wr, &bad_wr);
  if (error == 0) return true;
  if (error == ENOMEM) {
    LOG(ERROR) << "qp=" << GetQpNum() << ": Unexpected receive queue full "
               << DebugStringUnmutexed();
  } else {
    CHECK(GetQueuePairState() == IBV_QPS_ERR);
  }
  LOG(ERROR) << "qp=" << GetQpNum() << ": Could not post recv WR: " << ErrnoToString(error) << " "
             << DebugStringUnmutexed();
  generation_.UnregisterOwning(QueuePairGeneration::RECEIVE_VERBS_POSTED);
  record->buffer.Reset();
  return false;
}

// A FIFO connection passes messages through the sorter by message id, because multi-part messages
// finish only after their reads and would otherwise be overtaken by later small ones. Other
// connections route at once.
void QueuePair::DeliverMessage(uint32_t message_id, const BufferView& header,
                               const BufferView& message, const BufferView& data,
                               int64_t generation_id, int32_t response_number) {
  if (!is_fifo_) {
    RouteMessage(header, message, data, generation_id, response_number);
    return;
  }
  // The views are captured by value, so the call does not depend on the caller's variables
  // whenever the sorter runs it.
  message_sorter_.Add(message_id, [this, header, message, data, generation_id, response_number] {
    RouteMessage(header, message, data, generation_id, response_number);
  });
}

void QueuePair::FailProtocol(const std::string& text, int64_t generation) {
  LOG(ERROR) << "qp=" << GetQpNum() << ": " << text;
  FailConnection(text, generation);
}

// Entry point for a completion. The low bits of wr_id name the kind of work, which selects the
// handler and with it the class the address is cast to. Failed completions go to the same
// handlers, because slots and registrations have to be returned in both cases.
void QueuePair::HandleMessageCompletion(WorkRequestId wr_id, ibv_wc_status status,
                                        ibv_wc_opcode opcode, int64_t immediate_data,
                                        uint32_t byte_count) {
  const WorkRequestId::Type type = wr_id.GetType();
  // The opcode is compared only on success: for a failed completion the verbs library leaves that
  // field undefined, while wr_id stays valid.
  if (status == IBV_WC_SUCCESS) {
    switch (type) {
      case WorkRequestId::Type::SEND_MESSAGE_WITHOUT_RDMA:
      case WorkRequestId::Type::SEND_MESSAGE_WITH_RDMA:
      case WorkRequestId::Type::SEND_ACK_OR_KEEPALIVE:
        CHECK(opcode == IBV_WC_SEND) << opcode;
        break;
      case WorkRequestId::Type::SERVER_RECEIVE:
      case WorkRequestId::Type::CLIENT_RECEIVE:
        CHECK(opcode == IBV_WC_RECV) << opcode;
        break;
      case WorkRequestId::Type::RDMA_DATA_READ:
      case WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ:
        CHECK(opcode == IBV_WC_RDMA_READ) << opcode;
        break;
      case WorkRequestId::Type::UNINITIALIZED:
        break;
    }
  }
  switch (type) {
    case WorkRequestId::Type::UNINITIALIZED:
      LOG(FATAL) << "qp=" << GetQpNum() << ": Completed work request of uninitialized type";
      return;
    case WorkRequestId::Type::SEND_MESSAGE_WITHOUT_RDMA:
      HandleSendMessageCompletion(wr_id, status);
      return;
    case WorkRequestId::Type::SEND_MESSAGE_WITH_RDMA:
      HandleSendMultiPartMessageCompletion(wr_id, status);
      return;
    case WorkRequestId::Type::SEND_ACK_OR_KEEPALIVE:
      HandleSendAckOrKeepAliveCompletion(wr_id, status);
      return;
    case WorkRequestId::Type::SERVER_RECEIVE:
      HandleServerReceiveCompletion(wr_id, status, immediate_data, byte_count);
      return;
    case WorkRequestId::Type::CLIENT_RECEIVE:
      HandleClientReceiveCompletion(wr_id, status, immediate_data, byte_count);
      return;
    case WorkRequestId::Type::RDMA_DATA_READ:
    case WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ:
      HandleRdmaReadCompletion(wr_id, status);
      return;
  }
}

// Finishes a message without RDMA parts. The completion owns the context that PostMessage released
// into wr_id and deletes it after its callback has been told.
void QueuePair::HandleSendMessageCompletion(WorkRequestId wr_id, ibv_wc_status status) {
  SendMessageContext* const context = wr_id.GetSendMessageContext();
  // Kept in a local variable because it is still needed after the context has been deleted.
  QueuePairGeneration* const generation = context->GetQueuePairGeneration();
  const int64_t generation_id = generation->generation_id();
  if (status != IBV_WC_SUCCESS) {
    context->Fail(DescribeFailedCompletion(status, wr_id, GetQpNum()), generation_id);
    HandleError(wr_id, status, generation_id);
  } else {
    MarkMessageSent();
    context->Complete(generation_id);
  }
  delete context;
  generation->UnregisterOwning(QueuePairGeneration::SEND_VERBS_POSTED);
  send_verb_queue_.Release();
  // Sends and reads share the device's send queue, so a finished send may also make room for a
  // read that was put back for lack of space.
  rdma_read_verb_queue_.Resume();
}

void QueuePair::HandleSendMultiPartMessageCompletion(WorkRequestId wr_id, ibv_wc_status status) {
  // The message itself belongs to the registry until its acknowledgement, which may already
  // have arrived and destroyed it.
  if (status != IBV_WC_SUCCESS) {
    // The address in wr_id is printed but never followed. A failed message is not reported here;
    // it stays in the registry until NotifyDrainComplete fails everything left in it.
    HandleError(wr_id, status, generation_.generation_id());
  } else {
    MarkMessageSent();
  }
  generation_.UnregisterOwning(QueuePairGeneration::SEND_VERBS_POSTED);
  send_verb_queue_.Release();
  rdma_read_verb_queue_.Resume();
}

// Here wr_id carries the generation itself, since an acknowledgement or keep-alive has no state of
// its own. A failed one is not sent again.
void QueuePair::HandleSendAckOrKeepAliveCompletion(WorkRequestId wr_id, ibv_wc_status status) {
  QueuePairGeneration* const generation = wr_id.GetQueuePairGeneration();
  if (status != IBV_WC_SUCCESS) {
    HandleError(wr_id, status, generation->generation_id());
  } else {
    MarkMessageSent();
  }
  generation->UnregisterOwning(QueuePairGeneration::SEND_VERBS_POSTED);
  send_verb_queue_.Release();
  rdma_read_verb_queue_.Resume();
}

// Returns the read slot and wakes stalled sends, then passes the result to the message's context.
// A finished table read first has its entries turned into further reads.
void QueuePair::HandleRdmaReadCompletion(WorkRequestId wr_id, ibv_wc_status status) {
  // A backlogged read is posted before this result is handled.
  rdma_read_verb_queue_.Release();
  send_verb_queue_.Resume();
  ReceiveMessageContext* const context = wr_id.GetReceiveMessageContext();
  const bool table = wr_id.GetType() == WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ;
  if (status != IBV_WC_SUCCESS) {
    HandleError(wr_id, status, generation_.generation_id());
    context->RecordReadFailure(table);
  } else if (!table) {
    context->RecordReadSuccess(false);
  } else if (HandleExtendedMultiPartTable(context)) {
    // Recorded only after the reads named by the table have been offered. An unusable table is
    // recorded as a failed table read, so the message cannot end as complete.
    context->RecordReadSuccess(true);
  } else {
    context->RecordReadFailure(true);
  }
}

void QueuePair::HandleClientReceiveCompletion(WorkRequestId wr_id, ibv_wc_status status,
                                              int64_t immediate_data, uint32_t byte_count) {
  CHECK(!IsServer());
  ClientReceiveBuffer* const record = wr_id.GetClientReceiveBuffer();
  // Leaves the record empty, so that the same record can take a fresh buffer when the receive is
  // posted again.
  BufferView buffer = std::exchange(record->buffer, BufferView());
  const int64_t generation_id = generation_.generation_id();
  if (status != IBV_WC_SUCCESS) {
    HandleError(wr_id, status, generation_id);
  } else {
    HandleSuccessfulReceiveCompletion(std::move(buffer), immediate_data, byte_count,
                                      generation_id);
    ReaderMutexLock lock(&mutex_);
    // The state is checked again under the lock, since handling the message may have led to a
    // reset or close. In that case the receive is not replaced, and the number of posted receives
    // falls as the generation drains.
    if (state_ == State::CONNECTED && !PostClientReceiveUnmutexed(record)) {
      LOG(WARNING) << "qp=" << GetQpNum() << ": Could not fill up receive "
                   << DebugStringUnmutexed();
    }
  }
  // Comes after the replacement has been registered, so the count does not drop to zero between
  // two receives of a live connection.
  record->generation()->UnregisterOwning(QueuePairGeneration::RECEIVE_VERBS_POSTED);
}

// The buffer slot belongs to the request limiter and returns to it on success and on failure
// alike. Servers do not go through a reset, so the generation passed on is always 0.
void QueuePair::HandleServerReceiveCompletion(WorkRequestId wr_id, ibv_wc_status status,
                                              int64_t immediate_data, uint32_t byte_count) {
  CHECK(IsServer());
  BufferView* const posted = wr_id.GetServerReceiveBuffer();
  if (status != IBV_WC_SUCCESS) {
    HandleError(wr_id, status, 0);
  } else {
    HandleSuccessfulReceiveCompletion(std::exchange(*posted, BufferView()), immediate_data,
                                      byte_count, 0);
  }
  // After a success the slot is already empty because the buffer was moved out; after a failure
  // this drops the unused buffer.
  posted->Reset();
  request_limiter_->ReturnReceiveBuffer(posted);
}

// Tells the packets apart by immediate data: 0 is a keep-alive, an acknowledgement id ends one of
// our multi-part messages, other data names a multi-part message of the peer, and none at all
// means a message contained in the packet. A combination that does not fit fails the connection.
void QueuePair::HandleSuccessfulReceiveCompletion(BufferView buffer, int64_t immediate_data,
                                                  uint32_t byte_count, int64_t generation) {
  if (immediate_data == 0) {
    metrics_->keep_alive_received.Increment();
    if (IsServer()) {
      FailProtocol("Received keep-alive as server", generation);
      return;
    }
    if (transport_ != nullptr) {
      transport_->HandleReceivedMessage(rpc::TransportInterface::NO_ERROR, "", BufferView(),
                                        BufferView(), BufferView(), generation,
                                        rpc::TransportInterface::NO_RESPONSE_NUMBER);
    }
    return;
  }
  if (immediate_data != NO_IMMEDIATE_DATA &&
      AckId::FromImmediateData(static_cast<uint32_t>(immediate_data)).IsAck()) {
    // The marker for absent immediate data was ruled out before the value is narrowed to 32 bits,
    // where it could look like a real one.
    const AckId ack = AckId::FromImmediateData(static_cast<uint32_t>(immediate_data));
    if (byte_count != 0) {
      FailProtocol("Received ACK " + std::to_string(ack.GetId()) + " carrying " +
                       std::to_string(byte_count) + " bytes",
                   generation);
      return;
    }
    // Taking the message out of the registry makes this call its owner. An acknowledgement that
    // matches no message, such as a repeated one, is dropped without releasing a slot, so that one
    // message cannot free two.
    SendMessageContext* const message = sending_multi_part_messages_.Remove(ack);
    if (message == nullptr) {
      LOG(ERROR) << "qp=" << GetQpNum() << ": received ACK packet for "
                 << "invalid ID " << ack.GetId();
      return;
    }
    // Read while the message still exists. The registration is removed only after Complete has
    // run, so the generation cannot finish draining during the callback.
    QueuePairGeneration* const message_generation = message->GetQueuePairGeneration();
    message->Complete(message_generation->generation_id());
    message_generation->UnregisterNonOwning(QueuePairGeneration::SEND_WITH_RDMA_IN_PROGRESS);
    ack_id_verb_queue_.Release();
    delete message;
    return;
  }
  // A packet: read in place, never beyond the receive buffer.
  if (buffer.size() < kVerbsPacketSize || byte_count > buffer.size()) {
    FailProtocol("Received " + std::to_string(byte_count) + " bytes into a receive buffer of " +
                     std::to_string(buffer.size()),
                 generation);
    return;
  }
  // The header may be read even if the packet is short, as for the log line below, because the
  // buffer was just checked to have full packet size.
  const auto* const packet = reinterpret_cast<const MessageFormat*>(buffer.data());
  if (!MessageFormat::IsValid(packet, byte_count)) {
    const std::string reason = "Packet too short qp=" + std::to_string(GetQpNum());
    LOG(ERROR) << "qp=" << GetQpNum() << ": Packet too short " << packet->ToString()
               << " length=" << byte_count;
    FailConnection(reason, generation);
    return;
  }
  metrics_->bytes_rx.IncrementBy(byte_count);
  // The part count and the immediate data must agree. Without parts there is nothing to
  // acknowledge; with parts the sender waits for an acknowledgement and has to supply the id for
  // it.
  if (packet->num_rdma_parts == 0) {
    if (immediate_data != NO_IMMEDIATE_DATA) {
      FailProtocol("Messages without RDMA are not acknowledged by ACK, but got something in "
                   "immediate_data: " +
                       std::to_string(ntohl(static_cast<uint32_t>(immediate_data))),
                   generation);
      return;
    }
    HandleDirectOnlyMessage(packet, buffer, byte_count, generation);
    return;
  }
  if (immediate_data == NO_IMMEDIATE_DATA) {
    FailProtocol(
        "Messages with RDMA parts need to be acknowledged with an ACK ID given in immediate data",
        generation);
    return;
  }
  HandleMultiPartMessage(AckId::FromImmediateData(static_cast<uint32_t>(immediate_data)), packet,
                         buffer, byte_count, generation);
}

// Splits a packet into offset, record marker, header, message and data. The marker has to lie
// inside the received bytes before it is read, and the lengths in it must account for every byte.
void QueuePair::HandleDirectOnlyMessage(const MessageFormat* packet, const BufferView& buffer,
                                        uint32_t byte_count, int64_t generation) {
  const int64_t offset = packet->GetDirectDataOffset();
  const int64_t marker_size = static_cast<int64_t>(RecordMarker::get_size());
  if (offset + marker_size > static_cast<int64_t>(byte_count)) {
    FailProtocol("Received bytes " + std::to_string(byte_count) + " in packet " +
                     packet->ToString() + " without a record marker",
                 generation);
    return;
  }
  const RecordMarker marker(buffer.data() + offset);
  // If the offset were 40 and the marker 12, lengths of 20, 30 and 100 would need exactly 202
  // bytes. The sum has 64 bits, so huge lengths cannot wrap round to a matching value, and
  // equality keeps the views below inside the packet.
  const uint64_t expected = static_cast<uint64_t>(offset + marker_size) + marker.header_len() +
                            uint64_t{marker.message_len()} + marker.data_len();
  if (expected != byte_count) {
    std::ostringstream reason;
    reason << "Received bytes " << byte_count << " in packet " << packet->ToString()
           << " with marker " << marker.ToString();
    LOG(ERROR) << "qp=" << GetQpNum() << ": " << reason.str() << " refs "
               << buffer.buffer()->references() << " " << DebugString() << "\n"
               << HexDump(buffer.CreateView({0, static_cast<int64_t>(byte_count)}));
    FailConnection(reason.str(), generation);
    return;
  }
  int64_t position = offset + marker_size;
  const BufferView header = buffer.CreateView({position, marker.header_len()});
  position += marker.header_len();
  // A length of 0 leaves a default view instead of an empty slice of the packet.
  BufferView message;
  if (marker.message_len() > 0) message = buffer.CreateView({position, marker.message_len()});
  position += marker.message_len();
  BufferView data;
  if (marker.data_len() > 0) data = buffer.CreateView({position, marker.data_len()});
  DeliverMessage(packet->id, header, message, data, generation, packet->response_number);
}

// Builds a read without posting it. wr.sg_list stays null, because the returned verb carries its
// own copy of sge and points to it when posted. The byte metric counts reads as they are built,
// whether or not they succeed.
RdmaReadVerb QueuePair::MakeRdmaRead(WorkRequestId wr_id, const MessageFormatRdmaEntry& entry,
                                     uint64_t local_address, uint32_t lkey) {
  ibv_sge sge;
  sge.addr = local_address;
  sge.length = entry.length;
  sge.lkey = lkey;
  ibv_send_wr wr;
  std::memset(&wr, 0, sizeof(wr));
  wr.wr_id = wr_id.GetValue();
  wr.opcode = IBV_WR_RDMA_READ;
  wr.send_flags = IBV_SEND_SIGNALED;
  wr.num_sge = 1;
  wr.wr.rdma.remote_addr = entry.address;
  wr.wr.rdma.rkey = entry.rkey;
  metrics_->bytes_remote_read.IncrementBy(entry.length);
  return RdmaReadVerb(&wr, &sge);
}

// Turns peer entries into reads, each with its own piece of the context's target buffer. Nothing
// is posted here, so the target is fully divided before any of these reads can complete. It
// returns false on an entry of length 0, which both callers treat as fatal; entries must have been
// validated first.
bool QueuePair::PrepareRemoteDataReads(ReceiveMessageContext* context, size_t count,
                                       const MessageFormatRdmaEntry* entries,
                                       std::vector<RdmaReadVerb>* reads) {
  reads->reserve(reads->size() + count);
  // One key covers all pieces, since they lie in the same registered buffer.
  const uint32_t lkey = RegisteredBufferAllocator::LocalKeyOf(context->GetReadTargetBuffer());
  for (size_t i = 0; i < count; ++i) {
    const MessageFormatRdmaEntry entry = entries[i];
    if (entry.length == 0) return false;
    const auto local_address = reinterpret_cast<uint64_t>(context->ConsumeReadTarget(entry.length));
    reads->push_back(
        MakeRdmaRead(WorkRequestId::ForRdmaDataRead(context), entry, local_address, lkey));
  }
  return true;
}

// Fetches the table of further entries into the context's own buffer. The distinct id type leads
// the completion to HandleExtendedMultiPartTable. The local verb may go away afterwards, because
// the queue copies the request and its element.
void QueuePair::SendExtendedPartsTableRead(ReceiveMessageContext* context,
                                           const MessageFormatRdmaEntry& table_entry) {
  const BufferView& table = context->GetExtendedPartsTable();
  const RdmaReadVerb read = MakeRdmaRead(WorkRequestId::ForRdmaExtendedPartsTableRead(context),
                                         table_entry, reinterpret_cast<uint64_t>(table.data()),
                                         RegisteredBufferAllocator::LocalKeyOf(table));
  rdma_read_verb_queue_.PostRdmaRead(&read.work_request_, &read.sge_);
}

// Reads beyond the 16 slots wait in the backlog: offering 20 to an idle queue posts 16 and holds 4
// until earlier ones complete.
void QueuePair::PostRdmaReads(std::vector<RdmaReadVerb>* reads) {
  for (RdmaReadVerb& read : *reads) {
    rdma_read_verb_queue_.PostRdmaRead(&read.work_request_, &read.sge_);
  }
}

// Starts fetching the parts of a multi-part message. It reserves budget and memory, creates the
// context under the lock, and then posts the reads; their completions carry the message on. The
// caller has already validated the packet.
void QueuePair::HandleMultiPartMessage(AckId ack, const MessageFormat* packet,
                                       const BufferView& buffer, uint32_t byte_count,
                                       int64_t generation) {
  // The size comes from the peer: what its unfinished messages may hold is bounded before
  // anything is allocated.
  MultiPartReceiveBudget::Reservation reservation;
  std::string refusal;
  if (!receive_budget_.Reserve(static_cast<int64_t>(packet->total_rdma_data_size), &reservation,
                               &refusal)) {
    FailProtocol("Refusing the " + std::to_string(packet->total_rdma_data_size) +
                     " bytes of RDMA parts of packet_id=" + std::to_string(packet->id) + ": " +
                     refusal,
                 generation);
    return;
  }
  BufferView read_target;
  // Allocated outside the lock. Running out of memory for a size chosen by the peer fails this
  // connection instead of ending the process.
  try {
    read_target = BufferView::Allocate(GetBufferPool(),
                                       static_cast<int64_t>(packet->total_rdma_data_size));
  } catch (const PosixErrorException& error) {
    FailProtocol("No buffer of " + std::to_string(packet->total_rdma_data_size) +
                     " bytes for the RDMA parts of packet_id=" + std::to_string(packet->id) +
                     ": " + error.what(),
                 generation);
    return;
  }
  ReceiveMessageContext* context = nullptr;
  {
    // The state check and the registration share one hold of the lock, so a drain cannot begin
    // between them and miss this message. On the early return no context exists yet, and no read
    // has been posted.
    ReaderMutexLock lock(&mutex_);
    if (state_ != State::CONNECTED) {
      LOG(INFO) << "qp=" << GetQpNum() << ": dropping multi-part message packet_id=" << packet->id
                << " after succesful initial receive, but before RDMA parts could"
                << " be received, because of queue pair is in state " << StateToString(state_);
      return;
    }
    CHECK(generation == generation_.generation_id());
    context = new ReceiveMessageContext(&generation_, packet->id, ack, packet->response_number,
                                        buffer.CreateView({0, byte_count}),
                                        packet->num_rdma_parts);
    generation_.RegisterOwning(QueuePairGeneration::RECEIVE_WITH_RDMA_PARTS_IN_PROGRESS);
  }
  context->SetReadTarget(std::move(read_target), std::move(reservation));
  // The reads are posted without the lock: a failed post takes it again, and the context keeps
  // the generation from finishing its drain meanwhile.
  std::vector<RdmaReadVerb> reads;
  const MessageFormatRdmaEntry* const entries = packet->GetRdmaEntries();
  if (context->HasExtendedPartsTable()) {
    // Entry 0 describes the table, so the packet itself holds one data part fewer than its entry
    // limit; these are entries 1 onwards.
    const size_t in_packet = static_cast<size_t>(kMaxNumRdmaEntriesInHeader - 1);
    // Validation refused parts of length 0, so the preparation succeeds.
    CHECK(PrepareRemoteDataReads(context, in_packet, entries + 1, &reads));
    // Sent only after the parts in the packet have taken their share of the target buffer. The
    // table may arrive on another thread at once, and its handler takes further pieces from the
    // same context.
    SendExtendedPartsTableRead(context, entries[0]);
  } else {
    CHECK(PrepareRemoteDataReads(context, packet->num_rdma_parts, entries, &reads));
  }
  // The context is not touched after this, since the completions of these reads may already be
  // working on it.
  PostRdmaReads(&reads);
}

// Offers the reads listed in a fetched table. On false none of them has been offered, and the
// caller records the failure with the context.
bool QueuePair::HandleExtendedMultiPartTable(ReceiveMessageContext* context) {
  {
    // The lock covers only the check and is gone before the reads are posted, because a failed
    // post in PostRdmaRead takes it again.
    ReaderMutexLock lock(&mutex_);
    if (state_ != State::CONNECTED) {
      LOG(INFO) << "qp=" << GetQpNum() << ": failing multi-part message ack_id="
                << context->GetAckId().GetId()
                << " after succesful receive of extended parts table, but before the remaining "
                   "RDMA parts could"
                << " be received, because of queue pair is in state " << StateToString(state_);
      return false;
    }
  }
  CHECK(context->HasExtendedPartsTable());
  const BufferView& table = context->GetExtendedPartsTable();
  // The count below is the table size divided by the entry size, so a remainder would silently
  // drop a partial entry; a table of 640 bytes with entries of 16 would give 40 reads.
  CHECK(table.size() % static_cast<int64_t>(sizeof(MessageFormatRdmaEntry)) == 0);
  const auto* const packet = reinterpret_cast<const MessageFormat*>(context->GetPacket().data());
  const auto* const entries = reinterpret_cast<const MessageFormatRdmaEntry*>(table.data());
  // The table comes from the peer: its entries pass the packet's checks before any read.
  if (!packet->IsValidExtendedPartsTable(entries)) {
    FailProtocol("Invalid extended parts table of packet_id=" + std::to_string(packet->id),
                 generation_.generation_id());
    return false;
  }
  std::vector<RdmaReadVerb> reads;
  CHECK(PrepareRemoteDataReads(
      context, static_cast<size_t>(table.size()) / sizeof(MessageFormatRdmaEntry), entries,
      &reads));
  PostRdmaReads(&reads);
  return true;
}

// Parses the RPC header and passes a request to the server or a response to the transport. Each
// side accepts just one direction, and a message that breaks the rules fails the whole connection
// rather than being skipped.
void QueuePair::RouteMessage(const BufferView& header, const BufferView& message,
                             const BufferView& data, int64_t generation_id,
                             int32_t response_number) {
  rpc::ResponseHeaderArena arena;
  pbrpc::RPCHeader* const rpc_header = arena.NewHeader();
  std::string error;
  if (rpc::VerifyAndParseRpcHeader(header, message, peer_name_, rpc_header, &error) != 0) {
    LOG(ERROR) << "qp=" << GetQpNum()
               << ": Could not parse header of received message, closing connection: " << error
               << " (" << header.size() << "," << message.size() << "," << data.size() << ")"
               << ", data: " << HexDump(header);
    FailConnection("Could not parse RPC header", generation_id);
    return;
  }
  // Everything that is not a request counts as a response. It needs a response number of 0 or
  // more, while a request must carry NO_RESPONSE_NUMBER.
  if (rpc_header->message_type() != pbrpc::RPC_REQUEST) {
    if (IsServer()) {
      FailProtocol("Received response as server", generation_id);
      return;
    }
    if (response_number < 0) {
      FailProtocol("Received response with response number " + std::to_string(response_number),
                   generation_id);
      return;
    }
    if (transport_ == nullptr) {
      LOG(ERROR) << "qp=" << GetQpNum() << ": dropping a received message: no transport";
      return;
    }
    transport_->HandleReceivedMessage(rpc::TransportInterface::NO_ERROR, "", header, message, data,
                                      generation_id, response_number);
    return;
  }
  if (!IsServer()) {
    FailProtocol("Received request as client", generation_id);
    return;
  }
  if (!rpc_header->has_request_header()) {
    FailProtocol("Received request without request header", generation_id);
    return;
  }
  if (response_number != rpc::TransportInterface::NO_RESPONSE_NUMBER) {
    FailProtocol("Received request with response number " + std::to_string(response_number),
                 generation_id);
    return;
  }
  const pbrpc::RPCHeader_RequestHeader& request = rpc_header->request_header();
  // Adds the request's data already held to the response size the client expects: 1000 bytes and
  // an estimate of 4000 give 5000. A missing estimate counts as 0.
  const int64_t memory_estimate =
      data.size() + (request.has_estimated_response_data_size_bytes()
                         ? request.estimated_response_data_size_bytes()
                         : 0);
  // The flag tells a real shard 0 from an absent shard id, for which 0 is passed as well.
  server_->RouteRequest(this, header, message, data, memory_estimate, request.has_shard_id(),
                        request.has_shard_id() ? request.shard_id() : 0);
}

// Fatal unless the text has exactly 16 bytes, so addresses received from a peer need a size check
// first, as in QueuePairAddressToString.
std::string QueuePair::GidToString(const std::string& gid) {
  CHECK(gid.size() == kInfinibandGidSize);
  GidBytes bytes;
  std::memcpy(bytes.data(), gid.data(), kInfinibandGidSize);
  // The namespace qualifier is needed: inside the class the plain name finds only the member
  // overloads, none of which takes GidBytes.
  return norvane::GidToString(bytes);
}

std::string QueuePair::GidToString(const ibv_gid& gid) {
  GidBytes bytes;
  std::memcpy(bytes.data(), gid.raw, kInfinibandGidSize);
  return norvane::GidToString(bytes);
}

// Prints only the fields that are set, so the empty address from a failed GetAddress appears as
// "QueuePairAddress()". A GID of the wrong size is shown as invalid instead of reaching the fatal
// check.
std::string QueuePair::QueuePairAddressToString(const pbrpc::QueuePairAddress& address) {
  std::ostringstream text;
  text << "QueuePairAddress(";
  if (address.has_qpn()) text << "qp_num=" << address.qpn();
  if (address.has_gid()) {
    if (address.gid().size() == kInfinibandGidSize) {
      text << " gid=" << GidToString(address.gid());
    } else {
      text << " gid=invalid";
    }
  }
  if (address.has_lid()) text << " lid=" << address.lid();
  if (address.has_psn()) text << " psn= " << address.psn();
  text << ")";
  return text.str();
}

// Reads remote_address_ and the generation, so the caller holds mutex_, shared or exclusive. It
// queries the device on each call, and if that fails the result is a short error text instead of
// the full description.
std::string QueuePair::DebugStringUnmutexed() {
  ibv_qp_attr attr;
  ibv_qp_init_attr init_attr;
  const int result = IbVerbs::Get()->ibv_query_qp(
      qp_, &attr,
      IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_AV |
          IBV_QP_PATH_MTU | IBV_QP_RQ_PSN | IBV_QP_SQ_PSN | IBV_QP_DEST_QPN,
      &init_attr);
  if (result != 0) {
    const std::string error = ErrnoToString(errno);
    LOG(ERROR) << "qp=" << GetQpNum() << ": Failed to query QP: " << error;
    return "Error: qp=" + std::to_string(GetQpNum()) + ": " + error;
  }
  std::ostringstream text;
  text << "qp=" << GetQpNum() << " type=" << (IsServer() ? "server" : "client")
       << " state=" << VerbsStateName(static_cast<int>(attr.qp_state)) << " ";
  text << remote_name_ << " (" << QueuePairAddressToString(*remote_address_)
       << " qp=" << attr.dest_qp_num << " psn=" << attr.rq_psn << ") <-";
  text << local_name_ << " (" << QueuePairAddressToString(GetAddress()) << " psn=" << attr.sq_psn
       << "), qos_settings=" << qos_settings_.ToString();
  text << ", current generation: " << generation_.DebugString();
  text << ", latest packet id: " << next_message_id_.load();
  text << ", send verb queue (" << send_verb_queue_.DebugString() << ")"
       << ", rdma read queue (" << rdma_read_verb_queue_.DebugString() << ")";
  if (IsServer()) text << " (" << request_limiter_->DebugString() << ")";
  // Nanoseconds divided down to whole seconds: 2500000000 shows as 2.
  text << ", last message sent: " << (NowNs() - last_message_sent_.load()) / 1000000000
       << " secs ago";
  return text.str();
}

// For callers that do not hold mutex_. Code that already has it must use DebugStringUnmutexed,
// because locking again could block the thread on itself.
std::string QueuePair::DebugString() {
  ReaderMutexLock lock(&mutex_);
  return DebugStringUnmutexed();
}

}  // namespace norvane
