// The LTTng-UST tracepoint provider "pattern_detector": what the window-based read-ahead detector
// and its windows decide. The first field of every window event is "window_id", the window name.
//
//   detected_pattern                 the pattern of one recorded piece of an access
//   window_reset                     a window was restarted
//   window_moved                     a window slid forward by delta objects
//   trigger_prefetch                 a window asked for a prefetch, and how many objects it got
//   finished_prefetch                a tracked prefetch finished, with its duration
//   window_access                    an access and a finished prefetch of one object met
//   window_prefetch_horizon_changed  an adaptive horizon change, its inputs and reason
//   window_scheduled_metrics_reset   the adaption statistics were reset on schedule
//
// The structures of the events are defined in pattern_detector_tracepoints.cc; emitters include
// this header without defining LTTNG_UST_TRACEPOINT_DEFINE. The probes are not linked into the
// library: the provider module built from pattern_detector_tracepoints.c is preloaded by whoever
// records the events. Without the tracing runtime every event stays disabled and costs the test
// of its enabled state.

#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER pattern_detector

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "client/readahead/pattern_detector_tracepoints.h"

#if !defined(NORVANE_READAHEAD_PATTERN_DETECTOR_TRACEPOINTS_H_) || \
    defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define NORVANE_READAHEAD_PATTERN_DETECTOR_TRACEPOINTS_H_

#include <stdint.h>

#include <lttng/tracepoint.h>

LTTNG_UST_TRACEPOINT_EVENT(
    pattern_detector, detected_pattern,
    LTTNG_UST_TP_ARGS(const char*, pattern_detector_id, int64_t, start, int64_t, length,
                      const char*, pattern),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_string(pattern_detector_id, pattern_detector_id)
                            lttng_ust_field_integer(int64_t, start, start)
                                lttng_ust_field_integer(int64_t, length, length)
                                    lttng_ust_field_string(pattern, pattern)))

LTTNG_UST_TRACEPOINT_EVENT(pattern_detector, window_reset, LTTNG_UST_TP_ARGS(const char*, window_id),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_string(window_id, window_id)))

LTTNG_UST_TRACEPOINT_EVENT(
    pattern_detector, window_moved,
    LTTNG_UST_TP_ARGS(const char*, window_id, int64_t, start, int64_t, end, int64_t, delta),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_string(window_id, window_id)
                            lttng_ust_field_integer(int64_t, start, start)
                                lttng_ust_field_integer(int64_t, end, end)
                                    lttng_ust_field_integer(int64_t, delta, delta)))

LTTNG_UST_TRACEPOINT_EVENT(
    pattern_detector, trigger_prefetch,
    LTTNG_UST_TP_ARGS(const char*, window_id, int64_t, object, int64_t, objects_triggered),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_string(window_id, window_id)
                            lttng_ust_field_integer(int64_t, object, object)
                                lttng_ust_field_integer(int64_t, objects_triggered,
                                                        objects_triggered)))

LTTNG_UST_TRACEPOINT_EVENT(
    pattern_detector, finished_prefetch,
    LTTNG_UST_TP_ARGS(const char*, window_id, int64_t, object, int64_t, duration_ns),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_string(window_id, window_id)
                            lttng_ust_field_integer(int64_t, object, object)
                                lttng_ust_field_integer(int64_t, duration_ns, duration_ns)))

LTTNG_UST_TRACEPOINT_EVENT(
    pattern_detector, window_access,
    LTTNG_UST_TP_ARGS(const char*, window_id, int64_t, object, int64_t, access_ns, int64_t,
                      prefetch_ns),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_string(window_id, window_id)
                            lttng_ust_field_integer(int64_t, object, object)
                                lttng_ust_field_integer(int64_t, access_ns, access_ns)
                                    lttng_ust_field_integer(int64_t, prefetch_ns, prefetch_ns)))

LTTNG_UST_TRACEPOINT_EVENT(
    pattern_detector, window_prefetch_horizon_changed,
    LTTNG_UST_TP_ARGS(const char*, window_id, int64_t, old_prefetch_horizon, int64_t,
                      new_prefetch_horizon, int64_t, wished_prefetch_horizon, int64_t,
                      average_fetch_late_ns, int, congestion, double, objects_per_s_trend,
                      const char*, reason),
    LTTNG_UST_TP_FIELDS(
        lttng_ust_field_string(window_id, window_id)
            lttng_ust_field_integer(int64_t, old_prefetch_horizon, old_prefetch_horizon)
                lttng_ust_field_integer(int64_t, new_prefetch_horizon, new_prefetch_horizon)
                    lttng_ust_field_integer(int64_t, wished_prefetch_horizon,
                                            wished_prefetch_horizon)
                        lttng_ust_field_integer(int64_t, average_fetch_late_ns,
                                                average_fetch_late_ns)
                            lttng_ust_field_integer(int, congestion, congestion)
                                lttng_ust_field_float(double, objects_per_s_trend,
                                                      objects_per_s_trend)
                                    lttng_ust_field_string(reason, reason)))

LTTNG_UST_TRACEPOINT_EVENT(pattern_detector, window_scheduled_metrics_reset,
                           LTTNG_UST_TP_ARGS(const char*, window_id),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_string(window_id, window_id)))

#endif  // NORVANE_READAHEAD_PATTERN_DETECTOR_TRACEPOINTS_H_

#include <lttng/tracepoint-event.h>
