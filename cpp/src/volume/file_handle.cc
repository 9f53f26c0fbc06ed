#include "volume/file_handle.h"

#include <cerrno>

#include "base/exceptions.h"
#include "data/STORAGESERVICE.pb.h"

namespace norvane {

namespace {

PosixErrorException NoLocks() {
  return PosixErrorException("Advisory locks are not offered for this file", ENOSYS);
}

}  // namespace

std::unique_ptr<osd::Lock> FileHandle::TestLock(uint64_t, Range, bool) { throw NoLocks(); }

std::unique_ptr<osd::Lock> FileHandle::Lock(uint64_t, Range, bool, bool) { throw NoLocks(); }

void FileHandle::Unlock(uint64_t, Range, bool) { throw NoLocks(); }

std::string FileHandle::GetGlobalFileId() { return ""; }

uint64_t FileHandle::GetLocalOwnerId(const std::string&) { throw NoLocks(); }

}  // namespace norvane
