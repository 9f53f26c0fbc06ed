/*
 * Carries out the operations of a segment without erasure coding by spreading them over the object
 * caches of its stripes. Read and Write cut their byte range into pieces with ForEachPiece and
 * issue these in order on the calling thread, while Sync, Flush, Truncate and the size operations
 * reach several stripes in parallel through a task group that is joined before they return. When
 * the caller passes a completion, an AsyncIoResponseCollector gathers the answers of the pieces.
 * It deletes itself after the last expected answer, so the count announced to it must match the
 * pieces that will answer.
 */
#include "client/segment/striped_segment.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/cache/object_cache_io.h"
#include "client/io/async_io_response_collector.h"
#include "client/io/read_result.h"
#include "client/io/storage_io_settings.h"
#include "client/log/logging.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/segment/base_file.h"
#include "client/segment/file_stripe.h"
#include "client/threads/operation_context.h"
#include "client/threads/trace.h"
#include "metadata/GlobalTypes.pb.h"

namespace norvane {
namespace {

std::string ShortText(const google::protobuf::Message& message) {
  return rpc::MessageToStringWithoutSecrets(message, /*single_line=*/true);
}

}  // namespace

// The wrapped callbacks turn a stripe and its object number back into the segment's object number,
// the inverse of the division in Read and Prefetch: with 4 stripes, object 2 of stripe 1 is
// segment object 2 * 4 + 1 = 9. They read stripes_.size() when they run, because the stripes do
// not exist yet when these arguments are built. An empty object_evicted_cb is passed on as an
// empty callback, not as a wrapper that would call it.
StripedSegment::StripedSegment(const BaseFileFactory& factory, const std::string& global_file_id,
                               int64_t start_offset, int64_t length, int64_t object_size,
                               int32_t block_size, int32_t replication_factor,
                               const pbrpc::DistributionSchema& schema, bool writeable,
                               ObjectEvictedCallback object_evicted_cb,
                               PagecacheStoreCallback pagecache_store_cb)
    : BaseSegment(
          factory, global_file_id, start_offset, length, object_size, block_size,
          replication_factor, schema, writeable,
          object_evicted_cb ? ObjectCallback([this, cb = object_evicted_cb](
                                                 int32_t stripe, int64_t stripe_object) {
            cb(stripe_object * static_cast<int64_t>(stripes_.size()) + stripe);
          })
                            : ObjectCallback(),
          [this, cb = std::move(pagecache_store_cb)](int64_t stripe_object, int32_t stripe,
                                                     const char* data, const Range& range) {
            cb(stripe_object * static_cast<int64_t>(stripes_.size()) + stripe, data, range);
          },
          RequestPreparedCallback()) {}

StripedSegment::~StripedSegment() = default;

// A null result means that no completion was asked for; Read and Write then give their pieces no
// callback.
AsyncIoResponseCollector* StripedSegment::MakeCollector(IoCallback completion) {
  if (!completion) return nullptr;
  // Deletes itself once the last piece has answered.
  return new AsyncIoResponseCollector(std::move(completion), SizeRecordGetterForCompletions());
}

template <typename Piece>
void StripedSegment::ForEachPiece(int64_t b, int64_t begin, int64_t size,
                                  AsyncIoResponseCollector* collector, Piece&& piece) {
  const int64_t stripe_count = static_cast<int64_t>(stripes_.size());
  int64_t done = 0;
  int32_t pieces = 0;
  try {
    while (done < size) {
      int32_t stripe = 0;
      Range range;
      CalculateOperationParameters(b, begin, size, done, &stripe, &range, stripe_count);
      piece(stripe, range, done);
      ++pieces;
      done += range.size();
    }
  } catch (...) {
    // Pieces that ran before the throw may still answer, and the collector has to outlive them. If
    // the third piece throws, it expects 2 answers.
    if (collector != nullptr) collector->AddExpectedResponses(pieces);
    throw;
  }
  // The number of pieces is known only after the split. The collector may delete itself as soon as
  // it has this count and the answers, so nothing touches it after this call.
  if (collector != nullptr) collector->AddExpectedResponses(pieces);
}

int64_t StripedSegment::Read(int64_t b, int64_t begin, int64_t size, ReadResultView* destination,
                             bool direct, IoCallback completion, AccessPattern pattern) {
  const int64_t stripe_count = static_cast<int64_t>(stripes_.size());
  // Segment objects with the same quotient share one object number on the stripes, so this number
  // serves every piece: with 4 stripes, objects 8 to 11 all use stripe object 2.
  const int64_t stripe_object = b / stripe_count;
  AsyncIoResponseCollector* collector = MakeCollector(std::move(completion));
  if (size < 1) {
    // No piece will answer, so a count of zero is what lets the collector finish.
    if (collector != nullptr) collector->AddExpectedResponses(0);
    return 0;
  }
  int64_t result = 0;
  ForEachPiece(b, begin, size, collector, [&](int32_t stripe, const Range& range, int64_t done) {
    const int64_t segment_offset = b * object_size_ + begin + done;
    ObjectCacheIO::IoCallback piece_completion;
    if (collector != nullptr) {
      // The piece is given in segment offsets, not stripe offsets, because the collector measures
      // short reads against the segment's size.
      piece_completion = [collector, piece = Range(segment_offset, range.size())](int64_t bytes) {
        collector->OnReadResponse(piece, bytes);
      };
    }
    std::optional<ReadResultView> window;
    if (destination != nullptr) window.emplace(destination, done, range.size());
    int64_t bytes = stripes_[static_cast<size_t>(stripe)]->GetObjectCacheIO()->Read(
        stripe_object, range, window ? &*window : nullptr, direct, 0, piece_completion, pattern);
    if (bytes < range.size()) {
      // A short read is no error: the bytes before the segment's end of file count as read.
      const int64_t eof = GetFileSizeRecord().logical_size_in_bytes();
      // With the end of file at 10000, a short piece of 4096 bytes at offset 8192 counts as 10000
      // - 8192 = 1808 bytes. One at 12288 lies past the end; the difference is negative and
      // becomes 0.
      bytes = std::max<int64_t>(0, std::min(segment_offset + range.size(), eof) - segment_offset);
    }
    result += bytes;
  });
  return result;
}

// Splits the range as Read does, each piece taking its bytes from `data` at offset `done`. A piece
// that throws stops the loop, so the pieces before it may already be written.
void StripedSegment::Write(int64_t b, int64_t begin, int64_t size, const char* data,
                           bool synchronous, bool direct, IoCallback completion, bool deallocate,
                           AccessPattern pattern) {
  if (size == 0) return;
  AsyncIoResponseCollector* collector = MakeCollector(std::move(completion));
  if (size < 0) {
    if (collector != nullptr) collector->AddExpectedResponses(0);
    return;
  }
  const int64_t stripe_object = b / static_cast<int64_t>(stripes_.size());
  ForEachPiece(b, begin, size, collector, [&](int32_t stripe, const Range& range, int64_t done) {
    FileStripe* file_stripe = stripes_[static_cast<size_t>(stripe)].get();
    ObjectCacheIO::IoCallback piece_completion;
    if (collector != nullptr) {
      // An asynchronous piece must not be held back as the initial request of a new file.
      file_stripe->GetBaseFile()->TakeFileHasJustBeenCreated();
      piece_completion = [collector](int64_t bytes) { collector->OnResponse(bytes); };
    }
    file_stripe->GetObjectCacheIO()->Write(stripe_object, range, data + done, synchronous, direct,
                                           piece_completion, deallocate, pattern);
  });
}

// The result counts the segment objects from `b` on that the request covers. With 4 stripes and b
// = 9, row mode schedules stripe object 2 on all 4 stripes, which covers objects 8 to 11, and
// returns 4 - 1 = 3 for objects 9, 10 and 11. Otherwise only stripe 1 is asked and the result is
// 1.
int32_t StripedSegment::Prefetch(int64_t b, IoCallback completion) {
  TraceScope trace("StripedSegment::Prefetch::begin", "StripedSegment::Prefetch::end");
  // Guarantees that MakeCollector returns a collector, which the code below uses without a null
  // test.
  CHECK(completion) << "io_callback";
  const int64_t stripe_count = static_cast<int64_t>(stripes_.size());
  const int64_t stripe_object = b / stripe_count;
  AsyncIoResponseCollector* collector = MakeCollector(std::move(completion));
  auto piece = [collector](int64_t bytes) { collector->OnResponse(bytes); };
  if (StripesByRowForPrefetch()) {
    // The count is known beforehand here, so it is announced before any piece is scheduled. It is
    // the number of stripes asked, not the number of objects returned.
    collector->AddExpectedResponses(static_cast<int>(stripe_count));
    for (int32_t i = 0; i < stripe_count; ++i) ScheduleAsyncPrefetch(i, stripe_object, piece);
    return static_cast<int32_t>(stripe_count - b % stripe_count);
  }
  collector->AddExpectedResponses(1);
  ScheduleAsyncPrefetch(static_cast<int32_t>(b % stripe_count), stripe_object, piece);
  return 1;
}

void StripedSegment::PrefetchRange(PrefetchOperation::Range range) {
  BaseSegment::PrefetchRange(std::move(range));
}

void StripedSegment::RunOnAllStripes(const char* task_name,
                                     const std::function<void(ObjectCacheIO*)>& operation) {
  TaskGroupWithException tasks(GetStripesExecutorAtFirstTask(), OperationContext::Get());
  for (const auto& stripe : stripes_) {
    ObjectCacheIO* cache = stripe->GetObjectCacheIO();
    // `operation` is captured by reference, which holds only because the join below waits for the
    // tasks before this function returns.
    tasks.Add(task_name, [cache, &operation] { operation(cache); }, 0);
  }
  tasks.JoinAndRethrow();
}

void StripedSegment::Sync() {
  RunOnAllStripes("ObjectCacheIO::Sync", [](ObjectCacheIO* cache) { cache->Sync(); });
}

void StripedSegment::Flush() {
  RunOnAllStripes("ObjectCacheIO::Flush", [](ObjectCacheIO* cache) { cache->Flush(); });
}

void StripedSegment::Truncate(int64_t new_size, int64_t truncate_epoch) {
  const int64_t stripe_count = static_cast<int64_t>(stripes_.size());
  // Subtracting 1 finds the last byte instead of the one after it: with chunks of 4 bytes and 3
  // stripes, size 12 ends in chunk 2 on stripe 2, while 12 / 4 would lead to stripe 0. Size 0 has
  // no last byte, so stripe 0 goes first.
  const size_t first =
      new_size > 0 ? static_cast<size_t>(((new_size - 1) / chunk_size_) % stripe_count) : 0;
  // Only this stripe's new size converts back to exactly `new_size`. At size 18 in the same
  // layout, stripe 1 keeps 6 bytes, which FileStripe::GetSegmentSize turns into 18, while the 8
  // bytes of stripe 0 give 16 and the 4 of stripe 2 give 12.
  stripes_[first]->GetObjectCacheIO()->Truncate(stripes_[first]->GetStripeSize(new_size),
                                                truncate_epoch);
  TaskGroupWithException tasks(GetStripesExecutorAtFirstTask(), OperationContext::Get());
  for (size_t i = 0; i < stripes_.size(); ++i) {
    if (i == first) continue;
    FileStripe* stripe = stripes_[i].get();
    tasks.Add(
        "ObjectCacheIO::Truncate",
        [stripe, new_size, truncate_epoch] {
          stripe->GetObjectCacheIO()->Truncate(stripe->GetStripeSize(new_size), truncate_epoch);
        },
        0);
  }
  tasks.JoinAndRethrow();
}

void StripedSegment::UpdateFileSizeFromStorage() {
  // A single stripe needs no task group; the calling thread asks the storage itself.
  if (stripes_.size() == 1) {
    stripes_[0]->GetObjectCacheIO()->UpdateCurrentFileSizeFromStorage(false);
    return;
  }
  RunOnAllStripes("BaseFile::UpdateCurrentFileSizeFromStorage", [](ObjectCacheIO* cache) {
    cache->UpdateCurrentFileSizeFromStorage(false);
  });
}

// Works in two phases: it asks all stripes in parallel for their sizes, then checks them one by
// one on the calling thread against the segment's record. `wrong` is set for a mismatch even when
// it was repaired, so it tells what was found, not what is left; `second` always comes back false.
// A failed query throws before either is written.
void StripedSegment::InitializeFileSize(int64_t expected_size, int64_t expected_epoch, bool fix,
                                        bool* wrong, bool* second) {
  TraceScope trace("BaseSegment::InitializeFileSize::begin", "BaseSegment::InitializeFileSize::end");
  CHECK(!stripes_.empty()) << "!stripes_.empty()";
  std::vector<FileSizeRecord> records(stripes_.size());
  {
    TaskGroupWithException tasks(GetStripesExecutorAtFirstTask(), OperationContext::Get());
    for (size_t i = 0; i < stripes_.size(); ++i) {
      const int32_t stripe = static_cast<int32_t>(i);
      const int64_t expected_stripe_size = stripes_[i]->GetStripeSize(expected_size);
      // Each task writes only its own element and the vector is not resized, so no lock is needed.
      // The join ends these writes before the records are read.
      FileSizeRecord* out = &records[i];
      tasks.Add(
          "StripedSegment::InitializeFileSizeFromStorage",
          [this, stripe, expected_stripe_size, out] {
            InitializeFileSizeFromStorage(stripe, expected_stripe_size, out);
          },
          0);
    }
    tasks.JoinAndRethrow();
  }
  *second = false;
  *wrong = false;

  bool behind = false;
  for (size_t i = 0; i < stripes_.size(); ++i) {
    // Fetched anew for each stripe, because truncating an earlier one may have changed the
    // segment's record.
    const FileSizeRecord segment = GetFileSizeRecord();
    const int64_t expected_stripe_size = stripes_[i]->GetStripeSize(segment.logical_size_in_bytes());
    int64_t expected_stripe_epoch = segment.truncate_epoch();
    if (expected_stripe_size == expected_size && expected_epoch > segment.truncate_epoch()) {
      behind = true;
      expected_stripe_epoch = expected_epoch;
    }
    if (records[i].truncate_epoch() == expected_stripe_epoch) continue;

    LOG(ERROR) << "File " << global_file_id_ << " stripe " << i << " has wrong size.";
    for (size_t j = 0; j < stripes_.size(); ++j) {
      pbrpc::OSDWriteResponse expected;
      expected.set_size_in_bytes(stripes_[j]->GetStripeSize(segment.logical_size_in_bytes()));
      expected.set_truncate_epoch(segment.truncate_epoch());
      LOG(ERROR) << "Stripe " << j << " expected: " << ShortText(expected)
                 << " got: " << ShortText(records[j]);
    }
    if (behind || fix) {
      if (is_writeable()) {
        // With the size already right, the truncation below only changes the epoch; such a stripe
        // counts in both counters.
        if (records[i].logical_size_in_bytes() == expected_stripe_size) {
          clientFileTruncateEpochFixes.Increment();
        }
        clientFileStripeSizeFixes.Increment();
        stripes_[i]->GetObjectCacheIO()->Truncate(expected_stripe_size, expected_stripe_epoch);
        LOG(ERROR) << "Fixed wrong stripe file size for file " << global_file_id_;
      } else {
        // A segment that is not writeable leaves the stripe as it is and only counts it.
        clientFileStripeSizeUnfixed.Increment();
      }
    }
    *wrong = true;
  }
}

// Redundancy, status and details are constants: no stripe is asked, so the answer says nothing
// about the condition of the storage files.
nlohmann::json StripedSegment::ToJson() {
  nlohmann::json json = nlohmann::json::object();
  json["redundancy"] = "Replicated";
  json["segment_start_offset"] = segment_start_offset_;
  json["segment_length"] = segment_length_;
  json["status"] = "OK";
  json["details"] = "";
  return json;
}

Range StripedSegment::GetBlockAlignedRange(int64_t offset, int64_t length) {
  const int64_t block = block_size_;
  const int64_t begin = offset / block * block;
  const int64_t rounded = (length + block - 1) / block * block;
  // A segment without a length has no end to cap at.
  if (segment_length_ <= 0) return Range(begin, rounded);
  return Range(begin, std::min(segment_length_ - begin, rounded));
}

}  // namespace norvane
