#include "client/cache/stripe_errors.h"

#include <cerrno>
#include <cstdint>

#include "client/base/exceptions.h"
#include "client/log/logging.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

namespace {

using Op = StripeOperation;
using M = StripeErrorMeaning;

// What a rule of a table matches: one RPC error type, one errno, or every failure of its kind
// that no other rule of the operation names (each operation has one rule of each of these).
enum class Match : int32_t { kType, kErrno, kOtherType, kOtherErrno, kOtherFailure };

struct Rule {
  Op operation;
  Match match;
  int32_t code;  // the error type or errno of kType and kErrno
  M meaning;
};

constexpr Rule Type(Op operation, pbrpc::ErrorType type, M meaning) {
  return {operation, Match::kType, type, meaning};
}
constexpr Rule Errno(Op operation, int32_t error_number, M meaning) {
  return {operation, Match::kErrno, error_number, meaning};
}
// The rules for what the operation's other rules leave: error types, errnos, other failures.
constexpr Rule OtherTypes(Op operation, M meaning) {
  return {operation, Match::kOtherType, 0, meaning};
}
constexpr Rule OtherErrnos(Op operation, M meaning) {
  return {operation, Match::kOtherErrno, 0, meaning};
}
constexpr Rule OtherFailures(Op operation, M meaning) {
  return {operation, Match::kOtherFailure, 0, meaning};
}

// One table per operation. Errnos come from PosixErrorException (an error response of type
// ERRNO, DEVICE_FULL as ENOSPC and OUT_OF_QUOTA as EDQUOT, as RpcControl::Wait raises them) or,
// for the asynchronous calls, from the error response's errno.
constexpr Rule kRules[] = {
    // A preload of an object for a read-modify-write, a recovery or a repair, which goes on with
    // whichever k stripes answer: every answer that the stored data cannot be served (a
    // checksum, an ungraceful close, an unreadable entity, a majority of replicas out of reach,
    // an I/O error) makes the stripe one to rebuild, and only ENTITY_NOT_FOUND loses it. A read
    // judges some of these apart: it loses a stripe whose replicas are out of reach, and asks
    // again after an I/O error or an unreadable entity.
    Type(Op::kLoad, pbrpc::OBJECT_CHECKSUM_MISMATCH, M::kOutdated),
    Type(Op::kLoad, pbrpc::UNGRACEFULLY_CLOSED, M::kOutdated),
    Type(Op::kLoad, pbrpc::ENTITY_UNREADABLE, M::kOutdated),
    Type(Op::kLoad, pbrpc::MAJORITY_INACCESSIBLE, M::kOutdated),
    Type(Op::kLoad, pbrpc::IO_ERROR, M::kOutdated),
    Type(Op::kLoad, pbrpc::ENTITY_NOT_FOUND, M::kLost),
    OtherTypes(Op::kLoad, M::kRetry),
    Errno(Op::kLoad, ENOENT, M::kFileDeleted),
    OtherErrnos(Op::kLoad, M::kUnexpected),
    OtherFailures(Op::kLoad, M::kRetry),

    // A direct read of one stripe: data that fails its checks or its size, or a device's I/O
    // error, makes the stripe one to rebuild; a stripe whose file is gone or whose replicas are
    // out of reach is lost. Anything else is read again (the read recovers the piece meanwhile).
    Type(Op::kRead, pbrpc::OBJECT_CHECKSUM_MISMATCH, M::kOutdated),
    Type(Op::kRead, pbrpc::UNGRACEFULLY_CLOSED, M::kOutdated),
    Type(Op::kRead, pbrpc::INCONSISTENT_FILESIZE, M::kOutdated),
    Type(Op::kRead, pbrpc::DEVICE_IO_ERROR, M::kOutdated),
    Type(Op::kRead, pbrpc::ENTITY_NOT_FOUND, M::kLost),
    Type(Op::kRead, pbrpc::MAJORITY_INACCESSIBLE, M::kLost),
    OtherTypes(Op::kRead, M::kRetry),
    OtherErrnos(Op::kRead, M::kRetry),
    OtherFailures(Op::kRead, M::kRetry),

    // A block read for the parity rewrite of a truncate: only a stripe whose file is gone is
    // marked; every other failure recovers the block from the other stripes this time.
    Type(Op::kTruncateRead, pbrpc::ENTITY_NOT_FOUND, M::kLost),
    OtherTypes(Op::kTruncateRead, M::kRetry),
    OtherErrnos(Op::kTruncateRead, M::kRetry),
    OtherFailures(Op::kTruncateRead, M::kRetry),

    // getEcState: a stripe whose file is gone or unreadable is lost; any other failure leaves its
    // state unknown.
    Type(Op::kStateFetch, pbrpc::ENTITY_NOT_FOUND, M::kLost),
    Type(Op::kStateFetch, pbrpc::ENTITY_UNREADABLE, M::kLost),
    OtherTypes(Op::kStateFetch, M::kRetry),
    OtherErrnos(Op::kStateFetch, M::kRetry),
    OtherFailures(Op::kStateFetch, M::kRetry),

    // getFileSize at open: only a stripe whose file is gone is lost (an unreadable one answers
    // its size; its data is judged when it is read).
    Type(Op::kSizeFetch, pbrpc::ENTITY_NOT_FOUND, M::kLost),
    OtherTypes(Op::kSizeFetch, M::kRetry),
    OtherErrnos(Op::kSizeFetch, M::kRetry),
    OtherFailures(Op::kSizeFetch, M::kRetry),

    // The lease's lock request: the errno decides first (EAGAIN cancels the request, ENOENT says
    // the file is gone, whatever the error type); a stripe whose file is gone or out of reach is
    // lost; anything else leaves the stripe unavailable for this round.
    Errno(Op::kLeaseLock, EAGAIN, M::kCancelled),
    Errno(Op::kLeaseLock, ENOENT, M::kFileDeleted),
    Type(Op::kLeaseLock, pbrpc::MAJORITY_INACCESSIBLE, M::kLost),
    Type(Op::kLeaseLock, pbrpc::ENTITY_NOT_FOUND, M::kLost),
    OtherTypes(Op::kLeaseLock, M::kRetry),
    OtherErrnos(Op::kLeaseLock, M::kRetry),
    OtherFailures(Op::kLeaseLock, M::kRetry),

    // The lease's renewal: as the lock request, except that EAGAIN cancels nothing (the stripe
    // stays unavailable) and LOST_LOCK says that the stripe's lock is lost.
    Errno(Op::kLeaseRenewal, ENOENT, M::kFileDeleted),
    Type(Op::kLeaseRenewal, pbrpc::ENTITY_NOT_FOUND, M::kLost),
    Type(Op::kLeaseRenewal, pbrpc::MAJORITY_INACCESSIBLE, M::kLost),
    Type(Op::kLeaseRenewal, pbrpc::LOST_LOCK, M::kLostLock),
    OtherTypes(Op::kLeaseRenewal, M::kRetry),
    OtherErrnos(Op::kLeaseRenewal, M::kRetry),
    OtherFailures(Op::kLeaseRenewal, M::kRetry),

    // A coding row's write-back of one stripe: a stripe that cannot take the row's writes (a
    // concurrent writer, a lost lock, an ungraceful close, replicas out of reach, a deleted file)
    // is left out and outdated by the row; a missing lease lock is renewed and the stripe asked
    // again; a full device or an exhausted quota is asked again or ends the write-back, as the
    // retry mode says. The quota arrives as EDQUOT (RpcControl::Wait), which is the quota as
    // much as the error type is.
    Type(Op::kWriteBack, pbrpc::ENTITY_NOT_FOUND, M::kLost),
    Type(Op::kWriteBack, pbrpc::OUT_OF_QUOTA, M::kQuotaExceeded),
    Type(Op::kWriteBack, pbrpc::CONCURRENT_MODIFICATION, M::kFailed),
    Type(Op::kWriteBack, pbrpc::COMMIT_ID_MISMATCH, M::kCommitIdMismatch),
    Type(Op::kWriteBack, pbrpc::LOST_LOCK, M::kFailed),
    Type(Op::kWriteBack, pbrpc::UNGRACEFULLY_CLOSED, M::kFailed),
    Type(Op::kWriteBack, pbrpc::LOCK_EXPECTED, M::kRenewLease),
    Type(Op::kWriteBack, pbrpc::MAJORITY_INACCESSIBLE, M::kFailed),
    OtherTypes(Op::kWriteBack, M::kRetry),
    Errno(Op::kWriteBack, ENOENT, M::kFailed),
    Errno(Op::kWriteBack, ENOSPC, M::kDeviceFull),
    Errno(Op::kWriteBack, EDQUOT, M::kQuotaExceeded),
    OtherErrnos(Op::kWriteBack, M::kRetry),
    OtherFailures(Op::kWriteBack, M::kRetry),

    // The rewrite-and-truncate of an encrypted parity stripe: the write-back's verdicts on its
    // error responses, except that replicas out of reach and a missing lease lock are asked
    // again with the truncate's next attempt (no renewal of its own); other failures are the
    // truncate's.
    Type(Op::kTruncateWrite, pbrpc::ENTITY_NOT_FOUND, M::kLost),
    Type(Op::kTruncateWrite, pbrpc::OUT_OF_QUOTA, M::kQuotaExceeded),
    Type(Op::kTruncateWrite, pbrpc::CONCURRENT_MODIFICATION, M::kFailed),
    Type(Op::kTruncateWrite, pbrpc::LOST_LOCK, M::kFailed),
    Type(Op::kTruncateWrite, pbrpc::UNGRACEFULLY_CLOSED, M::kFailed),
    Type(Op::kTruncateWrite, pbrpc::COMMIT_ID_MISMATCH, M::kCommitIdMismatch),
    OtherTypes(Op::kTruncateWrite, M::kRetry),
    OtherErrnos(Op::kTruncateWrite, M::kPassOn),
    OtherFailures(Op::kTruncateWrite, M::kPassOn),

    // commitEcState: a stripe whose file is gone is lost; one that cannot take the commit (a
    // concurrent writer, a lost lock, an ungraceful close, replicas out of reach) is left out and
    // caught up later; a missing lease lock is renewed. ENOENT ends the commit: the file is gone.
    Type(Op::kCommit, pbrpc::ENTITY_NOT_FOUND, M::kLost),
    Type(Op::kCommit, pbrpc::CONCURRENT_MODIFICATION, M::kFailed),
    Type(Op::kCommit, pbrpc::LOST_LOCK, M::kFailed),
    Type(Op::kCommit, pbrpc::UNGRACEFULLY_CLOSED, M::kFailed),
    Type(Op::kCommit, pbrpc::MAJORITY_INACCESSIBLE, M::kFailed),
    Type(Op::kCommit, pbrpc::LOCK_EXPECTED, M::kRenewLease),
    OtherTypes(Op::kCommit, M::kRetry),
    Errno(Op::kCommit, ENOENT, M::kFileDeleted),
    OtherErrnos(Op::kCommit, M::kUnexpected),
    OtherFailures(Op::kCommit, M::kRetry),

    // syncFile: a stripe whose file is gone is marked lost and still asked again; one with its
    // replicas out of reach or closed ungracefully, or whose file the service no longer has
    // (ENOENT), is left out of the sync, which other stripes may still make.
    Type(Op::kSync, pbrpc::MAJORITY_INACCESSIBLE, M::kFailed),
    Type(Op::kSync, pbrpc::UNGRACEFULLY_CLOSED, M::kFailed),
    Type(Op::kSync, pbrpc::ENTITY_NOT_FOUND, M::kLost),
    OtherTypes(Op::kSync, M::kRetry),
    Errno(Op::kSync, ENOENT, M::kFailed),
    OtherErrnos(Op::kSync, M::kUnexpected),
    OtherFailures(Op::kSync, M::kRetry),

    // The truncate of a stripe: a stripe at another commit id is left out (outdated), one whose
    // file is gone is lost, a missing lease lock is renewed; everything else, errnos included,
    // is asked again.
    Type(Op::kTruncate, pbrpc::COMMIT_ID_MISMATCH, M::kFailed),
    Type(Op::kTruncate, pbrpc::ENTITY_NOT_FOUND, M::kLost),
    Type(Op::kTruncate, pbrpc::LOCK_EXPECTED, M::kRenewLease),
    OtherTypes(Op::kTruncate, M::kRetry),
    OtherErrnos(Op::kTruncate, M::kRetry),
    OtherFailures(Op::kTruncate, M::kRetry),

    // The reset of a stripe for its rebuild: as the truncate, but ENOENT ends the rebuild (the
    // file is gone) and any other errno is unexpected.
    Type(Op::kReset, pbrpc::COMMIT_ID_MISMATCH, M::kFailed),
    Type(Op::kReset, pbrpc::ENTITY_NOT_FOUND, M::kLost),
    Type(Op::kReset, pbrpc::LOCK_EXPECTED, M::kRenewLease),
    OtherTypes(Op::kReset, M::kRetry),
    Errno(Op::kReset, ENOENT, M::kFileDeleted),
    OtherErrnos(Op::kReset, M::kUnexpected),
    OtherFailures(Op::kReset, M::kRetry),

    // The truncate of an over-long stripe in a catch-up: the catch-up makes no second attempt,
    // so a stripe whose file is gone is lost and every other failure leaves the stripe outdated.
    Type(Op::kCatchUpTruncate, pbrpc::ENTITY_NOT_FOUND, M::kLost),
    OtherTypes(Op::kCatchUpTruncate, M::kOutdated),
    OtherErrnos(Op::kCatchUpTruncate, M::kOutdated),
    OtherFailures(Op::kCatchUpTruncate, M::kOutdated),
};

// The meaning of the operation's first rule that matches `match` (and `code` for kType and
// kErrno); `found` tells whether one did.
M Find(Op operation, Match match, int32_t code, bool* found) {
  for (const Rule& rule : kRules) {
    if (rule.operation == operation && rule.match == match &&
        ((match != Match::kType && match != Match::kErrno) || rule.code == code)) {
      *found = true;
      return rule.meaning;
    }
  }
  *found = false;
  return M::kRetry;
}

// The meaning of the operation's rule for `code` of kind `match` (kType or kErrno), else of its
// rule for what is left of that kind (`other`).
M Lookup(Op operation, Match match, int32_t code, Match other) {
  bool found = false;
  const M meaning = Find(operation, match, code, &found);
  if (found) return meaning;
  const M rest = Find(operation, other, 0, &found);
  CHECK(found) << "stripe error table of operation " << static_cast<int32_t>(operation)
               << " lacks the rule for other failures of kind " << static_cast<int32_t>(other);
  return rest;
}

}  // namespace

StripeErrorMeaning ClassifyStripeError(StripeOperation operation, const NorvaneException& error) {
  if (const auto* response = dynamic_cast<const ErrorResponseException*>(&error)) {
    return Lookup(operation, Match::kType, response->GetErrorType(), Match::kOtherType);
  }
  if (const auto* posix = dynamic_cast<const PosixErrorException*>(&error)) {
    return Lookup(operation, Match::kErrno, posix->GetErrno(), Match::kOtherErrno);
  }
  // A wait that ran out of time: the tables give it the meaning of a call answered "later".
  if (dynamic_cast<const RequestDeadlineExceededException*>(&error) != nullptr) {
    return Lookup(operation, Match::kErrno, EAGAIN, Match::kOtherErrno);
  }
  return Lookup(operation, Match::kOtherFailure, 0, Match::kOtherFailure);
}

StripeErrorMeaning ClassifyStripeError(StripeOperation operation,
                                       const pbrpc::RPCHeader_ErrorResponse& error) {
  bool found = false;
  const M by_errno = Find(operation, Match::kErrno, error.posix_errno(), &found);
  if (found) return by_errno;
  if (error.error_type() == pbrpc::ERRNO) {
    return Lookup(operation, Match::kErrno, error.posix_errno(), Match::kOtherErrno);
  }
  return Lookup(operation, Match::kType, error.error_type(), Match::kOtherType);
}

}  // namespace norvane
