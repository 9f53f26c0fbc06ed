#include "client/util/uncaught_exception.h"

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "test/client/log/log_capture.h"

namespace norvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ChildResult;
using testing::RunInChild;

// Throws `thrown` and hands it to the handler at `level` from the catch block.
template <typename E>
ChildResult HandleInChild(E thrown, LogLevel level) {
  return RunInChild([&] {
    try {
      throw thrown;
    } catch (...) {
      HandleUncaughtExceptionsAndMaybeExit(level);
    }
  });
}

TEST(UncaughtExceptionTest, DescribesEachKindAndEndsTheProcessAtEmergency) {
  struct Case {
    std::function<ChildResult()> run;
    std::string description;
  };
  const Case cases[] = {
      {[] { return HandleInChild(NorvaneException("broken"), kLogEmergency); },
       "EXCEPTION:\nNorvaneException: broken\n\nSTACK:\n"},
      {[] { return HandleInChild(PosixErrorException("gone", 2), kLogEmergency); },
       "EXCEPTION:\nNorvaneException: gone\n\nSTACK:\n"},
      {[] {
         return HandleInChild(std::system_error(EACCES, std::generic_category(), "denied"),
                              kLogEmergency);
       },
       "EXCEPTION:\ngeneric:13 denied: Permission denied\n\nSTACK:\n"},
      {[] { return HandleInChild(std::runtime_error("bad"), kLogEmergency); },
       "EXCEPTION:\nbad (std::runtime_error)\n\nSTACK:\n"},
      {[] { return HandleInChild(std::logic_error("wrong"), kLogEmergency); },
       "EXCEPTION:\nwrong (std::exception)\n\nSTACK:\n"},
      {[] { return HandleInChild(42, kLogEmergency); },
       "EXCEPTION:\nCaught unknown exception\n\nSTACK:\n"},
  };
  for (const Case& c : cases) {
    const ChildResult result = c.run();
    EXPECT_TRUE(result.KilledBy(SIGABRT)) << c.description;
    EXPECT_THAT(result.err, HasSubstr("Abnormal Termination\n" + c.description));
    EXPECT_THAT(result.out + result.journal, HasSubstr("Abnormal Termination \n" + c.description));
  }
}

TEST(UncaughtExceptionTest, ResourceExhaustionExitsWithStatusOneAndWritesNoReport) {
  const ChildResult out_of_memory = HandleInChild(std::bad_alloc(), kLogEmergency);
  EXPECT_TRUE(out_of_memory.ExitedWith(1));
  EXPECT_EQ(out_of_memory.err, "");
  const ChildResult enomem =
      HandleInChild(std::system_error(ENOMEM, std::generic_category()), kLogEmergency);
  EXPECT_TRUE(enomem.ExitedWith(1));
  EXPECT_EQ(enomem.err, "");
  const ChildResult eagain =
      HandleInChild(std::system_error(EAGAIN, std::generic_category()), kLogEmergency);
  EXPECT_TRUE(eagain.ExitedWith(1));
  EXPECT_EQ(eagain.err, "");
}

TEST(UncaughtExceptionTest, WithoutCurrentExceptionReportsTheStackOnly) {
  const ChildResult result =
      RunInChild([] { HandleUncaughtExceptionsAndMaybeExit(kLogEmergency); });
  EXPECT_TRUE(result.KilledBy(SIGABRT));
  EXPECT_THAT(result.err, HasSubstr("Abnormal Termination\n\nSTACK:\n"));
  EXPECT_THAT(result.err, Not(HasSubstr("EXCEPTION:")));
}

TEST(UncaughtExceptionTest, NonFatalLevelReturns) {
  const ChildResult result = HandleInChild(std::runtime_error("soft"), kLogError);
  EXPECT_TRUE(result.ExitedWith(0));
  EXPECT_THAT(result.err, HasSubstr("soft (std::runtime_error)"));
}

}  // namespace
}  // namespace norvane
