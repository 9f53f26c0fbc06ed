// ServiceDouble: an in-memory stand-in for one kind of cluster service (the registry, the metadata
// service of a volume, later the storage service). A double answers calls as the real service
// would; it knows nothing of how calls reach it. The same double is hosted behind the loopback
// RPC server (real framing and sockets, see WireHosting) and behind an in-process channel factory
// (see InProcessRpcChannelFactory), so its logic is written once.
//
// A call is described by the RecordedRequest of the loopback server (interface and procedure id,
// credentials, the serialized request and its bulk data) and answered with a Response (message
// and data, or an error; a stream for streaming methods).
//
// Thread safety: Handle and Stop may be called from many threads at once; each double guards its
// state with its own mutex.

#ifndef NORVANE_TESTING_DOUBLES_SERVICE_DOUBLE_H_
#define NORVANE_TESTING_DOUBLES_SERVICE_DOUBLE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "pbrpc/RPC.pb.h"
#include "testing/loopback_rpc_server.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace norvane::testing {

class ServiceDouble {
 public:
  virtual ~ServiceDouble() = default;

  // The interface ids this double serves.
  virtual std::vector<uint32_t> InterfaceIds() const = 0;
  // The answer to one call of one of InterfaceIds(). A procedure the double does not serve is
  // answered with INVALID_PROC_ID, a request that does not parse with INVALID_ARGUMENTS.
  virtual Response Handle(const RecordedRequest& request) = 0;
  // Handle for a call whose request the caller gives up: the double may move the request's data
  // into what it keeps instead of copying it (a storage write), and leaves the request's other
  // fields as they are. The default is Handle.
  virtual Response HandleTaking(RecordedRequest* request) { return Handle(*request); }
  // The service goes down: streams it keeps open end (their callers see the connection go).
  // What the service stored stays, as it would on a real service's disk.
  virtual void Stop() {}
};

// An ERRNO error response carrying `posix_errno`.
Response ErrnoResponse(pbrpc::POSIXErrno posix_errno, const std::string& text);
// INVALID_PROC_ID for a procedure the double does not serve.
Response UnknownProcedureResponse(const RecordedRequest& request);
// Parses the request's message into `message`; false (and `*error` set to INVALID_ARGUMENTS) when
// it does not parse.
bool ParseRequest(const RecordedRequest& request, google::protobuf::MessageLite* message,
                  Response* error);

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_DOUBLES_SERVICE_DOUBLE_H_
