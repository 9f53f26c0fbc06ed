// The caller of the NFS operation that the calling thread serves, as the bridge functions take
// it: the credentials of the host's operation context, or this process's own user outside one.

#include <string.h>
#include <unistd.h>

#include "bridge/fsal_operations.h"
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
