// Conversions between the bridge's POSIX forms (negated errno results, struct stat, open(2) flags,
// fcntl(2) locks, the bridge's ACL record) and the host's FSAL forms (status pairs, attribute
// lists, open flags, lock arguments, NFSv4 ACLs), the module's fixed fsid, and the test whether
// every requested attribute was filled.
//
// Pure conversions: no state, no lock; safe from any thread. Only the three messages named below
// are logged.

#ifndef NORVANE_FSAL_FSAL_NORVANE_FSAL_NORVANE_CONVERT_H_
#define NORVANE_FSAL_FSAL_NORVANE_FSAL_NORVANE_CONVERT_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include "bridge/fsal_operations.h"
#include "fsal/ganesha/host.h"

// Bits of the to-set mask of fsal_op_setattr.
#define NORVANE_SETATTR_MODE 0x1
#define NORVANE_SETATTR_UID 0x2
#define NORVANE_SETATTR_GID 0x4
#define NORVANE_SETATTR_SIZE 0x8
#define NORVANE_SETATTR_ATIME 0x10
#define NORVANE_SETATTR_MTIME 0x20
#define NORVANE_SETATTR_ATIME_NOW 0x80
#define NORVANE_SETATTR_MTIME_NOW 0x100
#define NORVANE_SETATTR_CTIME 0x200

// Every attribute that norvane_posix2fsal_attributes fills, plus ATTR4_XATTR (extended
// attributes are supported, never filled). The host lists an NFSv4 attribute in supported_attrs
// only when the attribute it comes from is here: the change counter among them, which NFSv4
// requires of every object (without it VERIFY, NVERIFY and a READDIR that asks for the mandatory
// attributes are refused).
#define NORVANE_SUPPORTED_ATTRIBUTES                                                          \
  (ATTR_TYPE | ATTR_SIZE | ATTR_FSID | ATTR_ACL | ATTR_FILEID | ATTR_MODE | ATTR_NUMLINKS |   \
   ATTR_OWNER | ATTR_GROUP | ATTR_RAWDEV | ATTR_ATIME | ATTR_CTIME | ATTR_MTIME |             \
   ATTR_SPACEUSED | ATTR_CHANGE | ATTR4_XATTR)

extern "C" {

// The fsid of every object of the module: major 0x0A91C54C, minor 0.
extern const fsal_fsid_t global_fsid;
fsal_fsid_t get_fsal_fsid(void);

// The FSAL error code of an errno (0 is success, -ENOTEMPTY is "not empty" too; any other value,
// negative ones included, is a server fault).
fsal_errors_t norvane_posix2fsal_error(int error_number);
// (norvane_posix2fsal_error(error_number), error_number).
fsal_status_t norvane_posix2fsal_status(int error_number);

struct timespec norvane_posix2fsal_time(time_t seconds, long nanoseconds);

// The host object type of a stat mode; an unknown type logs "Unknown object type: %d" at warning
// level and gives NO_FILE_TYPE.
object_file_type_t norvane_posix2fsal_type(mode_t mode);

// Fills `attrs` (valid and supported masks, every attribute the stat describes) from `st`.
// Leaves the ACL, the expiry time and the request mask alone. (14, 0) for a missing argument.
fsal_status_t norvane_posix2fsal_attributes(const struct stat* st, struct fsal_attrlist* attrs);

// True when every requested attribute (apart from the ACL, the error marker and the
// extended-attribute support bit) is valid.
bool requested_attrs_set(const struct fsal_attrlist* attrs);

// Zeroes `st`, copies the attributes to set into it and adds their NORVANE_SETATTR_* bits to
// `*to_set` (which the caller initialises).
fsal_status_t fsal2posix_attributes(const struct fsal_attrlist* attrs, struct stat* st,
                                    int* to_set);

// Adds the open(2) form of `fsal_flags` to `*posix_flags`; 0, or ERR_FSAL_FAULT when
// `posix_flags` is missing.
int norvane_fsal2posix_openflags(fsal_openflags_t fsal_flags, int* posix_flags);

// The fcntl(2) command and flock of a host lock request, with the open flags and bypass flag the
// I/O start needs (the caller presets FSAL_O_RDWR and false). A range whose end passes the largest
// signed 64-bit offset becomes one to the end of the file (l_len 0). 0, -EOPNOTSUPP for a cancel
// (logged at major level), -EINVAL for an unknown operation. REQUIRES: the start is at most
// INT64_MAX.
int fsal2posix_lockargs(fsal_lock_op_t lock_op, const fsal_lock_param_t* request, int* command,
                        struct flock* lock, fsal_openflags_t* openflags, bool* bypass);

fsal_lock_t norvane_posix2fsal_locktype(int posix_lock_type);
void norvane_posix2fsal_lockargs(const struct flock* lock, fsal_lock_param_t* param);

// The bridge's ACL record into a host ACL stored in `attrs` (ATTR_ACL set). Names are resolved
// through the system's user and group databases; an unknown name becomes the id -1.
fsal_status_t acl2fsal_attributes(const norvane_access_control_list* acl,
                                  struct fsal_attrlist* attrs);

// The host ACL of `attrs` into the bridge's record (entries and names on the heap, zero-filled
// first, so the caller can free every entry's name even after a failure). (22, 0) for an entry
// that has no bridge form.
fsal_status_t fsal_attributes2acl(const struct fsal_attrlist* attrs,
                                  norvane_access_control_list* acl);

}  // extern "C"

#endif  // NORVANE_FSAL_FSAL_NORVANE_FSAL_NORVANE_CONVERT_H_
