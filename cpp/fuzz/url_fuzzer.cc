// Feeds arbitrary bytes to the parsers of service address lists and volume URLs. Bad input may
// only raise InvalidURLException; anything else (another exception, a crash, a failed check of
// the host/port lists, a leak) is a finding.

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/base/exceptions.h"
#include "client/options/pbrpc_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    norvane::PbrpcUrl url;
    url.ParseUrl(text, norvane::kSchemePbrpc, 7861);
    url.GetAddresses();
  } catch (const norvane::InvalidURLException&) {
  }
  try {
    norvane::PbrpcUrl url;
    url.ParseAddresses(text, norvane::kSchemePbrpcs, 1);
    url.ParseAddresses(text, norvane::kSchemePbrpcs, 1);
    url.GetAddresses();
  } catch (const norvane::InvalidURLException&) {
  }
  return 0;
}
