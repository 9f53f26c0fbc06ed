/*
 * Joins piece completions through one signed counter: each response takes one off, the
 * announcement adds the number of pieces, and the event that lands on zero runs Finish, which ends
 * the object.
 */
#include "client/io/async_io_response_collector.h"

#include <algorithm>
#include <utility>

#include "client/log/logging.h"
#include "metadata/MRCHIGHLEVEL.pb.h"

namespace norvane {

AsyncIoResponseCollector::AsyncIoResponseCollector(IoCallback io_callback,
                                                   SizeRecordGetter size_record_getter)
    : io_callback_(std::move(io_callback)), size_record_getter_(std::move(size_record_getter)) {
  CHECK(io_callback_);
}

void AsyncIoResponseCollector::OnReadResponse(const Range& range, int64_t bytes) {
  // For a range from 100 to 200 that got 30 bytes, with the file ending at 150, 50 is counted; a
  // range wholly past the end counts 0.
  if (bytes >= 0 && bytes < range.size() && size_record_getter_) {
    const int64_t end =
        std::min<int64_t>(size_record_getter_().logical_size_in_bytes(), range.End());
    bytes = std::max<int64_t>(end - range.Begin(), 0);
  }
  OnResponse(bytes);
}

void AsyncIoResponseCollector::OnResponse(int64_t bytes) {
  // Added before the decrement, so the thread that reaches zero loads a complete total.
  total_bytes_.fetch_add(bytes);
  if (pending_responses_.fetch_sub(1) - 1 == 0) Finish();
}

void AsyncIoResponseCollector::AddExpectedResponses(int count) {
  // Two early responses leave -2; announcing 3 gives 1, and the last response gives 0.
  if (pending_responses_.fetch_add(count) + count == 0) Finish();
}

void AsyncIoResponseCollector::Finish() {
  const int64_t total = total_bytes_.load();
  // Moved out first, because the delete destroys the member.
  IoCallback callback = std::move(io_callback_);
  delete this;
  callback(total);
}

}  // namespace norvane
