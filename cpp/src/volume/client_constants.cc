#include "volume/client_constants.h"

namespace norvane {

GlobalConstant<int> volumeRpcPriority("volume_rpc_priority", -1,
                                      "RPC priority to list volumes and retrieve statvfs data");

}  // namespace norvane
