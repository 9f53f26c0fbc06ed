#include "fsal/FSAL_NORVANE/fsal_norvane_convert.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "fsal/ganesha/host.h"

namespace {

constexpr uint32_t kNoSuchId = static_cast<uint32_t>(-1);

// Buffer size for one user or group look-up. Groups with many members need more than the
// system's hint, so a look-up that reports ERANGE is repeated with a larger buffer up to this.
constexpr size_t kMaxLookupBuffer = 1 << 20;

size_t LookupBufferSize(int sysconf_name) {
  const long hint = sysconf(sysconf_name);
  return hint > 0 ? static_cast<size_t>(hint) : 16384;
}

// Runs `lookup(buffer, size)` (a getpw*_r or getgr*_r call that returns 0 or an errno and
// reports a found entry through its result pointer) with a heap buffer, growing it on ERANGE.
// Calls `found(buffer)` while the buffer lives when an entry was found; false otherwise.
template <typename Lookup, typename Found>
bool LookUp(int sysconf_name, Lookup lookup, Found found) {
  for (size_t size = LookupBufferSize(sysconf_name); size <= kMaxLookupBuffer; size *= 2) {
    char* buffer = static_cast<char*>(malloc(size));
    if (buffer == nullptr) return false;
    bool entry_found = false;
    const int result = lookup(buffer, size, &entry_found);
    if (result == 0 && entry_found) found();
    free(buffer);
    if (result != ERANGE) return result == 0 && entry_found;
  }
  return false;
}

uint32_t UserIdOfName(const char* name) {
  struct passwd entry;
  uint32_t id = kNoSuchId;
  LookUp(
      _SC_GETPW_R_SIZE_MAX,
      [&](char* buffer, size_t size, bool* found) {
        struct passwd* result = nullptr;
        const int rc = getpwnam_r(name, &entry, buffer, size, &result);
        *found = result != nullptr;
        return rc;
      },
      [&] { id = entry.pw_uid; });
  return id;
}

uint32_t GroupIdOfName(const char* name) {
  struct group entry;
  uint32_t id = kNoSuchId;
  LookUp(
      _SC_GETGR_R_SIZE_MAX,
      [&](char* buffer, size_t size, bool* found) {
        struct group* result = nullptr;
        const int rc = getgrnam_r(name, &entry, buffer, size, &result);
        *found = result != nullptr;
        return rc;
      },
      [&] { id = entry.gr_gid; });
  return id;
}

// A heap copy of the name of user (or group) `id`, or null when it has none.
char* NameOfId(uint32_t id, bool is_group) {
  char* name = nullptr;
  if (is_group) {
    struct group entry;
    LookUp(
        _SC_GETGR_R_SIZE_MAX,
        [&](char* buffer, size_t size, bool* found) {
          struct group* result = nullptr;
          const int rc = getgrgid_r(id, &entry, buffer, size, &result);
          *found = result != nullptr;
          return rc;
        },
        [&] { name = strdup(entry.gr_name); });
  } else {
    struct passwd entry;
    LookUp(
        _SC_GETPW_R_SIZE_MAX,
        [&](char* buffer, size_t size, bool* found) {
          struct passwd* result = nullptr;
          const int rc = getpwuid_r(id, &entry, buffer, size, &result);
          *found = result != nullptr;
          return rc;
        },
        [&] { name = strdup(entry.pw_name); });
  }
  return name;
}

uint64_t ChangeCounter(const struct timespec& ctime, const struct timespec& mtime) {
  const bool mtime_later =
      mtime.tv_sec > ctime.tv_sec || (mtime.tv_sec == ctime.tv_sec && mtime.tv_nsec > ctime.tv_nsec);
  const struct timespec& later = mtime_later ? mtime : ctime;
  return static_cast<uint64_t>(later.tv_sec) * 1000000000ULL + static_cast<uint64_t>(later.tv_nsec);
}

}  // namespace

extern "C" {

const fsal_fsid_t global_fsid = {0x0A91C54CULL, 0};

fsal_fsid_t get_fsal_fsid(void) { return global_fsid; }

fsal_errors_t norvane_posix2fsal_error(int error_number) {
  switch (error_number) {
    case 0:
      return ERR_FSAL_NO_ERROR;
    case EPERM:
      return ERR_FSAL_PERM;
    case ENOENT:
      return ERR_FSAL_NOENT;
    case EINTR:
      return ERR_FSAL_INTERRUPT;
    case EIO:
    case ENFILE:
    case EMFILE:
    case EPIPE:
      return ERR_FSAL_IO;
    case ENXIO:
    case ENODEV:
      return ERR_FSAL_NXIO;
    case EBADF:
      return ERR_FSAL_BADHANDLE;
    case EAGAIN:
    case EBUSY:
      return ERR_FSAL_DELAY;
    case ENOMEM:
    case ENOLCK:
      return ERR_FSAL_NOMEM;
    case EACCES:
      return ERR_FSAL_ACCESS;
    case EFAULT:
      return ERR_FSAL_FAULT;
    case EEXIST:
      return ERR_FSAL_EXIST;
    case EXDEV:
      return ERR_FSAL_XDEV;
    case ENOTDIR:
      return ERR_FSAL_NOTDIR;
    case EISDIR:
      return ERR_FSAL_ISDIR;
    case EINVAL:
      return ERR_FSAL_INVAL;
    case EFBIG:
      return ERR_FSAL_FBIG;
    case ENOSPC:
      return ERR_FSAL_NOSPC;
    case EROFS:
      return ERR_FSAL_ROFS;
    case EMLINK:
      return ERR_FSAL_MLINK;
    case EDEADLK:
      return ERR_FSAL_DEADLOCK;
    case ENAMETOOLONG:
      return ERR_FSAL_NAMETOOLONG;
    case ENOTEMPTY:
    case -ENOTEMPTY:
      return ERR_FSAL_NOTEMPTY;
    case EOVERFLOW:
      return ERR_FSAL_OVERFLOW;
    case EOPNOTSUPP:
      return ERR_FSAL_NOTSUPP;
    case ESTALE:
      return ERR_FSAL_STALE;
    case EDQUOT:
      return ERR_FSAL_DQUOT;
    default:
      return ERR_FSAL_SERVERFAULT;
  }
}

fsal_status_t norvane_posix2fsal_status(int error_number) {
  return fsalstat(norvane_posix2fsal_error(error_number), error_number);
}

struct timespec norvane_posix2fsal_time(time_t seconds, long nanoseconds) {
  struct timespec result;
  result.tv_sec = seconds;
  result.tv_nsec = nanoseconds;
  return result;
}

object_file_type_t norvane_posix2fsal_type(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO:
      return FIFO_FILE;
    case S_IFCHR:
      return CHARACTER_FILE;
    case S_IFDIR:
      return DIRECTORY;
    case S_IFBLK:
      return BLOCK_FILE;
    case S_IFREG:
    case S_IFMT:
      return REGULAR_FILE;
    case S_IFLNK:
      return SYMBOLIC_LINK;
    case S_IFSOCK:
      return SOCKET_FILE;
    default:
      LogWarn(COMPONENT_FSAL, "Unknown object type: %d", static_cast<int>(mode));
      return NO_FILE_TYPE;
  }
}

fsal_status_t norvane_posix2fsal_attributes(const struct stat* st, struct fsal_attrlist* attrs) {
  if (st == nullptr || attrs == nullptr) return fsalstat(ERR_FSAL_FAULT, 0);
  attrs->valid_mask = 0;
  attrs->supported = NORVANE_SUPPORTED_ATTRIBUTES;

  attrs->type = norvane_posix2fsal_type(st->st_mode);
  attrs->valid_mask |= ATTR_TYPE;
  attrs->filesize = static_cast<uint64_t>(st->st_size);
  attrs->valid_mask |= ATTR_SIZE;
  attrs->fsid = get_fsal_fsid();
  attrs->valid_mask |= ATTR_FSID;
  attrs->fileid = st->st_ino;
  attrs->valid_mask |= ATTR_FILEID;
  attrs->mode = st->st_mode & 07777;
  attrs->valid_mask |= ATTR_MODE;
  attrs->numlinks = static_cast<uint32_t>(st->st_nlink);
  attrs->valid_mask |= ATTR_NUMLINKS;
  attrs->owner = st->st_uid;
  attrs->valid_mask |= ATTR_OWNER;
  attrs->group = st->st_gid;
  attrs->valid_mask |= ATTR_GROUP;
  attrs->atime = st->st_atim;
  attrs->valid_mask |= ATTR_ATIME;
  attrs->ctime = st->st_ctim;
  attrs->valid_mask |= ATTR_CTIME;
  attrs->mtime = st->st_mtim;
  attrs->valid_mask |= ATTR_MTIME;
  attrs->change = ChangeCounter(st->st_ctim, st->st_mtim);
  attrs->valid_mask |= ATTR_CHANGE;
  attrs->spaceused = static_cast<uint64_t>(st->st_blocks) * 512;
  attrs->valid_mask |= ATTR_SPACEUSED;
  attrs->rawdev.major = major(st->st_rdev);
  attrs->rawdev.minor = minor(st->st_rdev);
  attrs->valid_mask |= ATTR_RAWDEV;
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

bool requested_attrs_set(const struct fsal_attrlist* attrs) {
  const attrmask_t needed = attrs->request_mask & ~(ATTR_RDATTR_ERR | ATTR_ACL | ATTR4_XATTR);
  return (needed & ~attrs->valid_mask) == 0;
}

fsal_status_t fsal2posix_attributes(const struct fsal_attrlist* attrs, struct stat* st,
                                    int* to_set) {
  memset(st, 0, sizeof(*st));
  const attrmask_t valid = attrs->valid_mask;
  if (valid & ATTR_SIZE) {
    *to_set |= NORVANE_SETATTR_SIZE;
    st->st_size = static_cast<off_t>(attrs->filesize);
  }
  if (valid & ATTR_MODE) {
    *to_set |= NORVANE_SETATTR_MODE;
    st->st_mode = attrs->mode & 07777;
  }
  if (valid & ATTR_OWNER) {
    *to_set |= NORVANE_SETATTR_UID;
    st->st_uid = static_cast<uid_t>(attrs->owner);
  }
  if (valid & ATTR_GROUP) {
    *to_set |= NORVANE_SETATTR_GID;
    st->st_gid = static_cast<gid_t>(attrs->group);
  }
  if (valid & ATTR_ATIME) {
    *to_set |= NORVANE_SETATTR_ATIME;
    st->st_atim = attrs->atime;
  }
  if (valid & ATTR_CTIME) {
    *to_set |= NORVANE_SETATTR_CTIME;
    st->st_ctim = attrs->ctime;
  }
  if (valid & ATTR_MTIME) {
    *to_set |= NORVANE_SETATTR_MTIME;
    st->st_mtim = attrs->mtime;
  }
  if (valid & ATTR_ATIME_SERVER) *to_set |= NORVANE_SETATTR_ATIME_NOW;
  if (valid & ATTR_MTIME_SERVER) *to_set |= NORVANE_SETATTR_MTIME_NOW;
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

int norvane_fsal2posix_openflags(fsal_openflags_t fsal_flags, int* posix_flags) {
  if (posix_flags == nullptr) return ERR_FSAL_FAULT;
  switch (fsal_flags & FSAL_O_RDWR) {
    case FSAL_O_RDWR:
      *posix_flags |= O_RDWR;
      break;
    case FSAL_O_WRITE:
      *posix_flags |= O_WRONLY;
      break;
    default:  // read, or no access bit: O_RDONLY
      break;
  }
  if (fsal_flags & FSAL_O_TRUNC) *posix_flags |= O_TRUNC;
  return 0;
}

int fsal2posix_lockargs(fsal_lock_op_t lock_op, const fsal_lock_param_t* request, int* command,
                        struct flock* lock, fsal_openflags_t* openflags, bool* bypass) {
  const bool read_lock = request->lock_type == FSAL_LOCK_R;
  switch (lock_op) {
    case FSAL_OP_LOCKT:
      *command = F_GETLK;
      lock->l_type = read_lock ? F_RDLCK : F_WRLCK;
      *openflags = FSAL_O_ANY;
      *bypass = true;
      break;
    case FSAL_OP_LOCK:
    case FSAL_OP_LOCKB:
      *command = lock_op == FSAL_OP_LOCK ? F_SETLK : F_SETLKW;
      lock->l_type = read_lock ? F_RDLCK : F_WRLCK;
      *openflags = read_lock ? FSAL_O_READ : FSAL_O_WRITE;
      *bypass = false;
      break;
    case FSAL_OP_UNLOCK:
      *command = F_SETLK;
      lock->l_type = F_UNLCK;
      *openflags = FSAL_O_ANY;
      *bypass = false;
      break;
    case FSAL_OP_CANCEL:
      LogMajor(COMPONENT_FSAL, "Unsupported lock operation: cancel.");
      return -EOPNOTSUPP;
    default:
      return -EINVAL;
  }
  lock->l_whence = SEEK_SET;
  lock->l_start = static_cast<off_t>(request->lock_start);
  // A range whose end passes the largest offset (NFS lengths are unsigned 64-bit numbers) locks
  // to the end of the file, length 0: no byte of a file lies past the largest offset, and the
  // cluster cannot address such an end. The caller has checked the start.
  const uint64_t room = static_cast<uint64_t>(INT64_MAX) - request->lock_start;
  lock->l_len = request->lock_length > room ? 0 : static_cast<off_t>(request->lock_length);
  lock->l_pid = 0;
  return 0;
}

fsal_lock_t norvane_posix2fsal_locktype(int posix_lock_type) {
  switch (posix_lock_type) {
    case F_RDLCK:
      return FSAL_LOCK_R;
    case F_WRLCK:
      return FSAL_LOCK_W;
    default:
      return FSAL_NO_LOCK;
  }
}

void norvane_posix2fsal_lockargs(const struct flock* lock, fsal_lock_param_t* param) {
  param->lock_start = static_cast<uint64_t>(lock->l_start);
  param->lock_length = static_cast<uint64_t>(lock->l_len);
  param->lock_type = norvane_posix2fsal_locktype(lock->l_type);
}

fsal_status_t acl2fsal_attributes(const norvane_access_control_list* acl,
                                  struct fsal_attrlist* attrs) {
  if (acl == nullptr || attrs == nullptr || acl->count < 0) return fsalstat(ERR_FSAL_INVAL, 0);
  fsal_acl_data_t data;
  data.naces = static_cast<uint32_t>(acl->count);
  data.aces = nfs4_ace_alloc(acl->count);
  if (data.aces == nullptr && acl->count > 0) return fsalstat(ERR_FSAL_NOMEM, 0);
  for (int32_t i = 0; i < acl->count; ++i) {
    const norvane_access_control_entry& entry = acl->entries[i];
    fsal_ace_t& ace = data.aces[i];
    ace.type = entry.type != 0 ? FSAL_ACE_TYPE_DENY : FSAL_ACE_TYPE_ALLOW;
    ace.flag = entry.flags;
    ace.perm = entry.mask;
    ace.iflag = 0;
    const char* name = entry.principal != nullptr ? entry.principal : "";
    if (entry.flags & FSAL_ACE_FLAG_GROUP_ID) {
      if (strcasecmp(name, "GROUP@") == 0) {
        ace.iflag = FSAL_ACE_IFLAG_SPECIAL_ID;
        ace.who.uid = FSAL_ACE_SPECIAL_GROUP;
      } else if (strcasecmp(name, "EVERYONE@") == 0) {
        ace.iflag = FSAL_ACE_IFLAG_SPECIAL_ID;
        ace.who.uid = FSAL_ACE_SPECIAL_EVERYONE;
      } else {
        ace.who.gid = GroupIdOfName(name);
      }
    } else if (strcasecmp(name, "OWNER@") == 0) {
      ace.iflag = FSAL_ACE_IFLAG_SPECIAL_ID;
      ace.who.uid = FSAL_ACE_SPECIAL_OWNER;
    } else {
      ace.who.uid = UserIdOfName(name);
    }
  }
  int status = 0;
  fsal_acl_t* host_acl = nfs4_acl_new_entry(&data, &status);
  if (host_acl == nullptr) return fsalstat(ERR_FSAL_NOMEM, 0);
  attrs->acl = host_acl;
  attrs->valid_mask |= ATTR_ACL;
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

fsal_status_t fsal_attributes2acl(const struct fsal_attrlist* attrs,
                                  norvane_access_control_list* acl) {
  if (attrs == nullptr || acl == nullptr || attrs->acl == nullptr) {
    return fsalstat(ERR_FSAL_INVAL, 0);
  }
  const fsal_acl_t* host_acl = attrs->acl;
  acl->count = static_cast<int32_t>(host_acl->naces);
  acl->entries = static_cast<norvane_access_control_entry*>(
      calloc(host_acl->naces > 0 ? host_acl->naces : 1, sizeof(norvane_access_control_entry)));
  if (acl->entries == nullptr) return fsalstat(ERR_FSAL_NOMEM, 0);
  for (uint32_t i = 0; i < host_acl->naces; ++i) {
    const fsal_ace_t& ace = host_acl->aces[i];
    norvane_access_control_entry& entry = acl->entries[i];
    if (ace.type != FSAL_ACE_TYPE_ALLOW && ace.type != FSAL_ACE_TYPE_DENY) {
      return fsalstat(ERR_FSAL_INVAL, 0);
    }
    entry.type = ace.type;
    entry.flags = ace.flag;
    entry.mask = ace.perm;
    if (ace.iflag & FSAL_ACE_IFLAG_SPECIAL_ID) {
      switch (ace.who.uid) {
        case FSAL_ACE_SPECIAL_OWNER:
          entry.principal = strdup("OWNER@");
          break;
        case FSAL_ACE_SPECIAL_GROUP:
          entry.principal = strdup("GROUP@");
          entry.flags |= FSAL_ACE_FLAG_GROUP_ID;
          break;
        case FSAL_ACE_SPECIAL_EVERYONE:
          entry.principal = strdup("EVERYONE@");
          entry.flags |= FSAL_ACE_FLAG_GROUP_ID;
          break;
        default:
          return fsalstat(ERR_FSAL_INVAL, 0);
      }
      if (entry.principal == nullptr) return fsalstat(ERR_FSAL_NOMEM, 0);
    } else {
      const bool is_group = (ace.flag & FSAL_ACE_FLAG_GROUP_ID) != 0;
      entry.principal = NameOfId(is_group ? ace.who.gid : ace.who.uid, is_group);
      if (entry.principal == nullptr) return fsalstat(ERR_FSAL_INVAL, 0);
    }
  }
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

}  // extern "C"
