/*
 * Pushes the input through an OpenSSL chain, a Base64 filter in front of a memory buffer, and
 * copies the text out before the chain is freed.
 */
#include "client/base/base64.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>

namespace norvane {
namespace {

struct BioChainDeleter {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioChain = std::unique_ptr<BIO, BioChainDeleter>;

}  // namespace

std::string Base64Encode(const void* data, size_t length) {
  // The filter reports no bytes written for empty input; there is nothing to encode anyway.
  if (length == 0) return std::string();

  BioChain chain(BIO_new(BIO_f_base64()));
  if (!chain) throw std::runtime_error("BIO_new failed, out of memory?");
  BIO* memory = BIO_new(BIO_s_mem());
  if (memory == nullptr) throw std::runtime_error("BIO_new failed, out of memory?");
  BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
  // From here on, freeing the filter through `chain` frees `memory` too.
  BIO_push(chain.get(), memory);

  // BIO_write takes an int length: longer inputs go in pieces.
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (length > 0) {
    int piece = static_cast<int>(std::min<size_t>(length, INT_MAX));
    int written = BIO_write(chain.get(), bytes, piece);
    if (written <= 0) throw std::runtime_error("BIO_write or flush failed, out of memory?");
    // Advances by the count accepted, so a short write resumes at the first unconsumed byte.
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  // The filter holds back an incomplete 3-byte group until this flush pads it: of 4 input bytes,
  // the last yields the final four characters, ending in "==".
  if (BIO_flush(chain.get()) <= 0) {
    throw std::runtime_error("BIO_write or flush failed, out of memory?");
  }

  char* text = nullptr;
  long text_length = BIO_get_mem_data(memory, &text);
  return std::string(text, static_cast<size_t>(text_length));
}

}  // namespace norvane
