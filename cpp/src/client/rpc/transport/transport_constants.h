// The configuration constants of client/rpc/transport/, defined once here for every unit that reads
// them. Each is also an option of the same name (see client/base/global_constant.h).

#ifndef NORVANE_RPC_TRANSPORT_TRANSPORT_CONSTANTS_H_
#define NORVANE_RPC_TRANSPORT_TRANSPORT_CONSTANTS_H_

#include <string>

#include "client/base/global_constant.h"

namespace norvane {

// Socket transport.
// "transport_asio_high_throughput_ns"
extern GlobalConstant<long> transportAsioHighThroughputNs;
// "transport_asio_chunk_read_size"
extern GlobalConstant<unsigned int> transportAsioChunkReadSize;

}  // namespace norvane

#endif  // NORVANE_RPC_TRANSPORT_TRANSPORT_CONSTANTS_H_
