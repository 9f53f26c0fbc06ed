/*
 * Looks for a fresh cached decision under the reader lock and, on a miss, reads the process's
 * command line, compares it with the names and stores the answer under the writer lock. Both sides
 * of the comparison go through the same lowercasing.
 */
#include "client/volume/prefetch/prefetch_ignore_list.h"

#include <algorithm>
#include <utility>

#include "client/base/clock.h"
#include "client/base/process.h"
#include "client/threads/operation_context.h"

namespace norvane {
namespace {

// Changes ASCII letters only, independent of the locale; the bytes of multi-byte characters pass
// through untouched.
std::string LowercaseC(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

PrefetchIgnoreList::PrefetchIgnoreList(std::vector<std::string> names) : names_(std::move(names)) {}

std::vector<std::string> PrefetchIgnoreList::SplitNames(const std::string& value) {
  std::vector<std::string> names;
  const std::string lower = LowercaseC(value);
  size_t start = 0;
  for (;;) {
    const size_t comma = lower.find(',', start);
    // The last piece has no comma after it, and npos as length takes the rest of the text.
    std::string piece = lower.substr(start, comma == std::string::npos ? comma : comma - start);
    if (!piece.empty()) names.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

bool PrefetchIgnoreList::IsPrefetchAllowed(int32_t pid) {
  bool allowed = true;
  if (LookupCachedDecision(pid, nullptr, &allowed)) return allowed;
  // Runs with no lock held, so two threads may decide for the same pid at once; the later write
  // stays.
  return DecideAndCache(pid, LowercaseC(GetProcessCommandLine(pid)));
}

bool PrefetchIgnoreList::IsPrefetchAllowedForCaller(const OperationContext& context) {
  const int32_t pid = context.GetLocalPid();
  if (pid == OperationContext::kNoPid) return true;
  return IsPrefetchAllowed(pid);
}

bool PrefetchIgnoreList::LookupCachedDecision(int32_t pid, std::string* application_name,
                                              bool* allowed) {
  const int64_t now_s = GetClock()->GetSteadyCoarseTimeS();
  ReaderMutexLock lock(&lock_);
  auto it = decisions_.find(pid);
  if (it == decisions_.end()) return false;
  // With a lifetime of 60, a decision made at second 100 is fresh at 159 and stale at 160.
  if (now_s - it->second.decided_at_s >= cache_lifetime_s_.load()) return false;
  if (application_name != nullptr) *application_name = it->second.application_name;
  if (allowed != nullptr) *allowed = it->second.allowed;
  return true;
}

bool PrefetchIgnoreList::DecideAndCache(int32_t pid, const std::string& application_name) {
  const bool allowed =
      std::find(names_.begin(), names_.end(), application_name) == names_.end();
  const int64_t now_s = GetClock()->GetSteadyCoarseTimeS();
  WriterMutexLock lock(&lock_);
  decisions_[pid] = Decision{application_name, now_s, allowed};
  return allowed;
}

// Age is tested at lookup, so a new lifetime also applies to decisions already cached.
void PrefetchIgnoreList::SetCacheTtl(int64_t seconds) {
  cache_lifetime_s_.store(seconds);
}

}  // namespace norvane
