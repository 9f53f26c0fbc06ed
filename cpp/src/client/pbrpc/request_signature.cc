/*
 * Signs a header in place: SignRpcHeader fills in the key id and time, serializes the header, and
 * stores what ComputeRequestSignature returns for those bytes.
 */
#include "client/pbrpc/request_signature.h"

#include "pbrpc/RPC.pb.h"
#include "client/pbrpc/siphash.h"
#include "client/log/logging.h"

namespace norvane::rpc {

std::string ComputeRequestSignature(std::string_view serialized_header,
                                    std::string_view access_key_secret) {
  // siphash receives the secret as a bare pointer, so its length has to be checked here.
  CHECK(access_key_secret.size() == kAccessKeySecretSize);
  std::string signature(kRequestSignatureSize, '\0');
  siphash(serialized_header.data(), serialized_header.size(), access_key_secret.data(),
          reinterpret_cast<uint8_t*>(signature.data()), signature.size());
  return signature;
}

void SignRpcHeader(pbrpc::RPCHeader* header, const std::string& access_key_id,
                   std::string_view access_key_secret, int64_t timestamp_s) {
  CHECK(access_key_secret.size() == kAccessKeySecretSize);
  CHECK(header->has_request_header());
  pbrpc::RPCHeader_RequestHeader* request_header = header->mutable_request_header();
  request_header->mutable_delegation_credentials()->set_access_key_id(access_key_id);
  request_header->set_timestamp_s(timestamp_s);
  // An old signature or checksum left in place would enter the hashed bytes, and a receiver that
  // removes both fields would get a different result.
  header->clear_request_header_signature();
  header->clear_crc_iscsi();

  std::string serialized;
  CHECK(header->SerializeToString(&serialized)) << header->InitializationErrorString();
  // Added only after serializing, so that the signature does not cover itself.
  pbrpc::MessageSignature* signature = header->mutable_request_header_signature();
  signature->set_signature(ComputeRequestSignature(serialized, access_key_secret));
  signature->set_signature_type(pbrpc::MessageSignature::SIPHASH_16);
}

}  // namespace norvane::rpc
