// Configuration constants of the client object that other parts of the volume layer read too.

#ifndef NORVANE_VOLUME_SUBSCRIPTIONS_CLIENT_CONSTANTS_H_
#define NORVANE_VOLUME_SUBSCRIPTIONS_CLIENT_CONSTANTS_H_

#include "client/base/global_constant.h"

namespace norvane {

// "volume_rpc_priority": the priority of volume-list and statfs requests (-1 by default).
extern GlobalConstant<int> volumeRpcPriority;
// "mount_statfs_ttl_s": seconds for which an aggregated statfs over several volumes is reused.
extern GlobalConstant<int> mountStatfsTtlS;

}  // namespace norvane

#endif  // NORVANE_VOLUME_SUBSCRIPTIONS_CLIENT_CONSTANTS_H_
