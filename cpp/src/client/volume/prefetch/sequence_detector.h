// SequenceDetector: the sequential-access detector the file-name prefetcher drives, as this layer
// uses it. The read-ahead layer's window detector implements it; the process hands its factory to
// the prefetcher (MakeFilenamePrefetchEngineFactory). Every sequence number is one object of size
// 1: a window decides its pattern after a number of distinct objects, asks the prefetch callback
// for the objects to fetch when it decides to, and adapts its horizon to the lead between a
// finished prefetch and the access of the object.
//
// Thread safety: a detector is used by one thread at a time (its owner serialises the calls).

#ifndef NORVANE_VOLUME_PREFETCH_SEQUENCE_DETECTOR_H_
#define NORVANE_VOLUME_PREFETCH_SEQUENCE_DETECTOR_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/base/range.h"

namespace norvane {

// The window pattern reported as sequential (the others: undecided 0, random 1, expecting
// sequential 2).
inline constexpr int32_t kSequentialAccessPattern = 3;

class SequenceDetector {
 public:
  // Starts the prefetch of `objects` and returns how many were started (below 1: none).
  using PrefetchCallback = std::function<int64_t(const Range& objects)>;

  virtual ~SequenceDetector() = default;

  // Names the detector, and window i as the name followed by "[i]".
  virtual void SetName(const std::string& name) = 0;
  // -1: no size.
  virtual void SetFileSize(int64_t size) = 0;
  // The unit in which offsets are counted as objects.
  virtual void SetObjectSize(int64_t size) = 0;
  // Records an access; calls `callback` synchronously when a window decides to prefetch.
  virtual void RecordReadWithCallback(int64_t offset, int64_t length,
                                      const PrefetchCallback& callback) = 0;
  // The prefetch of these objects finished.
  virtual void PrefetchFinished(int64_t offset, int64_t length) = 0;
};

// Called with a window's pattern and prefetch horizon when the window starts and when they change.
using WindowStateCallback =
    std::function<void(int32_t window, int32_t pattern, int32_t prefetch_horizon)>;

struct SequenceDetectorFactory {
  // The number of sequential windows a detector has.
  std::function<int32_t()> number_of_windows;
  // A detector whose windows decide after `decision_count` distinct objects, with the thresholds
  // (milliseconds) below and above which a prefetch counts as too late or too early.
  std::function<std::unique_ptr<SequenceDetector>(int32_t decision_count, int64_t too_early_ms,
                                                  int64_t too_late_ms,
                                                  WindowStateCallback window_state_callback)>
      make;
};

}  // namespace norvane

#endif  // NORVANE_VOLUME_PREFETCH_SEQUENCE_DETECTOR_H_
