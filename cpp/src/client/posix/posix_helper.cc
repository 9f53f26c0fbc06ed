/*
 * Translates between the metadata service's messages and the POSIX structures, flags and error
 * numbers that a file system host works with, and derives the credentials that a caller's requests
 * carry. Data from the service is checked before it fills a host structure, and names and buffers
 * from the host are checked before they are used. The conversions report trouble by throwing,
 * while the argument checks return a negative errno. ConvertCurrentExceptionToErrno closes the
 * path by turning whatever an operation threw into such a number. The one piece of shared mutable
 * state defined here is the text of platform bugs, kept under its own mutex.
 */
#include "client/posix/posix_helper.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include "client/base/exceptions.h"
#include "client/base/range.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/log/logging.h"
#include "client/metrics/metric-inl.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/posix/adapter_metrics.h"
#include "client/posix/fuse_options.h"
#include "client/rpc/access/access_key_repository.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/sync/mutex.h"
#include "client/time/time_sync.h"
#include "client/volume/effective_volume_access.h"
#include "client/volume/file_handle.h"
#include "client/volume/inode_operations.h"
#include "client/volume/users/credentials_cache.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "registry/DIRTYPES.pb.h"
#include "registry/DIRVOLUMES.pb.h"

namespace norvane {

namespace {

// 512-byte units, rounded up.
int64_t Blocks(int64_t bytes) {
  // Adding 511 before the division rounds up: 0 bytes give 0, 1 byte gives 1 and 513 bytes give 2.
  // Meant for non-negative counts, which ImpossibleAttribute ensures beforehand.
  return (bytes + 511) / 512;
}

// Seconds as nanoseconds, clamped so that the product stays within 64 bits.
uint64_t SecondsToNanos(int64_t seconds) {
  // 18446744073 seconds is the last whole second that fits: times 1000000000 it is
  // 18446744073000000000, just below 2^64, and one second more would wrap around to a small time.
  return std::min<uint64_t>(static_cast<uint64_t>(seconds), 18446744073ULL) * 1000000000ULL;
}

// The largest block size a file can have: no block is larger than the largest object a layout
// may have (1 GiB).
constexpr int64_t kLargestBlockSize = int64_t{1} << 30;

// Whether `mode` names a file type and nothing but permission bits besides it.
bool IsFileMode(int64_t mode) {
  // Anything outside the type field and the twelve permission bits disqualifies the value, for
  // example 0200644.
  if ((mode & ~static_cast<int64_t>(S_IFMT | 07777)) != 0) return false;
  // The type is a number within the S_IFMT field, not a set of independent bits, so whole values
  // are compared: S_IFSOCK (0140000) contains the bits of both S_IFREG and S_IFDIR. A bare 0644
  // has type 0 and fails.
  switch (mode & S_IFMT) {
    case S_IFREG:
    case S_IFDIR:
    case S_IFLNK:
    case S_IFIFO:
    case S_IFSOCK:
    case S_IFCHR:
    case S_IFBLK:
      return true;
    default:
      return false;
  }
}

// The first attribute of `attributes` that no file can have, as "<field> <value>"; empty when
// there is none. The metadata service's answer is outside input: such a value would reach the
// host and its clients as a size, link count or type of the file.
std::string ImpossibleAttribute(const pbrpc::PosixAttributes& attributes) {
  // The checks run in a fixed order and stop at the first hit, so the text names one field even if
  // several are bad.
  if (attributes.size() < 0 || attributes.size() > kMaxFileSizeBytes) {
    return "size " + std::to_string(attributes.size());
  }
  // Tested only when sent; without it, ConvertNorvaneStatToUnix computes the blocks from the size
  // checked above.
  if (attributes.has_allocated_bytes() &&
      (attributes.allocated_bytes() < 0 || attributes.allocated_bytes() > kMaxFileSizeBytes)) {
    return "allocated_bytes " + std::to_string(attributes.allocated_bytes());
  }
  if (attributes.nlinks() < 0) return "nlinks " + std::to_string(attributes.nlinks());
  // The mode travels as a signed 32-bit number: its bits are what counts.
  const int64_t mode = static_cast<uint32_t>(attributes.mode());
  if (!IsFileMode(mode)) {
    std::ostringstream text;
    text << "mode 0" << std::oct << mode;
    return text.str();
  }
  // Absent, the block size reads as 0, as services that do not send it give it.
  if (attributes.has_block_size() &&
      (attributes.block_size() <= 0 || attributes.block_size() > kLargestBlockSize)) {
    return "block_size " + std::to_string(attributes.block_size());
  }
  return "";
}

// Guards the string, not the pointer, which is set once. ReportPlatformBug is the user of both.
Mutex platform_bugs_mutex;
// Never freed.
std::string* platform_bugs PT_GUARDED_BY(platform_bugs_mutex) = new std::string();

}  // namespace

// Fills `out` from the service's attributes. All that can throw (the completeness test, the
// plausibility test, the name lookups) comes before the first assignment, so a failure leaves
// `out` as it was. Keep that order when adding fields.
void ConvertNorvaneStatToUnix(CredentialsCache* cache, const pbrpc::Stat& stat, struct stat* out) {
  if (!stat.has_posix_attrs() || !stat.has_file_id()) {
    throw NorvaneException("Incomplete stat (file id and POSIX attributes required): " +
                           rpc::MessageToStringWithoutSecrets(stat, true));
  }
  const pbrpc::PosixAttributes& attributes = stat.posix_attrs();
  const std::string impossible = ImpossibleAttribute(attributes);
  if (!impossible.empty()) {
    LOG(ERROR) << "Refusing the attributes of file " << stat.file_id()
               << " from the metadata service: no file has " << impossible;
    // Thrown as a POSIX error, so ConvertCurrentExceptionToErrno passes EIO on directly and does
    // not count it as an application error.
    throw PosixErrorException("attributes of file " + std::to_string(stat.file_id()) +
                                  " that no file can have: " + impossible,
                              EIO);
  }
  // Without a cache the owner and group already in `out` are kept, so such a caller must have set
  // them beforehand.
  uid_t uid = out->st_uid;
  gid_t gid = out->st_gid;
  if (cache != nullptr) {
    // Looked up first: a throwing lookup leaves `out` unchanged.
    uid = cache->GetUidForName(attributes.owner());
    gid = cache->GetGidForName(attributes.group());
  }
  out->st_ino = static_cast<ino_t>(stat.file_id());
  out->st_mode = static_cast<mode_t>(attributes.mode());
  out->st_nlink = static_cast<nlink_t>(attributes.nlinks());
  out->st_uid = uid;
  out->st_gid = gid;
  out->st_size = attributes.size();
  out->st_blksize = attributes.block_size();
  // Allocated bytes are preferred, as a sparse file occupies less than its size. Without them the
  // size stands in: 1000 bytes give (1000 + 511) / 512 = 2 blocks.
  out->st_blocks =
      Blocks(attributes.has_allocated_bytes() ? attributes.allocated_bytes() : attributes.size());
  // The service's times are whole seconds, so the nanosecond parts are set to 0 rather than left
  // with old content.
  out->st_atim = {static_cast<time_t>(attributes.atime_s()), 0};
  out->st_mtim = {static_cast<time_t>(attributes.mtime_s()), 0};
  out->st_ctim = {static_cast<time_t>(attributes.ctime_s()), 0};
  out->st_rdev = static_cast<dev_t>(attributes.rdev());
}

// Maps flag by flag since the platform's numbers need not equal those of the protocol; flags not
// listed are dropped. O_RDONLY is 0 and has no bit to test, so a plain read-only open yields 0,
// while O_RDWR | O_CREAT yields the two matching protocol flags.
int32_t TranslateOpenFlags(int flags) {
  int32_t result = 0;
  if ((flags & O_WRONLY) != 0) result |= pbrpc::SYSTEM_V_FCNTL_H_O_WRONLY;
  if ((flags & O_RDWR) != 0) result |= pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
  if ((flags & O_APPEND) != 0) result |= pbrpc::SYSTEM_V_FCNTL_H_O_APPEND;
  if ((flags & O_CREAT) != 0) result |= pbrpc::SYSTEM_V_FCNTL_H_O_CREAT;
  if ((flags & O_TRUNC) != 0) result |= pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC;
  if ((flags & O_EXCL) != 0) result |= pbrpc::SYSTEM_V_FCNTL_H_O_EXCL;
  // O_SYNC holds the O_DSYNC bit: either gives the service's synchronous flag.
  if ((flags & O_DSYNC) != 0) result |= pbrpc::SYSTEM_V_FCNTL_H_O_SYNC;
  if ((flags & O_DIRECT) != 0) result |= pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT;
  return result;
}

// Copies just the attributes selected by `to_set` and adds the matching bit to `*mask` for each.
// The mask is only ever added to, so the caller must initialize it. Every value goes both into the
// obsolete field of Stat and into its POSIX attributes, and the two must agree. Bits of `to_set`
// without a constant below are ignored. `cache` is used only when an owner or group is set.
void ConvertSetattrToStat(CredentialsCache* cache, const struct stat& attributes, int to_set,
                          pbrpc::Stat* stat, uint32_t* mask) {
  constexpr int kMode = 0x1;
  constexpr int kUid = 0x2;
  constexpr int kGid = 0x4;
  constexpr int kAtime = 0x10;
  constexpr int kMtime = 0x20;
  constexpr int kAtimeNow = 0x80;
  constexpr int kMtimeNow = 0x100;
  constexpr int kCtime = 0x200;
  // "Now" is the synchronized global time, not the local clock, and it is read once so that both
  // times set to now are equal.
  const int64_t now = TimeSync::GetInstance()->GetGlobalTimeSeconds();
  // This creates the submessage even if no attribute is selected, so has_posix_attrs() is true on
  // return.
  pbrpc::PosixAttributes* posix = stat->mutable_posix_attrs();
  if ((to_set & kMode) != 0) {
    stat->set_obsolete_mode(attributes.st_mode);
    posix->set_mode(static_cast<int32_t>(attributes.st_mode));
    *mask |= pbrpc::SETATTR_MODE;
  }
  if ((to_set & kUid) != 0) {
    const std::string owner = cache->GetNameForUid(attributes.st_uid);
    stat->set_obsolete_user_id(owner);
    posix->set_owner(owner);
    *mask |= pbrpc::SETATTR_UID;
  }
  if ((to_set & kGid) != 0) {
    const std::string group = cache->GetNameForGid(attributes.st_gid);
    stat->set_obsolete_group_id(group);
    posix->set_group(group);
    *mask |= pbrpc::SETATTR_GID;
  }
  auto set_atime = [&](int64_t seconds) {
    stat->set_obsolete_atime_ns(SecondsToNanos(seconds));
    posix->set_atime_s(seconds);
    *mask |= pbrpc::SETATTR_ATIME;
  };
  auto set_mtime = [&](int64_t seconds) {
    stat->set_obsolete_mtime_ns(SecondsToNanos(seconds));
    posix->set_mtime_s(seconds);
    *mask |= pbrpc::SETATTR_MTIME;
  };
  if ((to_set & kAtime) != 0) set_atime(attributes.st_atim.tv_sec);
  if ((to_set & kMtime) != 0) set_mtime(attributes.st_mtim.tv_sec);
  // Runs after the explicit times, so "now" wins if both bits are set: `to_set` 0x90 (kAtime and
  // kAtimeNow) first stores the given time and then overwrites it.
  if ((to_set & kAtimeNow) != 0) set_atime(now);
  if ((to_set & kMtimeNow) != 0) set_mtime(now);
  if ((to_set & kCtime) != 0) {
    stat->set_obsolete_ctime_ns(SecondsToNanos(attributes.st_ctim.tv_sec));
    posix->set_ctime_s(attributes.st_ctim.tv_sec);
    *mask |= pbrpc::SETATTR_CTIME;
  }
}

// Tells whether the caller came with user and group names of its own, and in that case sets the
// validity time to 0. Returns false without touching `*timeout` if there is no operation context;
// `timeout` itself may be null.
bool ClearTimeoutIfNamedCaller(int* timeout) {
  OperationContext* context = OperationContext::Get();
  if (context == nullptr || !context->HasUserAndGroupNames()) return false;
  if (timeout != nullptr) *timeout = 0;
  return true;
}

int CheckEntryName(const char* name) {
  if (name == nullptr) return -EINVAL;
  // Reading one byte beyond the limit is enough to tell a name of exactly the limit, which passes,
  // from a longer one, and an overlong string is not scanned to its end. An empty name passes.
  return strnlen(name, kMaxEntryNameBytes + 1) > kMaxEntryNameBytes ? -ENAMETOOLONG : 0;
}

int CheckXattrName(const char* name) {
  if (name == nullptr) return -EINVAL;
  const size_t length = strnlen(name, kMaxXattrNameBytes + 1);
  // Settling the length first also proves that the string ends within the limit before strcmp
  // reads it.
  if (length > kMaxXattrNameBytes) return -ENAMETOOLONG;
  // A namespace without a name in it names nothing.
  static const char* const kBareNamespaces[] = {"",        "user.",   "norvane.", "user.norvane.",
                                                "system.", "trusted.", "security."};
  for (const char* bare : kBareNamespaces) {
    // Whole names are compared, so "user." is refused while "user.a" passes.
    if (strcmp(name, bare) == 0) return -EINVAL;
  }
  return 0;
}

int CheckXattrValueSize(size_t size) { return size > kMaxXattrValueBytes ? -ERANGE : 0; }

void PrintFlock(std::ostream& out, const struct flock& lock) {
  out << "struct flock{"
      << "l_type=" << lock.l_type << ", "
      << "l_whence=" << lock.l_whence << ", "
      << "l_start=" << lock.l_start << ", "
      << "l_len=" << lock.l_len << ", "
      << "l_pid=" << lock.l_pid << "}";
}

// Appends to the text rather than replacing it and publishes the whole: "a" followed by "b" shows
// as "a b", and the same report made twice appears twice. The metric is set while the lock is
// held, so an older text cannot overwrite a newer one.
void ReportPlatformBug(const std::string& text) {
  MutexLock lock(&platform_bugs_mutex);
  if (!platform_bugs->empty()) platform_bugs->append(" ");
  platform_bugs->append(text);
  client_platform_bugs.Set(*platform_bugs);
}

std::string AppendHelpHint(const FuseOptions& options) {
  return options.usage() + "\nFor complete list of options, please specify -h or --help.\n";
}

std::unique_ptr<rpc::RpcChannelFactory> CreateAdapterRpcStack(
    const std::function<std::unique_ptr<rpc::RpcChannelFactory>()>& make_rpc_stack,
    const std::string& name, const FuseOptions& options, int32_t service_type) {
  // A supplied maker replaces the whole setup; the name, options and service type are then not
  // used.
  if (make_rpc_stack) return make_rpc_stack();
  rpc::RpcConnectionTimeouts timeouts;
  timeouts.connect_timeout_s = options.connect_timeout_s_;
  timeouts.linger_timeout_s = options.linger_timeout_s_;
  timeouts.request_timeout_granularity_s = options.request_timeout_granularity_s_;
  // The last argument is true only for an adapter that registers as dir::CLIENT.
  return rpc::CreateRpcChannelFactory(name, options.registry_addresses_, timeouts,
                                      options.GetRpcOptions(), options.CreateSSLOptions(),
                                      service_type == dir::CLIENT);
}

PosixOperationContext::~PosixOperationContext() = default;

pbrpc::UserCredentials PosixOperationContext::GenerateUserCredentials() {
  return GenerateUserCredentials(cache_);
}

std::string PosixOperationContext::ResolveUserName() {
  return ResolveUserName(cache_);
}

// Chooses one identity for the request, the most explicit first: the access key of the operation,
// then the names the caller came with, then a key registered for its uid, and last the credentials
// the cache derives from uid and gid. `cache` is needed only for that last case.
pbrpc::UserCredentials PosixOperationContext::GenerateUserCredentials(CredentialsCache* cache) {
  pbrpc::UserCredentials credentials;
  if (!GetAccessKeyId().empty()) {
    credentials.set_access_key_id(GetAccessKeyId());
  } else if (HasUserAndGroupNames()) {
    credentials.set_username(GetUserName());
    credentials.add_groups(GetGroupName());
  } else {
    // Reached only by callers known by number alone. An empty id means that no key is registered
    // for this uid.
    const std::string key_id =
        AccessKeyRepository::Instance().GetAccessKeyIdForUser(static_cast<uint32_t>(GetUid()));
    if (!key_id.empty()) {
      credentials.set_access_key_id(key_id);
    } else {
      CredentialsCache::CallerIdentity caller;
      caller.uid = static_cast<uint32_t>(GetUid());
      caller.gid = static_cast<uint32_t>(GetGid());
      // A callback, so the groups are fetched only if the lookup asks for them. It captures this
      // context, which must therefore outlive its use, and it appends to `groups` without clearing
      // what is there.
      caller.supplementary_groups = [this](std::vector<uint32_t>* groups) {
        std::vector<unsigned int> ids;
        GetSupplementaryGroups(&ids);
        groups->insert(groups->end(), ids.begin(), ids.end());
      };
      // Replaces the whole message, which is why the address and tenant fields are filled in only
      // after the choice is made.
      credentials = cache->Lookup(caller);
    }
  }
  // Remembered for ResolveUserName. With an access key no user name is set, so the remembered name
  // is then empty.
  set_resolved_user_name(credentials.username());
  // At most one of the two is set: a caller with a client name is described by that address, and
  // the volume name serves as tenant domain only for callers without one.
  if (!GetClientName().empty()) {
    credentials.set_ip_address(GetClientName());
  } else if (!GetVolumeName().empty()) {
    credentials.set_tenant_domain(GetVolumeName());
  }
  return credentials;
}

// For a caller known by uid, the name is looked up and remembered afresh. A caller with names of
// its own gets the resolved name the context holds, so `cache` is not touched for it.
std::string PosixOperationContext::ResolveUserName(CredentialsCache* cache) {
  if (!HasUserAndGroupNames()) {
    set_resolved_user_name(cache->GetNameForUid(static_cast<uint32_t>(GetUid())));
  }
  return GetResolvedUserName();
}

namespace {

constexpr unsigned int kGetFlags = 0x80086601;      // FS_IOC_GETFLAGS
constexpr unsigned int kSetFlags = 0x40086602;      // FS_IOC_SETFLAGS
constexpr unsigned int kFsGetXattr = 0x801C581F;    // FS_IOC_FSGETXATTR
constexpr unsigned int kFsSetXattr = 0x401C5820;    // FS_IOC_FSSETXATTR
constexpr uint32_t kImmutableFlag = 0x10;           // FS_IMMUTABLE_FL
constexpr uint32_t kImmutableXflag = 0x8;           // FS_XFLAG_IMMUTABLE
constexpr size_t kFsxattrSize = 28;                 // sizeof(struct fsxattr)

}  // namespace

// Serves the two pairs of inode flag requests, of which only the immutable flag is supported. The
// switch validates the buffer and picks the bit for the request's layout; the shared code below
// then reads or writes the attribute. `access.inode_operations` must be set, as it is used without
// a test.
int DispatchIoctl(const EffectiveVolumeAccess& access, unsigned int cmd, const void* in_buffer,
                  void* out_buffer, size_t in_size, size_t out_size) {
  uint32_t flag = 0;
  bool get = false;
  switch (cmd) {
    case kGetFlags:
      // A minimum rather than an exact size: the request number encodes 8 bytes, while the flags
      // themselves are a 32-bit word, so both 4 and 8 bytes are accepted. The struct requests
      // below need exactly 28.
      if (out_size < sizeof(uint32_t) || out_buffer == nullptr) return -EINVAL;
      flag = kImmutableFlag;
      get = true;
      break;
    case kFsGetXattr:
      if (out_size != kFsxattrSize || out_buffer == nullptr) return -EINVAL;
      flag = kImmutableXflag;
      get = true;
      break;
    case kSetFlags:
      if (in_size < sizeof(uint32_t) || in_buffer == nullptr) return -EINVAL;
      flag = kImmutableFlag;
      break;
    case kFsSetXattr:
      if (in_size != kFsxattrSize || in_buffer == nullptr) return -EINVAL;
      flag = kImmutableXflag;
      break;
    default:
      return -EINVAL;
  }
  if (get) {
    // Clears the whole buffer, so a file that is not immutable reads as 0 and the remaining fields
    // of the struct form are defined.
    memset(out_buffer, 0, out_size);
    pbrpc::Stat stat;
    int attribute_validity = 0;
    int entry_validity = 0;
    access.inode_operations->GetAttr(access.snapshot_version, access.file_or_directory_id, &stat,
                                     &attribute_validity, &entry_validity);
    if (stat.system_attrs().immutable()) memcpy(out_buffer, &flag, sizeof(flag));
    return 0;
  }
  uint32_t word = 0;
  // In both layouts the flags are the first 32-bit word. memcpy is used because the host's buffer
  // need not be aligned for a uint32_t.
  memcpy(&word, in_buffer, sizeof(word));
  pbrpc::Stat stat;
  // The word states the full wanted set, so a missing bit clears the attribute. For kSetFlags,
  // 0x30 contains 0x10 and sets it, while 0x20 removes it; the other bits are ignored.
  stat.mutable_system_attrs()->set_immutable((word & flag) != 0);
  int attribute_validity = 0;
  // The mask limits the change to this one attribute, so the otherwise empty Stat does not reset
  // anything else.
  access.inode_operations->SetAttr(access.snapshot_version, access.file_or_directory_id, stat,
                                   pbrpc::SETATTR_IMMUTABLE, false, &attribute_validity);
  return 0;
}

// Gives the wider interface needed for attributes, ACLs and the like. The cast yields null both
// for a missing object and for another implementation, and both throw, so callers need no null
// test. The pointer is borrowed: `access` must stay alive while it is used.
VolumeInodeOperations* AsVolumeOperations(const EffectiveVolumeAccess& access) {
  auto* operations = dynamic_cast<VolumeInodeOperations*>(access.inode_operations.get());
  if (operations == nullptr) {
    throw NorvaneException("The volume's metadata operations do not serve this operation");
  }
  return operations;
}

void FillStatvfs(const dir::StatVolumeResponse_StatRecord& record, struct statvfs* out) {
  // No limit on the number of files: the largest signed 64-bit count.
  constexpr uint64_t kUnlimitedFiles = 9223372036854775807ULL;
  out->f_bsize = static_cast<unsigned long>(record.bsize());
  out->f_frsize = static_cast<unsigned long>(record.bsize());
  out->f_blocks = static_cast<fsblkcnt_t>(record.blocks());
  // The record's available count serves for both free figures, so no blocks show up as reserved
  // for root.
  out->f_bfree = static_cast<fsblkcnt_t>(record.bavail());
  out->f_bavail = static_cast<fsblkcnt_t>(record.bavail());
  out->f_files = kUnlimitedFiles;
  // The difference between f_files and f_ffree is what tools show as used inodes: with 1000 inodes
  // it comes out as exactly 1000, despite the unlimited total. Without a count, none appear used.
  out->f_ffree = record.has_inodes() ? kUnlimitedFiles - static_cast<uint64_t>(record.inodes())
                                     : kUnlimitedFiles;
  out->f_namemax = static_cast<unsigned long>(record.namemax());
}

// Carries out one fcntl-style lock request on an open file and returns 0 or a negative errno;
// failures inside the file handle arrive as exceptions. l_whence is not consulted, so l_start must
// already be an absolute offset. `granted` may be empty.
int ApplyFlock(FileHandle* fh, uint64_t lock_owner, int cmd, struct flock* lock,
               const std::function<void()>& granted) {
  const Range range(lock->l_start, lock->l_len);
  switch (cmd) {
    case F_GETLK: {
      const std::unique_ptr<osd::Lock> found =
          fh->TestLock(lock_owner, range, lock->l_type == F_WRLCK);
      // As fcntl prescribes, a free range is reported by changing the type alone; the other fields
      // stay as the caller set them.
      if (found == nullptr) {
        lock->l_type = F_UNLCK;
        return 0;
      }
      const uint64_t holder = fh->GetLocalOwnerId(found->owner_id());
      lock->l_type = found->exclusive() ? F_WRLCK : F_RDLCK;
      lock->l_start = found->offset();
      // An open-ended lock is stored with length -1, while struct flock expresses "to the end of
      // the file" as 0.
      lock->l_len = found->length() == -1 ? 0 : found->length();
      lock->l_pid = static_cast<pid_t>(holder);
      return 0;
    }
    case F_SETLK:
    case F_SETLKW:
      if (lock->l_type == F_RDLCK || lock->l_type == F_WRLCK) {
        // The last argument says whether to wait for a conflicting lock. `granted` runs only after
        // Lock has returned without throwing, and not for an unlock.
        fh->Lock(lock_owner, range, lock->l_type == F_WRLCK, cmd == F_SETLKW);
        if (granted) granted();
        return 0;
      }
      if (lock->l_type == F_UNLCK) {
        fh->Unlock(lock_owner, range, false);
        return 0;
      }
      LOG(ERROR) << "Unknown flock->l_type set:" << lock->l_type;
      return -EIO;
    default:
      return 0;
  }
}

// Must be called from within a catch block: the bare `throw` raises the exception being handled
// again, and with none active it ends the process. The first matching handler wins, so the
// specific types have to stay ahead of NorvaneException and the standard ones.
int ConvertCurrentExceptionToErrno() {
  try {
    throw;
  } catch (const RequestDeadlineExceededException&) {
    // Out of time, not failed: the client sends the request again later.
    return -EAGAIN;
  } catch (const PosixErrorException& e) {
    return -e.GetErrno();
  } catch (const ErrorResponseException& e) {
    // Counts every error answer of the service, including the ordinary "not found" and "access
    // denied" ones; deadline and POSIX errors above are not counted.
    client_application_errors.Increment();
    switch (e.GetErrorType()) {
      case pbrpc::RETRY:
        LOG(ERROR) << "A retryable ErrorResponseException occurred: " << e.what() << ". "
                   << "Passing resource temporarily unavailable error (EAGAIN) to application";
        return -EAGAIN;
      case pbrpc::ACCESS_DENIED:
        return -EACCES;
      case pbrpc::ENTITY_NOT_FOUND:
        LOG(INFO) << "Returning an ENTITY_NOT_FOUND as ENOENT: " << e.what() << ". ";
        return -ENOENT;
      default:
        LOG(ERROR) << "An ErrorResponseException occurred: " << e.what() << ". "
                   << "Passing IO error (EIO) to application";
        return -EIO;
    }
  } catch (const NorvaneException& e) {
    client_application_errors.Increment();
    LOG(ERROR) << "An exception occurred: " << e.what() << ". "
               << "Passing IO error (EIO) to application";
    return -EIO;
  } catch (const boost::exception& e) {
    // A fault of this process, but one operation failing serves the host better than the
    // whole gateway ending.
    client_application_errors.Increment();
    // This handler stands before the one for std::exception because types thrown through Boost
    // often derive from both, and only here is their attached diagnostic information logged.
    LOG(ERROR) << "A boost language exception occurred: " << boost::diagnostic_information(e)
               << ". Passing IO error (EIO) to application";
    return -EIO;
  } catch (const std::exception& e) {
    client_application_errors.Increment();
    LOG(ERROR) << "An unexpected exception occurred: " << e.what() << ". "
               << "Passing IO error (EIO) to application";
    return -EIO;
  } catch (...) {
    // Catches what has no common base class, such as a thrown integer, so that the host still
    // receives an error number.
    client_application_errors.Increment();
    LOG(ERROR) << "An exception of unknown type occurred. Passing IO error (EIO) to application";
    return -EIO;
  }
}

}  // namespace norvane
