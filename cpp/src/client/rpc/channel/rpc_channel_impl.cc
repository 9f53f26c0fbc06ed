/*
 * Carries calls from the client classes to a connection and keeps the last resolved connection for
 * the calls that follow. SendRequest wraps each call in a RetryContext; SendOrResolve gives that
 * context the cached connection, or has the selector resolve the current target and lets
 * OnTargetResolved fill the cache. Redirects, endpoint moves and resets change the selector and
 * then drop the cache, so that the next attempt resolves again. The cache is shared by all calls
 * and guarded by mutex_, which is not held while an attempt is sent or a callback runs. A separate
 * part derives from a request the text that names its file.
 */
#include "client/rpc/channel/rpc_channel_impl.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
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
namespace {

// The fields by which the requests of the cluster's services name a file or a path: a path (the
// two of a rename or a link), a directory entry (its parent and name), a file's or a directory's
// id (a listing names its directory), the file of a capability, a stripe's file on a storage
// device, and the volume they lie in.
bool NamesFileOrPath(std::string_view field) {
  // Names are compared whole, so new_parent_id needs its own entry beside parent_id. A field
  // missing here does not contribute to the subject of a fault.
  static constexpr std::string_view kNames[] = {
      "volume_uuid",    "path",           "source_path",  "target_path",          "link_path",
      "file_path",      "parent_id",      "name",         "new_parent_id",        "new_name",
      "file_name",      "file_id",        "open_file_id", "file_or_directory_id", "directory_id",
      "global_file_id", "storage_file_id"};
  return std::find(std::begin(kNames), std::end(kNames), field) != std::end(kNames);
}

// The text of the value `index` of `field` (of `message`), for the fields that name files: texts
// and whole numbers.
std::string ValueText(const google::protobuf::Message& message,
                      const google::protobuf::FieldDescriptor* field, int index) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* reflection = message.GetReflection();
  const bool repeated = field->is_repeated();
  switch (field->cpp_type()) {
    // Covers bytes fields as well as string fields, so the value may hold any byte. For a field
    // that is not repeated, index is ignored.
    case FieldDescriptor::CPPTYPE_STRING:
      return repeated ? reflection->GetRepeatedString(message, field, index)
                      : reflection->GetString(message, field);
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(repeated ? reflection->GetRepeatedInt64(message, field, index)
                                     : reflection->GetInt64(message, field));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(repeated ? reflection->GetRepeatedUInt64(message, field, index)
                                     : reflection->GetUInt64(message, field));
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(repeated ? reflection->GetRepeatedInt32(message, field, index)
                                     : reflection->GetInt32(message, field));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(repeated ? reflection->GetRepeatedUInt32(message, field, index)
                                     : reflection->GetUInt32(message, field));
    // Other kinds give an empty text, but AppendNamedFiles still records the field, as its number
    // with length 0.
    default:
      return std::string();
  }
}

// Appends to `subject` the values of the fields of `message` that name a file or a path, and
// those of the messages it holds, `depth` levels down, each after its field's number and its
// length (values may hold any byte).
void AppendNamedFiles(const google::protobuf::Message& message, int depth, std::string* subject) {
  const google::protobuf::Reflection* reflection = message.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // Lists only the fields that are set, ordered by field number, so equal requests give equal
  // subjects.
  reflection->ListFields(message, &fields);
  for (const google::protobuf::FieldDescriptor* field : fields) {
    const int count = field->is_repeated() ? reflection->FieldSize(message, field) : 1;
    const std::string number = std::to_string(field->number());
    if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      // FaultSubject starts with depth 2: the request, the messages in it and the messages in
      // those are read, anything deeper is skipped.
      if (depth == 0) continue;
      for (int i = 0; i < count; ++i) {
        std::string inner;
        AppendNamedFiles(field->is_repeated() ? reflection->GetRepeatedMessage(message, field, i)
                                              : reflection->GetMessage(message, field),
                         depth - 1, &inner);
        // A message that names nothing leaves no trace, not even empty braces. FaultSubject
        // depends on this, as it takes an empty subject to mean that the request names no file.
        if (!inner.empty()) *subject += number + "{" + inner + "}";
      }
      continue;
    }
    if (!NamesFileOrPath(field->name())) continue;
    for (int i = 0; i < count; ++i) {
      // Field 3 with the value /a/b adds 3:4:/a/b, and inside a message in field 1 it becomes
      // 1{3:4:/a/b}. The length keeps a value that itself contains a colon or a brace from reading
      // like another field.
      const std::string value = ValueText(message, field, i);
      *subject += number + ":" + std::to_string(value.size()) + ":" + value;
    }
  }
}

}  // namespace

RpcChannelImpl::RpcChannelImpl(const std::vector<std::string>& targets,
                               TargetResolverInterface* resolver, const RPCOptions& options,
                               std::shared_ptr<RpcClient> rpc_client)
    : rpc_client_(std::move(rpc_client)), selector_(resolver, targets), options_(options) {}

// The cached connection and the count of live calls are not taken over: the copy starts without a
// connection, and its destructor waits for its own calls only.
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

// Gives up the channel's reference only. Attempts that took their own shared pointer in
// SendOrResolve keep the entry alive until they let go of it.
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
  // Counted before the context exists, because the call could complete within Call() and the
  // destructor must not see a count that misses it.
  live_calls_.Increase();
  // The context owns itself from here on and is deleted when the call completes.
  auto* context =
      new RetryContext(this, method_name, std::move(request_data), control, logging_details_cb_);
  // The context may already be deleted when this returns, so nothing may touch it afterwards.
  context->Call();
}

void RpcChannelImpl::SendOrResolve(RetryContext* context, TraceLog* trace) {
  std::shared_ptr<const CachedConnection> cached;
  {
    // Only the pointer is copied under the lock. The entry is const, so it can be used unlocked
    // while another call drops or replaces the cache.
    MutexLock lock(&mutex_);
    cached = cached_connection_;
  }
  if (cached != nullptr) {
    context->SendRpc(cached->target, cached->connection, cached->descriptor);
    return;
  }
  // The callback holds plain pointers. The channel outlives it because the destructor waits for
  // live calls, and the context exists until its call completes.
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
    // Nothing is cached on this path, so a bad address is not handed to other calls. The two flags
    // tell the context whether all targets are unresolvable and whether this one came from a
    // redirect.
    context->ResolveFailed(target, selector_.AllTargetsUnresolvable(),
                           selector_.IsUnresolvableRedirect(target));
    return;
  }
  // TLS is preferred only if the options ask for it and the global switch does not force plain
  // traffic; the endpoint turns that preference into the decision.
  const bool encryption_preferred = options_.use_tls && !forceUnencryptedTrafficToRegistry.Get();
  const bool encrypted = endpoint.UseEncryption(encryption_preferred);
  bool rdma = endpoint.use_rdma();
  if (encrypted && rdma) {
    rdma = false;
    static std::atomic<bool> warned{false};
    // exchange returns the previous value, so of several threads arriving together one logs, once
    // per process. The metric below counts every occurrence.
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
  // The descriptor is moved into the entry, so the connection has to be fetched before this and
  // later code must use cached->descriptor.
  auto cached = std::make_shared<const CachedConnection>(
      CachedConnection{target, std::move(descriptor), std::move(connection)});
  {
    // The entry is stored before the attempt is sent, since PrepareRequest rejects an attempt
    // whose target is not the cached one. When two calls resolve at the same time the later entry
    // stays, while each call sends with its own.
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
  // When the selector answers true, the cached connection stays in use despite the new list.
  if (!selector_.SetTargets(targets)) {
    DropCachedConnection();
  }
}

size_t RpcChannelImpl::GetNumberOfTargets() {
  return selector_.GetNumberOfTargets();
}

void RpcChannelImpl::ResetResolvedEndpoints() {
  // The selector goes first: were the cache dropped before it, a call in between could resolve the
  // old endpoint and cache it again. AbsorbRedirect and MoveToNextEndpoint keep the same order.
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
  // Fatal without a callback, so a caller has to know that one is set.
  CHECK(logging_details_cb_);
  return logging_details_cb_(request);
}

void RpcChannelImpl::SetErrorResponseCallback(const ErrorResponseCallback& callback) {
  error_response_cb_ = callback;
}

void RpcChannelImpl::SetFaultSubjectCallback(const FaultSubjectCallback& callback) {
  fault_subject_cb_ = callback;
}

std::string RpcChannelImpl::FaultSubject(const google::protobuf::Message* request) const {
  // The callback has precedence and is also asked when request is null; without one, a null
  // request gives an empty subject.
  if (fault_subject_cb_) return fault_subject_cb_(request);
  if (request == nullptr) return std::string();
  std::string subject;
  AppendNamedFiles(*request, /*depth=*/2, &subject);
  // A request that names no file is its own subject, as the same request sent again makes it
  // again.
  return subject.empty() ? request->SerializeAsString() : subject;
}

bool RpcChannelImpl::IsEndpointDead(const std::string& host, uint16_t port) {
  return rpc_client_->IsEndpointDead(host, port);
}

uint32_t RpcChannelImpl::GetNumberOfEndpoints() {
  return selector_.GetNumberOfEndpoints();
}

bool RpcChannelImpl::AbsorbRedirect(const std::string& redirect_target) {
  const bool redirected = selector_.AbsorbRedirect(redirect_target);
  // Dropped whatever the selector answered, as the current target may have changed in both cases.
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
  // Two callbacks would both adjust the same request, and only one of them could be run here.
  CHECK(!(per_request_callback && prepare_cb_));
  if (prepare_cb_) {
    prepare_cb_(request, target, error);
  } else if (per_request_callback) {
    per_request_callback(request, target, error);
  } else {
    return;
  }
  // The callback ran without the lock, and another call may have moved the channel meanwhile. If
  // the request was prepared for target A and the cache now holds B or nothing, the attempt fails
  // with RETRY_OTHER_IMMEDIATELY, which RetryPolicy retries at once within the endpoint budget.
  // Only the target text is compared, so a new endpoint of the same target passes.
  MutexLock lock(&mutex_);
  if (cached_connection_ == nullptr || cached_connection_->target != target) {
    error->set_error_type(pbrpc::RETRY_OTHER_IMMEDIATELY);
    error->set_error_message("Current target " + target + " is no longer valid");
  }
}

void RpcChannelImpl::NotifyErrorResponse(const google::protobuf::Message* request,
                                         const pbrpc::RPCHeader_ErrorResponse& error,
                                         const RetryNow& retry_now) {
  // Without a callback retry_now is not passed on, and nothing here shortens the wait.
  if (error_response_cb_) {
    error_response_cb_(request, error, retry_now);
  }
}

}  // namespace norvane::rpc
