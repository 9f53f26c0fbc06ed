#include "client/io/truncate_response.h"

#include "data/STORAGESERVICE.pb.h"

namespace norvane {

bool IsValidTruncateResponse(const osd::StorageServiceResponse& response, int64_t truncate_epoch,
                             int64_t new_file_size) {
  if (!response.has_file_size_update()) {
    return false;
  }
  const pbrpc::OSDWriteResponse& update = response.file_size_update();
  return update.truncate_epoch() > truncate_epoch ||
         (update.truncate_epoch() == truncate_epoch && update.size_in_bytes() >= new_file_size);
}

bool IsExactTruncateResponse(const osd::StorageServiceResponse& response, int64_t truncate_epoch,
                             int64_t new_file_size) {
  if (!response.has_file_size_update()) {
    return false;
  }
  const pbrpc::OSDWriteResponse& update = response.file_size_update();
  return update.truncate_epoch() == truncate_epoch && update.size_in_bytes() == new_file_size;
}

}  // namespace norvane
