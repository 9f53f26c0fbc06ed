// MD5 digests (RFC 1321) through OpenSSL's EVP interface: one-shot over a buffer, or incremental
// through an Md5Context. MD5 serves only to fingerprint data (access-key secrets), not as a
// security primitive.
//
// Thread-safety: Md5 may run on any thread at the same time; an Md5Context is used by one thread
// at a time.

#ifndef NORVANE_UTIL_MD5_H_
#define NORVANE_UTIL_MD5_H_

#include <cstddef>
#include <cstdint>

struct evp_md_ctx_st;

namespace norvane {

inline constexpr size_t kMd5DigestLength = 16;

// Writes the MD5 digest of `size` bytes at `data` to the 16 bytes at `out`. A failure of the
// digest (MD5 disabled in the crypto library) is fatal rather than leaving `out` unwritten.
void Md5(const void* data, uint64_t size, unsigned char* out);

class Md5Context {
 public:
  // Starts a new digest. Running out of memory or MD5 being unavailable is fatal.
  Md5Context();
  ~Md5Context();

  Md5Context(const Md5Context&) = delete;
  Md5Context& operator=(const Md5Context&) = delete;

  // Adds `size` bytes at `data` to the digest. A failure of the crypto library is fatal.
  void update(const void* data, uint32_t size);

  // Finishes the digest into the 16 bytes at `out`. A failure of the crypto library is fatal.
  // REQUIRES: called once; neither update nor digest is called afterwards.
  void digest(unsigned char* out);

 private:
  evp_md_ctx_st* context_;
};

}  // namespace norvane

#endif  // NORVANE_UTIL_MD5_H_
