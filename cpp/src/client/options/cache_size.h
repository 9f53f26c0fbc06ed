// The size of the object cache: its default, derived from the memory the process may use, and
// the smallest size the client accepts. The object cache's allocator takes its budget from
// GetDefaultObjectCacheSize(); the option "cache-size" shows it as its default.
//
// Thread-safety: plain functions; the memory probe reads the cgroup files anew on every call.

#ifndef NORVANE_OPTIONS_CACHE_SIZE_H_
#define NORVANE_OPTIONS_CACHE_SIZE_H_

#include <cstdint>
#include <string>

namespace norvane {

// 128 MiB: the smallest object cache the client runs with.
inline constexpr int64_t kMinObjectCacheSize = 134217728;

// Below this much available memory the cache keeps its minimum size.
inline constexpr int64_t kMinMemoryForScaledCache = 671088640;

// kMinObjectCacheSize when `available_bytes` is below kMinMemoryForScaledCache, else a fifth of
// `available_bytes`.
int64_t DefaultObjectCacheSizeFor(int64_t available_bytes);

// DefaultObjectCacheSizeFor(GetAvailableMemoryBytes()).
int64_t GetDefaultObjectCacheSize();

// The option text of a size: its whole mebibytes in decimal followed by "M" ("204M").
std::string CacheSizeToOptionText(int64_t bytes);

}  // namespace norvane

#endif  // NORVANE_OPTIONS_CACHE_SIZE_H_
