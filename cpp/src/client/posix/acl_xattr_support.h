// What both POSIX adapters share for the extended attributes that stand for a file's ACL: the
// names, the copy of a value into the caller's buffer, the NFSv4 ACL attribute's encoding and the
// locks that serialise the read-modify-write of one ACL part.
//
// Thread safety: the functions keep no state; AclWriteLocks locks itself.

#ifndef NORVANE_POSIX_ACL_XATTR_SUPPORT_H_
#define NORVANE_POSIX_ACL_XATTR_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/base/strong_type.h"
#include "client/sync/gate.h"

namespace norvane {

namespace pbrpc {
class AccessControlList;
}  // namespace pbrpc

// "system.posix_acl_access" or "system.posix_acl_default".
bool IsPosixAclXattrName(const std::string& name);
// The ACE flag selection of a POSIX ACL name: the default part for "system.posix_acl_default",
// the access part otherwise.
int32_t PosixAclPartOf(const std::string& name);

// Copies `text` (no terminating NUL) into `buffer` of `size` bytes: its length, or -ERANGE when
// it does not fit.
int CopyXattrValue(const std::string& text, char* buffer, size_t size);

// The "system.nfs4_acl" value of `acl` (canonicalized for reading, its masks kept): with `size`
// 0 its length, else the length written into `buffer`. -ENODATA when it cannot be encoded,
// -ERANGE when it does not fit.
int Nfs4AclXattrValue(const pbrpc::AccessControlList& acl, bool is_directory, char* buffer,
                      size_t size);

// The stripes of gates (client/sync/gate.h) held alone while a file's ACL is read, changed and
// written back, so that a concurrent write of the other part is not lost; the requests go out
// inside them.
// What a call that waited too long for an ACL write gate waited for.
std::string AclWriteText();

class AclWriteLocks {
 public:
  AclWriteLocks() = default;
  AclWriteLocks(const AclWriteLocks&) = delete;
  AclWriteLocks& operator=(const AclWriteLocks&) = delete;

  // The gate of the file `file_id` of volume `volume_uuid` in `snapshot_version`.
  Gate* For(const std::string& volume_uuid, file_id_t file_id, int64_t snapshot_version);

 private:
  static constexpr size_t kStripes = 64;
  Gate gates_[kStripes];
};

}  // namespace norvane

#endif  // NORVANE_POSIX_ACL_XATTR_SUPPORT_H_
