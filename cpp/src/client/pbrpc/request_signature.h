// Signing of RPC request headers with an access key. The signature is SipHash-2-4 keyed with the
// key's 16-byte secret over the serialized header without its signature and checksum fields; a
// receiver checks it by removing those two fields, serializing the header again and hashing.
//
// Thread safety: functions of their arguments only; a header must not be shared while it is
// signed.

#ifndef NORVANE_PBRPC_REQUEST_SIGNATURE_H_
#define NORVANE_PBRPC_REQUEST_SIGNATURE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace norvane::pbrpc {
class RPCHeader;
}  // namespace norvane::pbrpc

namespace norvane::rpc {

inline constexpr size_t kAccessKeySecretSize = 16;
inline constexpr size_t kRequestSignatureSize = 8;

// Signs `header` for the access key (`access_key_id`, `access_key_secret`): sets
// delegation_credentials.access_key_id and request_header.timestamp_s, removes an earlier
// request_header_signature and crc_iscsi, and sets request_header_signature to the SIPHASH_16
// signature of the header thus serialized.
// REQUIRES: `header` has a complete request_header; the secret is 16 bytes (fatal otherwise).
void SignRpcHeader(pbrpc::RPCHeader* header, const std::string& access_key_id,
                   std::string_view access_key_secret, int64_t timestamp_s);

// The 8 signature bytes over `serialized_header`: the 64-bit SipHash-2-4 result keyed with the
// secret, least significant byte first. REQUIRES: the secret is 16 bytes (fatal otherwise).
std::string ComputeRequestSignature(std::string_view serialized_header,
                                    std::string_view access_key_secret);

}  // namespace norvane::rpc

#endif  // NORVANE_PBRPC_REQUEST_SIGNATURE_H_
