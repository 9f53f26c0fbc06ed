// Writes, flushes and syncs of a coded segment: a write copies into the coding row of its object
// and the stripes' caches; the flush-and-commit makes it the segment's committed state; a sync
// asks every healthy stripe's storage service to make it durable.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "JNI/JNI.pb.h"
#include "client/base/exceptions.h"
#include "client/base/range.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/cache/object_cache_io.h"
#include "client/cache/stripe_errors.h"
#include "client/ec/coded_segment_constants.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "client/ec/ec_metrics.h"
#include "client/ec/rows/coding_row.h"
#include "client/ec/segment/coded_segment.h"
#include "client/log/logging.h"
#include "pbrpc/RPC.pb.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/segment/base_file.h"
#include "client/segment/file_stripe.h"
#include "client/tasks/task_group.h"
#include "client/threads/operation_context.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"

namespace norvane {

namespace {

std::string RangeText(const Range& range) {
  return "Range{" + std::to_string(range.Begin()) + "," + std::to_string(range.size()) + "}";
}

// Gives a written row back to the manager when the write is done with it, also by an exception.
class DirtyRowGuard {
 public:
  DirtyRowGuard(CodingRowManager* manager, CodingRow* row) : manager_(manager), row_(row) {}
  ~DirtyRowGuard() { manager_->ReleaseDirtyRow(row_); }
  DirtyRowGuard(const DirtyRowGuard&) = delete;
  DirtyRowGuard& operator=(const DirtyRowGuard&) = delete;
  CodingRow* row() const { return row_; }

 private:
  CodingRowManager* const manager_;
  CodingRow* const row_;
};

}  // namespace

void CodedSegment::Write(int64_t b, int64_t begin, int64_t size, const char* data,
                         bool synchronous, bool direct, IoCallback completion, bool deallocate,
                         AccessPattern pattern) {
  if (size == 0) {
    if (completion) completion(0);
    return;
  }
  CheckObjectWrite(b, begin, size, deallocate);
  if (WritesThrough(synchronous, direct)) {
    WriteThrough(
        object_size_ * b + begin, size, data, [&completion] { return std::move(completion); },
        pattern);
    return;
  }
  // The calling thread's bound (a request's deadline) bounds every wait of the write: the gate's
  // (whose restore or repair goes on in the background), the row's, the loads of the row's
  // stored blocks (which a write that is answered "later" leaves undone), and a flush-and-commit
  // that the row asks for (which goes on in the background).
  const int64_t deadline_ms = CurrentRequestDeadlineMs();
  hand_off_.OrderChangeOver(object_size_ * b + begin, size, deadline_ms);
  const EcLeaseReference lease = PassWriteGate(deadline_ms);
  CopyIntoCodingRow(b, begin, size, data, false, pattern, deadline_ms);
  if (completion) completion(size);
}

void CodedSegment::WriteRange(int64_t offset, int64_t size, const char* data, bool synchronous,
                              bool direct,
                              const std::function<IoCallback()>& completion_for_object,
                              bool deallocate, AccessPattern pattern) {
  if (size <= 0 || deallocate || !WritesThrough(synchronous, direct)) {
    BaseSegment::WriteRange(offset, size, data, synchronous, direct, completion_for_object,
                            deallocate, pattern);
    return;
  }
  WriteThrough(offset, size, data, completion_for_object, pattern);
}

bool CodedSegment::WritesThrough(bool synchronous, bool direct) const {
  const CacheConfiguration* config = stripes_[0]->GetObjectCacheIO()->config();
  if (config == nullptr) return direct || synchronous;
  return config->UseDirectIo(direct) || config->UseSyncWrites(synchronous);
}

void CodedSegment::CheckObjectWrite(int64_t b, int64_t begin, int64_t size,
                                    bool deallocate) const {
  const Range range(begin, size);
  CHECK(b >= 0) << "Write: object_no >= 0 " << b;
  CHECK(begin >= 0 && size > 0 && Range(0, object_size_).contains(range))
      << "Write: Range(0, object_size_).contains(range) " << RangeText(range) << " "
      << object_size_;
  if (deallocate) {
    throw ErrorResponseException(
        "Calling deallocate on " + global_file_id_ + " which is not supported for EC files",
        pbrpc::NOT_IMPLEMENTED);
  }
  const int64_t max = object_size_ * b + begin + size;
  CHECK(max <= segment_max_length_)
      << "Write: max <= segment_max_length_ Writing out of segment bounds!object_no: " << b
      << " max: " << max;
}

void CodedSegment::WriteThrough(int64_t offset, int64_t size, const char* data,
                                const std::function<IoCallback()>& completion_for_object,
                                AccessPattern pattern) {
  std::vector<WritePiece> pieces;
  std::vector<IoCallback> completions;
  ForEachObjectPiece(offset, size, [&](int64_t b, int64_t begin, int64_t length, int64_t at) {
    CheckObjectWrite(b, begin, length, false);
    pieces.push_back(WritePiece{b, begin, length, at});
    completions.push_back(completion_for_object());
  });
  const auto complete = [&] {
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (completions[i]) completions[i](pieces[i].size);
    }
  };
  // A request: the write goes on in the background once begun (a write-back of many rows may
  // take longer than the request's bound beside a slow device), on the request's data while it
  // waits, and the request waits for it only until its deadline. The write sent again (the same
  // range and bytes) waits for the same run and takes its outcome, instead of writing every row
  // once more. Any other write over the range comes after it. No request: the write runs here.
  const int64_t deadline_ms = CurrentRequestDeadlineMs();
  if (ServesRequest()) {
    // The gate first: a segment whose lease went takes it again and fetches the EC state, and
    // a commit of another client meanwhile forgets the kept outcomes over which it may have
    // written, before the write sent again could take one.
    const EcLeaseReference lease = PassWriteGate(deadline_ms);
  }
  HandOff::Call call = NewHandOffCall();
  call.key = "write " + std::to_string(offset) + "+" + std::to_string(size);
  call.offset = offset;
  call.size = size;
  call.bytes = data;
  hand_off_.RunForRequest(
      call, "CodedSegment::WriteThrough",
      [this, pieces, pattern, deadline_ms, serves = ServesRequest()](MaintenanceRun* run) {
        RunWriteThrough(pieces, run, pattern, serves ? deadline_ms : kNoDeadline);
      },
      deadline_ms);
  complete();
}

void CodedSegment::RunWriteThrough(const std::vector<WritePiece>& pieces, HandOff::Run* run,
                                   AccessPattern pattern, int64_t begin_deadline_ms) {
  // Every piece goes into its row first, as a cached write's does: complete rows are written
  // back while the write goes on, several at once. Committed piece by piece, every block would
  // be written back and committed on every stripe alone, each after the one before.
  std::optional<EcLeaseReference> lease;
  int64_t discards = 0;
  bool failure_known = true;
  auto discarded = std::make_shared<std::atomic<bool>>(false);
  {
    // Until its first piece is in its row, a write that a request handed over waits as the
    // request does (for the gate, the row, the row's stored blocks): one that had not begun by
    // then does not begin, and an outage holds no thread of the pool beyond it.
    std::optional<ScopedBackgroundWork> until_begun;
    if (begin_deadline_ms != kNoDeadline && RunsBackgroundWork()) {
      until_begun.emplace("the beginning of a write-through", begin_deadline_ms);
    }
    const int64_t first_ms = CurrentRequestDeadlineMs();
    lease.emplace(PassWriteGate(first_ms));
    // A flush that finds the file's lock lost discards the rows, this write's too once it has
    // given them back: its commit would then find nothing to write and the write seem durable.
    // So does the drop of rows after an asynchronous failure (another commit's write-back of
    // this write's row that gives up, a drop of every row after one), which stores the failure.
    discards = lost_lock_discards_.load();
    // A failure stored before the write began fails its copy.
    failure_known = coding_row_manager_.HasAsyncError();
    const WritePiece& first = pieces.front();
    CopyIntoCodingRow(first.object, first.begin, first.size, nullptr, true, pattern, first_ms, run,
                      first.at);
  }
  // The thread's bound (a request's deadline when the write runs for one on its thread) bounds
  // the waits for the rows and for the commit.
  const int64_t deadline_ms = CurrentRequestDeadlineMs();
  for (size_t i = 1; i < pieces.size(); ++i) {
    const WritePiece& piece = pieces[i];
    CopyIntoCodingRow(piece.object, piece.begin, piece.size, nullptr, true, pattern, deadline_ms,
                      run, piece.at);
  }
  // Then what the rows hold is written back and committed once. The rows went back before: a
  // running flush-and-commit holds the commit while it waits for every row to be given back.
  RunCommitWithinDeadline(
      "CodedSegment::Write",
      [this, discards, failure_known, discarded] {
        const CommitSection section(this, false);
        // Inside the section no discard runs: what it finds is what the commit will write.
        if (lost_lock_discards_.load() != discards) {
          discarded->store(true);
          return;
        }
        FlushAndCommitInSection(false, nullptr, failure_known);
      },
      deadline_ms);
  if (discarded->load()) throw LostLockException("Lost lock for file " + global_file_id_);
}

void CodedSegment::CopyIntoCodingRow(int64_t b, int64_t begin, int64_t size, const char* data,
                                     bool counted, AccessPattern pattern, int64_t deadline_ms,
                                     HandOff::Run* run, int64_t run_at) {
  const int64_t row_no = b / data_blocks_;
  const int64_t row_bytes = object_size_ * data_blocks_;
  const int64_t offset_in_row = (object_size_ * b + begin) % row_bytes;
  const std::string owner = ec_lease_holder_.GetLockOwnerId();
  const bool sequential =
      pattern == AccessPattern::Sequential || pattern == AccessPattern::ExpectingSequential;
  // The row is kept for all of the pieces (a chunk each). Given back between two pieces, the row
  // would have no user: a writer waiting for a free row would have it written back half filled,
  // and without fast overwrites every piece of an overwrite would flush and commit the segment
  // first.
  std::optional<DirtyRowGuard> guard;
  for (int64_t done = 0; done < size;) {
    if (OperationContext::IsCurrentInterrupted()) {
      throw PosixErrorException("Operation interrupted " + global_file_id_, EINTR);
    }
    if (!guard.has_value()) {
      // Before the row is asked for: a writer that waits for room has its row's stored data
      // loaded meanwhile.
      if (sequential) {
        ReadAheadOfSequentialOverwrite(row_no, GetFileSizeRecord().logical_size_in_bytes());
      }
      guard.emplace(&coding_row_manager_,
                    coding_row_manager_.GetOrCreateLockedCodingRow(row_no, false, false, pattern,
                                                                   owner, false, deadline_ms));
      guard->row()->PrepareBlockRowsForWrite(GetFileSizeRecord().logical_size_in_bytes(),
                                             Range(offset_in_row, size), sequential);
    }
    CodingRow* row = guard->row();
    int32_t stripe = 0;
    Range write_op;
    CalculateOperationParameters(b, begin, size, done, &stripe, &write_op, data_blocks_);
    CHECK(write_op.size() <= chunk_size_) << "Write: write_op.size() <= chunk_size_";
    const bool at_block_end = write_op.End() % block_size_ == 0;
    const int32_t first_dirty_row = static_cast<int32_t>(write_op.Begin() / block_size_);
    const int32_t last_dirty_row =
        static_cast<int32_t>(write_op.End() / block_size_) - (at_block_end ? 1 : 0);
    // Coded block by block, each piece lies in one block of its stripe. A schema that reads
    // block-level striping without naming it stripes by object (the layout's doing): the write
    // fails there, before the piece changes its row.
    if (block_level_ && first_dirty_row != last_dirty_row) {
      const std::string what =
          "Write to " + global_file_id_ + " refused: its piece " + RangeText(write_op) +
          " of object " + std::to_string(b) + " spans blocks " + std::to_string(first_dirty_row) +
          " to " + std::to_string(last_dirty_row) + " of its stripe (object size " +
          std::to_string(object_size_) + ", stripe unit " + std::to_string(chunk_size_) +
          ", block size " + std::to_string(block_size_) + "): the layout may be wrong";
      LOG(ERROR) << what;
      throw PosixErrorException(what, EIO);
    }
    const auto write_chunk = [&](const char* chunk) {
      stripes_[static_cast<size_t>(stripe)]->GetObjectCacheIO()->Write(
          row_no, write_op, chunk, false, false, IoCallback(), false, pattern);
    };
    if (run == nullptr) {
      write_chunk(data + done);
    } else {
      // The run's bytes may be its request's: read only while the chunk is copied.
      run->ReadBytes(run_at + done, write_chunk);
    }
    row->MarkBlockInRow(stripe, first_dirty_row, last_dirty_row, at_block_end);
    done += write_op.size();
    if (counted || synced_.load()) clientErasureCodingDirectOrSyncEcWrites.Increment();
  }
  // The row goes back (and, once complete, to its encode and write-back) before the caller hears.
}

void CodedSegment::ReadAheadOfSequentialOverwrite(int64_t row_no, int64_t segment_size) {
  // Only the whole-row load of fast overwrites with block-level striping loads a row at once.
  if (!block_level_ || !ecEnableFastOverwrites.Get()) return;
  // Only rows no writer of this pass asked for yet: behind the front, rows are loaded by their
  // writers or were read ahead, and may have been written back and dropped already (several
  // writers fill neighbouring rows at once, in any order).
  const int64_t last = row_no + kOverwriteReadAheadRows;
  int64_t front = read_ahead_front_.load();
  int64_t first = 0;
  do {
    // A writer far behind the front starts a new pass over the file.
    first = row_no + kNewPassRows < front ? row_no : std::max(row_no, front + 1);
    if (first > last) return;
  } while (!read_ahead_front_.compare_exchange_weak(front, last));
  const int64_t row_bytes = object_size_ * data_blocks_;
  for (int64_t next = first; next <= last; ++next) {
    if (next * row_bytes >= segment_size) return;
    // An open row has its writer, which loads what the row needs itself.
    if (coding_row_manager_.IsRowOpen(next) || !ec_state_holder_.StoresAnyObjectOfRow(next)) {
      continue;
    }
    // Not stripe 0: the writer covers its blocks, whose stored bytes its in-place write-back,
    // which writes stripe 0 first, never uses (the row loads what the writer leaves out).
    for (int32_t s = 1; s < data_blocks_; ++s) {
      if (!ec_state_holder_.IsStripeCurrent(s)) continue;
      prefetch_tasks_.Add(
          "CodedSegment::ReadAheadOfSequentialOverwrite",
          [this, s, next] { ReadAheadObject(s, next); }, 0);
    }
  }
}

void CodedSegment::ReadAheadObject(int32_t stripe, int64_t row_no) {
  // A row opened (and perhaps already written back) meanwhile needs nothing from here, nor one
  // that a truncate took off meanwhile.
  if (coding_row_manager_.IsRowOpen(row_no) ||
      row_no * object_size_ * data_blocks_ >= GetFileSizeRecord().logical_size_in_bytes()) {
    return;
  }
  // A failing device ends the load instead of holding a thread in retries. No request waits for
  // the read ahead: the segment's task group runs it as background work, not bound by the
  // request during which the segment was made (long past for a file open a while), which would
  // refuse every load at once and leave the writer to load each row itself.
  const ScopedRpcRetryMode never(kRpcRetryOnlyRedirect, false);
  try {
    // The cache's load: it fills only blocks that are absent, never a written one, and a write
    // or load of the same object waits for it.
    stripes_[static_cast<size_t>(stripe)]->GetObjectCacheIOShared()->Prefetch(row_no);
  } catch (const std::exception& e) {
    // The blocks stay absent; the writer loads them itself when it reaches the row.
    LOG(INFO) << "Read ahead of object " << row_no << " of stripe " << stripe << " of "
              << global_file_id_ << " failed: " << e.what();
  }
}

void CodedSegment::Flush() {
  // As a sync: the deadline bounds the waits for the commits, which go on in the background.
  const int64_t deadline_ms = CurrentRequestDeadlineMs();
  // Written back: a writer going on from here starts a new pass.
  read_ahead_front_.store(-1);
  WaitForPendingAsyncCommits(deadline_ms);
  ThrowAbandonedCommitFailure();
  RunCommitWithinDeadline(
      "CodedSegment::Flush", [this] { FlushAndCommit(false, true, nullptr); }, deadline_ms);
}

void CodedSegment::Sync() {
  // As a write: the deadline bounds the waits for the gate and the commits, whose work goes on in
  // the background.
  const int64_t deadline_ms = CurrentRequestDeadlineMs();
  const EcLeaseReference lease = PassWriteGate(deadline_ms);
  // A sync answered "later" left its commit pending: the sync sent again waits for it.
  WaitForPendingAsyncCommits(deadline_ms);
  ThrowAbandonedCommitFailure();
  RunCommitWithinDeadline(
      "CodedSegment::Sync", [this] { FlushCommitAndSync(); }, deadline_ms);
  synced_ = true;
}

void CodedSegment::FlushCommitAndSync() {
  read_ahead_front_.store(-1);
  // One commit section for both: no other flush-and-commit or truncate comes between the commit
  // and the sync, and none runs beside the sync's requests.
  const CommitSection section(this, false);
  // A write-back that gave up dropped its row with what was written into it, before the sync
  // began or while it waited (for the gate, the pending and running commits): every sync after
  // it fails with that failure instead of answering for the data, whoever asks. The segment
  // takes no new writes after the drop, so no later sync can answer for data written since; one
  // sync failing for the writers of the file would let another writer's sync find nothing to
  // write and take its dropped data as stable.
  FlushAndCommitInSection(true, nullptr, /*failure_known=*/false);
  SyncStripeToStorage();
}

void CodedSegment::SyncStripeToStorage() {
  const SegmentCallOut call_out(this);
  if (!ec_state_holder_.IsInitialized()) return;
  std::vector<int> stripes;
  for (int i = 0; i < data_blocks_ + coding_blocks_; ++i) {
    if (ec_state_holder_.IsStripeHealthy(i)) stripes.push_back(i);
  }
  const int32_t required = data_blocks_ + required_code_stripe_writes_;
  std::vector<int32_t> responses(stripes_.size(), EcIOResponse::NONE);
  float delay = ecInitialRetryDelay.Get();
  int32_t attempt = 0;
  while (true) {
    {
      TaskGroup tasks(GetEcStripesExecutor(), OperationContext::Get());
      for (int stripe : stripes) {
        int32_t* response = &responses[static_cast<size_t>(stripe)];
        if (*response == EcIOResponse::SUCCESS || *response == EcIOResponse::FAILED) continue;
        tasks.Add(
            "CodedSegment::SyncStripeToStorage",
            [this, stripe, response] { SyncFileOnStripe(stripe, response); }, 0);
      }
      tasks.Join();
    }
    int32_t successes = 0;
    for (int stripe : stripes) {
      const int32_t response = responses[static_cast<size_t>(stripe)];
      if (response == EcIOResponse::SUCCESS) ++successes;
      if (response == EcIOResponse::STRIPE_LOST) ec_state_holder_.MarkLost(stripe);
    }
    if (successes >= required) return;
    ++attempt;
    const int32_t limit = GetEcRetryLimit(attempt);
    if (limit != pbrpc::POSIX_ERROR_NONE) {
      const std::string text =
          "Error during sync. " + std::to_string(data_blocks_) + "+" +
          std::to_string(coding_blocks_) +
          " config. Required successful stripes: " + std::to_string(required) +
          ", but got only: " + std::to_string(successes) + " for file " + global_file_id_ + " " +
          ShortState() + " Please make sure that all devices and services are available and " +
          "reopen this file to restore.";
      LOG(ERROR) << text;
      throw EcErrorException(text, limit, jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
    }
    delay = norvane::WaitBeforeEcRetry(global_file_id_, false, delay);
  }
}

void CodedSegment::SyncFileOnStripe(int32_t stripe, int32_t* response) {
  ScopedRpcRetryMode never(kRpcRetryNever, true);
  BaseFile* base_file = stripes_[static_cast<size_t>(stripe)]->GetBaseFile();
  osd::StorageServiceRequest request;
  request.mutable_sync_file_request();
  osd::StorageServiceResponse answer;
  RpcControl control;
  control.SetRetryMode(kRpcRetryNever);
  const ObjectCacheIO* cache = base_file->GetObjectCacheIO();
  if (cache != nullptr && cache->config() != nullptr) {
    control.SetPriority(cache->config()->rpc_priority());
  }
  try {
    base_file->GetClient()->syncFile(&control, &request, &answer);
    control.Wait();
    *response = EcIOResponse::SUCCESS;
  } catch (const NorvaneException& e) {
    const StripeErrorMeaning meaning = ClassifyStripeError(StripeOperation::kSync, e);
    const auto* answer = dynamic_cast<const ErrorResponseException*>(&e);
    if (answer != nullptr && answer->GetErrorType() == pbrpc::UNGRACEFULLY_CLOSED) {
      LOG(INFO) << "SyncStripeToStorage for " << global_file_id_ << " failed. Stripe_no: " << stripe
                << ". Commit was sent to ungracefully closed data server: " << e.what();
    } else if (meaning == StripeErrorMeaning::kUnexpected) {
      LOG(WARNING) << "Unexpected error when synching " << global_file_id_ << ": " << e.what();
    }
    *response = EcIOResponse::AfterError(meaning, *response);
  }
}

}  // namespace norvane
