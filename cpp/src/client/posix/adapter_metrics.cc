/*
 * Defines the adapters' metrics as global objects and the two helpers that keep the per-operation
 * arrays in step. The caller passes the arrays of its own adapter, so one pair of helpers serves
 * both the /highlevel and the /lowlevel metrics. An operation is counted by CountOperationStart
 * when it begins and taken out of the gauge by DecrementOpsInFlight when it ends; the totals only
 * grow here.
 */
#include "client/posix/adapter_metrics.h"

#include "client/metrics/metric-inl.h"

namespace norvane {

// The position is the key: "read" is the nineteenth name and kOpRead is 18. A new operation needs
// its name here at the place of its enum value and a larger kPosixOperationKeys. The compiler
// rejects too many names, but too few leave null pointers at the end, and a swapped pair goes
// unnoticed.
const std::array<const char*, kPosixOperationKeys> kPosixOperationKeyNames = {
    "start",
    "stop",
    "statvfs",
    "getattr",
    "getxattr",
    "opendir",
    "readdir",
    "releasedir",
    "access",
    "create",
    "mkdir",
    "open",
    "truncate",
    "ftruncate",
    "write",
    "flush",
    "fsync",
    "fdatasync",
    "read",
    "unlink",
    "release",
    "readlink",
    "rmdir",
    "symlink",
    "rename",
    "link",
    "setxattr",
    "listxattr",
    "removexattr",
    "lock",
    "lookup",
    "setattr",
    "mknod",
    "catchup",
    "get_rebuild_state",
    "rebuild_object",
    "rebuild_stripes",
    "check_segment_consistency",
    "getacl",
    "setacl",
    "fallocate",
    "delete_file_data",
    "ioctl",
    "get_changed_objects",
    "get_object_size",
    "get_number_of_storage_files",
    "get_number_of_allocated_bytes",
};

namespace {

// Must stay above the histograms that take it: objects of one source file are initialised in the
// order of their definitions, so a histogram defined earlier would read an unconstructed vector.
const std::vector<int64_t> kReaddirSizeBounds = {0, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024};

// Each call allocates new filters, so the open and the release histogram do not share any. The
// limits rise with the log level.
MetricNoteFilters OpenAndReleaseLatencyNotes() {
  return {new MetricUpperLimit(kLogInfo, 5000000000),
          new MetricUpperLimit(kLogWarning, 30000000000),
          new MetricUpperLimit(kLogError, 120000000000)};
}

}  // namespace

// In creation order.
GlobalConstant<bool> storePosixAclAttributes("store-posix-acl-attributes", false,
                                             "Accept extended attributes used to store posix ACL.");
StringMetric client_platform_bugs("/client/platform_bugs", "Detected platform bugs");
CounterMetric client_application_errors("/client/application_errors",
                                        "Number of internal errors sent to an application.");
// FillBuffer adds one sample for each chunk it hands entries from, so a single call that crosses
// into a second chunk adds two. The sample counts accepted entries and leaves out a refused one.
HistogramMetric client_readdir_size(
    "/client/readdir/size", "The number of entries the upper layer fetched by one readdir call",
    kUnitNone, kReaddirSizeBounds);
// Sampled once per fetched chunk with its full size, including a ".." entry that was appended to
// it, whether or not the reader consumes the entries.
HistogramMetric client_readdir_chunk_size(
    "/client/readdir/chunk_size",
    "The number of entries the upper layer fetched by one readdir call", kUnitNone,
    kReaddirSizeBounds);
GaugeArrayMetric<kPosixOperationKeys> highlevel_ops_in_flight("/highlevel/ops_in_flight",
                                                              "Current operations in flight",
                                                              kPosixOperationKeyNames,
                                                              {new MetricUpperLimit(kLogInfo, 0)});
CounterArrayMetric<kPosixOperationKeys> highlevel_ops_total("/highlevel/ops_total",
                                                            "Total number of operations",
                                                            kPosixOperationKeyNames);
CounterMetric lowlevel_stale_filehandle_ops(
    "/lowlevel/stale_filehandle_ops", "Operations on non-existing files with local references");
GaugeArrayMetric<kPosixOperationKeys> lowlevel_ops_in_flight("/lowlevel/ops_in_flight",
                                                             "Current operations in flight",
                                                             kPosixOperationKeyNames,
                                                             {new MetricUpperLimit(kLogInfo, 0)});
CounterArrayMetric<kPosixOperationKeys> lowlevel_ops_total("/lowlevel/ops_total",
                                                           "Total number of operations",
                                                           kPosixOperationKeyNames);
GaugeMetricWithStats lowlevel_lookup_count_table_size("/lowlevel/lookup_count_table_size",
                                                      "Number of entries in lookup_count_table");
LatencyHistogramMetric lowlevel_open_latency("/lowlevel/open/latency",
                                             "Histogram of lowlevel open latencies",
                                             OpenAndReleaseLatencyNotes());
LatencyHistogramMetric lowlevel_release_latency("/lowlevel/release/latency",
                                                "Histogram of lowlevel release latencies",
                                                OpenAndReleaseLatencyNotes());
HistogramMetric client_lowlevel_nlookup_mismatch(
    "/client/lowlevel/nlookup_mismatch",
    "Histogram of deltas the nlookup count in the client was too low. This is a bug.", kUnitNone,
    {0, 1, 2, 4, 8, 16, 32, 64}, {new MetricUpperLimit(kLogError, 0)});
CounterMetric lowlevel_inode_revalidation(
    "/lowlevel/inode_revalidation",
    "Number of times the client revalidated an inode due to an ESTALE error");
CounterMetric lowlevel_inode_revalidation_failure(
    "/lowlevel/inode_revalidation_failure",
    "Number of times the client failed to revalidate an inode due to an ESTALE error");

// Needs exactly one DecrementOpsInFlight with the same gauge and key on whichever path the
// operation ends, errors included; otherwise the gauge stays too high. Three starts and two ends
// at kOpRead leave 1 in flight and a total of 3.
void CountOperationStart(GaugeArrayMetric<kPosixOperationKeys>* in_flight,
                         CounterArrayMetric<kPosixOperationKeys>* total, PosixOperationKey key) {
  in_flight->Increment(key);
  total->Increment(key);
}

// Takes no total, because the end of an operation does not change how many were started.
void DecrementOpsInFlight(GaugeArrayMetric<kPosixOperationKeys>* in_flight, PosixOperationKey key) {
  in_flight->IncrementBy(key, -1);
}

}  // namespace norvane
