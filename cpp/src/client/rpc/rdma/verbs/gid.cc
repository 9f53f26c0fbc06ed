/*
 * Classifies and prints raw GIDs, and holds the sysfs directory that device lookups start from.
 */
#include "client/rpc/rdma/verbs/gid.h"

#include <cstdio>

namespace norvane {
namespace {

constexpr const char* kSysfsRoot = "/sys/class/infiniband";

// Allocated once and never freed, so it stays usable while other static objects are destroyed.
std::string& SysfsRoot() {
  static auto* root = new std::string(kSysfsRoot);
  return *root;
}

}  // namespace

bool IsIpv4MappedGid(const GidBytes& gid) {
  for (int i = 0; i < 10; ++i) {
    if (gid[i] != 0) return false;
  }
  return gid[10] == 0xff && gid[11] == 0xff;
}

std::string GidToString(const GidBytes& gid) {
  std::string text;
  char digits[4];
  for (size_t i = 0; i < gid.size(); ++i) {
    std::snprintf(digits, sizeof(digits), "%02x", gid[i]);
    text += digits;
    // A colon follows every second byte except the last: after bytes 1, 3 and so on to 13, giving
    // eight groups.
    if (i % 2 == 1 && i + 1 < gid.size()) text += ':';
  }
  if (IsIpv4MappedGid(gid)) {
    text += "(" + std::to_string(gid[12]) + "." + std::to_string(gid[13]) + "." +
            std::to_string(gid[14]) + "." + std::to_string(gid[15]) + ")";
  }
  return text;
}

std::string InfinibandSysfsRoot() {
  return SysfsRoot();
}

void SetInfinibandSysfsRootForTest(const std::string& root) {
  SysfsRoot() = root.empty() ? std::string(kSysfsRoot) : root;
}

}  // namespace norvane
