/*
 * Ties the lifetime of the RDMA device context to that of the process-wide buffer pool. The
 * constructor picks the support object, lets it set up a context, builds the pool with a
 * registered or a plain allocator depending on the outcome, and publishes the context for
 * GetVerbsContext. The destructor undoes these steps in reverse order.
 */
#include "client/rpc/rdma/verbs/scoped_rdma_buffer_pool.h"

#include <memory>

#include "client/buffer/malloc_buffer_pool_allocator.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/log/logging.h"
#include "client/rpc/rdma/verbs/registered_buffer_allocator.h"
#include "client/rpc/rdma/verbs/verbs_context.h"

namespace norvane {
namespace {

class VerbsBufferPoolSupport : public RdmaBufferPoolSupport {
 public:
  // Ownership passes to the caller only on success; after a failed Initialize the unique_ptr
  // destroys the context and the caller sees null.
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

// Null until a test replaces the verbs library's support.
std::atomic<RdmaBufferPoolSupport*> replaced_support{nullptr};

// The support of a new pool, checked before a device is touched.
RdmaBufferPoolSupport* SupportForNewPool() {
  // Checked here because this runs before InitializeVerbsContext, so a second pool stops the
  // process before a device is opened.
  CHECK(!ScopedGlobalBufferPool::IsActive()) << "Buffer Pool already initialized";
  RdmaBufferPoolSupport* const support = replaced_support.load();
  return support != nullptr ? support : GetRdmaBufferPoolSupport();
}

}  // namespace

std::atomic<VerbsContext*> ScopedRdmaBufferPool::active_context_{nullptr};

RdmaBufferPoolSupport* GetRdmaBufferPoolSupport() {
  // Never deleted, so the pointer stays valid even while static objects are destroyed at exit.
  static auto* support = new VerbsBufferPoolSupport();
  return support;
}

void SetRdmaBufferPoolSupport(RdmaBufferPoolSupport* support) {
  replaced_support.store(support);
}

// Members are initialised in declaration order, so support_ is ready when verbs_context_ is made
// through it. Keep that order in the class.
ScopedRdmaBufferPool::ScopedRdmaBufferPool(const RdmaConfig& config)
    : support_(SupportForNewPool()), verbs_context_(support_->InitializeVerbsContext(config)) {
  pool_ = std::make_unique<ScopedGlobalBufferPool>(
      verbs_context_ != nullptr ? support_->CreateRegisteredAllocator(verbs_context_)
                                : std::make_unique<MallocBufferPoolAllocator>());
  // Published last, so a reader that sees a context can count on the pool being there.
  active_context_.store(verbs_context_);
}

ScopedRdmaBufferPool::~ScopedRdmaBufferPool() {
  active_context_.store(nullptr);
  // The pool goes before the context: its buffers hold memory regions on the context's protection
  // domain, and VerbsContext::Shutdown is fatal while a pool is active.
  pool_.reset();
  if (verbs_context_ != nullptr) support_->ShutdownVerbsContext(verbs_context_);
}

VerbsContext* ScopedRdmaBufferPool::GetVerbsContext() {
  return active_context_.load();
}

BufferPool* ScopedRdmaBufferPool::pool() const {
  return pool_->pool();
}

}  // namespace norvane
