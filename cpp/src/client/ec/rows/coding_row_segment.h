// CodingRowSegment: what a coding row needs of the erasure-coded segment that owns it. The
// segment implements it; tests implement it over real stripe caches.
//
// Thread-safety: every method is safe from any thread.

#ifndef NORVANE_EC_ROWS_CODING_ROW_SEGMENT_H_
#define NORVANE_EC_ROWS_CODING_ROW_SEGMENT_H_

#include <cstdint>
#include <functional>
#include <string>

namespace norvane {

class ErrorResponseException;
class ObjectCacheIO;
class ReferenceCount;

class CodingRowSegment {
 public:
  virtual ~CodingRowSegment() = default;

  // The file's path, for log texts and the codec holders' names.
  virtual std::string GetFilePath() const = 0;
  // The object cache of stripe `stripe` (data stripes first, then parity). Lives as long as the
  // segment.
  virtual ObjectCacheIO* GetObjectCacheIO(int32_t stripe) const = 0;

  // Runs `change`, a record of stripe writes or truncates in the EC state, once no fetch of the
  // stripes' EC state is out: a fetch publishes its answers before the change, so that no
  // recorded write is overwritten by an older answer. Waits for the fetch without the segment
  // mutex: a row's holder may call it, while the segment's restore, catch-up and consistency
  // check take rows under the segment mutex.
  virtual void RecordEcStateChange(const std::function<void()>& change) = 0;
  // The parity writes that a write-back needs besides the data stripes.
  virtual int32_t GetRequiredCodeStripeWrites() const = 0;
  // Reads every stripe's EC state from its storage service into the EC state holder; recorded
  // changes wait for it (the caller may hold a row). Throws PosixErrorException on failure.
  virtual void FetchEcState() = 0;
  // Classifies a failed read of stripe `stripe` by the error type of `error`: the stripe becomes
  // OUTDATED, LOST, or stays as it is (the read can be retried); logs the failure at Info.
  virtual void HandleStripeReadError(int32_t stripe, const ErrorResponseException& error) = 0;
  // Renews the lease of one stripe, unless the segment is giving its leases back right now.
  virtual void RenewLeaseForStripe(int32_t stripe) = 0;
  // Hands the segment's current file-size record to the file.
  virtual void PushFileSizeRecord() = 0;
  // The errno to give up with after `attempt` failed passes, or 9999 to retry, by the calling
  // thread's RPC retry mode: "forever-unless-full" gives EDQUOT when `quota_exceeded`, else
  // ENOSPC when `storage_full`; "interactive" gives EIO from the fourth attempt on.
  virtual int32_t GetEcWriteBackRetryLimit(int32_t attempt, bool storage_full,
                                           bool quota_exceeded) = 0;
  // Waits `delay` seconds before the next retry pass and returns the next delay (1.5 times, at
  // most 60). With `interruptible` throws PosixErrorException (EINTR) when the operation is
  // interrupted; past the calling thread's bound (a request's deadline: a row's load for a write
  // that too few devices answer) throws RequestDeadlineExceededException.
  virtual float WaitBeforeEcRetry(const std::string& text, bool interruptible, float delay) = 0;

  // What the coding-row manager needs besides.
  //
  // The commit flag: true while a flush-and-commit or a truncate runs; the wait returns once it
  // is clear. The segment sets it before it waits for the rows' users
  // (CodingRowManager::WaitForRowCreations), so a row taken while it is clear is known to it.
  virtual bool IsFlushAndCommitRunning() = 0;
  // False when `deadline_ms` (kNoDeadline: none) passed before the flag was clear.
  virtual bool WaitWhileFlushAndCommitRuns(int64_t deadline_ms) = 0;
  // Under the commit mutex, the segment's flush-and-commit without a row (writes every row back
  // and commits the EC state). Throws PosixErrorException; RequestDeadlineExceededException when
  // it had not ended by `deadline_ms` (kNoDeadline: none), while it goes on.
  virtual void FlushAndCommit(int64_t deadline_ms) = 0;
  // The count of outstanding asynchronous write-backs and flushes.
  virtual ReferenceCount* GetAsyncReferences() = 0;
  // Posts the asynchronous flush-and-commit, which takes over one asynchronous reference.
  virtual void AsyncFlushAndCommit() = 0;
  // Returns the leases when they have been unused long enough and the EC state is clean.
  virtual void ReleaseUnusedLeases() = 0;
  // Whether ReleaseUnusedLeases would find leases to return now: its tests without its section
  // and without a remote call, so that the timer hands it a task only then (it tests again).
  virtual bool HasUnusedLeasesToRelease() = 0;
  // A reference on the segment's leases for one write-back; the acquisition throws
  // PosixErrorException when the segment does not hold enough leases.
  virtual void AcquireLeaseReference() = 0;
  virtual void ReleaseLeaseReference() = 0;
  // The file size of the segment's current size record.
  virtual int64_t GetFileSize() = 0;
  virtual int64_t GetSegmentMaxLength() const = 0;
  virtual bool IsBlockLevelStriping() const = 0;
};

}  // namespace norvane

#endif  // NORVANE_EC_ROWS_CODING_ROW_SEGMENT_H_
