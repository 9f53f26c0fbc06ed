// FileKeyManager holds the data keys of one open encrypted file, one per segment, indexed by the
// segment's start offset, and makes the block cipher of a segment from its key. Only keys owned by
// the system are supported. The keys arrive with the file's layout; they exist only in memory and
// are overwritten before they are freed (by Clear and by the destructor). Keys never appear in a
// log line or exception text.
//
// Thread-safety: none of its own. Keys are stored under the owner's exclusive lock while the
// layout is applied; GetKey and CreateBlockCrypto run while stripe files are built. Keys must not
// be added or cleared while another thread reads them.

#ifndef NORVANE_CACHE_CRYPTO_KEY_MANAGER_H_
#define NORVANE_CACHE_CRYPTO_KEY_MANAGER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "metadata/FILEDATAMODEL.pb.h"

namespace norvane {

class BlockCrypto;

class FileKeyManager {
 public:
  // `file_id` (not owned, outlives the manager) names the file in messages.
  // REQUIRES: the context's key owner is SYSTEM (fatal otherwise).
  FileKeyManager(const pbrpc::FileEncryptionContext& encryption_context,
                 const std::string* file_id);
  // Overwrites every key, then frees it.
  virtual ~FileKeyManager();
  FileKeyManager(const FileKeyManager&) = delete;
  FileKeyManager& operator=(const FileKeyManager&) = delete;

  bool uses_system_keys() const;
  // Stores `segment_key` for the segment at `segment_start` unless a key is held for it already
  // (the first key stays). REQUIRES: system keys; a non-empty segment_key (fatal otherwise).
  void SetSegmentKey(int64_t segment_start, const pbrpc::SegmentEncryptionKey& segment_key);
  // The key bytes of the segment at `segment_start`.
  // REQUIRES: system keys; the key was stored (fatal otherwise).
  const std::string& GetKey(int64_t segment_start) const;
  // A cipher of the context's method over the segment's key. Throws PosixErrorException (EIO)
  // when the key is shorter than the method needs, or when the cipher refuses it.
  virtual std::unique_ptr<BlockCrypto> CreateBlockCrypto(int64_t segment_start) const;
  // Forgets every key, overwriting the bytes first.
  void Clear();

 private:
  const pbrpc::FileEncryptionContext encryption_context_;
  const std::string* const file_id_;
  std::map<int64_t, pbrpc::SegmentEncryptionKey> keys_;
};

}  // namespace norvane

#endif  // NORVANE_CACHE_CRYPTO_KEY_MANAGER_H_
