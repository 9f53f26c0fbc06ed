/*
 * Sorts each read or write of a file into a stream kept per user id, lets that stream classify it,
 * and for reads returns the prefetch the stream proposes. Both paths go through GetOrCreateStream,
 * which reuses a stream whose window overlaps the range, adds one, or resets an existing one once
 * the limit is reached. Writes and syncs also feed one shared history, whose average separates
 * interleaved from unsynced. The file size has to be set before the first read, which checks it.
 */
#include "client/readahead/pattern_detector_ng.h"

#include <nlohmann/json.hpp>

#include "client/base/clock.h"
#include "client/log/logging.h"

namespace norvane {

// Ranks the patterns from 3 for Random down to 0 for Sequential; GetOrCreateStream compares these
// scores only between streams that have not expired.
int32_t AccessPatternToEvictScore(AccessPattern pattern) {
  switch (pattern) {
    case AccessPattern::Undecided:
      return 2;
    case AccessPattern::Random:
      return 3;
    case AccessPattern::ExpectingSequential:
      return 1;
    case AccessPattern::Sequential:
      return 0;
  }
  LOG(FATAL) << "Got invalid access pattern " << static_cast<int32_t>(pattern);
  return 0;
}

// The history holds at least one item even if the configured count is 0 or less. A stream limit of
// 0 or less is fatal, because GetOrCreateStream needs at least one stream it can replace.
PatternDetectorNg::PatternDetectorNg(const PatternDetectorNgConfig& config)
    : config_(config),
      write_sync_history_(std::max(config.write_sync_interleave_history_items, 1)) {
  CHECK(config_.max_streams_per_user > 0) << config_.max_streams_per_user;
}

// The result points into the map's vector, so it may be used only while the map's mutex is held: a
// later call can reset the stream and ForgetFileHandle can erase it.
SequentialStream* PatternDetectorNg::GetOrCreateStream(StreamMap* map, uint64_t id,
                                                       const Range& range) {
  if (config_.ignore_artificial_user_id) id = 0;
  auto [entry, inserted] = map->try_emplace(id);
  std::vector<SequentialStream>& streams_of_id = entry->second;
  // With the full limit reserved, adding a stream never reallocates the vector or moves the
  // streams already in it.
  if (inserted) streams_of_id.reserve(config_.max_streams_per_user);
  for (SequentialStream& stream : streams_of_id) {
    if (stream.OverlapsWindow(range)) return &stream;
  }
  if (streams_of_id.size() < static_cast<size_t>(config_.max_streams_per_user)) {
    streams_of_id.emplace_back(config_.read_stream);
    streams_of_id.back().Reset(range);
    return &streams_of_id.back();
  }
  const int64_t now = GetClock()->SteadyNowNs();
  auto evict_stream = streams_of_id.begin();
  // An expired stream is replaced before a live one, whatever its pattern. Of two expired streams
  // the one with the older last access goes, and on a tie the earlier one in the vector.
  for (auto it = std::next(streams_of_id.begin()); it != streams_of_id.end(); ++it) {
    const bool candidate_expired = evict_stream->IsExpired(now);
    const bool expired = it->IsExpired(now);
    const bool older = it->GetLastAccessTime() < evict_stream->GetLastAccessTime();
    if (candidate_expired && expired) {
      if (older) evict_stream = it;
    } else if (candidate_expired) {
      continue;
    } else if (expired) {
      evict_stream = it;
    } else if (AccessPatternToEvictScore(it->GetAccessPattern()) >
                   AccessPatternToEvictScore(evict_stream->GetAccessPattern()) ||
               older) {
      evict_stream = it;
    }
  }
  CHECK(evict_stream != streams_of_id.end()) << name_;
  evict_stream->Reset(range);
  return &*evict_stream;
}

void PatternDetectorNg::SetFileSize(int64_t size) {
  if (size < 0) {
    LOG(WARNING) << "Read-ahead ignores the file size " << size << ", which is below zero";
    return;
  }
  file_size_.store(size);
}

void PatternDetectorNg::SetPreopenPrefetch(std::shared_ptr<PrefetchOperation> operation) {
  // Declared before the lock and so destroyed after it: if this is the last reference to the
  // replaced operation, its destructor runs with the mutex released.
  std::shared_ptr<PrefetchOperation> previous;
  MutexLock lock(&read_streams_mutex_);
  previous = std::move(preopen_prefetch_);
  preopen_prefetch_ = std::move(operation);
}

PatternDetectorNg::ReadOperationResult PatternDetectorNg::RecordReadOperation(
    uint64_t artificial_user_id, const Range& range, std::future<int64_t> latency) {
  MutexLock lock(&read_streams_mutex_);
  SequentialStream* stream = GetOrCreateStream(&read_streams_, artificial_user_id, range);
  // The stream adopts the pending operation before it records the access; the pattern and the
  // prefetch are asked for last, so that both take this read into account.
  if (preopen_prefetch_ != nullptr) stream->AddPrefetchOperation(std::move(preopen_prefetch_));
  preopen_prefetch_.reset();
  stream->RecordReadAccess(range, std::move(latency));
  ReadOperationResult result;
  result.access_pattern = stream->GetAccessPattern();
  const int64_t file_size = file_size_.load();
  // SetFileSize refuses negative sizes, so -1 can only be the initial value. An empty file, with
  // size 0, passes.
  CHECK(file_size != -1) << file_size;
  result.prefetch = stream->MaybeCreatePrefetch(file_size);
  return result;
}

AccessPattern PatternDetectorNg::RecordWriteOperation(uint64_t artificial_user_id,
                                                      const Range& range, bool direct) {
  {
    MutexLock lock(&write_sync_mutex_);
    // A write adds 0 and a sync 200, so strictly alternating writes and syncs average 100, and one
    // sync per three writes averages 200 / 4 = 50.
    write_sync_history_.Add(0);
  }
  if (direct) return AccessPattern::Random;
  MutexLock lock(&write_streams_mutex_);
  SequentialStream* stream = GetOrCreateStream(&write_streams_, artificial_user_id, range);
  stream->RecordAccess(range);
  return stream->GetAccessPattern();
}

void PatternDetectorNg::RecordSyncOperation() {
  MutexLock lock(&write_sync_mutex_);
  write_sync_history_.Add(200);
}

// Works on values its caller read under the lock. Its tests must stay the same as those in
// GetWriteSyncInterleavePattern.
const char* PatternDetectorNg::WriteSyncText(int64_t average, int64_t count) const {
  if (count < config_.write_sync_interleave_nr_items_undecided) return "undecided";
  return average > config_.write_sync_interleave_threshold_percent ? "interleaved" : "unsynced";
}

int32_t PatternDetectorNg::GetWriteSyncInterleavePattern() {
  MutexLock lock(&write_sync_mutex_);
  if (write_sync_history_.count() < config_.write_sync_interleave_nr_items_undecided) return 0;
  // An average equal to the threshold still counts as unsynced.
  return write_sync_history_.GetAverage() > config_.write_sync_interleave_threshold_percent ? 2
                                                                                             : 1;
}

void PatternDetectorNg::ForgetFileHandle(const void* file_handle) {
  if (config_.ignore_artificial_user_id) return;
  const uint64_t id = ArtificialUserId(file_handle);
  {
    MutexLock lock(&read_streams_mutex_);
    // Erasing an id that has no entry does nothing, so a handle that never read or never wrote
    // needs no special case.
    read_streams_.erase(id);
  }
  MutexLock lock(&write_streams_mutex_);
  write_streams_.erase(id);
}

// The mutexes are taken one after another, so the parts may describe slightly different moments.
// The value stays null until a first key is written.
nlohmann::json PatternDetectorNg::ToJson() {
  nlohmann::json json;
  {
    MutexLock lock(&write_sync_mutex_);
    if (write_sync_history_.count() > 0) {
      const int64_t average = write_sync_history_.GetAverage();
      json["write_sync_percent"] = average;
      json["write_sync_interleaved"] = WriteSyncText(average, write_sync_history_.count());
    }
  }
  const auto add_streams = [&json](const char* kind, const StreamMap& map) {
    for (const auto& [id, streams] : map) {
      nlohmann::json list = nlohmann::json::array();
      for (const SequentialStream& stream : streams) {
        nlohmann::json stream_json = stream.ToJson();
        if (!stream_json.is_null()) list.push_back(std::move(stream_json));
      }
      // An id whose streams all report null is still listed, with null in place of an empty array.
      json["streams"][kind][std::to_string(id)] =
          list.empty() ? nlohmann::json(nullptr) : std::move(list);
    }
  };
  {
    MutexLock lock(&read_streams_mutex_);
    add_streams("read", read_streams_);
  }
  MutexLock lock(&write_streams_mutex_);
  add_streams("write", write_streams_);
  return json;
}

}  // namespace norvane
