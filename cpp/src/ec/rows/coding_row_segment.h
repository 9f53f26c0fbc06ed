// CodingRowSegment: what a coding row needs of the erasure-coded segment that owns it. The
// segment implements it; tests implement it over real stripe caches.
//
// Thread-safety: every method is safe from any thread.

#ifndef NORVANE_EC_ROWS_CODING_ROW_SEGMENT_H_
#define NORVANE_EC_ROWS_CODING_ROW_SEGMENT_H_

#include <cstdint>
#include <string>

namespace norvane {

class ObjectCacheIO;

class CodingRowSegment {
 public:
  virtual ~CodingRowSegment() = default;

  // The file's path, for log texts and the codec holders' names.
  virtual std::string GetFilePath() const = 0;
  // The object cache of stripe `stripe` (data stripes first, then parity). Lives as long as the
  // segment.
  virtual ObjectCacheIO* GetObjectCacheIO(int32_t stripe) const = 0;
};

}  // namespace norvane

#endif  // NORVANE_EC_ROWS_CODING_ROW_SEGMENT_H_
