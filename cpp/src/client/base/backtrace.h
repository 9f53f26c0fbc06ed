// Capturing and printing the call stack of the calling thread, for diagnostics.
//
// Three text forms exist: a numbered list of symbolised frames, a JSON array of the same texts,
// and a one-line call chain that shows only the qualified names inside the norvane namespace.
//
// Thread-safety: every function works on the calling thread's stack and its own buffers and may
// run on any thread. A RawBacktrace is a plain value; concurrent const use is safe.
// None of the operations is meant for hot paths except CreateBacktrace(), which only fills the
// fixed array of addresses and does not allocate.

#ifndef NORVANE_BASE_BACKTRACE_H_
#define NORVANE_BASE_BACKTRACE_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace norvane {

class RawBacktrace {
 public:
  static constexpr int kMaxFrames = 50;

  // Empty: nothing captured (count -1).
  RawBacktrace() = default;

  // Captures the return addresses of the calling thread, innermost first, at most
  // min(max_frames, kMaxFrames) of them.
  void CreateBacktrace(int max_frames = kMaxFrames);

  // The number of captured frames; -1 when nothing was captured.
  int32_t count() const { return count_; }
  void* address(int index) const { return addresses_[index]; }

  // One line per frame: the index right-aligned in 3 characters, a blank, the symbol text and a
  // newline. Empty when no frame was captured.
  std::string CallChainString() const;

  // A JSON array with the symbol text of every frame; [] when no frame was captured.
  nlohmann::json ToJson() const;

  // One line from the outermost to the innermost frame, joined by " ➙ ": the qualified name
  // without "norvane::" for functions in the norvane namespace, "…" for the capturing machinery
  // and "⚙" for anything else. Empty when no frame was captured.
  std::string FancyCallChainString() const;

 private:
  void* addresses_[kMaxFrames] = {};
  int32_t count_ = -1;
};

// Captures the calling thread's stack and returns its CallChainString().
std::string DumpStackString();

// Captures the calling thread's stack and returns its FancyCallChainString().
std::string DumpStackFancyString();

// Writes DumpStackString() to `stream` and flushes it.
void DumpStackToFile(FILE* stream);

// The symbol text of the caller of the function that calls GetCallerSymbol(); empty when the
// stack is too shallow to have one.
std::string GetCallerSymbol();

// The symbol text of one code address: the demangled function name followed by the bracketed
// address when the C library can name it, else the C library's module line, else the address
// printed as a 0x-prefixed pointer.
std::string SymbolizeAddress(void* address);

// The demangled form of a C++ symbol name; the input unchanged when it cannot be demangled.
std::string Demangle(const std::string& mangled);

namespace backtrace_internal {

// The fancy one-line chain of the symbol texts of a stack, given innermost first.
std::string FancyCallChainOfSymbols(const std::vector<std::string>& symbols);

}  // namespace backtrace_internal

}  // namespace norvane

#endif  // NORVANE_BASE_BACKTRACE_H_
