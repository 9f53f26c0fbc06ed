// Numeric options with a range: the value semantic that refuses, while options are parsed, a
// number outside the range its option allows, and the error it raises. Shared by the client's own
// options and the options of the configuration constants.

#ifndef NORVANE_BASE_RANGED_VALUE_H_
#define NORVANE_BASE_RANGED_VALUE_H_

#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/value_semantic.hpp>

namespace norvane {

// The error of a numeric option whose value lies outside its range. Its text names the option and
// the range, never the value: "option '--retry-delay' takes values from 1 to 3600".
class OptionRangeError : public boost::program_options::error_with_option_name {
 public:
  explicit OptionRangeError(const std::string& range)
      : error_with_option_name("option '%canonical_option%' takes values from " + range),
        range_(range) {}
  // "<min> to <max>".
  const std::string& range() const { return range_; }

 private:
  std::string range_;
};

// "<min> to <max>", each number as std::to_string writes it (floating-point values with six
// decimals).
template <typename T>
std::string RangeText(T min, T max) {
  return std::to_string(min) + " to " + std::to_string(max);
}

// The value of a numeric option that takes only values from `min` to `max`: anything else (a NaN
// too) is refused while the options are parsed, from every source, with OptionRangeError. (The
// conversion alone would take "-1" for an unsigned option as its largest value.) `field` may be
// null when a notifier stores the value.
template <typename T>
class RangedValue : public boost::program_options::typed_value<T> {
 public:
  RangedValue(T* field, T min, T max)
      : boost::program_options::typed_value<T>(field), min_(min), max_(max) {}

  void xparse(boost::any& value_store, const std::vector<std::string>& tokens) const override {
    boost::program_options::typed_value<T>::xparse(value_store, tokens);
    const T value = boost::any_cast<T>(value_store);
    if (!(value >= min_ && value <= max_)) throw OptionRangeError(RangeText(min_, max_));
  }

 private:
  const T min_;
  const T max_;
};

template <typename T>
RangedValue<T>* Ranged(T* field, T min, T max) {
  return new RangedValue<T>(field, min, max);
}

}  // namespace norvane

#endif  // NORVANE_BASE_RANGED_VALUE_H_
