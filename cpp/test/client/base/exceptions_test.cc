/*
 * Checks three small building blocks: the exception classes, ScopeGuard and the strong integer
 * types. Exceptions are tested for their printed form, their message and the bases they can be
 * caught as. Guards are tested on normal exit, early return and unwinding, and for ending the
 * process when their callable throws. Strong types are checked partly at compile time, so a
 * forbidden conversion that starts to work breaks the build rather than a test run.
 */
#include "client/base/exceptions.h"

#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <gtest/gtest.h>

#include "JNI/JNI.pb.h"
#include "client/base/scope_guard.h"
#include "client/base/strong_type.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {
namespace {

// The operator<< is picked for the static type T, so a class without a printer of its own prints
// through its base and under the base's name.
template <typename T>
std::string Print(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

TEST(ExceptionsTest, EveryClassPrintsItsNameFieldsAndMessage) {
  struct Case {
    std::string printed;
    std::string expected;
  };
  // Print() returns an independent string, so the temporary exceptions may die before the loop
  // compares anything.
  const Case cases[] = {
      {Print(PosixErrorException("x", 2)),
       R"(PosixErrorException{errno=POSIX_ERROR_ENOENT, msg="x"})"},
      {Print(PosixErrorException("none", 9999)),
       R"(PosixErrorException{errno=POSIX_ERROR_NONE, msg="none"})"},
      // Numbers the schema does not name print as an empty value.
      {Print(PosixErrorException("y", 107)), R"(PosixErrorException{errno=, msg="y"})"},
      {Print(PosixErrorException("z", -1)), R"(PosixErrorException{errno=, msg="z"})"},
      {Print(ErrorResponseException("net", 10)),
       R"(ErrorResponseException{type=NETWORK_ERROR, msg="net"})"},
      {Print(ErrorResponseException("sum", 8)),
       R"(ErrorResponseException{type=OBJECT_CHECKSUM_MISMATCH, msg="sum"})"},
      {Print(ErrorResponseException("io", pbrpc::IO_ERROR)),
       R"(ErrorResponseException{type=IO_ERROR, msg="io"})"},
      {Print(ErrorResponseException("?", 99999)), R"(ErrorResponseException{type=, msg="?"})"},
      {Print(NorvaneException("plain")), R"(NorvaneException{msg="plain"})"},
      {Print(NorvaneException("")), R"(NorvaneException{msg=""})"},
      {Print(LostLockException("lost")), R"(LostLockException{msg="lost"})"},
      {Print(MutexNotAcquiredException("busy")), R"(MutexNotAcquiredException{msg="busy"})"},
      {Print(ClientStoppedException("stopped")), R"(ClientStoppedException{msg="stopped"})"},
      {Print(InvalidURLException("bad url")), R"(InvalidURLException{msg="bad url"})"},
      {Print(InvalidCommandLineParametersException("bad option")),
       R"(InvalidCommandLineParametersException{msg="bad option"})"},
      {Print(InconsistentFileSizeException("size")),
       R"(InconsistentFileSizeException{msg="size"})"},
      // These two have no printer of their own.
      {Print(EcErrorException("ec", 11, jni::JniEcError::LEASE_LOCKED)),
       R"(PosixErrorException{errno=POSIX_ERROR_EAGAIN, msg="ec"})"},
      {Print(RejectedExecutionException("full")), R"(NorvaneException{msg="full"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.printed, c.expected);
}

TEST(ExceptionsTest, WhatReturnsTheMessageUnchanged) {
  // Quotes and the newline must come back from what() unescaped and unquoted; only the printed
  // form puts quotes around the message.
  PosixErrorException e("no such \"file\"\n", 2);
  EXPECT_STREQ(e.what(), "no such \"file\"\n");
  EXPECT_EQ(e.GetErrno(), 2);
}

TEST(ExceptionsTest, EcErrorIsCaughtAsItsBasesWithItsValues) {
  // A callable, so that the same throw can be matched against each base class in turn.
  auto raise = [] { throw EcErrorException("lost", 5, jni::JniEcError::TOO_MANY_STRIPES_LOST); };
  try {
    raise();
    FAIL() << "nothing thrown";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), 5);
    EXPECT_STREQ(e.what(), "lost");
    // The catch is by reference, so the object is not sliced: the cast finds the full
    // EcErrorException again, and with it the EC code that the base does not show.
    const auto* ec = dynamic_cast<const EcErrorException*>(&e);
    ASSERT_NE(ec, nullptr);
    EXPECT_EQ(ec->GetEcErrorCode(), jni::JniEcError::TOO_MANY_STRIPES_LOST);
  }
  // EXPECT_THROW also accepts classes derived from the one it names, which makes these two lines
  // checks of the inheritance.
  EXPECT_THROW(raise(), NorvaneException);
  EXPECT_THROW(raise(), std::runtime_error);
}

TEST(ExceptionsTest, CopiesCarryTheSameMessageAndValues) {
  ErrorResponseException original("checksum", pbrpc::OBJECT_CHECKSUM_MISMATCH);
  ErrorResponseException copy = original;
  EXPECT_STREQ(copy.what(), "checksum");
  EXPECT_EQ(copy.GetErrorType(), pbrpc::OBJECT_CHECKSUM_MISMATCH);
}

TEST(ExceptionsTest, MessageOnlyClassesAreCaughtAsNorvaneException) {
  // Every lambda has a type of its own; std::function gives them one element type for the array.
  const std::function<void()> raisers[] = {
      [] { throw LostLockException("m"); },
      [] { throw MutexNotAcquiredException("m"); },
      [] { throw ClientStoppedException("m"); },
      [] { throw InvalidURLException("m"); },
      [] { throw InvalidCommandLineParametersException("m"); },
      [] { throw RejectedExecutionException("m"); },
      [] { throw InconsistentFileSizeException("m"); },
      [] { throw ErrorResponseException("m", 10); },
  };
  for (const auto& raise : raisers) {
    try {
      raise();
      // Unlike FAIL(), this does not return from the test, so the remaining classes are still
      // tried.
      ADD_FAILURE() << "nothing thrown";
    } catch (const NorvaneException& e) {
      EXPECT_STREQ(e.what(), "m");
    }
  }
}

TEST(ScopeGuardTest, RunsOnceOnEveryWayOutOfTheScope) {
  int runs = 0;
  {
    // The inner braces end the guard's lifetime before the count is checked.
    ScopeGuard guard([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);

  // With true, the function returns before its own increment and only the guard counts, 1 to 2.
  // With false, the body adds one and the guard another, 2 to 4.
  auto early_return = [&](bool leave) {
    ScopeGuard guard([&] { ++runs; });
    if (leave) return;
    ++runs;
  };
  early_return(true);
  EXPECT_EQ(runs, 2);
  early_return(false);
  EXPECT_EQ(runs, 4);
}

TEST(ScopeGuardTest, RunsBeforeAnExceptionLeavesTheScope) {
  bool released = false;
  bool released_when_caught = false;
  try {
    ScopeGuard guard([&] { released = true; });
    throw PosixErrorException("fail", 5);
  } catch (const PosixErrorException&) {
    // The flag is copied inside the handler because a check after the try block would not show
    // that the guard ran first. Unwinding destroys the guard before the handler's body starts.
    released_when_caught = released;
  }
  EXPECT_TRUE(released_when_caught);
}

TEST(ScopeGuardDeathTest, ExceptionFromTheCallableEndsTheProcess) {
  // The statement runs in a child process. The catch-all would swallow an exception that got out
  // of the guard, the child would live on and the test would fail, so it passes only if the
  // process ends before any handler is reached.
  EXPECT_DEATH(
      {
        try {
          ScopeGuard guard([] { throw NorvaneException("from guard"); });
        } catch (...) {
        }
      },
      "");
}

TEST(ScopeGuardDeathTest, EmptyCallableEndsTheProcess) {
  EXPECT_DEATH(
      {
        try {
          // Braces are needed: with parentheses this would declare a function named guard instead
          // of creating an object. Calling an empty std::function throws std::bad_function_call,
          // the name expected in the child's error output.
          ScopeGuard guard{std::function<void()>()};
        } catch (...) {
        }
      },
      "bad_function_call");
}

TEST(StrongTypeTest, ComparesOnlyWithinOneInstantiation) {
  EXPECT_TRUE(file_id_t(5) == file_id_t(5));
  EXPECT_FALSE(file_id_t(5) == file_id_t(6));
  EXPECT_TRUE(file_id_t(5) != file_id_t{6});
  EXPECT_LT(file_id_t(-1), file_id_t(0));
  EXPECT_EQ(file_id_t(), file_id_t(0));
  EXPECT_EQ(file_id_t(42).get(), 42);
  static_assert(std::equality_comparable<file_id_t>);
  // Mixing ids, or nanoseconds with milliseconds, must not compile. A running test cannot show
  // that, but a concept turns the forbidden comparison into a plain false.
  static_assert(!std::equality_comparable_with<file_id_t, global_ino_t>);
  static_assert(!std::equality_comparable_with<file_id_t, int64_t>);
  static_assert(!std::equality_comparable_with<steady_ns_t, steady_ms_t>);
  // No implicit conversion in either direction: values go in through an explicit constructor and
  // come out through get().
  static_assert(!std::is_convertible_v<int64_t, file_id_t>);
  static_assert(!std::is_convertible_v<file_id_t, int64_t>);
  static_assert(sizeof(file_id_t) == sizeof(int64_t));
}

TEST(StrongTypeTest, PrintsTagAndDecimalValue) {
  EXPECT_EQ(Print(file_id_t(42)), "file_id_t{42}");
  EXPECT_EQ(Print(file_id_t(-7)), "file_id_t{-7}");
  // The largest unsigned value shows that the number is not printed through a signed type, which
  // would give -1.
  EXPECT_EQ(Print(global_ino_t(UINT64_MAX)), "global_ino_t{18446744073709551615}");
  EXPECT_EQ(Print(steady_ns_t(1)), "steady_ns_t{1}");
  EXPECT_EQ(Print(steady_ms_t(0)), "steady_ms_t{0}");
  // The value prints in decimal whatever the stream's number format.
  std::ostringstream os;
  // A plain integer would print as ff on this stream.
  os << std::hex << file_id_t(255);
  EXPECT_EQ(os.str(), "file_id_t{255}");
}

TEST(StrongTypeTest, TagTextsNameTheirTypes) {
  EXPECT_STREQ(type_tags::steady_s_t, "steady_s_t");
  EXPECT_STREQ(type_tags::tdiff_ns_t, "tdiff_ns_t");
  EXPECT_STREQ(type_tags::tdiff_ms_t, "tdiff_ms_t");
  EXPECT_STREQ(type_tags::tdiff_s_t, "tdiff_s_t");
  EXPECT_STREQ(global_ino_t::tag(), "global_ino_t");
}

TEST(StrongTypeTest, KeysUnorderedContainers) {
  // The hasher has to be named, since the container would otherwise look for std::hash.
  std::unordered_map<file_id_t, int, hash<file_id_t>> by_id;
  by_id[file_id_t(1)] = 10;
  by_id[file_id_t(2)] = 20;
  // An equal key finds the existing entry: 10 + 1 = 11, and the size stays 2.
  by_id[file_id_t(1)] += 1;
  EXPECT_EQ(by_id.size(), 2u);
  EXPECT_EQ(by_id.at(file_id_t(1)), 11);

  using VolumeAndFile = std::pair<int64_t, file_id_t>;
  std::unordered_set<VolumeAndFile, hash<VolumeAndFile>> files;
  files.insert({1, file_id_t(2)});
  files.insert({2, file_id_t(1)});
  // Repeats the first pair, so the set stays at two elements.
  files.insert({1, file_id_t(2)});
  EXPECT_EQ(files.size(), 2u);
  EXPECT_TRUE(files.count({2, file_id_t(1)}));
  // Both halves of this pair occur in the set, but not together, so a lookup that compared only
  // one half would fail here.
  EXPECT_FALSE(files.count({2, file_id_t(2)}));

  using QueueWait = std::pair<uint32_t, steady_ns_t>;
  std::unordered_set<QueueWait, hash<QueueWait>> waits{{7, steady_ns_t(100)}};
  EXPECT_TRUE(waits.count({7, steady_ns_t(100)}));

  // Swapped elements hash differently, so (a, b) and (b, a) do not collide by construction.
  hash<VolumeAndFile> hasher;
  EXPECT_NE(hasher({1, file_id_t(2)}), hasher({2, file_id_t(1)}));
}

}  // namespace
}  // namespace norvane
