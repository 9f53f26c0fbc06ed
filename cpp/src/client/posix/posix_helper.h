// The translations between POSIX and the metadata service's vocabulary that the POSIX adapters
// share: the service's stat record to struct stat, open flags, a set-attribute request to the
// stat the service expects, the credentials of the calling operation, and small helpers for log
// lines and the list of detected platform bugs.
//
// Thread safety: every function runs on the calling thread and keeps no state, except
// ReportPlatformBug, whose callers serialise their calls. A PosixOperationContext belongs to the
// thread that made it current.

#ifndef NORVANE_POSIX_POSIX_HELPER_H_
#define NORVANE_POSIX_POSIX_HELPER_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "client/threads/operation_context.h"

namespace norvane {

class CredentialsCache;
struct EffectiveVolumeAccess;
class FileHandle;
class VolumeInodeOperations;

namespace dir {
class StatVolumeResponse_StatRecord;
}  // namespace dir
class FuseOptions;

namespace rpc {
class RpcChannelFactory;
}  // namespace rpc

namespace pbrpc {
class Stat;
class UserCredentials;
}  // namespace pbrpc

// Fills `out` from `stat`: st_ino, st_mode, st_nlink, st_size, st_blksize, st_blocks (from the
// allocated bytes when the stat has them, else from the size, in 512-byte units rounded up), the
// three times in whole seconds and st_rdev. st_uid and st_gid are mapped from the owner and group
// names through `cache` and left untouched without one; st_dev is never written. Throws
// NorvaneException, changing nothing, when the stat lacks its file id or its POSIX attributes
// (the stat comes from the service, so a broken one fails the operation, not the process), and
// PosixErrorException EIO, logged with the file and the field, when it holds what no file can
// have: a size or allocated size below 0 or above the largest file, a link count below 0, a mode
// without a file type or with other bits than the permissions, a block size given as 0 or less
// or above the largest object.
void ConvertNorvaneStatToUnix(CredentialsCache* cache, const pbrpc::Stat& stat, struct stat* out);

// The service's open flags (SYSTEM_V_FCNTL bits) of POSIX open flags; flags without a
// counterpart (O_LARGEFILE among them) are dropped.
int32_t TranslateOpenFlags(int flags);

// The stat and the Setattrs mask of a set-attribute request: for each bit of `to_set` (mode 1,
// uid 2, gid 4, atime 0x10, mtime 0x20, atime now 0x80, mtime now 0x100, ctime 0x200; size 8 is
// the caller's truncate and ignored) both the deprecated field and the POSIX attribute are
// filled and the mask bit is ORed into `*mask`. "now" is the cluster-corrected time, read once;
// a now bit wins over its time bit.
void ConvertSetattrToStat(CredentialsCache* cache, const struct stat& attributes, int to_set,
                          pbrpc::Stat* stat, uint32_t* mask);

// When the calling thread's operation context carries user and group names, sets `*timeout`
// (when given) to 0: attributes computed for one caller's names must not be cached for others.
// Returns whether the context carries names.
bool ClearTimeoutIfNamedCaller(int* timeout);

// Limits on the names and values a caller (an NFS client through the host) hands in, checked
// before anything is sent or allocated for them: those of Linux (NAME_MAX, XATTR_NAME_MAX for the
// whole name with its namespace, XATTR_SIZE_MAX).
inline constexpr size_t kMaxEntryNameBytes = 255;
inline constexpr size_t kMaxXattrNameBytes = 255;
inline constexpr size_t kMaxXattrValueBytes = 65536;

// 0 for a directory entry name within the limit; -ENAMETOOLONG above it, -EINVAL for none.
// Reads at most kMaxEntryNameBytes + 1 bytes of `name`.
int CheckEntryName(const char* name);
// 0 for an extended-attribute name within the limit; -ENAMETOOLONG above it, -EINVAL for none,
// an empty one or a bare namespace ("user."). Reads at most kMaxXattrNameBytes + 1 bytes.
int CheckXattrName(const char* name);
// 0 for a value the file system stores; -ERANGE (the file system's limit) above
// kMaxXattrValueBytes.
int CheckXattrValueSize(size_t size);

// "struct flock{l_type=1, l_whence=0, l_start=0, l_len=100, l_pid=42}".
void PrintFlock(std::ostream& out, const struct flock& lock);

// Appends `text` to the process's list of detected platform bugs (space-separated) and shows the
// list in "/client/platform_bugs".
void ReportPlatformBug(const std::string& text);

// The options' usage text followed by a hint to the full help.
std::string AppendHelpHint(const FuseOptions& options);

// An adapter's RPC stack: what `make_rpc_stack` makes when it is set, else a registry-backed
// channel factory named `name` over the options' registry addresses, connect, linger and
// time-out granularity, RPC and TLS options, which resolves for a client when `service_type` is
// dir::CLIENT.
std::unique_ptr<rpc::RpcChannelFactory> CreateAdapterRpcStack(
    const std::function<std::unique_ptr<rpc::RpcChannelFactory>()>& make_rpc_stack,
    const std::string& name, const FuseOptions& options, int32_t service_type);

// The operation context of a POSIX host operation. The credentials of its requests come from the
// context's access key, else the caller's supplied names, else a key registered for the uid,
// else the names of uid and gid in the credentials cache; the client address, or else the tenant
// domain, is added. The derived class supplies the supplementary groups and the copy.
class PosixOperationContext : public OperationContext {
 public:
  // `cache` (not owned, may be null until set) serves the overrides without a cache argument.
  explicit PosixOperationContext(CredentialsCache* cache = nullptr) : cache_(cache) {}
  PosixOperationContext(const PosixOperationContext& other) = default;
  ~PosixOperationContext() override;

  void set_credentials_cache(CredentialsCache* cache) { cache_ = cache; }

  pbrpc::UserCredentials GenerateUserCredentials() override;
  std::string ResolveUserName() override;
  // The same with an explicit cache. REQUIRES: `cache` is not null where a name must be looked
  // up.
  pbrpc::UserCredentials GenerateUserCredentials(CredentialsCache* cache);
  std::string ResolveUserName(CredentialsCache* cache);

 private:
  CredentialsCache* cache_;
};

// The file-attribute ioctls both POSIX adapters answer, for the immutable attribute only:
// FS_IOC_GETFLAGS / FS_IOC_SETFLAGS (0x10 in the first word, buffer at least 4 bytes) and
// FS_IOC_FSGETXATTR / FS_IOC_FSSETXATTR (0x8 in fsx_xflags, buffer exactly 28 bytes). A get
// clears the out buffer and sets only the flag. 0, or -EINVAL for any other command or size
// (nothing read or written then). Exceptions of the volume calls reach the caller.
int DispatchIoctl(const EffectiveVolumeAccess& access, unsigned int cmd, const void* in_buffer,
                  void* out_buffer, size_t in_size, size_t out_size);

// The volume's metadata operations with the calls beyond the volume layer's. Throws
// NorvaneException (EIO for the host) for operations that serve no real volume (the
// multi-volume root). REQUIRES: `access.inode_operations` is set.
VolumeInodeOperations* AsVolumeOperations(const EffectiveVolumeAccess& access);

// Fills `out` from the volume statistics `record`: block sizes, block counts, an unlimited file
// count less the inodes in use, and the name length. f_favail, f_fsid and f_flag stay as given.
void FillStatvfs(const dir::StatVolumeResponse_StatRecord& record, struct statvfs* out);

// A POSIX lock request on the open file `fh` for `lock_owner`: F_GETLK (5) fills `lock` with
// the conflicting lock of another owner (its local owner number as l_pid, a lock to the end of
// the file as l_len 0) or sets l_type F_UNLCK; F_SETLK (6) and F_SETLKW (7, waiting) take a read
// or write lock, calling `granted` (may be empty) after it was taken, or unlock for F_UNLCK; an
// unknown l_type is logged and -EIO. Any other command does nothing. 0 on success; the file
// layer's exceptions reach the caller. REQUIRES: `fh` and `lock` not null.
int ApplyFlock(FileHandle* fh, uint64_t lock_owner, int cmd, struct flock* lock,
               const std::function<void()>& granted);

// The exception being handled as a negative errno: a PosixErrorException gives minus its errno;
// an ErrorResponseException RETRY -EAGAIN (logged), ACCESS_DENIED -EACCES, ENTITY_NOT_FOUND
// -ENOENT (logged at Info), others -EIO; every other exception -EIO, logged at Error. All but
// PosixErrorException count in "/client/application_errors". REQUIRES: called inside a catch
// handler.
int ConvertCurrentExceptionToErrno();

}  // namespace norvane

#endif  // NORVANE_POSIX_POSIX_HELPER_H_
