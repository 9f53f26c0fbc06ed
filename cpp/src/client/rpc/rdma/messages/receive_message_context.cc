/*
 * Finishes a received message once the RDMA reads of its parts are done. The read target is set
 * first, then divided among the reads, and each read is reported once, as a success or a failure.
 * Both kinds of report lower one atomic count, and the report that takes it to zero runs the
 * completion on its own thread. Completion treats the packet and the read buffer as one continuous
 * run of bytes, finds the record marker in it and cuts out the three segments that follow.
 */
#include "client/rpc/rdma/messages/receive_message_context.h"

#include <sstream>
#include <utility>

#include "client/buffer/buffer_pool.h"
#include "client/log/logging.h"
#include "client/rpc/rdma/messages/message_format.h"
#include "client/rpc/rdma/messages/queue_pair_generation.h"
#include "client/rpc/rdma/messages/queue_pair_interface.h"
#include "client/rpc/rdma/messages/verb_queue.h"
#include "client/rpc/wire/record_marker.h"

namespace norvane {

namespace {

constexpr int64_t kMarkerSize = static_cast<int64_t>(RecordMarker::get_size());

}  // namespace

// The last initialiser calls HasExtendedPartsTable(), which reads num_rdma_parts_, so that field
// must stay declared before missing_extended_parts_table_. The count of missing parts includes the
// read of the table itself.
ReceiveMessageContext::ReceiveMessageContext(QueuePairGeneration* generation, uint32_t message_id,
                                             AckId ack_id, int32_t response_number,
                                             BufferView packet, int32_t num_rdma_parts)
    : queue_pair_generation_(generation),
      message_id_(message_id),
      ack_id_(ack_id),
      response_number_(response_number),
      packet_(std::move(packet)),
      missing_parts_(num_rdma_parts),
      num_rdma_parts_(num_rdma_parts),
      missing_extended_parts_table_(HasExtendedPartsTable()) {
  if (HasExtendedPartsTable()) {
    // The table holds the entries that do not fit into the packet: 640 parts leave 640 - 638 = 2
    // entries for it.
    extended_parts_table_ = BufferView::Allocate(
        GetBufferPool(), (num_rdma_parts_ - kMaxNumRdmaEntriesInHeader) *
                             static_cast<int64_t>(sizeof(MessageFormatRdmaEntry)));
  }
}

ReceiveMessageContext::~ReceiveMessageContext() = default;

bool ReceiveMessageContext::HasExtendedPartsTable() const {
  // The table costs an entry of its own, so the sender's count jumps from 638 to 640: 638 buffers
  // need 638 entries, but 639 buffers need 639 plus one.
  CHECK(num_rdma_parts_ != kMaxNumRdmaEntriesInHeader + 1);
  return num_rdma_parts_ > kMaxNumRdmaEntriesInHeader;
}

const BufferView& ReceiveMessageContext::GetExtendedPartsTable() const {
  CHECK(HasExtendedPartsTable());
  return extended_parts_table_;
}

void ReceiveMessageContext::SetReadTarget(BufferView buffer,
                                          MultiPartReceiveBudget::Reservation reservation) {
  rdma_data_ = std::move(buffer);
  reservation_ = std::move(reservation);
  current_read_target_ = rdma_data_.data();
}

// Hands out adjoining places: reads of 100 and 50 bytes land at offsets 0 and 100. Calls must
// therefore come in entry order, and their lengths must add up to no more than the buffer's size.
char* ReceiveMessageContext::ConsumeReadTarget(uint32_t length) {
  CHECK(current_read_target_ != nullptr);
  char* const target = current_read_target_;
  current_read_target_ += length;
  return target;
}

// Also the common tail of a failure report; the outcome of the message is decided by failed_, not
// by which method was called last.
void ReceiveMessageContext::RecordReadSuccess(bool is_table_read) {
  if (is_table_read) {
    // Cleared before the count goes down, because the thread that takes the count to zero checks
    // that the table is no longer missing. The exchange also catches a second report of the table.
    const bool previous_missing_table = missing_extended_parts_table_.exchange(false);
    CHECK(previous_missing_table);
  }
  // fetch_sub returns the value before the subtraction, so exactly one thread sees 1 and finishes
  // the message. The other threads must not touch a member after this line, since the context may
  // already be deleted.
  const int32_t previous_missing_parts = missing_parts_.fetch_sub(1);
  CHECK(previous_missing_parts > 0);
  if (previous_missing_parts == 1) AllReadsCompleted();
}

// With 640 parts, a failed table read first takes off the 2 table entries, 640 to 638, and then
// itself, which leaves 637 reads to wait for. The first subtraction cannot reach zero because the
// table's own read is still counted.
void ReceiveMessageContext::RecordReadFailure(bool is_table_read) {
  // Set before the count goes down, so that whichever thread reports last sees the failure.
  failed_.exchange(true);
  if (is_table_read) {
    // The reads of the table's entries will never be issued.
    missing_parts_.fetch_sub(num_rdma_parts_ - static_cast<int32_t>(kMaxNumRdmaEntriesInHeader));
  }
  RecordReadSuccess(is_table_read);
}

void ReceiveMessageContext::AllReadsCompleted() {
  CHECK(!missing_extended_parts_table_)
      << "All reads completed, but extended parts table is still missing";
  QueuePairInterface* const queue_pair = queue_pair_generation_->GetQueuePair();
  const int64_t generation_id = queue_pair_generation_->generation_id();
  if (!failed_) {
    std::vector<BufferView> buffers;
    // The packet goes first because CutBufferList computes its offsets across the two buffers in
    // this order.
    buffers.push_back(std::move(packet_));
    buffers.push_back(std::move(rdma_data_));
    BufferView header;
    BufferView message;
    BufferView data;
    std::string error;
    if (CutBufferList(&buffers, &header, &message, &data, &error)) {
      queue_pair->DeliverMessage(message_id_, header, message, data, generation_id,
                                 response_number_);
      // Posted after delivery, because the sender reports its message as delivered on the strength
      // of the acknowledgement.
      queue_pair->GetSendVerbQueue()->PostAck(AckId::CreateForAck(ack_id_), generation_id);
    } else {
      // A peer that frames its message wrongly gets no acknowledgement and loses the connection.
      LOG(ERROR) << "qp=" << queue_pair->GetQpNum() << ": " << error;
      queue_pair->FailConnection(error, generation_id);
    }
  }
  // Reached after a delivery, a framing error and a failed read alike, so the registration is
  // given back in each case. It must precede the delete because it reads a member.
  queue_pair_generation_->UnregisterOwning(
      QueuePairGeneration::RECEIVE_WITH_RDMA_PARTS_IN_PROGRESS);
  delete this;
}

// Offsets count from the first byte of the packet and run on into the read buffer. With the header
// at 60 and lengths 20, 30 and 1000, the message starts at 80 and the data at 110; if the packet
// ends at 110, the data is cut from byte 0 of the second buffer.
bool ReceiveMessageContext::CutBufferList(std::vector<BufferView>* buffers, BufferView* header,
                                          BufferView* message, BufferView* data,
                                          std::string* error) {
  CHECK(buffers->size() == 2)
      << buffers->size()
      << " buffers received, but upcall does only one direct plus one rdma buffer";
  const BufferView& packet = (*buffers)[0];
  if (packet.size() < static_cast<int64_t>(sizeof(MessageFormat))) {
    *error = "Packet of " + std::to_string(packet.size()) + " bytes has no header";
    return false;
  }
  const auto* format = reinterpret_cast<const MessageFormat*>(packet.data());
  const int64_t marker_offset = format->GetDirectDataOffset();
  const int64_t num_buffers = static_cast<int64_t>(buffers->size());

  RecordMarker marker;
  bool marker_found = false;
  int64_t offsets[3] = {-1, -1, -1};
  int64_t lengths[3] = {0, 0, 0};
  BufferView* outputs[3] = {header, message, data};
  bool cut[3] = {false, false, false};
  static const char* const kNames[3] = {"Header", "Message", "Data"};

  int64_t buffer_start = 0;
  for (int64_t index = 0; index < num_buffers; ++index) {
    const BufferView& buffer = (*buffers)[index];
    const int64_t buffer_size = buffer.size();
    const int64_t buffer_end = buffer_start + buffer_size;
    // A marker offset equal to the packet's size is valid: it falls on the first byte of the
    // second buffer.
    if (!marker_found && marker_offset >= buffer_start && marker_offset < buffer_end) {
      const int64_t offset_in_buffer = marker_offset - buffer_start;
      if (kMarkerSize > buffer_size - offset_in_buffer) {
        *error = "Record marker not fully contained " + std::to_string(buffer_size) + " " +
                 std::to_string(offset_in_buffer) + " packet id " + std::to_string(format->id);
        return false;
      }
      marker.Deserialize(buffer.data() + offset_in_buffer);
      marker_found = true;
      offsets[0] = marker_offset + kMarkerSize;
      offsets[1] = offsets[0] + marker.header_len();
      offsets[2] = offsets[1] + marker.message_len();
      lengths[0] = marker.header_len();
      lengths[1] = marker.message_len();
      lengths[2] = marker.data_len();
    }
    // Segments can be placed only once the marker has given their offsets. They may start in
    // different buffers, and each is cut from the one that holds its first byte.
    for (int segment = 0; segment < 3 && marker_found; ++segment) {
      if (cut[segment] || offsets[segment] < buffer_start || offsets[segment] >= buffer_end) {
        continue;
      }
      const int64_t offset_in_buffer = offsets[segment] - buffer_start;
      // Compared with the room left, not by adding offset and length, so a huge length cannot
      // overflow the sum.
      if (lengths[segment] > buffer_size - offset_in_buffer) {
        std::ostringstream text;
        text << kNames[segment] << " buffer not fully contained " << marker.ToString() << " ";
        if (segment < 2) {
          text << buffer_size << " " << offset_in_buffer;
        } else {
          text << marker_offset << " " << offsets[0] << " " << offsets[1] << " " << offsets[2]
               << " " << index << "/" << num_buffers << " " << buffer_size << " "
               << offset_in_buffer << " " << buffer_start << " "
               << " packet id " << format->id;
        }
        *error = text.str();
        return false;
      }
      CHECK(outputs[segment]->size() == 0) << "buffer already set";
      *outputs[segment] = buffer.CreateView({offset_in_buffer, lengths[segment]});
      cut[segment] = true;
    }
    buffer_start = buffer_end;
  }
  // By now buffer_start is the total size of both buffers.
  if (!marker_found) {
    *error = "Record marker not fully contained " + std::to_string(buffer_start) + " " +
             std::to_string(marker_offset) + " packet id " + std::to_string(format->id);
    return false;
  }
  // A segment that starts beyond the last buffer may only be empty.
  for (int segment = 0; segment < 3; ++segment) {
    // A message without data that ends at the last byte puts offsets[2] at the total size; no
    // buffer claims it and the output stays an empty view.
    if (!cut[segment] && lengths[segment] > 0) {
      std::ostringstream text;
      text << kNames[segment] << " buffer not fully contained " << marker.ToString() << " "
           << buffer_start << " " << offsets[segment] - buffer_start;
      *error = text.str();
      return false;
    }
  }
  return true;
}

}  // namespace norvane
