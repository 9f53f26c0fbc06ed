// Client class of the registry's target-resolution service TargetResolver. Its schema file
// (foundation/RESOLVER.proto) declares the messages but not the service, so this class carries
// the service's ids itself; it has the form of the generated client classes.
//
// An operation registers the response with the call's RpcControl, hands the request to the
// channel and returns at once; the outcome reaches the caller through the RpcControl. Request,
// response and control must live until the call has completed.
//
// Thread safety: the class keeps no per-call state; any number of threads may call it at once,
// relying on the channel's own locking, with one RpcControl per call.

#ifndef NORVANE_RPC_FACTORY_TARGET_RESOLVER_CLIENT_H_
#define NORVANE_RPC_FACTORY_TARGET_RESOLVER_CLIENT_H_

#include <cstdint>
#include <vector>

namespace norvane {
class BufferView;
class RpcChannel;
class RpcControl;
}  // namespace norvane

namespace norvane::resolver {

class ResolveTargetBatchRequest;
class ResolveTargetBatchResponse;
class ResolveTargetRequest;
class ResolveTargetResponse;

class TargetResolver {
 public:
  static constexpr uint32_t kInterfaceId = 12001;
  static constexpr uint32_t kResolveTargetProcId = 1;
  static constexpr uint32_t kResolveTargetBatchProcId = 2;

  // Takes ownership of `channel`, which is deleted with this object.
  explicit TargetResolver(RpcChannel* channel);
  TargetResolver(const TargetResolver&) = delete;
  TargetResolver& operator=(const TargetResolver&) = delete;
  virtual ~TargetResolver();

  // The channel of every call; ownership stays with this object.
  virtual RpcChannel* GetChannel();

  // Sends "TargetResolver::resolveTarget".
  virtual void resolveTarget(RpcControl* control, const ResolveTargetRequest* request,
                             ResolveTargetResponse* response);

  // Sends "TargetResolver::resolveTargetBatch".
  virtual void resolveTargetBatch(RpcControl* control, const ResolveTargetBatchRequest* request,
                                  ResolveTargetBatchResponse* response);

 private:
  RpcChannel* const channel_;
  // The bulk data of every call; stays empty.
  const std::vector<BufferView> empty_data_;
};

}  // namespace norvane::resolver

#endif  // NORVANE_RPC_FACTORY_TARGET_RESOLVER_CLIENT_H_
