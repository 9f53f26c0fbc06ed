// Base64 encoding (RFC 4648 alphabet, "=" padding) through OpenSSL.
//
// Thread safety: a free function without shared state; safe from many threads.

#ifndef NORVANE_BASE_BASE64_H_
#define NORVANE_BASE_BASE64_H_

#include <cstddef>
#include <string>

namespace norvane {

// Returns the Base64 text of `length` bytes at `data`, on one line without any line break. No
// bytes give "" (`data` may then be null).
// Throws std::runtime_error when OpenSSL cannot set up or run the encoder (out of memory).
std::string Base64Encode(const void* data, size_t length);

}  // namespace norvane

#endif  // NORVANE_BASE_BASE64_H_
