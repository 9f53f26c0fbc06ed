// The exception family through which failures travel inside the client library. Every class
// derives from NorvaneException (a std::runtime_error holding the message); the edges of the
// library (the POSIX adapters and the NFS bridge) catch them and turn them into negative errno
// values. PosixErrorException carries the errno to report, EcErrorException adds an
// erasure-coding error code, ErrorResponseException carries an RPC error type.
//
// Each class prints as its name followed, in braces, by its fields and last the message:
//   PosixErrorException{errno=POSIX_ERROR_ENOENT, msg="no such file"}
// Exceptions are immutable values and may be copied and printed from any thread.

#ifndef NORVANE_BASE_EXCEPTIONS_H_
#define NORVANE_BASE_EXCEPTIONS_H_

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>

namespace norvane {

class NorvaneException : public std::runtime_error {
 public:
  explicit NorvaneException(const std::string& message);
  ~NorvaneException() override;
};

// A failure to report as the positive POSIX error number `error_number`.
class PosixErrorException : public NorvaneException {
 public:
  PosixErrorException(const std::string& message, int32_t error_number);
  ~PosixErrorException() override;

  int32_t GetErrno() const { return errno_; }

 private:
  int32_t errno_;
};

// An erasure-coding failure. `ec_error_code` is a value of jni::JniEcError::EcErrorCode.
class EcErrorException : public PosixErrorException {
 public:
  EcErrorException(const std::string& message, int32_t error_number, int32_t ec_error_code);
  ~EcErrorException() override;

  int32_t GetEcErrorCode() const { return ec_error_code_; }

 private:
  int32_t ec_error_code_;
};

// Which deadline ended a wait that ran out of time.
enum class DeadlineEnded : int32_t {
  // The calling thread's own bound: the deadline of the request it serves, or the bound of the
  // background work it runs.
  kRequest = 0,
  // The client's stop deadline (every export removed, the process stopping).
  kClientStop = 1,
};

// A wait ran out of its time: the request the calling thread serves (an NFS request's bound), the
// background work it runs, or the client's stop. It is not a failure of the data and carries no
// errno: whatever the wait was for goes on in the background or stops where it stands, and no
// write-back, row, segment or file records it as its failure. The edges of the library answer it
// as EAGAIN, which the module answers as "try again later". `ended_by()` says which deadline it
// was, for a retry loop that must tell a request's end from the client's.
class RequestDeadlineExceededException : public NorvaneException {
 public:
  RequestDeadlineExceededException(const std::string& message, DeadlineEnded ended_by);
  ~RequestDeadlineExceededException() override;

  DeadlineEnded ended_by() const { return ended_by_; }
  bool EndedByClientStop() const { return ended_by_ == DeadlineEnded::kClientStop; }

 private:
  DeadlineEnded ended_by_;
};

// An RPC error response. `error_type` is a value of pbrpc::ErrorType.
class ErrorResponseException : public NorvaneException {
 public:
  ErrorResponseException(const std::string& message, int32_t error_type);
  ~ErrorResponseException() override;

  int32_t GetErrorType() const { return error_type_; }

 private:
  int32_t error_type_;
};

// The byte-range locks of a file were lost at the cluster (their renewal failed past their
// lifetime, or the storage service dropped them): the file's I/O fails with it, as an I/O error
// to the caller, and a flush that meets it discards the file's dirty data, which another holder
// of the range may have overwritten since.
class LostLockException : public NorvaneException {
 public:
  using NorvaneException::NorvaneException;
  ~LostLockException() override;
};

// A try-lock scoped lock did not get its mutex.
class MutexNotAcquiredException : public NorvaneException {
 public:
  using NorvaneException::NorvaneException;
  ~MutexNotAcquiredException() override;
};

// A request was made on an RPC client that is already stopped.
class ClientStoppedException : public NorvaneException {
 public:
  using NorvaneException::NorvaneException;
  ~ClientStoppedException() override;
};

// A service address URL could not be parsed.
class InvalidURLException : public NorvaneException {
 public:
  using NorvaneException::NorvaneException;
  ~InvalidURLException() override;
};

// Options failed to parse or to validate.
class InvalidCommandLineParametersException : public NorvaneException {
 public:
  using NorvaneException::NorvaneException;
  ~InvalidCommandLineParametersException() override;
};

// Named by handlers; prints through NorvaneException's printer.
class RejectedExecutionException : public NorvaneException {
 public:
  using NorvaneException::NorvaneException;
  ~RejectedExecutionException() override;
};

class InconsistentFileSizeException : public NorvaneException {
 public:
  using NorvaneException::NorvaneException;
  ~InconsistentFileSizeException() override;
};

// A number that the schema's enumeration does not name prints as an empty value ("errno=, ").
// EcErrorException and RejectedExecutionException print through their base's printer.
std::ostream& operator<<(std::ostream& os, const NorvaneException& e);
std::ostream& operator<<(std::ostream& os, const PosixErrorException& e);
std::ostream& operator<<(std::ostream& os, const ErrorResponseException& e);
std::ostream& operator<<(std::ostream& os, const RequestDeadlineExceededException& e);
std::ostream& operator<<(std::ostream& os, const LostLockException& e);
std::ostream& operator<<(std::ostream& os, const MutexNotAcquiredException& e);
std::ostream& operator<<(std::ostream& os, const ClientStoppedException& e);
std::ostream& operator<<(std::ostream& os, const InvalidURLException& e);
std::ostream& operator<<(std::ostream& os, const InvalidCommandLineParametersException& e);
std::ostream& operator<<(std::ostream& os, const InconsistentFileSizeException& e);

}  // namespace norvane

#endif  // NORVANE_BASE_EXCEPTIONS_H_
