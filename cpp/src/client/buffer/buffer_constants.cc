/*
 * Defines the two process-wide settings a buffer pool reads: one at construction, the other
 * whenever maintenance is scheduled.
 */
#include "client/buffer/buffer_constants.h"

namespace norvane {

GlobalConstant<bool> disableBufferPool("disable-buffer-pool", false, "Disable global buffer pool");
GlobalConstant<int> bufferPoolGcPeriodMillis(
    "buffer-pool-gc-period-millis", 60000,
    "Period in millis for how often to check for unused buffers", 1, kConstantLongestTimerMs);

}  // namespace norvane
