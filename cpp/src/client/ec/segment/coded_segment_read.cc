// Reads and prefetches of a coded segment: healthy data stripes are read directly, the pieces
// of other stripes are rebuilt from their coding row, and a failed rebuild retries the read.

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "JNI/JNI.pb.h"
#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/cache/object_cache_io.h"
#include "client/cache/stripe_errors.h"
#include "client/ec/coded_segment_constants.h"
#include "client/ec/ec_metrics.h"
#include "client/ec/rows/coding_row.h"
#include "client/ec/segment/coded_segment.h"
#include "client/io/async_io_response_collector.h"
#include "client/io/read_result.h"
#include "client/log/logging.h"
#include "client/segment/file_stripe.h"
#include "client/threads/executor.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

namespace {

// Releases the coding row a read holds on every way out.
class HeldRow {
 public:
  explicit HeldRow(CodingRowManager* manager) : manager_(manager) {}
  ~HeldRow() {
    if (row_ != nullptr) manager_->ReleaseRow(row_, false, 0);
  }
  HeldRow(const HeldRow&) = delete;
  HeldRow& operator=(const HeldRow&) = delete;
  CodingRow* row_ = nullptr;

 private:
  CodingRowManager* manager_;
};

}  // namespace

int64_t CodedSegment::Read(int64_t b, int64_t begin, int64_t size, ReadResultView* destination,
                           bool direct, IoCallback completion, AccessPattern pattern) {
  // The deadline of the request that reads bounds the attempts and the waits between them. What
  // an attempt starts that a deadline must not cut in the middle (the gate's restore or repair, a
  // row's flush-and-commit) goes on in the background. A read that cannot be served by then
  // answers "later", and the request sent again finds the segment as the attempts left it.
  const int64_t deadline_ms = CurrentRequestDeadlineMs();
  float delay = ecInitialRetryDelay.Get();
  int32_t attempt = 0;
  // How long the last attempt took, with the state update before it: an attempt that would end
  // past the deadline if it took as long is not started, since it would not be cut there.
  int64_t attempt_start_ms = GetClock()->GetSteadyCoarseTimeMs();
  int64_t attempt_ms = 0;
  while (true) {
    const int64_t result = ReadOnce(b, begin, size, destination, direct, pattern, deadline_ms);
    if (result >= 0) {
      if (completion) completion(result);
      return result;
    }
    attempt_ms = GetClock()->GetSteadyCoarseTimeMs() - attempt_start_ms;
    ++attempt;
    if (GetEcRetryLimit(attempt) != pbrpc::POSIX_ERROR_NONE) {
      const std::string text = "Giving up to read file " + global_file_id_ + " after " +
                               std::to_string(attempt) + " failed attempts. " + ShortState() +
                               " Please make sure that all devices and services are available.";
      LOG(WARNING) << text;
      clientErasureCodingAbortedReads.Increment();
      throw EcErrorException(text, EIO, jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
    }
    const int32_t unusable = ec_state_holder_.GetNumOutdatedOrLostStripes();
    if (unusable > coding_blocks_) {
      const std::string text =
          "Reading from segment " + std::to_string(segment_start_offset_) + " of file " +
          global_file_id_ + " failed, since " + std::to_string(unusable) +
          " stripes reported unrecoverable errors. Please try to get all available devices "
          "online, or delete the file. " +
          ShortState();
      LOG(ERROR) << text;
      clientErasureCodingAbortedReads.Increment();
      throw EcErrorException(text, EIO, jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
    }
    delay = norvane::WaitBeforeEcRetry(global_file_id_, true, delay, deadline_ms);
    attempt_start_ms = GetClock()->GetSteadyCoarseTimeMs();
    if (deadline_ms != kNoDeadline && attempt_start_ms + attempt_ms > deadline_ms) {
      ThrowRequestDeadlineExceeded("devices of " + global_file_id_ + " to come back");
    }
    UpdateEcState();
  }
}

int64_t CodedSegment::ReadOnce(int64_t b, int64_t begin, int64_t size, ReadResultView* destination,
                               bool direct, AccessPattern pattern, int64_t deadline_ms) {
  CHECK(b >= 0) << "ReadOnce: object_no >= 0 " << b;
  CHECK(begin >= 0 && size >= 0 && begin + size <= object_size_)
      << "ReadOnce: Range(0, object_size_).contains(range) Range{" << begin << "," << size << "} "
      << object_size_;
  const int64_t row_no = b / data_blocks_;
  PassReadGate(false, deadline_ms);
  HeldRow held(&coding_row_manager_);
  const std::string owner = ec_lease_holder_.GetLockOwnerId();
  if (direct && is_writeable()) {
    held.row_ = coding_row_manager_.GetOrCreateLockedCodingRow(row_no, false, true, pattern, owner,
                                                               false, deadline_ms);
  }
  const int64_t known_size = GetFileSizeRecord().logical_size_in_bytes();
  const int64_t end = std::max<int64_t>(0, std::min(size, known_size - (b * object_size_ + begin)));
  int64_t result = 0;
  for (int64_t offset = 0; offset < end;) {
    int32_t stripe = 0;
    Range piece;
    CalculateOperationParameters(b, begin, end, offset, &stripe, &piece, data_blocks_);
    CHECK(piece.size() <= chunk_size_) << "ReadOnce: read_op.size() <= chunk_size_";
    std::optional<ReadResultView> window;
    if (destination != nullptr) window.emplace(destination, offset, piece.size());
    bool recover = !ec_state_holder_.IsStripeHealthy(stripe);
    if (!recover) {
      try {
        ScopedRpcRetryMode never(kRpcRetryNever, true);
        int64_t bytes = stripes_[static_cast<size_t>(stripe)]->GetObjectCacheIO()->Read(
            row_no, piece, window ? &*window : nullptr, direct,
            ec_state_holder_.GetObjectCommitId(stripe, row_no), nullptr, pattern);
        if (bytes < piece.size()) {
          // Holes below the known size count as read.
          const int64_t at = b * object_size_ + begin + offset;
          bytes = std::max<int64_t>(0, std::min(known_size, at + piece.size()) - at);
        }
        result += bytes;
      } catch (const ErrorResponseException& e) {
        HandleStripeReadError(stripe, e);
        recover = true;
      } catch (const NorvaneException& e) {
        HandleStripeReadError(stripe, ErrorResponseException(e.what(), pbrpc::NOT_IMPLEMENTED));
        recover = true;
      }
    }
    if (recover) {
      std::vector<int32_t> excluded;
      if (!CanDecodeRow(row_no, stripe, &excluded)) return -1;
      if (held.row_ == nullptr) {
        held.row_ = coding_row_manager_.GetOrCreateLockedCodingRow(row_no, false, false, pattern,
                                                                   owner, false, deadline_ms);
      }
      int64_t done = 0;
      while (done < piece.size()) {
        // One block at a time: the row recovers and serves a single block row per step, so a
        // step that starts inside a block ends at that block's end.
        const int64_t at = piece.Begin() + done;
        const int64_t step = std::min<int64_t>(block_size_ - at % block_size_, piece.size() - done);
        std::optional<ReadResultView> step_view;
        if (window) step_view.emplace(&*window, done, step);
        int64_t bytes = held.row_->ReadRecoveredBlock(stripe, at, step, known_size,
                                                      step_view ? &*step_view : nullptr, excluded);
        if (bytes < 0) {
          // Nothing was recovered: too many stripes failed, or every stripe of the block row
          // loaded into the row's cached objects, the stripe's own block too (a direct read that
          // failed at its device does not look there). In the second case that block serves the
          // read; otherwise the attempt would fail, and be retried, for as long as the device
          // stays down.
          bytes = held.row_->ReadPresentBlock(stripe, at, step, step_view ? &*step_view : nullptr);
        }
        if (bytes < 0) return -1;
        if (bytes == 0) break;
        done += bytes;
      }
      result += done;
    }
    offset += piece.size();
  }
  if (end < size && destination != nullptr) destination->AddZeros(end, size - end);
  return result;
}

bool CodedSegment::CanDecodeRow(int64_t row_no, int32_t stripe, std::vector<int32_t>* excluded) {
  // A row with objects written under a commit id above the segment's, while the segment needs a
  // restore that this process has not made (its last writer ended without committing, or a
  // writer elsewhere has not committed yet), may hold stripes of two versions: a piece decoded
  // from them would be bytes of neither. Every write-back of a row moves each healthy stripe to
  // a new commit id, writing its bytes or only its id, so the stripes that hold one commit id
  // hold one version. The piece is decoded from the stripes of one commit id, the others left
  // out as if they were down, when enough of them remain besides the stripe being decoded (the
  // newest such id when there are several); otherwise the read is tried again (the EC state
  // fetched again) until the stripe answers, the row is committed or the segment restored.
  excluded->clear();
  if (write_prepared_.load() || !ec_state_holder_.NeedsRestore() ||
      ec_state_holder_.GetMaxObjectCommitIdForRow(row_no) <=
          ec_state_holder_.GetCurrentCommitId()) {
    return true;
  }
  std::map<int64_t, std::vector<int32_t>> stripes_by_id;
  for (int32_t s = 0; s < data_blocks_ + coding_blocks_; ++s) {
    if (s == stripe || !ec_state_holder_.IsStripeHealthy(s)) continue;
    stripes_by_id[ec_state_holder_.GetObjectCommitId(s, row_no)].push_back(s);
  }
  if (stripes_by_id.size() <= 1) return true;
  for (auto it = stripes_by_id.rbegin(); it != stripes_by_id.rend(); ++it) {
    if (static_cast<int32_t>(it->second.size()) < data_blocks_) continue;
    for (const auto& [id, stripes] : stripes_by_id) {
      if (id != it->first) excluded->insert(excluded->end(), stripes.begin(), stripes.end());
    }
    std::sort(excluded->begin(), excluded->end());
    LOG(INFO) << "Decoding stripe " << stripe << " of row " << row_no << " of " << global_file_id_
              << "#" << segment_start_offset_ << " from the stripes of commit id " << it->first
              << " only: its stripes hold writes of several commit ids that were not committed, "
                 "and the segment needs a restore. "
              << ShortState();
    return true;
  }
  LOG(INFO) << "Not decoding stripe " << stripe << " of row " << row_no << " of " << global_file_id_
            << "#" << segment_start_offset_
            << ": its other stripes hold writes of several commit ids that were not committed, "
               "none on enough stripes to decode from, and the segment needs a restore. "
            << ShortState();
  return false;
}

void CodedSegment::HandleStripeReadError(int32_t stripe, const ErrorResponseException& error) {
  std::string text =
      "Failed to read file " + global_file_id_ + " with error: " + error.what() + ". ";
  const StripeErrorMeaning meaning = ClassifyStripeError(StripeOperation::kRead, error);
  ec_state_holder_.MarkAfterStripeError(stripe, meaning);
  if (meaning == StripeErrorMeaning::kOutdated) {
    text += "Stripe needs to be rebuilt";
  } else if (meaning == StripeErrorMeaning::kLost) {
    text += "Stripe is lost and needs to be rebuilt";
  } else {
    text += "Read can be retried";
  }
  LOG(INFO) << text;
}

int32_t CodedSegment::Prefetch(int64_t b, IoCallback completion) {
  CHECK(completion) << "io_callback";
  // No request waits for a prefetch, which a reader starts on its own thread, inside its read-
  // ahead detector's mutex: a segment that is ready to be read (its gate would do nothing) has
  // its row prefetched from here; one whose gate has work to do is left to a task of its own, so
  // that the reader neither waits for another thread's section nor for the gate's requests. The
  // task gives up where the gate would wait for devices (the reader's own read waits for them,
  // within its deadline), and no request's deadline cuts its restore or repair.
  if (!ReadableWithoutGate()) {
    prefetch_tasks_.Add(
        "CodedSegment::Prefetch",
        [this, b, completion] {
          // Background work of the segment's task group: no request's deadline cuts the gate's
          // restore or repair.
          try {
            PassReadGate(true);
          } catch (const NorvaneException& e) {
            LOG(INFO) << "Prefetch of " << global_file_id_ << "#" << segment_start_offset_
                      << " given up: " << e.what();
            return;
          }
          PrefetchRow(b, completion);
        },
        0);
  } else {
    PrefetchRow(b, std::move(completion));
  }
  return static_cast<int32_t>(data_blocks_ - b % data_blocks_);
}

void CodedSegment::PrefetchRow(int64_t b, IoCallback completion) {
  CHECK(ec_state_holder_.IsInitialized()) << "Prefetch: ec_state_holder_.IsInitialized()";
  const int64_t row_no = b / data_blocks_;
  // Deletes itself once the last operation has answered.
  auto* collector =
      new AsyncIoResponseCollector(std::move(completion), SizeRecordGetterForCompletions());
  std::vector<int32_t> current;
  for (int32_t i = 0; i < data_blocks_; ++i) {
    if (ec_state_holder_.IsStripeCurrent(i)) current.push_back(i);
  }
  const int32_t skipped = data_blocks_ - static_cast<int32_t>(current.size());
  // One expected answer per data stripe; the skipped ones answer with no bytes from the pool.
  collector->AddExpectedResponses(data_blocks_);
  for (int32_t i : current) {
    ScheduleAsyncPrefetch(i, row_no, [collector](int64_t bytes) { collector->OnResponse(bytes); });
  }
  if (skipped > 0) {
    GetEcStripesExecutor()->Add(
        "AsyncIoResponseCollector::set_operations_in_flight",
        [collector, skipped] {
          for (int32_t i = 0; i < skipped; ++i) collector->OnResponse(0);
        },
        0);
  }
}

void CodedSegment::PrefetchRange(PrefetchOperation::Range range) {
  // A read starts this prefetch on its own thread. Unlike Prefetch, which leaves a segment that is
  // not ready to a task, it passes the read gate itself: the gate's waits end at the reader's
  // deadline, while its work (a restore, a repair) goes on in the background.
  try {
    PassReadGate(true);
  } catch (const NorvaneException& e) {
    // A prefetch never fails its caller: an unreadable segment (or a repair that could not take
    // the lease) only marks the range failed.
    range.SetFailed(e.what());
    return;
  }
  CHECK(ec_state_holder_.IsInitialized()) << "Prefetch: ec_state_holder_.IsInitialized()";
  BaseSegment::PrefetchRange(std::move(range));
}

}  // namespace norvane
