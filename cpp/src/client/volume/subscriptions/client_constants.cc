/*
 * Defines the RPC priority and the statfs lifetime that the volume layer shares, each with its
 * name, default, help text and lowest and highest value.
 */
#include "client/volume/subscriptions/client_constants.h"

namespace norvane {

GlobalConstant<int> volumeRpcPriority("volume_rpc_priority", -1,
                                      "RPC priority to list volumes and retrieve statvfs data",
                                      std::numeric_limits<int>::min(), kConstantLargestInt);
GlobalConstant<int> mountStatfsTtlS("mount_statfs_ttl_s", 30,
                                    "TTL of the list of volumes presented in the multi-volume root",
                                    0, kConstantDayS);

}  // namespace norvane
