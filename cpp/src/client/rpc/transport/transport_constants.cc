#include "client/rpc/transport/transport_constants.h"

namespace norvane {

GlobalConstant<long> transportAsioHighThroughputNs(
    "transport_asio_high_throughput_ns", 1000000000,
    "Nanoseconds the connection has to be busy before we switch into high throughput mode. High "
    "throughput mode will parse and process messages asynchronously while low throughput mode "
    "will process them synchronously (lower latencies).",
    0, long{kConstantDayS} * 1000000000);
GlobalConstant<unsigned int> transportAsioChunkReadSize(
    "transport_asio_chunk_read_size", 4000,
    "Size of a chunk read buffer. This will be used to read multiple messages at once if "
    "possible.",
    1, 1u << 27);

}  // namespace norvane
