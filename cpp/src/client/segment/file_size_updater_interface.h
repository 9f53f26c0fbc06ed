// What a segment reports to the metadata service about its open file beyond the size records: the
// modification time that a segment's open keeps, and the erasure-coding restore and catch-up
// state of a coded segment, sent with the file's next size update. The file layer's updater of an
// open file implements it; a segment holds a plain pointer, which may be null, and the file keeps
// the updater alive while any of its segments lives.
//
// Thread-safety: implementations lock internally; every method may be called from any thread.

#ifndef NORVANE_SEGMENT_FILE_SIZE_UPDATER_INTERFACE_H_
#define NORVANE_SEGMENT_FILE_SIZE_UPDATER_INTERFACE_H_

#include <cstdint>

namespace norvane {

class FileSizeUpdaterInterface {
 public:
  virtual ~FileSizeUpdaterInterface() = default;

  // The modification time to send in ns, or 0.
  virtual int64_t GetMtime() const = 0;
  // Replaces the modification time to send; makes nothing due.
  virtual void SetMtime(int64_t mtime_ns) = 0;
  // Sends the pending state when an update is due and waits for its answer. Blocking waits for a
  // request in flight first; non-blocking sends with retry mode "never". Throws
  // PosixErrorException when the update failed, RequestDeadlineExceededException past the
  // calling thread's request deadline.
  virtual void SendUpdateAndWait(bool blocking) = 0;

  // The file was restored from its erasure coding: said with every update until reset.
  virtual void MarkRestoredEcFile() = 0;
  // The segment at `segment_start` has stripes to catch up.
  virtual void AddSegmentToCatchUp(int64_t segment_start) = 0;
  // The segment at `segment_start` caught up under layout `layout_version`; ignored unless that
  // is the file's current layout version.
  virtual void MarkSegmentCaughtUp(int64_t segment_start, int64_t layout_version) = 0;
};

}  // namespace norvane

#endif  // NORVANE_SEGMENT_FILE_SIZE_UPDATER_INTERFACE_H_
