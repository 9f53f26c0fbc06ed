// PrefetchIgnoreList: the applications whose opens never trigger file-name prefetch. The client
// builds one list from "ignore_for_file_prefetch" and owns it; the open path of the metadata
// operations asks it once per open whether the calling process may trigger prefetch.
//
// A process is named by the first word of its command line, lowercased; the decision per process
// id is cached for 60 seconds (so a reused pid within that time gets the previous answer).
//
// Only a pid of a process on this machine can be looked up: a caller whose pid is only an
// identifier (an NFS request) is never ignored (IsPrefetchAllowedForCaller).
//
// Thread safety: internal synchronization; safe from many threads. The names never change.

#ifndef NORVANE_VOLUME_PREFETCH_PREFETCH_IGNORE_LIST_H_
#define NORVANE_VOLUME_PREFETCH_PREFETCH_IGNORE_LIST_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/sync/mutex.h"

namespace norvane {

class OperationContext;

class PrefetchIgnoreList {
 public:
  // `names`: lowercased application names, compared whole.
  explicit PrefetchIgnoreList(std::vector<std::string> names);
  PrefetchIgnoreList(const PrefetchIgnoreList&) = delete;
  PrefetchIgnoreList& operator=(const PrefetchIgnoreList&) = delete;

  // The value of "ignore_for_file_prefetch" as the list's names: lowercased, split at every ",",
  // empty pieces dropped (blanks around a name are kept).
  static std::vector<std::string> SplitNames(const std::string& value);

  // True when an open by process `pid` may trigger file-name prefetch. Reads the process's
  // command line when no fresh decision is cached.
  bool IsPrefetchAllowed(int32_t pid);
  // IsPrefetchAllowed for the caller of `context`; a caller whose pid names no process of this
  // machine (an NFS request) is always allowed and nothing is read.
  bool IsPrefetchAllowedForCaller(const OperationContext& context);
  // True when a fresh decision for `pid` exists; copies out its name and answer (either may be
  // null).
  bool LookupCachedDecision(int32_t pid, std::string* application_name, bool* allowed);
  // Decides for `application_name` (lowercased) and caches the decision for `pid`.
  bool DecideAndCache(int32_t pid, const std::string& application_name);
  void SetCacheTtl(int64_t seconds);

 private:
  struct Decision {
    std::string application_name;
    int64_t decided_at_s = 0;
    bool allowed = true;
  };

  std::unordered_map<int32_t, Decision> decisions_ GUARDED_BY(lock_);
  const std::vector<std::string> names_;
  ReaderWriterMutex lock_;
  std::atomic<int64_t> cache_lifetime_s_{60};
};

}  // namespace norvane

#endif  // NORVANE_VOLUME_PREFETCH_PREFETCH_IGNORE_LIST_H_
