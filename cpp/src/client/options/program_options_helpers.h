// Building blocks of the command-line option groups, shared by the client's options and the
// POSIX adapter's: the parsing style, switches, numeric options with a range, option groups, and
// the error the parsers raise.

#ifndef NORVANE_OPTIONS_PROGRAM_OPTIONS_HELPERS_H_
#define NORVANE_OPTIONS_PROGRAM_OPTIONS_HELPERS_H_

#include <exception>
#include <memory>
#include <string>

#include <boost/program_options.hpp>

#include "client/base/exceptions.h"

namespace norvane {

// Long options in full (no abbreviations), short options with attached or separate values,
// grouped short switches ("-hV").
inline constexpr int kCommandLineStyle =
    boost::program_options::command_line_style::unix_style &
    ~boost::program_options::command_line_style::allow_guessing;

// A switch: takes no value, and declares no default, so that an absent switch leaves its field
// as it is (the "//" rule may have set it).
inline boost::program_options::typed_value<bool>* Switch(bool* field) {
  return boost::program_options::value<bool>(field)->zero_tokens();
}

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

// The value of a numeric option that takes only values from `min` to `max`: anything else is
// refused while the options are parsed, from every source, with OptionRangeError. (The
// conversion alone would take "-1" for an unsigned option as its largest value.)
template <typename T>
class RangedValue : public boost::program_options::typed_value<T> {
 public:
  RangedValue(T* field, T min, T max)
      : boost::program_options::typed_value<T>(field), min_(min), max_(max) {}

  void xparse(boost::any& value_store, const std::vector<std::string>& tokens) const override {
    boost::program_options::typed_value<T>::xparse(value_store, tokens);
    const T value = boost::any_cast<T>(value_store);
    if (value < min_ || value > max_) {
      throw OptionRangeError(std::to_string(min_) + " to " + std::to_string(max_));
    }
  }

 private:
  const T min_;
  const T max_;
};

template <typename T>
RangedValue<T>* Ranged(T* field, T min, T max) {
  return new RangedValue<T>(field, min, max);
}

// Throws what a parse of options raised, as InvalidCommandLineParametersException with its
// text; the original error stays nested in it (std::rethrow_if_nested), so that a reader of a
// configuration file can tell the kind of error without repeating its text, which may show the
// value. REQUIRES: called inside a catch handler.
[[noreturn]] inline void ThrowOptionsError(const std::exception& e) {
  std::throw_with_nested(InvalidCommandLineParametersException(e.what()));
}

// An option group titled `title`, its descriptions starting half-way along the line.
inline std::unique_ptr<boost::program_options::options_description> MakeGroup(
    const std::string& title) {
  const unsigned line_length = boost::program_options::options_description::m_default_line_length;
  return std::make_unique<boost::program_options::options_description>(title, line_length,
                                                                       line_length / 2);
}

}  // namespace norvane

#endif  // NORVANE_OPTIONS_PROGRAM_OPTIONS_HELPERS_H_
