// Nfs3Mount: one NFSv3 mount of an export of a real NFS server through libnfs, for tests that send
// single NFS requests and look at their answers: a file is opened once by its path and reached by
// its handle, and a request built by hand goes through libnfs's RPC layer, whose answer carries
// the NFS status itself.
//
// Calls wait far beyond any export's bound (Nfs4Client::DefaultCallTimeoutMs), so that a late
// answer is measured, not cut off; the mount does not reconnect and keeps no directory cache.
//
// Thread-safety: one thread at a time; the libnfs context is not shared.

#ifndef NORVANE_TESTING_REAL_HOST_NFS3_MOUNT_H_
#define NORVANE_TESTING_REAL_HOST_NFS3_MOUNT_H_

#include <nfsc/libnfs.h>
// After libnfs.h, which defines what they need.
#include <nfsc/libnfs-raw-nfs.h>
#include <nfsc/libnfs-raw.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/real_host/real_host.h"

namespace norvane::testing {

class Nfs3Mount {
 public:
  // The answer to one request sent by Raw.
  struct RawAnswer {
    // An RPC reply came and was decoded; then `nfs_status` is the status it begins with.
    bool answered = false;
    int64_t nfs_status = 0;
    // libnfs's text when the RPC failed.
    std::string error;
    int64_t ms = 0;
  };

  Nfs3Mount() = default;
  ~Nfs3Mount();
  Nfs3Mount(const Nfs3Mount&) = delete;
  Nfs3Mount& operator=(const Nfs3Mount&) = delete;

  // Mounts `pseudo` (an export's path in the host's pseudo file system) as root.
  bool Mount(const RealHost& host, const std::string& pseudo);

  // libnfs's text of the last error.
  const char* error();
  struct nfs_context* context() {
    return context_;
  }
  struct rpc_context* rpc();

  // The open file of `path` (a file or a directory), opened once with `flags`; null when it cannot
  // be opened.
  struct nfsfh* File(const std::string& path, int flags);
  // The NFSv3 file handle of `path`, opened once; no data when it cannot be opened.
  nfs_fh3 Handle(const std::string& path, int flags);
  // The NFSv3 file handle libnfs keeps for an open file.
  static nfs_fh3 FileHandle(struct nfsfh* file);

  // Sends one request through `send` (an rpc_nfs3_*_async call given the callback and its data)
  // and serves the connection until its answer arrived.
  RawAnswer Raw(const std::function<int(rpc_cb, void*)>& send);

 private:
  struct nfs_context* context_ = nullptr;
  std::vector<std::pair<std::string, struct nfsfh*>> files_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_REAL_HOST_NFS3_MOUNT_H_
