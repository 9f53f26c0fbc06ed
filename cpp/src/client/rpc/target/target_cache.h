// TargetCache: the memory of the target resolver. For every RPC target text the resolver has
// answered it keeps the endpoints and the result of the last answer, and whether the entry was
// looked up since the last refresh pass of its kind. It also keeps a one-line text about the
// resolution of the registry, shown with the entries on the "/resolver" status page.
//
// An entry is negative when it has no endpoints and positive otherwise, whatever its result.
// There is no time-based expiry: the resolver's periodic refresh passes (GetTargetsToRefresh)
// decide what is resolved again and what is dropped. A negative entry is dropped by the second
// negative pass after its last use; a positive entry stays until it is removed or replaced.
//
// Thread-safety: internal synchronisation; any thread may call any operation. `mutex_` is the
// innermost lock of target resolution (a target selector may hold its own lock when it calls
// Remove); no operation calls anything outside the cache while holding it.

#ifndef NORVANE_RPC_TARGET_TARGET_CACHE_H_
#define NORVANE_RPC_TARGET_TARGET_CACHE_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/rpc/target/service_endpoint.h"
#include "client/rpc/target/target_resolver_interface.h"
#include "client/sync/mutex.h"

namespace norvane {

struct TargetCacheEntry {
  // The same text as the entry's key.
  std::string target;
  // In the order the resolver service gave them.
  std::vector<ServiceEndpoint> endpoints;
  ResolveTargetResult result = ResolveTargetResult::RESOLVED;
  // Looked up since the last refresh pass of the entry's kind.
  bool accessed = false;
};

// The result of the resolver schema's enumeration with the value `stored_value`. The values 0 and
// 1 are the only ones a parsed answer can hold; any other is a programming error and ends the
// process.
ResolveTargetResult ConvertResolveTargetResult(int32_t stored_value);

class TargetCache {
 public:
  // What Lookup gives: the endpoints and the result of the last answer.
  using Resolution = std::pair<std::vector<ServiceEndpoint>, ResolveTargetResult>;

  TargetCache();
  // Takes the cache off the resolver status page when the page shows it.
  ~TargetCache();
  TargetCache(const TargetCache&) = delete;
  TargetCache& operator=(const TargetCache&) = delete;

  // When `target` has an entry: marks it accessed, copies its endpoints and result into
  // `*resolution` and returns true. Else false, and `*resolution` is untouched.
  bool Lookup(const std::string& target, Resolution* resolution);

  // Inserts a new entry (accessed) or replaces endpoints and result of the existing one (which
  // keeps its accessed flag). Storing endpoints for an entry that had none logs at Info
  // "Resolver: resolved address for previously unresolvable target <t>: <ip:port,...>". Storing
  // "registry:" also sets the registry text to "resolved to " and the endpoints joined by ",".
  void Store(const std::string& target, ResolveTargetResult result,
             const std::vector<ServiceEndpoint>& endpoints);

  // Erases the entry of `target`, if there is one.
  void Remove(const std::string& target);

  // The targets that the refresh pass of the given kind must resolve again: every accessed entry
  // of that kind (its flag is cleared). Negative entries of that kind that were not accessed are
  // erased; positive ones stay.
  std::vector<std::string> GetTargetsToRefresh(bool negative);

  // Appends to `*not_cached` every target of `targets` without an entry, in order and as often
  // as it occurs; the entries of the others are marked accessed.
  // REQUIRES: `not_cached` is not null and empty.
  void GetUncachedTargets(const std::vector<std::string>& targets,
                          std::vector<std::string>* not_cached);

  // Records now (steady coarse clock, ns) as the end of the last refresh pass of that kind.
  void SetRefreshTime(bool negative);
  // 0 before the first pass of the kind has finished.
  int64_t GetLastPositiveRefreshTime() const { return last_positive_refresh_ns_.load(); }
  int64_t GetLastNegativeRefreshTime() const { return last_negative_refresh_ns_.load(); }

  // Sets the registry text to "set to " followed by `addresses`, and makes this the cache shown
  // by the resolver status page.
  void SetRegistryAddresses(const std::string& addresses);
  std::string GetRegistryResolution();

  // A copy of all entries, for the status page.
  std::unordered_map<std::string, TargetCacheEntry> CopyEntries();

 private:
  // Lookup without taking `mutex_`.
  TargetCacheEntry* LookupUnmutexed(const std::string& target) REQUIRES(mutex_);

  Mutex mutex_;
  std::unordered_map<std::string, TargetCacheEntry> entries_ GUARDED_BY(mutex_);
  std::atomic<int64_t> last_positive_refresh_ns_{0};
  std::atomic<int64_t> last_negative_refresh_ns_{0};
  std::string registry_resolution_ GUARDED_BY(mutex_);
};

}  // namespace norvane

#endif  // NORVANE_RPC_TARGET_TARGET_CACHE_H_
