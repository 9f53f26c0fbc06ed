#include "client/util/md5.h"

#include <openssl/evp.h>

#include "client/log/logging.h"

namespace norvane {

void Md5(const void* data, uint64_t size, unsigned char* out) {
  const int result = EVP_Digest(data, size, out, nullptr, EVP_md5(), nullptr);
  CHECK(result == 1) << result;
}

Md5Context::Md5Context() : context_(EVP_MD_CTX_new()) {
  CHECK(context_ != nullptr) << "out of memory";
  const int result = EVP_DigestInit_ex(context_, EVP_md5(), nullptr);
  CHECK(result == 1) << result;
}

Md5Context::~Md5Context() {
  EVP_MD_CTX_free(context_);
}

void Md5Context::update(const void* data, uint32_t size) {
  const int result = EVP_DigestUpdate(context_, data, size);
  CHECK(result == 1) << result;
}

void Md5Context::digest(unsigned char* out) {
  const int result = EVP_DigestFinal_ex(context_, out, nullptr);
  CHECK(result == 1) << result;
}

}  // namespace norvane
