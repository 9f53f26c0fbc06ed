// QueuePair: one reliable-connected RDMA queue pair that carries the RPC messages of one
// connection, in the client role (made by the RDMA RPC client, serving one QueuePairTransport)
// or the server role (made by the queue-pair server, with a request limiter and its shared
// receive queue). The role is fixed at creation.
//
// The same object lives through several connections of its peer. Its states:
//
//   INIT --Connect--> CONNECTED (verbs INIT -> RTR -> RTS), or NOT_CONNECTED when a move fails
//   INIT, NOT_CONNECTED, CONNECTED --Reset--> DRAIN_FOR_RESET --drain--> INIT (generation + 1)
//   INIT, NOT_CONNECTED, CONNECTED --Close--> DRAIN_FOR_CLOSE --drain--> CLOSED
//   DRAIN_FOR_RESET --Close (client)--> DRAIN_FOR_CLOSE
//
// Reset and Close put the verbs queue pair into ERR, so everything posted comes back flushed and
// releases its hold on the generation; when the last hold is gone the drain ends
// (NotifyDrainComplete): messages still waiting are failed, and the queue pair reconnects
// (after a reset) or is closed. A queue pair must be CLOSED before its last reference goes.
//
// Thread-safety: internally synchronised. `mutex_` is held exclusively by Connect, Reset, Close
// and the end of a drain, shared by every post and by the debug text. Drains are started only
// after the exclusive lock is released, because they may complete on the calling thread.
// Log lines name the queue pair as "qp=<number>".

#ifndef NORVANE_RPC_RDMA_QUEUE_PAIR_H_
#define NORVANE_RPC_RDMA_QUEUE_PAIR_H_

#include <infiniband/verbs.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/rpc/multicore/message_sorter.h"
#include "client/rpc/rdma/messages/multi_part_receive_budget.h"
#include "client/rpc/rdma/messages/queue_pair_generation.h"
#include "client/rpc/rdma/messages/queue_pair_interface.h"
#include "client/rpc/rdma/messages/sending_multi_part_message_registry.h"
#include "client/rpc/rdma/messages/verb_queue.h"
#include "client/rpc/rdma/messages/work_request_id.h"
#include "client/rpc/transport/transport_interface.h"
#include "client/rpc/wire/qos_settings.h"
#include "client/sync/mutex.h"

namespace norvane {

namespace pbrpc {
class QueuePairAddress;
}  // namespace pbrpc
namespace rpc {
class ConnectionHandle;
}  // namespace rpc

class QueuePairMetrics;
class QueuePairServerInterface;
class ReceiveMessageContext;
struct MessageFormat;
struct MessageFormatRdmaEntry;
class QueuePairTransportInterface;
class RequestLimiterInterface;
class VerbsContext;

inline constexpr size_t kInfinibandGidSize = 16;

// A new verbs queue pair on `context`'s protection domain, moved to INIT; null (with an Error
// line) when it cannot be created or moved. A client passes no shared receive queue. Its send
// queue has room for the sends and the RDMA reads that the verb queues admit together.
ibv_qp* CreateVerbsQueuePair(VerbsContext* context, ibv_cq* cq, ibv_srq* srq);

class QueuePair final : public QueuePairInterface {
 public:
  enum class State : int32_t {
    INIT = 0,
    DRAIN_FOR_RESET = 1,
    DRAIN_FOR_CLOSE = 2,
    CLOSED = 3,
    CONNECTED = 4,
    NOT_CONNECTED = 5,
  };
  enum class ConnectResult : int32_t { FAILED = 0, SUCCESS = 1, SUPERSEDED = 2 };

  // The state's name ("INIT", ...), "unknown" for any other value.
  static const char* StateToString(State state);

  // A client queue pair over `qp` (owned from now on) for the RPC target `rpc_target`; its PSN
  // is 0 until the transport sets one before each connect.
  static std::shared_ptr<QueuePair> CreateForClient(VerbsContext* context, ibv_qp* qp,
                                                    const std::string& rpc_target, bool is_fifo,
                                                    const QosSettings& qos_settings);
  // A server queue pair for the connect request of `local_name`, with a random 24-bit PSN.
  static std::shared_ptr<QueuePair> CreateForServer(
      QueuePairServerInterface* server, VerbsContext* context, ibv_qp* qp,
      const std::string& local_name, bool is_fifo, const QosSettings& qos_settings,
      std::shared_ptr<RequestLimiterInterface> request_limiter);

  // REQUIRES: CLOSED (fatal otherwise). Destroys the verbs queue pair.
  ~QueuePair() override;
  QueuePair(const QueuePair&) = delete;
  QueuePair& operator=(const QueuePair&) = delete;

  // Client only, once, right after creation.
  void SetTransport(std::shared_ptr<rpc::ConnectionHandle> connection,
                    QueuePairTransportInterface* transport);
  // The packet sequence number announced by the next GetAddress and used at RTS.
  void SetPsn(uint32_t psn) { psn_.store(psn); }
  uint32_t GetPsn() const { return psn_.load(); }

  uint32_t GetQpNum() const override { return qp_->qp_num; }
  const std::shared_ptr<rpc::ConnectionHandle>& GetTransport() const { return connection_; }
  bool IsServer() const override { return request_limiter_ != nullptr; }
  // Whether the queue pair hands received messages on in their order of sending (the FIFO flag
  // it was made with).
  bool is_fifo() const { return is_fifo_; }
  bool IsFullyClosed() EXCLUDES(mutex_);
  State GetState() EXCLUDES(mutex_);
  int64_t GetGenerationId() EXCLUDES(mutex_);
  // The verbs state of the queue pair; IBV_QPS_ERR (with an Error line) when it cannot be read.
  ibv_qp_state GetQueuePairState();
  // "<local>-><remote>(qp=<number>)".
  std::string ShortDescription() const;

  // This side's address for the connect handshake (all four fields), or an empty one (with an
  // Error line) when the port has no LID and is not Ethernet, or the GID cannot be read.
  pbrpc::QueuePairAddress GetAddress();
  // Connects to `remote` through RTR and RTS. `connection_reset_generation` is the generation the
  // caller's connect attempt belongs to: SUPERSEDED when a reset completed since (or one is
  // under way), FAILED when closed or a move fails (NOT_CONNECTED). A remote GID that is not 16
  // bytes long fails the connect. A client queue pair posts its 20 receives.
  // REQUIRES: INIT, or a draining or closed state; a generation not newer than the current one.
  ConnectResult Connect(const pbrpc::QueuePairAddress& remote, int64_t connection_reset_generation)
      EXCLUDES(mutex_);
  // Starts a drain for reset and writes the generation the queue pair will then have to
  // `*next_generation`; after Close it only logs "Discarding Reset() after Close()".
  // REQUIRES: not already draining for reset (fatal otherwise).
  void Reset(int64_t* next_generation) EXCLUDES(mutex_);
  // Starts a drain for close, or turns a running drain for reset into one.
  // REQUIRES: `allow_already_closed` when already closing or closed (fatal otherwise).
  void Close(bool allow_already_closed) EXCLUDES(mutex_);
  void NotifyDrainComplete() override EXCLUDES(mutex_);
  // Moves the verbs queue pair to ERR; fatal when that fails.
  void SetToErrorState();

  // A work completion with an error status: flushes are counted, everything else ends the
  // connection through FailConnection.
  void HandleError(WorkRequestId wr_id, ibv_wc_status status, int64_t generation) EXCLUDES(mutex_);
  // A client hands the failure (transport error 2, `reason`) to its transport; a server moves
  // its verbs queue pair to ERR for the repository to clean up. The transport's connection
  // resets the queue pair on this thread (Reset takes the lock).
  void FailConnection(const std::string& reason, int64_t generation) override EXCLUDES(mutex_);
  // "Received <status> for wr <id> qp=<number>".
  static std::string DescribeFailedCompletion(ibv_wc_status status, WorkRequestId wr_id,
                                              uint32_t qp_num);

  // Work-completion immediate data that carried none.
  static constexpr int64_t NO_IMMEDIATE_DATA = -1;
  // A keep-alive goes out only when the last send completed longer ago than this.
  static constexpr int64_t kKeepAliveIdleNs = 1000000000;

  // Sends one framed RPC message (record marker, header, message and data, as `buffers`). Its
  // outcome reaches `callback` exactly once: delivered (a multi-part message: acknowledged) or
  // failed with a text and the generation it failed in. A message that is never posted because
  // the queue pair is not connected fails in the generation its sender was connected to (see
  // SendersGenerationUnmutexed), so that a reset already under way is not taken for a failure
  // of the connection being made. `response_number` is NO_RESPONSE_NUMBER for requests.
  // Any thread; posts on this thread when a slot is free.
  void SendMessage(const std::vector<BufferView>& buffers, uint32_t call_id,
                   int32_t response_number, rpc::TransportInterface::SendCallback callback)
      EXCLUDES(mutex_);
  // Hands a built message to the acknowledgement-id queue (with RDMA parts) or the send queue.
  // A verb queue with a free slot posts on this thread (PostMessage takes the lock).
  void EnqueueMessage(std::unique_ptr<SendMessageContext> message) EXCLUDES(mutex_);
  // Offers a keep-alive when the last successful send completed more than a second before `now`
  // (coarse monotonic nanoseconds).
  void SendKeepAliveIfIdle(int64_t now) EXCLUDES(mutex_);
  void SendKeepAlive() EXCLUDES(mutex_);

  // One work completion of this queue pair, as the completion handler polled it: `immediate_data`
  // is the 32-bit immediate data still in network order, or NO_IMMEDIATE_DATA. Runs on a
  // completion-handler thread (or the test's); takes no queue-pair lock for dispatch.
  void HandleMessageCompletion(WorkRequestId wr_id, ibv_wc_status status, ibv_wc_opcode opcode,
                               int64_t immediate_data, uint32_t byte_count) EXCLUDES(mutex_);

  // Posting: the verb queues call these for verbs that hold one of their slots.
  void PostMessage(std::unique_ptr<SendMessageContext> message) override EXCLUDES(mutex_);
  void PostAck(AckId ack, int64_t generation_id) override EXCLUDES(mutex_);
  void PostKeepAlive() override EXCLUDES(mutex_);
  void PostRdmaRead(ibv_send_wr* work_request) override EXCLUDES(mutex_);
  // Posts a 10240-byte receive into `record`. REQUIRES: a client queue pair in CONNECTED, with
  // `mutex_` held by the caller (fatal otherwise for the first two).
  bool PostClientReceiveUnmutexed(ClientReceiveBuffer* record) REQUIRES_SHARED(mutex_);
  // Hands the message on (in order when FIFO) to the transport or the server; one that breaks the
  // protocol fails the connection on this thread (FailConnection).
  void DeliverMessage(uint32_t message_id, const BufferView& header, const BufferView& message,
                      const BufferView& data, int64_t generation_id,
                      int32_t response_number) override EXCLUDES(mutex_);
  VerbQueue<AckIdLimitVerb>* GetAckIdVerbQueue() override { return &ack_id_verb_queue_; }
  VerbQueue<PostSendVerb>* GetSendVerbQueue() override { return &send_verb_queue_; }
  VerbQueue<RdmaReadVerb>* GetRdmaReadVerbQueue() { return &rdma_read_verb_queue_; }
  QueuePairGeneration* GetGeneration() { return &generation_; }

  // The queue pair in one line; REQUIRES: `mutex_` held (reader or writer) by the caller.
  std::string DebugStringUnmutexed() REQUIRES_SHARED(mutex_);
  // The same under the reader lock.
  std::string DebugString() EXCLUDES(mutex_);

  // The 16 bytes of a GID as eight groups of four hex digits, an IPv4-mapped one followed by
  // "(a.b.c.d)". REQUIRES: 16 bytes (fatal otherwise).
  static std::string GidToString(const std::string& gid);
  static std::string GidToString(const ibv_gid& gid);
  // "QueuePairAddress(qp_num=.. gid=.. lid=.. psn= ..)" with the fields that are set.
  static std::string QueuePairAddressToString(const pbrpc::QueuePairAddress& address);

 private:
  QueuePair(VerbsContext* context, ibv_qp* qp, QueuePairServerInterface* server,
            std::shared_ptr<RequestLimiterInterface> request_limiter, std::string remote_name,
            std::string local_name, std::string peer_name, bool is_fifo,
            const QosSettings& qos_settings);

  // The fields of an RTR move to `remote`; false when its GID is not 16 bytes long.
  bool FillReadyToReceiveAttributes(const pbrpc::QueuePairAddress& remote, ibv_qp_attr* attr);
  // The failure callbacks of the cancelled verbs may call into the queue pair again.
  void CancelBackloggedVerbs() EXCLUDES(mutex_);

  void HandleSendMessageCompletion(WorkRequestId wr_id, ibv_wc_status status) EXCLUDES(mutex_);
  void HandleSendMultiPartMessageCompletion(WorkRequestId wr_id, ibv_wc_status status)
      EXCLUDES(mutex_);
  void HandleSendAckOrKeepAliveCompletion(WorkRequestId wr_id, ibv_wc_status status)
      EXCLUDES(mutex_);
  void HandleServerReceiveCompletion(WorkRequestId wr_id, ibv_wc_status status,
                                     int64_t immediate_data, uint32_t byte_count) EXCLUDES(mutex_);
  void HandleClientReceiveCompletion(WorkRequestId wr_id, ibv_wc_status status,
                                     int64_t immediate_data, uint32_t byte_count) EXCLUDES(mutex_);
  void HandleRdmaReadCompletion(WorkRequestId wr_id, ibv_wc_status status) EXCLUDES(mutex_);
  // Classifies one received packet: keep-alive, acknowledgement, direct-only or multi-part.
  void HandleSuccessfulReceiveCompletion(BufferView buffer, int64_t immediate_data,
                                         uint32_t byte_count, int64_t generation) EXCLUDES(mutex_);
  void HandleDirectOnlyMessage(const MessageFormat* packet, const BufferView& buffer,
                               uint32_t byte_count, int64_t generation) EXCLUDES(mutex_);
  void HandleMultiPartMessage(AckId ack, const MessageFormat* packet, const BufferView& buffer,
                              uint32_t byte_count, int64_t generation) EXCLUDES(mutex_);
  // After the table read: checks the table and starts the reads it describes; false when the
  // message is to fail instead.
  bool HandleExtendedMultiPartTable(ReceiveMessageContext* context) EXCLUDES(mutex_);
  // A signalled RDMA READ of `entry`'s remote bytes into `local_address` (of the registration
  // `lkey`), its single element beside it; counts the bytes in the remote-read metric.
  RdmaReadVerb MakeRdmaRead(WorkRequestId wr_id, const MessageFormatRdmaEntry& entry,
                            uint64_t local_address, uint32_t lkey);
  // Read work requests (each with its own element) for the parts `entries` describes, placed
  // back to back in the context's read target. False (nothing to post) when an entry has length 0.
  bool PrepareRemoteDataReads(ReceiveMessageContext* context, size_t count,
                              const MessageFormatRdmaEntry* entries,
                              std::vector<RdmaReadVerb>* reads);
  void SendExtendedPartsTableRead(ReceiveMessageContext* context,
                                  const MessageFormatRdmaEntry& table_entry) EXCLUDES(mutex_);
  // A read that finds a slot of the read verb queue is posted on this thread, and a failed post
  // takes the lock (PostRdmaRead).
  void PostRdmaReads(std::vector<RdmaReadVerb>* reads) EXCLUDES(mutex_);
  // A peer broke the protocol: logs `text` at Error and ends the connection of `generation`.
  void FailProtocol(const std::string& text, int64_t generation) EXCLUDES(mutex_);
  void RouteMessage(const BufferView& header, const BufferView& message, const BufferView& data,
                    int64_t generation_id, int32_t response_number) EXCLUDES(mutex_);
  // Fatal unless a failed post finds the verbs queue pair in ERR or its queue full (ENOMEM,
  // logged; the caller puts the verb back into its backlog).
  void CheckFailedPostUnmutexed(int error, const char* queue_full_text) REQUIRES_SHARED(mutex_);
  // Posts a signalled SEND_WITH_IMM of `imm_data` (an acknowledgement or a keep-alive), which owns
  // the generation while it is out. 0 when posted; else the post's error, with the ownership given
  // back and the error checked by CheckFailedPostUnmutexed. REQUIRES: `mutex_` held (reader or
  // writer) by the caller.
  int PostSendWithImmediateUnmutexed(uint32_t imm_data) REQUIRES_SHARED(mutex_);
  void MarkMessageSent();
  // The generation a message that finds the queue pair in its current state was sent for. A
  // generation that has not been connected (INIT, NOT_CONNECTED) has carried no message, and no
  // sender can have seen it connected: the message was handed over while the generation before
  // was current, whose failure brought the reset that made this one. In every other state (and
  // before the first connect) it is the current generation. REQUIRES: `mutex_` held (reader or
  // writer) by the caller.
  int64_t SendersGenerationUnmutexed() REQUIRES_SHARED(mutex_);

  ReaderWriterMutex mutex_;
  State state_ GUARDED_BY(mutex_) = State::INIT;
  ibv_qp* const qp_;
  VerbsContext* const verbs_context_;
  std::atomic<uint32_t> next_message_id_{1};
  std::atomic<int64_t> last_message_sent_;
  std::shared_ptr<rpc::ConnectionHandle> connection_;
  QueuePairTransportInterface* transport_ = nullptr;
  QueuePairServerInterface* const server_;
  const std::shared_ptr<RequestLimiterInterface> request_limiter_;
  std::atomic<uint32_t> psn_{0};
  // The pointer is set once at construction; the address it points to is written by Connect.
  std::unique_ptr<pbrpc::QueuePairAddress> remote_address_ PT_GUARDED_BY(mutex_);
  const std::string remote_name_;
  const std::string local_name_;
  const std::string peer_name_;
  const QosSettings qos_settings_;
  const bool is_fifo_;
  MessageSorter message_sorter_;
  VerbQueue<PostSendVerb> send_verb_queue_;
  VerbQueue<RdmaReadVerb> rdma_read_verb_queue_;
  VerbQueue<AckIdLimitVerb> ack_id_verb_queue_;
  SendingMultiPartMessageRegistry sending_multi_part_messages_;
  // The bytes of received multi-part messages whose parts are still being read.
  MultiPartReceiveBudget receive_budget_;
  QueuePairMetrics* const metrics_;
  QueuePairGeneration generation_;
};

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_QUEUE_PAIR_H_
