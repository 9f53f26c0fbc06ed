// ReceiveMessageContext: one received multi-part message while the RDMA reads of its parts are
// in flight. It holds the packet and the buffer the reads land in, hands out the place of each
// read so that the parts end up back to back in entry order, counts the reads still missing, and
// when the last one is reported cuts the framed RPC message into header, message and data views,
// delivers it, has the acknowledgement sent, leaves its generation and deletes itself. A failed
// read makes the whole message fail: it is dropped without delivery or acknowledgement once all
// its reads are accounted for.
//
// The queue pair creates it on the heap (it registers RECEIVE_WITH_RDMA_PARTS_IN_PROGRESS on the
// generation for it) and never deletes it; only the last report does.
//
// Thread-safety: reports (RecordReadSuccess, RecordReadFailure) may arrive on several threads at
// once; they change only atomics. ConsumeReadTarget and SetReadTarget are called by one thread at
// a time, before the reads they place are posted.

#ifndef NORVANE_RPC_RDMA_MESSAGES_RECEIVE_MESSAGE_CONTEXT_H_
#define NORVANE_RPC_RDMA_MESSAGES_RECEIVE_MESSAGE_CONTEXT_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "client/buffer/buffer_view.h"
#include "client/rpc/rdma/messages/ack_id.h"
#include "client/rpc/rdma/messages/multi_part_receive_budget.h"

namespace norvane {

class QueuePairGeneration;

class alignas(8) ReceiveMessageContext {
 public:
  // `packet` is the receive buffer cut to the completion's byte count; with more than 638 parts
  // the buffer of the extended parts table is allocated from the global pool.
  // REQUIRES: `num_rdma_parts` is not 639 (fatal otherwise; validation refuses it).
  ReceiveMessageContext(QueuePairGeneration* generation, uint32_t message_id, AckId ack_id,
                        int32_t response_number, BufferView packet, int32_t num_rdma_parts);
  ReceiveMessageContext(const ReceiveMessageContext&) = delete;
  ReceiveMessageContext& operator=(const ReceiveMessageContext&) = delete;

  bool HasExtendedPartsTable() const;
  // REQUIRES: HasExtendedPartsTable() (fatal otherwise).
  const BufferView& GetExtendedPartsTable() const;

  // The buffer that receives the data parts, `total_rdma_data_size` bytes, and the reservation
  // of its bytes, held until the context goes.
  void SetReadTarget(BufferView buffer, MultiPartReceiveBudget::Reservation reservation);
  const BufferView& GetReadTargetBuffer() const { return rdma_data_; }
  // The place of the next read of `length` bytes. REQUIRES: SetReadTarget before (fatal).
  char* ConsumeReadTarget(uint32_t length);
  AckId GetAckId() const { return ack_id_; }
  // The received packet the message was announced by.
  const BufferView& GetPacket() const { return packet_; }
  int32_t GetMissingParts() const { return missing_parts_.load(); }

  // Report one read; the report that accounts for the last read finishes the message on the
  // calling thread and deletes the context, so no report may follow it.
  void RecordReadSuccess(bool is_table_read);
  void RecordReadFailure(bool is_table_read);

  // Cuts the framed message (the direct data of `(*buffers)[0]`, a packet, followed by
  // `(*buffers)[1]`) into its three segments without copying. False, with the reason in
  // `*error`, when the record marker or a segment does not lie wholly in the buffer in which it
  // starts; nothing is then read outside the buffers.
  // REQUIRES: two buffers, and empty output views (fatal otherwise).
  static bool CutBufferList(std::vector<BufferView>* buffers, BufferView* header,
                            BufferView* message, BufferView* data, std::string* error);

 private:
  ~ReceiveMessageContext();
  void AllReadsCompleted();

  QueuePairGeneration* const queue_pair_generation_;
  const uint32_t message_id_;
  const AckId ack_id_;
  const int32_t response_number_;
  std::atomic<bool> failed_{false};
  BufferView packet_;
  BufferView rdma_data_;
  MultiPartReceiveBudget::Reservation reservation_;
  char* current_read_target_ = nullptr;
  BufferView extended_parts_table_;
  std::atomic<int32_t> missing_parts_;
  const int32_t num_rdma_parts_;
  std::atomic<bool> missing_extended_parts_table_;
};

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_MESSAGES_RECEIVE_MESSAGE_CONTEXT_H_
