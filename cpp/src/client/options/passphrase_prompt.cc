#include "client/options/passphrase_prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "client/base/scope_guard.h"

namespace norvane {
namespace {

void WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing more can be shown; the read still follows
    written += static_cast<size_t>(n);
  }
}

// Reads up to and without the next "\n" (or the end of input), keeping at most
// kMaxPromptLineLength characters.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (true) {
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    if (line.size() < kMaxPromptLineLength) line += c;
  }
  return line;
}

}  // namespace

bool PromptAndReadLineOnTerminal(int input_fd, int output_fd, const std::string& prompt,
                                 std::string* out) {
  termios saved;
  if (!isatty(input_fd) || tcgetattr(input_fd, &saved) != 0) return false;
  termios silent = saved;
  silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(input_fd, TCSAFLUSH, &silent);
  ScopeGuard restore([input_fd, &saved] { tcsetattr(input_fd, TCSANOW, &saved); });

  WriteAll(output_fd, prompt + "\n");
  *out = ReadLine(input_fd);
  // The typed line end was not echoed either.
  WriteAll(output_fd, "\n");
  return true;
}

bool PromptAndReadLine(const std::string& prompt, std::string* out) {
  std::fflush(stdout);
  return PromptAndReadLineOnTerminal(STDIN_FILENO, STDOUT_FILENO, prompt, out);
}

}  // namespace norvane
