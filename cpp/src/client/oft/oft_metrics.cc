/*
 * Defines the open-file table's metrics and maps a kind of event to its top-consumer metric. The
 * seven top-consumer metrics share one set of key names and are private to this unit, so callers
 * reach them through TopConsumers. The other three are used directly through the header.
 */
#include "client/oft/oft_metrics.h"

#include <array>

#include "client/log/logging.h"
#include "client/metrics/metric-inl.h"

namespace norvane {

namespace {

// Each name labels the text at the same position of a HierarchicalCounter::MetricKey, so the order
// has to stay volume, user, process, directory, file.
const std::array<const char*, 5> kConsumerKeyNames = {"volume-uuid", "user", "process", "directory",
                                                      "file"};

TopConsumerMetric topIops("/client/top_iops", "Top resource consumer IOPS", kUnitNone,
                          kConsumerKeyNames);
TopConsumerMetric topThroughput("/client/top_throughput", "Top resource consumer throughput",
                                kUnitBytes, kConsumerKeyNames);
TopConsumerMetric topCreates("/client/top_creates", "Top resource consumer file creates", kUnitNone,
                             kConsumerKeyNames);
TopConsumerMetric topOpens("/client/top_opens", "Top resource consumer file open", kUnitNone,
                           kConsumerKeyNames);
TopConsumerMetric topDeletes("/client/top_deletes", "Top resource consumer file deletes", kUnitNone,
                             kConsumerKeyNames);
TopConsumerMetric topStats("/client/top_stats", "Top resource consumer file stat", kUnitNone,
                           kConsumerKeyNames);
TopConsumerMetric topReaddir("/client/top_readdir", "Top resource consumer readdir", kUnitNone,
                             kConsumerKeyNames);

}  // namespace

LatencyHistogramMetric fileKeptOpenDuration("/client/file_kept_open_duration",
                                            "The time for which files have been kept open");
CounterMetric closedFileWithoutIo("/client/closed_file_without_io",
                                  "Number of files that have been closed without having done IO");
CounterMetric accessByUpdatedb("/client/access_by_updatedb",
                               "Number of times access by updatedb was recognized");

// The table is indexed by the kind constants and must follow their order, not that of the
// definitions above: kOpens is 2 and kCreates is 3, although topCreates is defined before
// topOpens.
TopConsumerMetric& TopConsumers(int kind) {
  // In the order of the kinds: operations, bytes, opens, creates, deletes, stats, readdirs.
  static TopConsumerMetric* const kByKind[] = {&topIops,    &topThroughput, &topOpens,  &topCreates,
                                               &topDeletes, &topStats,      &topReaddir};
  // Catches a bad kind before it indexes past the table. The literal 7 has to change together with
  // `kByKind` and KindCounts::kSize.
  CHECK(kind >= 0 && kind < 7) << "no top-consumer metric for kind " << kind;
  return *kByKind[kind];
}

}  // namespace norvane
