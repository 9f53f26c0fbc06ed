// Capability signatures shared by the metadata double, which hands out file access capabilities,
// and the storage double, which accepts only capabilities that the metadata double signed. The
// signature is an HMAC-SHA256, under a key the cluster's doubles share, over every field of the
// capability but the signature itself, so that a capability changed after signing (a later expiry,
// another device, another mode or file) no longer verifies.
//
// Thread safety: plain functions.

#ifndef NORVANE_TESTING_DOUBLES_CAPABILITY_SIGNER_H_
#define NORVANE_TESTING_DOUBLES_CAPABILITY_SIGNER_H_

#include <string>

namespace norvane::pbrpc {
class FileAccessCapability;
}  // namespace norvane::pbrpc

namespace norvane::testing {

// The key the doubles of a test cluster share unless a test sets another.
inline constexpr char kDefaultCapabilityKey[] = "norvane-test-cluster-capability-key";

// Sets the capability's signature.
void SignCapability(const std::string& key, pbrpc::FileAccessCapability* capability);
// Whether the capability carries the signature that `key` gives it.
bool IsCapabilitySigned(const std::string& key, const pbrpc::FileAccessCapability& capability);

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_DOUBLES_CAPABILITY_SIGNER_H_
