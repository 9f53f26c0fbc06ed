// Extended attributes and ACLs of LowlevelAdapter: the volume's stored attributes, the three ACL
// attribute names over the file's ACL, the status page port and the access-key registration.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/acls/acl_canonicalizer.h"
#include "client/acls/acl_model.h"
#include "client/acls/nfs4_acl_xattr.h"
#include "client/acls/posix_acl_parser.h"
#include "client/base/exceptions.h"
#include "client/base/string.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/log/logging.h"
#include "client/posix/acl_xattr_support.h"
#include "client/posix/fuse_options.h"
#include "client/posix/lowlevel_adapter.h"
#include "client/posix/posix_helper.h"
#include "client/rpc/access/access_key_repository.h"
#include "client/http/http_server.h"
#include "client/threads/operation_context.h"
#include "client/threads/request_deadline.h"
#include "client/volume/client_implementation.h"
#include "client/volume/multi_volume_operations.h"
#include "client/volume/volume_helpers.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace norvane {

namespace {

constexpr const char* kPosixAclAccess = kPosixAclAccessXattrName;
constexpr const char* kPosixAclDefault = kPosixAclDefaultXattrName;
constexpr const char* kNfs4Acl = kNfs4AclXattrName;
constexpr char kStatusPagePort[] = "norvane.statuspage_port";
constexpr char kAccessKey[] = "norvane.access_key";
// Serves getxattr twice: as the length reported for a size query on a "norvane." name, and as the
// bound above which a special attribute is answered with an explanatory text. With a buffer of
// 65536 bytes, a value of 60000 bytes is copied, while one of 70000 bytes is replaced by the text.
constexpr int kSpecialXattrSizeLimit = 65536;

bool IsDirectory(const struct stat& attributes) { return S_ISDIR(attributes.st_mode); }

// The file's attributes through the adapter's own getattr (its own frame); its result.
int GetAttributes(LowlevelAdapter* adapter, const std::string& volume, uint64_t ino,
                  struct stat* attributes) {
  // getattr also reports a validity time; the ACL conversions have no use for it, so it is
  // dropped.
  int timeout = 0;
  return adapter->getattr(volume, ino, attributes, &timeout, nullptr);
}

}  // namespace

// Maps the name a caller used to the name the volume is asked for. Special names are tested first,
// so they stay reachable when user_xattr_ is off; any other name passes only with user_xattr_ on
// and when it is not a system name. On refusal `*stored` is left unwritten, so callers must return
// the error before using it.
int LowlevelAdapter::StoredXattrName(const std::string& name, std::string* stored) const {
  if (IsSpecialXattrName(name)) {
    *stored = StripUserXattrNamespace(name);
    return 0;
  }
  if (!options_->user_xattr_ || IsSystemXattrName(name)) return -EOPNOTSUPP;
  *stored = name;
  return 0;
}

// Picks the gate that serializes ACL writes to one file. The key is volume UUID, file id and
// snapshot version, so the access must already be resolved by GetVolumeByInode; without inode
// operations the UUID part is empty. WritePosixAclPart and StoreAcl must both come here for their
// writes to exclude each other.
Gate* LowlevelAdapter::AclWriteGate(const EffectiveVolumeAccess& access) {
  const std::string uuid =
      access.inode_operations != nullptr ? access.inode_operations->GetVolumeUuid() : "";
  return acl_write_locks_.For(uuid, access.file_or_directory_id, access.snapshot_version);
}

// Answers from four sources in turn: the status page port, the NFSv4 ACL, the POSIX ACL parts and
// the volume's stored attributes. Throughout, a size of 0 asks only for the length and `value` is
// not used for it. Returns the length or a negative errno.
int LowlevelAdapter::getxattr(const std::string& volume, uint64_t ino, const char* name,
                              char* value, size_t size) {
  if (options_->disable_xattrs_) return -ENOSYS;
  if (const int refused = CheckXattrName(name); refused != 0) return refused;
  const std::string attribute = name;
  return RetryOnStaleId(volume, ino, [&](uint64_t current) {
    return RunOperation(kOpGetxattr, volume, current, true, [&](uint64_t translated) {
      // Handled before the name mapping and before any volume is looked up, so the port can be
      // read whatever user_xattr_ says. A port of 8080 is the text "8080", hence length 4 for a
      // size query.
      if (attribute == kStatusPagePort) {
        const std::string text = std::to_string(client_->http_server()->GetPort());
        if (size == 0) return static_cast<int>(text.size());
        return CopyXattrValue(text, value, size);
      }
      std::string stored;
      if (const int refused = StoredXattrName(attribute, &stored); refused != 0) return refused;
      // With volumes not kept open, reading an ACL does not open a volume.
      const bool open_if_required = keepVolumesOpen.Get() || !IsAclXattrName(attribute);
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, translated, true, open_if_required, &access);
      // No operations means the volume was not opened for this read. This test has to precede
      // AsVolumeOperations, which throws on a null pointer and would turn "no such attribute" into
      // an I/O error.
      if (access.inode_operations == nullptr) return -ENODATA;
      VolumeInodeOperations* operations = AsVolumeOperations(access);

      if (attribute == kNfs4Acl) {
        pbrpc::AccessControlList acl;
        // Asks for the mode fallback, so a file without a stored ACL still shows the entries
        // derived from its mode. The result of getacl is ignored on purpose: a negative errno
        // simply leaves the list as it is.
        getacl(volume, translated, &acl, true);  // an ACL that cannot be read counts as empty
        struct stat attributes {};
        if (const int failed = GetAttributes(this, volume, translated, &attributes); failed != 0) {
          return failed;
        }
        return Nfs4AclXattrValue(acl, IsDirectory(attributes), value, size);
      }
      if (IsPosixAclXattrName(attribute)) {
        pbrpc::AccessControlList acl;
        // Without the mode fallback, unlike the NFSv4 branch: a file that has only a mode must
        // answer -ENODATA, the usual sign for ACL tools to work from the mode bits.
        getacl(volume, translated, &acl, false);
        if (acl.entries_size() == 0) return -ENODATA;
        // The length needs no file type, so a size query is answered before the extra getattr.
        if (size == 0) {
          return GetPosixAclXattrSize(acl, PosixAclPartOf(attribute),
                                      operations->GetCredentialsCache(),
                                      operations->GetVolumeName());
        }
        struct stat attributes {};
        if (const int failed = GetAttributes(this, volume, translated, &attributes); failed != 0) {
          return failed;
        }
        return ConvertAclToPosixXattr(
            acl, PosixAclPartOf(attribute), value, size, IsDirectory(attributes),
            operations->GetCredentialsCache(),
            operations->GetVolumeUuid() + ":" + std::to_string(access.file_or_directory_id.get()),
            operations->GetVolumeName());
      }
      if (size == 0) {
        // The real length is not looked up for these names; the fixed limit is returned instead.
        // The test is on the name as the caller gave it, so a name starting with "user." goes on
        // to GetXAttrSize.
        if (StartsWith(attribute, "norvane.")) return kSpecialXattrSizeLimit;
        int length = 0;
        if (!operations->GetXAttrSize(access.snapshot_version, access.file_or_directory_id,
                                      stored, &length)) {
          return -ENODATA;
        }
        return length;
      }
      std::string found;
      if (!operations->GetXAttr(access.snapshot_version, access.file_or_directory_id, stored,
                                &found)) {
        return -ENODATA;
      }
      // Three outcomes follow: a value that fits is copied; a special one above the 65536 limit is
      // replaced by a text, since a caller who trusted the size query could never fetch it;
      // everything else gets -ERANGE. So 60000 bytes with a buffer of 1000 give -ERANGE, and the
      // caller can retry with a larger one.
      if (found.size() <= size) return CopyXattrValue(found, value, size);
      if (found.size() > static_cast<size_t>(kSpecialXattrSizeLimit) &&
          IsSpecialXattrName(attribute)) {
        const std::string description =
            operations->GetVolumeUuid() + ":" + std::to_string(access.file_or_directory_id.get());
        LOG(ERROR) << "Cannot return system attribute " << attribute << " for file "
                   << description << " as its value is too big: " << found;
        return CopyXattrValue("Value is larger (" + std::to_string(found.size()) +
                           ") than proided buffer (" + std::to_string(size) + "). " +
                           "Please see log",
                       value, size);
      }
      return -ERANGE;
    });
  });
}

// Reached from setxattr with the name as the caller wrote it. The checks run from the name over
// the mount options and the caller's identity to the content, and nothing reaches the repository
// until all have passed.
int LowlevelAdapter::RegisterAccessKey(const std::string& name, const char* value, size_t size) {
  // The registration binds keys that sign other requests: it is taken only from a privileged
  // process on this machine, and never through the NFS path or the "user." name.
  if (name != kAccessKey) {
    LOG(ERROR) << "Refused access key registration through " << name << ": register it as "
               << kAccessKey << " on a local mount";
    return -EPERM;
  }
  if (options_->default_permissions_) {
    LOG(ERROR) << "Can't register access key since default_permissions "
               << "are enabled. Mount with --no-default-permissions";
    return -EINVAL;
  }
  OperationContext* caller = OperationContext::Get();
  // Local means two things together: no client name is attached to the operation, and the process
  // id is known.
  const bool local = caller != nullptr && caller->GetClientName().empty() &&
                     caller->GetLocalPid() != OperationContext::kNoPid;
  // Privileged is root or the user this process itself runs as. The effective uid is cast to the
  // signed type in which the context holds its uid, so both sides compare alike.
  const bool privileged =
      caller != nullptr && (caller->GetUid() == 0 ||
                            caller->GetUid() == static_cast<int32_t>(geteuid()));
  if (!local || !privileged) {
    LOG(ERROR) << "Refused access key registration: only a privileged local caller may register "
                  "access keys";
    return -EPERM;
  }
  // A null value becomes the empty string whatever `size` says, so no bytes are read through it.
  const std::string json(value != nullptr ? value : "", value != nullptr ? size : 0);
  // A context key is registered only for the context the caller itself works in.
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
  // The parse above runs with exceptions off: malformed text yields a discarded value, for which
  // is_object() is false, rather than a throw. The object test also has to come first because the
  // lookups by key need an object.
  if (parsed.is_object() && parsed.contains("access_key_scope") &&
      parsed["access_key_scope"] == "context") {
    const auto context = parsed.find("access_context");
    const std::string own = caller->GetAccessKeyId();
    // The caller's own key id carries an "@" before the context name: a document with
    // access_context "blue" is accepted only from a caller whose key id is "@blue". A missing or
    // non-string access_context is refused as well.
    if (context == parsed.end() || !context->is_string() ||
        own != "@" + context->get<std::string>()) {
      LOG(ERROR) << "Refused access key registration for an access context the caller does not "
                    "work in";
      return -EPERM;
    }
  }
  // An injected repository takes precedence; the default is the process-wide instance, where
  // PosixOperationContext::GenerateUserCredentials looks up keys by uid.
  AccessKeyRepository& repository =
      access_keys_ != nullptr ? *access_keys_ : AccessKeyRepository::Instance();
  repository.RegisterAccessKeyFromJson(kAccessKey, json);
  return 0;
}

// Sends the value to one of four places: the access-key registration, the NFSv4 ACL, one POSIX ACL
// part or the volume's attributes. Name and size are checked before any operation starts.
int LowlevelAdapter::setxattr(const std::string& volume, uint64_t ino, const char* name,
                              const char* value, size_t size, int flags) {
  if (options_->disable_xattrs_) return -ENOSYS;
  if (const int refused = CheckXattrName(name); refused != 0) return refused;
  if (const int refused = CheckXattrValueSize(size); refused != 0) return refused;
  const std::string attribute = name;
  return RetryOnStaleId(volume, ino, [&](uint64_t current) {
    return RunOperation(kOpSetxattr, volume, current, true, [&](uint64_t translated) {
      std::string stored;
      if (const int refused = StoredXattrName(attribute, &stored); refused != 0) return refused;
      // Compares the mapped name, not the given one, so that every spelling that maps to the key
      // attribute ends in RegisterAccessKey, which refuses all but the exact name. Testing
      // `attribute` would let the others be stored in the volume as ordinary attributes.
      if (stored == kAccessKey) return RegisterAccessKey(attribute, value, size);
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, translated, false, true, &access);
      if (attribute == kNfs4Acl) {
        pbrpc::AccessControlList acl;
        // The range test must come before the cast, since the parser takes a signed 32-bit length.
        if (size > static_cast<size_t>(INT32_MAX) ||
            !ParseNfs4AclXattr(value, static_cast<int32_t>(size), &acl)) {
          return -EOPNOTSUPP;
        }
        struct stat attributes {};
        if (const int failed = GetAttributes(this, volume, translated, &attributes); failed != 0) {
          return failed;
        }
        pbrpc::AccessControlList canonical;
        CanonicalizeAcl(acl, &canonical, IsDirectory(attributes));
        // No gate is held on this path, so StoreAcl is told to take it. The whole ACL is replaced,
        // so nothing has to be read under the gate first.
        return StoreAcl(volume, translated, canonical, false);
      }
      if (IsPosixAclXattrName(attribute)) {
        // A null value means removal to WritePosixAclPart; let through, a set without data would
        // delete that part of the ACL.
        if (value == nullptr) return -EINVAL;
        return WritePosixAclPart(volume, translated, attribute, value, size);
      }
      AsVolumeOperations(access)->SetXAttr(access.snapshot_version, access.file_or_directory_id,
                                           stored, value, size, flags);
      return 0;
    });
  });
}

// Replaces or, with a null `value`, removes one of the two POSIX parts of the file's ACL and keeps
// the other. It reads the stored ACL, builds the new one and stores it, all under the file's gate.
// Returns 0, a negative errno, or 1 when a removal finds no ACL.
int LowlevelAdapter::WritePosixAclPart(const std::string& volume, uint64_t ino,
                                       const std::string& name, const char* value,
                                       size_t size) {
  EffectiveVolumeAccess access;
  GetVolumeByInode(volume, ino, false, true, &access);
  CredentialsCache* cache = GetCredentialsCacheFor(access);
  if (cache == nullptr) return -EINVAL;
  // Taken before the read and held until StoreAcl returns. Otherwise two writers, one setting the
  // access part and one the default part, could both start from the same old ACL, and the later
  // store would undo the earlier. The wait is given the request's deadline.
  const GateScope lock(AclWriteGate(access), CurrentRequestDeadlineMs(), AclWriteText);
  const bool removal = value == nullptr;
  pbrpc::AccessControlList current;
  // A file without a stored ACL contributes the ACL of its mode to a write, nothing to a removal.
  getacl(volume, ino, &current, !removal);
  pbrpc::AccessControlList updated;
  if (removal) {
    if (current.entries_size() == 0) return 1;  // nothing stored as ACL: remove the attribute
  } else {
    struct stat attributes {};
    if (const int failed = GetAttributes(this, volume, ino, &attributes); failed != 0) {
      return failed;
    }
    const int parsed =
        name == kPosixAclDefault
            ? ParsePosixDefaultAclXattr(&updated, value, size, IsDirectory(attributes), cache)
            : ParsePosixAccessAclXattr(&updated, value, size, IsDirectory(attributes), cache);
    if (parsed != 0) return parsed;
  }
  // The part not written stays as it is.
  if (name == kPosixAclDefault) {
    CopyAccessEntries(&updated, current);
  } else {
    CopyInheritOnlyEntries(&updated, current);
  }
  // `true` says that the gate is already held; StoreAcl would otherwise wait for the gate this
  // very call owns.
  return StoreAcl(volume, ino, updated, true);
}

int LowlevelAdapter::removexattr(const std::string& volume, uint64_t ino, const char* name) {
  if (options_->disable_xattrs_) return -ENOSYS;
  if (const int refused = CheckXattrName(name); refused != 0) return refused;
  const std::string attribute = name;
  return RetryOnStaleId(volume, ino, [&](uint64_t current) {
    return RunOperation(kOpRemovexattr, volume, current, true, [&](uint64_t translated) {
      std::string stored;
      if (const int refused = StoredXattrName(attribute, &stored); refused != 0) return refused;
      if (IsPosixAclXattrName(attribute)) {
        const int result = WritePosixAclPart(volume, translated, attribute, nullptr, 0);
        // 0 and negative results are final. 1 means the file has no ACL entries, so the name is
        // removed below like an ordinary stored attribute.
        if (result != 1) return result;
      }
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, translated, false, true, &access);
      AsVolumeOperations(access)->RemoveXAttr(access.snapshot_version,
                                              access.file_or_directory_id, stored);
      return 0;
    });
  });
}

// Writes the names one after another, each with its terminating zero byte, and returns the total
// length. With size 0 it only counts: "user.a" and "norvane.id" need 7 + 11 = 18 bytes, the second
// starting at offset 7.
int LowlevelAdapter::listxattr(const std::string& volume, uint64_t ino, char* list, size_t size) {
  if (options_->disable_xattrs_) return -ENOSYS;
  CHECK(size == 0 || list != nullptr) << "list != nullptr";
  return RetryOnStaleId(volume, ino, [&](uint64_t current) {
    return RunOperation(kOpListxattr, volume, current, true, [&](uint64_t translated) {
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, translated, false, true, &access);
      pbrpc::XAttrs xattrs;
      AsVolumeOperations(access)->ListXattrs(access.snapshot_version,
                                             access.file_or_directory_id, &xattrs);
      int32_t total = 0;
      for (const pbrpc::XAttr& xattr : xattrs.xattrs()) {
        const std::string& name = xattr.name();
        // Mirrors StoredXattrName, so that the list does not offer names which a later getxattr
        // would refuse with -EOPNOTSUPP.
        if (!IsSpecialXattrName(name) && (IsSystemXattrName(name) || !options_->user_xattr_)) {
          continue;
        }
        const int32_t start = total;
        total += static_cast<int32_t>(name.size()) + 1;
        if (size == 0) continue;
        // Checked before each copy, so nothing is written past `size`. Names copied earlier stay
        // in the buffer, whose content means nothing after -ERANGE.
        if (total > static_cast<int32_t>(size)) return -ERANGE;
        memcpy(list + start, name.c_str(), name.size() + 1);
      }
      return static_cast<int>(total);
    });
  });
}

// Returns the number of entries, so a positive result is success and 0 means an empty ACL. The
// attributes are fetched first because the mode is what `fill_from_mode` builds entries from when
// none are stored.
int LowlevelAdapter::getacl(const std::string& volume, uint64_t ino,
                            pbrpc::AccessControlList* acl, bool fill_from_mode) {
  return RetryOnStaleId(volume, ino, [&](uint64_t current) {
    return RunOperation(kOpGetacl, volume, current, true, [&](uint64_t translated) {
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, translated, false, true, &access);
      VolumeInodeOperations* operations = AsVolumeOperations(access);
      pbrpc::Stat stat;
      try {
        int attribute_lifetime = 0;
        int entry_lifetime = 0;
        operations->GetAttr(access.snapshot_version, access.file_or_directory_id, &stat,
                            &attribute_lifetime, &entry_lifetime);
      } catch (const PosixErrorException& e) {
        // Only a denied attribute read is tolerated; other errors leave the operation. Clearing
        // `stat` makes has_posix_attrs() false, which is what switches the fallback off below.
        if (e.GetErrno() != EACCES) throw;
        stat.Clear();  // the ACL is still returned, without the mode fallback
      }
      operations->GetAcl(access.snapshot_version, access.file_or_directory_id, acl);
      if (acl->entries_size() == 0 && fill_from_mode && stat.has_posix_attrs() &&
          stat.posix_attrs().has_mode()) {
        CreateAclFromMode(stat.posix_attrs().mode(), acl);
      }
      return acl->entries_size();
    });
  });
}

// Stores the list as given, without the canonical ordering step that setxattr applies to an NFSv4
// value. `acl` must not be null.
int LowlevelAdapter::setacl(const std::string& volume, uint64_t ino,
                            const pbrpc::AccessControlList* acl) {
  return StoreAcl(volume, ino, *acl, false);
}

// The common end of all ACL writes here. `locked` must be true exactly when the caller already
// holds the gate of this file.
int LowlevelAdapter::StoreAcl(const std::string& volume, uint64_t ino,
                              const pbrpc::AccessControlList& acl, bool locked) {
  return RetryOnStaleId(volume, ino, [&](uint64_t current) {
    return RunOperation(kOpSetacl, volume, current, true, [&](uint64_t translated) {
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, translated, false, true, &access);
      // Optional because the gate is taken conditionally, yet must outlive the `if` and cover
      // SetAcl. It is looked up after GetVolumeByInode since its key needs the resolved file id.
      std::optional<GateScope> lock;
      if (!locked) lock.emplace(AclWriteGate(access), CurrentRequestDeadlineMs(), AclWriteText);
      AsVolumeOperations(access)->SetAcl(access.snapshot_version, access.file_or_directory_id,
                                         acl);
      return 0;
    });
  });
}

}  // namespace norvane
