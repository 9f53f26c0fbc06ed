/*
 * Supplies the default bodies of the optional FileHandle operations, so a file layer overrides
 * just what it offers and the rest answer ENOSYS, with a message for data, locks or storage
 * maintenance. Two defaults forward to a simpler virtual method instead, and CheckFileEnd is a
 * free-standing range check.
 */
#include "client/volume/file_handle.h"

#include <cerrno>
#include <string>

#include "client/base/exceptions.h"
#include "data/STORAGESERVICE.pb.h"

namespace norvane {

namespace {

// These helpers return the exception instead of throwing it: with the `throw` in the caller, a
// method with a result needs no return statement.
PosixErrorException NoLocks() {
  return PosixErrorException("Advisory locks are not offered for this file", ENOSYS);
}

PosixErrorException NoStorageFiles() {
  return PosixErrorException("Storage maintenance is not offered for this file", ENOSYS);
}

PosixErrorException NoData() {
  return PosixErrorException("File data is not offered for this file", ENOSYS);
}

}  // namespace

void CheckFileEnd(int64_t offset, int64_t length) {
  if (offset < 0 || length < 0) return;
  // Subtracting avoids offset + length, which could overflow int64_t. An end exactly at the limit
  // passes: offset kMaxFileSizeBytes with length 0 is accepted, with length 1 refused.
  if (offset > kMaxFileSizeBytes || length > kMaxFileSizeBytes - offset) {
    // The two numbers are printed separately because their sum may not fit int64_t.
    throw PosixErrorException("The file would end beyond " + std::to_string(kMaxFileSizeBytes) +
                                  " bytes: " + std::to_string(offset) + " + " +
                                  std::to_string(length),
                              EFBIG);
  }
}

int32_t FileHandle::Read(ReadResultView*, int64_t, int64_t, IoCompletion) { throw NoData(); }

int64_t FileHandle::Write(const char*, int64_t, int64_t, bool, bool, IoCompletion) {
  throw NoData();
}

void FileHandle::Sync(bool) { throw NoData(); }

// Dispatches virtually, so a layer that overrides Sync gets this one as well.
void FileHandle::SyncOpenFile(bool datasync) { Sync(datasync); }

void FileHandle::Fallocate(bool, int64_t, int64_t, IoCompletion) { throw NoData(); }

void FileHandle::Truncate(int64_t) { throw NoData(); }

// The flag and the callback are dropped here, so a layer that clears capabilities or reports links
// has to override this overload itself.
void FileHandle::Truncate(int64_t new_size, bool, EntryCallback) { Truncate(new_size); }

int64_t FileHandle::ValidateFileSize() { throw NoData(); }

void FileHandle::ReleaseLocksOfOwner(uint64_t) { throw NoLocks(); }

std::unique_ptr<osd::Lock> FileHandle::TestLock(uint64_t, Range, bool) { throw NoLocks(); }

std::unique_ptr<osd::Lock> FileHandle::Lock(uint64_t, Range, bool, bool) { throw NoLocks(); }

void FileHandle::Unlock(uint64_t, Range, bool) { throw NoLocks(); }

// Unlike the other defaults this neither throws nor forwards, so composing a log line cannot fail
// for want of an id.
std::string FileHandle::GetGlobalFileId() { return ""; }

uint64_t FileHandle::GetFileId() { throw NoData(); }

uint64_t FileHandle::GetLocalOwnerId(const std::string&) { throw NoLocks(); }

// Throws before touching the arrays, which keep the caller's contents.
int32_t FileHandle::GetChangedObjects(int64_t*, int64_t*, int32_t, uint8_t*, int64_t) {
  throw NoStorageFiles();
}

int64_t FileHandle::GetObjectSize() { throw NoStorageFiles(); }

int32_t FileHandle::GetNumberOfStorageFiles() { throw NoStorageFiles(); }

// The arguments are not looked at: even an offset without a segment gets ENOSYS here.
void FileHandle::CatchUp(int64_t, const std::vector<int32_t>&) { throw NoStorageFiles(); }

void FileHandle::GetRebuildState(int64_t, jni::EcRebuildState*) { throw NoStorageFiles(); }

void FileHandle::RebuildObject(int64_t, int64_t, const std::vector<int32_t>&) {
  throw NoStorageFiles();
}

void FileHandle::RebuildStripes(int64_t, const std::vector<int32_t>&) { throw NoStorageFiles(); }

void FileHandle::CheckConsistencyAndRepair(int64_t) { throw NoStorageFiles(); }

}  // namespace norvane
