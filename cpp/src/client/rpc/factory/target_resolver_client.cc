/*
 * Both operations take the same path: the caller's response is attached to the control, then the
 * request goes out on the owned channel with the interface and procedure ids that select the
 * operation.
 */
#include "client/rpc/factory/target_resolver_client.h"

#include "foundation/RESOLVER.pb.h"
#include "client/buffer/buffer_view.h"
#include "client/rpc/channel/rpc_channel.h"
#include "client/rpc/channel/rpc_control.h"

namespace norvane::resolver {

TargetResolver::TargetResolver(RpcChannel* channel) : channel_(channel) {}

TargetResolver::~TargetResolver() {
  // A pointer obtained from GetChannel dangles from here on.
  delete channel_;
}

RpcChannel* TargetResolver::GetChannel() {
  return channel_;
}

void TargetResolver::resolveTarget(RpcControl* control, const ResolveTargetRequest* request,
                                   ResolveTargetResponse* response) {
  // Set before sending, because the answer may arrive before SendRequest returns.
  control->SetResponseMessage(response);
  channel_->SendRequest("TargetResolver::resolveTarget", kInterfaceId, kResolveTargetProcId,
                        request, &empty_data_, control, 0);
}

void TargetResolver::resolveTargetBatch(RpcControl* control,
                                        const ResolveTargetBatchRequest* request,
                                        ResolveTargetBatchResponse* response) {
  control->SetResponseMessage(response);
  channel_->SendRequest("TargetResolver::resolveTargetBatch", kInterfaceId,
                        kResolveTargetBatchProcId, request, &empty_data_, control, 0);
}

}  // namespace norvane::resolver
