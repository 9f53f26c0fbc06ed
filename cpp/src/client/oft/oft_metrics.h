// The metrics of the open-file table, defined once here for every unit that feeds them. They are
// registered while the library loads.

#ifndef NORVANE_OFT_OFT_METRICS_H_
#define NORVANE_OFT_OFT_METRICS_H_

#include <string>

#include "client/metrics/metric.h"

namespace norvane {

// The top resource consumers of one kind of event: one row per listed volume, user or process,
// keyed by "volume-uuid", "user", "process", "directory", "file", holding its rate per second.
using TopConsumerMetric = GaugeMapMetric<std::string, 5>;

// "/client/top_iops" ... "/client/top_readdir": the metric of a kind (HierarchicalCounter::kIops
// to kReaddir). REQUIRES: 0 <= kind < 7.
TopConsumerMetric& TopConsumers(int kind);

// "/client/file_kept_open_duration"
extern LatencyHistogramMetric fileKeptOpenDuration;
// "/client/closed_file_without_io"
extern CounterMetric closedFileWithoutIo;
// "/client/access_by_updatedb"
extern CounterMetric accessByUpdatedb;

}  // namespace norvane

#endif  // NORVANE_OFT_OFT_METRICS_H_
