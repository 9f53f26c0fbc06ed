// LowlevelMetadataCache: the metadata cache of one open volume. It keeps one
// LowlevelStatCacheEntry per file or directory, keyed by (snapshot version, file id), in a
// lock-striped ConcurrentHashmap, answers the volume's metadata reads from them (stats, lookups,
// access checks, directory chunks, paths, links, newest versions, volume statistics) and takes in
// the results of every metadata operation.
//
// The cache is bounded by a number of entries and by an entry lifetime. Expired entries are not
// removed when they expire: a cleanup on the process's timer wheel drops them every 10 seconds,
// and when the map holds more entries than the limit an emergency eviction drops entries by age
// and use until the map is 1 % below the limit. Entries that link to a newer version of their
// file are pinned and never dropped by either.
//
// The cache is enabled exactly when its entry limit and its entry lifetime are both above 0.
// Reads of a disabled cache miss and its updates do nothing, except where a method says so.
//
// Thread-safety: every method may be called from any thread. Each entry is read and changed only
// inside a map callback while its lock stripe is held; an operation that touches two entries does
// so one after the other, never holding two stripes. The lifetimes are atomics that
// UpdateConfiguration exchanges; the statfs record has its own mutex.

#ifndef NORVANE_MDCACHE_LOWLEVEL_METADATA_CACHE_H_
#define NORVANE_MDCACHE_LOWLEVEL_METADATA_CACHE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/base/strong_type.h"
#include "client/mdcache/lowlevel_metadata_cache_entry.h"
#include "client/sync/concurrent_hashmap.h"
#include "client/sync/mutex.h"

namespace norvane::pbrpc {
class AccessControlList;
class FileMetadataCacheConfiguration;
}  // namespace norvane::pbrpc

namespace norvane::dir {
class StatVolumeResponse_StatRecord;
}  // namespace norvane::dir

namespace norvane {

class RegisteredTimer;
struct CachedReaddirChunk;

// The entry limit for a configured size: a size of 0 or more is taken as it is (0 disables the
// cache); a negative size derives the limit from the memory available to the process
// (GetAvailableMemoryBytes: physical memory or the cgroup limit, whichever is smaller):
// below 4 GiB 100000, below 8 GiB 200000, below 16 GiB 500000, otherwise 1000000. The first
// derivation in the process logs the choice.
int64_t ComputeMetadataCacheSize(int64_t configured_size);
// The same with the memory probe supplied; it is called only for a negative size.
int64_t ComputeMetadataCacheSize(int64_t configured_size,
                                 const std::function<int64_t()>& available_memory_bytes);

namespace checks {
// True when every entry's principal is within the configured principal length limit
// ("check-acl-principal-max-length"); the ACL operations assert it before storing an ACL.
bool IsValid(const pbrpc::AccessControlList& acl);
}  // namespace checks

class LowlevelMetadataCache {
 public:
  // (snapshot version, file id).
  using Key = std::pair<int64_t, file_id_t>;
  using EntryMap = ConcurrentHashmap<Key, LowlevelStatCacheEntry, hash<Key>>;

  static constexpr int64_t kDefaultConfiguredSize = 1000000;
  static constexpr int64_t kDefaultEntryTtlMs = 10000;
  static constexpr int64_t kDefaultNegativeTtlMs = 10000;
  static constexpr int64_t kCleanupIntervalMs = 10000;
  static constexpr int64_t kInitialTableSize = 65536;

  // `configured_size` goes through ComputeMetadataCacheSize. Schedules the periodic cleanup on
  // the process's timer service (GetDefaultTimer) 10 seconds from now.
  LowlevelMetadataCache(const std::string& volume_uuid, int64_t configured_size,
                        int64_t entry_ttl_ms);
  LowlevelMetadataCache(const std::string& volume_uuid, int64_t configured_size);
  explicit LowlevelMetadataCache(const std::string& volume_uuid);
  // Cancels the cleanup (waiting for a running one) and drops every entry.
  virtual ~LowlevelMetadataCache();

  LowlevelMetadataCache(const LowlevelMetadataCache&) = delete;
  LowlevelMetadataCache& operator=(const LowlevelMetadataCache&) = delete;

  // ---- Structure and configuration ----

  bool IsEnabled() const;
  // The number of entries.
  int64_t Size() const;
  int64_t GetMaxSize() const { return max_size_; }
  // The entry lifetime in whole seconds (truncated).
  int64_t GetCacheTtlSeconds() const;
  int64_t entry_ttl_ms() const { return entry_ttl_ms_.load(); }
  int64_t negative_ttl_ms() const { return negative_ttl_ms_.load(); }
  bool write_back_cache_enabled() const { return write_back_cache_enabled_.load(); }
  const std::string& volume_uuid() const { return volume_uuid_; }

  // Takes over the present fields of the volume's cache configuration; existing entries keep
  // their time stamps and the new lifetimes apply from the next read. Logs a change.
  void UpdateConfiguration(const pbrpc::FileMetadataCacheConfiguration& configuration);

  // Makes the entry's cached parts stale (the entry stays in the map).
  virtual void InvalidateEntry(int64_t snapshot_version, file_id_t file_id);
  // Drops the newer-version link (the pin) of the live entry of `file_id`. Works on a disabled
  // cache too.
  void UnpinEntry(file_id_t file_id);
  // Runs `fn` on the newest version of (snapshot_version, file_id) reachable through the entries'
  // newer-version links, with that entry's stripe held; `*result` receives every newer file id
  // followed (the caller initialises it). Nothing runs when an entry on the way is missing.
  // Works on a disabled cache too.
  void ResolveLatestVersion(int64_t snapshot_version, file_id_t file_id,
                            const std::function<void(LowlevelStatCacheEntry*)>& fn,
                            file_id_t* result);

  // ---- Reads ----

  // The cached stat of the newest known version of the file for `user_name`. A non-empty
  // `client_name` must be one under which results were stored. `out_stat` may be null: whether
  // the stat is cached, without a copy. `out_remaining_s` (may be null) receives the
  // attributes' remaining lifetime; `out_newest_file_id` (may be null; the caller initialises
  // it) the newest file id reached through newer-version links.
  // Throws PosixErrorException (EIO) when the cached attributes are incomplete.
  bool GetStat(const std::string& user_name, const std::string& client_name,
               int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* out_stat,
               bool exclude_posix, bool exclude_xattrs, bool exclude_acl, int32_t* out_remaining_s,
               file_id_t* out_newest_file_id);

  // Looks `name` up in directory `parent` and answers with the child's cached stat.
  // Throws PosixErrorException (ENOENT) when the cache knows that the name does not exist: a
  // fresh negative record ("cached result"), or a fresh complete listing without the name
  // ("No such file <name> in metadata cache"; not for names of up to two characters nor for
  // names that address a file version).
  bool Lookup(const std::string& user_name, const std::string& client_name,
              int64_t snapshot_version, file_id_t parent, const std::string& name,
              pbrpc::Stat* out_stat, bool exclude_posix, bool exclude_xattrs, bool exclude_acl,
              int32_t* out_remaining_s);

  // Whether every access in `access_flags` (ACCESS_FLAGS bits) was granted to `user_name`
  // within the entry lifetime.
  bool CheckCachedAccess(int64_t snapshot_version, file_id_t file_id, const std::string& user_name,
                         int32_t access_flags);

  // The names from the file up to the root, leaf first, as far as the cached links reach;
  // `*complete` tells whether the walk reached the root. Works on a disabled cache too.
  std::vector<std::string> ResolvePathname(int64_t snapshot_version, file_id_t file_id,
                                           bool* complete);

  // The cached (parent, name) links of the file; on a disabled cache the single link (0, "").
  CacheLinkSet GetLinks(int64_t snapshot_version, file_id_t file_id);

  // The newest known version of a live file (snapshot 0) through the newer-version links; the
  // file id itself for other snapshots or without a link. Works on a disabled cache too.
  file_id_t ResolveLatestKnownVersion(int64_t snapshot_version, file_id_t file_id);

  // The volume statistics stored within the entry lifetime. Works on a disabled cache too.
  bool GetCachedStatFs(dir::StatVolumeResponse_StatRecord* out_record) EXCLUDES(statfs_mutex_);

  // The cached chunk of directory `directory_id` that starts at `cursor`, with every child's
  // cached stat joined in; a miss when any child's stat is not cached (the chunk is then
  // cleared). REQUIRES: out_chunk is not null.
  bool GetDirEntries(const std::string& user_name, int64_t snapshot_version, file_id_t directory_id,
                     bool exclude_posix, bool exclude_xattrs, bool exclude_acl,
                     const std::string& cursor, CachedReaddirChunk* out_chunk);
  // Whether GetDirEntries would answer now, without copying the chunk and the children's stats.
  bool HasDirEntries(const std::string& user_name, int64_t snapshot_version,
                     file_id_t directory_id, bool exclude_posix, bool exclude_xattrs,
                     bool exclude_acl, const std::string& cursor);

  // ---- Updates after operations ----

  // CacheLookupResponseWithPath without parent and name.
  virtual void CacheLookupResponse(const std::string& user_name, const std::string& client_name,
                                   int64_t snapshot_version, file_id_t file_id,
                                   const pbrpc::Stat& stat, bool clear_other_users,
                                   int32_t setattrs, bool exclude_posix, bool exclude_xattrs,
                                   bool exclude_acl);
  // Stores the stat the service returned for the file, seen under `name` in `parent` (0: no
  // parent), and records the name in the parent's entry. Stats without posix attributes are not
  // stored. Throws PosixErrorException (EIO) for a stat without system attributes.
  void CacheLookupResponseWithPath(const std::string& user_name, const std::string& client_name,
                                   int64_t snapshot_version, file_id_t file_id, file_id_t parent,
                                   const std::string& name, const pbrpc::Stat& stat,
                                   bool clear_other_users, int32_t setattrs, bool exclude_posix,
                                   bool exclude_xattrs, bool exclude_acl);

  // Stores the stat of an opened file; when the open created it, adds it to the parent's listing
  // and writes the file's path into `*lookup_path`. Returns the stored name, or "<not cached>".
  // REQUIRES: when `created`, parent != 0 and lookup_path != nullptr.
  virtual std::string UpdateAfterFileOpen(const std::string& user_name, int64_t snapshot_version,
                                          file_id_t file_id, file_id_t parent,
                                          const std::string& name, const pbrpc::Stat& stat,
                                          bool created, int64_t chunk_size,
                                          std::string* lookup_path, bool exclude_posix,
                                          bool exclude_xattrs, bool exclude_acl);

  // After an open that asked to create `name` in `parent` found the file there already. That
  // may be this client's own creation: a create whose answer was lost is sent again and finds
  // the file its first try made, so the creation never reached the cache. When the parent's
  // entry records the name as missing (a negative record, or a fresh complete listing without
  // it), the entry is invalidated: its listing, names and attributes predate the creation.
  void UpdateAfterOpenOfExistingName(int64_t snapshot_version, file_id_t parent,
                                     const std::string& name);
  // After a symbolic link, special file, link, rename or directory was created as `name` in
  // `parent`. `chunk_size` is the readdir chunk size.
  void UpdateAfterCreate(const std::string& user_name, int64_t snapshot_version, file_id_t parent,
                         const std::string& name, const pbrpc::Stat& child_stat,
                         int64_t chunk_size);
  // After a directory was created: while the parent's stat is cached for the user, the new
  // directory starts with a complete listing of "." and "..".
  void UpdateAfterMakeDirectory(const std::string& user_name, int64_t snapshot_version,
                                file_id_t parent, file_id_t directory_id,
                                const pbrpc::Stat& directory_stat);
  // After `name` was removed from `parent` by an unlink: its file lost a link.
  void UpdateAfterUnlink(int64_t snapshot_version, file_id_t parent, const std::string& name);
  // After a rename moved `name` away from `parent`: its file keeps its links (it has another
  // name now).
  void UpdateAfterRenameAway(int64_t snapshot_version, file_id_t parent, const std::string& name);
  // After a rename or directory removal: the file's entry becomes stale and its parents forget
  // the names that led to it.
  virtual void InvalidateEntryAndLinks(int64_t snapshot_version, file_id_t file_id);
  // After the service answered a lookup of `name` in `parent` with ENOENT.
  void CacheEnoentResponse(const std::string& user_name, int64_t snapshot_version, file_id_t parent,
                           const std::string& name);
  // After the service reported `name` in `parent` as existing.
  virtual void CacheEexistResponse(int64_t snapshot_version, file_id_t parent,
                                   const std::string& name);
  // After the service granted `access_flags` to `user_name`.
  void RecordAccessGranted(int64_t snapshot_version, file_id_t file_id,
                           const std::string& user_name, int32_t access_flags);
  // After a local write reached the storage service; responses without size or truncate epoch
  // are ignored.
  void UpdateStatFromOSDWriteResponse(int64_t snapshot_version, file_id_t file_id,
                                      const pbrpc::OSDWriteResponse& response, int64_t mtime_ns);
  // A volume registered `new_stat` as the new version of `old_file_id`: the old entry is pinned
  // to the new id and the names that led to it now lead to the new version.
  // REQUIRES: new_stat.file_id() != old_file_id.
  void AbsorbNewSnapshot(int64_t snapshot_version, file_id_t old_file_id,
                         const pbrpc::Stat& new_stat);
  // After a lookup found `name` gone from `parent`: a fresh single-chunk listing loses the name,
  // any other fresh listing is dropped (an expired one is left alone).
  void RemoveDirEntryName(int64_t snapshot_version, file_id_t parent, const std::string& name);
  // After a lookup found `name` in `parent` leading to `new_file_id`: a known name now maps to
  // it; an unknown name is not added.
  void SetLinkTarget(int64_t snapshot_version, file_id_t parent, const std::string& name,
                     file_id_t new_file_id);
  // Stores the volume statistics (on a disabled cache too).
  void CacheStatFs(const dir::StatVolumeResponse_StatRecord& record) EXCLUDES(statfs_mutex_);

  // Drops the stored listing (every chunk) of `directory_id`; its entries' own stats stay.
  void ForgetDirEntries(int64_t snapshot_version, file_id_t directory_id);

  // Stores a readdir response of the service as the chunk of `directory_id` at `cursor`, the
  // children's stats in their own entries, and fills `out_chunk` with the response's entries.
  // On a disabled cache only `out_chunk` is filled (lifetimes and expiry 0). A response that
  // cannot continue a listing (an entry without a name, no entries but a cursor, or the cursor
  // that was asked for) is not stored, drops the directory's stored listing and throws
  // PosixErrorException EIO.
  // A null `out_chunk` stores only (a prefetch, whose result nobody reads).
  // REQUIRES: directory_id != 0.
  void UpdateDirEntriesAndFillResult(const std::string& user_name, int64_t snapshot_version,
                                     file_id_t directory_id, const std::string& cursor,
                                     const pbrpc::ReaddirResponse& response,
                                     CachedReaddirChunk* out_chunk, bool exclude_posix,
                                     bool exclude_xattrs, bool exclude_acl);

  // ---- Times, extended attributes and ACLs ----
  // Each does nothing (or finds nothing) on a disabled cache or for file id 0.

  // Takes `time_s` into the cached times named by `setattrs` (SETATTR_MTIME, SETATTR_CTIME) of
  // the entry, when it holds posix attributes.
  void UpdateTimes(int64_t snapshot_version, file_id_t file_id, int64_t time_s, int32_t setattrs);
  // The complete cached list of the newest known version, when fresh and fetched for `user_name`;
  // `*out_newest_file_id` (the caller initialises it) receives that version's id.
  bool GetXAttrs(const std::string& user_name, int64_t snapshot_version, file_id_t file_id,
                 pbrpc::XAttrs* out_xattrs, file_id_t* out_newest_file_id);
  // Stores the file's complete list as fetched for `user_name`, making the entry when missing.
  void StoreXAttrs(const std::string& user_name, int64_t snapshot_version, file_id_t file_id,
                   const pbrpc::XAttrs& xattrs);
  // This client's change, applied to a fresh cached list of an existing entry, with the service's
  // new ctime.
  void SetXAttr(int64_t snapshot_version, file_id_t file_id, const std::string& name,
                const std::string& value, int64_t new_ctime_s);
  void SetXAttrs(int64_t snapshot_version, file_id_t file_id, const std::vector<XAttrItem>& items,
                 int64_t new_ctime_s);
  void RemoveXAttr(int64_t snapshot_version, file_id_t file_id, const std::string& name,
                   int64_t new_ctime_s);
  // The cached ACL of the newest known version, when fresh, fetched for `user_name` and valid
  // (checks::IsValid; an invalid one that came with a stat answer is not served).
  bool GetAcl(const std::string& user_name, int64_t snapshot_version, file_id_t file_id,
              pbrpc::AccessControlList* out_acl, file_id_t* out_newest_file_id);
  // Stores the ACL as fetched for `user_name`, making the entry when missing.
  // REQUIRES: checks::IsValid(acl).
  void UpdateAcl(const std::string& user_name, int64_t snapshot_version, file_id_t file_id,
                 const pbrpc::AccessControlList& acl);

  // ---- Inspection, for status pages and tests ----

  // Runs `fn` on the entry with its stripe held; false when there is none.
  bool InspectEntry(int64_t snapshot_version, file_id_t file_id,
                    const std::function<void(const LowlevelStatCacheEntry&)>& fn);

 private:
  // The stored chunk of `directory_id` at `cursor` as the directory's entry answers it (fresh,
  // for `user_name`), without the children's stats.
  bool FindDirEntries(const std::string& user_name, int64_t snapshot_version,
                      file_id_t directory_id, const std::string& cursor, DirEntriesChunk* chunk,
                      int64_t* expiry);
  // Throws PosixErrorException EIO (logged at ERROR) for a readdir response that cannot
  // continue the listing of `directory_id` at `cursor`; the chunks of that listing stored
  // before are dropped.
  void CheckReaddirResponse(int64_t snapshot_version, file_id_t directory_id,
                            const std::string& cursor, const pbrpc::ReaddirResponse& response);
  // The timer's callback: drops expired entries, evicts when over the limit, re-arms the timer.
  void PerformPeriodicCleanup();
  // Drops entries by age and use until the map is 1 % below the limit (pinned entries stay).
  void EmergencyEvict();
  // One pass of ShouldEvict over the map; the number of entries removed (and taken off the size
  // gauge).
  int64_t EvictPass(uint32_t use_threshold, int64_t cutoff_ms);
  // Whether a non-empty `client_name` was stored.
  bool IsKnownClient(const std::string& client_name) const;
  // Takes `name` out of the looked-up names of `parent`; the file it named, or 0.
  file_id_t RemoveLookupName(int64_t snapshot_version, file_id_t parent, const std::string& name);
  // CreateAndOrUpdate that counts a created entry on the size gauge before `fn` runs.
  template <typename Fn>
  void CreateAndOrUpdate(const Key& key, Fn&& fn);
  // UpdateAndMaybeErase that takes an erased entry off the size gauge; true when erased.
  template <typename Fn>
  bool UpdateAndMaybeErase(const Key& key, Fn&& fn);
  template <typename Fn>
  void ResolveLatestVersionImpl(int64_t snapshot_version, file_id_t file_id, Fn&& fn,
                                file_id_t* result);
  // With the cache enabled and a file id other than 0: `read(entry, ttl_ms, &found)` on the
  // newest version's entry as ResolveLatestVersionImpl finds it (its id into
  // `*out_newest_file_id` when not null), with the entry time-to-live read once. Returns what
  // `read` left in `found` (false without an entry).
  template <typename Fn>
  bool ReadNewestVersion(int64_t snapshot_version, file_id_t file_id, file_id_t* out_newest_file_id,
                         Fn&& read);
  // With the cache enabled and a file id other than 0: `update(entry, ttl_ms)` on the entry of
  // exactly (snapshot_version, file_id) when it is cached, with the entry time-to-live read once.
  template <typename Fn>
  void UpdateIfCached(int64_t snapshot_version, file_id_t file_id, Fn&& update);

  const int64_t max_size_;
  const std::string volume_uuid_;
  std::shared_ptr<RegisteredTimer> cleanup_timer_;
  EntryMap entries_;
  // Keys only; the value is unused.
  mutable ConcurrentHashmap<std::string, bool> known_client_names_;
  Mutex statfs_mutex_;
  std::unique_ptr<dir::StatVolumeResponse_StatRecord> statfs_record_
      PT_GUARDED_BY(statfs_mutex_);
  int64_t statfs_time_ms_ GUARDED_BY(statfs_mutex_) = 0;
  std::atomic<int64_t> entry_ttl_ms_;
  std::atomic<int64_t> negative_ttl_ms_{kDefaultNegativeTtlMs};
  std::atomic<bool> write_back_cache_enabled_{false};
};

}  // namespace norvane

#endif  // NORVANE_MDCACHE_LOWLEVEL_METADATA_CACHE_H_
