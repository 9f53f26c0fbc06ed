// The metrics of buffer/, defined once here for every unit that reads them. They are
// registered while the library loads.

#ifndef NORVANE_BUFFER_BUFFER_METRICS_H_
#define NORVANE_BUFFER_BUFFER_METRICS_H_

#include <string>

#include "client/metrics/metric.h"

namespace norvane {

// "/rpc/buffer_pool/wait_for_buffer"
extern CounterMetric rpcBufferPoolWaitForBuffer;
// "/rpc/buffer_pool/unpooled_allocation"
extern CounterMetric rpcBufferPoolUnpooledAllocation;
// "/rpc/buffer_pool/allocated_bytes"
extern GaugeMetric rpcBufferPoolAllocatedBytes;

}  // namespace norvane

#endif  // NORVANE_BUFFER_BUFFER_METRICS_H_
