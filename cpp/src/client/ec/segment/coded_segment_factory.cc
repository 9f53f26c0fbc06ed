/*
 * Turns the argument struct into a CodedSegment, field by field in constructor order; the factory
 * pointer is dereferenced, so it must be set although it defaults to null.
 */
#include "client/ec/segment/coded_segment_factory.h"

#include "client/ec/segment/coded_segment.h"

namespace norvane {

std::unique_ptr<BaseSegment> MakeCodedSegment(const CodedSegmentArguments& a) {
  return std::make_unique<CodedSegment>(
      a.client_id, *a.factory, a.file_size_updater, a.global_file_id, a.start_offset, a.length,
      a.object_size, a.block_size, a.replication_factor, a.max_open_coding_rows,
      a.required_parity_writes, a.distribution, a.opened_for_writing, a.open_file_info,
      a.object_evicted_cb, a.file_size_cb);
}

}  // namespace norvane
