// The availability gates of a coded segment: EnsureReadable and EnsureWriteable wait with a
// growing delay while too few stripes answer.

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "JNI/JNI.pb.h"
#include "client/base/exceptions.h"
#include "client/ec/coded_segment_constants.h"
#include "client/ec/ec_metrics.h"
#include "client/ec/segment/coded_segment.h"
#include "client/log/logging.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "data/STORAGESERVICE.pb.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

namespace {

std::string BlockedText(const char* gate, const std::string& path, int64_t offset, float delay,
                        const std::string& state) {
  return std::string(gate) + " for file " + path + "#" + std::to_string(offset) +
         " is blocked waiting for enough available devices. " + "Retrying in " +
         std::to_string(static_cast<int>(delay)) + " seconds. " + state +
         " Please make sure that all devices " + "and services are available.";
}

// Logs and throws that the gate gives up with `limit`.
[[noreturn]] void ThrowNotEnoughDevices(const char* access, const std::string& path,
                                        const std::string& state, int32_t limit) {
  const std::string text = std::string("Not enough data devices available for ") + access +
                           " on file " + path + " " + state +
                           " Please make sure that all devices and services are available.";
  LOG(WARNING) << text;
  throw EcErrorException(text, limit, jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
}

}  // namespace

CodedSegment::SegmentSection::SegmentSection(CodedSegment* segment)
    : SegmentSection(segment, CurrentRequestDeadlineMs()) {}

CodedSegment::SegmentSection::SegmentSection(CodedSegment* segment, int64_t deadline_ms)
    NO_THREAD_SAFETY_ANALYSIS : segment_(segment) {
  if (!segment->segment_gate_.Enter(deadline_ms)) {
    ThrowRequestDeadlineExceeded("the segment " + segment->global_file_id_ + "#" +
                                 std::to_string(segment->segment_start_offset_) +
                                 " that another operation works on");
  }
  segment->section_.Enter();
}

// The analysis does not know which section the member pointer reaches: the annotation says that
// the destructor ends the one its constructor entered or took over.
CodedSegment::SegmentSection::~SegmentSection() NO_THREAD_SAFETY_ANALYSIS {
  segment_->EndTriedSection();
}

// The scope that holds the gate is the member; the annotations say what it holds.
CodedSegment::SegmentCallOut::SegmentCallOut(CodedSegment* segment) NO_THREAD_SAFETY_ANALYSIS
    : calling_out_(
          &segment->segment_gate_, CurrentRequestDeadlineMs(),
          [segment] {
            return "the segment " + segment->global_file_id_ + "#" +
                   std::to_string(segment->segment_start_offset_) +
                   " that another operation works on";
          },
          GateScope::Entry::kGivingWay) {}

CodedSegment::SegmentCallOut::~SegmentCallOut() NO_THREAD_SAFETY_ANALYSIS {}

// The section holds the segment gate from its entry to its end, two functions the analysis does
// not pair: their annotations name the section only.
bool CodedSegment::TryEnterSection() NO_THREAD_SAFETY_ANALYSIS {
  if (!segment_gate_.TryEnter()) return false;
  section_.Enter();
  return true;
}

void CodedSegment::EndTriedSection() NO_THREAD_SAFETY_ANALYSIS {
  section_.Leave();
  segment_gate_.Leave();
}

bool CodedSegment::SectionRunsOrWaits() { return segment_gate_.EnteredOrAwaited(); }

void CodedSegment::PassReadGate(bool fail_fast, int64_t deadline_ms) {
  while (!ReadableWithoutGate()) {
    if (!ServesRequest()) {
      const SegmentSection section(this, deadline_ms);
      EnsureReadable(fail_fast, deadline_ms);
      return;
    }
    // The gate's work goes on in the background once begun; the request looks again once it
    // has ended, until its deadline.
    if (DeadlinePassed(deadline_ms)) {
      ThrowRequestDeadlineExceeded("the read gate of " + global_file_id_);
    }
    const ScopedRequestDeadline bound(deadline_ms);
    // The run's waits (for the section, the lease, the devices) are the request's and end with
    // its deadline; what it does between them (a repair) is not cut.
    RunGateWithinDeadline(fail_fast ? "read gate, failing fast" : "read gate",
                          "CodedSegment::PassReadGate", deadline_ms,
                          [this, fail_fast, deadline_ms] {
                            const SegmentSection section(this, deadline_ms);
                            EnsureReadable(fail_fast, deadline_ms);
                          });
  }
}

bool CodedSegment::ReadableWithoutGate() {
  return ec_state_holder_.IsInitialized() && ec_state_holder_.CanRead();
}

std::optional<EcLeaseReference> CodedSegment::WriteableWithoutGate() {
  if (!write_prepared_.load() || !ec_state_holder_.CanWrite()) return std::nullopt;
  try {
    EcLeaseReference reference = ec_lease_holder_.GetReference();
    if (ec_state_holder_.CanWrite()) return reference;
  } catch (const NorvaneException&) {
    // The lease has gone: the gate takes it again.
  }
  return std::nullopt;
}

EcLeaseReference CodedSegment::PassWriteGate(int64_t deadline_ms) {
  // A write does not start beside a gate with work to do or a maintenance operation (a restore,
  // a catch-up, a rebuild expects none to start meanwhile); it starts beside a fetch, a commit or
  // a sync.
  while (true) {
    if (!SectionRunsOrWaits()) {
      if (std::optional<EcLeaseReference> ready = WriteableWithoutGate()) return *ready;
    }
    if (!ServesRequest()) {
      const SegmentSection section(this, deadline_ms);
      return EnsureWriteableOrFail(false, deadline_ms);
    }
    // The gate's work (the lease, a restore, a catch-up) goes on in the background once begun;
    // the request looks again once it has ended, until its deadline. The run's lease reference
    // goes with it: the segment stays prepared, and the look takes a reference of its own.
    if (DeadlinePassed(deadline_ms)) {
      ThrowRequestDeadlineExceeded("the write gate of " + global_file_id_);
    }
    const ScopedRequestDeadline bound(deadline_ms);
    // The run's waits (for the section, the lease, the devices) are the request's and end with
    // its deadline, so that an outage holds no thread of the pool beyond it; what the gate does
    // between them (a restore, a catch-up) is not cut.
    RunGateWithinDeadline("write gate", "CodedSegment::PassWriteGate", deadline_ms,
                          [this, deadline_ms] {
                            const SegmentSection section(this, deadline_ms);
                            const EcLeaseReference prepared =
                                EnsureWriteableOrFail(false, deadline_ms);
                          });
  }
}

void CodedSegment::EnsureReadable(bool fail_fast, int64_t deadline_ms) {
  const bool initialized_on_entry = ec_state_holder_.IsInitialized();
  int32_t attempt = 0;
  float delay = ecInitialRetryDelay.Get();
  bool blocked = false;
  while (true) {
    if (!ec_state_holder_.IsInitialized() || !ec_state_holder_.CanRead()) {
      UpdateEcStateUnmutexed();
    }
    if (!ec_state_holder_.CanRead()) {
      if (!is_writeable()) {
        throw EcErrorException("File was opened read-only", EIO,
                               jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
      }
      try {
        { EcLeaseReference repaired = EnsureWriteableOrFail(fail_fast, deadline_ms); }
        ec_lease_holder_.ReleaseLease();
      } catch (const RequestDeadlineExceededException&) {
        // The repair waited for devices until the reader's time was spent.
        ec_lease_holder_.ReleaseLease();
        throw;
      } catch (const PosixErrorException& e) {
        // The lease holder says EAGAIN with a PosixErrorException of its own when it gives up.
        LOG(ERROR) << "Cannot repair file " << global_file_id_ << " for read: " << e.what();
        ec_lease_holder_.ReleaseLease();
        if (e.GetErrno() != EAGAIN) throw;
      }
    }
    if (ec_state_holder_.CanRead()) break;
    ec_state_holder_.ThrowIfTooManyStripesLost(false);
    ++attempt;
    const int32_t limit = GetEcRetryLimit(attempt);
    if (limit != pbrpc::POSIX_ERROR_NONE) {
      ThrowNotEnoughDevices("reading", global_file_id_, ShortState(), limit);
    }
    const std::string text =
        BlockedText("EnsureReadable", global_file_id_, segment_start_offset_, delay, ShortState());
    if (fail_fast) {
      throw EcErrorException(text, pbrpc::POSIX_ERROR_NONE,
                             jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
    }
    LOG(WARNING) << text;
    delay = norvane::WaitBeforeEcRetry(global_file_id_, true, delay, deadline_ms);
    UpdateEcStateUnmutexed();
    blocked = true;
  }
  RestoreBeforeReading();
  if (!initialized_on_entry) MaybeDoConsistencyCheckOnFirstAccess();
  if (blocked) {
    LOG(WARNING) << "File " << global_file_id_ << "#" << segment_start_offset_
                 << " is unblocked." << ShortState();
  }
}

void CodedSegment::RestoreBeforeReading() {
  // A last writer that ended without committing (a gateway that crashed) may have left rows
  // half written: some of their stripes hold the new data, the others and the parity the old,
  // so a read would give the one version with every device up and the other, or bytes of
  // neither, with a device down. A segment open for writing restores them as its next writer
  // would, when it can take the lease at once; a lease that another holds (a writer that goes
  // on) leaves the segment to be read as it is. Our own writes in progress need no restore.
  if (!is_writeable() || write_prepared_.load() || !ec_state_holder_.NeedsRestore()) return;
  try {
    const EcLeaseReference restored = EnsureRepairable();
    LOG(INFO) << "Restored " << global_file_id_ << "#" << segment_start_offset_
              << " before reading it: its last writer ended without committing. " << ShortState();
  } catch (const NorvaneException& e) {
    LOG(INFO) << "Reading " << global_file_id_ << "#" << segment_start_offset_
              << " without restoring it first: " << e.what();
  }
}

EcLeaseReference CodedSegment::EnsureWriteable() { return EnsureWriteableOrFail(false); }

EcLeaseReference CodedSegment::EnsureWriteableOrFail(bool fail_fast, int64_t deadline_ms) {
  int32_t attempt = 0;
  float delay = ecInitialRetryDelay.Get();
  bool blocked = false;
  bool start_write_back = false;
  while (true) {
    std::vector<pbrpc::OSDWriteResponse> sizes(stripes_.size());
    // References cannot be reassigned: the optional drops this pass's reference.
    std::optional<AcquireLeaseResult> lease;
    {
      // Without waiting the lease holder gives up (EAGAIN) after one round of lock calls.
      std::optional<ScopedRpcRetryMode> no_wait;
      if (fail_fast) no_wait.emplace(kRpcRetryOnlyRedirect, true);
      const int64_t known =
          ec_state_holder_.IsInitialized() ? ec_state_holder_.GetMaxCommitId() : -1;
      lease.emplace(ec_lease_holder_.AcquireLease(true, &sizes, deadline_ms));
      // The lease brought the EC state the stripes hold: another writer's commit meanwhile may
      // have written over what a kept outcome of handed-off work answered for.
      if (ec_state_holder_.GetMaxCommitId() != known) hand_off_.ForgetOutcomes();
    }
    if (lease->acquired) {
      try {
        if (enableFixGracefulClosedOnOpen.Get()) RecommitUngracefullyClosedStripes();
        if (write_prepared_) {
          start_write_back = true;
        } else {
          if (ec_state_holder_.NeedsRestore()) {
            RestoreUnmutexed(&sizes);
          } else {
            ApplyFileSizeUpdates(sizes);
            if (ec_state_holder_.NeedsCatchUp() && ec_state_holder_.CanRead()) {
              try {
                CatchUpUnmutexed({}, false);
              } catch (const NorvaneException& e) {
                LOG(WARNING) << "EnsureAvailableDevices failed to CatchUp on " << "file "
                             << global_file_id_ << ": " << e.what();
              }
            }
          }
          MaybeDoConsistencyCheckOnFirstAccess();
          start_write_back = true;
        }
      } catch (const NorvaneException& e) {
        LOG(ERROR) << "Error when preparing write for " << global_file_id_ << ": " << e.what()
                   << ". Releasing lease";
        lease.reset();
        ec_lease_holder_.ReleaseLease();
        throw;
      }
    }
    if (ec_state_holder_.CanWrite()) {
      if (blocked) {
        LOG(WARNING) << "File " << global_file_id_ << "#" << segment_start_offset_
                     << " is unblocked." << ShortState();
      }
      if (start_write_back) coding_row_manager_.StartPeriodicEncodeAndWriteback();
      write_prepared_ = true;
      return lease->reference;
    }
    lease.reset();
    ec_lease_holder_.ReleaseLease();
    ec_state_holder_.ThrowIfTooManyStripesLost(true);
    ++attempt;
    const int32_t limit = GetEcRetryLimit(attempt);
    if (limit != pbrpc::POSIX_ERROR_NONE) {
      ThrowNotEnoughDevices("writing", global_file_id_, ShortState(), limit);
    }
    const std::string text =
        BlockedText("EnsureWriteable", global_file_id_, segment_start_offset_, delay, ShortState());
    if (fail_fast) {
      throw EcErrorException(text, EAGAIN, jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
    }
    LOG(WARNING) << text;
    delay = norvane::WaitBeforeEcRetry(global_file_id_, true, delay, deadline_ms);
    blocked = true;
  }
}

}  // namespace norvane
