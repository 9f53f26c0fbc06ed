// The caller of the NFS operation that the calling thread serves, as the bridge functions take
// it: the credentials of the host's operation context, or this process's own user outside one.

#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "bridge/fsal_operations.h"
#include "fsal/FSAL_NORVANE/export.h"
#include "fsal/FSAL_NORVANE/export_config.h"
#include "fsal/ganesha/host.h"

extern "C" fsal_request_context* get_request_context(fsal_request_context* out) {
  memset(out, 0, sizeof(*out));
  if (const struct user_cred* creds = norvane_ctx_creds(); creds != nullptr) {
    out->uid = creds->caller_uid;
    out->gid = creds->caller_gid;
    out->group_count = creds->caller_glen;
    out->groups = creds->caller_garray;
    out->client_address = op_ctx->caller_addr;
  } else {
    out->uid = getuid();
    out->gid = getgid();
  }
  LogDebug(COMPONENT_FSAL, "Acting as user %d with main group %d", static_cast<int>(out->uid),
           static_cast<int>(out->gid));
  return out;
}

namespace {

// A tenth of the bound, at most a second.
int64_t AnswerReserveMs(int64_t bound_ms) { return std::min<int64_t>(bound_ms / 10, 1000); }

// The request the calling thread serves as the module first saw it: its context and the host's
// stamp of it, when that was on the monotonic clock, and how much of the request the stamp said
// had passed then.
struct SeenRequest {
  const struct req_op_context* context = nullptr;
  struct timespec stamp = {0, 0};
  int64_t seen_ms = 0;
  int64_t passed_ms = 0;
};
thread_local SeenRequest seen_request;

// How long ago the host took the request `context` (0 for the host's own work, which carries no
// stamp). The host stamps a request with the wall clock, which may step: the stamp is read
// against it once, when the module first sees the request, and the time since is measured on the
// monotonic clock, so that a step of the wall clock moves no request's deadline. A stamp that
// lay ahead (the wall clock was set back) counts as now.
int64_t PassedMs(const struct req_op_context* context, int64_t now_ms) {
  const struct timespec& stamp = context->start_time;
  if (stamp.tv_sec == 0 && stamp.tv_nsec == 0) return 0;
  SeenRequest& seen = seen_request;
  if (seen.context != context || seen.stamp.tv_sec != stamp.tv_sec ||
      seen.stamp.tv_nsec != stamp.tv_nsec) {
    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    const int64_t passed = (int64_t{wall.tv_sec} - stamp.tv_sec) * 1000 +
                           (int64_t{wall.tv_nsec} - stamp.tv_nsec) / 1000000;
    seen = SeenRequest{context, stamp, now_ms, std::max<int64_t>(passed, 0)};
  }
  return seen.passed_ms + (now_ms - seen.seen_ms);
}

}  // namespace

extern "C" uint32_t get_request_wait_ms(void) {
  int64_t bound_ms = int64_t{NORVANE_DEFAULT_MAX_REQUEST_WAIT_S} * 1000;
  if (op_ctx == nullptr) return static_cast<uint32_t>(bound_ms - AnswerReserveMs(bound_ms));
  uint32_t seconds = 0;
  int64_t removal_ms = 0;
  if (norvane::fsal::ExportBound(op_ctx->fsal_export, &seconds, &removal_ms) && seconds > 0) {
    bound_ms = int64_t{seconds} * 1000;
  }
  const int64_t wait_ms = bound_ms - AnswerReserveMs(bound_ms);
  const int64_t now_ms = norvane::fsal::MonotonicMs();
  int64_t left = wait_ms - std::clamp<int64_t>(PassedMs(op_ctx, now_ms), 0, wait_ms);
  // Every call for an export that is being removed shares the removal's one bound.
  if (removal_ms != 0) left = std::min(left, std::max<int64_t>(removal_ms - now_ms, 0));
  return static_cast<uint32_t>(left);
}
