// Look-ups in the local system user database: uid to user name and back, gid to group name and
// back. The file system names owners and groups by text, the local system by number; the
// credentials cache is the main user, the POSIX adapter also maps names at start.
//
// Every call of the C library's reentrant functions (getpwuid_r, getpwnam_r, getgrgid_r,
// getgrnam_r) runs through one guarded procedure: the buffer is sized from a process-wide value
// per database that grows on ERANGE (up to a cap, kMaxLookupBufferSize), guard bytes behind it catch a
// library that writes past it, the result pointer and the returned name are checked against the
// buffer, interrupted and failing calls are retried a bounded number of times and the other
// failures become exceptions. Each anomaly is counted in a metric. With "enable-forked-getent"
// the group look-ups run "getent group -- <key>" instead.
//
// The C library functions, the command runner, the sleep, sysconf and the buffer cap are reached
// through UserDatabaseFunctions, which tests replace with ScopedUserDatabaseFunctions.
//
// Thread-safety: every function may be called from any thread at the same time; each call has
// its own buffer and entry record. The buffer sizes are atomic.

#ifndef NORVANE_VOLUME_USERS_USER_DATABASE_H_
#define NORVANE_VOLUME_USERS_USER_DATABASE_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

struct group;
struct passwd;

namespace norvane {

class CounterMetric;
class DynamicQualifiedCounterMetric;

// The id of a name that cannot be mapped.
inline constexpr uint32_t kUnmappableId = 65534;
// The uid or gid -1, which is never looked up and is named "-1".
inline constexpr uint32_t kInvalidId = 4294967295u;
// The largest buffer handed to the C library, guard bytes included: a library that keeps asking
// for more does not make every later look-up allocate without bound.
inline constexpr int64_t kMaxLookupBufferSize = 64 << 20;

// What the look-ups call. Every member must be set.
struct UserDatabaseFunctions {
  std::function<int(uid_t, struct passwd*, char*, size_t, struct passwd**)> getpwuid_r;
  std::function<int(const char*, struct passwd*, char*, size_t, struct passwd**)> getpwnam_r;
  std::function<int(gid_t, struct group*, char*, size_t, struct group**)> getgrgid_r;
  std::function<int(const char*, struct group*, char*, size_t, struct group**)> getgrnam_r;
  // ExecAndGetOutput: (command, time-out in s) -> (code, standard output, standard error).
  std::function<std::tuple<int, std::string, std::string>(const std::vector<std::string>&, int64_t)>
      exec;
  std::function<void(int64_t)> sleep_ms;
  std::function<long(int)> sysconf;
  // The cap of the buffer sizes (guard bytes included). Tests lower it so that a library that
  // keeps answering ERANGE reaches the cap without megabytes of buffers.
  int64_t max_buffer_size = kMaxLookupBufferSize;
};

// The C library's functions, ExecAndGetOutput, SleepForMilliseconds and sysconf, with the cap
// kMaxLookupBufferSize.
UserDatabaseFunctions SystemUserDatabaseFunctions();

// Replaces the functions for the life of the object, and forgets the learned buffer sizes and
// the sample count of unterminated names, which belong to the database they were learned from.
// REQUIRES: no look-up runs while it is made or destroyed.
class ScopedUserDatabaseFunctions {
 public:
  explicit ScopedUserDatabaseFunctions(UserDatabaseFunctions functions);
  ~ScopedUserDatabaseFunctions();
  ScopedUserDatabaseFunctions(const ScopedUserDatabaseFunctions&) = delete;
  ScopedUserDatabaseFunctions& operator=(const ScopedUserDatabaseFunctions&) = delete;

 private:
  const UserDatabaseFunctions* previous_;
  UserDatabaseFunctions functions_;
};

// The answer of GetentGroup: the name (empty when none), the gid (kUnmappableId when none) and
// 0 or the failure code of the command.
struct GetentGroupEntry {
  std::string name;
  uint32_t gid = kUnmappableId;
  int error = 0;
};

// The user name of `uid`. A calling thread whose operation context carries user and group names
// gets the context's user name for the context's own uid; every other uid is looked up. A uid without an entry is refused (`refuse`:
// PosixErrorException EPERM "no mapping for uid <uid>") or named by its decimal text. With
// `refuse` an EIO from the library fails at once instead of being retried.
// Throws NorvaneException, std::bad_alloc or std::system_error (EAGAIN) when the library fails.
std::string UIDToUsername(uint32_t uid, bool refuse);
// The uid of `name`: the context's uid for the context's own user name (as above), else looked
// up; a name without an entry gives the number it spells (ParseNumericId), or
// kUnmappableId when it contains "-", and is recorded in "/client/unmappable_users".
uint32_t UsernameToUID(const std::string& name);
// As UIDToUsername, for groups ("no mapping for gid <gid>").
std::string GIDToGroupname(uint32_t gid, bool refuse);
// As UsernameToUID, for groups ("/client/unmappable_groups"). A name longer than
// "check-acl-principal-max-length" allows is not looked up and gives kUnmappableId.
uint32_t GroupnameToGID(const std::string& name);

// Runs "/usr/bin/getent group -- <key>" (30 s time-out); `key` is a decimal gid or a group name.
GetentGroupEntry GetentGroup(const std::string& key);

// The id that `text` spells in decimal digits only (leading zeros allowed), below 2^32; else
// kUnmappableId.
uint32_t ParseNumericId(const std::string& text);

// The anomaly counters, for the pages and for tests.
extern CounterMetric userTranslationWrongResultPointer;
extern CounterMetric userTranslationInvalidResultPointer;
extern CounterMetric userTranslationInvalidResultField;
extern CounterMetric userTranslationUnterminatedResultField;
extern CounterMetric userTranslationGlibcBufferOverflow;
extern DynamicQualifiedCounterMetric externalGetentErrorno;

}  // namespace norvane

#endif  // NORVANE_VOLUME_USERS_USER_DATABASE_H_
