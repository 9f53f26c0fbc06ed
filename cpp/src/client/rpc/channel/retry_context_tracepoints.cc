// The structures of the "retry_context" events, once for the library; the tracepoint runtime is
// loaded at run time when it is present.

#define LTTNG_UST_TRACEPOINT_DEFINE
#define LTTNG_UST_TRACEPOINT_PROBE_DYNAMIC_LINKAGE
#include "client/rpc/channel/retry_context_tracepoints.h"
