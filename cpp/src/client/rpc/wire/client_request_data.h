// rpc::ClientRequestData: the request side of one RPC, built once per call and shared by all its
// attempts: the request message, the bulk data views, the RPCHeader to send and, once serialised,
// one pooled buffer holding the frame's record marker, checksummed header and checksummed message.
//
// Wire form of a request, offsets from the start of the serialised buffer (H and M are the
// serialised sizes of header and message, D the data size):
//
//   0        12  record marker: header_len H + 6, message_len M + 6, data_len D
//   12        6  checksum record (bytes D5 29, then the CRC-32C of the header bytes, little endian)
//   18        H  the RPCHeader
//   18 + H    6  checksum record of the message bytes
//   24 + H    M  the request message
//
// The data views follow that buffer on the wire as buffers of their own; their bytes are never
// copied. Responses are framed the same way; ParseAndVerifyResponse checks a received one.
//
// Thread-safety: not synchronised. The call's retry context makes every change (target, call id,
// signature, serialisation, release), one attempt at a time; others only read the record or hold
// copies of its views, whose buffer references are counted atomically.

#ifndef NORVANE_RPC_WIRE_CLIENT_REQUEST_DATA_H_
#define NORVANE_RPC_WIRE_CLIENT_REQUEST_DATA_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/arena.h>

#include "client/buffer/buffer_view.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace norvane {

namespace pbrpc {
class RPCHeader;
class RPCHeader_ErrorResponse;
class UserCredentials;
}  // namespace pbrpc

namespace rpc {

class ClientRequestData {
 public:
  // Builds the header: call id, message type RPC_REQUEST, interface and procedure id, request id
  // and priority (also when 0), a copy of `credentials` as delegation credentials when given,
  // trace_call when `trace`, and the response-size estimate when it is not 0.
  // `request_message` is borrowed: it must outlive the call. `data` views are shared.
  ClientRequestData(uint32_t interface_id, uint32_t proc_id, uint32_t call_id, int64_t request_id,
                    const pbrpc::UserCredentials* credentials,
                    const google::protobuf::Message* request_message,
                    const std::vector<BufferView>& data, int32_t priority, bool trace,
                    uint32_t estimated_response_size);
  ~ClientRequestData();
  ClientRequestData(const ClientRequestData&) = delete;
  ClientRequestData& operator=(const ClientRequestData&) = delete;

  uint32_t call_id() const;
  // 0 when the header has no request header.
  uint32_t interface_id() const;
  uint32_t proc_id() const;
  std::string rpc_target() const;
  const google::protobuf::Message* request_message() const { return request_message_; }
  const pbrpc::RPCHeader& header() const { return *send_header_; }
  int64_t data_size() const { return data_size_; }
  // "<interface_id>/<proc_id> (call_id=<call_id>)".
  std::string Describe() const;

  // Sets the request header's rpc_target for the next attempt.
  void SetRpcTarget(const std::string& target);
  // Gives the next attempt a new call id and drops the serialised header.
  void SetCallId(uint32_t call_id);
  void DropSerializedHeader();

  // Signs the header with the access key: access_key_id in the delegation credentials, the coarse
  // wall-clock time as timestamp_s, and the SIPHASH_16 signature keyed with the 16-byte secret
  // digest over the header without signature and checksum. Replaces an earlier signature.
  // REQUIRES: nothing serialised yet; the header has delegation credentials; the secret is 16
  // bytes (each fatal otherwise).
  void SignWithAccessKey(const std::string& access_key_id, const std::string& access_key_secret);

  // Serialises marker, header and message into one pooled buffer, unless a serialised header
  // exists already (then true at once, the earlier bytes kept). False when the encoder fails.
  // REQUIRES: the request message is initialised (fatal otherwise).
  bool SerializeToInternalBuffer();

  // The serialised header view first, then the data views, each sharing its buffer.
  std::vector<BufferView> CopyBuffers() const;
  // Drops the data views and the serialised header; when the call is over.
  void ReleaseBuffers();

  // Writes the frame of `header` and `message` for `data_length` bytes of data into a new buffer
  // of the process-wide pool, which replaces what `output` held. False when a part could not be
  // written; `output` then holds the partly written buffer.
  // REQUIRES: `message` is initialised; the header segment stays below 32 MiB (fatal otherwise).
  static bool SerializeRpcMessageToBuffer(const pbrpc::RPCHeader& header,
                                          const google::protobuf::Message* message,
                                          uint64_t data_length, BufferView* output);

 private:
  const google::protobuf::Message* const request_message_;
  std::vector<BufferView> data_;
  const int64_t data_size_;
  // The header and everything it holds live on `arena_`, whose first block is `header_block_`.
  alignas(16) char header_block_[1024];
  google::protobuf::Arena arena_;
  pbrpc::RPCHeader* const send_header_;
  BufferView serialized_header_;
};

// Checks a received response frame: `header_segment` and `message_segment` are the header_len
// and message_len bytes behind its record marker; `peer` names the sender in the error texts.
// The header segment is parsed into `*header` (kept whatever the result). Answers 0 when the
// response is sound (a message segment may be empty), NETWORK_ERROR when the header does not
// parse, RPC_CHECKSUM_ERROR when a checksum record is missing, unparsable or does not match (each
// such also counted in "/rpc_client/rpc_checksum_error"); `*error` then says why, ending in
// "', closing connection". Closes nothing itself.
int32_t ParseAndVerifyResponse(const BufferView& header_segment, const BufferView& message_segment,
                               const std::string& peer, pbrpc::RPCHeader* header,
                               std::string* error);

// Whether the message type of a response's `header` breaks the protocol: a response marked
// RPC_REQUEST, or marked RPC_RESPONSE_ERROR without an error_response. Such a response fails its
// call: `*error` is then set to a NETWORK_ERROR whose text names the type, the call id and `peer`.
// A sound header leaves `*error` as it was.
bool IsResponseOfWrongMessageType(const pbrpc::RPCHeader& header, const std::string& peer,
                                  pbrpc::RPCHeader_ErrorResponse* error);

// The same check under the names the RDMA and multi-core receive paths know it by.
inline int32_t VerifyAndParseRpcHeader(const BufferView& header_segment,
                                       const BufferView& message_segment, const std::string& peer,
                                       pbrpc::RPCHeader* header, std::string* error) {
  return ParseAndVerifyResponse(header_segment, message_segment, peer, header, error);
}
inline int32_t ParseResponseHeader(const BufferView& header_segment,
                                   const BufferView& message_segment, const std::string& peer,
                                   pbrpc::RPCHeader* header, std::string* error) {
  return ParseAndVerifyResponse(header_segment, message_segment, peer, header, error);
}

// The RPC header of a serialised request (`send_buffers` as CopyBuffers gives them) on one line,
// for log lines; when it does not parse, a text naming the marker and a dump of the first buffer.
// REQUIRES: `send_buffers` is not empty and its first view holds a record marker (fatal
// otherwise).
std::string GetRPCHeaderAsString(const std::vector<BufferView>& send_buffers);

}  // namespace rpc
}  // namespace norvane

#endif  // NORVANE_RPC_WIRE_CLIENT_REQUEST_DATA_H_
