// Plain values and records of the NFS-Ganesha FSAL interface that the module exchanges with its
// host: status pairs and error codes, attribute lists with their masks, object types, open flags,
// lock arguments, NFSv4 ACLs and buffer descriptors.
//
// These are our own declarations of what the module relies on, kept apart from the module so
// that its code reads as it would against the host. The numbers are the host's; the layout of
// every record is ours (the module is only ever loaded into a host built against these headers).
// Plain C records: no constructors, safe to zero-fill.

#ifndef NORVANE_GANESHA_FSAL_TYPES_H_
#define NORVANE_GANESHA_FSAL_TYPES_H_

#include <stddef.h>
#include <stdint.h>
#include <time.h>

extern "C" {

// FSAL error codes (the major part of a status).
typedef enum fsal_errors_t {
  ERR_FSAL_NO_ERROR = 0,
  ERR_FSAL_PERM = 1,
  ERR_FSAL_NOENT = 2,
  ERR_FSAL_IO = 5,
  ERR_FSAL_NXIO = 6,
  ERR_FSAL_NOMEM = 12,
  ERR_FSAL_ACCESS = 13,
  ERR_FSAL_FAULT = 14,
  ERR_FSAL_EXIST = 17,
  ERR_FSAL_XDEV = 18,
  ERR_FSAL_NOTDIR = 20,
  ERR_FSAL_ISDIR = 21,
  ERR_FSAL_INVAL = 22,
  ERR_FSAL_FBIG = 27,
  ERR_FSAL_NOSPC = 28,
  ERR_FSAL_ROFS = 30,
  ERR_FSAL_MLINK = 31,
  ERR_FSAL_DQUOT = 49,
  ERR_FSAL_NAMETOOLONG = 78,
  ERR_FSAL_NOTEMPTY = 93,
  ERR_FSAL_STALE = 151,
  ERR_FSAL_BADHANDLE = 10001,
  ERR_FSAL_NOTSUPP = 10004,
  ERR_FSAL_SERVERFAULT = 10006,
  ERR_FSAL_DELAY = 10008,
  ERR_FSAL_ATTRNOTSUPP = 10032,
  ERR_FSAL_NOXATTR = 10099,
  ERR_FSAL_XATTR2BIG = 10100,
  ERR_FSAL_DEADLOCK = 20011,
  ERR_FSAL_OVERFLOW = 20012,
  ERR_FSAL_INTERRUPT = 20013,
} fsal_errors_t;

// A status: the FSAL error code and a minor code (an errno where a conversion keeps one, else 0).
typedef struct fsal_status_t {
  fsal_errors_t major;
  int minor;
} fsal_status_t;

static inline fsal_status_t fsalstat(fsal_errors_t major, int minor) {
  fsal_status_t status = {major, minor};
  return status;
}

static inline bool FSAL_IS_ERROR(fsal_status_t status) { return status.major != ERR_FSAL_NO_ERROR; }

// Attribute bits of the request, valid and supported masks of an attribute list.
typedef uint64_t attrmask_t;
#define ATTR_TYPE ((attrmask_t)0x2)
#define ATTR_SIZE ((attrmask_t)0x4)
#define ATTR_FSID ((attrmask_t)0x8)
#define ATTR_ACL ((attrmask_t)0x20)
#define ATTR_FILEID ((attrmask_t)0x40)
#define ATTR_MODE ((attrmask_t)0x80)
#define ATTR_NUMLINKS ((attrmask_t)0x100)
#define ATTR_OWNER ((attrmask_t)0x200)
#define ATTR_GROUP ((attrmask_t)0x400)
#define ATTR_RAWDEV ((attrmask_t)0x800)
#define ATTR_ATIME ((attrmask_t)0x1000)
#define ATTR_CTIME ((attrmask_t)0x4000)
#define ATTR_MTIME ((attrmask_t)0x8000)
#define ATTR_SPACEUSED ((attrmask_t)0x10000)
#define ATTR_CHANGE ((attrmask_t)0x100000)
#define ATTR_ATIME_SERVER ((attrmask_t)0x200000)
#define ATTR_MTIME_SERVER ((attrmask_t)0x400000)
// Advertised as supported by a file system, never filled by it.
#define ATTR_ADVERTISED_ONLY ((attrmask_t)0x1000000)
// In a request mask: the caller accepts this marker in the valid mask instead of attributes.
#define ATTR_RDATTR_ERR ((attrmask_t)1 << 63)

// Object types.
typedef enum object_file_type_t {
  NO_FILE_TYPE = -1,  // all bits set: a mode the host does not know
  REGULAR_FILE = 1,
  CHARACTER_FILE = 2,
  BLOCK_FILE = 3,
  SYMBOLIC_LINK = 4,
  SOCKET_FILE = 5,
  FIFO_FILE = 6,
  DIRECTORY = 7,
} object_file_type_t;

typedef struct fsal_fsid_t {
  uint64_t major;
  uint64_t minor;
} fsal_fsid_t;

typedef struct fsal_dev_t {
  uint64_t major;
  uint64_t minor;
} fsal_dev_t;

// Open flags. The access-and-deny part is FSAL_O_ACCESS_DENY_MASK.
typedef uint32_t fsal_openflags_t;
#define FSAL_O_CLOSED ((fsal_openflags_t)0x0)
#define FSAL_O_READ ((fsal_openflags_t)0x1)
#define FSAL_O_WRITE ((fsal_openflags_t)0x2)
#define FSAL_O_RDWR (FSAL_O_READ | FSAL_O_WRITE)
#define FSAL_O_ANY ((fsal_openflags_t)0x20)
#define FSAL_O_TRUNC ((fsal_openflags_t)0x40)
#define FSAL_O_DENY_READ ((fsal_openflags_t)0x100)
#define FSAL_O_DENY_WRITE ((fsal_openflags_t)0x200)
#define FSAL_O_DENY_WRITE_MAND ((fsal_openflags_t)0x400)
#define FSAL_O_ACCESS_DENY_MASK ((fsal_openflags_t)0x703)

// Create modes of an open.
typedef enum fsal_create_mode {
  FSAL_NO_CREATE = 0,
  FSAL_UNCHECKED = 1,
  FSAL_GUARDED = 2,
  FSAL_EXCLUSIVE = 3,
  FSAL_EXCLUSIVE_41 = 4,
  FSAL_EXCLUSIVE_9P = 5,
} fsal_create_mode;

// The client's verifier of an exclusive create.
typedef char fsal_verifier_t[8];

// Lock operations and lock parameters.
typedef enum fsal_lock_op_t {
  FSAL_OP_LOCKT = 0,   // test
  FSAL_OP_LOCK = 1,    // lock, do not wait
  FSAL_OP_LOCKB = 2,   // lock and wait
  FSAL_OP_UNLOCK = 3,
  FSAL_OP_CANCEL = 4,  // cancel a waiting lock
} fsal_lock_op_t;

typedef enum fsal_lock_t {
  FSAL_LOCK_R = 0,
  FSAL_LOCK_W = 1,
  FSAL_NO_LOCK = 2,
} fsal_lock_t;

typedef struct fsal_lock_param_t {
  fsal_lock_t lock_type;
  uint64_t lock_start;
  uint64_t lock_length;  // 0: to the end of the file
} fsal_lock_param_t;

// Handle digests that the host asks for. The host is C, where such a parameter may hold any int;
// the fixed type gives the module's C++ code that same range, so a check of a bad value is defined.
#ifdef __cplusplus
typedef enum fsal_digesttype_t : int {
#else
typedef enum fsal_digesttype_t {
#endif
  FSAL_DIGEST_NFSV3 = 0,
  FSAL_DIGEST_NFSV4 = 1,
} fsal_digesttype_t;

// A buffer: address and length.
struct gsh_buffdesc {
  void* addr;
  size_t len;
};

// NFSv4 ACLs.
#define FSAL_ACE_TYPE_ALLOW 0
#define FSAL_ACE_TYPE_DENY 1
#define FSAL_ACE_TYPE_AUDIT 2
#define FSAL_ACE_TYPE_ALARM 3
#define FSAL_ACE_FLAG_GROUP_ID 0x40u
#define FSAL_ACE_IFLAG_SPECIAL_ID 0x80000000u
#define FSAL_ACE_SPECIAL_OWNER 1u
#define FSAL_ACE_SPECIAL_GROUP 2u
#define FSAL_ACE_SPECIAL_EVERYONE 3u

typedef struct fsal_ace_t {
  uint32_t type;
  uint32_t perm;    // access mask
  uint32_t flag;    // NFSv4 ACE flags
  uint32_t iflag;   // host-internal flags
  uint32_t who;     // user id, group id, or a special principal with FSAL_ACE_IFLAG_SPECIAL_ID
} fsal_ace_t;

typedef struct fsal_acl_t {
  uint32_t naces;
  fsal_ace_t* aces;
} fsal_acl_t;

// What nfs4_acl_new_entry builds an ACL from.
typedef struct fsal_acl_data_t {
  uint32_t naces;
  fsal_ace_t* aces;
} fsal_acl_data_t;

struct fs_locations;
struct sec_label;

// An attribute list: what the caller asked for (request mask), what was filled (valid mask) and
// what the file system can fill (supported).
struct fsal_attrlist {
  attrmask_t request_mask;
  attrmask_t valid_mask;
  attrmask_t supported;
  object_file_type_t type;
  uint64_t filesize;
  fsal_fsid_t fsid;
  fsal_acl_t* acl;
  uint64_t fileid;
  uint32_t mode;
  uint32_t numlinks;
  uint64_t owner;
  uint64_t group;
  fsal_dev_t rawdev;
  struct timespec atime;
  struct timespec creation;
  struct timespec ctime;
  struct timespec mtime;
  uint64_t change;
  uint64_t spaceused;
  uint64_t generation;
  int32_t expire_time_attr;  // seconds the attributes stay valid
  struct fs_locations* fs_locations;
  struct sec_label* sec_label;
};

// An extended-attribute name (length and bytes, NUL after the last byte), value and name list.
typedef struct xattrkey4 {
  uint32_t utf8string_len;
  char* utf8string_val;
} xattrkey4;

typedef struct xattrvalue4 {
  uint32_t utf8string_len;
  char* utf8string_val;
} xattrvalue4;

typedef struct xattrlist4 {
  uint32_t xl4_count;
  xattrkey4* xl4_entries;
} xattrlist4;

}  // extern "C"

#endif  // NORVANE_GANESHA_FSAL_TYPES_H_
