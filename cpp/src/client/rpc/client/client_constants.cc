/*
 * Defines the two options MultiClient reads: the client count once, in its constructor, and the
 * refresh interval again each time the metrics timer is armed.
 */
#include "client/rpc/client/client_constants.h"

namespace norvane {

GlobalConstant<int> multiclientNrClients(
    "multiclient_nr_clients", 4,
    "Number of client objects in the old network client. This is roughly the number of "
    "connections opened to one target",
    1, kConstantMostThreads);
GlobalConstant<int> multiclientRefreshMs(
    "multiclient_refresh_ms", 5000,
    "Refresh time in ms. Mainly used for refreshing metrics currently.", 1,
    kConstantLongestTimerMs);

}  // namespace norvane
