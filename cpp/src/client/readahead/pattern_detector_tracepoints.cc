// Built on its own, not in a unity batch: it defines the event structures, which an emitter's
// earlier include of the header in the same batch would leave out.
// The structures of the "pattern_detector" events, once for the library; the tracepoint runtime
// is loaded at run time when it is present.

#define LTTNG_UST_TRACEPOINT_DEFINE
#define LTTNG_UST_TRACEPOINT_PROBE_DYNAMIC_LINKAGE
#include "client/readahead/pattern_detector_tracepoints.h"
