// CachedDirectoryEntries: one open directory listing of a POSIX adapter. It holds one chunk of
// the directory at a time, fetches the next chunk through its fetch helper when the reader moves
// past the current one, starts a background prefetch of the chunk after that, and maps the
// reader's listing offsets (the entries of the whole listing numbered from 0 in delivery order)
// onto chunk positions. A read at offset 0, or before the current chunk, starts the listing
// again from the empty cursor.
//
// The caller owns the object from opendir to releasedir. Thread safety: FillBuffer serialises on
// the object's mutex, fetches included (which may wait for a service); the destructor must not
// overlap other calls.

#ifndef NORVANE_POSIX_CACHED_DIRECTORY_ENTRIES_H_
#define NORVANE_POSIX_CACHED_DIRECTORY_ENTRIES_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "client/sync/mutex.h"

namespace norvane {

struct CachedDirectoryEntriesChunk;

namespace pbrpc {
class Stat;
}  // namespace pbrpc

// Takes one listed entry: (name, volume uuid or null, attributes, snapshot version, listing
// offset, remaining lifetime of the chunk in ms, lifetime of the entry in ms). False refuses the
// entry, which is then not consumed, and ends the fill. An entry that carries no attributes
// arrives as an all-zero record: st_mode 0 (no file type) marks it.
using DirectoryFillHelper =
    std::function<bool(const char* name, const char* volume_uuid, struct stat* attributes,
                       int64_t snapshot_version, int64_t offset, int64_t chunk_lifetime_ms,
                       int64_t entry_lifetime_ms)>;

// True when `attributes` came from an entry with attributes (see DirectoryFillHelper).
inline bool HasEntryAttributes(const struct stat& attributes) { return attributes.st_mode != 0; }

// Appends ".." with the local inode number and mode of `path` (entry lifetime 10 s). A failed
// local stat is logged at Error and appends nothing.
void AppendDirectoryEntry(const std::string& path, CachedDirectoryEntriesChunk* chunk);

class CachedDirectoryEntries {
 public:
  // Produces the chunk that begins at the cursor (empty: the start) into `*chunk`; fills the
  // name-to-volume-uuid map where it lists volumes. Throws on failure.
  using FetchHelper = std::function<void(const std::string& cursor,
                                         std::unique_ptr<CachedDirectoryEntriesChunk>* chunk,
                                         std::map<std::string, std::string>* names)>;
  // Starts fetching the chunk at the next cursor in the background.
  using PrefetchHelper =
      std::function<void(const std::string& current_cursor, const std::string& next_cursor)>;
  // Converts an entry's service attributes into `*out`.
  using ConvertStat =
      std::function<void(const std::string& name, const pbrpc::Stat& stat, struct stat* out)>;

  // REQUIRES: `fetch_helper` callable (fatal otherwise). `prefetch_helper` may be empty.
  // `identity` (the volume uuid; empty for none) is where every fill of a caller with an
  // operation context is counted as a listing on the open-file table.
  CachedDirectoryEntries(FetchHelper fetch_helper, PrefetchHelper prefetch_helper,
                         std::unique_ptr<CachedDirectoryEntriesChunk> initial_chunk,
                         std::string identity);
  CachedDirectoryEntries(FetchHelper fetch_helper, PrefetchHelper prefetch_helper,
                         std::string identity);
  ~CachedDirectoryEntries();
  CachedDirectoryEntries(const CachedDirectoryEntries&) = delete;
  CachedDirectoryEntries& operator=(const CachedDirectoryEntries&) = delete;

  // Hands the entries from `global_start_offset` to `fill_helper` until it refuses one or the
  // listing ends (`*eof` true). With `add_parent`, the first chunk gets a ".." entry for
  // `parent_directory` (the local directory that contains the mount point) when that is not
  // empty. A failed fetch reaches the caller and leaves the listing at its chunk. Returns 0.
  // REQUIRES: both callables set (fatal otherwise).
  int FillBuffer(const ConvertStat& convert_stat, int64_t global_start_offset,
                 const DirectoryFillHelper& fill_helper, bool add_parent,
                 const std::string& parent_directory, bool* eof);

  const std::string& identity() const { return identity_; }

 private:
  // Makes the chunk after the current one current. A chunk that cannot move the listing on (no
  // entries but a cursor, or a cursor handed out before in this pass) is refused: EIO, and the
  // listing stays at its chunk. REQUIRES: mutex_ held.
  void FetchNextChunkUnmutexed(bool add_parent, const std::string& parent_directory);
  // Logs at ERROR and throws PosixErrorException EIO.
  [[noreturn]] void RefuseListing(const std::string& what);

  const FetchHelper fetch_helper_;
  const PrefetchHelper prefetch_helper_;
  const std::string identity_;
  Mutex mutex_;
  std::unique_ptr<CachedDirectoryEntriesChunk> chunk_;  // guarded by mutex_
  std::string current_cursor_;                          // guarded by mutex_
  int64_t global_dir_entries_start_offset_ = 0;         // guarded by mutex_
  std::map<std::string, std::string> multi_volume_root_uuids_;  // guarded by mutex_
  int32_t prefetch_countdown_ = 2;                               // guarded by mutex_
  // The cursors the chunks of this pass of the listing continued with.
  std::set<std::string> cursors_seen_;  // guarded by mutex_
};

}  // namespace norvane

#endif  // NORVANE_POSIX_CACHED_DIRECTORY_ENTRIES_H_
