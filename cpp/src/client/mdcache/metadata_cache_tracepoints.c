// The probes of the tracepoint provider "metadata_cache", built as a module of their own that is
// preloaded to record the events.

#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#include "client/mdcache/metadata_cache_tracepoints.h"
