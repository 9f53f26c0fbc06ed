// How the file layer builds the segment object of an erasure-coded (Reed-Solomon) layout entry:
// the arguments it hands over and the function that makes a CodedSegment of them. The plain file
// takes the function as a CodedSegmentFactory, so that its tests can hand it segments of their own.
//
// Thread-safety: MakeCodedSegment may be called from any thread.

#ifndef NORVANE_EC_SEGMENT_CODED_SEGMENT_FACTORY_H_
#define NORVANE_EC_SEGMENT_CODED_SEGMENT_FACTORY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "metadata/FILEDATAMODEL.pb.h"

namespace norvane {

class BaseSegment;
class FileSizeUpdaterInterface;
class OpenFileInfo;
struct BaseFileFactory;

namespace pbrpc {
class OSDWriteResponse;
}  // namespace pbrpc

// The construction arguments of a coded segment, in the coded segment's constructor order.
struct CodedSegmentArguments {
  std::string client_id;  // the client UUID of the file's lock manager; empty without one
  const BaseFileFactory* factory = nullptr;
  FileSizeUpdaterInterface* file_size_updater = nullptr;
  std::string global_file_id;
  int64_t start_offset = 0;  // the layout entry's field as it is
  int64_t length = 0;        // the layout entry's field as it is
  int64_t object_size = 0;
  int32_t block_size = 0;
  int32_t replication_factor = 1;
  int32_t max_open_coding_rows = 0;
  int32_t required_parity_writes = 1;
  pbrpc::DistributionSchema distribution;
  bool opened_for_writing = false;
  std::shared_ptr<OpenFileInfo> open_file_info;
  // (segment object number): a prefetched object left a stripe cache; may be empty.
  std::function<void(int64_t)> object_evicted_cb;
  // Fills the response with the file size and truncate epoch from the metadata service.
  std::function<void(pbrpc::OSDWriteResponse*)> file_size_cb;
};

using CodedSegmentFactory =
    std::function<std::unique_ptr<BaseSegment>(const CodedSegmentArguments& arguments)>;

// A CodedSegment built from `arguments`.
std::unique_ptr<BaseSegment> MakeCodedSegment(const CodedSegmentArguments& arguments);

}  // namespace norvane

#endif  // NORVANE_EC_SEGMENT_CODED_SEGMENT_FACTORY_H_
