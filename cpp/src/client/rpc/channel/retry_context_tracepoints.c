// The probes of the tracepoint provider "retry_context", built as a module of their own that is
// preloaded to record the events.

#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#include "client/rpc/channel/retry_context_tracepoints.h"
