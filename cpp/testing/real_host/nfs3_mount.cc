/*
 * Mounts an NFSv3 export through libnfs and sends it single requests, blocking the calling thread
 * until each ends. Mount must succeed before the other calls, since they work on the context it
 * creates. Files opened by path stay open until destruction, so handles taken from them can go
 * into requests sent with Raw. Raw turns libnfs's asynchronous call into a blocking one by polling
 * until the callback fills an outcome on its stack.
 */
#include "testing/real_host/nfs3_mount.h"

#include <poll.h>

#include <chrono>
#include <cstring>

#include "testing/real_host/nfs4_client.h"

namespace norvane::testing {
namespace {

// The status of an NFSv3 result: every result begins with it.
struct Outcome {
  bool done = false;
  int rpc_status = 0;
  int64_t nfs_status = 0;
  std::string error;
};

// The text is copied into a string because the data belongs to libnfs and need not outlast the
// callback.
void Done(struct rpc_context*, int status, void* data, void* private_data) {
  auto* outcome = static_cast<Outcome*>(private_data);
  outcome->done = true;
  outcome->rpc_status = status;
  if (status == RPC_STATUS_SUCCESS) {
    outcome->nfs_status = *static_cast<const nfsstat3*>(data);
  } else if (status == RPC_STATUS_ERROR && data != nullptr) {
    outcome->error = static_cast<const char*>(data);
  }
}

}  // namespace

// Files are closed first because nfs_close still needs the context.
Nfs3Mount::~Nfs3Mount() {
  for (auto& [path, file] : files_) nfs_close(context_, file);
  if (context_ != nullptr) nfs_destroy_context(context_);
}

// On failure the context is kept, so error() can still give the reason; the destructor frees it.
bool Nfs3Mount::Mount(const RealHost& host, const std::string& pseudo) {
  context_ = nfs_init_context();
  if (context_ == nullptr) return false;
  nfs_set_timeout(context_, Nfs4Client::DefaultCallTimeoutMs());
  nfs_set_autoreconnect(context_, 0);
  nfs_set_uid(context_, 0);
  nfs_set_gid(context_, 0);
  nfs_set_dircache(context_, 0);
  nfs_url* url = nfs_parse_url_dir(context_, host.Url(pseudo, 3).c_str());
  if (url == nullptr) return false;
  const int mounted = nfs_mount(context_, url->server, url->path);
  nfs_destroy_url(url);
  return mounted == 0;
}

const char* Nfs3Mount::error() {
  const char* text = context_ != nullptr ? nfs_get_error(context_) : nullptr;
  return text != nullptr ? text : "no error text";
}

struct rpc_context* Nfs3Mount::rpc() {
  return nfs_get_rpc_context(context_);
}

// The flags count only at the first successful open of a path; later calls get that same file
// whatever they pass. A failed open is not remembered, so the next call tries again.
struct nfsfh* Nfs3Mount::File(const std::string& path, int flags) {
  for (auto& [known, file] : files_) {
    if (known == path) return file;
  }
  struct nfsfh* file = nullptr;
  if (nfs_open(context_, path.c_str(), flags, &file) != 0) return nullptr;
  files_.emplace_back(path, file);
  return file;
}

nfs_fh3 Nfs3Mount::Handle(const std::string& path, int flags) {
  struct nfsfh* file = File(path, flags);
  if (file == nullptr) {
    nfs_fh3 none;
    memset(&none, 0, sizeof(none));
    return none;
  }
  return FileHandle(file);
}

// The result borrows the bytes from the open file and must not be freed or used after the file
// closes.
nfs_fh3 Nfs3Mount::FileHandle(struct nfsfh* file) {
  // libnfs keeps it as {length, bytes}.
  struct Opaque {
    int length;
    char* bytes;
  };
  const auto* opaque = reinterpret_cast<const Opaque*>(nfs_get_fh(file));
  nfs_fh3 fh;
  fh.data.data_len = static_cast<u_int>(opaque->length);
  fh.data.data_val = opaque->bytes;
  return fh;
}

Nfs3Mount::RawAnswer Nfs3Mount::Raw(const std::function<int(rpc_cb, void*)>& send) {
  using Clock = std::chrono::steady_clock;
  struct rpc_context* rpc = this->rpc();
  Outcome outcome;
  RawAnswer answer;
  const Clock::time_point start = Clock::now();
  if (send(Done, &outcome) != 0) {
    answer.error = "not sent";
    return answer;
  }
  while (!outcome.done) {
    // The wanted events are asked for anew each round, as they change once the request is written
    // out.
    struct pollfd pfd = {rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
    if (poll(&pfd, 1, 100) < 0 || rpc_service(rpc, pfd.revents) < 0) break;
  }
  answer.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (!outcome.done || outcome.rpc_status != RPC_STATUS_SUCCESS) {
    answer.error = outcome.done ? outcome.error : "no answer";
    return answer;
  }
  // An NFS error still counts as answered: a reply of NFS3ERR_STALE gives nfs_status 70 and an
  // empty error.
  answer.answered = true;
  answer.nfs_status = outcome.nfs_status;
  return answer;
}

}  // namespace norvane::testing
