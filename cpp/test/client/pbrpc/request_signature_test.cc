// Request signing: what the signer sets and removes, and that a receiver verifies the signature
// from the frame it receives by removing the signature and checksum, serializing and hashing.

#include "client/pbrpc/request_signature.h"

#include <gtest/gtest.h>

#include <string>

#include "client/base/checksum.h"
#include "client/pbrpc/checksum_record.h"
#include "client/pbrpc/siphash.h"
#include "pbrpc/RPC.pb.h"

namespace norvane::rpc {
namespace {

const std::string kSecret = "0123456789abcdef";

pbrpc::RPCHeader RequestHeaderWithCredentials() {
  pbrpc::RPCHeader header;
  header.set_call_id(17);
  header.set_message_type(pbrpc::RPC_REQUEST);
  pbrpc::RPCHeader_RequestHeader* request = header.mutable_request_header();
  request->set_interface_id(22001);
  request->set_proc_id(2);
  request->set_priority(0);
  request->set_request_id(123456789);
  request->set_rpc_target("volume:abc");
  request->mutable_delegation_credentials()->set_username("alice");
  request->mutable_delegation_credentials()->add_groups("staff");
  request->mutable_delegation_credentials()->set_access_key_id("@context");
  return header;
}

// What a receiver does: parse the header segment of the frame (checksum record included), drop
// the signature and the checksum, serialize again and compare the hash with the signature.
bool ReceiverVerifies(const std::string& header_segment, const std::string& secret) {
  pbrpc::RPCHeader received;
  if (!received.ParseFromString(header_segment)) return false;
  if (!received.has_request_header_signature()) return false;
  const pbrpc::MessageSignature signature = received.request_header_signature();
  received.clear_request_header_signature();
  received.clear_crc_iscsi();
  return signature.signature_type() == pbrpc::MessageSignature::SIPHASH_16 &&
         signature.signature() == ComputeRequestSignature(received.SerializeAsString(), secret);
}

std::string HeaderSegment(const pbrpc::RPCHeader& header) {
  const std::string bytes = header.SerializeAsString();
  std::string segment(kChecksumRecordSize, '\0');
  EXPECT_TRUE(WriteChecksumRecord(Crc32c(bytes.data(), bytes.size()),
                                  reinterpret_cast<uint8_t*>(segment.data())));
  return segment + bytes;
}

TEST(RequestSignatureTest, SignedHeaderVerifiesAtTheReceiver) {
  pbrpc::RPCHeader header = RequestHeaderWithCredentials();
  SignRpcHeader(&header, "AKID0001", kSecret, 1700000000);

  const pbrpc::RPCHeader_RequestHeader& request = header.request_header();
  EXPECT_EQ(request.delegation_credentials().access_key_id(), "AKID0001");
  EXPECT_EQ(request.delegation_credentials().username(), "alice");
  EXPECT_EQ(request.timestamp_s(), 1700000000);
  ASSERT_TRUE(header.has_request_header_signature());
  EXPECT_EQ(header.request_header_signature().signature().size(), kRequestSignatureSize);
  EXPECT_TRUE(header.request_header_signature().has_signature_type());
  EXPECT_FALSE(header.has_crc_iscsi());

  const std::string segment = HeaderSegment(header);
  EXPECT_TRUE(ReceiverVerifies(segment, kSecret));
  EXPECT_FALSE(ReceiverVerifies(segment, "fedcba9876543210"));
}

TEST(RequestSignatureTest, SignatureCoversTheHeaderItSigns) {
  pbrpc::RPCHeader header = RequestHeaderWithCredentials();
  SignRpcHeader(&header, "AKID0001", kSecret, 1700000000);

  pbrpc::RPCHeader changed_target = header;
  changed_target.mutable_request_header()->set_rpc_target("volume:other");
  EXPECT_FALSE(ReceiverVerifies(HeaderSegment(changed_target), kSecret));

  pbrpc::RPCHeader changed_time = header;
  changed_time.mutable_request_header()->set_timestamp_s(1700000001);
  EXPECT_FALSE(ReceiverVerifies(HeaderSegment(changed_time), kSecret));
}

TEST(RequestSignatureTest, SigningAgainReplacesKeyTimeAndSignature) {
  pbrpc::RPCHeader header = RequestHeaderWithCredentials();
  header.set_crc_iscsi(0x12345678);  // never signed, never sent inside the header
  SignRpcHeader(&header, "AKID0001", kSecret, 1700000000);
  const std::string first_signature = header.request_header_signature().signature();

  header.set_call_id(18);  // the next attempt
  SignRpcHeader(&header, "AKID0002", kSecret, 1700000005);
  EXPECT_EQ(header.request_header().delegation_credentials().access_key_id(), "AKID0002");
  EXPECT_EQ(header.request_header().timestamp_s(), 1700000005);
  EXPECT_NE(header.request_header_signature().signature(), first_signature);
  EXPECT_TRUE(ReceiverVerifies(HeaderSegment(header), kSecret));

  // The signed bytes are the header without the signature: recomputing them by hand agrees.
  pbrpc::RPCHeader unsigned_copy = header;
  unsigned_copy.clear_request_header_signature();
  const std::string bytes = unsigned_copy.SerializeAsString();
  uint8_t expected[8];
  siphash(bytes.data(), bytes.size(), kSecret.data(), expected, sizeof(expected));
  EXPECT_EQ(header.request_header_signature().signature(),
            std::string(reinterpret_cast<char*>(expected), sizeof(expected)));
}

TEST(RequestSignatureDeathTest, SecretOfAnotherLengthIsFatal) {
  pbrpc::RPCHeader header = RequestHeaderWithCredentials();
  EXPECT_DEATH(SignRpcHeader(&header, "AKID0001", "short", 1),
               "Assertion has failed access_key_secret.size\\(\\) == kAccessKeySecretSize");
}

}  // namespace
}  // namespace norvane::rpc
