// The adapter's operations on an open file handle: flush and release. They go straight to the
// handle (no inode resolution, no stale-id retry) and convert exceptions like every operation.

#include <string>

#include "base/exceptions.h"
#include "base/range.h"
#include "log/logging.h"
#include "posix/adapter_metrics.h"
#include "posix/lowlevel_adapter.h"
#include "volume/file_handle.h"

namespace norvane {

int LowlevelAdapter::flush(FileHandle* fh, uint64_t lock_owner) {
  return RunOperation(kOpFlush, "", 0, false, [&](uint64_t) {
    CHECK(fh != nullptr) << "Crashing since flush() was called on a file which was not opened.";
    try {
      // Length 0: to the end of the file, so every lock of the owner goes.
      fh->Unlock(lock_owner, Range(0, 0), false);
    } catch (const NorvaneException&) {
      // The data is written back all the same.
    }
    fh->Flush();
    return 0;
  });
}

int LowlevelAdapter::release(FileHandle** file_handle) {
  LatencyHistogramMetric::ScopeTimer timer(&lowlevel_release_latency);
  return RunOperation(kOpRelease, "", 0, false, [&](uint64_t) {
    CHECK(file_handle != nullptr && *file_handle != nullptr)
        << "Crashing since release() was called on a file which was not opened.";
    std::string path;
    (*file_handle)->Close(&path);
    *file_handle = nullptr;
    return 0;
  });
}

}  // namespace norvane
