// The LTTng-UST tracepoint provider "buffer_pool": one event per copy into, copy out of and fill
// of a buffer view, with the range relative to the view.
//
// The library fires the events with lttng_ust_tracepoint(buffer_pool, ...); they cost one load
// and a branch while no session enables them. The probes are not linked into the library: the
// provider module built from buffer_pool_tracepoints.c is preloaded by whoever wants to record
// the events (LD_PRELOAD), and the tracepoint library is loaded at run time when present.

#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER buffer_pool

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "client/buffer/buffer_pool_tracepoints.h"

#if !defined(NORVANE_BUFFER_BUFFER_POOL_TRACEPOINTS_H_) || \
    defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define NORVANE_BUFFER_BUFFER_POOL_TRACEPOINTS_H_

#include <stdint.h>

#include <lttng/tracepoint.h>

LTTNG_UST_TRACEPOINT_EVENT(
    buffer_pool, copy_in, LTTNG_UST_TP_ARGS(int64_t, begin, int64_t, size),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(int64_t, begin, begin)
                            lttng_ust_field_integer(int64_t, size, size)))

LTTNG_UST_TRACEPOINT_EVENT(
    buffer_pool, copy_out, LTTNG_UST_TP_ARGS(int64_t, begin, int64_t, size),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(int64_t, begin, begin)
                            lttng_ust_field_integer(int64_t, size, size)))

LTTNG_UST_TRACEPOINT_EVENT(
    buffer_pool, fill_range, LTTNG_UST_TP_ARGS(int64_t, begin, int64_t, size, uint8_t, value),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(int64_t, begin, begin)
                            lttng_ust_field_integer(int64_t, size, size)
                                lttng_ust_field_integer(uint8_t, value, value)))

#endif  // NORVANE_BUFFER_BUFFER_POOL_TRACEPOINTS_H_

#include <lttng/tracepoint-event.h>
