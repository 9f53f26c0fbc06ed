// SendMessageContext: one outgoing RPC message on a queue pair, from acceptance until its sender
// has been told the outcome. The constructor chooses the packet shape (direct-only, first buffer
// inline, all buffers as RDMA parts, or behind an extended parts table), builds the packet and
// the table in buffers of the global pool, and the scatter-gather list of the one send that
// carries the packet. It keeps references to all buffers of the message, so the receiver can
// read the RDMA parts until the message is acknowledged or failed.
//
// Thread-safety: none; the verb queues, the registry and the posted send hand a context on so
// that one thread at a time owns it.

#ifndef NORVANE_RPC_RDMA_MESSAGES_SEND_MESSAGE_CONTEXT_H_
#define NORVANE_RPC_RDMA_MESSAGES_SEND_MESSAGE_CONTEXT_H_

#include <infiniband/verbs.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/buffer/buffer_view.h"
#include "client/rpc/rdma/messages/ack_id.h"
#include "client/rpc/transport/transport_interface.h"

namespace norvane {

struct MessageFormat;
struct MessageFormatRdmaEntry;
class QueuePairGeneration;

inline constexpr int64_t kMaxSendScatterGatherElements = 30;

class alignas(8) SendMessageContext {
 public:
  using Callback = rpc::TransportInterface::SendCallback;

  // An empty context: no callback, buffers or generation; counts as having RDMA parts.
  SendMessageContext();
  // REQUIRES: CheckMessage(serialized_message) is empty (fatal otherwise); the first buffer
  // holds the record marker, RPC header and message and the buffers add up to the framed
  // message. Buffers come from the global pool, which must be active.
  SendMessageContext(uint32_t message_id, uint32_t call_id, int32_t response_number,
                     Callback callback, const std::vector<BufferView>& serialized_message,
                     int64_t max_send_scatter_gather_elements);
  // Releases the buffers; the callback is not called.
  ~SendMessageContext();
  SendMessageContext(const SendMessageContext&) = delete;
  SendMessageContext& operator=(const SendMessageContext&) = delete;

  // Why a message cannot be sent as it is (empty when it can): no buffers, an empty buffer
  // (its part entry would have length 0), or more buffers than one packet can describe.
  static std::string CheckMessage(const std::vector<BufferView>& serialized_message);

  void SetDirectPart(int64_t sge_no, const BufferView& buffer);
  void SetRdmaPart(int64_t rdma_part_no, const BufferView& buffer);
  // REQUIRES: not set before (fatal otherwise).
  void SetQueuePairGeneration(QueuePairGeneration* generation);
  // REQUIRES: set before (fatal otherwise).
  QueuePairGeneration* GetQueuePairGeneration() const;
  // Forgets the generation of a post that the device refused for a full queue, so that the
  // message can be posted again.
  void ClearQueuePairGeneration() { queue_pair_generation_ = nullptr; }
  void SetAckId(AckId ack_id) { ack_id_ = ack_id; }
  AckId GetAckId() const { return ack_id_; }
  bool HasRdmaParts() const { return has_rdma_parts_; }
  // Whether the send goes with IBV_SEND_INLINE ("rdma.max_inline_data", 0 turns it off).
  bool SendInline() const;
  ibv_sge* GetScatterGatherList() { return ibv_sge_list_.data(); }
  int64_t GetScatterGatherListSize() const { return ibv_sge_list_size_; }
  int64_t GetTotalSize() const { return total_size_; }
  uint64_t GetTotalRdmaDataSize() const;
  uint32_t GetMessageId() const;
  int64_t GetNumBuffers() const { return static_cast<int64_t>(serialized_message_.size()); }
  const MessageFormat* GetPacketHeader() const { return packet_header_; }
  const MessageFormatRdmaEntry* GetExtendedRdmaPartsTable() const {
    return extended_rdma_parts_table_;
  }

  // Reports delivery (error 0, empty text) through the callback, when there is one.
  void Complete(int64_t generation_id);
  // Reports failure (error 2, `error_text`) through the callback, when there is one.
  void Fail(const std::string& error_text, int64_t generation_id);

  // "id=<id> size=<total size> rdma=<true|false>".
  std::string ToString() const;

 private:
  Callback callback_;
  uint32_t call_id_ = 0;
  MessageFormat* packet_header_ = nullptr;
  MessageFormatRdmaEntry* extended_rdma_parts_table_ = nullptr;
  int64_t total_size_ = 0;
  std::vector<ibv_sge> ibv_sge_list_;
  int64_t ibv_sge_list_size_ = 0;
  bool has_rdma_parts_ = true;
  QueuePairGeneration* queue_pair_generation_ = nullptr;
  AckId ack_id_;
  BufferView packet_header_buffer_;
  BufferView extended_rdma_parts_table_buffer_;
  std::vector<BufferView> serialized_message_;
};

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_MESSAGES_SEND_MESSAGE_CONTEXT_H_
