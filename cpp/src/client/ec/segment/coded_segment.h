// CodedSegment: one erasure-coded (Reed-Solomon) segment of a file: k data stripes and m parity
// stripes, each a file on a storage service reached through the segment's stripes. It embeds the
// stripes' EC state (EcStateHolder), the lease on all stripes (EcLeaseHolder) and the open coding
// rows (CodingRowManager), and implements what the coding rows need of their segment.
//
// Nothing is fetched at construction: the first read waits in EnsureReadable, which fetches the
// stripes' EC state; the first write waits in EnsureWriteable, which takes the lease and prepares
// the segment under it.
//
// Thread-safety: the object operations may run from many threads. InitializeFileSize, the
// availability gates with work to do and the maintenance operations run one at a time in the
// segment section (SegmentSection); the segment's fetches of the EC state, its commits and its
// syncs each run as a call-out (SegmentCallOut), one at a time and never beside a section. Both
// hold the segment's gate (`segment_gate_`, client/sync/gate.h) alone while their requests are
// out: a section waiting holds off new call-outs, and a gate of the segment that finds it ready
// passes at once, beside a section or a call-out. Methods ending in `Unmutexed` REQUIRE the
// calling thread to run the segment section. The flush-and-commit and the truncate likewise
// hold the commit gate (`commit_gate_`). A request waits for a gate only until its deadline and
// is then answered "later"; work no request waits for waits as long as the gate is taken. Order
// of the gates and locks: the commit gate, the coding-row manager's mutex, the segment gate, a
// coding row's lock, the EC-state fetch gate, the lease holder's acquisition turn and mutexes;
// the EC state holder's mutex is taken inside any of these. The restore, catch-up and
// consistency check take coding rows in the segment section; the coding rows' write-backs, which
// hold their row, record their writes and fetch the EC state through the EC-state fetch gate
// only, never the segment section. No mutex of the segment is held while a request of its own is
// out.

#ifndef NORVANE_EC_SEGMENT_CODED_SEGMENT_H_
#define NORVANE_EC_SEGMENT_CODED_SEGMENT_H_

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/tasks/hand_off.h"
#include "client/cache/stripe_errors.h"
#include "client/ec/ec_lease_holder.h"
#include "client/ec/ec_state_holder.h"
#include "client/ec/rows/coding_row_manager.h"
#include "client/ec/rows/coding_row_segment.h"
#include "client/segment/base_segment.h"
#include "client/sync/gate.h"
#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"
#include "client/threads/request_deadline.h"

namespace norvane {

class CredentialsHolder;
class Executor;
class FileSizeUpdaterInterface;
class OpenFileInfo;
struct StripeState;

class CodingRow;

namespace pbrpc {
class OSDWriteResponse;
}  // namespace pbrpc

// The outcome of one per-stripe storage request of a coded segment (commit, sync, truncate):
// written by the stripe's task, tallied by the waiting operation. Shared with the coding rows'
// per-stripe results.
struct EcIOResponse {
  enum : int32_t {
    NONE = 0,            // no answer yet
    RETRY = 1,           // failed; the stripe may be tried again
    SUCCESS = 2,
    FAILED = 3,          // failed; the stripe is left out of this operation
    FILE_NOT_FOUND = 4,  // the storage service answered ENOENT
    STRIPE_LOST = 8,     // the storage service answered ENTITY_NOT_FOUND
  };

  // The outcome that a failed request's verdict (client/cache/stripe_errors.h) gives:
  // STRIPE_LOST for kLost, FAILED for kFailed, FILE_NOT_FOUND for kFileDeleted, `unchanged` for
  // kUnexpected (the caller logs it), RETRY for every other verdict.
  static int32_t AfterError(StripeErrorMeaning meaning, int32_t unchanged);
};

// The process-wide "ec_stripes" pool ("threads.ec_stripes" threads, no limit on queued tasks):
// the per-stripe tasks of coded segments.
Executor* GetEcStripesExecutor();
// Ends its threads after the queued tasks; the next use starts them again. REQUIRES: no file of
// the process is open.
void ShutdownEcStripesExecutor();

// The errno with which an erasure-coding retry loop gives up after `attempt` failed passes: EIO
// from the fourth attempt on in the interactive retry mode, else 9999 (keep trying).
int32_t GetEcRetryLimit(int32_t attempt);
// The same for the coding rows' write-back: "forever-unless-full" gives EDQUOT when
// `quota_exceeded`, else ENOSPC when `device_full`; "interactive" EIO from attempt 4 on.
int32_t GetEcWriteBackRetryLimit(int32_t attempt, bool device_full, bool quota_exceeded);

// Sleeps one second; tests replace it to count the waits instead.
using EcRetrySleeper = std::function<void()>;
// Replaces the sleeper of WaitBeforeEcRetry (an empty one restores the real sleep); returns the
// previous one.
EcRetrySleeper SetEcRetrySleeperForTesting(EcRetrySleeper sleeper);
// Waits int(`delay`) seconds, one second at a time, counted in the metrics of operations waiting
// for devices; returns min(delay * 1.5, 60). With `interruptible`, an interrupted operation ends
// the wait with PosixErrorException EINTR "Operation interrupted <path>". The wait ends at
// `deadline_ms` (a point of the coarse monotonic clock; kNoDeadline: none; by default the calling
// thread's bound, a request's deadline or its background work's) with
// RequestDeadlineExceededException, also when the delay ends at or after it, so that no attempt
// starts once the time is spent.
float WaitBeforeEcRetry(const std::string& path, bool interruptible, float delay,
                        int64_t deadline_ms = CurrentRequestDeadlineMs());

class CodedSegment : public BaseSegment, public CodingRowSegment {
 public:
  // (segment object number): a data object of a coding row left a stripe cache.
  using ObjectNoticeCallback = std::function<void(int64_t)>;
  using FileSizeRetriever = std::function<void(pbrpc::OSDWriteResponse*)>;

  // Fatal when the segment length is no multiple of k * object size or the object size no
  // multiple of the block size. Throws NorvaneException "EC with object level striping is not
  // available yet" for a striping method other than BLOCK_LEVEL unless "object_level_ec" is set.
  CodedSegment(const std::string& lock_owner_prefix, const BaseFileFactory& factory,
               FileSizeUpdaterInterface* file_size_updater, const std::string& path,
               int64_t start_offset, int64_t length, int64_t object_size, int32_t block_size,
               int32_t replication_factor, int64_t max_open_coding_rows,
               int32_t required_code_stripe_writes, const pbrpc::DistributionSchema& schema,
               bool writeable, std::shared_ptr<OpenFileInfo> open_file_info,
               ObjectNoticeCallback object_cb, FileSizeRetriever file_size_retriever);
  // Does no I/O and releases no lease: Close does that. REQUIRES: no lease reference left.
  ~CodedSegment() override;
  CodedSegment(const CodedSegment&) = delete;
  CodedSegment& operator=(const CodedSegment&) = delete;

  // ---- Sizes.
  // Takes the size known at open (segment coordinates); a coded segment never reports an
  // inconsistent stripe, so both flags become false.
  void InitializeFileSize(int64_t size, int64_t truncate_epoch, bool fix, bool* wrong,
                          bool* second) override;
  // The segment holds no data yet: every stripe UNUSED and its size known.
  void MarkSegmentAsNew();
  void SetFileHasJustBeenCreated() override;
  // A coded segment learns sizes from its lease and EC state.
  void UpdateFileSizeFromStorage() override {}
  // The per-stripe size answers of a lease acquisition (one per stripe) become the stripes' and
  // the segment's sizes. REQUIRES: the segment section, the EC state initialised.
  void ApplyFileSizeUpdates(const std::vector<pbrpc::OSDWriteResponse>& file_size_updates)
      REQUIRES(section_);
  // The file's latest size from the metadata service, relative to the segment, or the segment's
  // own record when that is newer.
  pbrpc::OSDWriteResponse GetLatestFileSize();
  // A newer record replaces the segment's and goes to every stripe's cache.
  void PropagateFileSizeRecordToStripes(const FileSizeRecord& record);
  void ValidateFileSize() override;

  // ---- EC state.
  void UpdateEcState() override;
  // REQUIRES: the segment section. Asks every stripe for its EC state and merges the answers.
  void UpdateEcStateUnmutexed() REQUIRES(section_);
  // The same outside the segment section, for a caller that may hold a coding row.
  void FetchEcState() override EXCLUDES(ec_state_fetch_gate_);
  // Asks the listed stripes only.
  void RefreshEcState(const std::vector<int>& stripes);
  // Size and EC state of every stripe by getFileSize, in parallel on the "ec_stripes" pool;
  // `sizes` and `ungraceful` get one element per stripe. HEALTHY stripes with an older truncate
  // epoch than the others are marked empty and outdated. `answered` (may be null) tells which
  // stripes' services answered: the state holder keeps a HEALTHY stripe HEALTHY when its
  // service does not answer, and its size answer is then empty.
  void RetrieveFileSizeAndEcStateFromStorage(std::vector<pbrpc::OSDWriteResponse>* sizes,
                                             std::vector<bool>* ungraceful,
                                             std::vector<bool>* answered = nullptr);
  void ResetEcStateForReading() override;
  bool SetWritable() override;
  std::string GetEcStateDebugString();

  // ---- Availability gates. REQUIRE the segment section (they wait in it). The segment's own
  // reads, writes and syncs pass them through PassReadGate and PassWriteGate.
  // Returns when enough stripes can be read; `fail_fast` throws instead of waiting, also in the
  // repair it tries first on a writeable segment. A repair that cannot take the lease for now
  // (EAGAIN) lets the gate go on as if it had not been tried. Its waits, and those of the repair,
  // end at `deadline_ms` (kNoDeadline: none; by default the calling thread's bound) with
  // RequestDeadlineExceededException.
  void EnsureReadable(bool fail_fast, int64_t deadline_ms = CurrentRequestDeadlineMs())
      REQUIRES(section_);
  // Restores a segment open for writing whose last writer ended without committing, when the
  // lease can be had at once, so that its rows' data and parity agree before they are read.
  void RestoreBeforeReading() REQUIRES(section_);
  // Whether the piece of `stripe` in coding row `row_no` may be decoded from the row's other
  // stripes. While the row may hold stripes of two versions (uncommitted writes of several
  // commit ids in a segment that needs a restore this process has not made), only from stripes
  // of one commit id: `excluded` receives the healthy stripes of other ids, and the answer is
  // false when no commit id is held by enough stripes to decode from.
  bool CanDecodeRow(int64_t row_no, int32_t stripe, std::vector<int32_t>* excluded);
  // Returns a reference on the lease once the segment may be written.
  EcLeaseReference EnsureWriteable() REQUIRES(section_);
  // EnsureReadable and EnsureWriteable in the segment section, which they enter. A segment that
  // is ready passes at once, without the segment mutex: the gate would do nothing, and a
  // section, a fetch, a commit or a sync out meanwhile is not waited for. Otherwise the gate runs
  // once no section or call-out runs: for a thread that serves a request in the background
  // (RunMaintenanceWithinDeadline), since its work (a restore, a repair, a catch-up) must not be
  // cut by the request's deadline, and the request waits for it only until `deadline_ms` (by
  // default its bound; kNoDeadline: none) and looks again once it has ended; the request sent
  // again waits for the same run. Other threads run it themselves.
  void PassReadGate(bool fail_fast, int64_t deadline_ms = CurrentRequestDeadlineMs())
      EXCLUDES(section_);
  // `deadline_ms` bounds the write gate's waits as the read gate's: for the section, for the
  // lease and between the attempts to make the segment writeable.
  EcLeaseReference PassWriteGate(int64_t deadline_ms = CurrentRequestDeadlineMs())
      EXCLUDES(section_);

  // ---- Maintenance: catch-up, restore, rebuild and the consistency check. Errors are
  // EcErrorExceptions whose errno says what to do: EAGAIN retry later, EPERM or EIO intervene.
  // Stripe numbers from the caller outside 0 .. k+m-1 are refused with EINVAL.
  //
  // Brings OUTDATED stripes back to the segment commit id; `stripes` must end current. Returns
  // without doing anything while another client holds the segment's lease.
  void CatchUp(const std::vector<int32_t>& stripes) override;
  // Whether the EC state known here has OUTDATED stripes; fetches nothing.
  bool HasOutdatedStripes() override {
    return ec_state_holder_.IsInitialized() && ec_state_holder_.NeedsCatchUp();
  }
  // Which stripes are healthy; with the lease it restores first, without it the EC state is
  // fetched afresh.
  void GetRebuildState(jni::EcRebuildState* state) override;
  // Recomputes the listed stripes' objects of coding row `object_no` in place.
  void RebuildObject(int64_t object_no, const std::vector<int32_t>& stripes) override;
  // Resets the listed stripes (at most m) and fills them again by a catch-up; stripes without
  // object commit ids go first, together, the others one at a time.
  void RebuildStripes(const std::vector<int32_t>& stripes) override;
  // Always ends with an EcErrorException whose erasure-coding code is the outcome.
  void CheckConsistencyAndRepair(int64_t ctime_at_open_s,
                                 const std::vector<int64_t>& replica_set_versions) override;
  // REQUIRES: the segment section and a lease reference. With `repair` false returns the (at
  // most m) inconsistent stripes; every other outcome is an EcErrorException.
  std::set<int> PerformConsistencyCheck(int64_t ctime_s, bool repair,
                                        const std::vector<int64_t>& replica_set_versions)
      REQUIRES(section_);
  // Writes every open row back, drops the cache and checks the listed rows' data against their
  // parity; incomplete regenerated stripes are marked empty and OUTDATED and counted as found.
  // REQUIRES: the segment section and a lease reference.
  std::set<int> FindInconsistentStripes(const std::vector<int64_t>& rows, bool for_repair)
      REQUIRES(section_);
  // Current regenerated stripes that miss objects or size for a segment of `segment_size`.
  std::vector<int> FindIncompleteStripes(int64_t segment_size);
  // The lease for one maintenance operation, released when its last reference goes; restores
  // the segment when it needs it. REQUIRES: the segment section.
  EcLeaseReference EnsureRepairable() REQUIRES(section_);
  // REQUIRES: the segment section and a lease reference. Resets and catches up the stripes.
  void RebuildStripesUnmutexed(const std::vector<int32_t>& stripes_to_rebuild, bool maintenance)
      REQUIRES(section_);
  // Resets one stripe's file for a rebuild; the outcome (EcIOResponse) goes to `*result`. Never
  // throws for storage errors. REQUIRES: the segment section.
  void ResetStripeForRebuild(int32_t stripe, int64_t truncate_epoch, int32_t* result)
      REQUIRES(section_);
  // Truncates an over-long stripe during a catch-up; failures move it from `to_commit` to
  // `with_failures`. REQUIRES: the segment section.
  void TruncateOnCatchup(int32_t stripe, int64_t new_stripe_size, int64_t truncate_epoch,
                         int64_t target_commit_id, std::unordered_set<int>* to_commit,
                         std::unordered_set<int>* with_failures) REQUIRES(section_);
  // The segment length after a restore: the latest known size `latest_size`, or more when
  // every HEALTHY stripe reports whole block rows beyond its row. `sizes`: one answer per stripe.
  int64_t GetRestoreSize(int64_t latest_size,
                         const std::vector<pbrpc::OSDWriteResponse>& sizes) const;
  bool IsRepairInProgress() const { return repair_in_progress_.load(); }
  // Throws PosixErrorException EINVAL for a stripe number outside the segment.
  void CheckStripeNumbers(const std::vector<int32_t>& stripes, const char* operation) const;

  // ---- Data.
  int64_t Read(int64_t b, int64_t begin, int64_t size, ReadResultView* destination, bool direct,
               IoCallback completion, AccessPattern pattern) override;
  // One read attempt; throws EcErrorException when a stripe cannot be rebuilt. `deadline_ms`
  // bounds the gate's waits (EnsureReadable).
  int64_t ReadOnce(int64_t b, int64_t begin, int64_t size, ReadResultView* destination, bool direct,
                   AccessPattern pattern, int64_t deadline_ms);
  // Never waits: a segment that is not ready to be read is prefetched by a task of its own.
  int32_t Prefetch(int64_t b, IoCallback completion) override;
  // The prefetch of the data stripes' objects of the row of segment object `b`.
  void PrefetchRow(int64_t b, IoCallback completion);
  void PrefetchRange(PrefetchOperation::Range range) override;
  // Copies the range of segment object `b` into its coding row and the stripes' caches; a
  // write-through write (direct or synchronous by the IO policy) is committed before it returns
  // (WriteThrough). A write comes after the write-throughs over its range that run in the
  // background, and every wait of it ends at the calling thread's bound (a request's deadline:
  // RequestDeadlineExceededException, nothing acknowledged). Throws ErrorResponseException
  // NOT_IMPLEMENTED for `deallocate`, PosixErrorException EINTR when interrupted between pieces;
  // `completion` gets the range size, or nothing on failure.
  void Write(int64_t b, int64_t begin, int64_t size, const char* data, bool synchronous,
             bool direct, IoCallback completion, bool deallocate, AccessPattern pattern) override;
  // A write of several objects: a write-through write is copied into the coding rows of all of
  // them first, as a cached write is (complete rows go to their write-back at once, rows holding
  // committed data are written back in place), and then committed once, as a flush of what they
  // hold, before any completion is called; other writes go object by object through Write.
  void WriteRange(int64_t offset, int64_t size, const char* data, bool synchronous, bool direct,
                  const std::function<IoCallback()>& completion_for_object, bool deallocate,
                  AccessPattern pattern) override;
  // Everything written before is committed, then every healthy stripe is synced. The first sync
  // after rows were dropped unwritten for an asynchronous failure fails with that failure.
  void Sync() override;
  // Everything written before is committed; the lease goes when nobody uses it.
  void Flush() override;
  // TruncateOnStorage. Under a request's deadline the request waits for the truncate only until
  // it: the truncate that has begun goes on in the background (RunCommitWithinDeadline).
  void Truncate(int64_t new_size, int64_t truncate_epoch) override;
  // Forgets the kept outcomes of handed-off work (what the stripes hold may have changed
  // elsewhere), then drops the stripes' caches.
  void DropCache() override;
  void Close() override;
  void DiscardDirtyDataDueToLostLock() override;

  // ---- Reports.
  std::string GetHealth() override;
  // {"details", "redundancy", "segment_length", "segment_start_offset", "status"}.
  nlohmann::json GetHealthReport();
  nlohmann::json ToJson() override;
  Range GetBlockAlignedRange(int64_t offset, int64_t length) override;
  // Always the whole segment.
  Range GetLockRange(int64_t offset, int64_t length) const;
  bool IsErasureCoded() override { return true; }
  void MarkModified() override;

  // ---- Sync. REQUIRES for SyncStripeToStorage: the calling thread runs the commit section (a
  // flush-and-commit or a truncate).
  void SyncStripeToStorage();
  // syncFile on one stripe; the outcome (EcIOResponse) goes to `*response`. Never throws.
  void SyncFileOnStripe(int32_t stripe, int32_t* response);
  // Sync without the availability wait and without marking the segment synced.
  void FlushCommitAndSync();

  // ---- Flush and commit.
  // The one section in which open rows are encoded and written back and the EC state committed
  // (CommitSection). `release_pending` gives back one pending asynchronous commit at the end,
  // also when the section could not be entered; `release_lease` asks the lease holder to release
  // an unused lease; `row` (may be null) is a row the caller wrote and hands over. A thread with
  // a request's deadline waits for another thread's section or truncate only until it.
  void FlushAndCommit(bool release_pending, bool release_lease, CodingRow* row)
      EXCLUDES(commit_gate_);
  void FlushAndCommit(bool release_pending) EXCLUDES(commit_gate_);
  void RunAsyncFlushAndCommit() EXCLUDES(commit_gate_);
  void AddPendingAsyncCommit() { pending_async_commits_.Increase(); }
  void ReleasePendingAsyncCommit() { pending_async_commits_.Decrease(); }
  // Waits for the pending asynchronous commits until `deadline_ms` (kNoDeadline: for as long as
  // they take; by default the calling thread's bound); throws RequestDeadlineExceededException
  // when one is still pending then.
  void WaitForPendingAsyncCommits(int64_t deadline_ms = CurrentRequestDeadlineMs());
  // Runs `work` (a flush-and-commit, or one with the sync after it) for a request with the
  // deadline `deadline_ms`. Without a deadline it runs on the calling thread. With one it runs as
  // a pending asynchronous commit through the segment's HandOff (no call joins it), as background
  // work
  // that carries the request's deadline to the waits it makes before it begins (its commit
  // section's entry, RequesterDeadlineMs: a commit that had not begun by then does not begin),
  // and the caller waits for it only until the deadline, then throws
  // RequestDeadlineExceededException: the work goes on, a row's write-back is never cut between
  // its retries, and the request sent again finds the work still pending (and waits for it,
  // bounded again) or done. Failures of work that nobody waits for any more are logged as
  // failures of `what` ("Flush and commit") and, with `keep_failure`, kept for the next sync or
  // flush (ThrowAbandonedCommitFailure); a commit that did not begin in time failed nothing.
  void RunCommitWithinDeadline(const char* name, std::function<void()> work, int64_t deadline_ms,
                               const char* what = "Flush and commit", bool keep_failure = true)
      EXCLUDES(commit_gate_);
  // Throws, once, the failure of the last commit whose request stopped waiting for it: its data
  // may have been dropped, which the request that syncs or flushes next must hear of.
  void ThrowAbandonedCommitFailure() EXCLUDES(abandoned_mutex_);
  // Waits until no commit section or truncate of another thread runs; false when `deadline_ms`
  // (kNoDeadline: none) passed first. The truncating thread waits for nothing: its own sections
  // run inside its truncate.
  bool WaitForCommit(int64_t deadline_ms) EXCLUDES(commit_gate_);
  // Commits the EC state of the healthy stripes under the highest commit id written and reports
  // the segment for catch-up when a stripe is not healthy. Runs as a call-out.
  void CommitEcState() EXCLUDES(segment_gate_);
  // Commits the listed stripes; returns how many committed. Runs as a call-out.
  int32_t CommitEcState(const std::vector<int>& stripes, int64_t commit_id, int32_t required,
                        bool repair_overwrite, bool all_objects_restored) EXCLUDES(segment_gate_);
  // REQUIRES: the segment section or a call-out.
  void CommitEcStateOfHealthyStripes(int32_t required, bool repair_overwrite,
                                     bool all_objects_restored);
  // The commit to a list of stripes with its quorum rule and retries. REQUIRES: the segment
  // section or a call-out. Throws PosixErrorException ENOENT when the file is gone, EcErrorException when the
  // quorum cannot be reached (or an interactive caller gives up).
  int32_t CommitEcStateToStorage(const std::vector<int>& stripes, int64_t commit_id,
                                 int32_t required, bool repair_overwrite,
                                 bool all_objects_restored);
  // commitEcState on one stripe; the outcome goes to `*response`. Never throws.
  void CommitEcStateToStripe(int32_t stripe, int64_t commit_id, bool repair_overwrite,
                             bool all_objects_restored, int32_t* response);
  // Tells the file-size updater of a commit: lists the segment for catch-up while a stripe is not
  // healthy, then sends the update, waiting for it in the retry modes that wait. REQUIRES: the
  // segment section, a call-out or the commit section.
  void ReportCommitToFileSizeUpdater();
  // (index of the segment's last coding row, remainder of the segment length).
  std::pair<int64_t, int64_t> GetLastRowIndex() const;
  // Coding rows created from now on set their cached objects up as exclusive rows do.
  void ForceWriteThroughRows() { coding_row_manager_.ForceWriteThroughRows(); }

  // ---- Truncate.
  // `deadline_ms` (kNoDeadline: none) bounds the wait for another commit or truncate before it
  // starts; past it (also when the call begins past it) the call throws
  // RequestDeadlineExceededException, having done nothing. So does it when `begin` (may be
  // empty), asked once the truncate's section is marked, answers false.
  void TruncateOnStorage(int64_t new_size, int64_t truncate_epoch,
                         int64_t deadline_ms = kNoDeadline,
                         const std::function<bool()>& begin = nullptr) EXCLUDES(commit_gate_);
  // Stripe 0's base file is encrypted.
  bool IsEncrypted() const;
  // truncate on one stripe under the segment's lease; the outcome goes to `*response`. Never
  // throws. REQUIRES: a lease reference is held (fatal).
  void TruncateStripe(int32_t stripe, int64_t size, int64_t truncate_epoch, int64_t commit_id,
                      bool repair, int32_t* response);
  // The restore's truncate of `stripes` to their share of `segment_size`. Throws
  // PosixErrorException EPERM for an encrypted file, NorvaneException when a stripe fails.
  // REQUIRES: the segment section and a lease reference.
  void TruncateStripesForRestore(int64_t segment_size, int64_t truncate_epoch, int64_t commit_id,
                                 const std::vector<int>& stripes,
                                 const std::vector<pbrpc::OSDWriteResponse>& sizes)
      REQUIRES(section_);

  // ---- CodingRowSegment.
  std::string GetFilePath() const override { return global_file_id_; }
  ObjectCacheIO* GetObjectCacheIO(int32_t stripe) const override;
  // Waits for no EC-state fetch: a recorded change must not be lost, whoever waits for it.
  void RecordEcStateChange(const std::function<void()>& change) override
      EXCLUDES(ec_state_fetch_gate_);
  // The segment section for its scope, for the callers of the methods that REQUIRE it: entered
  // once no other section and no call-out runs (new call-outs wait while it waits), ended when it
  // goes. REQUIRES: the calling thread runs neither a section nor a call-out of this segment.
  class SCOPED_CAPABILITY SegmentSection {
   public:
    // Waits for the section until the calling thread's request deadline.
    explicit SegmentSection(CodedSegment* segment) ACQUIRE(segment->section_);
    // Waits for the section only until `deadline_ms` (kNoDeadline: without end), then throws
    // RequestDeadlineExceededException, the section not entered: a reader does not wait for
    // longer than its request may on another thread's section (a writer waiting for devices).
    SegmentSection(CodedSegment* segment, int64_t deadline_ms) ACQUIRE(segment->section_);
    // Takes over the section that TryEnterSection entered.
    struct Entered {};
    SegmentSection(CodedSegment* segment, Entered) REQUIRES(segment->section_)
        : segment_(segment) {}
    ~SegmentSection() RELEASE();
    SegmentSection(const SegmentSection&) = delete;
    SegmentSection& operator=(const SegmentSection&) = delete;

   private:
    CodedSegment* const segment_;
  };
  int32_t GetRequiredCodeStripeWrites() const override { return required_code_stripe_writes_; }
  void HandleStripeReadError(int32_t stripe, const ErrorResponseException& error) override;
  void RenewLeaseForStripe(int32_t stripe) override;
  void PushFileSizeRecord() override;
  int32_t GetEcWriteBackRetryLimit(int32_t attempt, bool storage_full,
                                   bool quota_exceeded) override;
  float WaitBeforeEcRetry(const std::string& text, bool interruptible, float delay) override;
  // A truncate counts for every thread but its own: the restore it may run takes coding rows.
  bool IsFlushAndCommitRunning() override { return CommitSectionBusy(); }
  bool WaitWhileFlushAndCommitRuns(int64_t deadline_ms) override;
  void FlushAndCommit(int64_t deadline_ms) override;
  ReferenceCount* GetAsyncReferences() override { return &pending_async_commits_; }
  void AsyncFlushAndCommit() override;
  // Returns the lease when nobody used it for "ec.release_unused_lease_after_s" and the EC state
  // is not dirty; does nothing while a segment section or a call-out runs, and runs in the
  // section itself. Run by the coding rows' timer.
  void ReleaseUnusedLeases() override;
  // The lease is valid and unused for longer than "ec.release_unused_lease_after_s", and the EC
  // state is not dirty. Only reads: no section, no request.
  bool HasUnusedLeasesToRelease() override;
  void AcquireLeaseReference() override;
  void ReleaseLeaseReference() override;
  int64_t GetFileSize() override { return GetFileSizeRecord().logical_size_in_bytes(); }
  int64_t GetSegmentMaxLength() const override { return segment_max_length_; }
  bool IsBlockLevelStriping() const override { return block_level_; }

  EcStateHolder* ec_state_holder() { return &ec_state_holder_; }
  EcLeaseHolder* ec_lease_holder() { return &ec_lease_holder_; }
  CodingRowManager* coding_row_manager() { return &coding_row_manager_; }
  int64_t max_open_coding_rows() const { return max_open_coding_rows_; }

 protected:
  // What the gates and the maintenance operations need of one another; tests override them to
  // script the paths through the gates.
  //
  // Brings the segment back to one committed state after a writer left it uncommitted, with the
  // lease's size answers. REQUIRES: the segment section and the lease.
  virtual void RestoreUnmutexed(std::vector<pbrpc::OSDWriteResponse>* sizes) REQUIRES(section_);
  // The catch-up proper; `stripes` must end current, `maintenance` sizes new rows by the file
  // size. REQUIRES: the segment section and a lease reference.
  virtual void CatchUpUnmutexed(const std::vector<int32_t>& stripes, bool maintenance)
      REQUIRES(section_);
  // Disables the inconsistent stripes it finds when a constant asks for the check.
  // REQUIRES: the segment section.
  virtual void MaybeDoConsistencyCheckOnFirstAccess() REQUIRES(section_);
  // EnsureRepairable in the segment section in the interactive retry mode, its errors turned into
  // what a maintenance caller acts on (ENOENT and EAGAIN pass, the rest EPERM).
  virtual EcLeaseReference GetRepairLease();
  // GetRepairLease, or nothing when another client holds the lease (LEASE_LOCKED): that client
  // does the work itself.
  std::optional<EcLeaseReference> GetRepairLeaseUnlessLocked();
  // Stripes reported ungracefully closed but consistent get their EC state committed again.
  void RecommitUngracefullyClosedStripes();

 private:
  // EnsureWriteable; with `fail_fast` it takes the lease in a single round and throws
  // EcErrorException EAGAIN where it would wait, and its waits end at `deadline_ms`
  // (kNoDeadline: none) with RequestDeadlineExceededException. REQUIRES: the segment section.
  EcLeaseReference EnsureWriteableOrFail(bool fail_fast,
                                         int64_t deadline_ms = CurrentRequestDeadlineMs())
      REQUIRES(section_);
  // Whether a write with these flags is committed before it returns: the cache's configuration
  // may make a write direct or synchronous, or keep it cached, whatever the caller asked.
  bool WritesThrough(bool synchronous, bool direct) const;
  // The fatal checks of a write into segment object `b`, and the refusal of a deallocation.
  void CheckObjectWrite(int64_t b, int64_t begin, int64_t size, bool deallocate) const;
  // The write-through of (offset, size) in segment coordinates: the write gate, every object's
  // piece copied into its coding row, then one flush-and-commit, then each object's completion
  // (from `completion_for_object`) with its size. For a thread that serves a request all but the
  // completions run in the background through the segment's HandOff, keyed by the range, on the
  // request's data while it waits (on a copy once it stops waiting): once begun, a write-back of
  // many rows behind a slow device is not cut at the request's deadline and begun again by the
  // request sent again, which waits for that run instead and takes its outcome. A kept outcome
  // goes once anything changes the range (HandOff's rules). While the runs of the process's
  // writes hold more than kBackgroundWriteBytesLimit, a write waits for room within its deadline.
  void WriteThrough(int64_t offset, int64_t size, const char* data,
                    const std::function<IoCallback()>& completion_for_object, AccessPattern pattern);
  // One object's piece of a write-through: `size` bytes from `at` of the write's data into
  // (begin, size) of segment object `object`.
  struct WritePiece {
    int64_t object;
    int64_t begin;
    int64_t size;
    int64_t at;
  };
  // The gate, the copies into the rows and the flush-and-commit of a write-through (at least one
  // piece), reading the write's data from `run`. Run as background work for a request, its waits
  // until the first piece is in its row end at `begin_deadline_ms` (the request's deadline;
  // kNoDeadline: none). Rows that were dropped between the copy and the commit fail it: for a
  // lost lock with LostLockException, after an asynchronous failure of a row with that failure
  // (PosixErrorException).
  void RunWriteThrough(const std::vector<WritePiece>& pieces, HandOff::Run* run,
                       AccessPattern pattern, int64_t begin_deadline_ms = kNoDeadline);
  // The bytes the runs of the process's write-throughs under way may hold.
  static constexpr int64_t kBackgroundWriteBytesLimit = int64_t{256} << 20;
  static HandOffBudget* WriteThroughBudget();
  HandOff::Options HandOffOptions();
  // A call of the segment's HandOff, keyed by the storage devices of its stripes (as the file's
  // layout names them now): the runs behind one slow device hold at most its share of the
  // "ec_hand_off" pool and of the budget.
  HandOff::Call NewHandOffCall() const;
  // Copies (begin, size) of segment object `b` into its coding row and the stripes' caches, and
  // gives the row back (a complete one to its write-back). `counted`: each piece counts as a
  // direct or synchronous write. REQUIRES: the caller holds a lease reference. `deadline_ms`
  // bounds the wait for the row. With `run` the data is read from the run's bytes from `run_at`
  // on (`data` is not used), only while each chunk is copied.
  void CopyIntoCodingRow(int64_t b, int64_t begin, int64_t size, const char* data, bool counted,
                         AccessPattern pattern, int64_t deadline_ms, HandOff::Run* run = nullptr,
                         int64_t run_at = 0);
  // One run of handed-off work, which its work reads its bytes from and leaves its result in.
  using MaintenanceRun = HandOff::Run;
  // Runs the maintenance call `work` (a catch-up, a rebuild, the rebuild state, the consistency
  // check) for the calling thread's request. Without a deadline it runs here. With one it runs
  // through the segment's HandOff, and the caller waits for it only until the deadline,
  // then throws RequestDeadlineExceededException: the call goes on, since its repairs must not be
  // cut between their retries, and waits without bound for the sections of others. The same call
  // sent again (the same `key`: what it is and its arguments) waits for that run instead of
  // starting another, and takes its outcome once it has ended: an outcome not taken is kept for
  // HandOff::kKeepOutcomeMs (unless `keep_outcome` is false: then a call after the run's end
  // starts a new one), then a call starts a new run. `name` names the pool's task. Returns the
  // result the run left; throws what the call threw.
  std::shared_ptr<void> RunMaintenanceWithinDeadline(const std::string& key, const char* name,
                                                     std::function<void(MaintenanceRun*)> work,
                                                     bool keep_outcome = true);
  // The work `gate` of a gate (its section and Ensure* with waits that end at `deadline_ms`, the
  // request's) for the calling thread's request, through RunMaintenanceWithinDeadline under
  // `key` without keeping its outcome. Returns once it has ended, also when it ran out of the
  // time of another request that started it (the caller looks at the segment again); throws what
  // it threw otherwise, and RequestDeadlineExceededException past `deadline_ms`.
  void RunGateWithinDeadline(const char* key, const char* name, int64_t deadline_ms,
                             const std::function<void()>& gate);
  // GetRebuildState for a request, through RunMaintenanceWithinDeadline.
  void GetRebuildStateWithinDeadline(jni::EcRebuildState* state);
  // Every data object of the coding row of `object_no`, in order.
  void NotifyObjectsOfRow(int64_t object_no);
  // A sequential writer that overwrites stored rows has every row's stored data loaded with its
  // first write into the row (the in-place write-back encodes with the data it replaces). Called
  // before it asks for row `row_no`: starts, in the background, the loads of the data stripes of
  // that row and of the next kOverwriteReadAheadRows rows that hold stored data below
  // `segment_size`, are not open and were not asked for in this pass, so that its writes find
  // their data in the cache instead of waiting for it in the row (nor, while a writer waits for
  // room, before it). Stripe 0 is not read ahead: the writer covers it, and the row loads what
  // the writer leaves of it uncovered.
  void ReadAheadOfSequentialOverwrite(int64_t row_no, int64_t segment_size);
  // The load of one data stripe's object of row `row_no` into its cache, unless the row was
  // opened meanwhile; a failure is logged and leaves the blocks to the writer.
  void ReadAheadObject(int32_t stripe, int64_t row_no);
  static constexpr int64_t kOverwriteReadAheadRows = 2;
  // A sequential writer this many rows behind the front of the read ahead starts a new pass
  // (writers in flight together spread over far fewer rows).
  static constexpr int64_t kNewPassRows = 256;
  // Takes the EC states the stripes answered; a commit id other than the one known forgets the
  // kept outcomes of handed-off work.
  void UpdateEcStateFromStripes(std::unique_ptr<std::vector<StripeState>> records);
  // Names the expected object commit id on every read request a stripe sends.
  void PrepareRequest(osd::StorageServiceRequest* request, int32_t stripe);
  // The EC state of one stripe by getEcState; `done` runs once the record is filled.
  void RetrieveEcStateFromStorage(int32_t stripe, StripeState* record, std::function<void()> done);
  // The EC states of `stripes` (one record per stripe of the segment; the others stay empty).
  // A thread with a request's deadline waits for the answers only until it, then throws
  // RequestDeadlineExceededException: the answers still out land where nobody reads them.
  std::unique_ptr<std::vector<StripeState>> AskStripesForEcState(const std::vector<int>& stripes);
  // Classifies stripe `stripe` by its getFileSize answer (or failure); true when an otherwise
  // healthy EC state made it OUTDATED for being ungracefully closed.
  bool RetrieveFileSizeOfStripe(int32_t stripe, StripeState* record,
                                pbrpc::OSDWriteResponse* size);
  // The error log and mark of a HEALTHY stripe whose truncate epoch is not the expected one.
  void MarkOutdatedTruncateEpoch(int stripe, int64_t epoch, int64_t expected);
  // The EC state's short form, for messages.
  std::string ShortState() const;
  // The commit section of the calling thread for its scope: it enters the commit gate alone
  // once no other flush-and-commit and no truncate of another thread runs (until the calling
  // thread's request deadline; past it the constructor throws RequestDeadlineExceededException,
  // having given back the pending commit when asked to), marks the section
  // (`commit_in_progress_`), and ends it and leaves the gate when it goes, also by an exception,
  // giving back the pending commit last. On the truncating thread it enters nothing: the truncate holds the
  // gate for its whole run, and a commit section of the truncate's own runs inside it.
  class SCOPED_CAPABILITY CommitSection {
   public:
    CommitSection(CodedSegment* segment, bool release_pending) ACQUIRE(segment->commit_gate_);
    ~CommitSection() RELEASE();
    CommitSection(const CommitSection&) = delete;
    CommitSection& operator=(const CommitSection&) = delete;

   private:
    CodedSegment* const segment_;
    const bool release_pending_;
    // False on the truncating thread.
    bool entered_ = false;
  };
  // A flush-and-commit or the truncate of another thread runs. Reads atomics only.
  bool CommitSectionBusy() const;
  // The body of a flush-and-commit. REQUIRES: the calling thread runs the commit section.
  // `failure_known` false: the caller answers for data written before it (a stable write, a
  // sync) and has not heard of an asynchronous failure of the rows. Such a failure dropped the
  // failed rows with their data (the drops of the coding rows run outside the commit section):
  // a section that then finds nothing to write back throws it (PosixErrorException) instead of
  // answering for data that is gone; one that finds rows or a dirty state throws it anyway.
  void FlushAndCommitInSection(bool release_lease, CodingRow* row, bool failure_known = true)
      REQUIRES(commit_gate_);
  // The truncate's own flush-and-commit, marked as a commit section for its span.
  void FlushAndCommitInTruncate() REQUIRES(commit_gate_);
  // The truncate's parts, run by the truncating thread (the block row before the truncate's
  // section begins, the parity rewrites inside it).
  void RewriteBlockRowBeforeTruncate(int64_t target);
  void RewriteParitiesForTruncate(int64_t old_size, int64_t target, bool encrypted,
                                  int64_t commit_id, int64_t truncate_epoch,
                                  std::vector<int32_t>* responses);
  void RewriteParitiesForBlockLevelTruncate(int32_t end_stripe, int64_t end_row,
                                            int64_t end_offset, int64_t commit_id,
                                            bool encrypted, int64_t truncate_epoch,
                                            std::vector<int32_t>* responses);
  void RewriteParitiesForObjectLevelTruncate(int64_t new_size, int64_t old_size,
                                             int32_t end_stripe, int64_t end_row,
                                             int64_t end_offset, int64_t commit_id);
  // The lease of a truncate, by the thread's retry mode and the stripe target.
  EcLeaseReference AcquireTruncateLease(int64_t target);
  // A fetch of the stripes' EC state, for its scope: it holds the EC-state fetch gate alone,
  // entered once no other fetch is out (until the calling thread's request deadline, then
  // RequestDeadlineExceededException).
  class SCOPED_CAPABILITY EcStateFetch {
   public:
    explicit EcStateFetch(CodedSegment* segment) ACQUIRE(segment->ec_state_fetch_gate_);
    ~EcStateFetch() RELEASE();
    EcStateFetch(const EcStateFetch&) = delete;
    EcStateFetch& operator=(const EcStateFetch&) = delete;

   private:
    const GateScope fetching_;
  };
  // A request of the segment that runs outside the segment section and must not overlap it or
  // another such request (an EC-state fetch, a commit, a sync): it holds the segment gate alone,
  // giving way to sections that wait, while its requests are out. It waits until the calling
  // thread's request deadline, then throws RequestDeadlineExceededException. REQUIRES: the
  // calling thread runs neither a section nor another call-out of this segment.
  class SCOPED_CAPABILITY SegmentCallOut {
   public:
    explicit SegmentCallOut(CodedSegment* segment) ACQUIRE(segment->segment_gate_);
    ~SegmentCallOut() RELEASE();
    SegmentCallOut(const SegmentCallOut&) = delete;
    SegmentCallOut& operator=(const SegmentCallOut&) = delete;

   private:
    const GateScope calling_out_;
  };
  // Tries to enter the segment section: false, doing nothing, while a section or a call-out
  // runs or a section waits. The caller ends it with SegmentSection's end (EndTriedSection).
  bool TryEnterSection() TRY_ACQUIRE(true, section_);
  void EndTriedSection() RELEASE(section_);
  // A section runs or waits to enter (at the time of the call).
  bool SectionRunsOrWaits();
  // The segment is initialised and readable: the read gate would pass without a request, a check
  // or a log. The holder stays initialised once it is, and answers under its own mutex.
  bool ReadableWithoutGate();
  // A reference on the lease when the write gate would do nothing (the segment is prepared,
  // holds its lease and can be written); none otherwise. Needs no mark: what it reads is
  // atomic or locked by its holder, and a segment once prepared stays prepared.
  std::optional<EcLeaseReference> WriteableWithoutGate();

  const int64_t segment_max_length_;
  const int64_t max_open_coding_rows_;
  const int32_t required_code_stripe_writes_;
  const bool block_level_;
  std::atomic<bool> file_is_readonly_{false};
  EcStateHolder ec_state_holder_;
  EcLeaseHolder ec_lease_holder_;
  CodingRowManager coding_row_manager_;
  FileSizeUpdaterInterface* const file_size_updater_;
  const FileSizeRetriever file_size_retriever_;
  // The segment section as the compiler's analysis sees it: held by the thread that runs the
  // section (SegmentSection, TryEnterSection), so that the methods that need the section say so
  // in a form the compiler checks. It locks nothing: the segment gate does.
  class CAPABILITY("segment section") SectionRole {
   public:
    void Enter() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {}
    void Leave() RELEASE() NO_THREAD_SAFETY_ANALYSIS {}
  };
  SectionRole section_;
  // Held alone by the section (Enter) or a call-out (giving way to sections that wait), never
  // by two at once (BaseSegment's own `mutex_` guards the size record).
  Gate segment_gate_;
  // Set in the segment section; read by the write gate's ready path without it.
  std::atomic<bool> write_prepared_{false};
  // Held alone by a fetch of the stripes' EC state from before its requests to after its merge,
  // and by the coding rows' records of writes and truncates, so that no recorded write is merged
  // over.
  Gate ec_state_fetch_gate_;
  // Held alone by a flush-and-commit (CommitSection) or, for its whole run, by a truncate.
  Gate commit_gate_;
  // A flush-and-commit's section runs (also one of the truncate's own).
  std::atomic<bool> commit_in_progress_{false};
  // Counts the discards of the rows for a lost lock, each made inside the commit gate: a stable
  // write whose commit section finds it changed since its copy began had its rows discarded.
  std::atomic<int64_t> lost_lock_discards_{0};
  // The thread running a truncate, for the truncate's whole run (set and cleared inside the
  // commit gate): the coding rows hand out no row to other threads while it rewrites the end row,
  // as during a flush-and-commit, and its own commit sections run inside its hold of the gate.
  // The default id while none runs.
  std::atomic<std::thread::id> truncating_thread_{};
  ReferenceCount pending_async_commits_;
  Mutex abandoned_mutex_;
  std::exception_ptr abandoned_failure_ GUARDED_BY(abandoned_mutex_);
  int64_t size_fetch_lease_time_ GUARDED_BY(section_) = 0;
  std::atomic<bool> repair_in_progress_{false};
  std::atomic<bool> synced_{false};
  // The highest row that sequential writers of this pass asked for or had read ahead (-1: a
  // new pass); set back by a flush.
  std::atomic<int64_t> read_ahead_front_{-1};
  // The file's capability and layout, which name the stripes' devices (null: none known).
  CredentialsHolder* const credentials_;
  // The work handed off for requests: running, or ended and kept for the same call sent again
  // (RunMaintenanceWithinDeadline, RunGateWithinDeadline, RunCommitWithinDeadline, WriteThrough).
  HandOff hand_off_;
  // Lease references the coding rows hold for their write-backs.
  Mutex row_lease_mutex_;
  std::vector<EcLeaseReference> row_lease_references_ GUARDED_BY(row_lease_mutex_);
};

}  // namespace norvane

#endif  // NORVANE_EC_SEGMENT_CODED_SEGMENT_H_
