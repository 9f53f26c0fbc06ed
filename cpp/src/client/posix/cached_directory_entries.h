// CachedDirectoryEntries: one open directory listing of a POSIX adapter. It holds one chunk of
// the directory at a time, fetches the next chunk through its fetch helper when the reader moves
// past the current one, starts a background prefetch of the chunk after that, and maps the
// reader's listing offsets (the entries of the whole listing numbered from 0 in delivery order)
// onto chunk positions. A read at offset 0 starts the listing again from the empty cursor.
//
// A listing given a Memory (the adapter's record of its directories' listings) resumes where an
// earlier listing of the same directory left off: it takes over a parked position whose chunk
// holds the offset, or else fetches from the latest chunk start known at or before the offset,
// so that a caller that opens a listing per call and resumes by offset pays for its own entries,
// not for everything before them. Without a Memory, a read before the current chunk starts
// again from the empty cursor.
//
// A listing ends: one that would hand out more names than "readdir-max-entries" allows (a
// service that answers chunk after chunk without end) is refused with EIO, and so is one whose
// cursors go round in a loop; what a listing holds meanwhile is its current chunk and two of its
// cursors, however long it runs.
//
// The caller owns the object from opendir to releasedir. Thread safety: FillBuffer takes turns on
// the object's gate, fetches included (which may wait for a service), and waits for another
// call's turn only until its request's deadline; Park and the destructor must not overlap other
// calls.

#ifndef NORVANE_POSIX_CACHED_DIRECTORY_ENTRIES_H_
#define NORVANE_POSIX_CACHED_DIRECTORY_ENTRIES_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "client/base/global_constant.h"
#include "client/sync/gate.h"

namespace norvane {

struct CachedDirectoryEntriesChunk;

namespace pbrpc {
class AccessControlList;
class Stat;
}  // namespace pbrpc

// Takes one listed entry: (name, volume uuid or null, attributes, ACL, snapshot version, listing
// offset, remaining lifetime of the chunk in ms, lifetime of the entry in ms). False refuses the
// entry, which is then not consumed, and ends the fill. An entry that carries no attributes
// arrives as an all-zero record: st_mode 0 (no file type) marks it. The ACL is the entry's as the
// listing carried it (no entries: the file has none), or null where the listing does not say
// (a listing without ACLs, an entry without attributes or whose ACL the caller may not read).
using DirectoryFillHelper =
    std::function<bool(const char* name, const char* volume_uuid, struct stat* attributes,
                       const pbrpc::AccessControlList* acl, int64_t snapshot_version,
                       int64_t offset, int64_t chunk_lifetime_ms, int64_t entry_lifetime_ms)>;

// True when `attributes` came from an entry with attributes (see DirectoryFillHelper).
inline bool HasEntryAttributes(const struct stat& attributes) { return attributes.st_mode != 0; }

// Appends ".." with the local inode number and mode of `path` (entry lifetime 10 s). A failed
// local stat is logged at Error and appends nothing.
void AppendDirectoryEntry(const std::string& path, CachedDirectoryEntriesChunk* chunk);

// The most names one listing hands out: a listing that would go past them is refused with EIO.
extern GlobalConstant<int64_t> readdirMaxEntries;

// Entries of the multi-volume root, and the root's chunk itself, are valid for this long.
inline constexpr int64_t kRootEntryLifetimeMs = 10000;

// The multi-volume root's chunk before its volumes: "." (a read-only directory dated now, file id
// 1) and, when `mount_point_parent` is not empty, ".." as AppendDirectoryEntry makes it.
std::unique_ptr<CachedDirectoryEntriesChunk> StartMultiVolumeRootListing(
    const std::string& mount_point_parent);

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

  // Where a listing stands between two calls: its current chunk and where that begins.
  struct Position {
    std::unique_ptr<CachedDirectoryEntriesChunk> chunk;
    // The cursor at which the chunk begins (empty for the first chunk).
    std::string cursor;
    // The listing offset of the chunk's first entry.
    int64_t start_offset = 0;
    std::map<std::string, std::string> volume_uuids;
    int32_t prefetch_countdown = 2;
    // How the pass looks for a loop of its cursors (see the members of the same names).
    std::string loop_mark;
    int64_t loop_steps = 0;
    int64_t loop_span = 1;
  };

  // What survives a listing of one directory, as one caller sees it. Implementations
  // synchronise internally; they are never called with a lock of theirs held across a fetch.
  class Memory {
   public:
    virtual ~Memory() = default;
    // The chunk that begins at `cursor` (not empty) begins at listing offset `offset` (> 0).
    virtual void RecordChunkStart(int64_t offset, const std::string& cursor) = 0;
    // The latest recorded chunk start in (`after`, `up_to`]: true with its offset and cursor.
    virtual bool NearestChunkStart(int64_t after, int64_t up_to, int64_t* offset,
                                   std::string* cursor) = 0;
    virtual void ForgetChunkStart(int64_t offset) = 0;
    // Keeps a listing's position for a later listing of the same caller.
    virtual void Park(std::unique_ptr<Position> position) = 0;
    // A parked position of this caller whose chunk holds `offset` (or ends just before it) and
    // may still be served; null when there is none. The position is the caller's now.
    virtual std::unique_ptr<Position> TakeParked(int64_t offset) = 0;
  };

  // REQUIRES: `fetch_helper` callable (fatal otherwise). `prefetch_helper` may be empty.
  // `identity` (the volume uuid; empty for none) is where every fill of a caller with an
  // operation context is counted as a listing on the open-file table.
  CachedDirectoryEntries(FetchHelper fetch_helper, PrefetchHelper prefetch_helper,
                         std::unique_ptr<CachedDirectoryEntriesChunk> initial_chunk,
                         std::string identity);
  CachedDirectoryEntries(FetchHelper fetch_helper, PrefetchHelper prefetch_helper,
                         std::string identity);
  // With `memory` (may be null) the listing resumes from what earlier listings of the directory
  // left there, and records its own chunk starts into it.
  CachedDirectoryEntries(FetchHelper fetch_helper, PrefetchHelper prefetch_helper,
                         std::string identity, std::unique_ptr<Memory> memory);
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

  // Called when a chunk of the listing is refused: forgets what the source keeps of the
  // directory's listing (its cached chunks), so that no chunk of the refused listing is served
  // again. Set before the first FillBuffer.
  void SetForgetSourceListing(std::function<void()> forget) {
    forget_source_listing_ = std::move(forget);
  }

  // The directory the listing lists, as its error lines name it. Set before the first FillBuffer.
  void set_directory(std::string directory) { directory_ = std::move(directory); }

  // The listing's chunks carry each entry's ACL (the fetch asks the service for them), which the
  // fill then hands on. Set before the first FillBuffer.
  void set_carries_acls(bool carries_acls) { carries_acls_ = carries_acls; }

  // Leaves the listing's position (when it holds a chunk) to its Memory for a later listing of
  // the directory; the listing is empty afterwards. Nothing happens without a Memory.
  void Park();

 private:
  // Makes the listing stand where `offset` is read from: at offset 0 the start; otherwise a
  // parked position that holds it, the current chunk when that holds it or reads on to it, or
  // else the latest known chunk start before it.
  void PositionForUnmutexed(int64_t offset) REQUIRES(listing_turn_);
  // Drops the current chunk; the next fetch starts at `cursor`, whose chunk begins at `offset`.
  void SeekUnmutexed(int64_t offset, const std::string& cursor) REQUIRES(listing_turn_);
  // Makes the chunk after the current one current (without one: the chunk at the seek
  // position). A chunk that cannot move the listing on (no entries but a cursor, or a cursor that
  // comes back in this pass) or that would take the listing past "readdir-max-entries" names is
  // refused: EIO, and the listing stays at its chunk. A remembered chunk start that the source
  // refuses with an errno is forgotten, and the fetch starts again from the start.
  void FetchNextChunkUnmutexed(bool add_parent, const std::string& parent_directory)
      REQUIRES(listing_turn_);
  // Logs at ERROR (naming the directory), has the source forget its listing
  // (SetForgetSourceListing) and throws PosixErrorException EIO.
  [[noreturn]] void RefuseListing(const std::string& what);

  const FetchHelper fetch_helper_;
  const PrefetchHelper prefetch_helper_;
  const std::string identity_;
  const std::unique_ptr<Memory> memory_;
  std::function<void()> forget_source_listing_;
  std::string directory_;
  bool carries_acls_ = false;
  // Held alone by FillBuffer, fetches included (which may wait for a service), and by Park; a
  // call waits for it until its request's deadline.
  Gate listing_turn_;
  std::unique_ptr<CachedDirectoryEntriesChunk> chunk_ GUARDED_BY(listing_turn_);
  std::string current_cursor_ GUARDED_BY(listing_turn_);
  int64_t global_dir_entries_start_offset_ GUARDED_BY(listing_turn_) = 0;
  std::map<std::string, std::string> multi_volume_root_uuids_ GUARDED_BY(listing_turn_);
  int32_t prefetch_countdown_ GUARDED_BY(listing_turn_) = 2;
  // A loop of the pass's cursors is found as a continuation that equals the mark, a cursor of
  // the pass that moves on to the latest continuation after 1, 2, 4, ... chunks (`loop_span_`;
  // `loop_steps_` counts the chunks since it moved): a loop of n chunks is found within about 2n
  // chunks of its start, and the pass keeps one cursor for it, not every one it met.
  std::string loop_mark_ GUARDED_BY(listing_turn_);
  int64_t loop_steps_ GUARDED_BY(listing_turn_) = 0;
  int64_t loop_span_ GUARDED_BY(listing_turn_) = 1;
  // Without a chunk: where the next fetch starts.
  std::string seek_cursor_ GUARDED_BY(listing_turn_);
  int64_t seek_offset_ GUARDED_BY(listing_turn_) = 0;
};

}  // namespace norvane

#endif  // NORVANE_POSIX_CACHED_DIRECTORY_ENTRIES_H_
