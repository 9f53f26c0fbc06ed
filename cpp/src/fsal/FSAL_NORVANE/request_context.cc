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

}  // namespace

extern "C" uint32_t get_request_wait_ms(void) {
  uint32_t seconds = NORVANE_DEFAULT_MAX_REQUEST_WAIT_S;
  if (op_ctx == nullptr) {
    return static_cast<uint32_t>(seconds * 1000 - AnswerReserveMs(seconds * 1000));
  }
  if (const uint32_t kept = norvane::fsal::RequestBoundOf(op_ctx->fsal_export); kept > 0) {
    seconds = kept;
  }
  const int64_t wait_ms = int64_t{seconds} * 1000 - AnswerReserveMs(int64_t{seconds} * 1000);
  // The host stamps a request with the wall clock when it takes it; work of its own (closing
  // descriptors, expiring clients) carries no stamp and gets the whole bound. A stamp that lies
  // ahead (the wall clock was set back) counts as now.
  const struct timespec& start = op_ctx->start_time;
  if (start.tv_sec == 0 && start.tv_nsec == 0) return static_cast<uint32_t>(wait_ms);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t elapsed_ms = (int64_t{now.tv_sec} - start.tv_sec) * 1000 +
                             (int64_t{now.tv_nsec} - start.tv_nsec) / 1000000;
  return static_cast<uint32_t>(wait_ms - std::clamp<int64_t>(elapsed_ms, 0, wait_ms));
}
