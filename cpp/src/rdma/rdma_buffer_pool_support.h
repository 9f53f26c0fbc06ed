// The RDMA layer's part of the process-wide buffer pool (RdmaBufferPoolSupport of
// buffer/scoped_global_buffer_pool.h): the device context and the registered allocator. It is
// installed while the library loads.

#ifndef NORVANE_RDMA_RDMA_BUFFER_POOL_SUPPORT_H_
#define NORVANE_RDMA_RDMA_BUFFER_POOL_SUPPORT_H_

namespace norvane {

class RdmaBufferPoolSupport;

// The one instance; lives for the rest of the process.
RdmaBufferPoolSupport* GetRdmaBufferPoolSupport();

}  // namespace norvane

#endif  // NORVANE_RDMA_RDMA_BUFFER_POOL_SUPPORT_H_
