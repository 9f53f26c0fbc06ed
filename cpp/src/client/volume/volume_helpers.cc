#include "client/volume/volume_helpers.h"

#include <cerrno>
#include <exception>
#include <vector>

#include "client/base/exceptions.h"
#include "client/base/string.h"
#include "client/log/logging.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace norvane {
namespace {

[[noreturn]] void ThrowInvalidGlobalFileId(const std::string& global_file_id) {
  LOG(ERROR) << "Not a valid global file id: " << global_file_id;
  throw PosixErrorException("Not a valid global file id: " + global_file_id, EIO);
}

bool IsComplete(const pbrpc::FileStorageDescriptor& descriptor) {
  const pbrpc::FileAccessCapability& capability = descriptor.access_capability();
  if (!capability.has_global_file_id() || !capability.has_signature() ||
      !capability.has_global_expiration_timestamp_ms() || !capability.has_access_mode()) {
    return false;
  }
  const pbrpc::FileLayout& layout = descriptor.file_layout();
  if (layout.segment_size() == 0) return false;
  for (const pbrpc::Segment& segment : layout.segment()) {
    if (segment.stripe_size() == 0) return false;
    for (const pbrpc::ReplicaSet& stripe : segment.stripe()) {
      if (stripe.device_id_size() == 0) return false;
    }
  }
  return true;
}

}  // namespace

bool IsSpecialXattrName(const std::string& name) {
  for (const char* prefix : {"system.posix_acl_default", "system.posix_acl_access",
                             "system.nfs4_acl", "norvane.", "user.norvane."}) {
    if (StartsWith(name, prefix)) return true;
  }
  return false;
}

bool IsSystemXattrName(const std::string& name) {
  return StartsWith(name, "system.");
}

std::string StripUserXattrNamespace(const std::string& name) {
  return StartsWith(name, "user.") ? name.substr(5) : name;
}

std::string GetDirname(const std::string& path) {
  const size_t last = path.rfind('/');
  if (last == std::string::npos) return path;
  if (last == 0) return "/";
  return path.substr(0, last);
}

std::pair<std::string, uint64_t> ExtractGlobalFileId(const std::string& global_file_id) {
  const std::vector<std::string> pieces = SplitString(global_file_id, ":", false);
  if (pieces.size() != 2) ThrowInvalidGlobalFileId(global_file_id);
  uint64_t file_id = 0;
  try {
    file_id = std::stoul(pieces[1]);
  } catch (const std::exception&) {
    ThrowInvalidGlobalFileId(global_file_id);
  }
  return {pieces[0], file_id};
}

uint64_t ExtractFileIdFromGlobalFileId(const std::string& global_file_id) {
  return ExtractGlobalFileId(global_file_id).second;
}

void ValidateFileStorageDescriptor(const pbrpc::FileStorageDescriptor& descriptor,
                                   bool accept_missing_layout) {
  if (!accept_missing_layout && !descriptor.has_file_layout()) {
    LOG(INFO) << "Refused to open file "
              << (descriptor.has_access_capability()
                      ? descriptor.access_capability().global_file_id()
                      : std::string("UNKOWN_FILE"))
              << " that was not completely mirrored yet.";
    throw PosixErrorException("File is not completely mirrored.", EIO);
  }
  if (IsComplete(descriptor)) return;
  LOG(ERROR) << "FileStorageDescriptor is missing necessary fields: "
             << rpc::MessageToStringWithoutSecrets(descriptor, false);
  throw NorvaneException("Incomplete open file format");
}

void ClearStatForSetattr(pbrpc::Stat* stat) {
  stat->set_file_id(0);
  // The old flat form's device is still sent as 0 by every update.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  stat->set_obsolete_dev(0);
#pragma GCC diagnostic pop
  pbrpc::PosixAttributes* posix = stat->mutable_posix_attrs();
  posix->set_mode(0);
  posix->set_nlinks(1);
  posix->set_owner("");
  posix->set_group("");
  posix->set_size(0);
  posix->set_atime_s(0);
  posix->set_mtime_s(0);
  posix->set_ctime_s(0);
  posix->set_block_size(0);
  stat->mutable_system_attrs()->set_truncate_epoch(0);
  stat->mutable_acl()->Clear();
}

}  // namespace norvane
