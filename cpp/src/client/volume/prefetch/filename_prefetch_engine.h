// FilenamePrefetchEngine: the file-name prefetcher of one volume, as the volume handle uses it.
// The volume's configuration refresh creates, reconfigures and drops the engine; the open paths
// report every open of an existing file to it, and it answers through the open's prefetch
// callback with the names it expects to be opened next.
//
// Thread safety: every operation may be called from any thread. The handle keeps the engine in a
// shared pointer so that a call in progress keeps it alive while a refresh replaces it.

#ifndef NORVANE_VOLUME_PREFETCH_FILENAME_PREFETCH_ENGINE_H_
#define NORVANE_VOLUME_PREFETCH_FILENAME_PREFETCH_ENGINE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/base/exceptions.h"
#include "client/base/strong_type.h"

namespace norvane {

namespace pbrpc {
class VolumePrefetchConfiguration;
}  // namespace pbrpc

// The open's callback: (sequence number, file name) pairs to open ahead, and their directory.
using PrefetchCallback = std::function<void(
    const std::vector<std::pair<int32_t, std::string>>& files, file_id_t directory_id)>;

class FilenamePrefetchEngine {
 public:
  virtual ~FilenamePrefetchEngine() = default;

  // Takes a new configuration. Throws InvalidPrefetchConfiguration when its regular expression
  // cannot be used; the engine must then not be used any more.
  virtual void UpdateConfiguration(const pbrpc::VolumePrefetchConfiguration& configuration) = 0;
  // An open of `file_name` in `directory_id`; `prefetched` marks a finished pre-open. May call
  // `callback` (when set) with the files to open ahead.
  virtual void RecordFileAccess(file_id_t directory_id, const std::string& file_name,
                                bool prefetched, const PrefetchCallback& callback) = 0;
};

// A prefetch configuration whose regular expression cannot be used.
class InvalidPrefetchConfiguration : public NorvaneException {
 public:
  using NorvaneException::NorvaneException;
};

// Makes an engine for a configuration; throws InvalidPrefetchConfiguration as UpdateConfiguration
// does.
using FilenamePrefetchEngineFactory = std::function<std::shared_ptr<FilenamePrefetchEngine>(
    const pbrpc::VolumePrefetchConfiguration& configuration)>;

}  // namespace norvane

#endif  // NORVANE_VOLUME_PREFETCH_FILENAME_PREFETCH_ENGINE_H_
