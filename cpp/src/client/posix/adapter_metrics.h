// The metrics of the POSIX adapters: the per-operation counters and in-flight gauges of both
// adapters, indexed by the 47 operation keys, and the adapters' health counters. All of them
// are registered once, when the folder's code is initialised, and live until the process ends.
//
// Thread safety: every metric updates with atomic operations only; any thread may count.

#ifndef NORVANE_POSIX_ADAPTER_METRICS_H_
#define NORVANE_POSIX_ADAPTER_METRICS_H_

#include <array>

#include "client/base/global_constant.h"
#include "client/metrics/metric.h"

namespace norvane {

// The operation keys of both adapters. The path-based adapter alone counts the keys it names.
enum PosixOperationKey : int {
  kOpStart = 0,
  kOpStop = 1,
  kOpStatvfs = 2,
  kOpGetattr = 3,
  kOpGetxattr = 4,
  kOpOpendir = 5,
  kOpReaddir = 6,
  kOpReleasedir = 7,
  kOpAccess = 8,
  kOpCreate = 9,
  kOpMkdir = 10,
  kOpOpen = 11,
  kOpTruncate = 12,
  kOpFtruncate = 13,
  kOpWrite = 14,
  kOpFlush = 15,
  kOpFsync = 16,
  kOpFdatasync = 17,
  kOpRead = 18,
  kOpUnlink = 19,
  kOpRelease = 20,
  kOpReadlink = 21,
  kOpRmdir = 22,
  kOpSymlink = 23,
  kOpRename = 24,
  kOpLink = 25,
  kOpSetxattr = 26,
  kOpListxattr = 27,
  kOpRemovexattr = 28,
  kOpLock = 29,
  kOpLookup = 30,
  kOpSetattr = 31,
  kOpMknod = 32,
  kOpCatchup = 33,
  kOpGetRebuildState = 34,
  kOpRebuildObject = 35,
  kOpRebuildStripes = 36,
  kOpCheckSegmentConsistency = 37,
  kOpGetacl = 38,
  kOpSetacl = 39,
  kOpFallocate = 40,
  kOpDeleteFileData = 41,
  kOpIoctl = 42,
  kOpGetChangedObjects = 43,
  kOpGetObjectSize = 44,
  kOpGetNumberOfStorageFiles = 45,
  kOpGetNumberOfAllocatedBytes = 46,
};

inline constexpr int kPosixOperationKeys = 47;

// The key names, in key order.
extern const std::array<const char*, kPosixOperationKeys> kPosixOperationKeyNames;

extern GlobalConstant<bool> storePosixAclAttributes;

extern StringMetric client_platform_bugs;
extern CounterMetric client_application_errors;
extern HistogramMetric client_readdir_size;
extern HistogramMetric client_readdir_chunk_size;
extern GaugeArrayMetric<kPosixOperationKeys> highlevel_ops_in_flight;
extern CounterArrayMetric<kPosixOperationKeys> highlevel_ops_total;
extern CounterMetric lowlevel_stale_filehandle_ops;
extern GaugeArrayMetric<kPosixOperationKeys> lowlevel_ops_in_flight;
extern CounterArrayMetric<kPosixOperationKeys> lowlevel_ops_total;
extern GaugeMetricWithStats lowlevel_lookup_count_table_size;
extern LatencyHistogramMetric lowlevel_open_latency;
extern LatencyHistogramMetric lowlevel_release_latency;
extern HistogramMetric client_lowlevel_nlookup_mismatch;
extern CounterMetric lowlevel_inode_revalidation;
extern CounterMetric lowlevel_inode_revalidation_failure;

// The start of an operation: one more in flight and one more served at `key`.
void CountOperationStart(GaugeArrayMetric<kPosixOperationKeys>* in_flight,
                         CounterArrayMetric<kPosixOperationKeys>* total, PosixOperationKey key);
// The end of an operation: one less in flight at `key`. A key outside 0..46 is fatal.
void DecrementOpsInFlight(GaugeArrayMetric<kPosixOperationKeys>* in_flight, PosixOperationKey key);

}  // namespace norvane

#endif  // NORVANE_POSIX_ADAPTER_METRICS_H_
