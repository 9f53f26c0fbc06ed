// The seam through which the file layer builds the segment object of an erasure-coded
// (Reed-Solomon) layout segment. The coded segment lives in a higher library, which installs its
// factory once at start-up; tests install fakes. Without a factory such a file does not open.
//
// Thread-safety: SetCodedSegmentFactory is meant for start-up and tests; GetCodedSegmentFactory
// may be called from any thread.

#ifndef NORVANE_FILE_CODED_SEGMENT_FACTORY_H_
#define NORVANE_FILE_CODED_SEGMENT_FACTORY_H_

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

// Installs `factory` for every file opened from now on (an empty one removes it).
void SetCodedSegmentFactory(CodedSegmentFactory factory);
// The installed factory; empty when none is installed.
CodedSegmentFactory GetCodedSegmentFactory();

}  // namespace norvane

#endif  // NORVANE_FILE_CODED_SEGMENT_FACTORY_H_
