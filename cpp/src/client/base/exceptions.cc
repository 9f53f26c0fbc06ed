/*
 * Builds the exceptions and prints them. Constructors hand the message down the hierarchy to
 * std::runtime_error, from which what() returns it, and keep only their own extra field. The
 * printers are ordinary overloads chosen by the static type of the argument, so an exception
 * caught as a base reference prints under the base's name and without the derived fields.
 */
#include "client/base/exceptions.h"

#include <ostream>

#include <google/protobuf/descriptor.h>

#include "pbrpc/RPC.pb.h"

namespace norvane {
namespace {

// The name of `number` in `descriptor`, or "" when the enumeration has no such value.
const std::string& EnumValueName(const google::protobuf::EnumDescriptor* descriptor,
                                 int32_t number) {
  // The function returns a reference, so the empty result needs an object that outlives the call.
  static const std::string kEmpty;
  const google::protobuf::EnumValueDescriptor* value = descriptor->FindValueByNumber(number);
  return value == nullptr ? kEmpty : value->name();
}

// The name comes in as text because `e` is seen here only as the base class, which cannot tell
// which printer was called.
std::ostream& PrintMessageOnly(std::ostream& os, const char* class_name,
                               const NorvaneException& e) {
  return os << class_name << "{msg=\"" << e.what() << "\"}";
}

}  // namespace

NorvaneException::NorvaneException(const std::string& message) : std::runtime_error(message) {}
NorvaneException::~NorvaneException() = default;

PosixErrorException::PosixErrorException(const std::string& message, int32_t error_number)
    : NorvaneException(message), errno_(error_number) {}
PosixErrorException::~PosixErrorException() = default;

// The errno goes to the base class, so a handler for PosixErrorException can report this failure
// without knowing about erasure coding.
EcErrorException::EcErrorException(const std::string& message, int32_t error_number,
                                   int32_t ec_error_code)
    : PosixErrorException(message, error_number), ec_error_code_(ec_error_code) {}
EcErrorException::~EcErrorException() = default;

// Derives from NorvaneException directly, so a handler for PosixErrorException does not catch it
// and must not be relied on to end a timed-out wait.
RequestDeadlineExceededException::RequestDeadlineExceededException(const std::string& message,
                                                                   DeadlineEnded ended_by)
    : NorvaneException(message), ended_by_(ended_by) {}
RequestDeadlineExceededException::~RequestDeadlineExceededException() = default;

// The number is stored unchecked; it is matched against the schema's names only when the exception
// is printed.
ErrorResponseException::ErrorResponseException(const std::string& message, int32_t error_type)
    : NorvaneException(message), error_type_(error_type) {}
ErrorResponseException::~ErrorResponseException() = default;

// These classes inherit their constructors through using-declarations, so only the destructors
// need a definition.
LostLockException::~LostLockException() = default;
MutexNotAcquiredException::~MutexNotAcquiredException() = default;
ClientStoppedException::~ClientStoppedException() = default;
InvalidURLException::~InvalidURLException() = default;
InvalidCommandLineParametersException::~InvalidCommandLineParametersException() = default;
RejectedExecutionException::~RejectedExecutionException() = default;
InconsistentFileSizeException::~InconsistentFileSizeException() = default;

std::ostream& operator<<(std::ostream& os, const NorvaneException& e) {
  return PrintMessageOnly(os, "NorvaneException", e);
}

// An EcErrorException also lands here, as its closest base: it prints as PosixErrorException with
// its errno, and its erasure-coding code is left out.
std::ostream& operator<<(std::ostream& os, const PosixErrorException& e) {
  return os << "PosixErrorException{errno="
            << EnumValueName(pbrpc::POSIXErrno_descriptor(), e.GetErrno()) << ", msg=\"" << e.what()
            << "\"}";
}

std::ostream& operator<<(std::ostream& os, const ErrorResponseException& e) {
  return os << "ErrorResponseException{type="
            << EnumValueName(pbrpc::ErrorType_descriptor(), e.GetErrorType()) << ", msg=\""
            << e.what() << "\"}";
}

std::ostream& operator<<(std::ostream& os, const RequestDeadlineExceededException& e) {
  return os << "RequestDeadlineExceededException{ended_by="
            << (e.EndedByClientStop() ? "client_stop" : "request") << ", msg=\"" << e.what()
            << "\"}";
}

std::ostream& operator<<(std::ostream& os, const LostLockException& e) {
  return PrintMessageOnly(os, "LostLockException", e);
}

std::ostream& operator<<(std::ostream& os, const MutexNotAcquiredException& e) {
  return PrintMessageOnly(os, "MutexNotAcquiredException", e);
}

std::ostream& operator<<(std::ostream& os, const ClientStoppedException& e) {
  return PrintMessageOnly(os, "ClientStoppedException", e);
}

std::ostream& operator<<(std::ostream& os, const InvalidURLException& e) {
  return PrintMessageOnly(os, "InvalidURLException", e);
}

std::ostream& operator<<(std::ostream& os, const InvalidCommandLineParametersException& e) {
  return PrintMessageOnly(os, "InvalidCommandLineParametersException", e);
}

std::ostream& operator<<(std::ostream& os, const InconsistentFileSizeException& e) {
  return PrintMessageOnly(os, "InconsistentFileSizeException", e);
}

}  // namespace norvane
