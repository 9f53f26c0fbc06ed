// What a failed storage request of one stripe says about that stripe: the one place where the
// stripe cache, the coding rows, the coded segments and the EC lease holder turn an RPC error
// type, an errno or another failure into a verdict (the stripe is lost, outdated, left out, to be
// asked again, ...). Each kind of request has its own table: the kinds read some errors apart on
// purpose (a majority of replicas out of reach loses the stripe for a read but only leaves it out
// of a commit; an ungracefully closed stripe is to be rebuilt after a read but left out of a
// sync), and the tables in stripe_errors.cc say so beside each difference. What a caller does
// with a verdict (its own result code, a state mark, a log line) stays with the caller.
//
// Thread-safety: pure functions over constant tables; safe from any thread.

#ifndef NORVANE_CACHE_STRIPE_ERRORS_H_
#define NORVANE_CACHE_STRIPE_ERRORS_H_

#include <cstdint>

namespace norvane {

class NorvaneException;

namespace pbrpc {
class RPCHeader_ErrorResponse;
}  // namespace pbrpc

// The kinds of storage request of one stripe whose failures are classified.
enum class StripeOperation : int32_t {
  kLoad,             // an erasure-coding preload of a stripe object into the cache
  kRead,             // a direct read of a coded segment's stripe
  kTruncateRead,     // a read of a block for the parity rewrite after a truncate
  kStateFetch,       // getEcState of a coded segment's stripe
  kSizeFetch,        // getFileSize of a coded segment's stripe at open
  kLeaseLock,        // getFileSize with the EC lease lock of the stripe
  kLeaseRenewal,     // setLock renewing (or taking again) the EC lease lock of the stripe
  kWriteBack,        // the write-back of one stripe of a coding row
  kTruncateWrite,    // the rewrite-and-truncate of an encrypted parity stripe
  kCommit,           // commitEcState of one stripe
  kSync,             // syncFile of one stripe
  kTruncate,         // the truncate of one stripe (a segment's truncate, a restore)
  kReset,            // the reset of one stripe for its rebuild
  kCatchUpTruncate,  // the truncate of an over-long stripe during a catch-up
};

// The verdicts.
enum class StripeErrorMeaning : int32_t {
  kRetry,             // nothing is known against the stripe: it may be asked again
  kRenewLease,        // the stripe's lease lock is missing: renew it, then ask again
  kOutdated,          // the stripe's data cannot be used as stored: it is to be rebuilt
  kLost,              // the stripe's file is gone or out of reach: only a rebuild helps
  kFailed,            // the stripe is left out of this operation
  kCommitIdMismatch,  // the stripe holds a commit id other than the one the request expected
  kQuotaExceeded,     // the volume's quota is exhausted
  kDeviceFull,        // the stripe's device is full
  kLostLock,          // the stripe's lease lock is lost
  kFileDeleted,       // the file itself is gone
  kCancelled,         // the lock request was cancelled
  kUnexpected,        // an errno the operation does not expect: the caller logs it
  kPassOn,            // not the operation's to absorb: the failure goes to the caller
};

// The verdict on `error`, thrown by a request of kind `operation`: an ErrorResponseException by
// its error type, a PosixErrorException by its errno, any other failure of the family as such.
StripeErrorMeaning ClassifyStripeError(StripeOperation operation, const NorvaneException& error);

// The same for a failed call's error response (RpcControl::error), read as the exception raised
// from it (an ERRNO response as its errno), except that an errno the operation's table names
// decides before any error type.
StripeErrorMeaning ClassifyStripeError(StripeOperation operation,
                                       const pbrpc::RPCHeader_ErrorResponse& error);

}  // namespace norvane

#endif  // NORVANE_CACHE_STRIPE_ERRORS_H_
