/*
 * Builds the error responses that the doubles share and parses a call's serialized bytes into a
 * typed message, filling in a ready error when they do not parse.
 */
#include "testing/doubles/service_double.h"

#include <google/protobuf/message_lite.h>

namespace norvane::testing {

Response ErrnoResponse(pbrpc::POSIXErrno posix_errno, const std::string& text) {
  return Response::Error(pbrpc::ERRNO, text, posix_errno);
}

Response UnknownProcedureResponse(const RecordedRequest& request) {
  return Response::Error(pbrpc::INVALID_PROC_ID,
                         "interface " + std::to_string(request.interface_id) +
                             " has no procedure " + std::to_string(request.proc_id));
}

bool ParseRequest(const RecordedRequest& request, google::protobuf::MessageLite* message,
                  Response* error) {
  // A failed parse may leave `message` partly filled, so its fields mean nothing after false; on
  // success `*error` stays untouched.
  if (message->ParseFromString(request.message)) return true;
  *error = Response::Error(pbrpc::INVALID_ARGUMENTS,
                           "request of procedure " + std::to_string(request.proc_id) +
                               " does not parse as " + message->GetTypeName());
  return false;
}

}  // namespace norvane::testing
