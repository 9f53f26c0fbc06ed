/*
 * Builds one RPC request as a framed, checksummed buffer and checks the frames that come back as
 * responses. The constructor fills a header held in an arena, setters change that header in place,
 * and SerializeToInternalBuffer encodes it with the borrowed message into one buffer, which stays
 * until it is dropped. An attempt therefore sets its target and call id first, then signs, then
 * serialises, then takes the views from CopyBuffers. The response checks and GetRPCHeaderAsString
 * work only on the bytes and headers passed to them.
 */
#include "client/rpc/wire/client_request_data.h"

#include <sstream>
#include <utility>

#include <google/protobuf/message.h>

#include "client/base/checksum.h"
#include "client/base/clock.h"
#include "client/buffer/buffer_pool.h"
#include "client/rpc/wire/rpc_client_metrics.h"
#include "client/rpc/wire/record_marker.h"
#include "pbrpc/RPC.pb.h"
#include "client/pbrpc/checksum_record.h"
#include "client/pbrpc/request_signature.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/log/logging.h"
#include "client/buffer/memory_bandwidth_monitor.h"

namespace norvane::rpc {
namespace {

int64_t TotalSize(const std::vector<BufferView>& views) {
  int64_t size = 0;
  for (const BufferView& view : views) size += view.size();
  return size;
}

const uint8_t* Bytes(const BufferView& view) {
  return reinterpret_cast<const uint8_t*>(view.data());
}

// The CRC-32C of the segment behind its checksum record, counted as read.
uint32_t CountedPayloadChecksum(const BufferView& segment) {
  const size_t size = static_cast<size_t>(segment.size());
  // The guard keeps the unsigned subtraction from wrapping: a 106-byte segment counts 100 bytes,
  // while one of 6 bytes or fewer counts nothing.
  if (size > kChecksumRecordSize) MemoryBandwidthMonitor::AddBytesRead(size - kChecksumRecordSize);
  return SegmentPayloadChecksum(Bytes(segment), size);
}

int32_t ChecksumError(const std::string& text, std::string* error) {
  rpcClientRpcChecksumError.Increment();
  *error = text;
  return pbrpc::RPC_CHECKSUM_ERROR;
}

// The arena of a request's header: its first block is the record's own, so that an ordinary
// header (ids, target, credentials) costs no allocation of its own.
google::protobuf::ArenaOptions HeaderArenaOptions(char* block, size_t size) {
  google::protobuf::ArenaOptions options;
  // The arena uses this block but does not free it, so the block has to last as long as the arena;
  // both are members of the same record.
  options.initial_block = block;
  options.initial_block_size = size;
  options.start_block_size = 256;
  options.max_block_size = 8192;
  return options;
}

}  // namespace

// Members are initialised in declaration order, and the header needs that: arena_ is set up over
// header_block_ before send_header_ is created in it. Declaring send_header_ above arena_ would
// use an arena not yet constructed.
ClientRequestData::ClientRequestData(uint32_t interface_id, uint32_t proc_id, uint32_t call_id,
                                     int64_t request_id, const pbrpc::UserCredentials* credentials,
                                     const google::protobuf::Message* request_message,
                                     const std::vector<BufferView>& data, int32_t priority,
                                     bool trace, uint32_t estimated_response_size)
    : request_message_(request_message),
      data_(data),
      data_size_(TotalSize(data)),
      arena_(HeaderArenaOptions(header_block_, sizeof(header_block_))),
      send_header_(google::protobuf::Arena::CreateMessage<pbrpc::RPCHeader>(&arena_)) {
  send_header_->set_call_id(call_id);
  send_header_->set_message_type(pbrpc::RPC_REQUEST);
  pbrpc::RPCHeader::RequestHeader* request_header = send_header_->mutable_request_header();
  request_header->set_interface_id(interface_id);
  request_header->set_proc_id(proc_id);
  request_header->set_request_id(request_id);
  request_header->set_priority(priority);
  if (credentials != nullptr) {
    *request_header->mutable_delegation_credentials() = *credentials;
  }
  if (trace) request_header->set_trace_call(true);
  if (estimated_response_size != 0) {
    request_header->set_estimated_response_data_size_bytes(estimated_response_size);
  }
}

ClientRequestData::~ClientRequestData() = default;

uint32_t ClientRequestData::call_id() const {
  return send_header_->call_id();
}

uint32_t ClientRequestData::interface_id() const {
  return send_header_->has_request_header() ? send_header_->request_header().interface_id() : 0;
}

uint32_t ClientRequestData::proc_id() const {
  return send_header_->has_request_header() ? send_header_->request_header().proc_id() : 0;
}

std::string ClientRequestData::rpc_target() const {
  return send_header_->request_header().rpc_target();
}

std::string ClientRequestData::Describe() const {
  return std::to_string(interface_id()) + "/" + std::to_string(proc_id()) +
         " (call_id=" + std::to_string(call_id()) + ")";
}

// Changes only the header object. Bytes serialised earlier keep the old target until the buffer is
// dropped, so the target has to be set before the attempt is serialised.
void ClientRequestData::SetRpcTarget(const std::string& target) {
  send_header_->mutable_request_header()->set_rpc_target(target);
}

void ClientRequestData::SetCallId(uint32_t call_id) {
  send_header_->set_call_id(call_id);
  // SerializeToInternalBuffer keeps an existing buffer without comparing it with the header;
  // without this drop the next attempt would go out under the old call id.
  DropSerializedHeader();
}

void ClientRequestData::DropSerializedHeader() {
  serialized_header_.Reset();
}

// The place in the order matters: a signature added after serialisation would be missing from the
// bytes sent, and a header change after signing would not be covered by it. A retry with a new
// call id has to sign again before it serialises.
void ClientRequestData::SignWithAccessKey(const std::string& access_key_id,
                                          const std::string& access_key_secret) {
  // The checks name the fields as the header's owner knows them.
  if (serialized_header_.HasBuffer()) {
    LOG(FATAL) << "Assertion has failed serialized_header_.get() == nullptr: ";
  }
  if (!send_header_->request_header().has_delegation_credentials()) {
    LOG(FATAL) << "Assertion has failed "
                  "send_header_.request_header().has_delegation_credentials(): ";
  }
  CHECK(access_key_secret.size() == 16);
  SignRpcHeader(send_header_, access_key_id, access_key_secret,
                GetClock()->GetSystemCoarseTimeS());
}

bool ClientRequestData::SerializeToInternalBuffer() {
  CHECK(request_message_->IsInitialized());
  if (serialized_header_.HasBuffer()) return true;
  return SerializeRpcMessageToBuffer(*send_header_, request_message_,
                                     static_cast<uint64_t>(data_size_), &serialized_header_);
}

bool ClientRequestData::SerializeRpcMessageToBuffer(const pbrpc::RPCHeader& header,
                                                    const google::protobuf::Message* message,
                                                    uint64_t data_length, BufferView* output) {
  CHECK(message->IsInitialized());
  // ByteSizeLong also stores sizes inside the messages, and SerializeWithCachedSizesToArray below
  // relies on them. Neither message may change in between, or the encoded bytes could outgrow the
  // space reserved.
  const size_t header_size = header.ByteSizeLong();
  const size_t message_size = message->ByteSizeLong();
  // Sizes beyond 24 bits are refused by the marker itself, so they cannot wrap here.
  const RecordMarker marker(static_cast<uint32_t>(header_size + kChecksumRecordSize),
                            static_cast<uint32_t>(message_size + kChecksumRecordSize),
                            static_cast<uint32_t>(data_length));
  CHECK(marker.header_len() < 32 * 1024 * 1024) << marker.header_len();

  *output = BufferView::Allocate(
      GetBufferPool(), RecordMarker::get_size() + marker.header_len() + marker.message_len());
  // With a 100-byte header and a 50-byte message the marker says 106 and 56, and the buffer has 12
  // + 106 + 56 = 174 bytes: header record at 12, header at 18, message record at 118, message at
  // 124.
  uint8_t* const frame = reinterpret_cast<uint8_t*>(output->data());
  uint8_t* const header_record = frame + RecordMarker::get_size();
  uint8_t* const header_bytes = header_record + kChecksumRecordSize;
  uint8_t* const message_record = header_bytes + header_size;
  uint8_t* const message_bytes = message_record + kChecksumRecordSize;
  marker.Serialize(frame);

  // A header that lacks a required field makes the call return false, whereas an uninitialised
  // message is fatal above. Comparing the end pointer catches an encoder that wrote another number
  // of bytes than was reserved.
  if (!header.IsInitialized() ||
      header.SerializeWithCachedSizesToArray(header_bytes) != header_bytes + header_size) {
    return false;
  }
  MemoryBandwidthMonitor::AddBytesRead(header_size);
  const uint32_t header_crc = Crc32c(header_bytes, header_size);

  if (message->SerializeWithCachedSizesToArray(message_bytes) != message_bytes + message_size) {
    return false;
  }
  MemoryBandwidthMonitor::AddBytesRead(message_size);
  const uint32_t message_crc = Crc32c(message_bytes, message_size);

  // The records go in last because each checksum is taken over bytes already encoded in the frame;
  // they fill the gaps left in front of header and message.
  if (!WriteChecksumRecord(header_crc, header_record)) return false;
  return WriteChecksumRecord(message_crc, message_record);
}

std::vector<BufferView> ClientRequestData::CopyBuffers() const {
  std::vector<BufferView> buffers;
  buffers.reserve(data_.size() + 1);
  // The first place belongs to the frame even when nothing is serialised, so the data views start
  // at index 1 in every result.
  buffers.push_back(serialized_header_);
  buffers.insert(buffers.end(), data_.begin(), data_.end());
  return buffers;
}

// data_size_ is constant and keeps its value, so serialising after this would announce data that
// CopyBuffers no longer returns. No further attempt may follow.
void ClientRequestData::ReleaseBuffers() {
  data_.clear();
  serialized_header_.Reset();
}

bool IsResponseOfWrongMessageType(const pbrpc::RPCHeader& header, const std::string& peer,
                                  pbrpc::RPCHeader_ErrorResponse* error) {
  std::string problem;
  // Any type other than these two cases passes, including RPC_RESPONSE_ERROR with its
  // error_response, which is a well-formed failure report.
  if (header.message_type() == pbrpc::RPC_REQUEST) {
    problem = "is marked RPC_REQUEST";
  } else if (header.message_type() == pbrpc::RPC_RESPONSE_ERROR && !header.has_error_response()) {
    problem = "is marked RPC_RESPONSE_ERROR but carries no error_response";
  } else {
    return false;
  }
  error->Clear();
  error->set_error_type(pbrpc::NETWORK_ERROR);
  error->set_error_message("response for call id " + std::to_string(header.call_id()) +
                           " from '" + peer + "' " + problem);
  return true;
}

int32_t ParseAndVerifyResponse(const BufferView& header_segment, const BufferView& message_segment,
                               const std::string& peer, pbrpc::RPCHeader* header,
                               std::string* error) {
  // Parsed without the protobuf library's own log line: the text below says it once.
  if (!header->ParsePartialFromArray(header_segment.data(),
                                     static_cast<int>(header_segment.size())) ||
      !header->IsInitialized()) {
    *error = "received garbage header from '" + peer + "', closing connection";
    return pbrpc::NETWORK_ERROR;
  }
  // The parse above also covers the checksum record in front of the header, and that record is
  // what fills crc_iscsi; the sender writes it ahead of the header bytes. The expected value is
  // thus known only after parsing, and the CRC below leaves the record out.
  if (!header->has_crc_iscsi()) {
    return ChecksumError(
        "RPC response header has no checksum, from '" + peer + "', closing connection", error);
  }
  const uint32_t header_crc = CountedPayloadChecksum(header_segment);
  if (header_crc != header->crc_iscsi()) {
    return ChecksumError("received garbage response header (crc mismatch, expected " +
                             std::to_string(header->crc_iscsi()) + ", got " +
                             std::to_string(header_crc) + ") from '" + peer +
                             "', closing connection",
                         error);
  }

  // An empty segment has no record to read, so the header alone decides. A segment with any bytes
  // needs a valid record, even when the message behind it is empty.
  if (message_segment.empty()) return 0;
  uint32_t stored_crc = 0;
  switch (ReadChecksumRecord(Bytes(message_segment), static_cast<size_t>(message_segment.size()),
                             &stored_crc)) {
    case ChecksumRecordStatus::kUnparsable:
      return ChecksumError("RPC response message is too short or unparsable (no checksum), from '" +
                               peer + "', closing connection",
                           error);
    case ChecksumRecordStatus::kNoChecksum:
      return ChecksumError(
          "RPC response message has no checksum, from '" + peer + "', closing connection", error);
    case ChecksumRecordStatus::kValid:
      break;
  }
  const uint32_t message_crc = CountedPayloadChecksum(message_segment);
  if (message_crc != stored_crc) {
    return ChecksumError("received garbage response (crc mismatch, expected " +
                             std::to_string(stored_crc) + ", got " + std::to_string(message_crc) +
                             ") from '" + peer + "', closing connection",
                         error);
  }
  return 0;
}

std::string GetRPCHeaderAsString(const std::vector<BufferView>& send_buffers) {
  CHECK(!send_buffers.empty()) << "Not serialized yet?";
  const BufferView& frame = send_buffers[0];
  if (static_cast<size_t>(frame.size()) < RecordMarker::get_size()) {
    LOG(FATAL) << "Assertion has failed send_buffers[0].size() >= RecordMarker::get_size(): "
               << "Too small serialized RPC, size: " << frame.size();
  }
  const RecordMarker marker(frame.data());
  pbrpc::RPCHeader header;
  // The announced header length is compared with the bytes behind the marker before parsing, so
  // that the parser cannot read past the buffer. In a 174-byte frame 162 bytes are available, and
  // a header_len of 106 passes.
  const uint64_t available = static_cast<uint64_t>(frame.size()) - RecordMarker::get_size();
  if (marker.header_len() <= available &&
      header.ParsePartialFromArray(frame.data() + RecordMarker::get_size(),
                                   static_cast<int>(marker.header_len())) &&
      header.IsInitialized()) {
    std::string text = MessageToStringWithoutSecrets(header, /*single_line=*/true);
    // The single-line printer ends every field with a blank; the short form has none at the end.
    if (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  std::ostringstream text;
  text << "ClientRequest::GetRPCHeaderAsString() can't parse header from " << marker.ToString()
       << " " << frame;
  return text.str();
}

}  // namespace norvane::rpc
