// The probes of the tracepoint provider "pattern_detector", built as a module of their own that
// is preloaded to record the events.

#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#include "client/readahead/pattern_detector_tracepoints.h"
