// PlainFile: the I/O object of one open file of a live volume or of a snapshot. It keeps the
// file's segments (FileSegment, one per entry of the file's layout, ordered by start offset,
// never overlapping), builds them from the layouts the metadata service hands out (layouts only
// grow), opens the file with its size checks and repairs, fetches or creates missing segments at
// the metadata service, and is the size sink of its segments: their records become the file's
// record and go to the file-size updater.
//
// A PlainFile is made and configured by CreateSnapshottedFile (snapshotted_file.h); the
// open-file record opens it with OpenFile or OpenFromOpenState.
//
// Layouts, open responses and segment answers come from the metadata service: one that cannot be
// used is refused with PosixErrorException (EIO) for that open or fetch and changes nothing that
// later calls rely on.
//
// Thread-safety: internal locking; every operation may be called from any thread. Lock order:
// `segments_lock_`, `state_mutex_`, `allocated_bytes_lock_`. No lock is held while a storage or
// metadata request is out. Writes pass the file's write gate; a truncate, an EC-state update and
// a size validation hold it alone for their whole run, so that they order against the writes
// around them: writes that arrive meanwhile wait until it is free again, reads never wait for it.
// Syncs and flushes take turns with each other, and writes and reads go on while theirs run (a
// write that arrives meanwhile is left to the next one). A request waits at a gate only until
// its deadline and is then answered "later" (RequestDeadlineExceededException); work no request
// waits for waits as long as the gate is taken.

#ifndef NORVANE_FILE_PLAIN_FILE_H_
#define NORVANE_FILE_PLAIN_FILE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/base/range.h"
#include "client/cache/prefetch_operation.h"
#include "client/ec/segment/coded_segment_factory.h"
#include "client/file/file_io.h"
#include "client/io/file_size_sink.h"
#include "client/sync/gate.h"
#include "client/sync/mutex.h"
#include "client/tasks/task_group.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace norvane {

class AdvisoryLockManager;
class CacheConfiguration;
class CredentialsHolder;
class DeleteFileLimiter;
class Executor;
class FileKeyManager;
class FileSegment;
class FileSizeUpdater;
class OsdClientFactory;
class PatternDetector;
class PatternDetectorNg;

namespace pbrpc {
class MRCService;
class OSDWriteResponse;
}  // namespace pbrpc

// 0: an open checks the computed file size against the reported one; any other value: no check.
using FileSizeValidationMode = int32_t;

// The process-wide "segments" executor ("threads.segments" threads, made on first use).
Executor* GetSegmentsExecutor();
// Ends the threads of the "segments" and "segments_async" executors after their queued tasks;
// the next use starts them again. REQUIRES: no file of the process is open.
void ShutdownSegmentsExecutors();

// The median of a sorted list: the middle value, or the mean of the two middle values rounded
// up. REQUIRES: `values` is sorted and not empty (fatal).
int32_t GetMedian(const std::vector<int32_t>& values);

class PlainFile : public FileIO, public FileSizeSinkWithSource {
 public:
  using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;
  // (data, file range): stores read data in the caller's page cache.
  using PagecacheStoreCallback = std::function<void(const char*, const Range&)>;

  // The segment lookup result.
  struct SegmentLookup {
    FileSegment* next = nullptr;     // the first segment that starts after the offset
    FileSegment* segment = nullptr;  // the segment that holds the offset
  };

  // Object size and alignment shift of the read-ahead grid of a file's first layout.
  struct ReadaheadGeometry {
    int64_t object_size = 0;
    int64_t shift = 0;
  };

  // The pointers are not owned and outlive the file; `lock_manager` may be null. The segments of
  // erasure-coded layout entries come from `coded_segment_factory`; with an empty one such a file
  // does not open (PosixErrorException EIO).
  PlainFile(pbrpc::MRCService* mrc_service_client, OsdClientFactory* osd_client_factory,
            CredentialsHolder* credentials_holder, FileSizeUpdater* file_size_updater,
            AdvisoryLockManager* lock_manager, DeleteFileLimiter* delete_file_limiter,
            bool direct_io, FileSizeValidationMode file_size_validation_mode, bool no_data_access,
            PagecacheStoreCallback pagecache_store_cb, int64_t snapshot_version = 0,
            CodedSegmentFactory coded_segment_factory = MakeCodedSegment);
  // The construction arguments of `other` with another snapshot version.
  PlainFile(const PlainFile& other, int64_t snapshot_version);
  // REQUIRES: closed (Close) when it was opened.
  ~PlainFile() override;
  PlainFile(const PlainFile&) = delete;
  PlainFile& operator=(const PlainFile&) = delete;

  // ---- FileIO.
  void OpenFile(int32_t flags, const pbrpc::openResponse& response, bool may_retry_open,
                const OpenFileInfoHolder& open_file_info, bool preopen,
                PreopenDoneCallback preopen_done)
      EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_) override;
  void OpenFromOpenState(int32_t flags, const pbrpc::openResponse& response,
                         const FileSizeRecord& size_record,
                         const OpenFileInfoHolder& open_file_info)
      EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_) override;
  // Reads and writes (plain_file_io.cc). A negative offset or size, or a range that passes the
  // largest offset, is PosixErrorException EINVAL; so is any data operation on a file opened
  // without data access (EBADF).
  int32_t Read(ReadResultView* destination, const Range& range, bool direct_io,
               IoCompletion completion, uint64_t stream_key)
      EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_) override;
  int32_t Write(const char* data, const Range& range, bool synchronous, bool direct_io,
                IoCompletion completion, bool deallocate, bool clear_special_capabilities,
                uint64_t stream_key)
      EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_) override;
  // Truncate, sync, flush and sizes (plain_file_settle.cc).
  void Truncate(int64_t new_file_size, int64_t truncate_epoch)
      EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_) override;
  void Sync(bool datasync) EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_) override;
  void Flush(bool blocking) EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_) override;
  void DeleteFileData() EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_) override;
  osd::StorageService* GetLockingOsdClient() override { return GetLockingOsdClient(0, 0); }
  FileSizeRecord GetFileSizeRecord() override;
  void UpdateFileSizeFromStorage(const pbrpc::OSDWriteResponse& metadata_size)
      EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_) override;
  void DropCache() override;
  int64_t GetObjectSize() override;
  void SetMtime(int64_t mtime_ns) override;
  void ClearCacheConfigurationFlag() override;
  void ForgetFileHandle(const void* file_handle) override;
  // Erasure-coding maintenance and the maintenance attributes (plain_file_maintenance.cc).
  void CatchUpErasureCodedSegments()
      EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_) override;
  void CatchUp(int64_t segment_offset, const std::vector<int32_t>& stripes)
      EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_) override;
  void GetRebuildState(int64_t segment_offset, jni::EcRebuildState* state) override;
  void RebuildObject(int64_t segment_offset, int64_t object_no, const std::vector<int32_t>& stripes)
      EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_) override;
  void RebuildStripes(int64_t segment_offset, const std::vector<int32_t>& stripes)
      EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_) override;
  void CheckConsistencyAndRepair(int64_t segment_offset)
      EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_) override;
  bool GetClientXattr(const std::string& name, std::string* value) override;
  int32_t GetChangedObjects(int64_t* file_versions, int64_t* base_versions, int32_t count,
                            uint8_t* bitmap, int64_t bitmap_bytes)
      EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_) override;
  int32_t GetTotalStripeCount() override;
  int64_t ValidateFileSize() EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_) override;
  // Throws NorvaneException for an unsupported key owner and PosixErrorException (EIO) for a
  // response without storage descriptor or capability; passes on the layout's failures.
  void Reconfigure(const pbrpc::openResponse& response)
      EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_) override;
  void TryReconfigure(const pbrpc::FileLayout& layout)
      EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_) override;
  void ReconfigureAsync(const pbrpc::FileLayout& layout) override;
  void UpdateEcState() EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_) override;
  void Close() EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_) override;
  bool IsErasureCoded() override;
  std::string GetGlobalFileId() override;
  bool WasFileSizeFixedOnOpen() override;

  // ---- FileSizeSinkWithSource: the segments' size reports.
  void MarkModified() override;
  // `segment_start`: the reporting segment's start offset.
  void HandleNewFileSizeRecord(int64_t segment_start, const FileSizeRecord& record) override;
  void HandleNewCodingStripeFileSizeRecord(int64_t, const FileSizeRecord&) override {}
  // Keeps `record` as the file's record when it is newer; tells the read-ahead detector.
  virtual void UpdateFileSizeRecordIfNewer(const FileSizeRecord& record);

  // ---- Segments.
  // Applies `layout` to the segment list. On the file's first configuration the read-ahead grid
  // goes to `first_geometry` (when given) for the caller to hand to the classic detector once it
  // has released the lock.
  void ReconfigureUnmutexed(const pbrpc::FileLayout& layout,
                            std::optional<ReadaheadGeometry>* first_geometry = nullptr)
      REQUIRES(segments_lock_);
  // The segment holding `offset`, fetched (or, with `allocate_segment`, created) at the metadata
  // service when absent.
  SegmentLookup GetAndFetchSegment(int64_t offset, bool allocate_segment, bool truncate_new_segment,
                                   bool cache_absent_segments)
      EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_);
  // Lookup among the present segments.
  SegmentLookup FindSegmentUnmutexed(int64_t offset) const REQUIRES_SHARED(segments_lock_);
  // The end of file over segments of equal `segment_length`, and one bit per segment whose
  // truncate epoch is not `expected_epoch`. REQUIRES: at least one segment (fatal).
  void FindEofSegment(int64_t segment_length, int64_t expected_epoch, int64_t* eof,
                      std::vector<bool>* needs_fix) EXCLUDES(segments_lock_);
  // The record of the segment that holds the end of the file (file coordinates).
  FileSizeRecord ComputeFileSizeRecord() EXCLUDES(segments_lock_);
  void SetFileHasJustBeenCreated();
  osd::StorageService* GetLockingOsdClient(size_t segment_index, int32_t stripe_index);
  size_t GetSegmentCount();
  // REQUIRES: index < GetSegmentCount().
  FileSegment* GetSegment(size_t index);

  // ---- Layout helpers.
  // The effective format and schema of a layout entry; throw NorvaneException for an entry (or
  // a descriptor) that has only one of the two.
  pbrpc::OnDiskFormat GetOnDiskFormat(const pbrpc::Segment& segment)
      REQUIRES_SHARED(segments_lock_);
  pbrpc::DistributionSchema GetDistribution(const pbrpc::Segment& segment)
      REQUIRES_SHARED(segments_lock_);
  // REQUIRES: some stripe in the layout when no factor is given anywhere. Reads the storage
  // descriptor: Reconfigure calls it with segments_lock_ held, tests on a file no other thread
  // uses.
  int32_t GetReplicationFactor(const pbrpc::FileLayout& layout,
                               int index) const NO_THREAD_SAFETY_ANALYSIS;
  static ReadaheadGeometry ChooseReadaheadGeometry(const pbrpc::FileStorageDescriptor& descriptor,
                                                   const pbrpc::FileLayout& layout);
  // The largest multiple of `object_size` that does not exceed the largest int64.
  static int64_t UnboundedSegmentLength(int64_t object_size);

  // ---- Size records.
  // Asks the metadata service for the file's size and truncate epoch. RPC failures are thrown.
  void GetFileSizeAndTruncateEpoch(pbrpc::OSDWriteResponse* file_size)
      EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_);
  void AbsorbSegmentAllocatedBytesUnmutexed(int64_t segment_start, const FileSizeRecord& record)
      REQUIRES(allocated_bytes_lock_);
  // Fills `record`'s allocated sizes with the totals of all segments once every segment has
  // reported.
  void MaybeUpdateFileSizeWithAllocatedBytesUnmutexed(FileSizeRecord* record)
      REQUIRES_SHARED(allocated_bytes_lock_);
  FileSizeRecord GetOwnFileSizeRecord();

  // ---- Size polling.
  // (poll now, the configured stat count).
  std::pair<bool, int32_t> ShouldPollFileSize();
  void ResetFileSizePolling();
  void DisableFileSizePolling();

  // ---- Read and write helpers.
  // Starts the prefetch of `range` for the stream detector.
  void StartPrefetchRange(PrefetchOperation::Range prefetch_range);
  // Whether a byte-range lock covers part of the first or last block of `range`, with each end
  // measured in its own segment's blocks. Creates missing segments at the metadata service.
  bool CheckIfFirstOrLastSegmentBlockPartiallyLocked(const Range& range);
  // [begin, begin + size) widened to whole blocks of the segments holding its ends. Creates
  // missing segments at the metadata service.
  Range GetBlockAlignedRange(int64_t begin, int64_t size);
  // Follows the detector's write/sync pattern with the cache configuration and the gauges.
  void UpdateWriteSyncPattern();
  // Applies the file's lost-lock behaviour when a byte-range lock was lost.
  void HandleLostLocks();
  bool HasBeenOpenedForWriting();
  int GetNumberOfLocks();
  // The values of "norvane.health" and "norvane.ec_check_consistency".
  std::string BuildHealthReport();
  std::string BuildConsistencyReport();

  bool IsFileEncrypted() const { return key_manager_ != nullptr; }
  int32_t lost_lock_behavior() const { return lost_lock_behavior_.load(); }
  int64_t layout_version() const { return layout_version_.load(); }
  bool is_mixed_layout() const { return is_mixed_layout_.load(); }
  // A test's view: reads without segments_lock_, so only while no reconfiguration can run.
  CacheConfiguration* cache_configuration() const NO_THREAD_SAFETY_ANALYSIS {
    return cache_configuration_.get();
  }
  PatternDetector* pattern_detector() const { return pattern_detector_.get(); }
  int64_t snapshot_version() const { return snapshot_version_; }
  bool closed() const { return closed_.load(); }

 private:
  struct SizePollThrottle {
    std::atomic<int64_t> open_time_ms{0};
    std::atomic<bool> disabled{false};
    std::atomic<int64_t> stat_count{0};
    std::atomic<int64_t> last_poll_ms{0};
  };

  void CreatePatternDetector();
  // The checks and settings of an open; true when the segments' sizes are to be initialized
  // (InitializeSegmentSizes) before FinishOpenUnmutexed.
  bool OpenUnmutexed(int32_t flags, const pbrpc::openResponse& response, bool state_only,
                     const OpenFileInfoHolder& open_file_info, bool* has_write_permission)
      REQUIRES(segments_lock_);
  void FinishOpenUnmutexed(const pbrpc::openResponse& response) REQUIRES(segments_lock_);
  // Asks the storage services for the segments' sizes, checks them against the open answer and
  // fixes a writable file's inconsistent segments (keeping writes out meanwhile).
  void InitializeSegmentSizes(int32_t flags, const pbrpc::openResponse& response,
                              bool may_retry_open, bool has_write_permission)
      EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_);
  FileSizeRecord ComputeFileSizeRecordUnmutexed() REQUIRES_SHARED(segments_lock_);
  static FileSizeRecord ComputeFileSizeRecordOf(const std::vector<FileSegment*>& segments);
  void FindEofSegmentUnmutexed(int64_t segment_length, int64_t expected_epoch, int64_t* eof,
                               std::vector<bool>* needs_fix) REQUIRES_SHARED(segments_lock_);
  static void FindEofSegmentOf(const std::vector<FileSegment*>& segments,
                               int64_t segment_length, int64_t expected_epoch, int64_t* eof,
                               std::vector<bool>* needs_fix);
  // Refuses a layout that cannot be applied over the present segments (EIO).
  void ValidateLayoutUnmutexed(const pbrpc::FileLayout& layout) REQUIRES_SHARED(segments_lock_);
  // Whether the present segment `segment` stands for the layout entry.
  bool MatchesEntry(const FileSegment& segment, const pbrpc::Segment& entry,
                    int64_t object_size) const;
  // Throws NorvaneException unless an encrypted file's format stores block lengths.
  void CheckEncryptedFormat(const pbrpc::OnDiskFormat& format) const;
  void SetOnDiskFormatUnmutexed(const pbrpc::OnDiskFormat& format) REQUIRES(segments_lock_);
  std::unique_ptr<FileSegment> BuildSegmentUnmutexed(const pbrpc::FileLayout& layout, int index,
                                                     const pbrpc::OnDiskFormat& format,
                                                     const pbrpc::DistributionSchema& schema)
      REQUIRES_SHARED(segments_lock_);
  // Starts one object prefetch for the window detector; returns the bytes the segments cover
  // (0 when it failed). Runs inside the detector's prefetch callback, with the detector's mutex
  // held: it waits for nothing.
  int64_t StartPrefetchObject(const Range& range);
  // The present segment that holds `offset`, for a prefetch: none when the file's segments do not
  // hold it yet (the read that needs it fetches it) or a truncate of it is still out.
  SegmentLookup FindSegmentForPrefetch(int64_t offset) EXCLUDES(segments_lock_, state_mutex_);
  // The present segments, in order. They stay valid after segments_lock_ is let go: segments are
  // added, never removed, while the file lives.
  std::vector<FileSegment*> SegmentList() EXCLUDES(segments_lock_);
  // What a request waited for at one of the file's gates, for its "later" answer: `what` and
  // " of " and the file's id.
  GateWaitText WaitText(const char* what);
  // Flush; `*dropped` (when given) tells whether it failed other than by running out of the
  // request's time: a segment's failed flush, or a lost lock, leaves the unwritten data dropped.
  void FlushTellingDrops(bool blocking, bool* dropped)
      EXCLUDES(segments_lock_, state_mutex_, allocated_bytes_lock_);
  // A segment that GetAndFetchSegment created for a truncated file is truncated by the thread
  // that created it, without segments_lock_, inside the segment's gate (segments_being_truncated_);
  // other lookups that find it wait until that is done, until the request's deadline.
  void WaitUntilSegmentTruncated(const FileSegment* segment) EXCLUDES(state_mutex_);
  // Throws PosixErrorException EBADF for a file opened without data access.
  void RequireDataAccess(const char* operation) const;
  // The length by which segments are numbered: the layout's first segment length, or the
  // derived length of a first segment without one. REQUIRES: a segment.
  int64_t FirstSegmentLengthUnmutexed() const REQUIRES_SHARED(segments_lock_);
  // Throws NorvaneException "Not supported" (logged) for a mixed layout.
  void RefuseMixedLayout() const;
  // The file-wide object size, or the first segment's.
  int64_t FileObjectSizeUnmutexed() const REQUIRES_SHARED(segments_lock_);
  int32_t GetTotalStripeCountUnmutexed() REQUIRES_SHARED(segments_lock_);
  std::string EcStateReport();
  std::string ChangedObjectsReport();
  std::string LocksReport();
  std::string RebuildStateReport(const std::string& name);

  pbrpc::MRCService* const mrc_service_client_;
  OsdClientFactory* const osd_client_factory_;
  CredentialsHolder* const credentials_holder_;
  FileSizeUpdater* const file_size_updater_;
  AdvisoryLockManager* const lock_manager_;
  DeleteFileLimiter* const delete_file_limiter_;
  std::string global_file_id_;
  pbrpc::FileStorageDescriptor file_storage_descriptor_ GUARDED_BY(segments_lock_);
  std::atomic<int32_t> lost_lock_behavior_{pbrpc::LOST_LOCK_IO_ERROR};
  const FileSizeValidationMode file_size_validation_mode_;
  // Shared: segments built with an earlier configuration keep it while the file lives.
  std::shared_ptr<CacheConfiguration> cache_configuration_ GUARDED_BY(segments_lock_);
  // The configuration has been given the file's on-disk format.
  bool cache_configuration_formatted_ GUARDED_BY(segments_lock_) = false;
  Mutex dropped_writes_mutex_;
  // The failure text of a post-lock flush that dropped unwritten data, until a sync reports it
  // (as EIO, once): nobody else was told, and the client that wrote the data must not hear that
  // it is durable. Empty when there is none.
  std::string dropped_writes_ GUARDED_BY(dropped_writes_mutex_);
  // The write gate: writes pass it together (SharedGateScope) for their whole run; a truncate,
  // an EC-state update and a size validation hold it alone (GateScope) for theirs, so that they
  // order against the writes around them. A closer waiting holds off the writes that come after
  // it, and waits for those passing. Reads never wait for it.
  Gate write_gate_;
  // Syncs and flushes take turns: one at a time, and writes and reads go on beside them.
  Gate settle_turn_;
  std::unique_ptr<PatternDetector> pattern_detector_;
  std::shared_ptr<PatternDetectorNg> pattern_detector_ng_;
  SizePollThrottle size_poll_throttle_;
  // The queued reconfigurations (ReconfigureAsync): work of the background, which the bound of
  // the request that opened the file does not bind.
  TaskGroup async_tasks_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> all_writes_synchronous_{true};
  std::atomic<bool> written_since_flush_{false};
  std::atomic<int32_t> implicit_locking_mode_{0};
  int32_t fsync_behavior_ = pbrpc::AS_REQUESTED;
  std::atomic<bool> prefetching_disabled_{false};
  ReaderWriterMutex segments_lock_;
  std::vector<std::unique_ptr<FileSegment>> segments_ GUARDED_BY(segments_lock_);
  std::atomic<int64_t> layout_fetch_time_ms_{0};
  std::atomic<int64_t> last_write_time_ns_{0};
  Mutex state_mutex_;
  bool opened_for_writing_ GUARDED_BY(state_mutex_) = false;
  bool size_fixed_at_open_ GUARDED_BY(state_mutex_) = false;
  FileSizeRecord file_size_record_ GUARDED_BY(state_mutex_);
  ReaderWriterMutex allocated_bytes_lock_;
  // Keyed by the start offset of the segment as built.
  std::unordered_map<int64_t, std::vector<pbrpc::AllocatedSizeRecord>> file_allocated_bytes_
      GUARDED_BY(allocated_bytes_lock_);
  int32_t write_sync_pattern_ GUARDED_BY(state_mutex_) = 0;
  // New segments of a truncated file whose truncate is still out, each with the gate its
  // truncating thread holds alone meanwhile.
  struct SegmentBeingTruncated {
    const FileSegment* segment;
    std::shared_ptr<Gate> truncated;
  };
  std::vector<SegmentBeingTruncated> segments_being_truncated_ GUARDED_BY(state_mutex_);
  std::atomic<int64_t> layout_version_{0};
  std::atomic<bool> is_erasure_coded_{false};  // written under segments_lock_
  std::atomic<bool> is_mixed_layout_{false};
  std::shared_ptr<FileKeyManager> key_manager_;
  // Configurations and key managers replaced while segments built with them exist.
  std::vector<std::shared_ptr<void>> retired_resources_ GUARDED_BY(segments_lock_);
  const bool direct_io_;
  const bool no_data_access_;
  const PagecacheStoreCallback pagecache_store_cb_;
  const int64_t snapshot_version_;
  const CodedSegmentFactory coded_segment_factory_;
  int64_t ctime_at_open_s_ = 0;
};

}  // namespace norvane

#endif  // NORVANE_FILE_PLAIN_FILE_H_
