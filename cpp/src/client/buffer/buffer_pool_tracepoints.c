// The probes of the tracepoint provider "buffer_pool", built as a module of their own that is
// preloaded to record the events.

#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#include "client/buffer/buffer_pool_tracepoints.h"
