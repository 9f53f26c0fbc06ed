// Extended attributes and ACLs of HighlevelAdapter: the volume's stored attributes, the three
// ACL attribute names translated to and from the file's ACL, the status page port, and the ACL as
// a message.

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/acls/acl_canonicalizer.h"
#include "client/acls/acl_model.h"
#include "client/acls/nfs4_acl_xattr.h"
#include "client/acls/posix_acl_parser.h"
#include "client/base/exceptions.h"
#include "client/base/global_constant.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/mdcache/lowlevel_metadata_cache_entry.h"
#include "client/posix/acl_xattr_support.h"
#include "client/posix/adapter_metrics.h"
#include "client/posix/fuse_options.h"
#include "client/posix/highlevel_adapter.h"
#include "client/posix/posix_helper.h"
#include "client/http/http_server.h"
#include "client/threads/request_deadline.h"
#include "client/volume/client_implementation.h"
#include "client/volume/effective_volume_access_factory.h"
#include "client/volume/volume_helpers.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace norvane {

namespace {

// Answered by getxattr from the running HTTP server; it is not read from any volume.
constexpr char kStatusPagePort[] = "norvane.statuspage_port";

}  // namespace

// Special names are never refused here; their callers treat them separately. Any other name is
// refused when user_xattr_ is off, and a system name is refused even when it is on. getxattr,
// removexattr and listxattr share this rule, so a name that cannot be read is not listed either.
bool HighlevelAdapter::IsRefusedOrdinaryXattrName(const std::string& name) const {
  return !IsSpecialXattrName(name) && (!options()->user_xattr_ || IsSystemXattrName(name));
}

// Goes through getattr, so it returns a code instead of throwing and callers must pass on a
// nonzero one. On failure is_directory is set to false.
int HighlevelAdapter::IsDirectory(const char* path, bool* is_directory) {
  struct stat attributes {};
  const int result = getattr(path, &attributes);
  *is_directory = result == 0 && S_ISDIR(attributes.st_mode);
  return result;
}

// The key is the volume, file id and snapshot version, not the path, so writers that reach one
// file by different paths, such as hard links, wait on the same gate.
Gate* HighlevelAdapter::AclWriteGate(const EffectiveVolumeAccess& access) {
  return acl_write_locks_->For(access.inode_operations->GetVolumeUuid(),
                               access.file_or_directory_id, access.snapshot_version);
}

int HighlevelAdapter::getxattr(const char* path, const char* name, char* value, size_t size) {
  // Tested before RunOperation, so a disabled call does not run as an operation at all.
  if (options()->disable_xattrs_) return -ENOSYS;
  return static_cast<int>(RunOperation(kOpGetxattr, [&]() -> int64_t {
    const std::string attribute = name;
    if (IsRefusedOrdinaryXattrName(attribute)) return -EOPNOTSUPP;
    if (attribute == kStatusPagePort) {
      if (client() == nullptr) GetEffectiveTenant();  // throws: no client yet
      const std::string port = std::to_string(client()->http_server()->GetPort());
      // As in getxattr(2), size 0 asks for the length alone: port 8080 answers 4 and value is not
      // touched.
      if (size == 0) return static_cast<int64_t>(port.size());
      return CopyXattrValue(port, value, size);
    }
    const std::string stored =
        IsSpecialXattrName(attribute) ? StripUserXattrNamespace(attribute) : attribute;
    const std::string effective_path = MakeAbsolutePath(path);
    // Answered before Resolve, so asking for attributes of a volume's root path needs no volume
    // lookup.
    if (IsVolumeRootPath(effective_path, options()->multi_tenant_)) return -ENODATA;
    const EffectiveVolumeAccess access = Resolve(effective_path, true, true, false);
    // This Resolve may return an access without operations; AsVolumeOperations must not be reached
    // with it.
    if (access.inode_operations == nullptr) return -ENODATA;
    VolumeInodeOperations* operations = AsVolumeOperations(access);

    if (attribute == kNfs4AclXattrName) {
      // getacl builds an ACL from the mode when the file has none, so this name usually has a
      // value. The POSIX names below read the stored ACL directly and answer ENODATA when it is
      // empty.
      pbrpc::AccessControlList acl;
      getacl(path, &acl);  // an ACL that cannot be read counts as empty
      bool is_directory = false;
      if (const int failed = IsDirectory(path, &is_directory); failed != 0) return failed;
      return Nfs4AclXattrValue(acl, is_directory, value, size);
    }
    if (IsPosixAclXattrName(attribute)) {
      pbrpc::AccessControlList acl;
      operations->GetAcl(access.snapshot_version, access.file_or_directory_id, &acl);
      if (acl.entries_size() == 0) return -ENODATA;
      // The length is computed without building the value, so the file type, and with it a
      // getattr, is not needed on this path.
      if (size == 0) {
        return GetPosixAclXattrSize(acl, PosixAclPartOf(attribute),
                                    operations->GetCredentialsCache(), operations->GetVolumeName());
      }
      bool is_directory = false;
      if (const int failed = IsDirectory(path, &is_directory); failed != 0) return failed;
      return ConvertAclToPosixXattr(acl, PosixAclPartOf(attribute), value, size, is_directory,
                                    operations->GetCredentialsCache(), effective_path,
                                    operations->GetVolumeName());
    }
    if (size == 0) {
      // Asks the volume for the size alone, without fetching the value. Here and below, false
      // means that the attribute does not exist.
      int length = 0;
      if (!operations->GetXAttrSize(access.snapshot_version, access.file_or_directory_id, stored,
                                    &length)) {
        return -ENODATA;
      }
      return length;
    }
    std::string found;
    if (!operations->GetXAttr(access.snapshot_version, access.file_or_directory_id, stored,
                              &found)) {
      return -ENODATA;
    }
    return CopyXattrValue(found, value, size);
  }));
}

// Splits the given set in two: ACL elements are translated and written with SetAcl, and what
// remains is stored with SetXAttrs. The refusals that depend on names and options come before the
// path is resolved.
int HighlevelAdapter::setxattr(const char* path, const std::vector<XAttrItem>& attributes) {
  if (options()->disable_xattrs_) return -ENOSYS;
  return static_cast<int>(RunOperation(kOpSetxattr, [&]() -> int64_t {
    // Names are stripped in this copy, not in the caller's vector. The three pointers below point
    // into it, so it must not grow, shrink or be reassigned while they are in use.
    std::vector<XAttrItem> stored = attributes;
    const XAttrItem* nfs4_acl = nullptr;
    const XAttrItem* access_acl = nullptr;
    const XAttrItem* default_acl = nullptr;
    bool stores_special = false;
    // Read once, so that a change of the setting during the call cannot sort the elements of one
    // set by two different rules.
    const bool store_posix_acls = storePosixAclAttributes.Get();
    for (XAttrItem& item : stored) {
      if (!IsSpecialXattrName(item.name)) continue;
      item.name = StripUserXattrNamespace(item.name);
      if (item.name == kNfs4AclXattrName) {
        nfs4_acl = &item;
      } else if (!store_posix_acls && item.name == kPosixAclAccessXattrName) {
        access_acl = &item;
      } else if (!store_posix_acls && item.name == kPosixAclDefaultXattrName) {
        default_acl = &item;
      } else {
        // Reached also by the two POSIX ACL names when store_posix_acls is on: they are then kept
        // as plain attributes and not translated.
        stores_special = true;
      }
    }
    // ACL elements that get translated do not set stores_special, so an ACL can still be set while
    // user_xattr_ is off.
    if (!stored.empty() && !options()->user_xattr_ && stores_special) return -EOPNOTSUPP;

    const EffectiveVolumeAccess access = Resolve(MakeAbsolutePath(path), false, true, true);
    VolumeInodeOperations* operations = AsVolumeOperations(access);
    // What the set leaves to store as attributes once the ACL elements are taken out.
    const auto remaining = [&stored](std::initializer_list<const XAttrItem*> taken) {
      std::vector<XAttrItem> rest;
      for (const XAttrItem& item : stored) {
        bool drop = false;
        // Compares addresses, not names. A null in the list matches no element, which lets the
        // POSIX branch pass both of its pointers even when one was not given.
        for (const XAttrItem* element : taken) drop = drop || element == &item;
        if (!drop) rest.push_back(item);
      }
      return rest;
    };
    std::vector<XAttrItem> rest = stored;
    if (nfs4_acl != nullptr) {
      // The value is decoded completely before anything is written. The length is compared with
      // the int32 maximum first, since the parser takes an int32 and a longer value would be cut
      // by the cast.
      pbrpc::AccessControlList acl;
      // An empty value (a host may pass none) does not decode either.
      if (nfs4_acl->value == nullptr ||
          nfs4_acl->value_length > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
          !ParseNfs4AclXattr(nfs4_acl->value, static_cast<int32_t>(nfs4_acl->value_length), &acl)) {
        return -EOPNOTSUPP;
      }
      bool is_directory = false;
      if (const int failed = IsDirectory(path, &is_directory); failed != 0) return failed;
      pbrpc::AccessControlList canonical;
      // The canonical form depends on whether the file is a directory, so the type has to be known
      // before this step.
      CanonicalizeAcl(acl, &canonical, is_directory);
      {
        // The new ACL replaces the old one as a whole, so nothing is read under the gate. The
        // inner block releases it before the remaining attributes are stored.
        const GateScope lock(AclWriteGate(access), CurrentRequestDeadlineMs(), AclWriteText);
        operations->SetAcl(access.snapshot_version, access.file_or_directory_id, canonical);
      }
      rest = remaining({nfs4_acl});
    } else if (access_acl != nullptr || default_acl != nullptr) {
      CredentialsCache* cache = operations->GetCredentialsCache();
      if (cache == nullptr) return -EINVAL;
      // The part that is not written keeps what the file has: read, change and write back
      // under the file's ACL lock, so that a concurrent write of the other part is not lost.
      const GateScope lock(AclWriteGate(access), CurrentRequestDeadlineMs(), AclWriteText);
      pbrpc::AccessControlList current;
      // With both parts given there is nothing to keep, so current stays empty and the copies
      // below add nothing. With one part given, getacl also supplies entries derived from the mode
      // if the file has no ACL, so a lone default ACL still comes with access entries. getacl
      // takes no gate itself and may be called under this one.
      if (access_acl == nullptr || default_acl == nullptr) getacl(path, &current);
      bool is_directory = false;
      if (const int failed = IsDirectory(path, &is_directory); failed != 0) return failed;
      pbrpc::AccessControlList updated;
      if (access_acl != nullptr) {
        const int parsed = ParsePosixAccessAclXattr(&updated, access_acl->value,
                                                    access_acl->value_length, is_directory, cache);
        if (parsed != 0) return parsed;
        // The new access entries come first, then the inherit-only entries the file had.
        CopyInheritOnlyEntries(&updated, current);
      }
      if (default_acl != nullptr) {
        // When an access ACL was given too, current is empty here, so the access entries parsed
        // above are not doubled.
        CopyAccessEntries(&updated, current);
        const int parsed = ParsePosixDefaultAclXattr(
            &updated, default_acl->value, default_acl->value_length, is_directory, cache);
        // Parsing finishes before SetAcl, so a malformed part returns with the file's ACL
        // unchanged, even if the other part was valid.
        if (parsed != 0) return parsed;
      }
      operations->SetAcl(access.snapshot_version, access.file_or_directory_id, updated);
      rest = remaining({access_acl, default_acl});
    }
    // Runs after the ACL write and outside its gate, also when no ACL was given; rest is then the
    // whole set.
    operations->SetXAttrs(access.snapshot_version, access.file_or_directory_id, rest);
    return 0;
  }));
}

// An ordinary attribute is removed by name. The POSIX ACL names are not: removing one means
// writing back the ACL without that part.
int HighlevelAdapter::removexattr(const char* path, const char* name) {
  if (options()->disable_xattrs_) return -ENOSYS;
  return static_cast<int>(RunOperation(kOpRemovexattr, [&]() -> int64_t {
    const std::string attribute = name;
    if (IsRefusedOrdinaryXattrName(attribute)) return -EOPNOTSUPP;
    const std::string stored =
        IsSpecialXattrName(attribute) ? StripUserXattrNamespace(attribute) : attribute;
    const EffectiveVolumeAccess access = Resolve(MakeAbsolutePath(path), false, false, false);
    // A volume of a multi-volume mount that is not open has no attributes to remove.
    if (access.inode_operations == nullptr) return -ENODATA;
    VolumeInodeOperations* operations = AsVolumeOperations(access);
    if (!IsPosixAclXattrName(stored)) {
      operations->RemoveXAttr(access.snapshot_version, access.file_or_directory_id, stored);
      return 0;
    }
    // Held from the read to the write, so a part written meanwhile by setxattr or setacl is not
    // overwritten with an older state.
    const GateScope lock(AclWriteGate(access), CurrentRequestDeadlineMs(), AclWriteText);
    pbrpc::AccessControlList current;
    getacl(path, &current);
    pbrpc::AccessControlList updated;
    // Removing the default ACL keeps the access entries; removing the access ACL keeps the
    // inherit-only ones.
    if (stored == kPosixAclDefaultXattrName) {
      CopyAccessEntries(&updated, current);
    } else {
      CopyInheritOnlyEntries(&updated, current);
    }
    operations->SetAcl(access.snapshot_version, access.file_or_directory_id, updated);
    return 0;
  }));
}

int HighlevelAdapter::listxattr(const char* path, char* list, size_t size) {
  if (options()->disable_xattrs_) return -ENOSYS;
  // A null list is allowed only for the size query.
  CHECK(size == 0 || list != nullptr) << "list != nullptr";
  return static_cast<int>(RunOperation(kOpListxattr, [&]() -> int64_t {
    const EffectiveVolumeAccess access = Resolve(MakeAbsolutePath(path), false, true, true);
    pbrpc::XAttrs xattrs;
    AsVolumeOperations(access)->ListXattrs(access.snapshot_version, access.file_or_directory_id,
                                           &xattrs);
    int64_t total = 0;
    // Names are packed one after another, each with its terminating zero. Names of 6 and 7
    // characters start at 0 and 7 and need 15 bytes: size 15 fits, size 14 gives ERANGE at the
    // second name, and size 0 returns 15 without copying.
    for (const pbrpc::XAttr& xattr : xattrs.xattrs()) {
      const std::string& listed = xattr.name();
      if (IsRefusedOrdinaryXattrName(listed)) continue;
      const int64_t start = total;
      total += static_cast<int64_t>(listed.size()) + 1;
      if (size == 0) continue;
      // Tested before the copy, so nothing is written past size; names that fitted before are
      // already in the buffer.
      if (total > static_cast<int64_t>(size)) return -ERANGE;
      memcpy(list + start, listed.c_str(), listed.size() + 1);
    }
    // The host's answer is an int: a longer list is more than any caller can take.
    if (total > std::numeric_limits<int32_t>::max()) return -E2BIG;
    return total;
  }));
}

// Returns the stored ACL or, if the file has none, one built from its mode, so success does not
// prove that an ACL is stored. setxattr and removexattr rely on this for the part they keep.
int HighlevelAdapter::getacl(const char* path, pbrpc::AccessControlList* acl) {
  return static_cast<int>(RunOperation(kOpGetacl, [&]() -> int64_t {
    const std::string effective_path = MakeAbsolutePath(path);
    // The root of a multi-volume mount lists volumes and belongs to none of them, so there is no
    // file to ask.
    if (multi_volume() && effective_path == "/") return -ENOSYS;
    const EffectiveVolumeAccess access = Resolve(effective_path, true, false, false);
    // A volume of a multi-volume mount that is not open: no ACL to read, as getxattr answers.
    if (access.inode_operations == nullptr) return -ENODATA;
    VolumeInodeOperations* operations = AsVolumeOperations(access);
    operations->GetAcl(access.snapshot_version, access.file_or_directory_id, acl);
    if (acl->entries_size() == 0) {
      pbrpc::Stat stat;
      // GetAttr requires both validity outputs; only the mode is used.
      int attribute_validity = 0;
      int entry_validity = 0;
      operations->GetAttr(access.snapshot_version, access.file_or_directory_id, &stat,
                          &attribute_validity, &entry_validity);
      CreateAclFromMode(stat.posix_attrs().mode(), acl);
    }
    return 0;
  }));
}

int HighlevelAdapter::setacl(const char* path, const pbrpc::AccessControlList& acl) {
  return static_cast<int>(RunOperation(kOpSetacl, [&]() -> int64_t {
    const EffectiveVolumeAccess access = Resolve(MakeAbsolutePath(path), false, true, true);
    // The same gate as in setxattr and removexattr, so a whole-ACL write cannot fall between their
    // read and their write. The message is passed on as given, without being made canonical.
    const GateScope lock(AclWriteGate(access), CurrentRequestDeadlineMs(), AclWriteText);
    AsVolumeOperations(access)->SetAcl(access.snapshot_version, access.file_or_directory_id, acl);
    return 0;
  }));
}

}  // namespace norvane
