// Building blocks of the command-line option groups, shared by the client's options and the
// POSIX adapter's: the parsing style, switches, numeric options with a range (RangedValue, from
// client/base), option groups, and the error the parsers raise.

#ifndef NORVANE_OPTIONS_PROGRAM_OPTIONS_HELPERS_H_
#define NORVANE_OPTIONS_PROGRAM_OPTIONS_HELPERS_H_

#include <exception>
#include <memory>
#include <string>

#include <boost/program_options.hpp>

#include "client/base/exceptions.h"
#include "client/base/ranged_value.h"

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
