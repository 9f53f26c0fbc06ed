#include "client/base/backtrace.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace norvane {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kHidden = "\xE2\x80\xA6";   // …
constexpr const char* kForeign = "\xE2\x9A\x99";  // ⚙
constexpr const char* kArrow = " \xE2\x9E\x99 ";  // ➙

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

TEST(RawBacktraceTest, DefaultIsEmptyInEveryForm) {
  RawBacktrace empty;
  EXPECT_EQ(empty.count(), -1);
  EXPECT_EQ(empty.CallChainString(), "");
  EXPECT_EQ(empty.FancyCallChainString(), "");
  EXPECT_EQ(empty.ToJson(), nlohmann::json::array());
  EXPECT_EQ(empty.ToJson().dump(), "[]");
}

TEST(RawBacktraceTest, ZeroFramesIsEmptyToo) {
  RawBacktrace stack;
  stack.CreateBacktrace(0);
  EXPECT_EQ(stack.count(), 0);
  EXPECT_EQ(stack.CallChainString(), "");
  EXPECT_EQ(stack.FancyCallChainString(), "");
  EXPECT_EQ(stack.ToJson().dump(), "[]");
}

TEST(RawBacktraceTest, ThreeFramesGiveThreeNumberedLines) {
  RawBacktrace stack;
  stack.CreateBacktrace(3);
  ASSERT_EQ(stack.count(), 3);
  const std::vector<std::string> lines = Lines(stack.CallChainString());
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i], "  " + std::to_string(i) + " " + SymbolizeAddress(stack.address(i)));
  }
  EXPECT_THAT(stack.CallChainString(), EndsWith("\n"));
}

TEST(RawBacktraceTest, JsonHoldsOneSymbolPerFrame) {
  RawBacktrace stack;
  stack.CreateBacktrace();
  ASSERT_GT(stack.count(), 0);
  const nlohmann::json frames = stack.ToJson();
  ASSERT_TRUE(frames.is_array());
  ASSERT_EQ(frames.size(), static_cast<size_t>(stack.count()));
  for (int i = 0; i < stack.count(); ++i) {
    EXPECT_EQ(frames[i].get<std::string>(), SymbolizeAddress(stack.address(i)));
  }
}

// Recurses `depth` times, then captures the stack.
__attribute__((noinline)) int CaptureAtDepth(int depth, RawBacktrace* stack) {
  if (depth == 0) {
    stack->CreateBacktrace();
    return stack->count();
  }
  const int count = CaptureAtDepth(depth - 1, stack);
  // Work after the call that the compiler may not drop: the call is not a tail call, so an
  // optimised build keeps one frame per level instead of turning the recursion into a loop.
  asm volatile("" ::: "memory");
  return count;
}

TEST(RawBacktraceTest, CaptureStopsAtFiftyFrames) {
  RawBacktrace stack;
  CaptureAtDepth(80, &stack);
  EXPECT_EQ(stack.count(), RawBacktrace::kMaxFrames);
  const std::vector<std::string> lines = Lines(stack.CallChainString());
  ASSERT_EQ(lines.size(), 50u);
  // Two-digit indexes are right-aligned in the same field of three.
  EXPECT_THAT(lines[9], StartsWith("  9 "));
  EXPECT_THAT(lines[10], StartsWith(" 10 "));
  EXPECT_THAT(lines[49], StartsWith(" 49 "));
}

TEST(DumpStackTest, StringListsTheCallingThreadsFrames) {
  const std::vector<std::string> lines = Lines(DumpStackString());
  ASSERT_FALSE(lines.empty());
  ASSERT_LE(lines.size(), 50u);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string index = std::to_string(i);
    index.insert(0, 3 - index.size(), ' ');
    EXPECT_THAT(lines[i], StartsWith(index + " ")) << i;
    EXPECT_GT(lines[i].size(), 4u);
  }
}

TEST(DumpStackTest, ToFileWritesTheStack) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  DumpStackToFile(file);
  rewind(file);
  std::string written;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof(buffer), file)) > 0;) written.append(buffer, got);
  fclose(file);
  EXPECT_THAT(written, StartsWith("  0 "));
  EXPECT_THAT(written, EndsWith("\n"));
}

TEST(DumpStackTest, FancyChainHasOneEntryPerFrameAndNoTrailingArrow) {
  RawBacktrace stack;
  stack.CreateBacktrace();
  const std::string chain = DumpStackFancyString();
  ASSERT_FALSE(chain.empty());
  EXPECT_THAT(chain, ::testing::Not(EndsWith(kArrow)));
  EXPECT_THAT(chain, ::testing::Not(StartsWith(kArrow)));
  // One entry per frame, and DumpStackFancyString adds one frame to the stack seen here.
  EXPECT_EQ(CountOf(chain, kArrow) + 1, static_cast<size_t>(stack.count() + 1));
  // When the capturing function can be named, it is hidden as the innermost entry.
  const std::string innermost = chain.substr(chain.rfind(kArrow) + std::string(kArrow).size());
  RawBacktrace capture;
  capture.CreateBacktrace(1);
  if (SymbolizeAddress(capture.address(0)).find("CreateBacktrace") != std::string::npos) {
    EXPECT_EQ(innermost, kHidden);
  }
}

TEST(FancyCallChainTest, RendersFramesOutermostFirst) {
  struct Case {
    std::vector<std::string> symbols;  // innermost first
    std::string expected;
  };
  const std::string arrow = kArrow;
  const std::vector<Case> cases = {
      {{}, ""},
      {{"norvane::A::B(int) [0x1]"}, "A::B"},
      {{"./prog(+0x1c) [0x2]"}, kForeign},
      {{"norvane::DumpStackFancyString[abi:cxx11]() [0x1]",
        "norvane::RawBacktrace::FancyCallChainString[abi:cxx11]() const [0x2]",
        "norvane::volume::Volume::Open(std::string const&) [0x3]",
        "/usr/lib/libc.so.6(__libc_start_main+0x85) [0x4]",
        "norvane::TaskGroupWithException::Run() [0x5]"},
       std::string(kHidden) + arrow + kForeign + arrow + "volume::Volume::Open" + arrow + kHidden +
           arrow + kHidden},
      // The filter wins over the namespace pattern; names outside our namespace are foreign.
      {{"norvane::RawBacktrace::CreateBacktrace(int) [0x1]", "std::thread::_State::_M_run() [0x2]",
        "other::norvaneish::F() [0x3]"},
       std::string(kForeign) + arrow + kForeign + arrow + kHidden},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backtrace_internal::FancyCallChainOfSymbols(c.symbols), c.expected);
  }
}

TEST(SymbolizeTest, DemanglesExportedCppFunctions) {
  const std::string symbol = SymbolizeAddress(reinterpret_cast<void*>(&std::terminate));
  EXPECT_THAT(symbol, StartsWith("std::terminate() ["));
  EXPECT_THAT(symbol, EndsWith("]"));
}

TEST(SymbolizeTest, KeepsLinesWhoseNameDoesNotDemangle) {
  // A C function: the name is not a mangled C++ name, so the module line stays as it is.
  const std::string symbol = SymbolizeAddress(reinterpret_cast<void*>(&getppid));
  EXPECT_THAT(symbol, HasSubstr("(getppid+"));
  EXPECT_THAT(symbol, EndsWith("]"));
}

TEST(SymbolizeTest, UnknownAddressStillGivesALine) {
  const std::string symbol = SymbolizeAddress(nullptr);
  EXPECT_FALSE(symbol.empty());
}

TEST(DemangleTest, Names) {
  EXPECT_EQ(Demangle("_ZN7norvane1A1BEi"), "norvane::A::B(int)");
  EXPECT_EQ(Demangle("_ZSt9terminatev"), "std::terminate()");
  EXPECT_EQ(Demangle("main"), "main");
  EXPECT_EQ(Demangle("_ZN7norvane"), "_ZN7norvane");
  EXPECT_EQ(Demangle(""), "");
}

// Returns what GetCallerSymbol() and a capture of our own say about our caller.
__attribute__((noinline)) std::pair<std::string, std::string> CallerSymbols() {
  RawBacktrace stack;
  stack.CreateBacktrace(3);
  std::string own = stack.count() == 3 ? SymbolizeAddress(stack.address(2)) : "";
  return {GetCallerSymbol(), own};
}

TEST(GetCallerSymbolTest, NamesAFrameOfTheCallersModule) {
  // The exact frame cannot be compared: sanitizer builds add an interceptor frame, and the two
  // captures return to different call sites. Both name a frame of this test program.
  const auto [caller, expected] = CallerSymbols();
  ASSERT_FALSE(caller.empty());
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(caller.substr(0, caller.find('(')), expected.substr(0, expected.find('(')));
  EXPECT_THAT(caller, EndsWith("]"));
}

}  // namespace
}  // namespace norvane
