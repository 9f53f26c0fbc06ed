// Asking the user for a pass phrase on the terminal, with the terminal's echo switched off while
// the line is typed, so that the pass phrase never shows on the screen.
//
// Thread-safety: uses the process's terminal; one prompt at a time.

#ifndef NORVANE_OPTIONS_PASSPHRASE_PROMPT_H_
#define NORVANE_OPTIONS_PASSPHRASE_PROMPT_H_

#include <cstddef>
#include <string>

namespace norvane {

// Lines longer than this are cut; the rest of the line is read and dropped.
inline constexpr size_t kMaxPromptLineLength = 4096;

// Writes `prompt` and a newline to standard output and reads one line of standard input into
// `out` (replacing its content; the line end is not stored), with echo off. Returns false and
// asks nothing when standard input is not a terminal.
bool PromptAndReadLine(const std::string& prompt, std::string* out);

// The same on descriptors: writes to `output_fd`, reads from the terminal `input_fd`. Echo is
// off from before the prompt is written until the line has been read, and the terminal's
// previous settings are restored on every path. Returns false, writing nothing, when `input_fd`
// is not a terminal.
bool PromptAndReadLineOnTerminal(int input_fd, int output_fd, const std::string& prompt,
                                 std::string* out);

}  // namespace norvane

#endif  // NORVANE_OPTIONS_PASSPHRASE_PROMPT_H_
