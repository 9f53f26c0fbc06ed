/*
 * Turns a list of serialized buffers into one packet that a single send can carry, plus entries
 * that tell the peer where to read whatever does not travel in it. The constructor does nearly all
 * the work: it picks a shape, predicts the sizes, fills the scatter-gather list and the entries
 * through two helpers, and checks the result against the prediction. Afterwards a generation is
 * attached for the post, and the outcome is passed to the callback.
 */
#include "client/rpc/rdma/messages/send_message_context.h"

#include <sstream>

#include "client/buffer/buffer.h"
#include "client/buffer/buffer_pool.h"
#include "client/log/logging.h"
#include "client/rpc/rdma/messages/message_format.h"
#include "client/rpc/rdma/messages/queue_pair_generation.h"
#include "client/rpc/rdma/messages/queue_pair_interface.h"
#include "client/rpc/rdma/verbs/rdma_constants.h"
#include "client/rpc/rdma/verbs/registered_buffer_allocator.h"
#include "client/rpc/wire/record_marker.h"

namespace norvane {

namespace {

constexpr int64_t kHeaderSize = sizeof(MessageFormat);
constexpr int64_t kEntrySize = sizeof(MessageFormatRdmaEntry);

}  // namespace

SendMessageContext::SendMessageContext() = default;

SendMessageContext::~SendMessageContext() = default;

// Gives the first reason found. A caller can use it to refuse a message in an ordinary way, since
// the constructor aborts on the same conditions. It does not look at the record marker; the
// constructor checks the framing itself, also fatally.
std::string SendMessageContext::CheckMessage(const std::vector<BufferView>& serialized_message) {
  if (serialized_message.empty()) return "Cannot send message without buffers";
  if (static_cast<int64_t>(serialized_message.size()) > kMaxNumDataParts) {
    std::ostringstream out;
    out << "Cannot send message of " << serialized_message.size() << " buffers, at most "
        << kMaxNumDataParts << " fit into one RDMA message";
    return out.str();
  }
  for (size_t i = 0; i < serialized_message.size(); ++i) {
    if (serialized_message[i].empty()) {
      std::ostringstream out;
      out << "Cannot send message with empty buffer " << i;
      return out.str();
    }
  }
  return "";
}

// Sizes are predicted for the chosen shape and counted again while the parts are added, and a
// mismatch is fatal. A change to one calculation therefore needs the matching change in the other.
SendMessageContext::SendMessageContext(uint32_t message_id, uint32_t call_id,
                                       int32_t response_number, Callback callback,
                                       const std::vector<BufferView>& serialized_message,
                                       int64_t max_send_scatter_gather_elements)
    : callback_(std::move(callback)), call_id_(call_id) {
  const std::string refusal = CheckMessage(serialized_message);
  CHECK(refusal.empty()) << refusal;
  CHECK(!serialized_message[0].empty());
  CHECK(serialized_message[0].data() != nullptr);
  const int64_t n = static_cast<int64_t>(serialized_message.size());
  // One entry for the packet header and at most one for each buffer.
  ibv_sge_list_.assign(static_cast<size_t>(n + 1), ibv_sge{});

  // Starts as the size of a message that travels wholly in the packet; the other shapes replace it
  // with the size of their own packet.
  int64_t direct_total_size = kHeaderSize;
  for (const BufferView& buffer : serialized_message) direct_total_size += buffer.size();
  const int64_t first_size = serialized_message[0].size();

  int64_t rdma_parts = 0;
  int64_t direct_parts_to_add = 0;
  int64_t packet_header_size = kHeaderSize;
  bool extended = false;
  // The strict comparison leaves an entry for the packet header: with a limit of 30, up to 29
  // buffers can go directly, while 30 buffers take another shape even when their bytes fit.
  if (direct_total_size <= kVerbsPacketSize && n < max_send_scatter_gather_elements) {
    direct_parts_to_add = n;
  } else if (first_size + kHeaderSize + kEntrySize * (n - 1) <= kVerbsPacketSize) {
    // The first buffer travels in the packet and each further buffer gets an entry, so three
    // buffers make 2 parts.
    rdma_parts = n - 1;
    direct_parts_to_add = 1;
    packet_header_size = kHeaderSize + kEntrySize * (n - 1);
    direct_total_size = first_size + packet_header_size;
  } else if (n <= kMaxNumRdmaEntriesInHeader) {
    // The first buffer does not fit beside the entries of the others, so it is read remotely as
    // well. A single oversized buffer also ends up here, with 1 part.
    rdma_parts = n;
    packet_header_size = direct_total_size = kHeaderSize + kEntrySize * n;
  } else {
    // Entry 0 is spent on the table, so 700 buffers make 701 parts: 638 entries in the packet, 637
    // of them for data, and 63 in the table.
    rdma_parts = n + 1;
    extended = true;
    packet_header_size = direct_total_size = kExtendedPartsTablePacketSize;
  }

  BufferView packet = BufferView::Allocate(GetBufferPool(), packet_header_size);
  // Bytes that nothing below writes go out as zeros, not as earlier contents of the pooled memory.
  packet.ZeroRange({0, packet_header_size});
  packet_header_ = reinterpret_cast<MessageFormat*>(packet.data());
  packet_header_->SetVersion(MessageFormat::kVersion);
  packet_header_->SetFlags(extended ? MessageFormat::kExtendedPartsTableFlag : 0);
  packet_header_->id = message_id;
  packet_header_->response_number = response_number;
  packet_header_->num_rdma_parts = static_cast<uint16_t>(rdma_parts);
  packet_header_->total_rdma_data_size = 0;
  packet_header_buffer_ = packet;
  // Records only address, length and key, so the entries and the total written into the packet
  // further down still go out with the send.
  SetDirectPart(0, packet_header_buffer_);
  total_size_ = kHeaderSize;
  int64_t current_header_size = kHeaderSize;
  int64_t rdma_part_no = 0;

  if (extended) {
    const int64_t table_size = (rdma_parts - kMaxNumRdmaEntriesInHeader) * kEntrySize;
    extended_rdma_parts_table_buffer_ = BufferView::Allocate(GetBufferPool(), table_size);
    extended_rdma_parts_table_buffer_.ZeroRange({0, table_size});
    extended_rdma_parts_table_ =
        reinterpret_cast<MessageFormatRdmaEntry*>(extended_rdma_parts_table_buffer_.data());
    // The table's address and size are final here, though its entries are filled in below. It
    // counts as a part but not towards total_rdma_data_size, which covers the message's own
    // buffers.
    SetRdmaPart(0, extended_rdma_parts_table_buffer_);
    total_size_ += kEntrySize;
    current_header_size += kEntrySize;
    rdma_part_no = 1;
  }

  uint64_t total_rdma_data_size = 0;
  int64_t total_size_with_rdma_parts = kHeaderSize;
  for (int64_t i = 0; i < n; ++i) {
    const BufferView& buffer = serialized_message[static_cast<size_t>(i)];
    total_size_with_rdma_parts += buffer.size();
    if (direct_parts_to_add > 0) {
      // Entry 0 is the packet header, so buffer i takes entry i + 1. Direct parts use up the
      // leading buffers, which keeps the bytes in message order.
      SetDirectPart(i + 1, buffer);
      total_size_ += buffer.size();
      --direct_parts_to_add;
    } else {
      SetRdmaPart(rdma_part_no, buffer);
      // Entries from number 638 on live in the table and add nothing to the packet.
      if (rdma_part_no < kMaxNumRdmaEntriesInHeader) {
        current_header_size += kEntrySize;
        total_size_ += kEntrySize;
      }
      total_rdma_data_size += static_cast<uint64_t>(buffer.size());
      ++rdma_part_no;
    }
  }
  // Keeps the memory behind the recorded addresses alive, since the device and the peer read it
  // after the constructor has returned.
  serialized_message_ = serialized_message;
  packet_header_->total_rdma_data_size = total_rdma_data_size;
  has_rdma_parts_ = rdma_parts > 0;

  CHECK(direct_parts_to_add == 0);
  if (!has_rdma_parts_) CHECK(packet_header_->total_rdma_data_size == 0);
  CHECK(ibv_sge_list_size_ <= static_cast<int64_t>(ibv_sge_list_.size()))
      << ibv_sge_list_size_ << " " << ibv_sge_list_.size();
  CHECK(ibv_sge_list_size_ <= max_send_scatter_gather_elements)
      << ibv_sge_list_size_ << " " << max_send_scatter_gather_elements;
  CHECK(rdma_part_no == rdma_parts) << rdma_part_no << " " << rdma_parts;
  CHECK(current_header_size == packet_header_size)
      << "Miscalculated header size. Calculated " << packet_header_size << " have "
      << current_header_size;
  CHECK(total_size_ == direct_total_size)
      << "Miscalculated message size. Calculated " << direct_total_size << " have " << total_size_;
  CHECK(total_size_ <= kVerbsPacketSize) << total_size_;
  // The marker is read from the first buffer, which must hold it whole.
  CHECK(first_size >= static_cast<int64_t>(RecordMarker::get_size())) << first_size;
  const RecordMarker marker(serialized_message[0].data());
  CHECK(marker.version() == RecordMarker::kRpcVersionLegacy);
  // The buffers must hold exactly the record marker plus the three lengths it announces;
  // kHeaderSize stands on both sides and cancels out.
  CHECK(total_size_with_rdma_parts == kHeaderSize + static_cast<int64_t>(RecordMarker::get_size()) +
                                          marker.header_len() + marker.message_len() +
                                          marker.data_len())
      << total_size_with_rdma_parts;
}

// Only appends: the number must equal the current list size, which rules out gaps and overwritten
// entries. The local key lets the device read the buffer for the send.
void SendMessageContext::SetDirectPart(int64_t sge_no, const BufferView& buffer) {
  CHECK(sge_no == ibv_sge_list_size_);
  ibv_sge& sge = ibv_sge_list_[static_cast<size_t>(sge_no)];
  sge.addr = reinterpret_cast<uint64_t>(buffer.data());
  sge.length = static_cast<uint32_t>(buffer.size());
  sge.lkey = RegisteredBufferAllocator::LocalKeyOf(buffer);
  CHECK(ibv_sge_list_[static_cast<size_t>(sge_no)].length > 0) << sge_no;
  ibv_sge_list_size_ = sge_no + 1;
}

// Writes the entry through which the peer reads the buffer, with the key for remote access.
// Numbers 0 to 637 lie behind the packet header and 638 is slot 0 of the table, so the table must
// be allocated before such a part is set.
void SendMessageContext::SetRdmaPart(int64_t rdma_part_no, const BufferView& buffer) {
  MessageFormatRdmaEntry* rdma_part;
  if (rdma_part_no < kMaxNumRdmaEntriesInHeader) {
    rdma_part = reinterpret_cast<MessageFormatRdmaEntry*>(packet_header_buffer_.data() +
                                                          kHeaderSize + kEntrySize * rdma_part_no);
    CHECK(reinterpret_cast<char*>(rdma_part) <
          packet_header_buffer_.data() + packet_header_buffer_.size());
  } else {
    rdma_part = reinterpret_cast<MessageFormatRdmaEntry*>(
        extended_rdma_parts_table_buffer_.data() +
        (rdma_part_no - kMaxNumRdmaEntriesInHeader) * kEntrySize);
    CHECK(reinterpret_cast<char*>(rdma_part) <
          extended_rdma_parts_table_buffer_.data() + extended_rdma_parts_table_buffer_.size());
  }
  rdma_part->address = reinterpret_cast<uint64_t>(buffer.data());
  rdma_part->length = static_cast<uint32_t>(buffer.size());
  rdma_part->rkey = RegisteredBufferAllocator::RemoteKeyOf(buffer);
}

// Posting the same message again needs ClearQueuePairGeneration() in between, or this check
// aborts.
void SendMessageContext::SetQueuePairGeneration(QueuePairGeneration* generation) {
  CHECK(queue_pair_generation_ == nullptr)
      << "qp=" << generation->GetQueuePair()->GetQpNum()
      << ": QueuePairGeneration of SendverbContext already set";
  queue_pair_generation_ = generation;
}

QueuePairGeneration* SendMessageContext::GetQueuePairGeneration() const {
  CHECK(queue_pair_generation_ != nullptr) << "QueuePairGeneration of SendMessageContext not set";
  return queue_pair_generation_;
}

// Compares the bytes of the packet send, without the data the peer reads remotely: with a limit of
// 256, a packet of 200 bytes goes inline however large its RDMA parts are. The setting is read
// anew on each call.
bool SendMessageContext::SendInline() const {
  const unsigned int limit = rdmaMaxInlineData.Get();
  return limit != 0 && total_size_ <= static_cast<int64_t>(limit);
}

// The value is kept only in the packet; a default-constructed context has none and gives 0.
uint64_t SendMessageContext::GetTotalRdmaDataSize() const {
  return packet_header_ != nullptr ? packet_header_->total_rdma_data_size : 0;
}

uint32_t SendMessageContext::GetMessageId() const {
  return packet_header_ != nullptr ? packet_header_->id : 0;
}

// Neither this nor Fail clears the callback or deletes the context, so a second call would report
// the message twice.
void SendMessageContext::Complete(int64_t generation_id) {
  if (callback_) callback_({call_id_}, rpc::TransportInterface::NO_ERROR, "", generation_id);
}

void SendMessageContext::Fail(const std::string& error_text, int64_t generation_id) {
  if (callback_) {
    callback_({call_id_}, rpc::TransportInterface::CONNECTION_FAILED, error_text, generation_id);
  }
}

std::string SendMessageContext::ToString() const {
  std::ostringstream out;
  out << "id=" << GetMessageId() << " size=" << total_size_
      << " rdma=" << (HasRdmaParts() ? "true" : "false");
  return out.str();
}

}  // namespace norvane
