// LowlevelStatCacheEntry: one cached file or directory of a volume's metadata cache.
//
// An entry keeps the last stat the metadata service returned for the file, with separate
// validity time stamps for the attributes, the extended attributes and the ACL; per user name,
// the parts of the entry that the service delivered to that user (a user who lacks a part is
// never answered from it); the (parent, name) links under which the file was seen and its path;
// the client's last storage write; the ctime this client caused itself (the known ctime), which
// tells changes made by other hosts apart; and the link to a newer version of the file. A
// directory's entry also holds its cached listing (readdir chunks by cursor), its name-to-id map
// and its negative name records. Access checks the service granted are remembered per user.
//
// Time stamps are coarse wall-clock milliseconds of the process clock, -1 meaning never; ttl
// arguments are lifetimes in milliseconds. A part is fresh while its time stamp is set and time
// stamp + ttl >= now. Nothing runs when a part expires: readers compare time stamps.
//
// Thread safety: none of its own. The cache keeps entries by value in its ConcurrentHashmap and
// runs every operation inside a map callback while the entry's lock stripe is held, so one entry
// is never used by two threads at once. The metrics are atomic and the constants are read
// without a lock.

#ifndef NORVANE_MDCACHE_LOWLEVEL_METADATA_CACHE_ENTRY_H_
#define NORVANE_MDCACHE_LOWLEVEL_METADATA_CACHE_ENTRY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/base/strong_type.h"
#include "client/mdcache/inline_first_map.h"
#include "client/mdcache/root_directory_id.h"

namespace norvane::pbrpc {
class AccessControlList;
class OSDWriteResponse;
class ReaddirResponse;
class Stat;
class XAttr;
class XAttrs;
}  // namespace norvane::pbrpc

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace norvane {

// A (parent directory, name) pair under which a file was seen.
using CacheLink = std::pair<file_id_t, std::string>;
using CacheLinkSet = std::unordered_set<CacheLink, hash<CacheLink>>;

// One name of a cached readdir chunk.
struct DirEntryRecord {
  // The child's Stat.file_id (0 when the service sent no stat).
  file_id_t file_id;
  // The readdir entry's snapshot_version, or the child's for names added locally.
  int64_t snapshot_version = 0;
  // As the service returned it, "." and ".." included.
  std::string name;
};

// One stored readdir response.
struct DirEntriesChunk {
  // In response order; names added locally are appended; never sorted.
  std::vector<DirEntryRecord> entries;
  // The cursor of the following chunk; empty when this chunk reached the end of the directory.
  std::string next_cursor;
  // When the chunk was stored (coarse wall-clock ms): a chunk is as fresh as its own answer, so
  // that a listing that takes longer than the time to live still finds the chunks it just read
  // ahead.
  int64_t time_ms = 0;
};

// When each kind of access was last granted to a user; 0 means never.
struct AccessGrantTimes {
  int64_t f_ok_time_ms = 0;
  int64_t x_ok_time_ms = 0;
  int64_t w_ok_time_ms = 0;
  int64_t r_ok_time_ms = 0;
  int64_t d_ok_time_ms = 0;
};

// One element of an extended-attribute batch: `value` points at `value_length` bytes, or is null
// for an element without value (which removes the name). The bytes belong to the caller and are
// read during the call only.
struct XAttrItem {
  int32_t flags = 0;
  const char* value = nullptr;
  size_t value_length = 0;
  std::string name;
};

class LowlevelStatCacheEntry {
 public:
  // Bits of the parts of an entry that were delivered to a user.
  static constexpr uint8_t kUserPartNames = 1;  // listing, name-to-id map, negative records
  static constexpr uint8_t kUserPartStat = 2;
  static constexpr uint8_t kUserPartXAttrs = 4;
  static constexpr uint8_t kUserPartAcl = 8;

  // The use count is capped here when the eviction test looks at it.
  static constexpr uint32_t kMaxEntryUseCount = 500;
  // The name-to-id map is shed by half when it holds this many names.
  static constexpr size_t kMaxLookupEntries = 100;

  LowlevelStatCacheEntry();
  ~LowlevelStatCacheEntry();
  LowlevelStatCacheEntry(LowlevelStatCacheEntry&&) noexcept;
  LowlevelStatCacheEntry& operator=(LowlevelStatCacheEntry&&) noexcept;
  LowlevelStatCacheEntry(const LowlevelStatCacheEntry&) = delete;
  LowlevelStatCacheEntry& operator=(const LowlevelStatCacheEntry&) = delete;

  // ---- Stat, times and invalidation ----

  // Stores `stat` as the metadata service sent it to `user_name` under `name` in directory
  // `parent` (0: no parent). The *_excluded flags say that the stat was requested without that
  // part; the attributes are replaced in any case, the extended attributes and the ACL only when
  // they were requested. A directory whose mtime moved forward loses its cached listing.
  // `setattrs` != 0 marks a stat that results from this client's own attribute change (its ctime
  // becomes the known ctime). `clear_other_users` forgets what the other users were given.
  // `parent_path` (may be empty) builds the file's path; `out_path` (may be null) receives the
  // path when there is one, `out_name` (may be null) the stored name.
  // Throws PosixErrorException (EIO) without changing the entry when `stat` lacks its system
  // attributes: the service sent an incomplete record.
  void UpdateStat(const std::string& volume_uuid, const std::string& user_name,
                  const std::string& name, const pbrpc::Stat& stat, file_id_t parent,
                  bool clear_other_users, int32_t setattrs, const std::string& parent_path,
                  std::string* out_path, std::string* out_name, bool posix_excluded,
                  bool xattrs_excluded, bool acl_excluded);

  // UpdateStat (not clearing other users, no parent path), then UpdateTimesIfCached(time_s,
  // setattrs).
  void UpdateStatAndTimes(const std::string& volume_uuid, const std::string& user_name,
                          const std::string& name, const pbrpc::Stat& stat, file_id_t parent,
                          int64_t time_s, int32_t setattrs, std::string* out_path,
                          std::string* out_name, bool posix_excluded, bool xattrs_excluded,
                          bool acl_excluded);

  // Copies the cached stat into `out_stat` when every part that is not excluded was delivered to
  // `user_name` and is fresh, and (with "improved-interhost-consistency") no other host changed
  // the file within the last ttl. Excluded parts are left out of the copy; with the attributes,
  // the client's last write is merged in. `out_remaining_s` (may be null) receives the remaining
  // lifetime of the attributes in seconds. `out_found` tells whether the copy was made (or,
  // with a null `out_stat`, could be).
  // Throws PosixErrorException (EIO) when the cached attributes are incomplete.
  void GetStatCopy(const std::string& user_name, const std::string& volume_uuid, int64_t ttl_ms,
                   pbrpc::Stat* out_stat, bool exclude_posix, bool exclude_xattrs, bool exclude_acl,
                   int32_t* out_remaining_s, bool* out_found);

  // Raises the cached times named by `setattrs` (SETATTR_ATIME, SETATTR_MTIME, SETATTR_CTIME) to
  // `time_s` where that is later, and refreshes the attributes' time stamp. A new ctime is also
  // the known ctime. REQUIRES: the cached stat has posix attributes.
  void UpdateTimes(int64_t time_s, int32_t setattrs);
  // UpdateTimes when the cached stat has posix attributes, else nothing.
  void UpdateTimesIfCached(int64_t time_s, int32_t setattrs);

  // Remembers the client's storage write `response` and its modification time, and moves the
  // fresh cached mtime and ctime forward to it without extending the attributes' lifetime.
  void AbsorbWriteResponse(const pbrpc::OSDWriteResponse& response, int64_t mtime_ns,
                           int64_t ttl_ms);

  // Whether the cached ctime is within one ttl of `now_ms` and later than the known ctime: then
  // another host changed the file.
  bool CtimeChangedRemotely(int64_t now_ms, int64_t ttl_ms) const;
  // CtimeChangedRemotely when "improved-interhost-consistency" is on, else false.
  bool CtimeChangedRemotelyIfEnabled(int64_t now_ms, int64_t ttl_ms) const;

  bool IsStatFresh(int64_t ttl_ms) const;
  bool AreXAttrsFresh(int64_t ttl_ms) const;
  bool IsAclFresh(int64_t ttl_ms) const;
  // As above, and the part was delivered to `user_name`.
  bool IsStatFreshFor(const std::string& user_name, int64_t ttl_ms) const;
  bool AreXAttrsFreshFor(const std::string& user_name, int64_t ttl_ms) const;
  bool IsAclFreshFor(const std::string& user_name, int64_t ttl_ms) const;
  // Whether `user_name` was given any of the parts in `parts`.
  bool HasUserParts(const std::string& user_name, uint8_t parts) const;

  // Makes every cached part stale and drops the access grants, user records, listing, names and
  // negative records; the stat itself, the links and the newer-version link stay. `out_links`
  // (may be null) receives a copy of the links.
  void Invalidate(CacheLinkSet* out_links);
  // Invalidate, then links the entry to the newer version `newer_file_id`, which pins it.
  void InvalidateAndSetNewerVersion(CacheLinkSet* out_links, file_id_t newer_file_id);
  // The newer version's file id, or -1.
  void GetNewerVersion(file_id_t* out_file_id) const;
  // Drops the newer-version link (and the pin).
  void Unpin();

  // REQUIRES: `links` is not null.
  void GetLinks(CacheLinkSet* links) const;
  // One link of the file; without links, parent 0 and the last stored name (empty for the root
  // directory or without a stat).
  void GetAnyLink(file_id_t* out_parent, std::string* out_name) const;
  // "<parent>:<name>" for messages.
  static std::string FormatLink(file_id_t parent, const std::string& name);

  // Counts one link less; true when the cached nlinks reached 0 (the entry may go). False and
  // no change without cached posix attributes.
  bool DecrementNlinks(bool* out_zero);

  // The eviction test of the cache's cleanup: true when the entry is expired, or is older than
  // `cutoff_ms` and used less than `use_threshold` times; an entry that stays loses 10 uses. A
  // pinned entry always stays.
  bool ShouldEvict(uint32_t use_threshold, int64_t cutoff_ms, int64_t now_ms, int64_t ttl_ms,
                   int64_t negative_ttl_ms);

  // ---- Directory entries ----

  // Copies the chunk stored under `cursor` into `dir_entries` when the chunk is fresh (stored
  // within `ttl_ms`), the listing it belongs to was not dropped or invalidated since, and it was
  // delivered to `user_name` (and no other host changed the directory recently);
  // `out_expiry_ms` receives when the chunk expires. REQUIRES: `dir_entries` is empty.
  void GetDirEntries(const std::string& user_name, int64_t ttl_ms, const std::string& cursor,
                     DirEntriesChunk* dir_entries, int64_t* out_expiry_ms, bool* out_found);
  // Stores `response` as the chunk under `cursor`; the empty cursor restarts the listing.
  void UpdateDirEntries(const std::string& user_name, const std::string& cursor,
                        const pbrpc::ReaddirResponse& response);
  // The complete listing of a directory this client just created: "." and "..". A listing that a
  // directory read stored meanwhile is replaced.
  void InitializeDirEntriesEmpty(const std::string& user_name, const pbrpc::Stat& parent_stat,
                                 const pbrpc::Stat& directory_stat);
  // Records a child created or linked under `name`: in the name-to-id map, and appended to a
  // fresh single-chunk listing that may still grow (fewer or more entries than `chunk_size`);
  // any other listing is dropped (a stale one too: its later chunks may still be fresh).
  // REQUIRES: `name` is not empty.
  void AddDirEntry(const std::string& user_name, const std::string& name,
                   const pbrpc::Stat& child_stat, int64_t ttl_ms, int64_t chunk_size);
  // AddDirEntry, UpdateTimesIfCached(time_s, setattrs), and `out_path` (may be null) receives
  // the directory's path.
  void AddDirEntryAndUpdateTimes(const std::string& user_name, const std::string& name,
                                 const pbrpc::Stat& child_stat, int64_t ttl_ms, int64_t time_s,
                                 int32_t setattrs, int64_t chunk_size, std::string* out_path);
  // Removes `name` from a fresh single-chunk listing; any other listing is dropped (as in
  // AddDirEntry).
  void RemoveDirEntry(const std::string& name, int64_t ttl_ms);
  // Records name -> `child_id` (an existing name keeps its id) and drops the name's negative
  // record. At kMaxLookupEntries names, half of them are shed first. `out_parent_path` (may be
  // null) receives the directory's path when there is one.
  void AddLookupEntry(const std::string& user_name, const std::string& name, file_id_t child_id,
                      std::string* out_parent_path);
  // Points a known name at `new_id`; unknown names are not added.
  void SetLinkTarget(const std::string& name, file_id_t new_id);
  // Forgets `name` (its id goes to `out_removed_id` when known) and makes the listing stale.
  // Returns (and stores in `out_erase`) whether nothing worth keeping is left in the entry.
  bool RemoveLookupEntry(const std::string& name, file_id_t* out_removed_id, bool* out_erase);
  // Forgets `name`. Returns (and stores in `out_erase`) whether the entry holds no names and no
  // path any more.
  bool ForgetLookupEntry(const std::string& name, bool* out_erase);
  // Remembers that the service reported `name` missing, now.
  void AddNegativeName(const std::string& user_name, const std::string& name);
  // Drops the negative record of `name` and makes the listing stale.
  void ForgetNegativeName(const std::string& name);
  // Looks `name` up for `user_name`. The caller initialises the outputs; a step that does not
  // apply leaves them alone. A known name gives its child id (and, from the listing, its
  // snapshot version); a name not in a fresh complete listing sets `out_known_missing` while the
  // listing is younger than `negative_ttl_ms`.
  // Throws PosixErrorException (ENOENT, "cached result") while a negative record of the name is
  // younger than `negative_ttl_ms`.
  void LookupName(const std::string& user_name, const std::string& name, int64_t ttl_ms,
                  int64_t negative_ttl_ms, int64_t* out_snapshot_version, file_id_t* out_child_id,
                  bool* out_known_missing);
  // Makes the listing stale.
  void InvalidateDirEntries();
  // Whether the entry says that `name` does not exist: a negative record of it (of any age), or
  // a fresh complete listing without it.
  bool RecordsNameMissing(const std::string& name, int64_t ttl_ms, int64_t now_ms) const;

  // ---- Extended attributes, ACL and access grants ----

  // A copy of the cached extended attributes when delivered to `user_name` and fresh.
  void GetXAttrs(const std::string& user_name, int64_t ttl_ms, pbrpc::XAttrs* out_xattrs,
                 bool* out_found);
  // Sets `out_found` (never clears it) when the fresh extended attributes were delivered to
  // `user_name`, and copies the value of `name` when it is among them: found with an untouched
  // value means the attribute does not exist.
  void GetXAttr(const std::string& user_name, const std::string& name, int64_t ttl_ms,
                std::string* out_value, bool* out_found);
  // Stores the complete list of extended attributes as read by `user_name`.
  void StoreXAttrs(const std::string& user_name,
                   const google::protobuf::RepeatedPtrField<pbrpc::XAttr>& xattrs);
  // Changes the fresh cached list as this client's change did at the service, and takes over the
  // service's `new_ctime_s` (when at least 1) into fresh attributes. Stale or missing extended
  // attributes are left alone.
  void SetXAttr(const std::string& name, const std::string& value, int64_t ttl_ms,
                int64_t new_ctime_s);
  void SetXAttrs(const std::vector<XAttrItem>& items, int64_t ttl_ms, int64_t new_ctime_s);
  void RemoveXAttr(const std::string& name, int64_t ttl_ms, int64_t new_ctime_s);

  // A copy of the cached ACL when delivered to `user_name` and fresh.
  void GetAcl(const std::string& user_name, int64_t ttl_ms, pbrpc::AccessControlList* out_acl,
              bool* out_found);
  // Stores the ACL as read by `user_name`.
  void StoreAcl(const std::string& user_name, const pbrpc::AccessControlList& acl);

  // Whether every access in `access_flags` (ACCESS_FLAGS bits; 0 asks for any grant) was granted
  // to `user_name` within the last ttl.
  void IsAccessGranted(const std::string& user_name, int64_t ttl_ms, int32_t access_flags,
                       bool* out_granted) const;
  // Remembers that the service granted `access_flags` to `user_name` now.
  void RecordAccessGranted(const std::string& user_name, int32_t access_flags);

  // ---- Inspection, for the cache's pages and tests ----
  uint32_t use_count() const { return use_count_; }
  bool dir_entries_complete() const { return dir_entries_complete_; }
  int64_t stat_time_ms() const { return stat_time_ms_; }
  int64_t dir_entries_time_ms() const { return dir_entries_time_ms_; }
  int64_t known_ctime_ms() const { return known_ctime_ms_; }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  size_t lookup_entry_count() const { return name_to_id_ ? name_to_id_->size() : 0; }
  // The users with a record of the parts they were given.
  size_t user_record_count() const { return user_parts_.size(); }

 private:
  using DirEntriesMap = std::unordered_map<std::string, DirEntriesChunk>;
  using NameTimeMap = std::unordered_map<std::string, int64_t>;
  using NameToIdMap = std::unordered_map<std::string, file_id_t>;
  // A set of links: the mapped values are unused.
  using LinkMap = InlineFirstMap<CacheLink, bool, hash<CacheLink>>;

  static bool IsPartFresh(int64_t time_ms, int64_t ttl_ms, int64_t now_ms);
  bool IsListingFresh(int64_t ttl_ms, int64_t now_ms) const;
  // The parts given to `user_name`; 0 for a user without a record (none is made).
  uint8_t UserParts(const std::string& user_name) const;
  bool UserHasParts(const std::string& user_name, uint8_t parts) const;
  // A read of `part` by `user_name`: counts a use when the stat holds the part (`held`) and the
  // user was given it; true when it is also fresh by `part_time_ms`.
  bool UseFreshPart(const std::string& user_name, uint8_t part, bool held, int64_t part_time_ms,
                    int64_t ttl_ms);
  void AddUserParts(const std::string& user_name, uint8_t parts);
  // Creates the cached stat when missing.
  pbrpc::Stat* MutableStat();
  // The cached extended attributes, with the use counted, when a local change may change them in
  // place (a stat is cached and its extended attributes are fresh); else null.
  google::protobuf::RepeatedPtrField<pbrpc::XAttr>* ChangeableXAttrs(int64_t ttl_ms,
                                                                     int64_t now_ms);
  // Takes the service's ctime after a local extended-attribute change into fresh attributes;
  // false when the attributes are stale or the service sent no ctime.
  bool TakeNewCtime(int64_t new_ctime_s, int64_t ttl_ms, int64_t now_ms);
  NameToIdMap& LookupEntries();
  NameTimeMap& NegativeNames();
  void DropListing();
  // The record of `name` in any chunk of the stored listing, fresh or not; null when none holds it.
  const DirEntryRecord* FindInListing(const std::string& name) const;

  // What every stat read looks at comes first, so that a read touches few cache lines of the
  // entry.
  uint32_t use_count_ = 1;
  bool dir_entries_complete_ = false;
  int64_t stat_time_ms_ = -1;
  int64_t xattrs_time_ms_ = -1;
  int64_t acl_time_ms_ = -1;
  int64_t known_ctime_ms_ = -1;
  file_id_t newer_version_file_id_{-1};
  // Created on the first store and kept for the entry's life.
  std::unique_ptr<pbrpc::Stat> stat_;
  std::unique_ptr<pbrpc::OSDWriteResponse> last_write_response_;
  int64_t last_write_mtime_ns_ = -1;
  InlineFirstMap<std::string, uint8_t> user_parts_;
  // 0 after an invalidation; a listing is valid only with a positive time.
  int64_t dir_entries_time_ms_ = -1;
  int64_t access_time_ms_ = -1;
  int64_t last_write_time_ms_ = -1;
  int64_t negative_time_ms_ = -1;
  LinkMap links_;
  std::string name_;
  std::string path_;
  // Made on the first grant: most entries never record one.
  std::unique_ptr<std::unordered_map<std::string, AccessGrantTimes>> access_grants_;
  std::unique_ptr<DirEntriesMap> dir_entries_;
  std::unique_ptr<NameTimeMap> negative_names_;
  std::unique_ptr<NameToIdMap> name_to_id_;
};

}  // namespace norvane

#endif  // NORVANE_MDCACHE_LOWLEVEL_METADATA_CACHE_ENTRY_H_
