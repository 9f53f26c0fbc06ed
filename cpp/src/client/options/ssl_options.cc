#include "client/options/ssl_options.h"

#include <algorithm>
#include <utility>

namespace norvane {
namespace rpc {
namespace {

constexpr char kPemBegin[] = "-----BEGIN ";
constexpr char kPemEnd[] = "-----END ";
constexpr char kPemDashes[] = "-----";
constexpr size_t kPemBeginLength = sizeof(kPemBegin) - 1;
constexpr size_t kPemEndLength = sizeof(kPemEnd) - 1;
constexpr size_t kPemDashesLength = sizeof(kPemDashes) - 1;
constexpr size_t kPemLineLength = 64;

bool IsPemLabelChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
}

}  // namespace

// A label holds no '-', so header and footer are found without backtracking: the header's label
// runs up to the first character that is not a label character, and the footer's label starts
// behind the last '-' before the closing dashes ("END " being made of label characters).
std::string RewrapPem(const std::string& text) {
  const size_t n = text.size();
  if (text.find('\n') != std::string::npos || text.compare(0, kPemBeginLength, kPemBegin) != 0) {
    return text;
  }
  size_t header_end = kPemBeginLength;
  while (header_end < n && IsPemLabelChar(text[header_end])) ++header_end;
  if (text.compare(header_end, kPemDashesLength, kPemDashes) != 0) return text;
  header_end += kPemDashesLength;

  if (n < kPemDashesLength ||
      text.compare(n - kPemDashesLength, kPemDashesLength, kPemDashes) != 0) {
    return text;
  }
  size_t run_start = n - kPemDashesLength;
  while (run_start > 0 && IsPemLabelChar(text[run_start - 1])) --run_start;
  // The run begins with "END "; the five dashes before it open the footer.
  if (run_start < kPemDashesLength ||
      text.compare(run_start - kPemDashesLength, kPemEndLength, kPemEnd) != 0) {
    return text;
  }
  const size_t footer_start = run_start - kPemDashesLength;
  if (footer_start < header_end) return text;

  std::string result = text.substr(0, header_end);
  result += '\n';
  for (size_t pos = header_end; pos < footer_start; pos += kPemLineLength) {
    const size_t length = std::min(kPemLineLength, footer_start - pos);
    result.append(text, pos, length);
    result += '\n';
  }
  result.append(text, footer_start, std::string::npos);
  return result;
}

SSLOptions::SSLOptions(bool enabled, std::string ca_file, std::string cert_file,
                       std::string key_file, std::string key_passphrase, std::string pkcs12_file,
                       std::string pkcs12_passphrase, std::string ca, std::string cert,
                       std::string key, std::string pkcs12, bool negotiate_encryption)
    : enabled_(enabled),
      ca_file_(std::move(ca_file)),
      cert_file_(std::move(cert_file)),
      key_file_(std::move(key_file)),
      key_passphrase_(std::move(key_passphrase)),
      pkcs12_file_(std::move(pkcs12_file)),
      pkcs12_passphrase_(std::move(pkcs12_passphrase)),
      ca_(RewrapPem(ca)),
      cert_(RewrapPem(cert)),
      key_(RewrapPem(key)),
      pkcs12_(std::move(pkcs12)),
      negotiate_encryption_(negotiate_encryption) {}

SSLOptions::SSLOptions() : SSLOptions(false, "", "", "", "", "", "", "", "", "", "", false) {}

SSLOptions::~SSLOptions() = default;

}  // namespace rpc
}  // namespace norvane
