// The LTTng-UST tracepoint provider "metadata_cache": how a cache entry's known ctime (the ctime
// this client itself caused, in ms) moves, and when an entry sees a change made by another host.
//
//   update_ctime                     a local change set the cached ctime and the known ctime
//   update_stat_and_set_known_ctime  a stored stat set the known ctime
//   update_stat                      a stored stat left the known ctime alone
//   ctime_changed_remotely           the cached ctime is recent and newer than the known ctime
//
// The structures of the events are defined in lowlevel_metadata_cache_entry.cc; the probes are
// not linked into the library: the provider module built from metadata_cache_tracepoints.c is
// preloaded by whoever records the events. Without the tracing runtime every event stays
// disabled and costs the test of its enabled state.

#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER metadata_cache

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "client/mdcache/metadata_cache_tracepoints.h"

#if !defined(NORVANE_MDCACHE_METADATA_CACHE_TRACEPOINTS_H_) || \
    defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define NORVANE_MDCACHE_METADATA_CACHE_TRACEPOINTS_H_

#include <stdint.h>

#include <lttng/tracepoint.h>

LTTNG_UST_TRACEPOINT_EVENT(metadata_cache, update_ctime,
                           LTTNG_UST_TP_ARGS(int64_t, file_id, int64_t, new_ctime),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(int64_t, file_id, file_id)
                                                   lttng_ust_field_integer(int64_t, new_ctime,
                                                                           new_ctime)))

LTTNG_UST_TRACEPOINT_EVENT(metadata_cache, update_stat_and_set_known_ctime,
                           LTTNG_UST_TP_ARGS(int64_t, file_id, int64_t, new_known_ctime),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(int64_t, file_id, file_id)
                                                   lttng_ust_field_integer(int64_t, new_known_ctime,
                                                                           new_known_ctime)))

LTTNG_UST_TRACEPOINT_EVENT(
    metadata_cache, update_stat,
    LTTNG_UST_TP_ARGS(int64_t, file_id, int64_t, last_known_ctime, int64_t, new_ctime),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(int64_t, file_id, file_id)
                            lttng_ust_field_integer(int64_t, last_known_ctime, last_known_ctime)
                                lttng_ust_field_integer(int64_t, new_ctime, new_ctime)))

LTTNG_UST_TRACEPOINT_EVENT(
    metadata_cache, ctime_changed_remotely,
    LTTNG_UST_TP_ARGS(int64_t, file_id, int64_t, last_known_ctime, int64_t, new_ctime),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(int64_t, file_id, file_id)
                            lttng_ust_field_integer(int64_t, last_known_ctime, last_known_ctime)
                                lttng_ust_field_integer(int64_t, new_ctime, new_ctime)))

#endif  // NORVANE_MDCACHE_METADATA_CACHE_TRACEPOINTS_H_

#include <lttng/tracepoint-event.h>
