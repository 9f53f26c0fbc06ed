// The configuration constants of client/rpc/client/, defined once here for every unit that reads
// them. Each is also an option of the same name (see client/base/global_constant.h).

#ifndef NORVANE_RPC_CLIENT_CLIENT_CONSTANTS_H_
#define NORVANE_RPC_CLIENT_CLIENT_CONSTANTS_H_

#include <string>

#include "client/base/global_constant.h"

namespace norvane {

// Clients and connections.
// "multiclient_nr_clients"
extern GlobalConstant<int> multiclientNrClients;
// "multiclient_refresh_ms"
extern GlobalConstant<int> multiclientRefreshMs;

}  // namespace norvane

#endif  // NORVANE_RPC_CLIENT_CLIENT_CONSTANTS_H_
