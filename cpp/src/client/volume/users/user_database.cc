#include "client/volume/users/user_database.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <system_error>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/global_constant.h"
#include "client/base/process.h"
#include "client/base/string.h"
#include "client/log/logging.h"
#include "client/metrics/metric.h"
#include "client/options/acl_principal.h"
#include "client/threads/operation_context.h"
#include "client/util/exec.h"

namespace norvane {

GlobalConstant<int> userTranslationInitialBufferSize(
    "user-translation-initial-buffer-size", -1,
    "Initial buffer size to translate user and group ids into names and vice versa", -1,
    kMaxLookupBufferSize);
GlobalConstant<bool> enableForkedGetent(
    "enable-forked-getent", false,
    "Enable glibc-2.12 bug workaround which forks an getent instance to resolve groups.");

namespace {

MetricNoteFilters LookupLatencyNotes() {
  return {new MetricUpperLimit(kLogInfo, 500000000), new MetricUpperLimit(kLogWarning, 2000000000),
          new MetricUpperLimit(kLogError, 10000000000)};
}

StringSetMetric unmappableUsers("/client/unmappable_users",
                                "List of user that are not mappable locally");
StringSetMetric unmappableGroups("/client/unmappable_groups",
                                 "List of groups that are not mappable locally");
LatencyHistogramMetric resolveNameLatency(
    "/client/resolve_name_latency",
    "Times required to resolve a username or groupname to a UID or GID", LookupLatencyNotes());
LatencyHistogramMetric resolveIdLatency(
    "/client/resolve_id_latency",
    "Times required to resolve a UID or GID to a username or groupname", LookupLatencyNotes());
StringMetric bufferSizeIncrementTriggers(
    "/client/user_translation_buffer_size_increment_triggers",
    "Shows the expressions that triggered a buffer size increment.");

}  // namespace

CounterMetric userTranslationWrongResultPointer(
    "/client/user_translation_wrong_result_pointer",
    "Number of times a library call to resolve uid/gid/user/group wrote the result pointer "
    "without returning succcesfully.",
    NotesAbove(kLogWarning, 0));
CounterMetric userTranslationInvalidResultPointer(
    "/client/user_translation_invalid_result_pointer",
    "Number of times a library call to resolve uid/gid/user/group wrote an invalid result "
    "pointer that is not pointing to the supplied buffer.",
    NotesAbove(kLogError, 0));
CounterMetric userTranslationInvalidResultField(
    "/client/user_translation_invalid_result_field",
    "Number of times a library call to resolve uid/gid/user/group wrote an invalid result field "
    "pointer which points outside of the supplied buffer",
    NotesAbove(kLogError, 0));
CounterMetric userTranslationUnterminatedResultField(
    "/client/user_translation_unterminated_result_field",
    "Number of times a library call to resolve uid/gid/user/group wrote an result field pointer "
    "which was not null-terminated",
    NotesAbove(kLogError, 0));
CounterMetric userTranslationGlibcBufferOverflow(
    "/client/user_translation_glibc_buffer_overflow",
    "Number of times a library call to resolve uid/gid/user/group wrote beyond the provided "
    "buffer bounds.",
    NotesAbove(kLogError, 0));
DynamicQualifiedCounterMetric externalGetentErrorno(
    "/client/external_getent_errorno",
    "getent error codes encountered during execution of external getent", "errno");

namespace {

constexpr int64_t kGuardSize = 10;
constexpr unsigned char kGuard[kGuardSize] = {0x00, 0xa5, 0x5a, 0xc3, 0x3c,
                                              0x96, 0x69, 0xf0, 0x0f, 0x7e};
constexpr int kAttempts = 30;
constexpr int64_t kDefaultBufferSize = 16384;
constexpr int64_t kGetentTimeoutS = 30;

std::atomic<const UserDatabaseFunctions*> installedFunctions{nullptr};

const UserDatabaseFunctions& Functions() {
  if (const UserDatabaseFunctions* functions = installedFunctions.load()) return *functions;
  static const UserDatabaseFunctions system = SystemUserDatabaseFunctions();
  return system;
}

// The total buffer size (guard bytes included) of one database, learned once per process and
// grown on ERANGE. 0 until the first use.
class LookupBufferSize {
 public:
  explicit LookupBufferSize(int sysconf_name) : sysconf_name_(sysconf_name) {}

  int64_t Get() {
    int64_t size = size_.load();
    if (size != 0) return size;
    int64_t initial = userTranslationInitialBufferSize.Get();
    if (initial != -1 && initial <= kGuardSize) {
      LOG(WARNING) << "Ignoring user-translation-initial-buffer-size " << initial
                   << ", which leaves no room beside the " << kGuardSize << " guard bytes";
      initial = -1;
    }
    if (initial == -1) {
      const long probed = Functions().sysconf(sysconf_name_);
      initial = probed == -1 ? kDefaultBufferSize : probed;
    }
    initial = std::min(initial, Functions().max_buffer_size);
    // The first initialisation wins; a racing one adopts its value.
    if (size_.compare_exchange_strong(size, initial)) return initial;
    return size;
  }

  // After an ERANGE of an attempt with `used` bytes: doubles the size unless another attempt has
  // already grown it. Returns the current size.
  int64_t Grow(int64_t used, const std::string& trigger) {
    const int64_t cap = Functions().max_buffer_size;
    const int64_t grown = std::min(2 * used, cap);
    // At the cap nothing changes any more, and the trigger text must not grow either.
    const bool at_cap = grown == cap && size_.load() == cap;
    if (used <= size_.load() && !at_cap) {
      size_.exchange(grown);
      bufferSizeIncrementTriggers.Append(trigger + "->" + std::to_string(grown) + " ");
    }
    return size_.load();
  }

  void Reset() { size_.store(0); }

 private:
  const int sysconf_name_;
  std::atomic<int64_t> size_{0};
};

LookupBufferSize& PasswordBufferSize() {
  static LookupBufferSize size(_SC_GETPW_R_SIZE_MAX);
  return size;
}

LookupBufferSize& GroupBufferSize() {
  static LookupBufferSize size(_SC_GETGR_R_SIZE_MAX);
  return size;
}

// Occurrences of unterminated names; every 100th is logged.
std::atomic<int64_t> unterminatedSamples{0};

// The calling thread's operation context when it carries the caller's user and group names,
// else null. Those names belong to the caller's own uid and gid only: any other id or name (an
// ACL entry for another user, a supplementary group) goes through the database.
OperationContext* ContextWithNames() {
  OperationContext* context = OperationContext::Get();
  return context != nullptr && context->HasUserAndGroupNames() ? context : nullptr;
}

std::string PointerText(const void* pointer) {
  std::ostringstream text;
  text << pointer;
  return text.str();
}

template <typename Entry>
void CheckResultPointer(const char* function_name, const std::string& key, Entry* entry,
                        Entry** result, int* error) {
  if (*result == nullptr) return;
  if (*error != 0) {
    LOG(WARNING) << function_name << " from the system library falsely set the result "
                 << "with an error present. Resolved " << key
                 << ", error: " << ErrnoToString(*error) << "(" << *error
                 << "). Resetting result and maybe trying again.";
    *result = nullptr;
    userTranslationWrongResultPointer.Increment();
  } else if (*result != entry) {
    LOG(WARNING) << function_name << " from the system library falsely set the result "
                 << "pointer to an invalid buffer. "
                 << "Resolved " << key << " without an error. Result buffer is "
                 << PointerText(entry) << ", result pointer is " << PointerText(*result) << ".";
    userTranslationInvalidResultPointer.Increment();
    *error = EIO;
    *result = nullptr;
  }
}

void CheckResultString(const char* kind, uint32_t id, const char* s, const char* buffer,
                       size_t length) {
  const char* end = buffer + length;
  if (s == nullptr) {
    userTranslationInvalidResultField.Increment();
    throw NorvaneException(std::string(kind) + " " + std::to_string(id) +
                           " was resolved into a nullptr by the system library");
  }
  if (s < buffer || s >= end) {
    userTranslationInvalidResultField.Increment();
    throw NorvaneException(std::string(kind) + " " + std::to_string(id) +
                           " was resolved but was put outside of the available buffer by " +
                           "the system library: " + PointerText(buffer) + "+" +
                           std::to_string(length) + ", access at " + PointerText(s));
  }
  if (std::memchr(s, 0, end - s) == nullptr) {
    userTranslationUnterminatedResultField.Increment();
    if (unterminatedSamples.fetch_add(1) % 100 == 0) {
      unterminatedSamples.fetch_add(1);
      LOG(ERROR) << kind << " " << id << " was resolved by the system library but the result "
                 << "string was not"
                 << " null-terminated. The resolved entry up to the buffer "
                 << "limit is: " << std::string(s, end);
    }
  }
}

// One guarded look-up of `key` (printed as `key_text`) into `*entry`. `*buffer` holds the
// buffer of the last attempt, `*length` the length handed to the library.
template <typename Key, typename Entry>
bool GuardedLookup(const std::function<int(Key, Entry*, char*, size_t, Entry**)>& function,
                   const char* function_name, Key key, const std::string& key_text, Entry* entry,
                   std::unique_ptr<char[]>* buffer, size_t* length, bool abort_on_eio,
                   LookupBufferSize* size) {
  int64_t total = size->Get();
  *length = total - kGuardSize;
  double backoff_s = 1.0;
  int error = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    buffer->reset(new char[total]);
    std::memset(buffer->get(), 0, *length);
    std::memcpy(buffer->get() + *length, kGuard, kGuardSize);

    Entry* result = nullptr;
    error = function(key, entry, buffer->get(), *length, &result);
    CheckResultPointer(function_name, key_text, entry, &result, &error);
    if (std::memcmp(buffer->get() + *length, kGuard, kGuardSize) != 0) {
      userTranslationGlibcBufferOverflow.Increment();
      throw NorvaneException(
          std::string(function_name) + " wrote outside the provided buffer of size " +
          std::to_string(*length) + ". This is a severe bug in glibc. Called " + function_name +
          "(" + key_text + ", buffer, " + std::to_string(*length) +
          ", &result). Passing IO error to application.");
    }
    switch (error) {
      case 0:
        return result != nullptr;
      case EINTR:
        break;
      case EIO:
        if (abort_on_eio) {
          throw NorvaneException(std::string(function_name) + " failed to resolve " + key_text +
                                 " with an EIO, aborting immediately");
        }
        Functions().sleep_ms(static_cast<int64_t>(backoff_s * 1000));
        backoff_s = std::min(backoff_s * 1.5, 60.0);
        break;
      case ENOMEM:
        throw std::bad_alloc();
      case ENFILE:
      case EMFILE:
        throw std::system_error(std::error_code(EAGAIN, std::generic_category()),
                                "Failure in uid/gid/user/group resolution");
      case ERANGE:
        total = size->Grow(*length + kGuardSize, std::string(function_name) + " " + key_text);
        *length = total - kGuardSize;
        break;
      default:
        return false;
    }
  }
  throw NorvaneException(std::string(function_name) + " failed to resolve " + key_text +
                         ", tried " + std::to_string(kAttempts) + " times, last error was " +
                         ErrnoToString(error) + "(" + std::to_string(error) + ")");
}

uint32_t UnmappedNameId(const std::string& name) {
  return name.find('-') != std::string::npos ? kUnmappableId : ParseNumericId(name);
}

}  // namespace

UserDatabaseFunctions SystemUserDatabaseFunctions() {
  UserDatabaseFunctions functions;
  functions.getpwuid_r = ::getpwuid_r;
  functions.getpwnam_r = ::getpwnam_r;
  functions.getgrgid_r = ::getgrgid_r;
  functions.getgrnam_r = ::getgrnam_r;
  functions.exec = ExecAndGetOutput;
  functions.sleep_ms = SleepForMilliseconds;
  functions.sysconf = ::sysconf;
  return functions;
}

ScopedUserDatabaseFunctions::ScopedUserDatabaseFunctions(UserDatabaseFunctions functions)
    : previous_(installedFunctions.load()), functions_(std::move(functions)) {
  installedFunctions.store(&functions_);
  PasswordBufferSize().Reset();
  GroupBufferSize().Reset();
  unterminatedSamples.store(0);
}

ScopedUserDatabaseFunctions::~ScopedUserDatabaseFunctions() {
  installedFunctions.store(previous_);
  PasswordBufferSize().Reset();
  GroupBufferSize().Reset();
  unterminatedSamples.store(0);
}

uint32_t ParseNumericId(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return kUnmappableId;
  }
  // Leading zeros aside, more than ten digits cannot be below 2^32.
  const size_t first_digit = std::min(text.find_first_not_of('0'), text.size());
  if (text.size() - first_digit > 10) return kUnmappableId;
  const uint64_t value = first_digit == text.size() ? 0 : std::stoull(text.substr(first_digit));
  return value <= kInvalidId ? static_cast<uint32_t>(value) : kUnmappableId;
}

std::string UIDToUsername(uint32_t uid, bool refuse) {
  OperationContext* context = ContextWithNames();
  if (context != nullptr && uid == static_cast<uint32_t>(context->GetUid())) {
    return context->GetUserName();
  }
  if (uid == kInvalidId) return "-1";

  struct passwd entry;
  std::unique_ptr<char[]> buffer;
  size_t length = 0;
  bool found;
  {
    LatencyHistogramMetric::ScopeTimer timer(&resolveIdLatency);
    found = GuardedLookup<uid_t, struct passwd>(Functions().getpwuid_r, "getpwuid_r", uid,
                                                std::to_string(uid), &entry, &buffer, &length,
                                                refuse, &PasswordBufferSize());
  }
  if (found) {
    CheckResultString("UID", uid, entry.pw_name, buffer.get(), length);
    return std::string(entry.pw_name);
  }
  if (refuse) throw PosixErrorException("no mapping for uid " + std::to_string(uid), EPERM);
  return std::to_string(uid);
}

uint32_t UsernameToUID(const std::string& name) {
  OperationContext* context = ContextWithNames();
  if (context != nullptr && name == context->GetUserName()) {
    return static_cast<uint32_t>(context->GetUid());
  }
  struct passwd entry;
  std::unique_ptr<char[]> buffer;
  size_t length = 0;
  bool found;
  {
    LatencyHistogramMetric::ScopeTimer timer(&resolveNameLatency);
    found = GuardedLookup<const char*, struct passwd>(Functions().getpwnam_r, "getpwnam_r",
                                                      name.c_str(), name, &entry, &buffer, &length,
                                                      false, &PasswordBufferSize());
  }
  if (found) return entry.pw_uid;
  unmappableUsers.Insert(name);
  return UnmappedNameId(name);
}

std::string GIDToGroupname(uint32_t gid, bool refuse) {
  OperationContext* context = ContextWithNames();
  if (context != nullptr && gid == static_cast<uint32_t>(context->GetGid())) {
    return context->GetGroupName();
  }
  if (gid == kInvalidId) return "-1";

  std::string name;
  if (enableForkedGetent.Get()) {
    const GetentGroupEntry record = GetentGroup(std::to_string(gid));
    name = record.name;
    if (record.error != 0) {
      LOG(ERROR) << "Failed to retrieve group entry using getent for gid " << gid;
    }
  } else {
    struct group entry;
    std::unique_ptr<char[]> buffer;
    size_t length = 0;
    bool found;
    {
      LatencyHistogramMetric::ScopeTimer timer(&resolveIdLatency);
      found = GuardedLookup<gid_t, struct group>(Functions().getgrgid_r, "getgrgid_r", gid,
                                                 std::to_string(gid), &entry, &buffer, &length,
                                                 refuse, &GroupBufferSize());
    }
    if (found) {
      CheckResultString("GID", gid, entry.gr_name, buffer.get(), length);
      name = entry.gr_name;
    }
  }
  if (!name.empty()) return name;
  if (refuse) throw PosixErrorException("no mapping for gid " + std::to_string(gid), EPERM);
  return std::to_string(gid);
}

uint32_t GroupnameToGID(const std::string& name) {
  if (!IsAclPrincipalLengthAllowed(name)) {
    LOG(WARNING) << "Not resolving group name of " << name.size()
                 << " bytes, longer than check-acl-principal-max-length allows";
    return kUnmappableId;
  }
  OperationContext* context = ContextWithNames();
  if (context != nullptr && name == context->GetGroupName()) {
    return static_cast<uint32_t>(context->GetGid());
  }
  if (name == "-1") return kUnmappableId;

  if (enableForkedGetent.Get()) {
    const GetentGroupEntry record = GetentGroup(name);
    uint32_t gid = record.gid;
    if (record.error != 0) {
      unmappableGroups.Insert(name);
      if (name.find('-') == std::string::npos) gid = ParseNumericId(name);
    }
    return gid;
  }
  struct group entry;
  std::unique_ptr<char[]> buffer;
  size_t length = 0;
  bool found;
  {
    LatencyHistogramMetric::ScopeTimer timer(&resolveNameLatency);
    found = GuardedLookup<const char*, struct group>(Functions().getgrnam_r, "getgrnam_r",
                                                     name.c_str(), name, &entry, &buffer, &length,
                                                     false, &GroupBufferSize());
  }
  if (found) return entry.gr_gid;
  unmappableGroups.Insert(name);
  return UnmappedNameId(name);
}

GetentGroupEntry GetentGroup(const std::string& key) {
  // By absolute path, and "--" ends the options: a group name from outside cannot become one.
  const auto [code, out, err] =
      Functions().exec({"/usr/bin/getent", "group", "--", key}, kGetentTimeoutS);
  if (code != 0) {
    externalGetentErrorno.IncrementBy(std::to_string(code), 1);
    LOG(WARNING) << "getent group " << key << " reported system error: " << ErrnoToString(code)
                 << ", " << err;
    return {"", kUnmappableId, code};
  }
  if (!err.empty()) LOG(WARNING) << "getent group " << key << " reported: " << err;
  try {
    const std::vector<std::string> fields = SplitString(out, ":", false);
    if (fields.size() != 4) {
      LOG(WARNING) << "Did not get a correct group line for group " << key << ": " << out;
      return {"", kUnmappableId, 0};
    }
    return {fields[0], ParseNumericId(fields[2]), 0};
  } catch (const std::exception& e) {
    LOG(WARNING) << "Failed to parse group id for group " << key << ": " << e.what() << " " << out;
    return {"", kUnmappableId, 0};
  }
}

}  // namespace norvane
