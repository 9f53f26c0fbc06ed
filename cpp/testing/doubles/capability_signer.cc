#include "testing/doubles/capability_signer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <unordered_set>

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

// The capabilities this thread verified last, each as the key's length and bytes and then the
// capability's bytes, signature included: equal bytes are an equal capability, which verifies as
// it did before. A client sends one capability with every call on a file until it renews it, and
// an HMAC per call cost the storage devices more than taking a write's blocks.
constexpr size_t kMostRemembered = 256;
thread_local std::unordered_set<std::string> verified_capabilities;

}  // namespace

void SignCapability(const std::string& key, pbrpc::FileAccessCapability* capability) {
  capability->set_signature(Signature(key, *capability));
}

bool IsCapabilitySigned(const std::string& key, const pbrpc::FileAccessCapability& capability) {
  std::string remembered = std::to_string(key.size()) + ":" + key;
  capability.AppendPartialToString(&remembered);
  if (verified_capabilities.count(remembered) > 0) return true;
  const std::string expected = Signature(key, capability);
  const bool signed_by_key =
      capability.signature().size() == expected.size() &&
      CRYPTO_memcmp(capability.signature().data(), expected.data(), expected.size()) == 0;
  if (signed_by_key) {
    if (verified_capabilities.size() >= kMostRemembered) verified_capabilities.clear();
    verified_capabilities.insert(std::move(remembered));
  }
  return signed_by_key;
}

}  // namespace norvane::testing
