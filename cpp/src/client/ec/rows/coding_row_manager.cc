#include "client/ec/rows/coding_row_manager.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <optional>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/cache/object_cache_allocator.h"
#include "client/ec/coded_segment_constants.h"
#include "client/ec/ec_state_holder.h"
#include "client/ec/rows/coding_row.h"
#include "client/ec/rows/coding_row_segment.h"
#include "client/ec/rows/ec_executors.h"
#include "client/log/logging.h"
#include "client/sync/reference_count.h"
#include "client/tasks/task_group.h"
#include "client/threads/operation_context.h"
#include "client/threads/registered_timer.h"
#include "client/threads/request_deadline.h"
#include "client/threads/thread_pool_executor.h"
#include "client/threads/timer_wheel_executor.h"

namespace norvane {

namespace {

constexpr int64_t kNoTaskTimeLimitMs = -1;

uint64_t RowLimit(int64_t max_open_rows) {
  if (max_open_rows >= 1) return static_cast<uint64_t>(max_open_rows);
  LOG(WARNING) << "max_open_coding_rows_per_segment " << max_open_rows << " is below 1; using 1";
  return 1;
}

// Decreases the gauge on every way out of a creation's wait.
class WaitingForRow {
 public:
  WaitingForRow() { clientErasureCodingWaitForCodingRow.IncrementBy(1); }
  ~WaitingForRow() { clientErasureCodingWaitForCodingRow.DecrementBy(1); }
  WaitingForRow(const WaitingForRow&) = delete;
  WaitingForRow& operator=(const WaitingForRow&) = delete;
};

}  // namespace

int64_t GetBytesInObject(int64_t file_size, int64_t object_size, int32_t block_size,
                         int32_t data_blocks, int64_t row_no) {
  const int64_t row_start = object_size * data_blocks * row_no;
  if (file_size >= row_start + object_size * data_blocks) return object_size;
  // Sizes come from the storage services: one at or before the row's start holds nothing here.
  if (file_size <= row_start) return 0;
  const int64_t bytes_on_object_row = file_size - row_start;
  CHECK(bytes_on_object_row < data_blocks * object_size);
  const int64_t block_row_bytes = static_cast<int64_t>(data_blocks) * block_size;
  const int64_t result = static_cast<int64_t>(block_size) *
                         ((bytes_on_object_row + block_row_bytes - 1) / block_row_bytes);
  CHECK(result >= 0 && result <= object_size);
  return result;
}

CodingRowManager::CodingRowManager(int32_t data_blocks, int32_t code_blocks, int64_t object_size,
                                   int32_t block_size, int64_t max_open_rows,
                                   EcStateHolder* ec_state_holder, CodingRowSegment* segment)
    : data_blocks_(data_blocks),
      code_blocks_(code_blocks),
      object_size_(object_size),
      block_size_(block_size),
      max_open_rows_(RowLimit(max_open_rows)),
      ec_state_holder_(ec_state_holder),
      segment_(segment) {}

CodingRowManager::~CodingRowManager() {
  // A write-back task may still be on its way out after it deleted the last row.
  running_tasks_.WaitForNoReferences();
  CHECK(coding_rows_.empty());
  MutexLock lock(&timer_mutex_);
  periodic_timer_.reset();
}

bool CodingRowManager::MustFlushBeforeWriting(int64_t row_no) const {
  if (ecEnableFastOverwrites.Get()) return false;
  return ec_state_holder_->CodingRowWasWrittenOnCurrentCommitId(row_no) ||
         ec_state_holder_->NeedsInPlaceUpdates(row_no);
}

CodingRow* CodingRowManager::GetOrCreateLockedCodingRow(int64_t row_no, bool existing_data_only,
                                                        bool synchronous, AccessPattern pattern,
                                                        const std::string& lease_owner,
                                                        bool commit_held, int64_t deadline_ms) {
  const std::string path = segment_->GetFilePath();
  const auto out_of_time = [&path] { ThrowRequestDeadlineExceeded("a coding row of " + path); };
  const int32_t stored_error = async_error_.load();
  if (stored_error != kNoAsyncError) {
    const std::string text = "Aborting creation of new Coding Row " + std::to_string(row_no) +
                             " due to previous async error on file " + path + " " +
                             ec_state_holder_->ShortDebugString();
    LOG(ERROR) << text;
    DropAllRowsDueToUnrecoverableError(deadline_ms);
    throw PosixErrorException(text, stored_error);
  }
  // The segment's commit comes before `creation_mutex_` (a truncate holds the commit while it
  // takes its row): wait for a running flush-and-commit, and run one, without holding it. The
  // flag is read under `creation_mutex_`, so that a flush-and-commit starting now waits for this
  // call (WaitForRowCreations) and writes its row back.
  std::optional<MutexLock> creation;
  LockCreationOutsideCommit(&creation, commit_held, deadline_ms);
  if (synchronous) {
    MutexLock lock(&mutex_);
    if (!WaitForUnreferencedRowsUnmutexed(&lock, deadline_ms)) out_of_time();
  }

  bool flush = !commit_held && MustFlushBeforeWriting(row_no);
  if (!flush) {
    CodingRow* row = nullptr;
    {
      MutexLock lock(&mutex_);
      row = ReferenceOpenRowUnmutexed(row_no);
    }
    if (row != nullptr) {
      LockReferencedRow(row, &creation, deadline_ms);
      const bool dirty = row->IsDirty();
      if (commit_held || !((synchronous && dirty) || MustFlushBeforeWriting(row_no))) return row;
      row->Unlock();
      MutexLock lock(&mutex_);
      row->TouchReleaseTime();
      row->set_release_order(++releases_);
      row->Decrease();
      rows_unreferenced_.NotifyAll();
      flush = true;
    }
  }
  if (flush) {
    clientErasureCodingRewriteToFlushedUncommittedRow.Increment();
    {
      MutexLock lock(&mutex_);
      if (!WaitForUnreferencedRowsUnmutexed(&lock, deadline_ms)) out_of_time();
    }
    creation.reset();
    segment_->FlushAndCommit(deadline_ms);
    LockCreationOutsideCommit(&creation, false, deadline_ms);
  }

  WaitingForRow waiting;
  // A cached writer that waits for room lets the creation mutex go while it waits: the writers
  // whose rows are open reach them and fill them, instead of queueing behind this writer while
  // the rows they have half filled are written back to make room. With fast overwrites such a
  // writer takes an open row as it finds it, so nothing is checked or flushed for it first.
  const bool release_while_waiting = !synchronous && !commit_held && ecEnableFastOverwrites.Get();
  bool released = false;
  bool waited = false;
  while (true) {
    CodingRow* open_row = nullptr;
    {
      MutexLock lock(&mutex_);
      open_row = ReferenceOpenRowUnmutexed(row_no);
      if (open_row == nullptr) {
        const uint64_t limit = synchronous ? 1 : max_open_rows_;
        if (coding_rows_.size() < limit) break;
        if (!waited) {
          clientErasureCodingWaitedForCodingRow.Increment();
          waited = true;
        }
        if (release_while_waiting) {
          creation.reset();
          released = true;
        }
        do {
          // A row that a writer is still filling is left to it; the wait is then only as long
          // as it takes such a row to count as idle.
          const bool started = TriggerEncodeOneUnmutexed(true);
          // The client's stop ends the wait too: the rows' write-backs end with it.
          if (DeadlineOrStopPassed(deadline_ms)) out_of_time();
          row_deleted_.WaitForMilliseconds(
              &lock, PauseWithinDeadlineMs(deadline_ms, started ? 500 : kOverflowMinIdleMs));
          if (OperationContext::IsCurrentInterrupted()) {
            throw PosixErrorException("Operation interrupted " + path, EINTR);
          }
        } while (coding_rows_.size() >= limit);
        if (creation.has_value()) break;
      }
    }
    if (open_row != nullptr) {
      LockReferencedRow(open_row, &creation, deadline_ms);
      CHECK(commit_held || released ||
            !ec_state_holder_->CodingRowWasWrittenOnCurrentCommitId(row_no));
      return open_row;
    }
    // Room was made without the creation mutex held: take it again, after a flush-and-commit
    // that started meanwhile, and look again, since another writer may have taken the room or
    // opened this row.
    LockCreationOutsideCommit(&creation, false, deadline_ms);
  }

  int64_t bytes_per_object = object_size_;
  if (existing_data_only && segment_->IsBlockLevelStriping()) {
    bytes_per_object =
        GetBytesInObject(segment_->GetFileSize(), object_size_, block_size_, data_blocks_, row_no);
  }
  const int64_t needed = (data_blocks_ + code_blocks_) * bytes_per_object;
  std::shared_ptr<ObjectCacheAllocator> allocator = ObjectCacheAllocator::GetInstance();
  while (!allocator->TryAllocate(needed)) {
    MutexLock lock(&mutex_);
    if (!coding_rows_.empty()) {
      TriggerEncodeOneUnmutexed(false);
      // Woken by a row that goes; the client's stop, which may begin meanwhile, ends the wait.
      if (DeadlineOrStopPassed(deadline_ms)) out_of_time();
      row_deleted_.WaitForMilliseconds(&lock, PauseWithinDeadlineMs(deadline_ms, 1000));
      continue;
    }
    clientErasureCodingWaitForGlobalCache.Increment();
    allocator->Allocate(needed);
    break;
  }

  auto row = std::make_unique<CodingRow>(
      this, ec_state_holder_, segment_, row_no, static_cast<int32_t>(object_size_ / block_size_),
      data_blocks_, code_blocks_, block_size_, segment_->IsBlockLevelStriping(), lease_owner);
  // Locked before anybody else can see it: nobody holds its lock.
  const bool locked = row->TryLock();
  CHECK(locked) << "a new coding row was locked";
  MutexLock lock(&mutex_);
  clientErasureCodingActiveCodingRows.Increment();
  clientErasureCodingCreatedCodingRows.Increment();
  row->AcquireObjects(bytes_per_object, synchronous || force_write_through_rows_.load(), pattern);
  CodingRow* created = row.get();
  coding_rows_.emplace(row_no, std::move(row));
  created->Increase();
  if (synchronous) CHECK(coding_rows_.size() == 1);
  return created;
}

CodingRow* CodingRowManager::ReferenceOpenRowUnmutexed(int64_t row_no) {
  auto it = coding_rows_.find(row_no);
  if (it == coding_rows_.end()) return nullptr;
  CodingRow* row = it->second.get();
  row->Increase();
  return row;
}

void CodingRowManager::LockReferencedRow(CodingRow* row, std::optional<MutexLock>* creation,
                                         int64_t deadline_ms) {
  // The reference keeps the row, and makes a flush-and-commit wait for this caller: it has been
  // handed out, so the creation mutex need not be held for it any more.
  creation->reset();
  if (row->LockUntil(deadline_ms)) return;
  // The row's write-back still holds it: the reference goes back as an unused row's does, for a
  // flush-and-commit waiting for the row's users.
  {
    MutexLock lock(&mutex_);
    row->TouchReleaseTime();
    row->set_release_order(++releases_);
    row->Decrease();
    rows_unreferenced_.NotifyAll();
  }
  ThrowRequestDeadlineExceeded("coding row " + std::to_string(row->row_no()) + " of " +
                               segment_->GetFilePath());
}

void CodingRowManager::LockCreationOutsideCommit(std::optional<MutexLock>* creation,
                                                 bool commit_held, int64_t deadline_ms) {
  while (true) {
    creation->emplace(&creation_mutex_);
    if (commit_held || !segment_->IsFlushAndCommitRunning()) return;
    creation->reset();
    if (!segment_->WaitWhileFlushAndCommitRuns(deadline_ms)) {
      ThrowRequestDeadlineExceeded("the commit of " + segment_->GetFilePath());
    }
  }
}

void CodingRowManager::WaitForRowCreations() { MutexLock creation(&creation_mutex_); }

void CodingRowManager::StoreRowError(CodingRow* row) {
  if (row->HasAsyncError()) async_error_.exchange(row->async_error());
}

void CodingRowManager::ReleaseRow(CodingRow* row, bool async_ref, int mode) {
  StoreRowError(row);
  row->Unlock();
  ReferenceCount* async_references = segment_->GetAsyncReferences();
  bool start_async_flush = false;
  {
    MutexLock lock(&mutex_);
    row->Release();
    row->set_release_order(++releases_);
    if (row->HasReferences()) {
      if (async_ref) async_references->Decrease();
      return;
    }
    if (!row->HasAsyncError()) {
      if (row->IsDirty()) {
        rows_unreferenced_.NotifyAll();
        if (async_ref) async_references->Decrease();
        return;
      }
    } else if (row->IsDirty()) {
      mode = 2;
      LOG(ERROR) << "Interactive mode lead to drop of dirty data on coding"
                 << " row " << row->row_no() << " of file " << segment_->GetFilePath() << " "
                 << ec_state_holder_->ShortDebugString();
    }
    DeleteRowUnmutexed(row, mode);
    start_async_flush = async_ref && async_error_.load() == kNoAsyncError && coding_rows_.empty();
    rows_unreferenced_.NotifyAll();
    if (async_ref && !start_async_flush) async_references->Decrease();
  }
  if (start_async_flush) segment_->AsyncFlushAndCommit();
}

void CodingRowManager::ReleaseDirtyRow(CodingRow* row) {
  StoreRowError(row);
  row->Unlock();
  MutexLock lock(&mutex_);
  row->Release();
  row->set_release_order(++releases_);
  if (row->HasReferences()) return;
  if (row->IsComplete()) {
    clientErasureCodingFullyMarkedCodingRowsReleased.Increment();
    row->Increase();
    const bool last_row =
        segment_->GetSegmentMaxLength() / (data_blocks_ * object_size_) == row->row_no() + 1;
    StartAsyncEncodeAndWriteback(row, last_row);
  } else if (row->HasAsyncError()) {
    DeleteRowUnmutexed(row, 2);
  }
  rows_unreferenced_.NotifyAll();
}

bool CodingRowManager::TriggerEncodeOneUnmutexed(bool patient) {
  for (const auto& [row_no, row] : coding_rows_) {
    if (row->IsDoingWriteback()) return true;
  }
  if (coding_rows_.empty()) return false;
  // The row without users that was given back longest ago. A row that a sequential writer gave
  // back a moment ago, between two of its writes, is left to it: written back now, it would be
  // written back half filled, filled again (after loading it again) and written back a second
  // time.
  const int64_t now_ms = GetClock()->GetSystemCoarseTimeMs();
  const auto being_filled = [&](const CodingRow& row) {
    return row.filled_sequentially() && now_ms - row.last_release_time_ms() < kOverflowMinIdleMs;
  };
  auto chosen = coding_rows_.end();
  for (auto it = coding_rows_.begin(); it != coding_rows_.end(); ++it) {
    if (it->second->HasReferences()) continue;
    if (patient && being_filled(*it->second)) continue;
    if (chosen == coding_rows_.end() ||
        it->second->release_order() < chosen->second->release_order()) {
      chosen = it;
    }
  }
  if (chosen == coding_rows_.end()) {
    if (patient) return false;
    chosen = coding_rows_.begin();
  }
  clientErasureCodingOverflowEncodesTriggered.Increment();
  CHECK(chosen->second != nullptr);
  chosen->second->Increase();
  StartAsyncEncodeAndWriteback(chosen->second.get(), false);
  return true;
}

void CodingRowManager::StartAsyncEncodeAndWriteback(CodingRow* row, bool async_ref) {
  if (async_ref) segment_->GetAsyncReferences()->Increase();
  running_tasks_.Increase();
  GetEncodeAndWritebackExecutor()->Add(
      "CodingRow::EncodeAndWriteback",
      [this, row, async_ref] {
        // No request waits for it: its bound is the client's stop.
        const ScopedBackgroundWork background("the write-back of a coding row");
        try {
          segment_->AcquireLeaseReference();
        } catch (const std::exception&) {
          LOG(WARNING) << "Failed to write back coding row of " << segment_->GetFilePath();
          row->Lock();
          ReleaseRow(row, async_ref, 0);
          running_tasks_.Decrease();
          return;
        }
        row->EncodeAndWriteback(async_ref);
        segment_->ReleaseLeaseReference();
        running_tasks_.Decrease();
      },
      kNoTaskTimeLimitMs);
}

void CodingRowManager::StartPeriodicEncodeAndWriteback() {
  MutexLock lock(&timer_mutex_);
  if (periodic_timer_ != nullptr) return;
  periodic_timer_ =
      std::make_shared<RegisteredTimer>("CodingRowManager::PerformPeriodicEncodeAndWriteback",
                                        [this] { PerformPeriodicEncodeAndWriteback(); });
  GetDefaultTimer()->Schedule(periodic_timer_, GetIdleTimeBeforeWriteback());
}

int64_t CodingRowManager::GetIdleTimeBeforeWriteback() {
  const double usage = ObjectCacheAllocator::GetInstance()->GetUsage();
  const int64_t max_ms = int64_t{ecMaxIdleSecsBeforeWriteback.Get()} * 1000;
  if (usage <= ecAdaptiveWritebackAtCacheUsage.Get()) return max_ms;
  return std::max(static_cast<int64_t>(static_cast<double>(max_ms) * (1 - usage)),
                  int64_t{ecMinIdleSecsBeforeWriteback.Get()} * 1000);
}

void CodingRowManager::PerformPeriodicEncodeAndWriteback() {
  // Decided under the mutexes, done without them: the release waits for the stripes' answers.
  // A writer that comes meanwhile passes the segment's write gate, which the release keeps out,
  // or holds a lease reference, which keeps the lease.
  bool release_unused_leases = false;
  if (!segment_->IsFlushAndCommitRunning() && creation_mutex_.try_lock()) {
    if (mutex_.try_lock()) {
      if (async_error_.load() != kNoAsyncError) {
        mutex_.unlock();
        creation_mutex_.unlock();
        return;
      }
      if (coding_rows_.empty()) {
        if (ec_state_holder_->IsDirty()) {
          segment_->GetAsyncReferences()->Increase();
          clientErasureCodingAsyncFlushAndCommit.Increment();
          segment_->AsyncFlushAndCommit();
        } else {
          release_unused_leases = true;
        }
      }
      const bool single_row = coding_rows_.size() == 1;
      const int64_t idle_ms = GetIdleTimeBeforeWriteback();
      const int64_t now_ms = GetClock()->GetSystemCoarseTimeMs();
      for (const auto& [row_no, row] : coding_rows_) {
        if (row->IsDoingWriteback() || row->HasReferences()) continue;
        const int64_t released = row->last_release_time_ms();
        if (released <= 0 || released + idle_ms >= now_ms) continue;
        row->Increase();
        ec_state_holder_->MarkCodingRowWrittenOnCurrentCommitId(row_no);
        clientErasureCodingAsyncEncodeAndWriteback.Increment();
        StartAsyncEncodeAndWriteback(row.get(), single_row);
      }
      mutex_.unlock();
    }
    creation_mutex_.unlock();
  }
  // Most idle segments have nothing to release: the cheap tests come first, without the
  // mutexes; the task tests again.
  if (release_unused_leases && segment_->HasUnusedLeasesToRelease()) {
    // The release waits for the stripes' answers: on a task of its own, not on the timer's
    // thread, which holds the timer's mutex while this runs. Close waits for it.
    running_tasks_.Increase();
    GetEncodeAndWritebackExecutor()->Add(
        "CodedSegment::ReleaseUnusedLeases",
        [this] {
          const ScopedBackgroundWork background("the release of unused leases");
          segment_->ReleaseUnusedLeases();
          running_tasks_.Decrease();
        },
        kNoTaskTimeLimitMs);
  }
  MutexLock lock(&timer_mutex_);
  if (periodic_timer_ != nullptr) periodic_timer_->Reschedule(GetIdleTimeBeforeWriteback());
}

void CodingRowManager::SyncEncodeAll() {
  const std::string path = segment_->GetFilePath();
  {
    TaskGroupWithException group(GetEncodeAndWritebackExecutor(), OperationContext::Get());
    {
      MutexLock lock(&mutex_);
      for (const auto& [row_no, row] : coding_rows_) {
        row->Increase();
        CodingRow* r = row.get();
        group.Add(
            "CodingRow::EncodeAndWriteback", [r] { r->EncodeAndWriteback(false); },
            kNoTaskTimeLimitMs);
      }
    }
    group.JoinAndRethrow();
  }
  {
    // A row whose write-back ran out of time stays, dirty: the wait for the rows to go ends at
    // the same bound.
    MutexLock lock(&mutex_);
    while (!coding_rows_.empty()) {
      const int64_t step_ms = PauseWithinRequestDeadlineMs(1000);
      if (step_ms <= 0) ThrowRequestDeadlineExceeded("the coding rows of " + path);
      row_deleted_.WaitForMilliseconds(&lock, step_ms);
      if (OperationContext::IsCurrentInterrupted()) {
        throw PosixErrorException("Operation interrupted " + path, EINTR);
      }
    }
  }
  ThrowIfAsyncError();
}

void CodingRowManager::ThrowIfAsyncError() const {
  const int32_t error = async_error_.load();
  if (error == kNoAsyncError) return;
  const std::string path = segment_->GetFilePath();
  throw PosixErrorException("Errors occurred during SyncEncodeAll on file " + path + " " +
                                ec_state_holder_->ShortDebugString(),
                            error);
}

void CodingRowManager::DropAllRowsDueToUnrecoverableError(int64_t deadline_ms) {
  MutexLock lock(&mutex_);
  if (!WaitForUnreferencedRowsUnmutexed(&lock, deadline_ms)) {
    ThrowRequestDeadlineExceeded("the coding rows of " + segment_->GetFilePath());
  }
  for (auto it = coding_rows_.begin(); it != coding_rows_.end();) {
    CHECK(!it->second->HasReferences());
    it = EraseRowUnmutexed(it, 2);
  }
}

void CodingRowManager::Close() {
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&timer_mutex_);
    timer = periodic_timer_;
  }
  if (timer != nullptr) timer->Cancel();
  MutexLock lock(&mutex_);
  // A running write-back may delete rows while this waits: start from the lowest row each time.
  while (!coding_rows_.empty()) {
    auto it = coding_rows_.begin();
    if (it->second->HasReferences()) {
      rows_unreferenced_.Wait(&lock);
      continue;
    }
    if (it->second->IsDirty()) {
      LOG(ERROR) << "File " << segment_->GetFilePath() << " dirty on close";
    }
    EraseRowUnmutexed(it, 0);
  }
  lock.unlock();
  WaitForRunningTasks();
}

bool CodingRowManager::IsRowOpen(int64_t row_no) {
  MutexLock lock(&mutex_);
  return coding_rows_.count(row_no) > 0;
}

bool CodingRowManager::HasRows() {
  MutexLock lock(&mutex_);
  return !coding_rows_.empty();
}

void CodingRowManager::WaitForUnreferencedRows() {
  MutexLock lock(&mutex_);
  WaitForUnreferencedRowsUnmutexed(&lock);
}

bool CodingRowManager::HasDirtyRows() {
  MutexLock lock(&mutex_);
  for (const auto& [row_no, row] : coding_rows_) {
    if (row->IsDirty()) return true;
  }
  return false;
}

void CodingRowManager::DeleteRowUnmutexed(CodingRow* row, int mode) {
  auto it = coding_rows_.find(row->row_no());
  CHECK(it != coding_rows_.end() && it->second.get() == row);
  EraseRowUnmutexed(it, mode);
}

std::map<int64_t, std::unique_ptr<CodingRow>>::iterator CodingRowManager::EraseRowUnmutexed(
    std::map<int64_t, std::unique_ptr<CodingRow>>::iterator it, int mode) {
  it->second->ReleaseObjects(mode);
  it->second.reset();
  clientErasureCodingActiveCodingRows.DecrementBy(1);
  row_deleted_.NotifyAll();
  return coding_rows_.erase(it);
}

bool CodingRowManager::WaitForUnreferencedRowsUnmutexed(MutexLock* lock, int64_t deadline_ms) {
  bool restart = true;
  while (restart) {
    restart = false;
    for (const auto& [row_no, row] : coding_rows_) {
      if (row->HasReferences()) {
        if (!WaitUntilDeadline(&rows_unreferenced_, lock, deadline_ms)) return false;
        restart = true;
        break;
      }
    }
  }
  return true;
}

}  // namespace norvane
