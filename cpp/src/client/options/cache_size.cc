#include "client/options/cache_size.h"

#include "client/util/system_probes.h"

namespace norvane {

int64_t DefaultObjectCacheSizeFor(int64_t available_bytes) {
  if (available_bytes < kMinMemoryForScaledCache) return kMinObjectCacheSize;
  return available_bytes / 5;
}

int64_t GetDefaultObjectCacheSize() {
  return DefaultObjectCacheSizeFor(GetAvailableMemoryBytes());
}

std::string CacheSizeToOptionText(int64_t bytes) {
  return std::to_string(bytes >> 20) + "M";
}

}  // namespace norvane
