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

// A failure as a request raises it: an error response of a type, an errno, or a plain failure
// of the family.
struct Failure {
  enum Kind { kType, kErrno, kPlain } kind;
  int32_t code;
};
constexpr Failure Type(pbrpc::ErrorType type) {
  return {Failure::kType, type};
}
constexpr Failure Errno(int32_t error_number) {
  return {Failure::kErrno, error_number};
}
constexpr Failure kPlain{Failure::kPlain, 0};

std::unique_ptr<NorvaneException> Raise(const Failure& failure) {
  switch (failure.kind) {
    case Failure::kType:
      return std::make_unique<ErrorResponseException>("answer", failure.code);
    case Failure::kErrno:
      return std::make_unique<PosixErrorException>("errno", failure.code);
    default:
      return std::make_unique<NorvaneException>("failure");
  }
}

std::string Describe(Op operation, const Failure& failure) {
  const char* kind = failure.kind == Failure::kType    ? "type "
                     : failure.kind == Failure::kErrno ? "errno "
                                                       : "plain ";
  return "operation " + std::to_string(static_cast<int32_t>(operation)) + ", " + kind +
         std::to_string(failure.code);
}

struct Case {
  Op operation;
  Failure failure;
  M meaning;
};

// (operation, failure) -> verdict: each operation's rules, and for each an error type, an errno
// and a failure that no rule of it names. The operations read the same failure apart where the
// rows below differ.
const Case kCases[] = {
    // A preload writes off every answer that the stored data cannot be served.
    {Op::kLoad, Type(pbrpc::OBJECT_CHECKSUM_MISMATCH), M::kOutdated},
    {Op::kLoad, Type(pbrpc::UNGRACEFULLY_CLOSED), M::kOutdated},
    {Op::kLoad, Type(pbrpc::ENTITY_UNREADABLE), M::kOutdated},
    {Op::kLoad, Type(pbrpc::MAJORITY_INACCESSIBLE), M::kOutdated},
    {Op::kLoad, Type(pbrpc::IO_ERROR), M::kOutdated},
    {Op::kLoad, Type(pbrpc::ENTITY_NOT_FOUND), M::kLost},
    {Op::kLoad, Type(pbrpc::DEVICE_IO_ERROR), M::kRetry},
    {Op::kLoad, Type(pbrpc::TIMEOUT), M::kRetry},
    {Op::kLoad, Errno(ENOENT), M::kFileDeleted},
    {Op::kLoad, Errno(EIO), M::kUnexpected},
    {Op::kLoad, kPlain, M::kRetry},

    // A read marks a majority out of reach lost, and a device's I/O error outdated.
    {Op::kRead, Type(pbrpc::OBJECT_CHECKSUM_MISMATCH), M::kOutdated},
    {Op::kRead, Type(pbrpc::UNGRACEFULLY_CLOSED), M::kOutdated},
    {Op::kRead, Type(pbrpc::INCONSISTENT_FILESIZE), M::kOutdated},
    {Op::kRead, Type(pbrpc::DEVICE_IO_ERROR), M::kOutdated},
    {Op::kRead, Type(pbrpc::ENTITY_NOT_FOUND), M::kLost},
    {Op::kRead, Type(pbrpc::MAJORITY_INACCESSIBLE), M::kLost},
    {Op::kRead, Type(pbrpc::IO_ERROR), M::kRetry},
    {Op::kRead, Type(pbrpc::ENTITY_UNREADABLE), M::kRetry},
    {Op::kRead, Type(pbrpc::TIMEOUT), M::kRetry},
    {Op::kRead, Type(pbrpc::NOT_IMPLEMENTED), M::kRetry},
    {Op::kRead, Errno(ENOENT), M::kRetry},
    {Op::kRead, kPlain, M::kRetry},

    {Op::kTruncateRead, Type(pbrpc::ENTITY_NOT_FOUND), M::kLost},
    {Op::kTruncateRead, Type(pbrpc::OBJECT_CHECKSUM_MISMATCH), M::kRetry},
    {Op::kTruncateRead, Type(pbrpc::MAJORITY_INACCESSIBLE), M::kRetry},
    {Op::kTruncateRead, Errno(ENOENT), M::kRetry},
    {Op::kTruncateRead, kPlain, M::kRetry},

    // getEcState loses an unreadable stripe; getFileSize at open does not.
    {Op::kStateFetch, Type(pbrpc::ENTITY_NOT_FOUND), M::kLost},
    {Op::kStateFetch, Type(pbrpc::ENTITY_UNREADABLE), M::kLost},
    {Op::kStateFetch, Type(pbrpc::MAJORITY_INACCESSIBLE), M::kRetry},
    {Op::kStateFetch, Errno(ENOENT), M::kRetry},
    {Op::kStateFetch, kPlain, M::kRetry},
    {Op::kSizeFetch, Type(pbrpc::ENTITY_NOT_FOUND), M::kLost},
    {Op::kSizeFetch, Type(pbrpc::ENTITY_UNREADABLE), M::kRetry},
    {Op::kSizeFetch, Type(pbrpc::MAJORITY_INACCESSIBLE), M::kRetry},
    {Op::kSizeFetch, Errno(ENOENT), M::kRetry},
    {Op::kSizeFetch, kPlain, M::kRetry},

    {Op::kLeaseLock, Errno(EAGAIN), M::kCancelled},
    {Op::kLeaseLock, Errno(ENOENT), M::kFileDeleted},
    {Op::kLeaseLock, Type(pbrpc::MAJORITY_INACCESSIBLE), M::kLost},
    {Op::kLeaseLock, Type(pbrpc::ENTITY_NOT_FOUND), M::kLost},
    {Op::kLeaseLock, Type(pbrpc::LOST_LOCK), M::kRetry},
    {Op::kLeaseLock, Errno(EIO), M::kRetry},
    {Op::kLeaseLock, kPlain, M::kRetry},
    {Op::kLeaseRenewal, Errno(ENOENT), M::kFileDeleted},
    {Op::kLeaseRenewal, Errno(EAGAIN), M::kRetry},
    {Op::kLeaseRenewal, Type(pbrpc::ENTITY_NOT_FOUND), M::kLost},
    {Op::kLeaseRenewal, Type(pbrpc::MAJORITY_INACCESSIBLE), M::kLost},
    {Op::kLeaseRenewal, Type(pbrpc::LOST_LOCK), M::kLostLock},
    {Op::kLeaseRenewal, Type(pbrpc::TIMEOUT), M::kRetry},
    {Op::kLeaseRenewal, kPlain, M::kRetry},

    // The write-back leaves a stripe out where a commit would, and reads a full device and an
    // exhausted quota, which reach it as errnos.
    {Op::kWriteBack, Type(pbrpc::ENTITY_NOT_FOUND), M::kLost},
    {Op::kWriteBack, Type(pbrpc::OUT_OF_QUOTA), M::kQuotaExceeded},
    {Op::kWriteBack, Type(pbrpc::CONCURRENT_MODIFICATION), M::kFailed},
    {Op::kWriteBack, Type(pbrpc::COMMIT_ID_MISMATCH), M::kCommitIdMismatch},
    {Op::kWriteBack, Type(pbrpc::LOST_LOCK), M::kFailed},
    {Op::kWriteBack, Type(pbrpc::UNGRACEFULLY_CLOSED), M::kFailed},
    {Op::kWriteBack, Type(pbrpc::LOCK_EXPECTED), M::kRenewLease},
    {Op::kWriteBack, Type(pbrpc::MAJORITY_INACCESSIBLE), M::kFailed},
    {Op::kWriteBack, Type(pbrpc::IO_ERROR), M::kRetry},
    {Op::kWriteBack, Errno(ENOENT), M::kFailed},
    {Op::kWriteBack, Errno(ENOSPC), M::kDeviceFull},
    {Op::kWriteBack, Errno(EDQUOT), M::kQuotaExceeded},
    {Op::kWriteBack, Errno(EIO), M::kRetry},
    {Op::kWriteBack, kPlain, M::kRetry},

    // The encrypted parity rewrite of a truncate asks a majority out of reach and a missing
    // lease lock again, and leaves every failure but an error response to its caller.
    {Op::kTruncateWrite, Type(pbrpc::ENTITY_NOT_FOUND), M::kLost},
    {Op::kTruncateWrite, Type(pbrpc::OUT_OF_QUOTA), M::kQuotaExceeded},
    {Op::kTruncateWrite, Type(pbrpc::CONCURRENT_MODIFICATION), M::kFailed},
    {Op::kTruncateWrite, Type(pbrpc::LOST_LOCK), M::kFailed},
    {Op::kTruncateWrite, Type(pbrpc::UNGRACEFULLY_CLOSED), M::kFailed},
    {Op::kTruncateWrite, Type(pbrpc::COMMIT_ID_MISMATCH), M::kCommitIdMismatch},
    {Op::kTruncateWrite, Type(pbrpc::MAJORITY_INACCESSIBLE), M::kRetry},
    {Op::kTruncateWrite, Type(pbrpc::LOCK_EXPECTED), M::kRetry},
    {Op::kTruncateWrite, Errno(ENOENT), M::kPassOn},
    {Op::kTruncateWrite, Errno(EDQUOT), M::kPassOn},
    {Op::kTruncateWrite, kPlain, M::kPassOn},

    {Op::kCommit, Type(pbrpc::ENTITY_NOT_FOUND), M::kLost},
    {Op::kCommit, Type(pbrpc::CONCURRENT_MODIFICATION), M::kFailed},
    {Op::kCommit, Type(pbrpc::LOST_LOCK), M::kFailed},
    {Op::kCommit, Type(pbrpc::UNGRACEFULLY_CLOSED), M::kFailed},
    {Op::kCommit, Type(pbrpc::MAJORITY_INACCESSIBLE), M::kFailed},
    {Op::kCommit, Type(pbrpc::LOCK_EXPECTED), M::kRenewLease},
    {Op::kCommit, Type(pbrpc::COMMIT_ID_MISMATCH), M::kRetry},
    {Op::kCommit, Errno(ENOENT), M::kFileDeleted},
    {Op::kCommit, Errno(EIO), M::kUnexpected},
    {Op::kCommit, kPlain, M::kRetry},

    // A sync leaves out a stripe whose file the service no longer has, where a commit ends.
    {Op::kSync, Type(pbrpc::MAJORITY_INACCESSIBLE), M::kFailed},
    {Op::kSync, Type(pbrpc::UNGRACEFULLY_CLOSED), M::kFailed},
    {Op::kSync, Type(pbrpc::ENTITY_NOT_FOUND), M::kLost},
    {Op::kSync, Type(pbrpc::LOCK_EXPECTED), M::kRetry},
    {Op::kSync, Type(pbrpc::LOST_LOCK), M::kRetry},
    {Op::kSync, Errno(ENOENT), M::kFailed},
    {Op::kSync, Errno(EAGAIN), M::kUnexpected},
    {Op::kSync, kPlain, M::kRetry},

    {Op::kTruncate, Type(pbrpc::COMMIT_ID_MISMATCH), M::kFailed},
    {Op::kTruncate, Type(pbrpc::ENTITY_NOT_FOUND), M::kLost},
    {Op::kTruncate, Type(pbrpc::LOCK_EXPECTED), M::kRenewLease},
    {Op::kTruncate, Type(pbrpc::MAJORITY_INACCESSIBLE), M::kRetry},
    {Op::kTruncate, Errno(ENOENT), M::kRetry},
    {Op::kTruncate, kPlain, M::kRetry},

    {Op::kReset, Type(pbrpc::COMMIT_ID_MISMATCH), M::kFailed},
    {Op::kReset, Type(pbrpc::ENTITY_NOT_FOUND), M::kLost},
    {Op::kReset, Type(pbrpc::LOCK_EXPECTED), M::kRenewLease},
    {Op::kReset, Type(pbrpc::UNGRACEFULLY_CLOSED), M::kRetry},
    {Op::kReset, Errno(ENOENT), M::kFileDeleted},
    {Op::kReset, Errno(EIO), M::kUnexpected},
    {Op::kReset, kPlain, M::kRetry},

    // A catch-up's truncate is not asked again: whatever fails short of a gone file outdates.
    {Op::kCatchUpTruncate, Type(pbrpc::ENTITY_NOT_FOUND), M::kLost},
    {Op::kCatchUpTruncate, Type(pbrpc::COMMIT_ID_MISMATCH), M::kOutdated},
    {Op::kCatchUpTruncate, Errno(ENOENT), M::kOutdated},
    {Op::kCatchUpTruncate, kPlain, M::kOutdated},
};

TEST(StripeErrorsTest, EachOperationReadsItsFailuresByItsTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(Describe(c.operation, c.failure));
    EXPECT_EQ(c.meaning, ClassifyStripeError(c.operation, *Raise(c.failure)));
  }
}

// The asynchronous calls read the failed call's error response itself: it reads as the
// exception raised from it (an errno arrives as ERRNO with its posix_errno).
TEST(StripeErrorsTest, AnErrorResponseReadsAsTheExceptionRaisedFromIt) {
  for (const Case& c : kCases) {
    if (c.failure.kind == Failure::kPlain) continue;
    SCOPED_TRACE(Describe(c.operation, c.failure));
    pbrpc::RPCHeader_ErrorResponse error;
    if (c.failure.kind == Failure::kType) {
      error.set_error_type(static_cast<pbrpc::ErrorType>(c.failure.code));
    } else {
      error.set_error_type(pbrpc::ERRNO);
      error.set_posix_errno(static_cast<pbrpc::POSIXErrno>(c.failure.code));
    }
    EXPECT_EQ(c.meaning, ClassifyStripeError(c.operation, error));
  }
}

// An errno that the lease's tables name decides whatever the error type says.
TEST(StripeErrorsTest, TheLeaseReadsANamedErrnoBeforeTheErrorType) {
  const struct {
    Op operation;
    pbrpc::ErrorType type;
    pbrpc::POSIXErrno error_number;
    M meaning;
  } cases[] = {
      {Op::kLeaseLock, pbrpc::MAJORITY_INACCESSIBLE, pbrpc::POSIX_ERROR_ENOENT, M::kFileDeleted},
      {Op::kLeaseLock, pbrpc::ENTITY_NOT_FOUND, pbrpc::POSIX_ERROR_EAGAIN, M::kCancelled},
      {Op::kLeaseLock, pbrpc::ENTITY_NOT_FOUND, pbrpc::POSIX_ERROR_EIO, M::kLost},
      {Op::kLeaseRenewal, pbrpc::LOST_LOCK, pbrpc::POSIX_ERROR_ENOENT, M::kFileDeleted},
      {Op::kLeaseRenewal, pbrpc::LOST_LOCK, pbrpc::POSIX_ERROR_EAGAIN, M::kLostLock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Describe(c.operation, Type(c.type)) + ", errno " + std::to_string(c.error_number));
    pbrpc::RPCHeader_ErrorResponse error;
    error.set_error_type(c.type);
    error.set_posix_errno(c.error_number);
    EXPECT_EQ(c.meaning, ClassifyStripeError(c.operation, error));
  }
}

}  // namespace
}  // namespace norvane
