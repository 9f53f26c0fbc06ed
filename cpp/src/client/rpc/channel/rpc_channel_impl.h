// rpc::RpcChannelImpl: the channel of one ordered list of RPC targets, through which the service
// client classes make their calls. For every call it builds the request data shared by all attempts
// and a retry context (client/rpc/channel/retry_context.h) that carries the call through
// resolution, sending, retries and completion.
//
// The channel owns the target selector, which knows the current target and its endpoints, and
// remembers the last resolution as one cached connection shared by all calls: while it is set,
// attempts go to its endpoint without asking the selector. Failures that move the selector
// (redirects, failed endpoints, new target lists) drop it, so the next attempt resolves again.
// Attempts leave through the cached direct connection when the RPC client offered one, else
// through the RPC client.
//
// Thread-safety: any number of threads may call SendRequest at once. `mutex_` guards only the
// cached-connection reference; it is never held while sending, resolving or running callbacks.
// The callback setters are not synchronised: the owner sets callbacks before the channel is used.
// Live calls are counted from SendRequest until just before their completion runs: the
// destructor waits for them (retry contexts and resolutions call back into the channel), so a
// channel may be destroyed from a call's completion callback, but not while a call it made can
// only end by the channel's own destruction.

#ifndef NORVANE_RPC_CHANNEL_RPC_CHANNEL_IMPL_H_
#define NORVANE_RPC_CHANNEL_RPC_CHANNEL_IMPL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/rpc/wire/target_descriptor.h"
#include "client/options/rpc_options.h"
#include "client/rpc/channel/rpc_channel.h"
#include "client/rpc/channel/unmended_errors.h"
#include "client/rpc/target/rpc_target_selector.h"
#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"

namespace norvane {

class TargetResolverInterface;
class TraceLog;

namespace rpc {

class RetryContext;
class RpcClient;
class RpcTargetConnectionPool;

class RpcChannelImpl : public ::norvane::RpcChannel {
 public:
  // The last resolution: made whole and replaced whole, never changed.
  struct CachedConnection {
    std::string target;
    TargetDescriptor descriptor;
    // A direct path to `descriptor`, when the RPC client offers one.
    std::shared_ptr<RpcTargetConnectionPool> connection;
  };

  // `resolver` is not owned and must outlive the channel.
  RpcChannelImpl(const std::vector<std::string>& targets, TargetResolverInterface* resolver,
                 const RPCOptions& options, std::shared_ptr<RpcClient> rpc_client);
  ~RpcChannelImpl() override;

  void SendRequest(const char* method_name, uint32_t interface_id, uint32_t proc_id,
                   const google::protobuf::Message* request, const std::vector<BufferView>* data,
                   RpcControl* control, uint32_t expected_response_data_size) override;
  RpcChannelImpl* Clone() override;
  void SetTargets(const std::vector<std::string>& targets) override;
  size_t GetNumberOfTargets() override;
  void ResetResolvedEndpoints() override;
  void SetPrepareCallback(const RpcPrepareCallback& callback) override;
  void SetLoggingDetailsCallback(const LoggingDetailsCallback& callback) override;
  // REQUIRES: a logging-details callback is set (fatal otherwise).
  std::string GetLoggingDetails(const google::protobuf::Message* request) override;
  void SetErrorResponseCallback(const ErrorResponseCallback& callback) override;
  void SetFaultSubjectCallback(const FaultSubjectCallback& callback) override;
  bool IsEndpointDead(const std::string& host, uint16_t port) override;
  uint32_t GetNumberOfEndpoints() override;
  bool AbsorbRedirect(const std::string& redirect_target) override;
  void MoveToNextEndpoint(const TargetDescriptor& descriptor, bool invalidate) override;
  // After a callback ran, an attempt whose target is no longer the cached one fails with
  // RETRY_OTHER_IMMEDIATELY "Current target <target> is no longer valid".
  void PrepareRequest(const RpcPrepareCallback& per_request_callback,
                      google::protobuf::Message* request, const std::string& target,
                      pbrpc::RPCHeader_ErrorResponse* error) override;
  void NotifyErrorResponse(const google::protobuf::Message* request,
                           const pbrpc::RPCHeader_ErrorResponse& error,
                           const RetryNow& retry_now) override;

  // ---- Used by the retry context.

  // Sends the attempt of `context` to the cached connection, or resolves the current target
  // first (the resolution may answer on another thread).
  void SendOrResolve(RetryContext* context, TraceLog* trace);
  // The resolution for `context` answered `endpoint` for `target`.
  void OnTargetResolved(RetryContext* context, const std::string& target,
                        const ServiceEndpoint& endpoint);

  // The call of a retry context no longer touches the channel (it is about to complete).
  void CallEnded() { live_calls_.Decrease(); }

  const RPCOptions& options() const { return options_; }
  RpcClient* rpc_client() const { return rpc_client_.get(); }
  const LoggingDetailsCallback& logging_details_callback() const { return logging_details_cb_; }
  // What the errors a retry does not mend of `request` (may be null) are counted for beside the
  // target and the method: the fault-subject callback's answer, else the values of the fields by
  // which the request names a file or a path (its path or paths, a directory entry's parent and
  // name, a file id, the file of a capability it carries), else the request itself. Read on
  // errors, and on a success only while a run of its target and method is kept.
  std::string FaultSubject(const google::protobuf::Message* request) const;
  UnmendedErrors& unmended_errors() { return unmended_errors_; }

 private:
  // The clone: prepare callback, client, options and selector of `other`; nothing cached, no
  // errors counted and no logging-details, error-response or fault-subject callback.
  RpcChannelImpl(const RpcChannelImpl& other);

  void DropCachedConnection();

  RpcPrepareCallback prepare_cb_;
  const std::shared_ptr<RpcClient> rpc_client_;
  Mutex mutex_;
  RpcTargetSelector selector_;
  std::shared_ptr<const CachedConnection> cached_connection_ GUARDED_BY(mutex_);
  const RPCOptions options_;
  LoggingDetailsCallback logging_details_cb_;
  ErrorResponseCallback error_response_cb_;
  FaultSubjectCallback fault_subject_cb_;
  UnmendedErrors unmended_errors_;
  // Calls begun and not yet ended.
  ReferenceCount live_calls_;
};

}  // namespace rpc
}  // namespace norvane

#endif  // NORVANE_RPC_CHANNEL_RPC_CHANNEL_IMPL_H_
