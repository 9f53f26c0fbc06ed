#include "testing/doubles/capability_signer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "metadata/FILEDATAMODEL.pb.h"

namespace norvane::testing {
namespace {

std::string Signature(const std::string& key, const pbrpc::FileAccessCapability& capability) {
  pbrpc::FileAccessCapability signed_fields = capability;
  signed_fields.clear_signature();
  // Fields serialize in field-number order, so equal capabilities give equal bytes.
  const std::string bytes = signed_fields.SerializeAsString();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest, &digest_length);
  return std::string(reinterpret_cast<const char*>(digest), digest_length);
}

}  // namespace

void SignCapability(const std::string& key, pbrpc::FileAccessCapability* capability) {
  capability->set_signature(Signature(key, *capability));
}

bool IsCapabilitySigned(const std::string& key, const pbrpc::FileAccessCapability& capability) {
  const std::string expected = Signature(key, capability);
  return capability.signature().size() == expected.size() &&
         CRYPTO_memcmp(capability.signature().data(), expected.data(), expected.size()) == 0;
}

}  // namespace norvane::testing
