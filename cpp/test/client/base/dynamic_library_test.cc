/*
 * Opens the real zlib through DynamicLibrary and checks lookup, closing and moving. Failures have
 * to arrive as std::runtime_error with an exact text, so rewording a message breaks these tests.
 * Each test opens its own handle and leaves nothing for the next one.
 */
#include "client/base/dynamic_library.h"

#include <zlib.h>

#include <stdexcept>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norvane {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// zlib is linked into the test, so the library is present on every build host.
constexpr char kZlib[] = "libz.so.1";

TEST(DynamicLibraryTest, ResolvesAndCallsAFunction) {
  DynamicLibrary library(kZlib);
  using Crc32Function = uLong (*)(uLong, const Bytef*, uInt);
  // The cast has to repeat zlib's own signature; a mismatch would compile and be undefined
  // behaviour at the call.
  auto crc = reinterpret_cast<Crc32Function>(library.GetSymbol("crc32"));
  const Bytef input[] = "123456789";
  // The length is 9 because sizeof(input) is 10 and would add the terminating NUL to the checksum.
  EXPECT_EQ(crc(0, input, 9), 0xCBF43926u);
  library.Close();
  library.Close();  // a second close does nothing
}

TEST(DynamicLibraryTest, MissingLibraryThrows) {
  try {
    DynamicLibrary library("/nonexistent/libnorvane-missing.so.1");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to load library /nonexistent/libnorvane-missing.so.1");
  }
}

TEST(DynamicLibraryTest, MissingSymbolThrowsWithLoaderExplanation) {
  DynamicLibrary library(kZlib);
  try {
    library.GetSymbol("norvane_no_such_function");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("Failed to resolve function norvane_no_such_function: "));
    // The loader's own explanation names the symbol.
    EXPECT_THAT(e.what(), EndsWith("undefined symbol: norvane_no_such_function"));
  }
}

TEST(DynamicLibraryTest, MovedLibraryKeepsItsHandle) {
  DynamicLibrary first(kZlib);
  DynamicLibrary second(std::move(first));
  EXPECT_NE(second.GetSymbol("adler32"), nullptr);
  // A moved-from library behaves like a closed one: lookups throw, and Close() is still accepted.
  EXPECT_THROW(first.GetSymbol("adler32"), std::runtime_error);  // NOLINT(bugprone-use-after-move)
  first.Close();
  DynamicLibrary third(kZlib);
  // The target already holds an open library here, unlike in the move construction above.
  third = std::move(second);
  EXPECT_NE(third.GetSymbol("crc32"), nullptr);
}

TEST(DynamicLibraryTest, ClosedLibraryRefusesLookups) {
  DynamicLibrary library(kZlib);
  library.Close();
  EXPECT_THROW(library.GetSymbol("crc32"), std::runtime_error);
}

}  // namespace
}  // namespace norvane
