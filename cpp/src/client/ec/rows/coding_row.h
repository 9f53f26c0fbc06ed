// CodingRow: the in-memory state of one coding row of an erasure-coded segment (object number
// `row_no` on every stripe) while the segment writes, recovers or repairs it. It pins the row's
// cached object on every stripe, records which data blocks were written since the last
// write-back (one stripe mask per block row), knows whether the cached parity matches the cached
// data, and owns the row's Reed-Solomon encoder.
//
// Geometry: D data stripes (0..D-1), P parity stripes (D..D+P-1), block size B, object size
// O = num_block_rows * B. Row r holds the segment bytes r*D*O .. (r+1)*D*O - 1. Block-level
// striping lays the row out block row by block row (block row i holds row offsets i*D*B ..
// (i+1)*D*B - 1, data stripe s the B bytes at s*B of them); object-level striping gives data
// stripe s the row offsets s*O .. (s+1)*O - 1.
//
// Thread-safety: the row lock (Lock/Unlock) serialises the row's users. It is held across the
// row's loads and its write-back's requests, so it is a gate held alone (`lock_gate_`,
// client/sync/gate.h), not a mutex; it may be given back by another thread than the one that
// took it. The bookkeeping accessors take
// `state_mutex_` themselves; ReleaseObjects takes `objects_mutex_`.
// Lock order: row lock, `state_mutex_`, an object's own mutex. The user count (the row is a
// ReferenceCount) is changed by the coding-row manager under its mutex.

#ifndef NORVANE_EC_ROWS_CODING_ROW_H_
#define NORVANE_EC_ROWS_CODING_ROW_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/base/format.h"
#include "client/buffer/buffer_view.h"
#include "client/cache/block_marker.h"
#include "client/cache/stripe_errors.h"
#include "client/ec/reed_solomon_encoder.h"
#include "client/sync/gate.h"
#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"

namespace norvane {

class CachedObject;
class CodingRowManager;
class CodingRowSegment;
class EcEncodeMemoryHolder;
class EcStateHolder;
class FileStripe;
class NorvaneException;
class Range;
class ReadResultView;

class CodingRow : public ReferenceCount {
 public:
  static constexpr int32_t kNoAsyncError = 9999;
  static constexpr int32_t kEncodeAllStripes = -1;
  // The block rows that one codec task of Encode codes.
  static constexpr size_t kBlockRowsPerEncodeTask = 64;
  // Per-stripe results of a write-back (EcIOResponse).
  static constexpr int32_t kResultNotAttempted = 0;
  static constexpr int32_t kResultRetryable = 1;
  static constexpr int32_t kResultSuccess = 2;
  static constexpr int32_t kResultFailed = 3;
  static constexpr int32_t kResultDeviceFull = 5;
  static constexpr int32_t kResultQuotaExceeded = 6;
  static constexpr int32_t kResultCommitIdMismatch = 7;
  static constexpr int32_t kResultDecommissioned = 8;

  // Takes no objects yet (AcquireObjects does). More than 64 data stripes throw
  // std::out_of_range ("bitset::set").
  CodingRow(CodingRowManager* manager, EcStateHolder* ec_state_holder, CodingRowSegment* segment,
            int64_t row_no, int32_t num_block_rows, int32_t data_blocks, int32_t code_blocks,
            int32_t block_size, bool block_level_striping, std::string lease_owner);
  // REQUIRES: no write-back running and no users (fatal). Unpins the objects, keeping them cached.
  ~CodingRow();
  CodingRow(const CodingRow&) = delete;
  CodingRow& operator=(const CodingRow&) = delete;

  // Pins object `row_no` of every stripe; the manager has reserved `bytes_per_object` per object
  // in the cache budget. A whole-object buffer is asked for when `whole_object`, otherwise only
  // for the parity stripes of an encrypted file.
  void AcquireObjects(int64_t bytes_per_object, bool whole_object, AccessPattern pattern);
  // Hands every pinned object back: mode 0 keeps it cached, 1 drops it when clean, 2 drops it
  // even when dirty (its unwritten data is lost).
  void ReleaseObjects(int mode) EXCLUDES(objects_mutex_);

  // Takes the row lock once no other user holds it, waiting as long as that takes: for the
  // write-backs and the rows' own making, which no request waits for. Unlock gives it back and
  // wakes a waiter.
  void Lock();
  // The same, waiting at most until `deadline_ms` (kNoDeadline: none); false when the lock was
  // still held then.
  bool LockUntil(int64_t deadline_ms);
  // Takes the row lock only when nobody holds it, without waiting: a new row's maker locks it so
  // before others can see the row.
  bool TryLock();
  void Unlock();
  bool IsDoingWriteback() const { return doing_writeback_.load(); }
  // Records the release time (coarse wall clock, ms), then drops one user reference.
  void Release();

  int64_t row_no() const { return row_no_; }
  int64_t last_release_time_ms() const { return last_release_time_ms_.load(); }
  // Whether the latest write into the row came from a sequential writer, which goes on filling
  // it: set by PrepareBlockRowsForWrite.
  bool filled_sequentially() const { return filled_sequentially_.load(); }
  // The manager's count of row releases at this row's latest release (0 before the first): the
  // order of the releases, which the coarse release time cannot always tell.
  uint64_t release_order() const { return release_order_.load(); }
  void set_release_order(uint64_t order) { release_order_.store(order); }
  int32_t async_error() const { return async_error_.load(); }
  bool HasAsyncError() const { return async_error_.load() != kNoAsyncError; }
  CachedObject* object(int32_t stripe) const { return referenced_objects_[stripe]; }

  // Records a write of stripe `stripe` into the cache covering block rows first..last; a write
  // ending on a block boundary in the last block row of the last data stripe reaches the row's
  // end. Stripe numbers of 64 or more throw std::out_of_range ("bitset::test").
  void MarkBlockInRow(int32_t stripe, int32_t first_block_row, int32_t last_block_row,
                      bool at_block_end);
  bool IsDirty() const;
  bool IsEncoded() const;
  // Every data block of every block row written since the last write-back, and the write that
  // reached the row's end ended on a block boundary.
  bool IsComplete() const;
  bool IsBlockRowWritten(int32_t block_row) const;
  // The row is clean again: no marks, not dirty; loaded block rows forgotten (and the data
  // stripes' snapshots dropped when any was loaded). `encoded_` stays.
  void ResetAfterWriteBack();

  // The bytes of the row's data range below segment size `segment_size`.
  int64_t GetBytesInRow(int64_t segment_size) const;
  // The bytes of stripe `stripe`'s object of this row below segment size `segment_size`.
  int64_t GetNumBytesOnRowForStripe(int64_t segment_size, int32_t stripe) const;
  // (bytes of the row below `segment_size`, for every block row holding data the byte count of
  // each of the D+P stripes), by the block-level layout.
  std::pair<int64_t, std::vector<std::vector<int64_t>>> GetStripeSizesPerBlockRow(
      int64_t segment_size) const;

  // Encode and write-back. The caller holds the row lock.
  //
  // One encode and write-back of a dirty row: in place (one data stripe at a time with all
  // parity stripes, each under its own new commit id) when "ec_enable_fast_overwrites" is set and
  // the row holds committed data, otherwise a full encode and a write of all stripes under one
  // new commit id. Never throws; giving up leaves the errno in async_error().
  void EncodeAndWritebackUnLocked();
  // The body of every "CodingRow::EncodeAndWriteback" task: locks the row, writes it back when
  // dirty and releases it through the manager (mode 1 when the row was complete, else 0). Never
  // throws.
  void EncodeAndWriteback(bool async_ref);
  // Sets the release time without dropping a user (the manager undoing a hand-out).
  void TouchReleaseTime();
  // Computes the parity of every block row written since the last write-back, runs of up to
  // kBlockRowsPerEncodeTask block rows per task on "ec_encoder" and the last run on the calling
  // thread; with a data stripe as `stripe_filter`, the other data stripes contribute their
  // snapshots (their content before the latest overwrite) where they have one. Absent blocks
  // count as zeros.
  // REQUIRES: stripe_filter is kEncodeAllStripes or a data stripe (fatal).
  void Encode(int32_t stripe_filter);
  void EncodeAllStripes();
  void WriteBackAllStripes();
  void WriteBackInPlace();
  // Writes the stripes of `write_set` and moves the commit id of those of `move_set` to
  // `commit_id`, retrying while enough stripes may still succeed; returns the stripes that
  // succeeded. Sets async_error() when it gives up.
  std::set<int32_t> WriteBack(int64_t commit_id, const std::set<int32_t>& write_set,
                              const std::set<int32_t>& move_set);
  // The per-stripe task: sets `*result`; failures are logged and rethrown.
  void WriteStripe(CachedObject* object, int32_t stripe, int64_t commit_id, bool repair_overwrite,
                   const std::set<int32_t>& write_set, const std::set<int32_t>& move_set,
                   int32_t* result);
  // The bookkeeping after a write-back that reached the quorum with the stripes `succeeded`.
  void CompleteWriteBack(const std::set<int32_t>& succeeded);

  // Read-before-write. The caller holds the row lock; `segment_size` is the segment's logical
  // size before the write; `range_in_row` holds row offsets (lying on one object of one stripe
  // with object-level striping).
  //
  // Loads the block rows the write needs (LoadBlockRowsIfRequired) and, with
  // "ec_enable_fast_overwrites", snapshots the loaded data blocks that are present and clean.
  // With `whole_row` (a sequential writer, which fills the row piece by piece), and with fast
  // overwrites and block-level striping, every stored block row of the row is loaded with the
  // first write that loads at all: one load of each data stripe for the row instead of one per
  // write. An in-place write-back needs the stored data of every block row written anyway,
  // except on data stripe 0 while it is healthy: its round comes first, so its stored blocks
  // count only where no write covers them. They are left out of the whole-row load, and a write
  // into a block row whose stripe-0 block is absent and not wholly covered by the write loads
  // that block first (PreloadBlockRows, which regenerates it when it cannot be read). A block
  // row no write touched is neither encoded nor written, so its stripe-0 block never counts.
  void PrepareBlockRowsForWrite(int64_t segment_size, const Range& range_in_row,
                                bool whole_row = false);
  // Brings every block row that the write touches and that is not loaded yet into the cache on
  // every data stripe and marks it loaded; returns those block rows, ascending. A row starting at
  // or behind the end of the segment never loads, nor one of which no stripe stores an object.
  // Throws EcErrorException (EIO, TOO_MANY_STRIPES_UNAVAILABLE) when too many stripes stay
  // missing, PosixErrorException EINTR when an interruptible wait is interrupted.
  // With `skip_first_stripe` (block-level striping only) data stripe 0 is left out of the load
  // while it is healthy and every other data stripe loads; the block rows it was left out of are
  // recorded (first_stripe_unloaded_) for the writes that need its blocks.
  std::vector<int32_t> LoadBlockRowsIfRequired(int64_t segment_size, const Range& range_in_row,
                                               bool skip_first_stripe = false);
  // The two layouts' parts of LoadBlockRowsIfRequired; `bytes_on_row` is the row's bytes below
  // the segment size.
  std::vector<int32_t> LoadRequiredBlockRowsBlockStriping(int64_t segment_size,
                                                          const Range& range_in_row,
                                                          int64_t bytes_on_row,
                                                          bool skip_first_stripe = false);
  std::vector<int32_t> LoadRequiredBlockRowsObjectStriping(int64_t segment_size,
                                                           const Range& range_in_row);
  // Block rows first..last of every data stripe into the cache, regenerating (as volatile blocks)
  // what cannot be loaded; retries by the thread's retry mode while more than P stripes fail.
  // With `skip_first_stripe` data stripe 0 is not asked (true returned) unless another data
  // stripe fails to load: then it loads too, as the regeneration needs it (false returned).
  bool PreloadBlockRows(int64_t segment_size, int32_t first_block_row, int32_t last_block_row,
                        bool skip_first_stripe = false);
  // The stripe-0 blocks that the write of `range_in_row` needs and the whole-row load left out:
  // in the block rows the write touches, those absent and not wholly covered by it, loaded with
  // one PreloadBlockRows over their block rows. Returns the block rows loaded, ascending.
  std::vector<int32_t> LoadFirstStripeBlocksForWrite(int64_t segment_size,
                                                     const Range& range_in_row);

  // Recovery of unreadable stripes. The caller holds the row lock.
  //
  // (stripe, block row, zero-filled, the block's B bytes (valid during the call), data bytes of
  // the block).
  using RecoveredBlockCallback =
      std::function<void(int32_t, int32_t, bool, const char*, int64_t)>;
  // Regenerates the blocks of `erasures` (at most P, ascending) for block rows first..last from
  // exactly D other blocks each and hands the blocks of `deliver` to `callback`. With `verify`,
  // the extra blocks regenerated besides `erasures` are compared with the cache: a difference
  // throws EcErrorException (errno 1, CONSISTENCY_CHECK_SEGMENT_INCONSISTENT). An encrypted
  // block row whose parity is padding while a data block holds data throws EcErrorException (EIO,
  // CONSISTENCY_CHECK_SEGMENT_INCONSISTENT). REQUIRES: IsEncoded(), every source block that holds
  // data present in the cache (fatal).
  void RecoverBlocks(int64_t segment_size, const std::vector<int32_t>& deliver,
                     const std::vector<int32_t>& erasures, int32_t first_block_row,
                     int32_t last_block_row, bool verify, const RecoveredBlockCallback& callback);
  // Regenerates the blocks of `stripes` for block rows first..last into their cached objects as
  // volatile blocks (present, not dirty).
  void RecoverToVolatile(int64_t segment_size, const std::vector<int32_t>& stripes,
                         int32_t first_block_row, int32_t last_block_row);
  // Loads [offset, offset + length) of the row's object of every healthy stripe of
  // first_stripe..end_stripe-1 in parallel, except those in `excluded`; appends to `failed`,
  // ascending, every stripe of the range that is not healthy, failed to load (marking it
  // OUTDATED or LOST by the failure) or is excluded. Never throws for a failed load.
  void LoadRangeToCache(int64_t offset, int64_t length, int32_t first_stripe, int32_t end_stripe,
                        std::vector<int32_t>* failed, const std::vector<int32_t>& excluded = {});
  // True when stripes of block rows first..last failed to load (or are in `excluded`, which are
  // not loaded and never serve as sources) and were recovered as volatile blocks; false when
  // all loaded or more than P failed.
  bool PrepareRecoveredBlockRows(int64_t segment_size, int32_t first_block_row,
                                 int32_t last_block_row, const std::vector<int32_t>& excluded = {});
  // Serves a read of [offset, offset + length) (inside one block, fatal otherwise) of
  // `stripe`'s object through a volatile recovery of its block row into `view` (null: only
  // counts), decoded without the stripes in `excluded`; returns `length`, or -1 (the view
  // untouched) when nothing had to be recovered or too many stripes failed.
  int64_t ReadRecoveredBlock(int32_t stripe, int64_t offset, int64_t length, int64_t segment_size,
                             ReadResultView* view, const std::vector<int32_t>& excluded = {});
  // Serves [offset, offset + length) (inside one block, fatal otherwise) of `stripe`'s object
  // from the row's cached object when the block is present there (as after a load of every
  // stripe that recovered nothing); returns `length`, or -1 (the view untouched) when the block
  // is absent. A null `view` only counts.
  int64_t ReadPresentBlock(int32_t stripe, int64_t offset, int64_t length, ReadResultView* view);
  // Regenerates [offset, offset + length) (inside one block; for an encrypted file the whole
  // block in stored form, `buffer` holding B bytes) of `stripe`'s object into `buffer`, reading
  // the sources through the stripe caches. Returns the bytes written (0 beyond the stripe's
  // data), or -1 when more than P stripes are missing.
  int64_t RecoverToBuffer(int32_t stripe, int64_t offset, int64_t length, char* buffer);

  // Parity rewrite after a truncate whose new last byte lies in this row. The caller holds the
  // row lock.
  //
  // Object-level striping: recomputes the parity of the block rows that hold data after the
  // truncate from the cache (loaded before with LoadBlockRowsIfRequired) into the cached parity
  // objects as dirty data. Throws PosixErrorException (EOPNOTSUPP) for an encrypted file.
  void RewriteParitiesForObjectLevelTruncate(int32_t eof_stripe, int64_t bytes_on_eof_stripe);
  // Block-level striping: recomputes the parity of the block row holding the new last byte; an
  // unencrypted parity stripe gets it in its cached object (dirty), a healthy encrypted one is
  // rewritten and truncated at its storage service at once (WriteTruncateEncryptedStripe), an
  // unhealthy encrypted one gets response 3. False when too many stripes are missing (the caller
  // retries). `responses` (D+P entries) is required for encrypted parity stripes.
  bool RewriteParitiesForBlockLevelTruncate(int32_t eof_stripe, int64_t bytes_on_eof_stripe,
                                            int64_t truncate_epoch, int64_t commit_id,
                                            bool repair, const std::string* lease_owner,
                                            std::vector<int32_t>* responses);
  // The form for an unencrypted EOF stripe (fatal otherwise).
  bool RewriteParitiesForBlockLevelTruncate(int32_t eof_stripe, int64_t bytes_on_eof_stripe);
  // Writes the dirty parity objects under `commit_id`, retrying by the thread's retry mode; throws
  // EcErrorException (EIO, TOO_MANY_STRIPES_UNAVAILABLE) when it gives up.
  void WriteBackParitiesForTruncate(int64_t commit_id);
  // Rewrites block `eof_block` of encrypted `stripe` from the holder and truncates the stripe
  // behind it in one request; the outcome goes to `(*responses)[stripe]`. An error response is
  // absorbed into the response; other failures propagate.
  void WriteTruncateEncryptedStripe(int32_t stripe, int64_t object_size, int32_t eof_block,
                                    EcEncodeMemoryHolder* holder, bool repair, int64_t commit_id,
                                    int64_t truncate_epoch, const std::string* lease_owner,
                                    std::vector<int32_t>* responses);

  // Rebuild, repair and consistency check. Stripe lists are ascending. The entries
  // RecoverRow, RebuildStripesOfRow and CheckRow take over the row locked by the caller
  // (CodingRowManager::GetOrCreateLockedCodingRow) and release it through the manager on every
  // way out, exceptions included; the others run under the caller's row lock.
  //
  // The segment's stripes, for their sizes.
  using StripeFiles = std::vector<std::unique_ptr<FileStripe>>;
  // Regenerates `requested_stripes` with every unhealthy stripe erased too, verifying the extra
  // regenerated blocks, and writes them back under `commit_id` (WriteBackAfterRepair, whose
  // result and failures it passes on). Throws EcErrorException when too many stripes are
  // missing, PosixErrorException (ENOENT) when the file is gone.
  std::vector<int32_t> RecoverRow(const std::vector<int32_t>& requested_stripes,
                                  const std::vector<int32_t>& write_back_list,
                                  int64_t segment_size, int64_t commit_id,
                                  const StripeFiles& stripe_files);
  // As RecoverRow; with more than P requested stripes the sources are chosen by their object
  // commit ids and by agreement among them (RebuildRow).
  std::vector<int32_t> RebuildStripesOfRow(const std::vector<int32_t>& requested_stripes,
                                           const std::vector<int32_t>& write_back_list,
                                           int64_t segment_size, int64_t commit_id,
                                           const StripeFiles& stripe_files);
  // The requested stripes followed by every unhealthy stripe not among them. Throws
  // EcErrorException (EIO or EAGAIN) when more than P, setting async_error().
  std::vector<int32_t> GetEffectiveErasures(const std::vector<int32_t>& requested_stripes);
  // Loads the row's object of every stripe outside `erasures` in parallel and appends the ones
  // that failed to `erasures` (a stripe whose device lost it becomes LOST). Returns only when at
  // least D stripes loaded; throws PosixErrorException (ENOENT) for a deleted file, else
  // EcErrorException (EIO or EAGAIN), setting async_error().
  void LoadForRepair(int64_t segment_size, const StripeFiles& stripe_files,
                     std::vector<int32_t>* erasures);
  // Regenerates `requested_stripes` from the stripes outside `erasures` (verifying extra
  // regenerated blocks against the cache) and stores their blocks as dirty data; returns the
  // stripes that got at least one block.
  std::unordered_set<int32_t> RepairRow(int64_t segment_size,
                                        const std::vector<int32_t>& requested_stripes,
                                        const std::vector<int32_t>& erasures);
  // Chooses the sources of a rebuild of more than P stripes: the stripes at `commit_id` plus the
  // set of older ones that agrees best with the rest, then repairs. `unavailable_stripes` are
  // the erasures after LoadForRepair. Empty when no stripe is older (nothing to do).
  std::unordered_set<int32_t> RebuildRow(int64_t commit_id, int64_t segment_size,
                                         const std::vector<int32_t>& requested_stripes,
                                         const std::vector<int32_t>& unavailable_stripes);
  // Writes the objects of `repaired` one after the other with repair_overwrite under
  // `commit_id` and records each success in the EC state. Returns the stripes that failed when
  // every stripe of `write_back_list` succeeded; otherwise throws EcErrorException
  // (INCOMPLETE_REPAIR; EPERM when the repair cannot succeed later, else EAGAIN). A deleted file
  // throws PosixErrorException (ENOENT).
  std::vector<int32_t> WriteBackAfterRepair(int64_t commit_id,
                                            const std::unordered_set<int32_t>& repaired,
                                            const std::vector<int32_t>& requested_stripes,
                                            const std::vector<int32_t>& write_back_list,
                                            const std::vector<int32_t>& erasures);
  // How the entries above end: releases the row through the manager (no asynchronous
  // reference, mode 0); a row without a manager is only unlocked. The row may be gone after.
  void ReleaseAfterRepair();
  // The stripes whose stored blocks disagree with the others; empty for a consistent row.
  // Writes nothing. Throws EcErrorException when the check cannot run or cannot attribute a
  // difference.
  std::set<int32_t> CheckRow(int64_t segment_size, const StripeFiles& stripe_files);
  // The stripes of `erasure_set` (at most P), outside `excluded`, whose stored block in some
  // block row differs from the block regenerated from the stripes outside `erasure_set`.
  std::set<int32_t> GetInconsistentStripes(const std::set<int32_t>& erasure_set,
                                           const std::vector<int32_t>& excluded,
                                           int64_t segment_size);

  bool IsStripeEncrypted(int32_t stripe) const;
  bool HasStripePersistentBlockLength(int32_t stripe) const;
  // A fresh pooled buffer of one block; for an encrypted stripe it enciphers what is copied in
  // as block `block_row` of the stripe.
  BufferView AllocateBlockBuffer(int32_t stripe, int32_t block_row) const;

 private:
  // The retry decisions' "keep retrying" answer.
  static constexpr int32_t kRetry = 9999;
  // Tasks of the row's groups run without a time-out.
  static constexpr int64_t kNoTimeout = -1;
  static int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

  // The per-stripe result that a failed write of a stripe gives, by its verdict.
  static int32_t ResultAfterError(StripeErrorMeaning meaning);
  // The line that WriteStripe logs for failure `e` of `stripe`, judged `meaning`.
  void LogWriteStripeFailure(int32_t stripe, const std::string& path, const NorvaneException& e,
                             StripeErrorMeaning meaning);

  // Throws EcErrorException (EIO, CONSISTENCY_CHECK_SEGMENT_INCONSISTENT) after an Error line:
  // an encrypted block row has a padding parity block while `stripes_with_data` hold data.
  void ThrowPaddedParityWithData(int32_t block_row,
                                 const std::vector<int32_t>& stripes_with_data) const;
  void VerifyRecoveredBlocks(int32_t block_row, const std::vector<int32_t>& erasures,
                             const std::vector<int32_t>& erasures_to_repair,
                             EcEncodeMemoryHolder* holder,
                             const std::vector<int64_t>& bytes_of_block);
  // The stored form of block `block_row` of `stripe` read through its cache into holder block
  // `stripe`, for the block-level truncate; false (after an Info line, and LOST for
  // ENTITY_NOT_FOUND) when the read failed.
  bool ReadBlockForTruncate(int32_t stripe, int32_t block_row, char* destination);
  // Throws the "Too many effective erasures for repair" failure: EIO when more than P erasures
  // remain without the `uncertain` ones (EC code `certain_code`), else EAGAIN.
  [[noreturn]] void ThrowTooManyErasures(int32_t num_erasures, int32_t uncertain,
                                         int32_t certain_code, bool blank_before_state);
  // The number of stripes among the erasures outside `unavailable` that hold a block unlike the
  // one regenerated from the rest; with `reject`, stopping early once the candidate is rejected
  // (-1: `unavailable` and the mismatches are more than one). A stripe counts once however many
  // of its blocks differ: a stripe that a torn write-back left at the other version differs in
  // every block it wrote, and is what the rebuild rewrites.
  int32_t CountRebuildMismatches(const std::vector<int32_t>& erasures,
                                 const std::vector<int32_t>& unavailable,
                                 const std::vector<std::vector<int64_t>>& block_map, bool reject);
  void MarkBlockRowLoaded(int32_t block_row);
  bool IsBlockRowLoaded(int32_t block_row) const;
  // Whether a write of `range_in_row` covers the stripe-0 block of every block row it touches.
  bool CoversFirstStripeBlocks(const Range& range_in_row) const;
  // first_stripe_unloaded_ marks: set, test and clear the mark of one block row.
  void SetFirstStripeUnloaded(int32_t block_row, bool unloaded);
  bool IsFirstStripeUnloaded(int32_t block_row) const;

  CodingRowManager* const manager_;
  EcStateHolder* const ec_state_holder_;
  CodingRowSegment* const segment_;
  const int64_t row_no_;
  const int32_t num_block_rows_;
  const int32_t data_blocks_;
  const int32_t code_blocks_;
  const int32_t num_stripes_;
  const int32_t block_size_;
  const bool block_level_striping_;
  const int64_t data_bytes_in_coding_row_;
  const int64_t data_bytes_in_block_row_;
  const uint64_t full_block_row_mask_;
  std::atomic<int64_t> last_release_time_ms_{0};
  std::atomic<bool> filled_sequentially_{false};
  std::atomic<uint64_t> release_order_{0};

  mutable Mutex state_mutex_;
  int32_t num_full_block_rows_ GUARDED_BY(state_mutex_) = 0;
  bool dirty_ GUARDED_BY(state_mutex_) = false;
  bool encoded_ GUARDED_BY(state_mutex_) = true;
  bool end_written_ GUARDED_BY(state_mutex_) = false;
  std::vector<uint64_t> block_row_stripes_ GUARDED_BY(state_mutex_);
  std::atomic<bool> doing_writeback_{false};
  bool starts_beyond_eof_ = false;  // read and written with the row lock held
  BlockMarker loaded_block_rows_ GUARDED_BY(state_mutex_);
  // Loaded block rows whose stripe-0 block the load left out (PrepareBlockRowsForWrite).
  BlockMarker first_stripe_unloaded_ GUARDED_BY(state_mutex_);
  const std::string lease_owner_;

  // Taken by ReleaseObjects alone. The pointers are set by AcquireObjects before the manager
  // hands the row out and read by the row's users under the row lock, without this mutex: they
  // carry no annotation of it.
  Mutex objects_mutex_;
  std::vector<CachedObject*> referenced_objects_;
  std::atomic<int32_t> async_error_{kNoAsyncError};
  // The row lock.
  Gate lock_gate_;
  ReedSolomonEncoder encoder_;
};

}  // namespace norvane

#endif  // NORVANE_EC_ROWS_CODING_ROW_H_
