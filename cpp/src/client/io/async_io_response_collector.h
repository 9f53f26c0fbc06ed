// AsyncIoResponseCollector joins the completions of the pieces of one asynchronous read, write or
// prefetch of a segment (one piece per stripe object) into one: it adds up the pieces' byte counts
// and, when the last piece has answered and the number of pieces has been announced, calls the
// caller's completion once with the total and deletes itself. Pieces may complete before the
// issuer has announced how many there are.
//
// Lifetime: made with `new` by the issuer; deletes itself on the thread of the last event. Nothing
// may touch it after that event.
//
// Thread-safety: OnResponse, OnReadResponse and AddExpectedResponses may run concurrently from
// any thread; only atomic additions are used.

#ifndef NORVANE_IO_ASYNC_IO_RESPONSE_COLLECTOR_H_
#define NORVANE_IO_ASYNC_IO_RESPONSE_COLLECTOR_H_

#include <atomic>
#include <cstdint>
#include <functional>

#include "client/base/range.h"

namespace norvane::pbrpc {
class UpdateFileSizeRequest_FileSizeRecord;
}  // namespace norvane::pbrpc

namespace norvane {

class AsyncIoResponseCollector {
 public:
  using IoCallback = std::function<void(int64_t total_bytes)>;
  using SizeRecordGetter = std::function<pbrpc::UpdateFileSizeRequest_FileSizeRecord()>;

  // `io_callback` (required, fatal otherwise) gets the total. `size_record_getter` (may be empty)
  // gives the segment's current size record; only its logical size is used, to count short
  // reads up to the end of the file. It is called on the completing thread.
  AsyncIoResponseCollector(IoCallback io_callback, SizeRecordGetter size_record_getter);
  AsyncIoResponseCollector(const AsyncIoResponseCollector&) = delete;
  AsyncIoResponseCollector& operator=(const AsyncIoResponseCollector&) = delete;

  // Completion of one write or prefetch piece that moved `bytes` (negative values are added too).
  void OnResponse(int64_t bytes);
  // Completion of one read piece that asked for `range` (segment-relative) and got `bytes`: a
  // short read counts the bytes up to the end of file.
  void OnReadResponse(const Range& range, int64_t bytes);
  // Announces the number of pieces; called exactly once, after issuing all pieces or before
  // issuing the first. With 0 pieces the completion runs at once with total 0.
  void AddExpectedResponses(int count);

 private:
  ~AsyncIoResponseCollector() = default;
  void Finish();

  std::atomic<int32_t> pending_responses_{0};
  std::atomic<int64_t> total_bytes_{0};
  IoCallback io_callback_;
  SizeRecordGetter size_record_getter_;
};

}  // namespace norvane

#endif  // NORVANE_IO_ASYNC_IO_RESPONSE_COLLECTOR_H_
