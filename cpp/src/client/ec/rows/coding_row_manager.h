// CodingRowManager: the open coding rows of one erasure-coded segment, by row number, and the
// only way to get one. GetOrCreateLockedCodingRow hands a row out locked, creating it when needed
// under back-pressure (at most "max_open_coding_rows_per_segment" rows, one for synchronous
// writes, and never before the cache budget holds all its objects). Rows are written back when a
// complete row is released, from a periodic timer when idle, one at a time while a creation waits
// for a free row, and all of them on SyncEncodeAll. The first asynchronous failure of a row is
// kept: from then on no row is created and the existing ones are dropped.
//
// Thread-safety: internal locking. Lock order: `creation_mutex_`, `mutex_`, a row's lock, the
// row's state mutex. Methods ending in `Unmutexed` are annotated to need `mutex_`. A row lock is
// never held while `mutex_` is taken (ReleaseRow unlocks first), and a row handed out is referenced
// under `mutex_` and locked after both mutexes went, since its lock may be held across a
// write-back's requests.

#ifndef NORVANE_EC_ROWS_CODING_ROW_MANAGER_H_
#define NORVANE_EC_ROWS_CODING_ROW_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client/base/format.h"
#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"
#include "client/threads/request_deadline.h"

namespace norvane {

class CodingRow;
class CodingRowSegment;
class EcStateHolder;
class RegisteredTimer;

// The bytes of each stripe's object of row `row_no` up to the end of the last block row holding
// data below file size `file_size`; 0 for a size at or before the row's start.
int64_t GetBytesInObject(int64_t file_size, int64_t object_size, int32_t block_size,
                         int32_t data_blocks, int64_t row_no);

class CodingRowManager {
 public:
  static constexpr int32_t kNoAsyncError = 9999;
  // How long a row must have been given back before a writer waiting for room has it written
  // back: a sequential writer gives its row back between two writes into it for much less.
  static constexpr int64_t kOverflowMinIdleMs = 50;

  // A row limit below 1 counts as 1 (with one Warning).
  CodingRowManager(int32_t data_blocks, int32_t code_blocks, int64_t object_size,
                   int32_t block_size, int64_t max_open_rows, EcStateHolder* ec_state_holder,
                   CodingRowSegment* segment);
  // Waits for the write-back tasks it started. REQUIRES: no rows left (fatal).
  ~CodingRowManager();
  CodingRowManager(const CodingRowManager&) = delete;
  CodingRowManager& operator=(const CodingRowManager&) = delete;

  // Row `row_no` with one more user and its lock held by the caller. Throws PosixErrorException:
  // the stored errno after an asynchronous failure (all rows are dropped), EINTR when the wait
  // for a free row is interrupted. `commit_held`: the caller must not wait for a flush-and-commit:
  // it holds the segment's commit and has just committed every row (a truncate), or it holds the
  // segment mutex that every commit takes (a restore, catch-up or consistency check, which write
  // committed data back with repair writes); the row is handed out without waiting for a running
  // flush-and-commit and without starting one, which would wait for the caller itself.
  // `deadline_ms` (kNoDeadline: none) bounds every wait of the call (for a running
  // flush-and-commit, for the users of other rows, for room, for the row's lock): past it the call
  // throws RequestDeadlineExceededException, having handed out nothing and written nothing.
  CodingRow* GetOrCreateLockedCodingRow(int64_t row_no, bool existing_data_only, bool synchronous,
                                        AccessPattern pattern, const std::string& lease_owner,
                                        bool commit_held = false,
                                        int64_t deadline_ms = kNoDeadline);
  // The caller gives up the row lock and its use; `async_ref`: it also holds one of the
  // segment's asynchronous references. `mode` applies when the row is deleted.
  void ReleaseRow(CodingRow* row, bool async_ref, int mode);
  // The same after a write into the row; writes a complete row back at once. Never throws.
  void ReleaseDirtyRow(CodingRow* row);

  void StartPeriodicEncodeAndWriteback();
  void PerformPeriodicEncodeAndWriteback();
  // The idle time (ms) after which a released dirty row is written back; also the timer period.
  static int64_t GetIdleTimeBeforeWriteback();

  // Writes every row back and waits until none is left. Throws PosixErrorException.
  void SyncEncodeAll();
  // Drops every row, dirty or not, once no user holds one. Past `deadline_ms` (kNoDeadline: none)
  // it throws RequestDeadlineExceededException, having dropped nothing.
  void DropAllRowsDueToUnrecoverableError(int64_t deadline_ms = kNoDeadline);
  // Deletes every row, then waits for the write-back tasks started here: a task still touches the
  // segment (its lease reference) after it gave its row back.
  void Close();
  // Returns once every write-back task started here has ended. The segment calls it before its
  // members go (the manager's own destructor runs after some of them are gone).
  void WaitForRunningTasks() { running_tasks_.WaitForNoReferences(); }

  bool HasRows();
  bool HasDirtyRows();
  // Whether row `row_no` is open (handed out, or kept until it is written back).
  bool IsRowOpen(int64_t row_no);
  // Returns once no open row has a user.
  void WaitForUnreferencedRows();
  // Returns once no GetOrCreateLockedCodingRow is between its look at the segment's commit flag
  // and handing out its row. A flush-and-commit calls it after it set the flag: from then on
  // every row is either known to it or not handed out before the flag is clear again.
  // REQUIRES: the caller holds no row.
  void WaitForRowCreations() EXCLUDES(creation_mutex_);
  // Rows created from now on set up their stripes' cached objects as an exclusive row does,
  // without being exclusive.
  void ForceWriteThroughRows() { force_write_through_rows_.store(true); }
  // From now on no row is created (a commit gave up): the segment must be opened again.
  void SetAsyncError(int32_t error) { async_error_.store(error); }
  int32_t async_error() const { return async_error_.load(); }
  bool HasAsyncError() const { return async_error_.load() != kNoAsyncError; }
  // Throws PosixErrorException with the stored asynchronous error, when one is stored: the rows
  // that failed went with their unwritten data, and whatever answers for that data hears of it.
  // A row that fails stores its error before it leaves the map: who finds the map without it
  // finds the error.
  void ThrowIfAsyncError() const;

 private:
  // Locks `creation_mutex_` into `creation` at a moment when the segment runs no flush-and-commit
  // (or `commit_held`: the caller is the one running it); waits for a running one without
  // holding the mutex.
  void LockCreationOutsideCommit(std::optional<MutexLock>* creation, bool commit_held,
                                 int64_t deadline_ms = kNoDeadline) EXCLUDES(creation_mutex_);
  // Starts the write-back of one row, unless one runs already (then true): the row without users
  // given back longest ago. `patient` (a writer waiting for room, which looks again soon) leaves
  // out rows that a sequential writer gave back less than kOverflowMinIdleMs ago, and starts
  // nothing (false) when no row is left; otherwise a row with users is taken when none is without
  // (its task waits for the row).
  bool TriggerEncodeOneUnmutexed(bool patient) REQUIRES(mutex_);
  // The open row `row_no` with one more user; null when it is not open.
  CodingRow* ReferenceOpenRowUnmutexed(int64_t row_no) REQUIRES(mutex_);
  // Locks a row that the caller referenced, with neither the creation mutex (released into
  // `creation`) nor `mutex_` held: a row's lock is held across its write-back's requests, and
  // the wait for it must not stop the segment's other rows.
  // Past `deadline_ms` the reference is given back and the call throws
  // RequestDeadlineExceededException.
  void LockReferencedRow(CodingRow* row, std::optional<MutexLock>* creation,
                         int64_t deadline_ms = kNoDeadline);
  // Writes `row`, which the caller gave one more user, back on the rows' executor; the task takes
  // the row lock on its own thread (a mutex is unlocked by the thread that locked it).
  void StartAsyncEncodeAndWriteback(CodingRow* row, bool async_ref);
  void DeleteRowUnmutexed(CodingRow* row, int mode) REQUIRES(mutex_);
  std::map<int64_t, std::unique_ptr<CodingRow>>::iterator EraseRowUnmutexed(
      std::map<int64_t, std::unique_ptr<CodingRow>>::iterator it, int mode) REQUIRES(mutex_);
  // False when `deadline_ms` (kNoDeadline: none) passed first.
  bool WaitForUnreferencedRowsUnmutexed(MutexLock* lock, int64_t deadline_ms = kNoDeadline)
      REQUIRES(mutex_);
  bool MustFlushBeforeWriting(int64_t row_no) const;
  void StoreRowError(CodingRow* row);

  const int32_t data_blocks_;
  const int32_t code_blocks_;
  const int64_t object_size_;
  const int32_t block_size_;
  const uint64_t max_open_rows_;
  std::shared_ptr<RegisteredTimer> periodic_timer_ GUARDED_BY(timer_mutex_);
  Mutex timer_mutex_;
  EcStateHolder* const ec_state_holder_;
  CodingRowSegment* const segment_;
  Mutex mutex_;
  std::map<int64_t, std::unique_ptr<CodingRow>> coding_rows_ GUARDED_BY(mutex_);
  uint64_t releases_ GUARDED_BY(mutex_) = 0;
  ConditionVariable row_deleted_;
  ConditionVariable rows_unreferenced_;
  Mutex creation_mutex_ ACQUIRED_BEFORE(mutex_);
  std::atomic<int32_t> async_error_{kNoAsyncError};
  std::atomic<bool> force_write_through_rows_{false};
  // The "CodingRow::EncodeAndWriteback" tasks started here that have not ended yet.
  ReferenceCount running_tasks_;
};

}  // namespace norvane

#endif  // NORVANE_EC_ROWS_CODING_ROW_MANAGER_H_
