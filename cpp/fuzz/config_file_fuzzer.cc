// Feeds arbitrary bytes to the configuration-file parser as file contents, and every value it
// produces to the PEM re-wrap of the TLS record. Bad input may only raise the parser's
// documented exceptions; anything else (a crash, a leak) is a finding.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/base/exceptions.h"
#include "client/options/config_file.h"
#include "client/options/ssl_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    for (const norvane::ConfigArgument& argument : norvane::ParseTaggedConfig(text)) {
      const size_t equals = argument.text.find('=');
      if (equals != std::string::npos) norvane::rpc::RewrapPem(argument.text.substr(equals + 1));
    }
  } catch (const std::invalid_argument&) {
  } catch (const norvane::InvalidCommandLineParametersException&) {
  }
  norvane::rpc::RewrapPem(text);
  return 0;
}
