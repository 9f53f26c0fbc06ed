// The channel through which every service client class makes its remote calls. A channel stands
// for one ordered list of RPC target texts; for each call it resolves the current target, sends
// the request with retries and redirects, and hands the outcome to the call's RpcControl. This is
// the abstract interface that the client classes hold; rpc::RpcChannelImpl implements it.
//
// Thread safety: any number of threads may call SendRequest at once. The callback setters are not
// synchronised: the owner sets the callbacks before the channel is used.

#ifndef NORVANE_RPC_CHANNEL_RPC_CHANNEL_H_
#define NORVANE_RPC_CHANNEL_RPC_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace norvane {

class BufferView;
class RpcControl;

namespace pbrpc {
class RPCHeader_ErrorResponse;
}  // namespace pbrpc

namespace rpc {
class TargetDescriptor;
}  // namespace rpc

// Runs before an attempt with (request, target text of the attempt, error response). It may
// adjust the request; it fails the attempt by setting the error response's error_type.
using RpcPrepareCallback =
    std::function<void(google::protobuf::Message* request, const std::string& target,
                       pbrpc::RPCHeader_ErrorResponse* error)>;

class RpcChannel {
 public:
  // Adds context about a request to the retry layer's log lines.
  using LoggingDetailsCallback =
      std::function<std::string(const google::protobuf::Message* request)>;
  // Makes the delayed retry of the call whose error it came with fall due at once. For work that
  // an error started and whose end makes the retry worth making now (the renewal of a capability
  // a service refused): called once that work has ended. Any thread may call it, any number of
  // times, also after the call ended; only the first call of a waiting retry counts.
  using RetryNow = std::function<void()>;
  // Told of every error response that an attempt of a call receives; `retry_now` (may be empty)
  // makes the call's retry fall due at once.
  using ErrorResponseCallback = std::function<void(const google::protobuf::Message* request,
                                                   const pbrpc::RPCHeader_ErrorResponse& error,
                                                   const RetryNow& retry_now)>;
  // Names what a request is for (the file), beside its target and method: the errors a retry
  // does not mend are counted per target, method and subject across the channel's calls. Without
  // one, the fields by which a request names a file or a path are its subject, and a request that
  // names none is its own (its bytes as sent), as the same NFS request sent again makes it again.
  using FaultSubjectCallback =
      std::function<std::string(const google::protobuf::Message* request)>;

  virtual ~RpcChannel() = default;
  RpcChannel& operator=(const RpcChannel&) = delete;

  // Starts one call and returns at once; the outcome, failures included, reaches `control`.
  // `method_name` is "Service::method" and must stay valid until the call completes (client
  // classes pass literals). `data` is the bulk data sent after the request, copied as shared
  // views; null stands for none. A non-zero `expected_response_data_size` is announced in the
  // request header. REQUIRES: `request` and `control` live until the call completes.
  virtual void SendRequest(const char* method_name, uint32_t interface_id, uint32_t proc_id,
                           const google::protobuf::Message* request,
                           const std::vector<BufferView>* data, RpcControl* control,
                           uint32_t expected_response_data_size) = 0;

  // A new channel with the same targets, options and prepare callback, which resolves anew on
  // its first call and has no logging-details or error-response callback. The caller owns it.
  virtual RpcChannel* Clone() = 0;

  // Replaces the target list; an empty list changes nothing.
  virtual void SetTargets(const std::vector<std::string>& targets) = 0;
  virtual size_t GetNumberOfTargets() = 0;
  // Forgets the resolved endpoints; the next call resolves again.
  virtual void ResetResolvedEndpoints() = 0;

  virtual void SetPrepareCallback(const RpcPrepareCallback& callback) = 0;
  virtual void SetLoggingDetailsCallback(const LoggingDetailsCallback& callback) = 0;
  virtual std::string GetLoggingDetails(const google::protobuf::Message* request) = 0;
  virtual void SetErrorResponseCallback(const ErrorResponseCallback& callback) = 0;
  // A channel that counts nothing across calls ignores it.
  virtual void SetFaultSubjectCallback(const FaultSubjectCallback& /*callback*/) {}

  // Whether the endpoint monitor considers host:port dead.
  virtual bool IsEndpointDead(const std::string& host, uint16_t port) = 0;
  // The number of endpoints that the last resolution gave for the current target.
  virtual uint32_t GetNumberOfEndpoints() = 0;
  // Follows a REDIRECT; true when the redirect names the target that failed last.
  virtual bool AbsorbRedirect(const std::string& redirect_target) = 0;
  // Moves past the endpoint of a failed attempt; with `invalidate` the resolver forgets the
  // target.
  virtual void MoveToNextEndpoint(const rpc::TargetDescriptor& descriptor, bool invalidate) = 0;

  // Runs the channel's prepare callback, else `per_request_callback` (the call's own), before an
  // attempt on `target`. Setting both is a fatal error.
  virtual void PrepareRequest(const RpcPrepareCallback& per_request_callback,
                              google::protobuf::Message* request, const std::string& target,
                              pbrpc::RPCHeader_ErrorResponse* error) = 0;
  // Hands an error response to the error-response callback, when one is set.
  virtual void NotifyErrorResponse(const google::protobuf::Message* request,
                                   const pbrpc::RPCHeader_ErrorResponse& error,
                                   const RetryNow& retry_now) = 0;

 protected:
  RpcChannel() = default;
  // For implementations whose Clone copies them.
  RpcChannel(const RpcChannel&) = default;
};

}  // namespace norvane

#endif  // NORVANE_RPC_CHANNEL_RPC_CHANNEL_H_
