// FakeUserDatabase: the user and group database of the volume tests, in memory, so that no test
// depends on the host's /etc/passwd or /etc/group. It installs itself (ScopedUserDatabaseFunctions)
// for its lifetime, answers from its maps as the C library's reentrant functions do (ERANGE when
// the buffer is too small), can be told to fail the next calls with given error codes or to
// misbehave, and records the buffer lengths it was handed, the commands it was asked to run and
// the sleeps.
//
// Thread safety: its maps and scripts are set before the look-ups run; the counters are guarded.

#ifndef NORVANE_TEST_VOLUME_FAKE_USER_DATABASE_H_
#define NORVANE_TEST_VOLUME_FAKE_USER_DATABASE_H_

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "client/volume/users/user_database.h"

namespace norvane::testing {

class FakeUserDatabase {
 public:
  enum class Fault {
    kNone,
    kWritePastBuffer,   // writes one byte past the length it was handed, returns 0
    kForeignResult,     // returns 0 with a result pointer that is not the entry record
    kResultWithError,   // sets the result pointer and returns the scripted error
    kUnterminatedName,  // fills the whole buffer with the name, no terminator
  };

  // `max_buffer_size`: the cap of the buffer sizes the look-ups use while this database is in.
  explicit FakeUserDatabase(int64_t max_buffer_size = kMaxLookupBufferSize)
      : scoped_(Functions(max_buffer_size)) {}
  FakeUserDatabase(const FakeUserDatabase&) = delete;
  FakeUserDatabase& operator=(const FakeUserDatabase&) = delete;

  std::map<uint32_t, std::string> users;
  std::map<uint32_t, std::string> groups;
  // Returned by the next calls, one per call, before any answer.
  std::deque<int> errors;
  // Returned by every call once `errors` is used up (0: answer normally).
  int persistent_error = 0;
  Fault fault = Fault::kNone;
  // What getent answers: (code, standard output, standard error).
  std::tuple<int, std::string, std::string> getent_answer{0, "", ""};

  std::vector<size_t> lengths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lengths_;
  }
  int calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(lengths_.size());
  }
  std::vector<std::vector<std::string>> commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  std::vector<int64_t> sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }

 private:
  UserDatabaseFunctions Functions(int64_t max_buffer_size) {
    UserDatabaseFunctions functions;
    functions.max_buffer_size = max_buffer_size;
    functions.getpwuid_r = [this](uid_t uid, struct passwd* entry, char* buffer, size_t length,
                                  struct passwd** result) {
      return AnswerPasswd(Find(users, uid), uid, entry, buffer, length, result);
    };
    functions.getpwnam_r = [this](const char* name, struct passwd* entry, char* buffer,
                                  size_t length, struct passwd** result) {
      return AnswerPasswd(FindName(users, name), 0, entry, buffer, length, result);
    };
    functions.getgrgid_r = [this](gid_t gid, struct group* entry, char* buffer, size_t length,
                                  struct group** result) {
      return AnswerGroup(Find(groups, gid), gid, entry, buffer, length, result);
    };
    functions.getgrnam_r = [this](const char* name, struct group* entry, char* buffer,
                                  size_t length, struct group** result) {
      return AnswerGroup(FindName(groups, name), 0, entry, buffer, length, result);
    };
    functions.exec = [this](const std::vector<std::string>& command, int64_t timeout_s) {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(command);
      return getent_answer;
    };
    functions.sleep_ms = [this](int64_t ms) {
      std::lock_guard<std::mutex> lock(mutex_);
      sleeps_.push_back(ms);
    };
    functions.sysconf = [](int) { return 1024L; };
    return functions;
  }

  // (found, id, name)
  using Found = std::tuple<bool, uint32_t, std::string>;

  static Found Find(const std::map<uint32_t, std::string>& map, uint32_t id) {
    auto it = map.find(id);
    return it == map.end() ? Found{false, id, ""} : Found{true, id, it->second};
  }
  static Found FindName(const std::map<uint32_t, std::string>& map, const char* name) {
    for (const auto& [id, entry_name] : map) {
      if (entry_name == name) return {true, id, entry_name};
    }
    return {false, 0, ""};
  }

  // Places the name (or the fault) into the buffer; returns the error code. `*name_out` points
  // into the buffer.
  template <typename Entry>
  int Answer(const Found& found, Entry* entry, char* buffer, size_t length, Entry** result,
             char** name_out) {
    int error = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lengths_.push_back(length);
      if (!errors.empty()) {
        error = errors.front();
        errors.pop_front();
      } else {
        error = persistent_error;
      }
    }
    *result = nullptr;
    if (fault == Fault::kResultWithError && error != 0) {
      *result = entry;
      return error;
    }
    if (error != 0) return error;
    if (!std::get<0>(found)) return 0;
    const std::string& name = std::get<2>(found);
    switch (fault) {
      case Fault::kWritePastBuffer:
        buffer[length] = 'x';
        break;
      case Fault::kForeignResult:
        *result = reinterpret_cast<Entry*>(buffer);
        return 0;
      case Fault::kUnterminatedName:
        std::memset(buffer, 'n', length);
        *name_out = buffer;
        *result = entry;
        return 0;
      default:
        break;
    }
    if (name.size() + 1 > length) return ERANGE;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *name_out = buffer;
    *result = entry;
    return 0;
  }

  int AnswerPasswd(const Found& found, uid_t, struct passwd* entry, char* buffer, size_t length,
                   struct passwd** result) {
    char* name = nullptr;
    const int error = Answer(found, entry, buffer, length, result, &name);
    if (*result == entry && error == 0) {
      entry->pw_name = name;
      entry->pw_uid = std::get<1>(found);
    }
    return error;
  }
  int AnswerGroup(const Found& found, gid_t, struct group* entry, char* buffer, size_t length,
                  struct group** result) {
    char* name = nullptr;
    const int error = Answer(found, entry, buffer, length, result, &name);
    if (*result == entry && error == 0) {
      entry->gr_name = name;
      entry->gr_gid = std::get<1>(found);
    }
    return error;
  }

  mutable std::mutex mutex_;
  std::vector<size_t> lengths_;
  std::vector<std::vector<std::string>> commands_;
  std::vector<int64_t> sleeps_;
  ScopedUserDatabaseFunctions scoped_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TEST_VOLUME_FAKE_USER_DATABASE_H_
