/*
 * Answers stat, lookup, access, listing, attribute and file system statistics requests from memory
 * and keeps the answers in step with the client's own operations. Entries live in a concurrent map
 * under snapshot version and file id, and are read and changed inside callbacks given to that map.
 * Work on several entries, such as parent and child, takes one map call after another, so entries
 * may change in between. CreateAndOrUpdate, UpdateAndMaybeErase and EvictPass keep the size gauge
 * in step with the map. A timer evicts entries periodically, and harder once the map outgrows its
 * limit.
 */
#include "client/mdcache/lowlevel_metadata_cache.h"

#include <errno.h>

#include <algorithm>
#include <limits>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/format.h"
#include "client/base/string.h"
#include "client/log/logging.h"
#include "client/mdcache/cached_readdir_chunk.h"
#include "client/mdcache/metadata_cache_constants.h"
#include "client/mdcache/metadata_cache_metrics.h"
#include "client/options/acl_principal.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/sync/concurrent_hashmap-inl.h"
#include "client/threads/registered_timer.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/threads/trace.h"
#include "client/util/system_probes.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"

namespace norvane {

namespace {

constexpr int64_t kMaxLockStripes = 65536;
constexpr int64_t kLockStripesPerCpu = 20;
// Stripes of the (small, rarely written) set of known client names.
constexpr int64_t kClientNameStripes = 64;
constexpr int64_t kClientNameTableSize = 64;
// Links between entries (parents, newer versions) come from the metadata service; stale links
// can form a cycle, so walks along them stop after this many steps.
constexpr int kMaxLinkSteps = 4096;

// The times UpdateAfterFileOpen passes along with the stat of the opened file.
constexpr int32_t kSetattrsOpenTimes = pbrpc::SETATTR_ATIME | pbrpc::SETATTR_CTIME;
// The times a new name changes in its parent directory; UpdateAfterFileOpen passes them with the
// new file's own modification time.
constexpr int32_t kSetattrsCreateTimes = pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME;

// Use-count thresholds for EmergencyEvict, tried from the lowest to the highest until enough
// entries are gone.
constexpr uint32_t kUseThresholds[] = {10, LowlevelStatCacheEntry::kMaxEntryUseCount / 2,
                                       LowlevelStatCacheEntry::kMaxEntryUseCount};

int64_t NowMs() {
  return GetClock()->GetSystemCoarseTimeMs();
}

// Twenty stripes per processor: 8 processors give 160. A processor count of zero or less is
// treated as one, and the upper limit takes effect from 3277 processors on.
int64_t LockStripes() {
  return std::min<int64_t>(kLockStripesPerCpu * std::max(1, GetNumberOfCpus()), kMaxLockStripes);
}

// a + b, clamped to the int64 range (lifetimes come from the volume configuration).
int64_t AddClamped(int64_t a, int64_t b) {
  // An addition overflows only when both operands have the same sign, so the sign of b tells which
  // end was passed: the maximum plus 1 stays the maximum, the minimum plus -1 stays the minimum.
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return sum;
}

// Shared by all caches of the process, so the message about the chosen size appears once and not
// once per volume.
std::atomic<bool> size_message_written{false};

}  // namespace

namespace checks {

// An ACL without entries is valid. The two users react differently to an invalid one: UpdateAcl
// stops the process, GetAcl turns it into a miss.
bool IsValid(const pbrpc::AccessControlList& acl) {
  return std::all_of(acl.entries().begin(), acl.entries().end(),
                     [](const pbrpc::AccessControlList::AccessControlEntry& entry) {
                       return IsAclPrincipalLengthAllowed(entry.principal());
                     });
}

}  // namespace checks

int64_t ComputeMetadataCacheSize(int64_t configured_size) {
  return ComputeMetadataCacheSize(configured_size, &GetAvailableMemoryBytes);
}

// A configured size of zero or more is taken as it is, and zero switches the cache off through
// IsEnabled. A negative size asks for one derived from memory; `available_memory_bytes` is not
// called otherwise.
int64_t ComputeMetadataCacheSize(int64_t configured_size,
                                 const std::function<int64_t()>& available_memory_bytes) {
  if (configured_size >= 0) {
    return configured_size;
  }
  const int64_t memory = available_memory_bytes();
  int64_t limit;
  // The bounds are 4, 8 and 16 GiB less one byte, so a machine with exactly 4 GiB (4294967296
  // bytes) already falls into the second step and gets 200000 entries.
  if (memory <= 4294967295LL) {
    limit = 100000;
  } else if (memory <= 8589934591LL) {
    limit = 200000;
  } else if (memory <= 17179869183LL) {
    limit = 500000;
  } else {
    limit = 1000000;
  }
  // The exchange lets one thread through even when several caches are constructed at the same
  // time.
  if (!size_message_written.exchange(true)) {
    LOG(INFO) << "Setting metadata cache size to " << limit
              << " based on available system memory of " << FormatBytes(memory, 0);
  }
  return limit;
}

LowlevelMetadataCache::LowlevelMetadataCache(const std::string& volume_uuid,
                                             int64_t configured_size, int64_t entry_ttl_ms)
    : max_size_(ComputeMetadataCacheSize(configured_size)),
      volume_uuid_(volume_uuid),
      entries_(LockStripes(), kInitialTableSize),
      known_client_names_(kClientNameStripes, kClientNameTableSize),
      statfs_record_(std::make_unique<dir::StatVolumeResponse_StatRecord>()),
      entry_ttl_ms_(entry_ttl_ms) {
  // Created and scheduled in the constructor's body, when the members a cleanup uses are
  // initialised. The callback holds a plain `this`, so the timer has to be cancelled before the
  // cache goes away.
  cleanup_timer_ = std::make_shared<RegisteredTimer>(
      "LowlevelMetadataCache::PerformPeriodicCleanup", [this] { PerformPeriodicCleanup(); });
  GetDefaultTimer()->ScheduleWithDefaultJitter(cleanup_timer_, kCleanupIntervalMs);
}

LowlevelMetadataCache::LowlevelMetadataCache(const std::string& volume_uuid,
                                             int64_t configured_size)
    : LowlevelMetadataCache(volume_uuid, configured_size, kDefaultEntryTtlMs) {}

LowlevelMetadataCache::LowlevelMetadataCache(const std::string& volume_uuid)
    : LowlevelMetadataCache(volume_uuid, kDefaultConfiguredSize, kDefaultEntryTtlMs) {}

LowlevelMetadataCache::~LowlevelMetadataCache() {
  // Cancelled first: a cleanup still running would take its removals off the gauge as well.
  cleanup_timer_->Cancel();
  // Takes the entries still held off the gauge, as the counterpart of the increments in
  // CreateAndOrUpdate.
  lowlevelMetadataCacheSize.DecrementBy(Size());
}

// ---- Structure and configuration ----

bool LowlevelMetadataCache::IsEnabled() const {
  // The lifetime is loaded anew on each call, so a configuration change can switch the cache on or
  // off while it runs. The entry limit is fixed at construction.
  return max_size_ > 0 && entry_ttl_ms_.load() > 0;
}

int64_t LowlevelMetadataCache::Size() const {
  return entries_.size();
}

int64_t LowlevelMetadataCache::GetCacheTtlSeconds() const {
  // Whole seconds, truncated: 1999 ms gives 1, and a lifetime of 500 ms gives 0 although the cache
  // is enabled.
  return entry_ttl_ms_.load() / 1000;
}

// Fields absent from `configuration` keep their present values. Stored entries are not touched:
// the operations load the lifetimes when they start and hand them to the entry, so a new lifetime
// also applies to entries stored earlier. Values are compared first so that an unchanged
// configuration leaves no log line.
void LowlevelMetadataCache::UpdateConfiguration(
    const pbrpc::FileMetadataCacheConfiguration& configuration) {
  bool changed = false;
  if (configuration.has_cache_ttl_ms() && configuration.cache_ttl_ms() != entry_ttl_ms_.load()) {
    entry_ttl_ms_.exchange(configuration.cache_ttl_ms());
    changed = true;
  }
  if (configuration.has_negative_cache_ttl_ms() &&
      configuration.negative_cache_ttl_ms() != negative_ttl_ms_.load()) {
    negative_ttl_ms_.exchange(configuration.negative_cache_ttl_ms());
    changed = true;
  }
  if (configuration.has_enable_write_back_cache() &&
      configuration.enable_write_back_cache() != write_back_cache_enabled_.load()) {
    write_back_cache_enabled_.exchange(configuration.enable_write_back_cache());
    changed = true;
  }
  if (changed) {
    // The short form of the configuration, as protobuf's short debug text.
    LOG(INFO) << "Changed metadata cache configuration for volume " << volume_uuid_ << " to "
              << Trim(rpc::MessageToStringWithoutSecrets(configuration, true));
  }
}

// The one way entries are added to the map. `fn` runs inside the map's callback; the callers
// gather ids and links there and turn to other entries after it has returned. Keep to that, since
// a callback that used the map again would do so while the map is still working on this entry.
template <typename Fn>
void LowlevelMetadataCache::CreateAndOrUpdate(const Key& key, Fn&& fn) {
  entries_.CreateAndOrUpdate(key, [&fn](LowlevelStatCacheEntry* entry, bool created) {
    // Counted before `fn` runs: an entry stays in the map when `fn` throws.
    if (created) {
      lowlevelMetadataCacheSize.Increment();
    }
    fn(entry);
  });
}

// Runs `fn` on an entry and removes the entry when `fn` returns true. The result stays false when
// `fn` did not run, so the gauge goes down just for a removal that was asked for.
template <typename Fn>
bool LowlevelMetadataCache::UpdateAndMaybeErase(const Key& key, Fn&& fn) {
  bool erased = false;
  entries_.UpdateAndMaybeErase(key, [&](LowlevelStatCacheEntry* entry) {
    erased = fn(entry);
    return erased;
  });
  if (erased) {
    lowlevelMetadataCacheSize.DecrementBy(1);
  }
  return erased;
}

// The collected links are dropped, so the parents keep their names for this file.
// InvalidateEntryAndLinks is the variant that goes on to the parents.
void LowlevelMetadataCache::InvalidateEntry(int64_t snapshot_version, file_id_t file_id) {
  if (!IsEnabled()) {
    return;
  }
  entries_.Find(Key(snapshot_version, file_id), [](LowlevelStatCacheEntry* entry) {
    CacheLinkSet links;
    entry->Invalidate(&links);
  });
}

// Works on snapshot version 0 and does not ask IsEnabled, so a pin can be taken off even after the
// configuration has switched the cache off.
void LowlevelMetadataCache::UnpinEntry(file_id_t file_id) {
  entries_.Find(Key(0, file_id), [](LowlevelStatCacheEntry* entry) { entry->Unpin(); });
}

// Follows newer-version links from `file_id` and runs `fn` on the entry that has none. With links
// 5 to 9 to 12, `*result` becomes 9, then 12, and `fn` gets the entry of 12. If 12 is not cached,
// `*result` is still 12 but `fn` does not run. Without a link to follow `*result` is left
// untouched, so a caller that needs a value sets it beforehand.
template <typename Fn>
void LowlevelMetadataCache::ResolveLatestVersionImpl(int64_t snapshot_version, file_id_t file_id,
                                                     Fn&& fn, file_id_t* result) {
  for (int step = 0; step < kMaxLinkSteps; ++step) {
    // Reset for each step: -1 stands for no newer version and ends the walk.
    file_id_t newer(-1);
    const bool found =
        entries_.Find(Key(snapshot_version, file_id), [&](LowlevelStatCacheEntry* entry) {
          entry->GetNewerVersion(&newer);
          if (newer == file_id_t(-1)) {
            fn(entry);
          }
        });
    if (!found || newer == file_id_t(-1)) {
      return;
    }
    *result = newer;
    file_id = newer;
  }
  LOG(WARNING) << "Newer-version links of file " << file_id.get() << " on volume " << volume_uuid_
               << " form a cycle; not followed further";
}

// Common frame of the reads that follow a file to its newest version. The result is what `read`
// stored in its flag, so an entry that exists but cannot answer counts as a miss, like an absent
// one. Callers may pass null for `out_newest_file_id`; a local then takes the id.
template <typename Fn>
bool LowlevelMetadataCache::ReadNewestVersion(int64_t snapshot_version, file_id_t file_id,
                                              file_id_t* out_newest_file_id, Fn&& read) {
  if (!IsEnabled() || file_id == file_id_t(0)) {
    return false;
  }
  const int64_t ttl_ms = entry_ttl_ms_.load();
  bool found = false;
  file_id_t newest = file_id;
  ResolveLatestVersionImpl(
      snapshot_version, file_id,
      [&](LowlevelStatCacheEntry* entry) { read(entry, ttl_ms, &found); },
      out_newest_file_id != nullptr ? out_newest_file_id : &newest);
  return found;
}

// Adds no entry, unlike CreateAndOrUpdate: the updates made through it alter parts of a record,
// such as times or one attribute, and have nothing to work on when the file is not cached.
// Newer-version links are not followed either.
template <typename Fn>
void LowlevelMetadataCache::UpdateIfCached(int64_t snapshot_version, file_id_t file_id,
                                           Fn&& update) {
  if (!IsEnabled() || file_id == file_id_t(0)) {
    return;
  }
  const int64_t ttl_ms = entry_ttl_ms_.load();
  entries_.Find(Key(snapshot_version, file_id),
                [&](LowlevelStatCacheEntry* entry) { update(entry, ttl_ms); });
}

void LowlevelMetadataCache::ResolveLatestVersion(
    int64_t snapshot_version, file_id_t file_id,
    const std::function<void(LowlevelStatCacheEntry*)>& fn, file_id_t* result) {
  ResolveLatestVersionImpl(snapshot_version, file_id, fn, result);
}

// ---- Reads ----

bool LowlevelMetadataCache::IsKnownClient(const std::string& client_name) const {
  // A client not seen before gets misses even for cached files, until CacheLookupResponseWithPath
  // has recorded its name. An empty name passes, which the listing functions below rely on when
  // they call GetStat.
  return client_name.empty() || known_client_names_.Get(client_name, nullptr);
}

bool LowlevelMetadataCache::GetStat(const std::string& user_name, const std::string& client_name,
                                    int64_t snapshot_version, file_id_t file_id,
                                    pbrpc::Stat* out_stat, bool exclude_posix, bool exclude_xattrs,
                                    bool exclude_acl, int32_t* out_remaining_s,
                                    file_id_t* out_newest_file_id) {
  if (!IsKnownClient(client_name)) {
    return false;
  }
  return ReadNewestVersion(snapshot_version, file_id, out_newest_file_id,
                           [&](LowlevelStatCacheEntry* entry, int64_t ttl_ms, bool* found) {
                             entry->GetStatCopy(user_name, volume_uuid_, ttl_ms, out_stat,
                                                exclude_posix, exclude_xattrs, exclude_acl,
                                                out_remaining_s, found);
                           });
}

// Resolves the name in the parent's entry, then reads the child's entry in a second map call. If
// the child has been evicted or cannot answer for this user, the result is false, a plain miss. A
// name recorded as missing is a definite answer and is reported by an exception instead.
bool LowlevelMetadataCache::Lookup(const std::string& user_name, const std::string& client_name,
                                   int64_t snapshot_version, file_id_t parent,
                                   const std::string& name, pbrpc::Stat* out_stat,
                                   bool exclude_posix, bool exclude_xattrs, bool exclude_acl,
                                   int32_t* out_remaining_s) {
  if (parent == file_id_t(0) || name.empty() || !IsEnabled() || disableLookupCache.Get()) {
    return false;
  }
  TraceScope trace("LowlevelMetadataCache::Lookup::begin", "LowlevelMetadataCache::Lookup::end");
  if (!IsKnownClient(client_name)) {
    return false;
  }
  const int64_t ttl_ms = entry_ttl_ms_.load();
  const int64_t negative_ttl_ms = negative_ttl_ms_.load();
  // Starts as the parent's version; the parent's entry may replace it with another one for this
  // child.
  int64_t child_snapshot_version = snapshot_version;
  file_id_t child_id(0);
  bool known_missing = false;
  const bool parent_found =
      entries_.Find(Key(snapshot_version, parent), [&](LowlevelStatCacheEntry* entry) {
        entry->LookupName(user_name, name, ttl_ms, negative_ttl_ms, &child_snapshot_version,
                          &child_id, &known_missing);
      });
  if (parent_found && child_id != file_id_t(0)) {
    bool found = false;
    entries_.Find(Key(child_snapshot_version, child_id), [&](LowlevelStatCacheEntry* entry) {
      entry->GetStatCopy(user_name, volume_uuid_, ttl_ms, out_stat, exclude_posix, exclude_xattrs,
                         exclude_acl, out_remaining_s, &found);
    });
    if (found) {
      return true;
    }
  }
  // ENOENT is thrown only when no child is known for the name and the name has at least three
  // characters with no version delimiter in the last place but one. With '@' as delimiter, "abc"
  // throws, while "a@1" and "ab" remain ordinary misses.
  if (known_missing && child_id == file_id_t(0) && name.size() > 2 &&
      name[name.size() - 2] != fileVersionDelimiter.Get()) {
    lowlevelMetadataCacheEnoentDentries.Increment();
    throw PosixErrorException("No such file " + name + " in metadata cache", ENOENT);
  }
  return false;
}

// False means that no grant is known, not that access is denied. A missing or disabled cache entry
// gives the same answer.
bool LowlevelMetadataCache::CheckCachedAccess(int64_t snapshot_version, file_id_t file_id,
                                              const std::string& user_name, int32_t access_flags) {
  if (!IsEnabled()) {
    return false;
  }
  const int64_t ttl_ms = entry_ttl_ms_.load();
  bool granted = false;
  entries_.Find(Key(snapshot_version, file_id), [&](LowlevelStatCacheEntry* entry) {
    entry->IsAccessGranted(user_name, ttl_ms, access_flags, &granted);
  });
  return granted;
}

// Climbs from the file through one link per entry until it reaches id 0. Names are gathered on the
// way up, so a file at /a/b/c gives c, b, a. When `*complete` is false the list holds just the
// part that was found.
std::vector<std::string> LowlevelMetadataCache::ResolvePathname(int64_t snapshot_version,
                                                                file_id_t file_id, bool* complete) {
  std::vector<std::string> names;
  // Each step is a map call of its own, so an entry can vanish in the middle of a walk. A missing
  // entry therefore earns one more walk from the start.
  for (int attempt = 0; attempt < 2; ++attempt) {
    names.clear();
    file_id_t id = file_id;
    bool missing = false;
    for (int step = 0; step < kMaxLinkSteps && id != file_id_t(0); ++step) {
      file_id_t parent(0);
      std::string name;
      if (!entries_.Find(Key(snapshot_version, id), [&](LowlevelStatCacheEntry* entry) {
            entry->GetAnyLink(&parent, &name);
          })) {
        missing = true;
        break;
      }
      // A link without a name adds nothing to the path, but its parent is still followed.
      if (!name.empty()) {
        names.push_back(std::move(name));
      }
      id = parent;
    }
    if (id == file_id_t(0)) {
      *complete = true;
      return names;
    }
    if (!missing) {
      // The links go round in a circle; nothing better comes from a second walk.
      break;
    }
  }
  *complete = false;
  return names;
}

// A disabled cache answers with a single link of id 0 and an empty name, which a caller can tell
// from the empty set of a file that is merely not cached.
CacheLinkSet LowlevelMetadataCache::GetLinks(int64_t snapshot_version, file_id_t file_id) {
  CacheLinkSet links;
  if (!IsEnabled()) {
    links.emplace(file_id_t(0), std::string());
    return links;
  }
  entries_.Find(Key(snapshot_version, file_id),
                [&](LowlevelStatCacheEntry* entry) { entry->GetLinks(&links); });
  return links;
}

// Links are followed for snapshot version 0; in other versions the id is returned as given. A file
// that is not cached leaves the next id at -1, so the last id reached is the answer.
file_id_t LowlevelMetadataCache::ResolveLatestKnownVersion(int64_t snapshot_version,
                                                           file_id_t file_id) {
  if (snapshot_version != 0) {
    return file_id;
  }
  for (int step = 0; step < kMaxLinkSteps; ++step) {
    file_id_t next_version_file_id(-1);
    entries_.Find(Key(0, file_id), [&](LowlevelStatCacheEntry* entry) {
      entry->GetNewerVersion(&next_version_file_id);
    });
    // An entry that names itself as its newer version breaks a rule AbsorbNewSnapshot enforces, so
    // this stops the process instead of circling until the step limit.
    CHECK(next_version_file_id != file_id);
    if (next_version_file_id == file_id_t(-1)) {
      return file_id;
    }
    file_id = next_version_file_id;
  }
  LOG(WARNING) << "Newer-version links of file " << file_id.get() << " on volume " << volume_uuid_
               << " form a cycle; not followed further";
  return file_id;
}

bool LowlevelMetadataCache::GetCachedStatFs(dir::StatVolumeResponse_StatRecord* out_record) {
  MutexLock lock(&statfs_mutex_);
  // Statistics live as long as entries do, with the last millisecond included: stored at 1000 with
  // a lifetime of 500, they are served up to 1500. The clamped sum keeps a huge lifetime from
  // wrapping to a negative time and expiring at once.
  if (AddClamped(statfs_time_ms_, entry_ttl_ms_.load()) >= NowMs()) {
    *out_record = *statfs_record_;
    return true;
  }
  return false;
}

// The directory's entry supplies names and ids, and GetStat then supplies the attributes of each
// child in separate map calls. A single child that cannot be answered turns the whole chunk into a
// miss.
bool LowlevelMetadataCache::GetDirEntries(const std::string& user_name, int64_t snapshot_version,
                                          file_id_t directory_id, bool exclude_posix,
                                          bool exclude_xattrs, bool exclude_acl,
                                          const std::string& cursor,
                                          CachedReaddirChunk* out_chunk) {
  CachedReaddirChunk* const dir_entries = out_chunk;
  CHECK(dir_entries != nullptr);
  DirEntriesChunk chunk;
  if (!FindDirEntries(user_name, snapshot_version, directory_id, cursor, &chunk,
                      &out_chunk->expiry)) {
    return false;
  }
  for (const DirEntryRecord& record : chunk.entries) {
    pbrpc::DirectoryEntry entry;
    entry.set_name(record.name);
    entry.set_snapshot_version(record.snapshot_version);
    int32_t remaining_s = 0;
    file_id_t newest = record.file_id;
    if (!GetStat(user_name, std::string(), record.snapshot_version, record.file_id,
                 entry.mutable_stbuf(), exclude_posix, exclude_xattrs, exclude_acl, &remaining_s,
                 &newest)) {
      // A listing is only ever answered whole.
      out_chunk->Clear();
      return false;
    }
    // GetStat reports the remaining lifetime in seconds while the chunk holds milliseconds: 5
    // becomes 5000. The factor is 64-bit, so the product cannot overflow.
    out_chunk->entries.emplace_back(std::move(entry), int64_t{remaining_s} * 1000);
  }
  out_chunk->continuation = chunk.next_cursor;
  return true;
}

// Makes the same checks as GetDirEntries without building a result. A true answer holds for this
// moment: children can expire or be evicted before the listing is actually read.
bool LowlevelMetadataCache::HasDirEntries(const std::string& user_name, int64_t snapshot_version,
                                          file_id_t directory_id, bool exclude_posix,
                                          bool exclude_xattrs, bool exclude_acl,
                                          const std::string& cursor) {
  DirEntriesChunk chunk;
  int64_t expiry = 0;
  if (!FindDirEntries(user_name, snapshot_version, directory_id, cursor, &chunk, &expiry)) {
    return false;
  }
  for (const DirEntryRecord& record : chunk.entries) {
    if (!GetStat(user_name, std::string(), record.snapshot_version, record.file_id, nullptr,
                 exclude_posix, exclude_xattrs, exclude_acl, nullptr, nullptr)) {
      return false;
    }
  }
  return true;
}

// First step of both listing reads: fills `chunk` and `expiry` from the directory's entry under
// the current lifetime. The children are not looked at here.
bool LowlevelMetadataCache::FindDirEntries(const std::string& user_name, int64_t snapshot_version,
                                           file_id_t directory_id, const std::string& cursor,
                                           DirEntriesChunk* chunk, int64_t* expiry) {
  if (directory_id == file_id_t(0) || !IsEnabled() || disableDentryCache.Get()) {
    return false;
  }
  const int64_t ttl_ms = entry_ttl_ms_.load();
  bool found = false;
  entries_.Find(Key(snapshot_version, directory_id), [&](LowlevelStatCacheEntry* entry) {
    entry->GetDirEntries(user_name, ttl_ms, cursor, chunk, expiry, &found);
  });
  return found;
}

// ---- Updates after operations ----

void LowlevelMetadataCache::CacheLookupResponse(const std::string& user_name,
                                                const std::string& client_name,
                                                int64_t snapshot_version, file_id_t file_id,
                                                const pbrpc::Stat& stat, bool clear_other_users,
                                                int32_t setattrs, bool exclude_posix,
                                                bool exclude_xattrs, bool exclude_acl) {
  // Parent 0 and an empty name mean that no link is known, so just the file's own entry is
  // updated.
  CacheLookupResponseWithPath(user_name, client_name, snapshot_version, file_id, file_id_t(0),
                              std::string(), stat, clear_other_users, setattrs, exclude_posix,
                              exclude_xattrs, exclude_acl);
}

void LowlevelMetadataCache::CacheLookupResponseWithPath(
    const std::string& user_name, const std::string& client_name, int64_t snapshot_version,
    file_id_t file_id, file_id_t parent, const std::string& name, const pbrpc::Stat& stat,
    bool clear_other_users, int32_t setattrs, bool exclude_posix, bool exclude_xattrs,
    bool exclude_acl) {
  // A stat without posix_attrs, such as one still in the flat layout, is dropped silently; callers
  // convert it first if it is to be cached.
  if (!IsEnabled() || file_id == file_id_t(0) || !stat.has_posix_attrs()) {
    return;
  }
  // "." and ".." name the directory itself and its parent, not a link: they are stored without
  // a name, so that they change neither the file's name nor its path.
  const bool is_dot_name = name == "." || name == "..";
  static const std::string kNoName;
  const std::string& stored_name = is_dot_name ? kNoName : name;
  std::string parent_path;
  // The parent comes before the child because AddLookupEntry is given `parent_path` to fill and
  // UpdateStat of the child needs it. For the root the path is set in advance.
  if (parent != file_id_t(0) && !stored_name.empty()) {
    if (parent == kRootDirectoryId) {
      parent_path = "/";
    }
    CreateAndOrUpdate(Key(snapshot_version, parent), [&](LowlevelStatCacheEntry* entry) {
      entry->AddLookupEntry(user_name, name, file_id, &parent_path);
    });
  } else {
    // Without a name there is no link to record, so the parent id is dropped too and the child is
    // stored with parent 0.
    parent = file_id_t(0);
  }
  CreateAndOrUpdate(Key(snapshot_version, file_id), [&](LowlevelStatCacheEntry* entry) {
    entry->UpdateStat(volume_uuid_, user_name, stored_name, stat, parent, clear_other_users,
                      setattrs, parent_path, nullptr, nullptr, exclude_posix, exclude_xattrs,
                      exclude_acl);
  });
  // Recorded after the stat has been stored, so a client does not become known through a response
  // that was turned away above.
  if (!client_name.empty()) {
    known_client_names_.CreateAndOrUpdate(client_name, nullptr);
  }
}

// Stores the opened file's stat and, for a file just created, adds it to the parent's listing.
// Returns the given name when the cache is off, otherwise the name the entry reported, or a
// placeholder when it reported none. `lookup_path` is filled by the entries and may be null unless
// `created` is set.
std::string LowlevelMetadataCache::UpdateAfterFileOpen(
    const std::string& user_name, int64_t snapshot_version, file_id_t file_id, file_id_t parent,
    const std::string& name, const pbrpc::Stat& stat, bool created, int64_t chunk_size,
    std::string* lookup_path, bool exclude_posix, bool exclude_xattrs, bool exclude_acl) {
  const file_id_t parent_id = parent;
  if (!IsEnabled()) {
    return name;
  }
  std::string stored_name;
  CreateAndOrUpdate(Key(snapshot_version, file_id), [&](LowlevelStatCacheEntry* entry) {
    entry->UpdateStat(volume_uuid_, user_name, name, stat, parent, false, kSetattrsOpenTimes,
                      std::string(), lookup_path, &stored_name, exclude_posix, exclude_xattrs,
                      exclude_acl);
  });
  if (created) {
    // A created file must come with its parent and a place for the path. Both are checked while
    // the cache is enabled, as the function has returned earlier otherwise.
    CHECK(parent_id != file_id_t(0));
    CHECK(lookup_path != nullptr);
    const int64_t ttl_ms = entry_ttl_ms_.load();
    // Uses Find and not CreateAndOrUpdate: a directory that is not cached has no listing the new
    // name would have to join.
    entries_.Find(Key(snapshot_version, parent_id), [&](LowlevelStatCacheEntry* entry) {
      entry->AddDirEntryAndUpdateTimes(user_name, name, stat, ttl_ms, stat.posix_attrs().mtime_s(),
                                       kSetattrsCreateTimes, chunk_size, lookup_path);
    });
    // Joins path and name with a single slash: "/" and "a" give "/a", "/d" and "a" give "/d/a".
    if (*lookup_path != "/") {
      *lookup_path += "/";
    }
    *lookup_path += name;
  }
  return stored_name.empty() ? "<not cached>" : stored_name;
}

// For an open that found a name the cache may hold as missing. If the parent's entry does record
// it as missing, that record is proven wrong and the parent's entry is invalidated as a whole.
void LowlevelMetadataCache::UpdateAfterOpenOfExistingName(int64_t snapshot_version,
                                                          file_id_t parent,
                                                          const std::string& name) {
  if (!IsEnabled() || parent == file_id_t(0) || name.empty()) {
    return;
  }
  const int64_t ttl_ms = entry_ttl_ms_.load();
  const int64_t now = NowMs();
  entries_.Find(Key(snapshot_version, parent), [&](LowlevelStatCacheEntry* entry) {
    if (entry->RecordsNameMissing(name, ttl_ms, now)) entry->Invalidate(nullptr);
  });
}

void LowlevelMetadataCache::UpdateAfterCreate(const std::string& user_name,
                                              int64_t snapshot_version, file_id_t parent,
                                              const std::string& name,
                                              const pbrpc::Stat& child_stat, int64_t chunk_size) {
  // A created name is never empty; an empty one would break the listing's invariants.
  if (!IsEnabled() || parent == file_id_t(0) || name.empty()) {
    return;
  }
  const int64_t ttl_ms = entry_ttl_ms_.load();
  // The listing is extended if the parent is cached. The call below then creates entries for
  // parent and child where needed and records the link between them.
  entries_.Find(Key(snapshot_version, parent), [&](LowlevelStatCacheEntry* entry) {
    entry->AddDirEntry(user_name, name, child_stat, ttl_ms, chunk_size);
  });
  // The three flags at the end let the posix attributes in and keep extended attributes and ACL
  // out. The empty client name means that no client becomes known through a create.
  CacheLookupResponseWithPath(user_name, std::string(), snapshot_version,
                              file_id_t(child_stat.file_id()), parent, name, child_stat, false,
                              pbrpc::SETATTR_CTIME, false, true, true);
}

// Gives a new directory an empty listing of its own, for which the stats of both the directory and
// its parent are needed. If the parent's stat cannot be served to this user, nothing is stored.
void LowlevelMetadataCache::UpdateAfterMakeDirectory(const std::string& user_name,
                                                     int64_t snapshot_version, file_id_t parent,
                                                     file_id_t directory_id,
                                                     const pbrpc::Stat& directory_stat) {
  if (!IsEnabled() || directory_id == file_id_t(0)) {
    return;
  }
  const int64_t ttl_ms = entry_ttl_ms_.load();
  pbrpc::Stat parent_stat;
  bool found = false;
  // The parent's stat is copied out first, so that the new directory's entry is opened after the
  // parent's callback has ended.
  entries_.Find(Key(snapshot_version, parent), [&](LowlevelStatCacheEntry* entry) {
    entry->GetStatCopy(user_name, volume_uuid_, ttl_ms, &parent_stat, false, true, true, nullptr,
                       &found);
  });
  if (!found) {
    return;
  }
  CreateAndOrUpdate(Key(snapshot_version, directory_id), [&](LowlevelStatCacheEntry* entry) {
    entry->InitializeDirEntriesEmpty(user_name, parent_stat, directory_stat);
  });
}

// Removes the name from the parent's entry and returns the child it pointed to, or 0 when there
// was none or the cache is off. The parent's entry itself goes when RemoveLookupEntry says so.
file_id_t LowlevelMetadataCache::RemoveLookupName(int64_t snapshot_version, file_id_t parent,
                                                  const std::string& name) {
  file_id_t removed_child(0);
  if (!IsEnabled() || parent == file_id_t(0) || name.empty()) {
    return removed_child;
  }
  UpdateAndMaybeErase(Key(snapshot_version, parent), [&](LowlevelStatCacheEntry* entry) {
    bool erase = false;
    return entry->RemoveLookupEntry(name, &removed_child, &erase);
  });
  return removed_child;
}

// A renamed file keeps its number of links, so the removed child is ignored here, whereas
// UpdateAfterUnlink goes on to lower its count.
void LowlevelMetadataCache::UpdateAfterRenameAway(int64_t snapshot_version, file_id_t parent,
                                                  const std::string& name) {
  RemoveLookupName(snapshot_version, parent, name);
}

void LowlevelMetadataCache::UpdateAfterUnlink(int64_t snapshot_version, file_id_t parent,
                                              const std::string& name) {
  const file_id_t removed_child = RemoveLookupName(snapshot_version, parent, name);
  // The child lost a link whether or not its parent's entry is still worth keeping.
  if (removed_child != file_id_t(0)) {
    UpdateAndMaybeErase(Key(snapshot_version, removed_child), [](LowlevelStatCacheEntry* entry) {
      bool zero = false;
      return entry->DecrementNlinks(&zero);
    });
  }
}

// Takes the name out of the stored listing without erasing the parent's entry or touching the
// child's link count.
void LowlevelMetadataCache::RemoveDirEntryName(int64_t snapshot_version, file_id_t parent,
                                               const std::string& name) {
  if (!IsEnabled() || parent == file_id_t(0)) {
    return;
  }
  const int64_t ttl_ms = entry_ttl_ms_.load();
  entries_.Find(Key(snapshot_version, parent),
                [&](LowlevelStatCacheEntry* entry) { entry->RemoveDirEntry(name, ttl_ms); });
}

void LowlevelMetadataCache::SetLinkTarget(int64_t snapshot_version, file_id_t parent,
                                          const std::string& name, file_id_t new_file_id) {
  if (!IsEnabled() || parent == file_id_t(0)) {
    return;
  }
  entries_.Find(Key(snapshot_version, parent),
                [&](LowlevelStatCacheEntry* entry) { entry->SetLinkTarget(name, new_file_id); });
}

void LowlevelMetadataCache::InvalidateEntryAndLinks(int64_t snapshot_version, file_id_t file_id) {
  if (!IsEnabled()) {
    return;
  }
  // Links are gathered inside the file's callback and worked off after it, one parent at a time.
  // In each link `first` is the parent's id and `second` the name it holds for the file.
  CacheLinkSet links;
  entries_.Find(Key(snapshot_version, file_id),
                [&](LowlevelStatCacheEntry* entry) { entry->Invalidate(&links); });
  for (const CacheLink& link : links) {
    UpdateAndMaybeErase(Key(snapshot_version, link.first), [&](LowlevelStatCacheEntry* entry) {
      bool erase = false;
      return entry->ForgetLookupEntry(link.second, &erase);
    });
  }
}

void LowlevelMetadataCache::CacheEnoentResponse(const std::string& user_name,
                                                int64_t snapshot_version, file_id_t parent,
                                                const std::string& name) {
  // A negative lifetime of 0 switches off the caching of missing names alone; the rest of the
  // cache goes on.
  if (!IsEnabled() || negative_ttl_ms_.load() == 0) {
    return;
  }
  // Creates the parent's entry if necessary, since a missing name can be remembered without
  // knowing the parent's attributes.
  CreateAndOrUpdate(Key(snapshot_version, parent), [&](LowlevelStatCacheEntry* entry) {
    entry->AddNegativeName(user_name, name);
  });
}

// The service reported that the name exists, so a record of it as missing must go. An uncached
// parent has no such record, hence no entry is created.
void LowlevelMetadataCache::CacheEexistResponse(int64_t snapshot_version, file_id_t parent,
                                                const std::string& name) {
  if (!IsEnabled() || parent == file_id_t(0)) {
    return;
  }
  entries_.Find(Key(snapshot_version, parent),
                [&](LowlevelStatCacheEntry* entry) { entry->ForgetNegativeName(name); });
}

void LowlevelMetadataCache::RecordAccessGranted(int64_t snapshot_version, file_id_t file_id,
                                                const std::string& user_name,
                                                int32_t access_flags) {
  if (!IsEnabled()) {
    return;
  }
  // A grant can be held without a stat, so the entry is created when the file is not cached yet.
  CreateAndOrUpdate(Key(snapshot_version, file_id), [&](LowlevelStatCacheEntry* entry) {
    entry->RecordAccessGranted(user_name, access_flags);
  });
}

void LowlevelMetadataCache::UpdateStatFromOSDWriteResponse(int64_t snapshot_version,
                                                           file_id_t file_id,
                                                           const pbrpc::OSDWriteResponse& response,
                                                           int64_t mtime_ns) {
  // A response without size or truncate epoch is turned away before the map is touched; otherwise
  // CreateAndOrUpdate would add an entry with nothing in it.
  if (!IsEnabled() || file_id == file_id_t(0) || !response.has_size_in_bytes() ||
      !response.has_truncate_epoch()) {
    return;
  }
  const int64_t ttl_ms = entry_ttl_ms_.load();
  CreateAndOrUpdate(Key(snapshot_version, file_id), [&](LowlevelStatCacheEntry* entry) {
    entry->AbsorbWriteResponse(response, mtime_ns, ttl_ms);
  });
}

// Moves a file to its new id after a snapshot. If 5 is replaced by 9, the entry of 5 is
// invalidated and linked to 9, and the parents that named 5 now name 9. Of `new_stat` just the id
// is used; its attributes are not stored here.
void LowlevelMetadataCache::AbsorbNewSnapshot(int64_t snapshot_version, file_id_t old_file_id,
                                              const pbrpc::Stat& new_stat) {
  const pbrpc::Stat& stat = new_stat;
  const file_id_t new_file_id(stat.file_id());
  // A file that became its own newer version would form the shortest possible cycle for the walks
  // along these links.
  CHECK(old_file_id != file_id_t{stat.file_id()});
  if (!IsEnabled()) {
    return;
  }
  CacheLinkSet links;
  entries_.Find(Key(snapshot_version, old_file_id), [&](LowlevelStatCacheEntry* entry) {
    entry->InvalidateAndSetNewerVersion(&links, new_file_id);
  });
  for (const CacheLink& link : links) {
    entries_.Find(Key(snapshot_version, link.first), [&](LowlevelStatCacheEntry* entry) {
      entry->SetLinkTarget(link.second, new_file_id);
    });
  }
}

void LowlevelMetadataCache::CacheStatFs(const dir::StatVolumeResponse_StatRecord& record) {
  // Record and time change under one lock, so GetCachedStatFs cannot pair a new time with old
  // figures.
  MutexLock lock(&statfs_mutex_);
  *statfs_record_ = record;
  statfs_time_ms_ = NowMs();
}

void LowlevelMetadataCache::ForgetDirEntries(int64_t snapshot_version, file_id_t directory_id) {
  if (!IsEnabled()) return;
  entries_.Find(Key(snapshot_version, directory_id),
                [](LowlevelStatCacheEntry* entry) { entry->InvalidateDirEntries(); });
}

// Turns away answers that would break the listing's rules or keep a reader from making progress.
// An empty directory with an empty cursor is fine, as that cursor marks the end. Asked for "c7"
// and answered with "c7", a reader would fetch the same chunk over and over. When several faults
// apply, the message names the one found last.
void LowlevelMetadataCache::CheckReaddirResponse(int64_t snapshot_version, file_id_t directory_id,
                                                 const std::string& cursor,
                                                 const pbrpc::ReaddirResponse& response) {
  std::string refused;
  for (const pbrpc::DirectoryEntry& entry : response.entries()) {
    if (entry.name().empty()) refused = "an entry without a name";
  }
  if (response.entries_size() == 0 && !response.iteration_cursor().empty()) {
    refused = "no entries but a cursor";
  } else if (!response.iteration_cursor().empty() && response.iteration_cursor() == cursor) {
    refused = "the cursor it was asked for";
  }
  if (refused.empty()) return;
  // The chunks stored before came from the same listing: none of them is served again.
  ForgetDirEntries(snapshot_version, directory_id);
  LOG(ERROR) << "Refused a listing of directory " << directory_id.get() << " in volume "
             << volume_uuid_ << ": the metadata service answered " << refused;
  throw PosixErrorException("Invalid directory listing from the metadata service: " + refused,
                            EIO);
}

void LowlevelMetadataCache::UpdateDirEntriesAndFillResult(
    const std::string& user_name, int64_t snapshot_version, file_id_t directory_id,
    const std::string& cursor, const pbrpc::ReaddirResponse& response,
    CachedReaddirChunk* out_chunk, bool exclude_posix, bool exclude_xattrs, bool exclude_acl) {
  const file_id_t dir_id = directory_id;
  CHECK(dir_id != file_id_t(0));
  // Runs before anything is stored or handed out and before the check for a disabled cache, so an
  // invalid listing is refused in both modes.
  CheckReaddirResponse(snapshot_version, directory_id, cursor, response);
  if (!IsEnabled()) {
    if (out_chunk == nullptr) return;
    // With the cache off the listing is passed through with lifetime and expiry 0, which tells the
    // reader that nothing was cached.
    for (const pbrpc::DirectoryEntry& entry : response.entries()) {
      out_chunk->entries.emplace_back(entry, 0);
    }
    out_chunk->continuation = response.iteration_cursor();
    out_chunk->expiry = 0;
    return;
  }
  const int64_t ttl_ms = entry_ttl_ms_.load();
  CreateAndOrUpdate(Key(snapshot_version, directory_id), [&](LowlevelStatCacheEntry* entry) {
    entry->UpdateDirEntries(user_name, cursor, response);
  });
  // Stores no more child stats than the cache may hold, since more would just push each other out.
  // With a limit of 100 and a listing of 250, the first 100 are stored and all 250 are handed out.
  const int64_t stored = std::min<int64_t>(max_size_, response.entries_size());
  for (int i = 0; i < response.entries_size(); ++i) {
    const pbrpc::DirectoryEntry& entry = response.entries(i);
    if (i < stored && entry.has_stbuf()) {
      const int64_t child_snapshot_version =
          entry.has_snapshot_version() ? entry.snapshot_version() : snapshot_version;
      // "." is the directory itself: its stat goes under the directory's own id with no parent, or
      // the directory would become its own child.
      const bool is_self = entry.name() == ".";
      CacheLookupResponseWithPath(user_name, std::string(), child_snapshot_version,
                                  is_self ? directory_id : file_id_t(entry.stbuf().file_id()),
                                  is_self ? file_id_t(0) : directory_id, entry.name(),
                                  entry.stbuf(), false, 0, exclude_posix, exclude_xattrs,
                                  exclude_acl);
    }
    if (out_chunk != nullptr) out_chunk->entries.emplace_back(entry, ttl_ms);
  }
  if (out_chunk == nullptr) return;
  out_chunk->continuation = response.iteration_cursor();
  // Clamped, so that a very long configured lifetime gives the latest possible time and not one in
  // the past.
  out_chunk->expiry = AddClamped(NowMs(), ttl_ms);
}

// ---- Cleanup and eviction ----

int64_t LowlevelMetadataCache::EvictPass(uint32_t use_threshold, int64_t cutoff_ms) {
  const int64_t now = NowMs();
  const int64_t ttl_ms = entry_ttl_ms_.load();
  const int64_t negative_ttl_ms = negative_ttl_ms_.load();
  int64_t removed = 0;
  entries_.IterateAndMaybeErase([&](LowlevelStatCacheEntry* entry, const Key&) {
    const bool evict = entry->ShouldEvict(use_threshold, cutoff_ms, now, ttl_ms, negative_ttl_ms);
    removed += evict ? 1 : 0;
    return evict;
  });
  lowlevelMetadataCacheSize.DecrementBy(removed);
  return removed;
}

void LowlevelMetadataCache::PerformPeriodicCleanup() {
  EvictPass(0, 0);
  if (Size() > max_size_) {
    EmergencyEvict();
  }
  // Planned again at the end of the run, so a long cleanup delays the next one and the two do not
  // overlap.
  cleanup_timer_->RescheduleWithDefaultJitter(kCleanupIntervalMs);
}

void LowlevelMetadataCache::EmergencyEvict() {
  const int64_t size = Size();
  if (size < max_size_) {
    return;
  }
  // Aims one per cent below the limit, so that the next few insertions do not bring the map over
  // it again. With 1050 entries and a limit of 1000, the goal is 50 + 10 = 60.
  int64_t to_remove = size - max_size_ + max_size_ / 100;
  LOG(INFO) << "Metadata cache over max_size, emergency clean on volume " << volume_uuid_
            << ". Size: " << size << " Max Size: " << max_size_ << " Will remove: " << to_remove
            << ". "
            << "Either your metadata cache TTL is too long or the metadata cache size "
            << "is too small for your workload. Emergency cleanups will result in "
            << "potentially used metadata cache entries being dropped. Consider "
            << "reducing the TTL or increase the cache size.";
  const int64_t ttl_ms = entry_ttl_ms_.load();
  // For a lifetime of 120000 ms the ages are 40000, 80000 and 120000. Dividing before doubling
  // keeps a lifetime near the top of the range from overflowing.
  const int64_t ages[] = {ttl_ms / 3, 2 * (ttl_ms / 3), ttl_ms};
  for (const uint32_t use_threshold : kUseThresholds) {
    for (const int64_t age : ages) {
      to_remove -= EvictPass(use_threshold, AddClamped(NowMs(), -age));
    }
    // Checked after all three ages of a threshold, so a round may remove more than the goal and
    // leave `to_remove` negative. A higher threshold is tried just when the round before fell
    // short.
    if (to_remove <= 0) {
      return;
    }
  }
  LOG(INFO) << "Emergency clean failed on volume " << volume_uuid_
            << " to remove enough entries as they are "
            << "still under heavy use. We now have " << to_remove << " too many entries. "
            << "This condition is no problem for the system just an additional "
            << "information.";
}

// ---- Inspection ----

bool LowlevelMetadataCache::InspectEntry(
    int64_t snapshot_version, file_id_t file_id,
    const std::function<void(const LowlevelStatCacheEntry&)>& fn) {
  // The reference is meant for use during the callback: once it has returned, the entry may change
  // or be erased. The result tells whether there was an entry, with the cache enabled or not.
  return entries_.Find(Key(snapshot_version, file_id),
                       [&](LowlevelStatCacheEntry* entry) { fn(*entry); });
}

}  // namespace norvane

namespace norvane {

// ---- Times, extended attributes and ACLs ----

void LowlevelMetadataCache::UpdateTimes(int64_t snapshot_version, file_id_t file_id, int64_t time_s,
                                        int32_t setattrs) {
  UpdateIfCached(snapshot_version, file_id, [&](LowlevelStatCacheEntry* entry, int64_t) {
    entry->UpdateTimesIfCached(time_s, setattrs);
  });
}

bool LowlevelMetadataCache::GetXAttrs(const std::string& user_name, int64_t snapshot_version,
                                      file_id_t file_id, pbrpc::XAttrs* out_xattrs,
                                      file_id_t* out_newest_file_id) {
  return ReadNewestVersion(snapshot_version, file_id, out_newest_file_id,
                           [&](LowlevelStatCacheEntry* entry, int64_t ttl_ms, bool* found) {
                             entry->GetXAttrs(user_name, ttl_ms, out_xattrs, found);
                           });
}

void LowlevelMetadataCache::StoreXAttrs(const std::string& user_name, int64_t snapshot_version,
                                        file_id_t file_id, const pbrpc::XAttrs& xattrs) {
  if (!IsEnabled() || file_id == file_id_t(0)) {
    return;
  }
  // A complete set of attributes stands on its own, so the entry is created if missing. SetXAttr,
  // SetXAttrs and RemoveXAttr change a set already held and leave an uncached file alone.
  CreateAndOrUpdate(Key(snapshot_version, file_id), [&](LowlevelStatCacheEntry* entry) {
    entry->StoreXAttrs(user_name, xattrs.xattrs());
  });
}

void LowlevelMetadataCache::SetXAttr(int64_t snapshot_version, file_id_t file_id,
                                     const std::string& name, const std::string& value,
                                     int64_t new_ctime_s) {
  UpdateIfCached(snapshot_version, file_id, [&](LowlevelStatCacheEntry* entry, int64_t ttl_ms) {
    entry->SetXAttr(name, value, ttl_ms, new_ctime_s);
  });
}

void LowlevelMetadataCache::SetXAttrs(int64_t snapshot_version, file_id_t file_id,
                                      const std::vector<XAttrItem>& items, int64_t new_ctime_s) {
  // All items are applied in one callback with one change time, instead of one map call per item.
  UpdateIfCached(snapshot_version, file_id, [&](LowlevelStatCacheEntry* entry, int64_t ttl_ms) {
    entry->SetXAttrs(items, ttl_ms, new_ctime_s);
  });
}

void LowlevelMetadataCache::RemoveXAttr(int64_t snapshot_version, file_id_t file_id,
                                        const std::string& name, int64_t new_ctime_s) {
  UpdateIfCached(snapshot_version, file_id, [&](LowlevelStatCacheEntry* entry, int64_t ttl_ms) {
    entry->RemoveXAttr(name, ttl_ms, new_ctime_s);
  });
}

bool LowlevelMetadataCache::GetAcl(const std::string& user_name, int64_t snapshot_version,
                                   file_id_t file_id, pbrpc::AccessControlList* out_acl,
                                   file_id_t* out_newest_file_id) {
  const bool found =
      ReadNewestVersion(snapshot_version, file_id, out_newest_file_id,
                        [&](LowlevelStatCacheEntry* entry, int64_t ttl_ms, bool* found_acl) {
                          entry->GetAcl(user_name, ttl_ms, out_acl, found_acl);
                        });
  if (found && !checks::IsValid(*out_acl)) {
    // An ACL that came with a stat answer is held as the service sent it; one the cache may not
    // hand out is asked for again, as an ACL fetched on its own is.
    LOG(WARNING) << "Cached ACL of " << volume_uuid_ << ":" << file_id.get()
                 << " has a principal beyond the allowed length; not served from the cache";
    // The entry has already filled the caller's message, so it is emptied to keep the rejected ACL
    // from being used despite the false result.
    out_acl->Clear();
    return false;
  }
  return found;
}

void LowlevelMetadataCache::UpdateAcl(const std::string& user_name, int64_t snapshot_version,
                                      file_id_t file_id, const pbrpc::AccessControlList& acl) {
  // Checked ahead of IsEnabled: callers must pass a valid ACL even while the cache is off.
  CHECK(checks::IsValid(acl)) << "ACL is invalid: " << acl.ShortDebugString();
  if (!IsEnabled() || file_id == file_id_t(0)) {
    return;
  }
  CreateAndOrUpdate(Key(snapshot_version, file_id),
                    [&](LowlevelStatCacheEntry* entry) { entry->StoreAcl(user_name, acl); });
}

}  // namespace norvane
