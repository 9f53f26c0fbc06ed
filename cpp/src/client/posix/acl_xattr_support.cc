/*
 * Turns ACL data into extended attribute results and picks the gate for an ACL write. The value
 * functions return a length or a negative errno and write to the caller's buffer after checking
 * that the value fits.
 */
#include "client/posix/acl_xattr_support.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "client/acls/acl_canonicalizer.h"
#include "client/acls/acl_model.h"
#include "client/acls/nfs4_acl_xattr.h"
#include "client/acls/posix_acl_parser.h"
#include "metadata/GlobalTypes.pb.h"

namespace norvane {

bool IsPosixAclXattrName(const std::string& name) {
  return name == kPosixAclAccessXattrName || name == kPosixAclDefaultXattrName;
}

int32_t PosixAclPartOf(const std::string& name) {
  return name == kPosixAclDefaultXattrName ? kPosixAclDefaultPart : kPosixAclAccessPart;
}

int CopyXattrValue(const std::string& text, char* buffer, size_t size) {
  // A `size` of 0 is no length query here, unlike in Nfs4AclXattrValue: any non-empty text then
  // gives -ERANGE.
  if (text.size() > size) return -ERANGE;
  if (!text.empty()) memcpy(buffer, text.data(), text.size());
  return static_cast<int>(text.size());
}

int Nfs4AclXattrValue(const pbrpc::AccessControlList& acl, bool is_directory, char* buffer,
                      size_t size) {
  pbrpc::AccessControlList canonical;
  CanonicalizeAclKeepingMasks(acl, &canonical, is_directory);
  size_t length = 0;
  if (size == 0) {
    return GetNfs4AclXattrSize(&canonical, &length) ? static_cast<int>(length) : -ENODATA;
  }
  char* encoded_buffer = nullptr;
  EncodeNfs4AclXattr(&encoded_buffer, &canonical, &length);
  // Takes ownership at once, so the encoding is freed on the -ERANGE return too.
  const std::unique_ptr<char[]> encoded(encoded_buffer);
  if (encoded == nullptr) return -ENODATA;
  if (length > size) return -ERANGE;
  memcpy(buffer, encoded.get(), length);
  return static_cast<int>(length);
}

std::string AclWriteText() { return "the ACL write of a file that another call changes"; }

Gate* AclWriteLocks::For(const std::string& volume_uuid, file_id_t file_id,
                         int64_t snapshot_version) {
  // Equal arguments give the same gate, but different files can share one: keys 2 and 130 both map
  // to stripe 2. Holding one file's gate while asking for another's may therefore meet the same
  // gate.
  const size_t key = std::hash<std::string>()(volume_uuid) ^
                     (std::hash<int64_t>()(file_id.get()) * 31) ^
                     std::hash<int64_t>()(snapshot_version);
  return &gates_[key % kStripes];
}

}  // namespace norvane
