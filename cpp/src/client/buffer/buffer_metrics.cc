/*
 * Defines the process-wide metrics that the buffer pool updates as it allocates and frees.
 */
#include "client/buffer/buffer_metrics.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "client/metrics/metric-inl.h"
#include "client/log/logging.h"

namespace norvane {

CounterMetric rpcBufferPoolWaitForBuffer("/rpc/buffer_pool/wait_for_buffer",
                                         "Number of times a thread had to wait for a buffer");
CounterMetric rpcBufferPoolUnpooledAllocation(
    "/rpc/buffer_pool/unpooled_allocation",
    "Number of time a buffer was allocated directly due to its size");
// Moves by the requested size, not the class size: a 5000-byte request adds 5000 although its
// buffer holds 10240.
GaugeMetric rpcBufferPoolAllocatedBytes("/rpc/buffer_pool/allocated_bytes",
                                        "Allocated bytes from the buffer pool.");

}  // namespace norvane
