/*
 * Keeps the segment keys of an encrypted file in a map and turns one into a cipher on request.
 * SetSegmentKey must have stored a key before CreateBlockCrypto, which reads it through GetKey,
 * asks for it. Clear and the destructor overwrite the key bytes through CleanseKeys before the map
 * frees them.
 */
#include "client/cache/crypto/key_manager.h"

#include <cerrno>

#include <openssl/crypto.h>

#include "client/base/exceptions.h"
#include "client/cache/crypto/aes.h"
#include "client/cache/crypto/crypto.h"
#include "client/log/logging.h"

namespace norvane {

namespace {

void CleanseKeys(std::map<int64_t, pbrpc::SegmentEncryptionKey>* keys) {
  for (auto& [start, key] : *keys) {
    // The mutable accessor reaches the message's own string, so the stored bytes are overwritten
    // and not a copy. Unlike a plain memset before a free, OPENSSL_cleanse is not optimised away.
    std::string* bytes = key.mutable_segment_key();
    if (!bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
  }
}

}  // namespace

FileKeyManager::FileKeyManager(const pbrpc::FileEncryptionContext& encryption_context,
                               const std::string* file_id)
    : encryption_context_(encryption_context), file_id_(file_id) {
  CHECK(encryption_context_.key_owner() == pbrpc::FileEncryptionContext_FileKeyOwner_SYSTEM);
}

FileKeyManager::~FileKeyManager() {
  CleanseKeys(&keys_);
}

bool FileKeyManager::uses_system_keys() const {
  return encryption_context_.key_owner() == pbrpc::FileEncryptionContext_FileKeyOwner_SYSTEM;
}

void FileKeyManager::SetSegmentKey(int64_t segment_start,
                                   const pbrpc::SegmentEncryptionKey& segment_key) {
  CHECK(uses_system_keys()) << "Only SYSTEM keys supported";
  CHECK(!segment_key.segment_key().empty());
  keys_.try_emplace(segment_start, segment_key);
}

const std::string& FileKeyManager::GetKey(int64_t segment_start) const {
  CHECK(uses_system_keys()) << "Only SYSTEM keys supported";
  const auto search = keys_.find(segment_start);
  CHECK(search != keys_.end()) << (file_id_ != nullptr ? *file_id_ : std::string())
                               << " Requested key for segment " << segment_start << " not loaded";
  // The reference points into the map. A std::map does not move its nodes, so adding other keys
  // leaves it valid, but Clear ends it.
  return search->second.segment_key();
}

std::unique_ptr<BlockCrypto> FileKeyManager::CreateBlockCrypto(int64_t segment_start) const {
  const std::string& key = GetKey(segment_start);
  const pbrpc::FileEncryptionMethod method = encryption_context_.file_encryption_method();
  // The key comes from the metadata service: a short one must not make the cipher read past it.
  if (static_cast<int64_t>(key.size()) < GetKeySizeBytes(method)) {
    throw PosixErrorException((file_id_ != nullptr ? *file_id_ : std::string()) +
                                  " Key of segment " + std::to_string(segment_start) +
                                  " is shorter than its encryption method needs",
                              EIO);
  }
  // A longer key passes the check above; the cipher copies the first GetKeySizeBytes(method) bytes
  // and does not need the map afterwards.
  return std::make_unique<OpenSslAesCrypt>(reinterpret_cast<const unsigned char*>(key.data()),
                                           method);
}

void FileKeyManager::Clear() {
  CleanseKeys(&keys_);
  keys_.clear();
}

}  // namespace norvane
