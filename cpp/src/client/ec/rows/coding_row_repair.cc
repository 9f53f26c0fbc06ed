// Rebuild and repair of coding rows: the blocks of lost or outdated stripes are regenerated from
// the other stripes of the row, stored as dirty data and written back under the repair's commit
// id; with more stripes requested than the code tolerates, the sources are chosen by commit id
// and agreement.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "JNI/JNI.pb.h"
#include "client/base/exceptions.h"
#include "client/base/range.h"
#include "client/buffer/buffer_pool.h"
#include "client/buffer/memory_bandwidth_monitor.h"
#include "client/cache/cached_object.h"
#include "client/ec/coded_segment_constants.h"
#include "client/ec/ec_state_holder.h"
#include "client/ec/rows/coding_row.h"
#include "client/ec/rows/coding_row_helpers.h"
#include "client/ec/rows/coding_row_manager.h"
#include "client/ec/rows/coding_row_segment.h"
#include "client/ec/rows/ec_executors.h"
#include "client/ec/rows/ec_memory_holder.h"
#include "client/log/logging.h"
#include "client/segment/file_stripe.h"
#include "client/tasks/task_group.h"
#include "client/threads/operation_context.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/thread_pool_executor.h"
#include "client/threads/trace.h"

namespace norvane {

// Regenerates blocks of a coding row from its other stripes and writes them back to storage.
// RecoverRow and RebuildStripesOfRow are the two entries and share one path: settle the list of
// erasures, load the remaining stripes with LoadForRepair, decode into the cached objects, then
// store them with WriteBackAfterRepair. The erasure list grows on the way, since a stripe that
// fails to load stops being a source. RebuildStripesOfRow goes through RebuildRow, which first has
// to pick the sources, when the request exceeds code_blocks_. Stripe states in ec_state_holder_
// are read and updated throughout, and the errors for too many erasures or an incomplete
// write-back are stored in async_error_ before they are thrown.
void CodingRow::ReleaseAfterRepair() {
  if (manager_ != nullptr) {
    manager_->ReleaseRow(this, false, 0);
  } else {
    Unlock();
  }
}

// Does not return: it throws either a final or a retryable error. `uncertain` counts the erasures
// that may come back, so only the rest weigh against code_blocks_. With code_blocks_ 2 and 4
// erasures, 1 uncertain leaves 3 and gives EIO with `certain_code`, while 2 uncertain leave 2 and
// give EAGAIN.
void CodingRow::ThrowTooManyErasures(int32_t num_erasures, int32_t uncertain,
                                     int32_t certain_code, bool blank_before_state) {
  const std::string prefix = "Aborting RecoverRow of row " + std::to_string(row_no_) +
                             " on file " + segment_->GetFilePath() +
                             " Too many effective erasures for repair. ";
  if (code_blocks_ < num_erasures - uncertain) {
    async_error_.store(EIO);
    const std::string message = prefix + ec_state_holder_->ShortDebugString();
    LOG(ERROR) << message;
    throw EcErrorException(message, EIO, certain_code);
  }
  async_error_.store(EAGAIN);
  const std::string message = prefix + "Make sure all devices are available an try again." +
                              (blank_before_state ? " " : "") +
                              ec_state_holder_->ShortDebugString();
  LOG(ERROR) << message;
  throw EcErrorException(message, EAGAIN, jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
}

// Starts from the requested stripes and appends each unhealthy one not yet listed. The limit is
// tested only after an append, so an oversized request with nothing to add passes here and is
// stopped later by LoadForRepair's count of loaded stripes. The result is unsorted.
std::vector<int32_t> CodingRow::GetEffectiveErasures(
    const std::vector<int32_t>& requested_stripes) {
  std::vector<int32_t> erasures = requested_stripes;
  for (int32_t s : ec_state_holder_->GetUnhealthyStripes()) {
    if (ContainsStripe(erasures, s)) continue;
    erasures.push_back(s);
    if (static_cast<int32_t>(erasures.size()) > code_blocks_) {
      ThrowTooManyErasures(static_cast<int32_t>(erasures.size()),
                           ec_state_holder_->GetNumUnknownStripes(),
                           jni::JniEcError::TOO_MANY_STRIPES_LOST, true);
    }
  }
  return erasures;
}

// `erasures` is both input and output: stripes in it are not loaded, and each stripe whose load
// fails is appended. Returning normally means that at least data_blocks_ stripes are in the cache,
// enough to decode from. The callers sort the list afterwards.
void CodingRow::LoadForRepair(int64_t segment_size, const StripeFiles& stripe_files,
                              std::vector<int32_t>* erasures) {
  const std::string path = segment_->GetFilePath();
  const int64_t start_of_coding_row_on_object = row_no_ * num_block_rows_ * block_size_;
  std::vector<int32_t> results(static_cast<size_t>(num_stripes_), kResultNotAttempted);
  {
    // A missing stripe costs one failed request, unless a process-wide retry mode says otherwise.
    ScopedRpcRetryMode never(kRpcRetryOnlyRedirect, false);
    TaskGroup group(GetCodingRowsExecutor(), OperationContext::Get());
    for (int32_t s = 0; s < num_stripes_; ++s) {
      const int64_t current_stripe_size = stripe_files[s]->GetStripeSize(segment_size);
      // Tested for every stripe, erased ones included, because a stripe ending before the row
      // would make `bytes` negative. With 4 block rows per coding row, row 3 starts at block 12: a
      // stripe of 14 blocks loads 2 blocks, one of 20 loads 4, and one of exactly 12 loads 0.
      CHECK(current_stripe_size >= start_of_coding_row_on_object)
          << "current_stripe_size >= start_of_coding_row_on_object " << path << " " << s;
      const int64_t bytes = std::min(current_stripe_size - start_of_coding_row_on_object,
                                     int64_t{num_block_rows_} * block_size_);
      if (ContainsStripe(*erasures, s)) {
        results[s] = kLoadStripeUnusable;
        continue;
      }
      CachedObject* object = referenced_objects_[s];
      // The tasks write through pointers into `results`, so the vector has its full size from the
      // start and must not be resized while they run. Each task has its own slot and needs no
      // lock.
      int32_t* result = &results[s];
      group.Add(
          "CachedObject::LoadToCache",
          [object, bytes, result] { CachedObject::LoadToCache(object, 0, bytes, false, result); },
          kNoTimeout);
    }
    // All loads must have ended before `results` is read below.
    group.Join();
  }
  int32_t loaded = 0;
  int32_t unavailable = 0;
  for (int32_t s = 0; s < num_stripes_; ++s) {
    // A stripe whose entity is not found is recorded as lost and joins the erasures. The default
    // case, which also covers a slot still at kResultNotAttempted, is a failure that may pass, so
    // it is counted in `unavailable` too and can turn the final error into a retryable one.
    switch (results[s]) {
      case kLoadDone:
        ++loaded;
        break;
      case kLoadEntityNotFound:
        ec_state_holder_->MarkLost(s);
        [[fallthrough]];
      case kLoadStripeUnusable:
        if (!ContainsStripe(*erasures, s)) erasures->push_back(s);
        break;
      case kLoadObjectMissing:
        throw PosixErrorException("File " + path + " has been deleted", ENOENT);
      default:
        ++unavailable;
        if (!ContainsStripe(*erasures, s)) erasures->push_back(s);
        break;
    }
  }
  // With 4 data and 2 code stripes, 2 known erasures and 1 failed load leave 3 loaded. If that
  // load failed in the default case, 3 - 1 = 2 erasures are certain and the caller gets EAGAIN; if
  // the entity was not found, 3 are certain and it gets EIO.
  if (loaded >= data_blocks_) return;
  ThrowTooManyErasures(static_cast<int32_t>(erasures->size()), unavailable,
                       jni::JniEcError::TOO_MANY_STRIPES_NOT_HEALTHY, false);
}

// Decodes every block row of the coding row and writes the results into the cached objects, where
// they wait for WriteBackAfterRepair. `requested_stripes` says what is delivered, `erasures` what
// may not be used as a source; the two can differ. Returned are only the stripes that received
// data, so a requested stripe without bytes in this row is not written back.
std::unordered_set<int32_t> CodingRow::RepairRow(int64_t segment_size,
                                                 const std::vector<int32_t>& requested_stripes,
                                                 const std::vector<int32_t>& erasures) {
  const std::vector<std::vector<int64_t>> block_map =
      GetStripeSizesPerBlockRow(segment_size).second;
  std::unordered_set<int32_t> repaired;
  if (block_map.empty()) return repaired;
  // The index of the last block row, not a count. The return on an empty map keeps it from
  // becoming -1.
  const int32_t r_max = static_cast<int32_t>(block_map.size()) - 1;
  RecoverBlocks(
      segment_size, requested_stripes, erasures, 0, r_max, true,
      [this, &repaired, &erasures](int32_t stripe, int32_t block_row, bool zero_filled,
                                   const char* data, int64_t bytes) {
        if (bytes == 0 || zero_filled) return;
        // A requested stripe that served as a source hands over a view of its own cached
        // block: copy it before writing it back into the same block.
        BufferView copy;
        // `copy` is declared outside this branch because `data` points into it until the write
        // below is done.
        if (!ContainsStripe(erasures, stripe)) {
          copy = BufferView::Allocate(GetBufferPool(), block_size_);
          std::memcpy(copy.data(), data, static_cast<size_t>(block_size_));
          data = copy.data();
        }
        CachedObject* object = referenced_objects_[stripe];
        // The two writes are addressed differently: WriteRaw takes the block's index, Write a byte
        // range within the object. Block row 2 is passed as 2 in the first case and as offset 2 *
        // block_size_ in the second.
        if (IsStripeEncrypted(stripe)) {
          object->WriteRaw(block_row, data, bytes, /*is_volatile=*/false, /*is_padding_block=*/false);
        } else {
          object->Write(Range(int64_t{block_row} * block_size_, bytes), data, false);
        }
        repaired.insert(stripe);
      });
  return repaired;
}

// Tests a choice of sources by decoding: the stripes outside `erasures` regenerate the others in a
// scratch holder, and the result is compared with what is cached. Returns how many available
// stripes differ, each counted once however many of its block rows do. With `reject` it returns -1
// as soon as unavailable and differing stripes together exceed one.
int32_t CodingRow::CountRebuildMismatches(const std::vector<int32_t>& erasures,
                                          const std::vector<int32_t>& unavailable,
                                          const std::vector<std::vector<int64_t>>& block_map,
                                          bool reject) {
  const std::string path = segment_->GetFilePath();
  const size_t bs = static_cast<size_t>(block_size_);
  int32_t mismatches = 0;
  std::vector<bool> differs(static_cast<size_t>(num_stripes_), false);
  for (size_t r = 0; r < block_map.size(); ++r) {
    const int32_t block_row = static_cast<int32_t>(r);
    EcRepairMemoryHolder holder(path, data_blocks_, code_blocks_, block_size_);
    for (int32_t s = 0; s < num_stripes_; ++s) {
      if (ContainsStripe(erasures, s)) continue;
      CHECK(ec_state_holder_->IsStripeAvailable(s))
          << "ec_state_holder_->IsStripeAvailable(stripe_no) " << path << " " << s;
      MemoryBandwidthMonitor::AddBytesWritten(bs);
      const size_t bytes = static_cast<size_t>(block_map[r][s]);
      char* target = holder.GetData(s);
      // The codec works on whole blocks, so a short or absent block has to take part as zeros.
      std::memset(target, 0, bs);
      if (bytes == 0) continue;  // a data stripe without data in this block row: zeros
      const BufferView block = referenced_objects_[s]->GetBlockData(block_row);
      const size_t size = std::min(bs, static_cast<size_t>(block.size()));
      // Bytes behind the data end are zeros, in the cached block too: the repair that follows
      // takes the whole cached block as its source.
      if (bytes < size) std::memset(block.data() + bytes, 0, size - bytes);
      std::memcpy(target, block.data(), size);
    }
    encoder_.Repair(erasures, holder.data(), holder.parity());
    for (int32_t s : erasures) {
      const size_t bytes = static_cast<size_t>(block_map[r][s]);
      // An unavailable stripe has no cached block to compare with, one without bytes here has
      // nothing to compare, and one already found to differ must not be counted again.
      if (ContainsStripe(unavailable, s) || bytes == 0 || differs[static_cast<size_t>(s)]) {
        continue;
      }
      const BufferView block = referenced_objects_[s]->GetBlockData(block_row);
      // A cached block shorter than the expected data counts as a mismatch, and testing that first
      // keeps memcmp within the block.
      if (static_cast<size_t>(block.size()) < bytes ||
          std::memcmp(holder.GetData(s), block.data(), bytes) != 0) {
        differs[static_cast<size_t>(s)] = true;
        ++mismatches;
      }
    }
    // With one stripe unavailable the first mismatch rejects the candidate (1 + 1 > 1); with none
    // unavailable one mismatch is tolerated and the second rejects. The test runs after a whole
    // block row, so the count may rise by more than one between tests.
    if (reject && static_cast<int32_t>(unavailable.size()) + mismatches > 1) return -1;
  }
  return mismatches;
}

// Chooses which stripes hold the version to keep, then has RepairRow regenerate the others from
// them. `unavailable_stripes` are those that could not be loaded. Stripes at `commit_id` are
// preferred; if they are too few to decode, they are completed with older stripes and the
// combination with the fewest disagreements wins.
std::unordered_set<int32_t> CodingRow::RebuildRow(int64_t commit_id, int64_t segment_size,
                                                  const std::vector<int32_t>& requested_stripes,
                                                  const std::vector<int32_t>& unavailable_stripes) {
  const std::string path = segment_->GetFilePath();
  const int32_t unavailable = static_cast<int32_t>(unavailable_stripes.size());
  const bool all_lost = ec_state_holder_->GetNumLostStripes() == unavailable;
  // At least one stripe beyond data_blocks_ is needed, as otherwise nothing would be left to check
  // a decode against. With 4 data and 2 code stripes one may be unavailable (5 > 4); with 4 and 1
  // none may (4 <= 4).
  if (unavailable > 1 || num_stripes_ - unavailable <= data_blocks_) {
    throw EcErrorException("Cannot restore row as too many stripes are unavailable",
                           all_lost ? EPERM : EAGAIN,
                           jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
  }
  int32_t d = data_blocks_;
  // The last row may use fewer data stripes than data_blocks_. If it uses 2 of 4, stripes 2 and 3
  // have no data here and are counted as current below, whatever commit id they carry.
  if (ec_state_holder_->GetNumRows(segment_size) == row_no_ + 1) {
    d = ec_state_holder_->GetNumDataStripesInLastRow(segment_size);
  }
  const std::vector<std::vector<int64_t>> block_map =
      GetStripeSizesPerBlockRow(segment_size).second;

  std::vector<int32_t> current;
  std::vector<int32_t> older;
  for (int32_t s = 0; s < num_stripes_; ++s) {
    if (ContainsStripe(unavailable_stripes, s)) continue;
    if (ec_state_holder_->GetObjectCommitId(s, row_no_) == commit_id ||
        (s >= d && s < data_blocks_)) {
      current.push_back(s);
    } else if (ec_state_holder_->IsStripeAvailable(s)) {
      older.push_back(s);
    }
  }
  // No available stripe is behind the current ones, so there is no version to choose and nothing
  // is handed to the write-back.
  if (older.empty()) return {};

  std::set<std::set<int32_t>> candidates;
  const bool only_current = static_cast<int32_t>(current.size()) >= data_blocks_;
  if (!only_current) {
    // With data_blocks_ 4, two current and four older stripes, 2 are missing, which gives 6
    // combinations to try.
    const size_t missing_nr_stripes_to_majority = data_blocks_ - current.size();
    CHECK(missing_nr_stripes_to_majority <= older.size())
        << "missing_nr_stripes_to_majority <= stripes_with_older_commit_id.size() " << path
        << " " << row_no_ << " " << ec_state_holder_->DebugString();
    for (const std::vector<int32_t>& c :
         StripeCombinations(older, missing_nr_stripes_to_majority)) {
      candidates.insert(std::set<int32_t>(c.begin(), c.end()));
    }
  } else {
    // The current stripes suffice to decode, so they form the single candidate and all other
    // stripes become erasures.
    candidates.insert(std::set<int32_t>(current.begin(), current.end()));
  }

  int32_t best = INT32_MAX;
  bool found = false;
  std::vector<int32_t> chosen;
  for (const std::set<int32_t>& candidate : candidates) {
    std::vector<int32_t> erasures;
    for (int32_t s = 0; s < num_stripes_; ++s) {
      if (!ContainsStripe(current, s) && candidate.count(s) == 0) erasures.push_back(s);
    }
    // Without block rows there is nothing to compare, so the first candidate is taken; RepairRow
    // then returns at once with an empty set.
    if (block_map.empty()) {
      chosen = erasures;
      found = true;
      break;
    }
    // At least k stripes carrying the row's newest commit id were written, or had their object
    // commit id moved, in one round of one write-back, and hold one version, which decodes. The
    // stripes that disagree with them are those the round did not reach before it ended (a
    // crash between a data stripe's write and its parity writes leaves both parity stripes
    // older): they are rebuilt from the newest version, not the file given up. Every block row
    // is looked at then, also for the zeros behind the data end that the repair's sources need.
    const int32_t mismatches =
        CountRebuildMismatches(erasures, unavailable_stripes, block_map, !only_current);
    // Only logged: when the current stripes suffice, disagreeing stripes do not disqualify them.
    if (only_current && unavailable + mismatches > 1) {
      LOG(WARNING) << "Rebuilding coding row " << row_no_ << " of file " << path
                   << " from the stripes of its newest commit id " << commit_id << ": "
                   << mismatches << " other stripes differ. "
                   << ec_state_holder_->ShortDebugString();
    }
    // Rejected candidates return -1 and are skipped. The comparison with `best` keeps the first of
    // equally good candidates. A single candidate of current stripes is counted without `reject`
    // and is therefore always chosen, so the code after the loop is reached only when every mixed
    // combination was rejected.
    if (mismatches < 0 || mismatches >= best) continue;
    chosen = erasures;
    found = true;
    if (mismatches == 0) break;
    best = mismatches;
  }
  if (found) return RepairRow(segment_size, requested_stripes, chosen);

  // No version holds on enough stripes to decode: a crash tore a round of the row's write-back
  // with fewer than k stripes written on either side (three and three, say). Each healthy data
  // stripe still holds one version of its own bytes, the one a read with every device up gives,
  // so with all of them at hand the parity is computed again from them as they are; giving the
  // file up instead would refuse its writes for good and its reads whenever a device is down.
  bool data_at_hand = true;
  // Only the first `d` stripes matter, as the remaining data stripes have no bytes in this row.
  for (int32_t s = 0; s < d; ++s) {
    data_at_hand = data_at_hand && !ContainsStripe(unavailable_stripes, s) &&
                   ec_state_holder_->IsStripeHealthy(s);
  }
  if (data_at_hand) {
    std::vector<int32_t> parity;
    std::vector<int32_t> deliver = requested_stripes;
    for (int32_t s = data_blocks_; s < num_stripes_; ++s) {
      parity.push_back(s);
      // Available parity is rewritten even if nobody asked for it, since it has to match the data
      // stripes again; unavailable parity is delivered only when requested. With 4 data and 2 code
      // stripes, a request for 0, 1 and 2 becomes 0, 1, 2, 4, 5.
      if (!ContainsStripe(unavailable_stripes, s) && !ContainsStripe(deliver, s)) {
        deliver.push_back(s);
      }
    }
    LOG(WARNING) << "Rebuilding coding row " << row_no_ << " of file " << path
                 << " from its data stripes as they are: no version of it is on enough stripes "
                    "to decode from. "
                 << ec_state_holder_->ShortDebugString();
    // Naming all parity stripes as erasures leaves the data stripes as the only sources.
    return RepairRow(segment_size, deliver, parity);
  }

  if (all_lost) {
    const std::string message = "File " + path + " cannot be recovered. Please delete. EC state: " +
                                ec_state_holder_->DebugString();
    LOG(ERROR) << message;
    throw EcErrorException(message, EIO, jni::JniEcError::INCOMPLETE_REPAIR);
  }
  throw EcErrorException("File " + path +
                             " currently cannot be recovered as there are unavailable stripes (" +
                             JoinStripes(unavailable_stripes) +
                             "). EC state: " + ec_state_holder_->ShortDebugString(),
                         EAGAIN, jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
}

// Repairs with every known unhealthy stripe excluded as a source from the start, so none of them
// is loaded. RebuildStripesOfRow differs in trying those outside its request.
std::vector<int32_t> CodingRow::RecoverRow(const std::vector<int32_t>& requested_stripes,
                                           const std::vector<int32_t>& write_back_list,
                                           int64_t segment_size, int64_t commit_id,
                                           const StripeFiles& stripe_files) {
  // Declared first and so destroyed last: the row is released after the write-back, and also when
  // a step throws.
  ScopedRowRelease release(this);
  LatencyHistogramMetric::ScopeTimer timer(&clientErasureCodingRecoverCodingRowTimeHisto);
  TraceScope trace("CodingRow::RecoverRow::begin", "CodingRow::RecoverRow::end");
  clientErasureCodingRecoverRowCount.Increment();
  std::vector<int32_t> erasures = GetEffectiveErasures(requested_stripes);
  LoadForRepair(segment_size, stripe_files, &erasures);
  // LoadForRepair appends failed stripes behind the requested ones, so the list is put back in
  // ascending order before the decode.
  std::sort(erasures.begin(), erasures.end());
  const std::unordered_set<int32_t> repaired =
      RepairRow(segment_size, requested_stripes, erasures);
  return WriteBackAfterRepair(commit_id, repaired, requested_stripes, write_back_list, erasures);
}

// With 2 code stripes, a request for 3 cannot be treated as 3 erasures, so only the unavailable
// stripes are excluded, the requested ones are loaded like the rest, and RebuildRow decides which
// to trust. A request for up to 2 is decoded directly.
std::vector<int32_t> CodingRow::RebuildStripesOfRow(const std::vector<int32_t>& requested_stripes,
                                                    const std::vector<int32_t>& write_back_list,
                                                    int64_t segment_size, int64_t commit_id,
                                                    const StripeFiles& stripe_files) {
  ScopedRowRelease release(this);
  std::vector<int32_t> erasures;
  std::unordered_set<int32_t> repaired;
  if (static_cast<int32_t>(requested_stripes.size()) > code_blocks_) {
    for (int32_t s = 0; s < num_stripes_; ++s) {
      if (!ec_state_holder_->IsStripeAvailable(s)) erasures.push_back(s);
    }
    LoadForRepair(segment_size, stripe_files, &erasures);
    std::sort(erasures.begin(), erasures.end());
    repaired = RebuildRow(commit_id, segment_size, requested_stripes, erasures);
  } else {
    // Unhealthy stripes outside the request serve as sources when they load.
    erasures = requested_stripes;
    LoadForRepair(segment_size, stripe_files, &erasures);
    std::sort(erasures.begin(), erasures.end());
    repaired = RepairRow(segment_size, requested_stripes, erasures);
  }
  return WriteBackAfterRepair(commit_id, repaired, requested_stripes, write_back_list, erasures);
}

// Writes each repaired stripe under `commit_id`. A failure on a stripe outside `write_back_list`
// is tolerated and reported in the returned list; a failure on a listed one makes the call throw,
// but only after the other stripes have been tried.
std::vector<int32_t> CodingRow::WriteBackAfterRepair(
    int64_t commit_id, const std::unordered_set<int32_t>& repaired,
    const std::vector<int32_t>& requested_stripes, const std::vector<int32_t>& write_back_list,
    const std::vector<int32_t>& erasures) {
  std::vector<int32_t> failed;
  bool all_required_written = true;
  int32_t retryable = 0;
  for (int32_t s : repaired) {
    // Set before the write so that an exception thrown before WriteStripe assigns a result still
    // counts as a failure.
    int32_t result = kResultNotAttempted;
    CachedObject* object = referenced_objects_[s];
    try {
      WriteStripe(object, s, commit_id, /*repair_overwrite=*/true, {s}, {}, &result);
      ec_state_holder_->ReflectWrite(s, row_no_, commit_id);
    } catch (const PosixErrorException& e) {
      // ENOENT ends the repair at once, leaving the remaining stripes unwritten. Other exceptions
      // are absorbed here, and `result` carries the failure to the code below.
      if (e.GetErrno() == ENOENT) throw;
      CHECK(result != kResultSuccess) << "result != EcIOResponse::SUCCESS";
    } catch (const NorvaneException&) {
      CHECK(result != kResultSuccess) << "result != EcIOResponse::SUCCESS";
    }
    if (result == kResultSuccess) continue;
    failed.push_back(s);
    // The regenerated data must not stay dirty in the cache.
    object->DropSnapshotsAndFreeMemory();
    if (ContainsStripe(write_back_list, s)) all_required_written = false;
    if (result == kResultRetryable) ++retryable;
    // Also decides the error below: a listed stripe marked lost here makes it final.
    if (result == kResultDecommissioned) ec_state_holder_->MarkLost(s);
  }
  if (all_required_written) return failed;

  bool lost = false;
  for (int32_t s : write_back_list) lost = lost || ec_state_holder_->IsStripeLost(s);
  const std::string prefix = "Not all of the requested stripes (" + JoinStripes(requested_stripes) +
                             ") repaired on row " + std::to_string(row_no_) + " of file " +
                             segment_->GetFilePath() + ". effective erasures (" +
                             JoinStripes(erasures) + ")";
  // Retryable failures are taken off the erasures before the comparison. With code_blocks_ 2 and 3
  // erasures, one retryable failure leaves 2 and gives EAGAIN, none leaves 3 and gives EPERM. A
  // lost stripe in `write_back_list` gives EPERM whatever the count.
  if (static_cast<int32_t>(erasures.size()) - retryable > code_blocks_ || lost) {
    async_error_.store(EPERM);
    const std::string message = prefix + " " + ec_state_holder_->ShortDebugString();
    LOG(ERROR) << message;
    throw EcErrorException(message, EPERM, jni::JniEcError::INCOMPLETE_REPAIR);
  }
  async_error_.store(EAGAIN);
  const std::string message = prefix + ". Make sure all devices are available an try again. " +
                              ec_state_holder_->ShortDebugString();
  LOG(ERROR) << message;
  throw EcErrorException(message, EAGAIN, jni::JniEcError::INCOMPLETE_REPAIR);
}

}  // namespace norvane
