// Small helpers of the coding rows' recovery, repair and check code: stripe lists and the guard
// that releases a row when an entry ends.
//
// Thread-safety: none of their own.

#ifndef NORVANE_EC_ROWS_CODING_ROW_HELPERS_H_
#define NORVANE_EC_ROWS_CODING_ROW_HELPERS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/ec/rows/coding_row.h"

namespace norvane {

inline bool ContainsStripe(const std::vector<int32_t>& list, int32_t stripe) {
  return std::find(list.begin(), list.end(), stripe) != list.end();
}

// The stripe numbers joined by ",".
template <typename List>
std::string JoinStripes(const List& list) {
  std::string text;
  for (int32_t stripe : list) {
    if (!text.empty()) text += ",";
    text += std::to_string(stripe);
  }
  return text;
}

// Every subset of `count` members of `items` (ascending), each ascending, in lexicographic order.
inline std::vector<std::vector<int32_t>> StripeCombinations(const std::vector<int32_t>& items,
                                                            size_t count) {
  std::vector<std::vector<int32_t>> combinations;
  if (count > items.size()) return combinations;
  std::vector<bool> chosen(items.size(), false);
  std::fill(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(count), true);
  do {
    std::vector<int32_t> combination;
    for (size_t i = 0; i < items.size(); ++i) {
      if (chosen[i]) combination.push_back(items[i]);
    }
    combinations.push_back(std::move(combination));
  } while (std::prev_permutation(chosen.begin(), chosen.end()));
  return combinations;
}

// Releases a row handed over locked (CodingRow::ReleaseAfterRepair) when the scope ends, by
// return or by exception.
class ScopedRowRelease {
 public:
  explicit ScopedRowRelease(CodingRow* row) : row_(row) {}
  ~ScopedRowRelease() { row_->ReleaseAfterRepair(); }
  ScopedRowRelease(const ScopedRowRelease&) = delete;
  ScopedRowRelease& operator=(const ScopedRowRelease&) = delete;

 private:
  CodingRow* const row_;
};

}  // namespace norvane

#endif  // NORVANE_EC_ROWS_CODING_ROW_HELPERS_H_
