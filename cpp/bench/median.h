// The median that the benchmarks report of their rounds.

#ifndef NORVANE_BENCH_MEDIAN_H_
#define NORVANE_BENCH_MEDIAN_H_

#include <algorithm>
#include <vector>

namespace norvane {

// The median of `values` (the upper middle one of an even number); 0 when there are none.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

}  // namespace norvane

#endif  // NORVANE_BENCH_MEDIAN_H_
