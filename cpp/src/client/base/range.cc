#include "client/base/range.h"

#include <ostream>

namespace norvane {

std::ostream& operator<<(std::ostream& os, const Range& range) {
  return os << "Range{" << range.Begin() << "," << range.size() << "}";
}

}  // namespace norvane
