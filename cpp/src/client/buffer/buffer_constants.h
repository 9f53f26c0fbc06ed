// The configuration constants of buffer/, defined once here for every unit that reads them. Each is also
// an option of the same name (see client/base/global_constant.h).

#ifndef NORVANE_BUFFER_BUFFER_CONSTANTS_H_
#define NORVANE_BUFFER_BUFFER_CONSTANTS_H_

#include <string>

#include "client/base/global_constant.h"

namespace norvane {

// Buffer pool.
// "disable-buffer-pool"
extern GlobalConstant<bool> disableBufferPool;
// "buffer-pool-gc-period-millis"
extern GlobalConstant<int> bufferPoolGcPeriodMillis;

}  // namespace norvane

#endif  // NORVANE_BUFFER_BUFFER_CONSTANTS_H_
