// PatternDetectorStatus: what the open-file table reads of a file's stream-based access-pattern
// detector. The detector lives in the read-ahead layer above this one; it implements this
// interface so that the table's page can show its state without depending on it.
//
// Thread-safety: ToJson may be called from any thread while the detector is in use; the
// implementation synchronises itself.

#ifndef NORVANE_OFT_PATTERN_DETECTOR_STATUS_H_
#define NORVANE_OFT_PATTERN_DETECTOR_STATUS_H_

#include <nlohmann/json_fwd.hpp>

namespace norvane {

class PatternDetectorStatus {
 public:
  virtual ~PatternDetectorStatus() = default;

  // The detector's current state: an object with "write_sync_percent", "write_sync_interleaved"
  // and "streams" (direction, then handle id, to an array of streams, or null when a handle has
  // no active stream), or null when there is nothing to show.
  virtual nlohmann::json ToJson() = 0;
};

}  // namespace norvane

#endif  // NORVANE_OFT_PATTERN_DETECTOR_STATUS_H_
