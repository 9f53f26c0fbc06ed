/*
 * Turns a libnfs return value into an Outcome, cutting the raw reply out of the error message
 * before escaping what remains.
 */
#include "testing/soak/libnfs_outcome.h"

#include <cerrno>
#include <cstdio>

namespace norvane::testing::soak {
namespace {

constexpr char kRawReply[] = " call failed with \"";

std::string Printable(const std::string& text) {
  std::string printable;
  for (const char c : text) {
    // Where char is signed, byte 0x98 without this cast would sign-extend to ffffff98 and be cut
    // short by the buffer.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      printable += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
      printable += escaped;
    }
  }
  return printable;
}

}  // namespace

Outcome LibnfsOutcome(int result, const char* what, const char* message) {
  if (result >= 0) return Outcome::Ok();
  std::string text = message != nullptr ? message : "";
  const size_t raw = text.find(kRawReply);
  // With any other errno the quoted part stays in the text and is only escaped.
  if (-result == EFAULT && raw != std::string::npos) {
    text = text.substr(0, raw) + " call failed; libnfs gives no NFS status for it";
  }
  return Outcome::Error(std::string(what) + ": " + Printable(text) + " (errno " +
                            std::to_string(-result) + ")",
                        -result);
}

}  // namespace norvane::testing::soak
