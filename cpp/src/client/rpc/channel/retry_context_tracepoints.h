// The LTTng-UST tracepoint provider "retry_context": the events of one RPC as the retry context
// and the RPC control see it.
//
//   send_rpc          one attempt sent: call id, method, attempt number, target, the request
//                     header and the request message (both printed with secrets masked)
//   finish_rpc        a call that ended successfully, with its start, end and duration in ns
//   finish_error_rpc  a call that ended with an error response, with the error's text
//   response_parsed   a response handed to the caller, as text
//   response_invalid  a response that did not parse, by its size
//
// The structures of the events are defined in retry_context_tracepoints.cc; emitters include this
// header without defining LTTNG_UST_TRACEPOINT_DEFINE. Arguments that take work to build are
// built only while the event is enabled:
//
//   if (lttng_ust_tracepoint_enabled(retry_context, send_rpc)) {
//     lttng_ust_do_tracepoint(retry_context, send_rpc, call_id, method, ...);
//   }
//
// The probes are not linked into the library: the provider module built from
// retry_context_tracepoints.c is preloaded by whoever records the events. Without the tracing
// runtime every event stays disabled and costs the test of its enabled state.

#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER retry_context

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "client/rpc/channel/retry_context_tracepoints.h"

#if !defined(NORVANE_RPC_CHANNEL_RETRY_CONTEXT_TRACEPOINTS_H_) || \
    defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define NORVANE_RPC_CHANNEL_RETRY_CONTEXT_TRACEPOINTS_H_

#include <stdint.h>

#include <lttng/tracepoint.h>

LTTNG_UST_TRACEPOINT_EVENT(
    retry_context, send_rpc,
    LTTNG_UST_TP_ARGS(uint32_t, call_id, const char*, method, uint32_t, attempt_id, const char*,
                      target, const char*, rpc_header, const char*, request_message),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint32_t, call_id, call_id)
                            lttng_ust_field_string(method, method)
                                lttng_ust_field_integer(uint32_t, attempt_id, attempt_id)
                                    lttng_ust_field_string(target, target)
                                        lttng_ust_field_string(rpc_header, rpc_header)
                                            lttng_ust_field_string(request_message,
                                                                   request_message)))

LTTNG_UST_TRACEPOINT_EVENT(
    retry_context, finish_rpc,
    LTTNG_UST_TP_ARGS(uint32_t, call_id, const char*, method, int64_t, rpc_start_ns, int64_t,
                      rpc_end_ns, int64_t, duration_ns),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint32_t, call_id, call_id)
                            lttng_ust_field_string(method, method)
                                lttng_ust_field_integer(int64_t, rpc_start_ns, rpc_start_ns)
                                    lttng_ust_field_integer(int64_t, rpc_end_ns, rpc_end_ns)
                                        lttng_ust_field_integer(int64_t, duration_ns,
                                                                duration_ns)))

LTTNG_UST_TRACEPOINT_EVENT(
    retry_context, finish_error_rpc,
    LTTNG_UST_TP_ARGS(uint32_t, call_id, const char*, method, const char*, error, int64_t,
                      rpc_start_ns, int64_t, rpc_end_ns, int64_t, duration_ns),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint32_t, call_id, call_id)
                            lttng_ust_field_string(method, method)
                                lttng_ust_field_string(error, error)
                                    lttng_ust_field_integer(int64_t, rpc_start_ns, rpc_start_ns)
                                        lttng_ust_field_integer(int64_t, rpc_end_ns, rpc_end_ns)
                                            lttng_ust_field_integer(int64_t, duration_ns,
                                                                    duration_ns)))

LTTNG_UST_TRACEPOINT_EVENT(
    retry_context, response_parsed,
    LTTNG_UST_TP_ARGS(uint32_t, call_id, int, is_interim_response, const char*, response),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint32_t, call_id, call_id)
                            lttng_ust_field_integer(int, is_interim_response,
                                                    is_interim_response)
                                lttng_ust_field_string(response, response)))

LTTNG_UST_TRACEPOINT_EVENT(
    retry_context, response_invalid,
    LTTNG_UST_TP_ARGS(uint32_t, call_id, int, is_interim_response, uint32_t, size),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint32_t, call_id, call_id)
                            lttng_ust_field_integer(int, is_interim_response,
                                                    is_interim_response)
                                lttng_ust_field_integer(uint32_t, size, size)))

#endif  // NORVANE_RPC_CHANNEL_RETRY_CONTEXT_TRACEPOINTS_H_

#include <lttng/tracepoint-event.h>
