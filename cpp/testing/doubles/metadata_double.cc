/*
 * Answers metadata RPCs from an in-memory inode table, so that client code runs against a volume
 * without a metadata service. Handle routes a request by its interface id; for POSIX calls it
 * first builds the caller from the credentials. A map from procedure id to handler then picks the
 * table method, and the Answer template parses the message that method takes. An open of a regular
 * file hands out a signed capability when storage devices are configured, and later size, truncate
 * and segment calls present that capability in place of credentials. One mutex, taken before a
 * table method runs, makes each operation's checks and changes one step.
 */
#include "testing/doubles/metadata_double.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <type_traits>
#include <utility>

#include "client/base/clock.h"
#include "client/io/file_size_record.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.client.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCMANAGEMENT.client.h"
#include "metadata/MRCMANAGEMENT.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"

namespace norvane::testing {
namespace {

// The nine rwx bits plus set-user-id, set-group-id and sticky. Masking with it keeps a request
// from changing the file type: 0100644 & 07777 is 0644.
constexpr uint32_t kPermissionBits = 07777;
// The block size reported in stats and used to round allocated bytes; the on-disk format takes its
// block size from the options instead.
constexpr int32_t kBlockSize = 4096;
// These three have the values of the bits in one octal digit of a mode, so that Allowed can
// compare a wanted access directly with a shifted mode.
constexpr int kRead = 4;
constexpr int kWrite = 2;
constexpr int kExecute = 1;
// The most segments a file's layout grows to through get_or_create_segment.
constexpr int kMaxSegmentsPerFile = 4096;

// Whole seconds of the system clock, without the options' time offset: that offset moves
// capability expiry, not file timestamps.
int64_t NowS() {
  return GetClock()->GetSystemTimeNs() / 1000000000;
}

bool IsDirectory(uint32_t mode) {
  return S_ISDIR(mode);
}

Response Errno(pbrpc::POSIXErrno posix_errno, const std::string& text) {
  return ErrnoResponse(posix_errno, text);
}

// Parses the request of `request` into a `Request` and answers it with `serve`.
template <typename Request, typename Handler>
Response Serve(const RecordedRequest& request, Handler serve) {
  // `serve` runs only on a message that parsed; otherwise the error that ParseRequest filled in is
  // the answer.
  Request message;
  Response error;
  if (!ParseRequest(request, &message, &error)) return error;
  return serve(message);
}

// The request message that a method of the table answers.
template <typename Method>
struct RequestOf;
// Matches a non-const member function that returns Response and takes the request first; `Rest`
// absorbs a caller parameter. A handler declared const or static does not match and fails to
// compile when it is put in a handler map.
template <typename Table, typename Request, typename... Rest>
struct RequestOf<Response (Table::*)(const Request&, Rest...)> {
  using Type = Request;
};

// Parses the call's request for `kMethod` of `table` and answers it with that method; a method
// that takes the caller gets `caller`.
template <auto kMethod, typename Table, typename Caller>
Response Answer(const RecordedRequest& request, Table* table, const Caller& caller) {
  using Request = typename RequestOf<decltype(kMethod)>::Type;
  // The handler runs inside Serve, while `message` is still alive, so a table method may keep
  // references into the request until it returns.
  return Serve<Request>(request, [&](const Request& message) {
    // Decided at compile time from the method's signature: Lookup takes the caller, whereas
    // GetAttr takes the request alone and the caller is dropped.
    if constexpr (std::is_invocable_v<decltype(kMethod), Table*, const Request&, const Caller&>) {
      return (table->*kMethod)(message, caller);
    } else {
      return (table->*kMethod)(message);
    }
  });
}

}  // namespace

// On whose behalf a POSIX call runs. Handle builds one per request, and the permission checks of
// the table read nothing else about the user.
struct MetadataDouble::Caller {
  std::string user;
  // The first group of the credentials, which new files get.
  std::string primary_group;
  // Stays empty when the credentials list no groups, even though primary_group is then the user
  // name; the group bits of a file are matched against this set alone.
  std::set<std::string> groups;
  bool superuser = false;
};

// One record serves every file type; which fields count depends on the type bits in `mode`. The
// table holds the records by value and hands out pointers to them.
struct MetadataDouble::Inode {
  int64_t id = 0;
  uint32_t mode = 0;  // file type and permission bits
  std::string owner;
  std::string group;
  int64_t atime_s = 0;
  int64_t mtime_s = 0;
  int64_t ctime_s = 0;
  int64_t crtime_s = 0;
  int64_t size = 0;
  // Names of the file; for a directory 2 plus one for each subdirectory. Zero marks an inode
  // without a name: Forget may then erase it, and RenewCredentials reports it as deleted.
  int32_t nlinks = 0;
  std::string symlink_target;
  int64_t rdev = 0;
  // Raised by each truncation in place. UpdateFileSize ignores a size record from a lower epoch,
  // so a late report cannot undo a truncation.
  int64_t truncate_epoch = 0;
  bool immutable = false;  // the system attribute a set-attributes request can change
  std::map<std::string, std::string> xattrs;
  // Kept apart from `acl`, so that an ACL without entries differs from no ACL.
  bool has_acl = false;
  pbrpc::AccessControlList acl;
  // Directories: name -> file id, and the parent (the root is its own parent).
  std::map<std::string, int64_t> entries;
  // Stays 0 for anything but a directory; IsAncestor ends its walk on that value.
  int64_t parent = 0;
  // The names of the file: (directory id, name).
  std::set<std::pair<int64_t, std::string>> links;
  // Regular files, from their first open on a volume with storage devices.
  bool has_layout = false;
  // Segments follow each other without gaps from offset 0, and the version goes up when
  // GetOrCreateSegment extends them.
  pbrpc::FileLayout layout;
  // The devices of the file's stripes, in order.
  std::vector<int64_t> devices;
  // What update_file_size said of the file's erasure coding.
  MetadataDouble::EcFileRecord ec;
};

// The inode table and the operations on it. REQUIRES: the double's mutex is held for every call.
class MetadataDouble::Table {
 public:
  // Keeps a pointer to the options, not a copy: they must outlive the table, and a change made to
  // them later, such as a new time offset, is seen by the next call.
  explicit Table(const MetadataDoubleOptions& options) : options_(&options) {
    Inode root;
    root.id = kRootId;
    root.mode = S_IFDIR | (options.root_mode & kPermissionBits);
    root.owner = options.root_owner;
    root.group = options.root_group;
    root.nlinks = 2;
    // With the root as its own parent, ".." in the root leads back to the root, and a walk upwards
    // has a place to stop.
    root.parent = kRootId;
    Touch(&root, true, true, true);
    // Copied from ctime rather than read from the clock again, so that both are equal even when a
    // second passes in between.
    root.crtime_s = root.ctime_s;
    inodes_[kRootId] = std::move(root);
  }

  // Counts the root and also files that lost their last name but were not yet forgotten.
  int64_t size() const { return static_cast<int64_t>(inodes_.size()); }
  // Read by FTruncate alone: a size change through SetAttr or an open with O_TRUNC truncates in
  // place whatever this says.
  void set_replace_on_truncate_to_zero(bool replace) { replace_on_truncate_to_zero_ = replace; }

  // ---- Lookups and checks.

  Inode* Find(int64_t id) {
    // Nodes of a std::map do not move, so the pointer stays valid while other inodes are added; it
    // ends only when this inode is erased. Create and Rename rely on this when they hold several
    // inodes at once.
    const auto found = inodes_.find(id);
    return found == inodes_.end() ? nullptr : &found->second;
  }

  // The directory `id` for an operation on its entries that needs `access` on it; null with
  // `*error` set otherwise.
  Inode* Directory(int64_t id, const Caller& caller, int access, Response* error) {
    // The checks run from existence to type to permission, so a missing id gives ENOENT and a
    // plain file ENOTDIR, whoever asks.
    Inode* directory = Find(id);
    if (directory == nullptr) {
      *error = Errno(pbrpc::POSIX_ERROR_ENOENT, "no such directory " + std::to_string(id));
      return nullptr;
    }
    if (!IsDirectory(directory->mode)) {
      *error = Errno(pbrpc::POSIX_ERROR_ENOTDIR, std::to_string(id) + " is not a directory");
      return nullptr;
    }
    if (!Allowed(*directory, caller, access)) {
      *error = Denied(caller, *directory);
      return nullptr;
    }
    return directory;
  }

  // Makes no permission check: methods that need one do it on the inode they get back.
  Inode* File(int64_t id, Response* error) {
    Inode* inode = Find(id);
    if (inode == nullptr) {
      *error = Errno(pbrpc::POSIX_ERROR_ENOENT, "no such file " + std::to_string(id));
    }
    return inode;
  }

  // The entry `name` of `directory` (also "." and ".."); null when there is none.
  Inode* Child(const Inode& directory, const std::string& name) {
    // "." and ".." are worked out here and are not stored in `entries`, which is why an empty
    // directory is simply one with an empty map.
    if (name == ".") return Find(directory.id);
    if (name == "..") return Find(directory.parent);
    const auto found = directory.entries.find(name);
    return found == directory.entries.end() ? nullptr : Find(found->second);
  }

  // Exactly one class of mode bits counts, and all bits in `access` must be granted. With mode
  // 0640, a group member who wants to write gets granted = (0640 >> 3) & 7 = 4, and 4 & 2 is not
  // 2, so the answer is no. An `access` of 0 is granted to everyone.
  static bool Allowed(const Inode& inode, const Caller& caller, int access) {
    if (caller.superuser) {
      // Even a superuser executes only what someone may execute.
      return (access & kExecute) == 0 || IsDirectory(inode.mode) || (inode.mode & 0111) != 0;
    }
    // The owner is matched first and does not fall back to the other classes: under mode 0077 the
    // owner gets 0 although everyone else gets 7.
    int granted;
    if (caller.user == inode.owner) {
      granted = (inode.mode >> 6) & 7;
    } else if (caller.groups.count(inode.group) > 0) {
      granted = (inode.mode >> 3) & 7;
    } else {
      granted = inode.mode & 7;
    }
    return (granted & access) == access;
  }

  // For changes that write permission alone does not allow, such as a new mode or ACL.
  static bool OwnerOrSuperuser(const Inode& inode, const Caller& caller) {
    return caller.superuser || caller.user == inode.owner;
  }

  // EACCES says that the mode bits refuse the access; NotPermitted's EPERM says that the operation
  // belongs to the owner or a superuser.
  static Response Denied(const Caller& caller, const Inode& inode) {
    return Errno(pbrpc::POSIX_ERROR_EACCES,
                 "permission denied for " + caller.user + " on " + std::to_string(inode.id));
  }

  static Response NotPermitted(const Caller& caller, const Inode& inode) {
    return Errno(pbrpc::POSIX_ERROR_EPERM,
                 "operation not permitted for " + caller.user + " on " + std::to_string(inode.id));
  }

  // With the sticky bit on `directory` only the owner of the entry or of the directory removes
  // or renames the entry.
  static bool MayRemoveEntry(const Inode& directory, const Inode& entry, const Caller& caller) {
    // Comes on top of write access to the directory, which the callers have already checked.
    if ((directory.mode & S_ISVTX) == 0 || caller.superuser) return true;
    return caller.user == entry.owner || caller.user == directory.owner;
  }

  // Success carries no error, so callers test error.has_value(). A name is one path component: a
  // slash inside it would make the paths that Namespace joins ambiguous, and "." or ".." would
  // hide behind the names Child works out itself.
  static Response CheckName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return Errno(pbrpc::POSIX_ERROR_EINVAL, "invalid name \"" + name + "\"");
    }
    return Response::Success();
  }

  // Reads the clock once, so that all timestamps set by one call are equal.
  static void Touch(Inode* inode, bool atime, bool mtime, bool ctime) {
    const int64_t now = NowS();
    if (atime) inode->atime_s = now;
    if (mtime) inode->mtime_s = now;
    if (ctime) inode->ctime_s = now;
  }

  // ---- Building and removing.

  Inode* Create(Inode* directory, const std::string& name, uint32_t mode, const Caller& caller) {
    // Checks nothing: the caller must have made sure that the name is valid and free and that the
    // directory may be written. An existing entry would be overwritten here while its inode still
    // counted the name.
    Inode inode;
    // Ids only grow and are not given out twice, so an old id or capability cannot reach a newer
    // file.
    inode.id = next_id_++;
    inode.mode = mode;
    inode.owner = caller.user;
    inode.group = caller.primary_group;
    if ((directory->mode & S_ISGID) != 0) {
      // A directory with the set-group-id bit hands its group (and, to directories, the bit) on.
      inode.group = directory->group;
      // In a directory of mode 02775 a new directory with mode 0755 becomes 02755; a new file
      // takes the group but not the bit.
      if (IsDirectory(mode)) inode.mode |= S_ISGID;
    }
    Touch(&inode, true, true, true);
    inode.crtime_s = inode.ctime_s;
    if (IsDirectory(mode)) {
      inode.nlinks = 2;
      inode.parent = directory->id;
      // The ".." of the new directory counts as a link to its parent; RemoveEntry takes it back.
      ++directory->nlinks;
    } else {
      inode.nlinks = 1;
    }
    // The link set and the directory's entry describe the same name from both sides and must
    // change together, as Replace, Rename and the open answers read `links`.
    inode.links.insert({directory->id, name});
    directory->entries[name] = inode.id;
    Touch(directory, false, true, true);
    const int64_t id = inode.id;
    inodes_[id] = std::move(inode);
    // Looks the inode up again, because the local one has been moved from; callers need the
    // address of the stored record.
    return Find(id);
  }

  // Takes the entry `name` (naming `entry`) out of `directory`.
  void RemoveEntry(Inode* directory, const std::string& name, Inode* entry) {
    // Leaves the inode in the table. Rmdir and Rename erase a removed directory themselves, while
    // a file without names waits for Forget so that its data can still be found.
    directory->entries.erase(name);
    entry->links.erase({directory->id, name});
    if (IsDirectory(entry->mode)) {
      --directory->nlinks;
      // A directory has a single name, so losing it leaves no links, whatever the count was.
      entry->nlinks = 0;
    } else {
      --entry->nlinks;
    }
    Touch(entry, false, false, true);
    Touch(directory, false, true, true);
  }

  // Whether `ancestor` is `id` or one of the directories above it.
  bool IsAncestor(int64_t ancestor, int64_t id) {
    // Climbs parent by parent until it meets `ancestor` or a stop: the root, which is its own
    // parent, or parent 0. If 9 lies in 7 and 7 in 5, IsAncestor(5, 9) goes 9, 7, 5 and is true.
    while (true) {
      if (id == ancestor) return true;
      const Inode* inode = Find(id);
      if (inode == nullptr || inode->parent == id || inode->parent == 0) return false;
      id = inode->parent;
    }
  }

  // ---- Answers.

  void FillStat(const Inode& inode, const pbrpc::StatFilter* filter, pbrpc::Stat* stat) const {
    // File id and truncate epoch go out whatever the filter says; it can leave out only the POSIX
    // attributes, the extended attributes and the ACL. A null filter sends all of them.
    stat->set_file_id(inode.id);
    stat->mutable_system_attrs()->set_truncate_epoch(inode.truncate_epoch);
    if (inode.immutable) stat->mutable_system_attrs()->set_immutable(true);
    if (filter == nullptr || !filter->exclude_posix_attrs()) {
      pbrpc::PosixAttributes* attrs = stat->mutable_posix_attrs();
      attrs->set_owner(inode.owner);
      attrs->set_group(inode.group);
      attrs->set_mode(static_cast<int32_t>(inode.mode));
      attrs->set_atime_s(inode.atime_s);
      attrs->set_ctime_s(inode.ctime_s);
      attrs->set_mtime_s(inode.mtime_s);
      attrs->set_crtime_s(inode.crtime_s);
      attrs->set_size(inode.size);
      attrs->set_nlinks(inode.nlinks);
      if (S_ISLNK(inode.mode)) attrs->set_symlink_target(inode.symlink_target);
      if (S_ISCHR(inode.mode) || S_ISBLK(inode.mode)) attrs->set_rdev(inode.rdev);
      attrs->set_block_size(kBlockSize);
      // Rounds the size up to whole blocks: 0 gives 0, 1 gives 4096 and 4097 gives 8192. It is
      // derived from the size alone, not from what was stored.
      attrs->set_allocated_bytes((inode.size + kBlockSize - 1) / kBlockSize * kBlockSize);
    }
    // Without attributes the field stays unset rather than being sent as an empty list.
    if ((filter == nullptr || !filter->exclude_xattrs()) && !inode.xattrs.empty()) {
      for (const auto& [name, value] : inode.xattrs) {
        pbrpc::XAttr* xattr = stat->mutable_xattrs()->add_xattrs();
        xattr->set_name(name);
        xattr->set_value(value);
      }
    }
    if ((filter == nullptr || !filter->exclude_acl()) && inode.has_acl) {
      *stat->mutable_acl() = inode.acl;
    }
  }

  // Takes no caller, so any caller that knows the id gets the stat, whatever the mode says.
  Response GetAttr(const pbrpc::GetAttrRequest& request) {
    Response error;
    const Inode* inode = File(request.file_or_directory_id(), &error);
    if (inode == nullptr) return error;
    pbrpc::GetAttrResponse response;
    FillStat(*inode, request.has_stat_filter() ? &request.stat_filter() : nullptr,
             response.mutable_stat());
    return Response::Success(response);
  }

  Response Lookup(const pbrpc::LookupRequest& request, const Caller& caller) {
    Response error;
    // Search permission on the parent is enough; the mode of the entry found is not looked at.
    Inode* directory = Directory(request.parent_id(), caller, kExecute, &error);
    if (directory == nullptr) return error;
    const Inode* child = Child(*directory, request.name());
    if (child == nullptr) {
      return Errno(pbrpc::POSIX_ERROR_ENOENT,
                   "no entry \"" + request.name() + "\" in " + std::to_string(request.parent_id()));
    }
    pbrpc::LookupResponse response;
    FillStat(*child, request.has_stat_filter() ? &request.stat_filter() : nullptr,
             response.mutable_stat());
    return Response::Success(response);
  }

  // All checks come before the first change, so a refused request leaves the inode as it was even
  // when it asks for several attributes at once.
  Response SetAttr(const pbrpc::SetAttrRequest& request, const Caller& caller) {
    Response error;
    Inode* inode = File(request.file_or_directory_id(), &error);
    if (inode == nullptr) return error;
    const uint32_t to_set = request.to_set();
    const pbrpc::PosixAttributes& attrs = request.stbuf().posix_attrs();
    if ((to_set & (pbrpc::SETATTR_MODE | pbrpc::SETATTR_IMMUTABLE)) != 0 &&
        !OwnerOrSuperuser(*inode, caller)) {
      return NotPermitted(caller, *inode);
    }
    // Naming the present owner is no change and passes; any other owner takes a superuser.
    if ((to_set & pbrpc::SETATTR_UID) != 0 && attrs.owner() != inode->owner && !caller.superuser) {
      return NotPermitted(caller, *inode);
    }
    // Besides a superuser, the owner may change the group, but only to one of the owner's own
    // groups.
    if ((to_set & pbrpc::SETATTR_GID) != 0 && attrs.group() != inode->group && !caller.superuser &&
        !(caller.user == inode->owner && caller.groups.count(attrs.group()) > 0)) {
      return NotPermitted(caller, *inode);
    }
    // Type errors come before the permission check, so a directory answers EISDIR even to a caller
    // who may not write it.
    if ((to_set & pbrpc::SETATTR_SIZE) != 0) {
      if (IsDirectory(inode->mode)) {
        return Errno(pbrpc::POSIX_ERROR_EISDIR, std::to_string(inode->id) + " is a directory");
      }
      if (!S_ISREG(inode->mode)) {
        return Errno(pbrpc::POSIX_ERROR_EINVAL, std::to_string(inode->id) + " is no file");
      }
      if (!Allowed(*inode, caller, kWrite)) return Denied(caller, *inode);
    }
    // Times may be set by the owner, a superuser or anyone who may write the file.
    const uint32_t times = pbrpc::SETATTR_ATIME | pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME;
    if ((to_set & times) != 0 && !OwnerOrSuperuser(*inode, caller) &&
        !Allowed(*inode, caller, kWrite)) {
      return NotPermitted(caller, *inode);
    }

    if ((to_set & pbrpc::SETATTR_MODE) != 0) {
      // The group tested for the set-group-id bit is the one the file has before this request,
      // because SETATTR_GID is applied further down.
      uint32_t mode = static_cast<uint32_t>(attrs.mode()) & kPermissionBits;
      // Only members of the file's group may keep its set-group-id bit.
      if (!caller.superuser && caller.groups.count(inode->group) == 0) mode &= ~S_ISGID;
      // Only the permission bits are replaced: 0100644 with a requested 0755 becomes 0100755.
      inode->mode = (inode->mode & S_IFMT) | mode;
    }
    if ((to_set & pbrpc::SETATTR_IMMUTABLE) != 0) {
      inode->immutable = request.stbuf().system_attrs().immutable();
    }
    if ((to_set & pbrpc::SETATTR_UID) != 0) inode->owner = attrs.owner();
    if ((to_set & pbrpc::SETATTR_GID) != 0) inode->group = attrs.group();
    if ((to_set & pbrpc::SETATTR_SIZE) != 0) {
      inode->size = attrs.size();
      ++inode->truncate_epoch;
      // Comes before an explicit SETATTR_MTIME is applied, so a time sent in the same request wins
      // over the current one.
      Touch(inode, false, true, false);
    }
    if ((to_set & pbrpc::SETATTR_ATIME) != 0) inode->atime_s = attrs.atime_s();
    if ((to_set & pbrpc::SETATTR_MTIME) != 0) inode->mtime_s = attrs.mtime_s();
    // Any attribute change moves ctime to now, unless the request sets ctime itself.
    if ((to_set & pbrpc::SETATTR_CTIME) != 0) {
      inode->ctime_s = attrs.ctime_s();
    } else {
      Touch(inode, false, false, true);
    }
    pbrpc::SetAttrResponse response;
    FillStat(*inode, nullptr, response.mutable_stbuf());
    return Response::Success(response);
  }

  Response Access(const pbrpc::AccessRequest& request, const Caller& caller) {
    Response error;
    const Inode* inode = File(request.file_or_directory_id(), &error);
    if (inode == nullptr) return error;
    // With no flag of the three set, `access` stays 0 and the call only tests that the file
    // exists.
    int access = 0;
    if ((request.flags() & pbrpc::ACCESS_FLAGS_R_OK) != 0) access |= kRead;
    if ((request.flags() & pbrpc::ACCESS_FLAGS_W_OK) != 0) access |= kWrite;
    if ((request.flags() & pbrpc::ACCESS_FLAGS_X_OK) != 0) access |= kExecute;
    if (!Allowed(*inode, caller, access)) return Denied(caller, *inode);
    return Response::Success(pbrpc::AccessResponse());
  }

  // Lists a directory in chunks. With limit 2 and entries a and b, the first call collects ".",
  // ".." and a, sees that it has one too many, cuts a off and returns the cursor "..". The second
  // call starts at a, collects a and b and returns no cursor.
  Response Readdir(const pbrpc::ReaddirRequest& request, const Caller& caller) {
    Response error;
    Inode* directory = Directory(request.directory_id(), caller, kRead, &error);
    if (directory == nullptr) return error;
    const pbrpc::StatFilter* filter = request.has_stat_filter() ? &request.stat_filter() : nullptr;
    // The listing in order: ".", "..", then the names; the cursor names the last entry sent.
    std::vector<std::pair<std::string, int64_t>> listing;
    // The cursor is a name, not a position, so entries made or removed between two calls do not
    // shift the rest of the listing.
    const std::string& cursor = request.iteration_cursor();
    if (cursor.empty()) listing.push_back({".", directory->id});
    if (cursor.empty() || cursor == ".") listing.push_back({"..", directory->parent});
    auto from = directory->entries.begin();
    if (!cursor.empty() && cursor != "." && cursor != "..") {
      // The first name after the cursor, which works even when the entry named by the cursor has
      // been removed meanwhile.
      from = directory->entries.upper_bound(cursor);
    }
    // Zero means no limit: everything from the cursor on goes into one answer.
    const size_t limit = request.limit_directory_entries_count();
    // The chunk's entries and one more, which tells that the listing goes on: a chunk costs its
    // own size, not the rest of the directory.
    for (auto it = from; it != directory->entries.end() && (limit == 0 || listing.size() <= limit);
         ++it) {
      listing.push_back(*it);
    }
    const bool more = limit > 0 && listing.size() > limit;
    if (more) listing.resize(limit);

    pbrpc::ReaddirResponse response;
    for (const auto& [name, id] : listing) {
      pbrpc::DirectoryEntry* entry = response.add_entries();
      entry->set_name(name);
      // Looked up for each entry at answer time; with names_only the entry goes out without a
      // stat.
      const Inode* inode = Find(id);
      if (!request.names_only() && inode != nullptr) {
        FillStat(*inode, filter, entry->mutable_stbuf());
      }
    }
    // A missing cursor tells the client that the listing is complete.
    if (more) response.set_iteration_cursor(listing.back().first);
    // Done after the stats were filled, so the "." entry shows the access time from before this
    // listing.
    Touch(directory, true, false, false);
    return Response::Success(response);
  }

  // Opens by id when open_file_id is set, otherwise by parent and name. Only the second way can
  // create a file; the two then share the access check, the truncation and the answer.
  Response CreateOrOpen(const pbrpc::CreateOrOpenRequest& request, const Caller& caller) {
    const uint32_t flags = request.flags();
    const uint32_t access_mode = flags & pbrpc::SYSTEM_V_FCNTL_H_ACCESS_BITMASK;
    Response error;
    Inode* inode = nullptr;
    Inode* directory = nullptr;
    std::string name = request.file_name();
    bool created = false;
    // An open by id looks at no directory and ignores O_CREAT and O_EXCL; only the permissions of
    // the file itself count.
    if (request.open_file_id() != 0) {
      inode = File(request.open_file_id(), &error);
      if (inode == nullptr) return error;
    } else {
      // Asks only for search permission at first. Write permission is needed just for making an
      // entry, so an existing file opens in a directory the caller may not write.
      directory = Directory(request.parent_id(), caller, kExecute, &error);
      if (directory == nullptr) return error;
      inode = Child(*directory, name);
      if (inode != nullptr && (flags & pbrpc::SYSTEM_V_FCNTL_H_O_CREAT) != 0 &&
          (flags & pbrpc::SYSTEM_V_FCNTL_H_O_EXCL) != 0) {
        return Errno(pbrpc::POSIX_ERROR_EEXIST, "\"" + name + "\" exists");
      }
      if (inode == nullptr) {
        if ((flags & pbrpc::SYSTEM_V_FCNTL_H_O_CREAT) == 0) {
          return Errno(pbrpc::POSIX_ERROR_ENOENT,
                       "no entry \"" + name + "\" in " + std::to_string(directory->id));
        }
        // Reached only for a name that was not found and with O_CREAT set; "." and ".." have been
        // found by then, which leaves the empty name and names with a slash.
        const Response bad_name = CheckName(name);
        if (bad_name.error.has_value()) return bad_name;
        if (!Allowed(*directory, caller, kWrite | kExecute)) return Denied(caller, *directory);
        // The umask takes bits away from the requested mode: 0666 with umask 022 gives 0644.
        inode = Create(directory, name,
                       S_IFREG | (request.mode() & ~request.umask() & kPermissionBits), caller);
        created = true;
      }
    }
    // A file made by this call skips the access check, so its creator may write through this open
    // even when the mode is 0444.
    if (!created) {
      if (IsDirectory(inode->mode) && access_mode != pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY) {
        return Errno(pbrpc::POSIX_ERROR_EISDIR, std::to_string(inode->id) + " is a directory");
      }
      // Read-only asks for read, write-only for write, read-write for both. O_TRUNC adds write to
      // any of them, since it changes the file even when the open itself is read-only.
      int access = 0;
      if (access_mode != pbrpc::SYSTEM_V_FCNTL_H_O_WRONLY) access |= kRead;
      if (access_mode != pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY) access |= kWrite;
      if ((flags & pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC) != 0) access |= kWrite;
      if (!Allowed(*inode, caller, access)) return Denied(caller, *inode);
      if ((flags & pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC) != 0 && S_ISREG(inode->mode)) {
        inode->size = 0;
        // The new epoch goes out in the answer below, so the client's later size reports carry it
        // and are not taken for reports from before the truncation.
        ++inode->truncate_epoch;
        Touch(inode, false, true, true);
      }
      if (!request.no_atime_update()) Touch(inode, true, false, false);
    }
    pbrpc::openResponse response;
    response.set_truncate_epoch(inode->truncate_epoch);
    response.set_file_was_created(created);
    FillStat(*inode, nullptr, response.mutable_stat());
    // Set only for an open by name; then the parent and name are the ones the request used, which
    // matters for a file with several names.
    if (directory != nullptr) {
      response.set_parent_id(directory->id);
      response.set_file_name(name);
    } else if (!inode->links.empty()) {
      // An open by id names where the file is, as an open by name does: the client files the
      // open under that directory and name (its file-name prefetcher, its open-file table).
      response.set_parent_id(inode->links.begin()->first);
      // The set is ordered, so a file with several names reports the one in the directory with the
      // lowest id, and there the first name in order.
      response.set_file_name(inode->links.begin()->second);
    }
    AddLinks(*inode, &response);
    // Only regular files have data: directories, links and special files get no layout and no
    // capability. A write-only open receives a READ_WRITE capability, as everything but read-only
    // does.
    if (S_ISREG(inode->mode)) {
      FillDataPath(inode,
                   access_mode == pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY
                       ? pbrpc::FileAccessCapability::READ_ONLY
                       : pbrpc::FileAccessCapability::READ_WRITE,
                   &response);
    }
    return Response::Success(response);
  }

  static void AddLinks(const Inode& inode, pbrpc::openResponse* response) {
    for (const auto& [parent, link_name] : inode.links) {
      pbrpc::HardLink* link = response->add_links();
      link->set_parent_id(parent);
      link->set_file_name(link_name);
    }
  }

  // ---- The data path.

  int64_t NowMs() const {
    // The clock for capabilities, shifted by time_offset_ms, so that a test can let them expire
    // without waiting.
    return GetClock()->GetSystemTimeNs() / 1000000 + options_->time_offset_ms;
  }

  std::string GlobalFileId(int64_t id) const {
    return options_->volume_uuid + ":" + std::to_string(id);
  }

  // The file id of a global file id of this volume; 0 when it is none.
  int64_t ParseGlobalFileId(const std::string& global_id) const {
    // Splits at the last colon, so a volume id may contain colons itself. With an empty
    // volume_uuid in the options any prefix is accepted. For "vol:42" the loop below builds 4 and
    // then 42.
    const size_t colon = global_id.rfind(':');
    if (colon == std::string::npos || colon + 1 >= global_id.size() ||
        (!options_->volume_uuid.empty() &&
         global_id.compare(0, colon, options_->volume_uuid) != 0)) {
      return 0;
    }
    int64_t id = 0;
    for (size_t i = colon + 1; i < global_id.size(); ++i) {
      // The bound is tested before the multiplication: with id at most (INT64_MAX - 9) / 10, id *
      // 10 + 9 still fits.
      if (global_id[i] < '0' || global_id[i] > '9' || id > (INT64_MAX - 9) / 10) return 0;
      id = id * 10 + (global_id[i] - '0');
    }
    return id;
  }

  // Without storage devices no file gets a layout, opens carry no descriptor, and calls that
  // present a capability find no file.
  bool HasDataPath() const { return !options_->storage_devices.empty(); }

  // Goes into each segment and each descriptor alike. Encryption overrides the configured
  // persistent format.
  pbrpc::OnDiskFormat Format() const {
    pbrpc::OnDiskFormat format;
    format.set_block_size_bytes(options_->block_size);
    format.set_object_size_bytes(options_->object_size);
    format.set_crc_method(static_cast<pbrpc::OnDiskFormat::CrcMethod>(options_->crc_method));
    format.set_persistent_format(
        options_->encrypted ? pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH
                            : static_cast<pbrpc::PersistentFormat>(options_->persistent_format));
    return format;
  }

  bool ErasureCoded() const { return options_->data_stripes > 0; }
  // At least 1, because AddSegment and ReplicationFactor divide by it.
  int32_t PlainStripes() const { return std::max(1, options_->plain_stripes); }

  pbrpc::DistributionSchema Distribution() const {
    pbrpc::DistributionSchema distribution;
    if (ErasureCoded()) {
      distribution.set_data_stripe_count(options_->data_stripes);
      distribution.set_code_stripe_count(options_->parity_stripes);
      distribution.set_coding_method(pbrpc::DistributionSchema::REED_SOLOMON);
      distribution.set_striping_method(
          static_cast<pbrpc::DistributionSchema::StripingMethod>(options_->striping_method));
      return distribution;
    }
    distribution.set_data_stripe_count(PlainStripes());
    distribution.set_code_stripe_count(0);
    distribution.set_coding_method(pbrpc::DistributionSchema::NONE);
    distribution.set_striping_method(pbrpc::DistributionSchema::OBJECT_LEVEL);
    return distribution;
  }

  // The length of segment `index`: the explicit lengths in turn, the last one repeated.
  int64_t SegmentLength(int index) const {
    // With lengths {4, 8}, index 0 gives 4, index 1 gives 8 and index 5 gives 8 again.
    const std::vector<int64_t>& lengths = options_->segment_lengths;
    if (lengths.empty()) return options_->segment_length;
    return lengths[std::min<size_t>(static_cast<size_t>(index), lengths.size() - 1)];
  }

  // Appends one segment right behind the last one: after two segments of length 100 the third
  // starts at 200. The file's devices must be chosen before, and the layout version is left to the
  // caller, which may add several segments in one step.
  void AddSegment(Inode* inode) {
    const int count = inode->layout.segment_size();
    const int64_t start = count == 0 ? 0
                                     : inode->layout.segment(count - 1).start_offset() +
                                           inode->layout.segment(count - 1).length();
    pbrpc::Segment* segment = inode->layout.add_segment();
    segment->set_start_offset(start);
    segment->set_length(SegmentLength(count));
    if (ErasureCoded()) {
      // One device per data and parity stripe.
      for (const int64_t device : inode->devices) {
        pbrpc::ReplicaSet* stripe = segment->add_stripe();
        stripe->set_version(1);
        stripe->add_device_id(device);
      }
    } else {
      // The file's devices in turn, replication-factor devices per stripe.
      const size_t per_stripe =
          std::max<size_t>(1, inode->devices.size() / static_cast<size_t>(PlainStripes()));
      // Four devices and two stripes give two devices each: stripe 0 takes devices 0 and 1, stripe
      // 1 takes 2 and 3. With fewer devices than stripes the modulo lets stripes share a device.
      for (int i = 0; i < PlainStripes(); ++i) {
        pbrpc::ReplicaSet* stripe = segment->add_stripe();
        stripe->set_version(1);
        for (size_t j = 0; j < per_stripe; ++j) {
          stripe->add_device_id(
              inode->devices[(static_cast<size_t>(i) * per_stripe + j) % inode->devices.size()]);
        }
      }
    }
    *segment->mutable_on_disk_format() = Format();
    *segment->mutable_distribution() = Distribution();
    segment->set_replication_factor(ReplicationFactor(*inode));
    // Each segment gets a salt and key of its own, made once here and then sent with every copy of
    // the layout.
    if (options_->encrypted) {
      pbrpc::SegmentEncryptionKey* key = segment->mutable_encryption_key();
      key->set_key_derivation_salt(RandomBytes(16));
      key->set_key_version(1);
      key->set_segment_key(RandomBytes(64));
    }
  }

  std::string RandomBytes(size_t count) {
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random_() & 0xff);
    return bytes;
  }

  // Chooses the devices at the first open and keeps them from then on. REQUIRES: at least one
  // storage device, since the index is taken modulo their number; FillDataPath checks that.
  void EnsureLayout(Inode* inode) {
    if (inode->has_layout) return;
    const std::vector<int64_t>& devices = options_->storage_devices;
    const size_t count =
        ErasureCoded()
            ? std::min<size_t>(devices.size(), static_cast<size_t>(options_->data_stripes +
                                                                   options_->parity_stripes))
            : std::min<size_t>(devices.size(),
                               static_cast<size_t>(std::max(1, options_->replication_factor) *
                                                   PlainStripes()));
    // Takes neighbouring devices and wraps at the end: with 5 devices, count 3 and next_device_ 4
    // the file gets devices 4, 0 and 1. The count is capped by the number of devices, so none is
    // taken twice in this loop.
    for (size_t i = 0; i < count; ++i) {
      inode->devices.push_back(devices[(next_device_ + i) % devices.size()]);
    }
    // Moves the start by one for each file, which spreads the files over the devices.
    next_device_ = (next_device_ + 1) % devices.size();
    inode->has_layout = true;
    inode->layout.set_version(1);
    // Must follow the device choice above, as the segment's stripes are filled from
    // inode->devices.
    AddSegment(inode);
  }

  // Grants access to one file until an expiry time. MRC calls are allowed on the strength of it,
  // without the caller's name or groups.
  pbrpc::FileAccessCapability Capability(const Inode& inode,
                                         pbrpc::FileAccessCapability::Mode mode) const {
    pbrpc::FileAccessCapability capability;
    capability.set_global_file_id(GlobalFileId(inode.id));
    capability.set_global_expiration_timestamp_ms(NowMs() + options_->capability_lifetime_ms);
    for (const int64_t device : inode.devices) capability.add_allowed_device_id(device);
    capability.set_access_mode(mode);
    // Signing comes last, when all fields are set; a later change to a field needs a new
    // signature, as RenewCredentials makes one.
    SignCapability(options_->capability_key, &capability);
    return capability;
  }

  // The layout is copied as it is now; a client learns of segments added later through
  // GetOrCreateSegment or a renewed credential.
  void FillDescriptor(const Inode& inode, pbrpc::FileAccessCapability::Mode mode,
                      pbrpc::FileStorageDescriptor* descriptor) const {
    *descriptor->mutable_on_disk_format() = Format();
    *descriptor->mutable_distribution() = Distribution();
    *descriptor->mutable_file_layout() = inode.layout;
    *descriptor->mutable_access_capability() = Capability(inode, mode);
    descriptor->set_replication_factor(ReplicationFactor(inode));
  }

  // Erasure-coded stripes have one device each; plain stripes share the file's devices.
  int32_t ReplicationFactor(const Inode& inode) const {
    // Six devices on two stripes give 3. One device on two stripes gives 0 in the integer
    // division, which max raises to 1.
    return ErasureCoded()
               ? 1
               : std::max(1, static_cast<int32_t>(inode.devices.size()) / PlainStripes());
  }

  // A const form of Find, for the accessors of the double that only read.
  const Inode* FindInode(int64_t id) const {
    const auto found = inodes_.find(id);
    return found == inodes_.end() ? nullptr : &found->second;
  }

  // Adds to an open answer what the client needs to reach the storage devices. The first open of a
  // file is also where its layout is made.
  void FillDataPath(Inode* inode, pbrpc::FileAccessCapability::Mode mode,
                    pbrpc::openResponse* response) {
    if (!HasDataPath()) return;
    EnsureLayout(inode);
    FillDescriptor(*inode, mode, response->mutable_file_storage_descriptor());
    if (options_->io_policy != nullptr) {
      *response->mutable_effective_io_policy() = *options_->io_policy;
    } else {
      // Calling the mutable accessor is enough to make the field present, so the client gets an
      // empty policy rather than none.
      response->mutable_effective_io_policy();
    }
    if (options_->encrypted) {
      pbrpc::FileEncryptionContext* context = response->mutable_encryption_context();
      context->set_key_owner(pbrpc::FileEncryptionContext::SYSTEM);
      context->set_file_encryption_method(pbrpc::AES_XTS_256);
      context->set_key_derivation_method(pbrpc::FileEncryptionContext::HMAC_SHA256);
    }
  }

  // The file a capability grants access to; null with `*error` set when the capability is not
  // one this service signed, has expired or names no file.
  Inode* CapabilityFile(const pbrpc::FileAccessCapability& capability, Response* error) {
    // The signature is checked before any other field is read, so a capability with an altered
    // expiry or file id fails here and not further down.
    if (!IsCapabilitySigned(options_->capability_key, capability)) {
      *error = Response::Error(pbrpc::CAPABILITY_INVALID, "capability signature invalid");
      return nullptr;
    }
    // A capability is still accepted in the very millisecond of its expiry.
    if (capability.global_expiration_timestamp_ms() < NowMs()) {
      *error = Response::Error(pbrpc::CAPABILITY_INVALID, "capability expired");
      return nullptr;
    }
    Inode* inode = Find(ParseGlobalFileId(capability.global_file_id()));
    // The link count is not tested: a file that was unlinked while open keeps answering its
    // holders until it is forgotten. A file that never got a layout counts as missing.
    if (inode == nullptr || !inode->has_layout) {
      *error = Errno(pbrpc::POSIX_ERROR_ENOENT, "no such file " + capability.global_file_id());
      return nullptr;
    }
    return inode;
  }

  // Takes over a newer size reported by a client. A record that is not newer is skipped without an
  // error, and the answer carries the current mtime either way.
  Response UpdateFileSize(const pbrpc::UpdateFileSizeRequest& request) {
    Response error;
    Inode* inode = CapabilityFile(request.access_capability(), &error);
    if (inode == nullptr) return error;
    const auto& record = request.file_size_record();
    if (record.has_logical_size_in_bytes() && record.has_truncate_epoch()) {
      pbrpc::UpdateFileSizeRequest_FileSizeRecord current;
      current.set_logical_size_in_bytes(inode->size);
      current.set_truncate_epoch(inode->truncate_epoch);
      // After a truncation to epoch 2, a late record of epoch 1 is ignored whatever its size. A
      // record from the same or a higher epoch must still compare greater than the current one.
      if (record.truncate_epoch() >= inode->truncate_epoch &&
          CompareFileSizeRecords(&record, &current) > 0) {
        inode->size = record.logical_size_in_bytes();
        inode->truncate_epoch = record.truncate_epoch();
        // The mtime moves to now only when the request brings none; a time it brings is set below,
        // also when the size record was skipped.
        Touch(inode, false, !request.has_new_mtime_s(), true);
      }
    }
    if (request.has_new_mtime_s()) inode->mtime_s = request.new_mtime_s();
    if (request.has_restored_ec_file()) inode->ec.restored_ec_file = request.restored_ec_file();
    // Only remembered, so that a test can read it through EcRecord. Each new record replaces both
    // offset lists as a whole.
    if (request.has_ec_catchup_record()) {
      const auto& catchup = request.ec_catchup_record();
      inode->ec.has_catchup_record = true;
      inode->ec.segment_offsets_to_catchup.assign(catchup.segment_offsets_to_catchup().begin(),
                                                  catchup.segment_offsets_to_catchup().end());
      inode->ec.catched_up_segment_offsets.assign(catchup.catched_up_segment_offsets().begin(),
                                                  catchup.catched_up_segment_offsets().end());
      inode->ec.file_layout_version = catchup.file_layout_version();
    }
    pbrpc::UpdateFileSizeResponse response;
    response.set_new_mtime_s(inode->mtime_s);
    return Response::Success(response);
  }

  Response GetFileSizeAndTruncateEpoch(const pbrpc::GetFileSizeAndTruncateEpochRequest& request) {
    Response error;
    const Inode* inode = CapabilityFile(request.access_capability(), &error);
    if (inode == nullptr) return error;
    pbrpc::GetFileSizeAndTruncateEpochResponse response;
    response.set_file_size(inode->size);
    response.set_truncate_epoch(inode->truncate_epoch);
    return Response::Success(response);
  }

  // Sets a new size for the holder of a writable capability. It either changes the file in place
  // or, for size 0 with replacement switched on, puts a new file under the same names.
  Response FTruncate(const pbrpc::FTruncateRequest& request) {
    Response error;
    Inode* inode = CapabilityFile(request.access_capability(), &error);
    if (inode == nullptr) return error;
    if (request.access_capability().access_mode() == pbrpc::FileAccessCapability::READ_ONLY) {
      return Errno(pbrpc::POSIX_ERROR_EACCES, "capability is read-only");
    }
    if (request.new_file_size() < 0) {
      return Errno(pbrpc::POSIX_ERROR_EINVAL, "negative size");
    }
    pbrpc::FTruncateResponse response;
    if (request.new_file_size() == 0 && replace_on_truncate_to_zero_) {
      // From here on the names lead to `fresh`. The capability in the request still names the old
      // id, so the answer includes a whole open response with a capability for the new one.
      Inode* fresh = Replace(inode);
      response.set_truncate_epoch(fresh->truncate_epoch);
      pbrpc::openResponse* open = response.mutable_open_response();
      open->set_truncate_epoch(fresh->truncate_epoch);
      // The new version is a file this call created: the client replaces its I/O object only
      // for an answer that says so.
      open->set_file_was_created(true);
      FillStat(*fresh, nullptr, open->mutable_stat());
      AddLinks(*fresh, open);
      FillDataPath(fresh, request.access_capability().access_mode(), open);
      return Response::Success(response);
    }
    // A size above the present one is taken as well; the epoch goes up for growing and shrinking
    // alike.
    inode->size = request.new_file_size();
    ++inode->truncate_epoch;
    Touch(inode, false, true, true);
    response.set_truncate_epoch(inode->truncate_epoch);
    return Response::Success(response);
  }

  // A new, empty file under a new id takes the names of `old`, which stays without names until
  // it is forgotten.
  Inode* Replace(Inode* old) {
    // Owner, mode, attributes, ACL and names carry over. Size, truncate epoch, layout and devices
    // start anew; the layout is made when FillDataPath runs for the new file.
    Inode fresh;
    fresh.id = next_id_++;
    fresh.mode = old->mode;
    fresh.owner = old->owner;
    fresh.group = old->group;
    fresh.xattrs = old->xattrs;
    fresh.has_acl = old->has_acl;
    fresh.acl = old->acl;
    fresh.nlinks = old->nlinks;
    fresh.links = std::move(old->links);
    Touch(&fresh, true, true, true);
    fresh.crtime_s = fresh.ctime_s;
    for (const auto& [parent, name] : fresh.links) {
      // Each directory entry is pointed at the new id; a name left behind would still open the old
      // file.
      if (Inode* directory = Find(parent)) directory->entries[name] = fresh.id;
    }
    // Cleared explicitly, since a moved-from set is not guaranteed to be empty.
    old->links.clear();
    // With no links left, Forget erases the old inode and returns its descriptor, through which
    // its data is deleted.
    old->nlinks = 0;
    const int64_t id = fresh.id;
    inodes_[id] = std::move(fresh);
    return Find(id);
  }

  // Returns the layout together with a fresh capability of the same access mode. Without an offset
  // it changes nothing; with one it first extends the layout until a segment covers that offset.
  Response GetOrCreateSegment(const pbrpc::GetOrCreateSegmentRequest& request) {
    Response error;
    Inode* inode = CapabilityFile(request.access_capability(), &error);
    if (inode == nullptr) return error;
    if (request.has_offset()) {
      if (request.offset() < 0) return Errno(pbrpc::POSIX_ERROR_EINVAL, "negative offset");
      // Computed anew on each call, as AddSegment moves the end. There is a last segment to read,
      // because CapabilityFile accepts only files with a layout and a layout starts with one
      // segment.
      const auto end = [&] {
        const pbrpc::Segment& last = inode->layout.segment(inode->layout.segment_size() - 1);
        return last.start_offset() + last.length();
      };
      if (request.offset() >= end()) {
        // Whole layouts go out with every answer: a file grows to a bounded number of segments,
        // so that an offset far out answers an error instead of growing the table for hours.
        int count = inode->layout.segment_size();
        // A dry run that adds up lengths without touching the layout. With one segment of 100 and
        // offset 250, reach goes 100, 200, 300 and covers the offset, so two segments are then
        // added.
        int64_t reach = end();
        while (request.offset() >= reach && count < kMaxSegmentsPerFile) {
          const int64_t length = SegmentLength(count++);
          // A length of zero or less would not bring the end closer, and the second test keeps the
          // sum within int64_t; either way the offset is answered as out of reach.
          if (length <= 0 || reach > std::numeric_limits<int64_t>::max() - length) break;
          reach += length;
        }
        // The refusal comes before the first AddSegment, so a request that fails leaves layout and
        // version as they were.
        if (request.offset() >= reach) {
          return Errno(pbrpc::POSIX_ERROR_EINVAL,
                       "offset " + std::to_string(request.offset()) + " beyond the " +
                           std::to_string(kMaxSegmentsPerFile) + " segments of a file");
        }
        while (request.offset() >= end()) AddSegment(inode);
        // Raised once per call, however many segments were added.
        inode->layout.set_version(inode->layout.version() + 1);
      }
    }
    pbrpc::GetOrCreateSegmentResponse response;
    *response.mutable_file_layout() = inode->layout;
    *response.mutable_access_capability() =
        Capability(*inode, request.access_capability().access_mode());
    return Response::Success(response);
  }

  // The directory and the free name of a new entry; null with `*error` set otherwise.
  Inode* NewEntryDirectory(int64_t parent_id, const std::string& name, const Caller& caller,
                           Response* error) {
    // Asks for search permission first and for write permission last, so an existing name answers
    // EEXIST even to a caller who could not have made it. "." and ".." exist in every directory
    // and end the same way.
    Inode* directory = Directory(parent_id, caller, kExecute, error);
    if (directory == nullptr) return nullptr;
    if (Child(*directory, name) != nullptr) {
      *error = Errno(pbrpc::POSIX_ERROR_EEXIST, "\"" + name + "\" exists");
      return nullptr;
    }
    *error = CheckName(name);
    if (error->error.has_value()) return nullptr;
    if (!Allowed(*directory, caller, kWrite | kExecute)) {
      *error = Denied(caller, *directory);
      return nullptr;
    }
    return directory;
  }

  Response Mkdir(const pbrpc::MkdirRequest& request, const Caller& caller) {
    Response error;
    Inode* directory = NewEntryDirectory(request.parent_id(), request.name(), caller, &error);
    if (directory == nullptr) return error;
    // The umask applies as for files: 0777 with umask 027 gives 0750.
    const Inode* inode =
        Create(directory, request.name(),
               S_IFDIR | (request.mode() & ~request.umask() & kPermissionBits), caller);
    pbrpc::MkdirResponse response;
    FillStat(*inode, nullptr, response.mutable_stat());
    return Response::Success(response);
  }

  Response Symlink(const pbrpc::SymlinkRequest& request, const Caller& caller) {
    Response error;
    Inode* directory = NewEntryDirectory(request.parent_id(), request.name(), caller, &error);
    if (directory == nullptr) return error;
    // The umask is not applied to a symbolic link; its mode is 0777 whatever the caller asks.
    Inode* inode = Create(directory, request.name(), S_IFLNK | 0777, caller);
    inode->symlink_target = request.link();
    // The size of a symbolic link is the length of its target path.
    inode->size = static_cast<int64_t>(request.link().size());
    pbrpc::SymlinkResponse response;
    response.set_timestamp_s(inode->ctime_s);
    FillStat(*inode, nullptr, response.mutable_stat());
    return Response::Success(response);
  }

  Response CreateSpecialFile(const pbrpc::CreateSpecialFileRequest& request, const Caller& caller) {
    // A mode without type bits is refused, as are directories and symbolic links, which have calls
    // of their own. Regular files are accepted.
    const uint32_t type = request.mode() & S_IFMT;
    if (type != S_IFREG && type != S_IFIFO && type != S_IFCHR && type != S_IFBLK &&
        type != S_IFSOCK) {
      return Errno(pbrpc::POSIX_ERROR_EINVAL,
                   "no special file type in mode " + std::to_string(request.mode()));
    }
    // Decided before the directory is looked up, so it is the answer even when the parent does not
    // exist.
    if ((type == S_IFCHR || type == S_IFBLK) && !caller.superuser) {
      return Errno(pbrpc::POSIX_ERROR_EPERM, "only a superuser makes device files");
    }
    Response error;
    Inode* directory = NewEntryDirectory(request.parent_id(), request.name(), caller, &error);
    if (directory == nullptr) return error;
    Inode* inode = Create(directory, request.name(),
                          type | (request.mode() & ~request.umask() & kPermissionBits), caller);
    // Stored for every type, but FillStat sends it only for character and block devices.
    inode->rdev = request.rdev();
    pbrpc::CreateSpecialFileResponse response;
    FillStat(*inode, nullptr, response.mutable_stat());
    return Response::Success(response);
  }

  Response Readlink(const pbrpc::ReadlinkRequest& request) {
    Response error;
    const Inode* inode = File(request.file_or_directory_id(), &error);
    if (inode == nullptr) return error;
    // Tested on the type bits, so that an ordinary file answers EINVAL instead of an empty target.
    if (!S_ISLNK(inode->mode)) {
      return Errno(pbrpc::POSIX_ERROR_EINVAL, std::to_string(inode->id) + " is no symbolic link");
    }
    pbrpc::ReadlinkResponse response;
    response.set_link_target_path(inode->symlink_target);
    return Response::Success(response);
  }

  Response Link(const pbrpc::LinkRequest& request, const Caller& caller) {
    Response error;
    Inode* inode = File(request.file_or_directory_id(), &error);
    if (inode == nullptr) return error;
    // A directory must keep a single name: its one `parent`, the link count set to 0 on removal
    // and the listing in Namespace all depend on it.
    if (IsDirectory(inode->mode)) {
      return Errno(pbrpc::POSIX_ERROR_EPERM, "hard link to directory " + std::to_string(inode->id));
    }
    Inode* directory =
        NewEntryDirectory(request.new_parent_id(), request.new_name(), caller, &error);
    if (directory == nullptr) return error;
    // Entry, link set and link count must change together; a count that is too low would let
    // Forget erase a file that still has a name.
    directory->entries[request.new_name()] = inode->id;
    inode->links.insert({directory->id, request.new_name()});
    ++inode->nlinks;
    Touch(inode, false, false, true);
    Touch(directory, false, true, true);
    pbrpc::LinkResponse response;
    FillStat(*inode, nullptr, response.mutable_stat());
    return Response::Success(response);
  }

  // The directory `parent_id` in which `caller` may write and search, and the inode its entry
  // `name` names; false with `*error` set when either is missing.
  bool FindEntry(int64_t parent_id, const std::string& name, const Caller& caller,
                 Inode** directory, Inode** inode, Response* error) {
    *directory = Directory(parent_id, caller, kWrite | kExecute, error);
    if (*directory == nullptr) return false;
    // Searches the stored entries rather than calling Child, so "." and ".." are not found and
    // cannot be removed through here.
    const auto found = (*directory)->entries.find(name);
    if (found == (*directory)->entries.end()) {
      *error = Errno(pbrpc::POSIX_ERROR_ENOENT, "no entry \"" + name + "\"");
      return false;
    }
    *inode = Find(found->second);
    return true;
  }

  Response Unlink(const pbrpc::UnlinkRequest& request, const Caller& caller) {
    Response error;
    Inode* directory = nullptr;
    Inode* inode = nullptr;
    if (!FindEntry(request.parent_id(), request.name(), caller, &directory, &inode, &error)) {
      return error;
    }
    if (IsDirectory(inode->mode)) {
      return Errno(pbrpc::POSIX_ERROR_EISDIR, "\"" + request.name() + "\" is a directory");
    }
    if (!MayRemoveEntry(*directory, *inode, caller)) return NotPermitted(caller, *inode);
    // The inode stays in the table even when this was its last name: clients that have it open go
    // on using it until Forget.
    RemoveEntry(directory, request.name(), inode);
    pbrpc::UnlinkResponse response;
    // Filled after the removal, so the link count in the answer tells the client whether the file
    // still has a name.
    FillStat(*inode, nullptr, response.mutable_stat());
    response.set_timestamp_unlink_s(directory->mtime_s);
    return Response::Success(response);
  }

  Response Rmdir(const pbrpc::RmdirRequest& request, const Caller& caller) {
    // These two are answered first, as FindEntry would report both as missing.
    if (request.name() == ".") return Errno(pbrpc::POSIX_ERROR_EINVAL, "rmdir of \".\"");
    if (request.name() == "..") return Errno(pbrpc::POSIX_ERROR_ENOTEMPTY, "rmdir of \"..\"");
    Response error;
    Inode* directory = nullptr;
    Inode* inode = nullptr;
    if (!FindEntry(request.parent_id(), request.name(), caller, &directory, &inode, &error)) {
      return error;
    }
    if (!IsDirectory(inode->mode)) {
      return Errno(pbrpc::POSIX_ERROR_ENOTDIR, "\"" + request.name() + "\" is not a directory");
    }
    if (!inode->entries.empty()) {
      return Errno(pbrpc::POSIX_ERROR_ENOTEMPTY, "\"" + request.name() + "\" is not empty");
    }
    if (!MayRemoveEntry(*directory, *inode, caller)) return NotPermitted(caller, *inode);
    // Saved now, because the erase below destroys the inode and the answer still needs its id.
    const int64_t id = inode->id;
    RemoveEntry(directory, request.name(), inode);
    // A directory has no data on the devices, so it goes at once and does not wait for Forget.
    inodes_.erase(id);
    pbrpc::RmdirResponse response;
    response.set_directory_id(id);
    response.set_timestamp_s(directory->mtime_s);
    return Response::Success(response);
  }

  // Runs every check before the first change, so a failed rename leaves both directories
  // untouched. Its order is: drop an existing target, take the old name out, put the new one in,
  // then correct parents and times.
  Response Rename(const pbrpc::RenameRequest& request, const Caller& caller) {
    Response error;
    Inode* from = Directory(request.parent_id(), caller, kWrite | kExecute, &error);
    if (from == nullptr) return error;
    Inode* to = Directory(request.new_parent_id(), caller, kWrite | kExecute, &error);
    if (to == nullptr) return error;
    // Only stored entries are searched, so "." and ".." as a source answer ENOENT.
    const auto found = from->entries.find(request.name());
    if (found == from->entries.end()) {
      return Errno(pbrpc::POSIX_ERROR_ENOENT, "no entry \"" + request.name() + "\"");
    }
    Inode* source = Find(found->second);
    error = CheckName(request.new_name());
    if (error.error.has_value()) return error;
    if (!MayRemoveEntry(*from, *source, caller)) return NotPermitted(caller, *source);
    const bool source_is_directory = IsDirectory(source->mode);
    // Moving a into a/b would cut both off from the root. The walk starts at the target directory,
    // so moving a directory into itself is caught as well.
    if (source_is_directory && IsAncestor(source->id, to->id)) {
      return Errno(pbrpc::POSIX_ERROR_EINVAL, "rename of a directory below itself");
    }
    pbrpc::RenameResponse response;
    const auto existing = to->entries.find(request.new_name());
    if (existing != to->entries.end()) {
      Inode* target = Find(existing->second);
      if (target->id == source->id) {
        // Two names of one file: nothing changes.
        FillStat(*source, nullptr, response.mutable_stat());
        return Response::Success(response);
      }
      if (request.fail_if_target_exists()) {
        return Errno(pbrpc::POSIX_ERROR_EEXIST, "\"" + request.new_name() + "\" exists");
      }
      const bool target_is_directory = IsDirectory(target->mode);
      // A directory replaces only an empty directory, and a file replaces only something that is
      // not a directory.
      if (source_is_directory && !target_is_directory) {
        return Errno(pbrpc::POSIX_ERROR_ENOTDIR, "\"" + request.new_name() + "\" is no directory");
      }
      if (!source_is_directory && target_is_directory) {
        return Errno(pbrpc::POSIX_ERROR_EISDIR, "\"" + request.new_name() + "\" is a directory");
      }
      if (target_is_directory && !target->entries.empty()) {
        return Errno(pbrpc::POSIX_ERROR_ENOTEMPTY, "\"" + request.new_name() + "\" is not empty");
      }
      if (!MayRemoveEntry(*to, *target, caller)) return NotPermitted(caller, *target);
      // Tells the client which file lost its name.
      response.set_target_file_id(target->id);
      const int64_t target_id = target->id;
      RemoveEntry(to, request.new_name(), target);
      // A replaced directory is erased right away, which ends the `target` pointer; a replaced
      // file stays for Forget. The id was saved above for this reason.
      if (target_is_directory) inodes_.erase(target_id);
    }
    from->entries.erase(request.name());
    source->links.erase({from->id, request.name()});
    to->entries[request.new_name()] = source->id;
    source->links.insert({to->id, request.new_name()});
    // Within one directory the count of subdirectories does not change through the move. Between
    // two, the old parent loses the ".." link and the new one gains it; a replaced directory was
    // already subtracted by RemoveEntry.
    if (source_is_directory && from != to) {
      --from->nlinks;
      ++to->nlinks;
      source->parent = to->id;
    }
    Touch(source, false, false, true);
    Touch(from, false, true, true);
    if (!request.no_update_target_parent_directory_timestamps()) Touch(to, false, true, true);
    FillStat(*source, nullptr, response.mutable_stat());
    response.set_timestamp_rename_s(from->mtime_s);
    return Response::Success(response);
  }

  // Forgets files without names; the storage descriptors of those with data come back, so that
  // the client deletes the data.
  Response Forget(const pbrpc::ForgetRequest& request) {
    pbrpc::ForgetResponse response;
    for (const int64_t id : request.file_or_directory_id()) {
      const Inode* inode = Find(id);
      // Unknown ids, the root and files that still have a name are passed over without an error,
      // so repeating the call does no harm.
      if (inode == nullptr || id == kRootId || inode->nlinks != 0) continue;
      if (inode->has_layout) {
        // Must come before the erase, which destroys the layout and devices the descriptor is made
        // from.
        FillDescriptor(*inode, pbrpc::FileAccessCapability::READ_WRITE,
                       response.add_file_storage_descriptor());
      }
      inodes_.erase(id);
    }
    return Response::Success(response);
  }

  // The file `id` whose extended attributes or ACL the caller reads (`write` false) or changes.
  Inode* AttributeTarget(int64_t id, const Caller& caller, bool write, Response* error) {
    Inode* inode = File(id, error);
    if (inode == nullptr) return nullptr;
    // The owner may change attributes even when the mode gives no write permission; reading goes
    // by the mode bits alone.
    const bool allowed = write ? OwnerOrSuperuser(*inode, caller) || Allowed(*inode, caller, kWrite)
                               : Allowed(*inode, caller, kRead);
    if (!allowed) {
      *error = Denied(caller, *inode);
      return nullptr;
    }
    return inode;
  }

  Response GetXattr(const pbrpc::GetXattrRequest& request, const Caller& caller) {
    Response error;
    const Inode* inode = AttributeTarget(request.file_or_directory_id(), caller, false, &error);
    if (inode == nullptr) return error;
    pbrpc::GetXattrResponse response;
    const auto found = inode->xattrs.find(request.name());
    // A missing attribute is not an error: the answer succeeds with its value unset, unlike
    // RemoveXattr, which reports ENODATA.
    if (found != inode->xattrs.end()) response.set_value(found->second);
    return Response::Success(response);
  }

  Response ListXattr(const pbrpc::ListXattrRequest& request, const Caller& caller) {
    Response error;
    const Inode* inode = AttributeTarget(request.file_or_directory_id(), caller, false, &error);
    if (inode == nullptr) return error;
    pbrpc::ListXattrResponse response;
    for (const auto& [name, value] : inode->xattrs) {
      pbrpc::XAttr* xattr = response.add_xattrs();
      xattr->set_name(name);
      if (!request.names_only()) xattr->set_value(value);
    }
    return Response::Success(response);
  }

  // Checks one write of an extended attribute against its flags.
  static Response CheckXattrFlags(const Inode& inode, const std::string& name, uint32_t flags) {
    // Without flags a write creates or overwrites. CREATE demands that the attribute is missing
    // and REPLACE that it exists, so both together fail in either case.
    const bool exists = inode.xattrs.count(name) > 0;
    if ((flags & pbrpc::XATTR_FLAGS_CREATE) != 0 && exists) {
      return Errno(pbrpc::POSIX_ERROR_EEXIST, "attribute \"" + name + "\" exists");
    }
    if ((flags & pbrpc::XATTR_FLAGS_REPLACE) != 0 && !exists) {
      return Errno(pbrpc::POSIX_ERROR_ENODATA, "no attribute \"" + name + "\"");
    }
    if (name.empty()) return Errno(pbrpc::POSIX_ERROR_EINVAL, "empty attribute name");
    return Response::Success();
  }

  Response SetXattr(const pbrpc::SetXattrRequest& request, const Caller& caller) {
    Response error;
    Inode* inode = AttributeTarget(request.file_or_directory_id(), caller, true, &error);
    if (inode == nullptr) return error;
    error = CheckXattrFlags(*inode, request.name(), request.flags());
    if (error.error.has_value()) return error;
    inode->xattrs[request.name()] = request.value();
    Touch(inode, false, false, true);
    pbrpc::SetXattrResponse response;
    response.set_new_ctime_s(inode->ctime_s);
    return Response::Success(response);
  }

  Response SetXattrs(const pbrpc::SetXattrsRequest& request, const Caller& caller) {
    Response error;
    Inode* inode = AttributeTarget(request.file_or_directory_id(), caller, true, &error);
    if (inode == nullptr) return error;
    // All or nothing: every entry is checked before any is written.
    for (const pbrpc::XattrKeyValue& entry : request.key_value()) {
      error = CheckXattrFlags(*inode, entry.name(), static_cast<uint32_t>(entry.flags()));
      if (error.error.has_value()) return error;
    }
    // The entries were checked against the attributes as they were before the request and do not
    // see each other; when a name comes twice, the last value stays.
    for (const pbrpc::XattrKeyValue& entry : request.key_value()) {
      inode->xattrs[entry.name()] = entry.value();
    }
    Touch(inode, false, false, true);
    pbrpc::SetXattrResponse response;
    response.set_new_ctime_s(inode->ctime_s);
    return Response::Success(response);
  }

  Response RemoveXattr(const pbrpc::RemoveXattrRequest& request, const Caller& caller) {
    Response error;
    Inode* inode = AttributeTarget(request.file_or_directory_id(), caller, true, &error);
    if (inode == nullptr) return error;
    // erase returns the number of attributes removed, so one call both removes the attribute and
    // tells that it was missing.
    if (inode->xattrs.erase(request.name()) == 0) {
      return Errno(pbrpc::POSIX_ERROR_ENODATA, "no attribute \"" + request.name() + "\"");
    }
    Touch(inode, false, false, true);
    pbrpc::RemoveXattrResponse response;
    response.set_new_ctime_s(inode->ctime_s);
    return Response::Success(response);
  }

  Response SetAcl(const pbrpc::SetAclRequest& request, const Caller& caller) {
    Response error;
    Inode* inode = File(request.file_or_directory_id(), &error);
    if (inode == nullptr) return error;
    if (!OwnerOrSuperuser(*inode, caller)) return NotPermitted(caller, *inode);
    // The ACL is stored and sent back in stats; Allowed decides from the mode bits and does not
    // read it.
    inode->has_acl = request.has_acl();
    inode->acl = request.acl();
    Touch(inode, false, false, true);
    return Response::Success(pbrpc::SetAclResponse());
  }

  // The ACL travels inside the stat and is left unset there when the file has none.
  Response GetAcl(const pbrpc::GetAclRequest& request) {
    Response error;
    const Inode* inode = File(request.file_or_directory_id(), &error);
    if (inode == nullptr) return error;
    pbrpc::GetAclResponse response;
    FillStat(*inode, nullptr, response.mutable_stat());
    return Response::Success(response);
  }

  // Gives one answer per capability, in the order of the request. A bad one gets an error in its
  // own entry and does not fail the others.
  Response RenewCredentials(const pbrpc::RenewMultipleCredentialsRequest& request) {
    pbrpc::RenewMultipleCredentialsResponse response;
    for (const pbrpc::FileAccessCapability& capability : request.file_access_capability()) {
      pbrpc::RenewedCredentials* renewed = response.add_renewed_credentials();
      const std::string& global_id = capability.global_file_id();
      renewed->set_file_id(global_id);
      const int64_t id = ParseGlobalFileId(global_id);
      if (id == 0) {
        renewed->set_permanent_error(pbrpc::INVALID_GLOBAL_FILE_ID);
        continue;
      }
      const Inode* inode = Find(id);
      // Stricter than CapabilityFile: an unlinked file is reported as deleted here, although its
      // current capability still works until it expires or the file is forgotten.
      if (inode == nullptr || inode->nlinks == 0) {
        renewed->set_permanent_error(pbrpc::DELETED_FILE);
        continue;
      }
      // Only what this service signed is renewed, so that no one gets a changed grant signed.
      if (!IsCapabilitySigned(options_->capability_key, capability)) {
        renewed->set_permanent_error(pbrpc::INVALID_SIGNATURE);
        continue;
      }
      pbrpc::FileAccessCapability* fresh = renewed->mutable_file_access_capability();
      *fresh = capability;
      // Everything but the expiry is carried over from the presented capability. The signature
      // must be made after this line, or the next check would refuse it.
      fresh->set_global_expiration_timestamp_ms(NowMs() + options_->capability_lifetime_ms);
      SignCapability(options_->capability_key, fresh);
      if (inode->has_layout) *renewed->mutable_file_layout() = inode->layout;
    }
    return Response::Success(response);
  }

 private:
  // Points at the options of the double, whose setters change them under the same mutex that
  // guards this table.
  const MetadataDoubleOptions* const options_;
  // Keyed by file id. It must stay a container whose elements do not move on insertion, as the
  // methods hold pointers into it.
  std::map<int64_t, Inode> inodes_;
  int64_t next_id_ = kRootId + 1;
  size_t next_device_ = 0;
  bool replace_on_truncate_to_zero_ = false;
  // Seeded from the system, so keys and salts differ from run to run and a test cannot expect
  // fixed bytes.
  std::mt19937_64 random_{std::random_device{}()};
};

// The table reads options_ while it is being built, so options_ must be declared before table_ in
// the class.
MetadataDouble::MetadataDouble(MetadataDoubleOptions options)
    : options_(std::move(options)), table_(std::make_unique<Table>(options_)) {}

// Defined here because the unique_ptr needs the complete Table type to delete it.
MetadataDouble::~MetadataDouble() = default;

// Must name the interfaces that Handle tells apart: an id that is neither MRC nor management is
// treated there as a POSIX call.
std::vector<uint32_t> MetadataDouble::InterfaceIds() const {
  return {pbrpc::PosixFileService::kInterfaceId, pbrpc::MRCService::kInterfaceId,
          mrc::MrcManagement::kInterfaceId};
}

// Includes the root and unlinked files not yet forgotten, so a test can see whether the client
// cleaned up.
int64_t MetadataDouble::inode_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return table_->size();
}

// An unknown id gives the same default record as a file whose erasure coding was never reported.
MetadataDouble::EcFileRecord MetadataDouble::EcRecord(int64_t file_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Inode* inode = table_->FindInode(file_id);
  return inode != nullptr ? inode->ec : EcFileRecord{};
}

// Walks down from the root in name order under the lock, so the list shows one moment. A directory
// a holding x, next to a file b, gives /a, /a/x, /b. The root is not listed, and a file with two
// names appears twice.
std::vector<MetadataDouble::NamespaceEntry> MetadataDouble::Namespace() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<NamespaceEntry> entries;
  // Each name, followed by what its directory holds; a directory has one name, so it is
  // entered once.
  std::function<void(int64_t, const std::string&)> list = [&](int64_t directory_id,
                                                              const std::string& path) {
    const Inode* directory = table_->FindInode(directory_id);
    if (directory == nullptr) return;
    for (const auto& [name, id] : directory->entries) {
      const Inode* inode = table_->FindInode(id);
      if (inode == nullptr) continue;
      NamespaceEntry entry;
      entry.path = path + "/" + name;
      entry.file_id = id;
      entry.mode = inode->mode;
      entry.size = inode->size;
      entries.push_back(entry);
      // The path by value: the listing grows (and moves) while the directory is listed.
      if (S_ISDIR(inode->mode) && id != directory_id) list(id, entry.path);
    }
  };
  list(kRootId, "");
  return entries;
}

// Empty for an unknown file and for one that has not yet been opened on a volume with devices.
std::vector<int64_t> MetadataDouble::FileDevices(int64_t file_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Inode* inode = table_->FindInode(file_id);
  return inode != nullptr ? inode->devices : std::vector<int64_t>{};
}

// Also affects capabilities already handed out, since their expiry is compared with the shifted
// clock: one signed for 60000 ms is expired as soon as the offset grows by 60001.
void MetadataDouble::SetTimeOffsetMs(int64_t offset_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.time_offset_ms = offset_ms;
}

void MetadataDouble::SetReplaceOnTruncateToZero(bool replace) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_->set_replace_on_truncate_to_zero(replace);
}

// The pointer is shared, not the contents copied; null is allowed and makes the management call
// answer without a configuration.
void MetadataDouble::SetConfiguration(
    std::shared_ptr<const pbrpc::VolumeConfiguration> configuration) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.configuration = std::move(configuration);
}

Response MetadataDouble::Handle(const RecordedRequest& request) {
  // MRC and management calls leave before a caller is built: the former are judged by their
  // capability, the latter need no user.
  if (request.interface_id == pbrpc::MRCService::kInterfaceId) return HandleMrc(request);
  if (request.interface_id == mrc::MrcManagement::kInterfaceId) return HandleManagement(request);
  Caller caller;
  // An empty user name counts as no credentials at all.
  if (request.has_credentials && !request.credentials.username().empty()) {
    caller.user = request.credentials.username();
    caller.groups.insert(request.credentials.groups().begin(), request.credentials.groups().end());
    caller.primary_group =
        request.credentials.groups().empty() ? caller.user : request.credentials.groups(0);
  } else {
    // Without credentials a call runs as this user, whose rights are normally those of the "other"
    // bits.
    caller.user = "nobody";
    caller.primary_group = "nogroup";
    caller.groups.insert("nogroup");
  }
  // Looked up after the user is settled, so even "nobody" is a superuser when the options list it.
  caller.superuser = options_.superusers.count(caller.user) > 0;
  return HandlePosix(request, caller);
}

Response MetadataDouble::HandlePosix(const RecordedRequest& request, const Caller& caller) {
  using Service = pbrpc::PosixFileService;
  // Every request names its volume in field 1; one of another volume finds nothing here.
  pbrpc::GetAttrRequest volume_probe;
  // The partial parse accepts a message whose other fields do not fit GetAttrRequest. If it fails,
  // or the request names no volume, the call goes on and the handler's own parse decides.
  if (!options_.volume_uuid.empty() && volume_probe.ParsePartialFromString(request.message) &&
      volume_probe.has_volume_uuid() && volume_probe.volume_uuid() != options_.volume_uuid) {
    return Errno(pbrpc::POSIX_ERROR_ENOENT,
                 "volume " + volume_probe.volume_uuid() + " is not served here");
  }
  using Handler = Response (*)(const RecordedRequest&, Table*, const Caller&);
  // Built once and then only read, so it needs no lock. The entries are plain function pointers;
  // table and caller are passed in with each call.
  static const std::map<uint32_t, Handler> kHandlers = {
      {Service::kGetAttrProcId, Answer<&Table::GetAttr, Table, Caller>},
      {Service::kSetAttrProcId, Answer<&Table::SetAttr, Table, Caller>},
      {Service::kAccessProcId, Answer<&Table::Access, Table, Caller>},
      {Service::kLookupEntryProcId, Answer<&Table::Lookup, Table, Caller>},
      {Service::kReaddirProcId, Answer<&Table::Readdir, Table, Caller>},
      {Service::kCreateOrOpenProcId, Answer<&Table::CreateOrOpen, Table, Caller>},
      {Service::kReadlinkProcId, Answer<&Table::Readlink, Table, Caller>},
      {Service::kSymlinkProcId, Answer<&Table::Symlink, Table, Caller>},
      {Service::kCreateSpecialFileProcId, Answer<&Table::CreateSpecialFile, Table, Caller>},
      {Service::kLinkProcId, Answer<&Table::Link, Table, Caller>},
      {Service::kMkdirProcId, Answer<&Table::Mkdir, Table, Caller>},
      {Service::kUnlinkProcId, Answer<&Table::Unlink, Table, Caller>},
      {Service::kRenameProcId, Answer<&Table::Rename, Table, Caller>},
      {Service::kRmdirProcId, Answer<&Table::Rmdir, Table, Caller>},
      {Service::kForgetEntryProcId, Answer<&Table::Forget, Table, Caller>},
      {Service::kGetXattrProcId, Answer<&Table::GetXattr, Table, Caller>},
      {Service::kListXattrProcId, Answer<&Table::ListXattr, Table, Caller>},
      {Service::kSetXattrProcId, Answer<&Table::SetXattr, Table, Caller>},
      {Service::kSetXattrsProcId, Answer<&Table::SetXattrs, Table, Caller>},
      {Service::kRemoveXattrProcId, Answer<&Table::RemoveXattr, Table, Caller>},
      {Service::kSetAclProcId, Answer<&Table::SetAcl, Table, Caller>},
      {Service::kGetAclProcId, Answer<&Table::GetAcl, Table, Caller>},
  };
  const auto handler = kHandlers.find(request.proc_id);
  if (handler == kHandlers.end()) return UnknownProcedureResponse(request);
  // Held from the parse to the finished answer, as the table has no lock of its own. Requests for
  // unknown procedures are answered without it.
  std::lock_guard<std::mutex> lock(mutex_);
  return handler->second(request, table_.get(), caller);
}

Response MetadataDouble::HandleMrc(const RecordedRequest& request) {
  using Service = pbrpc::MRCService;
  using Handler = Response (*)(const RecordedRequest&, Table*, const Caller&);
  static const std::map<uint32_t, Handler> kHandlers = {
      {Service::kRenewMultipleCredentialsProcId, Answer<&Table::RenewCredentials, Table, Caller>},
      {Service::kUpdateFileSizeProcId, Answer<&Table::UpdateFileSize, Table, Caller>},
      {Service::kGetOrCreateSegmentProcId, Answer<&Table::GetOrCreateSegment, Table, Caller>},
      {Service::kFtruncateProcId, Answer<&Table::FTruncate, Table, Caller>},
      {Service::kGetFileSizeAndTruncateEpochProcId,
       Answer<&Table::GetFileSizeAndTruncateEpoch, Table, Caller>},
  };
  const auto handler = kHandlers.find(request.proc_id);
  if (handler == kHandlers.end()) return UnknownProcedureResponse(request);
  std::lock_guard<std::mutex> lock(mutex_);
  // The methods listed above take the request alone, so Answer drops this empty caller.
  return handler->second(request, table_.get(), Caller{});
}

Response MetadataDouble::HandleManagement(const RecordedRequest& request) {
  if (request.proc_id != mrc::MrcManagement::kGetEffectiveVolumeConfigurationProcId) {
    return UnknownProcedureResponse(request);
  }
  // Guards options_.configuration, which SetConfiguration may replace at any time.
  std::lock_guard<std::mutex> lock(mutex_);
  return Serve<mrc::GetEffectiveVolumeConfigurationRequest>(request, [&](const auto&) {
    mrc::GetEffectiveVolumeConfigurationResponse response;
    // Without a configuration the answer still succeeds, with the field unset.
    if (options_.configuration != nullptr)
      *response.mutable_configuration() = *options_.configuration;
    return Response::Success(response);
  });
}

}  // namespace norvane::testing
