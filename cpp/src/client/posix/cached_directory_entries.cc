/*
 * Serves directory reads by offset from one chunk at a time. FillBuffer first lets
 * PositionForUnmutexed choose where to stand (the current chunk, a parked position, a remembered
 * chunk start or the beginning), then hands out entries and calls FetchNextChunkUnmutexed whenever
 * the offset lies past the chunk. The fetch validates a new chunk before it replaces the old one,
 * so a refusal leaves the listing where it was. Without a chunk, seek_offset_ and seek_cursor_ say
 * where the next fetch begins; the two must always describe the same place. All of this state
 * changes under listing_turn_.
 */
#include "client/posix/cached_directory_entries.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "client/base/checksum.h"
#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/process.h"
#include "client/log/logging.h"
#include "client/metrics/metric-inl.h"
#include "client/oft/open_file_table_status_page.h"
#include "client/posix/adapter_metrics.h"
#include "client/threads/operation_context.h"
#include "client/threads/request_deadline.h"
#include "client/volume/cached_directory_entries_chunk.h"
#include "client/volume/multi_volume_operations.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace norvane {

namespace {

constexpr int64_t kParentEntryLifetimeMs = 10000;

}  // namespace

GlobalConstant<int64_t> readdirMaxEntries(
    "readdir-max-entries", 100000,
    "The most names one directory listing hands out; a listing that goes on past them (a "
    "metadata service that answers chunk after chunk without end) ends with EIO. The NFS host "
    "keeps every name it is handed, with an object for it, until the directory changes: several "
    "KiB of its memory a name.",
    1, int64_t{1} << 62);

void AppendDirectoryEntry(const std::string& path, CachedDirectoryEntriesChunk* chunk) {
  struct stat local {};
  if (::stat(path.c_str(), &local) != 0) {
    // Saved first, because building and writing the log line may change errno.
    const int error = errno;
    LOG(ERROR) << "stat " + path + " failed: " + ErrnoToString(error);
    return;
  }
  pbrpc::DirectoryEntry entry;
  entry.set_name("..");
  entry.mutable_stbuf()->set_file_id(static_cast<int64_t>(local.st_ino));
  entry.mutable_stbuf()->mutable_posix_attrs()->set_mode(static_cast<int32_t>(local.st_mode));
  chunk->entries.emplace_back(std::move(entry), kParentEntryLifetimeMs);
}

std::unique_ptr<CachedDirectoryEntriesChunk> StartMultiVolumeRootListing(
    const std::string& mount_point_parent) {
  auto listing = std::make_unique<CachedDirectoryEntriesChunk>();
  pbrpc::DirectoryEntry self;
  self.set_name(".");
  MakeReadOnlyVirtualDirectoryStatNow(self.mutable_stbuf());
  // Set after the attributes are filled in, so that the file id is 1 whatever the call above puts
  // there.
  self.mutable_stbuf()->set_file_id(1);
  listing->entries.emplace_back(std::move(self), kRootEntryLifetimeMs);
  if (!mount_point_parent.empty()) AppendDirectoryEntry(mount_point_parent, listing.get());
  return listing;
}

CachedDirectoryEntries::CachedDirectoryEntries(
    FetchHelper fetch_helper, PrefetchHelper prefetch_helper,
    std::unique_ptr<CachedDirectoryEntriesChunk> initial_chunk, std::string identity)
    : fetch_helper_(std::move(fetch_helper)),
      prefetch_helper_(std::move(prefetch_helper)),
      identity_(std::move(identity)),
      chunk_(std::move(initial_chunk)) {
  // Tests the member, since the parameter has already been moved from.
  CHECK(fetch_helper_) << "fetch_helper_";
}

CachedDirectoryEntries::CachedDirectoryEntries(FetchHelper fetch_helper,
                                               PrefetchHelper prefetch_helper,
                                               std::string identity)
    : CachedDirectoryEntries(std::move(fetch_helper), std::move(prefetch_helper), nullptr,
                             std::move(identity)) {}

CachedDirectoryEntries::CachedDirectoryEntries(FetchHelper fetch_helper,
                                               PrefetchHelper prefetch_helper,
                                               std::string identity,
                                               std::unique_ptr<Memory> memory)
    : fetch_helper_(std::move(fetch_helper)),
      prefetch_helper_(std::move(prefetch_helper)),
      identity_(std::move(identity)),
      memory_(std::move(memory)) {
  CHECK(fetch_helper_) << "fetch_helper_";
}

CachedDirectoryEntries::~CachedDirectoryEntries() = default;

void CachedDirectoryEntries::Park() {
  // Nothing else runs beside a park: it waits for nobody.
  const GateScope turn(&listing_turn_, kNoDeadline, [] { return std::string(); });
  // Without a chunk there is no position worth keeping, and a pending seek stays as it is.
  if (memory_ == nullptr || chunk_ == nullptr) return;
  auto position = std::make_unique<Position>();
  position->chunk = std::move(chunk_);
  position->cursor = std::move(current_cursor_);
  position->start_offset = global_dir_entries_start_offset_;
  position->volume_uuids = std::move(multi_volume_root_uuids_);
  // The countdown and the loop search travel with the chunk, so a resumed listing neither restarts
  // the prefetch count for that chunk nor forgets which cursor it compares against.
  position->prefetch_countdown = prefetch_countdown_;
  position->loop_mark = std::move(loop_mark_);
  position->loop_steps = loop_steps_;
  position->loop_span = loop_span_;
  // The moves above leave the numeric offset behind; this resets it, so that the next read does
  // not take this listing to stand in the middle.
  SeekUnmutexed(0, std::string());
  memory_->Park(std::move(position));
}

// Also drops the volume names, which belong to the chunks fetched so far. The loop search needs no
// reset here, as the next fetch starts it anew when it finds no chunk.
void CachedDirectoryEntries::SeekUnmutexed(int64_t offset, const std::string& cursor) {
  chunk_.reset();
  current_cursor_.clear();
  multi_volume_root_uuids_.clear();
  global_dir_entries_start_offset_ = 0;
  seek_offset_ = offset;
  seek_cursor_ = cursor;
}

void CachedDirectoryEntries::PositionForUnmutexed(int64_t offset) {
  if (offset == 0) {
    // A listing from the start gets the directory as it is now.
    if (chunk_ != nullptr || seek_offset_ != 0) SeekUnmutexed(0, std::string());
    return;
  }
  // A listing that already holds a chunk does not look for a parked one, so taking over a position
  // cannot overwrite a chunk in use.
  if (chunk_ == nullptr && memory_ != nullptr) {
    std::unique_ptr<Position> parked = memory_->TakeParked(offset);
    if (parked != nullptr) {
      chunk_ = std::move(parked->chunk);
      current_cursor_ = std::move(parked->cursor);
      global_dir_entries_start_offset_ = parked->start_offset;
      multi_volume_root_uuids_ = std::move(parked->volume_uuids);
      prefetch_countdown_ = parked->prefetch_countdown;
      loop_mark_ = std::move(parked->loop_mark);
      loop_steps_ = parked->loop_steps;
      loop_span_ = parked->loop_span;
    }
  }
  const int64_t start = global_dir_entries_start_offset_;
  // `end` is one past the last entry: a chunk of 50 entries from offset 100 has start 100 and end
  // 150. Offsets 100 to 150 keep it, and 150 leads to the fetch of the next chunk.
  const int64_t end = chunk_ != nullptr ? start + static_cast<int64_t>(chunk_->entries.size()) : 0;
  // Inside the chunk, or just past it (the next chunk follows from its cursor).
  if (chunk_ != nullptr && offset >= start && offset <= end) return;
  // Ahead of the chunk the listing reads on to the offset, unless a known chunk start lies
  // between; before it (or without one) the latest known start before the offset.
  const int64_t after = chunk_ != nullptr && offset > end ? end : 0;
  int64_t known = 0;
  std::string cursor;
  // With that chunk and offset 400, only a start in (150, 400] is worth a jump, since reading on
  // already begins at 150. With offset 40 the search covers (0, 40].
  if (memory_ != nullptr && memory_->NearestChunkStart(after, offset, &known, &cursor)) {
    SeekUnmutexed(known, cursor);
    return;
  }
  // An offset ahead of the chunk needs no seek: FillBuffer fetches chunk after chunk until it
  // reaches the offset.
  if (chunk_ != nullptr && offset < start) SeekUnmutexed(0, std::string());
}

// `*eof` must be false on entry, or nothing is read. A refused entry is not counted as consumed,
// so a later call with that entry's offset delivers it again.
int CachedDirectoryEntries::FillBuffer(const ConvertStat& convert_stat,
                                       int64_t global_start_offset,
                                       const DirectoryFillHelper& fill_helper, bool add_parent,
                                       const std::string& parent_directory, bool* eof) {
  const GateScope turn(&listing_turn_, CurrentRequestDeadlineMs(),
                       [this] { return "the listing " + identity_ + " that another call reads"; });
  CHECK(convert_stat) << "convert_stat";
  CHECK(fill_helper) << "fill_helper";
  PositionForUnmutexed(global_start_offset);
  const int64_t now = GetClock()->GetSystemCoarseTimeMs();
  // A chunk starts with a countdown of 2, which drops once per call that begins with the chunk in
  // place. The second such call starts the prefetch; further calls take the countdown below 0 and
  // do not start it again.
  if (chunk_ != nullptr && --prefetch_countdown_ == 0 && prefetch_helper_) {
    prefetch_helper_(current_cursor_, chunk_->continuation_name);
  }
  if (!identity_.empty() && OperationContext::Get() != nullptr) {
    OpenFileTableStatusPage::GetInstance()->RecordReaddir(identity_);
  }

  while (!*eof) {
    if (chunk_ == nullptr) {
      FetchNextChunkUnmutexed(add_parent, parent_directory);
      continue;
    }
    const int64_t size = static_cast<int64_t>(chunk_->entries.size());
    const int64_t last = global_dir_entries_start_offset_ + size - 1;
    // An empty chunk has `last` one below its start, so it takes this branch as well and ends the
    // listing when it has no continuation.
    if (global_start_offset > last) {
      if (chunk_->continuation_name.empty()) {
        *eof = true;
        break;
      }
      FetchNextChunkUnmutexed(add_parent, parent_directory);
      continue;
    }
    CHECK(global_start_offset >= global_dir_entries_start_offset_)
        << "global_start_offset >= global_dir_entries_start_offset_";
    const int64_t first = global_start_offset - global_dir_entries_start_offset_;
    // Clamped at 0 for an expired chunk: valid until 5000, it has 1500 ms left at 3500 and 0 at
    // 6000.
    const int64_t chunk_lifetime_ms =
        chunk_->validity_time_ms > now ? chunk_->validity_time_ms - now : 0;
    int64_t counted = 0;
    bool refused = false;
    for (int64_t index = first; index < size; ++index) {
      const auto& [entry, entry_lifetime_ms] = chunk_->entries[static_cast<size_t>(index)];
      // Thrown in the middle of a fill: the entries before this one have already reached the
      // helper.
      if (entry.name().empty()) RefuseListing("an entry without a name");
      const auto found = multi_volume_root_uuids_.find(entry.name());
      const char* volume_uuid =
          found != multi_volume_root_uuids_.end() ? found->second.c_str() : nullptr;
      // An entry without attributes stays all zero: nothing of an earlier entry or of
      // uninitialised memory reaches the caller.
      struct stat attributes {};
      if (entry.has_stbuf() && entry.stbuf().has_posix_attrs()) {
        convert_stat(entry.name(), entry.stbuf(), &attributes);
        if (volume_uuid != nullptr) {
          // Derived from the uuid, so a volume keeps the same number from one listing to the next.
          attributes.st_rdev = Crc32(found->second.data(), found->second.size());
        }
      }
      const bool acl_known = carries_acls_ && HasEntryAttributes(attributes) &&
                             !entry.acl_access_denied();
      // The name, uuid and ACL pointers lead into this listing's own data, and the attributes are
      // a local of this loop. A helper that wants them after it returns must copy them.
      if (!fill_helper(entry.name().c_str(), volume_uuid, &attributes,
                       acl_known ? &entry.stbuf().acl() : nullptr, entry.snapshot_version(),
                       global_dir_entries_start_offset_ + index, chunk_lifetime_ms,
                       entry_lifetime_ms)) {
        refused = true;
        break;
      }
      ++counted;
    }
    client_readdir_size.Add(counted, 1);
    // A refusal in the last chunk is not the end: `*eof` stays false, so that the caller comes
    // back for the rest.
    if (chunk_->continuation_name.empty() && !refused) {
      *eof = true;
      break;
    }
    // After a fully consumed chunk this is one past its last entry, which makes the next pass of
    // the loop fetch.
    global_start_offset += counted;
    if (refused) break;
  }
  return 0;
}

// The source's listing is forgotten before the throw, so a retry after the EIO does not meet the
// same cached chunks.
void CachedDirectoryEntries::RefuseListing(const std::string& what) {
  LOG(ERROR) << "Refused a chunk of the listing of directory "
             << (directory_.empty() ? identity_ : directory_) << ": " << what;
  // The chunks before the refused one came from the same listing and are cached by now.
  if (forget_source_listing_) forget_source_listing_();
  throw PosixErrorException("Invalid directory listing: " + what, EIO);
}

void CachedDirectoryEntries::FetchNextChunkUnmutexed(bool add_parent,
                                                     const std::string& parent_directory) {
  std::unique_ptr<CachedDirectoryEntriesChunk> next;
  std::string cursor;
  for (;;) {
    cursor = chunk_ != nullptr ? chunk_->continuation_name : seek_cursor_;
    try {
      fetch_helper_(cursor, &next, &multi_volume_root_uuids_);
      break;
    } catch (const PosixErrorException&) {
      // A remembered start that the source no longer answers is forgotten, and the listing
      // reads from the start instead (once: the start's own failure reaches the caller).
      if (chunk_ != nullptr || seek_cursor_.empty() || memory_ == nullptr) throw;
      // Must come before the seek, which sets seek_offset_ to 0. The seek also empties
      // seek_cursor_, so a second failure is rethrown and the loop runs at most twice.
      memory_->ForgetChunkStart(seek_offset_);
      SeekUnmutexed(0, std::string());
    }
  }
  // A helper that succeeds without producing a chunk counts as an empty last chunk.
  if (next == nullptr) next = std::make_unique<CachedDirectoryEntriesChunk>();
  // A pass begins at its seek position, whose cursor the loop's mark starts from.
  if (chunk_ == nullptr) {
    loop_mark_ = cursor;
    loop_steps_ = 0;
    loop_span_ = 1;
  }
  const int64_t start = chunk_ != nullptr ? global_dir_entries_start_offset_ +
                                                static_cast<int64_t>(chunk_->entries.size())
                                          : seek_offset_;
  const int64_t most = readdirMaxEntries.Get();
  // With a limit of 100000 and a start of 99990, a chunk of 10 names passes and one of 11 is
  // refused.
  if (static_cast<int64_t>(next->entries.size()) > most - start) {
    RefuseListing("it goes on past " + std::to_string(most) +
                  " names (readdir-max-entries)");
  }
  // A chunk that does not move the listing on would be fetched again and again.
  const std::string& continuation = next->continuation_name;
  if (!continuation.empty()) {
    if (next->entries.empty()) RefuseListing("a chunk without entries but with a cursor");
    // For the continuations a, b, c, b, c the mark moves to a, then to c two chunks later; the
    // second b passes, and the second c equals the mark and is refused.
    if (continuation == cursor || continuation == loop_mark_) {
      RefuseListing("a cursor that was handed out before");
    }
    if (++loop_steps_ == loop_span_) {
      loop_mark_ = continuation;
      loop_steps_ = 0;
      if (loop_span_ < (int64_t{1} << 62)) loop_span_ *= 2;
    }
  }
  // The refusals lie above this point, while chunk_ and its offset still describe the old chunk.
  // Both values are taken from that chunk before it is replaced below.
  if (chunk_ != nullptr) {
    current_cursor_ = chunk_->continuation_name;
    global_dir_entries_start_offset_ += static_cast<int64_t>(chunk_->entries.size());
  } else {
    global_dir_entries_start_offset_ = seek_offset_;
    current_cursor_ = seek_cursor_;
    // The entry goes to the end of the first chunk and takes an offset of its own: after three
    // entries at 0 to 2 it is number 3, and the next chunk starts at 4. A listing that starts at a
    // remembered offset gets none, as its first chunk lies behind it.
    if (seek_offset_ == 0 && add_parent && !parent_directory.empty()) {
      AppendDirectoryEntry(parent_directory, next.get());
    }
  }
  // An empty cursor means the beginning, which needs no record.
  if (memory_ != nullptr && !current_cursor_.empty()) {
    memory_->RecordChunkStart(global_dir_entries_start_offset_, current_cursor_);
  }
  chunk_ = std::move(next);
  prefetch_countdown_ = 2;
  client_readdir_chunk_size.Add(static_cast<int64_t>(chunk_->entries.size()), 1);
}

}  // namespace norvane
