/*
 * Supplies the fallback behaviour of a record that does not override these four operations.
 * Creating a handle and truncating fail with an exception naming the file, while the other two
 * succeed quietly with nothing kept or an empty list.
 */
#include "client/volume/file_info.h"

#include <utility>

#include "client/base/exceptions.h"

namespace norvane {

FileHandle* FileInfo::CreateFileHandle(const pbrpc::openResponse& /*response*/, int32_t /*flags*/,
                                       bool /*direct_io*/, int32_t /*validation_mode*/,
                                       const pbrpc::UserCredentials& /*credentials*/,
                                       bool /*first_attempt*/, bool /*pre_open*/,
                                       std::function<void()> /*deferred_notification*/,
                                       RangeCallback /*range_callback*/) {
  // GetGlobalFileId is the derived record's override, so the message carries that record's own id.
  throw NorvaneException("The record of " + GetGlobalFileId() + " cannot open the file");
}

void FileInfo::TruncateAtOSD(int64_t /*truncate_epoch*/, int64_t /*size*/) {
  throw NorvaneException("The record of " + GetGlobalFileId() + " cannot truncate the file");
}

// Drops the callback without an error, so the caller gets no sign that it was not kept.
void FileInfo::SetEntryCallback(EntryCallback /*callback*/) {}

std::vector<int64_t> FileInfo::GetDeviceIds() { return {}; }

}  // namespace norvane
