#include "client/cache/stripe_errors.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

// gtest prints the verdicts by name.
void PrintTo(StripeErrorMeaning meaning, std::ostream* out) {
  static const char* const kNames[] = {"kRetry",         "kRenewLease", "kOutdated",
                                       "kLost",          "kFailed",     "kCommitIdMismatch",
                                       "kQuotaExceeded", "kDeviceFull", "kLostLock",
                                       "kFileDeleted",   "kCancelled",  "kUnexpected",
                                       "kPassOn"};
  *out << kNames[static_cast<int32_t>(meaning)];
}

namespace {

using Op = StripeOperation;
using M = StripeErrorMeaning;

// What each kind of request makes of a failure is tested where the requests are made, by the
// state it leaves the stripe in (cpp/test/client/ec/segment/coded_segment_write_test.cc,
// CodedStripeAnswerTest; the write-back's quota in CodingRowQuotaTest). Here: that the two ways
// of asking give one verdict, for every kind of request and every failure.

constexpr Op kOperations[] = {
    Op::kLoad,      Op::kRead,          Op::kTruncateRead, Op::kStateFetch, Op::kSizeFetch,
    Op::kLeaseLock, Op::kLeaseRenewal,  Op::kWriteBack,    Op::kTruncateWrite, Op::kCommit,
    Op::kSync,      Op::kTruncate,      Op::kReset,        Op::kCatchUpTruncate};

// The asynchronous calls read the failed call's error response itself: it reads as the
// exception raised from it (an errno arrives as ERRNO with its posix_errno), for every error
// type and errno and every kind of request, those no table names included.
TEST(StripeErrorsTest, AnErrorResponseReadsAsTheExceptionRaisedFromIt) {
  const google::protobuf::EnumDescriptor* types = pbrpc::ErrorType_descriptor();
  const google::protobuf::EnumDescriptor* errnos = pbrpc::POSIXErrno_descriptor();
  for (const Op operation : kOperations) {
    SCOPED_TRACE(static_cast<int32_t>(operation));
    for (int i = 0; i < types->value_count(); ++i) {
      const int32_t type = types->value(i)->number();
      if (type == pbrpc::ERRNO) continue;
      SCOPED_TRACE(types->value(i)->name());
      pbrpc::RPCHeader_ErrorResponse error;
      error.set_error_type(static_cast<pbrpc::ErrorType>(type));
      EXPECT_EQ(ClassifyStripeError(operation, ErrorResponseException("answer", type)),
                ClassifyStripeError(operation, error));
    }
    for (int i = 0; i < errnos->value_count(); ++i) {
      const int32_t number = errnos->value(i)->number();
      SCOPED_TRACE(errnos->value(i)->name());
      pbrpc::RPCHeader_ErrorResponse error;
      error.set_error_type(pbrpc::ERRNO);
      error.set_posix_errno(static_cast<pbrpc::POSIXErrno>(number));
      EXPECT_EQ(ClassifyStripeError(operation, PosixErrorException("errno", number)),
                ClassifyStripeError(operation, error));
    }
  }
}

// An error response that carries an errno the request's table names is judged by that errno,
// whatever its type says: the lease's lock request that a majority out of reach would lose is
// cancelled by EAGAIN and finds the file gone by ENOENT.
TEST(StripeErrorsTest, AnErrnoTheTableNamesDecidesBeforeTheErrorType) {
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(pbrpc::MAJORITY_INACCESSIBLE);
  EXPECT_EQ(ClassifyStripeError(Op::kLeaseLock, error), M::kLost);
  error.set_posix_errno(pbrpc::POSIX_ERROR_EAGAIN);
  EXPECT_EQ(ClassifyStripeError(Op::kLeaseLock, error), M::kCancelled);
  error.set_posix_errno(pbrpc::POSIX_ERROR_ENOENT);
  EXPECT_EQ(ClassifyStripeError(Op::kLeaseLock, error), M::kFileDeleted);
}

}  // namespace
}  // namespace norvane
