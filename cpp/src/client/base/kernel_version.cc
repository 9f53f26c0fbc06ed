#include "client/base/kernel_version.h"

#include <sys/utsname.h>

#include <stdexcept>

#include "client/base/string.h"

namespace norvane {

std::vector<int32_t> GetKernelVersion() {
  struct utsname name;
  if (uname(&name) != 0) return {};
  return ParseKernelVersion(name.release);
}

std::vector<int32_t> ParseKernelVersion(const std::string& release) {
  std::vector<int32_t> numbers;
  for (const std::string& piece : SplitString(release, ".")) {
    try {
      numbers.push_back(std::stoi(piece));
    } catch (const std::invalid_argument&) {
      break;
    } catch (const std::out_of_range&) {
      break;
    }
  }
  return numbers;
}

}  // namespace norvane
