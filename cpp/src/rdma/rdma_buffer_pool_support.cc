#include "rdma/rdma_buffer_pool_support.h"

#include <memory>

#include "buffer/scoped_global_buffer_pool.h"
#include "rdma/registered_buffer_allocator.h"
#include "rdma/verbs_context.h"

namespace norvane {
namespace {

class VerbsBufferPoolSupport : public RdmaBufferPoolSupport {
 public:
  VerbsContext* InitializeVerbsContext(const RdmaConfig& config) override {
    auto context = std::make_unique<VerbsContext>();
    return context->Initialize(config) ? context.release() : nullptr;
  }
  std::unique_ptr<BufferPoolAllocator> CreateRegisteredAllocator(VerbsContext* context) override {
    return std::make_unique<RegisteredBufferAllocator>(context != nullptr ? context->pd()
                                                                          : nullptr);
  }
  void ShutdownVerbsContext(VerbsContext* context) override {
    context->Shutdown();
    delete context;
  }
};

}  // namespace

RdmaBufferPoolSupport* GetRdmaBufferPoolSupport() {
  static auto* support = new VerbsBufferPoolSupport();
  return support;
}

}  // namespace norvane
