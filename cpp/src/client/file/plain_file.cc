/*
 * Serves one open file as a list of segments ordered by start offset and keeps the file's size
 * record in step with theirs. Layouts arrive by Reconfigure, by a background task or with the
 * answer to a segment lookup, and end in ReconfigureUnmutexed, which inserts the new segments. A
 * layout must be in place before an open, which refuses a file without segments. OpenFile then
 * settles the sizes with the storage services, and size records flow from segment to file,
 * detector and size updater. segments_lock_ guards the list and is released before size, lookup
 * and truncate requests go out.
 */
#include "client/file/plain_file.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/scope_guard.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/cache/crypto/key_manager.h"
#include "client/file/advisory_lock_manager.h"
#include "client/file/file_constants.h"
#include "client/file/file_size_updater.h"
#include "client/file/storage_descriptor_check.h"
#include "client/io/credentials_holder.h"
#include "client/io/file_size_record.h"
#include "client/log/logging.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "client/oft/open_file_info.h"
#include "pbrpc/RPC.pb.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/readahead/pattern_detector.h"
#include "client/readahead/pattern_detector_ng.h"
#include "client/readahead/pattern_detector_ng_config.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/segment/base_file.h"
#include "client/segment/file_segment.h"
#include "client/segment/striped_segment.h"
#include "client/threads/operation_context.h"
#include "client/threads/request_deadline.h"
#include "client/threads/thread_pool_executor.h"
#include "client/threads/trace.h"
#include "client/util/feature_flag.h"

namespace norvane {


namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr int32_t kOTrunc = 512;
constexpr int32_t kAccessModeMask = 3;
constexpr int32_t kORdOnly = 0;
// Upper bound on the data stripes of a coded layout; BuildSegmentUnmutexed refuses a schema that
// names more.
constexpr int32_t kMaxDataStripes = 64;

// Layouts and descriptors carry encryption keys, so messages and logs print them through the
// printer that leaves secrets out.
std::string Short(const google::protobuf::Message& message) {
  return rpc::MessageToStringWithoutSecrets(message, true);
}

// Logs and throws a refused check the way the file layer reports them.
[[noreturn]] void ThrowCheck(const std::string& check, const std::string& message) {
  LOG(ERROR) << "Throwing as " << check << " has failed: " << message;
  throw NorvaneException(check + " has failed: " + message);
}

// Never destroyed: background tasks of files may still end while statics go away.
ProcessWidePool& SegmentsAsyncPools() {
  static ProcessWidePool* const pools = new ProcessWidePool([] {
    return std::make_unique<ThreadPoolExecutor>("segments_async", threadsSegmentsAsync.Get(), -1);
  });
  return *pools;
}

// Work whose caller waits for it, such as the size requests of an open, runs here, while
// background reconfigurations run on the separate "segments_async" pool.
ProcessWidePool& SegmentsPools() {
  static ProcessWidePool* const pools = new ProcessWidePool(
      [] { return std::make_unique<ThreadPoolExecutor>("segments", threadsSegments.Get(), -1); });
  return *pools;
}

Executor* GetSegmentsAsyncExecutor() { return SegmentsAsyncPools().Get(); }

// The truncate epoch decides first and the size counts only between equal epochs. Computed epoch 3
// with size 100 is below epoch 4 with size 0, while epoch 5 with size 0 is not below epoch 4 with
// size 100.
bool EpochAndSizeBelow(const pbrpc::UpdateFileSizeRequest_FileSizeRecord& computed,
                       int64_t epoch, int64_t size) {
  if (computed.truncate_epoch() != epoch) return computed.truncate_epoch() < epoch;
  return computed.logical_size_in_bytes() < size;
}

}  // namespace

Executor* GetSegmentsExecutor() { return SegmentsPools().Get(); }

void ShutdownSegmentsExecutors() {
  SegmentsAsyncPools().Shutdown();
  SegmentsPools().Shutdown();
}

// REQUIRES: a non-empty list in ascending order; anything else is fatal. An even count gives the
// mean of the two middle values, rounded up for values that are not negative: {1, 2, 3, 4} gives
// (2 + 3 + 1) / 2 = 3.
int32_t GetMedian(const std::vector<int32_t>& values) {
  CHECK(!values.empty() && std::is_sorted(values.begin(), values.end()))
      << "median of an unsorted or empty list";
  const size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2] + 1) / 2;
}

// ---- Construction.

PlainFile::PlainFile(pbrpc::MRCService* mrc_service_client, OsdClientFactory* osd_client_factory,
                     CredentialsHolder* credentials_holder, FileSizeUpdater* file_size_updater,
                     AdvisoryLockManager* lock_manager, DeleteFileLimiter* delete_file_limiter,
                     bool direct_io, FileSizeValidationMode file_size_validation_mode,
                     bool no_data_access, PagecacheStoreCallback pagecache_store_cb,
                     int64_t snapshot_version, CodedSegmentFactory coded_segment_factory)
    : mrc_service_client_(mrc_service_client),
      osd_client_factory_(osd_client_factory),
      credentials_holder_(credentials_holder),
      file_size_updater_(file_size_updater),
      lock_manager_(lock_manager),
      delete_file_limiter_(delete_file_limiter),
      file_size_validation_mode_(file_size_validation_mode),
      async_tasks_(GetSegmentsAsyncExecutor(), nullptr,
                   TaskGroup::ForBackground{"the reconfiguration of an open file"}),
      direct_io_(direct_io),
      no_data_access_(no_data_access),
      pagecache_store_cb_(std::move(pagecache_store_cb)),
      snapshot_version_(snapshot_version),
      coded_segment_factory_(std::move(coded_segment_factory)) {
  CreatePatternDetector();
  // The grace period in ShouldPollFileSize counts from here, until ResetFileSizePolling starts it
  // again.
  size_poll_throttle_.open_time_ms = GetClock()->GetSystemCoarseTimeMs();
  // The destructor takes the file out of the gauge that matches write_sync_pattern_ at that time,
  // so code that changes the pattern must move the count from one gauge to the other as well.
  clientFileCurrentWriteUndecided.IncrementBy(1);
  fileCurrentOpenFileIo.Increment();
}

// Takes over the collaborators and settings of `other` but none of its segments, layout or sizes.
// The new object needs its own Reconfigure and open before it can serve anything.
PlainFile::PlainFile(const PlainFile& other, int64_t snapshot_version)
    : PlainFile(other.mrc_service_client_, other.osd_client_factory_, other.credentials_holder_,
                other.file_size_updater_, other.lock_manager_, other.delete_file_limiter_,
                other.direct_io_, other.file_size_validation_mode_, other.no_data_access_,
                other.pagecache_store_cb_, snapshot_version, other.coded_segment_factory_) {}

PlainFile::~PlainFile() {
  // Reconfiguration tasks hold `this` and may insert segments, so they must end before the
  // segments are closed or any member goes away.
  async_tasks_.Join();
  // A file that failed its configuration was never opened nor closed; its segments still wait
  // for their prefetches before they go.
  if (!closed_.load()) {
    for (const auto& segment : segments_) segment->Close();
  }
  fileCurrentOpenFileIo.DecrementBy(1);
  int32_t pattern;
  {
    MutexLock lock(&state_mutex_);
    pattern = write_sync_pattern_;
  }
  if (pattern == 0) clientFileCurrentWriteUndecided.DecrementBy(1);
  if (pattern == 1) clientFileCurrentWriteNonsync.DecrementBy(1);
  if (pattern == 2) clientFileCurrentWriteSync.DecrementBy(1);
}

// Makes exactly one of the two detectors and leaves the other pointer null. Code that feeds a
// detector therefore tests the pointer first, and the feature flag is not read again for this
// file.
void PlainFile::CreatePatternDetector() {
  if (features::pattern_detector_ng.IsEnabled()) {
    pattern_detector_ng_ = std::make_shared<PatternDetectorNg>(GetPatternDetectorNgConfig());
    // The file's own size record starts empty; a record that is not newer never reaches the
    // detector, which needs a size before its first read.
    pattern_detector_ng_->SetFileSize(0);
  } else {
    // The detector calls back from RecordRead and RecordWrite, and from the open path.
    pattern_detector_ = std::make_unique<PatternDetector>(
        3, [this](const Range& range) { return StartPrefetchObject(range); });
  }
  CHECK(pattern_detector_ || pattern_detector_ng_) << "pattern_detector_ || pattern_detector_ng_";
}

// ---- Layout reconfiguration.

void PlainFile::Reconfigure(const pbrpc::openResponse& response) {
  // Refused before the descriptor replaces the one the file serves from.
  CheckOpenResponse(global_file_id_, response);
  const pbrpc::FileStorageDescriptor& fsd = response.file_storage_descriptor();
  // Filled by ReconfigureUnmutexed only while no layout version has been applied yet. It carries
  // the values out of the locked block, because the detector may be set up only after the lock is
  // gone.
  std::optional<ReadaheadGeometry> geometry;
  std::string detector_name;
  {
    // One writer lock covers the step from the descriptor to the segments, so a reader does not
    // see the new descriptor or file id together with the old segment list.
    WriterMutexLock segments_lock(&segments_lock_);
    file_storage_descriptor_ = fsd;
    // Without a format of its own the descriptor leaves the format to the segments, which may
    // differ from one another, so the file counts as mixed from the start. ReconfigureUnmutexed
    // may still set the flag later.
    is_mixed_layout_.store(!fsd.has_on_disk_format());
    global_file_id_ = file_storage_descriptor_.access_capability().global_file_id();
    lost_lock_behavior_.store(response.effective_io_policy().lost_lock_behavior());

    if (response.has_encryption_context() && !no_data_access_) {
      // The key manager accepts system keys only; a context of another owner is refused before
      // it is built.
      if (response.encryption_context().key_owner() != pbrpc::FileEncryptionContext::SYSTEM) {
        ThrowCheck("encryption_context.key_owner() == pbrpc::FileEncryptionContext_FileKeyOwner_SYSTEM",
                   "Unsupported key owner scheme");
      }
      // Segments built earlier were given a raw pointer to this manager through BaseFileFactory,
      // so a replaced manager is kept in retired_resources_ instead of being destroyed under them.
      // With no segments nobody was given it and it may go at once.
      if (key_manager_ != nullptr && !segments_.empty()) {
        retired_resources_.push_back(key_manager_);
      }
      // Takes the address of global_file_id_, which was set to the id from the new descriptor a
      // few lines above. Keep that order.
      key_manager_ = std::make_shared<FileKeyManager>(response.encryption_context(),
                                                      &global_file_id_);
    }

    // Built after the key manager, because the last argument says whether the file has one. A
    // manager kept from an earlier response counts too.
    auto configuration = std::make_shared<CacheConfiguration>(
        response.effective_io_policy(), direct_io_, response.stat().posix_attrs().size(),
        key_manager_ != nullptr);
    // Kept for the same reason as a replaced key manager: existing segments were built with a raw
    // pointer to this configuration.
    if (cache_configuration_ != nullptr && !segments_.empty()) {
      retired_resources_.push_back(cache_configuration_);
    }
    cache_configuration_ = std::move(configuration);
    // The new configuration has no on-disk format yet. With the flag cleared, ReconfigureUnmutexed
    // sets the format of the first entry even when it keeps the first segment and builds none
    // there.
    cache_configuration_formatted_ = false;

    if (file_storage_descriptor_.access_capability().access_mode() !=
        pbrpc::FileAccessCapability::READ_ONLY) {
      // state_mutex_ is taken inside segments_lock_, here and in the open path; keep that order.
      // The flag must be set before the segments are built, because BuildSegmentUnmutexed reads it
      // to decide whether they are writable.
      MutexLock lock(&state_mutex_);
      opened_for_writing_ = true;
    }
    ReconfigureUnmutexed(file_storage_descriptor_.file_layout(), &geometry);
    detector_name = global_file_id_;
  }
  // The detector runs its prefetch callback, which takes `segments_lock_`, under its own mutex:
  // it is set up only after the lock is released.
  if (geometry.has_value() && pattern_detector_ != nullptr) {
    pattern_detector_->SetName(detector_name);
    pattern_detector_->SetObjectSize(geometry->object_size);
    pattern_detector_->SetAlignmentShift(geometry->shift);
  }
}

// The largest whole number of objects that fits into int64_t, used for a segment whose layout
// entry has no length. With objects of 131072 bytes the remainder is 131071 and the result is
// 9223372036854644736. REQUIRES: object_size is not zero.
int64_t PlainFile::UnboundedSegmentLength(int64_t object_size) {
  return kMaxInt64 - (kMaxInt64 % object_size);
}

// Picks the object size and the shift that line readahead up with the objects. A format in the
// descriptor wins, then that of a single segment, then that of the second of several. An object
// size of zero or less is returned as it is, for the caller to refuse.
PlainFile::ReadaheadGeometry PlainFile::ChooseReadaheadGeometry(
    const pbrpc::FileStorageDescriptor& descriptor, const pbrpc::FileLayout& layout) {
  ReadaheadGeometry geometry;
  if (descriptor.has_on_disk_format() || layout.segment_size() == 0) {
    geometry.object_size = descriptor.on_disk_format().object_size_bytes();
  } else if (layout.segment_size() == 1) {
    geometry.object_size = layout.segment(0).on_disk_format().object_size_bytes();
  } else {
    geometry.object_size = layout.segment(1).on_disk_format().object_size_bytes();
    if (geometry.object_size > 0) {
      // Adding the shift to a file offset puts the object boundaries after the first segment on
      // multiples of the object size. With a first segment of 10 MiB and objects of 4 MiB the
      // shift is 4 - 10 % 4 = 2 MiB, so the second segment's start at 10 MiB maps to 12 MiB. A
      // first segment of whole objects would give a full object here, which the next line turns
      // into 0.
      geometry.shift = geometry.object_size - layout.segment(0).length() % geometry.object_size;
      if (geometry.shift == geometry.object_size) geometry.shift = 0;
    }
  }
  return geometry;
}

// Changes nothing, so a refused layout leaves the file as it was. Fewer entries than existing
// segments are refused because the list only grows: other threads use raw segment pointers after
// they have released segments_lock_.
void PlainFile::ValidateLayoutUnmutexed(const pbrpc::FileLayout& layout) {
  if (static_cast<size_t>(layout.segment_size()) < segments_.size()) {
    RefuseFromMetadataService(global_file_id_,
                              "Shrinking segments list are currently unsupported: " +
                                  std::to_string(layout_version_.load()) + " new: " +
                                  Short(layout));
  }
  CheckFileLayout(global_file_id_, file_storage_descriptor_, layout);
}

// Tells ReconfigureUnmutexed whether the segment at an entry's index can stay. A false answer
// makes it build a new segment and insert it in front of this one.
bool PlainFile::MatchesEntry(const FileSegment& segment, const pbrpc::Segment& entry,
                             int64_t object_size) const {
  if (entry.length() > 0) return segment.MatchesLayoutSegment(entry);
  // An entry without a length covers the whole file from byte 0 with the derived length.
  return segment.GetStartOffset() == 0 &&
         segment.GetRange().size() == UnboundedSegmentLength(object_size);
}

// Walks the layout and the segment list side by side. A match keeps the segment, a mismatch
// inserts a new one at that index and moves the rest up. With segments at 0 and 20 and a layout of
// 0, 10 and 20, entry 0 is kept, entry 10 is inserted at index 1, and entry 20 then meets the old
// segment at index 2. REQUIRES: segments_lock_ held for writing.
void PlainFile::ReconfigureUnmutexed(const pbrpc::FileLayout& layout,
                                     std::optional<ReadaheadGeometry>* first_geometry) {
  // Stamped before the version test, because an answer with a version already in place still
  // confirms that the layout is current. GetAndFetchSegment measures the age of a known absence
  // from this time.
  layout_fetch_time_ms_.store(GetClock()->GetSteadyCoarseTimeMs());
  // Version 0 means an unversioned layout and is applied whatever version is in place; any other
  // version must be higher than the stored one.
  if (layout.version() != 0 && layout_version_.load() >= layout.version()) return;
  ValidateLayoutUnmutexed(layout);
  segments_.reserve(static_cast<size_t>(layout.segment_size()));
  const bool had_segments = !segments_.empty();

  // No versioned layout has been applied so far, so the readahead geometry is chosen now. Callers
  // that cannot set up the detector pass no output, but the object size is checked for them too.
  if (layout_version_.load() == 0) {
    const ReadaheadGeometry geometry = ChooseReadaheadGeometry(file_storage_descriptor_, layout);
    if (geometry.object_size <= 0) {
      RefuseFromMetadataService(global_file_id_,
                                "object_size != 0 has failed: " + Short(file_storage_descriptor_));
    }
    if (first_geometry != nullptr) *first_geometry = geometry;
  }

  std::unique_ptr<pbrpc::DistributionSchema> first_schema;
  for (int i = 0; i < layout.segment_size(); ++i) {
    const pbrpc::Segment& entry = layout.segment(i);
    const pbrpc::OnDiskFormat format = GetOnDiskFormat(entry);
    const pbrpc::DistributionSchema schema = GetDistribution(entry);
    const size_t index = static_cast<size_t>(i);
    // A configuration made by a later open response has no format yet when the first segment
    // is kept; segments built with it need one.
    if (i == 0 && !cache_configuration_formatted_) {
      if (key_manager_ != nullptr) CheckEncryptedFormat(format);
      SetOnDiskFormatUnmutexed(format);
    }
    if (index < segments_.size() &&
        MatchesEntry(*segments_[index], entry, format.object_size_bytes())) {
      continue;
    }
    // The schemas compared are those of the segments built in this pass; kept segments have
    // skipped this step. The first one becomes the reference, and a later one that serializes
    // differently marks the file as mixed. Nothing in this method clears that mark.
    if (first_schema == nullptr) {
      first_schema = std::make_unique<pbrpc::DistributionSchema>(schema);
    } else {
      if (!first_schema->has_data_stripe_count()) {
        ThrowCheck("first_effective_distribution_schema->has_data_stripe_count()",
                   "invalid distribution_schema: " + Short(*first_schema));
      }
      if (!is_mixed_layout_.load() &&
          first_schema->SerializeAsString() != schema.SerializeAsString()) {
        is_mixed_layout_.store(true);
      }
    }
    // Both checks come before this entry's key is stored or its segment is built, so a bad entry
    // adds nothing to the key manager or the list. Segments inserted for earlier entries stay.
    if (key_manager_ != nullptr) {
      CheckEncryptedFormat(format);
      if (entry.encryption_key().segment_key().empty()) {
        ThrowCheck("!segment.encryption_key().segment_key().empty()",
                   "Received empty segment key for " + global_file_id_ + "! " + Short(layout));
      }
    }
    // The cache configuration carries the format of the first segment, so a new segment at index 0
    // sets it again even when the configuration already had one.
    if (i == 0) SetOnDiskFormatUnmutexed(format);
    // The key is filed under the entry's start offset and must be in place before the segment is
    // built, since the base files are made with this key manager.
    if (key_manager_ != nullptr) {
      key_manager_->SetSegmentKey(entry.start_offset(), entry.encryption_key());
    }
    std::unique_ptr<FileSegment> segment = BuildSegmentUnmutexed(layout, i, format, schema);
    // InitializeSegmentSizes settles the segments that are listed while a file is being opened. A
    // segment that joins a list already in place is marked here instead.
    if (had_segments) segment->MarkFileSizeInitialized();
    // The offset is read before the move, which leaves `segment` empty. The map entry below is
    // required by AbsorbSegmentAllocatedBytesUnmutexed, which is fatal without one. It starts
    // empty, meaning "no figures yet", and try_emplace leaves an existing entry's figures alone.
    const int64_t start = segment->GetStartOffset();
    segments_.insert(segments_.begin() + i, std::move(segment));
    WriterMutexLock allocated(&allocated_bytes_lock_);
    file_allocated_bytes_.try_emplace(start);
  }
  // Stored last: if an entry throws, the old version stays and the same layout can be applied
  // again, when the segments already inserted match their entries and are kept. Lock-free readers
  // of the version also see it move only after the list is complete.
  layout_version_.store(layout.version());
}

void PlainFile::CheckEncryptedFormat(const pbrpc::OnDiskFormat& format) const {
  // Checked before the format reaches the cache configuration, which cannot take an encrypted
  // file in an older format.
  if (format.persistent_format() != pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH) {
    ThrowCheck("persistent_format == pbrpc::PersistentFormat::V3_METADATA_HEADER_4K_BLOCK_LENGTH",
               "Cannot open encrypted file " + global_file_id_ + ": " +
                   " Persistent format V3 (block length support) required, but " +
                   pbrpc::PersistentFormat_Name(format.persistent_format()) +
                   " enabled. Please ensure there is a policy for V3 in place! " +
                   Short(format));
  }
}

void PlainFile::SetOnDiskFormatUnmutexed(const pbrpc::OnDiskFormat& format) {
  cache_configuration_->SetOnDiskFormat(format);
  cache_configuration_formatted_ = true;
}

namespace {

// Striped block by block, a data object of a coding row at least one block per data stripe long
// gives each data stripe an equal share of it, at the share's place in the stripe's object. The
// shares must be whole blocks: otherwise a data object's blocks reach into the next object's
// share, and a write of a block there spans two of the stripe's blocks. Smaller objects are
// dealt out block by block over the whole row, and striping by object has no shares.
bool SplitsIntoWholeBlocks(const pbrpc::DistributionSchema& schema, int64_t object_size,
                           int32_t block_size) {
  if (!schema.has_striping_method() ||
      schema.striping_method() != pbrpc::DistributionSchema::BLOCK_LEVEL) {
    return true;
  }
  // Computed in 64 bits so that the product cannot overflow. With blocks of 4096 bytes and 4 data
  // stripes a row is 16384 bytes and an object of 131072 splits into 8 rows. With 3 stripes a row
  // is 12288 bytes and the same object leaves 8192 over, so it is refused, while an object of 8192
  // is shorter than a row and passes.
  const int64_t blocks_of_a_row = int64_t{schema.data_stripe_count()} * block_size;
  return object_size < blocks_of_a_row || object_size % blocks_of_a_row == 0;
}

}  // namespace

// Builds the storage side of one layout entry, striped or coded, and wraps it in a FileSegment;
// the caller inserts the result. Size records travel from the base to the FileSegment and from
// there to UpdateFileSizeRecordIfNewer. REQUIRES: segments_lock_ held for writing, with the cache
// format and the entry's key already set.
std::unique_ptr<FileSegment> PlainFile::BuildSegmentUnmutexed(
    const pbrpc::FileLayout& layout, int index, const pbrpc::OnDiskFormat& format,
    const pbrpc::DistributionSchema& schema) {
  const pbrpc::Segment& entry = layout.segment(index);
  const BaseFileFactory factory(osd_client_factory_, credentials_holder_, format,
                                cache_configuration_.get(), key_manager_.get());
  const int64_t object_size = format.object_size_bytes();
  const int32_t block_size = format.block_size_bytes();
  // An entry without a length covers the whole file from byte 0 and its start offset is ignored,
  // in line with what MatchesEntry accepts for such an entry.
  const bool bounded = entry.length() > 0;
  const int64_t length = bounded ? entry.length() : UnboundedSegmentLength(object_size);
  const int64_t start = bounded && entry.has_start_offset() ? entry.start_offset() : 0;
  // Written as a subtraction because start + length could overflow int64_t. The length is positive
  // in the bounded case, so the right side cannot overflow.
  if (start < 0 || (bounded && start > kMaxInt64 - length)) {
    RefuseFromMetadataService(global_file_id_, "segment outside the file: " + Short(entry));
  }

  std::function<void(int64_t)> evicted;
  // The base counts objects from the segment's start, the detector works with file offsets. Object
  // 2 of 4 MiB in a segment that starts at 10 MiB is reported as 10 + 2 * 4 = 18 MiB. The callback
  // stays empty when the file uses the other detector.
  if (pattern_detector_ != nullptr) {
    PatternDetector* detector = pattern_detector_.get();
    evicted = [detector, start, object_size](int64_t object_no) {
      detector->PrefetchedObjectEvicted(start + object_no * object_size);
    };
  }
  bool writable;
  {
    // Fixes the mode the segment is built with. If a later open is the first one with write
    // permission, OpenUnmutexed switches the existing segments with SetWritable.
    MutexLock lock(&state_mutex_);
    writable = opened_for_writing_;
  }
  const int32_t replication_factor = GetReplicationFactor(layout, index);

  std::unique_ptr<BaseSegment> base;
  if (schema.coding_method() != pbrpc::DistributionSchema::REED_SOLOMON) {
    // Turns a range inside an object into a range of the file: with a start of 1048576, object 2
    // of 131072 bytes and r.Begin() of 4096 the data is stored at 1314816. The callback is checked
    // when data arrives and not at construction, so a file may lack one as long as nothing is
    // stored.
    auto store = [this, start, object_size](int64_t object_no, const char* data, const Range& r) {
      CHECK(pagecache_store_cb_) << "pagecache_store_cb_";
      pagecache_store_cb_(data, Range(start + object_no * object_size + r.Begin(), r.size()));
    };
    base = std::make_unique<StripedSegment>(factory, global_file_id_, entry.start_offset(),
                                            entry.length(), object_size, block_size,
                                            replication_factor, schema, writable,
                                            std::move(evicted), std::move(store));
  } else {
    is_erasure_coded_ = true;
    // Reaches beyond this segment: the configuration is shared by the segments built with it, so
    // asynchronous write-back is ruled out for them as well.
    cache_configuration_->set_async_writeback_allowed(false);
    // The stripe count is tested before the divisions by it, and && stops at the first failure, so
    // a count of 0 is refused instead of dividing by zero. The length must be whole rows of
    // objects: with 4 data stripes and objects of 131072 bytes a row is 524288 bytes, and a
    // segment of 1 GiB holds 2048 rows.
    const bool valid_ec_file_layout =
        (schema.striping_method() == pbrpc::DistributionSchema::BLOCK_LEVEL ||
         schema.striping_method() == pbrpc::DistributionSchema::OBJECT_LEVEL) &&
        schema.data_stripe_count() >= 1 && schema.data_stripe_count() <= kMaxDataStripes &&
        schema.code_stripe_count() >= 1 &&
        schema.code_stripe_count() <= schema.data_stripe_count() && object_size % block_size == 0 &&
        length % (int64_t{schema.data_stripe_count()} * object_size) == 0 &&
        SplitsIntoWholeBlocks(schema, object_size, block_size);
    if (!valid_ec_file_layout) {
      ThrowCheck("valid_ec_file_layout",
                 "Cannot open misconfigured EC file. Check volume config for file " +
                     global_file_id_ + " with distribution_schema " + Short(schema) +
                     " and layout " + Short(layout));
    }
    // The factory comes from the constructor and may be empty. Such a file still serves striped
    // segments, and a coded one fails with EIO.
    if (!coded_segment_factory_) {
      LOG(ERROR) << "Cannot open erasure-coded file " << global_file_id_
                 << ": erasure coding is not available in this client";
      throw PosixErrorException("Cannot open erasure-coded file " + global_file_id_ +
                                    ": erasure coding is not available in this client",
                                EIO);
    }
    CodedSegmentArguments arguments;
    arguments.client_id = lock_manager_ != nullptr ? lock_manager_->client_uuid() : "";
    // Points to a local of this method, so the coded segment factory may use it only until it
    // returns.
    arguments.factory = &factory;
    arguments.file_size_updater = file_size_updater_;
    arguments.global_file_id = global_file_id_;
    arguments.start_offset = entry.start_offset();
    arguments.length = entry.length();
    arguments.object_size = object_size;
    arguments.block_size = block_size;
    arguments.replication_factor = replication_factor;
    arguments.max_open_coding_rows = maxOpenCodingRowsPerSegment.Get();
    // STRONG asks for the writes of all code stripes, for example 3 of 3; any other setting is
    // content with one.
    arguments.required_parity_writes =
        cache_configuration_->io_policy().ec_required_parities() == pbrpc::IoPolicy::STRONG
            ? schema.code_stripe_count()
            : 1;
    arguments.distribution = schema;
    arguments.opened_for_writing = writable;
    arguments.open_file_info =
        credentials_holder_ != nullptr ? credentials_holder_->GetOpenFileInfo() : nullptr;
    arguments.object_evicted_cb = std::move(evicted);
    // The coded segment asks for the size through the file. The call sends a request to the
    // metadata service and waits for the answer, but takes none of the file's own locks.
    arguments.file_size_cb = [this](pbrpc::OSDWriteResponse* out) {
      GetFileSizeAndTruncateEpoch(out);
    };
    base = coded_segment_factory_(arguments);
    CHECK(base != nullptr) << "coded segment factory returned no segment";
  }

  // The two objects need each other: the FileSegment takes ownership of the base when it is
  // constructed, and the base reports sizes to the FileSegment. The raw pointer survives the move
  // and lets the second half be wired up afterwards.
  BaseSegment* raw = base.get();
  auto segment = std::make_unique<FileSegment>(
      global_file_id_, start, length, object_size, block_size, std::move(base), this,
      [this](const FileSizeRecord& record) { UpdateFileSizeRecordIfNewer(record); });
  raw->file_size_sink(segment.get());
  FileSegment* file_segment = segment.get();
  // The FileSegment owns the base, so the pointer captured here lasts as long as the object that
  // calls back.
  raw->SetFileSizeCallback(
      [file_segment](const FileSizeRecord& record) { file_segment->UpdateLocalFileSize(record); });
  return segment;
}

// Applies a layout that was learnt on the side. An old version is dropped without a lock, an equal
// segment count only moves the version, and only a changed count takes the writer lock.
void PlainFile::TryReconfigure(const pbrpc::FileLayout& layout) {
  // Runs as a task of the file (ReconfigureAsync), not on the thread that learnt the layout, and
  // waits for segments_lock_ like any lookup: the lock is held only while the segment list is
  // read or changed, never while a request is out.
  if (layout.version() <= layout_version_.load()) return;
  {
    ReaderMutexLock segments_lock(&segments_lock_);
    // The count is enough to tell the layouts apart here, because a list only grows and
    // ValidateLayoutUnmutexed refuses one that has become shorter.
    if (static_cast<size_t>(layout.segment_size()) == segments_.size()) {
      // The same segments: only the version moves on.
      layout_version_.store(layout.version());
      return;
    }
  }
  // The list may have changed between the two locks; ReconfigureUnmutexed tests the version again
  // under this one and returns if another thread was faster.
  WriterMutexLock segments_lock(&segments_lock_);
  try {
    ReconfigureUnmutexed(layout);
  } catch (const std::exception& e) {
    // No caller waits for this task's result, so a refused layout is logged and the file goes on
    // with the segments it has.
    LOG(ERROR) << "Could not apply a new layout to file " << global_file_id_ << ": " << e.what();
  }
}

// The task keeps its own copy of the layout, since the caller's may be gone when it runs. It may
// use `this` because both Close and the destructor join async_tasks_. A closed file takes no new
// task until OpenUnmutexed clears closed_ again.
void PlainFile::ReconfigureAsync(const pbrpc::FileLayout& layout) {
  if (closed_.load()) return;
  async_tasks_.Add(
      "PlainFile::Reconfigure", [this, layout]() { TryReconfigure(layout); }, -1);
}

void PlainFile::UpdateEcState() {
  // Writes wait while the coded segments fetch their EC state; reads go on, and no lock of the
  // file is held while the requests are out.
  const GateScope writes_held(&write_gate_, CurrentRequestDeadlineMs(), WaitText("the write gate"));
  // A fetch time of 0 makes a remembered absence look expired, so the next lookup of a missing
  // segment asks the metadata service again instead of trusting the old layout.
  layout_fetch_time_ms_.store(0);
  // The coded segments refresh in parallel and the join rethrows a failure. The gate scope is
  // declared earlier and so ends later: writes are let in only when no task is left.
  TaskGroupWithException tasks(GetSegmentsExecutor(), OperationContext::Get());
  for (FileSegment* segment : SegmentList()) {
    if (!segment->IsErasureCoded()) continue;
    tasks.Add("FileSegment::UpdateEcState", [segment]() { segment->UpdateEcState(); }, -1);
  }
  tasks.JoinAndRethrow();
}

// The pointers may be used after the lock is released, because segments leave the list only when
// the file is destroyed. Segments inserted after the copy are missing from it.
std::vector<FileSegment*> PlainFile::SegmentList() {
  ReaderMutexLock segments_lock(&segments_lock_);
  std::vector<FileSegment*> list;
  list.reserve(segments_.size());
  for (const auto& segment : segments_) list.push_back(segment.get());
  return list;
}

// The text is built only when the returned function is called, and building it takes
// segments_lock_ for reading. Code that holds that lock for writing must not enter a gate where it
// could have to wait. `what` is kept as a pointer, so pass a string literal.
GateWaitText PlainFile::WaitText(const char* what) {
  return [this, what] { return std::string(what) + " of " + GetGlobalFileId(); };
}

// Unlike GetAndFetchSegment this neither waits nor asks the metadata service. A segment still
// being truncated is reported as absent, so that a prefetch passes it by, while `next` stays as it
// was found.
PlainFile::SegmentLookup PlainFile::FindSegmentForPrefetch(int64_t offset) {
  SegmentLookup found;
  {
    ReaderMutexLock segments_lock(&segments_lock_);
    found = FindSegmentUnmutexed(offset);
  }
  if (found.segment == nullptr) return found;
  MutexLock lock(&state_mutex_);
  for (const SegmentBeingTruncated& entry : segments_being_truncated_) {
    if (entry.segment == found.segment) found.segment = nullptr;
  }
  return found;
}

// Returns at once for a segment that no thread is truncating. The gate is copied out as a shared
// pointer, so the wait runs without state_mutex_ and the gate outlives the removal of its list
// entry. Running past the thread's deadline throws.
void PlainFile::WaitUntilSegmentTruncated(const FileSegment* segment) {
  std::shared_ptr<Gate> truncated;
  {
    MutexLock lock(&state_mutex_);
    for (const SegmentBeingTruncated& entry : segments_being_truncated_) {
      if (entry.segment == segment) truncated = entry.truncated;
    }
  }
  if (truncated != nullptr && !truncated->AwaitNoneAlone(CurrentRequestDeadlineMs())) {
    ThrowRequestDeadlineExceeded("the truncate of a new segment of " + GetGlobalFileId());
  }
}

// Format and distribution come as a pair, either both from the segment or both from the file's
// descriptor. A segment with only one of them is refused rather than completed from the
// descriptor, which could join a format and a distribution that do not belong together.
pbrpc::OnDiskFormat PlainFile::GetOnDiskFormat(const pbrpc::Segment& segment) {
  if (segment.has_on_disk_format() && segment.has_distribution()) return segment.on_disk_format();
  if (segment.has_on_disk_format() || segment.has_distribution()) {
    ThrowCheck("IsValidFileLayout(segment)", "segment is missing fields: " + Short(segment));
  }
  if (!file_storage_descriptor_.has_on_disk_format() ||
      !file_storage_descriptor_.has_distribution()) {
    ThrowCheck("IsValidFileLayout(file_storage_descriptor_)",
               "file storage descriptor is missing fields: " + Short(file_storage_descriptor_));
  }
  return file_storage_descriptor_.on_disk_format();
}

pbrpc::DistributionSchema PlainFile::GetDistribution(const pbrpc::Segment& segment) {
  if (segment.has_on_disk_format() && segment.has_distribution()) return segment.distribution();
  GetOnDiskFormat(segment);  // throws for a missing field
  return file_storage_descriptor_.distribution();
}

int32_t PlainFile::GetReplicationFactor(const pbrpc::FileLayout& layout, int index) const {
  return EffectiveReplicationFactor(file_storage_descriptor_, layout, index);
}

// ---- Opening.

void PlainFile::OpenFile(int32_t flags, const pbrpc::openResponse& response, bool may_retry_open,
                         const OpenFileInfoHolder& open_file_info, bool preopen,
                         PreopenDoneCallback preopen_done) {
  // The open has three steps: check and set the state under the lock, settle the sizes without it,
  // then publish the result under it again. The middle step is skipped for a newly created file,
  // whose single segment has been marked as such.
  bool initialize = false;
  bool has_write_permission = false;
  {
    WriterMutexLock segments_lock(&segments_lock_);
    initialize = OpenUnmutexed(flags, response, false, open_file_info, &has_write_permission);
  }
  // The sizes are asked of the storage services without segments_lock_: the reads and writes
  // through the file's other handles go on meanwhile.
  if (initialize) InitializeSegmentSizes(flags, response, may_retry_open, has_write_permission);
  {
    WriterMutexLock segments_lock(&segments_lock_);
    FinishOpenUnmutexed(response);
  }
  if (pattern_detector_ != nullptr) {
    // The detector may start prefetches from here.
    if (preopen && prefetchOnPreopen.Get() > 0) {
      // The detector reports the pre-open's end once its first objects are in.
      pattern_detector_->PrefetchOnPreopen(prefetchOnPreopen.Get(), std::move(preopen_done));
      return;
    }
    if (preopen || (is_erasure_coded_ && !disableEcInitialPrefetch.Get())) {
      pattern_detector_->ForceSequentialFromStart();
    }
  }
  // Nothing is fetched for the pre-open: it ends with the open.
  if (preopen && preopen_done) preopen_done();
}

// Opens from a stored answer and a known size record. Passing true for state_only skips
// InitializeSegmentSizes, so the record has to be put into the updater and the stripes here before
// the open goes on. The writer lock is held throughout, as no size has to be asked for.
void PlainFile::OpenFromOpenState(int32_t flags, const pbrpc::openResponse& response,
                                  const FileSizeRecord& size_record,
                                  const OpenFileInfoHolder& open_file_info) {
  WriterMutexLock segments_lock(&segments_lock_);
  file_size_updater_->MergeFileSizeRecord(
      size_record, response.stat().posix_attrs().mtime_s() * 1000000000);
  for (const auto& segment : segments_) {
    segment->ApplyFileSizeToStripes(size_record.logical_size_in_bytes(),
                                    size_record.truncate_epoch());
  }
  bool has_write_permission = false;
  OpenUnmutexed(flags, response, true, open_file_info, &has_write_permission);
  FinishOpenUnmutexed(response);
}

// Returns whether the caller still has to run InitializeSegmentSizes: false for a state-only open
// and for a file the open created. REQUIRES: segments_lock_ held for writing and a layout applied
// by Reconfigure.
bool PlainFile::OpenUnmutexed(int32_t flags, const pbrpc::openResponse& response,
                              bool state_only, const OpenFileInfoHolder& open_file_info,
                              bool* has_write_permission_out) {
  TraceScope trace("PlainFile::Open::begin", "PlainFile::Open::end");
  if (!response.has_file_storage_descriptor() ||
      !response.file_storage_descriptor().has_access_capability()) {
    RefuseFromMetadataService(global_file_id_,
                              "open response without storage descriptor or capability");
  }
  // A file may be opened again after Close; clearing the flag lets ReconfigureAsync take tasks
  // once more.
  closed_.store(false);
  ctime_at_open_s_ = response.stat().posix_attrs().ctime_s();
  const pbrpc::FileStorageDescriptor& fsd = response.file_storage_descriptor();
  // A descriptor without its own format counts as "not V3" here, since the format is then up to
  // its segments. The check below refuses a V3 descriptor of a file that is not encrypted, unless
  // the file is opened without data access.
  const bool not_v3_format = !fsd.has_on_disk_format() ||
                             fsd.on_disk_format().persistent_format() !=
                                 pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
  if (!(not_v3_format || IsFileEncrypted() || no_data_access_)) {
    ThrowCheck("(not_v3_format || IsFileEncrypted() || no_data_access_)",
               "Cannot open file " + global_file_id_ +
                   ": V3 (block length) plaintext files are not supported. ");
  }
  const bool has_write_permission =
      fsd.access_capability().access_mode() != pbrpc::FileAccessCapability::READ_ONLY;
  *has_write_permission_out = has_write_permission;
  if (response.has_encryption_context() && open_file_info != nullptr) {
    open_file_info->SetEncryptionContext(response.encryption_context());
  }
  {
    MutexLock lock(&state_mutex_);
    // Segments built while the file was open only for reading are switched here, once. Those built
    // later read opened_for_writing_ in BuildSegmentUnmutexed. The flag is not taken back when a
    // later open is read-only.
    if (!opened_for_writing_ && has_write_permission) {
      opened_for_writing_ = true;
      for (const auto& segment : segments_) segment->SetWritable();
    }
  }
  if (segments_.empty() || fsd.file_layout().segment_size() == 0) {
    RefuseFromMetadataService(global_file_id_, "open of a file without segments");
  }

  const pbrpc::IoPolicy& policy = response.effective_io_policy();
  // Only a policy that sets the field to false turns prefetching off; an absent field leaves it
  // on.
  prefetching_disabled_.store(policy.has_enable_prefetching() && !policy.enable_prefetching());
  if (pattern_detector_ != nullptr) {
    pattern_detector_->SetOpenFileInfo(open_file_info);
    if (prefetching_disabled_.load()) pattern_detector_->DisablePrefetching();
  } else if (open_file_info != nullptr) {
    open_file_info->SetPatternDetector(pattern_detector_ng_);
  }
  // Absent enumeration fields read as their first value, so an absent direct_io counts as
  // ENABLE_ALWAYS.
  if ((flags & kAccessModeMask) != kORdOnly || policy.io_priority_override() < 0 ||
      policy.direct_io() == pbrpc::ENABLE_ALWAYS || prefetching_disabled_.load()) {
    cache_configuration_->DisableFastReads();
  }

  // A new file has no sizes to ask for, so its segment is told so and the size step is skipped.
  // More than one segment contradicts the creation and is refused.
  if (response.file_was_created()) {
    if (segments_.size() != 1) {
      RefuseFromMetadataService(global_file_id_,
                                "a created file with " + std::to_string(segments_.size()) +
                                    " segments");
    }
    for (const auto& segment : segments_) segment->SetFileHasJustBeenCreated();
    return false;
  }
  return !state_only;
}

void PlainFile::FinishOpenUnmutexed(const pbrpc::openResponse& response) {
  const pbrpc::IoPolicy& policy = response.effective_io_policy();
  implicit_locking_mode_.store(policy.implicit_locking_mode());
  if (policy.has_fsync_behavior()) fsync_behavior_ = policy.fsync_behavior();

  const int64_t mtime_ns = response.stat().posix_attrs().mtime_s() * 1000000000;
  // The size from the metadata service is merged first and the size computed from the segments
  // second. Both go through the updater's merge, while the file's own record and the detector take
  // the computed one only.
  file_size_updater_->MergeFileSizeRecord(FileSizeRecordFromOpenState(response), mtime_ns);
  FileSizeRecord computed = ComputeFileSizeRecordUnmutexed();
  if (!response.file_was_created()) {
    ReaderMutexLock allocated(&allocated_bytes_lock_);
    MaybeUpdateFileSizeWithAllocatedBytesUnmutexed(&computed);
  }
  file_size_updater_->MergeFileSizeRecord(computed, mtime_ns);
  UpdateFileSizeRecordIfNewer(computed);
}

// Asks all segments for their sizes in parallel, compares the result with the size from the
// metadata service, then repairs segments that disagree. Only a file opened for writing is
// repaired at the storage services. REQUIRES: no lock of the file held, as the method takes them
// itself and sends requests.
void PlainFile::InitializeSegmentSizes(int32_t flags, const pbrpc::openResponse& response,
                                       bool may_retry_open, bool has_write_permission) {
  const int64_t reported_size = response.stat().posix_attrs().size();
  // An open that truncates has raised the file's truncate epoch at the metadata service, which
  // reports the file empty under the new epoch; the truncation that follows the open brings the
  // storage services to the size the caller asked for (not always 0) under that epoch. The
  // stripes are not behind the open's own truncation: cut to size 0 under its epoch here, they
  // would take the following truncation to a larger size for one they have seen and drop it, and
  // the file would stay empty. They are checked against each other only.
  const int64_t reported_epoch =
      (flags & kOTrunc) != 0 ? 0 : response.stat().system_attrs().truncate_epoch();
  const std::vector<FileSegment*> segments = SegmentList();
  const size_t count = segments.size();
  const std::string file_id = GetGlobalFileId();
  // Plain bool arrays and not std::vector<bool>: the tasks write their own elements at the same
  // time, and packed bits in a shared word would make that a data race.
  std::unique_ptr<bool[]> needs_restore(new bool[count]());
  std::unique_ptr<bool[]> second(new bool[count]());
  {
    // The block joins the tasks before their flags are read below. The `false` passed to each
    // segment makes this pass report a needed repair only; the repair loop calls again with true.
    TaskGroupWithException tasks(GetSegmentsExecutor(), OperationContext::Get());
    for (size_t i = 0; i < count; ++i) {
      FileSegment* segment = segments[i];
      bool* restore = &needs_restore[i];
      bool* other = &second[i];
      tasks.Add(
          "FileSegment::InitializeFileSize",
          [=]() {
            segment->InitializeFileSize(reported_size, reported_epoch, false, restore, other);
          },
          -1);
    }
    tasks.JoinAndRethrow();
  }
  int64_t max_epoch = 0;
  {
    WriterMutexLock allocated(&allocated_bytes_lock_);
    // The highest epoch of any segment becomes the reference: a segment with another epoch has
    // missed a truncate and is flagged by FindEofSegmentOf.
    for (FileSegment* segment : segments) {
      const FileSizeRecord record = segment->GetFileSizeRecord();
      max_epoch = std::max(max_epoch, record.truncate_epoch());
      AbsorbSegmentAllocatedBytesUnmutexed(segment->GetStartOffset(), record);
    }
  }
  int64_t eof = 0;
  std::vector<bool> needs_fix;
  FindEofSegmentOf(segments, segments[0]->GetRange().size(), max_epoch, &eof, &needs_fix);
  const FileSizeRecord computed = ComputeFileSizeRecordOf(segments);

  // Only a computed size below the reported one is refused; with equal epochs, 100 bytes against
  // 4096 is, and 4096 against 100 passes. An empty result at epoch 0 becomes
  // CONCURRENT_MODIFICATION when the open may be retried. An open with the truncate flag goes on,
  // because its own truncation follows. Other validation modes skip the comparison.
  if (file_size_validation_mode_ == 0 &&
      EpochAndSizeBelow(computed, reported_epoch, reported_size)) {
    if (computed.truncate_epoch() == 0 && computed.logical_size_in_bytes() == 0 &&
        may_retry_open) {
      throw ErrorResponseException("File seems to be deleted concurrently. Please doublecheck",
                                   pbrpc::CONCURRENT_MODIFICATION);
    }
    if ((flags & kOTrunc) == 0) {
      clientFileInconsistentFilesize.Increment();
      throw ErrorResponseException(
          "Was about to open file " + file_id +
              " with smaller computed file size than reported by metadata service. This might "
              "happen if you try to open a mirrored file that is currently being synchronized. "
              "Please check if mirroring is progressing correctly and try again later. If you "
              "are not accessing a mirrored volume, you've hit a bug. In this case, contact "
              "Norvane Support and include this message and the files generated by 'nmgmt file "
              "dump-metadata -a " + file_id + "': open_response: " +
              rpc::MessageToStringWithoutSecrets(response, false) + "; computed file size: " +
              Short(computed) + "; may retry open: " + (may_retry_open ? "1" : "0"),
          pbrpc::INCONSISTENT_FILESIZE);
    }
  }

  // This is the state of the file and not of the current open: it stays true from an earlier open
  // for writing. A read-only open can therefore repair too, while the final check below applies
  // only when this open has write permission.
  bool opened_for_writing;
  {
    MutexLock lock(&state_mutex_);
    opened_for_writing = opened_for_writing_;
  }
  // Without write permission nothing is truncated. Segments with a different epoch are given a
  // record with the common end of file and epoch instead, so that the file reads consistently.
  if (!opened_for_writing) {
    for (size_t i = 0; i < count; ++i) {
      if (!needs_fix[i]) continue;
      FileSizeRecord record;
      record.set_logical_size_in_bytes(eof);
      record.set_truncate_epoch(max_epoch);
      segments[i]->SetFileSizeRecord(record);
    }
    return;
  }
  bool fixed = false;
  // A fix truncates stripes: the writes through the file's other handles wait for it.
  std::optional<GateScope> writes_held;
  for (size_t i = 0; i < count; ++i) {
    // The gate is entered at the first repair only, so an open that finds nothing to fix does not
    // hold up writers. Once entered, it is held to the end of the method, across the check of the
    // result.
    if ((needs_restore[i] || needs_fix[i]) && !writes_held.has_value()) {
      writes_held.emplace(&write_gate_, CurrentRequestDeadlineMs(), WaitText("the write gate"));
    }
    FileSegment* segment = segments[i];
    const std::string where = file_id + "#" + std::to_string(segment->GetStartOffset());
    if (needs_restore[i]) {
      LOG(ERROR) << "Fixing striped file " << where;
      segment->InitializeFileSize(reported_size, reported_epoch, true, &needs_restore[i],
                                  &second[i]);
      fixed = true;
    }
    // Comes after the restore, so the stripes of the segment agree with one another before the
    // segment as a whole is cut to the common end of file and epoch.
    if (needs_fix[i]) {
      segment->Truncate(eof, max_epoch);
      LOG(ERROR) << "Fixed inconsistent segment file size " << where << " to " << eof
                 << " with truncate epoch " << max_epoch;
      fixed = true;
    }
  }
  {
    // Collected with |=, so a repair at an earlier open of this object stays visible in
    // WasFileSizeFixedOnOpen.
    MutexLock lock(&state_mutex_);
    size_fixed_at_open_ |= fixed;
  }
  // After a repair the lowest epoch of every segment must have reached the reference. Otherwise
  // the open fails here, before the caller can write to stripes that still disagree.
  if (has_write_permission && fixed) {
    for (FileSegment* segment : segments) {
      if (segment->GetMinimumTruncateEpochForSanityCheck() < max_epoch) {
        ThrowCheck("segment->GetMinimumTruncateEpochForSanityCheck() >= expected_truncate_epoch",
                   "Was about to open " + file_id +
                       " with write permissions that has inconsistent stripe/segment file size");
      }
    }
  }
}

void PlainFile::FindEofSegment(int64_t segment_length, int64_t expected_epoch, int64_t* eof,
                               std::vector<bool>* needs_fix) {
  ReaderMutexLock segments_lock(&segments_lock_);
  FindEofSegmentUnmutexed(segment_length, expected_epoch, eof, needs_fix);
}

void PlainFile::FindEofSegmentUnmutexed(int64_t segment_length, int64_t expected_epoch,
                                        int64_t* eof, std::vector<bool>* needs_fix) {
  std::vector<FileSegment*> segments;
  for (const auto& segment : segments_) segments.push_back(segment.get());
  FindEofSegmentOf(segments, segment_length, expected_epoch, eof, needs_fix);
}

// Scans from the last segment down. The end of file comes from the highest segment that has the
// expected epoch and at least one byte: with a length of 100 and sizes 100, 40 and 0 it is 100 * 1
// + 40 = 140. This counts on segments of equal length without holes. If none qualifies, the size
// in segment 0 is taken whatever its epoch.
void PlainFile::FindEofSegmentOf(const std::vector<FileSegment*>& segments,
                                 int64_t segment_length, int64_t expected_epoch, int64_t* eof,
                                 std::vector<bool>* needs_fix) {
  CHECK(!segments.empty()) << "eof_segment_found";
  needs_fix->assign(segments.size(), false);
  bool found = false;
  for (size_t i = segments.size(); i-- > 0;) {
    const FileSizeRecord record = segments[i]->GetSegmentFileSizeRecord();
    (*needs_fix)[i] = record.truncate_epoch() != expected_epoch;
    if (!found && record.truncate_epoch() == expected_epoch &&
        record.logical_size_in_bytes() >= 1) {
      *eof = segment_length * static_cast<int64_t>(i) + record.logical_size_in_bytes();
      found = true;
    }
    if (!found && i == 0) *eof = record.logical_size_in_bytes();
  }
}

PlainFile::FileSizeRecord PlainFile::ComputeFileSizeRecord() {
  ReaderMutexLock segments_lock(&segments_lock_);
  return ComputeFileSizeRecordUnmutexed();
}

PlainFile::FileSizeRecord PlainFile::ComputeFileSizeRecordUnmutexed() {
  std::vector<FileSegment*> segments;
  for (const auto& segment : segments_) segments.push_back(segment.get());
  return ComputeFileSizeRecordOf(segments);
}

// Returns the record of the highest segment that holds data. The records count from the start of
// the file, and an empty segment's reads as its own start, hence the strict comparison. With
// starts 0, 100 and 200 and sizes 100, 140 and 200, the last fails 200 < 200 and the second gives
// 140. When all are empty the epoch of the first segment is kept.
PlainFile::FileSizeRecord PlainFile::ComputeFileSizeRecordOf(
    const std::vector<FileSegment*>& segments) {
  FileSizeRecord record;
  for (size_t i = segments.size(); i-- > 0;) {
    record = segments[i]->GetFileSizeRecord();
    if (segments[i]->GetStartOffset() < record.logical_size_in_bytes()) return record;
  }
  // No segment holds data: the file is empty, also when its first segment starts after a hole
  // (its record reads the segment's start).
  record.set_logical_size_in_bytes(0);
  return record;
}

// A binary search that relies on the list being sorted by start offset. `next` is the first
// segment that starts after the offset, and the one before it is the answer if it reaches that
// far. With segments 0-99, 100-199 and 300-399, offset 250 finds no segment and 300 as `next`.
// REQUIRES: segments_lock_ held.
PlainFile::SegmentLookup PlainFile::FindSegmentUnmutexed(int64_t offset) const {
  SegmentLookup result;
  auto next = std::upper_bound(
      segments_.begin(), segments_.end(), offset,
      [](int64_t value, const std::unique_ptr<FileSegment>& s) {
        return value < s->GetStartOffset();
      });
  if (next != segments_.end()) result.next = next->get();
  if (next != segments_.begin() && (*(next - 1))->ContainsOffset(offset)) {
    result.segment = (next - 1)->get();
  }
  return result;
}

// Finds the segment at `offset` and asks the metadata service when it is not in the list. With
// allocate_segment the answer must contain the segment, otherwise it may stay absent.
// cache_absent_segments accepts a recent absence without asking, which would defeat an allocation,
// so the two exclude each other. May wait for another thread's truncate of the segment.
PlainFile::SegmentLookup PlainFile::GetAndFetchSegment(int64_t offset, bool allocate_segment,
                                                       bool truncate_new_segment,
                                                       bool cache_absent_segments) {
  TraceScope trace("PlainFile::GetAndFetchSegment::begin", "PlainFile::GetAndFetchSegment::end");
  CHECK(!(allocate_segment && cache_absent_segments))
      << "!(allocate_segment && cache_absent_segments)";
  {
    SegmentLookup found;
    bool absence_known = false;
    {
      ReaderMutexLock segments_lock(&segments_lock_);
      found = FindSegmentUnmutexed(offset);
      // The absence is trusted while the last layout is younger than the configured time: with a
      // limit of 1000 ms and a layout fetched at 5000, up to 5999 but not at 6000.
      absence_known = found.segment == nullptr && cache_absent_segments &&
                      GetClock()->GetSteadyCoarseTimeMs() <
                          layout_fetch_time_ms_.load() + fileCachedLayoutTtlMs.Get();
    }
    // Handled after the reader lock is released, because waiting for the truncate of a new segment
    // may take as long as its requests.
    if (found.segment != nullptr) {
      WaitUntilSegmentTruncated(found.segment);
      return found;
    }
    if (absence_known) return found;
  }
  // The metadata service is asked without segments_lock_, so that the reads and writes of the
  // file's other segments go on meanwhile; the answer is applied under the lock, where a layout
  // no newer than the one in place changes nothing.
  CHECK(mrc_service_client_ != nullptr) << "mrc_service_client_ != nullptr";
  pbrpc::GetOrCreateSegmentRequest request;
  // The offset goes into the request only for an allocation; without it the service is asked for
  // the layout alone and a hole in the file stays a hole.
  if (allocate_segment) request.set_offset(offset);
  credentials_holder_->GetFileAccessCapability(request.mutable_access_capability());
  pbrpc::GetOrCreateSegmentResponse response;
  RpcControl controller;
  CredentialsHolder* holder = credentials_holder_;
  // Fills in the holder's capability again whenever the message is prepared for sending, so that a
  // renewal after the first fill reaches the service.
  controller.SetPrepareCallback([holder](google::protobuf::Message* message, const std::string&,
                                         pbrpc::RPCHeader_ErrorResponse*) {
    holder->GetFileAccessCapability(
        static_cast<pbrpc::GetOrCreateSegmentRequest*>(message)->mutable_access_capability());
  });
  mrc_service_client_->get_or_create_segment(&controller, &request, &response);
  controller.Wait();
  if (!response.has_file_layout()) {
    ThrowCheck("response.has_file_layout()", Short(request));
  }
  SegmentLookup found;
  int64_t new_segment_epoch = 0;
  // Held alone by this thread while it truncates a segment it created, and left after the
  // segment left segments_being_truncated_ (declared first, it goes last).
  std::shared_ptr<Gate> truncating;
  std::optional<GateScope> truncating_scope;
  {
    WriterMutexLock segments_lock(&segments_lock_);
    // Another thread's answer may have brought the segment meanwhile; that thread truncates it.
    const bool found_before = FindSegmentUnmutexed(offset).segment != nullptr;
    // The layout is checked before the credentials holder keeps it: every later request of the
    // file carries the holder's layout, and the segments built next read their devices there. A
    // refused layout (it throws) leaves the file and the holder as they were.
    const pbrpc::FileLayout& layout = response.file_layout();
    // The same test as the early return in ReconfigureUnmutexed: a layout that would be ignored
    // there is not checked here either. Keep the two conditions in step.
    if (layout.version() == 0 || layout_version_.load() < layout.version()) {
      ValidateLayoutUnmutexed(layout);
    }
    credentials_holder_->ApplyGetOrCreateSegmentResponse(response);
    ReconfigureUnmutexed(layout);

    found = FindSegmentUnmutexed(offset);
    if (allocate_segment && found.segment == nullptr) {
      RefuseFromMetadataService(global_file_id_,
                                "get_or_create_segment answered without the segment at offset " +
                                    std::to_string(offset) + ", request: " + Short(request) +
                                    ", response: " + Short(response));
    }
    // Only the thread whose answer brought the segment truncates it. The epoch is taken from the
    // first segment, and 0 means the file has not been truncated, so the new segment has nothing
    // to catch up with.
    if (truncate_new_segment && allocate_segment && !found_before) {
      new_segment_epoch = segments_[0]->GetFileSizeRecord().truncate_epoch();
    }
    if (new_segment_epoch > 0) {
      // Marked before segments_lock_ goes: a lookup that finds the segment now waits until it
      // is truncated, so that no write reaches it before the truncate's epoch. The gate is new:
      // entering it waits for nobody.
      truncating = std::make_shared<Gate>();
      truncating_scope.emplace(truncating.get(), kNoDeadline, WaitText("a new segment"));
      MutexLock lock(&state_mutex_);
      segments_being_truncated_.push_back(SegmentBeingTruncated{found.segment, truncating});
    }
  }
  // This thread has nothing to truncate, but the segment may have come with another thread's
  // answer and still be in that thread's hands.
  if (new_segment_epoch <= 0) {
    if (found.segment != nullptr) WaitUntilSegmentTruncated(found.segment);
    return found;
  }
  // Also runs when the truncate throws, so the segment does not stay marked and the threads
  // waiting for it go on.
  const ScopeGuard truncated([this, &found] {
    MutexLock lock(&state_mutex_);
    segments_being_truncated_.erase(
        std::find_if(segments_being_truncated_.begin(), segments_being_truncated_.end(),
                     [&found](const SegmentBeingTruncated& entry) {
                       return entry.segment == found.segment;
                     }));
  });
  // The segment's truncate requests go out without segments_lock_: reads and writes of the
  // file's other segments go on meanwhile.
  found.segment->Truncate(0, new_segment_epoch);
  return found;
}

void PlainFile::SetFileHasJustBeenCreated() {
  ReaderMutexLock segments_lock(&segments_lock_);
  CHECK(segments_.size() == 1) << "segments_.size() == 1";
  for (const auto& segment : segments_) segment->SetFileHasJustBeenCreated();
}

osd::StorageService* PlainFile::GetLockingOsdClient(size_t segment_index, int32_t stripe_index) {
  ReaderMutexLock segments_lock(&segments_lock_);
  CHECK(segments_.size() > segment_index) << "segments_.size() > segment_index";
  return segments_[segment_index]->GetLockingOsdClientForStripe(stripe_index);
}

size_t PlainFile::GetSegmentCount() {
  ReaderMutexLock segments_lock(&segments_lock_);
  return segments_.size();
}

FileSegment* PlainFile::GetSegment(size_t index) {
  ReaderMutexLock segments_lock(&segments_lock_);
  CHECK(index < segments_.size()) << "segment index";
  return segments_[index].get();
}

void PlainFile::Close() {
  // Set before the join: ReconfigureAsync then adds no further task, and after the join no
  // background task can insert a segment while the list is being closed.
  closed_.store(true);
  async_tasks_.Join();
  // A segment's close waits for its stripes' transfers in flight: without segments_lock_.
  for (FileSegment* segment : SegmentList()) segment->Close();
  // Key bytes do not outlive the close; a segment built later brings its own key with its layout.
  ReaderMutexLock segments_lock(&segments_lock_);
  // Comes after the segments have closed, because their transfers in flight may still need the
  // keys. The reader lock is enough, as the pointer itself does not change.
  if (key_manager_ != nullptr) key_manager_->Clear();
}

bool PlainFile::IsErasureCoded() {
  ReaderMutexLock segments_lock(&segments_lock_);
  return is_erasure_coded_;
}

// Returns a copy, because Reconfigure may replace the id once the lock is released. Takes
// segments_lock_, so it must not be called with that lock held for writing.
std::string PlainFile::GetGlobalFileId() {
  ReaderMutexLock segments_lock(&segments_lock_);
  return global_file_id_;
}

bool PlainFile::WasFileSizeFixedOnOpen() {
  MutexLock lock(&state_mutex_);
  return size_fixed_at_open_;
}

// ---- Size records.

void PlainFile::UpdateFileSizeRecordIfNewer(const FileSizeRecord& record) {
  MutexLock lock(&state_mutex_);
  // Only a result of 1, meaning the given record is newer, gets through; an equal or older one is
  // dropped. The detectors are told under the same mutex, so sizes reach them in the order in
  // which the records were accepted.
  if (CompareFileSizeRecords(&record, &file_size_record_) != 1) return;
  file_size_record_ = record;
  if (pattern_detector_ != nullptr) pattern_detector_->SetFileSize(record.logical_size_in_bytes());
  if (pattern_detector_ng_ != nullptr) {
    pattern_detector_ng_->SetFileSize(record.logical_size_in_bytes());
  }
}

PlainFile::FileSizeRecord PlainFile::GetOwnFileSizeRecord() {
  MutexLock lock(&state_mutex_);
  return file_size_record_;
}

void PlainFile::HandleNewFileSizeRecord(int64_t segment_start, const FileSizeRecord& record) {
  // The figures in the record are those of one segment and must not pass for the file's. They are
  // cleared from the copy, stored for the segment, and replaced by totals over the whole file once
  // those can be computed.
  FileSizeRecord copy = record;
  copy.clear_allocated_size_record();
  if (record.allocated_size_record_size() > 0) {
    WriterMutexLock allocated(&allocated_bytes_lock_);
    AbsorbSegmentAllocatedBytesUnmutexed(segment_start, record);
    MaybeUpdateFileSizeWithAllocatedBytesUnmutexed(&copy);
  }
  UpdateFileSizeRecordIfNewer(copy);
  file_size_updater_->MergeFileSizeRecord(copy, last_write_time_ns_.load());
}

void PlainFile::MarkModified() { file_size_updater_->MarkModified(); }

void PlainFile::GetFileSizeAndTruncateEpoch(pbrpc::OSDWriteResponse* file_size) {
  CHECK(file_size != nullptr) << "file_size != nullptr";
  pbrpc::GetFileSizeAndTruncateEpochRequest request;
  credentials_holder_->GetFileAccessCapability(request.mutable_access_capability());
  pbrpc::GetFileSizeAndTruncateEpochResponse response;
  RpcControl controller;
  mrc_service_client_->getFileSizeAndTruncateEpoch(&controller, &request, &response);
  controller.Wait();
  // Tested before the output is written, so a refused answer leaves the caller's record untouched.
  if (response.file_size() < 0 || response.truncate_epoch() < 0) {
    RefuseFromMetadataService(request.access_capability().global_file_id(),
                              "file size or truncate epoch below zero: " + Short(response));
  }
  file_size->set_size_in_bytes(response.file_size());
  file_size->set_truncate_epoch(response.truncate_epoch());
}

void PlainFile::AbsorbSegmentAllocatedBytesUnmutexed(int64_t segment_start,
                                                     const FileSizeRecord& record) {
  // REQUIRES: allocated_bytes_lock_ held for writing and an entry for the segment, which
  // ReconfigureUnmutexed adds together with the segment. The figures replace the earlier ones and
  // are not added, so a segment can report repeatedly without being counted twice.
  auto it = file_allocated_bytes_.find(segment_start);
  CHECK(it != file_allocated_bytes_.end()) << "it != file_allocated_bytes_.end()";
  it->second.assign(record.allocated_size_record().begin(), record.allocated_size_record().end());
}

// Replaces the record's space figures with totals per device class over all segments. If one
// segment has two entries of a class with 100 and 50 bytes allocated and another has one with 30,
// the class gets 180. The physical sizes are summed in the same way.
void PlainFile::MaybeUpdateFileSizeWithAllocatedBytesUnmutexed(FileSizeRecord* record) {
  CHECK(record != nullptr) << "file_size != nullptr";
  if (file_allocated_bytes_.empty()) {
    record->clear_allocated_size_record();
    return;
  }
  std::map<int32_t, std::pair<int64_t, int64_t>> totals;
  for (const auto& [start, entries] : file_allocated_bytes_) {
    // One segment has not reported yet, so a total would be too low. The record is left just as it
    // came in.
    if (entries.empty()) return;
    for (const pbrpc::AllocatedSizeRecord& entry : entries) {
      auto& total = totals[entry.device_class()];
      total.first += entry.allocated_size_in_bytes();
      total.second += entry.physical_size_in_bytes();
    }
  }
  record->clear_allocated_size_record();
  for (const auto& [device_class, total] : totals) {
    pbrpc::AllocatedSizeRecord* entry = record->add_allocated_size_record();
    entry->set_device_class(static_cast<pbrpc::DeviceClass>(device_class));
    entry->set_allocated_size_in_bytes(total.first);
    entry->set_physical_size_in_bytes(total.second);
  }
}

// ---- Size polling.

std::pair<bool, int32_t> PlainFile::ShouldPollFileSize() {
  // Decides whether this stat call should fetch the size anew. The interval since the last poll
  // and the grace period since the open must both have passed, and enough calls must have been
  // counted. fetch_add returns the count before this call, so with a threshold of 10 the twelfth
  // call, which sees 11, is the first that can poll. A poll does not reset the count.
  const int64_t now = GetClock()->GetSystemCoarseTimeMs();
  const int64_t count = size_poll_throttle_.stat_count.fetch_add(1);
  if (size_poll_throttle_.disabled.load()) return {false, 0};
  const int32_t after_stats = updateOpenFileSizeAfterStats.Get();
  if (size_poll_throttle_.last_poll_ms.load() + updateOpenFileSizeIntervalMs.Get() < now &&
      now - size_poll_throttle_.open_time_ms > updateOpenFileSizeGraceMs.Get() &&
      count > after_stats) {
    size_poll_throttle_.last_poll_ms.store(now);
    return {true, after_stats};
  }
  return {false, 0};
}

// Starts the grace period and the count again and lifts DisableFileSizePolling. The time of the
// last poll is kept, so the interval between two polls still holds across a reset.
void PlainFile::ResetFileSizePolling() {
  size_poll_throttle_.open_time_ms = GetClock()->GetSystemCoarseTimeMs();
  size_poll_throttle_.disabled.store(false);
  size_poll_throttle_.stat_count.store(0);
}

void PlainFile::DisableFileSizePolling() { size_poll_throttle_.disabled.store(true); }

}  // namespace norvane
