// The file-name prefetcher's sequence detector made from the read-ahead layer's window detector
// (PatternDetector): every sequence number is one object of size 1.
//
// Thread-safety: as SequenceDetector: one caller at a time.

#ifndef NORVANE_VOLUME_PREFETCH_WINDOW_SEQUENCE_DETECTOR_H_
#define NORVANE_VOLUME_PREFETCH_WINDOW_SEQUENCE_DETECTOR_H_

#include "client/volume/prefetch/sequence_detector.h"

namespace norvane {

// number_of_windows is "number_of_sequential_windows"; make builds a window detector with the
// given decision count and early/late times that reports its windows to the callback.
SequenceDetectorFactory MakeWindowSequenceDetectorFactory();

}  // namespace norvane

#endif  // NORVANE_VOLUME_PREFETCH_WINDOW_SEQUENCE_DETECTOR_H_
