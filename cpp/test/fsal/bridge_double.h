// A double of the operation bridge for tests of the host-facing layer: an in-memory table of
// files and export paths that fsal_op_getattr and fsal_op_lookup_path answer from, and a count of
// the handle notifications per file. The bridge stands for the client library, which runs against
// the cluster; these tests exercise only the layer above it.

#ifndef NORVANE_TEST_FSAL_BRIDGE_DOUBLE_H_
#define NORVANE_TEST_FSAL_BRIDGE_DOUBLE_H_

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "fsal/fsal_operations.h"

namespace norvane::testing {

class BridgeDouble {
 public:
  static BridgeDouble& Get();

  // Forgets every file, path and count.
  void Reset();
  // File `id` of `volume` exists with `st` (st_ino is set to `id`); its attributes are valid for
  // `validity` seconds.
  void AddFile(fsal_uint128_t volume, uint64_t id, mode_t mode, int validity = 5);
  // fsal_op_getattr of this file answers `result` (a negated errno) from now on.
  void FailGetattr(fsal_uint128_t volume, uint64_t id, int result);
  // The joined path (mount path, "/", path) resolves to file `id` of `volume`.
  void AddPath(const std::string& path, fsal_uint128_t volume, uint64_t id);

  // Handles of the file that the host-facing layer announced and not yet released.
  int LiveHandles(fsal_uint128_t volume, uint64_t id) const;
  int TotalLiveHandles() const;
  // The joined paths asked for, and the contexts of the lookups, in order.
  std::vector<std::string> LookedUpPaths() const;
  std::vector<fsal_request_context> LookupContexts() const;
  int GetattrCalls() const;

  // The bridge functions.
  int Getattr(fsal_uint128_t volume, uint64_t id, struct stat* st, int* validity);
  int LookupPath(const fsal_request_context* ctx, const std::string& mount_path,
                 const std::string& path, struct stat* st, fsal_uint128_t* volume_out);
  void Notify(fsal_uint128_t volume, uint64_t id, int delta);

 private:
  using Key = std::tuple<uint64_t, uint64_t, uint64_t>;
  struct File {
    struct stat st;
    int validity;
    int getattr_result;
  };
  static Key KeyOf(fsal_uint128_t volume, uint64_t id) { return {volume.high, volume.low, id}; }

  mutable std::mutex mutex_;
  std::map<Key, File> files_;
  std::map<std::string, Key> paths_;
  std::map<Key, int> live_handles_;
  std::vector<std::string> looked_up_paths_;
  std::vector<fsal_request_context> lookup_contexts_;
  int getattr_calls_ = 0;
};

}  // namespace norvane::testing

#endif  // NORVANE_TEST_FSAL_BRIDGE_DOUBLE_H_
