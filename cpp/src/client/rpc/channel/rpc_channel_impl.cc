#include "client/rpc/channel/rpc_channel_impl.h"

#include <atomic>
#include <functional>
#include <utility>

#include <google/protobuf/message.h>

#include "client/base/clock.h"
#include "client/rpc/wire/client_request_data.h"
#include "client/rpc/wire/rpc_client.h"
#include "pbrpc/RPC.pb.h"
#include "client/pbrpc/call_id.h"
#include "client/rpc/channel/retry_context.h"
#include "client/rpc/channel/rpc_constants.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/channel/rpc_metrics.h"
#include "client/log/logging.h"

namespace norvane::rpc {

RpcChannelImpl::RpcChannelImpl(const std::vector<std::string>& targets,
                               TargetResolverInterface* resolver, const RPCOptions& options,
                               std::shared_ptr<RpcClient> rpc_client)
    : rpc_client_(std::move(rpc_client)), selector_(resolver, targets), options_(options) {}

RpcChannelImpl::RpcChannelImpl(const RpcChannelImpl& other)
    : ::norvane::RpcChannel(other),
      prepare_cb_(other.prepare_cb_),
      rpc_client_(other.rpc_client_),
      selector_(other.selector_),
      options_(other.options_) {}

RpcChannelImpl::~RpcChannelImpl() {
  // A pending resolution writes the cached connection when it answers; a retrying call reads
  // the options and the selector.
  live_calls_.WaitForNoReferences();
  DropCachedConnection();
}

void RpcChannelImpl::DropCachedConnection() {
  MutexLock lock(&mutex_);
  cached_connection_.reset();
}

void RpcChannelImpl::SendRequest(const char* method_name, uint32_t interface_id, uint32_t proc_id,
                                 const google::protobuf::Message* request,
                                 const std::vector<BufferView>* data, RpcControl* control,
                                 uint32_t expected_response_data_size) {
  const uint32_t call_id = NextCallId();
  const int64_t request_id = MakeRequestId(GetClock()->GetSystemTimeNs(), request, call_id);
  auto request_data = std::make_shared<ClientRequestData>(
      interface_id, proc_id, call_id, request_id, control->GetUserCredentials(), request,
      data != nullptr ? *data : std::vector<BufferView>(), control->GetPriority(),
      /*trace=*/false, expected_response_data_size);
  live_calls_.Increase();
  // The context owns itself from here on and is deleted when the call completes.
  auto* context =
      new RetryContext(this, method_name, std::move(request_data), control, logging_details_cb_);
  context->Call();
}

void RpcChannelImpl::SendOrResolve(RetryContext* context, TraceLog* trace) {
  std::shared_ptr<const CachedConnection> cached;
  {
    MutexLock lock(&mutex_);
    cached = cached_connection_;
  }
  if (cached != nullptr) {
    context->SendRpc(cached->target, cached->connection, cached->descriptor);
    return;
  }
  selector_.ResolveCurrentTarget(
      [this, context](const std::string& target, const ServiceEndpoint& endpoint) {
        OnTargetResolved(context, target, endpoint);
      },
      trace);
}

void RpcChannelImpl::OnTargetResolved(RetryContext* context, const std::string& target,
                                      const ServiceEndpoint& endpoint) {
  // The endpoint comes from a resolver's answer, a redirect or the configuration: the address
  // an attempt must never be sent to is treated as no endpoint at all.
  if (!endpoint.ip_port().IsValid() || endpoint.ip() == kPermanentlyUnresolvableTargetEndpoint) {
    context->ResolveFailed(target, selector_.AllTargetsUnresolvable(),
                           selector_.IsUnresolvableRedirect(target));
    return;
  }
  const bool encryption_preferred = options_.use_tls && !forceUnencryptedTrafficToRegistry.Get();
  const bool encrypted = endpoint.UseEncryption(encryption_preferred);
  bool rdma = endpoint.use_rdma();
  if (encrypted && rdma) {
    rdma = false;
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      LOG(WARNING) << "Endpoint" << endpoint.ip_port().ToString()
                   << " has both encryption and RDMA enabled. This is not supported. Falling "
                      "back to encryption without RDMA.";
    }
    rpcResolvedAsRdmaAndEncrypted.Increment();
  }
  TargetDescriptor descriptor(endpoint.ip(), endpoint.port(), target, encrypted, rdma,
                              endpoint.qos_settings());
  std::shared_ptr<RpcTargetConnectionPool> connection = rpc_client_->GetConnection(descriptor);
  auto cached = std::make_shared<const CachedConnection>(
      CachedConnection{target, std::move(descriptor), std::move(connection)});
  {
    MutexLock lock(&mutex_);
    cached_connection_ = cached;
  }
  context->SendRpc(cached->target, cached->connection, cached->descriptor);
}

RpcChannelImpl* RpcChannelImpl::Clone() {
  return new RpcChannelImpl(*this);
}

void RpcChannelImpl::SetTargets(const std::vector<std::string>& targets) {
  if (targets.empty()) {
    return;
  }
  if (!selector_.SetTargets(targets)) {
    DropCachedConnection();
  }
}

size_t RpcChannelImpl::GetNumberOfTargets() {
  return selector_.GetNumberOfTargets();
}

void RpcChannelImpl::ResetResolvedEndpoints() {
  selector_.ResetResolvedEndpoints();
  DropCachedConnection();
}

void RpcChannelImpl::SetPrepareCallback(const RpcPrepareCallback& callback) {
  prepare_cb_ = callback;
}

void RpcChannelImpl::SetLoggingDetailsCallback(const LoggingDetailsCallback& callback) {
  logging_details_cb_ = callback;
}

std::string RpcChannelImpl::GetLoggingDetails(const google::protobuf::Message* request) {
  CHECK(logging_details_cb_);
  return logging_details_cb_(request);
}

void RpcChannelImpl::SetErrorResponseCallback(const ErrorResponseCallback& callback) {
  error_response_cb_ = callback;
}

void RpcChannelImpl::SetFaultSubjectCallback(const FaultSubjectCallback& callback) {
  fault_subject_cb_ = callback;
}

std::string RpcChannelImpl::FaultSubject(const char* method_name,
                                         const google::protobuf::Message* request) const {
  // Per method: a device that serves a file's reads may still fail its writes.
  std::string subject = method_name;
  if (fault_subject_cb_) {
    subject += "#" + fault_subject_cb_(request);
  } else if (request != nullptr) {
    subject += "#" + std::to_string(std::hash<std::string>{}(request->SerializeAsString()));
  }
  return subject;
}

bool RpcChannelImpl::IsEndpointDead(const std::string& host, uint16_t port) {
  return rpc_client_->IsEndpointDead(host, port);
}

uint32_t RpcChannelImpl::GetNumberOfEndpoints() {
  return selector_.GetNumberOfEndpoints();
}

bool RpcChannelImpl::AbsorbRedirect(const std::string& redirect_target) {
  const bool redirected = selector_.AbsorbRedirect(redirect_target);
  DropCachedConnection();
  return redirected;
}

void RpcChannelImpl::MoveToNextEndpoint(const TargetDescriptor& descriptor, bool invalidate) {
  selector_.MoveToNextEndpoint(descriptor.target(), ServiceEndpoint(descriptor).ip_port(),
                               invalidate);
  DropCachedConnection();
}

void RpcChannelImpl::PrepareRequest(const RpcPrepareCallback& per_request_callback,
                                    google::protobuf::Message* request, const std::string& target,
                                    pbrpc::RPCHeader_ErrorResponse* error) {
  CHECK(!(per_request_callback && prepare_cb_));
  if (prepare_cb_) {
    prepare_cb_(request, target, error);
  } else if (per_request_callback) {
    per_request_callback(request, target, error);
  } else {
    return;
  }
  MutexLock lock(&mutex_);
  if (cached_connection_ == nullptr || cached_connection_->target != target) {
    error->set_error_type(pbrpc::RETRY_OTHER_IMMEDIATELY);
    error->set_error_message("Current target " + target + " is no longer valid");
  }
}

void RpcChannelImpl::NotifyErrorResponse(const google::protobuf::Message* request,
                                         const pbrpc::RPCHeader_ErrorResponse& error,
                                         const RetryNow& retry_now) {
  if (error_response_cb_) {
    error_response_cb_(request, error, retry_now);
  }
}

}  // namespace norvane::rpc
