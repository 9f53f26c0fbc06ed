// PlainFile: erasure-coding maintenance of a file's segments and the "norvane." maintenance
// attributes that an open file answers itself (EC state, health, changed objects, locks, EC
// catch-up, rebuild state and consistency check). Segments without erasure coding refuse the EC
// operations; the attributes report such failures in their values.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "JNI/JNI.pb.h"
#include "client/base/exceptions.h"
#include "client/base/string.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/file/advisory_lock_manager.h"
#include "client/file/file_size_updater.h"
#include "client/file/plain_file.h"
#include "client/io/credentials_holder.h"
#include "client/log/logging.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/segment/base_segment.h"
#include "client/segment/file_segment.h"
#include "client/tasks/task_group.h"
#include "client/threads/operation_context.h"
#include "client/threads/request_deadline.h"
#include "data/STORAGESERVICE.pb.h"

namespace norvane {

namespace {

constexpr char kEcStateAttribute[] = "norvane.ec_state";
constexpr char kHealthAttribute[] = "norvane.health";
constexpr char kChangedObjectsAttribute[] = "norvane.changed_objects";
constexpr char kLocksAttribute[] = "norvane.locks";
constexpr char kEcCatchupAttribute[] = "norvane.ec_catchup";
constexpr char kRebuildStateAttribute[] = "norvane.ec_get_rebuild_state";
constexpr char kCheckConsistencyAttribute[] = "norvane.ec_check_consistency";

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The health named `name`; a name that is none of the four is refused, not fatal: segment
// documents carry what the storage services reported.
HealthStatus ParseSegmentHealth(const nlohmann::json& document) {
  const auto status = document.find("status");
  if (status == document.end() || !status->is_string()) {
    throw NorvaneException("Segment health document without status: " + document.dump());
  }
  return HealthStatusFromString(status->get<std::string>());
}

// Bytes of a bitmap with one bit per object 0 .. last_object, as the changed-objects attribute
// sizes it.
int64_t BitmapBytes(int64_t last_object) { return (last_object + 1) / 8 + 1; }

}  // namespace

// ---- Segment operations.

void PlainFile::CatchUpErasureCodedSegments() {
  // A catch-up that could not reach an outdated stripe leaves it for later without an error;
  // the operator's scrub that asked must still learn that the file is not caught up.
  std::string behind;
  for (FileSegment* segment : SegmentList()) {
    if (!segment->IsErasureCoded()) continue;
    segment->CatchUp({});
    if (segment->base_segment()->HasOutdatedStripes()) {
      if (!behind.empty()) behind += ",";
      behind += std::to_string(segment->GetStartOffset());
    }
  }
  if (!behind.empty()) {
    throw EcErrorException("Outdated stripes of " + global_file_id_ +
                               " could not be caught up (segments at offsets " + behind + ")",
                           EAGAIN, jni::JniEcError::CATCHUP_DID_NOT_YIELD_HEALTHY);
  }
}

void PlainFile::CatchUp(int64_t segment_offset, const std::vector<int32_t>& stripes) {
  RequireDataAccess("CatchUp");
  FileSegment* segment = GetAndFetchSegment(segment_offset, false, false, false).segment;
  if (segment != nullptr) segment->CatchUp(stripes);
}

void PlainFile::GetRebuildState(int64_t segment_offset, jni::EcRebuildState* state) {
  FileSegment* segment = GetAndFetchSegment(segment_offset, false, false, false).segment;
  if (segment == nullptr) {
    throw NorvaneException("GetRebuildState: Reqested segment_start_offset" +
                           std::to_string(segment_offset) + " does not exist on file " +
                           global_file_id_);
  }
  segment->GetRebuildState(state);
}

void PlainFile::RebuildObject(int64_t segment_offset, int64_t object_no,
                              const std::vector<int32_t>& stripes) {
  RequireDataAccess("RebuildObject");
  FileSegment* segment = GetAndFetchSegment(segment_offset, false, false, false).segment;
  if (segment != nullptr) segment->RebuildObject(object_no, stripes);
}

void PlainFile::RebuildStripes(int64_t segment_offset, const std::vector<int32_t>& stripes) {
  RequireDataAccess("RebuildStripes");
  FileSegment* segment = GetAndFetchSegment(segment_offset, false, false, false).segment;
  if (segment != nullptr) segment->RebuildStripes(stripes);
}

void PlainFile::CheckConsistencyAndRepair(int64_t segment_offset) {
  RequireDataAccess("CheckConsistencyAndRepair");
  FileSegment* segment = GetAndFetchSegment(segment_offset, false, false, false).segment;
  if (segment == nullptr) return;
  pbrpc::FileAccessCapability capability;
  pbrpc::FileLayout layout;
  credentials_holder_->GetCapabilityAndLayout(&capability, &layout);
  std::vector<int64_t> versions;
  for (const pbrpc::Segment& entry : layout.segment()) {
    if (entry.start_offset() != segment_offset) continue;
    for (const pbrpc::ReplicaSet& stripe : entry.stripe()) versions.push_back(stripe.version());
  }
  int64_t ctime_s;
  {
    ReaderMutexLock segments_lock(&segments_lock_);
    ctime_s = ctime_at_open_s_;
  }
  segment->CheckConsistencyAndRepair(ctime_s, versions);
}

// ---- File-wide operations.

void PlainFile::RefuseMixedLayout() const {
  LOG(ERROR) << global_file_id_ << ": " << kChangedObjectsAttribute
             << " attribute is not supported for mixed file layouts";
  throw NorvaneException("Not supported");
}

int64_t PlainFile::FirstSegmentLengthUnmutexed() const {
  const pbrpc::FileLayout& layout = file_storage_descriptor_.file_layout();
  if (layout.segment_size() > 0 && layout.segment(0).length() > 0) {
    return layout.segment(0).length();
  }
  // A first segment without a length covers the whole file with its derived length.
  return segments_[0]->GetRange().size();
}

int64_t PlainFile::FileObjectSizeUnmutexed() const {
  const int64_t object_size = file_storage_descriptor_.on_disk_format().object_size_bytes();
  if (object_size > 0 || segments_.empty()) return object_size;
  return segments_[0]->GetObjectSize();
}

int32_t PlainFile::GetTotalStripeCount() {
  ReaderMutexLock segments_lock(&segments_lock_);
  return GetTotalStripeCountUnmutexed();
}

int32_t PlainFile::GetTotalStripeCountUnmutexed() {
  if (is_mixed_layout_.load()) RefuseMixedLayout();
  CHECK(!segments_.empty()) << "segments_.size() > 0";
  const FileSegment& last = *segments_.back();
  const int64_t count = (last.GetStartOffset() / FirstSegmentLengthUnmutexed() + 1) *
                        segments_.back()->GetNumStripes();
  if (count > std::numeric_limits<int32_t>::max()) {
    throw PosixErrorException("Too many stripes in file " + global_file_id_, EFBIG);
  }
  return static_cast<int32_t>(count);
}

int32_t PlainFile::GetChangedObjects(int64_t* file_versions, int64_t* base_versions,
                                     int32_t count, uint8_t* bitmap, int64_t bitmap_bytes) {
  // The segments and the figures of the layout are taken under segments_lock_; the storage
  // services are asked without it.
  std::vector<FileSegment*> segments;
  std::vector<int64_t> slices;
  int64_t object_size = 0;
  {
    ReaderMutexLock segments_lock(&segments_lock_);
    if (is_mixed_layout_.load()) RefuseMixedLayout();
    if (count < 0 || bitmap_bytes < 0 || (count > 0 && (file_versions == nullptr ||
                                                        base_versions == nullptr)) ||
        (bitmap_bytes > 0 && bitmap == nullptr)) {
      throw PosixErrorException("GetChangedObjects: invalid arguments", EINVAL);
    }
    if (bitmap_bytes > 0) std::memset(bitmap, 0, static_cast<size_t>(bitmap_bytes));
    std::fill(base_versions, base_versions + count, 0);
    CHECK(!segments_.empty()) << "segments_.size() > 0";
    const int64_t stripes = segments_[0]->GetNumStripes();
    const int64_t segment_length = FirstSegmentLengthUnmutexed();
    // Each segment fills the slice of its stripes; the caller's arrays must hold all of them.
    for (const auto& segment : segments_) {
      const int64_t first = segment->GetStartOffset() / segment_length * stripes;
      if (first + segment->GetNumStripes() > count) {
        throw PosixErrorException("GetChangedObjects: " + std::to_string(count) +
                                      " version entries are too few for file " + global_file_id_,
                                  EINVAL);
      }
      slices.push_back(first);
      segments.push_back(segment.get());
    }
    object_size = FileObjectSizeUnmutexed();
  }
  {
    TaskGroupWithException tasks(GetSegmentsExecutor(), OperationContext::Get());
    for (size_t k = 0; k < segments.size(); ++k) {
      FileSegment* raw = segments[k];
      const int64_t i = slices[k];
      tasks.Add(
          "FileSegment::GetChangedObjects",
          [=]() {
            raw->GetChangedObjects(file_versions + i, base_versions + i, bitmap, bitmap_bytes);
          },
          -1);
    }
    tasks.JoinAndRethrow();
  }
  const int64_t objects = (GetOwnFileSizeRecord().logical_size_in_bytes() - 1) / object_size + 1;
  return static_cast<int32_t>(std::min<int64_t>(objects, std::numeric_limits<int32_t>::max()));
}

int64_t PlainFile::ValidateFileSize() {
  // Writes wait, and those in flight are waited for first; reads go on, and no lock of the file
  // is held while the segments' and the size update's requests are out.
  const GateScope writes_held(&write_gate_, CurrentRequestDeadlineMs(), WaitText("the write gate"));
  for (FileSegment* segment : SegmentList()) segment->ValidateFileSize();
  file_size_updater_->SendUpdateAndWait(true);
  return file_size_updater_->GetFileSizeRecord().logical_size_in_bytes();
}

// ---- Maintenance attributes.

bool PlainFile::GetClientXattr(const std::string& name, std::string* value) {
  value->clear();
  if (name == kEcStateAttribute) {
    *value = EcStateReport();
  } else if (name == kHealthAttribute) {
    *value = BuildHealthReport();
  } else if (StartsWith(name, kChangedObjectsAttribute)) {
    *value = ChangedObjectsReport();
  } else if (StartsWith(name, kLocksAttribute)) {
    *value = LocksReport();
  } else if (name == kEcCatchupAttribute) {
    try {
      CatchUpErasureCodedSegments();
      *value = "SUCCESS";
    } catch (const RequestDeadlineExceededException&) {
      // Not a failure: the catch-up goes on, and the request answers "later".
      throw;
    } catch (const NorvaneException& e) {
      *value = std::string("FAILED: ") + e.what();
    }
  } else if (StartsWith(name, kRebuildStateAttribute)) {
    *value = RebuildStateReport(name);
  } else if (name == kCheckConsistencyAttribute) {
    *value = BuildConsistencyReport();
  } else {
    return false;
  }
  return true;
}

std::string PlainFile::EcStateReport() {
  std::string object_size = Quoted("N/A");
  std::string block_size = Quoted("N/A");
  std::string data_stripes = Quoted("N/A");
  std::string parity_stripes = Quoted("N/A");
  std::string global_file_id;
  {
    ReaderMutexLock segments_lock(&segments_lock_);
    if (!is_erasure_coded_.load()) return "No erasure coded file. Information not available.";
    CHECK(!segments_.empty()) << "!segments_.empty()";
    if (file_storage_descriptor_.has_on_disk_format() &&
        file_storage_descriptor_.has_distribution()) {
      const pbrpc::OnDiskFormat& format = file_storage_descriptor_.on_disk_format();
      const pbrpc::DistributionSchema& schema = file_storage_descriptor_.distribution();
      object_size = std::to_string(format.object_size_bytes());
      block_size = std::to_string(format.block_size_bytes());
      data_stripes = std::to_string(schema.data_stripe_count());
      parity_stripes = std::to_string(schema.code_stripe_count());
    }
    global_file_id = global_file_id_;
  }
  // A segment's health may first fetch its EC state: asked without segments_lock_.
  const std::vector<FileSegment*> segments = SegmentList();
  std::string out = "{\n";
  out += Quoted("global_file_id") + " : " + Quoted(global_file_id) + ",\n";
  out += Quoted("global_object_size") + " : " + object_size + ",\n";
  out += Quoted("global_block_size") + " : " + block_size + ",\n";
  out += Quoted("global_data_stripes") + " : " + data_stripes + ",\n";
  out += Quoted("global_parity_stripes") + " : " + parity_stripes + ",\n";
  out += Quoted("segments") + ": {\n";
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string state = segments[i]->GetHealth();
    if (state == "N/A") state = Quoted(state);
    out += Quoted(std::to_string(segments[i]->GetStartOffset())) + ": " + state;
    out += i + 1 < segments.size() ? ",\n" : "}\n";
  }
  out += "}\n";
  return out;
}

std::string PlainFile::BuildHealthReport() {
  nlohmann::json segments = nlohmann::json::array();
  HealthStatus worst = HealthStatus::OK;
  // A coded segment's document may ask the storage services: without segments_lock_.
  for (FileSegment* segment : SegmentList()) {
    nlohmann::json document = segment->ToJson();
    worst = std::max(worst, ParseSegmentHealth(document));
    segments.push_back(std::move(document));
  }
  nlohmann::json report = nlohmann::json::object();
  report["file"] = GetGlobalFileId();
  report["file_size"] = GetOwnFileSizeRecord().logical_size_in_bytes();
  report["redundancy"] = is_mixed_layout_.load()    ? "mixed"
                         : is_erasure_coded_.load() ? "erasure coded"
                                                    : "replicated";
  report["segments"] = std::move(segments);
  report["status"] = HealthStatusToString(worst);
  return report.dump(4);
}

std::string PlainFile::ChangedObjectsReport() {
  int64_t last_object;
  {
    ReaderMutexLock segments_lock(&segments_lock_);
    if (is_mixed_layout_.load()) RefuseMixedLayout();
    last_object = (GetOwnFileSizeRecord().logical_size_in_bytes() - 1) / FileObjectSizeUnmutexed();
  }
  const int64_t bitmap_bytes = BitmapBytes(last_object);
  if (bitmap_bytes > std::numeric_limits<int32_t>::max()) {
    throw PosixErrorException("Too many objects in file " + global_file_id_, EFBIG);
  }
  std::vector<uint8_t> bitmap(static_cast<size_t>(bitmap_bytes));
  const int32_t n = GetTotalStripeCount();
  std::vector<int64_t> file_versions(static_cast<size_t>(n));
  std::vector<int64_t> base_versions(static_cast<size_t>(n));
  const int32_t objects =
      GetChangedObjects(file_versions.data(), base_versions.data(), n, bitmap.data(),
                        bitmap_bytes);

  std::string out = "{\n";
  out += Quoted("file_version") + " : ";
  for (int64_t version : file_versions) out += Quoted(std::to_string(version)) + ", ";
  out += "\n" + Quoted("base_version") + " : ";
  for (int64_t version : base_versions) out += Quoted(std::to_string(version)) + ", ";
  out += "\n" + Quoted("number_of_objects") + " : " + std::to_string(objects) + ",\n";
  out += Quoted("changed_objects") + " : [";
  // The size may have grown since the bitmap was sized; objects beyond it have no bit.
  const int64_t listed = std::min<int64_t>(objects, bitmap_bytes * 8);
  bool first = true;
  for (int64_t k = 0; k < listed; ++k) {
    if ((bitmap[static_cast<size_t>(k / 8)] >> (k % 8) & 1) == 0) continue;
    if (!first) out += ",";
    out += std::to_string(k);
    first = false;
  }
  out += "]\n}\n";
  return out;
}

std::string PlainFile::LocksReport() {
  std::vector<osd::Lock> locks;
  if (lock_manager_ != nullptr) locks = lock_manager_->GetLockListFromService();
  std::string out = "{\n[\n";
  for (size_t i = 0; i < locks.size(); ++i) {
    const osd::Lock& lock = locks[i];
    out += "  {\n";
    out += "    " + Quoted("namespace") + " : " +
           Quoted(osd::Lock::LockNamespace_Name(lock.lock_namespace())) + ",\n";
    out += "    " + Quoted("owner") + " : " + Quoted(FormatLockOwner(lock.owner_id())) + ",\n";
    out += "    " + Quoted("offset") + " : " + std::to_string(lock.offset()) + ",\n";
    out += "    " + Quoted("length") + " : " + std::to_string(lock.length()) + ",\n";
    out += "    " + Quoted("exclusive") + " : " + (lock.exclusive() ? "true" : "false") + "\n";
    out += i + 1 < locks.size() ? "  },\n" : "  }\n";
  }
  out += "]\n}\n";
  return out;
}

std::string PlainFile::RebuildStateReport(const std::string& name) {
  const size_t comma = name.find(',');
  if (comma == std::string::npos) return "FAILED: segment offset expected";
  try {
    const int64_t offset = std::stoll(name.substr(comma + 1));
    jni::EcRebuildState state;
    GetRebuildState(offset, &state);
    return rpc::MessageToStringWithoutSecrets(state, true);
  } catch (const RequestDeadlineExceededException&) {
    throw;
  } catch (const EcErrorException& e) {
    return "FAILED: [errno: " + std::to_string(e.GetErrno()) + "] " + e.what();
  } catch (const std::exception& e) {
    return std::string("FAILED: ") + e.what();
  }
}

std::string PlainFile::BuildConsistencyReport() {
  std::vector<int64_t> starts;
  {
    ReaderMutexLock segments_lock(&segments_lock_);
    for (const auto& segment : segments_) {
      if (segment->IsErasureCoded()) starts.push_back(segment->GetStartOffset());
    }
  }
  std::string out;
  for (int64_t start : starts) {
    if (!out.empty()) out += "\n";
    out += "Segment at offset " + std::to_string(start) + ": ";
    try {
      CheckConsistencyAndRepair(start);
    } catch (const EcErrorException& e) {
      switch (e.GetEcErrorCode()) {
        case jni::JniEcError::NO_EC_ERROR:
        case jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_SKIPPED:
          out += "checked successfully";
          break;
        case jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_REPAIRED:
        case jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT:
        case jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_UNDECIDED:
          out += e.what();
          break;
        default:
          out += std::string("an error occurred: ") + e.what();
      }
    }
  }
  return out;
}

}  // namespace norvane
