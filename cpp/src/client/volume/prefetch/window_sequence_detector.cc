/*
 * Adapts the read-ahead layer's PatternDetector to the SequenceDetector interface, mostly by
 * forwarding. What it adds is the handling of completions that arrive while the prefetch callback
 * is still running: a thread-local marker set around the callback tells PrefetchFinished which
 * detector call to use.
 */
#include "client/volume/prefetch/window_sequence_detector.h"

#include <memory>
#include <utility>

#include "client/base/scope_guard.h"
#include "client/readahead/pattern_detector.h"
#include "client/readahead/readahead_constants.h"

namespace norvane {

namespace {

class WindowSequenceDetector : public SequenceDetector {
 public:
  WindowSequenceDetector(int32_t decision_count, int64_t too_early_ms, int64_t too_late_ms,
                         WindowStateCallback window_state_callback)
      : detector_(decision_count, static_cast<int>(too_early_ms), static_cast<int>(too_late_ms),
                  nullptr,
                  [callback = std::move(window_state_callback)](int window, AccessPattern pattern,
                                                                int horizon) {
                    // The pattern crosses as a plain integer, so AccessPattern's sequential value
                    // has to equal kSequentialAccessPattern.
                    if (callback) callback(window, static_cast<int32_t>(pattern), horizon);
                  }) {}

  void SetName(const std::string& name) override { detector_.SetName(name); }
  void SetFileSize(int64_t size) override { detector_.SetFileSize(size); }
  void SetObjectSize(int64_t size) override { detector_.SetObjectSize(size); }

  void RecordReadWithCallback(int64_t offset, int64_t length,
                              const PrefetchCallback& callback) override {
    // A completion reported from inside the callback runs with the detector's mutex held.
    detector_.RecordReadWithCallback(offset, length, [this, &callback](const Range& range) {
      // Saved and restored, not just cleared, so that a callback nested inside another detector's
      // callback gives the outer one its marker back, also when an exception leaves it.
      const WindowSequenceDetector* previous = inside_callback_;
      inside_callback_ = this;
      ScopeGuard restore([previous] { inside_callback_ = previous; });
      return callback(range);
    });
  }

  void PrefetchFinished(int64_t offset, int64_t length) override {
    for (int64_t o = offset; o < offset + length; ++o) {
      // This thread already holds the detector's mutex here, so the variant that does not take it
      // is needed.
      if (inside_callback_ == this) {
        detector_.PrefetchFinishedUnmutexed(o);
      } else {
        detector_.PrefetchFinished(o);
      }
    }
  }

 private:
  // Per thread, so a completion on another thread does not see the marker and takes the mutex as
  // usual.
  static thread_local const WindowSequenceDetector* inside_callback_;
  PatternDetector detector_;
};

thread_local const WindowSequenceDetector* WindowSequenceDetector::inside_callback_ = nullptr;

}  // namespace

SequenceDetectorFactory MakeWindowSequenceDetectorFactory() {
  SequenceDetectorFactory factory;
  // Read at each call, not when the factory is made.
  factory.number_of_windows = [] { return static_cast<int32_t>(numberOfSequentialWindows.Get()); };
  factory.make = [](int32_t decision_count, int64_t too_early_ms, int64_t too_late_ms,
                    WindowStateCallback window_state_callback) -> std::unique_ptr<SequenceDetector> {
    return std::make_unique<WindowSequenceDetector>(decision_count, too_early_ms, too_late_ms,
                                                    std::move(window_state_callback));
  };
  return factory;
}

}  // namespace norvane
