#include "client/base/backtrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <iomanip>
// GCC 12 reports false -Wmaybe-uninitialized warnings inside <regex> when sanitizers are on.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>

#include <nlohmann/json.hpp>

namespace norvane {

namespace {

// UTF-8 texts of the fancy chain.
constexpr const char* kHiddenFrame = "\xE2\x80\xA6";   // U+2026 "…"
constexpr const char* kForeignFrame = "\xE2\x9A\x99";  // U+2699 "⚙"
constexpr const char* kArrow = " \xE2\x9E\x99 ";       // blank, U+2799 "➙", blank

struct BacktracePatterns {
  // Frames of the capturing machinery itself.
  std::regex frame_filter{
      "DumpStackFancyString|RawBacktrace::FancyCallChainString|RawBacktrace::CreateBacktrace|"
      "TaskGroupWithException"};
  // The qualified name of a function of our namespace, up to its opening parenthesis.
  std::regex namespace_name{R"(norvane::([\w:]+)\()"};
};

const BacktracePatterns& Patterns() {
  static const BacktracePatterns* const patterns = new BacktracePatterns();
  return *patterns;
}

// Compiles the patterns before threads start, and makes the C library load its unwinder now:
// the first backtrace() call may allocate, later ones (on the fatal path) should not.
[[maybe_unused]] const bool kInitialized = [] {
  Patterns();
  void* probe[1];
  backtrace(probe, 1);
  return true;
}();

// Demangles `mangled`; *ok tells whether that succeeded (the result is empty otherwise).
std::string DemangleOrEmpty(const char* mangled, bool* ok) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string result;
  *ok = status == 0 && demangled != nullptr;
  if (*ok) result = demangled;
  free(demangled);
  return result;
}

}  // namespace

// Not inlined: the capture is a frame of its own (frame 0) in every build, which the call chains
// hide and the callers of DumpStack* count on.
__attribute__((noinline)) void RawBacktrace::CreateBacktrace(int max_frames) {
  count_ = backtrace(addresses_, std::clamp(max_frames, 0, kMaxFrames));
}

std::string RawBacktrace::CallChainString() const {
  std::ostringstream os;
  for (int32_t i = 0; i < count_; ++i) {
    os << std::setw(3) << i << ' ' << SymbolizeAddress(addresses_[i]) << '\n';
  }
  return os.str();
}

nlohmann::json RawBacktrace::ToJson() const {
  nlohmann::json frames = nlohmann::json::array();
  for (int32_t i = 0; i < count_; ++i) frames.push_back(SymbolizeAddress(addresses_[i]));
  return frames;
}

std::string RawBacktrace::FancyCallChainString() const {
  std::vector<std::string> symbols;
  for (int32_t i = 0; i < count_; ++i) symbols.push_back(SymbolizeAddress(addresses_[i]));
  return backtrace_internal::FancyCallChainOfSymbols(symbols);
}

namespace backtrace_internal {

std::string FancyCallChainOfSymbols(const std::vector<std::string>& symbols) {
  const BacktracePatterns& patterns = Patterns();
  std::string chain;
  for (size_t i = symbols.size(); i-- > 0;) {
    const std::string& symbol = symbols[i];
    std::smatch match;
    if (std::regex_search(symbol, patterns.frame_filter)) {
      chain += kHiddenFrame;
    } else if (std::regex_search(symbol, match, patterns.namespace_name)) {
      chain += match[1].str();
    } else {
      chain += kForeignFrame;
    }
    if (i > 0) chain += kArrow;
  }
  return chain;
}

}  // namespace backtrace_internal

std::string DumpStackString() {
  RawBacktrace stack;
  stack.CreateBacktrace();
  return stack.CallChainString();
}

std::string DumpStackFancyString() {
  RawBacktrace stack;
  stack.CreateBacktrace();
  return stack.FancyCallChainString();
}

void DumpStackToFile(FILE* stream) {
  fputs(DumpStackString().c_str(), stream);
  fflush(stream);
}

// Not inlined: frame 1 must be our caller, frame 2 its caller.
__attribute__((noinline)) std::string GetCallerSymbol() {
  void* frames[3];
  const int count = backtrace(frames, 3);
  if (count < 3) return std::string();
  return SymbolizeAddress(frames[2]);
}

std::string SymbolizeAddress(void* address) {
  char** lines = backtrace_symbols(&address, 1);
  if (lines == nullptr) {
    std::ostringstream os;
    os << address;
    return os.str();
  }
  // The line reads module(mangled+offset) [address]; the name and offset may be missing.
  std::string result = lines[0];
  free(lines);
  const size_t open = result.find('(');
  const size_t plus = open == std::string::npos ? open : result.find('+', open);
  const size_t close = plus == std::string::npos ? plus : result.find(')', plus);
  if (close == std::string::npos) return result;
  bool ok = false;
  std::string demangled = DemangleOrEmpty(result.substr(open + 1, plus - open - 1).c_str(), &ok);
  if (!ok) return result;
  return demangled + result.substr(close + 1);
}

std::string Demangle(const std::string& mangled) {
  bool ok = false;
  std::string demangled = DemangleOrEmpty(mangled.c_str(), &ok);
  return ok ? demangled : mangled;
}

}  // namespace norvane
